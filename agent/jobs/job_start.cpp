// EXAKTJ: the loop thread's half of a job's start (the blocking half is
// job_launch.cpp) and its answer.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "agent/base/ebcdic.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/quitt.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/jobs/job_launch.h"
#include "agent/jobs/job_module.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jp {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

constexpr std::size_t kInsertSize = 256;
// Refused before the logon: the agent cannot act as another user.
constexpr int kPrivilegeNotHeld = 1314;

// A text field: up to its first NUL, trailing blanks cut.
tstring fieldText(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  const std::size_t last = text.find_last_not_of(' ');
  if (last == std::string_view::npos) return tstring();
  return tstring(text.data(), last + 1);
}

tstring numberInserts(const char* name, std::int32_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "|%d|", number);
  return tstring(name) + text;
}

std::size_t fillRefusal(std::uint8_t* out, std::size_t capacity, const std::uint8_t* request,
                        std::int32_t number, const tstring& inserts) {
  std::uint8_t header[jx7::kMessageHeaderSize];
  std::memcpy(header, request, sizeof header);
  std::memcpy(header, "EXAKTJ  ", 8);
  const tstring text = closedInserts(number, inserts);
  std::memset(out, 0, std::min(capacity, kQuittSize));
  return jx7::exFillQuitt(out, capacity, header, false, number, text.c_str());
}

// Queues an answer for the sender of the record's EXAKTJ.
void enqueueAnswer(const JobRecord& record, const void* data, std::size_t length) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  if (agent->sessionId.load() != record.sessionId) {
    if (traceAt(kTraceJcl, '1')) {
      jx7::agentTrace().trace("Answer of job %d dropped: the server session changed.",
                              record.number);
    }
    return;
  }
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(data, length, false);
  packet->setServerName(record.connection.c_str());
  packet->setRoutineName(record.module);
  packet->conversationAddr = static_cast<std::uint32_t>(record.conversation);
  agent->enqueuePacket(packet);
}

}  // namespace

void JobModule::discardStart(JobRecord& record, std::int32_t exitCode) {
  if (record.job.isOpen()) {
    try {
      record.job.terminate(exitCode);
    } catch (sys::IOException&) {
      // Already ended.
    }
  }
  record.job.close();
  record.process.close();
  record.user.release();
}

void JobModule::endCancelledStart(const std::shared_ptr<JobRecord>& record) {
  record->cancelMark = 'C';
  record->setStatus(jx7::kJobCancelled, 0);
  record->endTime = nowUtc();
  active_.push_back(record);
  sendExstaj(*record);
}

tstring closedInserts(std::int32_t number, const tstring& inserts) {
  std::string text(inserts.c_str(), std::min(inserts.length(), kInsertSize));
  if (!text.empty() && text.back() != '|' && text.size() < kInsertSize) text.push_back('|');
  agentLog().log(static_cast<std::uint32_t>(number), text.c_str());
  return tstring(text.c_str());
}

void putTimestamp(msg::Writer record, const DateTime& t) {
  const msg::Field fields[] = {msg::TIMESTAMP::jjjj, msg::TIMESTAMP::mo, msg::TIMESTAMP::tt,
                               msg::TIMESTAMP::hh,   msg::TIMESTAMP::mi, msg::TIMESTAMP::ss,
                               msg::TIMESTAMP::ns};
  const std::int64_t values[] = {t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction};
  for (std::size_t i = 0; i < std::size(values); ++i) record.setInt(fields[i], values[i]);
}

int JobModule::execAktj(jx7::MessageContext& context, jx7::MessageBuffer input,
                        jx7::MessageBuffer output) {
  jx7::FunctionTrace scope("jp::JobModule::execAktj", kTraceJcl);
  const msg::View request = msg::View::message(
      std::span<const std::uint8_t>(input.data, static_cast<std::size_t>(input.length)),
      msg::EXAKTJ::kRow);
  const auto number = static_cast<std::int32_t>(request.getInt(msg::EXAKTJ::ah_idnr));
  const tstring name = fieldText(request.text(msg::EXAKTJ::name));
  const tstring logType = fieldText(request.text(msg::EXAKTJ::loggtyp));
  auto record = std::make_shared<JobRecord>(input.data, number, name.c_str(), logType.c_str());
  record->jobFile = fieldText(request.text(msg::EXAKTJ::jobfile));
  record->reportFile = fieldText(request.text(msg::EXAKTJ::jobreport));
  record->loginInfo = fieldText(request.text(msg::EXAKTJ::logininfo));
  agentLog().log(2000005, numberInserts(name.c_str(), number).c_str());

  const std::span<const std::uint8_t> rest = request.bytes(msg::EXAKTJ::rest);
  record->parameters.parse(reinterpret_cast<const char*>(rest.data()), rest.size());
  record->useJobObject =
      record->parameters.jobObject < 0 ? settings_.useJobObject : record->parameters.jobObject == 1;

  // Reply route, session and the user.
  record->conversation = context.sender.conversation;
  record->connection =
      fieldText(std::string_view(context.sender.connection, jx7::kConnectionNameSize)).c_str();
  std::memcpy(record->module, context.sender.module, jx7::kModuleNameSize);
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  record->sessionId = agent != nullptr ? agent->sessionId.load() : 0;
  record->anonymous =
      agent != nullptr && !agent->logon && agent->environmentText("anonymous_job") == "Y";

  std::int32_t refusal = 0;
  tstring inserts;
  try {
    // The job file's content through the job's translation table.
    unsigned char table[jx7::kCodeMapSize];
    const std::span<const std::uint8_t> code = request.bytes(msg::EXAKTJ::code);
    if (request.getInt(msg::EXAKTJ::code_dist) != 0 && !code.empty() && agent != nullptr) {
      agent->decodeTable(table, code.data(), code.size(), true);
    } else if (agent != nullptr) {
      std::memcpy(table, agent->jobCodeTable, sizeof table);
    } else {
      for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
    }
    record->codeTable.assign(table, table + sizeof table);
    const std::span<const std::uint8_t> jcl = request.bytes(msg::EXAKTJ::jcl);
    record->jcl.assign(jcl.begin(), jcl.end());
    if (!record->jcl.empty()) {
      os400::translate(reinterpret_cast<const char*>(table), record->jcl.data(),
                       record->jcl.size());
    }
  } catch (jx7::JXException& e) {
    refusal = e.code();
    inserts = e.text();
  }
  if (refusal == 0 && !record->anonymous && record->loginInfo.length() == 0) {
    // No user and no leave to run without one: say so, and how it is given
    // (a refusal never carries the text of "no error").
    refusal = 2000096;
    inserts = tstring();
  } else if (refusal == 0 && !record->anonymous) {
    if (::geteuid() != 0) {
      const LaunchOutcome outcome =
          launchError(kPrivilegeNotHeld, *record, tstring(), tstring(), settings_);
      refusal = outcome.number;
      inserts = outcome.inserts;
    } else {
      std::span<const std::uint8_t> password = request.bytes(msg::EXAKTJ::password);
      if (password.empty()) password = request.bytes(msg::EXAKTJ::passw);
      record->encryptedPassword =
          tstring(reinterpret_cast<const char*>(password.data()), password.size());
    }
  }
  if (refusal != 0 || agent == nullptr) {
    if (refusal == 0) {
      refusal = 2001000;
      inserts = launchError(87, *record, tstring(), tstring(), settings_).inserts;
    }
    const std::size_t length = fillRefusal(output.data, static_cast<std::size_t>(output.length),
                                           input.data, refusal, inserts);
    jx7::exReplyToSender(context);
    return static_cast<int>(length);
  }

  // The job waits in the prepared list for its resources and while a pool
  // thread starts it.
  record->setStatus(jx7::kJobWaiting, 0);
  prepared_.push_back(record);
  try {
    takeResources(record, request);
  } catch (jx7::JXException& e) {
    cancelDownloads(*record, record->pendingTasks);
    record->pendingTasks.clear();
    releaseResources(*record);
    removeFrom(prepared_, record.get());
    const std::size_t length = fillRefusal(output.data, static_cast<std::size_t>(output.length),
                                           input.data, e.code(), e.text());
    jx7::exReplyToSender(context);
    return static_cast<int>(length);
  }
  if (!record->pendingTasks.empty()) {
    // Answered once the last download is in.
    record->deferred = true;
    return 0;
  }
  startLaunch(record);
  return 0;
}

void JobModule::startLaunch(const std::shared_ptr<JobRecord>& record) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  record->launching = true;
  auto outcome = std::make_shared<LaunchOutcome>();
  const JobSettings settings = settings_;
  std::weak_ptr<bool> alive = alive_;
  watcher();
  // The worker also lets the process run and waits for its exec: the
  // outcome of the start is known when the completion comes, and the loop
  // thread never waits for a program to load. It registers the running job
  // with the watcher too, so that no thread waits for the loop to do it.
  const bool submitted =
      agent != nullptr &&
      agent->workers.submit(
          [record, outcome, settings, hold = beforeResume, watcher = watcher_, post = poster] {
            *outcome = launchJob(*record, settings);
            if (outcome->number != 0 || !record->process.isSuspended()) return;
            // Watched while it waits at its gate: no end can come before.
            outcome->watchError = watcher != nullptr ? watcher->watch(record, post, false) : -1;
            if (outcome->watchError != 0) return;  // it never runs
            if (hold) hold(record->number);
            outcome->resumeError = resumeJob(*record);
          },
          [this, alive, record, outcome] {
            if (alive.expired()) return;  // the module was closed meanwhile
            finishStart(record, outcome->number, outcome->inserts, outcome->resumeError,
                        outcome->watchError);
          });
  if (!submitted) {
    finishStart(record, 2001000,
                launchError(1255, *record, tstring(), tstring(), settings_).inserts);
  }
}

void JobModule::sendRefusal(const JobRecord& record, std::int32_t number, const tstring& inserts) {
  std::uint8_t quitt[kQuittSize] = {};
  fillRefusal(quitt, sizeof quitt, record.requestHeader(), number, inserts);
  enqueueAnswer(record, quitt, sizeof quitt);
}

void JobModule::finishStart(const std::shared_ptr<JobRecord>& record, std::int32_t number,
                            const tstring& inserts, std::int32_t resumeError,
                            std::int32_t watchError) {
  jx7::FunctionTrace scope("jp::JobModule::finishStart", kTraceJcl);
  removeFrom(prepared_, record.get());
  if (record->startCancelled.load()) {
    // JOB_CAN came while the start ran: its process never ran (or was let
    // run just before: it is ended unwatched).
    closeGuard(*record, true);
    if (record->guardStarted) {
      abandonRecord(record);  // the watcher still reads it
      return;
    }
    discardStart(*record, kCancelExitCode);
    releaseResources(*record);
    endCancelledStart(record);
    return;
  }
  const char* name = record->jobId != nullptr ? record->jobId->name : "";
  if (number == 0) {
    // The worker let the process run (resumeJob).
    std::int32_t code = resumeError;
    if (code == 0) {
      agentLog().log(2000003, numberInserts(name, record->number).c_str());
      char text[48];
      std::snprintf(text, sizeof text, "%u|", record->processId);
      agentLog().log(2001041, text);
      record->setStatus(jx7::kJobRunning, 0);
      active_.push_back(record);
      code = guardStarted(record, watchError);
      // Not watched: the job cannot be reported, so it must not run.
      if (code != 0) removeFrom(active_, record.get());
    }
    if (code != 0) {
      closeGuard(*record, true);
      if (record->guardStarted) {
        abandonRecord(record);  // the watcher still reads it
        return;
      }
      discardStart(*record, 0);
      releaseResources(*record);
      const LaunchOutcome outcome = launchError(code, *record, tstring(), tstring(), settings_);
      sendRefusal(*record, outcome.number, outcome.inserts);
      return;
    }
    msg::Builder answer(msg::EXAKTJQU::kRow, 1, record->client(), record->userId());
    char pid[16];
    std::snprintf(pid, sizeof pid, "%u", record->processId);
    answer.setText(msg::EXAKTJQU::processid, pid);
    putTimestamp(answer.record(msg::EXAKTJQU::startzeit), record->startTime);
    // A start after downloads names the job (its first eight characters).
    answer.setText(msg::EXAKTJQU::jobname,
                   record->deferred
                       ? std::string_view(name, std::min<std::size_t>(std::strlen(name), 8))
                       : std::string_view());
    answer.setText(msg::EXAKTJQU::logininfo,
                   std::string_view(record->accountText.c_str(),
                                    std::min<std::size_t>(record->accountText.length(), 200)));
    // The report is read back after a restart only for batch-file jobs
    // that do not write it themselves.
    const bool reportReadBack = record->parameters.kind != kCommandLineJob &&
                                record->parameters.kind != kWinBatchJob &&
                                record->parameters.reportVariable == 0;
    const std::vector<std::uint8_t> restart =
        record->restartInfo(reportReadBack ? record->reportFile : tstring());
    answer.append(msg::EXAKTJQU::restartinfo, restart);
    const std::span<const std::uint8_t> bytes = answer.bytes();
    enqueueAnswer(*record, bytes.data(), bytes.size());
    if (record->exstajHeld) {
      // A report of the job came before this answer.
      record->exstajHeld = false;
      sendExstaj(*record);
    }
    return;
  }
  releaseResources(*record);
  sendRefusal(*record, number, inserts);
}

}  // namespace jp
