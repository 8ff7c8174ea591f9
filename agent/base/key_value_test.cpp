#include "agent/base/key_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/base/system_time.h"

namespace {

TEST(LookupKeyValue, Table) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"mode=A;user=X", "user", "X"},
      {"mode=A;user=X", "ode", "A"},  // a plain substring search
      {"mode=A;user=X", "mode", "A"},
      {"a=1;b=", "b", ""},
      {"a=1;b", "b", ""},  // no '=' after the key
      {"a=1", "c", ""},
      {"key= spaced ;x=1", "key", " spaced "},
      {"k=v=w;z", "k", "v=w"},
      {"user;x=5", "user", "5"},  // the first '=' after the key, wherever it is
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(lookupKeyValue(tstring(c.text), tstring(c.key)).c_str(), c.value)
        << c.text << " / " << c.key;
  }
  EXPECT_STREQ(lookupKeyValue(tstring("a=1;b="), tstring("b"), tstring("9")).c_str(), "9");
  EXPECT_STREQ(lookupKeyValue(tstring("a=1;b=2"), tstring("b"), tstring("9")).c_str(), "2");
}

TEST(FormatSystemTime, DateAloneOrWithTime) {
  SystemTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = 10;
  t.minute = 7;
  t.second = 9;
  t.milliseconds = 45;
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(formatSystemTime(t, buf, 8), 8);
  EXPECT_EQ(std::string(buf, 9), "20240305#");
  EXPECT_EQ(formatSystemTime(t, buf, 18), 8);
  EXPECT_EQ(formatSystemTime(t, buf, 19), 19);
  EXPECT_EQ(std::string(buf, 20), "20240305/100709.045#");
  EXPECT_EQ(formatSystemTime(t, buf, 32), 19);

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(formatSystemTime(t, buf, 7), 0);  // too small: nothing written
  EXPECT_EQ(buf[0], '#');

  t.year = 12345;  // the last digits
  EXPECT_EQ(formatSystemTime(t, buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "23450305");
}

}  // namespace
