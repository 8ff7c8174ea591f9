#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "jxcore.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(StringDouble2String, AgreesWithPrintf) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 3000; ++i) {
    // Random bit patterns cover every magnitude; scaled ones the usual range.
    double v =
        i % 2 ? std::bit_cast<double>(rng()) : static_cast<double>(rng() % 2000000) / 64 - 10000;
    if (!std::isfinite(v)) continue;
    int decimals = static_cast<int>(rng() % 12);
    char expected[400];
    snprintf(expected, sizeof expected, "%.*f", decimals, v);
    char out[400];
    ASSERT_EQ(ZUSTRNG_Double2String(&v, decimals, out, sizeof out), 0);
    ASSERT_STREQ(out, expected);
  }
}

TEST(StringDouble2String, Errors) {
  double v = 2.5;
  char out[8];
  EXPECT_EQ(ZUSTRNG_Double2String(&v, 2, nullptr, 8), 1002517);
  EXPECT_EQ(ZUSTRNG_Double2String(&v, 2, out, 0), 1002517);
  EXPECT_EQ(ZUSTRNG_Double2String(&v, -1, out, 8), 1002516);
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ZUSTRNG_Double2String(&nan, 2, out, 8), 1002519);
  // "2.50" needs 5 bytes with its terminator.
  strcpy(out, "keep");
  EXPECT_EQ(ZUSTRNG_Double2String(&v, 2, out, 4), 1002518);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(ZUSTRNG_Double2String(&v, 2, out, 5), 0);
  EXPECT_STREQ(out, "2.50");
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ZUSTRNG_Double2String(&inf, 2, out, 8), 0);
  EXPECT_STREQ(out, "inf");
}

TEST(StringNumbers, PointInADecimalCommaLocale) {
  // A German locale built for this test, so the machine needs none installed.
  jxtest::TempDir dir;
  std::string build = "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " 2>/dev/null";
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE";
  setenv("LOCPATH", dir.path().c_str(), 1);
  std::string previous = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 2.5);
  double v = 2.5, back = 0;
  char out[16];
  int32_t rc = ZUSTRNG_Double2String(&v, 2, out, sizeof out);
  int32_t rc2 = ZUSTRNG_String2Double("2.5", &back);
  int32_t rc3 = ZUSTRNG_String2DoubleC("-0.25", 5, &v);
  setlocale(LC_NUMERIC, previous.c_str());
  unsetenv("LOCPATH");
  EXPECT_STREQ(probe, "2,5");  // the locale was in force
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(out, "2.50");
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(back, 2.5);
  EXPECT_EQ(rc3, 0);
  EXPECT_EQ(v, -0.25);
}

TEST(StringString2Double, SyntaxAndRange) {
  struct Case {
    const char* text;
    int32_t rc;
    double value;
  } cases[] = {
      {" -12.5", 0, -12.5}, {"+3", 0, 3},        {"7.", 0, 7},        {".25", 0, 0.25},
      {"0", 0, 0},          {"1e5", 1002515, 0}, {"12 ", 1002515, 0}, {".", 1002515, 0},
      {"", 1002515, 0},     {"-", 1002515, 0},   {"1,5", 1002515, 0}, {"0x10", 1002515, 0},
      {"nan", 1002515, 0},  {"inf", 1002515, 0}, {"\t1", 1002515, 0}, {"1.2.3", 1002515, 0},
  };
  for (const Case& c : cases) {
    double v = -99;
    EXPECT_EQ(ZUSTRNG_String2Double(c.text, &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double v = 0;
  EXPECT_EQ(ZUSTRNG_String2Double(nullptr, &v), 1002511);
  EXPECT_EQ(ZUSTRNG_String2Double("1", nullptr), 1002512);
  std::string huge = "1" + std::string(400, '0');
  EXPECT_EQ(ZUSTRNG_String2Double(huge.c_str(), &v), 1002513);
  std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(ZUSTRNG_String2Double(tiny.c_str(), &v), 1002514);
}

TEST(StringString2Double, RandomValuesRoundTrip) {
  std::mt19937_64 rng(2);
  for (int i = 0; i < 2000; ++i) {
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v) || std::fabs(v) > 1e300 || (v != 0 && std::fabs(v) < 1e-300)) continue;
    char text[400];
    snprintf(text, sizeof text, "%.17f", v);
    double expected = strtod(text, nullptr), got = 0;
    if (strlen(text) >= sizeof text - 1) continue;
    ASSERT_EQ(ZUSTRNG_String2Double(text, &got), 0) << text;
    ASSERT_EQ(got, expected) << text;
  }
}

TEST(StringString2Double, CountedForm) {
  double v = 0;
  EXPECT_EQ(ZUSTRNG_String2DoubleC("  42.5xyz", 6, &v), 0);
  EXPECT_EQ(v, 42.5);
  EXPECT_EQ(ZUSTRNG_String2DoubleC("   ", 3, &v), 1002515);
  EXPECT_EQ(ZUSTRNG_String2DoubleC("12", 0, &v), 1002515);
  std::string longText = "  " + std::string(255, '1');
  EXPECT_EQ(ZUSTRNG_String2DoubleC(longText.c_str(), 257, &v), 0);
  longText += '1';
  EXPECT_EQ(ZUSTRNG_String2DoubleC(longText.c_str(), 258, &v), 1002515);
  EXPECT_EQ(ZUSTRNG_String2DoubleC(nullptr, 3, &v), 1002511);
  EXPECT_EQ(ZUSTRNG_String2DoubleC("1", 1, nullptr), 1002512);
}

std::string referenceItoa(int32_t value, int base, int minDigits) {
  char digits[40];
  int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  std::string d(digits, std::to_chars(digits, digits + 40, magnitude, base).ptr);
  if (value == 0) d.clear();
  if (static_cast<int>(d.size()) < minDigits) d.insert(0, minDigits - d.size(), '0');
  return (value < 0 ? "-" : "") + d;
}

TEST(StringItoa, AgreesWithToChars) {
  std::mt19937 rng(9);
  for (int i = 0; i < 5000; ++i) {
    auto value = static_cast<int32_t>(i < 10 ? std::numeric_limits<int32_t>::min() + i % 2 : rng());
    if (i % 3 == 0) value %= 1000;
    int base = 2 + static_cast<int>(rng() % 35);
    int minDigits = static_cast<int>(rng() % 12);
    char out[130];
    std::string expected = referenceItoa(value, base, minDigits);
    ASSERT_EQ(ZUSTRNG_itoa(value, base, minDigits, out), static_cast<int32_t>(expected.size()));
    ASSERT_EQ(std::string(out), expected) << value << " base " << base;
  }
}

TEST(StringItoa, EdgeCases) {
  char out[130];
  EXPECT_EQ(ZUSTRNG_itoa(-255, 16, 4, out), 5);
  EXPECT_STREQ(out, "-00ff");
  EXPECT_EQ(ZUSTRNG_itoa(0, 10, 0, out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ZUSTRNG_itoa(0, 10, 3, out), 3);
  EXPECT_STREQ(out, "000");
  EXPECT_EQ(ZUSTRNG_itoa(std::numeric_limits<int32_t>::min(), 10, 0, out), 11);
  EXPECT_STREQ(out, "-2147483648");
  EXPECT_EQ(ZUSTRNG_itoa(-1, 2, 1000, out), 128);  // at most 127 digits
  EXPECT_EQ(ZUSTRNG_itoa(5, 37, 0, out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ZUSTRNG_itoa(5, 1, 0, out), -1);
}

TEST(StringHex, AgreesWithPrintfAndRoundTrips) {
  std::mt19937 rng(4);
  std::string bytes(300, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  std::string expected;
  for (unsigned char c : bytes) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", c);
    expected += pair;
  }
  std::string hex(600, '#');
  ZUCHECKS_Hex(bytes.data(), 300, hex.data());
  EXPECT_EQ(hex, expected);

  std::string back(300, '#');
  ZUCHECKS_Bin(hex.c_str(), back.data());
  EXPECT_EQ(back, bytes);
  int32_t produced = 0;
  back.assign(300, '#');
  EXPECT_EQ(ZUCHECKS_BinC(hex.data(), 600, back.data(), 300, &produced), 0);
  EXPECT_EQ(produced, 300);
  EXPECT_EQ(back, bytes);

  // In place.
  std::string buffer = bytes + std::string(300, '#');
  EXPECT_EQ(ZUCHECKS_HexC(buffer.data(), 300, buffer.data(), 600, &produced), 0);
  EXPECT_EQ(produced, 600);
  EXPECT_EQ(buffer, expected);
}

TEST(StringHex, CapacitiesAndOddInput) {
  char out[8];
  int32_t produced = 0;
  EXPECT_EQ(ZUCHECKS_HexC("ab", 2, out, 3, &produced), -1);
  EXPECT_EQ(produced, 4);
  EXPECT_EQ(ZUCHECKS_BinC("4142434", 7, out, 2, &produced), -1);
  EXPECT_EQ(produced, 3);
  EXPECT_EQ(ZUCHECKS_BinC("4142434", 7, out, 3, &produced), 0);
  EXPECT_EQ(std::string(out, 3), "ABC");
  // The digit table: a non-digit counts 0; lower case is read too.
  EXPECT_EQ(ZUCHECKS_BinC("g1fF", 4, out, 2, &produced), 0);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(static_cast<unsigned char>(out[1]), 0xFF);
  // ZUCHECKS_Bin ignores a last odd character and reads each pair as %x.
  memset(out, '#', sizeof out);
  ZUCHECKS_Bin("4a1gzz5", out);
  EXPECT_EQ(out[0], 0x4A);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out[3], '#');
}

TEST(StringChecksum, SumsEvenAndOddBytes) {
  int32_t acc = 5;
  // text1 "ab": e1 = 'a', o1 = 'b'; text2 "xyz": e2 = 'x' + 'z' (wraps), o2 = 'y'.
  uint8_t e2 = static_cast<uint8_t>('x' + 'z');
  EXPECT_EQ(ZUCHECKS_Sum("ab", "xyz", &acc), e2);
  EXPECT_EQ(acc, static_cast<int32_t>(5u + ('b' * 256u + 'a') * ('y' * 256u + e2)));
  EXPECT_EQ(ZUCHECKS_Sum("ab", "", &acc), 0);
  EXPECT_EQ(acc, static_cast<int32_t>(5u + ('b' * 256u + 'a') * ('y' * 256u + e2)));
  // The accumulator wraps as 32 bits.
  acc = std::numeric_limits<int32_t>::max();
  std::string big(200, '\xff');
  ZUCHECKS_Sum(big.c_str(), big.c_str(), &acc);
  uint32_t s = static_cast<uint8_t>(100 * 0xFF);
  EXPECT_EQ(acc, static_cast<int32_t>(0x7FFFFFFFu + (s * 256 + s) * (s * 256 + s)));
}

TEST(StringCounted, CaseTrimAndTests) {
  struct Case {
    int32_t (*fn)(const char*, int32_t, char*, int32_t, int32_t*);
    std::string in, out;
  } cases[] = {
      {lcaseC, "AbZ\xc4\xe4", "abz\xc4\xe4"},
      {ucaseC, std::string("az\xe0\xef\xf0\xf1\xf6\xf7\xf8\xfe\xff\xc4", 12),
       std::string("AZ\xc0\xcf\xf0\xd1\xd6\xf7\xd8\xde\xff\xc4", 12)},
      {ltrimC, "  a b ", "a b "},
      {rtrimC, std::string(" a b \0 \0", 8), " a b"},
      {ltrimC, "   ", ""},
      {rtrimC, std::string("\0\0", 2), ""},
  };
  for (const Case& c : cases) {
    char out[32];
    int32_t produced = -1;
    auto n = static_cast<int32_t>(c.in.size());
    ASSERT_EQ(c.fn(c.in.data(), n, out, n, &produced), 0) << c.in;
    EXPECT_EQ(std::string(out, produced), c.out);
    produced = -7;
    EXPECT_EQ(c.fn(c.in.data(), n, out, n - 1, &produced), -1);
    EXPECT_EQ(produced, -7);
  }
  int32_t produced = -7;
  EXPECT_EQ(rtrimC("", 0, nullptr, 0, &produced), 0);
  EXPECT_EQ(produced, 0);
  char same[] = "  x  ";
  EXPECT_EQ(rtrimC(same, 5, same, 5, &produced), 0);
  EXPECT_EQ(produced, 3);

  EXPECT_EQ(str_isupperC("AB1\xe4", 4), 1);
  EXPECT_EQ(str_isupperC("ABc", 3), 0);
  EXPECT_EQ(str_islowerC("ab1\xc4", 4), 1);
  EXPECT_EQ(str_islowerC("abC", 3), 0);
  EXPECT_EQ(starts_withC("abc", 3, "ab", 2), 1);
  EXPECT_EQ(starts_withC("abc", 3, "abcd", 4), 0);
  EXPECT_EQ(starts_withC("a\0c", 3, "a\0", 2), 1);
  EXPECT_EQ(starts_withC("abc", 3, "b", 1), 0);
  EXPECT_EQ(starts_withC("abc", 3, "", 0), 1);
}

TEST(StringCounted, Reverse) {
  char out[8];
  int32_t produced = 0;
  EXPECT_EQ(ZUSTRNG_ReverseC("ab\0c", 4, out, 8, &produced), 4);
  EXPECT_EQ(std::string(out, 4), std::string("c\0ba", 4));
  EXPECT_EQ(produced, 4);
  char same[] = "hello";
  EXPECT_EQ(ZUSTRNG_ReverseC(same, 5, same, 5, &produced), 5);
  EXPECT_STREQ(same, "olleh");
  EXPECT_EQ(ZUSTRNG_ReverseC("abc", 3, out, 2, &produced), -1);
  EXPECT_EQ(ZUSTRNG_ReverseC("abc", 3, nullptr, 8, &produced), -1);
}

}  // namespace
