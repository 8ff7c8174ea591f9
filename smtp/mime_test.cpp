// The MIME pieces one by one: classification across chunks, the Date line
// under forced zones, encoded words, parameters, quoted-printable and base64
// lines, the boundary search and path inserts. The whole messages are checked
// by Python's email package in composition_test.cpp.
#include "smtp/mime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "smtp/smtp_output.h"
#include "smtp/smtp_test_util.h"

namespace {

using Lines = std::vector<std::string>;

Lines splitCrLf(const std::string& text) {
  Lines lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size()) << "text does not end in CR LF";
  return lines;
}

TEST(ClassifierTest, Kinds) {
  const std::string longLine(999, 'a');
  const struct {
    Lines pieces;
    bool text, sevenBit;
  } cases[] = {
      {{"plain\r\nlines\n"}, true, true},
      {{"caf\xe9\n"}, true, false},
      {{std::string("a\0b", 3)}, false, false},
      {{"a\rb"}, false, false},
      {{"ends in CR\r"}, false, false},
      {{"split\r", "\nline"}, true, true},  // a CR LF across two chunks
      {{"split\r", "x"}, false, false},
      {{std::string(998, 'a') + "\r\n"}, true, true},
      {{longLine}, false, false},
      {{std::string(500, 'a'), std::string(499, 'a')}, false, false},  // counted across chunks
      {{std::string(500, 'a'), "\n", std::string(998, 'b')}, true, true},
      {{}, true, true},
  };
  for (const auto& c : cases) {
    smtp::Classifier classifier;
    for (const std::string& piece : c.pieces) classifier.feed(piece);
    classifier.finish();
    const std::string name = c.pieces.empty() ? "" : c.pieces[0].substr(0, 20);
    EXPECT_EQ(classifier.text(), c.text) << name;
    EXPECT_EQ(classifier.sevenBit(), c.sevenBit) << name;
  }
}

// Zones east and west of UTC with half hours, under TZ forced here.
TEST(DateLineTest, Zones) {
  smtptest::ForcedTimeZone zone;
  const struct {
    const char* tz;
    const char* line;
  } cases[] = {
      {"UTC0", "Date: Tue, 5 Mar 2024 14:07:09 +0000"},
      {"XST-2", "Date: Tue, 5 Mar 2024 16:07:09 +0200"},
      {"YST1:30", "Date: Tue, 5 Mar 2024 12:37:09 -0130"},
      {"ZST13", "Date: Tue, 5 Mar 2024 01:07:09 -1300"},
  };
  for (const auto& c : cases) {
    zone.set(c.tz);
    EXPECT_EQ(smtp::dateLine(1709647629), c.line) << c.tz;
  }
}

TEST(HeaderTextTest, PlainOrEncoded) {
  const struct {
    std::string text;
    bool encode;
  } cases[] = {
      {"Plain subject, (with) <specials>", false},
      {"tab\tstays", false},
      {"line\nbreak", true},
      {"caf\xe9", true},
      {"del\x7f", true},
      {"looks =?x?Q?y?= encoded", true},
      {"not =?x encoded", false},
      {std::string(989, 'a'), false},  // "Subject: " + 989 = 998
      {std::string(990, 'a'), true},
  };
  for (const auto& c : cases) {
    std::size_t last = 0;
    const std::string text = smtp::headerText(9, c.text, &last);
    EXPECT_EQ(text != c.text, c.encode) << c.text.substr(0, 30);
    if (!c.encode) continue;
    const Lines lines = splitCrLf("Subject: " + text + "\r\n");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 76u) << i;
      const std::string word = lines[i].substr(i == 0 ? 9 : 1);
      EXPECT_EQ(word.substr(0, 15), "=?iso-8859-1?Q?");
      EXPECT_EQ(word.substr(word.size() - 2), "?=");
      EXPECT_LE(word.size(), 75u);
    }
    EXPECT_EQ(last, lines.back().size());
  }
  std::size_t last = 0;
  EXPECT_EQ(smtp::headerText(9, "a b.c=\xe4?", &last), "=?iso-8859-1?Q?a_b=2Ec=3D=E4=3F?=");
  EXPECT_EQ(smtp::encodedWords("a.b", 9, 76, true, &last), "=?iso-8859-1?Q?a.b?=");
}

TEST(ParameterTest, NamesAndFilenames) {
  const struct {
    std::string name;
    std::string nameParameter;
    std::string filename;
  } cases[] = {
      {"report.txt", " name=report.txt", " filename=report.txt"},
      {"my report.txt", " name=\"my report.txt\"", " filename=\"my report.txt\""},
      {"a\"b", " name=\"a\\\"b\"", " filename*=iso-8859-1''a%22b"},
      {"caf\xe9 50%.txt", " name=\"=?iso-8859-1?Q?caf=E9?=\r\n =?iso-8859-1?Q?_50=25.txt?=\"",
       " filename*=iso-8859-1''caf%E9%2050%25.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smtp::nameParameter(c.name, 45), c.nameParameter);
    EXPECT_EQ(smtp::filenameParameter(c.name, 32), c.filename);
  }
  EXPECT_EQ(smtp::attachmentName("C:\\dir\\sub/x:y.txt"), "y.txt");
  EXPECT_EQ(smtp::attachmentName("plain"), "plain");
}

// Long names in sections: every line within 76, escapes whole, the value
// back in one piece.
TEST(ParameterTest, Sections) {
  for (const std::string& name :
       {std::string(200, 'n') + ".txt", std::string(60, '\xe9') + "x", std::string(70, 'q')}) {
    const std::string text = "Content-Disposition: attachment;" + smtp::filenameParameter(name, 32);
    const Lines lines = splitCrLf(text + "\r\n");
    ASSERT_GT(lines.size(), 1u);
    std::string value;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 76u) << lines[i];
      const std::size_t head = lines[i].find("filename*" + std::to_string(i));
      ASSERT_NE(head, std::string::npos) << lines[i];
      std::string piece = lines[i].substr(lines[i].find('=', head) + 1);
      if (!piece.empty() && piece.back() == ';') piece.pop_back();
      if (piece.size() >= 2 && piece.front() == '"') piece = piece.substr(1, piece.size() - 2);
      value += piece;
    }
    const bool extended = static_cast<unsigned char>(name[0]) >= 0x80;
    std::string expected = extended ? "iso-8859-1''" : name;
    for (char c : extended ? name : std::string()) expected += c == 'x' ? "x" : "%E9";
    EXPECT_EQ(value, expected);
  }
}

TEST(QuotedPrintableTest, Lines) {
  const std::string a75(75, 'a');
  const struct {
    std::string line;
    std::string encoded;
  } cases[] = {
      {"", "\r\n"},
      {"plain", "plain\r\n"},
      {"x=1\t\xe4", "x=3D1\t=E4\r\n"},
      {"trailing ", "trailing =\r\n\r\n"},
      {"tab\t", "tab\t=\r\n\r\n"},
      {a75 + "b", a75 + "b\r\n"},            // the last byte may reach 76
      {a75 + "bc", a75 + "=\r\nbc\r\n"},     // else it breaks before 76
      {a75 + " ", a75 + "=\r\n =\r\n\r\n"},  // a last blank never ends a line
      {std::string(74, 'a') + "\xe4", std::string(74, 'a') + "=\r\n=E4\r\n"},
      {std::string(73, 'a') + "\xe4", std::string(73, 'a') + "=E4\r\n"},
      {"\xe4" + std::string(72, 'a') + ".x", "=E4" + std::string(72, 'a') + "=\r\n.x\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    smtp::quotedPrintableLine(c.line, &out);
    EXPECT_EQ(out, c.encoded) << c.line;
    for (const std::string& line : splitCrLf(out)) EXPECT_LE(line.size(), 76u);
  }
}

TEST(Base64Test, Lines) {
  std::string out;
  smtp::base64Lines(std::string(57, '\0') + "ab", &out);
  EXPECT_EQ(out, std::string(76, 'A') + "\r\nYWI=\r\n");
  out.clear();
  smtp::base64Lines("", &out);
  EXPECT_EQ(out, "");
}

TEST(BoundarySearchTest, Counts) {
  const struct {
    Lines parts;
    bool counted;
    char rarest;
    std::size_t count;
  } cases[] = {
      {{"nothing here\n"}, false, 'A', 0},
      {{"--=jx7=A\n--=jx7=B\n"}, true, 'C', 0},
      {{"--=jx7="}, true, 'A', 0},  // the end right after a find counts as NUL
      {{"x-y-=z=jx7= skipped characters\n"}, true, 'A', 0},
      {{"--=jx7=A", "--=jx7=A\n"}, true, 'B', 0},  // every part begins with a line
      {{"first\n--=jx7=A\n"}, true, 'B', 0},
  };
  for (const auto& c : cases) {
    smtp::BoundarySearch search(smtp::BoundarySearch::kStart);
    for (const std::string& part : c.parts) {
      search.beginPart();
      search.feed(part);
      search.endPart();
    }
    EXPECT_EQ(search.anyCounted(), c.counted) << c.parts[0];
    std::size_t count = 99;
    EXPECT_EQ(search.rarest(&count), c.rarest) << c.parts[0];
    EXPECT_EQ(count, c.count) << c.parts[0];
  }
  // Every alphabet character taken: the lowest count wins, the first among equals.
  std::string all;
  for (char c : smtp::BoundarySearch::kAlphabet) all += "--=jx7=" + std::string(1, c) + "\n";
  smtp::BoundarySearch search(smtp::BoundarySearch::kStart);
  search.feed(all + "--=jx7=A\n--=jx7=C\n");
  std::size_t count = 0;
  EXPECT_EQ(search.rarest(&count), 'B');
  EXPECT_EQ(count, 1u);
}

TEST(PathInsertTest, Shortened) {
  const std::string dirs = "/" + std::string(600, 'd') + "/" + std::string(600, 'e');
  smtp::Inserts inserts;
  inserts.addPath(dirs + "/file.txt").add(2);
  EXPECT_EQ(inserts.text(), "/" + std::string(600, 'd') + ".../file.txt|2|");
  smtp::Inserts alone;
  alone.addPath("/dir/" + std::string(1100, 'f'));
  EXPECT_EQ(alone.text(), std::string(1022, 'f') + "|");
  smtp::Inserts fits;
  fits.addPath("/tmp/x").add("t");
  EXPECT_EQ(fits.text(), "/tmp/x|t|");
}

}  // namespace
