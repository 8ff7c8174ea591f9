// The data connection's driver over a real loopback TCP pair: frames written
// by the test from the wire layout (8 decimal digits of the total length,
// "JX7:global" at 8, "001" at 18, the kind at 21, 48 bytes of header) must
// come out of the input queue whole and in order however the bytes arrive;
// what is no frame is refused; a partial write keeps exactly its tail.
#include "agent/filetransfer/transfer_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/socket.h"
#include "agent/protocol/client_connection.h"

namespace drivertest {

// A frame of `total` bytes: the header as the wire has it, then a payload
// that says which frame it is.
std::string frame(std::size_t total, char fill, const char* kind = "NAT") {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08zu", total);
  std::string f(48, ' ');
  f.replace(0, 8, digits);
  f.replace(8, 10, "JX7:global");
  f.replace(18, 3, "001");
  f.replace(21, 3, kind);
  f.append(total - 48, fill);
  return f;
}

// A connected loopback pair: `agent` is the driver's side (non-blocking),
// `peer` the test's.
class Pair {
 public:
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    agent = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::fcntl(agent, F_SETFL, ::fcntl(agent, F_GETFL) | O_NONBLOCK);
    connection.attachSocket(sys::socketDescriptor(agent));
    connection.name = "PARTNER";
    connection.transferId = 4711;
    connection.state = 'F';
  }
  ~Pair() {
    connection.close();
    if (peer >= 0) ::close(peer);
  }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  bool readable(int ms = 5000) {
    pollfd p{agent, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // Reads until `count` bytes were taken or the connection went down.
  void readBytes(std::size_t count) {
    std::size_t got = 0;
    while (got < count && connection.state == 'F') {
      ASSERT_TRUE(readable());
      const std::int64_t n = driver.connectionCanRead(connection);
      if (n == 0) return;
      got += static_cast<std::size_t>(n);
    }
  }
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    while (!connection.inputQueue.empty()) {
      const jx7::DataBlock b = connection.inputQueue.get();
      out.emplace_back(static_cast<const char*>(b.data), static_cast<std::size_t>(b.length));
      std::free(b.data);
    }
    return out;
  }

  int agent = -1;
  int peer = -1;
  jx7::ClientConnection connection;
  ft::TransferDriver driver{100000};
};

}  // namespace drivertest

using drivertest::frame;
using drivertest::Pair;

TEST(TransferDriver, FramesSplitAtEveryByteComeOutWholeAndInOrder) {
  const std::vector<std::string> sent = {frame(48, 'a'), frame(300, 'b'), frame(61, 'c', "GSS")};
  std::string stream;
  for (const std::string& f : sent) stream += f;
  for (std::size_t split = 1; split < stream.size(); ++split) {
    Pair pair;
    pair.connection.input.resize(1024);
    pair.send(stream.substr(0, split));
    pair.readBytes(split);
    pair.send(stream.substr(split));
    pair.readBytes(stream.size() - split);
    ASSERT_EQ(pair.frames(), sent) << "split at " << split;
    ASSERT_EQ(pair.connection.input.length(), 0u) << "split at " << split;
    ASSERT_EQ(pair.connection.state, 'F');
  }
}

TEST(TransferDriver, SeveralFramesInOneReadAreAllQueued) {
  Pair pair;
  pair.connection.input.resize(4096);
  const std::vector<std::string> sent = {frame(100, 'x'), frame(200, 'y'), frame(48, 'z')};
  pair.send(sent[0] + sent[1] + sent[2] + frame(90, 'w').substr(0, 20));
  ASSERT_TRUE(pair.readable());
  EXPECT_EQ(pair.driver.connectionCanRead(pair.connection), 368);
  EXPECT_EQ(pair.frames(), sent);
  // The start of the next frame waits at the front of the buffer.
  EXPECT_EQ(pair.connection.input.length(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pair.connection.input.bytes()), 8),
            "00000090");
}

TEST(TransferDriver, AFrameLargerThanTheBufferGrowsItOnceToItsLength) {
  Pair pair;
  pair.connection.input.resize(1024);
  const std::string big = frame(5000, 'B');
  std::vector<std::size_t> sizes;
  std::size_t got = 0;
  pair.send(big);
  while (got < big.size()) {
    ASSERT_TRUE(pair.readable());
    got += static_cast<std::size_t>(pair.driver.connectionCanRead(pair.connection));
    if (sizes.empty() || sizes.back() != pair.connection.input.size) {
      sizes.push_back(pair.connection.input.size);
    }
  }
  EXPECT_EQ(sizes, std::vector<std::size_t>{5000});
  EXPECT_EQ(pair.frames(), std::vector<std::string>{big});
}

TEST(TransferDriver, APartialWriteLeavesExactlyTheUnsentTailQueued) {
  Pair pair;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.agent, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string data(512 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  void* block = std::malloc(data.size());
  std::memcpy(block, data.data(), data.size());
  pair.connection.outputQueue.put({static_cast<std::int64_t>(data.size()), block});
  // A second block stays behind the first.
  void* second = std::malloc(3);
  std::memcpy(second, "end", 3);
  pair.connection.outputQueue.put({3, second});

  std::int64_t written = 0;
  try {
    written += pair.driver.connectionCanWrite(pair.connection);
    FAIL() << "the socket took 512 KiB at once";
  } catch (const sys::IOPendingException&) {
  }
  // The head of the queue is the block's unsent tail, and the peer reads
  // exactly the bytes before it.
  ASSERT_EQ(pair.connection.outputQueue.size(), 2u);
  const jx7::DataBlock* head = pair.connection.outputQueue.first();
  const std::size_t sent = data.size() - static_cast<std::size_t>(head->length);
  ASSERT_GT(sent, 0u);
  EXPECT_EQ(std::memcmp(head->data, data.data() + sent, data.size() - sent), 0);
  std::string received;
  char buffer[65536];
  auto readUpTo = [&](std::size_t total) {
    while (received.size() < total) {
      pollfd p{pair.peer, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      const ssize_t n =
          ::recv(pair.peer, buffer, std::min(sizeof buffer, total - received.size()), 0);
      ASSERT_GT(n, 0);
      received.append(buffer, static_cast<std::size_t>(n));
    }
  };
  readUpTo(sent);
  EXPECT_EQ(received, data.substr(0, sent));

  // Written to the end, the peer has every byte once and in order.
  while (!pair.connection.outputQueue.empty()) {
    try {
      pair.driver.connectionCanWrite(pair.connection);
    } catch (const sys::IOPendingException&) {
      const std::size_t now = data.size() + 3 - [&] {
        std::size_t left = 0;
        for (const jx7::DataBlock* b = pair.connection.outputQueue.first(); b != nullptr;
             b = nullptr) {
          left = static_cast<std::size_t>(b->length) +
                 (pair.connection.outputQueue.size() > 1 ? 3 : 0);
        }
        return left;
      }();
      readUpTo(now);
    }
  }
  readUpTo(data.size() + 3);
  EXPECT_EQ(received, data + "end");
  (void)written;
}

TEST(TransferDriver, InputThatIsNoFrameIsRefusedUnbuffered) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t limit;
  };
  std::string noEyecatcher = frame(100, 'x');
  noEyecatcher.replace(8, 10, "JX7:GLOBAL");
  std::string badKind = frame(100, 'x');
  badKind.replace(21, 3, "ABC");
  const Case cases[] = {
      // A header over the limit: nothing of the frame is kept, the buffer never grows.
      {"over the limit", frame(100000, 'o').substr(0, 500), 99999},
      {"shorter than a header", frame(48, 'h').replace(0, 8, "00000010"), 100000},
      {"no eyecatcher", noEyecatcher, 100000},
      {"unknown kind", badKind, 100000},
      {"garbage behind a frame", frame(60, 'g') + std::string(48, '?'), 100000},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.driver = ft::TransferDriver(c.limit);
    pair.connection.input.resize(1024);
    pair.send(c.bytes);
    pair.readBytes(c.bytes.size());
    EXPECT_EQ(pair.connection.state, 'D') << c.name;
    EXPECT_EQ(pair.connection.input.size, 1024u) << c.name;
    EXPECT_EQ(pair.connection.input.length(), 0u) << c.name;
  }
}

TEST(TransferDriver, AFullBufferWithoutAHeaderIsAFrameError) {
  Pair pair;
  // Room for less than a header: what came can never be cut.
  pair.connection.input.resize(40);
  pair.send(frame(100, 'f'));
  pair.readBytes(100);
  EXPECT_EQ(pair.connection.state, 'D');
  EXPECT_TRUE(pair.frames().empty());
}

TEST(TransferDriver, ThePartnersCloseTakesABoundConnectionDownOnly) {
  {
    Pair pair;
    pair.send(frame(50, 'q'));
    ::shutdown(pair.peer, SHUT_WR);
    pair.readBytes(51);
    EXPECT_EQ(pair.frames().size(), 1u);
    EXPECT_EQ(pair.connection.state, 'D');
  }
  {
    // A zero-byte read never turns a down connection back into a bound one.
    Pair pair;
    pair.connection.state = 'D';
    ::shutdown(pair.peer, SHUT_WR);
    ASSERT_TRUE(pair.readable());
    EXPECT_EQ(pair.driver.connectionCanRead(pair.connection), 0);
    EXPECT_EQ(pair.connection.state, 'D');
  }
  {
    // A reset.
    Pair pair;
    linger hard{1, 0};
    ASSERT_EQ(::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ::close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(pair.readable());
    EXPECT_EQ(pair.driver.connectionCanRead(pair.connection), 0);
    EXPECT_EQ(pair.connection.state, 'D');
  }
}

TEST(TransferDriver, NothingToReadIsPendingNotAnEnd) {
  Pair pair;
  EXPECT_THROW(pair.driver.connectionCanRead(pair.connection), sys::IOPendingException);
  EXPECT_EQ(pair.connection.state, 'F');
}
