// The report lines byte for byte against golden text written from their
// layouts (testdata/report_lines.golden), and their cut at the line buffer.
#include "jobmsg/report_lines.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

std::tm brokenDown(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(ReportLines, MatchTheGoldenText) {
  job::ReportLines r;
  std::string all;
  auto add = [&](std::string_view line) { all.append(line); };
  add(r.jobLine(880, 4711, "ENDED", brokenDown(2018, 12, 24, 13, 45, 10)));
  add(r.utcLine(1545655510));  // 24.12.2018 12:45:10 UTC
  add(r.jobLine(2, 1, job::ReportLines::statusWord('S'), brokenDown(2019, 2, 3, 4, 5, 6)));
  add(r.jobLine(2, -1, job::ReportLines::statusWord('A'), brokenDown(2019, 2, 3, 4, 5, 6)));
  add(r.retCodeLine(3));
  add(r.retCodeLine(-5));
  add(r.cpuLine(2500));
  add(r.cpuLine(7));
  const int counters[][2] = {{1, 12345}, {2, 0}, {4, 4096}, {8, 77}, {16, 0}};
  for (const auto& c : counters) add(r.counterLine(c[0], c[1]));
  for (const char* text : {"NIGHTLY1", "NIGHTLY1STEP2", "NIGHTLY1 STEP2", ""}) {
    add(r.restartLine(text));
  }
  add(r.outfileLine('Y', "/home/u/out.txt"));
  add(r.outfileLine('\0', "/home/u/out.txt"));
  add(r.errorLine("Unable to connect agent", "10061 - refused"));
  EXPECT_EQ(all, jxtest::readFile(jxtest::sourceDir() + "/jobmsg/testdata/report_lines.golden"));
}

TEST(ReportLines, StatusWordsAndOtherCounterBits) {
  EXPECT_STREQ(job::ReportLines::statusWord('E'), "ENDED");
  EXPECT_STREQ(job::ReportLines::statusWord('x'), "");
  job::ReportLines r;
  EXPECT_EQ(r.counterLine(32, 5), "");
  EXPECT_EQ(r.counterLine(3, 5), "");
  // Long restart texts: at most 32 characters, the ninth on from column 31.
  std::string_view line = r.restartLine("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  EXPECT_EQ(line.substr(20, 8), "ABCDEFGH");
  EXPECT_EQ(line.substr(29, 26), "- IJKLMNOPQRSTUVWXYZ012345");
  EXPECT_EQ(line.size(), 78u);
}

TEST(ReportLines, LongLinesAreCutAndKeepTheirLineFeed) {
  job::ReportLines r;
  std::string name(2000, 'n');
  std::string_view line = r.outfileLine('Y', name);
  ASSERT_EQ(line.size(), job::ReportLines::kLineSize);
  EXPECT_EQ(line.substr(0, 21), std::string("JXMDJP: ** OUTFILE: Y"));
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line[line.size() - 2], 'n');
  line = r.errorLine(name, "reason");
  ASSERT_EQ(line.size(), job::ReportLines::kLineSize);
  EXPECT_EQ(line.back(), '\n');
  // An exactly full line is not cut.
  std::string fits(1024 - 21 - 1, 'f');
  EXPECT_EQ(r.outfileLine('Y', fits).substr(21), fits + "\n");
}

}  // namespace
