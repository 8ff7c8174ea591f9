// The process table as /proc shows it: ids, parents, states, CPU times and
// start times. The readers use plain system calls and no heap, so that a
// forked child may use them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

struct ProcStat {
  int pid = 0;
  int ppid = 0;
  char state = '?';                                            // 'R', 'S', 'Z' ...
  std::uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
  std::uint64_t startTicks = 0;                                // clock ticks since boot
  // Page faults (minor + major) of the process and of the children it reaped.
  std::uint64_t faults = 0, childFaults = 0;
  std::uint64_t residentPages = 0;
};

// The stat line of a process; false when it does not exist.
bool readProcStat(int pid, ProcStat& out) noexcept;
// The start time of a process in clock ticks since boot; 0 when it does not
// exist. With its id it identifies a process.
std::uint64_t processStartTicks(int pid) noexcept;
// The read and write calls (syscr + syscw of /proc/<pid>/io) of a process,
// the children it reaped included; a zombie still shows them. False when the
// file cannot be read (another user's process).
bool readIoOperations(int pid, std::uint64_t& out) noexcept;
// Every process id of the system; false when /proc cannot be read.
bool listProcessIds(std::vector<int>& out);
// The running (not yet reaped) descendants of a process, found by their parents.
void listDescendants(int ancestor, std::vector<ProcStat>& out);
// Reads a small file into `buffer`, NUL-terminated; the length, or -1 when
// it cannot be opened.
long readSmallFile(const char* path, char* buffer, std::size_t size) noexcept;
// Clock ticks as microseconds.
std::int64_t ticksToMicroseconds(std::uint64_t ticks) noexcept;
// The boot time in seconds since 1970 (the "btime" line of /proc/stat, or of
// the file given for tests); 0 when unknown.
std::int64_t bootTime(const char* statPath = "/proc/stat") noexcept;

}  // namespace platform
