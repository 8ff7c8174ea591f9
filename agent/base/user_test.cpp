// Logon, impersonation and starts as another user, with a real account and
// PAM. These need root: they create a user, a group and a PAM service of
// their own (jxtest::TestUser) and remove them again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "agent/base/exceptions.h"
#include "agent/base/io_error_test_util.h"
#include "agent/base/job_object.h"
#include "agent/base/principal.h"
#include "agent/base/process.h"
#include "agent/base/process_builder.h"
#include "platform/job.h"
#include "platform/job_test_util.h"
#include "platform/logon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

using jxtest::ioErrorOf;

constexpr const char* kPassword = jxtest::TestUser::kPassword;

std::string run(const std::string& command) {
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return std::string();
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  pclose(f);
  return text;
}

// The test user (tests/support/test_user.h) with its PAM service in force,
// and jobs of our own.
class UserTest : public jxtest::UserTestBase {
 protected:
  void SetUp() override {
    UserTestBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user_name_ = user_.name();
    home_ = user_.home();
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);  // the user reaches files in it
    platform::setPamService(user_.pamService());
    platform::setJobRoot(tmp_.file("jobs"));
    platform::setCgroupRoot("");
    jxtest::useBuiltKeeper();
  }

  uid_t uidOf(const std::string& name) {
    return static_cast<uid_t>(std::stoul(run("id -u " + name)));
  }
  uid_t fileOwner(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  jxtest::TempDir tmp_;
  std::string user_name_, home_;
};

TEST_F(UserTest, RightPasswordLogsOnAndAWrongOneFails) {
  sys::UserPrincipal p(user_name_.c_str());
  p.logon(kPassword, sys::kLogonLoadProfile, nullptr);
  ASSERT_TRUE(p.hasToken());
  EXPECT_EQ(p.getToken()->uid, uidOf(user_name_));
  EXPECT_EQ(p.getToken()->home, home_);
  EXPECT_TRUE(p.isProfileLoaded());
  EXPECT_STREQ(p.getHomeDirectory().c_str(), home_.c_str());

  sys::UserPrincipal wrong(("*OWN\\" + user_name_).c_str());
  try {
    wrong.logon("not-the-password", 0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 1326);
    EXPECT_STREQ(e.source(), "LogonUser(BATCH)");
    EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
  }
  EXPECT_FALSE(wrong.hasToken());
}

TEST_F(UserTest, AnExpiredAccountFailsAsAnInteractiveLogon) {
  ASSERT_EQ(std::system(("usermod -e 1 " + user_name_).c_str()), 0);
  sys::UserPrincipal p(user_name_.c_str());
  try {
    p.logon(kPassword, 0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 1793);
    EXPECT_STREQ(e.source(), "LogonUser(INTERACTIVE)");
  }
}

TEST_F(UserTest, ImpersonationChangesTheCallingThreadOnly) {
  std::string dir = tmp_.file("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  sys::UserPrincipal p(user_name_.c_str());
  std::promise<void> impersonating, otherDone;
  std::shared_future<void> ready = impersonating.get_future().share();
  std::jthread other([&] {
    ready.wait();
    jxtest::writeFile(dir + "/other", "x");
    otherDone.set_value();
  });
  // Lets the other thread go even when the impersonation fails.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    ~Release() {
      if (!done) promise.set_value();
    }
  } release{impersonating};
  std::string name;
  {
    sys::Impersonation as(p, kPassword, 0, nullptr);
    name = as.getName().c_str();
    release.done = true;
    impersonating.set_value();
    otherDone.get_future().wait();
    jxtest::writeFile(dir + "/mine", "x");
    // A start without a user runs as the agent, not as the impersonated user.
    sys::JobObject job(tstring(("JX7_UserTest_" + std::to_string(getpid())).c_str()));
    sys::ProcessBuilder builder;
    builder.setCommandLine(("id -u > " + dir + "/started").c_str());
    builder.start(job, nullptr);
    EXPECT_TRUE(job.waitForCompletion());
  }
  other.join();
  jxtest::writeFile(dir + "/after", "x");
  EXPECT_EQ(name, sys::getComputerName().c_str() + std::string("\\") + user_name_);
  EXPECT_EQ(fileOwner(dir + "/mine"), uidOf(user_name_));
  EXPECT_EQ(fileOwner(dir + "/other"), 0u);
  EXPECT_EQ(fileOwner(dir + "/after"), 0u);
  EXPECT_EQ(jxtest::readFile(dir + "/started"), "0\n");
}

TEST_F(UserTest, AnImpersonationWithAWrongPasswordNeverStarts) {
  sys::UserPrincipal p(user_name_.c_str());
  EXPECT_EQ(ioErrorOf([&] { sys::Impersonation as(p, "wrong", 0, nullptr); }), 1326);
  EXPECT_EQ(platform::threadIdentity(), platform::processIdentity());
}

TEST_F(UserTest, AProcessStartedAsTheUserHasItsIdentity) {
  sys::UserPrincipal p(user_name_.c_str());
  p.logon(kPassword, sys::kLogonLoadProfile, nullptr);
  std::string out = tmp_.file("id");
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  sys::JobObject job(tstring(("JX7_UserTest_" + std::to_string(getpid())).c_str()));
  sys::ProcessBuilder builder;
  builder.setCommandLine("id -u; id -g; id -G; echo $HOME; echo $USER; pwd");
  builder.setStandardOutput(fd);
  builder.setCurrentDirectory(home_.c_str());
  sys::Process proc = builder.start(job, &p);
  ::close(fd);
  ASSERT_TRUE(job.waitForCompletion());
  EXPECT_EQ(proc.getExitCode(), 0);
  // The system's own view of the account is the oracle.
  std::string expected = run("id -u " + user_name_) + run("id -g " + user_name_) +
                         run("id -G " + user_name_) + home_ + "\n" + user_name_ + "\n" + home_ +
                         "\n";
  EXPECT_EQ(jxtest::readFile(out), expected);
}

TEST_F(UserTest, AJobFileTheUserCannotReadIsRefusedBeforeTheStart) {
  sys::UserPrincipal p(user_name_.c_str());
  p.logon(kPassword, 0, nullptr);
  std::string script = tmp_.file("job.sh");
  jxtest::writeFile(script, "echo ran\n");
  ASSERT_EQ(::chmod(script.c_str(), 0600), 0);
  sys::JobObject job(tstring(("JX7_UserTest_" + std::to_string(getpid())).c_str()));
  sys::ProcessBuilder builder;
  builder.addArgument("/bin/sh");
  builder.addArgument(script.c_str());
  builder.setRequiredFile(script.c_str());
  EXPECT_EQ(ioErrorOf([&] { builder.start(job, &p); }), 5);
  EXPECT_TRUE(job.waitForCompletion());
}

}  // namespace
