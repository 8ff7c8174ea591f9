// A job's end: its registration with the job watcher and the loop thread's
// processing of it (status, log, EXSTAJ, the ended list).
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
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

// Records whose end was still being read when the loop gave up waiting:
// the watcher still uses them.
std::mutex abandonedLock;
std::vector<std::shared_ptr<JobRecord>>& abandoned() {
  static auto* records = new std::vector<std::shared_ptr<JobRecord>>;
  return *records;
}

}  // namespace

void abandonRecord(const std::shared_ptr<JobRecord>& record) {
  std::lock_guard<std::mutex> guard(abandonedLock);
  abandoned().push_back(record);
}

JobWatcher* JobModule::watcher() {
  if (watcher_ == nullptr) {
    try {
      watcher_ = std::make_shared<JobWatcher>();
    } catch (sys::IOException& e) {
      char text[300];
      jx7::exFormatFileError("CreateThread", text, sizeof text - 1,
                             static_cast<std::uint32_t>(e.code() > 0 ? e.code() : 8));
      agentLog().log(2001040, text);
    }
  }
  return watcher_.get();
}

std::int32_t JobModule::startGuard(const std::shared_ptr<JobRecord>& record) {
  JobWatcher* w = watcher();
  return guardStarted(record, w != nullptr ? w->watch(record, poster) : -1);
}

std::int32_t JobModule::guardStarted(const std::shared_ptr<JobRecord>& record, int watchError) {
  if (watchError != 0) {
    if (watchError > 0) {  // -1: no watcher, logged when it failed
      char text[300];
      jx7::exFormatFileError("RegisterWaitForSingleObject", text, sizeof text - 1,
                             static_cast<std::uint32_t>(watchError));
      agentLog().log(2001040, text);
    }
    return 8;
  }
  record->guardStarted = true;
  char text[24];
  std::snprintf(text, sizeof text, "%u|", watcher_->threadId());
  agentLog().log(2000034, text);
  if (watcher_->announce(*record)) {
    // It ended before the loop knew it: posted like any end.
    const bool posted = poster && poster(record->number);
    if (!posted && traceAt(kTraceJcl, '1')) {
      jx7::agentTrace().trace("The end of job %d could not be posted; the timer reports it.",
                              record->number);
    }
  }
  return 0;
}

void JobModule::closeGuard(JobRecord& record, bool cancel) {
  (void)cancel;  // an end not seen yet is never read once unwatched
  if (record.watchId == 0 || watcher_ == nullptr) {
    record.guardStarted = false;
    return;
  }
  switch (watcher_->unwatch(record, kGuardCloseWait)) {
    case JobWatcher::Unwatched::kBusy:
      if (traceAt(kTraceJcl, '2')) {
        jx7::agentTrace().trace("closeGuarThread:: WaitForSingleObject failed, '%s'.",
                                "the end is still being read");
      }
      record.guardStarted = true;  // still reading: the caller keeps the record
      return;
    case JobWatcher::Unwatched::kCancelled:
      if (traceAt(kTraceJcl, '2')) {
        jx7::agentTrace().trace("%s", "Leaving guard thread, thread was canceled.");
      }
      break;
    case JobWatcher::Unwatched::kEnded:
      break;
  }
  record.guardStarted = false;
}

bool JobModule::retireJob(const std::shared_ptr<JobRecord>& record) {
  JobRecord& r = *record;
  if (r.retired) return false;
  r.retired = true;
  r.guardStarted = false;
  if (watcher_ == nullptr) {
    // Nothing was ever watched: no keeper to wait for.
    r.process.close();
    r.job.close();
    r.user.release();
    return false;
  }
  JobWatcher::Poster closed;
  if (afterClose) {
    closed = [seam = afterClose](std::int32_t number) {
      seam(number);
      return true;
    };
  }
  return watcher_->retire(record, std::move(closed)) == JobWatcher::Unwatched::kCancelled;
}

void JobModule::jobTerminated(const std::shared_ptr<JobRecord>& record) {
  jx7::FunctionTrace scope("jp::JobModule::JobTerminated", kTraceJcl);
  JobRecord& r = *record;
  if (r.endProcessed || !r.endSeen.load(std::memory_order_acquire)) return;
  r.endProcessed = true;
  releaseResources(r);
  if (r.retCode == 0) r.retCode = r.exitCode;
  const char status =
      r.retCode == kCancelExitCode && r.cancelMark == 'C' ? jx7::kJobCancelled : jx7::kJobEnded;
  r.setStatus(status, r.retCode);
  if (r.guardError != 0) {
    char text[300];
    jx7::exFormatFileError("WaitForSingleObject", text, sizeof text - 1, r.guardError);
    agentLog().log(2001040, text);
    r.retCode = 2001040;
  }
  {
    // Every end names its return code, 0 too.
    char inserts[jx7::JobID::kMaxName + 32];
    char* end = r.jobId->formatInsert(inserts);
    std::snprintf(end, 16, "%d|", r.retCode);
    agentLog().log(2000009, inserts);
  }
  sendExstaj(r);
  // Its keeper may still wait for the job's last processes; the record stays
  // for the job table check and JOB_DEL.
  retireJob(record);
  removeFrom(active_, &r);
  ended_.push_back(record);
}

void JobModule::sendExstaj(JobRecord& r) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  ++r.exstajCount;
  msg::Builder message(msg::EXSTAJ::kRow, 4, r.client(), r.userId());
  message.setInt(msg::EXSTAJ::ah_idnr, r.number);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%u", r.processId);
  message.setText(msg::EXSTAJ::processid, pid);
  message.setText(msg::EXSTAJ::status, std::string_view(&r.status, 1));
  message.setInt(msg::EXSTAJ::retcode, r.retCode);
  message.setInt(msg::EXSTAJ::cputime, static_cast<std::int64_t>(r.kernelTime) + r.userTime);
  message.setInt(msg::EXSTAJ::kerneltime, r.kernelTime);
  message.setInt(msg::EXSTAJ::usertime, r.userTime);
  message.setInt(msg::EXSTAJ::iocount, 0);
  message.setInt(msg::EXSTAJ::cnt, r.exstajCount);
  msg::Writer info = message.record(msg::EXSTAJ::infotext_alt);
  info.setText(msg::INFOTEXT::last_rp, std::string_view(r.infoText, 8));
  info.setText(msg::INFOTEXT::infotext, std::string_view(r.infoText + 8, sizeof r.infoText - 8));
  putTimestamp(message.record(msg::EXSTAJ::endzeit), r.endTime);
  message.setText(msg::EXSTAJ::progname, "");
  putTimestamp(message.record(msg::EXSTAJ::startzeit), r.startTime);
  message.setText(msg::EXSTAJ::remote_insert, "");
  // The messenger's output files, then its variables, each packed (the
  // server reads them entry by entry up to each NUL); an empty array lies
  // at the end of what comes before it.
  std::vector<std::uint8_t> entries;
  for (const OutFile& f : r.outFiles) {
    entries.push_back(f.login != 0 ? 1 : 0);
    entries.insert(entries.end(), f.name.begin(), f.name.end());
    entries.push_back(0);
  }
  if (entries.empty()) {
    message.setInt(msg::EXSTAJ::outfile_dist, static_cast<std::int64_t>(message.bytes().size()));
  } else {
    message.append(msg::EXSTAJ::outfiles, entries, static_cast<std::int64_t>(r.outFiles.size()));
  }
  entries.clear();
  for (const JobVariable& v : r.variables) {
    entries.insert(entries.end(), v.name.begin(), v.name.end());
    entries.push_back(0);
    entries.insert(entries.end(), v.value.begin(), v.value.end());
    entries.push_back(0);
    entries.push_back(static_cast<std::uint8_t>(v.type));
  }
  if (entries.empty()) {
    message.setInt(msg::EXSTAJ::statusv_dist, static_cast<std::int64_t>(message.bytes().size()));
  } else {
    message.append(msg::EXSTAJ::statusv, entries, static_cast<std::int64_t>(r.variables.size()));
  }
  if (traceAt(kTraceJcl, '3')) {
    jx7::agentTrace().trace("sending EXSTAJ for job %d, status: %c, retcode: %d", r.number,
                            r.status, r.retCode);
  }
  if (agent == nullptr) return;
  const std::span<const std::uint8_t> bytes = message.bytes();
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(bytes.data(), bytes.size(), false);
  packet->setServerName("*SERVER");
  packet->setRoutineName("JPEXEC_R");
  packet->conversationAddr = 0;
  agent->enqueuePacket(packet);
}

}  // namespace jp
