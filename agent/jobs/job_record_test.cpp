// The job parameter text and the restart information blob, byte by byte.
#include "agent/jobs/job_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct ParameterCase {
  const char* text;
  char kind;
  const char* directory;
  const char* commandLine;
  long reportVariable;
  int jobObject;
  bool complete;
};

TEST(JobParameters, ReadsEntriesByTheirOwnDelimiters) {
  const ParameterCase cases[] = {
      {"2 |2|", '2', "", "", 0, -1, true},
      {"2 |2", '0', "", "", 0, -1, false},  // no closing delimiter
      {"2 ||", '0', "", "", 0, -1, true},   // an empty value keeps the default
      {"2 |", '0', "", "", 0, -1, false},   // three characters: nothing read
      {"1 #/tmp/w d#5 |echo a#b|L |7|r |1|", '0', "/tmp/w d", "echo a#b", 7, 1, true},
      {"r |x|Z |q|2 |1|", '1', "", "", 0, -1, true},  // unknown key and value skipped
      {"r |0|L |12ab|", '0', "", "", 12, 0, true},
  };
  for (const ParameterCase& c : cases) {
    jp::JobParameters p;
    EXPECT_EQ(p.parse(c.text, std::strlen(c.text)), c.complete) << c.text;
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_STREQ(p.directory.c_str(), c.directory) << c.text;
    EXPECT_STREQ(p.commandLine.c_str(), c.commandLine) << c.text;
    EXPECT_EQ(p.reportVariable, c.reportVariable) << c.text;
    EXPECT_EQ(p.jobObject, c.jobObject) << c.text;
  }
}

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

TEST(RestartInfo, ItemsAndSizeAsTheServerKeepsThem) {
  std::uint8_t header[16] = {'E', 'X', 'A', 'K', 'T', 'J', ' ', ' ', '0', '1'};
  jp::JobRecord record(header, 42, "JOBNAME", "LOGT");
  record.processId = 1234;
  record.jobFile = "/j/f";
  const std::vector<std::uint8_t> blob = record.restartInfo("/r.txt");
  // 179 for the header and fixed items, plus the three texts' lengths + 36.
  ASSERT_EQ(blob.size(), 179u + 7 + 4 + 6 + 36);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "%%RI");
  EXPECT_EQ(le32(blob.data() + 4), 1u);
  EXPECT_EQ(le32(blob.data() + 8), blob.size());
  // The first item: 0xFF, 'I', 4, the process id, "pid".
  EXPECT_EQ(blob[12], 0xFF);
  EXPECT_EQ(blob[13], 'I');
  EXPECT_EQ(le32(blob.data() + 14), 4u);
  EXPECT_EQ(le32(blob.data() + 18), 1234u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data() + 22)), "pid");
  // The last item: the report path with its NUL, named "repf".
  const std::string tail(blob.end() - 7 - 5, blob.end());
  EXPECT_EQ(tail, std::string("/r.txt\0repf\0", 12));
}

// The names of the blob's items, walked by their own lengths.
std::vector<std::string> restartItemNames(const std::vector<std::uint8_t>& blob) {
  std::vector<std::string> names;
  std::size_t at = 12;
  while (at + 6 <= blob.size() && blob[at] == 0xFF) {
    at += 6 + le32(blob.data() + at + 2);
    const auto* name = reinterpret_cast<const char*>(blob.data() + at);
    const std::size_t length = ::strnlen(name, blob.size() - at);
    names.emplace_back(name, length);
    at += length + 1;
  }
  EXPECT_EQ(at, blob.size());
  return names;
}

TEST(RestartInfo, ADesktopJobWritesNoSidItem) {
  std::uint8_t header[16] = {'E', 'X', 'A', 'K', 'T', 'J', ' ', ' ', '0', '1'};
  jp::JobRecord record(header, 43, "DESKJOB", "LOGT");
  ASSERT_TRUE(record.parameters.parse("H |1|", 5));
  ASSERT_EQ(record.parameters.desktop, 1);
  EXPECT_EQ(restartItemNames(record.restartInfo("/r.txt")),
            (std::vector<std::string>{"pid", "id", "start", "zstart", "log", "flags", "ret", "info",
                                      "name", "jclf", "repf"}));
}

}  // namespace
