// The text search on its own: the search texts' rules line by line, the
// combination of criteria and files, the files a pattern gives, early ends
// and the failures. The larger table against grep and a Python oracle runs
// end to end (file_event_e2e_test.py).
#include "agent/monitor/text_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/core/context_test_util.h"
#include "tests/support/temp_dir.h"

namespace textsearchtest {

using out::Combination;

bool meets(const std::string& search, const std::vector<std::string>& lines, bool hasNot = false) {
  out::StringCriteria c(hasNot);
  c.setString(tstring(search.c_str()));
  for (const std::string& line : lines) c.scan(line);
  return c.found();
}

struct LineCase {
  const char* search;
  std::vector<std::string> lines;
  bool found;
};

TEST(TextSearchTest, SearchTextRules) {
  const std::vector<LineCase> cases = {
      {"needle", {"a needle here"}, true},
      {"needle", {"a Needle here"}, false},
      {"ab*cd", {"ab cd"}, true},
      {"ab*cd", {"abcd"}, false},       // the second piece right behind the first
      {"ab*cd", {"abcd", "cd"}, true},  // or on a later line
      {"ab*cd", {"cd", "ab"}, false},
      {"*ab**cd*", {"xx ab yy cd"}, true},
      {"a?c", {"xabcx"}, true},  // "*a?c*" against the whole line
      {"a?c", {"xacx"}, false},
      {"a?c*tail", {"abc", "the tail"}, true},  // a '?' piece matches a whole line
      {"a?c*tail", {"xabc tail"}, false},
      {"*", {"no star"}, false},  // no pieces: searched as it is
      {"*", {"a * star"}, true},
      {"**", {"a * star"}, false},
      {"lone", {"lone\rrest"}, true},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(meets(c.search, c.lines), c.found) << c.search;
  }
  out::StringCriteria q;
  q.setString("a?c");
  EXPECT_STREQ(q.getText().c_str(), "*a?c*");
}

class Files : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir.file(name);
    jxtest::writeFile(path, content);
    return path;
  }
  out::StringCriteria criterion(const char* text, bool hasNot = false) {
    out::StringCriteria c(hasNot);
    c.setString(text);
    return c;
  }
  jxtest::AgentContextFixture agent;
  jxtest::TempDir dir;
};

TEST_F(Files, CombinationsOfCriteriaAndFiles) {
  const std::string both = file("both.txt", "alpha\n\nbeta\n");
  const std::string alpha = file("alpha.txt", "alpha only\n");
  const std::string none = file("none.txt", "");
  struct Case {
    const char* name;
    Combination mode;
    std::vector<std::pair<std::string, out::StringCriteria>> entries;
    bool result;
  };
  const std::vector<Case> cases = {
      {"AND: both texts",
       Combination::kAnd,
       {{both, criterion("alpha")}, {both, criterion("beta")}},
       true},
      {"AND: one missing",
       Combination::kAnd,
       {{alpha, criterion("alpha")}, {alpha, criterion("beta")}},
       false},
      {"AND: HAS NOT present", Combination::kAnd, {{both, criterion("beta", true)}}, false},
      {"OR: HAS NOT absent", Combination::kOr, {{alpha, criterion("beta", true)}}, true},
      {"OR: HAS NOT present", Combination::kOr, {{both, criterion("beta", true)}}, false},
      {"AND over files",
       Combination::kAnd,
       {{both, criterion("alpha")}, {alpha, criterion("alpha")}},
       true},
      {"AND over files, one fails",
       Combination::kAnd,
       {{both, criterion("beta")}, {alpha, criterion("beta")}},
       false},
      {"OR over files",
       Combination::kOr,
       {{alpha, criterion("beta")}, {both, criterion("beta")}},
       true},
      {"an empty file under AND", Combination::kAnd, {{none, criterion("x")}}, false},
      {"an empty file with HAS NOT", Combination::kAnd, {{none, criterion("x", true)}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out::FileStringFinder finder(1);
    for (const auto& [path, crit] : c.entries) finder.addElement(crit, tstring(path.c_str()));
    EXPECT_EQ(finder.evaluate(c.mode), c.result);
  }
}

TEST_F(Files, CriteriaAreSharedOnlyWithTheSameKind) {
  const std::string f = file("f.txt", "text\n");
  out::FileStringFinder finder(2);
  finder.addElement(criterion("text"), tstring(f.c_str()));
  finder.addElement(criterion("text", true), tstring(f.c_str()));
  finder.addElement(criterion("text"), tstring(f.c_str()));
  EXPECT_EQ(finder.criteriaCount(), 2u);
  ASSERT_EQ(finder.files().size(), 1u);
  // HAS and HAS NOT of one text: never both under AND, always one under OR.
  EXPECT_FALSE(finder.evaluate(Combination::kAnd));
  EXPECT_TRUE(finder.evaluate(Combination::kOr));
}

TEST_F(Files, PatternsWalkSubdirectoriesNeverLinksAndNeedAFile) {
  ::mkdir(dir.file("sub").c_str(), 0755);
  ::mkdir(dir.file("sub/deeper").c_str(), 0755);
  file("top.LOG", "x\n");
  file("sub/deeper/low.log", "x\n");
  file("sub/other.txt", "x\n");
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("sub/loop.log").c_str()), 0);
  out::FileStringFinder finder(3);
  finder.addElement(criterion("x"), tstring(dir.file("*.log").c_str()));
  std::vector<std::string> names;
  for (const out::SearchElement* e : finder.files()) names.push_back(e->path().c_str());
  EXPECT_EQ(names, (std::vector<std::string>{dir.file("sub/deeper/low.log"),
                                             dir.file("sub/loop.log"), dir.file("top.LOG")}));
  try {
    finder.addElement(criterion("x"), tstring(dir.file("*.none").c_str()));
    FAIL() << "no exception";
  } catch (const jx7::JXException& e) {
    EXPECT_EQ(e.code(), 2001054);
    EXPECT_STREQ(e.text().c_str(), dir.file("*.none").c_str());
  }
  // The link matched: below the pattern's directory the agent follows no
  // link, so it cannot be opened.
  try {
    finder.evaluate(Combination::kAnd);
    FAIL() << "no exception";
  } catch (const jx7::JXException& e) {
    EXPECT_EQ(e.code(), 2001052);
    EXPECT_STREQ(e.text().c_str(), "loop.log|1921 - ELOOP: Symbolic link not followed|");
  }
}

TEST_F(Files, FilesThatCannotBeRead) {
  const std::string fifo = dir.file("fifo.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is refused, never waited on.
  out::FileStringFinder a(4);
  a.addElement(criterion("x"), tstring(fifo.c_str()));
  try {
    a.evaluate(Combination::kAnd);
    FAIL() << "no exception";
  } catch (const jx7::JXException& e) {
    EXPECT_EQ(e.code(), 2001052);
    EXPECT_STREQ(e.text().c_str(), "fifo.txt|5 - EACCES: Permission denied|");
  }
  // A missing plain name: alone it fails to open, beside another the size sort fails.
  const std::string missing = dir.file("missing.txt");
  out::FileStringFinder b(5);
  b.addElement(criterion("x"), tstring(missing.c_str()));
  try {
    b.evaluate(Combination::kAnd);
    FAIL() << "no exception";
  } catch (const jx7::JXException& e) {
    EXPECT_EQ(e.code(), 2001052);
  }
  b.addElement(criterion("x"), tstring(file("here.txt", "x\n").c_str()));
  EXPECT_THROW(b.evaluate(Combination::kAnd), sys::IOException);
}

TEST_F(Files, OrEndsAtTheFirstFileThatMeetsSmallestFirst) {
  // The larger file is never opened (as the test user it could not be: see
  // the end-to-end test).
  const std::string small = file("small.txt", "hit\n");
  const std::string large = file("large.txt", std::string(100000, 'y') + "\n");
  ::chmod(large.c_str(), 0);
  out::FileStringFinder finder(6);
  finder.addElement(criterion("hit"), tstring(dir.file("*.txt").c_str()));
  EXPECT_TRUE(finder.evaluate(Combination::kOr));
  EXPECT_TRUE(agent.logged("U02001063 " + small + "|6|")) << agent.logText();
  EXPECT_FALSE(agent.logged("U02001063 " + large)) << agent.logText();
}

TEST_F(Files, LongLinesAndLinesWithoutEnd) {
  const std::string longLine =
      file("long.txt", std::string(40000, 'a') + "needle" + std::string(40000, 'b') + "\nlast");
  out::FileStringFinder finder(7);
  finder.addElement(criterion("needle"), tstring(longLine.c_str()));
  finder.addElement(criterion("last"), tstring(longLine.c_str()));
  EXPECT_TRUE(finder.evaluate(Combination::kAnd));
}

// Plain texts are searched in blocks: a text across a block's end is found,
// one across a line end is not.
TEST_F(Files, BlocksOfPlainTexts) {
  const std::size_t block = out::FileStringFinder::kBlock;
  const std::string across = file("across.txt", std::string(block - 3, 'x') + "needle\n");
  const std::string split = file("split.txt", "nee\ndle\n");
  const struct {
    std::string path;
    const char* text;
    bool hasNot;
    bool result;
  } cases[] = {
      {across, "needle", false, true}, {across, "needle", true, false},
      {split, "needle", false, false}, {split, "needle", true, true},
      {split, "dle", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.text);
    out::FileStringFinder finder(8);
    finder.addElement(criterion(c.text, c.hasNot), tstring(c.path.c_str()));
    EXPECT_EQ(finder.evaluate(Combination::kAnd), c.result);
  }
}

// A sparse file of 15 TiB is searched in a few reads, not hours: texts
// after the hole are found, and a HAS NOT text is looked for up to the end,
// in blocks (plain texts) and line by line (the others).
TEST_F(Files, HolesOfTerabytesAreNotRead) {
  const std::string path = file("sparse.txt", "first line\n");
  std::string why;
  if (!jxtest::growSparse(path, jxtest::kHugeHole, "a needle after the hole\nlast\n", &why)) {
    GTEST_SKIP() << why;
  }
  const struct {
    const char* text;
    bool hasNot;
    bool result;
  } cases[] = {
      {"needle", false, true},   {"absent", true, true},  {"needle", true, false},
      {"nee*hole", false, true}, {"n?edle", false, true}, {"ab?ent", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    out::FileStringFinder finder(9);
    finder.addElement(criterion(c.text, c.hasNot), tstring(path.c_str()));
    EXPECT_EQ(finder.evaluate(Combination::kAnd), c.result);
  }
}

}  // namespace textsearchtest
