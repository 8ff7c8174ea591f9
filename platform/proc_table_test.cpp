// The /proc readers: the boot time out of stat files of every size, and the
// live file against an independent reading.
#include "platform/proc_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// A stat file as a large host writes it: a cpu line per processor and an
// interrupt line with a count per interrupt, before "btime".
std::string largeStat(int cpus, int interrupts) {
  std::string text = "cpu  1 2 3 4 5 6 7 0 0 0\n";
  for (int i = 0; i < cpus; ++i) {
    text += "cpu" + std::to_string(i) + " 123456 0 654321 98765432 1234 0 5678 0 0 0\n";
  }
  text += "intr 123456789";
  for (int i = 0; i < interrupts; ++i) text += " " + std::to_string(i % 7);
  text += "\nctxt 987654321\n";
  return text;
}

TEST(ProcTable, BootTimeFromStatFilesOfEverySize) {
  const std::string large = largeStat(512, 20000);
  ASSERT_GT(large.size(), 64u * 1024);
  struct {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {large + "btime 1718000000\nprocesses 4242\n", 1718000000},
      {"btime 1700000001\n" + large, 1700000001},    // the first line
      {large + "btime 1718000002", 1718000002},      // the last line, no line end
      {large + "btime   1718000003\n", 1718000003},  // blanks before the number
      {large, 0},                                    // no btime line
      {large + "xbtime 5\nbtimes 6\n", 0},           // other keys
      {"intr 1 btime 7\n", 0},                       // inside another line
      {"btime \n", 0},
      {"btime 99999999999999999999999\n", 0},  // no 64-bit time
      {"", 0},
  };
  jxtest::TempDir dir;
  // Every position of the line relative to the reader's pieces.
  for (std::size_t pad = 0; pad < 8; ++pad) {
    for (const auto& c : cases) {
      const std::string text = std::string(pad, '\n') + c.text;
      const std::string path = dir.file("stat");
      jxtest::writeFile(path, text);
      EXPECT_EQ(platform::bootTime(path.c_str()), c.want) << pad << ": " << c.text.substr(0, 40);
    }
  }
  for (std::size_t shift = 4080; shift < 4110; ++shift) {
    const std::string path = dir.file("stat");
    jxtest::writeFile(path, std::string(shift, 'x') + "\nbtime 1718000009\n");
    EXPECT_EQ(platform::bootTime(path.c_str()), 1718000009) << shift;
  }
  EXPECT_EQ(platform::bootTime(dir.file("missing").c_str()), 0);
}

TEST(ProcTable, BootTimeOfThisHost) {
  std::ifstream in("/proc/stat");
  std::string line;
  std::int64_t want = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    if (fields >> key && key == "btime") fields >> want;
  }
  ASSERT_GT(want, 0);
  EXPECT_EQ(platform::bootTime(), want);
}

}  // namespace
