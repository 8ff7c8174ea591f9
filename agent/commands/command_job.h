// cmd::CommandJob, one command that the server asked the command module to
// run (EXREQCMD), and cmd::JobWatcher, the thread that does the blocking part
// of it: the user's PAM logon, the report file (created as that user), the
// start of the command line in a job of its own with its output going to the
// report, the wait for the job's end, the reading of the report through the
// descriptor the agent opened, and the answer (EXRESCMD or QUITT "NK")
// through the agent context's send queue. When it has finished it marks the
// job inactive and posts "wmCommandCompleted" with the command id.
//
// Threads: the loop thread makes the job (prepare), cancels it, checks its
// expiry and destroys it; the watcher thread owns everything from the logon
// to the answer. The flags they share are atomic; the job object handle is
// guarded by the job's own mutex, which no one holds while waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/base/descriptor.h"
#include "agent/base/job_object.h"
#include "agent/base/principal.h"
#include "agent/base/thread.h"
#include "agent/base/tstring.h"
#include "agent/core/message_context.h"

namespace msg {
class View;
}

namespace cmd {

class JobContext;
class CommandJob;

// The thread body of one command.
class JobWatcher : public sys::Runnable {
 public:
  explicit JobWatcher(CommandJob& job) : job_(job) {}
  unsigned int run() override;
  bool isStopped() override { return !running_.load(); }
  void stop() override {}

 private:
  CommandJob& job_;
  std::atomic<bool> running_{false};
};

// The handler of an exception that escapes a watcher: the job is logged
// (2000139, 2000172) and marked inactive, so the timer pass removes it.
class JobThreadExceptionHandler : public sys::Thread::UncaughtExceptionHandler {
 public:
  explicit JobThreadExceptionHandler(JobContext& context) : context_(context) {}
  void uncaughtException(const sys::Thread& thread, RuntimeException& exception) override;

 private:
  JobContext& context_;
};

class CommandJob {
 public:
  // Inserts carry at most this much of the command line.
  static constexpr std::size_t kCommandTextSize = 200;
  // The exit code that cancel gives every process of the job.
  static constexpr int kCancelExitCode = 102;

  explicit CommandJob(JobContext& context);
  ~CommandJob();
  CommandJob(const CommandJob&) = delete;
  CommandJob& operator=(const CommandJob&) = delete;

  // The requester's route: conversation, connection (blanks trimmed) and module.
  void setSender(const jx7::MessageContext& context);
  // Copies what the command needs from EXREQCMD (received, `view` over its
  // length) and settles the user: anonymous, or a login that must not be
  // blank (JXException 2000184). Loop thread; nothing blocks here.
  void prepare(const msg::View& request, const std::uint8_t* header);
  // Starts the watcher thread (sys::IOException when it cannot start).
  void startWatcher();
  // Ends every process of the job with 102 (now, or as soon as the watcher
  // has started it); logged 2000176 and 2000177 or 2000179.
  void cancel();
  // True when the command has run for `timeoutSeconds` or more (monotonic).
  bool isExpired(std::int64_t timeoutSeconds);
  // Waits up to `milliseconds` for the watcher thread; true when it ended
  // (or never started). Releases the job object and the user then.
  bool destroy(int milliseconds);

  std::int32_t id() const noexcept { return id_; }
  const tstring& commandText() const noexcept { return commandText_; }
  const tstring& reportPath() const noexcept { return reportPath_; }
  bool isActive() const noexcept { return active_.load(); }
  void setActive(bool active) noexcept { active_.store(active); }
  bool cancelRequested() const noexcept { return cancelRequested_.load(); }
  std::uint32_t watcherThreadId() const noexcept { return thread_.getId(); }
  // Inserts "id|text|...|command|".
  tstring inserts(const tstring& middle) const;

 private:
  friend class JobWatcher;

  // The watcher's steps.
  void runWatcher();
  void startCommand();
  void awaitEnd();
  void answer(int exitCode);
  // Reads the report from its start; true when a limit cut it (2000181 logged).
  bool readReport(std::string& out);
  void terminate();
  void sendQuitt(std::int32_t number, const tstring& inserts);
  void sendExResCmd(const std::string& report);
  void enqueue(const void* message, std::size_t length);
  void removeReport();
  void finish();

  JobContext& context_;
  std::uint8_t header_[jx7::kMessageHeaderSize] = {};
  std::int32_t id_ = 0;
  std::int64_t maxRows_ = 0;
  tstring reportPath_;
  tstring commandLine_;
  tstring commandText_;
  tstring login_;
  tstring password_;  // as the server sent it (enciphered)
  bool anonymous_ = false;
  // Only a command started with a password expires: one without is ended by
  // the server (EXREQCAN) alone.
  bool expires_ = false;

  std::int32_t conversation_ = 0;
  std::string connection_;
  char module_[jx7::kModuleNameSize + 1] = {};

  std::atomic<bool> active_{true};
  std::atomic<bool> cancelRequested_{false};
  std::atomic<std::int64_t> startSeconds_{0};  // monotonic; 0: not started or never expires

  std::mutex jobLock_;  // job_ and jobStarted_; held only for short steps
  bool jobStarted_ = false;
  sys::JobObject job_;
  int pid_ = -1;

  // The logged-on user; no token for a command without one (it runs as the
  // agent, without a session of its own).
  sys::UserPrincipal user_{tstring()};
  sys::descriptor report_;
  bool reportCreated_ = false;

  std::unique_ptr<JobWatcher> watcher_;
  sys::Thread thread_;
  bool threadStarted_ = false;
};

}  // namespace cmd
