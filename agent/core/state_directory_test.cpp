// Where the agent keeps its state: the temporary directory where only the
// agent may change it, else a directory of its own that nobody else can
// replace or plant into, found again by the next start. Directories here
// are given to a uid no one uses (chown as root), as a user's are.
#include "agent/core/state_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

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

// The record is kept only where the agent alone writes: beside an ini file
// in a directory others may change there is none, and every start makes
// another directory (said: not recorded, and why).
TEST_F(StateDirectoryTest, NoRecordWhereOthersMayChangeTheIniFilesDirectory) {
  const std::string d = dir.path();
  makeDirectory(d + "/etc", 01777);
  makeDirectory(d + "/sticky", 01777);
  const std::string ini = d + "/etc/agent.ini";
  // A record he planted there is not read.
  jxtest::writeFile(d + "/etc/agent.state", "jx7-state 1\n" + d + "/sticky/agent_state.0\n1 2\n");
  const jx7::StateSettlement a = jx7::settleStateDirectory(d + "/sticky", ini, "agent");
  EXPECT_TRUE(a.shared);
  EXPECT_FALSE(a.recorded);
  EXPECT_EQ(a.recordWhy, "mode 1777");
  EXPECT_EQ(a.recordDirectory, d + "/etc");
  EXPECT_TRUE(ownStateName(a.path, "agent")) << a.path;
  const jx7::StateSettlement b = jx7::settleStateDirectory(d + "/sticky", ini, "agent");
  EXPECT_NE(b.path, a.path);
  EXPECT_TRUE(b.leftBehind.empty());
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
