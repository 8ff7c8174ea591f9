// Framing benchmark: what cutting the partner's byte stream into frames
// costs a data connection. A writer thread sends the same stream of frames
// (32 KiB each by default) over a loopback TCP pair; the reader takes it
//   plain   with a plain read loop into a 32 KiB buffer (the floor), and
//   driver  through ft::TransferDriver::connectionCanRead, every frame
//           queued, then taken off the input queue and freed.
// Each round runs both in turn; the figures are medians of wall time over
// the rounds, as MiB/s, and the ratio driver/plain (the goal: at least 0.8).
//
// Usage: framing_bench [--mb N] [--frame BYTES] [--rounds N]
// Run it in a release build, ideally pinned: taskset -c 2,3.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/socket.h"
#include "agent/filetransfer/transfer_driver.h"
#include "agent/protocol/client_connection.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A connected loopback pair: {reader, writer}.
std::pair<int, int> loopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {reader, writer};
}

std::string frames(std::size_t frameSize, std::size_t count) {
  std::string one(frameSize, 'd');
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08zu", frameSize);
  one.replace(0, 8, digits);
  one.replace(8, 10, "JX7:global");
  one.replace(18, 3, "001");
  one.replace(21, 3, "NAT");
  std::string all;
  all.reserve(frameSize * count);
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

void writeAll(int socket, const std::string* data) {
  std::size_t done = 0;
  while (done < data->size()) {
    const ssize_t n = ::send(socket, data->data() + done, data->size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(socket, SHUT_WR);
}

double plainRound(const std::string& stream) {
  auto [reader, writer] = loopbackPair();
  std::vector<char> buffer(32768);
  const double start = now();
  std::thread sender(writeAll, writer, &stream);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(reader, buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double elapsed = now() - start;
  sender.join();
  ::close(reader);
  ::close(writer);
  if (got != stream.size()) std::fprintf(stderr, "plain: %zu of %zu bytes\n", got, stream.size());
  return elapsed;
}

double driverRound(const std::string& stream, std::size_t frameSize, std::size_t* framesSeen) {
  auto [reader, writer] = loopbackPair();
  ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  jx7::ClientConnection connection;
  connection.attachSocket(sys::socketDescriptor(reader));
  connection.state = 'F';
  connection.input.resize(std::max<std::size_t>(32768, frameSize));
  ft::TransferDriver driver(0);
  const double start = now();
  std::thread sender(writeAll, writer, &stream);
  std::size_t count = 0;
  while (connection.state == 'F') {
    try {
      if (driver.connectionCanRead(connection) == 0) break;
    } catch (const sys::IOPendingException&) {
      pollfd p{reader, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    while (!connection.inputQueue.empty()) {
      std::free(connection.inputQueue.get().data);
      ++count;
    }
  }
  const double elapsed = now() - start;
  sender.join();
  connection.close();
  ::close(writer);
  *framesSeen = count;
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 512;
  std::size_t frameSize = 32768;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--mb") megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--frame") frameSize = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  frameSize = std::max<std::size_t>(frameSize, 48);
  const std::size_t count = megabytes * 1048576 / frameSize;
  const std::string stream = frames(frameSize, count);
  std::vector<double> plain, driven;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(plainRound(stream));
    std::size_t seen = 0;
    driven.push_back(driverRound(stream, frameSize, &seen));
    if (seen != count) {
      std::fprintf(stderr, "driver: %zu of %zu frames\n", seen, count);
      return 1;
    }
  }
  const double mib = static_cast<double>(stream.size()) / 1048576.0;
  const double p = median(plain);
  const double d = median(driven);
  std::printf("stream %.0f MiB in frames of %zu bytes, %d rounds (medians)\n", mib, frameSize,
              rounds);
  std::printf("plain   %8.1f MiB/s\n", mib / p);
  std::printf("driver  %8.1f MiB/s\n", mib / d);
  std::printf("ratio   %8.2f (goal >= 0.80)\n", p / d);
  return 0;
}
