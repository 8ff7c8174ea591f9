// CMD=: runs one command line by /bin/sh after replacing its protected parts
// (the DES text form behind a mark) by their plain text. The plain text never
// reaches the job's report (verbose lines show each decoded part as "***")
// nor a command line: the shell reads it as its script from a pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// The key text: the key file's when one is named (its name in `file`), else
// the default.
bool keyText(char* key, std::size_t size, std::string& file) {
  const char* named = std::getenv(kKeyFileVariable);
  file = named != nullptr ? named : "";
  if (!file.empty()) return jxcore::des::readKeyFile(file.c_str(), key, size);
  std::strncpy(key, jxcore::des::kDefaultKeyText, size - 1);
  key[size - 1] = '\0';
  return true;
}

// Writes all of `text` to the pipe; false when the reader went away (its
// shell ended before reading its whole script) or the write failed.
bool writeAll(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs `script` by /bin/sh, which reads it from a pipe named /dev/fd/<n> on
// its command line: the command keeps the job's standard input, and only
// the pipe's name shows in the process list. The child's pid, or -1 with
// errno's code in `error`.
pid_t startShell(std::string& script, int& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  // Mostly the whole script fits the pipe before the shell starts; what
  // does not is written while it reads.
  if (::fcntl(fds[1], F_GETPIPE_SZ) < static_cast<int>(script.size())) {
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(script.size() + 1));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::size_t ahead = 0;
  while (ahead < script.size()) {
    ssize_t n = ::write(fds[1], script.data() + ahead, script.size() - ahead);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ahead += static_cast<std::size_t>(n);
  }
  ::fcntl(fds[1], F_SETFL, 0);

  std::string name = "/dev/fd/" + std::to_string(fds[0]);
  char* argv[] = {const_cast<char*>("sh"), name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end stays open across the exec under its own number.
  posix_spawn_file_actions_adddup2(&actions, fds[0], fds[0]);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    error = rc;
    return -1;
  }
  if (ahead < script.size()) {
    // A shell that ends early must not end the messenger by SIGPIPE: the
    // signal is held for the write and a pending one taken away.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    if (!writeAll(fds[1], script.data() + ahead, script.size() - ahead) &&
        !sigismember(&previous, SIGPIPE)) {
      timespec none{0, 0};
      while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ::close(fds[1]);
  return pid;
}

}  // namespace

bool decodeCommand(const char* text, std::string& plain, std::string& shown, std::FILE* verbose,
                   std::string* keyFile) {
  plain.clear();
  shown.clear();
  std::optional<jxcore::des::Cipher> cipher;
  for (const char* p = text; *p != '\0';) {
    if (!isMark(p)) {
      plain += *p;
      shown += *p++;
      continue;
    }
    if (verbose != nullptr) std::fprintf(verbose, "Key header found.\n");
    p += 4;
    std::size_t digits = 0;
    while (std::isxdigit(static_cast<unsigned char>(p[digits]))) ++digits;
    if (!cipher) {
      if (verbose != nullptr) std::fprintf(verbose, "Initialize key.\n");
      char key[256] = {};
      std::string file;
      bool usable = keyText(key, sizeof key, file);
      if (usable) cipher.emplace(key);
      jxcore::des::wipe(key, sizeof key);
      if (!usable) {
        if (keyFile != nullptr) *keyFile = file;
        return false;
      }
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
  std::string plain, shown, keyFile;
  if (!decodeCommand(command, plain, shown, g_verbose != 0 ? out : nullptr, &keyFile)) {
    printError("Unable to read the key file '" + keyFile + "'",
               sys::IOException(platform::ERROR_ACCESS_DENIED).what());
    return kNotRun;
  }
  if (g_verbose != 0) std::fprintf(out, "Start command: %s\n", shown.c_str());
  std::fflush(out);
  int error = 0;
  pid_t pid = startShell(plain, error);
  jxcore::des::wipe(plain.data(), plain.size());
  if (pid < 0) {
    std::fprintf(out, "Unable to start command '%s', reason: '%s'.\n", shown.c_str(),
                 sys::IOException(platform::codeFromErrno(error), error, "system").what());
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
