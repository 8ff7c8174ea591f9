// The lock that keeps one manager per ini file: taken, refused to a second
// run of the same file by any path, given to another file's run, freed with
// its file at the end, kept across an exec; refused where others could
// steer its directory; the check of a directory of the user's own. (Another
// user's choice of places runs in e2e.jxsvcmgr.OwnPlaces, as that user.)
#include "svcmgr/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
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
  EXPECT_EQ(modeOf(locks), 0700u);
  EXPECT_EQ(modeOf(first->path()), 0600u);
  EXPECT_EQ(jxtest::readFile(first->path()),
            std::to_string(::getpid()) + "\n" + resolved(ini) + "\n");
  // The same file under another name, through a link, or with ".." in it.
  for (const std::string& path : {ini, dir.file("b.ini"), dir.file("sub/../a.ini")}) {
    SCOPED_TRACE(path);
    InstanceLock second;
    EXPECT_EQ(second.take(path, locks), Result::kHeldByAnother);
    EXPECT_EQ(second.holder(), ::getpid());
    EXPECT_EQ(second.path(), first->path());
  }
  // Another ini file, even one that is missing: a lock of its own.
  InstanceLock other;
  EXPECT_EQ(other.take(dir.file("missing.ini"), locks), Result::kHeld) << other.why();
  EXPECT_EQ(other.canonicalIni(), resolved(dir.path()) + "/missing.ini");
  EXPECT_NE(other.path(), first->path());

  const std::string path = first->path();
  first.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  InstanceLock again;
  EXPECT_EQ(again.take(dir.file("b.ini"), locks), Result::kHeld) << again.why();
}

// A self-restart hands its descriptor to the new image, which holds the lock
// on through it; a descriptor of another file is let go.
TEST(InstanceLock, TheDescriptorHandedOverAcrossAnExecHoldsOn) {
  jxtest::TempDir dir;
  const std::string locks = dir.file("locks");
  InstanceLock held, other;
  ASSERT_EQ(held.take(dir.file("a.ini"), locks), Result::kHeld);
  ASSERT_EQ(other.take(dir.file("b.ini"), locks), Result::kHeld);
  ASSERT_TRUE(held.keep(true));
  EXPECT_EQ(::fcntl(held.fd(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(held.keep(false));
  EXPECT_NE(::fcntl(held.fd(), F_GETFD) & FD_CLOEXEC, 0);

  // The image after the exec: the same open file (a second descriptor of it
  // here, as the process holds the first one too).
  const int handed = ::dup(held.fd());
  ::setenv(svcmgr::kInheritedLockVariable, std::to_string(handed).c_str(), 1);
  InstanceLock after;
  EXPECT_EQ(after.take(dir.file("a.ini"), locks), Result::kHeld) << after.why();
  EXPECT_EQ(after.fd(), handed);
  EXPECT_EQ(::getenv(svcmgr::kInheritedLockVariable), nullptr);

  // Another file's descriptor holds nothing of this lock: it is closed.
  const int stray = ::open(other.path().c_str(), O_RDONLY | O_CLOEXEC);
  ::setenv(svcmgr::kInheritedLockVariable, std::to_string(stray).c_str(), 1);
  InstanceLock refused;
  EXPECT_EQ(refused.take(dir.file("a.ini"), locks), Result::kHeldByAnother);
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
    EXPECT_EQ(lock.fd(), -1);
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
  EXPECT_EQ(places.lockDirectory, "/run/jx7/svcmgr");
  EXPECT_EQ(places.socketDirectory, "/run/jx7");
  EXPECT_EQ(places.why, "");
}

}  // namespace
