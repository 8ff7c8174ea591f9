// Where the agent keeps its state: the temporary directory where only the
// agent may change it, else a directory of its own that nobody else can
// replace or plant into, found again by the next start. Directories here
// are given to a uid no one uses (chown as root), as a user's are.
#include "agent/core/state_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/core/agent_context.h"
#include "agent/core/context_test_util.h"
#include "tests/support/posix_acl.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uid_t kHis = 54321;

void makeDirectory(const std::string& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The state directory's name: the agent's own name, "_state.", 16 random
// hex digits.
bool ownStateName(const std::string& path, const std::string& ownName) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return std::regex_match(name, std::regex(ownName + "_state\\.[0-9a-f]{16}"));
}

class StateDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (directories of another uid)";
  }
  jxtest::TempDir dir;
};

// Who may replace or plant names: the directory's own owner and mode, and
// every directory and link on its way (a user's directory above root's, a
// user's link in a sticky directory), as the kernel would let him.
TEST_F(StateDirectoryTest, ExposureIsWhoElseMayChangeThePathOrWhatLiesThere) {
  const std::string d = dir.path();
  makeDirectory(d + "/own", 0700);
  makeDirectory(d + "/open", 0755);
  makeDirectory(d + "/sticky", 01777);
  makeDirectory(d + "/group", 0770);
  makeDirectory(d + "/groupsticky", 01770);
  makeDirectory(d + "/his", 0755, kHis);
  makeDirectory(d + "/his/own", 0700);
  makeDirectory(d + "/sticky/own", 0700);
  makeDirectory(d + "/sticky/his", 0700, kHis);
  ASSERT_EQ(::symlink("own", (d + "/rootlink").c_str()), 0);
  // His link where he cannot replace it (root's 0700 directory), and where
  // he can (the sticky one, his own entry there).
  ASSERT_EQ(::symlink((d + "/own").c_str(), (d + "/hislink").c_str()), 0);
  ASSERT_EQ(::lchown((d + "/hislink").c_str(), kHis, kHis), 0);
  ASSERT_EQ(::symlink((d + "/own").c_str(), (d + "/sticky/hislink").c_str()), 0);
  ASSERT_EQ(::lchown((d + "/sticky/hislink").c_str(), kHis, kHis), 0);
  jxtest::writeFile(d + "/file", "x");

  struct Case {
    std::string path;
    bool examined, agentsOnly, holdsOwn;
    std::string why;  // a part of it
  };
  const std::vector<Case> cases = {
      {d + "/own", true, true, true, ""},
      {d + "/open/", true, true, true, ""},
      {d + "/sticky", true, false, true, "mode 1777"},
      {d + "/group", true, false, false, "mode 0770"},
      {d + "/groupsticky", true, false, true, "mode 1770"},
      {d + "/his", true, false, false, "owned by uid 54321"},
      {d + "/his/own", true, false, false,
       "'" + d + "/his' (uid 54321, mode 0755) lets others replace '" + d + "/his/own'"},
      {d + "/sticky/own", true, true, true, ""},
      {d + "/sticky/his", true, false, false, "lets others replace '" + d + "/sticky/his'"},
      {d + "/rootlink", true, true, true, ""},
      {d + "/hislink", true, true, true, ""},
      {d + "/sticky/hislink", true, false, false, "lets others replace '" + d + "/sticky/hislink'"},
      {d + "/sticky/../own", true, true, true, ""},
      {d + "/none", false, false, false, "ENOENT"},
      {d + "/file", false, false, false, "ENOTDIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const jx7::DirectoryExposure e = jx7::examineDirectory(c.path);
    EXPECT_EQ(e.examined, c.examined) << e.why;
    EXPECT_EQ(e.agentsOnly, c.agentsOnly) << e.why;
    EXPECT_EQ(e.holdsOwn, c.holdsOwn) << e.why;
    EXPECT_NE(e.why.find(c.why), std::string::npos) << e.why;
    if (c.why.empty()) {
      EXPECT_EQ(e.why, "");
    }
  }
  // An access-control entry that lets him write a directory of root's 0700
  // shows in its group bits (the mask): others may change it.
  makeDirectory(d + "/acl", 0700);
  if (const int e = jxtest::setAccessAcl(d + "/acl", {{false, kHis, 7}}); e == 0) {
    const jx7::DirectoryExposure acl = jx7::examineDirectory(d + "/acl");
    EXPECT_FALSE(acl.agentsOnly);
    EXPECT_FALSE(acl.holdsOwn);
    EXPECT_EQ(acl.why, "mode 0770");
  } else {
    EXPECT_EQ(e, EOPNOTSUPP);  // a file system without ACLs: nothing to grant
  }
  // A loop of links ends the walk.
  ASSERT_EQ(::symlink("loop", (d + "/loop").c_str()), 0);
  const jx7::DirectoryExposure loop = jx7::examineDirectory(d + "/loop");
  EXPECT_FALSE(loop.examined);
  EXPECT_NE(loop.why.find("ELOOP"), std::string::npos) << loop.why;
}

// Where only the agent may change the temporary directory, the state stays
// there (the names of today's stores, so an upgrade finds them). A sticky
// one of root's gets a directory of the agent's own in it, 0700, under a
// random name, recorded beside the ini file (0600) and found again; a
// user's gets one beside the ini file, which he cannot rename away.
TEST_F(StateDirectoryTest, TheStateGoesWhereNobodyElseMayChangeIt) {
  const std::string d = dir.path();
  makeDirectory(d + "/etc", 0755);
  const std::string ini = d + "/etc/agent2.ini";
  const std::string record = d + "/etc/agent2.state";
  makeDirectory(d + "/own", 0700);
  jx7::StateSettlement s = jx7::settleStateDirectory(d + "/own/", ini, "agent2");
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(s.path, d + "/own/");
  EXPECT_FALSE(s.shared);
  EXPECT_TRUE(s.leftBehind.empty());
  EXPECT_NE(::access(record.c_str(), F_OK), 0);

  makeDirectory(d + "/sticky", 01777);
  s = jx7::settleStateDirectory(d + "/sticky/", ini, "agent2");
  EXPECT_EQ(s.failure, "");
  EXPECT_TRUE(s.shared);
  EXPECT_EQ(s.why, "mode 1777");
  EXPECT_TRUE(s.recorded);
  EXPECT_EQ(s.path.substr(0, d.size() + 8), d + "/sticky/");
  EXPECT_TRUE(ownStateName(s.path, "agent2")) << s.path;
  struct stat st = statOf(s.path);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  st = statOf(record);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(jxtest::readFile(record).find(s.path + "\n"), std::string::npos);
  // The next start finds it again; another agent has its own.
  const std::string first = s.path;
  s = jx7::settleStateDirectory(d + "/sticky", ini, "agent2");
  EXPECT_EQ(s.path, first);
  EXPECT_TRUE(s.leftBehind.empty());
  const jx7::StateSettlement other = jx7::settleStateDirectory(d + "/sticky", ini, "agent3");
  EXPECT_NE(other.path, first);
  EXPECT_TRUE(ownStateName(other.path, "agent3")) << other.path;

  // His directory: he may rename anything in it, so the state lies beside
  // the ini file.
  makeDirectory(d + "/his", 0755, kHis);
  const std::string hisIni = d + "/etc/his.ini";
  s = jx7::settleStateDirectory(d + "/his", hisIni, "his");
  EXPECT_TRUE(s.shared);
  EXPECT_EQ(s.why, "owned by uid 54321");
  EXPECT_EQ(s.path.substr(0, d.size() + 5), d + "/etc/");
  EXPECT_TRUE(ownStateName(s.path, "his")) << s.path;
  EXPECT_EQ(jx7::settleStateDirectory(d + "/his", hisIni, "his").path, s.path);

  // His file (or link) where the temporary directory should be: no state
  // there either.
  jxtest::writeFile(d + "/sticky/planted", "his");
  ASSERT_EQ(::chown((d + "/sticky/planted").c_str(), kHis, kHis), 0);
  s = jx7::settleStateDirectory(d + "/sticky/planted/", ini, "agent4");
  EXPECT_EQ(s.failure, "");
  EXPECT_TRUE(s.shared);
  EXPECT_EQ(s.why.rfind("it cannot be used: " + d + "/sticky/planted: ENOTDIR", 0), 0u) << s.why;
  EXPECT_EQ(s.path.substr(0, d.size() + 5), d + "/etc/");
}

// Where neither the temporary directory nor the ini file's directory is the
// agent's alone (his 0755 directory as the temporary path, a 0777 ini
// directory), the state goes to root's place: a directory named after the
// ini file, the same at every start, made 0700 in a place the walk from "/"
// finds the agent's alone. A record he planted beside the ini file is not
// read; a place others may change is refused, and so the start.
TEST_F(StateDirectoryTest, WhereNeitherIsTheAgentsAloneTheStateGoesToRootsPlace) {
  const std::string d = dir.path();
  makeDirectory(d + "/etc", 0777);
  makeDirectory(d + "/his", 0755, kHis);
  makeDirectory(d + "/lib", 0755);
  const std::string ini = d + "/etc/agent.ini";
  const std::string place = d + "/lib/jx7/state";
  jxtest::writeFile(d + "/etc/agent.state", "jx7-state 1\n" + d + "/his/agent_state.0\n1 2\n");
  const jx7::StateSettlement a = jx7::settleStateDirectory(d + "/his/", ini, "agent", place);
  EXPECT_EQ(a.failure, "");
  EXPECT_TRUE(a.shared);
  EXPECT_EQ(a.why, "owned by uid 54321");
  EXPECT_TRUE(a.recorded);
  EXPECT_EQ(a.path.rfind(place + "/agent.", 0), 0u) << a.path;
  EXPECT_TRUE(std::regex_match(a.path.substr(place.size() + 1), std::regex("agent\\.[0-9a-f]{16}")))
      << a.path;
  EXPECT_TRUE(a.leftBehind.empty());
  for (const std::string& made : {d + "/lib/jx7", place, a.path}) {
    const struct stat st = statOf(made);
    EXPECT_EQ(st.st_uid, 0u) << made;
    EXPECT_EQ(st.st_mode & 07777, made == d + "/lib/jx7" ? 0755u : 0700u) << made;
  }
  EXPECT_TRUE(jx7::examineDirectory(a.path).agentsOnly);
  // Nothing of the agent's in his directory nor beside the ini file.
  EXPECT_EQ(::rmdir((d + "/his").c_str()), 0);
  makeDirectory(d + "/his", 0755, kHis);
  EXPECT_NE(::access((d + "/etc/agent.state.new").c_str(), F_OK), 0);
  // The next start finds it again; another ini file has another.
  EXPECT_EQ(jx7::settleStateDirectory(d + "/his/", ini, "agent", place).path, a.path);
  EXPECT_NE(jx7::settleStateDirectory(d + "/his/", d + "/etc/other.ini", "agent", place).path,
            a.path);
  // A place he may change is no place for it: the start fails.
  ASSERT_EQ(::chown(place.c_str(), kHis, kHis), 0);
  const jx7::StateSettlement refused = jx7::settleStateDirectory(d + "/his/", ini, "agent", place);
  EXPECT_NE(refused.failure.find("owned by uid 54321"), std::string::npos) << refused.failure;
  EXPECT_EQ(refused.hold, nullptr);
}

// Root's place is made only below directories nobody else may change:
// with a directory on the way that his group may write, and his link there
// to a directory of root's, nothing is made, neither in root's directory
// nor in his; the same way without them is made.
TEST_F(StateDirectoryTest, RootsPlaceIsMadeOnlyWhereTheWayIsTheAgentsAlone) {
  const std::string d = dir.path();
  makeDirectory(d + "/etc", 0777);
  makeDirectory(d + "/his", 0755, kHis);
  makeDirectory(d + "/roots", 0755);
  const std::string ini = d + "/etc/agent.ini";
  makeDirectory(d + "/lib", 0775);
  ASSERT_EQ(::chown((d + "/lib").c_str(), 0, kHis), 0);
  ASSERT_EQ(::chmod((d + "/lib").c_str(), 0775), 0);
  // His link to root's directory where root's place would be made.
  ASSERT_EQ(::symlink((d + "/roots").c_str(), (d + "/lib/jx7").c_str()), 0);
  ASSERT_EQ(::lchown((d + "/lib/jx7").c_str(), kHis, kHis), 0);
  jx7::StateSettlement s =
      jx7::settleStateDirectory(d + "/his", ini, "agent", d + "/lib/jx7/state");
  EXPECT_EQ(s.hold, nullptr);
  EXPECT_NE(s.failure.find("lets others replace '" + d + "/lib/jx7'"), std::string::npos)
      << s.failure;
  EXPECT_NE(::access((d + "/roots/state").c_str(), F_OK), 0);
  // Without his link: nothing made in the directory his group may write.
  ASSERT_EQ(::unlink((d + "/lib/jx7").c_str()), 0);
  s = jx7::settleStateDirectory(d + "/his", ini, "agent", d + "/lib/jx7/state");
  EXPECT_EQ(s.hold, nullptr);
  EXPECT_NE(s.failure.find("'" + d + "/lib/jx7' is not made: mode 0775"), std::string::npos)
      << s.failure;
  EXPECT_NE(::access((d + "/lib/jx7").c_str(), F_OK), 0);
  // The control: root's alone, the way is made.
  ASSERT_EQ(::chmod((d + "/lib").c_str(), 0755), 0);
  s = jx7::settleStateDirectory(d + "/his", ini, "agent", d + "/lib/jx7/state");
  EXPECT_EQ(s.failure, "");
  EXPECT_NE(s.hold, nullptr);
  EXPECT_EQ(s.path.rfind(d + "/lib/jx7/state/agent.", 0), 0u) << s.path;
}

// After an upgrade from a release that kept the state of an agent whose
// ini file lies in a directory others may change in directories of its own
// in the temporary directory (a new one at each start): the start that
// makes its directory in root's place names each of them once (left as
// they are), not directories of others or of another name; later starts
// name none.
TEST_F(StateDirectoryTest, TheFirstStartInRootsPlaceNamesTheEarlierOwnDirectories) {
  const std::string d = dir.path();
  makeDirectory(d + "/etc", 0775);
  makeDirectory(d + "/tmp", 01777);
  const std::string ini = d + "/etc/agent.ini";
  const std::string place = d + "/place";
  const std::string first = d + "/tmp/agent_state.0123456789abcdef";
  const std::string second = d + "/tmp/agent_state.fedcba9876543210";
  makeDirectory(first, 0700);
  makeDirectory(second, 0700);
  jxtest::writeFile(first + "/agentFT7.sts", "a store");
  makeDirectory(d + "/tmp/agent_state.00000000000000aa", 0700, kHis);  // his
  makeDirectory(d + "/tmp/other_state.0123456789abcdef", 0700);        // another agent's
  makeDirectory(d + "/tmp/agent_state.0123", 0700);                    // no name of ours
  jx7::StateSettlement s = jx7::settleStateDirectory(d + "/tmp", ini, "agent", place);
  ASSERT_EQ(s.failure, "");
  EXPECT_EQ(s.path.rfind(place + "/agent.", 0), 0u) << s.path;
  ASSERT_EQ(s.leftBehind.size(), 2u);
  const std::string why = "|the agent's state is kept in " + s.path +
                          " now, for its ini file's directory may be changed by others; "
                          "transfers whose state lay there start over";
  EXPECT_EQ(s.leftBehind[0], first + why);
  EXPECT_EQ(s.leftBehind[1], second + why);
  EXPECT_EQ(jxtest::readFile(first + "/agentFT7.sts"), "a store");
  // Named once.
  s = jx7::settleStateDirectory(d + "/tmp", ini, "agent", place);
  EXPECT_EQ(s.failure, "");
  EXPECT_TRUE(s.leftBehind.empty());
}

// The chooser over a table of temporary directories and ini directories:
// wherever the state goes, nobody but the agent may change the way to it,
// and nobody but the agent may replace it where it lies.
TEST_F(StateDirectoryTest, TheStateLiesOnlyWhereNobodyElseMayChangeIt) {
  const std::string d = dir.path();
  makeDirectory(d + "/rootopen", 0755);
  makeDirectory(d + "/sticky", 01777);
  makeDirectory(d + "/world", 0777);
  makeDirectory(d + "/his", 0755, kHis);
  makeDirectory(d + "/his/roots", 0700);
  makeDirectory(d + "/own", 0700);
  ASSERT_EQ(::symlink((d + "/own").c_str(), (d + "/sticky/hislink").c_str()), 0);
  ASSERT_EQ(::lchown((d + "/sticky/hislink").c_str(), kHis, kHis), 0);
  ASSERT_EQ(::symlink((d + "/own").c_str(), (d + "/rootlink").c_str()), 0);
  makeDirectory(d + "/acl", 0700);
  const bool acl = jxtest::setAccessAcl(d + "/acl", {{false, kHis, 7}}) == 0;
  makeDirectory(d + "/etc", 0755);
  makeDirectory(d + "/etcopen", 0777);
  const std::string place = d + "/place";
  enum Where { kItself, kOwnInTemp, kBesideIni, kPlace };
  struct Case {
    std::string temp;
    bool iniSafe;
    Where where;
  };
  std::vector<Case> cases;
  for (const bool safe : {true, false}) {
    cases.push_back({d + "/rootopen", safe, kItself});
    cases.push_back({d + "/rootlink", safe, kItself});
    cases.push_back({d + "/sticky", safe, safe ? kOwnInTemp : kPlace});
    cases.push_back({d + "/world", safe, safe ? kBesideIni : kPlace});
    cases.push_back({d + "/his", safe, safe ? kBesideIni : kPlace});
    cases.push_back({d + "/his/roots", safe, safe ? kBesideIni : kPlace});
    cases.push_back({d + "/sticky/hislink", safe, safe ? kBesideIni : kPlace});
    if (acl) cases.push_back({d + "/acl", safe, safe ? kBesideIni : kPlace});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temp + (c.iniSafe ? " (ini 0755)" : " (ini 0777)"));
    const std::string etc = d + (c.iniSafe ? "/etc" : "/etcopen");
    const std::string own = "agent" + std::to_string(++n);
    const jx7::StateSettlement s =
        jx7::settleStateDirectory(c.temp, etc + "/" + own + ".ini", own, place);
    ASSERT_EQ(s.failure, "");
    ASSERT_NE(s.hold, nullptr);
    switch (c.where) {
      case kItself:
        EXPECT_EQ(s.path, c.temp);
        break;
      case kOwnInTemp:
        EXPECT_EQ(s.path.rfind(c.temp + "/", 0), 0u) << s.path;
        break;
      case kBesideIni:
        EXPECT_EQ(s.path.rfind(etc + "/", 0), 0u) << s.path;
        break;
      case kPlace:
        EXPECT_EQ(s.path.rfind(place + "/", 0), 0u) << s.path;
        break;
    }
    EXPECT_TRUE(jx7::examineDirectory(s.path).agentsOnly) << s.path;
    // Its parent: the agent's alone, or one where nobody can replace it.
    const std::string parent = s.path.substr(0, s.path.rfind('/'));
    EXPECT_TRUE(jx7::examineDirectory(parent).holdsOwn) << parent;
    // The held descriptor is the directory the path names.
    const sys::FdGuard held = s.hold->open();
    struct stat a, b;
    ASSERT_EQ(::fstat(held.get(), &a), 0);
    ASSERT_EQ(::stat(s.path.c_str(), &b), 0);
    EXPECT_EQ(std::make_pair(a.st_dev, a.st_ino), std::make_pair(b.st_dev, b.st_ino));
  }
}

// Removes or replaces the state directory the agent holds in `sticky` (a
// 1777 directory of root's; `aside` a directory of the same file system)
// each way in turn and checks what the next use finds.
void attackHeldDirectory(jxtest::AgentContextFixture& agent, const std::string& sticky,
                         const std::string& aside) {
  const std::string d = agent.dir.path();
  const std::string ini = agent.iniPath;
  jx7::StateSettlement s = jx7::settleStateDirectory(sticky, ini, "agent", d + "/place");
  ASSERT_EQ(s.failure, "");
  ASSERT_TRUE(ownStateName(s.path, "agent")) << s.path;
  std::vector<std::string> said;
  s.hold->remade = [&said](const std::string& old, const std::string& why, const std::string& now,
                           const std::string& recordWhy) {
    said.push_back(old + "|" + why + "|" + now + "|" + recordWhy);
  };
  agent.context->stateHold = s.hold;
  struct Attack {
    const char* name;
    // A part of the reason said: what the link count shows, or (FUSE) what
    // the held descriptor's fstat fails with once the node is gone.
    std::vector<std::string> why;
  };
  const std::vector<Attack> attacks = {
      {"removed", {"|removed|", "|ENOENT"}},
      {"his directory", {"|another entry is in its place (uid 54321, mode 0755)|"}},
      {"his link", {"|a link is in its place|"}},
      // Root's own, of the held one's owner and mode: only its device and
      // inode tell it from the one held.
      {"root's directory", {"|another entry is in its place (uid 0, mode 0700)|"}},
      {"renamed away", {"|removed or renamed|"}}};
  std::string current = s.path;
  int n = 0;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    said.clear();
    const std::string name(attack.name);
    const std::string away = aside + "/away" + std::to_string(++n);
    if (name == "removed") {
      ASSERT_EQ(::rmdir(current.c_str()), 0);
    } else if (name == "his directory") {
      // Renamed away first (the held one still has its link): only what
      // its name leads to shows the change.
      ASSERT_EQ(::rename(current.c_str(), away.c_str()), 0);
      makeDirectory(current, 0755, kHis);
    } else if (name == "his link") {
      ASSERT_EQ(::rename(current.c_str(), away.c_str()), 0);
      ASSERT_EQ(::symlink((d + "/his").c_str(), current.c_str()), 0);
      ASSERT_EQ(::lchown(current.c_str(), kHis, kHis), 0);
    } else if (name == "root's directory") {
      ASSERT_EQ(::rename(current.c_str(), away.c_str()), 0);
      makeDirectory(current, 0700);
    } else {
      ASSERT_EQ(::rename(current.c_str(), away.c_str()), 0);
    }
    const tstring shown = jx7::stateDirectory();
    std::optional<jx7::StateEntry> entry =
        jx7::openStateEntry(std::string(shown.c_str()) + "/agentFT1.sts");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, "agentFT1.sts");
    const int fd = ::openat(entry->directory.get(), entry->name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string now = s.hold->path();
    EXPECT_NE(now, current);
    EXPECT_TRUE(ownStateName(now, "agent")) << now;
    EXPECT_EQ(now.substr(0, now.rfind('/')), sticky);
    EXPECT_EQ(std::string(jx7::stateDirectory().c_str()), now);
    const struct stat st = statOf(now);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(::access((now + "/agentFT1.sts").c_str(), F_OK), 0);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind(current + "|", 0), 0u) << said[0];
    EXPECT_TRUE(std::any_of(attack.why.begin(), attack.why.end(), [&said](const std::string& why) {
      return said[0].find(why) != std::string::npos;
    })) << said[0];
    EXPECT_EQ(said[0].substr(said[0].size() - now.size() - 2), "|" + now + "|") << said[0];
    // Recorded anew: the next start finds it.
    EXPECT_NE(jxtest::readFile(d + "/agent.state").find(now + "\n"), std::string::npos);
    EXPECT_EQ(jx7::settleStateDirectory(sticky, ini, "agent", d + "/place").path, now);
    // Paths named before still lead into the held directory.
    EXPECT_TRUE(jx7::isStateDirectory(current));
    // Nothing of his was written to or through.
    EXPECT_NE(::access((d + "/his/agentFT1.sts").c_str(), F_OK), 0);
    if (name == "his directory" || name == "root's directory") {
      EXPECT_NE(::access((current + "/agentFT1.sts").c_str(), F_OK), 0);
    }
    // Unchanged, it is used as it is.
    said.clear();
    EXPECT_GE(s.hold->open().get(), 0);
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(s.hold->path(), now);
    ::unlink((now + "/agentFT1.sts").c_str());
    if (name == "his directory" || name == "his link" || name == "root's directory") {
      ::remove(current.c_str());
    }
    current = now;
  }
  // A path outside the state directory is none of its files.
  EXPECT_FALSE(jx7::openStateEntry(d + "/his/agentFT1.sts").has_value());
  EXPECT_FALSE(jx7::openStateEntry(current + "/").has_value());
  agent.context->stateHold.reset();
}

// The held directory is checked before each use: removed, replaced by his
// directory or his link, renamed away, each is made again under a new name
// (recorded anew, said once), nothing of his is written or followed, and
// the files reached through openStateEntry are the new directory's. The
// temporary directory itself (its parent the agent's alone) comes back
// under its own name; where none can be made, the reason is said once.
TEST_F(StateDirectoryTest, TheHeldDirectoryIsMadeAgainWhenRemovedOrReplaced) {
  jxtest::AgentContextFixture agent("[GLOBAL]\n");
  const std::string d = agent.dir.path();
  makeDirectory(d + "/sticky", 01777);
  makeDirectory(d + "/his", 0755, kHis);
  attackHeldDirectory(agent, d + "/sticky", d);
  const std::string ini = agent.iniPath;

  // The temporary directory itself, the agent's alone: made again under
  // its own name.
  makeDirectory(d + "/temp", 0700);
  jx7::StateSettlement t = jx7::settleStateDirectory(d + "/temp/", ini, "agent", d + "/place");
  ASSERT_EQ(t.failure, "");
  EXPECT_EQ(t.path, d + "/temp/");
  ASSERT_EQ(::rmdir((d + "/temp").c_str()), 0);
  EXPECT_GE(t.hold->open().get(), 0);
  EXPECT_EQ(t.hold->path(), d + "/temp/");
  EXPECT_EQ(statOf(d + "/temp").st_mode & 07777, 0700u);

  // None can be made again (its parent is gone): said once, however often
  // it is asked for.
  makeDirectory(d + "/gone", 0700);
  makeDirectory(d + "/gone/temp", 0700);
  jx7::StateSettlement g = jx7::settleStateDirectory(d + "/gone/temp", ini, "agent", d + "/place");
  ASSERT_EQ(g.failure, "");
  std::vector<std::string> failures;
  g.hold->failed = [&failures](const std::string& old, const std::string& why) {
    failures.push_back(old + "|" + why);
  };
  ASSERT_EQ(::rmdir((d + "/gone/temp").c_str()), 0);
  ASSERT_EQ(::rmdir((d + "/gone").c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_THROW(g.hold->open(), sys::IOException);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind(d + "/gone/temp|removed; ", 0), 0u) << failures[0];
  EXPECT_NE(failures[0].find("ENOENT"), std::string::npos) << failures[0];
}

// The same on FUSE (a bindfs mount), where a removed directory's
// descriptor fails fstat and its inode number comes back at once with the
// next directory made, and a renamed one is followed by its descriptor.
TEST_F(StateDirectoryTest, TheHeldDirectoryIsMadeAgainOnFuse) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse: no FUSE here";
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bindfs is missing (scripts/setup-deps installs it)";
  }
  jxtest::AgentContextFixture agent("[GLOBAL]\n");
  const std::string d = agent.dir.path();
  makeDirectory(d + "/under", 0755);
  makeDirectory(d + "/under/sticky", 01777);
  makeDirectory(d + "/mnt", 0755);
  makeDirectory(d + "/his", 0755, kHis);
  const std::string command = "bindfs '" + d + "/under' '" + d + "/mnt' 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "bindfs cannot mount here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{d + "/mnt"};
  attackHeldDirectory(agent, d + "/mnt/sticky", d + "/mnt");
}

// Several threads find the held directory removed at once: it is made
// again once, said once, and every one of them gets the new directory.
TEST_F(StateDirectoryTest, ThreadsFindingItRemovedMakeItAgainOnce) {
  const std::string d = dir.path();
  makeDirectory(d + "/sticky", 01777);
  jx7::StateSettlement s = jx7::settleStateDirectory(d + "/sticky", d + "/agent.ini", "agent");
  ASSERT_EQ(s.failure, "");
  std::atomic<int> said{0};
  s.hold->remade = [&said](const std::string&, const std::string&, const std::string&,
                           const std::string&) { ++said; };
  ASSERT_EQ(::rmdir(s.path.c_str()), 0);
  constexpr int kThreads = 8;
  std::vector<std::pair<dev_t, ino_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, &s, i] {
      const sys::FdGuard fd = s.hold->open();
      struct stat st {};
      ::fstat(fd.get(), &st);
      seen[i] = {st.st_dev, st.st_ino};
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(said.load(), 1);
  const std::set<std::pair<dev_t, ino_t>> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 1u);
  const struct stat now = statOf(s.hold->path());
  EXPECT_TRUE(seen[0] == std::make_pair(now.st_dev, now.st_ino));
}

// A recorded directory that is not the one made (his directory under its
// name, one replaced by another of root's) is not used: named once with
// the reason, left as it is, and a new one made and recorded. One that is
// gone (a reboot emptied /tmp) is replaced without a word. Once the
// temporary directory is the agent's alone again, the earlier one is named
// once and its record goes.
TEST_F(StateDirectoryTest, ARecordedDirectoryIsUsedOnlyWhileItIsTheOneMade) {
  const std::string d = dir.path();
  const std::string ini = d + "/agent.ini";
  makeDirectory(d + "/tmp", 01777);
  const std::string first = jx7::settleStateDirectory(d + "/tmp", ini, "agent").path;
  ASSERT_EQ(::rmdir(first.c_str()), 0);
  makeDirectory(first, 0700, kHis);
  jx7::StateSettlement s = jx7::settleStateDirectory(d + "/tmp", ini, "agent");
  ASSERT_EQ(s.leftBehind.size(), 1u);
  EXPECT_EQ(s.leftBehind[0], first + "|it belongs to uid 54321");
  EXPECT_NE(s.path, first);
  EXPECT_EQ(statOf(first).st_uid, kHis);

  const std::string second = s.path;
  ASSERT_EQ(::rename(second.c_str(), (d + "/kept").c_str()), 0);
  makeDirectory(second, 0700);
  s = jx7::settleStateDirectory(d + "/tmp", ini, "agent");
  ASSERT_EQ(s.leftBehind.size(), 1u);
  EXPECT_EQ(s.leftBehind[0], second + "|another directory than the one made is there");

  ASSERT_EQ(::rmdir(s.path.c_str()), 0);
  const std::string gone = s.path;
  s = jx7::settleStateDirectory(d + "/tmp", ini, "agent");
  EXPECT_TRUE(s.leftBehind.empty());
  EXPECT_NE(s.path, gone);

  // A mode someone widened is the agent's to narrow again.
  ASSERT_EQ(::chmod(s.path.c_str(), 0755), 0);
  EXPECT_EQ(jx7::settleStateDirectory(d + "/tmp", ini, "agent").path, s.path);
  EXPECT_EQ(statOf(s.path).st_mode & 07777, 0700u);

  ASSERT_EQ(::chmod((d + "/tmp").c_str(), 0700), 0);
  const std::string last = s.path;
  s = jx7::settleStateDirectory(d + "/tmp", ini, "agent");
  EXPECT_FALSE(s.shared);
  EXPECT_EQ(s.path, d + "/tmp");
  ASSERT_EQ(s.leftBehind.size(), 1u);
  EXPECT_EQ(s.leftBehind[0], last + "|the temporary directory is the agent's alone");
  EXPECT_TRUE(S_ISDIR(statOf(last).st_mode));
  EXPECT_TRUE(jx7::settleStateDirectory(d + "/tmp", ini, "agent").leftBehind.empty());
}

// The start: the context's state directory, and the warnings in the log
// (the journal's lines are the same, jxagent_start_test.py).
TEST_F(StateDirectoryTest, TheStartSettlesTheContextsStateAndSaysSoOnce) {
  jxtest::AgentContextFixture agent("[VARIABLES]\nJX_EX_PATH_TEMP=@DIR@/shared/\n");
  makeDirectory(agent.dir.file("shared"), 01777);
  jx7::AgentContext& context = *agent.context;
  context.tempPath = tstring(agent.dir.file("shared/").c_str());
  EXPECT_EQ(jx7::stateDirectory(), context.tempPath);
  std::string failure;
  ASSERT_TRUE(jx7::settleAgentState(context, &failure)) << failure;
  const std::string state = jx7::stateDirectory().c_str();
  EXPECT_TRUE(ownStateName(state, "agent")) << state;
  context.log.flush();
  const std::string log = jxtest::readFile(agent.dir.file("agent.log"));
  EXPECT_NE(log.find("U02001286 " + agent.dir.file("shared/") + "|mode 1777|" + state + "|"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("U02001287"), std::string::npos) << log;
}

}  // namespace
