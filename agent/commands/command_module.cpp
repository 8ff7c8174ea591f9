#include "agent/commands/command_module.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/quitt.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/function_trace.h"
#include "agent/core/settings.h"
#include "agent/protocol/frame_format.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace cmd {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

// Destroying a job waits this long for a watcher that has already finished.
constexpr int kDestroyWait = 3000;

// Room in a frame for its header, address records and EXRESCMD's fixed part.
constexpr std::size_t kFrameRoom = 65536;

void traceStep(const char* text) {
  if (traceAt(kTraceJcl, '4')) jx7::agentTrace().trace("%s", text);
}

tstring idText(std::int32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%d|", id);
  return tstring(text);
}

bool named(const jx7::MessageBuffer& input, const char* name) {
  return input.length >= static_cast<std::int32_t>(jx7::kMessageHeaderSize) &&
         std::memcmp(input.data, name, 8) == 0;
}

// Jobs whose watcher would not end: kept (and reachable) for the rest of the
// process, since their threads still use them.
std::mutex abandonedLock;
std::vector<std::shared_ptr<CommandJob>>& abandoned() {
  static auto* jobs = new std::vector<std::shared_ptr<CommandJob>>;
  return *jobs;
}

void postToMainWindow(std::int32_t id) {
  if (jx7::CrsFrame* frame = jx7::mainWindow()) {
    frame->post(frame->wmCommandCompleted, 0, static_cast<std::intptr_t>(id));
  }
}

class CmdTaskIterator : public jx7::Module::TaskIterator {
 public:
  explicit CmdTaskIterator(std::vector<std::int32_t> ids) : ids_(std::move(ids)) {}
  bool hasNext() override { return next_ < ids_.size(); }
  std::int64_t next() override { return ids_.at(next_++); }

 private:
  std::vector<std::int32_t> ids_;
  std::size_t next_ = 0;
};

}  // namespace

JobContext::JobContext()
    : poster(postToMainWindow), reportByteLimit(jx7::kMaxFrameLength - kFrameRoom) {}

JobContext::~JobContext() = default;

void JobContext::addJob(std::shared_ptr<CommandJob> job) {
  std::lock_guard<std::mutex> guard(lock_);
  jobs_.push_back(std::move(job));
}

std::shared_ptr<CommandJob> JobContext::getJob(std::int32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& job : jobs_) {
    if (job->id() == id) return job;
  }
  return nullptr;
}

std::shared_ptr<CommandJob> JobContext::removeJob(std::int32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  // A finished one first: two commands may share an id.
  auto at = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const auto& job) { return job->id() == id && !job->isActive(); });
  if (at == jobs_.end()) return nullptr;
  std::shared_ptr<CommandJob> job = std::move(*at);
  jobs_.erase(at);
  return job;
}

bool JobContext::empty() {
  std::lock_guard<std::mutex> guard(lock_);
  return jobs_.empty();
}

std::vector<std::int32_t> JobContext::ids() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::int32_t> ids;
  for (const auto& job : jobs_) ids.push_back(job->id());
  return ids;
}

bool JobContext::destroyJob(std::shared_ptr<CommandJob> job, int milliseconds) {
  agentLog().log(2000180, idText(job->id()).c_str());
  if (job->destroy(milliseconds)) return true;
  char text[160];
  std::snprintf(text, sizeof text,
                "JobContext::close|the watcher of command %d did not end and is abandoned|",
                job->id());
  agentLog().log(2000142, text);
  std::lock_guard<std::mutex> guard(abandonedLock);
  abandoned().push_back(std::move(job));
  return false;
}

void JobContext::checkJobs() {
  jx7::FunctionTrace scope("JobContext::checkJobs", kTraceJcl);
  std::vector<std::shared_ptr<CommandJob>> finished;
  std::vector<std::shared_ptr<CommandJob>> running;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto at = jobs_.begin(); at != jobs_.end();) {
      if (!(*at)->isActive()) {
        finished.push_back(std::move(*at));
        at = jobs_.erase(at);
      } else {
        running.push_back(*at++);
      }
    }
  }
  for (auto& job : finished) destroyJob(std::move(job), kDestroyWait);
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  const std::int64_t timeout = agent != nullptr ? agent->environmentInt("cmd_timeout") : 0;
  for (auto& job : running) {
    if (!job->cancelRequested() && job->isExpired(timeout)) job->cancel();
  }
}

bool JobContext::close() {
  jx7::FunctionTrace scope("JobContext::close", kTraceJcl);
  std::vector<std::shared_ptr<CommandJob>> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    all.swap(jobs_);
  }
  for (auto& job : all) {
    if (!job->isActive()) continue;
    agentLog().log(2000173, idText(job->id()).c_str());
    if (!job->cancelRequested()) job->cancel();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeBound);
  {
    std::unique_lock<std::mutex> guard(lock_);
    finished_.wait_until(guard, deadline, [&] {
      return std::none_of(all.begin(), all.end(), [](const auto& job) { return job->isActive(); });
    });
  }
  bool ended = true;
  for (auto& job : all) {
    const int wait = job->isActive() ? 0 : kDestroyWait;
    ended = destroyJob(std::move(job), wait) && ended;
  }
  return ended;
}

void JobContext::jobFinished(CommandJob& job) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    job.setActive(false);
    finished_.notify_all();
  }
  if (poster) poster(job.id());
}

void JobContext::failJob(std::uint32_t threadId, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& job : jobs_) {
    if (job->watcherThreadId() != threadId) continue;
    if (traceAt(kTraceJcl, '1')) {
      jx7::agentTrace().trace("Failed job found '%d', job will be inactivated.", job->id());
    }
    agentLog().log(2000172, job->inserts(tstring(text) + "|").c_str());
    job->setActive(false);
    finished_.notify_all();
    return;
  }
}

CommandModule::CommandModule() : jx7::Module("EXECCMD", "") {}

CommandModule::~CommandModule() = default;

bool CommandModule::open() {
  setTimerInterval(kTimerPeriod);
  addMessageName("EXREQCMD");
  return true;
}

JobContext& CommandModule::jobContext() {
  if (context_ != nullptr) return *context_;
  context_ = std::make_unique<JobContext>();
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent != nullptr) {
    const IniSection& backend = agent->ini.getSection("BACKEND");
    context_->useDesktop = jx7::switchSetting(agent->ini, jx7::Setting::kUseDesktop);
    if (context_->useDesktop) {
      if (backend.contains("station")) context_->station = backend.getEntry("station").getValue();
      if (backend.contains("desktop")) context_->desktop = backend.getEntry("desktop").getValue();
      if (traceAt(kTraceJcl, '2')) {
        jx7::agentTrace().trace("Desktop : '%s\\%s'", context_->station.c_str(),
                                context_->desktop.c_str());
      }
    }
  }
  return *context_;
}

int CommandModule::process(jx7::MessageContext& context, jx7::MessageBuffer input,
                           jx7::MessageBuffer output) {
  if (named(input, "EXREQCMD")) return processRequest(context, input, output);
  if (named(input, "EXREQCAN")) return processCancel(input);
  return unknownMessage(context, input, output);
}

int CommandModule::processRequest(jx7::MessageContext& context, jx7::MessageBuffer input,
                                  jx7::MessageBuffer output) {
  jx7::FunctionTrace scope("cmd::CommandModule::execcmd_cmdreq", kTraceJcl);
  JobContext& jobs = jobContext();
  const msg::View request = msg::View::message(
      std::span<const std::uint8_t>(input.data, static_cast<std::size_t>(input.length)),
      msg::EXREQCMD::kRow);
  const auto id = static_cast<std::int32_t>(request.getInt(msg::EXREQCMD::ah_idnr));
  traceStep("Create new CommandJob.");
  auto job = std::make_shared<CommandJob>(jobs);
  job->setSender(context);

  std::int32_t number = 0;
  tstring text;
  if (request.getInt(msg::EXREQCMD::jcl_len) == 0 || request.bytes(msg::EXREQCMD::jcl).empty()) {
    number = 2000191;
    text = idText(id);
  } else {
    try {
      job->prepare(request, input.data);
      traceStep("Starting new command ... ");
      job->startWatcher();
      traceStep("Adding command to list");
      jobs.addJob(job);
      return 0;
    } catch (jx7::JXException& e) {
      traceStep("Unable to start job, see next lines.");
      number = e.code();
      text = e.text();
    } catch (sys::IOException& e) {
      number = 2000170;
      text = job->inserts(tstring(e.what()) + "|");
    } catch (RuntimeException& e) {
      number = 2000170;
      text = job->inserts(tstring(e.what()) + "|");
    } catch (std::exception& e) {
      number = 2000170;
      text = job->inserts(tstring(e.what()) + "|");
    }
  }
  agentLog().log(static_cast<std::uint32_t>(number), text.c_str());
  std::memset(output.data, 0, std::min<std::size_t>(kQuittSize, output.length));
  const std::size_t length = fillQuittReply(output.data, static_cast<std::size_t>(output.length),
                                            false, number, text.c_str(), QuittData{}, input.data);
  traceStep("Deleting job object.");
  job->destroy(kDestroyWait);
  jx7::exReplyToSender(context);
  return static_cast<int>(length);
}

int CommandModule::processCancel(jx7::MessageBuffer input) {
  jx7::FunctionTrace scope("cmd::CommandModule::execcmd_cmdcan", kTraceJcl);
  const msg::View request = msg::View::message(
      std::span<const std::uint8_t>(input.data, static_cast<std::size_t>(input.length)),
      msg::EXREQCAN::kRow);
  const auto id = static_cast<std::int32_t>(request.getInt(msg::EXREQCAN::ah_idnr));
  std::shared_ptr<CommandJob> job = jobContext().getJob(id);
  if (job == nullptr) {
    agentLog().log(2000185, idText(id).c_str());
  } else if (job->cancelRequested()) {
    agentLog().log(2000178, job->inserts("").c_str());
  } else {
    job->cancel();
  }
  return 0;
}

void CommandModule::onTimer(std::int64_t now) {
  (void)now;
  jobContext().checkJobs();
}

void CommandModule::close(int reason) {
  (void)reason;
  if (context_ == nullptr) return;
  if (context_->close()) {
    context_.reset();
    return;
  }
  // An abandoned watcher still reaches its context: it stays for the process.
  static auto* kept = new std::vector<std::unique_ptr<JobContext>>;
  std::lock_guard<std::mutex> guard(abandonedLock);
  kept->push_back(std::move(context_));
}

bool CommandModule::isBusy() { return context_ != nullptr && !context_->empty(); }

void CommandModule::signal(std::uint64_t value, std::int64_t* word) {
  (void)value;
  if (word != nullptr) execcmd_cmddel(static_cast<std::int32_t>(*word));
}

void CommandModule::execcmd_cmddel(std::int32_t id) {
  if (context_ == nullptr) return;
  std::shared_ptr<CommandJob> job = context_->removeJob(id);
  if (job != nullptr) context_->destroyJob(std::move(job), kDestroyWait);
}

jx7::Module::TaskIterator* CommandModule::newTaskIterator() {
  return new CmdTaskIterator(context_ != nullptr ? context_->ids() : std::vector<std::int32_t>());
}

jx7::Module* newCommandModule() { return new CommandModule; }

}  // namespace cmd
