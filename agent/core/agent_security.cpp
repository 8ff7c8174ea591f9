// Passwords, code tables, user checks and the key store of the agent context.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "agent/base/code_table.h"
#include "agent/base/journal.h"
#include "agent/base/jx_exception.h"
#include "agent/base/path.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/secret_text.h"
#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/key_store_file.h"
#include "platform/errors.h"
#include "platform/logon.h"

namespace jx7 {
namespace {

constexpr std::size_t kLengthDigits = 10;
constexpr std::size_t kMaxInitialPackage = 64 * 1024;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The initial package's text: pairs of hex digits, the high half first; CR
// and LF skipped, a "0x" before a pair skipped. Anything else is refused
// with 5011 (KeyStoreException).
std::vector<unsigned char> decodePackageText(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != '\r' && c != '\n') digits += c;
  }
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < digits.size();) {
    if (digits[i] == '0' && i + 1 < digits.size() &&
        (digits[i + 1] == 'x' || digits[i + 1] == 'X')) {
      i += 2;
      continue;
    }
    const int high = hexDigit(digits[i]);
    const int low = i + 1 < digits.size() ? hexDigit(digits[i + 1]) : -1;
    if (high < 0 || low < 0) throw KeyStoreException(kBufferWrongData, "InitialPackage: not hex");
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    i += 2;
  }
  if (bytes.empty()) throw KeyStoreException(kBufferWrongData, "InitialPackage: empty");
  return bytes;
}

// The whole file, or a system code.
int readWholeFile(const tstring& name, std::string& out) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return platform::codeFromErrnoForPath(errno, name.c_str());
  char buffer[4096];
  int code = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = platform::codeFromErrno(errno);
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxInitialPackage) break;
  }
  ::close(fd);
  return code;
}

}  // namespace

int AgentContext::decryptPassword(SecretText& out, const tstring& text, std::uint32_t keyId) {
  FunctionTrace scope("jx7::AgentContext::decryptPassword");
  out.clear();
  char key[40];
  std::snprintf(key, sizeof key, "%032d", static_cast<std::int32_t>(keyId));
  std::size_t n = 0;
  for (std::size_t i = 0; i < kLengthDigits && i < text.length(); ++i) {
    const char c = text.c_str()[i];
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  const std::size_t available = text.length() > kLengthDigits ? text.length() - kLengthDigits : 0;
  int code = 0;
  if (n == 0 || n > available) {
    code = kBufferWrongParameter;  // nothing to decipher, or less than the length says
  } else if (n % kAesBlockSize != 0) {
    code = kBufferWrongData;
  } else {
    out.assign(text.c_str() + kLengthDigits, n);
    if (DecryptBuffer(reinterpret_cast<const unsigned char*>(key), 32, out.data(), n, nullptr) !=
        0) {
      code = kBufferCannotDecrypt;
    }
  }
  platform::wipe(key, sizeof key);
  if (code == 0) return 0;
  // A failure never hands out cipher bytes.
  out.clear();
  char inserts[300];
  std::snprintf(inserts, sizeof inserts, "%u|%s|", keyId, KeyStoreException(code).what());
  log.log(2000367, inserts);
  return code;
}

tstring& AgentContext::decryptPassword(tstring& out, const tstring& text, std::uint32_t keyId) {
  SecretText plain;
  decryptPassword(plain, text, keyId);
  out.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
  return out;
}

unsigned char* AgentContext::decodeTable(unsigned char* map, const unsigned char* table,
                                         std::size_t size, bool invert) {
  FunctionTrace scope("jx7::AgentContext::decodeTable");
  jx7::decodeTable(map, table, size, invert);
  return map;
}

int AgentContext::checkUserIdEnabled(const tstring& user, const tstring& domain, char* inserts) {
  FunctionTrace scope("jx7::AgentContext::checkUserIdEnabled");
  const bool inclusive =
      ini.getSection("GLOBAL").getEntry("userid_type").getValue().compareIgnoreCase("INCL", 4) == 0;
  const IniSection& users = ini.getSection("USERID");
  const tstring key = user + "/" + domain;
  const bool listed = users.contains(key);
  const bool noStart =
      listed && users.getEntry(key).getValue().compareIgnoreCase("NO_START", 8) == 0;
  bool refused = inclusive ? (!listed || noStart) : noStart;
  if (!refused && !listed) {
    // The superuser only where [USERID] names it.
    platform::Account account;
    refused = platform::findAccount(user.c_str(), account) && account.uid == 0;
  }
  if (!refused) return 0;
  if (inserts != nullptr) std::snprintf(inserts, 256, "%s|%s|", user.c_str(), domain.c_str());
  return 2001042;
}

void AgentContext::checkUserIdEnabled(const tstring& login) {
  tstring domain;
  tstring user;
  exSplitLoginInfo(domain, user, login.c_str());
  char inserts[256];
  const int number = checkUserIdEnabled(user, domain, inserts);
  if (number != 0) throw JXException(number, inserts);
}

bool AgentContext::checkUserId(const tstring& login, bool onlyWithLogon) {
  FunctionTrace scope("jx7::AgentContext::checkUserId");
  if (onlyWithLogon && !logon) return false;
  if (login.empty()) throw JXException(2000096, "");
  checkUserIdEnabled(login);
  return true;
}

tstring AgentContext::keyStoreFile() const {
  const IniSection& section = ini.getSection("AUTHORIZATION");
  return resolvePath(keystore::keyStoreFileName(iniPath, section.getEntry("KeyStore").getValue()));
}

tstring AgentContext::initialPackageFile() const {
  return resolvePath(ini.getSection("AUTHORIZATION").getEntry("InitialPackage").getValue());
}

bool AgentContext::checkKeyStore(StartFailure* failure) const {
  const tstring file = keyStoreFile();
  const auto fail = [failure](const std::string& text) {
    if (failure != nullptr) *failure = StartFailure{kExitStartFailure, text};
    return false;
  };
  std::string why;
  struct stat st;
  bool holdsKeys = false;
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      why = "it is a directory";
    } else if (!S_ISREG(st.st_mode)) {
      why = "it is not a regular file";
    } else if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
      why = platform::describeErrno(errno);
    } else if (const std::string damage = keystore::KeyStoreFile(file.c_str()).damage();
               !damage.empty()) {
      // Else its keys read as others, and only the server's handshake fails.
      why = "it is damaged: " + damage;
    }
    holdsKeys = st.st_size > 0;
  } else if (errno == ENOENT) {
    // Created at the first start: its directory must take it.
    const tstring directory = sys::Path(file).getParent().getText();
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      why = "its directory cannot be written: " + platform::describeErrno(errno);
    }
  } else {
    why = platform::describeErrno(errno);
  }
  if (!why.empty()) {
    return fail("Unable to open the key store '" + std::string(file.c_str()) +
                "' ([AUTHORIZATION] KeyStore), reason: '" + why + "'.");
  }
  // A package is consumed by its import: only a store without keys needs it.
  const tstring package = initialPackageFile();
  if (!package.empty() && !holdsKeys && ::access(package.c_str(), R_OK) != 0) {
    return fail("Unable to read the initial key package '" + std::string(package.c_str()) +
                "' ([AUTHORIZATION] InitialPackage), reason: '" + platform::describeErrno(errno) +
                "'; the key store holds no key yet.");
  }
  return true;
}

bool AgentContext::lacksKeys() const {
  if (!initialPackageFile().empty()) return false;
  // A package and the server's key store commands give the name key the
  // number 0.
  std::string text;
  if (readWholeFile(keyStoreFile(), text) != 0) return true;
  const bool found =
      keystore::findValue(text, agentName.c_str(), keystore::keyName(0, 0), nullptr) > 0;
  keystore::wipeText(text);
  return !found;
}

bool AgentContext::loadKeyStore(StartFailure* failure) {
  FunctionTrace scope("jx7::AgentContext::loadKeyStore");
  const tstring file = keyStoreFile();
  try {
    keyStore = std::make_unique<KeyStore>(systemName, agentName, file, keyStoreSettings);
  } catch (KeyStoreException& e) {
    const char* text = keystore::codeText(e.code());
    log.trace("Unable to open the key store '%s', reason: '%s, %d.'", file.c_str(),
              text != nullptr ? text : "Unknown error", e.code());
    return false;
  }
  const tstring package = initialPackageFile();
  if (package.empty() || ::access(package.c_str(), F_OK) != 0) return true;
  struct stat st;
  if (::lstat(package.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Nothing to import; the name is consumed as a package file would be
    // (an empty directory goes, one with content stays).
    std::string why = "InitialPackage '" + std::string(package.c_str()) + "' is a directory";
    if (::rmdir(package.c_str()) == 0) {
      why += ", removed";
    } else {
      why += ", not removed: " + platform::describe(platform::codeFromErrno(errno), errno);
    }
    log.log(2000102, (why + "|").c_str());
    return true;
  }
  // `detail` (the key store's code) goes to the log alone; the start's one
  // line says why and what to do.
  const auto refused = [&](const std::string& why, const std::string& detail = std::string(),
                           const std::string& remedy = std::string()) {
    // One insert: a bar of a package's name would cut it.
    std::string insert = detail.empty() ? why : why + ", " + detail;
    std::replace(insert.begin(), insert.end(), '|', '/');
    {
      std::optional<JournalQuiet> quiet;
      if (failure != nullptr) quiet.emplace();  // the start's failure line says it
      log.log(2000102, (insert + "|").c_str());
    }
    if (failure != nullptr) {
      *failure =
          StartFailure{kExitStartFailure, "Unable to import the initial key package '" +
                                              std::string(package.c_str()) +
                                              "' ([AUTHORIZATION] InitialPackage), reason: '" +
                                              why + "'." + (remedy.empty() ? "" : " ") + remedy};
    }
    return false;
  };
  std::string text;
  const int code = readWholeFile(package, text);
  if (code != 0) {
    return refused("InitialPackage '" + std::string(package.c_str()) +
                   "' cannot be read: " + platform::describe(code));
  }
  keystore::ImportRefusal refusal;
  try {
    if (text.size() > kMaxInitialPackage) {
      throw KeyStoreException(kBufferWrongData, "InitialPackage: too large");
    }
    const std::vector<unsigned char> bytes = decodePackageText(text);
    keyStore->importPackage(bytes.data(), bytes.size(), &refusal);
  } catch (KeyStoreException& e) {
    // Name the setting at fault where the package tells it.
    switch (refusal.why) {
      case keystore::ImportRefusal::kOtherAgent: {
        const bool named = !ini.getSection("GLOBAL").getEntry("name").getValue().empty();
        return refused(
            "the package is made for the agent " + refusal.packageAgent + "; this agent is " +
                agentName.c_str() +
                (named ? " ([GLOBAL] name)" : " (the host's name: [GLOBAL] name is not set)"),
            e.what(),
            "Set [GLOBAL] name=" + refusal.packageAgent +
                ", or [AUTHORIZATION] InitialPackage to the package the server made for " +
                agentName.c_str() + ".");
      }
      case keystore::ImportRefusal::kNotDeciphered:
        return refused(std::string("the package does not read under the system name ") +
                           systemName.c_str() +
                           " ([GLOBAL] system): it is made for another system, or damaged",
                       e.what(),
                       "Set [GLOBAL] system to the system whose server made it, or "
                       "[AUTHORIZATION] InitialPackage to a package this system's server made.");
      case keystore::ImportRefusal::kOther:
        break;
    }
    return refused(e.what());
  }
  if (::unlink(package.c_str()) != 0) {
    log.trace("Unable to delete InitialPackage '%s', reason '%s'.", package.c_str(),
              platform::describe(platform::codeFromErrno(errno), errno).c_str());
  }
  return true;
}

}  // namespace jx7
