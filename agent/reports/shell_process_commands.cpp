// The shell's commands on the agent process itself: its descriptors by kind,
// its TCP connections, its descriptor count, its memory and a summary of
// system and process figures, read from /proc (and sysinfo). Linux has no
// counterpart of some Windows figures: those counters stay 0, a connection's
// creation time is not known (zeros), and only IPv4 connections (IPv4-mapped
// ones included, and listeners on the IPv6 any-address as 0.0.0.0) are
// listed, in the dotted form the output has.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/process.h"
#include "agent/reports/shell_commands.h"

namespace rep::shell {
namespace {

const char* const kTcpStateNames[] = {
    "????",
    "TCP_STATE_CLOSED",
    "TCP_STATE_LISTEN",
    "TCP_STATE_SYN_SENT",
    "TCP_STATE_SYN_RCVD",
    "TCP_STATE_ESTAB",
    "TCP_STATE_FIN_WAIT1",
    "TCP_STATE_FIN_WAIT2",
    "TCP_STATE_CLOSE_WAIT",
    "TCP_STATE_CLOSING",
    "TCP_STATE_LAST_ACK",
    "TCP_STATE_TIME_WAIT",
    "TCP_STATE_DELETE_TCB",
};

// The counters of the handle listing, with the kind names that count in them.
enum Counter {
  kFile,
  kDirectory,
  kThread,
  kAlpc,
  kWindowStation,
  kMutant,
  kEvent,
  kSemaphore,
  kSection,
  kIoCompletion,
  kJob,
  kProcess,
  kTpWorkerFactory,
  kTimer,
  kKey,
  kKeyedEvent,
  kUnknown,
  kCounterCount
};

const std::map<std::string, Counter>& counterOfType() {
  static const std::map<std::string, Counter> kTypes = {
      {"File", kFile},
      {"Directory", kDirectory},
      {"Thread", kThread},
      {"ALPC Port", kAlpc},
      {"WindowStation", kWindowStation},
      {"Mutant", kMutant},
      {"Event", kEvent},
      {"Semaphore", kSemaphore},
      {"Section", kSection},
      {"IoCompletion", kIoCompletion},
      {"Job", kJob},
      {"Process", kProcess},
      {"TpWorkerFactory", kTpWorkerFactory},
      {"Timer", kTimer},
      {"Key", kKey},
      {"KeyedEvent", kKeyedEvent},
  };
  return kTypes;
}

[[noreturn]] void throwQueryFailure(const char* source) {
  const int err = errno != 0 ? errno : EIO;
  throw sys::IOException(platform::codeFromErrno(err), err, source);
}

// "Key:   value kB" lines of a /proc file, the values in their own unit.
std::map<std::string, long long> readKeyValues(const char* path, const char* source) {
  std::ifstream in(path);
  if (!in) throwQueryFailure(source);
  std::map<std::string, long long> values;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    values[line.substr(0, colon)] = std::strtoll(line.c_str() + colon + 1, nullptr, 10);
  }
  return values;
}

// The connections in the short or the detailed form; their number.
int listTcp(ShellOutput& out, bool detailed) {
  const List<sys::TcpRow> rows = sys::Process::current().getTcpTable();
  int listed = 0;
  static const std::uint8_t kAny[16] = {};
  for (const sys::TcpRow& row : rows) {
    // A listener on the IPv6 any-address takes IPv4 links too: 0.0.0.0.
    const bool anyV6 = row.family == AF_INET6 && std::memcmp(row.localAddress, kAny, 16) == 0 &&
                       std::memcmp(row.remoteAddress, kAny, 16) == 0;
    if (row.family != AF_INET && !anyV6) continue;
    ++listed;
    const char* state = kTcpStateNames[row.state < 13 ? row.state : 0];
    const std::uint8_t* l = row.localAddress;
    const std::uint8_t* r = row.remoteAddress;
    // The creation time is not known on Linux: its fields are 0.
    if (detailed) out.print("%#x Socket: ", listed);
    out.print(
        "State=%s; Local=%d.%d.%d.%d:%d; Remote=%d.%d.%d.%d:%d; Created: %d/%d/%d:%d%d:%d.%d\n",
        state, l[0], l[1], l[2], l[3], ntohs(row.localPort), r[0], r[1], r[2], r[3],
        ntohs(row.remotePort), 0, 0, 0, 0, 0, 0, 0);
  }
  return listed;
}

void listHandles(ShellOutput& out) {
  int counters[kCounterCount] = {};
  const auto handles = sys::Process::current().getHandles();
  for (std::size_t i = 0; i < handles.count(); ++i) {
    const win::Handle& handle = handles.at(i);
    win::HandleInformation info;
    bool known = true;
    try {
      info = handle.queryObjectInformation();
    } catch (sys::IOException&) {
      known = false;
    }
    if (!known) {
      ++counters[kUnknown];
      out.print("%#x : (did not get name)\n", handle.fd());
      continue;
    }
    const auto at = counterOfType().find(info.typeName.c_str());
    ++counters[at != counterOfType().end() ? at->second : kUnknown];
    out.print("%#x %s: %s\n", handle.fd(), info.typeName.c_str(), info.objectName.c_str());
  }
  const int sockets = listTcp(out, true);
  const int* c = counters;
  out.print(
      "File=%d; Socket=%d; Directory=%d; Symlink=%d; Pipe=%d; Block=%d; Char=%d; Unknown=%d; "
      "Job=%d; Process=%d; Thread=%d; Event=%d; Section=%d; Key=%d; ALPC=%d; Semaphore=%d; "
      "Mutant=%d; Timer=%d; IOCompletion=%d; TpWorkerFactory=%d; WindowStation=%d;",
      c[kFile], sockets, c[kDirectory], 0, 0, 0, 0, c[kUnknown], c[kJob], c[kProcess], c[kThread],
      c[kEvent], c[kSection], c[kKey], c[kAlpc], c[kSemaphore], c[kMutant], c[kTimer],
      c[kIoCompletion], c[kTpWorkerFactory], c[kWindowStation]);
}

// A time in 100-ns units since 1601 as UTC calendar fields.
void printTime(ShellOutput& out, const char* label, std::int64_t units) {
  constexpr std::int64_t kSeconds1601To1970 = 11644473600LL;
  const std::int64_t milliseconds = units / 10000;
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000 - kSeconds1601To1970);
  std::tm tm{};
  if (::gmtime_r(&seconds, &tm) == nullptr) throwQueryFailure("GetProcessTimes");
  out.print("%s=%.2d.%.2d %.2d:%.2d:%.2d.%d;", label, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
            tm.tm_min, tm.tm_sec, static_cast<int>(milliseconds % 1000));
}

int countProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throwQueryFailure("GetPerformanceInfo");
  int count = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

void getHandles(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_handles");
  listHandles(out);
}

void getTcpHandles(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_get_tcp_handles");
  listTcp(out, arguments != nullptr);
}

void getHandleCount(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_get_handle_count");
  if (arguments != nullptr && upper(arguments->c_str()).find("ALL") != std::string::npos) {
    out.print("num=%d", static_cast<int>(sys::Process::current().getHandles().count()));
    return;
  }
  listHandles(out);
}

void getMemory(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_get_memory");
  auto status = readKeyValues("/proc/self/status", "GetProcessMemoryInfo");
  const long long kb = 1024;
  if (arguments == nullptr) {
    out.print("size=%lld", status["VmRSS"] * kb);
    return;
  }
  long long faults = 0;
  if (std::FILE* f = std::fopen("/proc/self/stat", "re")) {
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // Fields after the command's closing parenthesis: state, ppid, pgrp,
    // session, tty, tpgid, flags, minflt, cminflt, majflt.
    const char* p = std::strrchr(text, ')');
    long long minor = 0, major = 0;
    if (p == nullptr ||
        std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %lld %*u %lld", &minor, &major) != 2) {
      throwQueryFailure("GetProcessMemoryInfo");
    }
    faults = minor + major;
  } else {
    throwQueryFailure("GetProcessMemoryInfo");
  }
  // The page file's part is the swapped-out memory; Linux keeps no peak of it.
  out.print("size=%lld; peaksize=%lld; swapsize=%lld; swappeaksize=%lld; pagefault=%lld;",
            status["VmRSS"] * kb, status["VmHWM"] * kb, status["VmSwap"] * kb,
            status["VmSwap"] * kb, faults);
}

void getPerfInfo(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_perf_info");
  struct sysinfo system {};
  if (::sysinfo(&system) != 0) throwQueryFailure("GetPerformanceInfo");
  auto memory = readKeyValues("/proc/meminfo", "GetPerformanceInfo");
  long long handles = 0;
  if (std::FILE* f = std::fopen("/proc/sys/fs/file-nr", "re")) {
    if (std::fscanf(f, "%lld", &handles) != 1) handles = 0;
    std::fclose(f);
  }
  const long long physical = static_cast<long long>(system.totalram) * system.mem_unit / 1024;
  out.print(
      "System Informations:\nHandleCount=%lld; ProcessCount=%d; ThreadCount=%d; "
      "PhysicalMem=%lldKB; PhysicalMemAvailable=%lldKB; SystemCache=%lldKB;\n",
      handles, countProcesses(), static_cast<int>(system.procs), physical, memory["MemAvailable"],
      memory["Cached"]);

  auto io = readKeyValues("/proc/self/io", "GetProcessIoCounters");
  out.print(
      "Process IO Informations:\nReadIO=%lld; WriteIO=%lld; OtherIO=%lld; ReadTransfer=%lld; "
      "WriteTransfer=%lld; Othertransfer=%lld;\n",
      io["syscr"], io["syscw"], 0LL, io["rchar"], io["wchar"], 0LL);

  const sys::ProcessTimes times = sys::Process::current().getTimes();
  out.write("Process Time Informations:\n");
  printTime(out, "Created", times.creationTime);
  out.write(" ");
  printTime(out, "User", times.userTime);
  out.write(" ");
  printTime(out, "Kernel", times.kernelTime);
  out.write("\n");
}

}  // namespace rep::shell
