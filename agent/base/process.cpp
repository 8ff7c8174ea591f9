#include "agent/base/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/inet_address.h"
#include "agent/base/system_info.h"
#include "platform/errors.h"
#include "platform/proc_table.h"

namespace win {

HandleInformation Handle::queryObjectInformation() const {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%d", pid_, fd_);
  char link[4096];
  ssize_t n = fd_ >= 0 ? ::readlink(path, link, sizeof link - 1) : -1;
  if (n < 0) {
    // The status as the system's NTSTATUS of an invalid handle.
    char text[64];
    std::snprintf(text, sizeof text, "NtQueryObject failed, retcode %d", -1073741816);
    throw sys::IOException::withText(text);
  }
  link[n] = '\0';
  HandleInformation info;
  info.objectName = link;
  if (link[0] == '/') {
    // A deleted file keeps its path with " (deleted)"; the kind is still a file.
    struct stat st;
    bool isDirectory = ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    info.typeName = isDirectory ? "Directory" : "File";
  } else if (std::strncmp(link, "socket:", 7) == 0) {
    info.typeName = "Socket";
  } else if (std::strncmp(link, "pipe:", 5) == 0) {
    info.typeName = "Pipe";
  } else if (std::strcmp(link, "anon_inode:[eventfd]") == 0) {
    info.typeName = "Event";
  } else if (std::strncmp(link, "anon_inode:", 11) == 0) {
    const char* kind = link + 11;
    std::string k(kind[0] == '[' ? kind + 1 : kind);
    if (!k.empty() && k.back() == ']') k.pop_back();
    info.typeName = k.c_str();
  } else {
    info.typeName = "Unnamed";
  }
  return info;
}

}  // namespace win

namespace sys {
namespace {

constexpr std::int64_t kEpochDifference100ns = 116444736000000000LL;  // 1601 -> 1970

int pidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// True when the pidfd reports the process's end.
bool pidfdEnded(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::int64_t ticksTo100ns(std::uint64_t ticks) { return platform::ticksToMicroseconds(ticks) * 10; }

[[noreturn]] void throwCode(platform::SystemError e, const char* source = nullptr) {
  throw IOException(e.code, e.sysErrno, source);
}

// Linux TCP states (1 established ... 11 closing) as the system's states.
std::uint32_t mapTcpState(unsigned linuxState) {
  static const std::uint32_t kMap[] = {0,
                                       TCP_ESTABLISHED,
                                       TCP_SYN_SENT,
                                       TCP_SYN_RCVD,
                                       TCP_FIN_WAIT1,
                                       TCP_FIN_WAIT2,
                                       TCP_TIME_WAIT,
                                       TCP_CLOSED,
                                       TCP_CLOSE_WAIT,
                                       TCP_LAST_ACK,
                                       TCP_LISTEN,
                                       TCP_CLOSING};
  return linuxState < sizeof kMap / sizeof kMap[0] ? kMap[linuxState]
                                                   : static_cast<std::uint32_t>(TCP_CLOSED);
}

// "0100007F:1F90": the address words as the kernel prints them (each 32-bit
// word in host order) and the port.
bool parseEndpoint(const char* text, bool v6, std::uint8_t* address, std::uint16_t& port) {
  int words = v6 ? 4 : 1;
  for (int w = 0; w < words; ++w) {
    char hex[9];
    std::memcpy(hex, text + 8 * w, 8);
    hex[8] = '\0';
    std::uint32_t word = static_cast<std::uint32_t>(std::strtoul(hex, nullptr, 16));
    std::memcpy(address + 4 * w, &word, 4);  // host order in memory = network bytes
  }
  const char* colon = text + 8 * words;
  if (*colon != ':') return false;
  port = htons(static_cast<std::uint16_t>(std::strtoul(colon + 1, nullptr, 16)));
  return true;
}

void readTcpTable(const std::string& path, bool v6, const std::set<unsigned long>& inodes, int pid,
                  List<TcpRow>& out) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return;
  char line[512];
  std::fgets(line, sizeof line, f);  // the heading
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %63s %63s %x %*s %*s %*s %*s %*s %lu", local, remote, &state,
                    &inode) != 4 ||
        inodes.count(inode) == 0) {
      continue;
    }
    TcpRow row;
    if (!parseEndpoint(local, v6, row.localAddress, row.localPort) ||
        !parseEndpoint(remote, v6, row.remoteAddress, row.remotePort)) {
      continue;
    }
    row.family = v6 ? AF_INET6 : AF_INET;
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (v6 && std::memcmp(row.localAddress, kMapped, 12) == 0 &&
        (std::memcmp(row.remoteAddress, kMapped, 12) == 0 ||
         std::all_of(row.remoteAddress, row.remoteAddress + 16,
                     [](std::uint8_t b) { return b == 0; }))) {
      // An IPv4-mapped connection is an IPv4 one.
      row.family = AF_INET;
      std::memmove(row.localAddress, row.localAddress + 12, 4);
      std::memset(row.localAddress + 4, 0, 12);
      std::memmove(row.remoteAddress, row.remoteAddress + 12, 4);
      std::memset(row.remoteAddress + 4, 0, 12);
    }
    row.state = mapTcpState(state);
    row.owningPid = static_cast<std::uint32_t>(pid);
    out.append(row);
  }
  std::fclose(f);
}

// /proc/<pid>/fd of a process; its path goes to `path`.
DIR* openDescriptorDirectory(int pid, char* path, std::size_t size) {
  std::snprintf(path, size, "/proc/%d/fd", pid);
  DIR* dir = ::opendir(path);
  if (dir == nullptr) {
    int err = errno;
    throw IOException(platform::codeFromErrno(err), err, nullptr);
  }
  return dir;
}

}  // namespace

Process::Process(Process&& other) noexcept
    : handle_(other.handle_),
      id_(other.id_),
      startTime_(other.startTime_),
      suspended_(other.suspended_),
      job_(std::move(other.job_)) {
  other.handle_ = -1;
  other.id_ = -1;
  other.suspended_ = platform::SuspendedProcess{};
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    id_ = other.id_;
    startTime_ = other.startTime_;
    suspended_ = other.suspended_;
    job_ = std::move(other.job_);
    other.handle_ = -1;
    other.id_ = -1;
    other.suspended_ = platform::SuspendedProcess{};
  }
  return *this;
}

Process Process::open(std::uint32_t pid) {
  Process p;
  p.handle_ = pidfdOpen(static_cast<int>(pid));
  if (p.handle_ < 0) {
    int err = errno;
    throw IOException(
        err == ESRCH ? platform::ERROR_INVALID_PARAMETER : platform::codeFromErrno(err), err,
        nullptr);
  }
  p.id_ = static_cast<int>(pid);
  p.startTime_ = getStartTime(pid);
  return p;
}

Process Process::current() { return open(static_cast<std::uint32_t>(getpid())); }

void Process::close() noexcept {
  if (suspended_.gate >= 0 || suspended_.report >= 0) platform::abandonProcess(suspended_);
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  job_.close();
}

std::uint32_t Process::getParentProcessId() const { return getParentProcessId(getId()); }

std::uint32_t Process::getParentProcessId(std::uint32_t pid) {
  if (::access("/proc/self/stat", R_OK) != 0) {
    int err = errno;
    throw IOException(platform::codeFromErrno(err), err, "CreateToolhelp32Snapshot");
  }
  platform::ProcStat st;
  return platform::readProcStat(static_cast<int>(pid), st) ? static_cast<std::uint32_t>(st.ppid)
                                                           : 0;
}

int Process::getExitCode() const {
  if (handle_ < 0 && !job_.isOpen()) throw IOException(platform::ERROR_INVALID_HANDLE);
  if (job_.isOpen()) {
    platform::JobStatus st;
    platform::SystemError e = job_.status(st);
    if (e.code != 0) throwCode(e);
    if (st.mainEnded) return st.exitCode;
    // A keeper that vanished without a record leaves the code unknown.
    return st.ended ? -1 : STILL_ACTIVE;
  }
  if (!pidfdEnded(handle_, 0)) return STILL_ACTIVE;
  throw IOException(platform::ERROR_NOT_SUPPORTED);
}

bool Process::waitFor(int milliseconds) const {
  if (job_.isOpen()) {
    platform::SystemError e = job_.wait(true, milliseconds);
    if (e.code == platform::WAIT_TIMEOUT) return false;
    if (e.code != 0) throwCode(e);
    return true;
  }
  if (handle_ < 0) throw IOException(platform::ERROR_INVALID_HANDLE);
  return pidfdEnded(handle_, milliseconds < 0 ? -1 : milliseconds);
}

void Process::resume() {
  if (suspended_.gate < 0) return;
  platform::SystemError e = platform::resumeProcess(suspended_);
  if (e.code != 0) throwCode(e);
}

void Process::terminate(int exitCode) {
  if (job_.isOpen()) {
    platform::SystemError e = job_.terminateMain(exitCode);
    if (e.code != 0) throwCode(e);
  } else if (handle_ >= 0) {
    if (syscall(SYS_pidfd_send_signal, handle_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      throwCode(platform::lastError());
    }
  } else {
    throw IOException(platform::ERROR_INVALID_HANDLE);
  }
  // A suspended process is let go as well: it must not wait at its gate.
  if (suspended_.gate >= 0) platform::abandonProcess(suspended_);
}

ProcessTimes Process::getTimes() const {
  ProcessTimes t;
  t.creationTime = startTime_;
  if (job_.isOpen()) {
    platform::JobStatus st;
    job_.status(st);
    if (st.mainEnded) {
      t.kernelTime = st.mainKernelUs * 10;
      t.userTime = st.mainUserUs * 10;
      return t;
    }
  }
  platform::ProcStat ps;
  if (id_ > 0 && platform::readProcStat(id_, ps)) {
    t.kernelTime = ticksTo100ns(ps.stime + ps.cstime);
    t.userTime = ticksTo100ns(ps.utime + ps.cutime);
  }
  return t;
}

std::int64_t Process::getStartTime(std::uint32_t pid) {
  std::uint64_t ticks = platform::processStartTicks(static_cast<int>(pid));
  // The boot time stays what it is while the system runs: read once.
  static const std::int64_t boot = platform::bootTime();
  if (ticks == 0 || boot == 0) return 0;
  return kEpochDifference100ns + boot * 10000000LL + ticksTo100ns(ticks);
}

Vector<win::Handle, ObjectArrayOperation<win::Handle>> Process::getHandles() const {
  enableDebugPrivilege();
  Vector<win::Handle, ObjectArrayOperation<win::Handle>> handles;
  char path[64];
  DIR* dir = openDescriptorDirectory(id_, path, sizeof path);
  int own = ::dirfd(dir);
  bool self = id_ == getpid();
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    if (self && fd == own) continue;  // the listing's own descriptor
    handles.add(win::Handle(id_, static_cast<int>(fd)));
  }
  ::closedir(dir);
  return handles;
}

List<TcpRow> Process::getTcpTable() const {
  // The process's sockets, by inode, then the rows of its network namespace.
  std::set<unsigned long> inodes;
  char path[64];
  DIR* dir = openDescriptorDirectory(id_, path, sizeof path);
  while (dirent* e = ::readdir(dir)) {
    char link[384], target[128];
    std::snprintf(link, sizeof link, "%s/%s", path, e->d_name);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(dir);
  List<TcpRow> rows;
  std::string base = "/proc/" + std::to_string(id_) + "/net/";
  readTcpTable(base + "tcp", false, inodes, id_, rows);
  if (net::stackState().ipv6Available) readTcpTable(base + "tcp6", true, inodes, id_, rows);
  return rows;
}

ProcessList::ProcessList() {
  std::vector<int> ids;
  if (!platform::listProcessIds(ids)) {
    int err = errno;
    throw IOException(platform::codeFromErrno(err), err, nullptr);
  }
  ids_.resize(ids.size() + 1);
  for (int id : ids) ids_.add(static_cast<std::uint32_t>(id));
}

std::uint32_t ProcessList::at(std::size_t i) const {
  if (i >= ids_.count()) throw OutOfBoundsException(i, ids_.count());
  return ids_.at(i);
}

}  // namespace sys
