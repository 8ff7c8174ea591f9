// The module framework. Every piece of work the server asks of the agent is
// done by a module: an object of a class derived from jx7::Module, known by
// an 8-character module name ("JXEXVAR ", "JPAKTJ_R", ...). jx7::Modules is
// the one registry: it keeps the modules in the order of their registration
// (fixed by the main window's executor start), hands each received message
// to the module its context names as receiver, gives the modules their timer
// calls and closes them at shutdown.
//
// The registry and every module run on the loop thread only; other threads
// reach a module through the loop (its `signal`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/base/tstring.h"
#include "agent/base/vector.h"
#include "agent/core/message_context.h"

namespace jx7 {

class LogicalPacket;

class Module {
 public:
  // A module's running tasks (jobs, reports, commands), for the self-update
  // and the connection closing.
  class TaskIterator {
   public:
    virtual ~TaskIterator() = default;
    virtual bool hasNext() = 0;
    // The next task's id (a job number, report id, command id, ...).
    virtual std::int64_t next() = 0;
  };

  static constexpr std::int64_t kNoTimer = -1;

  // The module name is the first 8 characters of `name`, blank-padded; the
  // description is `name` when `description` is empty.
  Module(const char* name, const char* description);
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  virtual tstring infoText() { return tstring(); }
  // Called once at start-up, before registration; false stops the start.
  virtual bool open() = 0;
  // Runs process() on a packet's content with the packet's addresses.
  virtual int process(LogicalPacket& packet);
  // Handles a message: the reply's length, built in `output` (0: none).
  virtual int process(MessageContext& context, MessageBuffer input, MessageBuffer output) {
    return processDefault(context, input, output);
  }
  // After the server's logon answer was applied / when the CP link is lost.
  virtual void onConnect() {}
  virtual void onDisconnect() {}
  // The timer call; `now` in milliseconds since 1601.
  virtual void onTimer(std::int64_t now) { (void)now; }
  virtual void close(int reason) { (void)reason; }
  virtual bool isBusy() { return false; }
  // A completion posted by a thread of the module (a job number, a command id).
  virtual void signal(std::uint64_t value, std::int64_t* word) {
    (void)value;
    (void)word;
  }
  // A new iterator over the running tasks (the caller deletes it), or null.
  virtual TaskIterator* newTaskIterator() { return nullptr; }

  // The default answer to a message the module does not handle: log 2000049
  // and, unless the sender expects no answer (its module name begins with a
  // blank), a QUITT "NK" 7 with the routes swapped. The reply's length.
  int unknownMessage(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int processDefault(MessageContext& context, MessageBuffer input, MessageBuffer output) {
    return unknownMessage(context, input, output);
  }
  // Addresses a packet to the server's module `receiver` (8 characters); with a
  // conversation number the reply comes back to this module and conversation.
  void addressToServer(LogicalPacket& packet, const char* receiver, std::int32_t conversation);
  // True when the message's name is one the module listed (addMessageName):
  // those are answered with QUITT "NK" 65 while an update is pending.
  bool isRefused(const std::uint8_t* message, std::size_t length) const;
  // Lists a request name (its first 8 characters, blank-padded).
  void addMessageName(const char* name);

  // The 8-character module name, blank-padded, NUL-terminated.
  const char* getName() const noexcept { return name_; }
  const tstring& getDescription() const noexcept { return description_; }

  // Milliseconds between timer calls; kNoTimer for none. The interval runs
  // on the monotonic clock from construction or the last call.
  std::int64_t getTimerInterval() const noexcept { return timerInterval_; }
  void setTimerInterval(std::int64_t milliseconds) noexcept { timerInterval_ = milliseconds; }

 private:
  friend class Modules;

  std::int64_t lastTimerCall_;  // monotonic milliseconds
  std::int64_t timerInterval_ = kNoTimer;
  char name_[kModuleNameSize + 1];
  tstring description_;
  std::vector<std::uint64_t> messageNames_;  // 8 bytes each
};

// The registry. Registered modules belong to it: close() deletes them.
class Modules {
 public:
  // Appends the module; a module already registered, or another with the same
  // name, is refused (traced at tcp/ip level '1') and stays the caller's.
  static bool registerModule(Module* module);
  // Hands a received message to the module its context names as receiver
  // (see module.cpp); the reply's length.
  static int dispatch(MessageContext& context, MessageBuffer input, MessageBuffer output);
  // Gives every module whose interval has passed its timer call.
  static void checkTimers();
  // Every module's onConnect / onDisconnect, in registration order.
  static void connect();
  static void disconnect();
  // Closes and deletes the modules, last registered first; the registry is empty afterwards.
  static void close(int reason);

  static std::size_t count() noexcept;
  // The module at an index; OutOfBoundsException beyond the count.
  static Module* at(std::size_t index);
  // The first module with the name (compared over 8 characters, blank-padded), or null.
  static Module* find(const char* name);
};

}  // namespace jx7
