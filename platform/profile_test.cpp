#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::getProfileBool;
using platform::getProfileInt;
using platform::getProfileString;

const char kProfile[] =
    "; the agent's settings\r\n"
    "top=before any section\r\n"
    "[GLOBAL]\r\n"
    "  CheckTimer = 2500  \r\n"
    "name=\"quoted value\"\r\n"
    "empty=\r\n"
    "logon=Ja\r\n"
    "off=no\r\n"
    "negative=-17x\r\n"
    "hex=0x10\r\n"
    "# a comment = not an entry\r\n"
    "eq=a=b\r\n"
    "[tcp/ip]\r\n"
    "port=2300\r\n"
    "[GLOBAL]\r\n"
    "CheckTimer=9999\r\n"
    "later=only here\r\n";

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { jxtest::writeFile(file_, kProfile); }
  std::string text() { return jxtest::readFile(file_); }

  jxtest::TempDir dir_;
  std::string file_ = dir_.file("agent.ini");
};

TEST_F(ProfileTest, Reads) {
  const struct {
    const char* section;
    const char* key;
    const char* value;  // "<default>" when the default comes back
  } cases[] = {
      {"GLOBAL", "CheckTimer", "2500"},
      {"global", "checktimer", "2500"},
      {"GLOBAL", "name", "quoted value"},
      {"GLOBAL", "empty", ""},
      {"GLOBAL", "eq", "a=b"},
      {"TCP/IP", "PORT", "2300"},
      {"GLOBAL", "later", "<default>"},
      {"GLOBAL", "# a comment", "<default>"},
      {"GLOBAL", "top", "<default>"},
      {"NOSUCH", "port", "<default>"},
      {"GLOBAL", "missing", "<default>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getProfileString(file_, c.section, c.key, "<default>"), c.value) << c.key;
  }
  EXPECT_EQ(getProfileInt(file_, "GLOBAL", "CheckTimer", 1000), 2500);
  EXPECT_EQ(getProfileInt(file_, "GLOBAL", "negative", 1), -17);
  EXPECT_EQ(getProfileInt(file_, "GLOBAL", "hex", 1), 0);
  EXPECT_EQ(getProfileInt(file_, "GLOBAL", "empty", 1), 0);
  EXPECT_EQ(getProfileInt(file_, "GLOBAL", "missing", 1000), 1000);
  EXPECT_TRUE(getProfileBool(file_, "GLOBAL", "logon", false));
  EXPECT_FALSE(getProfileBool(file_, "GLOBAL", "off", true));
  EXPECT_FALSE(getProfileBool(file_, "GLOBAL", "empty", true));
  EXPECT_TRUE(getProfileBool(file_, "GLOBAL", "missing", true));
  EXPECT_EQ(platform::getProfileKeys(file_, "global"),
            (std::vector<std::string>{"CheckTimer", "name", "empty", "logon", "off", "negative",
                                      "hex", "eq"}));
  EXPECT_TRUE(platform::getProfileKeys(file_, "none").empty());
  EXPECT_EQ(getProfileString(dir_.file("missing.ini"), "GLOBAL", "x", "d"), "d");
}

TEST(ProfileValues, SwitchWordsAndLeadingNumbers) {
  struct Switch {
    const char* text;
    int value;  // 1 on, 0 off, -1 refused
  } switches[] = {
      {"1", 1},    {"0", 0},      {"y", 1},       {"N", 0},     {"yes", 1},   {"No", 0},
      {"ON", 1},   {"off", 0},    {"True", 1},    {"false", 0}, {"j", 1},     {"Ja", 1},
      {"nein", 0}, {" yes\t", 1}, {"", -1},       {"2", -1},    {"yes!", -1}, {"o", -1},
      {"t", -1},   {"1 0", -1},   {"enable", -1}, {"nope", -1},
  };
  for (const Switch& c : switches) {
    bool value = c.value != 1;  // untouched when refused
    const bool read = platform::parseSwitch(c.text, value);
    EXPECT_EQ(read, c.value != -1) << '"' << c.text << '"';
    if (read) {
      EXPECT_EQ(value, c.value == 1) << c.text;
    }
  }
  // The leading number, and whether the text was read whole.
  struct Number {
    const char* text;
    bool digits;
    long long value;
    const char* rest;
  } numbers[] = {
      {"70000", true, 70000, ""},
      {"22x", true, 22, "x"},
      {" 22 ", true, 22, " "},
      {"0", true, 0, ""},
      {"-1", true, -1, ""},
      {"+5", true, 5, ""},
      {"0x10", true, 0, "x10"},
      {"12ab", true, 12, "ab"},
      {"5 # c", true, 5, " # c"},
      {"10MB", true, 10, "MB"},
      {"", false, 0, ""},
      {"abc", false, 0, "abc"},
      {"-", false, 0, "-"},
      {"9223372036854775807", true, LLONG_MAX, ""},
      {"9223372036854775808", true, LLONG_MAX, ""},  // the largest, not wrapped
      {"-9223372036854775808", true, LLONG_MIN, ""},
      {"-99999999999999999999", true, LLONG_MIN, ""},
      {"007", true, 7, ""},
  };
  for (const Number& c : numbers) {
    const platform::LeadingNumber n = platform::leadingNumber(c.text);
    EXPECT_EQ(n.digits, c.digits) << c.text;
    EXPECT_EQ(n.value, c.value) << c.text;
    EXPECT_EQ(n.rest, c.rest) << c.text;
    EXPECT_EQ(n.whole(),
              c.digits && std::string_view(c.rest).find_first_not_of(' ') == std::string_view::npos)
        << c.text;
  }
}

// A setting's value as the readers take it before they read its number or word.
TEST(ProfileValues, SettingValuesLoseTheirCommentAndQuotes) {
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {"5", "5"},
      {" 5 ", "5"},
      {"\"5\"", "5"},
      {"5 ; five", "5"},
      {"5;", "5;"},        // no blank before it: part of the value
      {"a;b ; c", "a;b"},  // a list separated by ';', then a comment
      {"5\t; five", "5"},
      {"\" -3 \" ; minus three", "-3"},
      {"\"5 ; five\"", "5 ; five"},  // inside the quotes it is no comment
      {"\"a\" ; \"b\"", "a"},
      {"\"\"", ""},
      {"; only a comment", ""},
      {"\"open", "\"open"},
      {"5 # five", "5 # five"},
      {"(60,3) ; an hour", "(60,3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::settingValue(c.text), c.value) << c.text;
}

// Every reader takes a value once, as the agent's ini reader does: its
// number or word without a trailing comment and the quotes around it.
TEST_F(ProfileTest, ValuesAreTakenWithoutCommentAndQuotes) {
  jxtest::writeFile(file_,
                    "[GLOBAL]\nsize=\"5\" ; c\ndumps=on ; dumps wanted\nname=\"H8CASE\"\n"
                    "named=H8CASE ; me\nsemi=\"a;b\" ; two\nodd=\"open ; c\nword=true ; yes\n");
  EXPECT_EQ(getProfileInt(file_, "GLOBAL", "size", 1), 5);
  EXPECT_TRUE(getProfileBool(file_, "GLOBAL", "dumps", false));
  EXPECT_TRUE(getProfileBool(file_, "GLOBAL", "word", false));
  EXPECT_EQ(getProfileString(file_, "GLOBAL", "name", ""), "H8CASE");
  EXPECT_EQ(getProfileString(file_, "GLOBAL", "named", ""), "H8CASE");
  EXPECT_EQ(getProfileString(file_, "GLOBAL", "semi", ""), "a;b");
  EXPECT_EQ(getProfileString(file_, "GLOBAL", "odd", ""), "\"open ; c");  // never closed
}

// A flaw's text is what a warning quotes: the line's look up to its first
// '=', never a value, and nothing of a line that is not read, whatever
// control bytes stand around or inside it.
TEST(ProfileFlaws, NoValueAndNoUnreadLineIsQuoted) {
  const std::string nul("\0", 1);
  struct Case {
    std::string line;
    std::string text;  // the flaw's text; the value Secret1 never
  };
  const Case cases[] = {
      {"password=Secret1" + nul, ""},
      {"\x1fpassword=Secret1" + nul + "\x01", ""},
      {nul + "request_key=Secret1", ""},
      {"Secret1" + nul, ""},
      {"[password=Secret1", "[password=..."},
      {"[\x01request_key\x1f = Secret1]", "[?request_key? =..."},
      {"(GLOBAL) = Secret1", "(GLOBAL) =..."},
      {"(GLOBAL)", "(GLOBAL)"},
      {"[GLOBAL", "[GLOBAL"},
  };
  for (const Case& c : cases) {
    const std::string text = "[GLOBAL]\nport=1\n" + c.line + "\nname=x\n";
    const std::vector<platform::ProfileFlaw> flaws =
        platform::profileFlaws(platform::parseProfileLines(text));
    ASSERT_EQ(flaws.size(), 1u) << c.line;
    EXPECT_EQ(flaws[0].line, 3u) << c.line;
    EXPECT_EQ(flaws[0].text, c.text) << c.line;
    EXPECT_EQ(flaws[0].what.find("Secret1"), std::string::npos) << c.line;
  }
}

TEST_F(ProfileTest, SwitchesReadTheWordsFirstAndOtherTextsByTheirFirstCharacter) {
  jxtest::writeFile(file_,
                    "[GLOBAL]\non=on\ntrue=TRUE\nfalse=false\nyep=Yep\nother=maybe\nj=j\nzero=0\n");
  const struct {
    const char* key;
    bool value;
  } cases[] = {{"on", true},     {"true", true}, {"false", false}, {"yep", true},
               {"other", false}, {"j", true},    {"zero", false}};
  for (const auto& c : cases) {
    for (bool fallback : {false, true}) {
      EXPECT_EQ(getProfileBool(file_, "GLOBAL", c.key, fallback), c.value) << c.key;
    }
  }
}

TEST_F(ProfileTest, OnlyRegularFilesAreReadAndNeverWaitedOn) {
  // A FIFO nobody writes would hold an open for reading for ever; a device
  // never ends.
  const std::string fifo = dir_.file("desktop.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(getProfileString(fifo, "GLOBAL", "logon", "none"), "none");
  EXPECT_EQ(getProfileString("/dev/zero", "GLOBAL", "logon", "none"), "none");
  // A link at the name of a profile a directory holds reads as missing.
  const std::string link = dir_.file("linked.ini");
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  EXPECT_EQ(getProfileString(link, "GLOBAL", "logon", "none"), "Ja");
  EXPECT_EQ(getProfileString(link, "GLOBAL", "logon", "none", platform::Links::kNoFollow), "none");
}

// A profile of someone else's (desktop.ini) is read up to a size no real one
// reaches: beyond it the file holds no entries, however its lines run.
TEST_F(ProfileTest, AProfileBeyondItsSizeHoldsNoEntries) {
  const std::string head = "[.ShellClassInfo]\r\nCLSID=bin\r\n";
  const struct {
    const char* name;
    std::size_t size;  // line ends after the head, up to this size
    bool read;
  } cases[] = {{"small", head.size(), true},
               {"at the size", 4096, true},
               {"one byte more", 4097, false},
               {"sixteen mebibytes of line ends", 16 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("desktop.ini");
    jxtest::writeFile(path, head + std::string(c.size - head.size(), '\n'));
    bool tooLarge = false;
    EXPECT_EQ(getProfileString(path, ".ShellClassInfo", "CLSID", "none", platform::Links::kNoFollow,
                               4096, &tooLarge),
              c.read ? "bin" : "none");
    EXPECT_EQ(tooLarge, !c.read);
  }
}

TEST_F(ProfileTest, SetAndDeleteKeepEverythingElse) {
  ASSERT_EQ(platform::setProfileString(file_, "global", "checktimer", "3000"), 0);
  ASSERT_EQ(platform::setProfileString(file_, "TCP/IP", "bindaddr", "::1"), 0);
  ASSERT_EQ(platform::setProfileString(file_, "CP_LIST", "cp1", "host:2217"), 0);
  ASSERT_EQ(platform::deleteProfileKey(file_, "GLOBAL", "off"), 0);
  ASSERT_EQ(platform::deleteProfileKey(file_, "GLOBAL", "missing"), 0);
  EXPECT_EQ(text(),
            "; the agent's settings\r\n"
            "top=before any section\r\n"
            "[GLOBAL]\r\n"
            "checktimer=3000\r\n"
            "name=\"quoted value\"\r\n"
            "empty=\r\n"
            "logon=Ja\r\n"
            "negative=-17x\r\n"
            "hex=0x10\r\n"
            "# a comment = not an entry\r\n"
            "eq=a=b\r\n"
            "[tcp/ip]\r\n"
            "port=2300\r\n"
            "bindaddr=::1\r\n"
            "[GLOBAL]\r\n"
            "CheckTimer=9999\r\n"
            "later=only here\r\n"
            "[CP_LIST]\r\n"
            "cp1=host:2217\r\n");
  EXPECT_EQ(getProfileInt(file_, "GLOBAL", "CheckTimer", 0), 3000);
}

TEST_F(ProfileTest, EditsWithoutLineEndsAndEmptySections) {
  const struct {
    const char* before;
    const char* section;
    const char* key;
    const char* value;  // null: delete
    const char* after;
  } cases[] = {
      {"", "A", "k", "v", "[A]\nk=v\n"},
      {"[A]", "A", "k", "v", "[A]\nk=v\n"},
      {"[A]\nx=1", "a", "k", "v", "[A]\nx=1\nk=v\n"},
      {"[A]\n; note\n\n[B]\n", "A", "k", "v", "[A]\nk=v\n; note\n\n[B]\n"},
      {"[A]\nx=1\n; trailing\n[B]\n", "A", "k", "v", "[A]\nx=1\nk=v\n; trailing\n[B]\n"},
      {"[A]\nk=1\nk=2\n", "A", "K", nullptr, "[A]\nk=2\n"},
      {"[A]\nk=1", "A", "k", nullptr, "[A]\n"},
      {"x\n", "B", "k", nullptr, "x\n"},
  };
  for (const auto& c : cases) {
    const std::string value = c.value != nullptr ? c.value : "";
    EXPECT_EQ(platform::editProfileText(c.before, c.section, c.key,
                                        c.value != nullptr ? &value : nullptr),
              c.after)
        << c.before;
  }
}

TEST_F(ProfileTest, RefusedTextsLeaveTheFileAlone) {
  const struct {
    const char* section;
    std::string key;
    std::string value;
  } cases[] = {
      {"GLOBAL", "a=b", "1"},
      {"GLOBAL", "[x", "1"},
      {"GLOBAL", "x]", "1"},
      {"GLOBAL", "a\nb", "1"},
      {"GLOBAL", "", "1"},
      {"GLOBAL", "k", "one\r\ntwo"},
      {"GLOBAL", "k", "a\nb"},
      {"GLOBAL", std::string("k\0x", 3), "1"},
      {"GLOBAL", "k", std::string("a\0b", 3)},
      {"GL]OBAL", "k", "1"},
      {"GLOBAL\n[X", "k", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::setProfileString(file_, c.section, c.key, c.value),
              platform::ERROR_INVALID_PARAMETER)
        << c.key;
  }
  EXPECT_EQ(platform::deleteProfileKey(file_, "GLOBAL", "a=b"), platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(text(), kProfile);
  // A value may hold '='.
  EXPECT_EQ(platform::setProfileString(file_, "GLOBAL", "k", "a=b"), 0);
  EXPECT_EQ(getProfileString(file_, "GLOBAL", "k", ""), "a=b");
}

TEST_F(ProfileTest, NewFileIsPrivate) {
  const std::string file = dir_.file("new.ini");
  ASSERT_EQ(platform::setProfileString(file, "CP_LIST", "cp", "h:1"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(jxtest::readFile(file), "[CP_LIST]\ncp=h:1\n");
}

// A reader meanwhile sees the old file or the new one: the key behind a long
// section is always there with one of the two values.
TEST_F(ProfileTest, ConcurrentReaderNeverSeesHalfAFile) {
  std::string big = "[FILLER]\n";
  for (int i = 0; i < 2000; ++i) big += "k" + std::to_string(i) + "=" + std::string(40, 'x') + "\n";
  big += "[LAST]\nvalue=first\n";
  jxtest::writeFile(file_, big);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string v = getProfileString(file_, "LAST", "value", "<missing>");
      if (v != "first" && v != "second") ++bad;
    }
  });
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(platform::setProfileString(file_, "LAST", "value", i % 2 ? "first" : "second"), 0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
