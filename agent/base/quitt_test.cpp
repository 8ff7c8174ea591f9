#include "agent/base/quitt.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "agent/base/code_table.h"
#include "agent/base/date_time.h"
#include "agent/base/exceptions.h"
#include "agent/base/fields.h"
#include "agent/base/jx_exception.h"
#include "agent/base/path.h"

namespace {

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A QUITT record as its layout says, built without the code under test.
std::string expectedQuitt(const std::string& header16, const char* result, const std::string& name8,
                          std::int32_t number, const std::string& inserts,
                          const std::string& data) {
  std::string r = header16;
  r += result;
  r += std::string(2, '\0');
  r += name8;
  r += std::string(8, '\0');
  r += le32(static_cast<std::uint32_t>(number));
  r += (inserts + std::string(256, ' ')).substr(0, 256);
  r += le32(data.empty() ? 0 : 304);
  r += le32(static_cast<std::uint32_t>(data.size()));
  return r + data;
}

TEST(Quitt, RecordLayout) {
  unsigned char record[400];
  std::memset(record, 0xAA, sizeof record);
  const std::string plainHeader = std::string("QUITT   01") + std::string(6, '\0');

  EXPECT_EQ(fillQuitt(record, sizeof record, false, 2000221, "a|b|", QuittData()), 304u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 304),
            expectedQuitt(plainHeader, "NK", "        ", 2000221, "a|b|", ""));
  EXPECT_EQ(record[304], 0xAA);  // nothing written past the record

  const char data[] = "0123456789";
  EXPECT_EQ(fillQuitt(record, sizeof record, true, 0, nullptr, QuittData{10, data}), 314u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 314),
            expectedQuitt(plainHeader, "OK", "        ", 0, "", "0123456789"));

  // A text of 300 characters keeps its first 256.
  const std::string longText(300, 'x');
  fillQuitt(record, sizeof record, true, 7, longText.c_str(), QuittData());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 40, 256), std::string(256, 'x'));
  EXPECT_EQ(record[296], 0);

  // The reply keeps the request's numeric header fields and names the request.
  std::string request = "EXSTART201" + std::string("\x34\x12", 2) + le32(0x0A0B0C0D);
  request += "body";
  EXPECT_EQ(fillQuittReply(record, sizeof record, true, 0, "", QuittData(), request.data()), 304u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 304),
            expectedQuitt(std::string("QUITT   01\x34\x12", 12) + le32(0x0A0B0C0D), "OK",
                          "EXSTART2", 0, "", ""));

  try {
    fillQuitt(record, 313, true, 0, "", QuittData{10, data});
    FAIL();
  } catch (const BufferOverflowException& e) {
    EXPECT_EQ(e.capacity(), 313u);
    EXPECT_EQ(e.requested(), 314u);
  }
}

TEST(Fields, TrimmedCopiesAndInserts) {
  char out[16];
  copyTrimmed(out, "ab  cd", 4);
  EXPECT_STREQ(out, "ab");
  copyTrimmed(out, "ab\0zz", 5);
  EXPECT_STREQ(out, "ab");
  copyTrimmed(out, "    ", 4);
  EXPECT_STREQ(out, "");

  char list[32];
  char* p = appendTrimmedInsert(list, "JOB1    ", 8);
  p = appendTrimmedInsert(p, "        ", 8);  // a blank field: an empty insert
  p = appendTrimmedInsert(p, "X\0YZ", 4);
  EXPECT_STREQ(list, "JOB1||X|");
  EXPECT_EQ(p, list + 8);

  char field[32];
  formatField32(field, "%s-%d", std::string(40, 'n').c_str(), 5);
  EXPECT_EQ(std::strlen(field), 31u);

  char padded[6] = "#####";
  tstring("AB").padToField(padded, 5);
  EXPECT_STREQ(padded, "AB   ");
}

TEST(Fields, TempFileNames) {
  struct Case {
    const char* name;
    const char* temp;
  } cases[] = {
      {"/etc/jx/keys.dat", "/etc/jx/keys.tmp"},
      {"keys", "keys.tmp"},
      {"dir.d/keys", "dir.d/keys.tmp"},
      {"a.b.c", "a.b.tmp"},
      {"x.tmp", "x.tmp"},
      {"name.", "name.tmp"},
      {"C:\\dir\\k.longext", "C:/dir/k.tmp"},
      {"dir.d\\keys", "dir.d/keys.tmp"},
  };
  for (const Case& c : cases) EXPECT_STREQ(toTempFileName(c.name).c_str(), c.temp) << c.name;
}

TEST(Fields, SplitPathMask) {
  struct Case {
    const char* pathMask;
    const char* directory;
    const char* mask;
  } cases[] = {
      {"/data/in/*.txt", "/data/in", "*.txt"},
      {"\\data\\in\\a?.txt", "/data/in", "a?.txt"},
      {"*.log", ".", "*.log"},
      {"plain.txt", "plain.txt", ""},
      {"/*", "/", "*"},
      {"dir/", "dir", ""},
  };
  for (const Case& c : cases) {
    sys::Path directory;
    tstring mask("stale");
    splitPathMask(c.pathMask, directory, mask);
    EXPECT_STREQ(directory.c_str(), c.directory) << c.pathMask;
    EXPECT_STREQ(mask.c_str(), c.mask) << c.pathMask;
  }
}

TEST(Fields, MatchWildcardAgreesWithFnmatch) {
  const char* table[][2] = {
      {"Report.TXT", "*.txt"},
      {"abc", "a*c"},
      {"ac", "a*c"},
      {"ab", "a*c"},
      {"abc", "a?c"},
      {"ac", "a?c"},
      {"a.b", "*.*"},
      {"ab", "*.*"},
      {"abcbd", "a*bd"},
      {"aXbXc", "a*b*c"},
      {"abc", "**"},
      {".hidden", "*"},
      {"x", "?"},
      {"xy", "?"},
      {"file", "FILE"},
      {"a*b", "a*b"},
  };
  for (const auto& row : table) {
    const bool expected = ::fnmatch(row[1], row[0], FNM_CASEFOLD) == 0;
    EXPECT_EQ(matchWildcard(sys::Path((std::string("/d/") + row[0]).c_str()), row[1]), expected)
        << row[0] << " / " << row[1];
  }
  // Random names and masks over a small alphabet.
  std::mt19937 random(11);
  const char alphabet[] = "aAb.*?";
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    std::string mask;
    for (int n = static_cast<int>(random() % 7); n > 0; --n) name += "aAb."[random() % 4];
    for (int n = 1 + static_cast<int>(random() % 6); n > 0; --n) mask += alphabet[random() % 6];
    if (name.empty()) continue;
    const bool expected = ::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
    ASSERT_EQ(matchWildcard(sys::Path::native(("/d/" + name).c_str()), mask.c_str()), expected)
        << name << " / " << mask;
  }
  EXPECT_TRUE(matchWildcard(sys::Path("/d/any"), ""));
  EXPECT_TRUE(matchWildcard(sys::Path("/d/any"), "*"));
}

TEST(CodeTable, DecodeTable) {
  unsigned char table[512] = {};
  unsigned char map[256];
  jx7::decodeTable(map, table, sizeof table, false);  // no flags: all blanks
  for (int i = 0; i < 256; ++i) ASSERT_EQ(map[i], ' ');

  for (int i = 0; i < 256; ++i) {
    table[i] = static_cast<unsigned char>(i);
    table[256 + i] = 1;
  }
  for (bool invert : {false, true}) {
    jx7::decodeTable(map, table, sizeof table, invert);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(map[i], i);
  }

  // A partial table: 'a' -> 'X' and 'b' -> 'X', the default named by code 0x10.
  std::memset(table, 0, sizeof table);
  table['a'] = 'X';
  table[256 + 'a'] = 1;
  table['b'] = 'X';
  table[256 + 'b'] = 1;
  table[0x10] = '?';
  table[256 + 0x10] = 2;
  jx7::decodeTable(map, table, sizeof table, false);
  EXPECT_EQ(map['a'], 'X');
  EXPECT_EQ(map['b'], 'X');
  EXPECT_EQ(map['c'], '?');
  jx7::decodeTable(map, table, sizeof table, true);
  EXPECT_EQ(map['X'], 'b');   // the later code wins
  EXPECT_EQ(map['c'], 0x10);  // inverted, the default is the code itself

  try {
    jx7::decodeTable(map, table, 511, false);
    FAIL();
  } catch (const jx7::JXException& e) {
    EXPECT_EQ(e.code(), 2000147);
    EXPECT_STREQ(e.text().c_str(), "511|");
  }
}

TEST(JXException, CodeAndTexts) {
  const jx7::JXException fromC(2000147, "a|b|");
  EXPECT_EQ(fromC.code(), 2000147);
  EXPECT_STREQ(fromC.what(), "a|b|");  // what() gives the text in both forms
  EXPECT_TRUE(fromC.extraText().empty());
  const std::string longText(300, 'z');
  jx7::JXException fromT(5, tstring(longText.c_str()));
  EXPECT_EQ(std::string(fromT.what()), longText.substr(0, 255));
  EXPECT_EQ(fromT.text().length(), 300u);
  fromT.setExtraText("more");
  const RuntimeException& base = fromT;
  EXPECT_EQ(std::string(base.what()).size(), 255u);
  const jx7::JXException copy = fromT;
  EXPECT_STREQ(copy.extraText().c_str(), "more");
  EXPECT_STREQ(jx7::JXException(1, static_cast<const char*>(nullptr)).what(), "");
}

TEST(DateTime, LocalInUtcOut) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  DateTime summer{2024, 7, 1, 12, 0, 0, 999};
  DateTime winter{2024, 1, 15, 12, 0, 0, 0};
  EXPECT_EQ(summer.toTime(), 1719828000);  // 10:00 UTC: daylight saving time
  EXPECT_EQ(winter.toTime(), 1705316400);  // 11:00 UTC
  if (saved != nullptr) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  DateTime out;
  const long long seconds = 1719828000;
  DateTime::fromTime(&seconds, &out);
  EXPECT_EQ(out.year, 2024);
  EXPECT_EQ(out.month, 7);
  EXPECT_EQ(out.day, 1);
  EXPECT_EQ(out.hour, 10);  // written in UTC
  EXPECT_EQ(out.minute, 0);
  EXPECT_EQ(out.second, 0);
  EXPECT_EQ(out.fraction, 0);

  static_assert(sys::fileTimeFromUnixTime(0) == 116444736000000000LL);
  static_assert(sys::unixTimeFromFileTime(sys::fileTimeFromUnixTime(1719828000, 5)) == 1719828000);
  static_assert(sys::millisFromFileTime(sys::fileTimeFromUnixTime(1, 2000000)) == 11644473601002LL);
}

}  // namespace
