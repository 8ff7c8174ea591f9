// Service manager benchmark, two parts, each beside its anchor in the same
// run:
//  - 1,000 managed processes that end at random times within two seconds:
//    the delay from a process's exit to the manager's notice of it (22012),
//    median and 99th percentile, and the CPU time the manager's process used
//    (starts included), beside a bare loop that starts the same processes
//    and waits with waitid. The random times count from the moment every
//    process runs.
//  - type-5 requests (connect, request, reply, close) per second over the
//    Unix socket and TCP, beside a raw socket server that answers the same
//    four bytes with 26 on the same kind of socket.
//
// Usage: svcmgr_bench [--processes N] [--requests N]   (defaults 1000, 3000)
// The program starts itself with --child <ms> <dir> as the managed process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "svcmgr/main_loop.h"

extern char** environ;

namespace {

std::int64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The managed process: waits for its byte from the FIFO <dir>/go (written
// once every process runs, so that starting a thousand does not count),
// sleeps, notes its exit time in <dir>/<pid>, exits.
int child(int ms, const char* dir) {
  int go = open((std::string(dir) + "/go").c_str(), O_RDONLY | O_CLOEXEC);
  char c;
  if (go < 0 || read(go, &c, 1) != 1) return 2;
  close(go);
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
  std::string path = std::string(dir) + "/" + std::to_string(getpid());
  std::int64_t now = monotonicNs();
  FILE* f = fopen(path.c_str(), "w");
  if (f != nullptr) {
    fprintf(f, "%lld", static_cast<long long>(now));
    fclose(f);
  }
  return 0;
}

std::int64_t exitTimeOf(const std::string& dir, int pid) {
  std::ifstream in(dir + "/" + std::to_string(pid));
  long long t = 0;
  in >> t;
  return t;
}

struct Delays {
  double medianMs = 0, p99Ms = 0, cpu = 0;
};

Delays summarize(std::vector<double> ms, double cpu) {
  std::sort(ms.begin(), ms.end());
  Delays d;
  if (!ms.empty()) {
    d.medianMs = ms[ms.size() / 2];
    d.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  d.cpu = cpu;
  return d;
}

std::string self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string tempDir() {
  char name[] = "/tmp/svcmgr_bench_XXXXXX";
  return mkdtemp(name) != nullptr ? name : "/tmp";
}

// The go FIFO, held open for reading and writing: the children's opens
// never block, their reads wait for release().
struct Go {
  int fd = -1;
  explicit Go(const std::string& dir) {
    std::string path = dir + "/go";
    mkfifo(path.c_str(), 0600);
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  void release(std::size_t n) {
    std::string bytes(n, 'g');
    if (write(fd, bytes.data(), n) != static_cast<ssize_t>(n)) perror("go");
  }
  ~Go() { close(fd); }
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<int> randomDelays(int n) {
  std::mt19937 rng(4711);
  std::uniform_int_distribution<int> d(0, 2000);
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int& x : v) x = d(rng);
  return v;
}

std::string iniText(const std::string& dir, int port) {
  return "[GLOBAL]\nport=" + std::to_string(port) + "\npipe_dir=" + dir + "\nlogging=" + dir +
         "/svc.log\ndeffile=" + dir + "/JX7.smd\ncmdfile=" + dir + "/JX7.smc\n";
}

Delays managerEnds(const std::vector<int>& delays) {
  std::string dir = tempDir(), exe = self();
  std::string defs, starts;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    defs += "DEFINE P" + std::to_string(i) + ";" + exe + " --child " + std::to_string(delays[i]) +
            " " + dir + "\r\n";
    starts += "CREATE P" + std::to_string(i) + "\r\n";
  }
  writeFile(dir + "/JX7.smd", defs);
  writeFile(dir + "/JX7.smc", starts);
  writeFile(dir + "/m.ini", iniText(dir, 0));
  svcmgr::Manager m;
  m.iniPath = dir + "/m.ini";
  m.ownDirectory = dir;
  std::vector<std::pair<int, std::int64_t>> seen;
  Go go(dir);
  bool released = false;
  svcmgr::RunOptions o;
  o.onPass = [&](svcmgr::Manager& run) {
    std::size_t running = 0;
    for (auto& e : run.list.entries) running += e->running() ? 1 : 0;
    if (!released && running == delays.size()) {
      go.release(delays.size());
      released = true;
    }
  };
  o.onProcessEnd = [&](svcmgr::Manager&, svcmgr::SvcProcessEntry& e, std::uint32_t) {
    seen.emplace_back(e.pid, monotonicNs());
    if (seen.size() == delays.size()) svcmgr::SignalStop();
  };
  double cpu0 = cpuSeconds();
  svcmgr::RunServiceManager(m, o);
  double cpu = cpuSeconds() - cpu0;
  std::vector<double> ms;
  for (auto [pid, at] : seen) ms.push_back((at - exitTimeOf(dir, pid)) / 1e6);
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  return summarize(ms, cpu);
}

Delays waitidEnds(const std::vector<int>& delays) {
  std::string dir = tempDir(), exe = self();
  Go go(dir);
  double cpu0 = cpuSeconds();
  std::size_t left = 0;
  for (int ms : delays) {
    std::string a = std::to_string(ms);
    char* argv[] = {exe.data(), const_cast<char*>("--child"), a.data(), dir.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) == 0) ++left;
  }
  go.release(left);
  std::vector<double> out;
  while (left > 0) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED) != 0) break;
    std::int64_t at = monotonicNs();
    out.push_back((at - exitTimeOf(dir, info.si_pid)) / 1e6);
    --left;
  }
  double cpu = cpuSeconds() - cpu0;
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  return summarize(out, cpu);
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connectTo(bool tcp, const std::string& path, int port) {
  if (tcp) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : (close(fd), -1);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : (close(fd), -1);
}

// Round trips per second: connect, 4 bytes, the reply up to the close.
double roundTrips(bool tcp, const std::string& path, int port, int n) {
  const std::uint8_t request[4] = {4, 0, 5, 0};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(tcp, path, port);
    if (fd < 0) return 0;
    if (send(fd, request, 4, MSG_NOSIGNAL) != 4) return 0;
    char buf[64];
    std::size_t got = 0;
    ssize_t r;
    while ((r = recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(r);
    close(fd);
    if (got != 26) return 0;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return n / s;
}

// The anchor: a blocking server answering 4 bytes with 26, then closing.
struct EchoServer {
  int listener = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  EchoServer(bool tcp, const std::string& path, int port) {
    if (tcp) {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      unlink(path.c_str());
      bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    listen(listener, 5);
    thread = std::thread([this] {
      std::uint8_t reply[26] = {26, 0, 5, 0};
      while (!stop) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::uint8_t in[8];
        std::size_t got = 0;
        while (got < 4) {
          ssize_t r = recv(c, in + got, 4 - got, 0);
          if (r <= 0) break;
          got += static_cast<std::size_t>(r);
        }
        if (got == 4) send(c, reply, sizeof reply, MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~EchoServer() {
    stop = true;
    shutdown(listener, SHUT_RDWR);
    thread.join();
    close(listener);
  }
};

void requests(int n) {
  std::string dir = tempDir();
  int port = freePort();
  writeFile(dir + "/m.ini", iniText(dir, port));
  writeFile(dir + "/JX7.smd", "");
  writeFile(dir + "/JX7.smc", "");
  svcmgr::Manager m;
  m.iniPath = dir + "/m.ini";
  m.ownDirectory = dir;
  std::atomic<bool> ready{false};
  svcmgr::RunOptions o;
  o.onReady = [&](svcmgr::Manager&) { ready = true; };
  std::thread run([&] { svcmgr::RunServiceManager(m, o); });
  while (!ready) std::this_thread::yield();
  std::string path = m.pipePath;
  double unixRate = roundTrips(false, path, 0, n), tcpRate = roundTrips(true, "", port, n);
  svcmgr::SignalStop();
  run.join();
  double unixAnchor, tcpAnchor;
  {
    EchoServer e(false, dir + "/echo", 0);
    unixAnchor = roundTrips(false, dir + "/echo", 0, n);
  }
  int echoPort = freePort();
  {
    EchoServer e(true, "", echoPort);
    tcpAnchor = roundTrips(true, "", echoPort, n);
  }
  printf("type-5 round trips/s   Unix socket: %.0f (raw echo %.0f, ratio %.2f)\n", unixRate,
         unixAnchor, unixAnchor > 0 ? unixRate / unixAnchor : 0);
  printf("                       TCP:         %.0f (raw echo %.0f, ratio %.2f)\n", tcpRate,
         tcpAnchor, tcpAnchor > 0 ? tcpRate / tcpAnchor : 0);
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--child") == 0) return child(atoi(argv[2]), argv[3]);
  platform::blockLoopSignals();
  int processes = 1000, requestCount = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--processes") == 0) processes = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--requests") == 0) requestCount = atoi(argv[i + 1]);
  }
  std::vector<int> delays = randomDelays(processes);
  Delays bare = waitidEnds(delays);
  Delays ours = managerEnds(delays);
  printf("%d processes ending at random within 2 s\n", processes);
  printf(
      "  exit to notice, ms     manager: median %.3f, p99 %.3f   waitid loop: median %.3f, p99 "
      "%.3f\n",
      ours.medianMs, ours.p99Ms, bare.medianMs, bare.p99Ms);
  printf("  CPU seconds            manager: %.3f   waitid loop: %.3f (ratio %.2f)\n", ours.cpu,
         bare.cpu, bare.cpu > 0 ? ours.cpu / bare.cpu : 0);
  requests(requestCount);
  return 0;
}
