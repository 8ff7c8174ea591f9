#include "agent/core/executor_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/core/context_test_util.h"

namespace {

using namespace jx7;

std::string pathInsert(int width, const char* path) {
  char out[300];
  std::memset(out, '#', sizeof out);
  char* end = exAppendPathInsert(out, width, path);
  std::string text(out, static_cast<std::size_t>(end - out));
  // What follows the insert: a NUL when there was room, else nothing written.
  if (static_cast<int>(text.size()) < width) {
    EXPECT_EQ(*end, '\0') << path;
  }
  if (static_cast<int>(text.size()) == width) {
    EXPECT_EQ(*end, '#') << path;
  }
  EXPECT_LE(static_cast<int>(text.size()), width > 0 ? width : 0) << path;
  return text;
}

TEST(ExecutorRoutinesTest, AppendPathInsert) {
  const struct {
    int width;
    const char* path;
    const char* insert;
  } cases[] = {
      // Fits whole.
      {40, "/var/jx7/report.txt", "/var/jx7/report.txt|"},
      {20, "/var/jx/report.txt", "/var/jx/report.txt|"},  // 19 characters: no room for the NUL
      // Shortened in the middle: the longest prefix up to a '/' that leaves room.
      {20, "/usr/programs/data/reports/daily/report.txt", "/usr/.../report.txt|"},
      {30, "/usr/programs/data/reports/daily/report.txt", "/usr/programs/.../report.txt|"},
      {19, "/usr/programs/data/reports/daily/report.txt", ".../report.txt|"},
      // The file name and "|" only.
      {14, "/usr/programs/data/report.txt", "report.txt|"},
      {11, "/usr/programs/data/report.txt", "report.txt|"},
      // The file name's end.
      {10, "/usr/programs/data/report.txt", "eport.txt|"},
      {10, "averyveryverylongname.txt", "gname.txt|"},
      {1, "/a/b", "|"},
      {0, "/a/b", ""},
      {-5, "/a/b", ""},
      {5, "", "|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathInsert(c.width, c.path), c.insert) << c.width << " " << c.path;
  }
}

TEST(ExecutorRoutinesTest, IsAbsolutePathInLinuxForm) {
  const struct {
    const char* path;
    bool absolute;
  } cases[] = {
      {"/var/jx7", true}, {"/", true},    {"//server/share", true},
      {"var/jx7", false}, {"./x", false}, {"", false},
      {"C:\\x", false},   {"C:", false},  {"\\\\server\\share", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exIsAbsolutePath(c.path), c.absolute) << c.path;
  EXPECT_FALSE(exIsAbsolutePath(nullptr));
  EXPECT_STREQ(exGetFileName("/a/b/c.txt"), "c.txt");
  EXPECT_STREQ(exGetFileName("c.txt"), "c.txt");
  EXPECT_STREQ(exGetFileName("/a/b/"), "");
}

TEST(ExecutorRoutinesTest, FormatFileErrorKeepsItsWidth) {
  // Code 2: "ENOENT: No such file or directory"
  const std::string text = platform::errorText(2);
  char out[400];
  int n = exFormatFileError("/tmp/x.txt", out, 200, 2);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "/tmp/x.txt|2|" + text + "|");
  EXPECT_EQ(out[n], '\0');

  // A file name longer than the whole width: no room for the text, the name's end.
  const std::string name(60, 'n');
  const std::string path = "/data/" + name.substr(0, 50) + "END.dat";
  std::memset(out, '#', sizeof out);
  n = exFormatFileError(path.c_str(), out, 40, 2);
  EXPECT_EQ(n, 40);
  EXPECT_EQ(std::string(out, 40), std::string(29, 'n') + "END.dat|2||");
  EXPECT_EQ(out[40], '#');

  // Widths too small for anything are clamped, never overrun.
  for (int width : {0, 1, 2, 3, 4, -1}) {
    std::memset(out, '#', sizeof out);
    n = exFormatFileError(path.c_str(), out, width, 1234);
    EXPECT_LE(n, width > 0 ? width : 0) << width;
    EXPECT_EQ(out[width > 0 ? width : 0], '#') << width;
  }
}

TEST(ExecutorRoutinesTest, ErrorInsertsAndNumberFields) {
  char out[300];
  int n = exFormatErrorInsert(out, sizeof out, 5);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)),
            std::string("5|") + platform::errorText(5) + "|");
  n = exFormatErrorInsert(out, 6, 5);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "5|EACC");
  n = formatSystemErrorText(out, sizeof out, 5);
  EXPECT_EQ(std::string(out), std::string("5 (") + platform::errorText(5) + ")|");
  EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
  n = formatSystemErrorText(out, 12, 5);
  EXPECT_EQ(std::string(out), "5 (EACCES)|");
  // An error insert never carries the system's text of "no error".
  n = exFormatErrorInsert(out, sizeof out, 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "0|no system error was reported|");
  n = exFormatFileError("/x/job", out, 100, 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)),
            "/x/job|0|no system error was reported|");
  formatSystemErrorText(out, sizeof out, 0);
  EXPECT_EQ(std::string(out), "0 (no system error was reported)|");

  char field[12];
  std::memset(field, '#', sizeof field);
  exFormatNumberField(field, 42);
  EXPECT_EQ(std::string(field, 12), "42        ##");
  exFormatNumberField(field, 4294967295u);
  EXPECT_EQ(std::string(field, 10), "4294967295");
}

TEST(ExecutorRoutinesTest, SplitLoginInfo) {
  const struct {
    const char* login;
    const char* domain;
    const char* user;
  } cases[] = {
      {"DOMAIN\\user   ", "DOMAIN", "user"},
      {"user", "*OWN", "user"},
      {"\\user", "", "user"},
      {"a\\b\\c", "a", "b\\c"},
      {"", "*OWN", ""},
  };
  for (const auto& c : cases) {
    tstring domain, user;
    exSplitLoginInfo(domain, user, c.login);
    EXPECT_STREQ(domain.c_str(), c.domain) << c.login;
    EXPECT_STREQ(user.c_str(), c.user) << c.login;
  }
  // At most 200 characters are read.
  const std::string longLogin = "D\\" + std::string(250, 'u');
  tstring domain, user;
  exSplitLoginInfo(domain, user, longLogin.c_str());
  EXPECT_EQ(user.length(), 198u);
}

// The acknowledgement built independently, byte by byte.
TEST(ExecutorRoutinesTest, FillQuittMatchesTheRecord) {
  unsigned char request[40] = {};
  std::memcpy(request, "EXAKTJ  01", 10);
  request[10] = 0x34;  // client 0x1234
  request[11] = 0x12;
  request[12] = 0x78;  // user id 0x12345678
  request[13] = 0x56;
  request[14] = 0x34;
  request[15] = 0x12;

  unsigned char expected[304];
  std::memset(expected, 0, sizeof expected);
  std::memcpy(expected, "QUITT   01", 10);
  std::memcpy(expected + 10, request + 10, 6);
  std::memcpy(expected + 16, "NK", 2);
  std::memcpy(expected + 20, "EXAKTJ  ", 8);
  std::memset(expected + 28, ' ', 8);
  expected[36] = 0xB9;  // 2000057 = 0x001E84B9
  expected[37] = 0x84;
  expected[38] = 0x1E;
  expected[39] = 0x00;
  std::memset(expected + 40, ' ', 256);
  std::memcpy(expected + 40, "job|12|", 7);

  unsigned char out[320];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(exFillQuitt(out, sizeof out, request, false, 2000057, "job|12|"), 304u);
  EXPECT_EQ(std::memcmp(out, expected, 304), 0);
  EXPECT_EQ(out[304], 0xEE);

  // OK, no text: blanks.
  EXPECT_EQ(exFillQuitt(out, 304, request, true, 0, nullptr), 304u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 16, 2), "OK");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 40, 256), std::string(256, ' '));
  EXPECT_THROW(exFillQuitt(out, 303, request, true, 0, nullptr), BufferOverflowException);
}

TEST(ExecutorRoutinesTest, LogLines) {
  jxtest::AgentContextFixture agent;
  ASSERT_NE(agent.context, nullptr);
  exLogNumber(2000017, -5);
  exLogErrorText(1234, std::string(300, 't').c_str());
  exLogErrorText(7, "short");
  const std::string log = agent.logText();
  EXPECT_NE(log.find("U02000017 -5|"), std::string::npos);
  // "1234|" and 250 characters of the text: 255 in all, then "|".
  EXPECT_NE(log.find("U00011407 1234|" + std::string(250, 't') + "|\r\n"), std::string::npos);
  EXPECT_NE(log.find("U00011407 7|short|"), std::string::npos);
}

TEST(ExecutorRoutinesTest, HomeDirSettingsReadTheProfile) {
  jxtest::AgentContextFixture agent("[GLOBAL]\nHomeDirCache=25\n");
  exReadHomeDirSettings();
  EXPECT_EQ(homeDirCacheMinutes(), 25);
  EXPECT_EQ(netErrorSeconds(), 200);
  jxtest::writeFile(agent.iniPath, "[GLOBAL]\nnetErrTime=7\n");
  exReadHomeDirSettings();
  EXPECT_EQ(homeDirCacheMinutes(), 10);
  EXPECT_EQ(netErrorSeconds(), 7);
  // Quoted with a comment, and read in part (no digits: 0, as the profile reads it).
  jxtest::writeFile(agent.iniPath, "[GLOBAL]\nHomeDirCache=\"5\" ; minutes\nnetErrTime=30s\n");
  exReadHomeDirSettings();
  EXPECT_EQ(homeDirCacheMinutes(), 5);
  EXPECT_EQ(netErrorSeconds(), 30);
  jxtest::writeFile(agent.iniPath, "[GLOBAL]\nHomeDirCache=none\n");
  exReadHomeDirSettings();
  EXPECT_EQ(homeDirCacheMinutes(), 0);
  // The values are process-wide: the defaults again for the tests after.
  jxtest::writeFile(agent.iniPath, "[GLOBAL]\n");
  exReadHomeDirSettings();
  EXPECT_EQ(netErrorSeconds(), 200);
}

}  // namespace
