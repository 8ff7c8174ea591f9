// Restart-point benchmark: what the digest costs a transfer with
// `ft_use_md5` 'Y'. Over one large file (1 GiB by default, read from the page
// cache) it times, against `md5sum` of the same file in the same run:
//   send     the sender's path: 64 KiB reads, updateDigest on every byte, the
//            sample timer asked on every read (ft_rst_timer 1 s) and a
//            restart point taken whenever it is due;
//   send+pts the same with a restart point after every read (the worst case
//            of sampling: a copy of the MD5 state finished each time);
//   check    checkConsistency of the whole file against the final point.
// Each round runs every candidate once in turn; the figures are medians over
// the rounds of CPU time (ours: the thread's; md5sum: the child's user and
// system time) and of wall time. The final digests must equal md5sum's.
//
// Usage: restart_point_bench [--size-mb N] [--dir DIR] [--rounds N]
// Run it in a release build (-DJX_BENCH=ON), ideally pinned: taskset -c N.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/file.h"
#include "agent/filetransfer/session_context.h"

namespace {

struct Times {
  double cpu = 0;
  double wall = 0;
};

double threadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double childrenCpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hexOf(const ft::RestartPoint& p) {
  const tstring t = sys::MD5Digest::toHexString(p.digest.data());
  return lower(std::string(t.c_str(), t.length()));
}

void writeFile(const std::string& path, std::size_t mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::vector<std::uint64_t> block((1u << 20) / 8);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t m = 0; m < mib; ++m) {
    for (std::uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (std::fwrite(block.data(), 1, 1u << 20, f) != 1u << 20) {
      std::perror("write");
      std::exit(1);
    }
  }
  std::fclose(f);
}

constexpr std::size_t kPiece = 65536;  // what the compressor asks the sender for

// The sender's reads with the digest; `everyRead` takes a point after each.
ft::RestartPoint send(const std::string& path, std::int64_t size, bool everyRead,
                      std::size_t& points) {
  sys::descriptor f = sys::openFile(tstring(path.c_str()), sys::OPEN_READ);
  ft::SessionContext context(nullptr, true, {true, 1});
  context.fileSize = size;
  const auto buffer = std::make_unique<unsigned char[]>(kPiece);
  points = 0;
  for (;;) {
    context.checkDigestTimer();
    if (context.sampleDue || everyRead) {
      context.sampleDue = false;
      (void)context.getRestartPoint();
      ++points;
    }
    const std::int64_t n = io_read(f, buffer.get(), kPiece);
    if (n <= 0) break;
    context.updateDigest(buffer.get(), static_cast<std::size_t>(n));
  }
  io_close(f);
  return context.getRestartPoint();
}

bool check(const std::string& path, const ft::RestartPoint& point) {
  sys::descriptor f = sys::openFile(tstring(path.c_str()), sys::OPEN_READ);
  ft::SessionContext context(nullptr, true, {true, 1});
  const bool ok = context.checkConsistency(f, &point);
  io_close(f);
  return ok;
}

std::string md5sum(const std::string& path) {
  const std::string command = "md5sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[256] = {};
  if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) {
    std::fprintf(stderr, "md5sum failed\n");
    std::exit(1);
  }
  ::pclose(pipe);
  return std::string(line, 32);
}

Times timed(const std::function<void()>& work, bool child) {
  const double cpu0 = child ? childrenCpu() : threadCpu();
  const double wall0 = wallNow();
  work();
  return {(child ? childrenCpu() : threadCpu()) - cpu0, wallNow() - wall0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  std::string dir = "/var/tmp";
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size-mb") == 0 && i + 1 < argc) {
      mib = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--size-mb N] [--dir DIR] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  const std::string path = dir + "/jx_restart_point_bench_" + std::to_string(::getpid()) + ".bin";
  writeFile(path, mib);
  const auto size = static_cast<std::int64_t>(mib) << 20;

  const char* names[] = {"send", "send+pts", "check", "md5sum"};
  std::vector<std::vector<Times>> t(4);
  std::size_t timedPoints = 0, allPoints = 0;
  bool agree = true;
  const std::string reference = md5sum(path);  // also brings the file into the cache
  for (int r = 0; r < rounds; ++r) {
    ft::RestartPoint last{};
    t[0].push_back(timed([&] { last = send(path, size, false, timedPoints); }, false));
    agree = agree && hexOf(last) == reference && last.position == size;
    t[1].push_back(timed([&] { last = send(path, size, true, allPoints); }, false));
    agree = agree && hexOf(last) == reference;
    bool ok = false;
    t[2].push_back(timed([&] { ok = check(path, last); }, false));
    agree = agree && ok;
    std::string sum;
    t[3].push_back(timed([&] { sum = md5sum(path); }, true));
    agree = agree && sum == reference;
  }
  ::unlink(path.c_str());

  const double mb = static_cast<double>(size) / 1e6;
  std::vector<double> cpuOf(4), wallOf(4);
  for (int c = 0; c < 4; ++c) {
    std::vector<double> cpu, wall;
    for (const Times& x : t[c]) {
      cpu.push_back(x.cpu);
      wall.push_back(x.wall);
    }
    cpuOf[c] = median(cpu);
    wallOf[c] = median(wall);
  }
  std::printf("file %zu MiB, %d rounds; points taken: %zu by the 1 s timer, %zu one per read\n",
              mib, rounds, timedPoints, allPoints);
  std::printf("%-10s %10s %10s %12s %12s\n", "case", "CPU MB/s", "wall MB/s", "md5sum/ours",
              "(wall)");
  double worst = 1e9;
  for (int c = 0; c < 4; ++c) {
    const double ratio = cpuOf[3] / cpuOf[c];
    const double wallRatio = wallOf[3] / wallOf[c];
    std::printf("%-10s %10.1f %10.1f %12.3f %12.3f\n", names[c], mb / cpuOf[c], mb / wallOf[c],
                ratio, wallRatio);
    if (c < 3) worst = std::min(worst, ratio);
  }
  std::printf("digests %s md5sum; worst CPU ratio to md5sum %.3f (goal 0.9)\n",
              agree ? "agree with" : "DIFFER from", worst);
  return agree ? 0 : 1;
}
