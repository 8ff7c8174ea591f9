#include "svcmgr/deployment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "svcmgr/svcmgr_test_util.h"

namespace {

class DeploymentTest : public svctest::ManagerTest {
 protected:
  DeploymentTest() { entry_.workingDirectory = dir_.path() + "/"; }
  std::string path() const { return dir_.file("deployment.txt"); }
  void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
  std::string read(const std::string& name) const { return jxtest::readFile(dir_.file(name)); }
  bool exists(const std::string& name) const { return access(dir_.file(name).c_str(), F_OK) == 0; }
  svcmgr::SvcProcessEntry entry_;
};

TEST_F(DeploymentTest, LinesCommentsSectionsVariablesAndTheirResults) {
  struct Case {
    const char* file;
    bool result;
    const char* name;      // a file the run leaves, or null
    const char* contents;  // its contents
  };
  const Case cases[] = {
      {"[ALL]\r\necho all > $AgentBinPath/o\r\n", true, "o", "all\n"},
      {"echo \"a#b\" > ${AgentBinPath}/o # cut\n", true, "o", "a#b\n"},
      {"echo 'x//y' > $AgentBinPath/o // cut\n", true, "o", "x//y\n"},
      {"echo bang > $AgentBinPath/o!\n", true, "o", "bang\n"},
      {"[Agent]\necho agent > $AgentBinPath/o\n[smgr]\n+echo smgr >> $AgentBinPath/o\n", true, "o",
       "smgr\n"},
      {"-echo undo1 >> $AgentBinPath/o\necho cmd1 >> $AgentBinPath/o\n-echo undo2 >> "
       "$AgentBinPath/o\nfalse\n-echo undo3 >> $AgentBinPath/o\n",
       false, "o", "cmd1\nundo2\nundo1\n"},
      {"# nothing\n\n[Agent]\necho agent > $AgentBinPath/o\n", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    unlink(dir_.file("o").c_str());
    write(c.file);
    EXPECT_EQ(svcmgr::RunProcessDeployment(m_, entry_), c.result) << c.file;
    EXPECT_FALSE(exists("deployment.txt"));
    if (c.name != nullptr) {
      EXPECT_EQ(read(c.name), c.contents) << c.file;
    } else {
      EXPECT_FALSE(exists("o")) << c.file;
    }
  }
  EXPECT_TRUE(logged(22069, path() + "|"));
  EXPECT_TRUE(logged(22052, ""));
}

TEST_F(DeploymentTest, AFailureLogsItsStandardErrorAndAMissingFileIs22051) {
  write("sh -c 'echo oops >&2; echo twice >&2; exit 3'\n");
  EXPECT_FALSE(svcmgr::RunProcessDeployment(m_, entry_));
  EXPECT_NE(log().find("ERROR 3: sh -c 'echo oops >&2; echo twice >&2; exit 3'"),
            std::string::npos);
  EXPECT_NE(log().find("oops twice"), std::string::npos);
  EXPECT_FALSE(svcmgr::RunProcessDeployment(m_, entry_));
  EXPECT_TRUE(logged(22051, path() + "|"));
}

TEST_F(DeploymentTest, AnUntrustedFileRunsNothing) {
  struct Case {
    const char* why;
    void (*prepare)(const std::string& path, const std::string& target);
  };
  const Case cases[] = {
      {"others may write it",
       [](const std::string& p, const std::string&) { chmod(p.c_str(), 0666); }},
      {"it belongs to another user",
       [](const std::string& p, const std::string&) {
         EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
       }},
      {"it is a symbolic link",
       [](const std::string& p, const std::string& target) {
         rename(p.c_str(), target.c_str());
         EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0);
       }},
  };
  if (geteuid() != 0) GTEST_SKIP() << "changes a file's owner";
  for (const Case& c : cases) {
    write("echo ran > $AgentBinPath/o\n");
    c.prepare(path(), dir_.file("real.txt"));
    EXPECT_FALSE(svcmgr::RunProcessDeployment(m_, entry_));
    EXPECT_FALSE(exists("o")) << c.why;
    EXPECT_NE(log().find(std::string("was refused: ") + c.why), std::string::npos) << c.why;
    EXPECT_FALSE(exists("deployment.txt"));
  }
}

}  // namespace
