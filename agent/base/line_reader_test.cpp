#include "agent/base/line_reader.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::TempDir;
using jxtest::writeFile;

// The lines of a text by the rule alone: LF and CR LF end a line, a lone CR
// only when asked (never at the very end of the file); a last line without
// line end counts.
std::vector<std::string> splitLines(const std::string& text, bool loneCr) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      lines.push_back(line);
      line.clear();
      ++i;
    } else if (c == '\r' && loneCr && i + 1 < text.size()) {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> readAll(LineNumberReader& reader) {
  std::vector<std::string> lines;
  tstring line;
  for (int n; (n = reader.readLine(line)) != -1;) {
    EXPECT_EQ(static_cast<std::size_t>(n), line.length());
    lines.emplace_back(line.c_str(), line.length());
  }
  return lines;
}

std::vector<std::string> readFileLines(const std::string& path, std::size_t buffer, bool loneCr) {
  LineNumberReader reader;
  reader.open(path.c_str(), buffer, loneCr);
  std::vector<std::string> lines = readAll(reader);
  reader.close();
  return lines;
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(LineReader, LineEndsAcrossRefillsForSmallBuffers) {
  TempDir dir;
  const std::string path = dir.file("t");
  const std::string fixed[] = {
      "ab\r\ncd\r\n\r\nefghijkl\r\nlast",  // CR LF at every offset of small buffers
      "\r\n\r\n\n\r",                      // empty lines; a CR at the very end
      "a\rb\r\r\nc\r",                     // lone CRs
      std::string("nul\0byte\r\nmore", 15),
      "",
  };
  std::mt19937 random(7);
  std::vector<std::string> texts(std::begin(fixed), std::end(fixed));
  for (int i = 0; i < 40; ++i) {
    std::string t;
    const int length = static_cast<int>(random() % 40);
    for (int j = 0; j < length; ++j) t += "ab\r\n"[random() % 4];
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    writeFile(path, text);
    for (bool loneCr : {false, true}) {
      const std::vector<std::string> expected = splitLines(text, loneCr);
      for (std::size_t buffer = 1; buffer <= 8; ++buffer) {
        EXPECT_EQ(readFileLines(path, buffer, loneCr), expected)
            << "text \"" << testing::PrintToString(text) << "\" buffer " << buffer << " loneCr "
            << loneCr;
      }
    }
  }
}

TEST(LineReader, LongLinesLastLineAndEmptyFile) {
  TempDir dir;
  const std::string path = dir.file("t");
  const std::string longLine(100, 'x');
  writeFile(path, longLine + "\r\nshort\nend");
  LineNumberReader reader;
  reader.open(path.c_str(), 8, false);
  tstring line;
  EXPECT_EQ(reader.readLine(line), 100);
  EXPECT_EQ(std::string(line.c_str()), longLine);
  EXPECT_EQ(reader.lineNumber(), 1);  // counted once
  EXPECT_STREQ(reader.readLine().c_str(), "short");
  EXPECT_EQ(reader.readLine(line), 3);
  EXPECT_STREQ(line.c_str(), "end");
  EXPECT_EQ(reader.readLine(line), -1);
  EXPECT_EQ(reader.readLine(line), -1);
  reader.close();

  writeFile(path, "");
  reader.open(path.c_str(), 32768, false);
  EXPECT_EQ(reader.readLine(line), -1);
}

// With passHoles a sparse file's hole costs a buffer of zeros and a few
// calls, not a read of every zero (15 TiB would take hours); the segments
// still account for every byte of the file. Without it a hole is read as
// the zeros it holds, byte for byte.
TEST(LineReader, PassingHolesReadsOneBufferOfTheirZeros) {
  TempDir dir;
  const std::string path = dir.file("t");
  writeFile(path, "abc\n");
  std::string why;
  if (!jxtest::growSparse(path, jxtest::kHugeHole, "def\nghi\n", &why)) GTEST_SKIP() << why;
  const std::int64_t size = 4 + jxtest::kHugeHole + 8;
  sys::descriptor file = sys::openFile(path.c_str(), sys::OPEN_READ);
  LineNumberReader reader;
  reader.attach(file, 4096);
  reader.passHoles();
  std::vector<std::string> lines(1);
  std::int64_t consumed = 0;
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 100) << "the hole is read";
    const LineSegment s = reader.nextLine(nullptr);
    if (s.reader == nullptr) break;
    consumed += s.consumed;
    lines.back().append(s.data, static_cast<std::size_t>(s.length));
    if (s.complete) lines.emplace_back();
  }
  reader.close();
  file.close();
  EXPECT_EQ(consumed, size);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "abc");
  // Its zeros: what the first reads brought, up to the data's block.
  const std::string& holed = lines[1];
  ASSERT_GT(holed.size(), 3u);
  EXPECT_LE(holed.size(), 4u * 4096);
  EXPECT_EQ(holed.substr(holed.size() - 3), "def");
  EXPECT_EQ(holed.find_first_not_of('\0'), holed.size() - 3);
  EXPECT_EQ(lines[2], "ghi");
  EXPECT_EQ(lines[3], "");

  writeFile(path, "abc\n");
  ASSERT_TRUE(jxtest::growSparse(path, 100000, "def\n", &why)) << why;
  EXPECT_EQ(readFileLines(path, 4096, false),
            (std::vector<std::string>{"abc", std::string(100000, '\0') + "def"}));
}

TEST(LineReader, ByteOrderMarkIsText) {
  TempDir dir;
  const std::string path = dir.file("t");
  writeFile(path, "\xEF\xBB\xBFline\r\n");
  LineNumberReader reader;
  reader.open(path.c_str(), 64, false);
  EXPECT_STREQ(reader.readLine().c_str(), "\xEF\xBB\xBFline");
}

TEST(LineReader, SegmentsAndTranslation) {
  TempDir dir;
  const std::string path = dir.file("t");
  writeFile(path, "abcdefghij\nkl\r\n");
  char upper[256];
  for (int i = 0; i < 256; ++i) upper[i] = static_cast<char>(i >= 'a' && i <= 'z' ? i - 32 : i);

  LineNumberReader reader;
  reader.open(path.c_str(), 4, false);
  std::string joined;
  std::vector<std::int64_t> consumed;
  LineSegment s;
  while ((s = reader.nextLine(upper)).reader != nullptr) {
    joined.append(s.data, s.length);
    consumed.push_back(s.consumed);
    if (s.complete) joined += '|';
  }
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(joined, "ABCDEFGHIJ|KL|");  // every piece translated
  // "abcd" "efgh" "ij\n" "k" "l\r\n": a segment ends where the buffer does.
  EXPECT_EQ(consumed, (std::vector<std::int64_t>{4, 4, 3, 1, 3}));
  const LineSegment empty = reader.emptySegment();
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_FALSE(empty.complete);
}

TEST(LineReader, AttachLeavesTheOwnersDescriptorOpen) {
  TempDir dir;
  const std::string path = dir.file("t");
  writeFile(path, "one\ntwo\n");
  sys::descriptor d = sys::openFile(path.c_str(), sys::OPEN_READ);
  {
    LineNumberReader reader;
    reader.attach(d, 1);  // clamped to 2
    EXPECT_STREQ(reader.readLine().c_str(), "one");
    reader.close();
  }
  char c;
  EXPECT_EQ(io_read(d, &c, 1), 1);  // still open, at its own position
  EXPECT_EQ(c, 'o');
  d.close();
}

TEST(LineReader, FailedOpenLeavesNothingOpen) {
  TempDir dir;
  const int before = openDescriptors();
  LineNumberReader reader;
  try {
    reader.open(dir.file("none").c_str(), 16, false);
    FAIL();
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 2);
  }
  EXPECT_EQ(openDescriptors(), before);
  tstring line;
  EXPECT_EQ(reader.readLine(line), -1);
}

}  // namespace
