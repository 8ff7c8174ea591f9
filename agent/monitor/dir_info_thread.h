// Directory information of file-event version 2: fe::FhPinf2Entry answers
// one FH_PINF on a thread of its own. The thread takes the request's user
// (request_user.h; a relative path then lies under the user's home
// directory), reads the volume figures, counts the files and folders below
// the path as that user and sends FH_APINF or FH_AQUIT itself through the
// agent's send queue; then it ends. The file-event module keeps the entries
// (file_event_module.h): it starts them, stops them at close and reaps the
// ended ones at its timer calls.
//
// Threads: the entry is made and started on the loop thread; its body runs
// on its own thread and writes only the entry. `running` is also cleared by
// the loop thread (stop) and by the module's uncaught-exception handler;
// the body polls it once per directory entry, and a stop asked before the
// body began is honoured when it begins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/base/thread.h"
#include "agent/base/tstring.h"
#include "agent/core/message_context.h"
#include "agent/monitor/directory_info.h"

namespace fe {

class FhPinf2Entry : public sys::Runnable {
 public:
  // The settings the count takes, fixed when the request comes.
  struct Settings {
    std::int32_t maxDepth = 0;  // [GLOBAL] FileProcessingMaxDepth
    std::int32_t timeout = 0;   // [GLOBAL] FileProcessingTimeout (seconds)
    bool anonymousAllowed = false;
  };

  // Copies the request (its fixed part, the password field zeroed, and the
  // enciphered password); the answers go to the context's sender route.
  FhPinf2Entry(const jx7::MessageContext& context, const std::uint8_t* request, std::size_t length,
               const Settings& settings);
  ~FhPinf2Entry() override;
  FhPinf2Entry(const FhPinf2Entry&) = delete;
  FhPinf2Entry& operator=(const FhPinf2Entry&) = delete;

  // Starts the thread with the handler of escaped exceptions; a failure
  // throws sys::IOException.
  void start(sys::Thread::UncaughtExceptionHandler* handler);
  // The thread's body: 0, or the message number that ended it.
  unsigned int run() override;
  bool isStopped() override { return !running_.load(); }
  // Asks the count to end: it answers FH_AQUIT 65009.
  void stop() override;

  // Waits for the thread's end (sys::IOException when it never started).
  unsigned int join() { return thread_.join(); }
  std::int32_t requestId() const noexcept { return request_.id; }
  // The body's thread id; 0 before the body began.
  std::uint32_t threadId() const noexcept { return threadId_.load(); }
  // The answer FH_AQUIT, unless one was sent (any thread).
  void sendError(std::int32_t number, std::string_view insert);

 private:
  unsigned int body();
  // Ends the body: logs 2000135, clears `running`.
  unsigned int end(unsigned int code);
  // Counts the directory `walked` (not open: the one `directory` names,
  // walked to), which `directory` names.
  void scanPath(const sys::Path& directory, sys::WalkedDirectory walked);
  // A directory that could not be listed: logged, and the answer's exception.
  jx7::JXException listingFailed(const sys::Path& directory, const sys::IOException& e) const;
  void sendResult();
  void send(std::vector<std::uint8_t> message);
  std::string threadInsert() const;

  std::atomic<bool> running_{true};
  std::atomic<bool> answered_{false};
  std::atomic<std::uint32_t> threadId_{0};
  std::int32_t depth_ = 0;
  std::int64_t startTime_ = 0;  // seconds since 1970; 0: no timeout
  bool depthExceeded_ = false;
  bool depthLogged_ = false;
  tstring filter_;
  std::vector<std::uint8_t> message_;  // the request's fixed part
  PinfRequest request_;
  DirectoryInfo result_;
  Settings settings_;
  jx7::MessageContext reply_{};
  sys::Thread thread_;
};

}  // namespace fe
