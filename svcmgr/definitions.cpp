#include "svcmgr/definitions.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "agent/base/clock.h"
#include "agent/base/process.h"
#include "jxcore.h"
#include "platform/files.h"
#include "platform/logon.h"
#include "platform/spawn.h"

namespace svcmgr {
namespace {

constexpr std::size_t kDefinitionLineMax = 7167;
constexpr std::size_t kLoggedLineMax = 511;
constexpr int kRestartStateDelayMs = 2000;

bool startsWithKeyword(const std::string& line, const char* keyword) {
  return strncasecmp(line.c_str(), keyword, strlen(keyword)) == 0;
}

// The text of a refused line for the log: a LOGON option's values left out.
std::string loggedLine(const std::string& line) {
  std::string text = line.substr(0, kLoggedLineMax);
  for (std::size_t i = 0; i + 7 <= text.size(); ++i) {
    if (strncasecmp(text.c_str() + i, "LOGON=(", 7) == 0) {
      text.resize(i + 7);
      text += "???";
      break;
    }
  }
  return text;
}

// Where a line comes from, for the lines that name it.
struct LineSource {
  const char* what;  // "definition file", "start list"
  const std::string& path;
};

// A line the manager does not act on: 22009, and a warning that names the
// file, the line and why.
void refuseLine(const Manager& m, const LineSource& source, int number, const std::string& line,
                const std::string& why) {
  m.logMsg(22009, inserts({std::to_string(number), loggedLine(line)}));
  m.reportText(std::string("The ") + source.what + " " + source.path + " line " +
                   std::to_string(number) + " is skipped: " + why + ": " + loggedLine(line),
               Priority::kWarning);
}

// Reads a file's lines: numbered from 1, without their CR LF, up to a NUL;
// empty lines and comments ("!") are skipped, over-long ones refused
// (22009). False when the file cannot be read (Manager::fileNotOpened with
// `what`).
bool readDefinitionLines(Manager& m, const std::string& path, const char* what, bool unicode,
                         bool refuseLong,
                         const std::function<void(int, const std::string&)>& onLine) {
  std::string text;
  if (int err = 0; !ReadRunFile(path, text, err)) {
    m.fileNotOpened(what, path, err);
    return false;
  }
  if (unicode && text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
      static_cast<unsigned char>(text[1]) == 0xFE) {
    text = utf16leToUtf8(text.substr(2));
  }
  int number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    std::size_t end = lf == std::string::npos ? text.size() : lf;
    std::string line = text.substr(at, end - at);
    at = lf == std::string::npos ? text.size() : lf + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    if (line.empty() || line[0] == '!') continue;
    if (line.size() > kDefinitionLineMax) {
      if (refuseLong) {
        refuseLine(m, {what, path}, number, line,
                   "it is longer than " + std::to_string(kDefinitionLineMax) + " characters");
      }
      continue;
    }
    onLine(number, line);
  }
  return true;
}

std::string trimTrailingBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string unescapeOption(std::string text) {
  replaceAll(text, "&comma;", ",");
  replaceAll(text, "&lp;", "(");
  replaceAll(text, "&rp;", ")");
  return text;
}

std::string escapeOption(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',')
      out += "&comma;";
    else if (c == '(')
      out += "&lp;";
    else if (c == ')')
      out += "&rp;";
    else
      out.push_back(c);
  }
  return out;
}

// The value behind a marker up to the next ';' or the end; false without the marker.
bool optionValue(const std::string& options, const char* marker, std::string& value) {
  std::size_t at = options.find(marker);
  if (at == std::string::npos) return false;
  at += strlen(marker);
  std::size_t end = options.find(';', at);
  value = options.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

// Fields of a parenthesised option: up to `count` texts, each ended by ','
// and the last by ')'. False when a separator is missing.
bool optionFields(const std::string& options, std::size_t at, std::string* fields, int count) {
  for (int i = 0; i < count; ++i) {
    char stop = i + 1 == count ? ')' : ',';
    std::size_t end = options.find(stop, at);
    if (end == std::string::npos) return false;
    fields[i] = options.substr(at, end - at);
    at = end + 1;
  }
  return true;
}

// A LOGON password as stored: the DES text form deciphered, else as written.
std::string logonPassword(const std::string& written) {
  std::vector<char> plain(written.size() + 17, '\0');
  std::string out = ZUSTRNG_DeVorel(plain.data(), written.c_str()) == 0 ? plain.data() : written;
  platform::wipe(plain.data(), plain.size());
  return out;
}

// Parses a DEFINE line into an entry; false (22009 or 22003 logged) when the
// line is refused.
bool parseDefine(const Manager& m, const LineSource& source, int number, const std::string& line,
                 SvcProcessEntry& e) {
  const std::string rest = line.substr(7);
  std::size_t semi = rest.find(';');
  if (semi == std::string::npos) {
    m.logMsg(22003, inserts({"DEFINE", std::to_string(number)}));
    m.reportText(std::string("The ") + source.what + " " + source.path + " line " +
                     std::to_string(number) +
                     " is skipped: it has no ';' after the name: " + loggedLine(line),
                 Priority::kWarning);
    return false;
  }
  e.name = rest.substr(0, semi);
  std::size_t at = semi + 1;
  std::size_t cmdEnd = at;
  bool quoted = false;
  while (cmdEnd < rest.size() && (quoted || rest[cmdEnd] != ';')) {
    if (rest[cmdEnd] == '"') quoted = !quoted;
    ++cmdEnd;
  }
  std::string command = rest.substr(at, cmdEnd - at);
  std::string directory, options;
  if (cmdEnd < rest.size()) {
    std::size_t dirEnd = rest.find(';', cmdEnd + 1);
    directory = rest.substr(cmdEnd + 1,
                            dirEnd == std::string::npos ? std::string::npos : dirEnd - cmdEnd - 1);
    if (dirEnd != std::string::npos) options = rest.substr(dirEnd);
  }

  optionValue(options, ";INI=", e.iniFile);
  optionValue(options, ";WINTITLE=", e.windowTitlePattern);
  std::size_t logon = options.find(";LOGON=(");
  if (logon != std::string::npos) {
    std::string fields[3];
    if (!optionFields(options, logon + 8, fields, 3)) {
      refuseLine(m, source, number, line, "its LOGON option lacks a ',' or its ')'");
      return false;
    }
    e.logonUser = fields[0];
    e.logonPassword = logonPassword(fields[1]);
    platform::wipe(fields[1]);
    e.logonDomain = fields[2];
  }
  for (int n = 1;; ++n) {
    std::string marker = ";START" + std::to_string(n) + "=(";
    std::size_t start = options.find(marker);
    if (start == std::string::npos) break;
    std::string fields[2];
    if (!optionFields(options, start + marker.size(), fields, 2)) {
      refuseLine(m, source, number, line,
                 "its START" + std::to_string(n) + " option lacks its ',' or its ')'");
      return false;
    }
    SvcStartVariant v{unescapeOption(fields[0]), unescapeOption(fields[1])};
    ExpandVariables(v.variantCommand, m);
    if (v.variantName.size() > kVariantNameMax || v.variantCommand.size() > kVariantCommandMax) {
      refuseLine(m, source, number, line,
                 "its START" + std::to_string(n) + " option is longer than a variant may be");
      return false;
    }
    e.startVariants.push_back(std::move(v));
  }

  if (ExpandVariables(command, m)) e.flags |= kCommandSubstituted;
  for (char& c : command) {
    if (c == '\t') c = ';';
  }
  if (ExpandVariables(directory, m)) e.flags |= kDirectorySubstituted;
  if (directory.size() > 1 && (directory.back() == '\\' || directory.back() == '/')) {
    directory.pop_back();
  }
  e.commandLine = std::move(command);
  e.workingDirectory = std::move(directory);

  struct Limit {
    const std::string& text;
    std::size_t max;
    const char* what;
  };
  const Limit limits[] = {
      {e.name, kNameMax, "name"},
      {e.commandLine, kCommandLineMax, "command line"},
      {e.workingDirectory, kDirectoryMax, "working directory"},
      {e.iniFile, kIniFileMax, "INI option"},
      {e.logonUser, kLogonUserMax, "LOGON user"},
      {e.logonPassword, kLogonPasswordMax, "LOGON password"},
      {e.logonDomain, kLogonDomainMax, "LOGON domain"},
      {e.windowTitlePattern, kWindowTitleMax, "WINTITLE option"},
  };
  for (const Limit& l : limits) {
    if (l.text.size() > l.max) {
      refuseLine(m, source, number, line,
                 std::string("its ") + l.what + " is longer than " + std::to_string(l.max) +
                     " characters");
      return false;
    }
  }
  return true;
}

// The DES text form is obfuscation only: LOGON passwords in a file others
// may read are worth a line in the log.
void warnIfReadable(const Manager& m, const std::string& path) {
  bool logons = false;
  for (const auto& e : m.list.entries) logons |= !e->logonUser.empty();
  struct stat st;
  if (logons && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 044) != 0) {
    m.logText("The definition file " + path +
              " holds LOGON passwords and others may read it: its DES text form protects "
              "nothing (chmod 600).");
  }
}

std::int64_t definitionsNowTick() {
  std::int64_t now = sys::installedClock().monotonicMillis();
  return now > 0 ? now : 1;
}

void planStart(const Manager& m, SvcProcessEntry& e, int seconds, std::int64_t delayMs) {
  e.startTick = definitionsNowTick() + delayMs;
  if (e.startTick <= 0) e.startTick = 1;
  m.logMsg(22035, inserts({e.name, std::to_string(seconds)}));
}

// "YYYYMMDDhhmmss" into a time; false for anything else.
bool parseDefinitionStamp(const std::string& text, SystemTime& out) {
  if (text.size() != 14) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    return static_cast<std::uint16_t>(std::stoi(text.substr(at, n)));
  };
  out = SystemTime{};
  out.year = num(0, 4);
  out.month = num(4, 2);
  out.day = num(6, 2);
  out.hour = num(8, 2);
  out.minute = num(10, 2);
  out.second = num(12, 2);
  return true;
}

void attachOrPlan(const Manager& m, SvcProcessEntry& e, const std::string& fields) {
  // pid;creation;window;start;second name
  std::vector<std::string> f;
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t semi = fields.find(';', at);
    if (semi == std::string::npos) break;
    f.push_back(fields.substr(at, semi - at));
    at = semi + 1;
  }
  f.push_back(fields.substr(at));
  bool attached = false;
  if (f.size() == 5 && !e.running()) {
    char* end = nullptr;
    long pid = strtol(f[0].c_str(), &end, 10);
    std::int64_t creation = strtoll(f[1].c_str(), nullptr, 10);
    int pidfd = -1;
    if (pid > 0 && *end == '\0' && creation != 0 &&
        platform::openProcessHandle(static_cast<int>(pid), pidfd) == 0) {
      if (sys::Process::getStartTime(static_cast<std::uint32_t>(pid)) == creation) {
        attached = true;
        e.pid = static_cast<int>(pid);
        e.pidfd = pidfd;
        e.creationTime = creation;
        e.killedByManager = false;
        e.window = strtoll(f[2].c_str(), nullptr, 10);
        parseDefinitionStamp(f[3], e.startTime);
        if (!f[4].empty() && f[4].size() <= kNameMax) e.secondName = f[4];
        m.logMsg(22048, inserts({e.name, std::to_string(pid)}));
      } else {
        ::close(pidfd);
      }
    }
  }
  if (!attached && !e.running()) planStart(m, e, kRestartStateDelayMs / 1000, kRestartStateDelayMs);
}

// Removes every "*_old" file of the executable's directory (a link as a link).
void removeOldFiles(const Manager& m) {
  std::string dir = executableDirectory(m);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, "_old") == 0) names.push_back(name);
  }
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dfd, name.c_str(), 0) == 0) {
      m.logText("          remove " + (dir == "/" ? dir : dir + "/") + name);
    } else {
      m.logText("          remove " + dir + "/" + name + " failed: " + strerror(errno));
    }
  }
  ::closedir(d);
}

int writeFile(const std::string& path, const std::string& text) {
  return platform::rewriteFile(path.c_str(), text.data(), text.size(), 0600) == 0 ? 1 : 0;
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string utf16leToUtf8(const std::string& bytes) {
  std::string out;
  std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

bool ExpandVariables(std::string& text, const Manager& m) {
  bool replaced = false;
  const auto& vars = m.list.variables;
  for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
    if (!it->name.empty()) replaced |= replaceAll(text, "*" + it->name, it->value);
  }
  replaced |= ExpandOwnDirectory(text, m);
  return replaced;
}

bool CollapseVariables(std::string& text, const Manager& m) {
  bool replaced = CollapseOwnDirectory(text, m);
  for (const SvcVariable& v : m.list.variables) {
    if (!v.name.empty() && !v.value.empty()) replaced |= replaceAll(text, v.value, "*" + v.name);
  }
  return replaced;
}

void ReadDefinitionFile(Manager& m) {
  const std::string& path = m.settings.definitionFile;
  m.logMsg(22025, inserts({path}));
  const LineSource source{"definition file", path};
  readDefinitionLines(m, path, source.what, true, true, [&](int number, const std::string& line) {
    if (startsWithKeyword(line, "VAR ")) {
      std::size_t b = line.find_first_not_of(' ', 4);
      std::string rest = b == std::string::npos ? std::string() : line.substr(b);
      std::size_t semi = rest.find(';');
      if (semi == std::string::npos) {
        m.logMsg(22003, inserts({"VAR", std::to_string(number)}));
        m.reportText(
            "The definition file " + path + " line " + std::to_string(number) +
                " is skipped: it has no ';' after the variable's name: " + loggedLine(line),
            Priority::kWarning);
        return;
      }
      std::size_t v = rest.find_first_not_of(' ', semi + 1);
      m.list.variables.push_back(
          SvcVariable{trimTrailingBlanks(rest.substr(0, semi)),
                      trimTrailingBlanks(v == std::string::npos ? std::string() : rest.substr(v))});
    } else if (startsWithKeyword(line, "DEFINE ")) {
      auto e = std::make_unique<SvcProcessEntry>();
      if (!parseDefine(m, source, number, line, *e)) {
        platform::wipe(e->logonPassword);
        return;
      }
      e->captureLineLimit = static_cast<std::uint16_t>(m.settings.jxprot);
      m.logMsg(22027, inserts({e->name}));
      m.list.add(std::move(e));
    } else {
      refuseLine(m, source, number, line,
                 "it begins with no keyword the manager knows (VAR, DEFINE)");
    }
  });
  warnIfReadable(m, path);
}

void ReadStartList(Manager& m, bool planStarts) {
  const std::string& path = m.settings.startListFile;
  m.logMsg(22026, inserts({path}));
  std::int16_t pending = 0;
  int total = 0;
  const LineSource source{"start list", path};
  readDefinitionLines(m, path, source.what, true, true, [&](int number, const std::string& line) {
    if (startsWithKeyword(line, "WAIT ")) {
      pending = static_cast<std::int16_t>(pending + strtol(line.c_str() + 5, nullptr, 10));
    } else if (startsWithKeyword(line, "CREATE ")) {
      if (SvcProcessEntry* e = m.list.find(line.substr(7))) {
        e->autostart = true;
        e->waitSeconds = pending;
        total += pending;
        if (planStarts) planStart(m, *e, total, static_cast<std::int64_t>(total) * 1000);
      } else {
        // Nothing starts that the admin meant to start: say so.
        m.reportText("The start list " + path + " line " + std::to_string(number) +
                         " names the process " + loggedLine(line.substr(7)) +
                         ", which the definition file does not define: it is not started.",
                     Priority::kWarning);
      }
      pending = 0;
    } else {
      refuseLine(m, source, number, line,
                 "it begins with no keyword the manager knows (WAIT, CREATE)");
    }
  });
}

void ReadRestartState(Manager& m) {
  const std::string& path = m.settings.restartStateFile;
  m.logMsg(22047, inserts({path}));
  readDefinitionLines(m, path, "restart state file", false, false,
                      [&](int, const std::string& line) {
                        if (startsWithKeyword(line, "RUNNING ")) {
                          std::string rest = line.substr(8);
                          std::size_t semi = rest.find(';');
                          if (semi == std::string::npos) return;
                          if (SvcProcessEntry* e = m.list.find(rest.substr(0, semi))) {
                            attachOrPlan(m, *e, rest.substr(semi + 1));
                          }
                        } else if (startsWithKeyword(line, "CREATE ")) {
                          if (SvcProcessEntry* e = m.list.find(line.substr(7))) {
                            planStart(m, *e, kRestartStateDelayMs / 1000, kRestartStateDelayMs);
                          }
                        }
                      });
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    m.logText("The restart state file " + path + " was not deleted: " + strerror(errno));
  }
  removeOldFiles(m);
}

int WriteDefinitionFile(const Manager& m) {
  std::string out;
  if (!m.list.variables.empty()) {
    for (const SvcVariable& v : m.list.variables) out += "VAR " + v.name + ";" + v.value + "\r\n";
    out += "!\r\n";
  }
  for (const auto& ep : m.list.entries) {
    const SvcProcessEntry& e = *ep;
    out += e.deleted() ? "! DEFINE " : "DEFINE ";
    out += e.name + ";";
    std::string command = e.commandLine;
    if ((e.flags & kCommandSubstituted) != 0) CollapseVariables(command, m);
    for (char& c : command) {
      if (c == ';') c = '\t';
    }
    out += command + ";";
    std::string directory = e.workingDirectory;
    if ((e.flags & kDirectorySubstituted) != 0) CollapseVariables(directory, m);
    out += directory;
    if (!e.logonUser.empty()) {
      std::vector<char> form(4 + 16 * (e.logonPassword.size() / 8 + 1) + 1, '\0');
      if (ZUSTRNG_EnVorel(form.data(), e.logonPassword.c_str()) != 0) {
        platform::wipe(out);
        return 0;  // the key cannot be read: writing would lose the password
      }
      out += ";LOGON=(" + e.logonUser + "," + form.data() + "," + e.logonDomain + ")";
    }
    if (!e.iniFile.empty()) out += ";INI=" + e.iniFile;
    if (!e.windowTitlePattern.empty()) out += ";WINTITLE=" + e.windowTitlePattern;
    int n = 0;
    for (const SvcStartVariant& v : e.startVariants) {
      std::string command = v.variantCommand;
      CollapseVariables(command, m);
      out += ";START" + std::to_string(++n) + "=(" + escapeOption(v.variantName) + "," +
             escapeOption(command) + ")";
    }
    out += "\r\n";
  }
  int rc = writeFile(m.settings.definitionFile, out);
  platform::wipe(out);
  if (rc == 1) warnIfReadable(m, m.settings.definitionFile);
  return rc;
}

int WriteStartList(const Manager& m) {
  std::string out;
  for (const auto& e : m.list.entries) {
    std::string wait = "WAIT " + std::to_string(e->waitSeconds);
    if (e->waitSeconds == 0) wait[0] = '!';
    std::string create = "CREATE " + e->name;
    if (!e->autostart) create[0] = '!';
    out += wait + "\r\n" + create + "\r\n";
  }
  return writeFile(m.settings.startListFile, out);
}

int WriteRestartState(const Manager& m) {
  std::string out;
  for (const auto& e : m.list.entries) {
    if (!e->running()) continue;
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%.4d%.2d%.2d%.2d%.2d%.2d", e->startTime.year, e->startTime.month,
             e->startTime.day, e->startTime.hour, e->startTime.minute, e->startTime.second);
    out += "RUNNING " + e->name + ";" + std::to_string(static_cast<unsigned>(e->pid)) + ";" +
           std::to_string(e->creationTime) + ";" + std::to_string(e->window) + ";" + stamp + ";" +
           e->secondName + "\r\n";
  }
  return writeFile(m.settings.restartStateFile, out);
}

}  // namespace svcmgr
