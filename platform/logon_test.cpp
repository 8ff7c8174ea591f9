// Account lookups: kept a few seconds, yet a change of the account files is
// seen at once.
#include "platform/logon.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace logontest {

TEST(FindAccount, ARemovedAccountIsGoneAtOnceThoughLookupsAreKept) {
  platform::Account first, again;
  ASSERT_TRUE(platform::findAccount(0, first));
  EXPECT_EQ(first.name, "root");
  ASSERT_TRUE(platform::findAccount(0, again));
  EXPECT_EQ(again.name, first.name);
  EXPECT_EQ(again.groups, first.groups);
  ASSERT_TRUE(platform::findAccount("root", again));
  EXPECT_EQ(again.uid, 0u);
  const std::string why = jxtest::TestUser::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  jxtest::TestUser user;
  user.create();
  platform::Account byName, byUid;
  ASSERT_TRUE(platform::findAccount(user.name(), byName));
  ASSERT_TRUE(platform::findAccount(byName.uid, byUid));
  EXPECT_EQ(byUid.name, user.name());
  EXPECT_EQ(byUid.groups.size(), 2u);  // its own group and the supplementary one
  user.remove();
  platform::Account none;
  EXPECT_FALSE(platform::findAccount(user.name(), none));
  EXPECT_FALSE(platform::findAccount(byName.uid, none));
}

// The PAM service the install ships, under a name of the test's own: the
// host's common rules log the test user on, refuse a wrong password, and
// give a job its session.
TEST(ShippedPamService, LogsOnThroughTheHostsCommonRules) {
  const std::string why = jxtest::TestUser::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  if (::access("/etc/pam.d/common-auth", F_OK) != 0) GTEST_SKIP() << "no Debian common PAM rules";
  jxtest::TestUser user;
  user.create();
  const std::string service = "jx7-shipped-" + std::to_string(::getpid());
  const std::string file = "/etc/pam.d/" + service;
  jxtest::writeFile(file, jxtest::readFile(jxtest::sourceDir() + "/platform/posix/jx7agent.pam"));
  const std::string before = platform::pamService();
  struct Restore {
    std::string file, service;
    ~Restore() {
      ::unlink(file.c_str());
      platform::setPamService(service);
    }
  } restore{file, before};
  platform::setPamService(service);
  platform::Authenticator& pam = platform::authenticator();
  EXPECT_EQ(pam.authenticate(user.name().c_str(), jxtest::TestUser::kPassword,
                             platform::LogonKind::kBatch),
            0);
  EXPECT_EQ(pam.authenticate(user.name().c_str(), "not-the-password", platform::LogonKind::kBatch),
            1326);
  // The session rules as the job keeper uses them.
  pam_conv conversation{
      [](int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }, nullptr};
  pam_handle_t* handle = nullptr;
  ASSERT_EQ(pam_start(service.c_str(), user.name().c_str(), &conversation, &handle), PAM_SUCCESS);
  EXPECT_EQ(pam_open_session(handle, PAM_SILENT), PAM_SUCCESS);
  EXPECT_EQ(pam_close_session(handle, PAM_SILENT), PAM_SUCCESS);
  pam_end(handle, PAM_SUCCESS);
}

}  // namespace logontest
