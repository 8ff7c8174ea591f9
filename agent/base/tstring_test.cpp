#include "agent/base/tstring.h"

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/string_tokenizer.h"

namespace {

std::string str(const tstring& t) { return std::string(t.c_str(), t.length()); }
tstring ts(const std::string& s) { return tstring(s.data(), s.size()); }
std::int64_t pos(std::size_t p) {
  return p == std::string::npos ? -1 : static_cast<std::int64_t>(p);
}

// Random texts over a small alphabet, so that searches hit often; NULs and
// blanks included because several operations treat them specially.
class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  char letter() { return "abAB \0x"[below(7)]; }
  std::string text(std::size_t maxLength) {
    std::string s(below(maxLength + 1), ' ');
    for (char& c : s) c = letter();
    return s;
  }

 private:
  std::mt19937 rng_;
};

TEST(TstringDifferential, SearchesCompareAndSubstringsAgreeWithStdString) {
  Random r(1234);
  for (int round = 0; round < 4000; ++round) {
    std::string s = r.text(40), n = r.text(3);
    tstring t = ts(s), tn = ts(n);
    std::size_t start = r.below(s.size() + 3);
    char c = r.letter();
    SCOPED_TRACE(testing::Message() << "s=" << testing::PrintToString(s)
                                    << " n=" << testing::PrintToString(n) << " start=" << start);

    EXPECT_EQ(t.find(c, start), pos(s.find(c, start)));
    // Deviation: an empty needle is never found.
    EXPECT_EQ(t.find(tn, start), n.empty() ? -1 : pos(s.find(n, start)));
    // Deviation: rfind of NUL finds the terminator.
    EXPECT_EQ(t.rfind(c), c == '\0' ? static_cast<std::int64_t>(s.size()) : pos(s.rfind(c)));
    // Deviation: a start past the end gives -1 instead of searching from the end.
    EXPECT_EQ(t.rfind(tn, start), start > s.size() ? -1 : pos(s.rfind(n, start)));

    int expected = s.compare(n);
    EXPECT_EQ(t.compare(tn), expected < 0 ? -1 : expected > 0 ? 1 : 0);

    std::size_t begin = r.below(s.size() + 2), end = r.below(s.size() + 2);
    if (begin > s.size() || end > s.size() || end < begin) {
      // Deviation: std::string clamps, tstring throws.
      EXPECT_THROW(t.substring(begin, end), OutOfBoundsException);
    } else {
      EXPECT_EQ(str(t.substring(begin, end)), s.substr(begin, end - begin));
      EXPECT_EQ(str(t.substring(begin)), s.substr(begin));
    }
  }
}

TEST(TstringDifferential, ChangesAgreeWithStdStringAndLeaveCopiesAlone) {
  Random r(99);
  for (int round = 0; round < 300; ++round) {
    std::string model;
    tstring t;
    for (int step = 0; step < 40; ++step) {
      const std::string before = model;
      const tstring copy = t;  // shares t's block until t changes
      std::string arg = r.text(20);
      switch (r.below(8)) {
        case 0:
          t.append(arg.c_str(), arg.size());  // stops at the first NUL
          model.append(arg.c_str());
          break;
        case 1:
          t.append(ts(arg));
          model += arg;
          break;
        case 2:
          t.append(arg.empty() ? 'z' : arg[0]);
          model += arg.empty() ? 'z' : arg[0];
          break;
        case 3: {
          std::size_t at = r.below(model.size() + 1);
          t.insert(at, arg.data(), arg.size());
          model.insert(at, arg);
          break;
        }
        case 4:
          t.trimRight();
          model.erase(model.find_last_not_of(std::string(" \0", 2)) + 1);
          break;
        case 5:
          t.trimLeft();
          model.erase(0, model.find_first_not_of(' ') == std::string::npos
                             ? model.size()
                             : model.find_first_not_of(' '));
          break;
        case 6:
          t.assign(arg.data(), arg.size());
          model = arg;
          break;
        case 7:
          t.append(t);  // appending a string to itself
          model += model;
          break;
      }
      ASSERT_EQ(str(t), model) << "step " << step;
      ASSERT_EQ(str(copy), before) << "a copy changed with the original";
      ASSERT_EQ(t.c_str()[t.length()], '\0');
      if (model.size() > 4096) {
        t.clear();
        model.clear();
      }
    }
  }
}

TEST(Tstring, EmptyStringsAreInline) {
  tstring a, b(nullptr);
  EXPECT_EQ(a.capacity(), 16u);
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(b.length(), 0u);
  EXPECT_STREQ(b.c_str(), "");
}

TEST(Tstring, CapacityTable) {
  // Texts up to 15 characters stay inline; from 16 on the block holds the
  // text and its NUL, rounded up to a multiple of 8.
  tstring t;
  for (std::size_t n = 1; n <= 70; ++n) {
    t.append('x');
    std::size_t expected = n <= 15 ? 16 : (n + 1 + 7) / 8 * 8;
    ASSERT_EQ(t.capacity(), expected) << "length " << n;
  }
  EXPECT_EQ(tstring(std::string(15, 'a').c_str()).capacity(), 16u);
  EXPECT_EQ(tstring(std::string(16, 'a').c_str()).capacity(), 24u);
  // A block of its own never shrinks, nor goes back inline.
  t.assign("short");
  EXPECT_EQ(t.capacity(), 72u);
  t.reserve(0);
  EXPECT_EQ(t.capacity(), 16u);
  EXPECT_EQ(t.length(), 0u);
}

TEST(Tstring, CopiesShareUntilOneChanges) {
  tstring original(std::string(40, 'o').c_str());
  const char* shared = original.c_str();
  tstring copy(original);
  EXPECT_EQ(copy.c_str(), shared);  // one block for both
  copy[0] = 'X';
  EXPECT_NE(copy.c_str(), shared);
  EXPECT_EQ(original.c_str(), shared);
  EXPECT_EQ(str(original), std::string(40, 'o'));
  EXPECT_EQ(str(copy), "X" + std::string(39, 'o'));

  // Assignment: short texts are copied, long ones shared.
  tstring shortOne("0123456789abcdef");  // 16 characters: copied, not shared
  tstring target;
  target = shortOne;
  EXPECT_NE(target.c_str(), shortOne.c_str());
  target = original;
  EXPECT_EQ(target.c_str(), original.c_str());
  target = target;
  EXPECT_EQ(str(target), std::string(40, 'o'));
}

TEST(Tstring, AWritableReferenceNeverReachesALaterCopy) {
  const std::string text(40, 'o');
  // Each way of copying, made after the reference was taken.
  struct Way {
    const char* name;
    tstring (*copy)(const tstring&);
  } ways[] = {
      {"constructor", [](const tstring& s) { return tstring(s); }},
      {"assignment",
       [](const tstring& s) {
         tstring t("something else that is long");
         t = s;
         return t;
       }},
      {"copy of a copy",
       [](const tstring& s) {
         tstring first(s);
         return tstring(first);
       }},
  };
  for (const Way& way : ways) {
    tstring original(text.c_str());
    char& first = original[0];
    tstring copy = way.copy(original);
    first = 'X';
    EXPECT_EQ(str(original), "X" + text.substr(1)) << way.name;
    EXPECT_EQ(str(copy), text) << way.name;
    // The copy is a string of its own: its own reference leaves the original alone.
    copy[1] = 'Y';
    EXPECT_EQ(str(original), "X" + text.substr(1)) << way.name;
  }
  // New storage ends the reference's reach: copies share again.
  tstring grown(text.c_str());
  grown[0] = 'X';
  grown.append(std::string(100, 'g').c_str());
  tstring sharer(grown);
  EXPECT_EQ(sharer.c_str(), grown.c_str());
}

TEST(Tstring, ReserveOnASharedBlockCutsTheText) {
  tstring a(std::string(30, 'a').c_str());
  tstring b(a);
  b.reserve(10);  // new inline storage for b, text cut to 15
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(str(b), std::string(15, 'a'));
  EXPECT_EQ(str(a), std::string(30, 'a'));
}

TEST(Tstring, IndexingBounds) {
  tstring t("abc");
  EXPECT_EQ(t[3], '\0');  // the position of the NUL
  try {
    t[4];
    FAIL() << "no throw";
  } catch (OutOfBoundsException& e) {
    EXPECT_EQ(e.index(), 4u);
    EXPECT_EQ(e.limit(), 3u);
  }
  EXPECT_EQ(t.at(0), 'a');
  EXPECT_EQ(tstring("\xff").at(0), 0xffu);
  EXPECT_THROW(t.at(4), OutOfBoundsException);
  EXPECT_THROW(t.insert(4, "x", 1), OutOfBoundsException);
}

TEST(Tstring, SubstringEdges) {
  tstring t("hello");
  EXPECT_THROW(t.substring(2, 1), OutOfBoundsException);
  EXPECT_EQ(str(t.substring(0, 0)), "");
  EXPECT_EQ(str(t.substring(5)), "");
  try {
    t.substring(1, 9);
  } catch (OutOfBoundsException& e) {
    EXPECT_EQ(e.index(), 8u);  // end minus begin
    EXPECT_EQ(e.limit(), 5u);
  }
}

TEST(Tstring, SearchEdges) {
  tstring t("abcabc");
  EXPECT_EQ(t.rfind(tstring("abc"), 6), 3);
  EXPECT_EQ(t.rfind(tstring("abc"), 2), 0);  // a needle at position 0
  EXPECT_EQ(t.find(tstring(""), 0), -1);
  EXPECT_EQ(t.find(tstring("abcabcd"), 0), -1);
  EXPECT_EQ(t.rfind('\0'), 6);
}

TEST(Tstring, CompareIgnoreCase) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"abc", "ABC", 0},
      {"abcd", "ABC", 1},
      {"ab", "ABC", -1},
      {"a", "B", -1},
      {"B", "a", 1},
      {"", "", 0},
      // Bytes above 0x7f read as negative, so they order before ASCII.
      {"\xe4", "a", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tstring(c.a).compareIgnoreCase(c.b, std::strlen(c.b)), c.expected)
        << c.a << " vs " << c.b;
  }
}

TEST(Tstring, CaseAndSlashes) {
  tstring t("Mixed/Case/1");
  EXPECT_EQ(str(tstring(t).toUpperCase()), "MIXED/CASE/1");
  EXPECT_EQ(str(tstring(t).toLowerCase()), "mixed/case/1");
  EXPECT_EQ(str(tstring(t).toBackslashes()), "Mixed\\Case\\1");
  EXPECT_EQ(str(t), "Mixed/Case/1");
  EXPECT_TRUE(t.equals("Mixed/Case/1"));
  EXPECT_FALSE(t.equals("mixed/case/1"));
}

TEST(Tstring, Trims) {
  EXPECT_EQ(str(tstring("ab  ").trimRight()), "ab");
  EXPECT_EQ(str(ts(std::string("ab \0 \0", 6)).trimRight()), "ab");
  EXPECT_EQ(str(tstring("ab\t").trimRight()), "ab\t");  // a tab is no blank
  EXPECT_EQ(str(tstring("    ").trimLeft()), "");
  EXPECT_EQ(str(tstring("  x ").trimLeft()), "x ");
  EXPECT_EQ(str(ts(std::string(" \0 x", 4)).trimLeft()), std::string("\0 x", 3));
}

TEST(Tstring, ToInt) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"12ab", 12},
      {"-5", 0},
      {" 5", 0},
      {"", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MIN},
      {"4294967297", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tstring(c.text).toInt(), c.value) << c.text;
}

TEST(Tstring, ValueOfEveryRadixAgainstToChars) {
  const int values[] = {0, 1, -1, 35, -36, 255, -255, 123456789, INT_MAX, INT_MIN, INT_MIN + 1};
  for (int radix = 2; radix <= 36; ++radix) {
    for (int v : values) {
      char expected[40];
      auto res = std::to_chars(expected, expected + sizeof expected, v, radix);
      *res.ptr = '\0';
      EXPECT_STREQ(tstring::valueOf(v, radix).c_str(), expected) << v << " radix " << radix;
      char buf[34];
      EXPECT_STREQ(formatInteger(buf, v, radix), expected);
    }
  }
  EXPECT_STREQ(tstring::valueOf(-255, 16).c_str(), "-ff");
}

TEST(Tstring, ValueOfLongLong) {
  for (long long v : {0LL, -1LL, 42LL, LLONG_MAX, LLONG_MIN}) {
    EXPECT_EQ(str(tstring::valueOf(v)), std::to_string(v));
  }
}

TEST(Tstring, AppendInsertAndConcatenation) {
  tstring t("a|");
  t.appendInsert(7);
  EXPECT_EQ(str(t), "a|7|");
  t.appendInsert(LLONG_MIN);
  EXPECT_EQ(str(t), "a|7|" + std::to_string(LLONG_MIN) + "|");

  tstring left("left-");
  tstring withNul = ts(std::string("ri\0ght", 6));
  EXPECT_EQ(str(left + withNul), "left-ri");  // taken up to the first NUL
  EXPECT_EQ(str(left + "x"), "left-x");
  EXPECT_EQ(str(left), "left-");
  tstring appended = left;
  appended.append(withNul);  // all bytes, NULs included
  EXPECT_EQ(str(appended), std::string("left-ri\0ght", 11));
}

struct TokenCase {
  const char* text;
  const char* delimiter;
  bool keep;
  std::vector<std::string> tokens;
};

TEST(StringTokenizer, Table) {
  const TokenCase cases[] = {
      {"a**b", "*", false, {"a", "b"}},
      {"*a", "*", false, {"a"}},
      {"a*", "*", false, {"a"}},
      {"", "*", false, {}},
      {"***", "*", false, {}},
      {"one, two,, three", ", ", false, {"one", "two,", "three"}},
      {"a*b*", "*", true, {"a*", "b*"}},
      {"abc", "", false, {"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    StringTokenizer tokens(tstring(c.text), tstring(c.delimiter), c.keep);
    for (auto it = tokens.begin(); it != tokens.end(); ++it) got.push_back(str(*it));
    EXPECT_EQ(got, c.tokens) << "'" << c.text << "' at '" << c.delimiter << "'";
  }
}

}  // namespace
