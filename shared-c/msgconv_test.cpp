// The converter over the real table and small test tables. Messages are
// built byte by byte at the offsets the layouts state.
#include "shared-c/msgconv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared-c/msg_fields.h"
#include "shared-c/msg_test_util.h"
#include "shared-c/msgconv_internal.h"

namespace {

using Reports = std::vector<std::pair<int32_t, std::string>>;

// A conversion context that records everything it is told.
struct Capture {
  std::string level;
  std::vector<std::string> traces;
  std::vector<std::string> dumps;  // title, then the bytes
  Reports errors;
  MsgConvContext ctx;

  explicit Capture(char lvl = '0', bool checks = false) : level(1, lvl) {
    msgconvInit(
        &ctx, level.c_str(),
        [](void* u, const char* t) { static_cast<Capture*>(u)->traces.emplace_back(t); },
        [](void* u, const char* title, const void* b, std::size_t n) {
          static_cast<Capture*>(u)->dumps.push_back(std::string(title) + "\n" +
                                                    std::string(static_cast<const char*>(b), n));
        },
        [](void* u, int32_t n, const char* t) {
          static_cast<Capture*>(u)->errors.emplace_back(n, t);
        },
        nullptr, this, checks);
    errors.clear();  // what the check compile reported
    traces.clear();
  }
  bool traced(const std::string& part) const {
    for (const auto& t : traces) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

Reports warningsOf(const MsgConvError& err) {
  Reports out;
  for (const auto& w : err.warnings) out.emplace_back(w.number, w.insert);
  return out;
}

int host(std::vector<uint8_t>& b, const MsgConvContext* ctx, MsgConvError* err) {
  return ToHOST(b.data(), b.size(), ctx, kMsgConvInPlace, err);
}

TEST(MsgConv, EveryMessageOfTheNewestVersionConvertsBothWaysUnchanged) {
  Capture quiet('0', true);
  Capture loud('9', true);
  int rows = 0;
  for (std::size_t i = 0; i < MSGTAB_COUNT; ++i) {
    if (!MSGTAB[i].isMessage) continue;
    ++rows;
    SCOPED_TRACE(MSGTAB[i].name);
    const std::vector<uint8_t> sent = synthesizeMessage(MSGTAB[i]);
    std::vector<uint8_t> b = sent;
    MsgConvError err;
    EXPECT_EQ(ToLAN(b.data(), b.size(), &quiet.ctx, kMsgConvInPlace, &err), kMsgConvDone)
        << err.number << " " << err.insert;
    EXPECT_EQ(host(b, &quiet.ctx, &err), kMsgConvDone) << err.number << " " << err.insert;
    EXPECT_EQ(ToHOST(b.data(), b.size(), &loud.ctx, kMsgConvScratch, &err), kMsgConvDone);
    EXPECT_EQ(b, sent);
    EXPECT_TRUE(err.warnings.empty());
    EXPECT_EQ(quiet.errors, Reports{}) << "a value failed its check";
  }
  EXPECT_EQ(rows, 137);
  EXPECT_TRUE(loud.traced("--> ToHOST"));
}

TEST(MsgConv, XmlAndHeaderOnlyMessagesPass) {
  std::string xml = "<jx-env request=\"x\"/>";
  std::vector<uint8_t> b(xml.begin(), xml.end());
  MsgConvError err;
  EXPECT_EQ(host(b, nullptr, &err), kMsgConvDone);
  EXPECT_EQ(std::string(b.begin(), b.end()), xml);

  Msg header("EXREQCAN", 16);  // ends right after its header
  EXPECT_EQ(host(header.b, nullptr, &err), kMsgConvDone);
  EXPECT_EQ(err.number, 0);

  // The job table checks are rows of the header alone.
  for (const char* name : {"EXCHKJ", "EXCHKJ_2"}) {
    Msg check(name, 16);
    EXPECT_EQ(host(check.b, nullptr, &err), kMsgConvDone) << name;
    EXPECT_EQ(err.number, 0) << name;
  }
}

TEST(MsgConv, OlderVersionSkipsNewerElements) {
  // ANMELD2 of version 1: token and agent (version 2) and everything of
  // version 3 are absent, so token_runid follows codename at 1372.
  Capture cap('3');
  Msg m("ANMELD2", 1372 + 4 + 32 + 4 + 4, "01");
  m.i32(1372, 99);
  MsgConvError err;
  EXPECT_EQ(host(m.b, &cap.ctx, &err), kMsgConvDone);
  EXPECT_TRUE(cap.traced("Element 'token' has newer version 2 as protocol 1"));
  EXPECT_TRUE(cap.traced("Element 'exit_token_dist' has newer version 3 as protocol 1"));
  EXPECT_TRUE(cap.traced("ANMELD2.token_runid.1{4,0,0}@1372"));
}

struct ErrorCase {
  const char* what;
  Msg msg;
  int rc;
  int32_t number;
  const char* insert;
  Reports warnings;
};

TEST(MsgConv, HostileOffsetsLengthsAndCountsAreRefused) {
  auto exrescmd = [](int64_t dist, int64_t len, std::size_t size) {
    return Msg("EXRESCMD", size).i32(16, 1).i32(20, dist).i32(24, len);
  };
  auto wevnt = [](int64_t count, int64_t offset, const std::string& inserts) {
    Msg m("EV_WEVNT", 188 + inserts.size());
    m.i16(182, count).i16(184, offset).text(188, inserts);
    return m;
  };
  auto reskick = [](int64_t count, int ints) {
    Msg m("RESKICK", 24 + 4 * ints);
    return m.i32(16, count).i32(20, 24);
  };
  // clang-format off
  const ErrorCase cases[] = {
      {"negative length", exrescmd(32, -5, 40),
       kMsgConvFailed, kMsgErrInvalidSize, "-5|String Sized|32|EXRESCMD.report|", {}},
      {"length past the end", exrescmd(32, 100, 40),
       kMsgConvFailed, kMsgErrOverflow, "String Sized|32|100|8|EXRESCMD.report|", {}},
      {"length 0x7fffffff", exrescmd(32, 0x7fffffff, 40),
       kMsgConvFailed, kMsgErrOverflow, "String Sized|32|2147483647|8|EXRESCMD.report|", {}},
      {"negative offset", exrescmd(-1, 4, 40),
       kMsgConvFailed, kMsgErrPosition, "-1|40|EXRESCMD.report|", {}},
      {"offset 0x7fffffff", exrescmd(0x7fffffff, 4, 40),
       kMsgConvFailed, kMsgErrOverflow, "String Sized|2147483647|4|0|EXRESCMD.report|", {}},
      {"data one byte past the end", exrescmd(41, 1, 40),
       kMsgConvFailed, kMsgErrOverflow, "String Sized|41|1|0|EXRESCMD.report|", {}},
      {"data at the end", exrescmd(40, 1, 40),
       kMsgConvFailed, kMsgErrOverflow, "String Sized|40|1|0|EXRESCMD.report|", {}},
      {"empty data past the end", exrescmd(41, 0, 40),
       kMsgConvDone, 0, "", {}},
      {"absent data may point anywhere", exrescmd(-7, 0, 40),
       kMsgConvDone, 0, "", {}},
      {"integer cut by the end", Msg("EXREQCAN", 18),
       kMsgConvFailed, kMsgErrOverflow, "Signed Integer|16|4|2|EXREQCAN.ah_idnr|", {}},
      {"fixed text cut by the end", Msg("EXAKTJW", 100),
       kMsgConvFailed, kMsgErrOverflow, "String Padded|24|256|76|EXAKTJW.remote_insert|", {}},
      {"message ends at an element boundary", Msg("EXAKTJW", 24),
       kMsgConvDone, 0, "", {}},
      {"text without its NUL", wevnt(1, 188, "abc"),
       kMsgConvFailed, kMsgErrNoTerminator, "Ascii String|188|EV_WEVNT.insert|", {}},
      {"texts with their NULs", wevnt(2, 188, std::string("ab\0c\0", 5)),
       kMsgConvDone, 0, "", {}},
      {"text placed past the end", wevnt(1, 500, "abc"),
       kMsgConvFailed, kMsgErrOverflow, "Ascii String|500|255|0|EV_WEVNT.insert|", {}},
      {"count beyond the message", reskick(0x7fffffff, 2),
       kMsgConvWarnings, 0, "", {{kMsgWarnRepetition, "RESKICK.ah_idnr_count|2147483647|32|"}}},
      {"negative count", reskick(-3, 1),
       kMsgConvDone, 0, "", {}},
      {"shorter than a header", Msg("EXREQCAN", 12),
       kMsgConvFailed, kMsgErrOverflow, "Header|0|16|12||", {}},
      {"unknown name", Msg("NOSUCH", 20),
       kMsgConvFailed, kMsgErrUnknownMessage, "NOSUCH  |..\\shared-c\\msgconv2:2746|", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture cap('9', true);  // every trace path runs on hostile input too
    std::vector<uint8_t> b = c.msg.b;
    MsgConvError err;
    EXPECT_EQ(host(b, &cap.ctx, &err), c.rc);
    EXPECT_EQ(err.number, c.number);
    EXPECT_EQ(err.insert, c.insert);
    EXPECT_EQ(warningsOf(err), c.warnings);
    EXPECT_EQ(b, c.msg.b);
  }
}

TEST(MsgConv, RepetitionAtTheMessageEndWarnsOnce) {
  // FTXQUIT says three records but carries two.
  Msg m("FTXQUIT", 32 + 2 * 48);
  m.i32(16, 5).i32(20, 3);
  MsgConvError err;
  EXPECT_EQ(host(m.b, nullptr, &err), kMsgConvWarnings);
  ASSERT_EQ(err.warnings.size(), 1u);
  EXPECT_EQ(err.warnings[0].number, kMsgWarnRepetition);
  EXPECT_EQ(err.warnings[0].insert, "FTXQUIT.count|3|128|");
}

TEST(MsgConv, AsciiStringEndsAfterItsNul) {
  // STATUS_VALUE.name is an Ascii String of 200: with its NUL 10 bytes in
  // it takes 11 bytes, and the value starts right after it.
  std::string bytes = std::string("abcdefghij\0", 11) + std::string("val\0T", 5);
  std::vector<std::pair<int, std::pair<int64_t, int64_t>>> seen;
  const MsgTabEntry* row = msgtabFind(msgtabDefault(), "STATUS_VALUE");
  int64_t used =
      msgconv::walkRow(msgtabDefault(), *row, reinterpret_cast<const uint8_t*>(bytes.data()),
                       bytes.size(), 0, 1, false, [&](int i, int64_t, int64_t at, int64_t len) {
                         seen.push_back({i, {at, len}});
                         return true;
                       });
  EXPECT_EQ(used, 16);
  using P = std::pair<int, std::pair<int64_t, int64_t>>;
  EXPECT_EQ(seen, (std::vector<P>{{0, {0, 11}}, {1, {11, 4}}, {2, {15, 1}}}));
}

TEST(MsgConv, ChecksReportFailuresWithoutChangingTheResult) {
  struct Case {
    const char* what;
    Msg msg;
    Reports reported;
  };
  auto repGet = [](int64_t blksize) {
    std::vector<uint8_t> b = synthesizeMessage(*msgtabFind(msgtabDefault(), "REP_GET"));
    Msg m("REP_GET", b.size(), "01");
    m.b = b;
    return m.i32(296, blksize);
  };
  Msg timestamp("CHGLOGQU", 80);
  timestamp.i16(26, 13);  // timestamp.mo
  const Case cases[] = {
      {"lt passes its bound", repGet(32768), {}},
      {"lt fails above it",
       repGet(32769),
       {{1, "32769 < 32768|"}, {2000212, "LT|REP_GET.blksize|"}}},
      {"gt(0) fails 0",
       Msg("EXREQCAN", 20),
       {{2000207, "0 > 0|"}, {2000212, "GT|EXREQCAN.ah_idnr|"}}},
      {"notempty of a text",
       Msg("CHGLOG", 28).text(16, "        "),
       {{2000207, "String must not be empty.|"}, {2000212, "NOTEMPTY|CHGLOG.rtyp|"}}},
      {"a structure's element",
       timestamp,
       {{2000207, "Value '13' not in range.|"}, {2000212, "RANGE|CHGLOGQU.timestamp.mo|"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture checked('0', true);
    Capture unchecked('0', false);
    std::vector<uint8_t> b = c.msg.b;
    MsgConvError err;
    EXPECT_EQ(host(b, &checked.ctx, &err), kMsgConvDone);
    EXPECT_EQ(checked.errors, c.reported);
    EXPECT_EQ(host(b, &unchecked.ctx, &err), kMsgConvDone);
    EXPECT_EQ(unchecked.errors, Reports{});
    EXPECT_EQ(host(b, nullptr, &err), kMsgConvDone);
  }
}

TEST(MsgConv, InitCompilesEveryCheckOfTheTable) {
  for (int round = 0; round < 2; ++round) {  // a second init reports the same
    Capture cap('0', false);
    msgconvInit(&cap.ctx, "0", nullptr, nullptr, cap.ctx.error, nullptr, &cap, true);
    int compiled = 0;
    for (const auto& [number, insert] : cap.errors) {
      EXPECT_NE(number, 2000213) << insert;
      compiled += number == 2000214;
    }
    EXPECT_EQ(compiled, 192);
    ASSERT_FALSE(cap.errors.empty());
    EXPECT_EQ(cap.errors.back(), (std::pair<int32_t, std::string>{2000215, "192|192|"}));
    EXPECT_TRUE(std::count(cap.errors.begin(), cap.errors.end(),
                           std::pair<int32_t, std::string>{2000214, "range(0,59)|TIMESTAMP.mi|"}));
  }
}

TEST(MsgConv, TracesShowElementsAndMaskSecrets) {
  std::vector<uint8_t> b = synthesizeMessage(*msgtabFind(msgtabDefault(), "EXAKTJ"));
  msg::View view = msg::View::message(b, msg::Layout::kWalked);
  auto patch = [&](msg::Field f, const std::string& s) {
    std::size_t at = view.offset(f).value();
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  patch(msg::EXAKTJ::passw, "SECRETPW");
  patch(msg::EXAKTJ::password, "SEC");
  Capture cap('9');
  MsgConvError err;
  ASSERT_EQ(host(b, &cap.ctx, &err), kMsgConvDone);
  for (const auto& t : cap.traces) EXPECT_EQ(t.find("SEC"), std::string::npos) << t;
  for (const auto& d : cap.dumps) EXPECT_EQ(d.find("SEC"), std::string::npos);
  EXPECT_TRUE(cap.traced("EXAKTJ.passw.6{63,0,0}@1476"));
  EXPECT_TRUE(cap.traced("*** (63 bytes)"));
  auto line = [](std::string head, const std::string& value) {
    head.resize(51, ' ');
    return head + value;
  };
  EXPECT_TRUE(cap.traced(line("EXAKTJ.ah_idnr.1{4,0,0}@16", "1")));
  EXPECT_TRUE(cap.traced(line("EXAKTJ.name.3{200,0,0}@20", "'ab'")));
  ASSERT_FALSE(cap.dumps.empty());
  EXPECT_EQ(cap.dumps[0].rfind("msgconv buffer\n", 0), 0u);
  EXPECT_NE(cap.dumps[0].find("********"), std::string::npos);
}

// An EXREQCMD with both its password fields set, as a sender builds it.
std::vector<uint8_t> commandWithPasswords(std::vector<std::pair<std::size_t, std::size_t>>* spans) {
  std::vector<uint8_t> b = synthesizeMessage(*msgtabFind(msgtabDefault(), "EXREQCMD"));
  const msg::View view = msg::View::message(b, msg::Layout::kWalked);
  for (const auto& [field, text] : {std::pair{msg::EXREQCMD::passw, std::string("PWONE")},
                                    std::pair{msg::EXREQCMD::password, std::string("PWT")}}) {
    const std::size_t at = view.offset(field).value();
    const std::size_t length = view.bytes(field).size();
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    spans->emplace_back(at, length);
  }
  return b;
}

TEST(MsgConv, MaskingHidesEverySecretField) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::vector<uint8_t> b = commandWithPasswords(&spans);
  std::vector<uint8_t> expected = b;
  for (auto [at, length] : spans) std::fill_n(expected.begin() + at, length, '*');
  EXPECT_EQ(spans.size(), 2u);
  EXPECT_EQ(msgMaskedCopy(b.data(), b.size()), expected);
  std::vector<uint8_t> inPlace = b;
  msgMaskSecrets(inPlace.data(), inPlace.size());
  EXPECT_EQ(inPlace, expected);
}

// When the walk stops at a fault, the fields after it cannot be located:
// every byte after the header is hidden, in the converter's dump as well.
TEST(MsgConv, MaskingOfAMessageThatFailsHidesAllButTheHeader) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<uint8_t> b = commandWithPasswords(&spans);
  // jcl lies before the password: place it past the end.
  const msg::View view = msg::View::message(b, msg::Layout::kDeclared);
  const std::size_t jclDist = view.offset(msg::EXREQCMD::jcl_dist).value();
  for (int i = 0; i < 4; ++i) b[jclDist + i] = static_cast<uint8_t>((b.size() + 5) >> (8 * i));
  std::vector<uint8_t> expected(b.begin(), b.begin() + 16);
  expected.resize(b.size(), '*');
  EXPECT_EQ(msgMaskedCopy(b.data(), b.size()), expected);

  Capture cap('4');
  MsgConvError err;
  EXPECT_EQ(host(b, &cap.ctx, &err), kMsgConvFailed);
  EXPECT_EQ(err.number, kMsgErrOverflow);
  ASSERT_FALSE(cap.dumps.empty());
  for (const auto& d : cap.dumps) {
    EXPECT_EQ(d.find("PWONE"), std::string::npos);
    EXPECT_EQ(d.find("PWT"), std::string::npos);
  }
  for (const auto& t : cap.traces) EXPECT_EQ(t.find("PW"), std::string::npos) << t;

  // Without secret fields in its row, or of no known row, a message stays as it is.
  Msg noSecrets("EXRESCMD", 40);
  noSecrets.i32(16, 1).i32(20, 41).i32(24, 1).text(28, "visible");
  EXPECT_EQ(msgMaskedCopy(noSecrets.b.data(), noSecrets.b.size()), noSecrets.b);
  Msg unknown("NOSUCH", 30);
  unknown.text(16, "PWONE");
  EXPECT_EQ(msgMaskedCopy(unknown.b.data(), unknown.b.size()), unknown.b);
  EXPECT_TRUE(msgMaskedCopy(nullptr, 0).empty());
}

// Small tables for what the real table cannot produce.
struct TestTable {
  std::vector<MsgElement> elements;
  std::vector<MsgTabEntry> rows;
  explicit TestTable(std::vector<MsgElement> e) : elements(std::move(e)) {
    rows.push_back({"TESTMSG", {static_cast<int32_t>(elements.size()), elements.data()}, 0, true});
  }
  MsgTable table() const { return {rows.data(), rows.size()}; }
};

MsgElement el(const char* name, int32_t id, uint8_t type, int32_t size, int32_t dim = 0,
              int32_t rel = 0, const char* structName = nullptr) {
  return {name, structName, nullptr, id, size, dim, rel, 0, type, 0, 0};
}

TEST(MsgConv, TestTablesReachTheRemainingNumbers) {
  struct Case {
    const char* what;
    std::vector<MsgElement> elements;
    int rc;
    int32_t number;
    const char* insert;
    Reports warnings;
  };
  using E = std::vector<MsgElement>;
  const MsgElement n = el("n", 1, kMsgSignedInteger, 4);
  // clang-format off
  const Case cases[] = {
      {"length refers to no element", E{n, el("s", 2, kMsgStringSized, -9)},
       kMsgConvFailed, kMsgErrInvalidReference, "1|String Sized|20|TESTMSG.s|", {}},
      {"placement refers to no element", E{n, el("s", 2, kMsgStringPadded, 4, 0, -7)},
       kMsgConvWarnings, 0, "", {{kMsgWarnPlacement, "-7|20|TESTMSG.s|"}}},
      {"positive placement", E{el("s", 1, kMsgStringPadded, 4, 0, 3)},
       kMsgConvWarnings, 0, "", {{kMsgWarnPlacement, "3|16|TESTMSG.s|"}}},
      {"count refers to no element", E{el("s", 1, kMsgStringPadded, 4, -5)},
       kMsgConvWarnings, 0, "", {{kMsgWarnCount, "-5|16|TESTMSG.s|"}}},
      {"const", E{el("k", 1, kMsgConst, 4)},
       kMsgConvFailed, kMsgErrInvalidType, "Const|16|TESTMSG.k|", {}},
      {"missing structure", E{el("s", 1, kMsgStruct, 0, 0, 0, "nosuch")},
       kMsgConvFailed, kMsgErrNoStructure, "nosuch|16|TESTMSG.s|", {}},
      {"union", E{el("u", 1, kMsgUnion, 4)},
       kMsgConvFailed, kMsgErrUnknownType, "Union|16|TESTMSG.u|", {}},
      {"unknown type", E{el("x", 1, 42, 4)},
       kMsgConvFailed, kMsgErrUnknownType, "Unknown|16|TESTMSG.x|", {}},
      // Placed data moves the current position on; past the end it is a position fault.
      {"current position past the end",
       E{el("o", 1, kMsgSignedInteger, 4), el("t", 2, kMsgStringPadded, 8, 0, -1),
         el("x", 3, kMsgSignedInteger, 4)},
       kMsgConvFailed, kMsgErrPosition, "28|24|TESTMSG.x|", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestTable t(c.elements);
    Msg m("TESTMSG", 24);
    MsgConvError err;
    Capture cap('9');
    EXPECT_EQ(msgconv::convert(t.table(), nullptr, msgconv::Direction::kToHost, m.b.data(),
                               m.b.size(), &cap.ctx, kMsgConvInPlace, &err),
              c.rc);
    EXPECT_EQ(err.number, c.number);
    EXPECT_EQ(err.insert, c.insert);
    EXPECT_EQ(warningsOf(err), c.warnings);
  }
}

TEST(MsgConv, MalformedCheckCompilesNothing) {
  std::vector<MsgElement> e = {
      {"mi", nullptr, "range(0,59", 1, 2, 0, 0, 0, kMsgSignedInteger, 0, 0}};
  TestTable t(e);
  Capture cap('0');
  msgconv::CheckSet set;
  EXPECT_EQ(msgconv::compileTable(t.table(), &cap.ctx, set), 0);
  EXPECT_EQ(cap.errors, (Reports{{2000209, "Unable to find ')' character."},
                                 {2000209, "range(0,59|"},
                                 {2000213, "TESTMSG.mi|"},
                                 {2000215, "0|1|"}}));
  EXPECT_EQ(set.find(&t.elements[0]), nullptr);
}

TEST(MsgConv, StructuresNestingThemselvesAreRefused) {
  std::vector<MsgElement> e = {el("self", 1, kMsgStruct, 0, 0, 0, "testmsg")};
  TestTable t(e);
  Msg m("TESTMSG", 20);
  MsgConvError err;
  EXPECT_EQ(msgconv::convert(t.table(), nullptr, msgconv::Direction::kToHost, m.b.data(),
                             m.b.size(), nullptr, 0, &err),
            kMsgConvFailed);
  EXPECT_EQ(err.number, kMsgErrNoStructure);
}

TEST(MsgConv, GetDefinitionFindsRows) {
  MsgLookup lookup;
  EXPECT_EQ(get_definition(nullptr, "quitt   xyz", 8, &lookup), kMsgConvDone);
  ASSERT_NE(lookup.row, nullptr);
  EXPECT_STREQ(lookup.row->name, "QUITT");
  EXPECT_EQ(lookup.definition->count, 9);
  EXPECT_EQ(get_definition(nullptr, "QUITTX", 6, &lookup), kMsgConvFailed);
}

}  // namespace
