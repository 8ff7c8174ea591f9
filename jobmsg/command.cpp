// CMD=: runs one command line by /bin/sh after replacing its protected parts
// (the DES text form behind a mark) by their plain text. The plain text never
// reaches the job's report: verbose lines show each decoded part as "***".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "agent/base/exceptions.h"
#include "core/des.h"
#include "jobmsg/messenger.h"
#include "platform/errors.h"

extern char** environ;

namespace job {
namespace {

// The exit code of a command that could not be run.
constexpr int kNotRun = 127;

// "--10", or 0xA1 0xA1 "10", or 0xAD 0xAD "10" (what jxcore's text form writes).
bool isMark(const char* p) {
  auto byte = [](char c) { return static_cast<unsigned char>(c); };
  if (p[0] == '\0' || p[1] == '\0' || p[2] == '\0' || p[3] == '\0') return false;
  bool lead = (p[0] == '-' && p[1] == '-') || (byte(p[0]) == 0xA1 && byte(p[1]) == 0xA1) ||
              (byte(p[0]) == 0xAD && byte(p[1]) == 0xAD);
  return lead && p[2] == '1' && p[3] == '0';
}

// The key text: the key file's when one is named, else the default.
bool keyText(char* key, std::size_t size) {
  const char* file = std::getenv(kKeyFileVariable);
  if (file != nullptr && *file != '\0') return jxcore::des::readKeyFile(file, key, size);
  std::strncpy(key, jxcore::des::kDefaultKeyText, size - 1);
  key[size - 1] = '\0';
  return true;
}

}  // namespace

bool decodeCommand(const char* text, std::string& plain, std::string& shown) {
  plain.clear();
  shown.clear();
  std::optional<jxcore::des::Cipher> cipher;
  for (const char* p = text; *p != '\0';) {
    if (!isMark(p)) {
      plain += *p;
      shown += *p++;
      continue;
    }
    p += 4;
    std::size_t digits = 0;
    while (std::isxdigit(static_cast<unsigned char>(p[digits]))) ++digits;
    if (!cipher) {
      char key[256] = {};
      bool usable = keyText(key, sizeof key);
      if (usable) cipher.emplace(key);
      jxcore::des::wipe(key, sizeof key);
      if (!usable) return false;
    }
    // A count that is not a positive multiple of 16 adds nothing.
    if (digits != 0 && digits % 16 == 0) {
      std::string upper(p, digits);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string part(digits / 2, '\0');
      jxcore::des::decodeBlocks(*cipher, upper.data(), digits,
                                reinterpret_cast<std::uint8_t*>(part.data()));
      plain.append(part.c_str());
      shown += "***";
      jxcore::des::wipe(part.data(), part.size());
    }
    p += digits;
  }
  return true;
}

int MessengerContext::startCommand() {
  if (g_verbose != 0) std::fprintf(out, "Search for encrypted header.\n");
  std::string plain, shown;
  if (!decodeCommand(command, plain, shown)) {
    printError(std::string("Unable to read the key file '") + std::getenv(kKeyFileVariable) + "'",
               sys::IOException(platform::ERROR_ACCESS_DENIED).what());
    return kNotRun;
  }
  if (g_verbose != 0) std::fprintf(out, "Start command: %s\n", shown.c_str());
  std::fflush(out);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), plain.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  jxcore::des::wipe(plain.data(), plain.size());
  if (rc != 0) {
    std::fprintf(out, "Unable to start command '%s', reason: '%s'.\n", shown.c_str(),
                 sys::IOException(platform::codeFromErrno(rc), rc, "system").what());
    return kNotRun;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kNotRun;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace job
