// JOB_INF: the server asks a restarted agent about a job it started before.
// From the restart information blob the agent takes the job over again: a
// job whose process still runs in its job (opened by its name) gets a record
// and a guard as if it had been started here; a job that ended meanwhile is
// reported from what its keeper kept (exit code, times) or, without that,
// from the job messenger's end lines in its report. Everything here is local
// work on the loop thread: nothing waits for a job.
#include "agent/jobs/job_restart.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/process.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/storages.h"
#include "agent/jobs/job_module.h"
#include "agent/jobs/report_file.h"
#include "platform/profile.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jp {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

constexpr std::size_t kMinimumBlob = 18;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kItemHead = 6;
constexpr std::uint8_t kItemMark = 0xFF;
constexpr std::size_t kTimestampSize = 16;
// JOB_INF without the blob's placement: only a job the agent knows.
constexpr std::int32_t kShortJobInf = 24;

std::uint64_t loadLe(const std::uint8_t* p, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

[[noreturn]] void invalidBlob(const char* what) {
  throw jx7::JXException(RestartInfoReader::kInvalidBlob, (std::string(what) + "|").c_str());
}

// The TIMESTAMP record of a blob's "zstart".
DateTime timestampFrom(std::span<const std::uint8_t> bytes) {
  DateTime t;
  if (bytes.size() != kTimestampSize) return t;
  std::int16_t* parts[6] = {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
  for (int i = 0; i < 6; ++i)
    *parts[i] = static_cast<std::int16_t>(loadLe(bytes.data() + 2 * i, 2));
  t.fraction = static_cast<std::int32_t>(loadLe(bytes.data() + 12, 4));
  return t;
}

// Unix milliseconds as a UTC date record.
DateTime utcFromMillis(std::int64_t millis) {
  if (millis <= 0) return nowUtc();
  const long long seconds = millis / 1000;
  DateTime t;
  DateTime::fromTime(&seconds, &t);
  return t;
}

std::string numberInsert(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld|", static_cast<long long>(value));
  return text;
}

}  // namespace

// --- The blob ---------------------------------------------------------------

RestartInfoReader::RestartInfoReader(std::span<const std::uint8_t> blob) {
  if (blob.size() < kMinimumBlob) invalidBlob("restart information too short");
  if (std::memcmp(blob.data(), "%%RI", 4) != 0) invalidBlob("no restart information");
  const std::uint64_t total = loadLe(blob.data() + 8, 4);
  if (total < kHeaderSize || total > blob.size()) invalidBlob("restart information truncated");
  const std::size_t end = static_cast<std::size_t>(total);
  std::size_t at = kHeaderSize;
  while (at < end && blob[at] == kItemMark) {
    if (end - at < kItemHead) invalidBlob("restart item truncated");
    const char type = static_cast<char>(blob[at + 1]);
    if (type == 0) break;
    const std::uint64_t length = loadLe(blob.data() + at + 2, 4);
    if (length > end - at - kItemHead) invalidBlob("restart item too long");
    const std::size_t valueAt = at + kItemHead;
    const std::size_t nameAt = valueAt + static_cast<std::size_t>(length);
    const void* nul = std::memchr(blob.data() + nameAt, 0, end - nameAt);
    if (nul == nullptr) invalidBlob("restart item without its name");
    const std::size_t nameEnd = static_cast<const std::uint8_t*>(nul) - blob.data();
    const std::span<const std::uint8_t> value = blob.subspan(valueAt, nameAt - valueAt);
    if ((type == 'I' && value.size() != 4) || (type == '6' && value.size() != 8) ||
        (type == 'S' && (value.empty() || value.back() != 0))) {
      invalidBlob("restart item of a wrong size");
    }
    items_.push_back(
        {std::string_view(reinterpret_cast<const char*>(blob.data() + nameAt), nameEnd - nameAt),
         type, value});
    at = nameEnd + 1;
  }
}

const RestartInfoReader::Item* RestartInfoReader::find(std::string_view name, char type) const {
  for (const Item& item : items_) {
    if (item.name == name) return type == 0 || item.type == type ? &item : nullptr;
  }
  return nullptr;
}

std::int32_t RestartInfoReader::getInt(std::string_view name) const {
  const Item* item = find(name, 'I');
  return item != nullptr ? static_cast<std::int32_t>(loadLe(item->value.data(), 4)) : 0;
}

std::int64_t RestartInfoReader::getInt64(std::string_view name) const {
  const Item* item = find(name, '6');
  return item != nullptr ? static_cast<std::int64_t>(loadLe(item->value.data(), 8)) : 0;
}

std::string RestartInfoReader::getText(std::string_view name) const {
  const Item* item = find(name, 'S');
  if (item == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(item->value.data()));  // ends in its NUL
}

std::span<const std::uint8_t> RestartInfoReader::getBytes(std::string_view name) const {
  const Item* item = find(name, 'L');
  return item != nullptr ? item->value : std::span<const std::uint8_t>();
}

// --- Files a blob names -----------------------------------------------------

int deleteResourceFiles(const std::string& list, const tstring& cacheRoot) {
  std::string root = cacheRoot.c_str();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root == "/") return 0;
  int deleted = 0;
  std::size_t from = 0;
  while (from < list.size()) {
    std::size_t end = list.find(';', from);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(from, end - from);
    from = end + 1;
    if (name.empty()) continue;
    if (name.size() <= root.size() + 1 || name.compare(0, root.size(), root) != 0 ||
        name[root.size()] != '/') {
      if (traceAt(kTraceJcl, '1')) {
        jx7::agentTrace().trace("Resource file '%s' is outside the cache and stays.", name.c_str());
      }
      continue;
    }
    try {
      if (jx7::removeConfinedFile(tstring(root.c_str()), name.substr(root.size() + 1))) ++deleted;
    } catch (sys::IOException& e) {
      jx7::agentTrace().trace("Unable to delete resource file '%s', reason '%s'.", name.c_str(),
                              e.what());
    }
  }
  return deleted;
}

// --- JOB_INF ------------------------------------------------------------------

int JobModule::execInf(jx7::MessageContext& context, jx7::MessageBuffer input,
                       jx7::MessageBuffer output) {
  jx7::FunctionTrace scope("jp::JobModule::execInf", kTraceJcl);
  bool known = false;
  try {
    known = takeOverJob(input);
  } catch (jx7::JXException& e) {
    agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
  } catch (RuntimeException& e) {
    agentLog().log(2000142, (std::string("jp::JobModule::execInf|") + e.what() + "|").c_str());
  }
  const std::size_t length = jx7::exFillQuitt(output.data, static_cast<std::size_t>(output.length),
                                              input.data, known, 0, nullptr);
  jx7::exReplyToSender(context);
  return static_cast<int>(length);
}

bool JobModule::takeOverJob(const jx7::MessageBuffer& input) {
  const msg::View request = msg::View::message(
      std::span<const std::uint8_t>(input.data, static_cast<std::size_t>(input.length)),
      msg::JOB_INF::kRow);
  const auto number = static_cast<std::int32_t>(request.getInt(msg::JOB_INF::ah_idnr));
  std::uint16_t client = 0;
  std::memcpy(&client, input.data + 10, sizeof client);
  // A job waiting for its resources stays where it is (cancel and the
  // update's busy check see it).
  for (const auto& record : prepared_) {
    if (record->number == number && record->client() == client) return true;
  }
  if (findJob(input, false) != nullptr) return true;
  if (input.length <= kShortJobInf) return false;

  const RestartInfoReader blob(request.bytes(msg::JOB_INF::restart));
  if (blob.getInt("id") != number) {
    throw jx7::JXException(
        RestartInfoReader::kInvalidBlob,
        ("restart information of job " + numberInsert(blob.getInt("id"))).c_str());
  }
  const auto pid = static_cast<std::uint32_t>(blob.getInt("pid"));
  const std::span<const std::uint8_t> logType = blob.getBytes("log");
  std::string logText(reinterpret_cast<const char*>(logType.data()),
                      std::min<std::size_t>(logType.size(), 8));
  logText = logText.substr(0, logText.find('\0'));
  auto record = std::make_shared<JobRecord>(input.data, number, blob.getText("name").c_str(),
                                            logText.c_str());
  record->processId = pid;
  record->jobFile = tstring(blob.getText("jclf").c_str());
  record->reportFile = tstring(blob.getText("repf").c_str());
  record->resourceFiles = blob.getText("rsc");
  record->startTime = timestampFrom(blob.getBytes("zstart"));
  record->useJobObject = (blob.getInt("flags") & 1) != 0;
  record->exstajCount = static_cast<std::int32_t>(request.getInt(msg::JOB_INF::cnt));

  bool made = false;
  if (pid != 0) made = reattach(record, blob.getInt64("start"));
  if (!made) made = endFromReport(record);
  if (made) {
    // The output files the messenger registered, as written.
    if (record->reportFile.length() != 0) {
      ReportFile report(record->reportFile, number, false, settings_.messengerPath);
      report.getOutFiles(record->outFiles);
    }
    // And what its record keeps of the reports that counted: before the
    // agent's restart, and while the agent knew the job by its record alone.
    takeRecordedReports(*record);
    return true;
  }
  // Nothing is left to take the reports kept for the job.
  forgetHeldReports(number, client);
  agentLog().log(2000188, numberInsert(number).c_str());
  deleteJobFiles(*record);
  deleteResourceFiles(record->resourceFiles, settings_.cacheRoot);
  return false;
}

bool JobModule::reattach(const std::shared_ptr<JobRecord>& record, std::int64_t start) {
  JobRecord& r = *record;
  char name[48];
  std::snprintf(name, sizeof name, "Global\\JX7_JobObject_%d", r.number);
  sys::JobObject job;
  try {
    job = sys::JobObject::open(tstring(name));
  } catch (sys::IOException& e) {
    if (traceAt(kTraceJcl, '1')) {
      jx7::agentTrace().trace("OpenJobObject failed with return code: %d", e.code());
    }
  }
  platform::JobStatus status;
  const bool sameJob = job.isOpen() && job.job().status(status).code == 0 && status.started &&
                       status.mainPid == static_cast<int>(r.processId);
  // The process still runs (its keeper has not recorded its end; with the
  // id reused by another process the start time differs), or with a job
  // object, other processes of the job do. A start time of 0 (a start that
  // failed) never matches.
  bool running = sameJob && start != 0 && !status.ended && (!status.mainEnded || r.useJobObject);
  if (running && !status.mainEnded) {
    const std::int64_t now = sys::Process::getStartTime(r.processId);
    if (now != 0 && now != start) running = false;
  }
  agentLog().log(running ? 2000190 : 2000189, numberInsert(r.processId).c_str());
  if (running) {
    try {
      r.process = job.getProcess();
      // The job's account (the messenger's rule): as its keeper recorded it,
      // or (an older keeper's record) the owner of its process.
      struct stat st {};
      const std::string proc = "/proc/" + std::to_string(r.processId);
      if (status.uid >= 0) {
        r.uid = static_cast<uid_t>(status.uid);
      } else if (::stat(proc.c_str(), &st) == 0) {
        r.uid = st.st_uid;
      }
    } catch (sys::IOException&) {
      running = false;  // ended just now: its keeper's record decides
    }
  }
  if (running) {
    r.job = std::move(job);
    r.setStatus(jx7::kJobRunning, 0);
    active_.push_back(record);
    if (startGuard(record) == 0) return true;
    // Not watched: its end can only come from the report.
    removeFrom(active_, &r);
    r.process.close();
    r.job.close();
    return false;
  }
  if (!sameJob || !status.mainEnded || status.exitCode < 0) return false;
  // The job ended while no agent ran: its keeper kept the exit code.
  std::int32_t code = status.exitCode;
  if (r.reportFile.length() != 0) {
    ReportFile report(r.reportFile, r.number, true, settings_.messengerPath);
    if (report.jobEnded(r.number)) {
      report.getInfoText(r.infoText);
      if (report.retCode() != 0) code = report.retCode();  // the messenger's code first
    }
  }
  r.job = std::move(job);
  const std::int64_t user = r.useJobObject ? status.userUs : status.mainUserUs;
  const std::int64_t kernel = r.useJobObject ? status.kernelUs : status.mainKernelUs;
  r.userTime = static_cast<std::uint32_t>(user / 1000);
  r.kernelTime = static_cast<std::uint32_t>(kernel / 1000);
  postEnded(record, code, utcFromMillis(status.endTime));
  return true;
}

bool JobModule::endFromReport(const std::shared_ptr<JobRecord>& record) {
  JobRecord& r = *record;
  ReportFile report(r.reportFile, r.number, true, settings_.messengerPath);
  if (!report.jobEnded(r.number)) return false;
  report.getInfoText(r.infoText);
  postEnded(record, report.retCode(), report.getUtcTime());
  return true;
}

void JobModule::postEnded(const std::shared_ptr<JobRecord>& record, std::int32_t code,
                          const DateTime& endTime) {
  JobRecord& r = *record;
  r.retCode = code;
  r.exitCode = code;
  r.endTime = endTime;
  r.setStatus(jx7::kJobEnded, 123);
  r.endSeen.store(true, std::memory_order_release);
  active_.push_back(record);
  // The end is processed like a guard's (the timer takes it when the post
  // is lost).
  if (!(poster && poster(r.number)) && traceAt(kTraceJcl, '1')) {
    jx7::agentTrace().trace("The end of job %d could not be posted; the timer reports it.",
                            r.number);
  }
}

}  // namespace jp
