#include "platform/event_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "platform/trace_hook.h"

namespace platform {
namespace {

// Registered message names, process-wide.
constexpr unsigned kFirstRegisteredMessage = 0xC000;
constexpr unsigned kLastRegisteredMessage = 0xFFFF;

std::mutex g_namesMutex;
std::map<std::string, unsigned, std::less<>>& registeredNames() {
  static auto* names = new std::map<std::string, unsigned, std::less<>>();
  return *names;
}

// Tokens: generation in the high half, slot in the low half. Registrations
// start at generation 1, so the loop's own descriptors use generation 0.
constexpr std::uint64_t kWakeToken = 0xFFFFFFFFu;
constexpr std::uint64_t kSignalToken = 0xFFFFFFFEu;

std::uint64_t makeToken(std::uint32_t slot, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | slot;
}
std::uint32_t tokenSlot(std::uint64_t token) { return static_cast<std::uint32_t>(token); }
std::uint32_t tokenGeneration(std::uint64_t token) {
  return static_cast<std::uint32_t>(token >> 32);
}
std::uint32_t nextGeneration(std::uint32_t generation) {
  return generation == UINT32_MAX ? 1 : generation + 1;
}

constexpr std::int64_t kMinimumInterval = kMinimumTimerInterval;
constexpr std::int64_t kMaximumInterval = 0x7FFFFFFF;
constexpr int kMaxEvents = 64;

bool isBridgeable(int signo) { return signo == SIGTERM || signo == SIGINT || signo == SIGHUP; }

std::int64_t monotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int socketError(int sysErrno) { return codeFromErrno(sysErrno, ErrorContext::kSocket); }

// The pending error of a socket (SO_ERROR, which reading clears), as a code.
int pendingError(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) < 0) return socketError(errno);
  return value == 0 ? 0 : socketError(value);
}

struct Message {
  TargetId target;
  unsigned id;
  std::uintptr_t wparam;
  std::intptr_t lparam;
};

// A message whose sender waits; it lives on the sender's stack.
struct SentMessage {
  Message message;
  std::intptr_t result = 0;
  bool done = false;
  bool delivered = false;
};

struct TargetSlot {
  LoopTarget* target = nullptr;
  std::uint32_t generation = 0;
};

struct Timer {
  TargetId target;
  unsigned id;
  std::int64_t interval;
  std::int64_t due;
};

// kPlain: a watched plain descriptor (watchDescriptor), not a socket of the
// loop's.
enum class SocketState { kIdle, kListening, kConnecting, kConnected, kDone, kPlain };

struct SocketSlot {
  SocketHandler* handler = nullptr;
  DescriptorHandler* watcher = nullptr;  // kPlain only
  int fd = -1;
  std::uint32_t generation = 0;
  SocketState state = SocketState::kIdle;
  unsigned interest = 0;  // what the owner asked for
  unsigned enabled = 0;   // notifications not yet given since their re-enabling call
  bool readDone = false;  // end of the stream (or a failure) was seen
  // A read notification was given and EPOLLIN left registered: an owner that
  // reads in its handler re-enables it without touching the epoll set; one
  // that does not is dropped from it at the next report (readLeft).
  bool readGiven = false;
  int receiveError = 0;       // a failure the owner's receive got, for the close notification
  std::uint32_t watched = 0;  // the epoll events registered; 0: not in the epoll set
  int savedFlags = 0;         // file status flags before the loop took the socket
};

struct Route {
  TargetId target;
  unsigned message = 0;
};

}  // namespace

unsigned registerMessage(const char* name) noexcept {
  if (name == nullptr || *name == '\0') return 0;
  try {
    std::lock_guard<std::mutex> lock(g_namesMutex);
    auto& names = registeredNames();
    auto it = names.find(std::string_view(name));
    if (it != names.end()) return it->second;
    unsigned id = kFirstRegisteredMessage + static_cast<unsigned>(names.size());
    if (id > kLastRegisteredMessage) return 0;
    names.emplace(name, id);
    return id;
  } catch (...) {
    return 0;
  }
}

void blockLoopSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

struct EventLoop::State {
  Clock clock;
  int epfd = -1;
  int wakefd = -1;
  int sigfd = -1;
  sigset_t bridged;
  std::array<Route, 32> routes;

  // Shared with posting threads, under `mutex`.
  mutable std::mutex mutex;
  std::condition_variable sentDone;
  std::vector<TargetSlot> targets;
  std::vector<std::uint32_t> freeTargets;
  std::deque<Message> queue;
  std::deque<SentMessage*> sent;
  bool wakePending = false;
  pthread_t owner = pthread_self();  // the thread that last drove the loop
  bool stopped = false;              // run() has returned: sends are refused
  bool quitRequested = false;
  int exitCode = 0;

  // The owner's.
  std::deque<Message> batch;  // taken from the queue, not yet delivered
  std::vector<Timer> timers;
  std::vector<SocketSlot> sockets;
  std::vector<std::uint32_t> freeSockets;
  bool inTurn = false;

  std::atomic<std::uint64_t> turns{0}, wakeups{0}, staleEvents{0}, registrations{0};

  // --- targets ---

  LoopTarget* liveTargetLocked(TargetId id) const {
    std::uint32_t slot = tokenSlot(id.value);
    if (slot >= targets.size()) return nullptr;
    const TargetSlot& t = targets[slot];
    if (t.target == nullptr || t.generation != tokenGeneration(id.value)) return nullptr;
    return t.target;
  }
  LoopTarget* liveTarget(TargetId id) const {
    std::lock_guard<std::mutex> lock(mutex);
    return liveTargetLocked(id);
  }

  void wakeLocked() {
    if (wakePending) return;
    wakePending = true;
    std::uint64_t one = 1;
    ssize_t ignored = write(wakefd, &one, sizeof one);
    (void)ignored;
  }

  static void finish(SentMessage* sent, bool delivered, std::intptr_t result) {
    sent->delivered = delivered;
    sent->result = result;
    sent->done = true;
  }

  // --- turns ---

  // Moves what posting threads queued into the owner's batch.
  void takePosted() {
    std::lock_guard<std::mutex> lock(mutex);
    owner = pthread_self();
    if (wakePending) {
      std::uint64_t count;
      ssize_t ignored = read(wakefd, &count, sizeof count);
      (void)ignored;
      wakePending = false;
    }
    if (batch.empty()) {
      batch.swap(queue);
    } else {  // left over by a handler that threw
      batch.insert(batch.end(), queue.begin(), queue.end());
      queue.clear();
    }
  }

  int serveSent() {
    int delivered = 0;
    for (;;) {
      SentMessage* sent;
      LoopTarget* target;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (this->sent.empty()) break;
        sent = this->sent.front();
        this->sent.pop_front();
        target = liveTargetLocked(sent->message.target);
        if (target == nullptr) {
          finish(sent, false, 0);
          sentDone.notify_all();
          continue;
        }
      }
      std::intptr_t result = 0;
      bool ok = false;
      struct Complete {
        State* s;
        SentMessage* sent;
        std::intptr_t& result;
        bool& ok;
        ~Complete() {
          std::lock_guard<std::mutex> lock(s->mutex);
          finish(sent, ok, result);
          s->sentDone.notify_all();
        }
      } complete{this, sent, result, ok};
      const Message& m = sent->message;
      result = target->onMessage(m.id, m.wparam, m.lparam);
      ok = true;
      ++delivered;
    }
    return delivered;
  }

  int servePosted() {
    int delivered = 0;
    // Taken off the batch before delivery, so that a handler that throws
    // leaves the rest for the next turn.
    while (!batch.empty()) {
      Message m = batch.front();
      batch.pop_front();
      LoopTarget* target = liveTarget(m.target);
      if (target == nullptr) continue;  // removal discarded it already
      target->onMessage(m.id, m.wparam, m.lparam);
      ++delivered;
    }
    return delivered;
  }

  int serveTimers() {
    if (timers.empty()) return 0;
    std::int64_t now = clock();
    int delivered = 0;
    for (;;) {
      Timer* best = nullptr;
      for (Timer& t : timers) {
        if (t.due <= now && (best == nullptr || t.due < best->due)) best = &t;
      }
      if (best == nullptr) break;
      // One tick however many intervals passed; the next stays on the grid.
      best->due += best->interval * ((now - best->due) / best->interval + 1);
      TargetId id = best->target;
      unsigned timerId = best->id;
      if (LoopTarget* target = liveTarget(id)) {
        target->onTimer(timerId);
        ++delivered;
      }
    }
    return delivered;
  }

  void readSignals() {
    signalfd_siginfo info;
    while (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      int signo = static_cast<int>(info.ssi_signo);
      if (signo <= 0 || signo >= static_cast<int>(routes.size())) continue;
      const Route& r = routes[signo];
      if (!postMessage(r.target, r.message, static_cast<std::uintptr_t>(signo),
                       static_cast<std::intptr_t>(info.ssi_pid))) {
        trace("event loop: signal %d arrived, its target is gone", signo);
      }
    }
  }

  bool postMessage(TargetId target, unsigned id, std::uintptr_t wparam,
                   std::intptr_t lparam) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex);
      if (liveTargetLocked(target) == nullptr) return false;
      queue.push_back(Message{target, id, wparam, lparam});
      wakeLocked();
      return true;
    } catch (...) {
      return false;
    }
  }

  // --- sockets ---

  SocketSlot* findSocket(SocketId id) {
    std::uint32_t slot = tokenSlot(id.value);
    if (slot >= sockets.size()) return nullptr;
    SocketSlot& s = sockets[slot];
    if (s.fd < 0 || s.generation != tokenGeneration(id.value)) return nullptr;
    if (s.state == SocketState::kPlain) return nullptr;
    return &s;
  }
  SocketSlot* findWatch(WatchId id) {
    std::uint32_t slot = tokenSlot(id.value);
    if (slot >= sockets.size()) return nullptr;
    SocketSlot& s = sockets[slot];
    if (s.fd < 0 || s.generation != tokenGeneration(id.value)) return nullptr;
    if (s.state != SocketState::kPlain) return nullptr;
    return &s;
  }
  // The slot an epoll event names, socket or plain descriptor.
  SocketSlot* findSlot(std::uint64_t token) {
    std::uint32_t slot = tokenSlot(token);
    if (slot >= sockets.size()) return nullptr;
    SocketSlot& s = sockets[slot];
    if (s.fd < 0 || s.generation != tokenGeneration(token)) return nullptr;
    return &s;
  }
  SocketId idOf(const SocketSlot& s) const {
    return SocketId{makeToken(static_cast<std::uint32_t>(&s - sockets.data()), s.generation)};
  }

  static std::uint32_t watchFor(const SocketSlot& s) {
    switch (s.state) {
      case SocketState::kListening:
        return (s.enabled & kFdAccept) ? std::uint32_t{EPOLLIN} : 0;
      case SocketState::kConnecting:
        return std::uint32_t{EPOLLOUT};
      case SocketState::kPlain:
        return ((s.interest & kFdRead) ? std::uint32_t{EPOLLIN} : 0) |
               ((s.interest & kFdWrite) ? std::uint32_t{EPOLLOUT} : 0);
      case SocketState::kConnected: {
        std::uint32_t m = 0;
        if (!s.readDone) {
          if (s.interest & kFdRead) {
            if ((s.enabled & kFdRead) || s.readGiven) m |= EPOLLIN | EPOLLRDHUP;
          } else if (s.interest & kFdClose) {
            m |= EPOLLRDHUP;
          }
        }
        if (s.enabled & kFdWrite) m |= EPOLLOUT;
        return m;
      }
      default:
        return 0;
    }
  }

  // Brings the epoll registration in line with what the socket may report.
  // A socket with nothing to report leaves the set: a hung-up descriptor
  // would otherwise wake the loop for ever.
  int updateWatch(SocketSlot& s) {
    std::uint32_t want = watchFor(s);
    if (want == s.watched) return 0;
    if (want == 0) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, s.fd, nullptr);
      s.watched = 0;
      return 0;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = idOf(s).value;
    registrations.fetch_add(1, std::memory_order_relaxed);
    if (epoll_ctl(epfd, s.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s.fd, &ev) < 0) {
      int code = socketError(errno);
      trace("event loop: epoll_ctl for socket %d failed, error %d", s.fd, code);
      return code;
    }
    s.watched = want;
    return 0;
  }

  void enable(SocketSlot& s, unsigned events) {
    s.enabled |= events & s.interest;
    updateWatch(s);
  }

  // A free slot with its next generation; null when memory ran out.
  SocketSlot* takeSlot() noexcept {
    std::uint32_t slot;
    try {
      if (!freeSockets.empty()) {
        slot = freeSockets.back();
        freeSockets.pop_back();
      } else {
        slot = static_cast<std::uint32_t>(sockets.size());
        sockets.emplace_back();
      }
    } catch (...) {
      return nullptr;
    }
    SocketSlot& sock = sockets[slot];
    sock.generation = nextGeneration(sock.generation);
    return &sock;
  }

  void freeSocket(SocketSlot& s) {
    if (s.watched != 0) epoll_ctl(epfd, EPOLL_CTL_DEL, s.fd, nullptr);
    std::uint32_t generation = nextGeneration(s.generation);
    s = SocketSlot{};
    s.generation = generation;
    freeSockets.push_back(static_cast<std::uint32_t>(&s - sockets.data()));
  }

  // Delivers `events` (kFd* bits, in the order connect, accept, read, write,
  // close) while the socket still exists: a handler may close it.
  int deliver(SocketId id, unsigned events, int error, int closeError) {
    static constexpr unsigned kOrder[] = {kFdConnect, kFdAccept, kFdRead, kFdWrite, kFdClose};
    int delivered = 0;
    for (unsigned event : kOrder) {
      if (!(events & event)) continue;
      SocketSlot* s = findSocket(id);
      if (s == nullptr) break;
      s->handler->onSocketEvent(id, event, event == kFdClose ? closeError : error);
      ++delivered;
    }
    return delivered;
  }

  int servePlain(SocketSlot& s, std::uint32_t revents) {
    unsigned events = 0;
    if ((s.interest & kFdRead) && (revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      events |= kFdRead;
    }
    if ((s.interest & kFdWrite) && (revents & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
      events |= kFdWrite;
    }
    if (events == 0) return 0;
    s.watcher->onDescriptorReady(WatchId{idOf(s).value}, events);
    return 1;
  }

  int serveSocket(SocketSlot& s, std::uint32_t revents) {
    if (s.state == SocketState::kPlain) return servePlain(s, revents);
    SocketId id = idOf(s);
    unsigned events = 0;
    int error = 0, closeError = 0;
    switch (s.state) {
      case SocketState::kListening:
        if (s.enabled & kFdAccept) {
          s.enabled &= ~kFdAccept;
          events = kFdAccept;
        }
        break;
      case SocketState::kConnecting: {
        error = pendingError(s.fd);
        if (error == 0 && !(revents & EPOLLOUT)) error = WSAECONNREFUSED;
        if (error != 0) {
          s.state = SocketState::kDone;
          s.enabled = 0;
        } else {
          s.state = SocketState::kConnected;
        }
        events = s.interest & kFdConnect;
        break;
      }
      case SocketState::kConnected: {
        if (revents & EPOLLERR) closeError = pendingError(s.fd);
        if (closeError != 0) {
          s.state = SocketState::kDone;
          s.enabled = 0;
          events = s.interest & kFdClose;
          break;
        }
        // Reported again while the owner has not read since its notification:
        // it leaves the bytes for later, so they leave the epoll set.
        s.readGiven = false;
        if ((s.interest & kFdRead) && (s.enabled & kFdRead) && !s.readDone &&
            (revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
          // What is there: data first; the end only once it was all read.
          // Readable without a hang-up or an error can only be data.
          char c;
          ssize_t n = (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0
                          ? 1
                          : recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) {
            s.enabled &= ~kFdRead;
            s.readGiven = true;
            events |= kFdRead;
          } else if (n == 0) {
            s.readDone = true;
            s.enabled &= ~kFdRead;
            events |= s.interest & kFdClose;
            closeError = s.receiveError;
          } else if (errno != EAGAIN && errno != EINTR) {
            s.readDone = true;
            s.state = SocketState::kDone;
            s.enabled = 0;
            events |= s.interest & kFdClose;
            closeError = socketError(errno);
          }
        } else if (!(s.interest & kFdRead) && !s.readDone && (revents & (EPOLLRDHUP | EPOLLHUP))) {
          s.readDone = true;
          events |= s.interest & kFdClose;
        }
        if ((s.enabled & kFdWrite) && (revents & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
          s.enabled &= ~kFdWrite;
          events |= kFdWrite;
        }
        break;
      }
      default:
        break;
    }
    updateWatch(s);
    return deliver(id, events, error, closeError);
  }

  int serveSockets(const epoll_event* events, int count) {
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
      std::uint64_t token = events[i].data.u64;
      if (token == kWakeToken || token == kSignalToken) continue;
      SocketSlot* s = findSlot(token);
      if (s == nullptr) {
        // Closed by an earlier handler of this batch; its number may
        // already name another socket, which epoll reports on its own.
        staleEvents.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      delivered += serveSocket(*s, events[i].events);
    }
    return delivered;
  }
};

EventLoop::EventLoop() : EventLoop(Clock()) {}

EventLoop::EventLoop(Clock clock) : s_(std::make_unique<State>()) {
  s_->clock = clock ? std::move(clock) : Clock(monotonicNow);
  sigemptyset(&s_->bridged);
  s_->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (s_->epfd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  s_->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (s_->wakefd < 0 || epoll_ctl(s_->epfd, EPOLL_CTL_ADD, s_->wakefd, &ev) < 0) {
    int e = errno;
    if (s_->wakefd >= 0) close(s_->wakefd);
    close(s_->epfd);
    throw std::system_error(e, std::generic_category(), "eventfd");
  }
}

EventLoop::~EventLoop() {
  State& s = *s_;
  for (SocketSlot& sock : s.sockets) {
    if (sock.fd < 0) continue;
    int fd = sock.fd;
    bool plain = sock.state == SocketState::kPlain;
    s.freeSocket(sock);
    if (!plain) close(fd);  // a plain descriptor stays its owner's
  }
  std::deque<Message> left;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    left.swap(s.batch);
    for (Message& m : s.queue) left.push_back(m);
    s.queue.clear();
    for (SentMessage* sent : s.sent) State::finish(sent, false, 0);
    s.sent.clear();
    s.sentDone.notify_all();
  }
  for (const Message& m : left) {
    if (LoopTarget* target = s.liveTarget(m.target)) target->onDiscard(m.id, m.wparam, m.lparam);
  }
  if (s.sigfd >= 0) close(s.sigfd);
  close(s.wakefd);
  close(s.epfd);
}

int EventLoop::run() {
  State& s = *s_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.owner = pthread_self();
    s.stopped = false;
  }
  // Bridged signals must wait for the signalfd on this thread too.
  pthread_sigmask(SIG_BLOCK, &s.bridged, nullptr);
  // Senders still waiting when the loop stops (also by an exception) learn
  // that their message was not handled.
  struct Stop {
    State& s;
    ~Stop() {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.stopped = true;
      s.quitRequested = false;
      for (SentMessage* sent : s.sent) State::finish(sent, false, 0);
      s.sent.clear();
      s.sentDone.notify_all();
    }
  } stop{s};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.quitRequested) return s.exitCode;
    }
    runOnce(-1);
  }
}

int EventLoop::runOnce(int timeoutMs) {
  State& s = *s_;
  if (s.inTurn) return 0;
  s.inTurn = true;
  struct TurnEnd {
    bool& inTurn;
    ~TurnEnd() { inTurn = false; }
  } turnEnd{s.inTurn};

  int wait = timeoutMs < 0 ? -1 : timeoutMs;
  std::int64_t delay = nextTimerDelay();
  if (delay >= 0 && (wait < 0 || delay < wait))
    wait = static_cast<int>(std::min<std::int64_t>(delay, INT_MAX));
  epoll_event events[kMaxEvents];
  int n = epoll_wait(s.epfd, events, kMaxEvents, wait);
  s.turns.fetch_add(1, std::memory_order_relaxed);
  if (n < 0) {
    if (errno != EINTR) trace("event loop: epoll_wait failed, errno %d", errno);
    n = 0;
  }
  if (n > 0) s.wakeups.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kSignalToken) s.readSignals();
  }
  s.takePosted();
  int delivered = s.serveSent();
  delivered += s.servePosted();
  delivered += s.serveSockets(events, n);
  delivered += s.serveTimers();
  return delivered;
}

void EventLoop::quit(int exitCode) noexcept {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->quitRequested = true;
  s_->exitCode = exitCode;
  s_->wakeLocked();
}

TargetId EventLoop::addTarget(LoopTarget& target) noexcept {
  State& s = *s_;
  try {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::uint32_t slot;
    if (!s.freeTargets.empty()) {
      slot = s.freeTargets.back();
      s.freeTargets.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(s.targets.size());
      s.targets.push_back(TargetSlot{nullptr, 0});
    }
    TargetSlot& t = s.targets[slot];
    t.target = &target;
    t.generation = nextGeneration(t.generation);
    return TargetId{makeToken(slot, t.generation)};
  } catch (...) {
    return TargetId{};
  }
}

void EventLoop::removeTarget(TargetId id) noexcept {
  State& s = *s_;
  LoopTarget* target;
  std::deque<Message> dropped;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    target = s.liveTargetLocked(id);
    if (target == nullptr) return;
    std::uint32_t slot = tokenSlot(id.value);
    s.targets[slot].target = nullptr;
    s.freeTargets.push_back(slot);
    // Oldest first: what the owner took, then what is still queued.
    auto split = [&](std::deque<Message>& from) {
      std::deque<Message> keep;
      for (Message& m : from) (m.target == id ? dropped : keep).push_back(m);
      from.swap(keep);
    };
    split(s.batch);
    split(s.queue);
    for (auto it = s.sent.begin(); it != s.sent.end();) {
      if ((*it)->message.target == id) {
        State::finish(*it, false, 0);
        it = s.sent.erase(it);
      } else {
        ++it;
      }
    }
    s.sentDone.notify_all();
  }
  std::erase_if(s.timers, [&](const Timer& t) { return t.target == id; });
  for (const Message& m : dropped) target->onDiscard(m.id, m.wparam, m.lparam);
}

bool EventLoop::postMessage(TargetId target, unsigned id, std::uintptr_t wparam,
                            std::intptr_t lparam) noexcept {
  return s_->postMessage(target, id, wparam, lparam);
}

bool EventLoop::sendMessage(TargetId target, unsigned id, std::uintptr_t wparam,
                            std::intptr_t lparam, std::intptr_t* result) {
  State& s = *s_;
  SentMessage sent;
  sent.message = Message{target, id, wparam, lparam};
  LoopTarget* direct = nullptr;
  try {
    std::unique_lock<std::mutex> lock(s.mutex);
    LoopTarget* t = s.liveTargetLocked(target);
    if (t == nullptr) return false;
    if (pthread_equal(s.owner, pthread_self())) {
      direct = t;
    } else if (s.stopped || s.quitRequested) {
      return false;
    } else {
      s.sent.push_back(&sent);
      s.wakeLocked();
      s.sentDone.wait(lock, [&] { return sent.done; });
    }
  } catch (...) {
    return false;
  }
  if (direct != nullptr) {
    sent.result = direct->onMessage(id, wparam, lparam);
    sent.delivered = true;
  }
  if (sent.delivered && result != nullptr) *result = sent.result;
  return sent.delivered;
}

bool EventLoop::setTimer(TargetId target, unsigned timerId, std::uint32_t intervalMs) noexcept {
  State& s = *s_;
  if (s.liveTarget(target) == nullptr) return false;
  std::int64_t interval = std::clamp<std::int64_t>(intervalMs, kMinimumInterval, kMaximumInterval);
  std::int64_t due = s.clock() + interval;
  for (Timer& t : s.timers) {
    if (t.target == target && t.id == timerId) {
      t.interval = interval;
      t.due = due;
      return true;
    }
  }
  try {
    s.timers.push_back(Timer{target, timerId, interval, due});
  } catch (...) {
    return false;
  }
  return true;
}

bool EventLoop::killTimer(TargetId target, unsigned timerId) noexcept {
  return std::erase_if(s_->timers,
                       [&](const Timer& t) { return t.target == target && t.id == timerId; }) > 0;
}

std::int64_t EventLoop::nextTimerDelay() const {
  const State& s = *s_;
  if (s.timers.empty()) return -1;
  std::int64_t next = s.timers.front().due;
  for (const Timer& t : s.timers) next = std::min(next, t.due);
  return std::max<std::int64_t>(0, next - s.clock());
}

SocketId EventLoop::addSocket(int fd, SocketHandler& handler, unsigned events,
                              int* error) noexcept {
  State& s = *s_;
  int code = 0;
  auto fail = [&](int c) {
    if (error != nullptr) *error = c;
    return SocketId{};
  };
  int listening = 0;
  socklen_t length = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) < 0) {
    return fail(socketError(errno));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
    return fail(socketError(errno));
  }
  SocketSlot* taken = s.takeSlot();
  if (taken == nullptr) {
    fcntl(fd, F_SETFL, flags);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  SocketSlot& sock = *taken;
  sock.handler = &handler;
  sock.fd = fd;
  sock.savedFlags = flags;
  sock.interest = events & kFdAllEvents;
  sock.enabled = sock.interest;
  sockaddr_storage peer;
  socklen_t peerLength = sizeof peer;
  if (listening) {
    sock.state = SocketState::kListening;
  } else if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
    sock.state = SocketState::kConnected;
  }
  code = s.updateWatch(sock);
  if (code != 0) {
    sock.watched = 0;
    s.freeSocket(sock);
    fcntl(fd, F_SETFL, flags);
    return fail(code);
  }
  if (error != nullptr) *error = 0;
  return s.idOf(sock);
}

void EventLoop::closeSocket(SocketId socket) noexcept {
  int fd = detachSocket(socket);
  if (fd >= 0) close(fd);
}

int EventLoop::detachSocket(SocketId socket) noexcept {
  State& s = *s_;
  SocketSlot* sock = s.findSocket(socket);
  if (sock == nullptr) return -1;
  int fd = sock->fd;
  int flags = sock->savedFlags;
  s.freeSocket(*sock);
  fcntl(fd, F_SETFL, flags);
  return fd;
}

int EventLoop::descriptor(SocketId socket) const noexcept {
  const SocketSlot* sock = s_->findSocket(socket);
  return sock == nullptr ? -1 : sock->fd;
}

bool EventLoop::rearm(SocketId socket, unsigned events) noexcept {
  SocketSlot* sock = s_->findSocket(socket);
  if (sock == nullptr) return false;
  s_->enable(*sock, events & (kFdRead | kFdWrite | kFdAccept));
  return true;
}

bool EventLoop::disarm(SocketId socket, unsigned events) noexcept {
  SocketSlot* sock = s_->findSocket(socket);
  if (sock == nullptr) return false;
  sock->enabled &= ~(events & (kFdRead | kFdWrite | kFdAccept));
  if (events & kFdRead) sock->readGiven = false;
  s_->updateWatch(*sock);
  return true;
}

int EventLoop::listen(SocketId socket, int backlog) noexcept {
  SocketSlot* sock = s_->findSocket(socket);
  if (sock == nullptr) return WSAENOTSOCK;
  if (::listen(sock->fd, backlog) < 0) return socketError(errno);
  sock->state = SocketState::kListening;
  s_->enable(*sock, kFdAccept);
  return 0;
}

int EventLoop::connect(SocketId socket, const sockaddr* address, socklen_t length) noexcept {
  State& s = *s_;
  SocketSlot* sock = s.findSocket(socket);
  if (sock == nullptr) return WSAENOTSOCK;
  int rc = ::connect(sock->fd, address, length);
  if (rc < 0 && errno != EINPROGRESS && errno != EINTR) return socketError(errno);
  // Connected at once, or under way: then the outcome comes as kFdConnect.
  sock->state = rc == 0 ? SocketState::kConnected : SocketState::kConnecting;
  sock->readDone = false;
  sock->readGiven = false;
  sock->receiveError = 0;
  sock->enabled = sock->interest;
  s.updateWatch(*sock);
  return rc == 0 ? 0 : WSAEWOULDBLOCK;
}

IoResult EventLoop::receive(SocketId socket, void* buffer, std::size_t length) noexcept {
  State& s = *s_;
  SocketSlot* sock = s.findSocket(socket);
  if (sock == nullptr) return IoResult{0, WSAENOTSOCK};
  ssize_t n;
  do {
    n = recv(sock->fd, buffer, length, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  IoResult r;
  if (n >= 0) {
    r.bytes = static_cast<long>(n);
  } else {
    r.error = socketError(errno);
    if (r.error != WSAEWOULDBLOCK) sock->receiveError = r.error;
  }
  sock->readGiven = false;
  s.enable(*sock, kFdRead);
  return r;
}

IoResult EventLoop::send(SocketId socket, const void* data, std::size_t length) noexcept {
  State& s = *s_;
  SocketSlot* sock = s.findSocket(socket);
  if (sock == nullptr) return IoResult{0, WSAENOTSOCK};
  ssize_t n;
  do {
    n = ::send(sock->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return IoResult{static_cast<long>(n), 0};
  IoResult r{0, socketError(errno)};
  if (r.error == WSAEWOULDBLOCK) s.enable(*sock, kFdWrite);
  return r;
}

AcceptResult EventLoop::accept(SocketId listener, sockaddr_storage* peer) noexcept {
  State& s = *s_;
  SocketSlot* sock = s.findSocket(listener);
  if (sock == nullptr) return AcceptResult{-1, WSAENOTSOCK};
  socklen_t length = sizeof(sockaddr_storage);
  int fd;
  do {
    fd = accept4(sock->fd, reinterpret_cast<sockaddr*>(peer), peer != nullptr ? &length : nullptr,
                 SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  AcceptResult r{fd, fd < 0 ? socketError(errno) : 0};
  s.enable(*sock, kFdAccept);
  return r;
}

WatchId EventLoop::watchDescriptor(int fd, DescriptorHandler& handler, unsigned events,
                                   int* error) noexcept {
  State& s = *s_;
  auto fail = [&](int c) {
    if (error != nullptr) *error = c;
    return WatchId{};
  };
  if (fd < 0 || (events & (kFdRead | kFdWrite)) == 0) return fail(ERROR_INVALID_PARAMETER);
  SocketSlot* taken = s.takeSlot();
  if (taken == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  SocketSlot& sock = *taken;
  sock.watcher = &handler;
  sock.fd = fd;
  sock.state = SocketState::kPlain;
  sock.interest = events & (kFdRead | kFdWrite);
  int code = s.updateWatch(sock);
  if (code != 0) {
    sock.watched = 0;
    s.freeSocket(sock);
    return fail(code);
  }
  if (error != nullptr) *error = 0;
  return WatchId{s.idOf(sock).value};
}

void EventLoop::unwatchDescriptor(WatchId watch) noexcept {
  SocketSlot* sock = s_->findWatch(watch);
  if (sock != nullptr) s_->freeSocket(*sock);
}

bool EventLoop::bridgeSignal(int signo, TargetId target, unsigned message) noexcept {
  State& s = *s_;
  if (!isBridgeable(signo)) return false;
  sigset_t set = s.bridged;
  sigaddset(&set, signo);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  int fd = signalfd(s.sigfd, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  if (s.sigfd < 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalToken;
    if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
      close(fd);
      return false;
    }
    s.sigfd = fd;
  }
  s.bridged = set;
  s.routes[signo] = Route{target, message};
  return true;
}

LoopStats EventLoop::stats() const noexcept {
  LoopStats st;
  st.turns = s_->turns.load(std::memory_order_relaxed);
  st.wakeups = s_->wakeups.load(std::memory_order_relaxed);
  st.staleEvents = s_->staleEvents.load(std::memory_order_relaxed);
  st.registrations = s_->registrations.load(std::memory_order_relaxed);
  return st;
}

}  // namespace platform
