// The self-restart's hand-over of capture pipes: the environment text, what
// the new image takes from it and gives to re-attached entries, and a failed
// exec.
#include "svcmgr/self_restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "svcmgr/svcmgr_test_util.h"

namespace {

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

class SelfRestartTest : public svctest::ManagerTest {
 protected:
  SelfRestartTest() {
    for (int* p : {a_, b_}) EXPECT_EQ(pipe(p), 0);  // without close-on-exec
  }
  ~SelfRestartTest() override {
    for (auto& e : m_.list.entries) {
      if (e->pidfd >= 0) close(e->pidfd);
      e->pidfd = -1;  // a stand-in, not a process
      for (int* fd : {&e->captureReadEnd, &e->stderrReadEnd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
      }
    }
    for (int fd : {a_[0], a_[1], b_[0], b_[1]}) {
      if (isOpen(fd)) close(fd);
    }
  }
  // An entry that counts as running with the pid.
  svcmgr::SvcProcessEntry& running(const std::string& name, int pid) {
    svcmgr::SvcProcessEntry& e = define(name, "p");
    e.pid = pid;
    e.pidfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return e;
  }
  int a_[2] = {-1, -1}, b_[2] = {-1, -1};
};

TEST_F(SelfRestartTest, TheNewImageTakesOnlyPipesAndGivesThemToTheirEntries) {
  int file = open("/dev/null", O_RDONLY);
  std::string a = std::to_string(a_[0]), b = std::to_string(b_[0]);
  // Good pairs, then a standard descriptor, a file, a repeated pipe, words.
  std::string text = "100:" + a + ",101:" + b + ",7:1,8:" + std::to_string(file) + ",9:" + a +
                     ",x:" + a + ",10:abc,0:" + a + ",11:";
  setenv(svcmgr::kInheritedCaptureVariable, text.c_str(), 1);
  std::vector<svcmgr::InheritedCapture> taken = svcmgr::TakeInheritedCaptures();
  EXPECT_EQ(getenv(svcmgr::kInheritedCaptureVariable), nullptr);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].pid, 100);
  EXPECT_EQ(taken[0].fd, a_[0]);
  EXPECT_EQ(taken[1].pid, 101);
  EXPECT_EQ(taken[1].fd, b_[0]);
  EXPECT_TRUE(closeOnExec(a_[0]) && closeOnExec(b_[0]));
  EXPECT_FALSE(closeOnExec(file));
  close(file);

  // 100 runs on; 101 does not, so its pipe is closed.
  svcmgr::SvcProcessEntry& e = running("E", 100);
  running("F", 555);
  svcmgr::AdoptInheritedCaptures(m_, taken);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(e.captureReadEnd, a_[0]);
  EXPECT_NE(fcntl(a_[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(isOpen(b_[0]));
  EXPECT_EQ(svcmgr::InheritedCaptureText(m_), "100:" + a);

  // The standard-error pipes travel the same way, in a variable of their own.
  close(b_[1]);
  ASSERT_EQ(pipe(b_), 0);
  setenv(svcmgr::kInheritedStderrVariable, ("100:" + std::to_string(b_[0])).c_str(), 1);
  taken = svcmgr::TakeInheritedCaptures(svcmgr::kInheritedStderrVariable);
  EXPECT_EQ(getenv(svcmgr::kInheritedStderrVariable), nullptr);
  svcmgr::AdoptInheritedCaptures(m_, taken, &svcmgr::SvcProcessEntry::stderrReadEnd);
  EXPECT_EQ(e.stderrReadEnd, b_[0]);
  EXPECT_EQ(e.captureReadEnd, a_[0]);
  EXPECT_EQ(svcmgr::InheritedCaptureText(m_, &svcmgr::SvcProcessEntry::stderrReadEnd),
            "100:" + std::to_string(b_[0]));
}

TEST_F(SelfRestartTest, AFailedExecIsLoggedAndThePipesCloseOnExecAgain) {
  svcmgr::SvcProcessEntry& e = running("E", 100);
  fcntl(a_[0], F_SETFD, FD_CLOEXEC);
  fcntl(b_[0], F_SETFD, FD_CLOEXEC);
  e.captureReadEnd = a_[0];
  e.stderrReadEnd = b_[0];
  m_.executablePath = dir_.file("missing");
  m_.arguments = {"jxsvcmgr", "", "-ia b.ini"};
  svcmgr::ExecSelfRestart(m_);
  std::string log = this->log();
  EXPECT_NE(log.find(msg(22049, "2|")), std::string::npos) << log;
  EXPECT_NE(log.find("jxsvcmgr \"\" \"-ia b.ini\""), std::string::npos) << log;
  EXPECT_TRUE(closeOnExec(a_[0]));
  EXPECT_TRUE(closeOnExec(b_[0]));
  EXPECT_EQ(getenv(svcmgr::kInheritedCaptureVariable), nullptr);
  EXPECT_EQ(getenv(svcmgr::kInheritedStderrVariable), nullptr);
}

}  // namespace
