// A link of a given rate and delay for the transfer benchmarks: a TCP
// pass-through on loopback that forwards each accepted connection to a
// target port, every direction paced as a link that carries `rate` bytes a
// second and delivers each byte `delay` seconds after its last bit left (the
// Python fault proxy, one interpreter thread, tops out near 300 Mbit/s).
//
//   pacing_proxy TARGET_PORT [--rate BYTES_PER_S] [--delay SECONDS] [--buffer BYTES]
//
// Prints "port=N" once it listens, serves until its standard input ends, then
// prints "up=N down=N" (bytes forwarded each way). Per direction one thread
// reads into a queue of at most `buffer` bytes (default 4 MiB: the link's
// queue; a full queue holds the sender back through TCP) and one writes each
// piece when the link has carried it: the link sends a piece once it is free
// and the piece has arrived, takes bytes / rate for it, and the piece leaves
// the proxy `delay` later. Pieces are at most half a millisecond of the rate
// (at least 1448 bytes, at most 64 KiB), so the pacing is smooth.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pacing {

struct Settings {
  double rate = 0;   // bytes per second; 0: no cap
  double delay = 0;  // seconds, each way
  std::size_t buffer = 4u << 20;
  std::size_t piece = 65536;
};

std::atomic<unsigned long long> forwarded[2];

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sleepUntil(double when) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(when);
  t.tv_nsec = static_cast<long>((when - static_cast<double>(t.tv_sec)) * 1e9);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n != 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One direction of one connection: a reader filling the queue, a writer
// draining it at the link's pace.
class Direction {
 public:
  Direction(int from, int to, int index, const Settings& settings)
      : from_(from), to_(to), index_(index), settings_(settings) {}

  void run() {
    std::thread reader([this] { read(); });
    write();
    reader.join();
  }

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    double arrived;
  };

  void read() {
    for (;;) {
      std::vector<std::uint8_t> bytes(settings_.piece);
      ssize_t n;
      do {
        n = ::read(from_, bytes.data(), bytes.size());
      } while (n < 0 && errno == EINTR);
      std::unique_lock<std::mutex> guard(lock_);
      if (n <= 0 || failed_) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      bytes.resize(static_cast<std::size_t>(n));
      held_ += bytes.size();
      queue_.push_back(Piece{std::move(bytes), now()});
      changed_.notify_all();
      changed_.wait(guard, [this] { return held_ < settings_.buffer || failed_; });
    }
  }

  void write() {
    double linkFree = 0;
    for (;;) {
      Piece piece;
      {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !queue_.empty() || ended_; });
        if (queue_.empty()) break;
        piece = std::move(queue_.front());
        queue_.pop_front();
        held_ -= piece.bytes.size();
        changed_.notify_all();
      }
      double delivered = piece.arrived;
      if (settings_.rate > 0) {
        const double start = std::max(linkFree, piece.arrived);
        linkFree = start + static_cast<double>(piece.bytes.size()) / settings_.rate;
        delivered = linkFree;
      }
      delivered += settings_.delay;
      if (delivered > now()) sleepUntil(delivered);
      if (!writeAll(to_, piece.bytes.data(), piece.bytes.size())) {
        std::lock_guard<std::mutex> guard(lock_);
        failed_ = true;
        changed_.notify_all();
        ::shutdown(from_, SHUT_RD);
        return;
      }
      forwarded[index_] += piece.bytes.size();
    }
    ::shutdown(to_, SHUT_WR);
  }

  int from_, to_, index_;
  const Settings& settings_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::size_t held_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

int connectTo(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

void serve(int client, int target, const Settings& settings) {
  const int server = connectTo(target);
  if (server < 0) {
    ::close(client);
    return;
  }
  for (int fd : {client, server}) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  Direction up(client, server, 0, settings);
  Direction down(server, client, 1, settings);
  std::thread back([&down] { down.run(); });
  up.run();
  back.join();
  ::close(client);
  ::close(server);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: pacing_proxy TARGET_PORT [--rate BYTES_PER_S] [--delay SECONDS] "
                 "[--buffer BYTES]\n");
    return 2;
  }
  const int target = std::atoi(argv[1]);
  Settings settings;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rate") {
      settings.rate = std::atof(argv[i + 1]);
    } else if (option == "--delay") {
      settings.delay = std::atof(argv[i + 1]);
    } else if (option == "--buffer") {
      settings.buffer = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (settings.rate > 0) {
    settings.piece =
        std::clamp<std::size_t>(static_cast<std::size_t>(settings.rate * 0.0005), 1448, 65536);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("port=%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char byte[256];
      if (::read(STDIN_FILENO, byte, sizeof byte) <= 0) break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0)
        std::thread([client, target, &settings] { serve(client, target, settings); }).detach();
    }
  }
  std::printf("up=%llu down=%llu\n", forwarded[0].load(), forwarded[1].load());
  std::fflush(stdout);
  // Connections still open end with the process.
  std::_Exit(0);
}

}  // namespace pacing

int main(int argc, char** argv) { return pacing::main(argc, argv); }
