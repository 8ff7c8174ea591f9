#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

// g++ 12 warns falsely inside std::regex at -O1 with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "jxcore.h"

namespace {

// The wildcard pattern as a regular expression: many -> .*, one -> .
std::regex patternModel(const std::string& pattern, char many, char one) {
  std::string re;
  for (char c : pattern) {
    if (many != 0 && c == many) {
      re += ".*";
    } else if (one != 0 && c == one) {
      re += '.';
    } else if (isalnum(static_cast<unsigned char>(c))) {
      re += c;
    } else {
      re += '\\';
      re += c;
    }
  }
  return std::regex(re);
}

std::string randomText(std::mt19937& rng, const char* alphabet, int maxLength) {
  size_t n = strlen(alphabet);
  std::string s(rng() % (maxLength + 1), ' ');
  for (char& c : s) c = alphabet[rng() % n];
  return s;
}

TEST(StringMatch, CasesOfTheInterface) {
  struct Case {
    const char* text;
    const char* pattern;
    char many, one;
    int expected;
  } cases[] = {
      {"abc", "a*c", '*', '?', 1},
      {"abc", "a?c", '*', '?', 1},
      {"abc", "*", '*', '?', 1},
      {"abc", "abc*", '*', '?', 1},
      {"abc", "a**", '*', '?', 1},
      {"abc", "a?", '*', '?', 0},
      {"abc", "ab", '*', '?', 0},
      {"abc", "a?c", '*', 0, 0},
      {"a?c", "a?c", '*', 0, 1},
      {"", "", '*', '?', 1},
      {"a", "", '*', '?', 0},
      {"", "*", '*', '?', 1},
      {"", "?", '*', '?', 0},
      {"abc", "A*", '*', '?', 0},
      {"a*c", "a*c", 0, '?', 1},
      {"abc", "a*c", 0, '?', 0},
      {"abc", "a%%", '%', '%', 1},
      {"ab", "a%b", '%', '%', 1},
      {"mississippi", "*sip*", '*', '?', 1},
      {"mississippi", "*iss*ppi", '*', '?', 1},
      {"abcabd", "*abd", '*', '?', 1},
      {"aaab", "*a?", '*', '?', 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZUSTRNG_Match(c.text, c.pattern, c.many, c.one), c.expected)
        << c.text << " ~ " << c.pattern;
  }
}

TEST(StringMatch, AgreesWithARegularExpressionModel) {
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    std::string text = randomText(rng, "abc?", 9);
    std::string pattern = randomText(rng, "abc*?", 6);
    bool expected = std::regex_match(text, patternModel(pattern, '*', '?'));
    ASSERT_EQ(ZUSTRNG_Match(text.c_str(), pattern.c_str(), '*', '?'), expected ? 1 : 0)
        << "text '" << text << "' pattern '" << pattern << "'";
    // The counted form sees the same strings through lengths.
    std::string paddedText = text + "zz";
    std::string paddedPattern = pattern + "zz";
    ASSERT_EQ(ZUSTRNG_MatchC(paddedText.data(), static_cast<int32_t>(text.size()),
                             paddedPattern.data(), static_cast<int32_t>(pattern.size()), '*', '?'),
              expected ? 1 : 0);
  }
}

TEST(StringMatch, CountedStringsEndAtNul) {
  const char text[] = {'a', 'b', '\0', 'x'};
  EXPECT_EQ(ZUSTRNG_MatchC(text, 4, "ab", 2, '*', '?'), 1);
  EXPECT_EQ(ZUSTRNG_MatchC(text, 4, "ab?", 3, '*', '?'), 0);
  EXPECT_EQ(ZUSTRNG_MatchC("abc", 3, "a*cdef", 3, '*', '?'), 1);
  EXPECT_EQ(ZUSTRNG_MatchC("abc", 0, "", 0, '*', '?'), 1);
}

TEST(StringTrim, TrailingAndPadding) {
  char text[16] = "ab c  ";
  ZUSTRNG_EatTrailing(text);
  EXPECT_STREQ(text, "ab c");
  EXPECT_EQ(ZUSTRNG_Expand(text, 7), 0);
  EXPECT_STREQ(text, "ab c   ");
  EXPECT_EQ(ZUSTRNG_Expand(text, 3), 0);
  EXPECT_STREQ(text, "ab c   ");
  // The width is 16 bits wide: 65536 + 8 asks for 8.
  EXPECT_EQ(ZUSTRNG_Expand(text, 65536 + 8), 0);
  EXPECT_STREQ(text, "ab c    ");

  EXPECT_EQ(ZUSTRNG_GetDataLength("ab  ", 4), 2);
  EXPECT_EQ(ZUSTRNG_GetDataLength("    ", 4), 0);
  EXPECT_EQ(ZUSTRNG_GetDataLengthEx("ab..", 4, '.'), 2);
  EXPECT_EQ(ZUSTRNG_GetDataLengthEx2("ab.-x-.", 6, ".-x", 2), 5);
  EXPECT_EQ(ZUSTRNG_GetDataLengthEx2("ab.-x-.", 7, ".-x", 3), 2);
}

// The reference: std::string's replace, advancing past each replacement.
std::string referenceReplace(std::string text, const std::string& search, const std::string& with,
                             bool ignoreCase) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string key = ignoreCase ? lower(search) : search;
  for (size_t pos = (ignoreCase ? lower(text) : text).find(key); pos != std::string::npos;
       pos = (ignoreCase ? lower(text) : text).find(key, pos + with.size())) {
    text.replace(pos, search.size(), with);
  }
  return text;
}

TEST(StringReplace, AgreesWithStdStringReplace) {
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string text = randomText(rng, "aAbB", 12);
    std::string search = randomText(rng, "aAb", 3);
    std::string with = randomText(rng, "abx", 4);
    if (search.empty()) continue;
    for (bool ignoreCase : {false, true}) {
      std::string expected = referenceReplace(text, search, with, ignoreCase);
      std::string context = text + " / " + search + " / " + with;

      char buffer[64] = {};
      memcpy(buffer, text.c_str(), text.size() + 1);
      int32_t n = ignoreCase ? ZUSTRNG_ReplaceIStr(buffer, search.c_str(), with.c_str())
                             : ZUSTRNG_ReplaceStr(buffer, search.c_str(), with.c_str());
      ASSERT_EQ(std::string(buffer), expected) << context;
      ASSERT_EQ(n, static_cast<int32_t>(expected.size()));

      // Bounded: a result that does not fit is cut, the size tells the need.
      for (int32_t size : {static_cast<int32_t>(text.size()) + 1, 16, 64}) {
        memcpy(buffer, text.c_str(), text.size() + 1);
        int32_t inOut = size;
        n = ignoreCase ? ZUSTRNG_ReplaceIStr2(buffer, search.c_str(), with.c_str(), &inOut)
                       : ZUSTRNG_ReplaceStr2(buffer, search.c_str(), with.c_str(), &inOut);
        auto full = static_cast<int32_t>(expected.size());
        int32_t kept = full < size ? full : size - 1;
        ASSERT_EQ(n, kept) << context << " size " << size;
        ASSERT_EQ(inOut, full);
        ASSERT_EQ(std::string(buffer), expected.substr(0, kept));
      }
      if (ignoreCase) continue;

      // Counted: copies while it fits, always reports the full length.
      char out[64];
      int32_t produced = -7;
      int32_t rc = ZUSTRNG_ReplaceStrC(text.data(), static_cast<int32_t>(text.size()), out, 64,
                                       &produced, search.c_str(), with.c_str());
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(std::string(out, produced), expected);
    }
  }
}

TEST(StringReplace, BoundedCases) {
  // Longer replacement, size 10, full result of 12: 9 kept, size says 12.
  char text[16] = "aXbXcXdX";
  int32_t size = 10;
  EXPECT_EQ(ZUSTRNG_ReplaceStr2(text, "X", "YY", &size), 9);
  EXPECT_EQ(size, 12);
  EXPECT_STREQ(text, "aYYbYYcYY");
  // A size below the text's length changes nothing.
  char small[16] = "aXbXc";
  size = 3;
  EXPECT_EQ(ZUSTRNG_ReplaceStr2(small, "X", "YY", &size), 5);
  EXPECT_EQ(size, 3);
  EXPECT_STREQ(small, "aXbXc");
  // Shrinking replaces in place and sets the size to the new length.
  size = 6;
  EXPECT_EQ(ZUSTRNG_ReplaceStr2(small, "X", "", &size), 3);
  EXPECT_EQ(size, 3);
  EXPECT_STREQ(small, "abc");
  // An empty search changes nothing.
  EXPECT_EQ(ZUSTRNG_ReplaceStr(small, "", "Q"), 3);
  EXPECT_STREQ(small, "abc");
  char chars[] = "a-b-c";
  EXPECT_EQ(ZUSTRNG_ReplaceChr(chars, '-', '+'), 5);
  EXPECT_STREQ(chars, "a+b+c");
  EXPECT_EQ(ZUSTRNG_ReplaceChr(chars, '\0', '+'), 5);
}

TEST(StringReplace, CountedStopsAtThePieceThatDoesNotFit) {
  struct Case {
    int32_t capacity;
    int32_t rc;
    const char* written;
  } cases[] = {{4, -1, "ab"}, {6, -1, "ab123c"}, {7, 0, "ab123cd"}, {0, -1, ""}};
  for (const Case& c : cases) {
    char out[16];
    memset(out, '#', sizeof out);
    int32_t produced = 0;
    EXPECT_EQ(ZUSTRNG_ReplaceStrC("abXcd", 5, out, c.capacity, &produced, "X", "123"), c.rc);
    EXPECT_EQ(produced, 7);
    size_t n = strlen(c.written);
    EXPECT_EQ(std::string(out, n), c.written) << c.capacity;
    EXPECT_EQ(out[n], '#') << c.capacity;
  }
  // A search longer than the source, or empty: the source is copied.
  char out[8];
  int32_t produced = 0;
  EXPECT_EQ(ZUSTRNG_ReplaceStrC("a\0b", 3, out, 8, &produced, "abcd", "x"), 0);
  EXPECT_EQ(std::string(out, produced), std::string("a\0b", 3));
  EXPECT_EQ(ZUSTRNG_ReplaceStrC("abc", 3, out, 2, &produced, "", "x"), -1);
  EXPECT_EQ(produced, 3);
}

TEST(StringCase, AsciiOnly) {
  EXPECT_EQ(ZUSTRNG_isupper('A'), 1);
  EXPECT_EQ(ZUSTRNG_isupper('a'), 0);
  EXPECT_EQ(ZUSTRNG_isupper(0xC4), 0);
  EXPECT_EQ(ZUSTRNG_islower('z'), 1);
  EXPECT_EQ(ZUSTRNG_islower('Z'), 0);
  EXPECT_EQ(ZUSTRNG_toupper('q'), 'Q');
  EXPECT_EQ(ZUSTRNG_toupper(0xE4), 0xE4);
  EXPECT_EQ(ZUSTRNG_tolower('Q'), 'q');
  EXPECT_EQ(ZUSTRNG_tolower('@'), '@');
  char text[] = "abc\xe4Z1";
  EXPECT_EQ(ZUSTRNG_strupr(text), text);
  EXPECT_STREQ(text, "ABC\xe4Z1");
}

TEST(StringCase, Comparisons) {
  EXPECT_EQ(ZUSTRNG_stricmp("Hello", "hELLO"), 0);
  EXPECT_EQ(ZUSTRNG_stricmp("abc", "abd"), -1);
  EXPECT_EQ(ZUSTRNG_stricmp("abd", "ABC"), 1);
  EXPECT_EQ(ZUSTRNG_stricmp("ab", "abc"), -1);
  // Bytes are signed: 0xE9 sorts before 'a'.
  EXPECT_EQ(ZUSTRNG_stricmp("\xe9", "a"), -1);
  const char* same = "x";
  EXPECT_EQ(ZUSTRNG_stricmp(same, same), 0);
  EXPECT_EQ(ZUSTRNG_strnicmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(ZUSTRNG_strnicmp("abcX", "ABCy", 4), -1);
  EXPECT_EQ(ZUSTRNG_strnicmp("ab", "AB", 10), 0);
  EXPECT_EQ(ZUSTRNG_strnicmp("a", "b", 0), 0);
  EXPECT_LT(ZUSTRNG_CompareMemory("a\0b", "a\0c", 3), 0);
  EXPECT_EQ(ZUSTRNG_CompareMemory("a\0b", "a\0c", 2), 0);
  EXPECT_GT(ZUSTRNG_CompareMemory("\xff", "\x01", 1), 0);
}

TEST(StringCase, StrmoveOverlaps) {
  char text[16] = "abcdef";
  EXPECT_EQ(ZUSTRNG_strmove(text + 2, text), text + 2);
  EXPECT_STREQ(text, "ababcdef");
  ZUSTRNG_strmove(text, text + 3);
  EXPECT_STREQ(text, "bcdef");
}

}  // namespace
