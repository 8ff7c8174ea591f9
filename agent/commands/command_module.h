// cmd::CommandModule, the module "EXECCMD " that runs single commands for the
// server: EXREQCMD starts a command job (command_job.h) whose watcher thread
// answers later with EXRESCMD or QUITT "NK"; EXREQCAN cancels a running
// command. Its timer pass (every 2000 ms) removes finished jobs and cancels
// commands that ran for the server's cmd_timeout; close cancels every
// command, waits a bounded time for the watchers and abandons (logs) those
// that do not end.
//
// cmd::JobContext holds the list of running commands. The list is guarded by
// a std::mutex that is never held while waiting or while a job is cancelled
// or destroyed; the loop thread changes it, a failing watcher's exception
// handler reads it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/base/tstring.h"
#include "agent/commands/command_job.h"
#include "agent/core/module.h"

namespace cmd {

class JobContext {
 public:
  // Waits of the agent's shutdown for the watchers, in milliseconds.
  static constexpr int kDefaultCloseBound = 10000;
  // What a watcher that has finished does: post "wmCommandCompleted" to the
  // main window (any thread).
  using CompletionPoster = std::function<void(std::int32_t id)>;

  JobContext();
  ~JobContext();
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;

  // Under the lock: the job marked active and appended.
  void addJob(std::shared_ptr<CommandJob> job);
  // The first job with the command id, or null.
  std::shared_ptr<CommandJob> getJob(std::int32_t id);
  // Unlinks the first job with the command id; null when none.
  std::shared_ptr<CommandJob> removeJob(std::int32_t id);
  // The timer pass: finished jobs removed (2000180) and destroyed, expired
  // ones cancelled.
  void checkJobs();
  // The shutdown: cancels every job, waits up to closeBound for the
  // watchers, destroys the jobs and abandons the watchers that did not end.
  // False when one was abandoned: the context must then outlive it.
  bool close();
  bool empty();
  std::vector<std::int32_t> ids();
  // Destroys a job that left the list (2000180); a watcher that does not
  // end within `milliseconds` is abandoned with its job.
  bool destroyJob(std::shared_ptr<CommandJob> job, int milliseconds);

  // Called by a watcher at its end: the job marked inactive, close told,
  // the completion posted.
  void jobFinished(CommandJob& job);
  // The failing watcher's job marked inactive (the exception handler).
  void failJob(std::uint32_t threadId, const char* text);

  JobThreadExceptionHandler& exceptionHandler() noexcept { return handler_; }

  // Settings of [BACKEND] (read once by the module).
  bool useDesktop = false;
  tstring station{"WinSta0"};
  tstring desktop{"Default"};

  // Seams, set before the first command: the poster (default: the main
  // window), the wait of close, the byte cap of a command's output (the
  // frame limit by default), and steps every watcher runs once its process
  // started and after the end of its job (tests wait for and stall a
  // watcher there).
  CompletionPoster poster;
  int closeBound = kDefaultCloseBound;
  std::size_t reportByteLimit;
  std::function<void(CommandJob&)> afterStart;
  std::function<void(CommandJob&)> afterEnd;

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  std::vector<std::shared_ptr<CommandJob>> jobs_;
  JobThreadExceptionHandler handler_{*this};
};

class CommandModule : public jx7::Module {
 public:
  static constexpr std::int64_t kTimerPeriod = 2000;

  CommandModule();
  ~CommandModule() override;

  bool open() override;
  int process(jx7::MessageContext& context, jx7::MessageBuffer input,
              jx7::MessageBuffer output) override;
  void onTimer(std::int64_t now) override;
  void close(int reason) override;
  bool isBusy() override;
  // A watcher's "wmCommandCompleted": *word is the command id.
  void signal(std::uint64_t value, std::int64_t* word) override;
  TaskIterator* newTaskIterator() override;

  // Removes, logs (2000180), destroys and deletes the finished command.
  void execcmd_cmddel(std::int32_t id);

  // The job context, made on first use.
  JobContext& jobContext();

 private:
  int processRequest(jx7::MessageContext& context, jx7::MessageBuffer input,
                     jx7::MessageBuffer output);
  int processCancel(jx7::MessageBuffer input);

  std::unique_ptr<JobContext> context_;
};

// The module for the agent's list of modules.
jx7::Module* newCommandModule();

}  // namespace cmd
