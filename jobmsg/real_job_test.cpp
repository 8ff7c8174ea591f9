// The messenger inside a real job ("Global\JX7_JobObject_<job number>"),
// started by sys::ProcessBuilder as the test user: the group wait, the job's
// counters, and a messenger that holds its job open delaying nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/base/job_object.h"
#include "agent/base/principal.h"
#include "agent/base/process.h"
#include "agent/base/process_builder.h"
#include "jobmsg/messenger.h"
#include "jobmsg/messenger_test_util.h"
#include "platform/job.h"
#include "platform/job_test_util.h"
#include "platform/logon.h"
#include "tests/peers/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

std::string jobName(int jobNumber) { return "Global\\JX7_JobObject_" + std::to_string(jobNumber); }

// The number ending at the counter lines' mark (column 61) of the line that
// names `what`; -1 when there is none.
double counterOf(const std::string& report, const std::string& what) {
  std::size_t at = report.find(what);
  if (at == std::string::npos) return -1;
  std::size_t line = report.rfind('\n', at) + 1;
  std::string text = report.substr(line + 51, 11);
  return std::atof(text.c_str());
}

class RealJobTest : public jxtest::UserTestBase {
 protected:
  void SetUp() override {
    UserTestBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    platform::setPamService(user_.pamService());
    platform::setJobRoot(tmp_.file("jobs"));
    platform::setCgroupRoot("");
    jxtest::useBuiltKeeper();
    messenger_ = jxtest::runnableCopy(jxtest::binaryDir() + "/jobmsg/jxjobmsg", tmp_);
  }

  // Runs `script` by /bin/sh in the job of `jobNumber` as the test user
  // until the job ends; its standard output.
  std::string runAsUser(int jobNumber, const std::string& script) {
    std::string file = reportFile(jobNumber);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    sys::UserPrincipal user(user_.name().c_str());
    user.logon(jxtest::TestUser::kPassword, sys::kLogonLoadProfile, nullptr);
    sys::JobObject job(jobName(jobNumber).c_str());
    sys::ProcessBuilder builder;
    builder.setCommandLine(script.c_str());
    builder.setCurrentDirectory(tmp_.path().c_str());
    builder.setStandardOutput(fd);
    builder.start(job, &user);
    ::close(fd);
    job.waitForCompletion();
    return jxtest::readFile(file);
  }

  std::string reportFile(int jobNumber) const {
    return tmp_.file("report-" + std::to_string(jobNumber));
  }
  const std::string& messenger() const { return messenger_; }

  jxtest::TempDir tmp_;
  std::string messenger_;
};

TEST_F(RealJobTest, TheGroupWaitHoldsUntilTheOtherProcessEnds) {
  const std::string kState =
      "s=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null); echo \"state=${s:-gone}\"";
  // A background process that ends once the messenger says it waits (the
  // report is the job's standard output). Its state right after the
  // messenger: ended ("Z", or already reaped by its shell) when the
  // messenger waited for it.
  std::string background = "(n=0; until grep -q 'Wait for group job' " + reportFile(4711) +
                           " || [ $n -ge 1200 ]; do n=$((n+1)); sleep 0.05; done) & p=$!; ";
  std::string report =
      runAsUser(4711, background + messenger() + " JNR=4711 TYP=E RET=3 MAXCNN=1 DBG=1; " + kState);
  EXPECT_NE(report.find("Wait for group job, processes remainig '"), std::string::npos) << report;
  EXPECT_TRUE(report.find("state=Z\n") != std::string::npos ||
              report.find("state=gone\n") != std::string::npos)
      << report;
  EXPECT_GE(counterOf(report, " PROCESSES "), 2);
  EXPECT_GT(counterOf(report, " PAGE FAULTS "), 0);
  EXPECT_GE(counterOf(report, " CPU "), 0);
  EXPECT_NE(report.find("RET-CODE:          3 "), std::string::npos);

  report = runAsUser(4712, "sleep 1000 & p=$!; " + messenger() +
                               " JNR=4712 TYP=E GRPWAIT=0 MAXCNN=1 DBG=1; " + kState + "; kill $p");
  EXPECT_EQ(report.find("Wait for group job"), std::string::npos) << report;
  EXPECT_NE(report.find("Waiting on Process group false.\n"), std::string::npos);
  // Still alive: sleeping, or not yet scheduled ("R") on a loaded machine.
  const std::size_t at = report.find("state=");
  ASSERT_NE(at, std::string::npos) << report;
  const std::string state = report.substr(at + 6, report.find('\n', at) - at - 6);
  EXPECT_TRUE(state != "Z" && state != "gone") << report;
}

TEST_F(RealJobTest, TheJobsCpuReachesTheReportAndTheMessage) {
  jxtest::PeerProcess agent("agent_double.py", {"--mode", "greet"});
  jxtest::PeerRecord ready = jxtest::PeerRecord::next(agent, "ready");
  // A child burns 0.35 s of CPU and ends before the messenger counts.
  std::string burn =
      "/usr/bin/python3 -c 'import time\nt = time.process_time()\nwhile time.process_time() - t "
      "< 0.35: pass'; ";
  std::string report = runAsUser(
      4713, burn + messenger() + " JNR=4713 TYP=E EXT=1 IPA=127.0.0.1 PNR=" + ready.fields["port"]);
  EXPECT_GE(counterOf(report, " CPU "), 0.3) << report;
  EXPECT_GT(counterOf(report, " IOUSAGE "), 0);
  EXPECT_EQ(counterOf(report, " MEMUSAGE "), 0);
  EXPECT_EQ(counterOf(report, " CTXSWITCH "), 0);
  jxtest::PeerRecord link = jxtest::PeerRecord::next(agent, "link");
  EXPECT_GE(std::stoi(link.fields["cputime"]), 300);
  EXPECT_GT(std::stoi(link.fields["iocount"]), 0);
  EXPECT_EQ(link.fields["ah_idnr"], "4713");
}

TEST(RealJob, AMessengerHoldingItsJobDelaysNoOtherStart) {
  jxtest::TempDir tmp;
  platform::setJobRoot(tmp.file("jobs"));
  platform::setCgroupRoot("");
  jxtest::useBuiltKeeper();
  ::setenv(platform::kJobRootVariable, tmp.file("jobs").c_str(), 1);
  sys::JobObject held(jobName(77).c_str());
  sys::ProcessBuilder sleeper;
  sleeper.setCommandLine("sleep 1000");
  sleeper.start(held, nullptr);

  bool otherRan = false;
  job::MessengerHooks hooks;
  hooks.jobOpened = [&] {
    // Another job starts and ends while this messenger holds its job open.
    sys::JobObject other(jobName(78).c_str());
    sys::ProcessBuilder b;
    b.setCommandLine("exit 4");
    b.start(other, nullptr);
    other.waitForCompletion();
    otherRan = other.getExitCode() == 4;
  };
  jobmsgtest::Run r = jobmsgtest::runMessenger({"JNR=77", "TYP=E", "GRPWAIT=0", "MAXCNN=1"}, hooks);
  EXPECT_TRUE(otherRan);
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.output.find(" PROCESSES "), std::string::npos) << r.output;
  held.terminate(9);
  held.waitForCompletion();
  ::unsetenv(platform::kJobRootVariable);
}

}  // namespace
