#include "agent/base/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/path.h"
#include "platform/thread_identity.h"
#include "tests/support/posix_acl.h"
#include "tests/support/temp_dir.h"

namespace pathwalktest {

using jxtest::readFile;
using jxtest::writeFile;

constexpr uid_t kOther = 65534;  // an account that owns nothing here
constexpr uid_t kThird = 65533;

// The code a walk fails with, 0 when it succeeds.
template <class Walk>
int codeOf(Walk walk) {
  try {
    walk();
    return 0;
  } catch (const sys::IOException& e) {
    return e.code();
  }
}

// The code and source a walk fails with ("0" when it succeeds).
template <class Walk>
std::string refusalOf(Walk walk) {
  try {
    walk();
    return "0";
  } catch (const sys::IOException& e) {
    return std::to_string(e.code()) + " " + e.source();
  }
}

std::string readEntry(const sys::WalkedEntry& entry) {
  int fd;
  try {
    fd = entry.reopen(O_RDONLY);
  } catch (const sys::IOException& e) {
    return "code " + std::to_string(e.code());
  }
  sys::FdGuard guard(fd);
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n < 0 ? "read failed" : std::string(buffer, static_cast<std::size_t>(n));
}

// tmp/base/{sub/file.txt, rootlink -> ../secret, leaflink -> sub/file.txt,
// rootleaf -> ../secret/s.txt, tohome -> ../owned/own, touser ->
// ../owned/file} (root's links), tmp/secret/s.txt (0700, root's), tmp/shared
// (1777) with planted -> ../secret made by another user, and that user's own
// directory tmp/owned with his file own.txt, his directory own/ and his links
// to them, and his links into root's files (see the cases).
class PathWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "links of other owners need root";
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"base", "base/sub", "secret", "shared", "owned", "owned/own"}) {
      ASSERT_EQ(::mkdir(at(d).c_str(), 0755), 0) << d;
    }
    ::chmod(at("secret").c_str(), 0700);
    ::chmod(at("shared").c_str(), 01777);
    writeFile(at("base/sub/file.txt"), "inside");
    writeFile(at("secret/s.txt"), "secret");
    ::chmod(at("secret/s.txt").c_str(), 0600);
    writeFile(at("owned/own.txt"), "his");
    for (const char* d : {"owned", "owned/own", "owned/own.txt"}) {
      ASSERT_EQ(::chown(at(d).c_str(), kOther, kOther), 0) << d;
    }
    link("../secret", "base/rootlink", 0);
    link("sub/file.txt", "base/leaflink", 0);
    link("../secret/s.txt", "base/rootleaf", 0);
    link("../owned/own", "base/tohome", 0);
    link("../owned/file", "base/touser", 0);
    link("../secret", "shared/planted", kOther);
    link("../secret", "owned/mine", kOther);
    link("../secret", "owned/logs", kOther);
    link("../secret/s.txt", "owned/file", kOther);
    link("../base/rootlink", "owned/chain", kOther);
    link("../base/rootleaf", "owned/leafchain", kOther);
    link("../secret/new.txt", "owned/dangling", kOther);
    link("own.txt", "owned/ownfile", kOther);
    link("own", "owned/owndir", kOther);
    link("../base/tohome", "owned/viaroot", kOther);
    link("own/new.txt", "owned/ownnew", kOther);
    link("/", "owned/top", kOther);
    link("../owned/own", "shared/third", kThird);
  }

  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }

  void link(const char* target, const std::string& name, uid_t owner) {
    ASSERT_EQ(::symlink(target, at(name).c_str()), 0) << name;
    ASSERT_EQ(::lchown(at(name).c_str(), owner, owner), 0) << name;
  }

  ino_t inode(const std::string& name) const {
    struct stat st {};
    ::stat(at(name).c_str(), &st);
    return st.st_ino;
  }

  static ino_t inode(const sys::WalkedDirectory& d) {
    struct stat st {};
    ::fstat(d.descriptor(), &st);
    return st.st_ino;
  }

  // His directory spool/adir in root's spool (beside root's 0600
  // secret.txt), reached by his link owned/l: his his.txt, hsub/ and
  // hislink -> his.txt; root's root.txt (0600, one link: what root made
  // there), sub/ and rootlink -> ../secret.txt.
  void makeSpool() {
    for (const char* d : {"spool", "spool/adir", "spool/adir/sub", "spool/adir/hsub"}) {
      ASSERT_EQ(::mkdir(at(d).c_str(), 0755), 0) << d;
    }
    writeFile(at("spool/secret.txt"), "root's");
    ::chmod(at("spool/secret.txt").c_str(), 0600);
    writeFile(at("spool/adir/his.txt"), "his");
    writeFile(at("spool/adir/root.txt"), "root in his");
    ::chmod(at("spool/adir/root.txt").c_str(), 0600);
    for (const char* d : {"spool/adir", "spool/adir/hsub", "spool/adir/his.txt"}) {
      ASSERT_EQ(::chown(at(d).c_str(), kOther, kOther), 0) << d;
    }
    link("../secret.txt", "spool/adir/rootlink", 0);
    link("his.txt", "spool/adir/hislink", kOther);
    link("../spool/adir", "owned/l", kOther);
  }

  jxtest::TempDir dir_;
};

TEST_F(PathWalk, NamedPathsFollowOnlyProtectedLinks) {
  struct Case {
    const char* path;
    bool lastMayBeLink;
    int code;
    const char* reaches;
  } cases[] = {
      {"base", true, 0, "base"},
      {"base/sub", true, 0, "base/sub"},
      {"base/rootlink", true, 0, "secret"},     // root's own link
      {"base/tohome", true, 0, "owned/own"},    // root's link into a user's directory
      {"owned/owndir", true, 0, "owned/own"},   // a user's link to his own directory
      {"owned/viaroot", true, 0, "owned/own"},  // ... through root's link
      {"owned/mine", true, 1921, ""},           // a user's link, in his own directory, to root's
      {"owned/chain", true, 1921, ""},          // ... through root's link
      {"owned/top/etc", true, 1921, ""},
      {"shared/planted", true, 1921, ""},  // another user's link in a shared directory
      {"base/rootlink", false, 1921, ""},  // the last component must not be a link
      {"base/missing", true, 3, ""},
      {"base/sub/../sub", true, 0, "base/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sys::WalkedDirectory reached;
    EXPECT_EQ(codeOf([&] { reached = sys::openNamedDirectory(at(c.path), c.lastMayBeLink); }),
              c.code);
    if (c.code == 0) {
      EXPECT_EQ(inode(reached), inode(c.reaches));
    }
  }
}

// Acting as the agent, a user's link leads only into the user's own files,
// wherever the link lies and however it goes on; a name to create only into
// his own directory.
TEST_F(PathWalk, AUsersLinkLeadsTheAgentOnlyIntoHisOwnFiles) {
  struct Case {
    const char* path;
    int code;
    const char* content;  // of the entry reached ("" a missing one)
    const char* holder;   // the directory it lies in
  } cases[] = {
      {"owned/file", 1921, "", ""},              // to root's 0600 file
      {"owned/leafchain", 1921, "", ""},         // to root's link to it
      {"owned/mine/s.txt", 1921, "", ""},        // through his link to root's 0700 directory
      {"owned/chain/s.txt", 1921, "", ""},       // ... a chain through root's link
      {"owned/dangling", 1921, "", ""},          // a name to create in root's directory
      {"shared/planted/s.txt", 1921, "", ""},    // his link in a shared directory
      {"base/touser", 1921, "", ""},             // root's link to his link to root's file
      {"base/rootleaf", 0, "secret", "secret"},  // root's own link
      {"owned/ownfile", 0, "his", "owned"},      // his link to his own file
      {"owned/owndir/../own.txt", 0, "his", "owned"},
      {"owned/viaroot/../own.txt", 0, "his", "owned"},
      {"owned/ownnew", 0, "", "owned/own"},  // a name to create in his own directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sys::WalkedEntry entry;
    EXPECT_EQ(codeOf([&] { entry = sys::openNamedEntry(at(c.path), sys::LinkRule::kProtected); }),
              c.code);
    struct stat st {};
    EXPECT_EQ(codeOf([&] { sys::statNamed(at(c.path), st); }), c.code != 0  ? c.code
                                                               : *c.content ? 0
                                                                            : 2);
    if (c.code == 0) {
      EXPECT_EQ(inode(entry.directory), inode(c.holder));
      if (*c.content) {
        EXPECT_EQ(readEntry(entry), c.content);
      }
    } else {
      EXPECT_EQ(st.st_size, 0);
    }
  }
  // Nothing was made where a refused link led.
  EXPECT_EQ(
      codeOf([&] { sys::openNamedEntry(at("owned/mine/z/f.bin"), sys::LinkRule::kNone, true); }),
      1921);
  struct stat st {};
  EXPECT_NE(::stat(at("secret/z").c_str(), &st), 0);
  EXPECT_EQ(
      codeOf([&] { sys::openNamedEntry(at("owned/owndir/z/f.bin"), sys::LinkRule::kNone, true); }),
      0);
  EXPECT_EQ(::stat(at("owned/own/z").c_str(), &st), 0);
  // A listing follows a link by the same rule.
  const sys::WalkedDirectory owned = sys::openNamedDirectory(at("owned"));
  const int listing = owned.openForReading();
  sys::FdGuard guard(listing);
  for (const char* refused : {"file", "leafchain", "mine", "chain", "dangling", "top"}) {
    EXPECT_FALSE(sys::followsLink(listing, refused, sys::LinkRule::kProtected, st)) << refused;
  }
  ASSERT_TRUE(sys::followsLink(listing, "ownfile", sys::LinkRule::kProtected, st));
  EXPECT_EQ(st.st_ino, inode("owned/own.txt"));
  EXPECT_TRUE(sys::followsLink(listing, "viaroot", sys::LinkRule::kProtected, st));
  EXPECT_FALSE(sys::followsLink(listing, "ownfile", sys::LinkRule::kNone, st));
}

TEST_F(PathWalk, BelowABaseNoLinkIsFollowedForTheAgent) {
  const sys::WalkedDirectory base = sys::openNamedDirectory(at("base"));
  struct Case {
    const char* relative;
    sys::LinkRule rule;
    int code;
  } cases[] = {
      {"", sys::LinkRule::kNone, 0},
      {"sub", sys::LinkRule::kNone, 0},
      {"rootlink", sys::LinkRule::kNone, 1921},
      {"rootlink", sys::LinkRule::kProtected, 0},
      {"../secret", sys::LinkRule::kProtected, 123},
      {"sub/./x", sys::LinkRule::kNone, 123},
      {"sub/file.txt", sys::LinkRule::kNone, 267},  // no directory
      {"sub/file.txt/x", sys::LinkRule::kNone, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(codeOf([&] { sys::openBelow(base, c.relative, c.rule); }), c.code);
  }
  EXPECT_EQ(sys::treeLinkRule(), sys::LinkRule::kNone);
  EXPECT_EQ(readEntry(sys::openEntryBelow(base, "sub/file.txt", sys::LinkRule::kNone)), "inside");
  EXPECT_EQ(codeOf([&] { sys::openEntryBelow(base, "rootlink/s.txt", sys::LinkRule::kNone); }),
            1921);
}

TEST_F(PathWalk, ALinkAtTheLeafIsTheEntryUnlessTheRuleFollowsIt) {
  const sys::WalkedEntry asLink = sys::openNamedEntry(at("base/leaflink"), sys::LinkRule::kNone);
  EXPECT_EQ(asLink.name, "leaflink");
  EXPECT_EQ(readEntry(asLink), "code 1921");
  const sys::WalkedEntry followed =
      sys::openNamedEntry(at("base/leaflink"), sys::LinkRule::kProtected);
  EXPECT_EQ(followed.name, "file.txt");
  EXPECT_EQ(readEntry(followed), "inside");
  // A missing leaf is an entry to create.
  const sys::WalkedEntry fresh = sys::openNamedEntry(at("base/new.txt"), sys::LinkRule::kNone);
  EXPECT_EQ(fresh.name, "new.txt");
  EXPECT_EQ(inode(fresh.directory), inode("base"));
}

TEST_F(PathWalk, CreatesMissingDirectoriesWithoutFollowingLinks) {
  const sys::WalkedDirectory base = sys::openNamedDirectory(at("base"));
  bool created = false;
  const sys::WalkedDirectory made =
      sys::openBelow(base, "sub/a/b", sys::LinkRule::kNone, true, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(inode(made), inode("base/sub/a/b"));
  created = false;
  sys::openBelow(base, "sub/a/b", sys::LinkRule::kNone, true, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(codeOf([&] { sys::openBelow(base, "rootlink/c", sys::LinkRule::kNone, true); }), 1921);
  struct stat st {};
  EXPECT_NE(::stat(at("secret/c").c_str(), &st), 0);
  // A named entry's missing directories: below the first missing one the
  // walk's own tree.
  const sys::WalkedEntry entry =
      sys::openNamedEntry(at("base/x/y/f.bin"), sys::LinkRule::kNone, true);
  EXPECT_EQ(inode(entry.directory), inode("base/x/y"));
  EXPECT_EQ(codeOf([&] {
              sys::openNamedEntry(at("shared/planted/z/f.bin"), sys::LinkRule::kNone, true);
            }),
            1921);
  EXPECT_NE(::stat(at("secret/z").c_str(), &st), 0);
}

TEST_F(PathWalk, DeletionNeverGoesThroughALinkedDirectory) {
  // A deletion by the agent never goes through a link, not even the owner's
  // link to his own directory.
  EXPECT_EQ(codeOf([&] { sys::removeNamed(at("owned/logs/s.txt")); }), 1921);
  EXPECT_EQ(codeOf([&] { sys::removeNamed(at("owned/owndir/x")); }), 1921);
  EXPECT_EQ(readFile(at("secret/s.txt")), "secret");
  // A link is removed, never what it names.
  sys::removeNamed(at("base/leaflink"));
  EXPECT_EQ(readFile(at("base/sub/file.txt")), "inside");
  struct stat st {};
  EXPECT_NE(::lstat(at("base/leaflink").c_str(), &st), 0);
  sys::removeNamed(at("base/sub/file.txt"));
  EXPECT_NE(::lstat(at("base/sub/file.txt").c_str(), &st), 0);
  EXPECT_EQ(codeOf([&] { sys::removeNamed(at("base/sub/file.txt")); }), 2);
  writeFile(at("base/sub/ro.txt"), "x");
  ::chmod(at("base/sub/ro.txt").c_str(), 0444);
  EXPECT_EQ(codeOf([&] { sys::removeNamed(at("base/sub/ro.txt")); }), 5);
}

TEST_F(PathWalk, AUserFollowsTheLinksOfHisOwnTreeWithHisOwnRights) {
  platform::Identity other;
  other.uid = kOther;
  other.gid = kOther;
  ASSERT_EQ(platform::setThreadIdentity(other).code, 0);
  const sys::LinkRule rule = sys::treeLinkRule();
  int followed = -1, secret = -1, planted = -1, named = -1, third = -1, rootOwn = -1;
  try {
    const sys::WalkedDirectory owned = sys::openNamedDirectory(at("owned"));
    followed = codeOf([&] { sys::openBelow(owned, "mine", rule); });
    // The kernel's checks apply where the link leads.
    secret = codeOf([&] { sys::openEntryBelow(owned, "mine/s.txt", rule); });
    named = codeOf([&] { sys::openNamedEntry(at("owned/file"), sys::LinkRule::kProtected); });
    planted = codeOf([&] { sys::openNamedDirectory(at("shared/planted")); });
    third = codeOf([&] { sys::openNamedDirectory(at("shared/third")); });
    rootOwn = codeOf([&] { sys::openNamedDirectory(at("base/tohome")); });
  } catch (...) {
  }
  platform::revertThreadIdentity();
  EXPECT_EQ(rule, sys::LinkRule::kProtected);
  EXPECT_EQ(followed, 0);
  EXPECT_EQ(secret, 5);
  EXPECT_EQ(named, 5);
  EXPECT_EQ(planted, 0);   // the acting user's own link
  EXPECT_EQ(third, 1921);  // a third user's link in a shared directory
  EXPECT_EQ(rootOwn, 0);
  // Acting as the agent, the third user's link to another user's directory
  // leads nowhere either.
  EXPECT_EQ(codeOf([&] { sys::openNamedDirectory(at("shared/third")); }), 1921);
}

// After a user's link the rest of the path is his: his link to his own
// directory inside root's spool reaches neither root's entries in it nor,
// by "..", root's spool itself.
TEST_F(PathWalk, AfterAUsersLinkTheRestOfThePathIsHisToo) {
  makeSpool();
  struct Case {
    const char* path;
    int code;
    const char* content;  // what a read gives; "" for a name to make
  } cases[] = {
      {"owned/l/his.txt", 0, "his"},
      {"owned/l/hislink", 0, "his"},
      {"owned/l/new.txt", 0, ""},
      {"owned/l/hsub/../his.txt", 0, "his"},
      {"owned/l/../secret.txt", 5, ""},  // not his directory
      {"owned/l/../new.txt", 5, ""},
      {"owned/l/root.txt", 0, "code 5"},  // root's own file in his: written only
      {"owned/l/rootlink", 1921, ""},     // root's link in his directory
      {"owned/l/sub/x", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sys::WalkedEntry entry;
    EXPECT_EQ(codeOf([&] { entry = sys::openNamedEntry(at(c.path), sys::LinkRule::kProtected); }),
              c.code);
    if (c.code == 0) {
      EXPECT_EQ(entry.exists(), *c.content != 0);
      if (*c.content) {
        EXPECT_EQ(readEntry(entry), c.content);
      }
    }
  }
  EXPECT_EQ(codeOf([&] { sys::openNamedDirectory(at("owned/l/..")); }), 5);
  // A walk below a directory reached through his link is held to his entries too.
  const sys::WalkedDirectory his = sys::openNamedDirectory(at("owned/l"));
  EXPECT_EQ(his.confinedTo(), kOther);
  EXPECT_EQ(codeOf([&] { sys::openBelow(his, "hsub", sys::LinkRule::kNone); }), 0);
  EXPECT_EQ(codeOf([&] { sys::openBelow(his, "sub", sys::LinkRule::kNone); }), 5);
  EXPECT_TRUE(sys::openEntryBelow(his, "root.txt", sys::LinkRule::kNone).writeOnly());
  EXPECT_EQ(readEntry(sys::openEntryBelow(his, "his.txt", sys::LinkRule::kNone)), "his");
  // So is a directory reached as an entry of his link.
  const sys::WalkedDirectory entered =
      sys::openNamedEntry(at("owned/l"), sys::LinkRule::kProtected).openDirectory();
  EXPECT_EQ(inode(entered), inode("spool/adir"));
  EXPECT_EQ(entered.confinedTo(), kOther);
  EXPECT_EQ(codeOf([&] { sys::openBelow(entered, "sub", sys::LinkRule::kNone); }), 5);
  EXPECT_EQ(readEntry(sys::openEntryBelow(entered, "his.txt", sys::LinkRule::kNone)), "his");
  EXPECT_EQ(
      sys::openNamedEntry(at("spool/adir"), sys::LinkRule::kProtected).openDirectory().confinedTo(),
      sys::WalkedDirectory::kAnyOwner);
  EXPECT_EQ(codeOf([&] {
              sys::openNamedEntry(at("owned/l/his.txt"), sys::LinkRule::kProtected).openDirectory();
            }),
            267);
  EXPECT_EQ(codeOf([&] {
              sys::openNamedEntry(at("owned/l/none"), sys::LinkRule::kProtected).openDirectory();
            }),
            2);
  // What the walk makes below it is its own, and stays held to his.
  EXPECT_EQ(
      codeOf([&] { sys::openEntryBelow(his, "made/deeper/f.bin", sys::LinkRule::kNone, true); }),
      0);
  // Without a user's link on the way, the agent reaches what the path names.
  EXPECT_EQ(readEntry(sys::openNamedEntry(at("spool/adir/root.txt"), sys::LinkRule::kProtected)),
            "root in his");
}

// A user's link is walked with his own search rights: whether it fails or not
// never tells what lies in a directory he may not search.
TEST_F(PathWalk, AUsersLinkIsWalkedWithHisOwnSearchRights) {
  ASSERT_EQ(::mkdir(at("secret/hidden").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("grp").c_str(), 0710), 0);
  ASSERT_EQ(::chown(at("grp").c_str(), 0, kOther), 0);  // his primary group may search it
  writeFile(at("grp/g.txt"), "his in grp");
  ASSERT_EQ(::chown(at("grp/g.txt").c_str(), kOther, kOther), 0);
  link("../secret/hidden/../../owned/own.txt", "owned/peek", kOther);
  link("../secret/nothere/../../owned/own.txt", "owned/peek2", kOther);
  link("../secret/hidden", "owned/peekdir", kOther);
  link("../base/../owned/own.txt", "owned/around", kOther);
  link("../grp/g.txt", "owned/viagroup", kOther);
  struct Case {
    const char* path;
    int code;
  } cases[] = {
      {"owned/peek", 1921}, {"owned/peek2", 1921}, {"owned/peekdir/x", 1921},
      {"owned/around", 0},  {"owned/viagroup", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(codeOf([&] { sys::openNamedEntry(at(c.path), sys::LinkRule::kProtected); }), c.code);
    struct stat st {};
    EXPECT_EQ(codeOf([&] { sys::statNamed(at(c.path), st); }), c.code);
  }
  EXPECT_EQ(readEntry(sys::openNamedEntry(at("owned/viagroup"), sys::LinkRule::kProtected)),
            "his in grp");
}

// His link's text is resolved with his own rights as the kernel weighs
// them: an ACL that closes a directory to him closes his way through it, one
// that opens it to him opens it, whatever the mode bits say. The agent acts
// as itself again after every walk.
TEST_F(PathWalk, AUsersLinkIsWalkedWithTheKernelsViewOfHisRights) {
  ASSERT_EQ(::mkdir(at("shut").c_str(), 0755), 0);  // searchable by the mode bits
  ASSERT_EQ(::mkdir(at("open").c_str(), 0700), 0);  // not searchable by them
  writeFile(at("open/his.txt"), "his behind an ACL");
  ASSERT_EQ(::chown(at("open/his.txt").c_str(), kOther, kOther), 0);
  const int shut = jxtest::setAccessAcl(at("shut"), {{false, kOther, 0}});
  if (shut == EOPNOTSUPP) GTEST_SKIP() << "no ACLs on this file system";
  ASSERT_EQ(shut, 0);
  ASSERT_EQ(jxtest::setAccessAcl(at("open"), {{false, kOther, 1}}), 0);  // search only
  link("../shut/../owned/own.txt", "owned/throughshut", kOther);
  link("../open/his.txt", "owned/throughopen", kOther);
  link("../base/../owned/own.txt", "owned/around", kOther);
  struct Case {
    const char* path;
    const char* refusal;
  } cases[] = {
      {"owned/throughshut", "1921 link not followed"},
      {"owned/throughopen", "0"},
      {"owned/around", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusalOf([&] { sys::openNamedEntry(at(c.path), sys::LinkRule::kProtected); }),
              c.refusal);
    EXPECT_FALSE(platform::threadIdentitySwitched());
    EXPECT_EQ(platform::threadIdentity().uid, ::geteuid());
  }
  EXPECT_EQ(readEntry(sys::openNamedEntry(at("owned/throughopen"), sys::LinkRule::kProtected)),
            "his behind an ACL");
  // Acting as him, the kernel says the same.
  platform::Identity other;
  other.uid = kOther;
  other.gid = kOther;
  ASSERT_EQ(platform::setThreadIdentity(other).code, 0);
  struct stat st {};
  const int throughShut = ::stat(at("owned/throughshut").c_str(), &st) == 0 ? 0 : errno;
  const int throughOpen = ::stat(at("owned/throughopen").c_str(), &st) == 0 ? 0 : errno;
  platform::revertThreadIdentity();
  EXPECT_EQ(throughShut, EACCES);
  EXPECT_EQ(throughOpen, 0);
}

// After his link, root's own file in his directory (what root made there in
// an earlier transfer: one link, root's) is written, appended to and
// resumed, and never read or described; with a second name it is not even
// written. A directory the walk makes there stays held to his entries.
TEST_F(PathWalk, AfterAUsersLinkTheWritersOwnFileIsWrittenNeverRead) {
  makeSpool();
  const sys::WalkedEntry own = sys::openNamedEntry(at("owned/l/root.txt"), sys::LinkRule::kNone);
  ASSERT_TRUE(own.exists());
  EXPECT_TRUE(own.writeOnly());
  const char* const notHis = "5 not the link owner's file";
  EXPECT_EQ(refusalOf([&] { ::close(own.reopen(O_RDONLY)); }), notHis);
  EXPECT_EQ(refusalOf([&] { sys::openFile(own, sys::OPEN_READ); }), notHis);
  EXPECT_EQ(refusalOf([&] { sys::BasicFileAttributes attributes(own); }), notHis);
  struct stat st {};
  EXPECT_EQ(refusalOf([&] { sys::statNamed(at("owned/l/root.txt"), st); }), notHis);
  EXPECT_EQ(refusalOf([&] { own.checkOpen(O_WRONLY); }), "0");
  {
    sys::descriptor appended = sys::openFile(own, sys::OPEN_APPEND);
    char more[] = "+";
    EXPECT_EQ(appended.writeOp(appended, more, 1, &appended.state), 1);
    appended.close();
    sys::descriptor resumed = sys::openFile(own, sys::OPEN_READ | sys::OPEN_WRITE);
    resumed.close();
  }
  EXPECT_EQ(readFile(at("spool/adir/root.txt")), "root in his+");
  {
    sys::descriptor replaced = sys::openFile(own, sys::OPEN_WRITE | sys::OPEN_CREATE_ALWAYS);
    replaced.close();
  }
  EXPECT_EQ(readFile(at("spool/adir/root.txt")), "");
  // A second name, before the walk or after it.
  ASSERT_EQ(::link(at("spool/adir/root.txt").c_str(), at("spool/adir/again").c_str()), 0);
  EXPECT_EQ(refusalOf([&] { sys::openFile(own, sys::OPEN_APPEND); }), "5 file with several links");
  EXPECT_EQ(refusalOf([&] { sys::openNamedEntry(at("owned/l/root.txt"), sys::LinkRule::kNone); }),
            notHis);
  // Another user's file in his directory is neither.
  writeFile(at("spool/adir/third.txt"), "third's");
  ASSERT_EQ(::chown(at("spool/adir/third.txt").c_str(), kThird, kThird), 0);
  EXPECT_EQ(refusalOf([&] { sys::openNamedEntry(at("owned/l/third.txt"), sys::LinkRule::kNone); }),
            notHis);
  // Directories the walk makes after his link: below them the entries made
  // there, in the walk that made them and in one below the directory held.
  const sys::WalkedEntry made =
      sys::openNamedEntry(at("owned/l/m1/f.bin"), sys::LinkRule::kNone, true);
  EXPECT_FALSE(made.exists());
  EXPECT_TRUE(made.directory.made());
  EXPECT_EQ(made.directory.confinedTo(), kOther);
  bool created = false;
  const sys::WalkedDirectory m2 = sys::openNamedDirectory(at("owned/l/m2"), true, true, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(refusalOf([&] { sys::openEntryBelow(m2, "f.bin", sys::LinkRule::kNone); }), "0");
  // Making one lifts nothing: ".." from it leads back into his directory,
  // where root's directory is still not his; one made by an earlier walk is
  // root's.
  const char* const notHisDirectory = "5 not the link owner's directory";
  EXPECT_EQ(refusalOf([&] {
              sys::openNamedEntry(at("owned/l/m3/../sub/x"), sys::LinkRule::kNone, true);
            }),
            notHisDirectory);
  EXPECT_NE(::lstat(at("spool/adir/sub/x").c_str(), &st), 0);
  EXPECT_EQ(refusalOf([&] { sys::openNamedEntry(at("owned/l/m1/f.bin"), sys::LinkRule::kNone); }),
            notHisDirectory);
}

// A link of root's as the last name whose text runs through his link is held
// to his files as the same name through his link is.
TEST_F(PathWalk, ARootLinkThroughHisLinkIsHeldAsHisLinkIs) {
  makeSpool();
  ASSERT_EQ(::link(at("spool/secret.txt").c_str(), at("spool/adir/hard").c_str()), 0);
  link("../owned/l/hard", "base/viahard", 0);
  link("../owned/l/root.txt", "base/viaroot", 0);
  link("../owned/l/his.txt", "base/viahis", 0);
  struct Case {
    const char* path;
    const char* refusal;
    const char* content;
  } cases[] = {
      {"base/viahard", "5 not the link owner's file", ""},
      {"owned/l/hard", "5 not the link owner's file", ""},
      {"base/viaroot", "0", "code 5"},
      {"owned/l/root.txt", "0", "code 5"},
      {"base/viahis", "0", "his"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sys::WalkedEntry entry;
    EXPECT_EQ(
        refusalOf([&] { entry = sys::openNamedEntry(at(c.path), sys::LinkRule::kProtected); }),
        c.refusal);
    if (*c.content) {
      EXPECT_EQ(readEntry(entry), c.content);
    }
  }
  EXPECT_EQ(readFile(at("spool/secret.txt")), "root's");
}

// Where others may write (another user's directory, or one whose mode lets
// others write, root's sticky one included), a file with several links is
// neither read nor written and a link with several links is not followed,
// whoever owns it: the one exception is a user's own in a directory only he
// writes. In the agent's own directory they are its own.
TEST_F(PathWalk, SecondNamesWhereOthersWrite) {
  ASSERT_EQ(::mkdir(at("groupw").c_str(), 0775), 0);
  ::chmod(at("groupw").c_str(), 0775);
  ASSERT_EQ(::mkdir(at("hisopen").c_str(), 0777), 0);
  ASSERT_EQ(::chown(at("hisopen").c_str(), kOther, kOther), 0);
  ::chmod(at("hisopen").c_str(), 0777);
  writeFile(at("shared/single"), "root's single");
  const std::string ownText = at("owned/own.txt");
  link(ownText.c_str(), "owned/abs", kOther);
  struct Hard {
    const char* of;
    const char* name;
  } hards[] = {
      {"secret/s.txt", "shared/root"},     {"owned/own.txt", "shared/his"},
      {"secret/s.txt", "owned/root"},      {"owned/own.txt", "owned/his"},
      {"secret/s.txt", "groupw/root"},     {"owned/own.txt", "hisopen/his"},
      {"secret/s.txt", "secret/again"},    {"base/rootleaf", "shared/rootlink"},
      {"base/rootleaf", "owned/rootlink"}, {"base/rootleaf", "base/again"},
      {"owned/abs", "owned/hislink"},      {"owned/abs", "shared/hislink"},
  };
  for (const Hard& h : hards) {
    ASSERT_EQ(::link(at(h.of).c_str(), at(h.name).c_str()), 0) << h.name;
  }
  const char* const several = "5 file with several links";
  struct Case {
    const char* path;
    const char* refusal;
    const char* content;
  } cases[] = {
      {"shared/root", several, "secret"},  // in root's sticky directory
      {"shared/his", several, "his"},      // whoever owns it
      {"shared/single", "0", "root's single"},
      {"owned/root", several, "secret"},  // his link to root's file
      {"owned/his", "0", "his"},          // his own second name
      {"groupw/root", several, "secret"},
      {"hisopen/his", several, "his"},
      {"secret/again", "0", "secret"},  // the agent's own directory
      {"shared/rootlink", "1921 link not followed", "secret"},
      {"owned/rootlink", "1921 link not followed", "secret"},
      {"base/again", "0", "secret"},
      {"owned/hislink", "0", "his"},
      {"shared/hislink", "1921 link not followed", "his"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = readFile(at(c.path));
    EXPECT_EQ(before, c.content);
    sys::WalkedEntry entry;
    const std::string walked =
        refusalOf([&] { entry = sys::openNamedEntry(at(c.path), sys::LinkRule::kProtected); });
    if (walked != "0") {
      EXPECT_EQ(walked, c.refusal);
      continue;
    }
    EXPECT_EQ(refusalOf([&] { ::close(entry.reopen(O_RDONLY)); }), c.refusal);
    EXPECT_EQ(refusalOf([&] { entry.checkOpen(O_WRONLY); }), c.refusal);
    if (std::string(c.refusal) != "0") {
      EXPECT_EQ(refusalOf([&] { sys::openFile(entry, sys::OPEN_WRITE | sys::OPEN_CREATE_ALWAYS); }),
                c.refusal);
      EXPECT_EQ(refusalOf([&] { ::close(entry.reopen(O_WRONLY | O_TRUNC)); }), c.refusal);
      EXPECT_EQ(readFile(at(c.path)), before);
    }
  }
}

// What was checked is what is read and written: a name swapped after the
// walk changes nothing.
TEST_F(PathWalk, TheEntryIsTheInodeTheWalkChecked) {
  writeFile(at("owned/rootfile"), "root's");
  ::chmod(at("owned/rootfile").c_str(), 0600);
  const sys::WalkedEntry entry =
      sys::openNamedEntry(at("owned/ownfile"), sys::LinkRule::kProtected);
  ASSERT_TRUE(entry.exists());
  // The user swaps his file with root's, which lies in his directory.
  ASSERT_EQ(::renameat2(AT_FDCWD, at("owned/own.txt").c_str(), AT_FDCWD,
                        at("owned/rootfile").c_str(), RENAME_EXCHANGE),
            0);
  EXPECT_EQ(readEntry(entry), "his");
  {
    sys::descriptor d = sys::openFile(entry, sys::OPEN_WRITE | sys::OPEN_APPEND);
    char more[] = "+";
    EXPECT_EQ(d.writeOp(d, more, 1, &d.state), 1);
    d.close();
  }
  EXPECT_EQ(readFile(at("owned/rootfile")), "his+");
  EXPECT_EQ(readFile(at("owned/own.txt")), "root's");
  // The attributes are the checked inode's too.
  struct stat st {};
  ::stat(at("owned/rootfile").c_str(), &st);
  EXPECT_EQ(entry.attributes().st_ino, st.st_ino);
  // Removing it removes nothing once the name holds another file.
  sys::WalkedEntry named = sys::openNamedEntry(at("owned/own.txt"), sys::LinkRule::kNone);
  ASSERT_EQ(::renameat2(AT_FDCWD, at("owned/own.txt").c_str(), AT_FDCWD,
                        at("owned/rootfile").c_str(), RENAME_EXCHANGE),
            0);
  EXPECT_EQ(codeOf([&] { sys::removeEntry(named); }), 5);
  EXPECT_EQ(readFile(at("owned/own.txt")), "his+");
}

// Acting as the agent in another user's directory, a file with several links
// is read or written only when it is that user's: his hard link to someone
// else's file is refused.
TEST_F(PathWalk, ASecondNameOfSomeoneElsesFileInAUsersDirectoryIsRefused) {
  ASSERT_EQ(::link(at("secret/s.txt").c_str(), at("owned/hard").c_str()), 0);
  ASSERT_EQ(::link(at("owned/own.txt").c_str(), at("owned/own2.txt").c_str()), 0);
  ASSERT_EQ(::link(at("secret/s.txt").c_str(), at("secret/s2.txt").c_str()), 0);
  const sys::WalkedEntry hard = sys::openNamedEntry(at("owned/hard"), sys::LinkRule::kNone);
  EXPECT_EQ(readEntry(hard), "code 5");
  EXPECT_EQ(codeOf([&] { sys::openFile(hard, sys::OPEN_WRITE | sys::OPEN_APPEND); }), 5);
  EXPECT_EQ(codeOf([&] { sys::openFile(hard, sys::OPEN_WRITE | sys::OPEN_CREATE_ALWAYS); }), 5);
  EXPECT_EQ(readFile(at("secret/s.txt")), "secret");
  EXPECT_EQ(readEntry(sys::openNamedEntry(at("owned/own2.txt"), sys::LinkRule::kNone)), "his");
  EXPECT_EQ(readEntry(sys::openNamedEntry(at("secret/s2.txt"), sys::LinkRule::kNone)), "secret");
}

// A name the walk found missing is made in the held directory, never through
// whatever was planted at it since.
TEST_F(PathWalk, ANameToMakeIsMadeAndNeverFollowed) {
  const sys::WalkedEntry fresh = sys::openNamedEntry(at("owned/own/new.bin"), sys::LinkRule::kNone);
  ASSERT_FALSE(fresh.exists());
  ASSERT_EQ(::symlink(at("secret/s.txt").c_str(), at("owned/own/new.bin").c_str()), 0);
  for (int flags : {sys::OPEN_WRITE | sys::OPEN_CREATE_ALWAYS,
                    sys::OPEN_WRITE | sys::OPEN_CREATE_NEW, sys::OPEN_APPEND}) {
    EXPECT_EQ(codeOf([&] { sys::openFile(fresh, flags); }), 80) << flags;
  }
  EXPECT_EQ(readFile(at("secret/s.txt")), "secret");
  ASSERT_EQ(::unlink(at("owned/own/new.bin").c_str()), 0);
  sys::descriptor made = sys::openFile(fresh, sys::OPEN_WRITE | sys::OPEN_CREATE_NEW, 0640);
  made.close();
  struct stat st {};
  ASSERT_EQ(::lstat(at("owned/own/new.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Opening an existing entry never makes one, and a missing one is no file.
  EXPECT_EQ(codeOf([&] { sys::openFile(fresh, sys::OPEN_READ); }), 2);
}

// A temporary file is renamed to its final name only while its name still
// holds the file written.
TEST_F(PathWalk, RenamesOnlyTheFileWritten) {
  const sys::WalkedDirectory dir = sys::openNamedDirectory(at("owned/own"));
  auto make = [&](const char* name, const char* text) {
    sys::descriptor d = sys::openFile(
        sys::openNamedEntry(at(std::string("owned/own/") + name), sys::LinkRule::kNone),
        sys::OPEN_WRITE | sys::OPEN_CREATE_NEW);
    std::string bytes(text);
    d.writeOp(d, bytes.data(), bytes.size(), &d.state);
    return d;
  };
  sys::descriptor first = make("T1", "one");
  sys::renameHeld(dir, "T1", static_cast<int>(first.handle), "final", true);
  first.close();
  EXPECT_EQ(readFile(at("owned/own/final")), "one");
  sys::descriptor second = make("T2", "two");
  // The user replaces the temporary name with a second name of root's file.
  ASSERT_EQ(::unlink(at("owned/own/T2").c_str()), 0);
  ASSERT_EQ(::link(at("secret/s.txt").c_str(), at("owned/own/T2").c_str()), 0);
  EXPECT_EQ(
      codeOf([&] { sys::renameHeld(dir, "T2", static_cast<int>(second.handle), "final", true); }),
      5);
  second.close();
  EXPECT_EQ(readFile(at("owned/own/final")), "one");
  // Without replacing, an existing final name is kept.
  sys::descriptor third = make("T3", "three");
  EXPECT_EQ(
      codeOf([&] { sys::renameHeld(dir, "T3", static_cast<int>(third.handle), "final", false); }),
      183);
  third.close();
  EXPECT_EQ(readFile(at("owned/own/final")), "one");
}

TEST(PathBelow, SplitsAPathAtItsBase) {
  struct Case {
    const char* path;
    const char* base;
    bool below;
    const char* relative;
  } cases[] = {
      {"/a/b/c", "/a", true, "b/c"}, {"/a/b/c", "/a/", true, "b/c"}, {"/a", "/a", true, ""},
      {"/ab/c", "/a", false, ""},    {"/a/b", "/", true, "a/b"},     {"rel/x", "rel", true, "x"},
      {"/x", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " below " + c.base);
    std::string_view relative;
    EXPECT_EQ(sys::pathBelow(c.path, c.base, relative), c.below);
    if (c.below) {
      EXPECT_EQ(relative, c.relative);
    }
  }
}

TEST_F(PathWalk, DirectoryStreamsBelowAWalkNeverEnterLinks) {
  const sys::WalkedDirectory base = sys::openNamedDirectory(at("base"));
  sys::DirectoryStream top(base, sys::Path(at("base").c_str()), tstring());
  int entered = 0, refused = 0;
  while (top.next()) {
    const tstring name = top.current().getFileName().getText();
    try {
      sys::DirectoryStream below(top, tstring());
      ++entered;
      EXPECT_TRUE(name.equals("sub"));
      ASSERT_TRUE(below.next());
      EXPECT_STREQ(below.current().c_str(), at("base/sub/file.txt").c_str());
    } catch (const sys::IOException&) {
      ++refused;  // the links and nothing else
    }
  }
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(refused, 5);  // root's five links
}

}  // namespace pathwalktest
