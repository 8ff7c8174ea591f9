// The lines of refused reports: a sender's first refusals of an interval
// each with a line, the rest counted into one line when the interval ends,
// and a bound on the lines of any flood, however many senders and refusals.
#include "agent/jobs/report_refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/context_test_util.h"

namespace {

using jp::ReportRefusals;

constexpr std::uint32_t kInterval = ReportRefusals::kIntervalMillis;
constexpr int kLines = ReportRefusals::kLinesPerInterval;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class ReportRefusalsTest : public ::testing::Test {
 protected:
  jxtest::AgentContextFixture fixture_;
  ReportRefusals refusals_;
  // The clock starts far from 0 and wraps within the test's intervals.
  std::uint32_t start_ = 0xFFFFF000u;
};

TEST_F(ReportRefusalsTest, EachSenderHasItsShareOfLinesAndTheRestIsCounted) {
  struct Step {
    const char* sender;
    std::int32_t job;
    std::uint32_t at;  // after the start
    bool logged;
  };
  std::vector<Step> steps;
  for (int i = 0; i < kLines; ++i) steps.push_back({"local user 1001", 10 + i, 0, true});
  // Over his share: counted, the last job kept for the line.
  for (int i = 0; i < 7; ++i) steps.push_back({"local user 1001", 20 + i, 100, false});
  // Another sender has a share of his own meanwhile.
  steps.push_back({"the server", 30, 200, true});
  steps.push_back({"local user unknown", 31, 300, true});
  // His interval has ended: its count is said first, a new one begins.
  steps.push_back({"local user 1001", 40, kInterval, true});
  for (const Step& s : steps) {
    EXPECT_EQ(refusals_.take(s.sender, s.job, start_ + s.at), s.logged) << s.sender << " " << s.job;
  }
  EXPECT_TRUE(fixture_.logged("U02001321 7|local user 1001|10|26|")) << fixture_.logText();
  EXPECT_EQ(count(fixture_.logText(), "U02001321 "), 1u);
  // The timer ends the intervals that are over: only counted ones are said,
  // and their senders are forgotten.
  for (int i = 0; i < kLines + 2; ++i) refusals_.take("the server", 50, start_ + kInterval - 1);
  refusals_.endIntervals(start_ + kInterval + 299);
  EXPECT_EQ(refusals_.senders(), 2u);  // the unknown owner's is not over yet
  refusals_.endIntervals(start_ + 2 * kInterval);
  EXPECT_EQ(refusals_.senders(), 0u);
  const std::string log = fixture_.logText();
  EXPECT_NE(log.find("U02001321 3|the server|10|50|"), std::string::npos) << log;
  EXPECT_EQ(count(log, "U02001321 "), 2u) << log;
  EXPECT_EQ(count(log, "local user unknown"), 0u) << log;
}

TEST_F(ReportRefusalsTest, AFloodOfAnySizeCostsABoundedNumberOfLinesPerInterval) {
  // 300 senders (more than are followed) each refused 40 times a second for
  // three intervals: each interval gives every followed sender and the
  // further ones together their share and one line of counts.
  constexpr int kSenders = 300;
  constexpr int kSeconds = 30;
  std::size_t logged = 0;
  std::uint64_t refused = 0;
  for (int second = 0; second < kSeconds; ++second) {
    for (int i = 0; i < 40; ++i) {
      for (int u = 0; u < kSenders; ++u) {
        const std::uint32_t now = start_ + static_cast<std::uint32_t>(second * 1000 + i * 20);
        if (refusals_.take("local user " + std::to_string(2000 + u), u, now)) ++logged;
        ++refused;
      }
    }
    refusals_.endIntervals(start_ + static_cast<std::uint32_t>(second * 1000 + 999));
  }
  refusals_.endIntervals(start_ + kSeconds * 1000 + kInterval);
  const std::string log = fixture_.logText();
  const std::size_t followed = ReportRefusals::kSenders + 1;  // and "further senders"
  const std::size_t intervals = kSeconds * 1000 / kInterval;
  EXPECT_EQ(logged, followed * kLines * intervals);
  EXPECT_EQ(count(log, "U02001321 "), followed * intervals);
  EXPECT_EQ(count(log, "|further senders|10|"), intervals);
  // Nothing lost: every refusal has its line or is counted in one.
  std::uint64_t counted = 0;
  for (std::size_t at = log.find("U02001321 "); at != std::string::npos;
       at = log.find("U02001321 ", at + 1)) {
    counted += std::stoull(log.substr(at + 10));
  }
  EXPECT_EQ(counted + logged, refused);
}

}  // namespace
