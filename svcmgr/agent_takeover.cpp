#include "svcmgr/agent_takeover.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "agent/base/agent_command_line.h"
#include "agent/base/clock.h"
#include "agent/base/process.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "svcmgr/agent_listeners.h"
#include "svcmgr/instance_lock.h"
#include "svcmgr/process_control.h"

namespace svcmgr {
namespace {

// The most a records file may hold: an entry's line is short, and the
// entries are few.
constexpr std::size_t kRecordsMax = 1024 * 1024;
// What the kernel appends to a program's path once its file was replaced
// (an upgrade installs each program as a new file).
constexpr char kDeletedSuffix[] = " (deleted)";

bool decimal(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::string hexText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool fromHex(const std::string& text, std::string& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (const char c : {text[i], text[i + 1]}) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      value = value * 16 + d;
    }
    out.push_back(static_cast<char>(value));
  }
  return true;
}

std::string linkText(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buffer
             ? std::string(buffer, static_cast<std::size_t>(n))
             : std::string();
}

// The records as the file holds them: only a regular file of the manager's
// user with one name, opened without following a link; empty when there is
// none or it is not such a file.
std::string readRecords(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string();
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_nlink == 1 && static_cast<std::size_t>(st.st_size) <= kRecordsMax) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return text;
}

// The user an entry's agent runs as: its LOGON user, else the manager's.
bool agentUid(const SvcProcessEntry& e, uid_t& uid) {
  if (e.logonUser.empty()) {
    uid = ::geteuid();
    return true;
  }
  passwd pw{}, *found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(e.logonUser.c_str(), &pw, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return false;
  }
  uid = pw.pw_uid;
  return true;
}

// Whether every uid of the process (real, effective, saved, file system)
// is `uid`, as /proc/<pid>/status shows them.
bool runsAs(int pid, uid_t uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::size_t at = 4;
    int ids = 0;
    for (; ids < 4; ++ids) {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string::npos) return false;
      const std::size_t end = line.find_first_of(" \t", at);
      std::uint64_t value = 0;
      if (!decimal(line.substr(at, end == std::string::npos ? end : end - at), UINT32_MAX, value) ||
          value != uid) {
        return false;
      }
      at = end;
    }
    return true;
  }
  return false;
}

// The ini file the agent process reads: its command line, as the agent reads
// it, against its working directory.
std::string iniOfProcess(int pid, const std::string& program) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream in(base + "/cmdline", std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > 65536) return std::string();
  }
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\0', at);
    arguments.push_back(text.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const std::string cwd = linkText(base + "/cwd");
  if (arguments.empty() || cwd.empty()) return std::string();
  return jx7::agentIniPath(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                           program, cwd);
}

std::string signalName(int signo) { return signo == SIGKILL ? "SIGKILL" : "SIGTERM"; }

std::string joined(const std::vector<std::string>& places) {
  std::string text;
  for (const std::string& p : places) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// Why the kernel would not hand the descriptors over, for the line.
std::string refusalText(int refused) {
  std::string text = platform::describeErrno(refused);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
  int value = -1;
  text += "; another process's descriptors are taken with ptrace access to it";
  if (scope >> value)
    text += ", which kernel.yama.ptrace_scope=" + std::to_string(value) + " rules";
  return text;
}

// Makes the left agent `pid` the entry's run and ends it: its listening
// sockets held first. False when it is gone (or its pid names another
// process now).
bool takeOver(Manager& m, SvcProcessEntry& e, const AgentProgram& program, int pid,
              std::int64_t startTime, bool recorded) {
  int pidfd = -1;
  if (platform::openProcessHandle(pid, pidfd) != 0) return false;
  if (sys::Process::getStartTime(static_cast<std::uint32_t>(pid)) != startTime) {
    ::close(pidfd);
    return false;
  }
  e.agent = true;
  e.agentIni = program.ini;
  int refused = 0;
  const std::vector<std::string> places = TakeListenersFrom(e, pid, pidfd, refused);
  e.pid = pid;
  e.pidfd = pidfd;
  e.creationTime = startTime;
  e.takenOver = true;
  e.stopRequested = false;
  e.killedByManager = false;
  e.endSignal = 0;
  e.secondName.clear();
  e.startTime = sys::installedClock().localTime();
  // An earlier release's agent shuts its listening sockets down when it
  // ends by a signal it catches: SIGKILL leaves the sockets as they are.
  const int signo = recorded ? SIGTERM : SIGKILL;
  e.killTick =
      recorded ? std::max<std::int64_t>(1, sys::installedClock().monotonicMillis() + m.stopWaitMs)
               : 0;
  const std::string id = std::to_string(pid);
  if (refused != 0) {
    m.reportMsg(kNotTakenMessage, inserts({e.name, id, refusalText(refused), signalName(signo)}),
                Priority::kWarning);
  } else {
    m.reportMsg(kTakenOverMessage,
                inserts({e.name, id, places.empty() ? std::string("none") : joined(places),
                         signalName(signo)}),
                Priority::kInfo);
  }
  platform::signalProcess(pidfd, signo);
  return true;
}

struct Candidate {
  SvcProcessEntry* entry;
  AgentProgram program;
  uid_t uid;
};

}  // namespace

std::string AgentRecordsText(const std::string& ini, const std::vector<AgentRecord>& records) {
  std::string text = std::string(kAgentRecordsHeader) + "\n" + ini + "\n";
  for (const AgentRecord& r : records) {
    text +=
        std::to_string(r.pid) + " " + std::to_string(r.startTime) + " " + hexText(r.name) + "\n";
  }
  return text;
}

bool ParseAgentRecords(const std::string& text, std::string& ini,
                       std::vector<AgentRecord>& records) {
  records.clear();
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // every line ends
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2 || lines[0] != kAgentRecordsHeader || lines[1].empty() ||
      lines[1][0] != '/') {
    return false;
  }
  ini = lines[1];
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) return false;
    std::uint64_t pid = 0, start = 0;
    AgentRecord r;
    if (!decimal(line.substr(0, first), INT_MAX, pid) || pid == 0 ||
        !decimal(line.substr(first + 1, second - first - 1), INT64_MAX, start) || start == 0 ||
        !fromHex(line.substr(second + 1), r.name) || r.name.size() > kNameMax) {
      return false;
    }
    r.pid = static_cast<int>(pid);
    r.startTime = static_cast<std::int64_t>(start);
    records.push_back(std::move(r));
  }
  return true;
}

void RecordAgents(Manager& m) {
  if (m.agentRecordsPath.empty()) return;
  std::vector<AgentRecord> records;
  for (const auto& p : m.list.entries) {
    const SvcProcessEntry& e = *p;
    if (e.agent && e.running()) records.push_back({e.pid, e.creationTime, e.name});
  }
  const std::string text = AgentRecordsText(CanonicalIniPath(m.iniPath), records);
  if (text == m.agentRecords) return;
  if (records.empty()) {
    // No agent runs: nothing to take over, no file beside the lock.
    RemoveAgentRecords(m);
    m.agentRecords = text;
    return;
  }
  const int rc =
      platform::rewriteFile(m.agentRecordsPath.c_str(), text.data(), text.size(), 0600,
                            platform::ExistingMode::kSet, platform::Durability::kVolatile);
  if (rc != 0) {
    m.logText("The records of the agents " + m.agentRecordsPath +
              " could not be written: " + platform::describe(rc));
    return;
  }
  m.agentRecords = text;
}

void RemoveAgentRecords(Manager& m) {
  if (m.agentRecordsPath.empty()) return;
  if (::unlink(m.agentRecordsPath.c_str()) != 0 && errno != ENOENT) {
    m.logText("The records of the agents " + m.agentRecordsPath +
              " could not be removed: " + platform::describeErrno(errno));
  }
  m.agentRecords.clear();
}

void TakeOverLeftAgents(Manager& m) {
  std::set<int> known;  // processes of this run already
  std::vector<Candidate> candidates;
  for (const auto& p : m.list.entries) {
    SvcProcessEntry& e = *p;
    if (e.running()) {
      known.insert(e.pid);
      continue;
    }
    if (e.deleted()) continue;
    Candidate c{&e, AgentProgramOf(e), 0};
    if (c.program.agent && agentUid(e, c.uid)) candidates.push_back(std::move(c));
  }
  const auto candidateNamed = [&](const std::string& name) -> Candidate* {
    for (Candidate& c : candidates) {
      if (c.entry->name == name) return &c;
    }
    return nullptr;
  };

  // The agents this manager's ini file recorded.
  std::string ini;
  std::vector<AgentRecord> records;
  const std::string text = m.agentRecordsPath.empty() ? "" : readRecords(m.agentRecordsPath);
  if (!text.empty() &&
      (!ParseAgentRecords(text, ini, records) || ini != CanonicalIniPath(m.iniPath))) {
    m.logText("The records of the agents " + m.agentRecordsPath +
              " are not this run's: they are passed over.");
    records.clear();
  }
  for (const AgentRecord& r : records) {
    if (known.count(r.pid) != 0 ||
        sys::Process::getStartTime(static_cast<std::uint32_t>(r.pid)) != r.startTime) {
      continue;  // re-attached by the restart state, or gone
    }
    Candidate* c = candidateNamed(r.name);
    if (c != nullptr && !c->entry->running()) {
      if (takeOver(m, *c->entry, c->program, r.pid, r.startTime, true)) known.insert(r.pid);
      continue;
    }
    // Of no agent entry now: no agent of this ini file is left unmanaged.
    int pidfd = -1;
    if (platform::openProcessHandle(r.pid, pidfd) != 0) continue;
    if (sys::Process::getStartTime(static_cast<std::uint32_t>(r.pid)) == r.startTime) {
      platform::signalProcess(pidfd, SIGTERM);
      m.reportMsg(kLeftAgentEndedMessage, inserts({std::to_string(r.pid), r.name, "SIGTERM"}),
                  Priority::kWarning);
      known.insert(r.pid);
    }
    ::close(pidfd);
  }

  // Agents left without a record (a manager of an earlier release): a
  // process of the entry's program, as its user, reading its ini file.
  bool waiting = false;
  for (const Candidate& c : candidates) waiting = waiting || !c.entry->running();
  if (!waiting) return;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const std::size_t suffix = std::strlen(kDeletedSuffix);
  while (const dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long number = std::strtol(d->d_name, &end, 10);
    if (number <= 0 || *end != '\0' || number == ::getpid() || known.count(number) != 0) continue;
    const int pid = static_cast<int>(number);
    const std::int64_t start = sys::Process::getStartTime(static_cast<std::uint32_t>(pid));
    std::string exe = linkText(std::string("/proc/") + d->d_name + "/exe");
    if (exe.size() > suffix && exe.compare(exe.size() - suffix, suffix, kDeletedSuffix) == 0) {
      exe.resize(exe.size() - suffix);
    }
    if (exe.empty() || start == 0) continue;
    for (Candidate& c : candidates) {
      if (c.entry->running() || c.program.program != exe || !runsAs(pid, c.uid) ||
          iniOfProcess(pid, c.program.program) != c.program.ini) {
        continue;
      }
      if (takeOver(m, *c.entry, c.program, pid, start, false)) known.insert(pid);
      break;
    }
  }
  ::closedir(proc);
}

void KillOverdueAgents(Manager& m, std::int64_t nowTick) {
  for (const auto& p : m.list.entries) {
    SvcProcessEntry& e = *p;
    if (!e.takenOver || e.killTick == 0 || nowTick < e.killTick) continue;
    e.killTick = 0;
    if (!e.running()) continue;
    platform::signalProcess(e.pidfd, SIGKILL);
    m.reportMsg(kTakeoverKilledMessage,
                inserts({e.name, std::to_string(e.pid), std::to_string(m.stopWaitMs / 1000)}),
                Priority::kWarning);
  }
}

bool FinishTakeover(Manager& m, SvcProcessEntry& e) {
  e.takenOver = false;
  e.killTick = 0;
  ListenAgain(m, e);
  if (e.stopRequested) return false;
  m.reportMsg(kTakeoverDoneMessage, inserts({e.name, std::to_string(e.pid)}), Priority::kInfo);
  return true;
}

}  // namespace svcmgr
