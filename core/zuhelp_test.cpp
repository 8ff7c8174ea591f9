#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/trace_test_support.h"
#include "jxcore.h"
#include "tests/support/temp_dir.h"

namespace {

class MessageLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("JX.msl");
    jxtest::writeFile(path_, jxtest::messageLibrary());
  }
  void TearDown() override {
    for (int32_t h : handles_) EXPECT_EQ(ZUHELP_Close(h), 1);
  }
  int32_t open(int16_t flags, const std::string& content = {}) {
    if (!content.empty()) jxtest::writeFile(path_, content);
    int32_t h = ZUHELP_Open(path_.c_str(), flags);
    EXPECT_NE(h, 0);
    if (h != 0) handles_.push_back(h);
    return h;
  }
  static std::string msg(int32_t h, uint32_t number, const char* inserts, char primary = 0,
                         char secondary = 0, int16_t length = -1) {
    char out[4096];
    std::memset(out, '#', sizeof out);
    int32_t n =
        ZUHELP_MsgLang(h, number, length, inserts, sizeof out, out, nullptr, primary, secondary);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(out)));
    return std::string(out, static_cast<size_t>(n));
  }
  static std::string exported(int32_t h) {
    int32_t size = 0;
    EXPECT_EQ(ZUHELP_ExportSize(h, &size), 1);
    std::string out(static_cast<size_t>(size), '\0');
    uint32_t length = static_cast<uint32_t>(size);
    EXPECT_EQ(ZUHELP_Export(h, out.data(), &length), 1);
    out.resize(length);
    return out;
  }
  // The fixture's lines, each ending with CR LF.
  static std::string fixtureLines() {
    std::string text = jxtest::messageLibrary(), out;
    for (char c : text) {
      if (c == '\n') {
        out += "\r\n";
      } else if (c != '\r') {
        out += c;
      }
    }
    return out + "\r\n";
  }

  jxtest::TempDir dir_;
  std::string path_;
  std::vector<int32_t> handles_;
};

TEST_F(MessageLibrary, LooksUpEveryCaseFromFileAndMemory) {
  const std::string longText = std::string(1020, 'x') + "0123";
  struct Case {
    uint32_t number;
    const char* inserts;
    char primary, secondary;
    std::string want;
  } cases[] = {
      // The first line of the file, in the library's languages (D, D).
      {100, "a|", 0, 0, "U00000100 Server a started"},
      {100, "a|", 'E', 'F', "U00000100 Server a started (E)"},
      {100, "a|", 'F', 'E', "U00000100 Serveur a lance"},
      // Fall-back: secondary, then D, then the number's first line.
      {600, "", 'E', 'F', "U00000600 francais six cents"},
      {500, "", 'E', 'F', "U00000500 deutsch fuenfhundert"},
      {200, "", 'E', 'F', "U00000200 solo italiano"},
      {300, "", 'I', 'E', "U00000300 nur deutsch"},
      {301, "d", 0, 0, "U00000301 type D d"},
      // Markers with the inserts a|b|c| (four inserts, the last empty).
      {400, "a|b|c|", 0, 0, "U00000400 inserts: b   50%"},
      {401, "a|b|c|", 0, 0, "U00000401 list: b|c| / b|c"},
      {402, "a|b|c|", 0, 0, "U00000402 mixed: $01 a"},
      // $-nn removes a final bar only.
      {401, "a|b", 0, 0, "U00000401 list: b / b"},
      {401, "a", 0, 0, "U00000401 list:  / "},
      {406, "a|", 0, 0, "U00000406 bad markers: &1x $x $-1 &"},
      {403, "", 0, 0, "U00000403 line one\nline two"},
      // Type C keeps its prefix without an info record; Q always does.
      {404, "x", 0, 0, "U00000404 console x"},
      {405, "x", 0, 0, "U00000405 query x"},
      // No text: the number, ??? and the inserts in quotes.
      {407, "a|", 0, 0, "U00000407 ??? \"a|\""},
      {4242, "x|", 0, 0, "U00004242 ??? \"x|\""},
      {408, "", 0, 0, "U00000408 " + longText},
      // A nested message in place of insert 01.
      {1234, "##100|z|", 0, 0, "U00001234 twelve thirty four U00000100 Server  started"},
      {400, "##100|##4242|z", 0, 0, "U00000400 inserts: U00004242 ??? \"\"   50%"},
  };
  for (int16_t flags : {0, 1, 2, 3}) {
    int32_t h = open(flags);
    for (const Case& c : cases) {
      EXPECT_EQ(msg(h, c.number, c.inserts, c.primary, c.secondary), c.want)
          << c.number << " " << c.inserts << " flags " << flags;
    }
  }
}

TEST_F(MessageLibrary, InfoRecordTakesTheTypeAndDropsThePrefixOfCAndD) {
  int32_t h = open(0);
  char out[256];
  char info[4] = {'?', '?', '?', '?'};
  ASSERT_EQ(ZUHELP_Msg(h, 404, -1, "x", sizeof out, out, info), 9);
  EXPECT_STREQ(out, "console x");
  EXPECT_EQ(std::string(info, 4), std::string("C\0\0\0", 4));
  ZUHELP_Msg(h, 301, -1, "d", sizeof out, out, info);
  EXPECT_STREQ(out, "type D d");
  EXPECT_EQ(info[0], 'D');
  ZUHELP_Msg(h, 100, -1, "a", sizeof out, out, info);
  EXPECT_STREQ(out, "U00000100 Server a started");
  EXPECT_EQ(info[0], 'E');
}

TEST_F(MessageLibrary, InsertsAndOutputAreBounded) {
  int32_t h = open(0);
  // An explicit length loses trailing blanks; a NUL-terminated text keeps them.
  EXPECT_EQ(msg(h, 100, "abc   ", 0, 0, 6), "U00000100 Server abc started");
  EXPECT_EQ(msg(h, 100, "abc   ", 0, 0, -1), "U00000100 Server abc    started");
  EXPECT_EQ(msg(h, 100, "abcdef", 0, 0, 2), "U00000100 Server ab started");
  // Inserts beyond 1024 characters are cut.
  std::string big(3000, 'i');
  EXPECT_EQ(msg(h, 401, ("a|" + big).c_str()),
            "U00000401 list: " + big.substr(0, 1022) + " / " + big.substr(0, 1022));
  // Cut to the output size; size 0 writes nothing.
  char out[16];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(ZUHELP_Msg(h, 100, -1, "a", 10, out, nullptr), 9);
  EXPECT_STREQ(out, "U00000100");
  out[0] = '#';
  EXPECT_EQ(ZUHELP_Msg(h, 100, -1, "a", 0, out, nullptr), 0);
  EXPECT_EQ(out[0], '#');
}

TEST_F(MessageLibrary, RemembersTheLatestMessage) {
  int32_t h = open(0);
  int32_t number = 0;
  char text[1025];
  msg(h, 402, "p|q|");
  ASSERT_EQ(ZUHELP_GetLastMsg(h, &number, text), 1);
  EXPECT_EQ(number, 402);
  EXPECT_STREQ(text, "p|q|");
  // A nested message is the latest one composed.
  msg(h, 1234, "##100|z|");
  ZUHELP_GetLastMsg(h, &number, text);
  EXPECT_EQ(number, 100);
  EXPECT_STREQ(text, "");
  msg(h, 300, std::string(2000, 'k').c_str());
  ZUHELP_GetLastMsg(h, &number, text);
  EXPECT_EQ(std::string(text), std::string(1024, 'k'));
  EXPECT_EQ(ZUHELP_GetLastMsg(0, &number, text), 0);
}

TEST_F(MessageLibrary, BadHandleStillAnswers) {
  char out[64];
  EXPECT_EQ(ZUHELP_Msg(0, 5, -1, "x", sizeof out, out, nullptr), 10);
  EXPECT_STREQ(out, "U5 ??? (x)");
  EXPECT_EQ(ZUHELP_Msg(0, 5, 1, "x", sizeof out, out, nullptr), 6);
  EXPECT_STREQ(out, "U5 ???");
  // Cut to the output: the length of what was written.
  EXPECT_EQ(ZUHELP_Msg(0, 5, -1, "x", 4, out, nullptr), 3);
  EXPECT_STREQ(out, "U5 ");
  int32_t h = open(0);
  ASSERT_EQ(ZUHELP_Close(h), 1);
  handles_.clear();
  EXPECT_EQ(ZUHELP_Msg(h, 100, -1, "", sizeof out, out, nullptr), 11);
  EXPECT_STREQ(out, "U100 ??? ()");
  EXPECT_EQ(ZUHELP_Close(h), 0);
  EXPECT_EQ(ZUHELP_Insert(h, 1, 'D', 'E', "x"), 0);
  int32_t size = 0;
  EXPECT_EQ(ZUHELP_ExportSize(h, &size), 0);
}

TEST_F(MessageLibrary, LanguagesAreUpperCased) {
  int32_t h = open(0);
  char p = 0, s = 0;
  ZUHELP_GetLang(h, &p, &s);
  EXPECT_EQ(std::string({p, s}), "DD");
  ZUHELP_SetLang(h, 'e', 'f');
  ZUHELP_GetLang(h, &p, &s);
  EXPECT_EQ(std::string({p, s}), "EF");
  EXPECT_EQ(msg(h, 600, ""), "U00000600 francais six cents");
}

TEST_F(MessageLibrary, FlagsDecideWhatIsReadFromTheFile) {
  struct Case {
    int16_t flags;
    bool mainInMemory, consoleInMemory, consoleListed;
  } cases[] = {
      {0, false, false, true}, {1, false, true, true},   {2, true, true, true},
      {3, false, false, true}, {4, false, false, false}, {5, false, true, false},
      {6, true, true, false},
  };
  for (const Case& c : cases) {
    int32_t h = open(c.flags, jxtest::messageLibrary());
    // The file changes under the library: texts still in it change with it.
    std::string changed = jxtest::messageLibrary();
    for (size_t at; (at = changed.find("Server &01")) != std::string::npos;) {
      changed.replace(at, 10, "Other  &01");
    }
    for (size_t at; (at = changed.find("console")) != std::string::npos;) {
      changed.replace(at, 7, "CONSOLE");
    }
    jxtest::writeFile(path_, changed);
    EXPECT_EQ(msg(h, 100, "a"),
              c.mainInMemory ? "U00000100 Server a started" : "U00000100 Other  a started")
        << c.flags;
    std::string console = c.consoleInMemory ? "U00000404 console x" : "U00000404 CONSOLE x";
    EXPECT_EQ(msg(h, 404, "x"), c.consoleListed ? console : "U00000404 ??? \"x\"") << c.flags;
    EXPECT_EQ(msg(h, 405, "x"), c.consoleListed ? "U00000405 query x" : "U00000405 ??? \"x\"")
        << c.flags;
  }
}

TEST_F(MessageLibrary, ExportGivesTheLinesWithCrLf) {
  for (int16_t flags : {0, 2}) {
    int32_t h = open(flags, jxtest::messageLibrary());
    EXPECT_EQ(exported(h), fixtureLines()) << flags;
  }
  // A buffer that is too small keeps the lines that fitted.
  int32_t h = open(0);
  std::string out(40, '\0');
  uint32_t length = 40;
  EXPECT_EQ(ZUHELP_Export(h, out.data(), &length), 0);
  EXPECT_EQ(out.substr(0, length), "00000100DEServer &01 started\r\n");
}

TEST_F(MessageLibrary, InsertAddsAndReplacesTextsInMemory) {
  int32_t h = open(0);
  // A line still in the file goes to memory; a shorter text later replaces
  // it in place.
  ASSERT_EQ(ZUHELP_Insert(h, 100, 'E', 'I', "a temporary text"), 1);
  // Longer than before, and a line still in the file.
  ASSERT_EQ(ZUHELP_Insert(h, 300, 'D', 'E', "a much longer German text than before"), 1);
  // New numbers and languages go to their places; CR is dropped, LF is "\".
  ASSERT_EQ(ZUHELP_Insert(h, 100, 'A', 'E', "first\r\nsecond"), 1);
  ASSERT_EQ(ZUHELP_Insert(h, 150, 'D', 'E', "new"), 1);
  ASSERT_EQ(ZUHELP_Insert(h, 99999999, 'D', 'E', "last"), 1);
  ASSERT_EQ(ZUHELP_Insert(h, 100, 'E', 'E', "shorter"), 1);

  EXPECT_EQ(msg(h, 100, "", 'E', 'E'), "U00000100 shorter");
  EXPECT_EQ(msg(h, 100, "", 'A', 'A'), "U00000100 first\nsecond");
  EXPECT_EQ(msg(h, 300, ""), "U00000300 a much longer German text than before");
  EXPECT_EQ(msg(h, 150, ""), "U00000150 new");

  std::string want = fixtureLines();
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  replace("00000100DEServer &01 started\r\n",
          "00000100AEfirst\\second\r\n00000100DEServer &01 started\r\n");
  replace("00000100EEServer &01 started (E)", "00000100EEshorter");
  replace("00000200IE", "00000150DEnew\r\n00000200IE");
  replace("00000300DEnur deutsch", "00000300DEa much longer German text than before");
  want += "99999999DElast\r\n";
  EXPECT_EQ(exported(h), want);
}

TEST_F(MessageLibrary, InsertRefusesWhatTheFileCannotHold) {
  int32_t h = open(0);
  EXPECT_EQ(ZUHELP_Insert(h, 100000000, 'D', 'E', "nine digits"), 0);
  EXPECT_EQ(ZUHELP_Insert(h, 7, '\0', 'E', "x"), 0);
  EXPECT_EQ(ZUHELP_Insert(h, 7, 'D', '\n', "x"), 0);
  // A line longer than a pool page.
  EXPECT_EQ(ZUHELP_Insert(h, 7, 'D', 'E', std::string(70000, 'y').c_str()), 0);
  EXPECT_EQ(ZUHELP_Insert(h, 7, 'D', 'E', std::string(60000, 'y').c_str()), 1);
  EXPECT_EQ(msg(h, 7, ""), "U00000007 " + std::string(1024, 'y'));
}

TEST_F(MessageLibrary, DigitCountComesFromTheFirstNumberedLine) {
  // A first line without a number is skipped; a short line is skipped and
  // never runs into the next one; the count is 5 for the whole file.
  int32_t h = open(0,
                   "; comment\n"
                   "12345D\n"
                   "1234567DEtoo wide\n"
                   "12346DEfive digits &01\r\n"
                   "\n"
                   "x2347DEnot a number\n"
                   "23456EEending");
  // 12345 67DEtoo wide: number 12345, language 6, type 7, the only line of 12345.
  EXPECT_EQ(msg(h, 12345, ""), "U00012345 DEtoo wide");
  EXPECT_EQ(msg(h, 12346, "v"), "U00012346 five digits v");
  EXPECT_EQ(msg(h, 2347, ""), "U00002347 ??? \"\"");
  EXPECT_EQ(msg(h, 23456, ""), "U00023456 ending");
  EXPECT_EQ(ZUHELP_Insert(h, 100000, 'D', 'E', "six digits"), 0);
  EXPECT_EQ(ZUHELP_Insert(h, 99999, 'D', 'E', "five digits"), 1);
  EXPECT_EQ(exported(h),
            "1234567DEtoo wide\r\n12346DEfive digits &01\r\n23456EEending\r\n"
            "99999DEfive digits\r\n");
}

TEST_F(MessageLibrary, EmptyFileTakesEightDigitInserts) {
  int32_t h = open(0, "\n");
  EXPECT_EQ(ZUHELP_Insert(h, 42, 'D', 'E', "forty-two"), 1);
  EXPECT_EQ(msg(h, 42, ""), "U00000042 forty-two");
  EXPECT_EQ(exported(h), "00000042DEforty-two\r\n");
}

TEST_F(MessageLibrary, OpenRefusesWhatItCannotRead) {
  EXPECT_EQ(ZUHELP_Open(dir_.file("missing.msl").c_str(), 0), 0);
  EXPECT_EQ(ZUHELP_Open(dir_.path().c_str(), 0), 0);
  EXPECT_EQ(ZUHELP_Open(nullptr, 0), 0);
  std::string longName = dir_.path() + "/" + std::string(128 - dir_.path().size(), 'n');
  ASSERT_EQ(longName.size(), 129u);
  jxtest::writeFile(longName, "00000001DEx\n");
  EXPECT_EQ(ZUHELP_Open(longName.c_str(), 0), 0);
  longName.pop_back();
  longName.pop_back();
  jxtest::writeFile(longName, "00000001DEx\n");
  int32_t h = ZUHELP_Open(longName.c_str(), 0);
  EXPECT_NE(h, 0);
  EXPECT_EQ(ZUHELP_Close(h), 1);
}

}  // namespace
