// jp::ReportFile on job reports whose messenger lines the fixture generator
// (testdata/reports/make_reports.py) wrote independently of the reader.
#include "agent/jobs/report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

std::string reportFixture(const char* name) {
  return jxtest::sourceDir() + "/agent/jobs/testdata/reports/" + name;
}

constexpr const char* kMessenger = "/opt/jx7/bin/jxjobm";

struct EndCase {
  const char* file;
  bool endLine;  // findMeldEnd
  bool ended;    // jobEnded(4711)
  bool normal;   // ENDED rather than ABEND
  const char* retCode;
  const char* utcTime;
};

TEST(ReportFile, EndsOfTheJob) {
  const EndCase cases[] = {
      {"ended.txt", true, true, true, "", "24.12.2018/12:45:10 "},
      {"abend.txt", true, true, false, "12", "24.12.2018/12:45:10 "},
      // A negative code gives no digits; the next RET-CODE line does.
      {"abend_negative.txt", true, true, false, "7", "24.12.2018/12:45:10 "},
      {"abend_negative_only.txt", true, false, false, "", "24.12.2018/12:45:10 "},
      // The first end line names job 4712.
      {"other_job.txt", true, false, true, "", "24.12.2018/12:45:10 "},
      // 78 characters, and 77 without the closing "**": no end lines.
      {"long_line.txt", false, false, false, "", ""},
      {"across_buffer.txt", true, true, true, "", "24.12.2018/12:45:10 "},
      {"long_output.txt", true, true, true, "", "24.12.2018/12:45:10 "},
      // The data ends within the lines read after the end line.
      {"utc_last.txt", true, false, true, "", "24.12.2018/12:45:10 "},
      {"retcode_last.txt", true, false, false, "3", "24.12.2018/12:45:10 "},
      {"started.txt", false, false, false, "", ""},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.file);
    jp::ReportFile finder(tstring(reportFixture(c.file).c_str()), 4711, true);
    EXPECT_EQ(finder.findMeldEnd(), c.endLine);
    jp::ReportFile report(tstring(reportFixture(c.file).c_str()), 4711, true);
    EXPECT_EQ(report.jobEnded(4711), c.ended);
    if (c.endLine) {
      EXPECT_EQ(report.ended(), c.normal);
    }
    EXPECT_EQ(report.retCodeText(), c.retCode);
    EXPECT_EQ(report.utcTimeText(), c.utcTime);
  }
}

TEST(ReportFile, WithoutUpperCaseTheEndLinesDoNotMatch) {
  jp::ReportFile report(tstring(reportFixture("ended.txt").c_str()), 4711, false);
  EXPECT_FALSE(report.findMeldEnd());
}

TEST(ReportFile, RestartTextEndTimeAndOutputFiles) {
  const tstring path(reportFixture("ended.txt").c_str());
  jp::ReportFile report(path, 4711, true, kMessenger);
  ASSERT_TRUE(report.jobEnded(4711));
  // The second call's text begins with a blank: the restart point stays.
  char info[32];
  report.getInfoText(info);
  EXPECT_EQ(std::string(info, sizeof info), "NIGHTLY12THE SECOND STEP, LONGER");
  const DateTime t = report.getUtcTime();
  EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction}),
            (std::vector<int>{2018, 12, 24, 12, 45, 10, 0}));
  EXPECT_EQ(report.retCode(), 0);

  // The output files are read again from the start, as written.
  jp::ReportFile files(path, 4711, false, kMessenger);
  std::vector<jp::OutFile> out;
  files.getOutFiles(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "/var/out/a.txt");
  EXPECT_EQ(out[0].login, 1);
  EXPECT_EQ(out[1].name, "/var/out/b.txt");
  EXPECT_EQ(out[1].login, 0);
}

struct TextCase {
  const char* lines;
  const char* info;
};

TEST(ReportFile, RestartTextRules) {
  const TextCase cases[] = {
      // 40 characters: the first 32.
      {"/OPT/JX7/BIN/JXJOBM TXT=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD\"\n",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      // Lines without the messenger's path, or without the quote, do not count.
      {"echo TXT=\"OTHER\"\n/OPT/JX7/BIN/JXJOBM TXT=PLAIN\n", ""},
      // No closing quote: the rest of the line.
      {"/opt/jx7/bin/JXJOBM TXT=\"open text\n", "OPEN TEXT"},
      // A short text that begins with a blank is taken whole.
      {"/opt/jx7/bin/JXJOBM TXT=\"FIRST123\"\n/opt/jx7/bin/JXJOBM TXT=\" ab\"\n", " AB"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.lines);
    jxtest::TempDir dir;
    jxtest::writeFile(dir.file("r.txt"), c.lines);
    jp::ReportFile report(tstring(dir.file("r.txt").c_str()), 1, true, kMessenger);
    while (report.readLine()) {
    }
    char info[32];
    report.getInfoText(info);
    EXPECT_EQ(std::string(info, sizeof info),
              std::string(c.info).append(32 - std::strlen(c.info), ' '));
  }
}

TEST(ReportFile, OutputFileLinesAtTheirEdges) {
  jxtest::TempDir dir;
  // No flag character: no file; a flag only: an empty name; the marker
  // matched exactly, not in another case.
  jxtest::writeFile(dir.file("r.txt"),
                    "JXMDJP: ** OUTFILE: \nJXMDJP: ** OUTFILE: Y\njxmdjp: ** outfile: Y/x\n"
                    "pre JXMDJP: ** OUTFILE: N/tmp/o\n");
  jp::ReportFile report(tstring(dir.file("r.txt").c_str()), 1, false);
  std::vector<jp::OutFile> out;
  report.getOutFiles(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "");
  EXPECT_EQ(out[1].name, "/tmp/o");
}

// The job shapes its report: a hole of 15 TiB before the messenger's end
// block, or after it where the reader looks on for a RET-CODE line, costs a
// few reads (JOB_INF reads the report on the loop thread).
TEST(ReportFile, HolesInTheReportAreNotRead) {
  const struct {
    const char* fixture;
    bool holeFirst;  // else behind the fixture's lines
    bool ended;
    const char* retCode;
  } cases[] = {{"abend.txt", true, true, "12"}, {"abend_negative_only.txt", false, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    jxtest::TempDir dir;
    const std::string path = dir.file("r.txt");
    const std::string lines = jxtest::readFile(reportFixture(c.fixture));
    jxtest::writeFile(path, c.holeFirst ? "job output\n" : lines);
    std::string why;
    if (!jxtest::growSparse(path, jxtest::kHugeHole, c.holeFirst ? lines : "", &why)) {
      GTEST_SKIP() << why;
    }
    jp::ReportFile report(tstring(path.c_str()), 4711, true);
    EXPECT_EQ(report.jobEnded(4711), c.ended);
    EXPECT_EQ(report.retCodeText(), c.retCode);
  }
}

TEST(ReportFile, MissingOrUnusableReportsYieldNoLines) {
  jxtest::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const std::string& path : {std::string(), dir.file("none.txt"), dir.file("fifo")}) {
    SCOPED_TRACE(path);
    jp::ReportFile report(tstring(path.c_str()), 7, true);
    EXPECT_FALSE(report.readLine());
    EXPECT_FALSE(report.jobEnded(7));
  }
}

}  // namespace
