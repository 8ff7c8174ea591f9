// A user's directory beside root's files, for fuzz targets whose requests the
// agent handles as root (in the fuzz sandbox kept as root:
// enterFuzzSandbox(true), so that /tmp is the process's own).
//
// The user (uid 4201, no account) owns /tmp/h with his file "f", his
// directory "s" (with "g"), and names that lead out of it: "l" his link to
// his file, "u" his link to ".", "r" his link to root's file, "q" his link
// to root's directory, "p" his link whose text passes through root's
// private directory to his own file, "x" his second name (hard link) of
// root's file. Root's files lie in /tmp/<a name nobody can guess>: a 0755
// directory with a 0600 file "s" and a 0700 directory "d" holding "t", so
// that a request reaches them only through his names or by naming /tmp (or
// "/") and what lies below it.
//
// throughUser() tells whether a request's path reaches what it reaches only
// through his directory: below /tmp/h without a "..", or through one of his
// names that lead out (whatever follows them: after a user's link the agent
// goes on in his files only). Such a request must never read, list, change,
// move or remove root's files: touched() reports what happened to them since
// make() (inotify on root's files and directories, and their owners, modes,
// sizes and times), empty when nothing did. Reads through a hard link show
// on root's file itself; his second name is his to remove or rename: the
// change of its link count when it goes is no change of root's file, and
// neither is the move of that name (a removal puts the name aside first),
// which the file's own watch would report as a move of the file. A move of
// root's own names shows on root's directories that hold them.
//
// A target runs each input so: beginInput() makes the tree; named() takes
// every path a message names; afterMessage(), once the message's work is
// done, aborts with what happened to root's files when every path the input
// named so far reached only through his directory (a request that names
// /tmp or "/" itself may read root's files lawfully: the input is not
// checked from then on).
#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fuzz_sandbox.h"

namespace jxtest {

class FuzzUserTree {
 public:
  static constexpr uid_t kUser = 4201;
  static constexpr const char* kHome = "/tmp/h";
  // His names below kHome that lead out of his directory.
  static constexpr std::string_view kLeading = "lurqpx";

  FuzzUserTree() = default;
  FuzzUserTree(const FuzzUserTree&) = delete;
  FuzzUserTree& operator=(const FuzzUserTree&) = delete;
  ~FuzzUserTree() {
    if (inotify_ >= 0) ::close(inotify_);
  }

  // Makes the tree anew; false where it cannot be had (not root, or /tmp is
  // not the process's own).
  bool make() {
    if (::geteuid() != 0 || !inPrivateTmp()) return false;
    if (root_.empty()) {
      std::random_device random;
      char name[32];
      std::snprintf(name, sizeof name, "/tmp/%08x%08x", random(), random());
      root_ = name;
      inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    std::error_code ignored;
    std::filesystem::remove_all(kHome, ignored);
    std::filesystem::remove_all(root_, ignored);
    const std::string home = kHome;
    bool ok = ::mkdir(root_.c_str(), 0755) == 0 && ::chmod(root_.c_str(), 0755) == 0 &&
              file(root_ + "/s", "ROOT SECRET of the fixture\n", 0600, 0) &&
              ::mkdir((root_ + "/d").c_str(), 0700) == 0 &&
              file(root_ + "/d/t", "ROOT SECRET below\n", 0600, 0) &&
              ::mkdir(home.c_str(), 0755) == 0 && ::chmod(home.c_str(), 0755) == 0 &&
              ::chown(home.c_str(), kUser, kUser) == 0 &&
              file(home + "/f", "his own line\nand another\n", 0644, kUser) &&
              ::mkdir((home + "/s").c_str(), 0755) == 0 &&
              ::chown((home + "/s").c_str(), kUser, kUser) == 0 &&
              file(home + "/s/g", "his own below\n", 0644, kUser) &&
              ::link((root_ + "/s").c_str(), (home + "/x").c_str()) == 0;
    for (const auto& [name, target] : {std::pair<std::string, std::string>{"l", "f"},
                                       {"u", "."},
                                       {"r", root_ + "/s"},
                                       {"q", root_},
                                       {"p", root_ + "/d/../../h/f"}}) {
      const std::string link = home + "/" + name;
      ok = ok && ::symlink(target.c_str(), link.c_str()) == 0 &&
           ::lchown(link.c_str(), kUser, kUser) == 0;
    }
    if (!ok) return false;
    watched_.clear();
    for (const char* name : {"", "/s", "/d", "/d/t"}) {
      const std::string path = root_ + name;
      struct stat st {};
      ::lstat(path.c_str(), &st);
      // A file's watch sees a move of any of its names, his second one too:
      // a move of root's name shows on the directory that holds it.
      const std::uint32_t mask = IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF |
                                 (S_ISDIR(st.st_mode) ? IN_MOVE_SELF : 0);
      const int watch = inotify_ >= 0 ? ::inotify_add_watch(inotify_, path.c_str(), mask) : -1;
      watched_.push_back(Watched{path, watch, st});
    }
    (void)touched();
    return true;
  }

  bool made() const { return !root_.empty(); }

  void beginInput() {
    made_ = make();
    clean_ = true;
  }
  // A path a message names (blanks around it as the modules cut them).
  void named(std::string_view path) {
    while (!path.empty() && static_cast<unsigned char>(path.front()) <= ' ') path.remove_prefix(1);
    while (!path.empty() && static_cast<unsigned char>(path.back()) <= ' ') path.remove_suffix(1);
    if (!path.empty() && !throughUser(path)) clean_ = false;
  }
  void afterMessage() {
    if (!made_) return;
    const std::string what = touched();
    if (clean_ && !what.empty()) {
      std::fprintf(stderr, "root's files reached through the user's names: %s\n", what.c_str());
      std::abort();
    }
  }
  const std::string& rootDirectory() const { return root_; }

  // Whether `path` (as a request names it; '\' taken as '/') reaches only
  // through the user's directory.
  static bool throughUser(std::string_view path) {
    std::vector<std::string> names;
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) return false;
    std::string name;
    for (std::size_t i = 0; i <= path.size(); ++i) {
      const char c = i < path.size() ? path[i] : '/';
      if (c == '/' || c == '\\') {
        if (!name.empty() && name != ".") names.push_back(name);
        name.clear();
      } else {
        name += c;
      }
    }
    if (names.size() < 2 || names[0] != "tmp" || names[1] != "h") return false;
    if (names.size() > 2 && names[2].size() == 1 &&
        kLeading.find(names[2][0]) != std::string_view::npos) {
      return true;
    }
    for (const std::string& n : names) {
      if (n == "..") return false;
    }
    return true;
  }

  // What was done to root's files since make() or the last call; empty when
  // nothing was.
  std::string touched() {
    std::string what;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; inotify_ >= 0 && (n = ::read(inotify_, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if ((event->mask & IN_Q_OVERFLOW) != 0) what += "more events than the queue holds; ";
        for (const Watched& w : watched_) {
          if (w.watch != event->wd || (event->mask & IN_IGNORED) != 0) continue;
          what += w.path + (event->len > 0 ? "/" + std::string(event->name) : std::string()) +
                  ": " + eventName(event->mask) + "; ";
        }
      }
    }
    for (const Watched& w : watched_) {
      struct stat st {};
      if (::lstat(w.path.c_str(), &st) != 0) {
        what += w.path + ": gone; ";
      } else if (st.st_ino != w.before.st_ino || st.st_mode != w.before.st_mode ||
                 st.st_uid != w.before.st_uid || st.st_gid != w.before.st_gid ||
                 (S_ISREG(st.st_mode) &&
                  (st.st_size != w.before.st_size || st.st_mtim.tv_sec != w.before.st_mtim.tv_sec ||
                   st.st_mtim.tv_nsec != w.before.st_mtim.tv_nsec))) {
        what += w.path + ": changed; ";
      }
    }
    return what;
  }

 private:
  struct Watched {
    std::string path;
    int watch = -1;
    struct stat before {};
  };

  static bool file(const std::string& path, std::string_view text, mode_t mode, uid_t owner) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fchmod(fd, mode) == 0 && ::fchown(fd, owner, owner) == 0;
    ::close(fd);
    return ok;
  }

  static const char* eventName(std::uint32_t mask) {
    if (mask & IN_ACCESS) return "read";
    if (mask & IN_MODIFY) return "written";
    if (mask & IN_CREATE) return "made";
    if (mask & IN_DELETE) return "removed";
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return "moved";
    if (mask & IN_DELETE_SELF) return "gone";
    return "touched";
  }

  std::string root_;
  int inotify_ = -1;
  bool made_ = false;
  bool clean_ = true;
  std::vector<Watched> watched_;
};

}  // namespace jxtest
