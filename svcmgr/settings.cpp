#include "svcmgr/settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/base/version.h"
#include "core/log_files.h"
#include "jxcore.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "platform/profile.h"

namespace svcmgr {
namespace {

constexpr const char* kGlobal = "GLOBAL";
constexpr std::size_t kIniLineMax = 7167;
constexpr std::size_t kPasswordMax = 16;
// The ranges of the numbers of the settings.
constexpr long kSecondsMax = 1L << 20;  // restart_delay, and both of restart_limit
constexpr long kHeldLinesMax = 65535;   // jxprot
constexpr long kGenerationsMax = 999;   // logcount, trccount
// A refused value is shown up to this length.
constexpr std::size_t kShownValueMax = 80;
constexpr const char* kPartRead = "the key takes only what it can read of this text";
// The message of the agent's that says the same for the manager's log.
constexpr std::uint32_t kLogOpenedAnew = 2001284;

struct KnownKey {
  const char* section;
  const char* key;
};

// The keys of the commented sample install/jxsvcmgr.ini (the build reads
// them from there), and those an installation's own section may hold.
constexpr KnownKey kKnownKeys[] = {
#include "svcmgr_ini_keys.inc"
};
constexpr const char* kInstallationKeys[] = {"logging", "logcount", "deffile", "cmdfile"};
constexpr const char* kFixedSections[] = {"GLOBAL", "TRACE", "MVPKI"};

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trimmed(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  std::size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

// A name with a run of '#' gets its generations rotated (count > 0).
void rotateGenerations(std::string& name, long count) {
  if (count <= 0 || name.find('#') == std::string::npos) return;
  ZULOGG_Reorg(name.data(), static_cast<std::int32_t>(count));
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string shown(const std::string& value) {
  return value.size() <= kShownValueMax ? value : value.substr(0, kShownValueMax) + "...";
}

// A copied line as the log shows it: control bytes (a tab aside) as '?'.
std::string printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = '?';
  }
  return shown;
}

// A number's reading: whether all its text was read, and whether the
// number lay outside the key's range (the nearer end is used).
struct NumberReading {
  bool whole = true;
  bool moved = false;
};

NumberReading readNumber(const std::string& text, long low, long high, long& value) {
  const platform::LeadingNumber n = platform::leadingNumber(text);
  value = static_cast<long>(std::clamp<long long>(n.value, low, high));
  return {n.whole(), value != n.value};
}

// Why a value is used other than as written: text left out (not whole), a
// number outside the key's range (moved, `range` says which), or both.
std::string usedReason(bool whole, bool moved, const std::string& range) {
  if (!moved) return kPartRead;
  return whole ? range : std::string(kPartRead) + ", and " + range;
}

// What the settings' reading finds, until the log is open: the values that
// refuse the start, and those used other than as written.
struct Readings {
  std::vector<std::string> refusals;
  std::vector<std::string> warnings;

  void refuse(const std::string& section, const char* key, const std::string& value,
              const std::string& what) {
    refusals.push_back("[" + section + "] " + key + "=" + shown(value) + " is not " + what +
                       "; the service manager does not start.");
  }
  // A value used other than as written: the value used and why.
  void warn(const std::string& section, const char* key, const std::string& value,
            const std::string& used, const std::string& reason) {
    warnings.push_back("[" + section + "] " + key + "='" + shown(value) + "' is used as " + used +
                       ": " + reason + ".");
  }
  void warnUnless(bool whole, const std::string& section, const char* key, const std::string& value,
                  const std::string& used) {
    if (!whole) warn(section, key, value, used, kPartRead);
  }
  // The value's leading number within low and high; an empty or missing
  // value: the default.
  long number(const std::string& ini, const std::string& section, const char* key,
              long defaultValue, long low, long high) {
    const std::string value = platform::getProfileString(ini, section, key, "");
    if (value.empty()) return defaultValue;
    long n = 0;
    const NumberReading r = readNumber(value, low, high, n);
    if (r.whole && !r.moved) return n;
    warn(section, key, value, std::to_string(n),
         usedReason(
             r.whole, r.moved,
             "the key takes values from " + std::to_string(low) + " to " + std::to_string(high)));
    return n;
  }
  // A trace level: only the first character counts.
  char level(const std::string& ini, const char* key) {
    const std::string value = platform::getProfileString(ini, "TRACE", key, "0");
    if (value.empty()) return '0';
    warnUnless(value.size() == 1, "TRACE", key, value, value.substr(0, 1));
    return value[0];
  }
};

bool knownKey(const std::string& section, const std::string& key) {
  for (const KnownKey& k : kKnownKeys) {
    if (::strcasecmp(k.section, section.c_str()) == 0 && ::strcasecmp(k.key, key.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

// Once at start, as the agent does: every key of the manager's own
// sections that it does not read is named, in the log and (service mode)
// on standard error, each key once.
void warnAboutUnknownKeys(const Manager& m) {
  std::vector<std::string> sections(std::begin(kFixedSections), std::end(kFixedSections));
  if (!m.installName.empty()) sections.push_back(m.installSection());
  std::vector<std::string> warned;  // "section]key"
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::string& section = sections[i];
    const bool installation = i >= std::size(kFixedSections);
    for (const std::string& key : platform::getProfileKeys(m.iniPath, section)) {
      bool known =
          installation
              ? std::any_of(std::begin(kInstallationKeys), std::end(kInstallationKeys),
                            [&key](const char* k) { return ::strcasecmp(k, key.c_str()) == 0; })
              : knownKey(section, key);
      std::string id = section + "]" + key;
      if (known || key.empty() ||
          std::any_of(warned.begin(), warned.end(), [&id](const std::string& w) {
            return ::strcasecmp(w.c_str(), id.c_str()) == 0;
          })) {
        continue;
      }
      warned.push_back(id);
      std::string text = "The key " + printable(shown(key)) + " in [" + section +
                         "] is not known to the service manager and is ignored.";
      m.logText(text);
      m.toJournal("warning: " + text, Priority::kWarning);
    }
  }
}

// A directory others may write lets them put anything under the name of a
// file the manager opens there: the file is opened only as the manager's
// own (core's openOwnFile), and the admin hears of it.
void warnIfOthersMayWrite(const Manager& m, const char* what, const std::string& path) {
  if (path.empty() || path == "CON:" || path == "DUMMY:") return;
  std::string dir = directoryOf(path);
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  // Group write counts for a group other than root's.
  if ((st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0)) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  m.reportText(std::string("The ") + what + " directory " + dir +
                   " may be written by others (mode " + mode + "): the " + what +
                   " is opened only as a file of the service manager's own user, never through "
                   "a link.",
               Priority::kWarning);
}

// SIGHUP: the log's or trace's name followed anew (`what`: "log", "trace").
void followName(const Manager& m, const char* what, const std::string& path,
                jxcore::NameFollowed (*follow)(std::int32_t, std::string*), std::int32_t handle) {
  std::string why;
  switch (follow(handle, &why)) {
    case jxcore::NameFollowed::kSwitched:
      m.logMsg(kLogOpenedAnew, inserts({path}));
      break;
    case jxcore::NameFollowed::kRefused:
      m.reportText(std::string("The ") + what + " file " + path +
                       " was not opened anew (SIGHUP): " + why + "; the " + what +
                       " goes on where it is.",
                   Priority::kWarning);
      break;
    case jxcore::NameFollowed::kSame:
      m.logText(std::string("SIGHUP: the ") + what + " file " + path +
                " is still the one written.");
      break;
  }
}

void readPassword(Manager& m) {
  std::string value = platform::getProfileString(m.iniPath, kGlobal, "password", "");
  SvcSettings& s = m.settings;
  s.passwordConfigured = !value.empty();
  s.password.clear();
  s.passwordUsable = false;
  if (value.empty()) return;
  std::vector<char> plain(value.size() + 17, '\0');
  int32_t rc = ZUSTRNG_DeVorel(plain.data(), value.c_str());
  platform::wipe(value);
  if (rc >= 0) {
    s.password = plain.data();
    s.passwordUsable = s.password.size() <= kPasswordMax;
    if (!s.passwordUsable) platform::wipe(s.password);
  }
  platform::wipe(plain.data(), plain.size());
}

// The value of a path key, or its default beside the ini file. The default
// stays in memory: the settings file is the user's, and a copied tree must
// not read the files of the tree it was copied from.
std::string pathOrDefault(const Manager& m, const char* key, const char* defaultName) {
  std::string value = platform::getProfileString(m.iniPath, m.installSection(), key, "");
  if (value.empty()) return directoryOf(m.iniPath) + defaultName;
  ExpandOwnDirectory(value, m);
  return value;
}

// A named installation takes its definition file and start list from its
// own section alone: [GLOBAL]'s belong to the default installation and
// would name its programs. Values there are passed over, and said so once.
void warnAboutPassedOverFiles(const Manager& m) {
  if (m.installName.empty()) return;
  std::string keys;
  int count = 0;
  for (const char* key : {"deffile", "cmdfile"}) {
    if (platform::getProfileString(m.iniPath, kGlobal, key, "").empty()) continue;
    keys += count++ == 0 ? std::string("[GLOBAL] ") + key : std::string(" and ") + key;
  }
  if (count == 0) return;
  const std::string section = "[" + m.installSection() + "]";
  m.reportText(
      keys + " of " + m.iniPath + (count == 1 ? " is" : " are") + " not read by the installation " +
          m.installName + ", which takes deffile and cmdfile from " + section +
          " only: it reads the definition file " + m.settings.definitionFile +
          " and the start list " + m.settings.startListFile + ". Set them in " + section + ".",
      Priority::kWarning);
}

void logHostAddress(const Manager& m) {
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  std::vector<sockaddr_storage> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage s{};
      memcpy(&s, a->ai_addr, a->ai_addrlen);
      addresses.push_back(s);
    }
    freeaddrinfo(list);
  }
  m.logMsg(22046, inserts({host, ChooseHostAddress(addresses),
                           std::to_string(static_cast<unsigned>(getpid()))}));
}

}  // namespace

bool ReadSettingNumber(const std::string& text, long low, long high, long& value) {
  const NumberReading r = readNumber(text, low, high, value);
  return r.whole && !r.moved;
}

namespace {

// "(a,b)", "a,b" or "a": the numbers' texts, without the parentheses; b
// empty without ",". False when text stands behind the ")".
bool splitPair(const std::string& text, std::string& a, std::string& b, bool& hasB) {
  std::string v = trimmed(text);
  if (!v.empty() && v[0] == '(') v.erase(0, 1);
  bool whole = true;
  if (std::size_t close = v.find(')'); close != std::string::npos) {
    whole = trimmed(v.substr(close + 1)).empty();
    v.resize(close);
  }
  std::size_t comma = v.find(',');
  hasB = comma != std::string::npos;
  a = v.substr(0, comma);
  b = hasB ? v.substr(comma + 1) : std::string();
  return whole;
}

bool isPort(const platform::LeadingNumber& n) { return n.value >= 1 && n.value <= 65535; }

}  // namespace

PortSetting ReadPortSetting(const std::string& text) {
  PortSetting p;
  if (trimmed(text).empty()) return p;
  std::string a, b;
  bool hasB = false;
  p.whole = splitPair(text, a, b, hasB);
  const platform::LeadingNumber first = platform::leadingNumber(a);
  const platform::LeadingNumber last = platform::leadingNumber(b);
  p.whole = p.whole && first.whole() && (!hasB || last.whole());
  if (first.value == 0 && (!last.digits || last.value == 0)) return p;  // 0 or (0,0): no port
  if (!isPort(first) || (last.digits && !isPort(last))) {
    p.usable = false;
    return p;
  }
  p.first = static_cast<int>(first.value);
  // Without a second number, or with one below the first: the first alone.
  p.last = last.digits && last.value > first.value ? static_cast<int>(last.value) : p.first;
  return p;
}

void ParseLanguageSetting(const std::string& text, char& primary, char& secondary) {
  std::size_t open = text.find('(');
  std::string v = open == std::string::npos ? text : text.substr(open + 1);
  std::size_t close = v.find(')');
  if (close != std::string::npos) v.resize(close);
  std::string packed;
  for (char c : v) {
    if (c != ' ' && c != '\t') packed.push_back(c);
  }
  if (packed.empty()) return;
  primary = packed[0];
  secondary = packed.size() >= 3 ? packed[2] : packed[0];
}

namespace {

// restart_limit's reading: whether all its text was read, and whether a
// number lay outside 0 to 2^20.
NumberReading readRestartLimit(const std::string& text, int& minutes, int& count) {
  NumberReading r;
  std::string a, b;
  bool hasB = false;
  r.whole = splitPair(text, a, b, hasB);
  long mins = 0, n = 3;
  const auto read = [&r](const std::string& number, long& value) {
    const NumberReading one = readNumber(number, 0, kSecondsMax, value);
    r.whole = r.whole && one.whole;
    r.moved = r.moved || one.moved;
  };
  read(a, mins);
  if (hasB) read(b, n);
  minutes = static_cast<int>(mins);
  count = static_cast<int>(n);
  return r;
}

}  // namespace

bool ReadRestartLimitSetting(const std::string& text, int& minutes, int& count) {
  const NumberReading r = readRestartLimit(text, minutes, count);
  return r.whole && !r.moved;
}

bool IsSecretIniKey(std::string_view key) {
  // Letters, digits and '_' alone: a control byte or a bracket in or around
  // the key (which the readers take as another key, or no key) still hides
  // what the user wrote as a secret.
  std::string word;
  for (char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      word.push_back(c);
    }
  }
  word = lower(word);
  return word.find("password") != std::string::npos ||
         word.find("request_key") != std::string::npos;
}

namespace {

// The masked form of a line whose entry (or, in a comment, the entry the
// comment holds) has a secret key; empty when it has none.
std::string maskedLine(const platform::ProfileLine& line) {
  if (line.kind == platform::ProfileLine::kEntry && IsSecretIniKey(line.name)) {
    const std::string key = lower(std::string(line.name));
    return key.find("password") != std::string::npos ? "password=???"
                                                     : printable(line.name) + "=???";
  }
  if (line.kind == platform::ProfileLine::kComment) {
    // ";password=x": a key commented out, as the reader would take it once
    // the comment's marks are gone.
    std::string_view body = line.text;
    while (!body.empty() && (body.front() == ';' || body.front() == '#' ||
                             static_cast<unsigned char>(body.front()) <= 0x20)) {
      body.remove_prefix(1);
    }
    const std::vector<platform::ProfileLine> inside = platform::parseProfileLines(body);
    if (inside.size() == 1 && inside[0].kind == platform::ProfileLine::kEntry) {
      return maskedLine(inside[0]);
    }
  }
  return std::string();
}

}  // namespace

void CopyIniToLog(Manager& m) {
  std::string text;
  if (int err = 0; !ReadRunFile(m.iniPath, text, err)) {
    m.fileNotOpened("settings file", m.iniPath, err);
    return;
  }
  // As far as the profile reader reads a file: it alone gives the lines
  // meaning.
  if (text.size() > platform::kMaxProfileSize) text.resize(platform::kMaxProfileSize);
  const std::string rule(100, '-');
  m.logText(rule);
  // The lines as the profile reader takes them (a byte-order mark is no part
  // of the first): it decides which are secrets.
  for (const platform::ProfileLine& line : platform::parseProfileLines(text)) {
    if (line.flaw == platform::ProfileLine::kNulByte) {
      // No reader takes it, so none can tell whether it holds a secret.
      m.logText("???");
      continue;
    }
    if (const std::string masked = maskedLine(line); !masked.empty()) {
      m.logText(masked);
      continue;
    }
    const std::string shown =
        printable(std::string_view(text).substr(line.begin, line.end - line.begin));
    for (std::size_t at = 0; at == 0 || at < shown.size(); at += kIniLineMax) {
      m.logText(shown.substr(at, kIniLineMax));
    }
  }
  m.logText(rule);
}

std::string addressText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

std::string ChooseHostAddress(const std::vector<sockaddr_storage>& addresses) {
  const sockaddr_storage* lastV4 = nullptr;
  const sockaddr_storage* lastV6 = nullptr;
  for (const sockaddr_storage& a : addresses) {
    std::string text = addressText(a);
    if (a.ss_family == AF_INET) {
      if (text != "127.0.0.1") return "::ffff:" + text;
      lastV4 = &a;
    }
  }
  for (const sockaddr_storage& a : addresses) {
    if (a.ss_family != AF_INET6) continue;
    std::string text = addressText(a);
    if (lower(text).compare(0, 4, "fe80") != 0) return text;
    lastV6 = &a;
  }
  if (lastV4 != nullptr) return "::ffff:" + addressText(*lastV4);
  if (lastV6 != nullptr) return addressText(*lastV6);
  return "?.?.?.?";
}

void OpenSettingsAndLog(Manager& m) {
  if (m.iniPath.empty()) m.iniPath = replaceExtension(executablePath(m), "ini");
  SvcSettings& s = m.settings;
  const std::string& ini = m.iniPath;
  // A port the manager cannot use refuses the start, a value used other
  // than as written is warned of: the log names both.
  Readings read;
  for (const platform::ProfileFlaw& flaw : platform::getProfileFlaws(ini)) {
    // A line that is not read is named by its number alone.
    read.warnings.push_back("Line " + std::to_string(flaw.line) + " of the ini file " + ini +
                            (flaw.text.empty() ? std::string() : ", '" + flaw.text + "',") + " " +
                            flaw.what + ".");
  }

  // 1. port
  const std::string port = platform::getProfileString(ini, kGlobal, "port", "0");
  const PortSetting ports = ReadPortSetting(port);
  if (!ports.usable) {
    read.refuse(kGlobal, "port", port, "0, a port from 1 to 65535 or a range \"(first,last)\"");
  } else {
    read.warnUnless(ports.whole, kGlobal, "port", port,
                    ports.first == ports.last ? std::to_string(ports.first)
                                              : "(" + std::to_string(ports.first) + "," +
                                                    std::to_string(ports.last) + ")");
  }
  s.portFirst = ports.first;
  s.portLast = ports.last;

  // 2. message library and its language
  s.helplib = platform::getProfileString(ini, kGlobal, "helplib", "*OWN/JX.msl");
  ExpandOwnDirectory(s.helplib, m);
  m.library = ZUHELP_Open(s.helplib.c_str(), ZUHELP_KEEP_ALL);
  if (m.library != 0) {
    ParseLanguageSetting(platform::getProfileString(ini, kGlobal, "language", "(E,D)"),
                         s.languagePrimary, s.languageSecondary);
    ZUHELP_SetLang(m.library, s.languagePrimary, s.languageSecondary);
  }

  // 3. restart settings
  s.restartDelaySeconds =
      static_cast<int>(read.number(ini, kGlobal, "restart_delay", 60, 1, kSecondsMax));
  const std::string limit = platform::getProfileString(ini, kGlobal, "restart_limit", "");
  if (!limit.empty()) {
    const NumberReading r = readRestartLimit(limit, s.restartWindowMinutes, s.restartLimitCount);
    if (!r.whole || r.moved) {
      read.warn(kGlobal, "restart_limit", limit,
                "(" + std::to_string(s.restartWindowMinutes) + "," +
                    std::to_string(s.restartLimitCount) + ")",
                usedReason(r.whole, r.moved,
                           "the key takes numbers from 0 to " + std::to_string(kSecondsMax)));
    }
  }

  // 4. trace
  s.traceCmd = read.level(ini, "cmd");
  s.traceTcp = read.level(ini, "tcp/ip");
  if (s.traceCmd != '0' || s.traceTcp != '0') {
    s.traceFile = platform::getProfileString(ini, "TRACE", "file", replaceExtension(ini, "trc"));
    ExpandOwnDirectory(s.traceFile, m);
    rotateGenerations(s.traceFile, read.number(ini, "TRACE", "trccount", 0, 0, kGenerationsMax));
    m.trace = ZUTRACE_Open(s.traceFile.c_str());
  }

  // 5. password, and the key of enciphered request fields
  readPassword(m);
  s.requestKey = platform::getProfileString(ini, kGlobal, "request_key", kDefaultRequestKey);
  if (s.requestKey.empty()) s.requestKey = kDefaultRequestKey;

  // 6. log: an installation's section gives logcount with its own logging.
  std::string logging;
  std::string logSection = kGlobal;
  if (!m.installName.empty()) {
    logging = platform::getProfileString(ini, m.installSection(), "logging", "");
    if (!logging.empty()) logSection = m.installSection();
  }
  if (logging.empty()) {
    logging = platform::getProfileString(ini, kGlobal, "logging", replaceExtension(ini, "log"));
  }
  const long logcount = read.number(ini, logSection, "logcount", 0, 0, kGenerationsMax);
  ExpandOwnDirectory(logging, m);
  rotateGenerations(logging, logcount);
  s.logging = logging;
  std::string why;
  m.log = jxcore::openLog(logging.c_str(), m.trace, m.library, &why);
  if (m.consoleMode && logging != "CON:") ZULOGG_Attach2(m.log, STDOUT_FILENO);
  if (m.log == 0) {
    m.toJournal("The log file " + logging + " could not be opened: " + why +
                    "; the service manager runs without a log.",
                Priority::kError);
  }

  // 7. start messages
  // 22000's inserts name the build time in seconds; the journal's line names
  // it as the programs' --version does.
  m.logMsg(22000, inserts({kSvcVersion, std::to_string(jx7::buildEpoch())}));
  m.toJournal(m.messageText(22000, inserts({kSvcVersion, jx7::buildTimeUtc()})), Priority::kInfo);
  m.logMsg(22045, inserts({jx7::buildDate(), jx7::buildTime()}));
  m.logMsg(22024, inserts({ini}));
  // 8. the ini file
  CopyIniToLog(m);
  warnAboutUnknownKeys(m);
  // jxprot is read with the process files; its value is checked here, with
  // the others.
  long jxprot = read.number(ini, kGlobal, "jxprot", 0, 0, kHeldLinesMax);
  s.jxprot = static_cast<int>(jxprot);
  warnIfOthersMayWrite(m, "log", s.logging);
  if (m.trace != 0) warnIfOthersMayWrite(m, "trace", s.traceFile);
  for (const std::string& line : read.warnings) {
    m.logText(line);
    m.toJournal("warning: " + line, Priority::kWarning);
  }
  for (const std::string& line : read.refusals) {
    m.logText(line);
    m.refusals.push_back("jxsvcmgr: " + line);
  }
  if (s.passwordConfigured && !s.passwordUsable) {
    const std::string line = "[GLOBAL] password is not usable (longer than " +
                             std::to_string(kPasswordMax) +
                             " characters, or not deciphered): it matches no request.";
    m.logText(line);
    m.toJournal("warning: " + line, Priority::kWarning);
  }
  // 9. this host
  logHostAddress(m);
}

void ReadProcessFileSettings(Manager& m) {
  SvcSettings& s = m.settings;
  s.definitionFile = pathOrDefault(m, "deffile", "JX7.smd");
  s.startListFile = pathOrDefault(m, "cmdfile", "JX7.smc");
  s.restartStateFile = replaceExtension(s.startListFile, "smr");
  warnAboutPassedOverFiles(m);
}

void ReopenLogs(Manager& m) {
  const SvcSettings& s = m.settings;
  // The trace first: the log's lines of the switch reach the new trace.
  if (m.trace != 0) followName(m, "trace", s.traceFile, jxcore::followTraceName, m.trace);
  if (m.log != 0) followName(m, "log", s.logging, jxcore::followLogName, m.log);
}

void CloseSettingsAndLog(Manager& m, bool servedNothing) {
  m.reportMsg(servedNothing ? 22002 : 22001, inserts({kSvcVersion}),
              servedNothing ? Priority::kError : Priority::kInfo);
  ZULOGG_Close(m.log);
  if (m.trace != 0) ZUTRACE_Close(m.trace);
  if (m.library != 0) ZUHELP_Close(m.library);
  m.log = m.trace = m.library = 0;
  platform::wipe(m.settings.password);
}

}  // namespace svcmgr
