#include "agent/protocol/mail_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/base/trace_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::RecordingTrace;

TEST(MailCallbacks, TraceLinesTakeExactlyTheirLength) {
  RecordingTrace trace;
  ITrace* previous = jx7::setAgentTrace(&trace);
  // Exactly the bytes given, with no terminating NUL: reading one more would be caught.
  const std::string text = "50%s done, %d left\nrest";
  auto bytes = std::make_unique<char[]>(text.size());
  std::memcpy(bytes.get(), text.data(), text.size());
  EXPECT_EQ(smtpTraceCallback(1, bytes.get(), 18), 18);
  EXPECT_EQ(smtpTraceCallback(1, bytes.get(), 23), 23);
  EXPECT_EQ(smtpTraceCallback(1, bytes.get(), 0), 0);
  EXPECT_EQ(smtpTraceCallback(1, bytes.get(), 65536 + 3), 3);  // the length is 16 bits
  jx7::setAgentTrace(previous);
  EXPECT_EQ(std::string(bytes.get(), text.size()), text);
  ASSERT_EQ(trace.lines.size(), 4u);
  EXPECT_EQ(trace.lines[0], "50%s done, %d left");  // '%' is no directive
  EXPECT_EQ(trace.lines[1], text);
  EXPECT_EQ(trace.lines[2], "");
  EXPECT_EQ(trace.lines[3], "50%");
}

TEST(MailCallbacks, NumberedMessagesGoToTheAgentsLog) {
  jxtest::TempDir dir;
  jx7::Logger log;
  ASSERT_TRUE(log.open(tstring(dir.file("log.txt").c_str()), TraceLog::kNumberedSet, 0, 1, false,
                       tstring()));
  jx7::Logger* previous = jx7::setAgentLog(&log);
  EXPECT_GT(smtpLogCallback(1, 2000311, -1, "mail.example|25"), 0);
  jx7::setAgentLog(previous);
  log.close();
  const std::string text = jxtest::readFile(dir.file("log.txt"));
  EXPECT_NE(text.find("- U02000311 mail.example|25\r\n"), std::string::npos) << text;
}

}  // namespace
