// Where a fuzz target may let the agent write and delete what the fuzzer's
// requests name, and where every target keeps its own files.
//
// enterPrivateTmp(): as root, the process (the calling thread and the threads
// it starts afterwards) gets a mount namespace of its own whose
// world-writable directories (/tmp, /var/tmp, /dev/shm, /run/lock) are empty
// private tmpfs: what a target makes there goes with the process, however it
// ends (a crash, a time-out, a kill). fuzzDirectory() makes a target's
// directory there (without the namespace, in /tmp, removed at a normal exit).
//
// enterFuzzSandbox(): the private directories, then the identity of "nobody":
// a request that names any path can then change nothing but files in those
// private directories. With `keepRoot` the process keeps root's identity, so
// that the agent's rules for root are what the fuzzer tries (a user's links
// beside root's files: fuzz_user_tree.h); every other mount of the namespace
// is then read-only, but for the directories libFuzzer writes (its working
// directory, its corpus directories and the directory of -artifact_prefix or
// -exact_artifact_path, as its command line names them), so that a request
// may read the host but change nothing outside the private directories.
// Without a mount namespace (no privilege for it) the process becomes
// "nobody" in either case; run as another user nothing changes (that user's
// rights are the limit).
//
// Call it first, before the target starts threads or opens files: the
// namespace and the identity are the calling thread's and those it starts.
// The sanitizers' symbolizer is started before (in the host's namespace, as
// root), so that reports keep their file:line wherever the binary lies.
// libFuzzer reads its corpus after the first input ran: its working, corpus
// and artifact directories that lie below the private directories (a seed
// directory in /tmp) are bound into them at their own paths, so that it
// finds them there; one that is such a directory itself (/tmp) is refused,
// the process ends with a line saying so. Without keepRoot they must be
// writable by "nobody".
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The sanitizers' interface, where they are linked in (null elsewhere).
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, std::size_t size)
    __attribute__((weak));

namespace jxtest {

namespace sandbox_detail {

// The sanitizers symbolize a report in a process of their own
// (llvm-symbolizer), which opens the binary and its libraries by path.
// Started once the host's /tmp is hidden, it would find no binary built
// below /tmp (nor one "nobody" may not read) and the report no file:line:
// it is started here, in the host's mount namespace and as root, and keeps
// serving from there.
inline void startSymbolizer() {
  if (__sanitizer_symbolize_pc == nullptr) return;
  char text[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&startSymbolizer), "%p %F %L", text,
                           sizeof text);
}

// What enterPrivateTmp made of this process: nothing yet, nothing (it could
// not), the private directories, those and the read-only host.
enum class State { kNotEntered, kNone, kPrivate, kReadOnlyHost };
inline State& state() {
  static State s = State::kNotEntered;
  return s;
}

// A mount point of /proc/self/mountinfo, its octal escapes (\040) undone.
inline std::string unescapeMountPoint(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      out += static_cast<char>(value);
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The per-mount flags a remount of `path` must keep.
inline unsigned long mountFlags(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  unsigned long flags = 0;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

// The directories libFuzzer writes, as its command line and working
// directory name them.
inline std::vector<std::string> fuzzerDirectories() {
  std::vector<std::string> out;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) out.emplace_back(cwd);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(cmdline, arg, '\0')) {
    if (first) {
      first = false;
      continue;
    }
    std::string path;
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      const std::string f = flag;
      if (arg.compare(0, f.size(), f) == 0) {
        path = arg.substr(f.size());
        // A prefix that is no directory of its own names files beside it.
        if (!path.empty() && path.back() != '/') path = std::filesystem::path(path).parent_path();
      }
    }
    if (arg.empty() || (arg[0] == '-' && path.empty())) continue;
    if (path.empty()) path = arg;
    std::error_code e;
    const std::filesystem::path absolute = std::filesystem::absolute(path, e);
    if (!e && std::filesystem::is_directory(absolute, e)) out.push_back(absolute.string());
  }
  return out;
}

// The world-writable directories the namespace makes private.
inline constexpr const char* kPrivateDirectories[] = {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"};

// The private directory `path` (absolute, no link) lies in or is; "" for none.
inline std::string privateDirectoryOf(const std::string& path) {
  for (const char* dir : kPrivateDirectories) {
    std::error_code e;
    const std::filesystem::path real = std::filesystem::canonical(dir, e);
    if (e) continue;
    const std::string d = real.string();
    if (path == d || path.compare(0, d.size() + 1, d + "/") == 0) return d;
  }
  return std::string();
}

// A directory the private directories would hide, held open to be bound
// into them again at its path.
struct Kept {
  std::string path;
  int fd = -1;
};

// The directories of `directories` below a private directory, opened (the
// namespace's own mounts); the process ends when one is a private directory
// itself, which would show the host's whole directory again.
inline std::vector<Kept> keptDirectories(const std::vector<std::string>& directories) {
  std::vector<std::string> paths;
  for (const std::string& dir : directories) {
    std::error_code e;
    const std::filesystem::path real = std::filesystem::canonical(dir, e);
    if (e) continue;
    const std::string path = real.string();
    const std::string hidden = privateDirectoryOf(path);
    if (hidden.empty()) continue;
    if (path == hidden) {
      std::fprintf(stderr,
                   "fuzz sandbox: %s is a directory the target makes private: libFuzzer would "
                   "not find what it reads or writes there; give it a directory below %s or "
                   "elsewhere (corpus, -artifact_prefix, working directory)\n",
                   path.c_str(), path.c_str());
      std::exit(2);
    }
    paths.push_back(path);
  }
  // A directory below another kept one comes with it.
  std::sort(paths.begin(), paths.end());
  std::vector<Kept> kept;
  for (const std::string& path : paths) {
    if (!kept.empty() && (path == kept.back().path || path.compare(0, kept.back().path.size() + 1,
                                                                   kept.back().path + "/") == 0)) {
      continue;
    }
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    kept.push_back(Kept{path, fd});
  }
  return kept;
}

// Binds each kept directory at its path in the private directories (the
// directories on the way made there); the process ends when one cannot be.
inline void bindKept(const std::vector<Kept>& kept) {
  for (const Kept& k : kept) {
    std::error_code e;
    std::filesystem::create_directories(k.path, e);
    const std::string source = "/proc/self/fd/" + std::to_string(k.fd);
    if (e || ::mount(source.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      std::fprintf(stderr, "fuzz sandbox: %s cannot be kept in the private directories: %s\n",
                   k.path.c_str(), e ? e.message().c_str() : std::strerror(errno));
      std::exit(2);
    }
    ::close(k.fd);
  }
}

// Every mount of the namespace read-only; the directories `writable` (never
// "/") bound onto themselves and writable.
inline bool readOnlyHost(const std::vector<std::string>& writable) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  std::vector<std::string> points;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) {
      points.push_back(unescapeMountPoint(point));
    }
  }
  if (points.empty()) return false;
  bool rootDone = false;
  for (const std::string& point : points) {
    // A mount hidden under a later one is out of reach anyway.
    const unsigned long flags = mountFlags(point);
    const bool done = ::mount(nullptr, point.c_str(), nullptr,
                              MS_REMOUNT | MS_BIND | MS_RDONLY | flags, nullptr) == 0;
    if (point == "/") rootDone = done;
  }
  if (!rootDone) return false;
  for (const std::string& dir : writable) {
    if (dir.empty() || dir == "/") continue;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | mountFlags(dir), nullptr) !=
            0) {
      std::fprintf(stderr, "fuzz sandbox: %s stays read-only\n", dir.c_str());
    }
  }
  return true;
}

}  // namespace sandbox_detail

// As root: the private world-writable directories (above), and with
// `readOnly` every other mount read-only. False when the process has no
// namespace of its own (not root, no privilege for it) or, with `readOnly`,
// when the host stays writable (also when an earlier call entered the
// namespace without it). `directories` are libFuzzer's (null: as its command
// line and working directory name them).
inline bool enterPrivateTmp(bool readOnly = false,
                            const std::vector<std::string>* directories = nullptr) {
  using sandbox_detail::State;
  State& state = sandbox_detail::state();
  if (state == State::kNotEntered) {
    state = State::kNone;
    if (::geteuid() != 0) return false;
    sandbox_detail::startSymbolizer();
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "fuzz sandbox: no mount namespace of its own\n");
      return false;
    }
    const std::vector<std::string> fuzzer =
        directories != nullptr ? *directories : sandbox_detail::fuzzerDirectories();
    const bool hostReadOnly = readOnly && sandbox_detail::readOnlyHost(fuzzer);
    if (readOnly && !hostReadOnly) {
      std::fprintf(stderr, "fuzz sandbox: the host's mounts stay writable\n");
    }
    const std::vector<sandbox_detail::Kept> kept = sandbox_detail::keptDirectories(fuzzer);
    for (const char* dir : sandbox_detail::kPrivateDirectories) {
      if (::access(dir, F_OK) == 0)
        ::mount("fuzz", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    }
    sandbox_detail::bindKept(kept);
    state = hostReadOnly ? State::kReadOnlyHost : State::kPrivate;
  }
  return readOnly ? state == State::kReadOnlyHost : state != State::kNone;
}

// Whether /tmp is this process's own (enterPrivateTmp took it).
inline bool inPrivateTmp() {
  using sandbox_detail::State;
  return sandbox_detail::state() == State::kPrivate ||
         sandbox_detail::state() == State::kReadOnlyHost;
}

// A directory of the target's own, "/tmp/<name>.XXXXXX" in the private /tmp
// (entered here when it was not): gone with the process. Without the
// namespace it is removed at a normal exit.
inline std::string fuzzDirectory(const std::string& name) {
  const bool isPrivate = enterPrivateTmp();
  std::string path = "/tmp/" + name + ".XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  if (!isPrivate) {
    static std::vector<std::string> made;
    if (made.empty()) {
      std::atexit([] {
        for (const std::string& dir : made) {
          std::error_code ignored;
          std::filesystem::remove_all(dir, ignored);
        }
      });
    }
    made.push_back(path);
  }
  return path;
}

inline void enterFuzzSandbox(bool keepRoot = false) {
  static bool entered = false;
  if (entered || ::geteuid() != 0) return;
  entered = true;
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = ::getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  // Without a namespace of its own, "nobody" still limits the damage to what
  // that user may change in the shared world-writable directories; root
  // stays only where the host cannot be changed.
  if (!enterPrivateTmp(keepRoot)) {
    std::fprintf(stderr, "fuzz sandbox: running as nobody only\n");
    keepRoot = false;
  }
  if (keepRoot) return;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    std::fprintf(stderr, "fuzz sandbox: cannot become nobody\n");
    std::abort();
  }
  // A change of identity makes the process undumpable: the sanitizers could
  // then neither read /proc/self nor stop its threads to look for leaks.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

}  // namespace jxtest
