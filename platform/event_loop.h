// The agent's message loop, without a display: one loop thread serves posted
// and sent messages, timer ticks and socket notifications, one at a time.
//
// - Messages go to targets (the main window, for instance) and carry an id,
//   a wparam and an lparam. Any thread may post them; the loop thread
//   delivers them in the order they were posted. Message ids for names come
//   from registerMessage().
// - Timers belong to a target and an id, run on a monotonic millisecond
//   clock (a callback; CLOCK_MONOTONIC by default) and tick at most once per
//   turn: ticks missed while a handler ran come as one.
// - Sockets are watched through level-triggered epoll, and notified the way
//   asynchronous sockets are: each kind once, then not again until the owner
//   calls the function that re-enables it (receive, send after a would-block,
//   accept) or rearm(). A link whose owner reads in its read handler changes
//   no epoll registration per message.
// - Plain descriptors (pidfds, pipes, datagram sockets) are watched level-
//   triggered: the handler hears of them at every turn while they are ready.
// - Signals (SIGTERM, SIGINT, SIGHUP) become posted messages through a
//   signalfd; the program blocks them before it starts any thread.
//
// A turn serves, in this order: sent messages, the posted messages queued
// when the turn began, the socket notifications of the turn's epoll batch,
// then the due timers. The loop thread blocks only in epoll_wait, and only
// until the next timer is due.
//
// Threads: postMessage(), sendMessage(), quit() and registerMessage() may be called from
// any thread. Everything else (targets, timers, sockets, runOnce) belongs to
// the loop's owner: the thread in run(), or while the loop is not running,
// the thread that drives it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/errors.h"

namespace platform {

// The message id of a name: the same name (compared exactly) always gives
// the same id, from 0xC000 up; 0 for an empty name or when the id range is
// used up. Process-wide.
unsigned registerMessage(const char* name) noexcept;

// To be called first in main, before any thread exists: blocks SIGTERM,
// SIGINT and SIGHUP in the calling thread (every thread started later
// inherits the mask, so they wait for the loop's signalfd) and ignores
// SIGPIPE. Processes started through job.h begin with a clean mask.
void blockLoopSignals() noexcept;

// Timers tick no faster than this, in milliseconds: a shorter interval (0
// too) is this one, so that a timer cannot spin.
inline constexpr std::uint32_t kMinimumTimerInterval = 10;

// Socket notification kinds, with the values of the asynchronous socket
// events. kFdOob is accepted in masks but never notified: urgent data is not
// part of any protocol of the system.
inline constexpr unsigned kFdRead = 0x01;
inline constexpr unsigned kFdWrite = 0x02;
inline constexpr unsigned kFdOob = 0x04;
inline constexpr unsigned kFdAccept = 0x08;
inline constexpr unsigned kFdConnect = 0x10;
inline constexpr unsigned kFdClose = 0x20;
inline constexpr unsigned kFdAllEvents = 0x3F;

// A registration's token: a slot and its generation, never a descriptor
// number, so a token outlives nothing it named.
struct TargetId {
  std::uint64_t value = 0;
  bool valid() const noexcept { return value != 0; }
  friend bool operator==(TargetId a, TargetId b) noexcept { return a.value == b.value; }
};
struct SocketId {
  std::uint64_t value = 0;
  bool valid() const noexcept { return value != 0; }
  friend bool operator==(SocketId a, SocketId b) noexcept { return a.value == b.value; }
};
struct WatchId {
  std::uint64_t value = 0;
  bool valid() const noexcept { return value != 0; }
  friend bool operator==(WatchId a, WatchId b) noexcept { return a.value == b.value; }
};

// Receives a target's messages and timer ticks on the loop thread.
class LoopTarget {
 public:
  virtual ~LoopTarget() = default;
  // A posted or sent message; the result goes back to a sender.
  virtual std::intptr_t onMessage(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) = 0;
  // A timer of this target is due.
  virtual void onTimer(unsigned timerId) { (void)timerId; }
  // A posted message that will never be delivered: its target was removed or
  // the loop destroyed. Whatever the message carries is freed here.
  virtual void onDiscard(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) {
    (void)id, (void)wparam, (void)lparam;
  }
};

// Receives a socket's notifications on the loop thread.
class SocketHandler {
 public:
  virtual ~SocketHandler() = default;
  // One notification (a single kFd* bit) with the system's error code (0:
  // none). The handler may close or detach any socket, this one included.
  virtual void onSocketEvent(SocketId socket, unsigned event, int error) = 0;
};

// Hears of a watched plain descriptor on the loop thread.
class DescriptorHandler {
 public:
  virtual ~DescriptorHandler() = default;
  // The descriptor is ready: kFdRead (data, its end, a hang-up or an error:
  // the next read tells which) and/or kFdWrite. The handler may unwatch any
  // descriptor, this one included; one it leaves watched and ready is
  // reported again at the next turn.
  virtual void onDescriptorReady(WatchId watch, unsigned events) = 0;
};

// The outcome of a socket call: bytes moved (0 from receive: the peer has
// closed) and the system's code (0; 10035 when it would block).
struct IoResult {
  long bytes = 0;
  int error = 0;
};

// What accept gives: the new descriptor (non-blocking, close-on-exec; not
// registered) or -1 with the code (10035 when nothing waits).
struct AcceptResult {
  int fd = -1;
  int error = 0;
};

// Counters for tests and traces.
struct LoopStats {
  std::uint64_t turns = 0;          // epoll_wait calls
  std::uint64_t wakeups = 0;        // epoll_wait calls that reported a descriptor
  std::uint64_t staleEvents = 0;    // events dropped because their socket was gone
  std::uint64_t registrations = 0;  // epoll_ctl additions and changes of sockets
};

class EventLoop {
 public:
  // Monotonic milliseconds; the default reads CLOCK_MONOTONIC. Failing to
  // make the loop's descriptors throws std::system_error.
  using Clock = std::function<std::int64_t()>;
  EventLoop();
  explicit EventLoop(Clock clock);
  // Closes the sockets still registered and discards the messages still
  // queued (through their targets, which must still exist).
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves turns until quit(); returns the code given to quit. A quit before
  // run() ends the first run at once.
  int run();
  // Serves one turn, waiting at most timeoutMs (-1: no limit) and never past
  // the next due timer. Returns the number of messages, notifications and
  // ticks delivered. Not to be called from a handler.
  int runOnce(int timeoutMs);
  // Ends run() after the current turn. Any thread.
  void quit(int exitCode) noexcept;

  // Targets (owner thread). removeTarget kills the target's timers, discards
  // its queued messages through onDiscard and fails its pending sends.
  TargetId addTarget(LoopTarget& target) noexcept;
  void removeTarget(TargetId target) noexcept;

  // Queues a message. False (never an exception) when the target is gone or
  // memory ran out; the payload then stays the caller's. On success the
  // target's onMessage or onDiscard sees it exactly once. Any thread.
  bool postMessage(TargetId target, unsigned id, std::uintptr_t wparam = 0,
                   std::intptr_t lparam = 0) noexcept;
  // Runs the target's handler on the loop thread and waits for it; on the
  // loop's own thread it is a direct call, whose exceptions reach the caller.
  // False when the target is gone or removed before its turn, or the loop
  // was told to quit or has left run(). Any thread.
  bool sendMessage(TargetId target, unsigned id, std::uintptr_t wparam, std::intptr_t lparam,
                   std::intptr_t* result = nullptr);

  // Timers (owner thread). setTimer starts or restarts the timer of this
  // target and id; a shorter interval than kMinimumTimerInterval is that
  // one. False when the target is gone. killTimer: false when there is no
  // such timer.
  bool setTimer(TargetId target, unsigned timerId, std::uint32_t intervalMs) noexcept;
  bool killTimer(TargetId target, unsigned timerId) noexcept;
  // Milliseconds until the next timer is due (0: due now), -1 without timers.
  std::int64_t nextTimerDelay() const;

  // Sockets (owner thread). addSocket takes over a stream socket (listening,
  // connected, or not yet connected: start its connect with connect()),
  // makes it non-blocking and enables the notifications in `events`; a
  // connected socket gets one kFdWrite at once. On failure the descriptor
  // stays the caller's and the id is invalid; `error` gets the code.
  SocketId addSocket(int fd, SocketHandler& handler, unsigned events,
                     int* error = nullptr) noexcept;
  // Stops watching and closes the socket. No notification follows.
  void closeSocket(SocketId socket) noexcept;
  // Stops watching and hands the descriptor back with its original blocking
  // mode (to another thread, for instance); -1 for a stale id.
  int detachSocket(SocketId socket) noexcept;
  // The descriptor, for socket options; -1 for a stale id.
  int descriptor(SocketId socket) const noexcept;
  // Enables the notifications again (kFdRead, kFdWrite, kFdAccept; only those
  // the socket was added with): the owner's way out of a stuck listener or a
  // link whose unread bytes brought no notification. False for a stale id.
  bool rearm(SocketId socket, unsigned events) noexcept;
  // Disables the notifications until rearm() or their re-enabling call: a
  // listener whose accept failed for want of descriptors (accept re-enables
  // kFdAccept, and the pending connection would report at every turn).
  // False for a stale id.
  bool disarm(SocketId socket, unsigned events) noexcept;

  // listen; the socket then reports kFdAccept.
  int listen(SocketId socket, int backlog) noexcept;
  // Starts a connect: 0 when connected at once (no kFdConnect follows),
  // 10035 when under way (kFdConnect follows once, with the outcome), else
  // the failure's code.
  int connect(SocketId socket, const sockaddr* address, socklen_t length) noexcept;
  // recv; re-enables kFdRead.
  IoResult receive(SocketId socket, void* buffer, std::size_t length) noexcept;
  // send without SIGPIPE; a would-block enables kFdWrite.
  IoResult send(SocketId socket, const void* data, std::size_t length) noexcept;
  // accept; re-enables kFdAccept. `peer`, when given, gets the address.
  AcceptResult accept(SocketId listener, sockaddr_storage* peer = nullptr) noexcept;

  // Plain descriptors (owner thread). watchDescriptor watches `fd` for
  // kFdRead and/or kFdWrite, level-triggered; the descriptor stays the
  // caller's, unchanged (its blocking mode included), and must stay open
  // while watched. On failure the id is invalid and `error` gets the code.
  WatchId watchDescriptor(int fd, DescriptorHandler& handler, unsigned events,
                          int* error = nullptr) noexcept;
  // Stops watching; the descriptor is not closed. Nothing follows.
  void unwatchDescriptor(WatchId watch) noexcept;

  // Posts `message` to `target` for every arrival of `signo` (SIGTERM,
  // SIGINT or SIGHUP), with wparam the signal and lparam the sender's pid.
  // Blocks the signal in the calling thread and in the thread of run(); the
  // program's other threads must have it blocked already (blockLoopSignals).
  // False for another signal or when the signalfd cannot be made.
  bool bridgeSignal(int signo, TargetId target, unsigned message) noexcept;

  LoopStats stats() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace platform
