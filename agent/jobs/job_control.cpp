// Messages about jobs that run or ended: the job messenger's reports
// (EXMLDJ2; the old EXMLDJ is refused), the server's job table check
// (EXCHKJ, EXCHKJ_2), the cancel request JOB_CAN and the delete request
// JOB_DEL. Every handler runs on the loop thread and never waits.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/message_file.h"
#include "agent/base/quitt.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/jobs/job_launch.h"
#include "agent/jobs/job_module.h"
#include "platform/job.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jp {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

constexpr std::int64_t kMessengerMajor = 12;
constexpr std::size_t kVariableNameSize = 200;
constexpr std::size_t kVariableValueSize = 1024;
constexpr std::size_t kVariableSize = kVariableNameSize + kVariableValueSize + 1;

// ah_idnr, the word after the header of every message handled here.
std::int32_t requestNumber(const jx7::MessageBuffer& input) {
  std::int32_t number = 0;
  if (input.length >= 20) std::memcpy(&number, input.data + jx7::kMessageHeaderSize, sizeof number);
  return number;
}

bool senderBlank(const jx7::MessageContext& context) { return context.sender.connection[0] == ' '; }

// A QUITT for the request in the reply area, routed back to its sender; its
// length.
int reply(jx7::MessageContext& context, const jx7::MessageBuffer& input, jx7::MessageBuffer& output,
          bool ok, std::int32_t number, const char* text) {
  const std::size_t length = jx7::exFillQuitt(output.data, static_cast<std::size_t>(output.length),
                                              input.data, ok, number, text);
  jx7::exReplyToSender(context);
  return static_cast<int>(length);
}

// A NUL-terminated text inside its field; nullopt when the field holds no NUL.
std::optional<std::string> terminated(const std::uint8_t* data, std::size_t size) {
  const void* nul = std::memchr(data, 0, size);
  if (nul == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<const std::uint8_t*>(nul) - data);
}

// The job messenger's rule: over a link from this host a report is taken
// from root, the agent's own account or the job's account (`jobUid`) only
// (the peer's owner recorded at accept); a link from another host passed the
// address admission already.
bool messengerAllowed(uid_t jobUid) {
  jx7::CrsFrame* frame = jx7::mainWindow();
  const jx7::CExSocket* link = frame != nullptr ? frame->currentSocket : nullptr;
  if (link == nullptr) return true;  // not from a link: the agent's own post
  if (!link->hasPeerCredentials) {
    // An accepted peer of this host whose owner is unknown is refused (at
    // any of the host's addresses); the server's own link passed its logon.
    return !(link->admitted && link->localPeer);
  }
  const uid_t uid = link->peerCredentials.uid;
  return uid == 0 || uid == ::geteuid() || uid == jobUid;
}

// An accepted link from this host whose owner no source named: its sender
// may be anyone, root's job's account too, so it hears why it was refused.
bool senderUnknown() {
  jx7::CrsFrame* frame = jx7::mainWindow();
  const jx7::CExSocket* link = frame != nullptr ? frame->currentSocket : nullptr;
  return link != nullptr && !link->hasPeerCredentials && link->admitted && link->localPeer;
}

// Who sent the message being handled, for the lines of refused reports: a
// local user by the peer's owner (those the kernel did not name as one), the
// server, another host by its address, or the agent itself.
std::string reportSender() {
  jx7::CrsFrame* frame = jx7::mainWindow();
  const jx7::CExSocket* link = frame != nullptr ? frame->currentSocket : nullptr;
  if (link == nullptr) return "the agent";
  if (link->kind == jx7::kLinkCp) return "the server";
  if (link->hasPeerCredentials) return "local user " + std::to_string(link->peerCredentials.uid);
  if (link->localPeer || link->partnerAddress.isLoopbackAddress(0)) return "local user unknown";
  return link->hostText.c_str();
}

// The link a refused report came by carries no more: it closes once the
// answer is out (the server's link stays).
void endLinkAfterAnswer() {
  jx7::CrsFrame* frame = jx7::mainWindow();
  if (frame != nullptr && frame->currentSocket != nullptr) frame->currentSocket->endAfterAnswer();
}

// The inserts of 2001320: a report refused for its sender.
std::string notFromTheJobsAccount(std::int32_t job) {
  return std::to_string(static_cast<std::uint32_t>(job)) + "|" + reportSender() + "|";
}

// The text of a numbered message with its inserts, as the agent's log
// shows it ("U02001006 There is no job 22.").
std::string messageText(std::uint32_t number, const std::string& inserts) {
  jx7::MessageFile::Message message;
  message.number = number;
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    message = agent->messages.find(number);
  }
  char text[kQuittInsertSize + 64];
  const long long n = message.format({sizeof text, text}, inserts.c_str(), -1);
  return std::string(text, static_cast<std::size_t>(std::max(n, 0LL)));
}

// The inserts of 2001326: a report that could not be kept in the job's record.
std::string notKept(std::int32_t job, int error) {
  std::string why;
  if (error == kReportKeptFull) {
    why = "the job's output files and variables would take more than " +
          std::to_string(kMaxReportKept) + " bytes of it, as much as a job keeps";
  } else if (error == kReportRecordFull) {
    why = "it holds " + std::to_string(kMaxReportRecord) +
          " bytes, as many as it takes before it is compacted";
  } else {
    why = std::strerror(error);
  }
  return std::to_string(static_cast<std::uint32_t>(job)) + "|" + why + "|";
}

// Reports the agent keeps at most for jobs it knows by their records alone:
// in all, and for the jobs of one account (so that one user's jobs leave
// room for the others').
constexpr std::size_t kMaxHeldReports = 1024;
constexpr std::size_t kMaxHeldPerAccount = 256;

// "text|" for a log insert: up to `size` characters, ending at a NUL,
// trailing blanks removed.
std::string trimmedInsert(const char* text, std::size_t size) {
  std::size_t n = 0;
  while (n < size && text[n] != '\0') ++n;
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text, n) + "|";
}

}  // namespace

std::shared_ptr<JobRecord> JobModule::findJob(const jx7::MessageBuffer& input, bool endedFirst) {
  if (traceAt(kTraceJcl, '4')) jx7::agentTrace().trace("%s", "findJP_Area");
  if (input.length < 20) return nullptr;
  const std::int32_t number = requestNumber(input);
  std::uint16_t client = 0;
  std::memcpy(&client, input.data + 10, sizeof client);
  const std::list<std::shared_ptr<JobRecord>>* lists[] = {&active_, &ended_};
  if (endedFirst) std::swap(lists[0], lists[1]);
  for (const auto* list : lists) {
    for (const auto& record : *list) {
      if (record->number == number && record->client() == client) {
        std::memcpy(record->lastMessageName, input.data, sizeof record->lastMessageName);
        return record;
      }
    }
  }
  return nullptr;
}

std::shared_ptr<JobRecord> JobModule::findPrepared(const jx7::MessageBuffer& input) const {
  if (input.length < 20) return nullptr;
  const std::int32_t number = requestNumber(input);
  std::uint16_t client = 0;
  std::memcpy(&client, input.data + 10, sizeof client);
  for (const auto& record : prepared_) {
    if (record->number == number && record->client() == client) return record;
  }
  return nullptr;
}

void JobModule::execChkj(bool traceFlag) {
  if (traceAt(kTraceJcl, '1')) {
    jx7::agentTrace().trace(" --> %s( %s )", "execChkj", traceFlag ? "true" : "false");
  }
  const bool listed = traceAt(kTraceJcl, '4');
  auto trace = [&](const char* which, const std::list<std::shared_ptr<JobRecord>>& list) {
    if (!listed) return;
    jx7::agentTrace().trace("%s jobs in the job table: %d", which, static_cast<int>(list.size()));
    for (const auto& record : list) {
      jx7::agentTrace().trace("    job %d, status %c", record->number, record->status);
    }
  };
  trace("ended", ended_);
  for (const auto& record : ended_) sendExstaj(*record);
  trace("active", active_);
  if (!active_.empty()) {
    agentLog().log(2000015, "");
    for (const auto& record : active_) sendExstaj(*record);
  }
}

int JobModule::execMldj(jx7::MessageContext& context, jx7::MessageBuffer input,
                        jx7::MessageBuffer output) {
  jx7::FunctionTrace scope("jp::JobModule::execMldj", kTraceJcl);
  endLinkAfterAnswer();
  if (senderBlank(context)) return 0;
  return reply(context, input, output, false, 0, "");
}

namespace {

// Reads and checks the report: 0, or 2000207 with the name of the field in
// error in `field`. The variable record must lie inside the message and
// hold terminated texts.
std::int32_t readReport(std::span<const std::uint8_t> bytes, MessengerReport& m,
                        std::string& field) {
  const msg::View report = msg::View::message(bytes, msg::EXMLDJ2::kRow);
  if (report.getInt(msg::EXMLDJ2::vers_major, -1) != kMessengerMajor) {
    field = "vers_major";
    return 2000207;
  }
  if (!report.has(msg::EXMLDJ2::variable_len)) {
    field = "variable_len";
    return 2000207;
  }
  m.number = static_cast<std::int32_t>(report.getInt(msg::EXMLDJ2::ah_idnr));
  if (bytes.size() >= 12) std::memcpy(&m.client, bytes.data() + 10, sizeof m.client);
  const std::string_view status = report.text(msg::EXMLDJ2::status);
  m.status = status.empty() ? ' ' : status.front();
  m.retCode = static_cast<std::int32_t>(report.getInt(msg::EXMLDJ2::retcode));
  m.failures = report.getInt(msg::EXMLDJ2::stepListCount);
  // The report's identity: the two words of the step list, which nothing
  // else fills (0 from a messenger that gives none).
  m.identity = static_cast<std::uint32_t>(report.getInt(msg::EXMLDJ2::stepListDist)) |
               std::uint64_t{static_cast<std::uint32_t>(report.getInt(msg::EXMLDJ2::stepListSize))}
                   << 32;
  const std::span<const std::uint8_t> info = report.bytes(msg::EXMLDJ2::infotext);
  m.info = info.size() == sizeof m.infoText;
  if (m.info) std::memcpy(m.infoText, info.data(), sizeof m.infoText);
  m.ownText = !info.empty() && info.front() != ' ';
  if (m.status == 'O') {
    const std::span<const std::uint8_t> name = report.bytes(msg::EXMLDJ2::fileName);
    const std::optional<std::string> path = terminated(name.data(), name.size());
    const std::string_view flag = report.text(msg::EXMLDJ2::fileNameFlag);
    m.outFile = OutFile{path.value_or(std::string()),
                        static_cast<std::uint8_t>(!flag.empty() && flag.front() != '\0' ? 1 : 0)};
  }
  const std::int64_t variableLength = report.getInt(msg::EXMLDJ2::variable_len);
  if (m.status == 'V' && variableLength != 0) {
    const std::int64_t at = report.getInt(msg::EXMLDJ2::variable_dist);
    field = "variables";
    if (at < 0 || variableLength < static_cast<std::int64_t>(kVariableSize) ||
        static_cast<std::uint64_t>(at) + kVariableSize > bytes.size()) {
      return 2000207;
    }
    const std::uint8_t* record = bytes.data() + at;
    auto name = terminated(record, kVariableNameSize);
    auto value = terminated(record + kVariableNameSize, kVariableValueSize);
    if (!name || !value) return 2000207;
    m.variable = JobVariable{std::move(*name), std::move(*value),
                             static_cast<char>(record[kVariableSize - 1])};
  }
  return 0;
}

}  // namespace

bool JobModule::applyReport(JobRecord& r, const MessengerReport& m) {
  if (m.status == 'O') {
    if (m.outFile) r.outFiles.push_back(*m.outFile);
    return false;
  }
  if (m.variable) {
    // Found by name among thousands: the index follows the list.
    if (r.variableIndex.size() != r.variables.size()) {
      r.variableIndex.clear();
      for (std::size_t i = 0; i < r.variables.size(); ++i) {
        r.variableIndex.try_emplace(r.variables[i].name, i);
      }
    }
    const auto [same, added] = r.variableIndex.try_emplace(m.variable->name, r.variables.size());
    if (added) {
      r.variables.push_back(*m.variable);
    } else {
      r.variables[same->second].value = m.variable->value;
    }
  }
  r.retCode = m.retCode;
  if (m.info) {
    // "E" and "A" keep the last restart point.
    const std::size_t from = m.status == 'E' || m.status == 'A' ? 8 : 0;
    std::memcpy(r.infoText + from, m.infoText + from, sizeof r.infoText - from);
  }
  return m.status != 'V';
}

int JobModule::execMldj2(jx7::MessageContext& context, jx7::MessageBuffer input,
                         jx7::MessageBuffer output) {
  jx7::FunctionTrace scope("jp::JobModule::execMldj2", kTraceJcl);
  const std::span<const std::uint8_t> bytes(input.data, static_cast<std::size_t>(input.length));
  const bool answer = !senderBlank(context);
  MessengerReport m;
  // A refusal names its reason, the text the log shows, for the messenger,
  // which prints it for the job; the link it came by then closes (one
  // refusal per link). Its line (`logged`, 0: none) is the sender's: the
  // log's budget of peers' lines writes it while his share allows, else
  // counts it (2001321 names the last job). A message the
  // agent does not read (another version, a variable outside it) changes
  // nothing and is not logged.
  const auto refuse = [&](std::uint32_t number, const std::string& inserts,
                          std::uint32_t logged = 0, const std::string& line = std::string()) {
    if (logged != 0) agentLog().log(logged, line.c_str());
    endLinkAfterAnswer();
    if (!answer) return 0;
    return reply(context, input, output, false, static_cast<std::int32_t>(number),
                 messageText(number, inserts).c_str());
  };
  std::string field;
  if (const std::int32_t flaw = readReport(bytes, m, field); flaw != 0) {
    return refuse(static_cast<std::uint32_t>(flaw), "EXMLDJ2 " + field + "|");
  }
  std::shared_ptr<JobRecord> found = findJob(input, false);
  // A job reports as soon as it runs, which may be before its start's
  // completion has made it active: its report counts all the same.
  bool starting = false;
  bool preparing = false;
  if (found == nullptr) {
    found = findPrepared(input);
    preparing = found != nullptr;
    starting = preparing && found->letRun.load(std::memory_order_acquire);
    if (!starting) found = nullptr;
  }
  char number[24];
  std::snprintf(number, sizeof number, "%u|", static_cast<std::uint32_t>(m.number));
  // What the messenger hears of a refusal logged as `why`: its reason where
  // it may learn it (a sender no source named may be the job's account; a
  // record that cannot keep the report is the job's own trouble), else that
  // there is no such job (another account learns nothing of the jobs here).
  const auto refuseAs = [&](std::uint32_t why, const std::string& line) {
    const bool told = why == 2001326 || (why == 2001320 && senderUnknown());
    return told ? refuse(why, line, why, line) : refuse(2001006, number, why, line);
  };
  // Not a job of the record's account: the job stays as it is.
  if (found != nullptr && !messengerAllowed(found->uid)) {
    return refuseAs(2001320, notFromTheJobsAccount(m.number));
  }
  // The answer comes once the report is in the job's record, where the next
  // agent reads it: the messenger waits for it, and the job may end right
  // after. A report sent again (its answer was lost) is answered as before
  // and counts once.
  const auto accepted = [&] { return answer ? reply(context, input, output, true, 0, "") : 0; };
  std::string line = number;
  bool repeat = false;
  // A job the agent knows by its record alone (it was restarted while the
  // job ran; the server's JOB_INF takes the job over): its report is kept
  // for it. A job that is still being started has no process yet.
  const std::uint32_t why = found != nullptr ? keepReport(*found, m, line, repeat)
                            : preparing      ? 2001006
                                             : holdReport(m, line, repeat);
  if (why != 0) return refuseAs(why, line);
  if (repeat) {
    if (traceAt(kTraceJcl, '1')) {
      jx7::agentTrace().trace("Report of job %d sent again; it counted already.", m.number);
    }
    return accepted();
  }
  if (m.status == 'O') {
    if (found != nullptr) applyReport(*found, m);
    return accepted();
  }
  if (m.failures != 0 && traceAt(kTraceJcl, '1')) {
    jx7::agentTrace().trace("Jobmelder: %d connection errors", static_cast<int>(m.failures));
  }
  const bool tell = found != nullptr && applyReport(*found, m);
  char insert[48];
  std::snprintf(insert, sizeof insert, "%u|%c|%u|", static_cast<std::uint32_t>(m.number), m.status,
                static_cast<unsigned>(m.retCode));
  agentLog().log(2001013, insert);
  if (tell) {
    // The server hears of the job first from the start's answer.
    if (starting) {
      found->exstajHeld = true;
    } else {
      sendExstaj(*found);
    }
  }
  if (m.ownText) {
    // The messenger gave a text of its own: with the restart point the
    // record keeps ("E" and "A" keep the last one; a kept report has none).
    char text[sizeof m.infoText];
    std::memcpy(text, found != nullptr ? found->infoText : m.infoText, sizeof text);
    if (found == nullptr && (m.status == 'E' || m.status == 'A')) std::memset(text, ' ', 8);
    const std::string inserts = trimmedInsert(text, 8) + trimmedInsert(text + 8, 24);
    agentLog().log(2000031, inserts.c_str());
  }
  return accepted();
}

std::uint32_t JobModule::keepReport(JobRecord& record, const MessengerReport& report,
                                    std::string& line, bool& repeat) {
  repeat = false;
  int error = 0;
  // Removed or replaced under it (a sweep, a move of another path): the
  // record the job's directory names now is read.
  if (record.reports.isOpen() && !record.reports.current()) record.reports.close();
  if (!record.reports.isOpen()) error = record.reports.open(record.number, record.client(), true);
  if (error == 0 && record.reports.counted(report.identity)) {
    repeat = true;
    return 0;
  }
  if (error == 0) error = record.reports.append(report);
  if (error == 0) return 0;
  line = notKept(report.number, error);
  return 2001326;
}

std::uint32_t JobModule::holdReport(const MessengerReport& report, std::string& line,
                                    bool& repeat) {
  repeat = false;
  // A job in a list (its number under another client) has its own record.
  if (listed(report.number)) return 2001006;
  platform::JobStatus status;
  if (!heldJobRuns(report.number, status)) {
    heldRecords_.drop(report.number);
    return 2001006;
  }
  // The job's account as its keeper recorded it; an older keeper's record
  // names none: the owner of the job's process while it runs.
  std::int64_t uid = status.uid;
  if (uid < 0 && status.mainPid > 0 && !status.mainEnded) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(status.mainPid)).c_str(), &st) == 0) uid = st.st_uid;
  }
  if (!messengerAllowed(uid >= 0 ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1))) {
    line = notFromTheJobsAccount(report.number);
    return 2001320;
  }
  const std::size_t same = static_cast<std::size_t>(std::count_if(
      held_.begin(), held_.end(), [&](const HeldReport& kept) { return kept.uid == uid; }));
  if (held_.size() >= kMaxHeldReports || same >= kMaxHeldPerAccount) {
    char text[96];
    std::snprintf(text, sizeof text, "EXMLDJ2 for job %d|%zu reports wait already|", report.number,
                  held_.size() >= kMaxHeldReports ? held_.size() : same);
    line = text;
    return 2000142;
  }
  // Into the job's record, where JOB_INF reads it (this agent's or the
  // next), read once and kept open across the job's reports. Its client is
  // the one its entries name: a report naming another is of no job here.
  ReportRecord* record = nullptr;
  int error = heldRecords_.take(report.number, report.client, record);
  if (error == kRecordOfAnotherClient) return 2001006;
  if (error == 0 && record->counted(report.identity)) {
    repeat = true;
    return 0;
  }
  if (error == 0) error = record->append(report);
  if (error != 0) {
    line = notKept(report.number, error);
    return 2001326;
  }
  held_.push_back(HeldReport{uid, report.number, report.client});
  if (traceAt(kTraceJcl, '1')) {
    jx7::agentTrace().trace("Report of job %d kept until the server takes the job over.",
                            report.number);
  }
  return 0;
}

void JobModule::takeRecordedReports(JobRecord& record) {
  // The job's own, from its record: those this agent kept for it and those
  // the agent before it took. The record kept for them is let go first: one
  // record appends to the file.
  forgetHeldReports(record.number, record.client());
  std::vector<MessengerReport> recorded;
  const int error = record.reports.open(record.number, record.client(), false, &recorded);
  if (error != 0 && error != ENOENT && traceAt(kTraceJcl, '1')) {
    jx7::agentTrace().trace("The reports of job %d cannot be read from its record: %s",
                            record.number, std::strerror(error));
  }
  // The output files read back from the job's report already: the messenger
  // wrote each line there before it sent the report, so each line stands
  // for one report that counted, or for one that never reached an agent.
  std::vector<bool> matched(record.outFiles.size(), false);
  for (const MessengerReport& report : recorded) {
    if (report.status == 'O' && report.outFile) {
      std::size_t i = 0;
      while (i < matched.size() && (matched[i] || record.outFiles[i].name != report.outFile->name ||
                                    record.outFiles[i].login != report.outFile->login)) {
        ++i;
      }
      if (i < matched.size()) {
        matched[i] = true;
        continue;
      }
    }
    applyReport(record, report);
  }
}

void JobModule::forgetHeldReports(std::int32_t number, std::uint16_t client) {
  held_.remove_if(
      [&](const HeldReport& kept) { return kept.number == number && kept.client == client; });
  heldRecords_.drop(number);
}

bool JobModule::listed(std::int32_t number) const {
  for (const auto* list : {&prepared_, &active_, &ended_}) {
    for (const auto& record : *list) {
      if (record->number == number) return true;
    }
  }
  return false;
}

int JobModule::execCancel(jx7::MessageContext& context, jx7::MessageBuffer input,
                          jx7::MessageBuffer output) {
  jx7::FunctionTrace scope("jp::JobModule::execCancel", kTraceJcl);
  const std::shared_ptr<JobRecord> waiting = findPrepared(input);
  if (waiting != nullptr && !waiting->startCancelled.load()) {
    // Not running yet: it never will. A start under way ends on its worker
    // and then reports 'V' (finishStart); a job that waits for nothing
    // else reports it now.
    char jobId[jx7::JobID::kMaxName + 32];
    waiting->jobId->formatInsert(jobId);
    agentLog().log(2001020, jobId);
    waiting->startCancelled.store(true);
    const tstring text = closedInserts(2001023, jobId);
    const int length = reply(context, input, output, true, 2001023, text.c_str());
    if (!waiting->launching) {
      // Its downloads are withdrawn and its resources released.
      cancelDownloads(*waiting, waiting->pendingTasks);
      waiting->pendingTasks.clear();
      releaseResources(*waiting);
      removeFrom(prepared_, waiting.get());
      endCancelledStart(waiting);
    }
    return length;
  }
  // One cancelled while it starts is not running.
  const std::shared_ptr<JobRecord> found = waiting != nullptr ? waiting : findJob(input, false);
  std::int32_t number = 0;
  tstring insert;
  bool ok = false;
  if (found == nullptr) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", requestNumber(input));
    insert = text;
    number = 2001021;
  } else {
    JobRecord& r = *found;
    char jobId[jx7::JobID::kMaxName + 32];
    r.jobId->formatInsert(jobId);
    insert = jobId;
    agentLog().log(2001020, jobId);
    // A job being killed still runs until its end is seen: a second JOB_CAN
    // kills again.
    if (r.status == jx7::kJobRunning) {
      try {
        // The whole tree with a job object, else the main process alone.
        if (r.useJobObject) {
          r.job.terminate(kCancelExitCode);
        } else {
          r.process.terminate(kCancelExitCode);
        }
        r.cancelMark = 'C';
        ok = true;
        number = 2001023;
      } catch (sys::IOException& e) {
        agentLog().log(2001024, jobId);
        char text[300];
        const int code = e.code() > 0 ? e.code() : 1;
        int n = std::snprintf(text, sizeof text, "%d = ", code);
        jx7::formatSystemErrorText(text + n, sizeof text - static_cast<std::size_t>(n), code);
        insert = text;
        number = 2001025;
      }
    } else {
      number = 2001022;
    }
  }
  const tstring text = closedInserts(number, insert);
  return reply(context, input, output, ok, number, text.c_str());
}

void JobModule::execDel(jx7::MessageBuffer input) {
  jx7::FunctionTrace scope("jp::JobModule::execDel", kTraceJcl);
  const std::shared_ptr<JobRecord> found = findJob(input, true);
  if (found == nullptr) {
    char text[16];
    std::snprintf(text, sizeof text, "%d|", requestNumber(input));
    agentLog().log(2001006, text);
    return;
  }
  JobRecord& r = *found;
  r.jobId->log(2001026);
  deleteJobFiles(r);
  if (!r.retired && r.process.isOpen()) {
    r.jobId->log(2000052);
    char text[24];
    std::snprintf(text, sizeof text, "%u|", r.processId);
    agentLog().log(2000053, text);
  }
  removeFrom(active_, &r);
  removeFrom(ended_, &r);
  // The job, when it still runs, goes on without the agent (its keeper reaps
  // its processes); the watcher lets go of it once its keeper has ended, so
  // that neither this message nor the next waits for that.
  if (retireJob(found) && traceAt(kTraceJcl, '2')) {
    jx7::agentTrace().trace("%s", "Leaving guard thread, thread was canceled.");
  }
}

}  // namespace jp
