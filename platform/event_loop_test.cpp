// The event loop: message order across threads, timers in virtual time, the
// one-notification rules of sockets on socket pairs and loopback links, stale
// events after a descriptor is reused, the signal bridge, and counted
// wake-ups that show the loop does not spin.
#include "platform/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_port.h"

namespace {

using platform::EventLoop;
using platform::kFdAccept;
using platform::kFdAllEvents;
using platform::kFdClose;
using platform::kFdConnect;
using platform::kFdRead;
using platform::kFdWrite;
using platform::SocketId;
using platform::TargetId;

struct Delivery {
  char kind;  // 'm' message, 't' tick, 'd' discarded
  unsigned id;
  std::uintptr_t wparam;
  std::intptr_t lparam;
};

class RecordingTarget : public platform::LoopTarget {
 public:
  std::intptr_t onMessage(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) override {
    log.push_back({'m', id, wparam, lparam});
    return onMessageHook ? onMessageHook(id, wparam, lparam) : 0;
  }
  void onTimer(unsigned timerId) override {
    log.push_back({'t', timerId, 0, 0});
    if (onTimerHook) onTimerHook(timerId);
  }
  void onDiscard(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) override {
    log.push_back({'d', id, wparam, lparam});
    delete reinterpret_cast<int*>(lparam);  // the tests' payloads
  }
  std::string kinds() const {
    std::string s;
    for (const Delivery& d : log) s += d.kind;
    return s;
  }
  std::vector<Delivery> log;
  std::function<std::intptr_t(unsigned, std::uintptr_t, std::intptr_t)> onMessageHook;
  std::function<void(unsigned)> onTimerHook;
};

struct Notification {
  SocketId socket;
  unsigned event;
  int error;
};

class RecordingHandler : public platform::SocketHandler {
 public:
  void onSocketEvent(SocketId socket, unsigned event, int error) override {
    log.push_back({socket, event, error});
    if (hook) hook(socket, event, error);
  }
  int count(unsigned event) const {
    int n = 0;
    for (const Notification& x : log) n += x.event == event;
    return n;
  }
  std::vector<Notification> log;
  std::function<void(SocketId, unsigned, int)> hook;
};

class EventLoopTest : public ::testing::Test {
 protected:
  EventLoopTest() : loop_([this] { return now_; }) {}
  ~EventLoopTest() override {
    for (int fd : fds_) close(fd);
  }

  int track(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  void closeTracked(int fd) {
    std::erase(fds_, fd);
    close(fd);
  }
  // A connected pair of stream sockets; the second end stays with the test.
  std::pair<int, int> pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    track(sv[1]);
    return {sv[0], sv[1]};
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int tcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  // A loopback listener bound to a free port; not yet listening.
  static int boundSocket(std::uint16_t* port) {
    int fd = tcpSocket();
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  }
  // A client connected (blocking) to the port; the test keeps it.
  int connectClient(std::uint16_t port) {
    int fd = track(tcpSocket());
    sockaddr_in a = loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Waits until the listener's accept queue holds n connections: a client's
  // connect may return before the kernel queued its link on the listener.
  static void awaitBacklog(int listener, unsigned n) {
    tcp_info info{};
    for (int i = 0; i < 1000000; ++i) {
      socklen_t len = sizeof info;
      getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len);
      if (info.tcpi_unacked >= n) return;
      sched_yield();
    }
    FAIL() << "the accept queue holds " << info.tcpi_unacked;
  }
  // An accepted loopback link: the loop's end and the test's end.
  std::pair<int, int> link() {
    std::uint16_t port;
    int listener = boundSocket(&port);
    ::listen(listener, 4);
    int client = connectClient(port);
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return {server, client};
  }

  // Turns until `done` holds, each waiting for the next event (epoll, not a sleep).
  void serveUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) loop_.runOnce(5000);
    ASSERT_TRUE(done());
  }
  // Turns without waiting until nothing more is delivered; the count delivered.
  int drain() {
    int total = 0;
    for (int i = 0; i < 20; ++i) {
      int n = loop_.runOnce(0);
      if (n == 0) break;
      total += n;
    }
    return total;
  }
  std::uint64_t wakeups() const { return loop_.stats().wakeups; }

  std::int64_t now_ = 0;
  EventLoop loop_;
  std::vector<int> fds_;
};

// --- registered messages ---

TEST(EventLoopNames, SameNameSameIdFromAnyThread) {
  const char* names[] = {"wmJobTerminated", "wmThreadSignal", "wmSendFromQueue", "WM_JX7_SHUTDOWN"};
  std::vector<unsigned> ids[8];
  std::vector<std::thread> threads;
  for (auto& out : ids) {
    threads.emplace_back([&out, &names] {
      for (const char* n : names) out.push_back(platform::registerMessage(n));
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_GE(ids[0][i], 0xC000u);
    for (auto& other : ids) EXPECT_EQ(other[i], ids[0][i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[0][i], ids[0][j]);
  }
  EXPECT_EQ(platform::registerMessage(""), 0u);
  EXPECT_EQ(platform::registerMessage(nullptr), 0u);
}

// --- timers, in virtual time ---

TEST_F(EventLoopTest, ATimerFiresAtItsIntervalAndNotBefore) {
  RecordingTarget target;
  TargetId t = loop_.addTarget(target);
  ASSERT_TRUE(loop_.setTimer(t, 2408, 2000));
  EXPECT_EQ(loop_.nextTimerDelay(), 2000);
  now_ = 1999;
  loop_.runOnce(0);
  EXPECT_EQ(target.kinds(), "");
  EXPECT_EQ(loop_.nextTimerDelay(), 1);
  now_ = 2000;
  loop_.runOnce(0);
  ASSERT_EQ(target.kinds(), "t");
  EXPECT_EQ(target.log[0].id, 2408u);
  EXPECT_EQ(loop_.nextTimerDelay(), 2000);
  // Intervals below the minimum do not spin.
  ASSERT_TRUE(loop_.setTimer(t, 2408, 0));
  EXPECT_EQ(loop_.nextTimerDelay(), 10);
}

TEST_F(EventLoopTest, TicksMissedDuringALongHandlerArriveAsOne) {
  RecordingTarget target;
  TargetId t = loop_.addTarget(target);
  target.onTimerHook = [this](unsigned) {
    if (now_ == 2000) now_ = 9000;  // the handler takes seven seconds
  };
  loop_.setTimer(t, 1, 2000);
  now_ = 2000;
  loop_.runOnce(0);
  EXPECT_EQ(target.kinds(), "t");
  loop_.runOnce(0);
  loop_.runOnce(0);
  EXPECT_EQ(target.kinds(), "tt");
  EXPECT_EQ(loop_.nextTimerDelay(), 1000);  // back on its grid: 10000
}

TEST_F(EventLoopTest, ATimerKilledInAHandlerDoesNotFireAgain) {
  struct Case {
    unsigned killedBy1;  // the timer that timer 1's handler kills
    const char* firstTurn;
    const char* secondTurn;
  } cases[] = {{1, "12", "2"}, {2, "1", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.killedBy1);
    now_ = 0;
    RecordingTarget target;
    TargetId t = loop_.addTarget(target);
    std::string fired;
    target.onTimerHook = [&](unsigned id) {
      fired += static_cast<char>('0' + id);
      if (id == 1 && fired.size() == 1) loop_.killTimer(t, c.killedBy1);
    };
    loop_.setTimer(t, 1, 1000);
    loop_.setTimer(t, 2, 1000);
    now_ = 1000;
    loop_.runOnce(0);
    EXPECT_EQ(fired, c.firstTurn);
    fired.clear();
    now_ = 2000;
    loop_.runOnce(0);
    EXPECT_EQ(fired, c.secondTurn);
    loop_.removeTarget(t);
  }
}

TEST_F(EventLoopTest, TimersComeAfterThePostedMessagesOfTheirTurn) {
  RecordingTarget target;
  TargetId t = loop_.addTarget(target);
  loop_.setTimer(t, 1, 1000);
  now_ = 1000;
  ASSERT_TRUE(loop_.postMessage(t, 0xC123, 1, 2));
  loop_.runOnce(0);
  EXPECT_EQ(target.kinds(), "mt");
  EXPECT_FALSE(loop_.killTimer(t, 99));
  loop_.removeTarget(t);
  EXPECT_FALSE(loop_.setTimer(t, 1, 1000));
  EXPECT_EQ(loop_.nextTimerDelay(), -1);
}

// --- posted and sent messages ---

TEST_F(EventLoopTest, PostsFromEightThreadsAllArriveEachInOrder) {
  constexpr int kThreads = 8, kPerThread = 2000;
  RecordingTarget target;
  TargetId t = loop_.addTarget(target);
  std::vector<std::intptr_t> next(kThreads, 0);
  int received = 0, outOfOrder = 0;
  target.onMessageHook = [&](unsigned, std::uintptr_t thread, std::intptr_t seq) {
    if (next[thread]++ != seq) ++outOfOrder;
    if (++received == kThreads * kPerThread) loop_.quit(5);
    return 0;
  };
  target.log.reserve(kThreads * kPerThread);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int seq = 0; seq < kPerThread; ++seq) {
        if (!loop_.postMessage(t, 0xC001, i, seq)) ++refused;
      }
    });
  }
  EXPECT_EQ(loop_.run(), 5);
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(received, kThreads * kPerThread);
  EXPECT_EQ(outOfOrder, 0);
}

TEST_F(EventLoopTest, MessagesOfARemovedTargetAreDiscardedAndNewPostsRefused) {
  RecordingTarget gone, kept;
  TargetId g = loop_.addTarget(gone);
  TargetId k = loop_.addTarget(kept);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(loop_.postMessage(g, 0xC001, i, reinterpret_cast<std::intptr_t>(new int(i))));
  }
  ASSERT_TRUE(loop_.postMessage(k, 0xC002));
  loop_.removeTarget(g);
  EXPECT_EQ(gone.kinds(), "ddd");
  EXPECT_EQ(gone.log[2].wparam, 2u);
  EXPECT_FALSE(loop_.postMessage(g, 0xC001));
  RecordingTarget reuse;  // takes the freed slot: the old id stays dead
  loop_.addTarget(reuse);
  EXPECT_FALSE(loop_.postMessage(g, 0xC001));
  drain();
  EXPECT_EQ(kept.kinds(), "m");
  EXPECT_EQ(gone.kinds(), "ddd");
  // A loop destroyed with messages queued discards them through their targets.
  RecordingTarget late;
  {
    EventLoop other;
    TargetId l = other.addTarget(late);
    ASSERT_TRUE(other.postMessage(l, 0xC003, 0, reinterpret_cast<std::intptr_t>(new int(7))));
  }
  EXPECT_EQ(late.kinds(), "d");
}

TEST_F(EventLoopTest, ASentMessageRunsOnTheLoopThread) {
  RecordingTarget target;
  TargetId t = loop_.addTarget(target);
  pthread_t loopThread = pthread_self();
  bool onLoopThread = true;
  target.onMessageHook = [&](unsigned id, std::uintptr_t w, std::intptr_t) -> std::intptr_t {
    onLoopThread = onLoopThread && pthread_equal(pthread_self(), loopThread);
    if (id == 0xC002) loop_.quit(0);
    return static_cast<std::intptr_t>(w * 2);
  };
  std::intptr_t direct = 0;
  EXPECT_TRUE(loop_.sendMessage(t, 0xC001, 4, 0, &direct));  // the owner's own call
  EXPECT_EQ(direct, 8);
  // A sender that comes before run() waits for it.
  std::intptr_t fromThread = 0;
  bool sentOk = false;
  std::thread sender([&] {
    sentOk = loop_.sendMessage(t, 0xC001, 21, 0, &fromThread);
    loop_.postMessage(t, 0xC002);
  });
  loop_.run();
  sender.join();
  EXPECT_TRUE(sentOk);
  EXPECT_EQ(fromThread, 42);
  EXPECT_TRUE(onLoopThread);
  // Once the loop has left run(), other threads are refused.
  std::thread late([&] { sentOk = loop_.sendMessage(t, 0xC001, 1, 0); });
  late.join();
  EXPECT_FALSE(sentOk);
}

TEST_F(EventLoopTest, AQuitBeforeRunEndsTheFirstRun) {
  loop_.quit(248);
  EXPECT_EQ(loop_.run(), 248);
}

// --- sockets ---

TEST_F(EventLoopTest, OneReceiveNotificationUntilTheHandlerReads) {
  auto [mine, peer] = pair();
  RecordingHandler h;
  SocketId s = loop_.addSocket(mine, h, kFdAllEvents);
  ASSERT_TRUE(s.valid());
  drain();
  ASSERT_EQ(h.log.size(), 1u);  // a connected socket may send
  EXPECT_EQ(h.log[0].event, kFdWrite);
  h.log.clear();
  ASSERT_EQ(write(peer, "hello", 5), 5);
  serveUntil([&] { return !h.log.empty(); });
  drain();
  std::uint64_t before = wakeups();
  for (int i = 0; i < 5; ++i) loop_.runOnce(0);
  EXPECT_EQ(wakeups(), before);
  ASSERT_EQ(h.log.size(), 1u);
  EXPECT_EQ(h.log[0].event, kFdRead);
  // The re-arm call brings it back while bytes stay unread.
  ASSERT_TRUE(loop_.rearm(s, kFdRead));
  drain();
  EXPECT_EQ(h.count(kFdRead), 2);
  // A partial read re-enables it; reading everything leaves nothing to say.
  char buf[8];
  EXPECT_EQ(loop_.receive(s, buf, 2).bytes, 2);
  drain();
  EXPECT_EQ(h.count(kFdRead), 3);
  EXPECT_EQ(loop_.receive(s, buf, sizeof buf).bytes, 3);
  drain();
  EXPECT_EQ(h.count(kFdRead), 3);
  EXPECT_EQ(loop_.receive(s, buf, sizeof buf).error, platform::WSAEWOULDBLOCK);
  EXPECT_EQ(h.log.size(), 3u);
}

// The keep-alive path: a link whose handler reads at each notification is
// served message after message without a change of its epoll registration,
// and its end still comes once, after the last data.
TEST_F(EventLoopTest, AHandlerThatReadsChangesNoRegistrationPerMessage) {
  auto [mine, peer] = link();
  RecordingHandler h;
  std::string got;
  SocketId s = loop_.addSocket(mine, h, kFdRead | kFdClose);
  h.hook = [&](SocketId, unsigned event, int) {
    if (event != kFdRead) return;
    char buf[64];
    const platform::IoResult r = loop_.receive(s, buf, sizeof buf);
    if (r.bytes > 0) got.append(buf, static_cast<std::size_t>(r.bytes));
  };
  drain();
  const std::uint64_t before = loop_.stats().registrations;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(write(peer, "ping", 4), 4);
    serveUntil([&] { return got.size() == 4u * (i + 1); });
    ASSERT_EQ(got.size(), 4u * (i + 1));
  }
  EXPECT_EQ(loop_.stats().registrations, before);
  EXPECT_EQ(h.count(kFdRead), 10);
  ASSERT_EQ(write(peer, "last", 4), 4);
  closeTracked(peer);
  serveUntil([&] { return h.count(kFdClose) == 1; });
  drain();
  EXPECT_EQ(got.substr(got.size() - 4), "last");
  EXPECT_EQ(h.log.back().event, kFdClose);
  EXPECT_EQ(h.count(kFdClose), 1);
}

TEST_F(EventLoopTest, CloseArrivesOnceAfterTheUnreadData) {
  struct Case {
    unsigned events;
    bool halfClose;  // the peer only shuts its sending side (TCP)
    unsigned beforeRead, afterRead;
  } cases[] = {{kFdRead | kFdClose, false, kFdRead, kFdClose},
               {kFdRead | kFdClose, true, kFdRead, kFdClose},
               {kFdClose, false, kFdClose, 0}};  // nobody reads through notifications
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events * 10 + c.halfClose);
    auto [mine, peer] = c.halfClose ? link() : pair();
    RecordingHandler h;
    SocketId s = loop_.addSocket(mine, h, c.events);
    ASSERT_EQ(write(peer, "data", 4), 4);
    if (c.halfClose) {
      shutdown(peer, SHUT_WR);
    } else {
      closeTracked(peer);
    }
    serveUntil([&] { return !h.log.empty(); });
    drain();
    ASSERT_EQ(h.log.size(), 1u);
    EXPECT_EQ(h.log[0].event, c.beforeRead);
    char buf[8];
    EXPECT_EQ(loop_.receive(s, buf, sizeof buf).bytes, 4);
    drain();
    ASSERT_EQ(h.log.size(), c.afterRead ? 2u : 1u);
    EXPECT_EQ(h.log.back().event, c.afterRead ? c.afterRead : c.beforeRead);
    EXPECT_EQ(h.log.back().error, 0);
    std::uint64_t before = wakeups();
    for (int i = 0; i < 5; ++i) loop_.runOnce(0);
    EXPECT_EQ(wakeups(), before);  // a closed link no longer wakes the loop
    EXPECT_EQ(h.log.size(), c.afterRead ? 2u : 1u);
    loop_.closeSocket(s);
  }
}

TEST_F(EventLoopTest, AResetClosesWithItsError) {
  auto [mine, peer] = link();
  RecordingHandler h;
  loop_.addSocket(mine, h, kFdRead | kFdClose);
  linger hard{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  closeTracked(peer);
  serveUntil([&] { return !h.log.empty(); });
  drain();
  ASSERT_EQ(h.log.size(), 1u);
  EXPECT_EQ(h.log[0].event, kFdClose);
  EXPECT_EQ(h.log[0].error, platform::WSAECONNRESET);
}

TEST_F(EventLoopTest, TheSendNotificationComesOnlyAfterAWouldBlock) {
  auto [mine, peer] = pair();
  int small = 4096;
  setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  RecordingHandler h;
  SocketId s = loop_.addSocket(mine, h, kFdAllEvents);
  drain();
  h.log.clear();
  char block[1024] = {};
  EXPECT_EQ(loop_.send(s, block, sizeof block).bytes, 1024);  // room left: no notification
  drain();
  EXPECT_TRUE(h.log.empty());
  platform::IoResult r;
  do r = loop_.send(s, block, sizeof block);
  while (r.error == 0);
  EXPECT_EQ(r.error, platform::WSAEWOULDBLOCK);
  drain();
  EXPECT_TRUE(h.log.empty());  // still full
  while (recv(peer, block, sizeof block, MSG_DONTWAIT) > 0) {
  }
  serveUntil([&] { return !h.log.empty(); });
  drain();
  ASSERT_EQ(h.log.size(), 1u);
  EXPECT_EQ(h.log[0].event, kFdWrite);
}

TEST_F(EventLoopTest, ConnectReportsItsOutcomeOnce) {
  std::uint16_t openPort, closedPort;
  int listener = track(boundSocket(&openPort));
  ::listen(listener, 4);
  closedPort = static_cast<std::uint16_t>(jxtest::reservePort());  // nothing listens there
  struct Case {
    std::uint16_t port;
    int error;
    std::vector<unsigned> events;
  } cases[] = {{openPort, 0, {kFdConnect, kFdWrite}},
               {closedPort, platform::WSAECONNREFUSED, {kFdConnect}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    RecordingHandler h;
    SocketId s = loop_.addSocket(tcpSocket(), h, kFdAllEvents);
    sockaddr_in a = loopback(c.port);
    int rc = loop_.connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_EQ(rc, platform::WSAEWOULDBLOCK);
    serveUntil([&] { return !h.log.empty(); });
    drain();
    for (int i = 0; i < 3; ++i) loop_.runOnce(0);
    ASSERT_EQ(h.log.size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(h.log[i].event, c.events[i]);
    EXPECT_EQ(h.log[0].error, c.error);
    loop_.closeSocket(s);
  }
}

TEST_F(EventLoopTest, OneAcceptNotificationTakesSeveralPendingConnections) {
  std::uint16_t port;
  RecordingHandler h;
  SocketId listener = loop_.addSocket(boundSocket(&port), h, kFdAllEvents);
  ASSERT_EQ(loop_.listen(listener, 8), 0);
  for (int i = 0; i < 3; ++i) connectClient(port);
  awaitBacklog(loop_.descriptor(listener), 3);
  int accepted = 0;
  h.hook = [&](SocketId s, unsigned, int) {
    for (;;) {
      platform::AcceptResult r = loop_.accept(s);
      if (r.fd < 0) {
        EXPECT_EQ(r.error, platform::WSAEWOULDBLOCK);
        break;
      }
      track(r.fd);
      ++accepted;
    }
  };
  serveUntil([&] { return !h.log.empty(); });
  drain();
  EXPECT_EQ(h.log.size(), 1u);
  EXPECT_EQ(accepted, 3);
}

TEST_F(EventLoopTest, AListenerWhoseOwnerStopsAcceptingDoesNotSpin) {
  std::uint16_t port;
  RecordingHandler h;
  SocketId listener = loop_.addSocket(boundSocket(&port), h, kFdAllEvents);
  ASSERT_EQ(loop_.listen(listener, 8), 0);
  connectClient(port);
  connectClient(port);
  awaitBacklog(loop_.descriptor(listener), 2);
  serveUntil([&] { return !h.log.empty(); });  // the table is full: nothing accepted
  std::uint64_t before = wakeups();
  for (int i = 0; i < 20; ++i) loop_.runOnce(0);
  EXPECT_EQ(wakeups(), before);
  EXPECT_EQ(h.log.size(), 1u);
  ASSERT_TRUE(loop_.rearm(listener, kFdAccept));  // the check timer freed a slot
  drain();
  EXPECT_EQ(h.log.size(), 2u);
  // Accepting one re-enables it; the second connection is notified again.
  track(loop_.accept(listener).fd);
  drain();
  EXPECT_EQ(h.log.size(), 3u);
  EXPECT_EQ(h.count(kFdAccept), 3);
}

// An accept that failed re-enabled the listener; disarm quiets it until rearm.
TEST_F(EventLoopTest, ADisarmedListenerStaysQuietUntilRearmed) {
  std::uint16_t port;
  RecordingHandler h;
  SocketId listener = loop_.addSocket(boundSocket(&port), h, kFdAllEvents);
  ASSERT_EQ(loop_.listen(listener, 8), 0);
  h.hook = [&](SocketId s, unsigned, int) { ASSERT_TRUE(loop_.disarm(s, kFdAccept)); };
  connectClient(port);
  awaitBacklog(loop_.descriptor(listener), 1);
  serveUntil([&] { return !h.log.empty(); });
  track(loop_.accept(listener).fd);  // re-enables it; the owner takes it back
  ASSERT_TRUE(loop_.disarm(listener, kFdAccept));
  h.hook = nullptr;
  connectClient(port);
  awaitBacklog(loop_.descriptor(listener), 1);
  const std::uint64_t before = wakeups();
  for (int i = 0; i < 20; ++i) loop_.runOnce(0);
  EXPECT_EQ(wakeups(), before);
  EXPECT_EQ(h.log.size(), 1u);
  ASSERT_TRUE(loop_.rearm(listener, kFdAccept));
  drain();
  EXPECT_EQ(h.log.size(), 2u);
  EXPECT_FALSE(loop_.disarm(SocketId{}, kFdAccept));
}

TEST_F(EventLoopTest, AnEventForADescriptorReusedWithinTheBatchIsDropped) {
  for (bool newHasData : {false, true}) {
    SCOPED_TRACE(newHasData);
    auto [a, peerA] = pair();
    auto [b, peerB] = pair();
    RecordingHandler h, fresh;
    SocketId ids[2];
    ids[0] = loop_.addSocket(a, h, kFdRead | kFdClose);
    ids[1] = loop_.addSocket(b, h, kFdRead | kFdClose);
    ASSERT_EQ(write(peerA, "x", 1), 1);
    ASSERT_EQ(write(peerB, "x", 1), 1);
    SocketId reused;
    // Whichever comes first closes the other and puts a new socket on its
    // descriptor number and slot.
    h.hook = [&](SocketId s, unsigned, int) {
      if (reused.valid()) return;
      SocketId other = s == ids[0] ? ids[1] : ids[0];
      auto [c, peerC] = pair();
      int number = loop_.descriptor(other);
      loop_.closeSocket(other);
      ASSERT_EQ(dup2(c, number), number);
      close(c);
      if (newHasData) {
        ASSERT_EQ(write(peerC, "y", 1), 1);
      }
      reused = loop_.addSocket(number, fresh, kFdRead | kFdClose);
    };
    std::uint64_t stale = loop_.stats().staleEvents;
    loop_.runOnce(5000);
    EXPECT_EQ(h.log.size(), 1u);
    EXPECT_EQ(loop_.stats().staleEvents, stale + 1);
    drain();
    EXPECT_EQ(h.log.size(), 1u);
    ASSERT_EQ(fresh.log.size(), newHasData ? 1u : 0u);
    if (newHasData) {
      EXPECT_TRUE(fresh.log[0].socket == reused);
    }
    loop_.closeSocket(ids[0]);
    loop_.closeSocket(ids[1]);
    loop_.closeSocket(reused);
  }
}

TEST_F(EventLoopTest, AHandlerMayCloseItsOwnSocket) {
  auto [mine, peer] = pair();
  RecordingHandler h;
  h.hook = [&](SocketId s, unsigned, int) { loop_.closeSocket(s); };
  SocketId s = loop_.addSocket(mine, h, kFdRead | kFdWrite | kFdClose);
  ASSERT_EQ(write(peer, "x", 1), 1);
  serveUntil([&] { return !h.log.empty(); });
  drain();
  EXPECT_EQ(h.log.size(), 1u);  // read and write were both due: the close stops the second
  EXPECT_EQ(loop_.descriptor(s), -1);
  EXPECT_FALSE(loop_.rearm(s, kFdRead));
}

TEST_F(EventLoopTest, ADetachedSocketIsHandedBackAsItCame) {
  auto [mine, peer] = pair();
  RecordingHandler h;
  SocketId s = loop_.addSocket(mine, h, kFdAllEvents);
  int fd = loop_.detachSocket(s);
  ASSERT_EQ(fd, mine);
  track(fd);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(loop_.descriptor(s), -1);
  ASSERT_EQ(write(peer, "x", 1), 1);
  drain();
  EXPECT_TRUE(h.log.empty());
  char c;
  EXPECT_EQ(read(fd, &c, 1), 1);  // still open
}

// A watched plain descriptor: reported at every turn while ready, nothing
// once unwatched, and never closed by the loop.
TEST_F(EventLoopTest, AWatchedDescriptorIsReportedWhileReadyAndStaysItsOwners) {
  struct Watcher : platform::DescriptorHandler {
    std::vector<unsigned> events;
    void onDescriptorReady(platform::WatchId, unsigned e) override { events.push_back(e); }
  } w;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  track(p[0]);
  EXPECT_FALSE(loop_.watchDescriptor(-1, w, kFdRead).valid());
  platform::WatchId id = loop_.watchDescriptor(p[0], w, kFdRead);
  ASSERT_TRUE(id.valid());
  EXPECT_EQ(loop_.runOnce(0), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(loop_.runOnce(0), 1);
  EXPECT_EQ(loop_.runOnce(0), 1);  // level-triggered: still unread
  EXPECT_EQ(w.events, (std::vector<unsigned>{kFdRead, kFdRead}));
  // A socket call on the watch's token finds nothing.
  EXPECT_EQ(loop_.descriptor(SocketId{id.value}), -1);
  loop_.unwatchDescriptor(id);
  EXPECT_EQ(loop_.runOnce(0), 0);
  close(p[1]);
  {
    EventLoop other;
    ASSERT_TRUE(other.watchDescriptor(p[0], w, kFdRead).valid());
    EXPECT_EQ(other.runOnce(0), 1);  // the hang-up is readable too
  }
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 1);  // still open after the loop went
}

TEST_F(EventLoopTest, AnIdleLoopWakesOnlyForItsTimers) {
  RecordingTarget target;
  TargetId t = loop_.addTarget(target);
  RecordingHandler h;
  auto [mine, peer] = pair();
  auto [server, client] = link();
  std::uint16_t port;
  loop_.addSocket(mine, h, kFdAllEvents);
  loop_.addSocket(server, h, kFdAllEvents);
  SocketId listener = loop_.addSocket(boundSocket(&port), h, kFdAllEvents);
  loop_.listen(listener, 4);
  drain();
  EXPECT_EQ(h.log.size(), 2u);  // each link's first send notification
  loop_.setTimer(t, 1, 1000);
  std::uint64_t before = wakeups();
  for (int tick = 1; tick <= 5; ++tick) {
    EXPECT_EQ(loop_.nextTimerDelay(), 1000);  // how long the loop would sleep
    EXPECT_EQ(loop_.runOnce(0), 0);
    now_ += 1000;
    EXPECT_EQ(loop_.runOnce(0), 1);
  }
  EXPECT_EQ(wakeups(), before);
  EXPECT_EQ(target.kinds(), "ttttt");
}

TEST_F(EventLoopTest, ARunningLoopWakesOncePerPost) {
  RecordingTarget target;
  TargetId t = loop_.addTarget(target);
  RecordingHandler h;
  auto [mine, peer] = pair();
  loop_.addSocket(mine, h, kFdAllEvents);
  drain();
  std::atomic<int> handled{0};
  target.onMessageHook = [&](unsigned id, std::uintptr_t, std::intptr_t) {
    if (id == 0xC002) loop_.quit(0);
    handled.fetch_add(1);
    handled.notify_all();
    return 0;
  };
  constexpr int kPosts = 10;
  std::thread poster([&] {
    for (int i = 0; i < kPosts; ++i) {
      loop_.postMessage(t, 0xC001);
      handled.wait(i);  // the loop is idle again before the next post
    }
    loop_.postMessage(t, 0xC002);
  });
  std::uint64_t before = loop_.stats().turns;
  loop_.run();
  poster.join();
  EXPECT_LE(loop_.stats().turns - before, static_cast<std::uint64_t>(kPosts + 2));
}

// --- signals ---

class EventLoopSignalTest : public EventLoopTest {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_SETMASK, nullptr, &savedMask_);
    sigaction(SIGPIPE, nullptr, &savedPipe_);
  }
  void TearDown() override {
    // Take what is still pending before the old mask lets it through.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    sigaction(SIGPIPE, &savedPipe_, nullptr);
  }
  sigset_t savedMask_;
  struct sigaction savedPipe_;
};

TEST_F(EventLoopSignalTest, EachSignalPostsItsMessageOnce) {
  platform::blockLoopSignals();
  RecordingTarget target;
  TargetId t = loop_.addTarget(target);
  unsigned shutdown = platform::registerMessage("WM_JX7_SHUTDOWN");
  unsigned sessionEnd = platform::registerMessage("wmSessionEnd");
  ASSERT_TRUE(loop_.bridgeSignal(SIGTERM, t, shutdown));
  ASSERT_TRUE(loop_.bridgeSignal(SIGINT, t, shutdown));
  ASSERT_TRUE(loop_.bridgeSignal(SIGHUP, t, sessionEnd));
  EXPECT_FALSE(loop_.bridgeSignal(SIGSEGV, t, shutdown));
  struct Case {
    int signo;
    unsigned message;
  } cases[] = {{SIGTERM, shutdown}, {SIGINT, shutdown}, {SIGHUP, sessionEnd}, {SIGTERM, shutdown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signo);
    target.log.clear();
    ASSERT_EQ(kill(getpid(), c.signo), 0);
    serveUntil([&] { return !target.log.empty(); });
    drain();
    ASSERT_EQ(target.log.size(), 1u);
    EXPECT_EQ(target.log[0].id, c.message);
    EXPECT_EQ(target.log[0].wparam, static_cast<std::uintptr_t>(c.signo));
    EXPECT_EQ(target.log[0].lparam, getpid());
  }
}

TEST_F(EventLoopSignalTest, AWriteToAClosedPeerReturnsAnError) {
  signal(SIGPIPE, SIG_DFL);  // as a fresh process has it: the loop's send needs nothing more
  auto [mine, peer] = pair();
  RecordingHandler h;
  SocketId s = loop_.addSocket(mine, h, kFdAllEvents);
  closeTracked(peer);
  EXPECT_EQ(loop_.send(s, "x", 1).error, platform::WSAECONNRESET);
  platform::blockLoopSignals();  // and a plain write no longer kills the process
  auto [other, otherPeer] = pair();
  track(other);
  closeTracked(otherPeer);
  EXPECT_EQ(write(other, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
