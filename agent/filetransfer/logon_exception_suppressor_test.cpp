#include "agent/filetransfer/logon_exception_suppressor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/base/principal.h"
#include "agent/core/context_test_util.h"
#include "agent/core/other_user.h"
#include "platform/logon.h"
#include "tests/support/test_user.h"

namespace logon_exception_suppressor_test {

using Line = std::pair<std::int32_t, std::string>;

// A transfer user whose home directory is gone, logged on as the session
// threads do it: through the one user context, with the logon flags of a
// transfer and the suppressor.
class TransferLogon : public jxtest::UserTestBase {
 protected:
  void SetUp() override {
    UserTestBase::SetUp();
    if (IsSkipped()) return;
    previousService_ = platform::pamService();
    platform::setPamService(user_.pamService());
    ASSERT_EQ(::rmdir(user_.home().c_str()), 0);
  }
  void TearDown() override {
    if (!previousService_.empty()) platform::setPamService(previousService_);
    UserTestBase::TearDown();
  }

  std::string previousService_;
};

// With a session the failed profile load is a line of its report; the logon
// goes on and the user context works.
TEST_F(TransferLogon, AFailedProfileLoadBecomesReportLine11458) {
  std::vector<Line> report;
  ft::LogonExceptionSuppressor suppressor(
      [&report](std::int32_t number, const std::string& inserts) {
        report.emplace_back(number, inserts);
      });
  for (int flags : {sys::kLogonLoadProfile, sys::kLogonLoadProfile | sys::kLogonNoProfilePath}) {
    report.clear();
    jx7::OtherUser user(user_.name().c_str(), jxtest::TestUser::kPassword, true, flags,
                        &suppressor);
    ASSERT_FALSE(user.error().has_value()) << user.error()->inserts;
    EXPECT_TRUE(user.loggedOn());
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].first, 11458);
    // "operation|exception text|": the text names the missing path and the call.
    EXPECT_EQ(report[0].second.rfind("LoadUserProfile|2 - ", 0), 0u) << report[0].second;
    EXPECT_EQ(report[0].second.find("|", 16), report[0].second.size() - 1) << report[0].second;
    EXPECT_NE(report[0].second.find(" Source: LoadUserProfile|"), std::string::npos)
        << report[0].second;
    EXPECT_FALSE(user.change().has_value());
    user.revert();
  }
}

// Without a session, or with a report that cannot take the line, it goes to
// the agent's log.
TEST_F(TransferLogon, WithoutAReportTheLineGoesToTheLog) {
  jxtest::AgentContextFixture agent;
  ft::LogonExceptionSuppressor suppressor;
  jx7::OtherUser user(user_.name().c_str(), jxtest::TestUser::kPassword, true,
                      sys::kLogonLoadProfile, &suppressor);
  EXPECT_FALSE(user.error().has_value());
  EXPECT_TRUE(agent.logged("U00011458 LoadUserProfile|2 - "));

  ft::LogonExceptionSuppressor failing(
      [](std::int32_t, const std::string&) { throw sys::IOException(112, "write"); });
  jx7::OtherUser again(user_.name().c_str(), jxtest::TestUser::kPassword, true,
                       sys::kLogonLoadProfile, &failing);
  EXPECT_FALSE(again.error().has_value());
  const std::string log = agent.logText();
  EXPECT_NE(log.find("U00011458 LoadUserProfile|"), log.rfind("U00011458 LoadUserProfile|"));
}

}  // namespace logon_exception_suppressor_test
