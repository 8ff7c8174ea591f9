// Account lookups: kept a few seconds, yet a change of the account files is
// seen at once.
#include "platform/logon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

}  // namespace logontest
