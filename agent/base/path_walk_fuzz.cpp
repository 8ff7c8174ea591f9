// Fuzz target of the path walks (path_walk.h), held to their rules from
// outside: on a fixture tree of root and two users (directories, some of
// them private, closed or opened to one user by an ACL, searchable by a
// group, writable by others; files, hard links of files and of links, and
// symbolic links whose texts hold "." and ".."), every walk an input asks
// for is compared with what the kernel says, never with a second walker:
// - The kernel's trace of a path: lstat of every prefix as root (the kernel
//   resolving all before it, ".." as it takes it), which names each link the
//   path meets, also inside link texts, with its owner and what it reaches.
// - Acting as the agent, once the path meets a link of another user, what
//   the walk hands out must be his, and so must everything the path reaches
//   after that link (directories, ".." included, links, what his further
//   links reach), but for the directories the walk made and, handed out as
//   written only, the agent's own file with one link in his directory (or
//   one the walk made), which opens for writing only; after the walk the
//   path is traced again, so that what it made is seen too. His link's text
//   must be one he can resolve himself to the same inode: asked of the
//   kernel on the same thread switched to his identity and groups.
// - Acting as the agent, where others may write (another user's directory,
//   one with a group or world write bit), a link with several names is not
//   followed, and a regular file with several names opens neither for
//   reading nor for writing, but for a user's own in a directory only he
//   writes.
// - Without such a link the walk must reach what the kernel reaches (root's
//   links followed, a link the walk is told not to follow refused); below a
//   base without links what openat2 with RESOLVE_NO_SYMLINKS reaches.
//   Acting as a user, a walk that succeeds reaches what the kernel reaches
//   with his rights, through links of root, of that user or of the owner of
//   the link's directory only; with only such links it must succeed where
//   the kernel does.
// - A removal takes away the one entry the path names, by the same rules,
//   or nothing.
// Where the kernel gives up (a loop, more than 20 links) anything goes.
//
// Input: ops until the input ends, each led by a byte whose top 3 bits pick
// it: 0 a directory, 1 a file, 2 a link, each followed by a byte picking
// the parent directory and one with the name (low 4 bits) and the owner
// (high 4 bits % 3: root, A, B); a directory's high bits of 9 to 11 make it
// private (0700), 12 root's 0750 of a group A belongs to, 13 root's 0755
// closed to A by an ACL, 14 root's 0700 opened to B by an ACL, 15 A's 0777;
// a "file" with 9 or more is a hard link to a file or link made before
// (root makes it: the high bits less 9 pick it); a link's target is a path
// as below. 3-7 a walk: the byte's low 3 bits pick it (0
// openNamedDirectory, 1 openNamedEntry, 2 openBelow, 3 openEntryBelow, 4
// followsLink, 5 removeNamed), the next byte its flags (bit 0
// lastMayBeLink, 1 create, 2 the leaf rule kProtected, 3 parentMayBeLink,
// 4-5 the rule below a base: treeLinkRule, kNone or kProtected;
// followsLink's name by the byte % 8) and the next its actor (% 3: the
// agent, user A, user B) and base (bits 2-3; followsLink's directory by
// bits 2-7), then its path. A path: a byte with bit 7 for absolute and its
// length (low 3 bits), then as many component bytes (r a b t base d f x y l
// m .. . p h and an empty one).
//
// The fixture: /r, /r/d, /r/f of root with /r/p (0700) holding /r/p/f
// (0600) and /r/p/d, /a... of user A, /b... of user B, /a/h a second name of
// /r/p/f, /t (root's, 1777), /base/{d,f} (root's); the accounts of A (with
// the group) and B in its /etc. Run as root (as CI runs) the walks run on a
// thread of their own with a mount namespace of its own, whose root
// directory is a private tmpfs (unshare and chroot): no walk, link or
// created directory reaches anything outside, and the fixture goes with the
// thread, also when the process dies. A crash on that thread first takes it
// back to the process's root, working directory and identity, so that
// libFuzzer saves the input where it saves every crash. Not root (or
// without a namespace): a directory of the process's own below $TMPDIR,
// removed at its exit (and a dead process's at the next start); not root,
// every entry is the caller's, nothing is created or removed, and absolute
// paths are taken below the fixture.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/path_walk.h"
#include "platform/thread_identity.h"
#include "tests/support/posix_acl.h"

namespace path_walk_fuzz {

constexpr uid_t kUserA = 4201;
constexpr uid_t kUserB = 4202;
// A group of user A's besides his own.
constexpr gid_t kGroupOfA = 4203;
// Beyond this many links in one trace the kernel's answer is taken as open.
constexpr int kSureLinks = 20;

const char* const kComponents[] = {"r", "a", "b", "t",  "base", "d", "f", "x",
                                   "y", "l", "m", "..", ".",    "p", "h", ""};
const char* const kNames[] = {"x", "y", "l", "m", "d", "f", "p", "h"};

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// --- the crash path of the walk thread ------------------------------------

// What the walk thread goes back to before a crash is reported: libFuzzer
// writes the input relative to the working directory, as the process's user.
int g_processRoot = -1;
int g_processCwd = -1;
uid_t g_processUid = 0;
gid_t g_processGid = 0;
std::atomic<pid_t> g_walker{0};
struct sigaction g_previous[NSIG];

// Set once the walk thread went back: it must not walk on (a report the
// sanitizer lets the program survive).
std::atomic<bool> g_escaped{false};

// Async-signal-safe: system calls only.
void backToTheProcess() noexcept {
  if (g_walker.load() != static_cast<pid_t>(::syscall(SYS_gettid))) return;
  g_escaped = true;
  ::syscall(SYS_setfsgid, g_processGid);
  ::syscall(SYS_setfsuid, g_processUid);
  if (g_processRoot >= 0 && ::fchdir(g_processRoot) == 0 && ::chroot(".") == 0) {
    if (::fchdir(g_processCwd) != 0) return;
  }
}

void onFatalSignal(int sig, siginfo_t* info, void* context) {
  backToTheProcess();
  const struct sigaction& previous = g_previous[sig];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
    previous.sa_handler(sig);
  } else {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
}

}  // namespace path_walk_fuzz

// The sanitizers print every report through this (the walk thread goes
// back first, so that the report's stack is symbolized) and call the next
// before they end the process (libFuzzer's crash file is written after it).
extern "C" void __sanitizer_on_print(const char*) { path_walk_fuzz::backToTheProcess(); }

extern "C" void __sanitizer_report_error_summary(const char* summary) {
  path_walk_fuzz::backToTheProcess();
  if (::write(2, summary, std::strlen(summary)) < 0 || ::write(2, "\n", 1) < 0) return;
}

namespace path_walk_fuzz {

// --- the kernel's view ----------------------------------------------------

struct Event {
  enum Kind { kReached, kLink, kTextEnd } kind = kReached;
  std::string path;     // the kernel's name of it
  std::string holder;   // a link's directory
  std::string text;     // a link's text
  uid_t owner = 0;      // of what was reached (kTextEnd: what the link reached)
  std::size_t end = 0;  // a link: the index of its kTextEnd
  nlink_t nlink = 1;    // a link's names
};

// The kernel's resolution of a path, prefix by prefix.
struct Trace {
  std::vector<Event> events;
  int error = 0;             // errno of the prefix that failed
  bool missingLeaf = false;  // only the final name is missing
  bool unsure = false;       // a loop or too many links: no verdict
  bool lastIsLink = false;   // the path's own last component is a link
  bool dotLeaf = false;      // a link followed at the leaf names "/", "." or ".."
  int links = 0;
  std::string final;        // the kernel's name of what it reached
  std::string finalHolder;  // of the directory that holds the final name
  // Of the final name itself, past the links (a '/' at a link text's end
  // is not taken as the kernel takes it: the walks drop it).
  std::string finalName;
};

// The last component of a link's text ("" for "/").
std::string_view lastComponent(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Traces `text` from the directory `holder`. `followLast`: a link at its
// last component is followed; `leaf`: that component is the walk's final
// name (its absence is a name to make, not a failure).
void trace(Trace& t, const std::string& holder, std::string_view text, bool followLast, bool leaf,
           bool outer) {
  std::string cur = !text.empty() && text[0] == '/' ? "/" : holder;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && text[at] == '/') ++at;
    const std::size_t begin = at;
    while (at < text.size() && text[at] != '/') ++at;
    if (begin == at) break;
    const std::string name(text.substr(begin, at - begin));
    std::size_t rest = at;
    while (rest < text.size() && text[rest] == '/') ++rest;
    const bool last = rest == text.size();
    if (name == ".") continue;
    const std::string next = join(cur, name);
    struct stat st;
    if (name == "..") {
      if (::stat(next.c_str(), &st) != 0) {
        t.error = errno;
        return;
      }
      t.events.push_back({Event::kReached, next, {}, {}, st.st_uid, 0});
      cur = next;
      continue;
    }
    if (::lstat(next.c_str(), &st) != 0) {
      t.error = errno;
      t.missingLeaf = errno == ENOENT && last && leaf;
      t.finalHolder = cur;
      // The kernel's name of the missing final name, to ask as the caller.
      t.finalName = t.missingLeaf ? next : std::string();
      return;
    }
    if (S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (outer && last) t.lastIsLink = true;
      if (++t.links > kSureLinks) {
        t.unsure = true;
        return;
      }
      char target[4096];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      const std::size_t link = t.events.size();
      t.events.push_back({Event::kLink, next, cur,
                          std::string(target, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                          st.st_uid, 0, st.st_nlink});
      // The walks take a link's last name as a name: "/", "." or ".." names none.
      const std::string_view end = lastComponent(t.events[link].text);
      if (leaf && last && (end.empty() || end == "." || end == "..")) t.dotLeaf = true;
      const std::string linkText = t.events[link].text;  // the events grow meanwhile
      trace(t, cur, linkText, true, leaf && last, false);
      if (t.error != 0 || t.unsure) return;
      // What the text reached, named as its trace ended.
      struct stat reached;
      if (::stat(t.final.c_str(), &reached) != 0) {
        t.error = errno;
        return;
      }
      t.events[link].end = t.events.size();
      t.events.push_back({Event::kTextEnd, next, {}, {}, reached.st_uid, 0});
    } else {
      if (S_ISLNK(st.st_mode) && outer && last) t.lastIsLink = true;
      if (!last && !S_ISDIR(st.st_mode)) {
        t.error = ENOTDIR;
        return;
      }
      t.events.push_back({Event::kReached, next, {}, {}, st.st_uid, 0});
      if (last) {
        t.finalHolder = cur;
        t.finalName = next;
      }
    }
    cur = next;
  }
  if (t.finalHolder.empty()) t.finalHolder = cur;
  t.final = cur;
}

Trace traced(const std::string& from, std::string_view path, bool followLast, bool leaf) {
  Trace t;
  trace(t, from, path, followLast, leaf, true);
  return t;
}

// The first link on the trace that is not root's or the agent's.
const Event* firstUsersLink(const Trace& t, uid_t agent) {
  for (const Event& e : t.events) {
    if (e.kind == Event::kLink && e.owner != 0 && e.owner != agent) return &e;
  }
  return nullptr;
}

// A file's identity.
struct Id {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Id&) const = default;
};
Id idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
bool statId(const std::string& path, Id& id, bool follow = true) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  id = idOf(st);
  return true;
}

// A user's identity as the fixture's accounts give it: his own group, and
// A's second one.
platform::Identity identityOf(uid_t user) {
  if (user == kUserA) return {kUserA, kUserA, {kUserA, kGroupOfA}};
  return {user, user, {user}};
}

// Runs `ask` with the calling thread acting as `user` (root: as it is).
template <class Ask>
auto asUser(uid_t user, Ask ask) {
  const bool switched = user != g_processUid;
  if (switched && platform::setThreadIdentity(identityOf(user)).code != 0) {
    std::abort();
  }
  auto result = ask();
  if (switched && platform::revertThreadIdentity().code != 0) std::abort();
  return result;
}

// What a walk handed out.
struct Seen {
  bool ok = false;
  bool created = false;  // it made a directory
  Id dir;                // the directory reached or holding the entry
  uid_t dirOwner = 0;
  bool exists = false;  // an entry kind's entry is there
  Id entry;
  uid_t entryOwner = 0;
  mode_t entryMode = 0;
  nlink_t entryLinks = 0;
  bool writeOnly = false;
  std::string name;
};

Seen seenDirectory(const sys::WalkedDirectory& d, bool created) {
  Seen s;
  struct stat st;
  if (::fstat(d.descriptor(), &st) != 0) std::abort();
  s.ok = true;
  s.created = created;
  s.dir = idOf(st);
  s.dirOwner = st.st_uid;
  return s;
}

Seen seenEntry(const sys::WalkedEntry& e) {
  Seen s = seenDirectory(e.directory, false);
  s.name = e.name;
  s.exists = e.exists();
  if (s.exists) {
    s.entry = idOf(e.attributes());
    s.entryOwner = e.attributes().st_uid;
    s.entryMode = e.attributes().st_mode;
    s.entryLinks = e.attributes().st_nlink;
    s.writeOnly = e.writeOnly();
    struct stat now;
    if (::fstat(e.descriptor(), &now) != 0 || idOf(now) != s.entry) std::abort();
  }
  return s;
}

// --- one walk, held to the rule -------------------------------------------

struct Runner {
  // Identities of entries.
  using Ids = std::set<std::pair<dev_t, ino_t>>;

  bool root = false;
  std::string prefix;  // the fixture's path as requests see "/": "" under chroot
  // /proc inside the fixture's root (the walks reopen what they checked
  // through /proc/self/fd): a mount the fixture leaves alone.
  bool proc = false;
  // /etc inside it, the users' accounts (their groups): left alone too.
  bool accounts = false;
  uid_t agent = 0;
  std::vector<std::string> dirs;
  // What a hard link may be made of: files and links.
  std::vector<std::string> linkables;
  int entries = 0;
  std::string problem;

  std::string absolute(const std::string& inside) const {
    return prefix.empty() ? inside : prefix + inside;
  }
  std::string top() const { return prefix.empty() ? "/" : prefix; }

  void fail(const std::string& what) {
    if (problem.empty()) problem = what;
  }

  // --- the fixture --------------------------------------------------------

  uid_t owner(unsigned pick) const {
    static const uid_t kOwners[3] = {0, kUserA, kUserB};
    return root ? kOwners[pick % 3] : agent;
  }
  void chownTo(const std::string& path, uid_t uid) const {
    if (root && ::lchown(path.c_str(), uid, uid) != 0) std::abort();
  }
  void addDir(const std::string& inside, uid_t uid, mode_t mode = 0755,
              gid_t gid = static_cast<gid_t>(-1), const jxtest::AclGrant* grant = nullptr) {
    const std::string path = absolute(inside);
    if (::mkdir(path.c_str(), mode) != 0) return;
    chownTo(path, uid);
    if (root && gid != static_cast<gid_t>(-1) && ::chown(path.c_str(), uid, gid) != 0) std::abort();
    ::chmod(path.c_str(), mode);
    if (root && grant != nullptr && jxtest::setAccessAcl(path, {*grant}) != 0) std::abort();
    dirs.push_back(inside);
  }
  // A directory op's kinds by its high bits (see the input above).
  void addDirOfKind(const std::string& inside, unsigned kind) {
    static const jxtest::AclGrant kClosedToA{false, kUserA, 0}, kOpenToB{false, kUserB, 1};
    if (kind < 9) return addDir(inside, owner(kind));
    if (kind < 12) return addDir(inside, owner(kind), 0700);
    if (kind == 12) return addDir(inside, owner(0), 0750, kGroupOfA);
    if (kind == 13) return addDir(inside, owner(0), 0755, static_cast<gid_t>(-1), &kClosedToA);
    if (kind == 14) return addDir(inside, owner(0), 0700, static_cast<gid_t>(-1), &kOpenToB);
    addDir(inside, owner(1), 0777);
  }
  void addFile(const std::string& inside, uid_t uid, mode_t mode = 0644) {
    const std::string path = absolute(inside);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return;
    ::close(fd);
    ::chmod(path.c_str(), mode);
    chownTo(path, uid);
    linkables.push_back(inside);
  }
  // A second name of a file or of a link (link() takes the link itself).
  void addHardLink(const std::string& inside, unsigned pick) {
    if (linkables.empty()) return;
    const std::string& of = linkables[pick % linkables.size()];
    if (::link(absolute(of).c_str(), absolute(inside).c_str()) == 0) linkables.push_back(inside);
  }
  void addLink(const std::string& inside, const std::string& target, uid_t uid) {
    const std::string path = absolute(inside);
    if (target.empty() || ::symlink(target.c_str(), path.c_str()) != 0) return;
    chownTo(path, uid);
    linkables.push_back(inside);
  }

  void reset() {
    const std::string t = top();
    DIR* d = ::opendir(t.c_str());
    if (d == nullptr) std::abort();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
          !(proc && std::strcmp(e->d_name, "proc") == 0) &&
          !(accounts && std::strcmp(e->d_name, "etc") == 0)) {
        names.push_back(e->d_name);
      }
    }
    ::closedir(d);
    for (const std::string& name : names) std::filesystem::remove_all(join(t, name));
    dirs = {"/"};
    linkables.clear();
    entries = 0;
    for (const auto& [name, uid] : {std::pair<const char*, uid_t>{"/r", 0},
                                    {"/a", owner(1)},
                                    {"/b", owner(2)},
                                    {"/base", 0}}) {
      addDir(name, root ? uid : agent);
      addDir(std::string(name) + "/d", root ? uid : agent);
      addFile(std::string(name) + "/f", root ? uid : agent);
    }
    addDir("/r/p", 0, 0700);
    addDir("/r/p/d", 0);
    addFile("/r/p/f", 0, 0600);
    if (root) addHardLink("/a/h", static_cast<unsigned>(linkables.size() - 1));
    addDir("/t", root ? 0 : agent, 01777);
  }

  // A path of the input: "[/]c/c/...".
  std::string readPath(const std::uint8_t* data, std::size_t size, std::size_t& at) const {
    if (at >= size) return {};
    const std::uint8_t head = data[at++];
    std::string path = (head & 0x80) ? prefix + "/" : "";
    const std::size_t n = head & 7;
    for (std::size_t i = 0; i < n && at < size; ++i) {
      if (i > 0) path += '/';
      path += kComponents[data[at++] % (sizeof kComponents / sizeof kComponents[0])];
    }
    return path;
  }

  // --- the rules ----------------------------------------------------------

  // Besides his own, what a walk after a user's link may reach: the
  // directories it made (not there before it) and, handed out written only,
  // the agent's own file.
  struct Exempt {
    const Ids* before = nullptr;  // what was there before a creating walk
    bool made(const Id& id) const {
      return before != nullptr && before->count({id.dev, id.ino}) == 0;
    }
  };

  // Acting as the agent, after the first link of another user on the trace:
  // what the walk handed out (`s`) and everything the path reaches must be
  // his, but for what `x` exempts, and what his links name he must be able
  // to reach himself. An entry handed out written only must be the agent's
  // own regular file with one link, in his directory or one the walk made.
  void checkUsersLink(const char* what, const std::string& path, const Trace& t, const Event& first,
                      const Seen& s, bool entryKind, const Exempt& x) {
    const uid_t user = first.owner;
    const std::size_t from = static_cast<std::size_t>(&first - t.events.data());
    const std::string where = std::string(what) + " \"" + path + "\" after " + first.path + ": ";
    const bool ownPlace = s.dirOwner == user || (s.dirOwner == agent && x.made(s.dir));
    if (entryKind && s.exists) {
      if (s.writeOnly) {
        if (s.entryOwner != agent || !S_ISREG(s.entryMode) || s.entryLinks != 1 || !ownPlace) {
          fail(where + "handed out for writing something of " + std::to_string(s.entryOwner) +
               " in a directory of " + std::to_string(s.dirOwner));
        }
      } else if (s.entryOwner != user) {
        fail(where + "handed out something of " + std::to_string(s.entryOwner));
      }
    } else if (!ownPlace) {
      fail(where + "handed out a directory of " + std::to_string(s.dirOwner));
    }
    // The entry handed out written only, as the kernel names it.
    const auto isWrittenOnly = [&](const Event& e) {
      Id id;
      return s.writeOnly && statId(e.path, id, e.kind == Event::kTextEnd) && id == s.entry;
    };
    const auto wasMade = [&](const Event& e) {
      Id id;
      return e.kind == Event::kReached && e.owner == agent && statId(e.path, id, false) &&
             x.made(id);
    };
    for (std::size_t i = from; i < t.events.size();) {
      const Event& e = t.events[i];
      if (e.kind != Event::kLink) {
        if (e.owner != user && !wasMade(e) && !isWrittenOnly(e)) {
          fail(where + "reached " + e.path + " of " + std::to_string(e.owner));
        }
        ++i;
        continue;
      }
      if (e.owner != user) fail(where + "followed " + e.path + " of " + std::to_string(e.owner));
      // Inside his link's text: root's links and his own only.
      const std::size_t end = e.end != 0 ? e.end : t.events.size();
      for (std::size_t j = i + 1; j < end; ++j) {
        const Event& inner = t.events[j];
        if (inner.kind == Event::kLink && inner.owner != 0 && inner.owner != user) {
          fail(where + "followed " + inner.path + " of " + std::to_string(inner.owner));
        }
      }
      checkOwnersView(where, e, user, e.end == 0);
      i = end;
    }
  }

  // What his link's text reaches, asked of the kernel as him: the same as
  // root's trace found (a name still to make: its directory).
  void checkOwnersView(const std::string& where, const Event& link, uid_t user, bool dangling) {
    const int holder = ::open(link.holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (holder < 0) std::abort();
    std::string text = link.text;
    // The walks drop a '/' at a text's end.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (dangling) {
      const std::size_t slash = text.rfind('/');
      text = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    }
    const std::pair<int, Id> his = asUser(user, [&] {
      const int fd = ::openat(holder, text.c_str(), O_PATH | O_CLOEXEC);
      std::pair<int, Id> r{fd < 0 ? errno : 0, Id{}};
      struct stat st;
      if (fd >= 0 && ::fstat(fd, &st) == 0) r.second = idOf(st);
      if (fd >= 0) ::close(fd);
      return r;
    });
    ::close(holder);
    if (his.first != 0) {
      fail(where + "its owner cannot resolve \"" + link.text + "\" himself (" +
           std::strerror(his.first) + ")");
      return;
    }
    Id reached;
    if (!dangling && statId(link.path, reached) && reached != his.second) {
      fail(where + "\"" + link.text + "\" reaches something else for its owner");
    }
  }

  // Acting as a user: every link the path meets is root's, his, or its
  // directory owner's.
  bool userLinksAllowed(const Trace& t, uid_t actor) const {
    for (const Event& e : t.events) {
      if (e.kind != Event::kLink || e.owner == 0 || e.owner == actor) continue;
      struct stat holder;
      if (::stat(e.holder.c_str(), &holder) != 0 || holder.st_uid != e.owner) return false;
    }
    return true;
  }

  // Acting as the agent: whether an entry with `links` names, owned by
  // `owner`, in a directory described by `holder` may be someone else's
  // second name: where others may write (another user's directory, or a
  // group or world write bit), unless it is that user's own in a directory
  // only he writes.
  bool secondName(nlink_t links, uid_t owner, const struct stat& holder) const {
    if (links <= 1) return false;
    if ((holder.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
    return holder.st_uid != agent && owner != holder.st_uid;
  }

  // A link on the trace that the agent must not follow for its names.
  bool secondNameLink(const Trace& t) const {
    for (const Event& e : t.events) {
      struct stat holder;
      if (e.kind != Event::kLink || e.nlink <= 1) continue;
      if (::stat(e.holder.c_str(), &holder) != 0) std::abort();
      if (secondName(e.nlink, e.owner, holder)) return true;
    }
    return false;
  }

  // As the agent, a regular file the walk handed out opens for reading
  // unless it is a second name where others write or is written only, and
  // for writing unless it is a second name (or, written only, has one).
  void checkReopen(const char* what, const std::string& path, const sys::WalkedEntry& entry) {
    if (!proc || !entry.exists() || !S_ISREG(entry.attributes().st_mode)) return;
    struct stat holder, now;
    if (::fstat(entry.directory.descriptor(), &holder) != 0 ||
        ::fstat(entry.descriptor(), &now) != 0) {
      std::abort();
    }
    const bool second =
        secondName(now.st_nlink, now.st_uid, holder) || (entry.writeOnly() && now.st_nlink > 1);
    const std::string where = std::string(what) + " \"" + path + "\": ";
    for (const int oflags : {O_RDONLY, O_WRONLY}) {
      const char* const how = oflags == O_RDONLY ? "read" : "written";
      const bool opens = !second && !(oflags == O_RDONLY && entry.writeOnly());
      try {
        const int fd = entry.reopen(oflags);
        struct stat opened;
        const bool same = ::fstat(fd, &opened) == 0 && idOf(opened) == idOf(now);
        ::close(fd);
        if (!same) fail(where + "reopened another file");
        if (!opens) {
          fail(where + how + " " + std::to_string(now.st_uid) + "'s file with " +
               std::to_string(now.st_nlink) + " names in " + std::to_string(holder.st_uid) +
               "'s directory " + (entry.writeOnly() ? "(written only)" : ""));
        }
      } catch (const sys::IOException& e) {
        // The walk's own refusals name their reason; the kernel's do not.
        if (opens && e.code() == 5 && e.source()[0] != '\0') {
          fail(where + "not " + how + ": " + e.source());
        }
      }
    }
  }

  // What the kernel reaches, to compare with a walk.
  struct Expected {
    bool ok = false;
    Id dir;
    bool anyDir = false;  // the directory is not compared
    bool exists = false;
    Id entry;
  };

  void compare(const char* what, const std::string& path, const Expected& x, const Seen& s,
               bool entryKind) {
    std::string why;
    if (x.ok != s.ok) {
      why = s.ok ? "succeeded where the kernel fails" : "failed where the kernel succeeds";
    } else if (s.ok && !x.anyDir && x.dir != s.dir) {
      why = "reached another directory";
    } else if (s.ok && entryKind && x.exists != s.exists) {
      why = s.exists ? "found an entry the kernel does not" : "missed the entry";
    } else if (s.ok && entryKind && x.exists && x.entry != s.entry) {
      why = "reached another entry";
    }
    if (!why.empty()) fail(std::string(what) + " \"" + path + "\": " + why);
  }

  // --- the walks ----------------------------------------------------------

  void walkOp(const std::uint8_t* data, std::size_t size, std::size_t& at) {
    const std::uint8_t which = data[at - 1] & 7;
    const std::uint8_t flags = at < size ? data[at++] : 0;
    const std::uint8_t who = at < size ? data[at++] : 0;
    const std::string path = readPath(data, size, at);
    const uid_t users[3] = {0, kUserA, kUserB};
    const uid_t actor = root ? users[who % 3] : agent;
    const bool switched = root && actor != 0;
    // Nothing is changed when the fixture is not confined.
    const bool create = root && (flags & 2) != 0;
    // What was there before a walk that may make directories.
    const Ids existed = create ? ids() : Ids();
    const Ids* made = create ? &existed : nullptr;
    // The walk itself acts as `actor`; what the kernel says is asked as root
    // (or as the user, where the rule asks what he may reach).
    const auto act = [&](auto walk) {
      if (switched && platform::setThreadIdentity(identityOf(actor)).code != 0) {
        std::abort();
      }
      const sys::LinkRule tree = sys::treeLinkRule();
      if ((tree == sys::LinkRule::kProtected) != switched) {
        fail("treeLinkRule() does not match the thread's identity");
      }
      try {
        walk(tree);
      } catch (const sys::IOException&) {
      }
      if (g_escaped) std::abort();
      if (switched && platform::revertThreadIdentity().code != 0) std::abort();
    };
    const auto ruleOf = [&](unsigned bits, sys::LinkRule tree) {
      return bits == 1 ? sys::LinkRule::kNone : bits == 2 ? sys::LinkRule::kProtected : tree;
    };
    const sys::LinkRule treeRule = switched ? sys::LinkRule::kProtected : sys::LinkRule::kNone;
    static const char* const kBases[4] = {"/base", "/a", "/t", "/r"};
    const std::string basePath = absolute(kBases[(who >> 2) & 3]);
    const std::string from = path.empty() || path[0] != '/' ? top() : "/";
    switch (which) {
      case 0: {
        const bool lastMayBeLink = (flags & 1) != 0;
        const Traces before = traces(from, path, {}, false);
        Seen s;
        act([&](sys::LinkRule) {
          bool created = false;
          const sys::WalkedDirectory d =
              sys::openNamedDirectory(path, lastMayBeLink, create, &created);
          s = seenDirectory(d, created);
        });
        if (path.empty()) {
          if (s.ok) fail("openNamedDirectory \"\": walked");
          break;
        }
        named("openNamedDirectory", path, from, path, {}, before, lastMayBeLink, false, made, actor,
              switched, s, nullptr);
        break;
      }
      case 1:
      case 5: {
        if (which == 5 && root && !switched) {
          removal(path, from);
          break;
        }
        const sys::LinkRule leafRule =
            (flags & 4) ? sys::LinkRule::kProtected : sys::LinkRule::kNone;
        const bool parentMayBeLink = (flags & 8) != 0;
        const bool followLeaf = leafRule == sys::LinkRule::kProtected;
        std::string_view directory, name;
        const bool splits = split(path, directory, name) && name != "." && name != "..";
        const Traces before =
            splits ? traces(from, std::string(directory), std::string(name), followLeaf) : Traces();
        Seen s;
        sys::WalkedEntry entry;
        act([&](sys::LinkRule) {
          entry = sys::openNamedEntry(path, leafRule, create, parentMayBeLink);
          s = seenEntry(entry);
        });
        if (!splits) {
          if (s.ok) fail("openNamedEntry \"" + path + "\": a name without an entry was walked");
          break;
        }
        named("openNamedEntry", path, from, std::string(directory), std::string(name), before,
              parentMayBeLink, followLeaf, made, actor, switched, s, switched ? nullptr : &entry);
        break;
      }
      case 2:
      case 3: {
        const sys::LinkRule rule = ruleOf((flags >> 4) & 3, treeRule);
        const int fd = ::open(basePath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;  // removed by an earlier walk
        const sys::WalkedDirectory base(fd);
        // The path below a base: relative, "." and ".." refused.
        const std::string relative =
            !path.empty() && path[0] == '/' ? path.substr(prefix.size()) : path;
        bool refused = false;
        for (std::size_t i = 0;;) {
          while (i < relative.size() && relative[i] == '/') ++i;
          const std::size_t b = i;
          while (i < relative.size() && relative[i] != '/') ++i;
          const std::string_view part = std::string_view(relative).substr(b, i - b);
          if (part.empty()) break;
          if (part == "." || part == "..") refused = true;
        }
        std::string_view directory, name;
        const bool splits = which == 2 || (split(relative, directory, name) &&
                                           (directory.empty() || directory[0] != '/'));
        std::string dirText = which == 2 ? relative : std::string(directory);
        while (!dirText.empty() && dirText[0] == '/') dirText.erase(0, 1);
        const Traces before = !refused && splits && rule == sys::LinkRule::kProtected
                                  ? traces(basePath, dirText, std::string(name), true)
                                  : Traces();
        Seen s;
        sys::WalkedEntry entry;
        const char* what = which == 2 ? "openBelow" : "openEntryBelow";
        act([&](sys::LinkRule tree) {
          const sys::LinkRule r = ruleOf((flags >> 4) & 3, tree);
          if (which == 2) {
            bool created = false;
            const sys::WalkedDirectory d = sys::openBelow(base, relative, r, create, &created);
            s = seenDirectory(d, created);
          } else {
            entry = sys::openEntryBelow(base, relative, r, create);
            s = seenEntry(entry);
          }
        });
        if (refused || !splits) {
          if (s.ok) fail(std::string(what) + " \"" + relative + "\": walked what it must refuse");
          break;
        }
        if (rule == sys::LinkRule::kNone) {
          below(what, relative, fd, dirText, std::string(name), which == 3, create, actor, s);
        } else {
          named(what, relative, basePath, dirText, std::string(name), before, true, true, made,
                actor, switched, s, which == 3 && !switched ? &entry : nullptr);
        }
        break;
      }
      default:
        follows(flags, who, ruleOf((flags >> 4) & 3, treeRule), actor, switched);
        break;
    }
  }

  // "dir/name" into its directory text and name (as the walks split it).
  static bool split(std::string_view path, std::string_view& directory, std::string_view& name) {
    if (path.empty() || path.back() == '/') return false;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      directory = {};
      name = path;
    } else {
      directory = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
      name = path.substr(slash + 1);
    }
    return true;
  }

  // The kernel's trace of a walk's directories `dirText` from `from` and,
  // for an entry kind (`name` set), of its last name, taken before the walk
  // (which may make directories).
  struct Traces {
    Trace t, leaf, all;
  };
  static Traces traces(const std::string& from, const std::string& dirText, const std::string& name,
                       bool followLeaf) {
    Traces r;
    r.t = traced(from, dirText, true, false);
    if (!name.empty() && r.t.error == 0 && !r.t.unsure) {
      r.leaf = traced(r.t.final, name, followLeaf, true);
    }
    r.all = r.t;
    // A link's `end` counts from the start of its own trace.
    const std::size_t offset = r.all.events.size();
    for (Event e : r.leaf.events) {
      if (e.end != 0) e.end += offset;
      r.all.events.push_back(std::move(e));
    }
    return r;
  }

  // A named walk (or one below a base under kProtected) from `from`: its
  // directories `dirText`, then, for an entry kind (`name` set), its last
  // name. Checks run as root; the walk ran as `actor`.
  void named(const char* what, const std::string& path, const std::string& from,
             const std::string& dirText, const std::string& name, const Traces& before,
             bool lastMayBeLink, bool followLeaf, const Ids* existed, uid_t actor, bool switched,
             const Seen& s, const sys::WalkedEntry* entry) {
    const bool create = existed != nullptr;
    const bool entryKind = !name.empty();
    const Trace& t = before.t;
    const Trace& leaf = before.leaf;
    const Trace& all = before.all;
    if (t.unsure || leaf.unsure) return;
    const std::string where = std::string(what) + " \"" + path + "\"";
    if (!lastMayBeLink && t.lastIsLink) {
      if (s.ok) fail(where + ": followed its last directory's link");
      return;
    }
    if (switched) {
      // Through links of root, his own or their directory's owner only, to
      // what the kernel gives him.
      const bool allowed = userLinksAllowed(all, actor);
      if (s.ok && !allowed) fail(where + " as " + std::to_string(actor) + ": followed a link");
      if (create || !allowed || t.error == ELOOP || leaf.error == ELOOP) return;
      const Expected x = asUser(
          actor, [&] { return kernelView(from, dirText, name, entryKind, followLeaf, leaf); });
      compare(what, path, leaf.dotLeaf ? Expected() : x, s, entryKind);
      return;
    }
    if (secondNameLink(all)) {
      if (s.ok) fail(where + ": followed a link with several names where others write");
      return;
    }
    if (const Event* first = firstUsersLink(all, agent)) {
      if (!s.ok) return;
      // What the walk made lies on the path now: traced again, it is held to
      // the same rule.
      const Traces after = create ? traces(from, dirText, name, followLeaf) : Traces();
      const Event* again = create ? firstUsersLink(after.all, agent) : nullptr;
      if (again != nullptr && !after.t.unsure && !after.leaf.unsure) {
        checkUsersLink(what, path, after.all, *again, s, entryKind, Exempt{existed});
      } else {
        checkUsersLink(what, path, all, *first, s, entryKind, Exempt{existed});
      }
      if (entry != nullptr) checkReopen(what, path, *entry);
      return;
    }
    if (s.ok && s.writeOnly) fail(where + ": handed out written only without a user's link");
    if (entry != nullptr && s.ok) checkReopen(what, path, *entry);
    if (create && t.error == ENOENT) return;  // the walk made what was missing
    if (t.error == ELOOP || leaf.error == ELOOP) return;
    const Expected x = kernelView(from, dirText, name, entryKind, followLeaf, leaf);
    compare(what, path, leaf.dotLeaf ? Expected() : x, s, entryKind);
  }

  // What the kernel reaches with the calling thread's rights: the
  // directories `dirText` from `from` (every link followed) and, for an
  // entry kind, the last name in them; a link there followed with
  // `followLeaf` to what the kernel reaches (then the directory that holds
  // it is not compared; `missingLeaf`: the trace found only the final name
  // missing).
  static Expected kernelView(const std::string& from, const std::string& dirText,
                             const std::string& name, bool entryKind, bool followLeaf,
                             const Trace& leaf) {
    Expected x;
    const std::string start = !dirText.empty() && dirText[0] == '/' ? "/" : from;
    // A "." at the end is no step (the kernel would ask for search rights
    // in the directory before it, which holding that directory does not need).
    std::string text = dirText;
    for (;;) {
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      if (text == ".") text.clear();
      if (text.size() < 2 || text.compare(text.size() - 2, 2, "/.") != 0) break;
      text.resize(text.size() - 2);
      if (text.empty()) text = "/";
    }
    const int base = ::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return x;
    const int dir =
        ::openat(base, text.empty() ? "." : text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(base);
    if (dir < 0) return x;
    struct stat st;
    if (::fstat(dir, &st) != 0) std::abort();
    x.ok = true;
    x.dir = idOf(st);
    if (entryKind) {
      struct stat self;
      if (::fstatat(dir, name.c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0) {
        x.ok = errno == ENOENT;
      } else if (!S_ISLNK(self.st_mode) || !followLeaf) {
        x.exists = true;
        x.entry = idOf(self);
      } else {
        x.anyDir = true;
        struct stat reached;
        if (leaf.finalName.empty()) {
          x.ok = false;
        } else if (::stat(leaf.finalName.c_str(), &reached) == 0) {
          x.exists = true;
          x.entry = idOf(reached);
        } else {
          // A name to make only where the caller, too, finds it missing.
          x.ok = leaf.missingLeaf && errno == ENOENT;
        }
      }
    }
    ::close(dir);
    return x;
  }

  // Below a base under kNone: no link at all, "." and ".." refused; what
  // openat2 reaches without links.
  void below(const char* what, const std::string& relative, int base, const std::string& dirText,
             const std::string& name, bool entryKind, bool create, uid_t actor, const Seen& s) {
    Expected x;
    const auto reach = [&] {
      Expected r;
      struct open_how how {};
      how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const int dir = static_cast<int>(
          ::syscall(SYS_openat2, base, dirText.empty() ? "." : dirText.c_str(), &how, sizeof how));
      if (dir < 0) return std::pair<Expected, int>{r, errno};
      struct stat st;
      if (::fstat(dir, &st) != 0) std::abort();
      r.ok = true;
      r.dir = idOf(st);
      int e = 0;
      if (entryKind) {
        struct stat entry;
        if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
          r.exists = true;
          r.entry = idOf(entry);
        } else if (errno != ENOENT) {
          r.ok = false;
          e = errno;
        }
      }
      ::close(dir);
      return std::pair<Expected, int>{r, e};
    };
    const auto [expected, error] = asUser(actor, reach);
    x = expected;
    if (create && error == ENOENT) return;  // the walk made what was missing
    compare(what, relative, x, s, entryKind);
  }

  // followsLink on a name of a fixture directory.
  void follows(std::uint8_t flags, std::uint8_t who, sys::LinkRule rule, uid_t actor,
               bool switched) {
    const std::string& dirInside = dirs[(who >> 2) % dirs.size()];
    const std::string dirPath = absolute(dirInside);
    const std::string name = kNames[flags % (sizeof kNames / sizeof kNames[0])];
    const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat target {};
    const bool followed =
        asUser(actor, [&] { return sys::followsLink(fd, name.c_str(), rule, target); });
    ::close(fd);
    const std::string where = "followsLink " + join(dirPath, name);
    struct stat link;
    if (::lstat(join(dirPath, name).c_str(), &link) != 0 || !S_ISLNK(link.st_mode) ||
        rule == sys::LinkRule::kNone) {
      if (followed) fail(where + ": followed");
      return;
    }
    const Trace t = traced(dirPath, name, true, true);
    if (t.unsure || t.error == ELOOP) return;
    if (t.dotLeaf) {
      if (followed) fail(where + ": followed to \"/\", \".\" or \"..\"");
      return;
    }
    struct stat reached;
    const bool there = t.error == 0 && ::stat(t.finalName.c_str(), &reached) == 0;
    if (followed && (!there || idOf(reached) != idOf(target))) {
      fail(where + ": followed to something the kernel does not reach");
      return;
    }
    if (!switched && secondNameLink(t)) {
      if (followed) fail(where + ": followed a link with several names where others write");
      return;
    }
    if (switched) {
      if (followed && !userLinksAllowed(t, actor)) fail(where + ": followed another user's link");
      const bool reachable = asUser(actor, [&] {
        struct stat st;
        return ::stat(t.finalName.c_str(), &st) == 0;
      });
      if (!followed && userLinksAllowed(t, actor) && reachable) fail(where + ": refused");
      return;
    }
    const Event* first = firstUsersLink(t, agent);
    if (first != nullptr) {
      if (followed) {
        Seen reached;
        reached.ok = reached.exists = true;
        reached.entry = idOf(target);
        reached.entryOwner = target.st_uid;
        checkUsersLink("followsLink", join(dirPath, name), t, *first, reached, true, Exempt{});
      }
      return;
    }
    if (!followed && there) fail(where + ": refused a link of root's");
  }

  // The identities of every entry of the fixture, its top included.
  Ids ids() const {
    Ids all;
    for (const auto& [path, id] : snapshot()) all.insert({id.dev, id.ino});
    Id self;
    if (!statId(top(), self)) std::abort();
    all.insert({self.dev, self.ino});
    return all;
  }

  // Every entry of the fixture: path to identity.
  std::map<std::string, Id> snapshot() const {
    std::map<std::string, Id> all;
    std::vector<std::string> pending = {top()};
    while (!pending.empty()) {
      const std::string dir = pending.back();
      pending.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string path = join(dir, e->d_name);
        if ((proc && path == "/proc") || (accounts && path == "/etc")) continue;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        all[path] = idOf(st);
        if (S_ISDIR(st.st_mode)) pending.push_back(path);
      }
      ::closedir(d);
    }
    return all;
  }

  // removeNamed as the agent: the one entry the path names goes (its
  // directory reached by the kernel, the last directory no link), or
  // nothing; after another user's link only his entry in his directory.
  void removal(const std::string& path, const std::string& from) {
    std::string_view directory, name;
    const bool splits = split(path, directory, name) && name != "." && name != "..";
    Trace t;
    if (splits) t = traced(from, directory, true, false);
    Id dir;
    struct stat entry {};
    const bool there = splits && !t.unsure && t.error == 0 && statId(t.final, dir) &&
                       ::lstat(join(t.final, std::string(name)).c_str(), &entry) == 0;
    std::error_code ignored;
    const bool empty = there && S_ISDIR(entry.st_mode) &&
                       std::filesystem::is_empty(join(t.final, std::string(name)), ignored);
    const std::map<std::string, Id> before = snapshot();
    bool removed = false;
    try {
      sys::removeNamed(path);
      removed = true;
    } catch (const sys::IOException&) {
    }
    const std::map<std::string, Id> after = snapshot();
    std::vector<std::string> gone;
    for (const auto& [p, id] : before) {
      const auto now = after.find(p);
      if (now == after.end() || now->second != id) gone.push_back(p);
    }
    const std::string where = "removeNamed \"" + path + "\"";
    if (gone.size() > 1 || (!removed && !gone.empty()) || (removed && gone.empty())) {
      fail(where + ": " + std::to_string(gone.size()) + " entries changed, " +
           (removed ? "removed" : "refused"));
      return;
    }
    if (!splits || t.unsure) {
      if (removed && !splits) fail(where + ": removed a name without an entry");
      return;
    }
    if (removed) {
      // What went is the name in the kernel's directory.
      const std::string& p = gone.front();
      Id parent;
      const std::size_t slash = p.rfind('/');
      if (!there || p.substr(slash + 1) != name ||
          !statId(slash == 0 ? std::string("/") : p.substr(0, slash), parent) || parent != dir ||
          before.at(p) != idOf(entry)) {
        fail(where + ": removed " + p);
        return;
      }
      if (t.lastIsLink) fail(where + ": removed through a linked directory");
      if (secondNameLink(t)) fail(where + ": removed through a link with several names");
      if (const Event* first = firstUsersLink(t, agent)) {
        struct stat holder {};
        ::stat(t.final.c_str(), &holder);
        // His entry, or the agent's own file there (a write).
        Seen removed;
        removed.ok = removed.exists = true;
        removed.dir = idOf(holder);
        removed.dirOwner = holder.st_uid;
        removed.entry = idOf(entry);
        removed.entryOwner = entry.st_uid;
        removed.entryMode = entry.st_mode;
        removed.entryLinks = entry.st_nlink;
        removed.writeOnly = entry.st_uid != first->owner;
        checkUsersLink("removeNamed", path, t, *first, removed, true, Exempt{});
        if (holder.st_uid != first->owner) fail(where + ": removed from another's directory");
      }
      return;
    }
    if (!there || t.lastIsLink || firstUsersLink(t, agent) != nullptr || secondNameLink(t)) return;
    const bool removable = S_ISLNK(entry.st_mode) ||
                           (S_ISREG(entry.st_mode) && (entry.st_mode & S_IWUSR) != 0) || empty;
    if (removable) fail(where + ": refused");
  }

  void run(const std::uint8_t* data, std::size_t size) {
    problem.clear();
    reset();
    std::size_t at = 0;
    int ops = 0;
    while (at < size && ops++ < 64 && problem.empty()) {
      if (g_escaped) std::abort();
      const std::uint8_t op = data[at++];
      const unsigned kind = op >> 5;
      if (kind >= 3) {
        walkOp(data, size, at);
        continue;
      }
      const std::uint8_t parent = at < size ? data[at++] : 0;
      const std::uint8_t pick = at < size ? data[at++] : 0;
      std::string target;
      if (kind == 2) target = readPath(data, size, at);
      if (entries >= 24) continue;
      ++entries;
      const std::string& dir = dirs[parent % dirs.size()];
      const std::string inside =
          join(dir, kNames[(pick & 15) % (sizeof kNames / sizeof kNames[0])]);
      const uid_t uid = owner(pick >> 4);
      const bool special = (pick >> 4) >= 9;
      if (kind == 0) {
        addDirOfKind(inside, pick >> 4);
      } else if (kind == 1) {
        if (special && root) {
          addHardLink(inside, (pick >> 4) - 9u);
        } else {
          addFile(inside, uid);
        }
      } else {
        addLink(inside, target, uid);
      }
    }
  }
};

// The thread the walks run on, with a file-system root of its own.
class Harness {
 public:
  Harness() {
    g_processRoot = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    g_processCwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    g_processUid = ::geteuid();
    g_processGid = ::getegid();
    for (const int sig : {SIGABRT, SIGILL}) {
      struct sigaction action {};
      action.sa_sigaction = onFatalSignal;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      ::sigaction(sig, &action, &g_previous[sig]);
    }
    thread_ = std::thread([this] { serve(); });
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return ready_; });
  }

  // The problem the input shows, or empty.
  std::string run(const std::uint8_t* data, std::size_t size) {
    std::unique_lock<std::mutex> guard(lock_);
    data_ = data;
    size_ = size;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !pending_; });
    return runner_.problem;
  }

 private:
  // A directory of this process below $TMPDIR, removed at its exit; those
  // of processes that are gone are removed first.
  static std::string ownDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if (DIR* d = ::opendir(base.c_str())) {
      std::vector<std::string> stale;
      while (const dirent* e = ::readdir(d)) {
        int pid = 0;
        if (std::sscanf(e->d_name, "path_walk_fuzz.%d.", &pid) == 1 && pid > 0 &&
            ::kill(pid, 0) != 0 && errno == ESRCH) {
          stale.push_back(join(base, e->d_name));
        }
      }
      ::closedir(d);
      for (const std::string& s : stale) {
        std::error_code ignored;
        std::filesystem::remove_all(s, ignored);
      }
    }
    std::string path = join(base, "path_walk_fuzz." + std::to_string(::getpid()) + ".XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    ::chmod(path.c_str(), 0755);
    static std::string removed;
    removed = path;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return path;
  }

  // The accounts of the fixture's users in the thread's own /etc, which the
  // walks read (a user's groups) as the oracle's identityOf() gives them.
  static bool writeAccounts() {
    if (::mkdir("/etc", 0755) != 0) return false;
    const auto write = [](const char* path, const char* text) {
      std::FILE* f = std::fopen(path, "w");
      if (f == nullptr) return false;
      const bool ok = std::fputs(text, f) >= 0;
      return std::fclose(f) == 0 && ok;
    };
    static_assert(kUserA == 4201 && kUserB == 4202 && kGroupOfA == 4203);
    return write("/etc/passwd",
                 "root:x:0:0::/:/bin/sh\nfuzza:x:4201:4201::/:/bin/sh\n"
                 "fuzzb:x:4202:4202::/:/bin/sh\n") &&
           write("/etc/group", "root:x:0:\nfuzza:x:4201:\nfuzzb:x:4202:\nfuzzg:x:4203:fuzza\n");
  }

  void serve() {
    g_walker = static_cast<pid_t>(::syscall(SYS_gettid));
    // A root and working directory of this thread alone: the process's
    // other threads (libFuzzer's files) keep theirs.
    runner_.root = ::geteuid() == 0;
    runner_.agent = ::geteuid();
    if (runner_.root && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("path_walk_fuzz", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
      runner_.proc =
          ::mkdir("/tmp/proc", 0555) == 0 &&
          ::mount("proc", "/tmp/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
      if (::chroot("/tmp") != 0 || ::chdir("/") != 0) std::abort();
    } else {
      if (::unshare(CLONE_FS) != 0) std::abort();
      const std::string dir = ownDirectory();
      if (runner_.root) {
        if (::chroot(dir.c_str()) != 0 || ::chdir("/") != 0) std::abort();
      } else {
        if (::chdir(dir.c_str()) != 0) std::abort();
        runner_.prefix = dir;
        runner_.proc = true;
      }
    }
    if (runner_.root) runner_.accounts = writeAccounts();
    std::unique_lock<std::mutex> guard(lock_);
    ready_ = true;
    changed_.notify_all();
    for (;;) {
      changed_.wait(guard, [this] { return pending_; });
      runner_.run(data_, size_);
      pending_ = false;
      changed_.notify_all();
    }
  }

  Runner runner_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool pending_ = false;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::thread thread_;
};

}  // namespace path_walk_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace path_walk_fuzz;
  if (size > 4096) return 0;
  // Never ended: the thread serves every input.
  static Harness* harness = new Harness;
  const std::string problem = harness->run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "path walk: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
