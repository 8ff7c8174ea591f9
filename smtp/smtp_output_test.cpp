#include "smtp/smtp_output.h"

#include <gtest/gtest.h>

#include <string>

#include "jxcore.h"
#include "smtp/smtp_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using smtptest::Logged;
using smtptest::RecordingConfig;

TEST(InsertsTest, JoinCutAndFill) {
  const std::string a1000(1000, 'a');
  const struct {
    std::vector<std::string> inserts;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"x", "", "y"}, "x||y|"},
      {{"250 ok\r\n"}, "250 ok|"},
      {{"line one\nline two", "next"}, "line one|next|"},
      {{"a\rb"}, "a|"},
      // One that does not fit is cut, ending with '|' at 1023; nothing follows.
      {{a1000, std::string(30, 'b'), "c"}, a1000 + "|" + std::string(21, 'b') + "|"},
      {{std::string(1022, 'z')}, std::string(1022, 'z') + "|"},
      {{std::string(1022, 'z'), "q"}, std::string(1022, 'z') + "|"},
      {{std::string(2000, 'z')}, std::string(1022, 'z') + "|"},
  };
  for (const auto& c : cases) {
    smtp::Inserts inserts;
    for (const std::string& s : c.inserts) inserts.add(s);
    EXPECT_EQ(inserts.text(), c.text);
    EXPECT_LE(inserts.text().size(), smtp::Inserts::kMax);
  }
}

TEST(InsertsTest, SocketErrors) {
  EXPECT_EQ(smtp::socketErrorInserts(10061).text(), "10061|connection refused|");
  EXPECT_EQ(smtp::socketErrorInserts("mail.test", 11001).text(), "mail.test|11001|host not found|");
  EXPECT_EQ(smtp::socketErrorInserts("", 10014).text(), "|10014|WSA parameter error|");
  EXPECT_EQ(smtp::socketErrorInserts(std::string(300, 's'), 5).text(),
            std::string(200, 's') + "|5|unknown error code|");
  const struct {
    int code;
    const char* text;
  } texts[] = {{10004, "WSA blocked call interrupted"},
               {10051, "network unreachable"},
               {10057, "connection doesn't exist"},
               {10093, "WSA Not initialized"},
               {11004, "no data of requested type found"},
               {10005, "unknown error code"},
               {0, "unknown error code"}};
  for (const auto& t : texts) EXPECT_STREQ(smtp::socketErrorText(t.code), t.text) << t.code;
}

TEST(OutputTest, CallbacksGetNumbersInsertsAndLines) {
  RecordingConfig recorder('7');
  const smtp::Output output(&recorder.config, smtp::Output::Route::kCallbacks);
  const smtp::Outcome outcome = output.fail(50029, smtp::socketErrorInserts("srv", 10061));
  EXPECT_EQ(outcome.number, 50029u);
  EXPECT_EQ(outcome.inserts, "srv|10061|connection refused|");
  EXPECT_EQ(recorder.logged, (std::vector<Logged>{{50029, "srv|10061|connection refused|"}}));

  output.trace("SMTP send: ", "one\r\ntwo\n\r\nlast without end");
  EXPECT_EQ(recorder.traced,
            (std::vector<std::string>{"SMTP send: one", "SMTP send: two",
                                      "SMTP send: ", "SMTP send: last without end"}));
}

TEST(OutputTest, TracesOnlyFromLevelSevenAndNullCallbacksAreSilent) {
  for (const char level : {'0', '6', '7', '9'}) {
    RecordingConfig recorder(level);
    const smtp::Output output(&recorder.config, smtp::Output::Route::kCallbacks);
    EXPECT_EQ(output.tracing(), level >= '7');
    output.trace("SMTP recv: ", "220 hi\r\n");
    EXPECT_EQ(recorder.traced.size(), level >= '7' ? 1u : 0u) << level;
  }
  RecordingConfig recorder('9');
  recorder.config.log_callback = nullptr;
  recorder.config.trace_callback = nullptr;
  const smtp::Output output(&recorder.config, smtp::Output::Route::kCallbacks);
  output.log(50002, smtp::Inserts().add("x"));
  output.trace("SMTP recv: ", "x\r\n");
  EXPECT_FALSE(output.tracing());
  const smtp::Output nowhere;
  nowhere.log(50002, smtp::Inserts().add("x"));
  EXPECT_TRUE(recorder.logged.empty());
  EXPECT_TRUE(recorder.traced.empty());
}

// jxsmtp_init's route: jxcore's log with the agent's message library, and
// jxcore's trace.
TEST(OutputTest, JxcoreLogAndTrace) {
  jxtest::TempDir dir;
  const std::string library = jxtest::sourceDir() + "/agent/core/JX.msl";
  const std::int32_t help = ZUHELP_Open(library.c_str(), ZUHELP_KEEP_ALL);
  ASSERT_NE(help, 0);
  ZUHELP_SetLang(help, 'E', 'E');
  const std::int32_t trace = ZUTRACE_Open(dir.file("trace.txt").c_str());
  ASSERT_NE(trace, 0);
  const std::int32_t log = ZULOGG_Open(dir.file("log.txt").c_str(), 0, help);
  ASSERT_NE(log, 0);
  const char level = '7';
  jxsmtp_config config{};
  config.log_handle = &log;
  config.trace_handle = &trace;
  config.trace_level = &level;
  const smtp::Output output(&config, smtp::Output::Route::kJxcore);
  output.log(50029, smtp::socketErrorInserts("mail.test", 10061));
  output.trace("SMTP send: ", "EHLO host\r\n");
  ZULOGG_Close(log);
  ZUTRACE_Close(trace);
  ZUHELP_Close(help);
  const std::string logText = jxtest::readFile(dir.file("log.txt"));
  EXPECT_NE(logText.find("U00050029 No connection to the mail server mail.test: error 10061, "
                         "connection refused"),
            std::string::npos)
      << logText;
  EXPECT_NE(jxtest::readFile(dir.file("trace.txt")).find(" - SMTP send: EHLO host\r\n"),
            std::string::npos);
}

}  // namespace
