#include "agent/base/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/principal.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "platform/thread_identity.h"

namespace sys {
namespace {

bool readLine(const std::string& path, std::string& out) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, out));
}

// The numbers of a CPU list such as "0-3,8,10-11".
std::set<int> parseCpuList(const std::string& text) {
  std::set<int> cpus;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    long first = std::strtol(p, &end, 10);
    if (end == p) break;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      p = end;
    }
    for (long c = first; c <= last && c - first < 65536; ++c) cpus.insert(static_cast<int>(c));
    if (*p == ',') ++p;
  }
  return cpus;
}

tstring osPrettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return tstring(value.c_str());
  }
  return tstring("Linux");
}

// Cores online, from the topology in sysfs (about two files a CPU).
int countProcessorCores() {
  std::string online;
  std::set<int> cpus;
  if (readLine("/sys/devices/system/cpu/online", online)) cpus = parseCpuList(online);
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu : cpus) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::string package, core;
    if (!readLine(base + "physical_package_id", package) || !readLine(base + "core_id", core)) {
      cores.clear();
      break;
    }
    cores.emplace(package, core);
  }
  if (!cores.empty()) return static_cast<int>(cores.size());
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int getProcessorCount() {
  // Read once: every keep-alive answer carries it, and re-reading sysfs there
  // cost more than the rest of the answer, growing with the host's CPUs.
  static const int count = countProcessorCores();
  return count;
}

tstring getSystemProperty(int property) {
  utsname u;
  if (uname(&u) != 0) throw IOException(platform::lastError().code, errno, nullptr);
  char text[128];
  switch (property) {
    case 1:
      return tstring("Linux");
    case 2: {
      int count = getProcessorCount();
      std::string machine(u.machine);
      if (machine == "x86_64") {
        std::snprintf(text, sizeof text, "x86/%d/64", count);
      } else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) {
        std::snprintf(text, sizeof text, "i86/%d/%c86", count, machine[1]);
      } else {
        std::snprintf(text, sizeof text, "i86/%d/???", count);
      }
      return tstring(text);
    }
    case 3:
    case 8:
      return tstring(u.release);
    case 4:
    case 5: {
      platform::Account account;
      uid_t uid = platform::threadIdentity().uid;
      if (!platform::findAccount(uid, account)) return tstring(std::to_string(uid).c_str());
      return tstring(account.name.c_str());
    }
    case 6: {
      char dir[4096];
      if (getcwd(dir, sizeof dir) == nullptr) {
        int err = errno;
        throw IOException(platform::codeFromErrno(err), err, nullptr);
      }
      return tstring(dir);
    }
    case 7:
      return osPrettyName();
    default:
      return tstring("???");
  }
}

std::string programPath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return "jxagent";
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string programDirectory() {
  const std::string path = programPath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::int64_t currentTimeMillis() { return installedClock().millisSince1601(); }

bool enableDebugPrivilege() {
  if (geteuid() == 0) return true;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "CapEff:") != 0) continue;
    unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps & (1ull << 19)) != 0;  // CAP_SYS_PTRACE
  }
  return false;
}

}  // namespace sys
