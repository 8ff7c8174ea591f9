#include "agent/jobs/job_module.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/agent_settings.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/function_trace.h"
#include "agent/core/settings.h"
#include "platform/job.h"
#include "platform/profile.h"

namespace jp {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

constexpr std::size_t kMaxWinBatchExtension = 14;
constexpr std::size_t kMaxProgramDirectory = 512;
constexpr std::size_t kMaxMessengerPath = 256;

bool named(const jx7::MessageBuffer& input, const char* name) {
  return input.length >= static_cast<std::int32_t>(jx7::kMessageHeaderSize) &&
         std::memcmp(input.data, name, 8) == 0;
}

bool postToMainWindow(std::int32_t number) {
  jx7::CrsFrame* frame = jx7::mainWindow();
  return frame != nullptr && frame->post(frame->wmJobTerminated, 0, number);
}

// A configured path made absolute against the agent's directory (textually).
tstring absolute(const jx7::AgentContext& agent, const std::string& path) {
  if (path.empty()) return tstring();
  return sys::Path(agent.resolvePath(tstring(path.c_str()))).getText();
}

class JobTaskIterator : public jx7::Module::TaskIterator {
 public:
  explicit JobTaskIterator(std::vector<std::int32_t> numbers) : numbers_(std::move(numbers)) {}
  bool hasNext() override { return next_ < numbers_.size(); }
  std::int64_t next() override { return numbers_.at(next_++); }

 private:
  std::vector<std::int32_t> numbers_;
  std::size_t next_ = 0;
};

}  // namespace

JobModule::JobModule() : jx7::Module("JPAKTJ_R", "Job"), poster(postToMainWindow) {}

JobModule::~JobModule() = default;

void JobModule::readSettings() {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  const std::string ini = agent->iniPath.c_str();
  auto text = [&](const char* section, const char* key, const std::string& fallback) {
    return platform::getProfileString(ini, section, key, fallback);
  };
  JobSettings s;
  std::string bin = text("VARIABLES", "JX_EX_PATH_BIN", "");
  s.programDirectory = absolute(*agent, bin);
  if (s.programDirectory.length() != 0 &&
      s.programDirectory.c_str()[s.programDirectory.length() - 1] != '/') {
    s.programDirectory = s.programDirectory + "/";
  }
  if (s.programDirectory.length() > kMaxProgramDirectory) {
    s.programDirectory = tstring();
    jx7::reportSettingWarning("VARIABLES", "JX_EX_PATH_BIN", bin, "no directory",
                              "a directory longer than " + std::to_string(kMaxProgramDirectory) +
                                  " characters is not used");
  }
  if (!text("GLOBAL", "pif", "").empty()) {
    // PIF files describe Windows console programs: nothing here uses one.
    agentLog().trace("%s", "[GLOBAL] pif has no meaning on this system and is ignored.");
  }
  s.winBatchProgram = tstring(text("GLOBAL", "ECPEXE", text("GLOBAL", "wbtexe", "")).c_str());
  // WBT when there is no ECPEXT (a LF stands in no value).
  const char* extensionKey = text("GLOBAL", "ECPEXT", "\n") == "\n" ? "WBT" : "ECPEXT";
  std::string extension = text("GLOBAL", extensionKey, "");
  if (extension.size() > kMaxWinBatchExtension) {
    const std::string written = extension;
    extension.resize(kMaxWinBatchExtension);
    jx7::reportSettingWarning(
        "GLOBAL", extensionKey, written, extension,
        "the extension takes at most " + std::to_string(kMaxWinBatchExtension) + " characters");
  }
  s.winBatchExtension = tstring(("." + extension).c_str());
  s.deleteJobFiles = jx7::switchSetting(agent->ini, jx7::Setting::kJobDelete);
  s.useJobObject = jx7::switchSetting(agent->ini, jx7::Setting::kUseJobObject);
  const std::string messenger = text("VARIABLES", "JX_EX_JOB_MD", "JXJOBM");
  s.messengerPath = absolute(*agent, messenger);
  if (s.messengerPath.length() > kMaxMessengerPath) {
    s.messengerPath = tstring();
    jx7::reportSettingWarning(
        "VARIABLES", "JX_EX_JOB_MD", messenger, "no messenger",
        "a path longer than " + std::to_string(kMaxMessengerPath) + " characters is not used");
  }
  const std::string shell = text("GLOBAL", "jobshell", "/bin/sh");
  s.shell = tstring(shell.empty() ? "/bin/sh" : shell.c_str());
  s.keepDays = static_cast<long>(jx7::numberSetting(agent->ini, jx7::Setting::kJobKeepDays));
  // The cache root as the kernel announces it at logon.
  const std::string cache = text("VARIABLES", "JX_EX_PATH_CACHE", "");
  // Made when a logon or a resource needs it, not by a start that may fail.
  s.cacheRoot = absolute(*agent, cache.empty() ? "../Resources/" : cache);
  settings_ = s;
}

bool JobModule::open() {
  jx7::FunctionTrace scope("jp::JobModule::open", kTraceJcl);
  active_.clear();
  ended_.clear();
  readSettings();
  // Records of jobs that ended long ago and that no agent read.
  if (settings_.keepDays > 0) {
    int removed = 0;
    const platform::SystemError error =
        platform::sweepJobs(static_cast<std::int64_t>(settings_.keepDays) * 86400, &removed);
    if (traceAt(kTraceJcl, '2')) {
      jx7::agentTrace().trace("Stale job records removed: %d (code %d).", removed,
                              static_cast<int>(error.code));
    }
  }
  setTimerInterval(kTimerPeriod);
  addMessageName("EXAKTJ");
  return true;
}

int JobModule::process(jx7::MessageContext& context, jx7::MessageBuffer input,
                       jx7::MessageBuffer output) {
  if (named(input, "EXAKTJ  ")) return execAktj(context, input, output);
  if (named(input, "EXSTAJQU")) return 0;
  if (named(input, "EXMLDJ2 ")) return execMldj2(context, input, output);
  if (named(input, "EXMLDJ  ")) return execMldj(context, input, output);
  if (named(input, "EXCHKJ  ")) {
    execChkj(true);
    return 0;
  }
  if (named(input, "EXCHKJ_2")) {
    execChkj(false);
    return 0;
  }
  if (named(input, "JOB_CAN ")) return execCancel(context, input, output);
  if (named(input, "JOB_DEL ")) {
    execDel(input);
    return 0;
  }
  if (named(input, "JOB_INF ")) return execInf(context, input, output);
  return unknownMessage(context, input, output);
}

void JobModule::onConnect() {
  // A download asked on the old link is never answered on the new one: each
  // pending download is asked again, once, in the new session (the logon
  // emptied the send queue first). Downloads that wait for their file to
  // be unlocked are asked when it is.
  const std::vector<jx7::StorageTask*> pending = jx7::Storages::tasks;
  if (!pending.empty() && traceAt(kTraceJcl, '1')) {
    jx7::agentTrace().trace("Resubmitting %d pending resource downloads.",
                            static_cast<int>(pending.size()));
  }
  for (jx7::StorageTask* task : pending) task->submit();
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  const std::int64_t seconds = agent != nullptr ? agent->environmentInt("job_check") : 0;
  // The timer stays at its period; the job table check runs every
  // job_check seconds.
  if (seconds > 0) checkPeriod_ = seconds * 1000;
  lastCheck_ = jx7::monotonicMillis();
}

void JobModule::onTimer(std::int64_t now) {
  (void)now;
  // Ends whose post was lost.
  std::vector<std::shared_ptr<JobRecord>> ended;
  for (const auto& record : active_) {
    if (record->endSeen.load(std::memory_order_acquire) && !record->endProcessed) {
      ended.push_back(record);
    }
  }
  for (const auto& record : ended) jobTerminated(record);
  // The records kept for jobs known by them alone go with their jobs' ends.
  heldRecords_.dropEnded();
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent != nullptr && agent->connected.load() &&
      jx7::monotonicMillis() - lastCheck_ >= checkPeriod_) {
    lastCheck_ = jx7::monotonicMillis();
    execChkj(false);
  }
}

void JobModule::signal(std::uint64_t value, std::int64_t* word) {
  (void)value;
  if (word == nullptr) return;
  const auto number = static_cast<std::int32_t>(*word);
  for (const auto& record : active_) {
    if (record->number == number && record->endSeen.load(std::memory_order_acquire)) {
      const std::shared_ptr<JobRecord> found = record;
      jobTerminated(found);
      return;
    }
  }
}

bool JobModule::isBusy() { return !active_.empty() || !prepared_.empty(); }

jx7::Module::TaskIterator* JobModule::newTaskIterator() {
  std::vector<std::int32_t> numbers;
  for (const auto& record : active_) numbers.push_back(record->number);
  for (const auto& record : prepared_) numbers.push_back(record->number);
  return new JobTaskIterator(std::move(numbers));
}

std::shared_ptr<JobRecord> JobModule::findEnded(std::int32_t number) const {
  for (const auto& record : ended_) {
    if (record->number == number) return record;
  }
  return nullptr;
}

void JobModule::removeFrom(std::list<std::shared_ptr<JobRecord>>& list, const JobRecord* record) {
  list.remove_if([record](const auto& item) { return item.get() == record; });
}

void JobModule::deleteJobFiles(const JobRecord& record) {
  if (!settings_.deleteJobFiles || record.jobFile.length() == 0) return;
  for (const tstring& extension : {tstring(".PIF"), tstring(".BAT"), settings_.winBatchExtension}) {
    const sys::Path path(record.jobFile + extension);
    try {
      if (path.exists()) path.remove();
    } catch (sys::IOException& e) {
      if (traceAt(kTraceJcl, '2')) {
        jx7::agentTrace().trace("Unable to delete job file '%s', reason '%s'.", path.c_str(),
                                e.what());
      }
    }
  }
}

void JobModule::closeJob(const std::shared_ptr<JobRecord>& record) {
  JobRecord& r = *record;
  r.jobId->log(2000052);
  char text[24];
  std::snprintf(text, sizeof text, "%u|", r.processId);
  agentLog().log(2000053, text);
  if (r.isEnded()) deleteJobFiles(r);
  if (r.retired) return;  // the watcher lets go of it when it stops
  closeGuard(r, true);
  if (r.guardStarted) {
    // The watcher, still reading its end, keeps using the record.
    jx7::agentLog().log(2000142, "jp::JobModule::close|a guard thread did not end|");
    static auto* kept = new std::vector<std::shared_ptr<JobRecord>>;
    kept->push_back(record);
    return;
  }
  // The job goes on without the agent; a restarted agent finds it by name.
  r.process.close();
  r.job.close();
  r.user.release();
}

void JobModule::close(int reason) {
  (void)reason;
  alive_.reset();
  std::list<std::shared_ptr<JobRecord>> active;
  active.swap(active_);
  for (const auto& record : active) closeJob(record);
  std::list<std::shared_ptr<JobRecord>> ended;
  ended.swap(ended_);
  for (const auto& record : ended) closeJob(record);
  prepared_.clear();
  heldRecords_.clear();
  // Its thread ends once no start's worker holds it.
  watcher_.reset();
}

jx7::Module* newJobModule() { return new JobModule; }

}  // namespace jp
