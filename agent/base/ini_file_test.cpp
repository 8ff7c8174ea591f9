#include "agent/base/ini_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/base/input_stream.h"
#include "platform/profile.h"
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

// The ini file read once (IniFile) and read anew at each call
// (platform::getProfileString and getProfileKeys): one reading of every file.
// Each text is asked for every section and key it names, in other cases too,
// and for some it does not; both readers must answer alike.
void expectReadAlike(const std::string& text) {
  SCOPED_TRACE(::testing::PrintToString(text));
  jxtest::TempDir dir;
  const std::string path = dir.file("agent.ini");
  jxtest::writeFile(path, text);
  sys::FileInputStream in;
  in.open(path.c_str());
  IniFile ini(path.c_str());
  ini.load(in);
  in.close();
  // Names to ask for: every section and key of either reading, upper-cased,
  // and names no file here holds.
  std::vector<std::string> sections = {"", "GLOBAL", "TCP/IP", "none"};
  std::vector<std::string> keys = {"parent_pid", "port", "k", "none"};
  for (const IniSection& section : ini.sections()) {
    sections.push_back(str(section.getName()));
    for (const IniEntry& entry : section.entries()) keys.push_back(str(entry.getKey()));
  }
  for (const platform::ProfileLine& line : platform::parseProfileLines(text)) {
    std::vector<std::string>& names =
        line.kind == platform::ProfileLine::kSection ? sections : keys;
    names.emplace_back(line.name);
    std::string upper(line.name);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    names.push_back(upper);
  }
  for (std::vector<std::string>* names : {&sections, &keys}) {
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
  }
  constexpr char kMissing[] = "\n<missing>";
  for (const std::string& section : sections) {
    const IniSection& held = ini.getSection(section.c_str());
    std::vector<std::string> heldKeys;
    for (const IniEntry& entry : held.entries()) {
      if (entry.getKey().length() > 0) heldKeys.push_back(str(entry.getKey()));
    }
    std::vector<std::string> readKeys;
    for (const std::string& key : platform::getProfileKeys(path, section)) {
      if (!key.empty()) readKeys.push_back(key);
    }
    EXPECT_EQ(heldKeys, readKeys) << "[" << section << "]";
    for (const std::string& key : keys) {
      if (key.empty()) continue;
      const std::string once = held.contains(key.c_str())
                                   ? str(held.getEntry(key.c_str()).getValue())
                                   : std::string(kMissing);
      EXPECT_EQ(once, platform::getProfileString(path, section, key, kMissing))
          << "[" << section << "] " << key;
    }
  }
  // The same flaws, the lines the start names.
  const std::vector<platform::ProfileFlaw> flaws = platform::getProfileFlaws(path);
  ASSERT_EQ(ini.flaws().size(), flaws.size());
  for (std::size_t i = 0; i < flaws.size(); ++i) {
    EXPECT_EQ(ini.flaws()[i].line, flaws[i].line);
    EXPECT_EQ(ini.flaws()[i].what, flaws[i].what);
  }
}

TEST(IniFile, ReadsEveryFileAsTheProfileFunctionsDo) {
  const std::string nul("\0", 1);
  const std::string texts[] = {
      "\xEF\xBB\xBF[GLOBAL]\r\nparent_pid=5\r\n",
      "\xEF\xBB\xBFparent_pid=5\n[GLOBAL]\nparent_pid=6\n",
      "(GLOBAL)\nparent_pid=5\n",
      "[GLOBAL]\nport=1\n[TCP/IP\nport=2300\n",
      "[GLOBAL]\npa" + nul + "rent_pid=5\nparent_pid" + nul + "=6\nparent_pid=7\n",
      "[GLOBAL]\n" + nul + "\nk=" + nul + "1\nk=2\n",
      "[GLOBAL]\nk=1\n[global]\nk=2\nj=3\n[GLOBAL]\nK=4\nk=5\n",
      "[A]\r\nk = 1 \r\n\r\n[B]\rk=2\r\nk=3",
      "k=before\n[]\nk=empty name\n[ GLOBAL ]\n\tk\t=\t\"quoted ; value\" ; comment\n",
      "[GLOBAL]\n  [a=b]\nx[Square]\n(a]b[c)\nk=in round\n[one](two)\nk=1\n",
      "[GLOBAL]\n\x01k\x02=\x03v\x1f\n\x7fk=v\nk\xE4=\xE4\n",
      "; comment\n# comment\n[GLOBAL]\n;k=commented\nk=\n",
      "[GLOBAL] ; the first\nk=1\n[TCP/IP]]\nport=2\n[[X]\nk=3\n",
      "[GLOBAL]\nk=1\n\xEF\xBB\xBF[TCP/IP]\nport=2\n",
      "=5\n[GLOBAL]\n=6\nk==7\n",
      "",
      "\xEF\xBB\xBF",
      "[GLOBAL]",
      "[GLOBAL]\nk=1\r\r\nk=2\n",
  };
  for (const std::string& text : texts) expectReadAlike(text);
  // Random files of the pieces these are made of (a fixed sequence: the same
  // files every run).
  const char* const pieces[] = {"[GLOBAL]", "(GLOBAL)",   "[TCP/IP", "[tcp/ip]", "k=1",
                                "K = 2",    "port=3 ; c", "\"k\"=4", "k",        "=",
                                "[",        "]",          "(",       ")",        ";x",
                                "#",        " ",          "\t",      "\r",       "\xEF\xBB\xBF",
                                "\xE4",     "[a=b]",      "x[y]"};
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int file = 0; file < 200; ++file) {
    std::string text;
    for (std::uint32_t line = next(8); line > 0; --line) {
      for (std::uint32_t piece = 1 + next(3); piece > 0; --piece) {
        text += next(40) == 0 ? nul : pieces[next(std::size(pieces))];
      }
      text += next(4) == 0 ? "\r\n" : "\n";
    }
    expectReadAlike(text);
  }
}

// What the two readers read alike: a byte-order mark is no part of the first
// header; round brackets make a header; a header without its ']' is none (the
// lines after it stay in the section before); a line with a NUL is not read.
// Each line not taken as it looks is one flaw, which the start names.
TEST(IniFile, FlawedLinesAreReadOneWayAndNamed) {
  const std::string nul("\0", 1);
  const IniFile ini = loadText(
      "\xEF\xBB\xBF[GLOBAL]\nparent_pid=5\n(TRACE)\ntcp/ip=1\n[TCP/IP\n"
      "port=2300\nk" +
      nul + "ey=1\n[a=b]\n");
  EXPECT_EQ(ini.getSection("GLOBAL").getInt("parent_pid", 0), 5u);
  EXPECT_EQ(ini.getSection("TRACE").getInt("tcp/ip", 0), 1u);
  EXPECT_EQ(ini.getSection("TRACE").getInt("port", 0), 2300u);
  EXPECT_FALSE(ini.getSection("TRACE").contains("key"));
  EXPECT_TRUE(ini.getSection("TCP/IP").getName().empty());
  std::vector<std::string> flaws;
  for (const platform::ProfileFlaw& f : ini.flaws()) {
    flaws.push_back(std::to_string(f.line) + " " + f.text + " " + f.what);
  }
  EXPECT_EQ(flaws, (std::vector<std::string>{
                       "3 (TRACE) is read as the section header [TRACE]",
                       "5 [TCP/IP is no section header (its closing bracket is missing, or it "
                       "holds '='): the lines after it belong to [TRACE]",
                       "7  holds a NUL byte and is not read",
                       "8 [a=... is no section header (its closing bracket is missing, or it "
                       "holds '='): the lines after it belong to [TRACE]"}));
}

}  // namespace
