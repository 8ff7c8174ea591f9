// The check language: what compiles, what each compile error reports, and
// what each function reports when a value fails it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shared-c/msgconv_internal.h"

namespace {

using Reports = std::vector<std::pair<int32_t, std::string>>;

struct Sink {
  Reports errors;
  MsgConvContext ctx;
  Sink() {
    ctx.user = this;
    ctx.error = [](void* u, int32_t n, const char* t) {
      static_cast<Sink*>(u)->errors.emplace_back(n, t);
    };
  }
};

MsgElement element(uint8_t type, int32_t size, const char* check) {
  return MsgElement{"e", nullptr, check, 1, size, 0, 0, 0, type, 0, 0};
}

struct CompileCase {
  uint8_t type;
  int32_t size;
  const char* check;
  Reports reported;       // through the error callback while compiling
  std::size_t functions;  // compiled; 0: the compile fails with 2000209 and the text
};

TEST(MsgCheck, CompilesOrReportsWhyNot) {
  const CompileCase cases[] = {
      {kMsgSignedInteger, 4, "range(0,59)", {}, 1},
      {kMsgSignedInteger, 4, "RaNgE( -5 , +5 )", {}, 1},
      {kMsgSignedInteger, 4, "gt(0) lt(10)", {}, 2},
      {kMsgSignedInteger, 4, "notempty()", {}, 1},
      {kMsgStringPadded, 1, "enum('W', 'C')", {}, 1},
      {kMsgStringPadded, 8, "enum(\"ab\",\"cd\")", {}, 1},
      {kMsgStringPadded, 8, "notempty()", {}, 1},
      {kMsgSignedInteger, 4, "range(0,59", {{2000209, "Unable to find ')' character."}}, 0},
      {kMsgSignedInteger, 4, "gt 0", {{2000209, "Unable to find '(' character."}}, 0},
      {kMsgSignedInteger, 4, "gt(1;2)", {{2000209, "Invalid argument syntax '1;2'."}}, 0},
      {kMsgSignedInteger, 4, "gt(x)", {{2000209, "Invalid argument syntax 'x'."}}, 0},
      {kMsgSignedInteger, 4, "gt(1,2)", {{2000210, "gt(1,2)|1|2|"}}, 0},
      {kMsgSignedInteger, 4, "ne()", {{2000210, "ne()|1|0|"}}, 0},
      {kMsgStringPadded, 8, "gt(5)", {{2000211, "GT|String Padded|"}}, 0},
      {kMsgBinary, 8, "notempty()", {{2000211, "NOTEMPTY|Binary|"}}, 0},
      {kMsgStringPadded, 1, "enum('YY')", {{2000209, "Invalid char 'YY' argument."}}, 0},
      {kMsgStringPadded, 1, "enum(Y)", {{2000209, "Missing ''' character."}}, 0},
      {kMsgStringPadded, 8, "enum(abc)", {{2000209, "Missing '\"' character."}}, 0},
      // An error in one call does not stop the next one from compiling.
      {kMsgSignedInteger, 4, "gt(1,2) lt(5)", {{2000210, "gt(1,2) lt(5)|1|2|"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    Sink sink;
    msgconv::CheckSet set;
    MsgElement e = element(c.type, c.size, c.check);
    MsgConvError err;
    int rc = msgconv::compileCheckStream(&sink.ctx, set, e, &err);
    EXPECT_EQ(sink.errors, c.reported);
    if (c.functions == 0) {
      EXPECT_EQ(rc, kMsgConvFailed);
      EXPECT_EQ(err.number, 2000209);
      EXPECT_EQ(err.insert, std::string(c.check) + "|");
      EXPECT_EQ(set.find(&e), nullptr);
    } else {
      EXPECT_EQ(rc, kMsgConvDone);
      ASSERT_NE(set.find(&e), nullptr);
      EXPECT_EQ(set.find(&e)->functions.size(), c.functions);
    }
  }
}

TEST(MsgCheck, CompilesEachElementOnce) {
  Sink sink;
  msgconv::CheckSet set;
  MsgElement e = element(kMsgSignedInteger, 4, "gt(0)");
  MsgElement f = element(kMsgSignedInteger, 4, "lt(3)");
  ASSERT_EQ(msgconv::compileCheckStream(&sink.ctx, set, e, nullptr), kMsgConvDone);
  ASSERT_EQ(msgconv::compileCheckStream(&sink.ctx, set, f, nullptr), kMsgConvDone);
  const msgconv::CompiledCheck* first = set.find(&e);
  EXPECT_EQ(msgconv::compileCheckStream(&sink.ctx, set, e, nullptr), kMsgConvDone);
  EXPECT_EQ(set.find(&e), first);
  EXPECT_EQ(set.find(&e)->offset, 8);            // after "%CHK" and four blanks
  EXPECT_EQ(set.find(&f)->offset, 8 + 12 + 24);  // record header, one 4-byte argument entry
}

std::vector<uint8_t> le(int64_t v, int size) {
  std::vector<uint8_t> b(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

struct RunCase {
  uint8_t type;
  int32_t size;
  const char* check;
  std::vector<uint8_t> value;
  int32_t number;        // of the failure; 0: passes
  const char* text;      // of the failure
  const char* function;  // that 2000212 names
};

TEST(MsgCheck, EachFunctionPassesOrReportsItsFailure) {
  const uint8_t I = kMsgSignedInteger, S = kMsgStringPadded;
  // clang-format off
  const RunCase cases[] = {
      {I, 4, "enum(1,0)", le(0, 4), 0, "", ""},
      {I, 4, "enum(1,0)", le(2, 4), 2000207, "Invalid value '2'.|", "ENUM"},
      {I, 2, "range(0,12)", le(12, 2), 0, "", ""},
      {I, 4, "range(0,59)", le(60, 4), 2000207, "Value '60' not in range.|", "RANGE"},
      {I, 8, "range(0,10)", le(0x100000000, 8), 2000207, "Value '100000000' not in range.|", "RANGE"},
      {I, 8, "range(0,10)", le(-1, 8), 2000207, "Value '-1' not in range.|", "RANGE"},
      {I, 4, "gt(0)", le(0, 4), 2000207, "0 > 0|", "GT"},
      {I, 4, "gt(-2)", le(-1, 4), 0, "", ""},
      {I, 8, "gt(0)", le(5, 8), 2000208, "8|", "GT"},
      {I, 4, "ne(0)", le(0, 4), 2000207, "0 != 0|", "NE"},
      {I, 4, "eq(5)", le(5, 4), 0, "", ""},
      {I, 4, "eq(5)", le(4, 4), 2000207, "4 == 5|", "EQ"},
      {I, 4, "lt(32768)", le(32768, 4), 0, "", ""},
      {I, 4, "lt(32768)", le(32769, 4), 1, "32769 < 32768|", "LT"},
      {I, 4, "notblank()", text("    "), 1, "Numeric cannot contain blanks.|", "NOTBLANK"},
      // An integer whose last check passed is also refused when all blanks.
      {I, 4, "gt(0)", text("    "), 1, "Numeric cannot contain blanks.|", "GT"},
      {S, 1, "enum('Y','N')", text("N"), 0, "", ""},
      {S, 1, "enum('Y','N')", text("X"), 2000207, "Invalid value 'X'.|", "ENUM"},
      {S, 8, "enum(\"ab\",\"cd\")", text("cd      "), 0, "", ""},
      {S, 8, "enum(\"ab\",\"cd\")", text("xy      "), 2000207, "Invalid value 'xy'.|", "ENUM"},
      {S, 8, "notempty()", text("        "), 2000207, "String must not be empty.|", "NOTEMPTY"},
      {S, 8, "range(\"a\",\"b\")", text("zzzzzzzz"), 0, "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    Sink sink;
    msgconv::CheckSet set;
    MsgElement e = element(c.type, c.size, c.check);
    ASSERT_EQ(msgconv::compileCheckStream(&sink.ctx, set, e, nullptr), kMsgConvDone);
    bool passed = msgconv::runChecks(*set.find(&e), e, c.value.data(), c.value.size(), "T.e",
                                     msgconv::Reporter(&sink.ctx));
    EXPECT_EQ(passed, c.number == 0);
    Reports expected;
    if (c.number != 0) {
      expected = {{c.number, c.text}, {2000212, std::string(c.function) + "|T.e|"}};
    }
    EXPECT_EQ(sink.errors, expected);
  }
}

TEST(MsgCheck, SecretValuesStayOutOfFailureTexts) {
  Sink sink;
  msgconv::CheckSet set;
  MsgElement e{"password", nullptr, "enum(\"ok\")", 1, 8, 0, 0, 0, kMsgStringPadded, 0, 0};
  ASSERT_EQ(msgconv::compileCheckStream(&sink.ctx, set, e, nullptr), kMsgConvDone);
  std::vector<uint8_t> v = text("hunter22");
  msgconv::runChecks(*set.find(&e), e, v.data(), v.size(), "T.password",
                     msgconv::Reporter(&sink.ctx));
  ASSERT_FALSE(sink.errors.empty());
  EXPECT_EQ(sink.errors[0].second, "Invalid value '***'.|");
}

}  // namespace
