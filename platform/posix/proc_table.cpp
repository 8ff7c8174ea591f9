#include "platform/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {}  // namespace

long readSmallFile(const char* path, char* buffer, std::size_t size) noexcept {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = ::read(fd, buffer + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[got] = '\0';
  return static_cast<long>(got);
}

namespace {

const char* skipField(const char* p) noexcept {
  while (*p == ' ') ++p;
  while (*p != '\0' && *p != ' ') ++p;
  return p;
}

std::uint64_t number(const char*& p) noexcept {
  while (*p == ' ') ++p;
  bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
  return negative ? 0 : v;
}

void formatPath(char* out, std::size_t size, int pid, const char* leaf) noexcept {
  // "/proc/" pid "/" leaf without stdio.
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(pid);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  std::size_t pos = 0;
  auto put = [&](char c) {
    if (pos + 1 < size) out[pos++] = c;
  };
  for (const char* s = "/proc/"; *s != '\0'; ++s) put(*s);
  while (n > 0) put(digits[--n]);
  put('/');
  for (const char* s = leaf; *s != '\0'; ++s) put(*s);
  out[pos] = '\0';
}

}  // namespace

bool readProcStat(int pid, ProcStat& out) noexcept {
  char path[64];
  formatPath(path, sizeof path, pid, "stat");
  char line[1024];
  if (readSmallFile(path, line, sizeof line) <= 0) return false;
  // The name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  const char* p = strrchr(line, ')');
  if (p == nullptr) return false;
  ++p;
  while (*p == ' ') ++p;
  out.pid = pid;
  out.state = *p;
  p = skipField(p);                        // 3 state
  out.ppid = static_cast<int>(number(p));  // 4
  for (int i = 5; i <= 9; ++i) p = skipField(p);
  out.faults = number(p);        // 10 minflt
  out.childFaults = number(p);   // 11 cminflt
  out.faults += number(p);       // 12 majflt
  out.childFaults += number(p);  // 13 cmajflt

  out.utime = number(p);   // 14
  out.stime = number(p);   // 15
  out.cutime = number(p);  // 16
  out.cstime = number(p);  // 17
  for (int i = 18; i <= 21; ++i) p = skipField(p);
  out.startTicks = number(p);     // 22
  p = skipField(p);               // 23 vsize
  out.residentPages = number(p);  // 24 rss
  return true;
}

bool readIoOperations(int pid, std::uint64_t& out) noexcept {
  char path[64];
  formatPath(path, sizeof path, pid, "io");
  char text[1024];
  if (readSmallFile(path, text, sizeof text) <= 0) return false;
  const char* r = strstr(text, "syscr: ");
  const char* w = strstr(text, "syscw: ");
  if (r == nullptr || w == nullptr) return false;
  r += 7;
  w += 7;
  out = number(r) + number(w);
  return true;
}

std::uint64_t processStartTicks(int pid) noexcept {
  ProcStat st;
  return pid > 0 && readProcStat(pid, st) ? st.startTicks : 0;
}

bool listProcessIds(std::vector<int>& out) {
  out.clear();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return false;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid > 0 && end != nullptr && *end == '\0') out.push_back(static_cast<int>(pid));
  }
  closedir(dir);
  return true;
}

void listDescendants(int ancestor, std::vector<ProcStat>& out) {
  out.clear();
  std::vector<int> ids;
  if (ancestor <= 0 || !listProcessIds(ids)) return;
  std::vector<ProcStat> all;
  all.reserve(ids.size());
  for (int pid : ids) {
    ProcStat st;
    if (readProcStat(pid, st)) all.push_back(st);
  }
  // Breadth first from the ancestor; the table is small enough for a scan per level.
  std::vector<int> frontier{ancestor};
  while (!frontier.empty()) {
    std::vector<int> next;
    for (const ProcStat& st : all) {
      for (int parent : frontier) {
        if (st.ppid == parent) {
          next.push_back(st.pid);
          if (st.state != 'Z' && st.state != 'X') out.push_back(st);
          break;
        }
      }
    }
    frontier.swap(next);
  }
}

std::int64_t ticksToMicroseconds(std::uint64_t ticks) noexcept {
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return static_cast<std::int64_t>(ticks * 1000000u / static_cast<std::uint64_t>(hz));
}

std::int64_t bootTime(const char* statPath) noexcept {
  // Read in pieces: the file grows with the CPUs and interrupts, and "btime"
  // comes after their lines. A line counts when it begins with the key.
  static constexpr char kKey[] = "btime ";
  constexpr std::size_t kKeyLength = sizeof kKey - 1;
  int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  std::size_t matched = 0;  // characters of the key matched at the start of this line
  bool inKey = true;        // still within the first characters of a line
  bool inValue = false;     // past the key: reading the digits
  std::int64_t value = 0;
  int digits = 0;
  bool done = false;
  while (!done) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; ++i) {
      const char c = buffer[i];
      if (inValue) {
        if (c >= '0' && c <= '9') {
          if (value > (INT64_MAX - 9) / 10) {
            value = 0;  // no time at all rather than a wrong one
            done = true;
          } else {
            value = value * 10 + (c - '0');
            ++digits;
          }
        } else if (c != ' ' || digits != 0) {
          done = true;  // blanks before the number are skipped
        }
      } else if (c == '\n') {
        matched = 0;
        inKey = true;
      } else if (inKey) {
        if (c == kKey[matched]) {
          inValue = ++matched == kKeyLength;
        } else {
          inKey = false;
        }
      }
    }
  }
  ::close(fd);
  return value;
}

}  // namespace platform
