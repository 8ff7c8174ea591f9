#include "agent/protocol/connection_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/selector.h"
#include "agent/base/socket.h"
#include "agent/base/trace.h"
#include "agent/protocol/client_connection.h"
#include "agent/protocol/frame_test_util.h"
#include "agent/protocol/gss_test_util.h"
#include "agent/protocol/loopback_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using jx7::DataBlock;

// Records what is traced while it is the agent's trace, at the given level.
class CapturedTrace : public ITrace {
 public:
  explicit CapturedTrace(char level) {
    levels_.setAll(level);
    previous_ = jx7::setAgentTrace(this);
    previousLevels_ = jx7::setAgentTraceLevels(&levels_);
  }
  ~CapturedTrace() override {
    jx7::setAgentTrace(previous_);
    jx7::setAgentTraceLevels(previousLevels_);
  }
  int trace(const char* format, ...) override {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    lines.emplace_back(line);
    return 1;
  }
  int dump(const char* title, const void* data, unsigned length) override {
    dumps.emplace_back(title, std::string(static_cast<const char*>(data), length));
    return 1;
  }
  bool isOpen() override { return true; }

  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> dumps;

 private:
  jx7::TraceLevels levels_;
  ITrace* previous_;
  jx7::TraceLevels* previousLevels_;
};

using jxtest::LoopbackPair;

// A connection whose transfer-side operation is not needed here.
class TestConnection : public jx7::ClientConnection {};

TEST(DataQueue, FirstInFirstOut) {
  jx7::InputQueue queue;
  DataBlock none = queue.get();
  EXPECT_EQ(none.length, 0);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.first(), nullptr);

  char a[1], b[2], c[3];
  const DataBlock stored = queue.put({1, a});
  EXPECT_EQ(stored.data, a);
  queue.put({2, b});
  queue.put({3, c});
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.first()->data, a);
  for (auto [length, data] : {std::pair<long, void*>{1, a}, {2, b}, {3, c}}) {
    const DataBlock block = queue.get();
    EXPECT_EQ(block.length, length);
    EXPECT_EQ(block.data, data);
  }
  EXPECT_EQ(queue.get().data, nullptr);
  EXPECT_TRUE(queue.empty());

  queue.put({1, a});
  queue.put({2, b});
  queue.close();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.get().data, nullptr);
}

TEST(DataQueue, OutputCloseForgetsTheSelectorAndTracesIt) {
  sys::Selector selector;
  jx7::OutputQueue queue;
  char a[4];
  queue.put({4, a});
  queue.setSelector(&selector);
  {
    CapturedTrace off('0');
    queue.close();
    EXPECT_TRUE(off.lines.empty());
  }
  EXPECT_EQ(queue.selector(), nullptr);
  queue.put({4, a});
  queue.setSelector(&selector);
  CapturedTrace on('1');
  queue.close();
  EXPECT_EQ(queue.size(), 0u);
  char expected[64];
  std::snprintf(expected, sizeof expected, "jx7::OutputQueue::close, selector = %p",
                static_cast<void*>(&selector));
  EXPECT_EQ(on.lines, std::vector<std::string>{expected});
}

TEST(ClientConnection, CloseWithoutSocketTouchesOnlyStateBuffersAndContext) {
  gsstest::KeySource::install();
  gsstest::Pair pair;
  pair.establish();
  TestConnection connection;
  connection.state = 'F';
  connection.input.put("abc", 3, 0);
  connection.gssContext = std::move(pair.acceptor);
  const sys::descriptor before = connection.channel;
  connection.close();
  EXPECT_EQ(connection.state, 'D');
  EXPECT_EQ(connection.input.length(), 0u);
  EXPECT_EQ(connection.input.size, 0u);
  EXPECT_EQ(connection.gssContext.context(), nullptr);
  EXPECT_EQ(connection.gssContext.credential(), nullptr);
  EXPECT_EQ(connection.channel.handle, before.handle);
  EXPECT_EQ(connection.name, tstring("*NONAME"));
}

TEST(ClientConnection, AttachReadsThePeerAndLeavesTheOldSelector) {
  LoopbackPair first, second;
  sys::Selector selector;
  TestConnection connection;
  connection.attachSocket(sys::socketDescriptor(first.ours));
  EXPECT_EQ(connection.peerAddressText(), tstring("127.0.0.1"));
  EXPECT_EQ(connection.channel.handle, first.ours);
  selector.registerChannel(connection.channel);
  connection.selector = &selector;

  connection.attachSocket(sys::socketDescriptor(second.ours));
  EXPECT_EQ(connection.channel.handle, second.ours);
  // The first socket has data waiting, but its channel is no longer watched.
  ASSERT_EQ(::write(first.theirs, "x", 1), 1);
  EXPECT_EQ(selector.select(0), 0);
  EXPECT_EQ(connection.peerAddress().getPort(), [&] {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(second.theirs, reinterpret_cast<sockaddr*>(&a), &n);
    return static_cast<int>(ntohs(a.sin_port));
  }());
  connection.close();  // closes second.ours
  second.ours = -1;
  EXPECT_TRUE(connection.channel.isClosed());
}

// Frames arrive cut anywhere: the bytes gather in the input buffer and every
// complete frame (8 digits of length first) goes onto the input queue.
TEST(ClientConnection, InputAssembledFromSplitReads) {
  LoopbackPair link;
  TestConnection connection;
  connection.attachSocket(sys::socketDescriptor(link.ours));
  connection.input.resize(256);
  const std::string stream = "00000012abcd00000009x00000020ABCDEFGHIJKL";
  jx7::InputQueue frames;
  std::vector<std::string> owned;
  std::size_t sent = 0;
  while (sent < stream.size()) {
    const std::size_t piece = std::min<std::size_t>(5, stream.size() - sent);
    ASSERT_EQ(::write(link.theirs, stream.data() + sent, piece), static_cast<ssize_t>(piece));
    sent += piece;
    std::size_t got = 0;
    while (got < piece) {
      const std::int64_t n =
          io_read(connection.channel, connection.input.bytes() + connection.input.length(),
                  connection.input.size - connection.input.length());
      ASSERT_GT(n, 0);
      connection.input.setLength(connection.input.length() + static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (connection.input.length() < 8) break;
      const std::size_t d =
          std::stoul(std::string(reinterpret_cast<const char*>(connection.input.bytes()), 8));
      if (d > connection.input.length()) break;
      owned.emplace_back(reinterpret_cast<const char*>(connection.input.bytes()), d);
      connection.input.consume(d);
    }
  }
  for (std::string& frame : owned) frames.put({static_cast<std::int64_t>(frame.size()), &frame[0]});
  EXPECT_EQ(connection.input.length(), 0u);
  ASSERT_EQ(frames.size(), 3u);
  for (const char* expected : {"00000012abcd", "00000009x", "00000020ABCDEFGHIJKL"}) {
    const DataBlock block = frames.get();
    EXPECT_EQ(std::string(static_cast<char*>(block.data), block.length), expected);
  }
  connection.close();
  link.ours = -1;
}

// A large block goes out over a small socket buffer: every write takes part
// of it, the rest stays at the head of the output queue until it is gone.
TEST(ClientConnection, OutputDrainedAcrossPartialWrites) {
  LoopbackPair link;
  // A small send buffer; the peer's window stays open (a closed one would
  // wait for the kernel's window probes).
  const int small = 4096;
  ::setsockopt(link.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sys::configureBlocking(link.ours, false);
  sys::configureBlocking(link.theirs, false);
  TestConnection connection;
  connection.name = "partner";
  connection.attachSocket(sys::socketDescriptor(link.ours));

  std::string big(1 << 19, '\0'), small1 = "first", small2 = "last";
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + (i >> 11));
  jx7::OutputQueue queue;
  queue.put({static_cast<std::int64_t>(small1.size()), &small1[0]});
  queue.put({static_cast<std::int64_t>(big.size()), &big[0]});
  queue.put({static_cast<std::int64_t>(small2.size()), &small2[0]});

  std::string received;
  int partial = 0;
  auto drainPeer = [&] {
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(link.theirs, chunk, sizeof chunk)) > 0) received.append(chunk, n);
  };
  while (DataBlock* block = queue.first()) {
    try {
      const std::int64_t n = connection.send(block->data, static_cast<std::size_t>(block->length));
      if (n == block->length) {
        queue.get();
      } else {
        ++partial;
        block->data = static_cast<char*>(block->data) + n;
        block->length -= n;
      }
    } catch (const sys::IOPendingException&) {
      drainPeer();
    }
  }
  ::shutdown(link.ours, SHUT_WR);
  sys::configureBlocking(link.theirs, true);
  drainPeer();
  EXPECT_GT(partial, 0);  // writes that took part of a block
  EXPECT_EQ(received.size(), small1.size() + big.size() + small2.size());
  EXPECT_TRUE(received == small1 + big + small2);
  connection.close();
  link.ours = -1;
}

TEST(ClientConnection, SendDumpsAtTraceLevelSix) {
  LoopbackPair link;
  TestConnection connection;
  connection.name = "AGENT2";
  connection.attachSocket(sys::socketDescriptor(link.ours));
  {
    CapturedTrace five('5');
    EXPECT_EQ(connection.send("hello", 5), 5);
    EXPECT_TRUE(five.dumps.empty());
  }
  CapturedTrace six('6');
  const jxtest::Bytes frame = jxtest::FrameBuilder().rec1(0x01, "JOBMOD  ").done();
  EXPECT_EQ(connection.send(frame.data(), frame.size()), 58);
  EXPECT_EQ(connection.send("world", 5), 5);
  ASSERT_EQ(six.dumps.size(), 2u);
  EXPECT_EQ(six.dumps[0].first, "58 bytes sent to 'AGENT2'");
  EXPECT_EQ(six.dumps[0].second, std::string(frame.begin(), frame.end()));
  // Bytes that start no frame may be the rest of one: nothing says what they hold.
  EXPECT_EQ(six.dumps[1].first, "5 bytes sent to 'AGENT2'");
  EXPECT_EQ(six.dumps[1].second, "*****");
  connection.close();
  link.ours = -1;
  // A closed channel refuses to write.
  EXPECT_THROW(connection.send("x", 1), sys::IOException);
}

TEST(ClientConnection, CloseReleasesTheContextAndReportsACloseFailure) {
  jxtest::TempDir dir;
  jx7::Logger log;
  ASSERT_TRUE(log.open(tstring(dir.file("log##.txt").c_str()), TraceLog::kNumberedSet, 0, 2, false,
                       tstring()));
  jx7::Logger* previousLog = jx7::setAgentLog(&log);
  CapturedTrace trace('0');
  gsstest::KeySource::install();
  gsstest::Pair pair;
  pair.establish();

  LoopbackPair link;
  TestConnection connection;
  connection.name = "AGENT3";
  connection.attachSocket(sys::socketDescriptor(link.ours));
  connection.gssContext = std::move(pair.initiator);
  connection.output.resize(64);
  connection.output.put("sealed", 6, 0);
  ::close(link.ours);  // the socket is gone behind the connection's back
  link.ours = -1;
  connection.close();
  EXPECT_EQ(connection.state, 'D');
  EXPECT_EQ(connection.gssContext.context(), nullptr);
  EXPECT_EQ(connection.output.size, 0u);
  EXPECT_TRUE(connection.channel.isClosed());
  EXPECT_EQ(trace.lines, std::vector<std::string>{"Error found by closing connection (AGENT3)."});
  jx7::setAgentLog(previousLog);
  log.close();
  const std::string logged = jxtest::readFile(dir.file("log00.txt"));
  EXPECT_NE(logged.find("- U02000142 jx7::ClientConnection::close|"), std::string::npos) << logged;
}

}  // namespace
