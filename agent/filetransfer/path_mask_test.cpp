#include "agent/filetransfer/path_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace path_mask_test {

using ft::kFsGcos;
using ft::kFsUnix;
using ft::kFsVms;
using ft::kFsWindows;
using ft::kFsZos;

// One target name: the generated name, or the failure's number and inserts.
struct Case {
  const char* sourceMask;
  const char* sourceName;
  const char* destinationMask;
  int sourceType;
  int destinationType;
  const char* expected;  // the name, or the inserts when number != 0
  int number = 0;
};

void run(const Case& c) {
  std::string out = "stale";
  ft::MaskError err;
  const int rc = ft::evaluateMask(c.sourceMask, c.sourceName, c.destinationMask, out, c.sourceType,
                                  c.destinationType, err);
  SCOPED_TRACE(std::string(c.sourceMask) + " " + c.sourceName + " -> " + c.destinationMask);
  if (c.number == 0) {
    ASSERT_EQ(rc, 0) << err.number << " " << err.inserts;
    EXPECT_EQ(out, c.expected);
  } else {
    EXPECT_EQ(rc, -1) << out;
    EXPECT_EQ(err.number, c.number);
    EXPECT_EQ(err.inserts, c.expected);
    EXPECT_EQ(out, "");
  }
}

// Each edge case of the rule twice where it has two forms: as a WINDOWS agent
// sees it, and as this agent (UNIX destination) does.
TEST(PathMask, EdgeCasesInBothForms) {
  const Case cases[] = {
      // The base C:\in\, the subpath sub\, insert 1 = a.
      {R"(C:\in\*.txt)", R"(C:\in\sub\a.txt)", R"(D:\out\&1.bak)", kFsWindows, kFsWindows,
       R"(D:\out\sub\a.bak)"},
      {R"(C:\in\*.txt)", R"(C:\in\sub\a.txt)", "/out/&1.bak", kFsWindows, kFsUnix,
       "/out/sub/a.bak"},
      // "*" writes the wildcard text only: it ends where the last part ends.
      {R"(C:\in\*.txt)", R"(C:\in\sub\a.txt)", R"(D:\out\*)", kFsWindows, kFsWindows,
       R"(D:\out\sub\a)"},
      {R"(C:\in\*.txt)", R"(C:\in\sub\a.txt)", "/out/*", kFsWindows, kFsUnix, "/out/sub/a"},
      {R"(C:\in\*.txt)", R"(C:\in\sub\a.txt)", R"(D:\out\*.txt)", kFsWindows, kFsWindows,
       R"(D:\out\sub\a.txt)"},
      {R"(C:\in\*.txt)", R"(C:\in\sub\a.txt)", "/out/*.txt", kFsWindows, kFsUnix, "/out/sub/a.txt"},
      // A sender writing '/' on a WINDOWS source still splits at its '\'.
      {R"(C:\in\*.txt)", "C:/in/sub/a.txt", "/out/*.txt", kFsWindows, kFsUnix, "/out/sub/a.txt"},
      // A UNIX source compares case-sensitively, a WINDOWS one not (the base too).
      {"/in/*.TXT", "/in/a.txt", "/out/*", kFsUnix, kFsUnix, "/in/*.TXT|/in/a.txt|", 63069},
      {"/IN/*.txt", "/in/a.txt", "/out/*", kFsUnix, kFsUnix, "/IN/*.txt|/in/a.txt|", 63069},
      {R"(C:\in\*.TXT)", R"(c:\IN\a.txt)", R"(D:\out\&1.new)", kFsWindows, kFsWindows,
       R"(D:\out\a.new)"},
      {R"(C:\in\*.TXT)", R"(c:\IN\a.txt)", "/out/&1.new", kFsWindows, kFsUnix, "/out/a.new"},
      {"/in/*.txt", "/in/a.txt", "/out/&1.new", kFsUnix, kFsUnix, "/out/a.new"},
      // '&' with 9 (fewer inserts) or 0 writes nothing; with a letter it stays.
      {"/in/*", "/in/abc", "/out/x&9y", kFsUnix, kFsUnix, "/out/xy"},
      {"/in/*", "/in/abc", "/out/x&0y", kFsUnix, kFsUnix, "/out/xy"},
      {"/in/*", "/in/abc", "/out/&x&1&", kFsUnix, kFsUnix, "/out/&xabc&"},
      {R"(C:\in\*)", R"(C:\in\abc)", R"(D:\out\x&9&0&x)", kFsWindows, kFsWindows, R"(D:\out\x&x)"},
      // Inserts in mask order; '?' in the destination is written as it is.
      {"/in/a?c*", "/in/abcdef", "/out/&2-&1-*?", kFsUnix, kFsUnix, "/out/def-b-bcdef?"},
      {"/in/*?", "/in/xyz", "/out/&1+&2", kFsUnix, kFsUnix, "/out/xy+z"},
      {"/in/??", "/in/x", "/out/*", kFsUnix, kFsUnix, "??|x", 63068},
      // Leftovers in the name or the mask do not fail.
      {"/in/abc", "/in/abcdef", "/out/f", kFsUnix, kFsUnix, "/out/f"},
      {"/in/abc.txt", "/in/abc", "/out/f", kFsUnix, kFsUnix, "/out/f"},
      // The last literal is expected at the very end.
      {"/in/a*b", "/in/axbyz", "/out/*", kFsUnix, kFsUnix, "/in/a*b|/in/axbyz|", 63069},
      // VMS: a bracket destination, a bracket source.
      {"/in/*.txt", "/in/file.txt", "[disk.dir.sub]*.txt", kFsUnix, kFsVms,
       "[disk.dir.sub]file.txt"},
      {"[a.b]*.txt", "[a.b.c]x.txt", "/out/&1.dat", kFsVms, kFsUnix, "/out/c/x.dat"},
      {"[a.b]*.txt", "[a.b.c]x.txt", "[out]&1.dat", kFsVms, kFsVms, "[out.c]x.dat"},
      // GCOS is hierarchical with '/'.
      {"/in/*", "/in/sub/a", "/out/*", kFsGcos, kFsUnix, "/out/sub/a"},
      // A z/OS name is used whole, matched without case.
      {"HLQ.DATA.*", "hlq.data.X1", "/out/&1.txt", kFsZos, kFsUnix, "/out/X1.txt"},
      {"/in/*", "/in/sub/a", "HLQ.&1", kFsUnix, kFsZos, "HLQ.a"},
  };
  for (const Case& c : cases) run(c);
}

// Names chosen by the partner stay below the source base: anything else is
// refused like a mismatch.
TEST(PathMask, ConfinementRefusals) {
  const std::string longPart(256, 'p');
  const std::string fitPart(255, 'p');
  const std::string deep = "/in/" + std::string(300, 'd') + "/" + fitPart;
  const std::string huge = "/in/" + std::string(1024, 'h');
  // Texts the table points into.
  const std::string longName = "/in/" + longPart, longRefused = "/in/*|" + longName + "|";
  const std::string fitName = "/in/" + fitPart, fitOut = "/out/" + fitPart;
  const std::string fitRefused = "/in/*|" + fitName + "|";
  const std::string deepRefused = "/in/" + std::string(300, 'd') + "/*|" + deep + "|";
  const std::string hugeRefused = "/in/*|" + huge.substr(0, 1023) + "|";
  const Case cases[] = {
      {"/in/*", "/in/../etc/passwd", "/out/*", kFsUnix, kFsUnix, "/in/*|/in/../etc/passwd|", 63069},
      {"/in/*", "/in/a/../../etc/passwd", "/out/&1", kFsUnix, kFsUnix,
       "/in/*|/in/a/../../etc/passwd|", 63069},
      {"/in/*", "/other/a", "/out/*", kFsUnix, kFsUnix, "/in/*|/other/a|", 63069},
      {"/in/*", "/in//etc/passwd", "/out/*", kFsUnix, kFsUnix, "/in/*|/in//etc/passwd|", 63069},
      {"/in/*", "/in/", "/out/*", kFsUnix, kFsUnix, "/in/*|/in/|", 63069},
      {"/in/*", "/in/sub/", "/out/*", kFsUnix, kFsUnix, "/in/*|/in/sub/|", 63069},
      {"/in/*", "/in/./a", "/out/*", kFsUnix, kFsUnix, "/in/*|/in/./a|", 63069},
      {R"(C:\in\*)", R"(C:\in\..\x)", "/out/*", kFsWindows, kFsUnix, R"(C:\in\*|C:\in\..\x|)",
       63069},
      {R"(C:\in\*)", "C:/in/sub/../../x", "/out/*", kFsWindows, kFsUnix,
       R"(C:\in\*|C:\in\sub\..\..\x|)", 63069},
      {R"(C:\in\*)", R"(C:\in\D:\x)", "/out/*", kFsWindows, kFsUnix, R"(C:\in\*|C:\in\D:\x|)",
       63069},
      {R"(C:\in\*)", R"(C:\in\\\srv\x)", "/out/*", kFsWindows, kFsUnix, R"(C:\in\*|C:\in\\\srv\x|)",
       63069},
      // "-" in a VMS directory list climbs.
      {"[a]*", "[a.-.b]c", "/out/*", kFsVms, kFsUnix, "/a/*|/a/../b/c|", 63069},
      // A whole-name type has no base, but no ".." either.
      {"*", "A/../../x", "/out/&1", kFsZos, kFsUnix, "*|A/../../x|", 63069},
      // Types outside the table.
      {"/in/*", "/in/a", "/out/*", 10, kFsUnix, "/in/*|/in/a|", 63069},
      {"/in/*", "/in/a", "/out/*", kFsUnix, -1, "/in/*|/in/a|", 63069},
      // One wildcard part fits an insert slot of 255 characters, no more.
      {"/in/*", longName.c_str(), "/out/*", kFsUnix, kFsUnix, longRefused.c_str(), 63069},
      {"/in/*", fitName.c_str(), "/out/&1", kFsUnix, kFsUnix, fitOut.c_str()},
      // A result over 511 characters (a deep subpath, the text written twice).
      {"/in/*", deep.c_str(), "/out/*", kFsUnix, kFsUnix, deepRefused.c_str(), 63069},
      {"/in/*", fitName.c_str(), "/out/**", kFsUnix, kFsUnix, fitRefused.c_str(), 63069},
      // Inputs over 1023 characters are refused, not cut (the inserts are).
      {"/in/*", huge.c_str(), "/out/*", kFsUnix, kFsUnix, hugeRefused.c_str(), 63069},
  };
  for (const Case& c : cases) run(c);

  // A NUL would cut the name where the file system reads it.
  const std::string withNul("/in/a\0/../../x", 14);
  std::string out;
  ft::MaskError err;
  EXPECT_EQ(ft::evaluateMask("/in/*", withNul, "/out/*", out, kFsUnix, kFsUnix, err), -1);
  EXPECT_EQ(err.number, 63069);
}

TEST(PathMask, MatchGivesInsertsAndWildcardText) {
  struct Match {
    const char* mask;
    const char* name;
    bool caseSensitive;
    std::vector<std::string> inserts;
    const char* wildcardText;
  };
  const Match cases[] = {
      {"a?c*", "abcdef", true, {"b", "def"}, "bcdef"},
      {"*?", "xyz", true, {"xy", "z"}, "xyz"},
      {"?*?", "abcd", true, {"a", "bc", "d"}, "abcd"},
      {"**", "abc", true, {"abc", ""}, "abc"},
      {"abc", "abcdef", true, {}, ""},
      {"abc.txt", "abc", true, {}, ""},
      {"abc*", "abc", true, {}, ""},  // trailing wildcards match the empty rest
      {"*.TXT", "a.txt", false, {"a"}, "a"},
      {"*.b*", "x.B.y.b.z", false, {"x", ".y.b.z"}, "x.B.y.b.z"},
      {"*.b*", "x.B.y.b.z", true, {"x.B.y", ".z"}, "x.B.y.b.z"},
  };
  for (const Match& m : cases) {
    SCOPED_TRACE(std::string(m.mask) + " " + m.name);
    std::vector<std::string> inserts;
    std::string text = "stale";
    ft::MaskError err;
    ASSERT_EQ(ft::matchMask(m.mask, m.name, m.caseSensitive, inserts, text, err), 0) << err.inserts;
    EXPECT_EQ(inserts, m.inserts);
    EXPECT_EQ(text, m.wildcardText);
  }

  std::vector<std::string> inserts;
  std::string text;
  ft::MaskError err;
  EXPECT_EQ(ft::matchMask("??", "x", true, inserts, text, err), -1);
  EXPECT_EQ(err.number, 63068);
  EXPECT_EQ(err.inserts, "??|x");
  EXPECT_EQ(ft::matchMask("a*b", "axbyz", true, inserts, text, err), -1);
  EXPECT_EQ(err.number, 63069);
  EXPECT_EQ(err.inserts, "a*b|axbyz|");
  EXPECT_EQ(ft::matchMask("*.TXT", "a.txt", true, inserts, text, err), -1);
  EXPECT_EQ(ft::matchMask("*x*", "abc", false, inserts, text, err), -1);
  EXPECT_EQ(err.inserts, "*x*|abc|");
}

TEST(PathMask, VmsBothWays) {
  EXPECT_EQ(ft::vmsPathToSlashes("[a.-.b]c"), "/a/../b/c");
  EXPECT_EQ(ft::slashesToVmsPath("/a/../b/c"), "[a.-.b]c");
  EXPECT_EQ(ft::slashesToVmsPath("/disk/dir/sub/file.txt"), "[disk.dir.sub]file.txt");
  EXPECT_EQ(ft::vmsPathToSlashes("[disk.dir.sub]file.txt"), "/disk/dir/sub/file.txt");
  // After the directory list '.' and '-' are the name's own.
  EXPECT_EQ(ft::vmsPathToSlashes("DKA0:[x.y]a-b.c;1"), "DKA0:/x/y/a-b.c;1");
  EXPECT_EQ(ft::slashesToVmsPath("/x/y/a..b"), "[x.y]a..b");
  EXPECT_EQ(ft::vmsPathToSlashes("no.brackets-here"), "no.brackets-here");
  EXPECT_EQ(ft::slashesToVmsPath("/file"), "[file");  // a single '/' opens the list
}

TEST(PathMask, FindIgnoreCase) {
  EXPECT_EQ(ft::findIgnoreCase("abcXyZdef", "xyz"), 3u);
  EXPECT_EQ(ft::findIgnoreCase("xy", "xyz"), std::string::npos);
  // Same sum of codes, different letters: the full comparison decides.
  EXPECT_EQ(ft::findIgnoreCase("ADBC", "BC"), 2u);
  EXPECT_EQ(ft::findIgnoreCase("AD", "BC"), std::string::npos);
  EXPECT_EQ(ft::findIgnoreCase("abc", "ABC"), 0u);
}

}  // namespace path_mask_test
