#include "agent/base/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/base/trace_test_util.h"

namespace {

using jxtest::RecordingTrace;

// Installs a trace as the agent's for one test.
class AgentTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = jx7::setAgentTrace(&trace_); }
  void TearDown() override { jx7::setAgentTrace(previous_); }
  RecordingTrace trace_;
  ITrace* previous_ = nullptr;
};

TEST(AgentTraceDefault, ClosedTraceAndLevelsZeroWithoutAgentContext) {
  EXPECT_FALSE(jx7::agentTrace().isOpen());
  EXPECT_EQ(jx7::agentTrace().trace("%s", "x"), 0);
  for (int c = 0; c < jx7::kTraceComponentCount; ++c) EXPECT_EQ(jx7::traceLevel(c), '0');
  __trace_write("goes nowhere");
}

TEST(TraceLevels, SetAndRead) {
  jx7::TraceLevels levels;
  levels.set(jx7::kTraceFileTransfer, '3');
  EXPECT_TRUE(levels.isOn(jx7::kTraceFileTransfer));
  EXPECT_FALSE(levels.isOn(jx7::kTraceTcpIp));
  EXPECT_EQ(levels.get(99), '0');
  levels.setAll(' ');  // blanks: the trace did not open, nothing traces
  EXPECT_FALSE(levels.isOn(jx7::kTraceFileTransfer));
  EXPECT_EQ(std::string(levels.text(), 16), std::string(16, ' '));

  jx7::TraceLevels* previous = jx7::setAgentTraceLevels(&levels);
  levels.set(jx7::kTraceAgent, '9');
  EXPECT_EQ(jx7::traceLevel(jx7::kTraceAgent), '9');
  jx7::setAgentTraceLevels(previous);
  EXPECT_EQ(jx7::traceLevel(jx7::kTraceAgent), '0');
}

TEST_F(AgentTraceTest, TraceWriteTakesTheTextUnchanged) {
  __trace_write("%d%% done", 50);
  const char* none = nullptr;
  __trace_write(none);
  ASSERT_EQ(trace_.lines.size(), 2u);
  EXPECT_EQ(trace_.lines[0], "50% done");
  EXPECT_EQ(trace_.lines[1], "NULL pointer exception on __trace_write(...)");
}

TEST_F(AgentTraceTest, TraceWriteCutsAt511Characters) {
  const std::string longText(600, 'a');
  __trace_write("%s", longText.c_str());
  ASSERT_EQ(trace_.lines.size(), 1u);
  EXPECT_EQ(trace_.lines[0], std::string(511, 'a'));
}

int g_calls = 0;
std::string g_text;
int takeText(const char* text) {
  ++g_calls;
  g_text = text;
  return 77;
}

TEST(PrintTrace, CallbackThenTargetThenLength) {
  RecordingTrace target;
  const jx7::TraceCallbackRecord record{takeText};
  EXPECT_EQ(jx7::printTrace(&record, &target, "a%sc", "%b"), 77);
  EXPECT_EQ(g_text, "a%bc");
  EXPECT_TRUE(target.lines.empty());

  EXPECT_EQ(jx7::printTrace(nullptr, &target, "n=%d%%", 5), 4);
  ASSERT_EQ(target.lines.size(), 1u);
  EXPECT_EQ(target.lines[0], "n=5%");

  const std::string longText(3000, 'x');
  EXPECT_EQ(jx7::printTrace(nullptr, nullptr, "%s", longText.c_str()), 2047);
  EXPECT_EQ(jx7::printTrace(&record, &target, "%s", ""), 0);
  EXPECT_EQ(g_calls, 1);
}

}  // namespace
