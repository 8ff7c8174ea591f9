#include "agent/base/selector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/server_socket.h"
#include "agent/base/socket.h"

namespace {

using sys::SelectionKey;

// A connected pair of stream sockets as socket descriptors.
struct Pair {
  sys::descriptor a;
  sys::descriptor b;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    a = sys::socketDescriptor(fds[0]);
    b = sys::socketDescriptor(fds[1]);
  }
  ~Pair() {
    io_close(a);
    io_close(b);
  }
};

TEST(Selector, ReadinessOfAConnectedPair) {
  Pair p;
  sys::Selector selector;
  SelectionKey key = selector.registerChannel(p.a);
  EXPECT_EQ(key.interestOps(), SelectionKey::OP_READ);
  EXPECT_EQ(key.selector(), &selector);
  EXPECT_EQ(key.channel().handle, p.a.handle);
  EXPECT_EQ(selector.select(0), 0);  // nothing to read yet

  ASSERT_EQ(io_write(p.b, "abc", 3), 3);
  ASSERT_EQ(selector.select(0), 1);
  ASSERT_EQ(selector.selectedKeys().size(), 1u);
  const SelectionKey& selected = selector.selectedKeys()[0];
  EXPECT_EQ(selected.channel().handle, p.a.handle);
  EXPECT_EQ(selected.readyOps(), SelectionKey::OP_READ);
  EXPECT_TRUE(selector.isReadable(p.a));
  EXPECT_FALSE(selector.isWritable(p.a));
  EXPECT_FALSE(selector.isReadable(p.b));  // not registered

  // Interest set through the key takes effect at the next wait.
  key.interestOps(SelectionKey::OP_READ | SelectionKey::OP_WRITE);
  ASSERT_EQ(selector.select(0), 1);
  EXPECT_EQ(selector.selectedKeys()[0].readyOps(), SelectionKey::OP_READ | SelectionKey::OP_WRITE);
  EXPECT_EQ(selector.selectedKeys()[0].interestOps(),
            SelectionKey::OP_READ | SelectionKey::OP_WRITE);

  char buf[8];
  ASSERT_EQ(io_read(p.a, buf, sizeof buf), 3);
  key.interestOps(SelectionKey::OP_READ);
  EXPECT_EQ(selector.select(0), 0);
  EXPECT_FALSE(selector.isReadable(p.a));  // results are those of the last wait

  // The ops that are watched like read and write.
  key.interestOps(SelectionKey::OP_CONNECT);
  ASSERT_EQ(selector.select(0), 1);
  EXPECT_TRUE(selector.isWritable(p.a));
  key.interestOps(SelectionKey::OP_ACCEPT);
  EXPECT_EQ(selector.select(0), 0);
  ASSERT_EQ(io_write(p.b, "x", 1), 1);
  ASSERT_EQ(selector.select(0), 1);
  EXPECT_TRUE(selector.isReadable(p.a));
}

TEST(Selector, TimeoutsReturn) {
  Pair p;
  sys::Selector selector;
  selector.registerChannel(p.a);
  EXPECT_EQ(selector.select(0), 0);   // polls
  EXPECT_EQ(selector.select(-7), 0);  // below -1: polls too
  EXPECT_EQ(selector.select(20), 0);  // waits, then returns
}

TEST(Selector, WakeupEndsAnInfiniteWait) {
  Pair p;
  sys::Selector selector;
  selector.registerChannel(p.a);
  int result = -1;
  std::thread waiter([&] { result = selector.select(-1); });
  selector.wakeup();  // before or during the wait: it ends either way
  waiter.join();
  EXPECT_EQ(result, 0);

  // The wake-up was consumed: the next wait reports the channel alone.
  ASSERT_EQ(io_write(p.b, "x", 1), 1);
  EXPECT_EQ(selector.select(-1), 1);
}

TEST(Selector, DataEndsAnInfiniteWait) {
  Pair p;
  sys::Selector selector;
  selector.registerChannel(p.a);
  int result = -1;
  std::thread waiter([&] { result = selector.select(-1); });
  ASSERT_EQ(io_write(p.b, "x", 1), 1);
  waiter.join();
  EXPECT_EQ(result, 1);
}

TEST(Selector, WatchesMoreThan64AndDescriptorsAbove1024) {
  constexpr std::size_t kPairs = 1100;
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t needed = 2 * kPairs + 64;
  if (limit.rlim_cur < needed) {
    if (limit.rlim_max < needed) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised{needed, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  {
    std::vector<std::unique_ptr<Pair>> pairs;
    sys::Selector selector;
    for (std::size_t i = 0; i < kPairs; ++i) {
      pairs.push_back(std::make_unique<Pair>());
      selector.registerChannel(pairs.back()->a);
    }
    ASSERT_GT(pairs.back()->a.handle, 1024);
    EXPECT_EQ(selector.select(0), 0);

    const std::size_t ready[] = {0, 64, 65, kPairs - 1};
    for (std::size_t i : ready) ASSERT_EQ(io_write(pairs[i]->b, "x", 1), 1);
    ASSERT_EQ(selector.select(0), 4);
    for (std::size_t i : ready) EXPECT_TRUE(selector.isReadable(pairs[i]->a)) << i;
    EXPECT_FALSE(selector.isReadable(pairs[1]->a));
  }
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Selector, InvalidChannel) {
  sys::Selector selector;
  sys::descriptor closed;
  try {
    selector.registerChannel(closed);
    FAIL() << "no exception";
  } catch (const RuntimeException& e) {
    EXPECT_STREQ(e.what(), "Unable to register invalid channel.");
  }
}

TEST(Selector, RegisteringTwiceResetsTheFirstKey) {
  Pair p;
  sys::Selector selector;
  SelectionKey first = selector.registerChannel(p.a);
  first.interestOps(SelectionKey::OP_WRITE).attach(42);
  ASSERT_EQ(selector.select(0), 1);  // writable
  EXPECT_EQ(selector.selectedKeys()[0].attachment(), 42u);

  SelectionKey second = selector.registerChannel(p.a);
  EXPECT_EQ(second.interestOps(), SelectionKey::OP_READ);
  EXPECT_EQ(second.attachment(), 42u);  // the same key
  EXPECT_EQ(selector.select(0), 0);     // one key, now watching for read only
  ASSERT_EQ(io_write(p.b, "x", 1), 1);
  EXPECT_EQ(selector.select(0), 1);
}

TEST(Selector, Unregister) {
  Pair p;
  Pair q;
  sys::Selector selector;
  selector.registerChannel(p.a);
  selector.registerChannel(q.a);
  ASSERT_EQ(io_write(p.b, "x", 1), 1);
  ASSERT_EQ(io_write(q.b, "x", 1), 1);
  EXPECT_EQ(selector.select(0), 2);
  selector.unregister(p.a);
  selector.unregister(p.a);  // nothing the second time
  ASSERT_EQ(selector.select(0), 1);
  EXPECT_TRUE(selector.isReadable(q.a));

  // A key whose channel left the selector changes only itself.
  SelectionKey stale = selector.registerChannel(p.a);
  selector.unregister(p.a);
  stale.interestOps(SelectionKey::OP_WRITE);
  EXPECT_EQ(stale.interestOps(), SelectionKey::OP_WRITE);
  EXPECT_EQ(selector.select(0), 1);
}

TEST(Selector, HangUpAndErrorsCountAsReady) {
  Pair p;
  sys::Selector selector;
  selector.registerChannel(p.a);
  io_close(p.b);
  ASSERT_EQ(selector.select(-1), 1);
  char c;
  EXPECT_EQ(io_read(p.a, &c, 1), 0);  // the read tells the end

  // A channel closed behind the selector's back: ready, and the read fails.
  const int fd = static_cast<int>(p.a.handle);
  close(fd);
  ASSERT_EQ(selector.select(-1), 1);
  EXPECT_TRUE(selector.isReadable(p.a));
  EXPECT_THROW(io_read(p.a, &c, 1), sys::IOException);
  p.a.handle = sys::descriptor::kClosed;
}

TEST(Selector, NonBlockingConnectTurnsWritable) {
  net::ServerSocket server;
  server.bind(net::InetAddress(net::InetAddress::loopbackText(0), 0));
  const net::InetAddress target = sys::getLocalAddress(server.getSocket());
  int s = socket(target.getFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sys::configureBlocking(s, false);
  sys::connect(s, target);  // in progress or done at once

  sys::Selector selector;
  sys::descriptor channel = sys::socketDescriptor(s);
  selector.registerChannel(channel).interestOps(SelectionKey::OP_CONNECT);
  ASSERT_EQ(selector.select(-1), 1);
  EXPECT_TRUE(selector.selectedKeys()[0].isWritable());
  EXPECT_EQ(sys::getSocketOption(s, SO_ERROR), 0);
  int accepted = server.accept();
  EXPECT_GE(accepted, 0);
  sys::closeSocket(accepted);
  io_close(channel);
}

TEST(Selector, CloseEmptiesTheKeys) {
  Pair p;
  sys::Selector selector;
  selector.registerChannel(p.a);
  ASSERT_EQ(io_write(p.b, "x", 1), 1);
  ASSERT_EQ(selector.select(0), 1);
  selector.close();
  EXPECT_TRUE(selector.selectedKeys().empty());
  EXPECT_EQ(selector.select(0), 0);  // no keys are left to watch
  selector.close();
}

}  // namespace
