#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxcore.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The store's records, each split at its NULs into the column values.
Rows records(int32_t h, size_t columns) {
  Rows out;
  for (int i = 0; i < ZUMEMSQ_GetRecCount(h); ++i) {
    const char* p = static_cast<const char*>(ZUMEMSQ_GetAddr(h, i));
    std::vector<std::string> values;
    for (size_t c = 0; c < columns; ++c) {
      values.emplace_back(p);
      p += values.back().size() + 1;
    }
    out.push_back(values);
  }
  return out;
}

struct Result {
  int32_t code, error, handle;
  std::string message;
};

Result parse(const char* text, const char* columns, int32_t limit = 100,
             int32_t messageSize = 256) {
  Result r{-1, -1, -1, ""};
  char message[256] = "junk";
  r.code = ZUSTRNG_Parse_Text(text, columns, limit, &r.handle, &r.error, message, messageSize);
  r.message = message;
  return r;
}

TEST(ParseText, ColumnsIntoAFixedLengthStore) {
  const char* text =
      "Alice Rome  x\r\n"
      "  Bob\tOslo\x7f\r\n"
      "            \r\n"
      "Al\r\n"
      "\x01 Eve B ern \r\n";
  Result r = parse(text, " NAME : 1 ( 5 ) ;CITY:7(5);  REST:13(3)");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.message, "");
  int16_t length;
  uint32_t block;
  ASSERT_EQ(ZUMEMSQ_GetInfo(r.handle, &length, &block), 0);
  EXPECT_EQ(length, 5336);
  // Leading blanks skipped, control bytes dropped, trailing blanks cut; a
  // blank line adds nothing; a short line is padded.
  EXPECT_EQ(records(r.handle, 3), (Rows{{"NAME", "CITY", "REST"},
                                        {"Alice", "Rome", "x"},
                                        {"Bob", "Oslo", ""},
                                        {"Al", "", ""},
                                        {" Eve", "B ern", ""}}));
  // Behind the values the record is zero-filled.
  const char* names = static_cast<const char*>(ZUMEMSQ_GetAddr(r.handle, 0));
  EXPECT_EQ(std::string(names, 20), std::string("NAME\0CITY\0REST\0\0\0\0\0\0", 20));
  EXPECT_EQ(ZUMEMSQ_Close(r.handle), 0);
}

TEST(ParseText, LineLimitAndEmptyText) {
  Result r = parse("a\r\nb\r\nc", "X:1(1)", 2);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(records(r.handle, 1), (Rows{{"X"}, {"a"}, {"b"}}));
  EXPECT_EQ(ZUMEMSQ_Close(r.handle), 0);
  r = parse("", "X:1(1)");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(ZUMEMSQ_GetRecCount(r.handle), 1);
  EXPECT_EQ(ZUMEMSQ_Close(r.handle), 0);
}

TEST(ParseText, LastLineWithoutLineEnd) {
  Result r = parse("ab\r\ncd\nef", "X:1(2)");
  EXPECT_EQ(r.code, 1002531);
  EXPECT_EQ(r.error, 1002531);
  EXPECT_EQ(r.handle, 0);
  EXPECT_EQ(r.message, "cd\nef");
  // The message is cut to its buffer and always terminated.
  r = parse("abcdef", "X:1(2)", 100, 4);
  EXPECT_EQ(r.code, 1002531);
  EXPECT_EQ(r.message, "abc");
}

TEST(ParseText, ColumnDefinitionErrors) {
  const std::string long131(131, 'n');
  std::string manyLongNames;
  for (int i = 0; i < 41; ++i) manyLongNames += long131 + ":1(1);";
  manyLongNames.pop_back();
  const std::string sixWide = "A:1(1023);B:1(1023);C:1(1023);D:1(1023);E:1(1023);F:1(1023)";
  struct Case {
    std::string columns;
    int32_t code;
    std::string message;
  } cases[] = {
      {"A:0(5)", 1002526, "A"},    {"A B :1(0)", 1002527, "A B"},
      {"A:1(1024)", 1002527, "A"}, {"A:1(1023)", 0, ""},
      {"A 1(5)", 1002525, ""},     {"A:1(5", 1002525, ""},
      {"A:1 5)", 1002525, ""},     {"A:1(5);", 1002525, ""},
      {"A:1(5)x", 1002525, ""},    {":1(5)", 1002525, ""},
      {"A:-1(5)", 1002525, ""},    {"A:99999999999(5)", 1002525, ""},
      {long131 + ":1(5)", 0, ""},  {long131 + "n:1(5)", 1002525, ""},
      {sixWide, 1002530, sixWide}, {manyLongNames, 1002529, ""},
  };
  for (const Case& c : cases) {
    Result r = parse("", c.columns.c_str());
    EXPECT_EQ(r.code, c.code) << c.columns;
    EXPECT_EQ(r.error, c.code) << c.columns;
    EXPECT_EQ(r.message, c.message.substr(0, 255)) << c.columns;
    if (r.code == 0) {
      EXPECT_EQ(ZUMEMSQ_Close(r.handle), 0);
    } else {
      EXPECT_EQ(r.handle, 0);
    }
  }
  // The widths together (length + 1 each) must stay below the record length.
  const std::string five = "A:1(1023);B:1(1023);C:1(1023);D:1(1023);E:1(1023);";
  EXPECT_EQ(parse("", (five + "F:1(215)").c_str()).code, 1002530);
  Result r = parse("", (five + "F:1(214)").c_str());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(ZUMEMSQ_Close(r.handle), 0);
}

TEST(ParseText, ArgumentChecks) {
  int32_t handle, error = -1;
  char message[8];
  EXPECT_EQ(ZUSTRNG_Parse_Text("", "A:1(1)", 1, &handle, nullptr, message, 8), 1002524);
  EXPECT_EQ(ZUSTRNG_Parse_Text("", "A:1(1)", 1, &handle, &error, nullptr, 8), 1002524);
  EXPECT_EQ(error, 1002524);
  EXPECT_EQ(ZUSTRNG_Parse_Text("", "A:1(1)", 1, &handle, &error, message, 0), 1002524);
  EXPECT_EQ(ZUSTRNG_Parse_Text("", nullptr, 1, &handle, &error, message, 8), 1002521);
  EXPECT_EQ(ZUSTRNG_Parse_Text("", "", 1, &handle, &error, message, 8), 1002521);
  EXPECT_EQ(ZUSTRNG_Parse_Text("", "A:1(1)", 0, &handle, &error, message, 8), 1002522);
  EXPECT_EQ(error, 1002522);
  EXPECT_EQ(ZUSTRNG_Parse_Text("", "A:1(1)", 1, nullptr, &error, message, 8), 1002523);
}

}  // namespace
