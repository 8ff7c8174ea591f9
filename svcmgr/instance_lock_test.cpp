// The locks that keep one manager per ini file: taken, refused to a second
// run of the same file by any path to it (links of either kind, a rename, a
// bind mount, a file put at its name), given to another file's run, freed
// with their files at the end, kept across an exec; held in every place and
// refused when any one is held, one an earlier release holds under its old
// name included; refused where others could steer the directory; the check
// of a directory of the user's own. (Another user's choice of places runs
// in e2e.jxsvcmgr.OwnPlaces and e2e.jxsvcmgr.Instances, as that user.)
#include "svcmgr/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/posix_acl.h"
#include "tests/support/temp_dir.h"

namespace {

using svcmgr::InstanceLock;
using Result = svcmgr::InstanceLock::Result;

std::string resolved(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string text = r != nullptr ? r : path;
  std::free(r);
  return text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The lock of the file's own identity: its device and inode as stat(1)
// shows them.
std::string identityLock(const std::string& locks, const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return locks + "/ini-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock";
}

// Where the previous release locked an ini file: FNV-1a (64 bits, offset
// basis 0xcbf29ce484222325, prime 0x100000001b3) of its canonical path, in
// 16 lower-case hex digits, then ".lock".
std::string earlierReleaseLock(const std::string& locks, const std::string& canonical) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : canonical) h = (h ^ c) * 0x100000001b3ull;
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return locks + "/" + name + ".lock";
}

// A lock held as the previous release's manager held it: the file made
// 0600, an exclusive flock, "<pid>\n<ini>\n"; closed (and so let go) with
// the object.
struct EarlierManager {
  int fd = -1;
  EarlierManager(const std::string& path, int pid, const std::string& ini) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
    const std::string text = std::to_string(pid) + "\n" + ini + "\n";
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  ~EarlierManager() { ::close(fd); }
};

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

TEST(InstanceLock, OneRunPerIniFileByAnyPathAndFreedAtItsEnd) {
  jxtest::TempDir dir;
  const std::string locks = dir.file("locks");
  const std::string ini = dir.file("a.ini");
  jxtest::writeFile(ini, "[GLOBAL]\n");
  ASSERT_EQ(::symlink(ini.c_str(), dir.file("b.ini").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);

  auto first = std::make_unique<InstanceLock>();
  ASSERT_EQ(first->take(ini, locks), Result::kHeld) << first->why();
  EXPECT_EQ(first->canonicalIni(), resolved(ini));
  EXPECT_EQ(first->path(), identityLock(locks, ini));
  EXPECT_EQ(modeOf(locks), 0700u);
  // Its identity's, its place's and its path's: each names the holder.
  const std::vector<std::string> files = listing(locks);
  EXPECT_EQ(files.size(), 3u);
  for (const std::string& name : files) {
    EXPECT_EQ(modeOf(locks + "/" + name), 0600u);
    EXPECT_EQ(jxtest::readFile(locks + "/" + name),
              std::to_string(::getpid()) + "\n" + resolved(ini) + "\n");
  }
  // The same file under another name, through a link, or with ".." in it.
  for (const std::string& path : {ini, dir.file("b.ini"), dir.file("sub/../a.ini")}) {
    SCOPED_TRACE(path);
    InstanceLock second;
    EXPECT_EQ(second.take(path, locks), Result::kHeldByAnother);
    EXPECT_EQ(second.holder(), ::getpid());
    EXPECT_EQ(second.path(), first->path());
    EXPECT_TRUE(second.fds().empty());
  }
  // Another ini file, even one that is missing: locks of its own.
  InstanceLock other;
  EXPECT_EQ(other.take(dir.file("missing.ini"), locks), Result::kHeld) << other.why();
  EXPECT_EQ(other.canonicalIni(), resolved(dir.path()) + "/missing.ini");
  EXPECT_NE(other.path(), first->path());
  EXPECT_EQ(listing(locks).size(), 5u);

  first.reset();
  for (const std::string& name : files) EXPECT_NE(::access((locks + "/" + name).c_str(), F_OK), 0);
  InstanceLock again;
  EXPECT_EQ(again.take(dir.file("b.ini"), locks), Result::kHeld) << again.why();
}

// The ini file's own identity, not the name it was reached by: a hard link
// in its directory or another, the file renamed (within its directory or
// into another), a bind mount of its directory; and a file put at its name
// (an editor's save). Beside each, a copy of the file and a missing file
// beside it: another ini file, its own manager.
TEST(InstanceLock, TheLockIsTheIniFilesOwnByAnyName) {
  struct Case {
    const char* what;
    // Reaches the ini file (in `dir`, "a.ini") another way; its path.
    std::function<std::string(jxtest::TempDir& dir)> reach;
    bool sameIdentity = true;
  };
  const auto moved = [](jxtest::TempDir& dir, const std::string& to) {
    EXPECT_EQ(::rename(dir.file("d/a.ini").c_str(), to.c_str()), 0) << to;
    return to;
  };
  const auto linked = [](jxtest::TempDir& dir, const std::string& to) {
    EXPECT_EQ(::link(dir.file("d/a.ini").c_str(), to.c_str()), 0) << to;
    return to;
  };
  const std::vector<Case> cases = {
      {"a hard link beside it", [&](jxtest::TempDir& d) { return linked(d, d.file("d/b.ini")); }},
      {"a hard link elsewhere", [&](jxtest::TempDir& d) { return linked(d, d.file("e/a.ini")); }},
      {"renamed", [&](jxtest::TempDir& d) { return moved(d, d.file("d/c.ini")); }},
      {"moved elsewhere", [&](jxtest::TempDir& d) { return moved(d, d.file("e/c.ini")); }},
      {"its directory renamed",
       [](jxtest::TempDir& d) {
         EXPECT_EQ(::rename(d.file("d").c_str(), d.file("f").c_str()), 0);
         return d.file("f/a.ini");
       }},
      {"replaced at its name",
       [](jxtest::TempDir& d) {
         jxtest::writeFile(d.file("d/a.ini.new"), "[GLOBAL]\nport=1\n");
         EXPECT_EQ(::rename(d.file("d/a.ini.new").c_str(), d.file("d/a.ini").c_str()), 0);
         return d.file("d/a.ini");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jxtest::TempDir dir;
    const std::string locks = dir.file("locks");
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("e").c_str(), 0755), 0);
    jxtest::writeFile(dir.file("d/a.ini"), "[GLOBAL]\n");
    const std::string identity = identityLock(locks, dir.file("d/a.ini"));
    InstanceLock first;
    ASSERT_EQ(first.take(dir.file("d/a.ini"), locks), Result::kHeld) << first.why();
    EXPECT_EQ(first.path(), identity);
    const std::string path = c.reach(dir);
    InstanceLock second;
    EXPECT_EQ(second.take(path, locks), Result::kHeldByAnother) << path;
    EXPECT_EQ(second.holder(), ::getpid());
    if (c.sameIdentity) {
      EXPECT_EQ(second.path(), identity);
    }
    // The control: a copy of the file, and a missing file beside it.
    jxtest::writeFile(dir.file("e/copy.ini"), jxtest::readFile(path));
    for (const std::string& other : {dir.file("e/copy.ini"), dir.file("e/missing.ini")}) {
      InstanceLock beside;
      EXPECT_EQ(beside.take(other, locks), Result::kHeld) << other << ": " << beside.why();
    }
  }
}

// Whether this process has a descriptor of the file with that identity open.
bool openHere(const struct stat& file) {
  bool found = false;
  for (const std::string& name : listing("/proc/self/fd")) {
    struct stat st {};
    if (::stat(("/proc/self/fd/" + name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      found = true;
    }
  }
  return found;
}

// A file's inode number goes to the next new file once the file is gone
// (ext4 at once): the run keeps its ini file open while it holds its
// identity, so that no other ini file gets the number of a removed one (an
// editor's save) and finds itself locked.
TEST(InstanceLock, ARemovedIniFilesNumberGoesToNoOtherFileWhileLocked) {
  jxtest::TempDir dir;
  const std::string locks = dir.file("locks");
  const std::string ini = dir.file("a.ini");
  jxtest::writeFile(ini, "[GLOBAL]\n");
  struct stat original {};
  ASSERT_EQ(::stat(ini.c_str(), &original), 0);
  auto first = std::make_unique<InstanceLock>();
  ASSERT_EQ(first->take(ini, locks), Result::kHeld) << first->why();
  ASSERT_EQ(::unlink(ini.c_str()), 0);
  EXPECT_TRUE(openHere(original));
  for (int i = 0; i < 16; ++i) {
    const std::string next = dir.file("n" + std::to_string(i) + ".ini");
    jxtest::writeFile(next, "[GLOBAL]\n");
    struct stat st {};
    ASSERT_EQ(::stat(next.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, original.st_ino) << next;
    InstanceLock other;
    EXPECT_EQ(other.take(next, locks), Result::kHeld) << next << ": " << other.why();
  }
  first.reset();
  EXPECT_FALSE(openHere(original));
}

// A bind mount of the ini file's directory shows the same device and inode
// (unlike a FUSE mount such as bindfs, which shows a device of its own).
TEST(InstanceLock, ABindMountOfItsDirectoryNamesTheSameFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  jxtest::TempDir dir;
  const std::string locks = dir.file("locks");
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("mnt").c_str(), 0755), 0);
  jxtest::writeFile(dir.file("d/a.ini"), "[GLOBAL]\n");
  if (::mount(dir.file("d").c_str(), dir.file("mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.file("mnt")};
  InstanceLock first, second, other;
  ASSERT_EQ(first.take(dir.file("d/a.ini"), locks), Result::kHeld) << first.why();
  EXPECT_EQ(second.take(dir.file("mnt/a.ini"), locks), Result::kHeldByAnother);
  EXPECT_EQ(second.path(), first.path());
  jxtest::writeFile(dir.file("mnt/b.ini"), "[GLOBAL]\n");
  EXPECT_EQ(other.take(dir.file("mnt/b.ini"), locks), Result::kHeld) << other.why();
}

// A lock's file proves nothing: a killed manager leaves it, and a new file
// may get the inode number it names at once. Only a lock held counts.
TEST(InstanceLock, AFileLeftAtTheNameIsNoLockHeld) {
  jxtest::TempDir dir;
  const std::string locks = dir.file("locks");
  const std::string ini = dir.file("a.ini");
  jxtest::writeFile(ini, "[GLOBAL]\n");
  ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
  const std::string left = identityLock(locks, ini);
  jxtest::writeFile(left, "999999\n/gone/b.ini\n");
  ASSERT_EQ(::chmod(left.c_str(), 0600), 0);
  InstanceLock lock;
  ASSERT_EQ(lock.take(ini, locks), Result::kHeld) << lock.why();
  EXPECT_EQ(lock.path(), left);
  EXPECT_EQ(jxtest::readFile(left), std::to_string(::getpid()) + "\n" + resolved(ini) + "\n");
}

// Every place holds the run's locks, and a lock held in any one stops a
// second run, whichever places it sees (a home that appeared since the
// first start, a runtime directory it only looks at). Locks taken before
// the one held are let go, their files removed.
TEST(InstanceLock, EveryPlaceIsLockedAndOneHeldAnywhereStopsTheStart) {
  jxtest::TempDir dir;
  const std::string ini = dir.file("a.ini");
  jxtest::writeFile(ini, "[GLOBAL]\n");
  // c comes first in the order of places: a refused run has taken its
  // locks there before it finds the one held.
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("0");
  InstanceLock first;
  ASSERT_EQ(first.take(ini, {a, b}), Result::kHeld) << first.why();
  EXPECT_EQ(first.path(), identityLock(a, ini));
  EXPECT_EQ(listing(a).size(), 3u);
  EXPECT_EQ(listing(b).size(), 3u);
  struct Case {
    std::vector<std::string> taken, probed;
    Result result;
    std::string held;
  };
  const Case cases[] = {
      {{a}, {}, Result::kHeldByAnother, identityLock(a, ini)},
      {{b}, {}, Result::kHeldByAnother, identityLock(b, ini)},
      {{c, b}, {}, Result::kHeldByAnother, identityLock(b, ini)},
      // One order whatever order the places come in: a's lock first.
      {{b, a}, {}, Result::kHeldByAnother, identityLock(a, ini)},
      {{c}, {a}, Result::kHeldByAnother, identityLock(a, ini)},
      {{c}, {dir.file("none")}, Result::kHeld, identityLock(c, ini)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.taken.front() + " " + std::to_string(k.probed.size()));
    InstanceLock second;
    EXPECT_EQ(second.take(ini, k.taken, k.probed), k.result) << second.why();
    EXPECT_EQ(second.path(), k.held);
    EXPECT_EQ(second.fds().size(), k.result == Result::kHeld ? 3u : 0u);
  }
  // The runs left nothing in c; looking made nothing.
  EXPECT_EQ(listing(c), std::vector<std::string>{});
  EXPECT_NE(::access(dir.file("none").c_str(), F_OK), 0);
  EXPECT_EQ(listing(a).size(), 3u);
}

// The previous release's manager holds its lock under the old name (its
// ini file's canonical path, hashed) in the lock directory or in the
// session's runtime directory: this release's does not start beside it.
// Once it runs, it holds that name too, so a manager of the previous
// release finds it held. A probed file that is no lock of the user's alone
// (another mode, a second name, another owner) stops nothing.
TEST(InstanceLock, AnEarlierReleasesLockUnderItsOldNameStopsTheStart) {
  jxtest::TempDir dir;
  const std::string ini = dir.file("a.ini");
  jxtest::writeFile(ini, "[GLOBAL]\n");
  const std::string locks = dir.file("locks"), runtime = dir.file("runtime");
  ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  for (const std::string& place : {locks, runtime}) {
    SCOPED_TRACE(place);
    const std::string old = earlierReleaseLock(place, resolved(ini));
    {
      EarlierManager earlier(old, 4242, resolved(ini));
      InstanceLock lock;
      EXPECT_EQ(lock.take(ini, {locks}, {runtime}), Result::kHeldByAnother);
      EXPECT_EQ(lock.path(), old);
      EXPECT_EQ(lock.holder(), 4242);
      // Its own locks taken before the old name's were let go.
      EXPECT_EQ(listing(locks).size(), place == locks ? 1u : 0u);
    }
    ::unlink(old.c_str());  // as the earlier manager does at its end
    InstanceLock lock;
    ASSERT_EQ(lock.take(ini, {locks}, {runtime}), Result::kHeld) << lock.why();
    EXPECT_EQ(listing(runtime), std::vector<std::string>{});  // nothing made there
  }
  // Files in a probed place that are no lock of the user's alone, held.
  const std::string planted = earlierReleaseLock(runtime, resolved(ini));
  struct Plant {
    const char* what;
    std::function<void()> make;
  };
  std::vector<Plant> plants = {
      {"mode 0644", [&] { ASSERT_EQ(::chmod(planted.c_str(), 0644), 0); }},
      {"two names", [&] { ASSERT_EQ(::link(planted.c_str(), dir.file("second").c_str()), 0); }},
  };
  if (::geteuid() == 0) {
    plants.push_back({"another owner", [&] { ASSERT_EQ(::chown(planted.c_str(), 65534, 0), 0); }});
  }
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    {
      EarlierManager earlier(planted, 4242, resolved(ini));
      plant.make();
      InstanceLock lock;
      EXPECT_EQ(lock.take(ini, {locks}, {runtime}), Result::kHeld) << lock.why();
    }
    ::unlink(planted.c_str());
    ::unlink(dir.file("second").c_str());
  }

  // This release's run holds the old name in its lock directory: the
  // previous release's take (open, flock without waiting) fails there and
  // names this run.
  InstanceLock running;
  ASSERT_EQ(running.take(ini, {locks}, {runtime}), Result::kHeld) << running.why();
  const std::string old = earlierReleaseLock(locks, resolved(ini));
  const int fd = ::open(old.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
  EXPECT_EQ(jxtest::readFile(old), std::to_string(::getpid()) + "\n" + resolved(ini) + "\n");
}

// A self-restart hands its descriptors to the new image, which holds the
// locks on through them: the old name's in JX7_SVCMGR_LOCK (an earlier
// release's image reads that one alone), the others in JX7_SVCMGR_LOCKS. The
// one lock an earlier release's image hands over is taken over too; a
// descriptor of another file is let go.
TEST(InstanceLock, TheDescriptorsHandedOverAcrossAnExecHoldOn) {
  jxtest::TempDir dir;
  const std::string locks = dir.file("locks");
  const std::string ini = dir.file("a.ini");
  jxtest::writeFile(ini, "[GLOBAL]\n");
  InstanceLock held, other;
  ASSERT_EQ(held.take(ini, locks), Result::kHeld);
  ASSERT_EQ(other.take(dir.file("b.ini"), locks), Result::kHeld);
  ASSERT_EQ(held.fds().size(), 3u);
  ASSERT_TRUE(held.keep(true));
  for (int fd : held.fds()) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(held.keep(false));
  for (int fd : held.fds()) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  const std::vector<std::string> entries = held.environmentEntries();
  ASSERT_EQ(entries.size(), 2u);
  const std::string one = std::string(svcmgr::kInheritedLockVariable) + "=";
  const std::string more = std::string(svcmgr::kInheritedLocksVariable) + "=";
  ASSERT_EQ(entries[0].rfind(one, 0), 0u) << entries[0];
  ASSERT_EQ(entries[1].rfind(more, 0), 0u) << entries[1];
  const int oldName = std::stoi(entries[0].substr(one.size()));
  struct stat handedFile {
  }, namedFile{};
  ASSERT_EQ(::fstat(oldName, &handedFile), 0);
  ASSERT_EQ(::stat(earlierReleaseLock(locks, resolved(ini)).c_str(), &namedFile), 0);
  EXPECT_EQ(handedFile.st_ino, namedFile.st_ino);

  // The image after the exec: the same open files (second descriptors of
  // them here, as the process holds the first ones too).
  std::set<int> handed;
  std::string others;
  for (int fd : held.fds()) {
    const int copy = ::dup(fd);
    handed.insert(copy);
    if (fd == oldName) {
      ::setenv(svcmgr::kInheritedLockVariable, std::to_string(copy).c_str(), 1);
    } else {
      if (!others.empty()) others += ',';
      others += std::to_string(copy);
    }
  }
  ::setenv(svcmgr::kInheritedLocksVariable, others.c_str(), 1);
  {
    InstanceLock after;
    EXPECT_EQ(after.take(ini, locks), Result::kHeld) << after.why();
    const std::vector<int> fds = after.fds();
    EXPECT_EQ(std::set<int>(fds.begin(), fds.end()), handed);
    EXPECT_EQ(::getenv(svcmgr::kInheritedLockVariable), nullptr);
    EXPECT_EQ(::getenv(svcmgr::kInheritedLocksVariable), nullptr);
  }

  // An earlier release's image: its one lock, at the old name.
  const std::string next = dir.file("c.ini");
  jxtest::writeFile(next, "[GLOBAL]\n");
  auto earlier =
      std::make_unique<EarlierManager>(earlierReleaseLock(locks, resolved(next)), 1, next);
  const int kept = ::dup(earlier->fd);
  earlier.reset();
  ::setenv(svcmgr::kInheritedLockVariable, std::to_string(kept).c_str(), 1);
  InstanceLock upgraded;
  EXPECT_EQ(upgraded.take(next, locks), Result::kHeld) << upgraded.why();
  const std::vector<int> fds = upgraded.fds();
  EXPECT_EQ(std::count(fds.begin(), fds.end(), kept), 1);
  EXPECT_EQ(fds.size(), 3u);

  // Another file's descriptor holds nothing of these locks: it is closed.
  const int stray = ::open(other.path().c_str(), O_RDONLY | O_CLOEXEC);
  ::setenv(svcmgr::kInheritedLocksVariable, std::to_string(stray).c_str(), 1);
  InstanceLock refused;
  EXPECT_EQ(refused.take(next, locks), Result::kHeldByAnother);
  EXPECT_EQ(::fcntl(stray, F_GETFD), -1);
}

// Where others may change names the lock proves nothing: no start.
TEST(InstanceLock, ADirectoryOthersMaySteerIsRefused) {
  jxtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(dir.file("good").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("good").c_str(), dir.file("link").c_str()), 0);
  jxtest::writeFile(dir.file("file"), "");
  struct Case {
    std::string directory;
    std::string why;
  };
  std::vector<Case> cases = {
      {dir.file("open"), "writable by group or others"},
      {dir.file("link"), "a symbolic link"},
      {dir.file("file"), "not a directory"},
      {dir.file("open/locks"), "in " + dir.file("open") + ", which others may write to"},
  };
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(dir.file("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
    cases.push_back({dir.file("theirs"), "owned by uid 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    InstanceLock lock;
    EXPECT_EQ(lock.take(dir.file("a.ini"), c.directory), Result::kUnusable);
    EXPECT_EQ(lock.why(), "the lock directory " + c.directory + " is " + c.why);
    EXPECT_TRUE(lock.fds().empty());
  }
}

// A directory of the manager's user alone: his, shut to others, on a way
// that no one else may change (the path as written and as resolved), no
// other user's link on it. Root's own directories count as root's.
TEST(OwnDirectory, EveryDirectoryAndLinkOnTheWayIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories and links to others";
  jxtest::TempDir dir;
  const std::string d = resolved(dir.path());
  const auto mkdir = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string path = d + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
  };
  const auto link = [&](const std::string& target, const std::string& name, uid_t owner = 0) {
    const std::string path = d + "/" + name;
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
  };
  const uid_t other = 65534;
  const std::string good = mkdir("good", 0700);
  const std::string open = mkdir("open", 0755);
  const std::string groupWritable = mkdir("group", 0770);
  mkdir("theirs", 0700, other);
  mkdir("wide", 0777);
  mkdir("wide/in", 0700);
  mkdir("sticky", 01777);
  mkdir("sticky/mine", 0700);
  mkdir("sticky/his", 0700, other);
  mkdir("sticky/his/in", 0700);
  mkdir("byhim", 0755, other);
  mkdir("byhim/in", 0700);
  jxtest::writeFile(d + "/file", "");
  link(good, "rootslink");
  link(good, "hislink", other);
  link(d + "/wide/in", "towide");
  link(d + "/sticky", "tosticky");
  link(d + "/sticky/his", "stickyhis");
  struct Case {
    std::string path;
    bool shut;
    std::string why;  // "" when it is his alone
  };
  const auto replaces = [](const std::string& holder, const std::string& ownerAndMode,
                           const std::string& entry) {
    return "'" + holder + "' (" + ownerAndMode + ") lets others replace '" + entry + "'";
  };
  const Case cases[] = {
      {good, true, ""},
      {open, false, ""},
      {open, true, "mode 0755"},
      {groupWritable, false, "mode 0770"},
      {d + "/theirs", false, "owned by uid 65534"},
      {d + "/wide/in", false, replaces(d + "/wide", "uid 0, mode 0777", d + "/wide/in")},
      {d + "/sticky/mine", true, ""},
      {d + "/sticky/his/in", false, replaces(d + "/sticky", "uid 0, mode 1777", d + "/sticky/his")},
      {d + "/byhim/in", false, replaces(d + "/byhim", "uid 65534, mode 0755", d + "/byhim/in")},
      {d + "/file", false, d + "/file: ENOTDIR: Not a directory"},
      {d + "/missing", false, d + "/missing: ENOENT: No such file or directory"},
      {"relative/dir", false, "it is no absolute path"},
      {d + "/good/../good", false, ""},  // walked as the kernel walks it
      // Links are followed as the kernel follows them, what they lead to
      // walked too; a link nobody else may replace is his way, whoever
      // owns it (no one can change where a link leads).
      {d + "/rootslink", true, ""},
      {d + "/hislink", true, ""},
      {d + "/towide", false, replaces(d + "/wide", "uid 0, mode 0777", d + "/wide/in")},
      {d + "/tosticky/mine", true, ""},
      {d + "/stickyhis/in", false, replaces(d + "/sticky", "uid 0, mode 1777", d + "/sticky/his")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(svcmgr::OwnDirectoryFlaw(c.path, c.shut), c.why);
  }
  // Another user's write granted by an access-control entry shows in the
  // group bits (the mask): the directory, or one on its way, is not his.
  const std::string granted = mkdir("granted", 0700);
  mkdir("granted/in", 0700);
  const int acl = jxtest::setAccessAcl(granted, {{false, other, 7}});
  if (acl == EOPNOTSUPP) GTEST_SKIP() << "no access-control entries on " << d;
  ASSERT_EQ(acl, 0);
  EXPECT_EQ(svcmgr::OwnDirectoryFlaw(granted, false), "mode 0770");
  EXPECT_EQ(svcmgr::OwnDirectoryFlaw(granted + "/in", false),
            replaces(granted, "uid 0, mode 0770", granted + "/in"));
}

// Root's manager keeps its lock and its socket where root alone writes,
// whatever the environment says.
TEST(OwnDirectory, RootsPlacesAreRootsWhateverTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's places";
  ::setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  const svcmgr::ManagerPlaces places = svcmgr::ChooseManagerPlaces("/tmp/x.ini");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(places.lockDirectories, std::vector<std::string>{"/run/jx7/svcmgr"});
  EXPECT_EQ(places.probedDirectories, std::vector<std::string>{});
  EXPECT_EQ(places.socketDirectory, "/run/jx7");
  EXPECT_EQ(places.why, "");
}

}  // namespace
