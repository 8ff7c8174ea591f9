#include "agent/base/message_file.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/base/exceptions.h"
#include "tests/support/temp_dir.h"

namespace {

using jx7::MessageFile;

// The message library file in its format: 8-digit numbers, languages D, E,
// F (and I, which this reader skips), lines ending in CR LF, LF or CR.
const char kLibrary[] =
    "00001234DEDeutsch &01\r\n"
    "00001234EIEnglish &01 and $02\r\n"
    "00001234FIFrancais\n"
    "00001235DIOnly German\r"
    "00001236IIItaliano\n"
    "00001237FIOnly French\n"
    "00002000EI\n"
    "0000\n"  // too short for a message line
    "00002001EIlast line without an end";

class MessageFileTest : public ::testing::Test {
 protected:
  void load(const char* languages, int mode = MessageFile::kFull,
            const std::string& contents = kLibrary) {
    jxtest::writeFile(dir_.file("JX.msl"), contents);
    file_.load(tstring(dir_.file("JX.msl").c_str()), languages, mode);
  }
  std::string text(std::uint32_t number) {
    const MessageFile::Message m = file_.find(number);
    return m.text == nullptr ? "<none>" : std::string(m.text, static_cast<size_t>(m.textLength));
  }
  static std::string format(const MessageFile::Message& m, const char* inserts,
                            long long length = -1, std::size_t room = 200) {
    char area[2100];
    const long long n = m.format({room, area}, inserts, length);
    return std::string(area, static_cast<size_t>(n));
  }

  jxtest::TempDir dir_;
  MessageFile file_;
};

TEST_F(MessageFileTest, LinesAndLanguageFallBack) {
  load("ED");
  EXPECT_EQ(file_.digitCount(), 8);
  const MessageFile::Message m = file_.find(1234);
  EXPECT_EQ(m.number, 1234u);
  EXPECT_EQ(m.language, 'E');
  EXPECT_EQ(m.type, 'I');
  EXPECT_EQ(text(1234), "English &01 and $02");
  EXPECT_EQ(text(1235), "Only German");
  EXPECT_EQ(text(1236), "<none>");  // language I is not read
  EXPECT_EQ(text(1237), "<none>");  // F is not configured
  EXPECT_EQ(text(2000), "");
  EXPECT_EQ(text(2001), "last line without an end");

  load("FD");
  EXPECT_EQ(text(1234), "Francais");
  EXPECT_EQ(text(1235), "Only German");
  EXPECT_EQ(text(1237), "Only French");
}

TEST_F(MessageFileTest, PartialModeKeepsOnlyTheTexts) {
  load("DE", MessageFile::kPartial);
  EXPECT_TRUE(file_.isLoaded());
  EXPECT_EQ(file_.contentsSize(), 0u);
  EXPECT_EQ(text(1234), "Deutsch &01");
  EXPECT_EQ(text(2001), "last line without an end");
  EXPECT_EQ(format(file_.find(1234), "x|"), "U00001234 Deutsch x");
}

TEST_F(MessageFileTest, FirstLineWithoutDigitsAndTooManyDigits) {
  load("E", MessageFile::kFull, "EIfirst\nDIzweite\n");
  EXPECT_EQ(file_.digitCount(), 0);
  EXPECT_EQ(text(0), "first");  // every number reads as 0

  try {
    load("E", MessageFile::kFull, std::string(32, '1') + "EItext\n");
    FAIL() << "32 digits were taken";
  } catch (sys::IOException& e) {
    EXPECT_STREQ(e.what(), "Invalid key length detected.");
  }
  EXPECT_FALSE(file_.isLoaded());
  EXPECT_THROW(file_.load(tstring(dir_.file("missing.msl").c_str()), "E", 1), sys::IOException);
}

TEST(MessageInserts, Substitution) {
  struct Case {
    const char* text;
    const char* inserts;
    const char* expected;
  } cases[] = {
      {"&02 &04 $02", "a|b|c", "b ??? b|c"},
      {"&1x rest", "a|b|c", "a rest"},  // the x is taken with the marker
      {"ends in &", "a", "ends in &"},
      {"&00 &x $", "a", "&00 &x $"},  // no insert number: the sign stays
      {"$01 &01", "a|b|", "a|b| a"},
      {"&03", "a|b|", ""},  // an empty last insert exists
      {"&01", "", ""},
      {"&2", "a|b", "b"},  // a marker cut by the end of the text
  };
  for (const Case& c : cases) {
    char out[64];
    const std::string text = c.text;
    const std::size_t n =
        MessageFile::substituteInserts(out, sizeof out, text.data(), text.size(), c.inserts, -1);
    EXPECT_EQ(std::string(out, n), c.expected) << c.text;
  }
}

TEST(MessageInserts, NeverReadsPastTheGivenLengths) {
  char out[64];
  // The inserts' length ends insert 2 before its bar; the text's length ends at "&0".
  const char inserts[] = "a|bc|d";
  EXPECT_EQ(
      std::string(out, MessageFile::substituteInserts(out, sizeof out, "&02$02", 6, inserts, 3)),
      "bb");
  EXPECT_EQ(std::string(out, MessageFile::substituteInserts(out, sizeof out, "x&01", 3, "a", -1)),
            "x&0");
  EXPECT_EQ(std::string(out, MessageFile::substituteInserts(out, 4, "&01&01", 6, "abc", -1)),
            "abca");
}

TEST_F(MessageFileTest, FormatWithAndWithoutText) {
  load("ED");
  EXPECT_EQ(format(file_.find(1234), "x|y"), "U00001234 English x and y");
  EXPECT_EQ(format(file_.find(1234), nullptr), "U00001234 English &01 and $02");
  EXPECT_EQ(format(file_.find(2000059), "x|y"), "U02000059 x|y");
  EXPECT_EQ(format(file_.find(2000059), nullptr), "U02000059 ");
  EXPECT_EQ(format(file_.find(123456789), nullptr), "U23456789 ");
  MessageFile::Message empty;
  EXPECT_EQ(format(empty, nullptr), std::string(10, ' '));
  EXPECT_EQ(format(file_.find(2000059), "x|yz", 3), "U02000059 x|y");
}

TEST_F(MessageFileTest, LongTextsAreCutAtTheRoom) {
  load("E", MessageFile::kFull, "00000001EI" + std::string(2000, 't') + "\n");
  EXPECT_EQ(format(file_.find(1), nullptr, -1, 1000), "U00000001 " + std::string(990, 't'));
  EXPECT_EQ(format(file_.find(1), "", -1, 1000), "U00000001 " + std::string(981, 't'));
  EXPECT_EQ(format(file_.find(7), std::string(2000, 'i').c_str(), -1, 1000).size(), 10u + 979u);
}

}  // namespace
