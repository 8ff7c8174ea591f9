// Fuzz target of the service manager's settings: the input is its ini file
// (after a first byte whose bit 0 makes the run a named installation's), read
// as a run in service mode reads it: OpenSettingsAndLog (values, the message
// library, trace and log the file names, the masked copy of the file in the
// log, the warnings), ReadProcessFileSettings and CloseSettingsAndLog. The
// process is "nobody" in a private /tmp (fuzz_sandbox.h), whose directory of
// its own is the working directory: the files the ini names are made there,
// and go after each input (give libFuzzer absolute paths).
//
// Each byte 0x01 of the ini stands for a secret of its own ("Qx9<n>Sx").
// What holds: a secret the manager takes as its password or request_key, one
// in a line that holds a NUL byte (no reader takes it, so none can say it is
// no secret), and one behind the first '=' of a line whose text before it
// names a password or request_key (whatever else stands there: control
// bytes, brackets, a comment's mark) reaches no file it writes (log, trace,
// what it writes for the journal and on standard output); every number it
// uses lies in the range its setting allows; the password is wiped at the
// end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"
#include "svcmgr/settings.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "manager settings: %s%s%.300s\n", what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

std::string secret(std::size_t n) { return "Qx9" + std::to_string(n) + "Sx"; }

// The part of each line of the ini text that must stay hidden: a line with
// a NUL byte whole, else what stands behind the first '=' when the text
// before it, read as letters, digits and '_' alone, holds "password" or
// "request_key" in any case.
std::vector<std::string> hiddenParts(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = text.substr(at, lf - at);
    at = lf + 1;
    if (line.find('\0') != std::string::npos) {
      parts.push_back(line);
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string word;
    for (char c : line.substr(0, eq)) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') word.push_back(c);
    }
    if (word.find("password") != std::string::npos ||
        word.find("request_key") != std::string::npos) {
      parts.push_back(line.substr(eq + 1));
    }
  }
  return parts;
}

// The directories whose files an input may have made: the private ones, or
// the target's own directory alone without them.
std::vector<std::string> scratchDirectories(const std::string& own) {
  if (!jxtest::inPrivateTmp()) return {own};
  return {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"};
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device of `path` itself (no link followed), or 0.
dev_t deviceOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The files below the directories (no link followed, no mount point
// crossed), each with its text. The private directories may hold libFuzzer's
// own directories bound in at their paths (its working directory, a corpus
// below /tmp: a build tree, say): they are not the target's to read.
std::vector<std::pair<std::string, std::string>> filesBelow(const std::vector<std::string>& dirs) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& dir : dirs) {
    const dev_t own = deviceOf(dir);
    std::error_code e;
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, e);
         !e && it != std::filesystem::recursive_directory_iterator(); it.increment(e)) {
      if (deviceOf(it->path().string()) != own) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(e) && !it->is_symlink(e)) {
        files.emplace_back(it->path().string(), readFile(it->path()));
      }
    }
  }
  return files;
}

// Removes what lies below `path` on its own mount; a directory that holds
// another mount (one bound in for libFuzzer) stays with it, untouched.
void removeOnMount(const std::string& path, dev_t own) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != own) return;
  if (S_ISDIR(st.st_mode)) {
    std::error_code e;
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(path, e)) {
      entries.push_back(entry.path().string());
    }
    for (const std::string& entry : entries) removeOnMount(entry, own);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void removeBelow(const std::vector<std::string>& dirs, const std::string& keep) {
  for (const std::string& dir : dirs) {
    const dev_t own = deviceOf(dir);
    std::error_code e;
    for (const auto& entry : std::filesystem::directory_iterator(dir, e)) {
      if (entry.path() != keep) removeOnMount(entry.path().string(), own);
    }
  }
}

struct Place {
  std::string dir;
  std::string ini;
  Place() {
    jxtest::enterFuzzSandbox();
    dir = jxtest::fuzzDirectory("settings_fuzz");
    ini = dir + "/jxsvcmgr.ini";
    // Relative names of the ini land in here too.
    if (::chdir(dir.c_str()) != 0) fail("no working directory");
  }
};

Place& place() {
  static Place p;
  return p;
}

void checkRange(const char* what, long value, long low, long high) {
  if (value < low || value > high)
    fail("a value out of its range", what + (": " + std::to_string(value)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Place& p = place();
  const std::vector<std::string> scratch = scratchDirectories(p.dir);
  removeBelow({p.dir}, std::string());
  std::string text;
  std::size_t secrets = 0;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0x01) {
      text += secret(secrets++);
    } else {
      text += static_cast<char>(data[i]);
    }
  }
  {
    std::ofstream out(p.ini, std::ios::binary);
    out << text;
  }
  // What the manager writes on standard output and for the journal lands
  // beside its log.
  const int journal =
      ::open((p.dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int output =
      ::open((p.dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::fflush(stdout);
  const int savedOutput = ::dup(STDOUT_FILENO);
  if (journal < 0 || output < 0 || savedOutput < 0 || ::dup2(output, STDOUT_FILENO) < 0) {
    fail("no files for the output");
  }
  ::close(output);

  std::string password;
  std::string requestKey;
  {
    svcmgr::Manager m;
    m.executablePath = p.dir + "/jxsvcmgr";
    m.ownDirectory = p.dir;
    m.iniPath = p.ini;
    if ((data[0] & 1) != 0) m.installName = "TWO";
    m.journal = true;
    m.journalStream = svcmgr::JournalStream(journal);
    svcmgr::OpenSettingsAndLog(m);
    svcmgr::ReadProcessFileSettings(m);
    const svcmgr::SvcSettings& s = m.settings;
    password = platform::getProfileString(p.ini, "GLOBAL", "password", "");
    requestKey = s.requestKey;
    checkRange("first port", s.portFirst, 0, 65535);
    checkRange("last port", s.portLast, s.portFirst, 65535);
    if ((s.portFirst == 0) != (s.portLast == 0)) fail("half a port range");
    checkRange("restart_delay", s.restartDelaySeconds, 1, 1L << 20);
    checkRange("restart_limit minutes", s.restartWindowMinutes, 0, 1L << 20);
    checkRange("restart_limit count", s.restartLimitCount, 0, 1L << 20);
    checkRange("jxprot", s.jxprot, 0, 65535);
    if (s.definitionFile.empty() || s.startListFile.empty() || s.restartStateFile.empty()) {
      fail("no process files");
    }
    svcmgr::CloseSettingsAndLog(m, false);
    if (!m.settings.password.empty()) fail("the password outlives the run");
  }
  std::fflush(stdout);
  ::dup2(savedOutput, STDOUT_FILENO);
  ::close(savedOutput);
  ::close(journal);

  // A secret's text that stands elsewhere in the ini too (the fuzzer may
  // write it out) may be logged from there.
  std::vector<std::string> taken;
  const std::vector<std::string> hidden = hiddenParts(text);
  for (std::size_t n = 0; n < secrets; ++n) {
    const std::string s = secret(n);
    bool secretThere =
        password.find(s) != std::string::npos || requestKey.find(s) != std::string::npos;
    for (const std::string& part : hidden) {
      secretThere = secretThere || part.find(s) != std::string::npos;
    }
    if (secretThere && text.find(s) == text.rfind(s)) taken.push_back(s);
  }
  for (const auto& [path, content] : filesBelow(scratch)) {
    for (const std::string& s : taken) {
      if (path != p.ini && content.find(s) != std::string::npos) fail("a secret in a file", path);
    }
  }
  removeBelow(scratch, p.dir);
  return 0;
}
