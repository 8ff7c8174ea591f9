// fe::FileEventModule ("JXFHEX  ", "File Event"), the agent module of the
// server's requests about files: FH_CHK, FH_CONT and FH_WADEL go to the
// file-event engine (file_event_engine.h); FH_PINF answers directory
// information (directory_info.h), at file-event version '1' as the agent,
// at version '2' as the request's user on a thread of its own
// (dir_info_thread.h); FH_DEL deletes a file or an empty directory; FSCAN
// searches texts in files (file_scan.h).
//
// Settings: the file-event version is EXSTRTQ2 fe_version with [GLOBAL]
// file_event_version over it (the agent context applies both);
// FileProcessingMaxDepth and FileProcessingTimeout of [GLOBAL] are read at
// open and again at every logon answer; max_file_count and check_interval
// of the logon answer go to the engine at every connect. While an update is
// pending, FH_PINF, FH_CHK, FH_CONT and FSCAN are refused.
//
// Threads: the module runs on the loop thread, which dispatches and never
// blocks on the file system. FH_PINF of version 1, FH_DEL and FSCAN run on
// the agent context's worker threads (the user check, the logon and the
// file work); a version-2 FH_PINF runs on a thread of its own (an entry of
// `entries`, guarded by the module's lock, which the uncaught-exception
// handler of those threads takes too). Every answer of those goes through
// the send queue (fsh_sendMessage), addressed to the request's sender. The
// timer (every 30 s) runs the engine and reaps ended entries; close stops
// the counts (they answer FH_AQUIT 65009) and waits for their threads,
// outside the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "agent/base/critical_section.h"
#include "agent/base/thread.h"
#include "agent/core/message_context.h"
#include "agent/core/module.h"

namespace fe {

class FhPinf2Entry;
class FileEventModule;

// Handles an exception that escapes a directory-information thread: logs
// 2000139 and 65010, answers the request with FH_AQUIT 65010 (unless it was
// answered) and stops the entry, so that the next timer call reaps it.
class EventThreadExceptionHandler : public sys::Thread::UncaughtExceptionHandler {
 public:
  void setModule(FileEventModule* module) noexcept { module_ = module; }
  void uncaughtException(const sys::Thread& thread, RuntimeException& exception) override;

 private:
  FileEventModule* module_ = nullptr;
};

class FileEventModule : public jx7::Module {
 public:
  FileEventModule();
  // Stops and waits for the threads that close() left.
  ~FileEventModule() override;

  bool open() override;
  int process(jx7::MessageContext& context, jx7::MessageBuffer input,
              jx7::MessageBuffer output) override;
  void onConnect() override;
  void onTimer(std::int64_t now) override;
  void close(int reason) override;
  // True while a count, deletion or scan runs, or an entry waits to be reaped.
  bool isBusy() override;
  // The request ids of the entries.
  TaskIterator* newTaskIterator() override;

  // Reaps the entries whose threads have ended (with cancelAll, stops every
  // entry first); waits for their threads outside the lock.
  void cleanEvents(bool cancelAll);
  // The handler's part: the entry of the failing thread answers and stops.
  void threadFailed(std::uint32_t threadId, const char* text);

  std::size_t entryCount();
  std::int32_t maxDepth() const noexcept { return maxDepth_; }
  std::int32_t timeout() const noexcept { return timeout_; }

 private:
  struct Work;
  class Iterator;

  void execFhPinf2(const jx7::MessageContext& context, jx7::MessageBuffer input);
  // Runs `job` on a worker thread and sends its answer to the request's sender.
  using Job =
      std::function<std::vector<std::uint8_t>(const std::uint8_t* request, std::size_t length)>;
  void runOnWorker(const char* name, const jx7::MessageContext& context, jx7::MessageBuffer input,
                   Job job);

  std::int32_t maxDepth_ = 0;
  std::int32_t timeout_ = 0;
  std::list<std::unique_ptr<FhPinf2Entry>> entries_;
  sys::CriticalSection entriesLock_;
  EventThreadExceptionHandler handler_;
  std::shared_ptr<Work> work_;
  // Entries whose threads could not be waited for: never destroyed.
  std::vector<FhPinf2Entry*> lost_;
};

// FH_DEL as the request's user (or the agent, see request_user.h): the
// answer FH_AQUIT, err_Nr 0 on success. Worker thread.
std::vector<std::uint8_t> deletePath(const std::uint8_t* request, std::size_t length,
                                     bool anonymousAllowed);

// The send function of the module and the engine: queues the message
// (context.replyLength bytes) for the context's receiver route, with the
// context's sender conversation. Any thread; 0.
int fsh_sendMessage(const jx7::MessageContext& context, const std::uint8_t* message);

// The factory of the agent's module list.
jx7::Module* newFileEventModule();

}  // namespace fe
