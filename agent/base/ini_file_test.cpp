#include "agent/base/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/base/input_stream.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::TempDir;
using jxtest::writeFile;

std::string str(const tstring& t) { return std::string(t.c_str(), t.length()); }

IniFile loadText(const std::string& text) {
  TempDir dir;
  writeFile(dir.file("agent.ini"), text);
  sys::FileInputStream in;
  in.open(dir.file("agent.ini").c_str());
  IniFile ini(dir.file("agent.ini").c_str());
  ini.load(in);
  in.close();
  return ini;
}

const char kFixture[] =
    "\xEF\xBB\xBF; leading comment\r\n"
    "Top = 1\r\n"
    "# about global\r\n"
    "#  second line\r\n"
    "[ Global ]\r\n"
    "Key = 5\r\n"
    "key=6\r\n"
    "Empty =\r\n"
    "k =v\r\n"
    "; dangling comment\r\n"
    "\r\n"
    "[Trace]\n"
    "Level=12ab\n"
    "Latin = caf\xE9 \xE4\t\n"
    "[Global]\n"
    "Empty = later\n"
    "(Round)\n"
    "x[Square]\n"
    "  [a=b]\n"
    "[noclose\n"
    "\xEF\xBB\xBFmark=kept";

TEST(IniFile, SectionsEntriesAndComments) {
  const IniFile ini = loadText(kFixture);
  std::vector<std::string> names;
  for (const IniSection& s : ini.sections()) names.push_back(str(s.getName()));
  EXPECT_EQ(names, (std::vector<std::string>{"", "Global", "Trace", "Global", "Round"}));

  const IniSection& top = ini.sections().begin().operator*();
  EXPECT_EQ(str(top.getEntry("top").getComment()), "; leading comment");  // mark skipped

  const IniSection& global = ini.getSection("GLOBAL");
  EXPECT_EQ(str(global.getComment()), "# about global\n#  second line");
  EXPECT_EQ(global.getInt("KEY", 0), 5u);  // the first of the duplicate keys
  EXPECT_EQ(str(global.getEntry("k").getValue()), "v");
  EXPECT_TRUE(global.contains("EMPTY"));
  EXPECT_FALSE(global.contains("Level"));
  // A comment before an empty line stays as an entry without key.
  std::vector<std::string> keys;
  for (const IniEntry& e : global.entries())
    keys.push_back(str(e.getKey()) + "|" + str(e.getComment()));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Key|", "key|", "Empty|", "k|", "|; dangling comment"}));

  const IniSection& trace = ini.getSection("trace");
  EXPECT_EQ(trace.getInt("Level", 9), 12u);
  EXPECT_EQ(str(trace.getEntry("Latin").getValue()), "caf\xE9 \xE4");  // high bytes are no blanks

  const IniSection& round = ini.getSection("Round");
  keys.clear();
  for (const IniEntry& e : round.entries())
    keys.push_back(str(e.getKey()) + "=" + str(e.getValue()));
  EXPECT_EQ(keys, (std::vector<std::string>{"=", "[a=b]", "\xEF\xBB\xBFmark=kept"}));

  // Lookups across sections.
  EXPECT_EQ(str(ini.getValue("Empty", "default")), "later");  // falls through to the second Global
  EXPECT_EQ(str(ini.getValue("top", "default")), "1");        // the unnamed section counts
  EXPECT_EQ(str(ini.getValue("none", "default")), "default");
  EXPECT_EQ(str(ini.findEntry("LEVEL").getValue()), "12ab");
  EXPECT_TRUE(ini.findEntry("none").getKey().empty());

  const IniSection& missing = ini.getSection("none");
  EXPECT_TRUE(missing.getName().empty());
  EXPECT_TRUE(missing.entries().empty());
  EXPECT_EQ(missing.getInt("Key", 42), 42u);
}

TEST(IniFile, HeaderForms) {
  const IniFile ini =
      loadText("[  Trace  ]\n a=1\n( Round )\nb=2\nx[Square]\n(a]b[c)\n[one](two)\n");
  std::vector<std::string> names;
  for (const IniSection& s : ini.sections()) names.push_back(str(s.getName()));
  // "x[Square]" is an entry; "(a]b[c)" a header by its round brackets, since its
  // square ones are no pair; "[one](two)" takes its name from the square ones.
  EXPECT_EQ(names, (std::vector<std::string>{"Trace", "Round", "a]b[c", "one"}));
  EXPECT_EQ(ini.getSection("round").entries().size(), 2u);
}

TEST(IniFile, LoadReplacesAndSetPropertyAdds) {
  TempDir dir;
  writeFile(dir.file("a.ini"), "[A]\nx=1\n");
  sys::FileInputStream in;
  in.open(dir.file("a.ini").c_str());
  IniFile ini;
  ini.load(in);
  ini.load(in);  // again from the start, replacing
  in.close();
  EXPECT_EQ(ini.sections().size(), 1u);
  ASSERT_NE(ini.findSection("a"), nullptr);
  ini.findSection("a")->setProperty("y", "2");
  EXPECT_EQ(ini.getSection("A").getInt("Y", 0), 2u);
  EXPECT_EQ(ini.findSection("b"), nullptr);

  const IniFile empty = loadText("");
  EXPECT_TRUE(empty.sections().empty());
  const IniFile commentsOnly = loadText("; a\n# b\n");
  EXPECT_TRUE(commentsOnly.sections().empty());
}

TEST(IniFile, ChangesInMemory) {
  IniFile ini = loadText("[A]\n; note\nx=1\n[B]\nx=2\ny=3\n");
  ASSERT_EQ(ini.findSectionWithKey("X"), ini.findSection("a"));
  EXPECT_EQ(ini.findSectionWithKey("y"), ini.findSection("B"));
  EXPECT_EQ(ini.findSectionWithKey("z"), nullptr);
  ini.findSection("b")->findEntryToChange("Y")->setValue("4");
  EXPECT_EQ(str(ini.getSection("B").getEntry("y").getValue()), "4");
  EXPECT_EQ(ini.findSection("b")->findEntryToChange("z"), nullptr);

  ini.findSection("a")->clear();
  EXPECT_TRUE(ini.getSection("A").entries().empty());
  EXPECT_EQ(str(ini.findEntry("x").getValue()), "2");  // A's line is gone

  IniSection& added = ini.appendSection("New");
  added.setProperty("k", "v");
  std::vector<std::string> names;
  for (const IniSection& s : ini.sections()) names.push_back(str(s.getName()));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "New"}));
  EXPECT_EQ(str(ini.getSection("NEW").getEntry("K").getValue()), "v");
}

TEST(IniFile, Numbers) {
  struct Case {
    const char* value;
    std::uint32_t number;
  } cases[] = {{"12ab", 12},      {"-5", 0},  {"+5", 0}, {"", 77},
               {"4294967297", 1}, {"007", 7}, {"x7", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(IniEntry("k", c.value).getInt(77), c.number) << c.value;
  }
}

TEST(IniFile, SwitchWords) {
  struct Case {
    tstring value;
    int result;  // 1 true, 0 false, -1 the default
  } cases[] = {
      {"1", 1},           {"y", 1},     {"J", 1},   {"0", 0},
      {"n", 0},           {"N", 0},     {"x", -1},  {" 1", 1},
      {"y ", 1},          {"", -1},     {"2", -1},  {"yes", 1},
      {" Ja ", 1},        {"NEIN", 0},  {"no", 0},  {"nO  ", 0},
      {"yes please", -1}, {"true", 1},  {"On", 1},  {"OFF", 0},
      {"false", 0},       {"\tyes", 1}, {"ye", -1}, {tstring("YES\0", 4), 1},
  };
  for (const Case& c : cases) {
    for (bool def : {false, true}) {
      const bool expected = c.result == -1 ? def : c.result == 1;
      EXPECT_EQ(c.value.toBoolean(def), expected) << "\"" << str(c.value) << "\"";
    }
  }
}

// Every value is taken once as it is read: a trailing "; comment" and the
// double quotes around it are none of it; a ';' inside the quotes stays.
TEST(IniFile, ValuesAreTakenAsTheyAreRead) {
  const IniFile ini = loadText(
      "[A]\nq=\"12\"\nc=12 ; twelve\nboth=\"5\" ; c\nsemi=\"a;b\" ; c\nonly=; none\n"
      "empty=\"\"\nname=H8CASE ; me\nword=no ; later\nhash=5 # c\n");
  const IniSection& a = ini.getSection("A");
  const struct {
    const char* key;
    const char* value;
  } cases[] = {{"q", "12"},   {"c", "12"},        {"both", "5"},  {"semi", "a;b"},  {"only", ""},
               {"empty", ""}, {"name", "H8CASE"}, {"word", "no"}, {"hash", "5 # c"}};
  for (const auto& c : cases) EXPECT_EQ(str(a.getEntry(c.key).getValue()), c.value) << c.key;
  EXPECT_EQ(a.getInt("both", 0), 5u);
  EXPECT_EQ(a.getInt("only", 77), 77u);  // nothing but a comment: empty, the default
  EXPECT_FALSE(a.getEntry("word").getValue().toBoolean(true));
}

TEST(IniFile, StripKeepsHighBytes) {
  tstring t(" \t\x01x\xE4\x80 \r\n");
  t.stripLeft();
  t.stripRight();
  EXPECT_EQ(str(t), "x\xE4\x80");
  tstring blank(" \t ");
  blank.stripRight();
  EXPECT_TRUE(blank.empty());
}

}  // namespace
