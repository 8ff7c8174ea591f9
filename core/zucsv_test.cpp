#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/msv_test_fixture.h"
#include "core/test_support.h"
#include "jxcore.h"

namespace {

using jxtest::Records;

class Csv : public jxtest::MsvTest {
 protected:
  int32_t store(const Records& records = {}) { return open(256, records); }
  std::string toCsv(const Records& records, char sep, char quote) {
    std::string out(1 << 20, '\0');
    auto size = static_cast<int32_t>(out.size());
    EXPECT_EQ(ZUSTRNG_Memsv2Csv(store(records), sep, quote, out.data(), &size), 0);
    out.resize(size);
    return out;
  }
  // Parses the line into a new store: the code and the records appended.
  std::pair<int32_t, Records> fromCsv(const std::string& line, char sep, char quote) {
    int32_t h = store();
    int32_t code = ZUSTRNG_Csv2Memsv(h, sep, quote, line.data(), static_cast<int32_t>(line.size()));
    return {code, all(h)};
  }
};

// Python's csv module over the input lines; its output lines.
std::vector<std::string> oracle(const char* mode, const std::string& input) {
  return jxtest::lines(jxtest::runOracle({std::string("csv-") + mode}, input));
}

std::vector<std::string> split(const std::string& hexFields) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t blank; (blank = hexFields.find(' ', at)) != std::string::npos; at = blank + 1) {
    out.push_back(jxtest::fromHex(hexFields.substr(at, blank - at)));
  }
  out.push_back(jxtest::fromHex(hexFields.substr(at)));
  return out;
}

// Fields full of separators, quotes, line ends and blanks, some empty, some
// far longer than 2 KB.
Records randomFields(std::mt19937& random, char sep, char quote) {
  const std::string special = std::string(1, sep) + quote + "\r\n \t";
  Records out(1 + random() % 12);
  for (std::string& f : out) {
    size_t n = random() % 5 == 0 ? 2048 + random() % 3000 : random() % 20;
    for (size_t i = 0; i < n; ++i) {
      f += random() % 3 == 0 ? special[random() % special.size()]
                             : static_cast<char>(1 + random() % 255);
    }
  }
  return out;
}

TEST_F(Csv, QuotedLineEqualsPythonsWriterAndReadsBack) {
  struct Case {
    char sep, quote;
    Records fields;
    std::string line;
  };
  std::vector<Case> cases;
  std::mt19937 random(2024);
  for (auto [sep, quote] : {std::pair{',', '"'}, {';', '\''}, {'\t', '|'}}) {
    for (int round = 0; round < 8; ++round) {
      Records fields = randomFields(random, sep, quote);
      cases.push_back({sep, quote, fields, toCsv(fields, sep, quote)});
    }
  }
  std::string writeInput, readInput;
  for (const Case& c : cases) {
    std::string head =
        jxtest::toHex(std::string(1, c.sep)) + " " + jxtest::toHex(std::string(1, c.quote));
    writeInput += head;
    for (const auto& f : c.fields) writeInput += " " + jxtest::toHex(f);
    writeInput += "\n";
    readInput += head + " " + jxtest::toHex(c.line) + "\n";
  }
  std::vector<std::string> written = oracle("write", writeInput);
  std::vector<std::string> read = oracle("read", readInput);
  ASSERT_EQ(written.size(), cases.size());
  ASSERT_EQ(read.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.line, jxtest::fromHex(written[i])) << i;
    // Python reads our line back as the same fields, and so do we.
    EXPECT_EQ(split(read[i]), c.fields) << i;
    EXPECT_EQ(fromCsv(c.line, c.sep, c.quote), std::pair(0, c.fields)) << i;
  }
}

TEST_F(Csv, TheSpecifiedExample) {
  Records fields{"a", "b\"c"};
  std::string line = toCsv(fields, ',', '"');
  EXPECT_EQ(line, "\"a\",\"b\"\"c\"");
  EXPECT_EQ(fromCsv(line, ',', '"'), std::pair(0, fields));
}

TEST_F(Csv, UnquotedFields) {
  EXPECT_EQ(toCsv({"a", "", "b\"c"}, ',', 0), "a,,b\"c");
  EXPECT_EQ(toCsv({}, ',', 0), "");
  EXPECT_EQ(fromCsv("a,,b,", ',', 0), std::pair(0, Records{"a", "", "b", ""}));
  EXPECT_EQ(fromCsv(",", ',', 0), std::pair(0, Records{"", ""}));
  EXPECT_EQ(fromCsv(std::string("x\0y", 3), ',', 0), std::pair(0, Records{std::string("x\0y", 3)}));
}

TEST_F(Csv, LinesNotInCsvFormKeepWhatCameBefore) {
  struct Case {
    std::string line;
    Records kept;
  } cases[] = {
      {"\"a\"b", {}},                 // closing quote not followed by a separator
      {"\"abc", {}},                  // no closing quote
      {"\"ab\"\"", {}},               // the last quote is a doubled one
      {"a", {}},                      // a field without quotes
      {"\"a\",", {"a"}},              // a separator with no field behind it
      {"\"a\";\"b\"", {}},            // another separator
      {"\"a\",\"b\"x,\"c\"", {"a"}},  // fails at the second field
      {"\"a\", \"b\"", {"a"}},        // a blank before the quote
  };
  for (const Case& c : cases) {
    auto [code, records] = fromCsv(c.line, ',', '"');
    EXPECT_EQ(code, 1002508) << c.line;
    EXPECT_EQ(records, c.kept) << c.line;
  }
  EXPECT_EQ(fromCsv("\"\"", ',', '"'), std::pair(0, Records{""}));
  EXPECT_EQ(fromCsv("\"\"\"\"", ',', '"'), std::pair(0, Records{"\""}));
}

TEST_F(Csv, ArgumentErrors) {
  int32_t h = store({"abc", "de"});
  char buf[16];
  int32_t size = 10;
  EXPECT_EQ(ZUSTRNG_Memsv2Csv(h, ',', '"', buf, &size), 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(std::string(buf, 10), "\"abc\",\"de\"");
  size = 9;
  EXPECT_EQ(ZUSTRNG_Memsv2Csv(h, ',', '"', buf, &size), 1002501);
  EXPECT_EQ(ZUSTRNG_Memsv2Csv(h, ',', '"', nullptr, &size), 1002503);
  size = 0;
  EXPECT_EQ(ZUSTRNG_Memsv2Csv(h, ',', '"', buf, &size), 1002504);
  size = 16;
  EXPECT_EQ(ZUSTRNG_Memsv2Csv(h, 0, '"', buf, &size), 1002507);
  EXPECT_EQ(ZUSTRNG_Memsv2Csv(0, ',', '"', buf, &size), 1002500);
  EXPECT_EQ(ZUSTRNG_Csv2Memsv(0, ',', '"', "\"a\"", 3), 1002500);
  EXPECT_EQ(ZUSTRNG_Csv2Memsv(h, ',', '"', nullptr, 3), 1002505);
  EXPECT_EQ(ZUSTRNG_Csv2Memsv(h, ',', '"', "\"a\"", 0), 1002506);
  EXPECT_EQ(ZUSTRNG_Csv2Memsv(h, 0, '"', "\"a\"", 3), 1002507);
  EXPECT_EQ(all(h), (Records{"abc", "de"}));
}

TEST_F(Csv, AddQuotesEnclosesEachField) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a,b", "\"a\",\"b\""},       {"a,b,", "\"a\",\"b\","}, {",", "\"\","},
      {"a,,b", "\"a\",\"\",\"b\""}, {"x\"y", "\"x\"y\""},  // inner quotes stay single
  };
  for (const Case& c : cases) {
    std::string out(32, '#');
    EXPECT_EQ(ZUSTRNG_CsvAddQuotes(c.text.data(), static_cast<int32_t>(c.text.size()), ',', '"',
                                   out.data(), static_cast<int32_t>(c.want.size())),
              0);
    EXPECT_EQ(out.substr(0, c.want.size() + 1), c.want + "#") << c.text;
    EXPECT_EQ(ZUSTRNG_CsvAddQuotes(c.text.data(), static_cast<int32_t>(c.text.size()), ',', '"',
                                   out.data(), static_cast<int32_t>(c.want.size()) - 1),
              1002501);
  }
  char buf[8];
  EXPECT_EQ(ZUSTRNG_CsvAddQuotes("a", 1, ',', 0, buf, 8), 1002520);
  EXPECT_EQ(ZUSTRNG_CsvAddQuotes("a", 1, 0, '"', buf, 8), 1002507);
  EXPECT_EQ(ZUSTRNG_CsvAddQuotes("a", 0, ',', '"', buf, 8), 1002506);
  EXPECT_EQ(ZUSTRNG_CsvAddQuotes(nullptr, 1, ',', '"', buf, 8), 1002505);
  EXPECT_EQ(ZUSTRNG_CsvAddQuotes("a", 1, ',', '"', buf, 0), 1002504);
  EXPECT_EQ(ZUSTRNG_CsvAddQuotes("a", 1, ',', '"', nullptr, 8), 1002503);
}

}  // namespace
