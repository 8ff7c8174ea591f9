#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jxcore.h"

namespace {

// Base 26 as std::to_chars writes it (0-9, a-p), mapped onto A-Z.
std::string referenceB26(uint32_t value) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 26).ptr;
  std::string s(7 - (end - digits), 'A');
  for (char* p = digits; p < end; ++p)
    s += static_cast<char>('A' + (*p <= '9' ? *p - '0' : *p - 'a' + 10));
  return s;
}

TEST(StringB26, AgreesWithToCharsAndRoundTrips) {
  std::mt19937 rng(3);
  std::vector<uint32_t> values = {0, 1, 25, 26, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (int i = 0; i < 2000; ++i) values.push_back(rng());
  for (uint32_t v : values) {
    char out[8];
    memset(out, '#', sizeof out);
    EXPECT_EQ(ZUSTRNG_LongToB26(static_cast<int32_t>(v), out), out);
    ASSERT_EQ(std::string(out), referenceB26(v));
    ASSERT_EQ(static_cast<uint32_t>(ZUSTRNG_B26ToLong(out)), v);
  }
  char out[8];
  EXPECT_STREQ(ZUSTRNG_LongToB26(0, out), "AAAAAAA");
  EXPECT_STREQ(ZUSTRNG_LongToB26(26, out), "AAAAABA");
}

TEST(StringB26, ReadsLeadingLetters) {
  EXPECT_EQ(ZUSTRNG_B26ToLong(""), 0);
  EXPECT_EQ(ZUSTRNG_B26ToLong("AB"), 1);
  EXPECT_EQ(ZUSTRNG_B26ToLong("AB1"), 26);  // the digit counts as a 0, then stops
  EXPECT_EQ(ZUSTRNG_B26ToLong("ab"), 0);    // lower case is no letter here
  EXPECT_EQ(ZUSTRNG_B26ToLong("BAAAAAAB"), 26 * 26 * 26 * 26 * 26 * 26);  // 7 letters at most
}

// Texts of given lengths, fitted in place; `texts` keeps the originals.
struct Inserts {
  std::vector<std::string> texts;
  std::vector<std::string> buffers;
  std::vector<char*> pointers;
  explicit Inserts(const std::vector<size_t>& lengths) {
    for (size_t i = 0; i < lengths.size(); ++i) {
      std::string s;
      for (size_t j = 0; j < lengths[i]; ++j) s += static_cast<char>('a' + (i + j) % 26);
      texts.push_back(s);
    }
    buffers = texts;
    for (auto& b : buffers) pointers.push_back(b.data());
  }
  int32_t fit() {
    return ZUSTRNG_MessageInsert(static_cast<int32_t>(pointers.size()), pointers.data());
  }
  std::string now(size_t i) const { return pointers[i]; }
};

TEST(StringMessageInsert, WorkedExamples) {
  {
    Inserts in({2000});
    EXPECT_EQ(in.fit(), 1022);
    EXPECT_EQ(in.now(0), "..." + in.texts[0].substr(2000 - 1019));
  }
  {
    Inserts in({1000, 1000});
    EXPECT_EQ(in.fit(), 1022);
    EXPECT_EQ(in.now(0).size(), 511u);
    EXPECT_EQ(in.now(1).size(), 511u);
  }
  {
    Inserts in({100, 2000, 5000});
    EXPECT_EQ(in.fit(), 15 + 287 + 719);
    EXPECT_EQ(in.now(0), "..." + in.texts[0].substr(100 - 12));
    EXPECT_EQ(in.now(1).size(), 287u);
    EXPECT_EQ(in.now(2).size(), 719u);
  }
  {
    Inserts in({10, 3000});
    EXPECT_EQ(in.fit(), 10 + 1012);
    EXPECT_EQ(in.now(0), in.texts[0]);
    EXPECT_EQ(in.now(1), "..." + in.texts[1].substr(3000 - 1009));
  }
}

TEST(StringMessageInsert, FittingTextsStayAndBadCallsFail) {
  Inserts fits({500, 500, 16});
  EXPECT_EQ(fits.fit(), 1016);
  EXPECT_EQ(fits.now(2), fits.texts[2]);
  EXPECT_EQ(ZUSTRNG_MessageInsert(0, fits.pointers.data()), -1);
  EXPECT_EQ(ZUSTRNG_MessageInsert(1, nullptr), -1);
  std::vector<size_t> many(33, 40);
  Inserts tooMany(many);
  EXPECT_EQ(tooMany.fit(), -1);
  EXPECT_EQ(tooMany.now(0).size(), 40u);

  // The numbered forms share the work.
  std::string a(3000, 'x'), b = "short";
  EXPECT_EQ(ZUSTRNG_MessageInsert2(a.data(), b.data()), 1022);
  EXPECT_STREQ(b.c_str(), "short");
  std::string c(2000, 'y');
  EXPECT_EQ(ZUSTRNG_MessageInsert1(c.data()), 1022);
}

TEST(StringMessageInsert, ThirtyTwoInsertsShareTheRoom) {
  Inserts in(std::vector<size_t>(32, 100));
  int32_t sum = in.fit();
  EXPECT_LE(sum + 32, 1024);
  EXPECT_GE(sum + 32, 1024 - 32);
  EXPECT_EQ(in.now(0).substr(0, 3), "...");
}

TEST(StringMask, GetsFields) {
  char out[64];
  EXPECT_STREQ(ZUSTRNG_GetSubStrWithMask(out, "1.22.333", "a.b.c", "b"), "22");
  EXPECT_STREQ(ZUSTRNG_GetSubStrWithMask(out, "1.22.333", "a.b.c", "c"), "333");
  EXPECT_STREQ(ZUSTRNG_GetSubStrWithMask(out, "1.22.333", "a.b.c", "a"), "1");
  EXPECT_STREQ(ZUSTRNG_GetSubStrWithMask(out, "LIB/FILE(MBR)", "lib/file(mbr)", "mbr"), "MBR");
  EXPECT_STREQ(ZUSTRNG_GetSubStrWithMask(out, "LIB/FILE", "lib/file(mbr)", "file"), "FILE");
  // The separator before the field is missing from the text.
  strcpy(out, "junk");
  EXPECT_EQ(ZUSTRNG_GetSubStrWithMask(out, "1.22", "a.b.c", "c"), nullptr);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ZUSTRNG_GetSubStrWithMask(out, "1.22", "a.b.c", "d"), nullptr);
}

TEST(StringMask, PutsFields) {
  char text[128] = "1.22";
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask("4", text, "a.b.c", "c"), 6);
  EXPECT_STREQ(text, "1.22.4");
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask("xyz", text, "a.b.c", "b"), 7);
  EXPECT_STREQ(text, "1.xyz.4");
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask("", text, "a.b.c", "a"), 6);
  EXPECT_STREQ(text, ".xyz.4");
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask("9", text, "a.b.c", "q"), 0);
  // A missing field before the new one is created empty first.
  char path[128] = "LIB";
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask("MBR", path, "lib/file(mbr)", "mbr"), 8);
  EXPECT_STREQ(path, "LIB/(MBR");
  char out[64];
  EXPECT_STREQ(ZUSTRNG_GetSubStrWithMask(out, path, "lib/file(mbr)", "mbr"), "MBR");
  EXPECT_STREQ(ZUSTRNG_GetSubStrWithMask(out, path, "lib/file(mbr)", "file"), "");
}

TEST(StringMask, RefusesOverlongCreations) {
  std::string longName(48, 'n');
  std::string mask = "a." + longName;
  char text[1200] = "1";
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask("v", text, mask.c_str(), longName.c_str()), 0);
  EXPECT_STREQ(text, "1");
  std::string value(528, 'v');
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask(value.c_str(), text, "a.b", "b"), 0);
  value.pop_back();
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask(value.c_str(), text, "a.b", "b"), 529);
  // An existing field takes any value.
  value += "vvvv";
  EXPECT_EQ(ZUSTRNG_PutSubStrWithMask(value.c_str(), text, "a.b", "b"), 533);
}

TEST(StringPrintable, EscapesAndRestores) {
  const char source[] = {'a', '\n', 'b'};
  char out[16];
  EXPECT_EQ(ZUSTRNG_MakePrintable(source, 3, out, sizeof out), 5);
  EXPECT_EQ(std::string(out, 5), "a\v0ab");
  char back[16];
  EXPECT_EQ(ZUSTRNG_UndoMakePrintable(out, 5, back, sizeof back), 3);
  EXPECT_EQ(std::string(back, 3), std::string(source, 3));
  EXPECT_EQ(ZUSTRNG_UndoMakePrintable("\vg1", 3, back, sizeof back), -2);
  EXPECT_EQ(ZUSTRNG_UndoMakePrintable("x\v0", 3, back, sizeof back), -2);
  EXPECT_EQ(ZUSTRNG_UndoMakePrintable("\v0A", 3, back, sizeof back), 1);
  EXPECT_EQ(back[0], '\n');
  EXPECT_EQ(ZUSTRNG_UndoMakePrintable("abc", 3, back, 2), -1);
  EXPECT_EQ(ZUSTRNG_MakePrintable(source, 3, out, 4), -1);
  EXPECT_EQ(ZUSTRNG_MakePrintable("abc", 3, out, 2), -1);
}

TEST(StringPrintable, RoundTripsInPlace) {
  std::mt19937 rng(5);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(rng() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 3 == 0 ? rng() : 'a' + rng() % 26);
    std::string buffer = bytes + std::string(3 * bytes.size(), '#');
    auto n = static_cast<int32_t>(bytes.size());
    int32_t escaped =
        ZUSTRNG_MakePrintable(buffer.data(), n, buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_GE(escaped, n);
    for (int32_t j = 0; j < escaped; ++j) {
      unsigned char c = buffer[j];
      ASSERT_TRUE(c == '\v' || (c >= 0x20 && c <= 0x7E));
    }
    ASSERT_EQ(ZUSTRNG_UndoMakePrintable(buffer.data(), escaped, buffer.data(), escaped), n);
    ASSERT_EQ(buffer.substr(0, n), bytes);
  }
}

}  // namespace
