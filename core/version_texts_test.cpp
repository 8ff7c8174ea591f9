#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jxcore.h"

namespace {

TEST(VersionSplit, CurrentAndOldForms) {
  struct Case {
    const char* text;
    int32_t rc;
    int16_t major, minor, patch;
    const char* suffix;
  } cases[] = {
      {"12.2.0+build.1034", 0, 12, 2, 0, "+build.1034"},
      {"12", 0, 12, 0, 0, ""},
      {"12.2", 0, 12, 2, 0, ""},
      {"12.2.0-rc1", 0, 12, 2, 0, "-rc1"},
      {"", 0, 0, 0, 0, ""},
      {".5.", 0, 0, 5, 0, ""},
      {"32767.0.1", 0, 32767, 0, 1, ""},
      {"12.2.0.1", 1000090, 0, 0, 0, ""},
      {"12+x", 1000090, 0, 0, 0, ""},
      {"12.2-x", 1000090, 0, 0, 0, ""},
      {"12.2.0x", 1000090, 0, 0, 0, ""},
      {"32768", 1000090, 0, 0, 0, ""},
      {"9.00A", 0, 9, 0, 0, ""},
      {"9.10B", 0, 10, 0, 1, ""},
      {"8.2xd", 0, 8, 20, 3, ""},
      {"0.50A", 1000090, 0, 0, 0, ""},
      {"9-00A", 1000090, 0, 0, 0, ""},
      {"9.00E", 1000090, 0, 0, 0, ""},  // no service-pack letter: read as current form
      {"9.00A123-456", 0, 9, 5, 0, "+build.123.456"},
      {"9.00C123-4Z6", 0, 9, 35, 2, "+build.123.4Z6"},
      {"9.00A123+456", 1000090, 0, 0, 0, ""},
      {"9.00A123-4.6", 1000090, 0, 0, 0, ""},
      {"9.00A1234", 1000090, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    VersionRecord v;
    memset(&v, 0x55, sizeof v);
    int32_t rc = ZUVERS_Split(c.text, &v);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc != 0) continue;
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_STREQ(v.suffix, c.suffix) << c.text;
  }
}

TEST(VersionSplit, SuffixLimitAndArguments) {
  VersionRecord v;
  std::string text = "1.2.3+" + std::string(254, 's');
  EXPECT_EQ(ZUVERS_Split(text.c_str(), &v), 0);
  EXPECT_EQ(strlen(v.suffix), 255u);
  text += 's';
  EXPECT_EQ(ZUVERS_Split(text.c_str(), &v), 1000090);
  EXPECT_EQ(ZUVERS_Split(nullptr, &v), 1000092);
  EXPECT_EQ(ZUVERS_Split("1", nullptr), 1000092);
}

TEST(VersionFormat, Parts) {
  struct Case {
    const char* text;
    int32_t parts;
    int32_t rc;
    const char* out;
  } cases[] = {
      {"12.2.0+build.1034", 4, 0, "12.2.0+build.1034"},
      {"12.2.0+build.1034", 3, 0, "12.2.0"},
      {"12.2.0+build.1034", 2, 0, "12.2"},
      {"12.2.0+build.1034", 1, 0, "12"},
      {"12", 4, 0, "12.0.0"},
      {"9.10B", 4, 0, "10.0.1"},
      {"9.00A123-456", 4, 0, "9.5.0+build.123.456"},
      {"12", 0, 1000092, ""},
      {"12", 5, 1000092, ""},
      {"12+x", 2, 1000090, ""},
  };
  for (const Case& c : cases) {
    char out[276] = "";
    EXPECT_EQ(ZUVERS_StringFormat(c.text, c.parts, out), c.rc) << c.text;
    EXPECT_STREQ(out, c.out) << c.text;
  }
  // The longest text fits the documented 276 bytes.
  VersionRecord v = {-32768, -32768, -32768, {}};
  memset(v.suffix, 's', sizeof v.suffix);  // no terminator at all
  char out[276 + 8];
  memset(out, '#', sizeof out);
  EXPECT_EQ(ZUVERS_VersionFormat(&v, 4, out), 0);
  EXPECT_EQ(strlen(out), 275u);
  EXPECT_EQ(out[276], '#');
}

TEST(VersionCompare, NormalAndSwitchMode) {
  struct Case {
    const char* a;
    const char* b;
    int32_t parts;
    int32_t normal, switched;
  } cases[] = {
      {"12.1.0", "12.2.0", 3, -1, -1},
      {"12.2.0", "12.1.0", 3, 1, 0},
      {"12.2.0", "12.1.0", 1, 0, 0},
      {"12.2.0", "12.2.0-rc1", 4, -1, -1},
      {"12.2.0-rc1", "12.2.0", 4, 1, 1},  // suffixes compare the same in both modes
      {"12.2.0-rc1", "12.2.0", 3, 0, 0},
      {"12.2.0+b", "12.2.0-a", 4, -1, -1},
      {"12.2.0+\xff", "12.2.0+a", 4, 1, 1},  // unsigned bytes
      {"13.0.0", "12.9.9", 4, 1, 0},
      {"9.10B", "10.0.1", 4, 0, 0},
      {"12", "12.0.0", 4, 0, 0},
  };
  for (const Case& c : cases) {
    VersionRecord a, b;
    ASSERT_EQ(ZUVERS_Split(c.a, &a), 0);
    ASSERT_EQ(ZUVERS_Split(c.b, &b), 0);
    EXPECT_EQ(ZUVERS_VersionCompare(&a, &b, c.parts), c.normal) << c.a << " " << c.b;
    EXPECT_EQ(ZUVERS_StringCompare(c.a, c.b, c.parts), c.normal) << c.a << " " << c.b;
    EXPECT_EQ(ZUVERS_VersCmpSwitchMode(&a, &b, c.parts, "Y"), c.switched) << c.a << " " << c.b;
    EXPECT_EQ(ZUVERS_VersCmpSwitchMode(&a, &b, c.parts, "YES"), c.switched);
    for (const char* normal : {"N", "y", "yes", "YES ", ""}) {
      EXPECT_EQ(ZUVERS_VersCmpSwitchMode(&a, &b, c.parts, normal), c.normal) << normal;
    }
  }
}

TEST(VersionCompare, Errors) {
  VersionRecord a, b;
  ASSERT_EQ(ZUVERS_Split("1.2.3", &a), 0);
  ASSERT_EQ(ZUVERS_Split("1.2.4", &b), 0);
  EXPECT_EQ(ZUVERS_VersionCompare(&a, &b, 0), 1000092);
  EXPECT_EQ(ZUVERS_VersionCompare(&a, &b, 5), 1000092);
  EXPECT_EQ(ZUVERS_VersionCompare(&a, nullptr, 3), 1000092);
  EXPECT_EQ(ZUVERS_StringCompare("1.2.3", "1.x", 3), 1000090);
  EXPECT_EQ(ZUVERS_StringCompare("0.00A", "1.x", 3), 1000090);
  EXPECT_EQ(ZUVERS_StringCompare("1.2.3", "1.2.4", 9), 1000092);
}

}  // namespace
