#include "agent/core/other_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/core/executor_routines.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "platform/thread_identity.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

bool readable(const std::string& path) {
  std::ifstream in(path);
  return in.good();
}

// Without a user the context is the agent's own account: no logon, nothing
// changes, names stay as they are.
TEST(OtherUserTest, WithoutUserIsTheAgent) {
  for (const char* login : {"", "DOMAIN\\", "   "}) {
    SCOPED_TRACE(login);
    jx7::OtherUser user(login, "pw", false);
    EXPECT_FALSE(user.userGiven());
    EXPECT_FALSE(user.loggedOn());
    EXPECT_FALSE(user.change().has_value());
    EXPECT_EQ(platform::threadIdentity(), platform::processIdentity());
    EXPECT_EQ(user.resolve("a/b"), "a/b");
    user.revert();
  }
}

// Tests as the test user, with seams and a clock of the test's.
class OtherUserAsUser : public jxtest::UserTestBase {
 protected:
  void SetUp() override {
    UserTestBase::SetUp();
    if (IsSkipped()) return;
    previousService_ = platform::pamService();
    platform::setPamService(user_.pamService());
    jx7::clearHomeDirCache();
  }
  void TearDown() override {
    jx7::setOtherUserSeams({});
    jx7::clearHomeDirCache();
    if (!previousService_.empty()) platform::setPamService(previousService_);
    UserTestBase::TearDown();
  }
  // Counts the lookups and answers them from `answers` (a code throws, 0 is
  // the home directory); the waits move the clock.
  void installSeams(std::vector<int> answers) {
    answers_ = std::move(answers);
    jx7::setOtherUserSeams({[this](sys::UserPrincipal&, tstring& out) {
                              const int code = lookups_ < answers_.size() ? answers_[lookups_] : 0;
                              ++lookups_;
                              if (code != 0) throw sys::IOException(code, "NetUserGetInfo");
                              out = user_.home().c_str();
                            },
                            [this](std::int64_t millis) {
                              ++waits_;
                              clock_.elapse(millis);
                            }});
  }

  jxtest::FixedClock clock_;
  std::vector<int> answers_;
  std::size_t lookups_ = 0;
  int waits_ = 0;
  std::string previousService_;
};

// Logged on, the home directory found; a relative name resolves under it;
// change() lets the thread read what only the user may read and not what
// only root may; the agent's current directory never moves.
TEST_F(OtherUserAsUser, FileWorkAsTheUser) {
  const std::string cwd = jxtest::processWorkingDirectory();
  const std::string mine = user_.home() + "/mine.txt";
  { std::ofstream(mine) << "x"; }
  ASSERT_EQ(::chown(mine.c_str(), user_.uid(), user_.gid()), 0);
  ASSERT_EQ(::chmod(mine.c_str(), 0600), 0);
  jxtest::TempDir rootDir;
  ASSERT_EQ(::chmod(rootDir.path().c_str(), 0755), 0);
  const std::string rootOnly = rootDir.file("root.txt");
  { std::ofstream(rootOnly) << "x"; }
  ASSERT_EQ(::chmod(rootOnly.c_str(), 0600), 0);

  for (const std::string& login : {user_.name(), "*own\\" + user_.name()}) {
    jx7::OtherUser user(login.c_str(), jxtest::TestUser::kPassword, false);
    ASSERT_FALSE(user.error().has_value()) << user.error()->inserts;
    EXPECT_TRUE(user.loggedOn());
    EXPECT_EQ(user.homeDirectory(), user_.home());
    EXPECT_EQ(user.resolve("mine.txt"), mine);
    EXPECT_EQ(user.resolve("/etc/hostname"), "/etc/hostname");
    ASSERT_FALSE(user.change().has_value());
    EXPECT_EQ(platform::threadIdentity().uid, user_.uid());
    EXPECT_TRUE(readable(user.resolve("mine.txt")));
    EXPECT_FALSE(readable(rootOnly));
    EXPECT_EQ(jxtest::processWorkingDirectory(), cwd);
    user.revert();
    EXPECT_EQ(platform::threadIdentity(), platform::processIdentity());
    EXPECT_TRUE(readable(rootOnly));
  }
  // keepDirectory: no lookup, names as given.
  installSeams({});
  jx7::OtherUser kept(user_.name().c_str(), jxtest::TestUser::kPassword, true);
  EXPECT_EQ(lookups_, 0u);
  EXPECT_EQ(kept.resolve("mine.txt"), "mine.txt");
}

// A wrong password: 11439 with "user,COMPUTER|code|text|", kept for every
// change(). A home directory the user cannot search: change() fails with
// 11441 and the thread is itself again.
TEST_F(OtherUserAsUser, Failures) {
  jx7::OtherUser user(user_.name().c_str(), "wrong", false);
  ASSERT_TRUE(user.error().has_value());
  const std::string expected = user_.name() + "," + sys::getComputerName().c_str() +
                               "|1326|The user name or password is incorrect.|";
  for (int i = 0; i < 2; ++i) {
    const std::optional<jx7::UserContextError> error = user.change();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->number, 11439);
    EXPECT_EQ(error->systemError, 1326);
    EXPECT_EQ(std::string(error->inserts), expected);
    EXPECT_EQ(platform::threadIdentity(), platform::processIdentity());
  }
  jxtest::TempDir closed;
  ASSERT_EQ(::chmod(closed.path().c_str(), 0700), 0);
  jx7::setOtherUserSeams(
      {[&closed](sys::UserPrincipal&, tstring& out) { out = closed.path().c_str(); }, {}});
  jx7::OtherUser closedHome(user_.name().c_str(), jxtest::TestUser::kPassword, false);
  ASSERT_FALSE(closedHome.error().has_value());
  const std::optional<jx7::UserContextError> error = closedHome.change();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number, 11441);
  EXPECT_EQ(error->systemError, 5);
  EXPECT_EQ(std::string(error->inserts), closed.path() + "|5|EACCES: Permission denied|");
  EXPECT_EQ(platform::threadIdentity(), platform::processIdentity());
}

// Logon flags and a suppressor: a profile that cannot be loaded (the home
// directory is gone) reaches the suppressor and the logon goes on; without
// one the logon fails.
TEST_F(OtherUserAsUser, ProfileFailureGoesToTheSuppressor) {
  struct Recorder : sys::ExceptionSuppressor {
    void suppress(const char* source, RuntimeException& e) override {
      seen.push_back(std::string(source) + ": " + e.what());
    }
    std::vector<std::string> seen;
  };
  Recorder recorder;
  {
    jx7::OtherUser present(user_.name().c_str(), jxtest::TestUser::kPassword, true,
                           sys::kLogonLoadProfile, &recorder);
    EXPECT_FALSE(present.error().has_value());
    EXPECT_TRUE(recorder.seen.empty());
  }
  ASSERT_EQ(::rmdir(user_.home().c_str()), 0);
  for (int flags : {sys::kLogonLoadProfile, sys::kLogonLoadProfile | sys::kLogonNoProfilePath}) {
    recorder.seen.clear();
    jx7::OtherUser user(user_.name().c_str(), jxtest::TestUser::kPassword, true, flags, &recorder);
    ASSERT_FALSE(user.error().has_value()) << user.error()->inserts;
    EXPECT_TRUE(user.loggedOn());
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].rfind("LoadUserProfile: ", 0), 0u) << recorder.seen[0];
    EXPECT_FALSE(user.change().has_value());
    user.revert();
  }
  jx7::OtherUser refused(user_.name().c_str(), jxtest::TestUser::kPassword, true,
                         sys::kLogonLoadProfile);
  ASSERT_TRUE(refused.error().has_value());
  EXPECT_EQ(refused.error()->number, 11439);
  // Without flags nothing asks for the profile.
  jx7::OtherUser plain(user_.name().c_str(), jxtest::TestUser::kPassword, true);
  EXPECT_FALSE(plain.error().has_value());
}

// The cache: a second context finds the directory without a lookup; an entry
// older than HomeDirCache (10 minutes) is looked up again.
TEST_F(OtherUserAsUser, HomeDirectoryCache) {
  jxtest::InstalledClock installed(clock_);
  installSeams({});
  const auto make = [this] {
    jx7::OtherUser user(user_.name().c_str(), jxtest::TestUser::kPassword, false);
    EXPECT_EQ(user.homeDirectory(), user_.home());
  };
  make();
  make();
  EXPECT_EQ(lookups_, 1u);
  clock_.elapse(11 * 60000);
  make();
  EXPECT_EQ(lookups_, 2u);
  clock_.elapse(11 * 60000);
  jx7::exPurgeHomeDirCache();
  make();
  EXPECT_EQ(lookups_, 3u);
}

// Only an unreachable account source (1355) is retried, every 5 seconds for
// up to netErrTime (200) seconds; then 11442 "domain\user|code|text|".
TEST_F(OtherUserAsUser, LookupRetries) {
  jxtest::InstalledClock installed(clock_);
  // The settings are process-wide: this test's are the defaults.
  jx7::exReadHomeDirSettings();
  ASSERT_EQ(jx7::netErrorSeconds(), 200);
  const std::string prefix = std::string(sys::getComputerName().c_str()) + "\\" + user_.name();
  struct Case {
    std::vector<int> answers;
    int waits;
    int number;  // 0: found
    std::string inserts;
  };
  const std::vector<int> always(100, 1355);
  const Case cases[] = {
      {{1355, 1355}, 2, 0, ""},
      {always, 41, 11442,
       prefix + "|1355|The specified domain either does not exist or could not be contacted.|"},
      {{1332},
       0,
       11442,
       prefix + "|1332|No mapping between account names and security IDs was done.|"},
  };
  for (const Case& c : cases) {
    jx7::clearHomeDirCache();
    lookups_ = 0;
    waits_ = 0;
    installSeams(c.answers);
    jx7::OtherUser user(user_.name().c_str(), jxtest::TestUser::kPassword, false);
    EXPECT_EQ(waits_, c.waits);
    if (c.number == 0) {
      EXPECT_FALSE(user.error().has_value());
      EXPECT_EQ(user.homeDirectory(), user_.home());
      continue;
    }
    ASSERT_TRUE(user.error().has_value());
    EXPECT_EQ(user.error()->number, c.number);
    EXPECT_EQ(std::string(user.error()->inserts), c.inserts);
  }
}

}  // namespace
