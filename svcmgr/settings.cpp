#include "svcmgr/settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "jxcore.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "platform/profile.h"

namespace svcmgr {
namespace {

constexpr const char* kGlobal = "GLOBAL";
constexpr std::size_t kIniLineMax = 7167;
constexpr std::size_t kPasswordMax = 16;

char firstCharacter(const std::string& value) { return value.empty() ? '0' : value[0]; }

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

bool ParsePortSetting(const std::string& text, int& first, int& last) {
  first = last = 0;
  std::string v = text;
  if (!v.empty() && v[0] == '(') v.erase(0, 1);
  std::size_t close = v.find(')');
  if (close != std::string::npos) v.resize(close);
  const char* p = v.c_str();
  char* end = nullptr;
  long a = strtol(p, &end, 10);
  long b = a;
  const char* comma = strchr(end, ',');
  if (comma != nullptr) b = strtol(comma + 1, nullptr, 10);
  if (a < 1 || a > 65535) return false;
  if (b < a || b > 65535) b = a;
  first = static_cast<int>(a);
  last = static_cast<int>(b);
  return true;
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

void ParseRestartLimitSetting(const std::string& text, int& minutes, int& count) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '(') ++p;
  char* end = nullptr;
  long mins = strtol(p, &end, 10);
  long n = 3;
  const char* comma = strchr(end, ',');
  if (comma != nullptr) n = strtol(comma + 1, nullptr, 10);
  minutes = mins < 0 ? 0 : static_cast<int>(std::min(mins, 1L << 20));
  count = n < 0 ? 0 : static_cast<int>(std::min(n, 1L << 20));
}

bool IsSecretIniLine(const std::string& line) {
  std::size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  std::string key = lower(trimmed(line.substr(0, eq)));
  return key.find("password") != std::string::npos || key == "request_key";
}

void CopyIniToLog(Manager& m) {
  std::ifstream in(m.iniPath, std::ios::binary);
  if (!in) {
    m.fileNotOpened("settings file", m.iniPath, errno);
    return;
  }
  const std::string rule(100, '-');
  m.logText(rule);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (IsSecretIniLine(line)) {
      std::string key = trimmed(line.substr(0, line.find('=')));
      m.logText(lower(key).find("password") != std::string::npos ? "password=???" : key + "=???");
      continue;
    }
    for (std::size_t at = 0; at == 0 || at < line.size(); at += kIniLineMax) {
      m.logText(line.substr(at, kIniLineMax));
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

  // 1. port
  std::string port = platform::getProfileString(ini, kGlobal, "port", "0");
  bool portValid = ParsePortSetting(port, s.portFirst, s.portLast);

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
  long delay = platform::getProfileInt(ini, kGlobal, "restart_delay", 60);
  s.restartDelaySeconds = delay < 1 ? 1 : static_cast<int>(std::min(delay, 1L << 20));
  ParseRestartLimitSetting(platform::getProfileString(ini, kGlobal, "restart_limit", "(60,3)"),
                           s.restartWindowMinutes, s.restartLimitCount);

  // 4. trace
  s.traceCmd = firstCharacter(platform::getProfileString(ini, "TRACE", "cmd", "0"));
  s.traceTcp = firstCharacter(platform::getProfileString(ini, "TRACE", "tcp/ip", "0"));
  if (s.traceCmd != '0' || s.traceTcp != '0') {
    s.traceFile = platform::getProfileString(ini, "TRACE", "file", replaceExtension(ini, "trc"));
    ExpandOwnDirectory(s.traceFile, m);
    rotateGenerations(s.traceFile, platform::getProfileInt(ini, "TRACE", "trccount", 0));
    m.trace = ZUTRACE_Open(s.traceFile.c_str());
  }

  // 5. password, and the key of enciphered request fields
  readPassword(m);
  s.requestKey = platform::getProfileString(ini, kGlobal, "request_key", kDefaultRequestKey);
  if (s.requestKey.empty()) s.requestKey = kDefaultRequestKey;

  // 6. log
  std::string logging;
  long logcount = 0;
  if (!m.installName.empty()) {
    logging = platform::getProfileString(ini, m.installSection(), "logging", "");
    logcount = platform::getProfileInt(ini, m.installSection(), "logcount", 0);
  }
  if (logging.empty()) {
    logging = platform::getProfileString(ini, kGlobal, "logging", replaceExtension(ini, "log"));
    logcount = platform::getProfileInt(ini, kGlobal, "logcount", 0);
  }
  ExpandOwnDirectory(logging, m);
  rotateGenerations(logging, logcount);
  s.logging = logging;
  m.log = ZULOGG_Open(logging.c_str(), m.trace, m.library);
  if (m.consoleMode && logging != "CON:") ZULOGG_Attach2(m.log, STDOUT_FILENO);

  // 7. start messages
  m.logMsg(22000, inserts({kSvcVersion, std::to_string(kSvcBuildTime)}));
  m.logMsg(22045, inserts({kSvcBuildDate, kSvcBuildClock}));
  m.logMsg(22024, inserts({ini}));
  // 8. the ini file
  CopyIniToLog(m);
  if (!portValid && port != "0") {
    m.logText("[GLOBAL] port \"" + port + "\" names no port: no TCP and no UDP.");
  }
  if (s.passwordConfigured && !s.passwordUsable) {
    m.logText("[GLOBAL] password is not usable (longer than " + std::to_string(kPasswordMax) +
              " characters, or not deciphered): it matches no request.");
  }
  // 9. this host
  logHostAddress(m);
}

void ReadProcessFileSettings(Manager& m) {
  SvcSettings& s = m.settings;
  long jxprot = platform::getProfileInt(m.iniPath, kGlobal, "jxprot", 0);
  s.jxprot = jxprot < 0 ? 0 : static_cast<int>(std::min(jxprot, 65535L));
  s.definitionFile = pathOrDefault(m, "deffile", "JX7.smd");
  s.startListFile = pathOrDefault(m, "cmdfile", "JX7.smc");
  s.restartStateFile = replaceExtension(s.startListFile, "smr");
}

void CloseSettingsAndLog(Manager& m, bool servedNothing) {
  m.logMsg(servedNothing ? 22002 : 22001, inserts({kSvcVersion}));
  ZULOGG_Close(m.log);
  if (m.trace != 0) ZUTRACE_Close(m.trace);
  if (m.library != 0) ZUHELP_Close(m.library);
  m.log = m.trace = m.library = 0;
  platform::wipe(m.settings.password);
}

}  // namespace svcmgr
