#include "agent/protocol/frame_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "agent/protocol/frame_test_util.h"
#include "shared-c/msgtab.h"

namespace {

using jxtest::Bytes;
using jxtest::FrameBuilder;
using jxtest::message;

// The agent core's handle: restricted, frames up to 500000 bytes, the
// transfer and job messenger names registered.
struct Handle {
  TcpMsgHandle* h = TCP_Create(kTcpRestricted, 500000);
  explicit Handle(bool withNames = true) {
    if (!withNames) return;
    for (const char* name :
         {"FTXSEND ", "FTXSENDQ", "FTXRECV ", "FTXRECVQ", "FTXQUIT ", "FTXDATA ", "FTXEND  ",
          "FTXENDQ ", "FT_RECV ", "FT_DATA ", "FT_END  ", "FT_QUIT ", "EXQUERY ", "EXINFO  ",
          "EXMLDJ  ", "EXMLDJ2 ", "SNOOZE  ", "WAKEUP  "}) {
      const MsgTable table = msgtabDefault();
      char text[kTcpTextSize];
      EXPECT_EQ(TCP_Allow(h, name, &table, text), 0) << name;
    }
  }
  ~Handle() { EXPECT_EQ(TCP_Free(h), 0); }
  Handle(const Handle&) = delete;
};

struct Result {
  int32_t rc;
  std::string insert;
};

struct Case {
  const char* name;
  Bytes frame;
  uint32_t flags;
  int32_t rc;
  const char* insert;
  std::size_t len = 0;  // bytes available; 0: the whole frame
};

Result check(TcpMsgHandle* h, Bytes frame, uint32_t flags, std::size_t len = 0) {
  char text[kTcpTextSize];
  std::memset(text, 'x', sizeof text);
  // A copy of exactly the available length, so that ASan sees reads past it.
  frame.resize(len ? len : frame.size());
  const int32_t rc = TCP_Chk(h, frame.data(), frame.size(), flags, text);
  return {rc, text};
}

template <std::size_t N>
void checkAll(TcpMsgHandle* h, const Case (&cases)[N]) {
  for (const Case& c : cases) {
    const Result r = check(h, c.frame, c.flags, c.len);
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.insert, c.insert) << c.name;
  }
}

const std::string kHeaderText = "JX7:global001NAT" + std::string(24, ' ');

Bytes headerOnly(const std::string& digits, const std::string& rest = kHeaderText) {
  const std::string s = digits + rest;
  return Bytes(s.begin(), s.end());
}

TEST(FrameChecker, Header) {
  Handle handle;
  const Bytes ftxSend = FrameBuilder().rec2(0xFE, message("FTXSEND")).done();
  Bytes big =
      FrameBuilder().rec4(0xFF, message("FTXDATA", 0, 0, std::string(500001 - 69, 'd'))).done();
  ASSERT_EQ(big.size(), 500001u);
  const Case cases[] = {
      {"48 is too short", headerOnly("00000048"), 0x94, 1002203, "Length|"},
      {"49 passes", headerOnly("00000049"), 0x94, 0, ""},
      {"non-digit length", headerOnly("0000004x"), 0x94, 1002203, "Length|"},
      {"non-digit within the bytes so far", headerOnly("0a"), 0x94, 1002203, "Length|", 2},
      {"a valid beginning is incomplete", headerOnly("00000100"), 0x94, 0, "", 20},
      {"frame above maxLength", big, 0x94, 1002210, "500001|"},
      {"0x100 lifts the limit", big, 0x194, 0, ""},
      {"0x001 lifts it on a restricted handle", big, 0x95, 0, ""},
      {"the limit needs only the digits", headerOnly("00500001"), 0x94, 1002210, "500001|", 8},
      {"eyecatcher", headerOnly("00000100", "JX7:GLOBAL001NAT"), 0x94, 1002203, "EyeCatcher|"},
      {"version", headerOnly("00000100", "JX7:global002NAT"), 0x94, 1002203, "Version|"},
      {"GSS with 0x94", FrameBuilder("GSS").raw("token").done(), 0x94, 0, ""},
      {"GSS with 0x14", FrameBuilder("GSS").raw("token").done(), 0x14, 1002203, "Protocol|"},
      {"XML needs 0x08", FrameBuilder("XML").raw("<a/>").done(), 0x94, 1002203, "Protocol|"},
      {"XML with 0x08", FrameBuilder("XML").raw("<a/>").done(), 0x9C, 0, ""},
      {"IPC needs 0x200", FrameBuilder("IPC").raw("x").done(), 0x194, 1002203, "Protocol|"},
      {"IPC with 0x200", FrameBuilder("IPC").raw("x").done(), 0x294, 0, ""},
      {"NAT", ftxSend, 0x94, 0, ""},
      // Records are only looked at with 0x20.
      {"GSS skips records", FrameBuilder("GSS").rec1(0x05, "x").done(), 0xB4, 0, ""},
      {"NAT records with 0x20", FrameBuilder().rec1(0x01, "TOOLONGNAME").done(), 0x34, 1002204,
       "48|01|11|"},
      {"without 0x04 no header check", headerOnly("00000048", "garbage"), 0x20, 0, ""},
  };
  checkAll(handle.h, cases);
}

TEST(FrameChecker, Records) {
  Handle handle;
  const std::string ftxSend = message("FTXSEND");
  const Case cases[] = {
      {"address and message",
       FrameBuilder()
           .rec1(0x01, "FILETRAN")
           .raw({0x02, 4, 1, 0, 0, 0})
           .raw({0xFD, 22, 0})
           .rec1(0x01, "SENDER")
           .raw({0x02, 4, 2, 0, 0, 0})
           .rec1(0x03, "AGENT2")
           .rec2(0xFE, ftxSend)
           .done(),
       0x60, 0, ""},
      {"RoutineName of 9", FrameBuilder().rec1(0x01, "123456789").done(), 0x60, 1002204,
       "48|01|9|"},
      {"ConversationsAddr of 3", FrameBuilder().rec1(0x02, "abc").done(), 0x60, 1002204,
       "48|02|3|"},
      {"ServerNameVar of 33", FrameBuilder().rec1(0x03, std::string(33, 's')).done(), 0x60, 1002204,
       "48|03|33|"},
      {"AgentData of 36", FrameBuilder().rec1(0x04, std::string(36, 'a')).done(), 0x60, 1002204,
       "48|04|36|"},
      {"SwitchMode of 0", FrameBuilder().rec1(0x08, "").done(), 0x60, 1002204, "48|08|0|"},
      {"ClientData of 439", FrameBuilder().rec7(0x42, std::string(439, 'c')).done(), 0x60, 1002204,
       "48|42|439|"},
      {"ClientData of 440", FrameBuilder().rec7(0x42, std::string(440, 'c')).done(), 0x60, 0, ""},
      {"UserData of 7", FrameBuilder().rec2(0xFE, "FTXSEND").done(), 0x60, 1002204, "48|fe|7|"},
      {"ChiffreKey of 3", FrameBuilder().rec1(0x06, "key").done(), 0x60, 1002204, "48|06|3|"},
      // Control records.
      {"DefineAddr refused", FrameBuilder().rec1(0x05, std::string(52, 'd')).done(), 0x60, 1002208,
       "48|05|DefineAddr|"},
      {"DefineAddr trusted", FrameBuilder().rec1(0x05, std::string(52, 'd')).done(), 0x61, 0, ""},
      {"DefineAddr of 51", FrameBuilder().rec1(0x05, std::string(51, 'd')).done(), 0x61, 1002204,
       "48|05|51|"},
      {"CloseConnection refused", FrameBuilder().rec1(0x07, "conn").done(), 0x60, 1002208,
       "48|07|CloseConnection|"},
      {"CloseConnection of 33", FrameBuilder().rec1(0x07, std::string(33, 'c')).done(), 0x61,
       1002204, "48|07|33|"},
      {"CpList refused", FrameBuilder().rec7(0x44, "cp").done(), 0x62, 1002208, "48|44|CpList|"},
      {"SysShutdown refused", FrameBuilder().rec2(0xF9, "").done(), 0x60, 1002208,
       "48|f9|SysShutdown|"},
      {"ServerData refused", FrameBuilder().rec7(0x41, std::string(76, 's')).done(), 0x61, 1002208,
       "48|41|ServerData|"},
      {"ServerData with 0x02", FrameBuilder().rec7(0x41, std::string(76, 's')).done(), 0x62, 0, ""},
      {"ServerData of 75", FrameBuilder().rec7(0x41, std::string(75, 's')).done(), 0x62, 1002204,
       "48|41|75|"},
      // Message names.
      {"unregistered name", FrameBuilder().rec2(0xFE, message("EXAKTJ")).done(), 0x60, 1002207,
       "EXAKTJ|"},
      {"any name on a trusted call", FrameBuilder().rec2(0xFE, message("EXAKTJ")).done(), 0x61, 0,
       ""},
      {"UserDataLong is checked too", FrameBuilder().rec4(0xFF, message("EXSTOP")).done(), 0x60,
       1002207, "EXSTOP|"},
      // The group.
      {"AgentData inside the group",
       FrameBuilder().raw({0xFD, 39, 0}).rec1(0x04, std::string(37, 'a')).done(), 0x61, 1002206,
       "51|04|"},
      {"RoutineName of 9 inside the group",
       FrameBuilder().raw({0xFD, 11, 0}).rec1(0x01, "123456789").done(), 0x61, 1002204, "51|01|9|"},
      {"sub-record past the group",
       FrameBuilder().raw({0xFD, 4, 0}).rec1(0x03, "AGENT2").rec2(0xFE, ftxSend).done(), 0x60,
       1002205, "51|03|"},
      {"group of one byte", FrameBuilder().raw({0xFD, 1, 0, 0x01}).rec2(0xFE, ftxSend).done(), 0x60,
       1002205, "51|01|"},
      {"bad digits inside the group",
       FrameBuilder().raw({0xFD, 8, 0}).raw({0x41}).raw("00x0000").done(), 0x60, 1002205, "51|41|"},
      // Lengths against the frame.
      {"7 digits must all be digits", FrameBuilder().raw({0x41}).raw("12a4567").done(), 0x62,
       1002205, "48|41|"},
      {"one byte announced", FrameBuilder().raw({0x01, 0}).done(49), 0x60, 1002205, "48|01|"},
      {"record past the announced length", FrameBuilder().rec1(0x01, "FT").done(51), 0x60, 1002204,
       "48|01|2|"},
      {"length field past the announced length", FrameBuilder().raw({0xFE, 0, 0}).done(50), 0x60,
       1002205, "48|fe|"},
      {"TwoByteLength is three bytes",
       FrameBuilder().raw({0xA0, 0xFF, 0xFF}).rec2(0xFE, ftxSend).done(), 0x60, 0, ""},
      {"flag 0 passes the checker", FrameBuilder().raw({0x00, 0x00}).done(), 0x60, 0, ""},
  };
  checkAll(handle.h, cases);
}

TEST(FrameChecker, NamesOnlyOnRestrictedHandlesWithNames) {
  const Bytes exaktj = FrameBuilder().rec2(0xFE, message("EXAKTJ")).done();
  Handle noNames(false);
  EXPECT_EQ(check(noNames.h, exaktj, 0x60).rc, 0);
  TcpMsgHandle* open = TCP_Create(0, 0);
  char text[kTcpTextSize];
  ASSERT_EQ(TCP_Allow(open, "FTXSEND", nullptr, text), 0);
  EXPECT_EQ(check(open, exaktj, 0x60).rc, 0);
  // Control records are accepted too, and there is no limit.
  EXPECT_EQ(check(open, FrameBuilder().rec1(0x05, std::string(52, 'd')).done(), 0x60).rc, 0);
  EXPECT_EQ(check(open, headerOnly("99999999"), 0x94, 48).rc, 0);
  EXPECT_EQ(TCP_Free(open), 0);
}

// A frame that has not fully arrived is no error: every prefix of a valid
// frame gives 0, and the complete frame too.
TEST(FrameChecker, IncompleteFramesPass) {
  Handle handle;
  const Bytes frame = FrameBuilder()
                          .rec1(0x01, "FILETRAN")
                          .raw({0xFD, 6, 0})
                          .raw({0x02, 4, 2, 0, 0, 0})
                          .rec7(0x42, std::string(440, 'c'))
                          .rec2(0xFE, message("FTXSEND"))
                          .done();
  for (std::size_t n = 1; n <= frame.size(); ++n) {
    EXPECT_EQ(check(handle.h, frame, 0x94 | 0x20, n).rc, 0) << n;
    EXPECT_EQ(check(handle.h, frame, 0x60, n).rc, 0) << n;
  }
}

// No bytes hold no frame: refused under every flag set, whether or not there
// is a buffer behind the length.
TEST(FrameChecker, NoBytesAreRefused) {
  Handle handle;
  unsigned char byte = '0';
  for (const uint32_t flags : {0x194u, 0x94u, 0x60u, 0x61u, 0x62u, 0x20u, 0x0u, 0x2FFu}) {
    for (unsigned char* frame : {static_cast<unsigned char*>(nullptr), &byte}) {
      char text[kTcpTextSize];
      std::memset(text, 'x', sizeof text);
      EXPECT_EQ(TCP_Chk(handle.h, frame, 0, flags, text), 1002203) << flags;
      EXPECT_STREQ(text, "Length|");
    }
  }
}

TEST(FrameChecker, Allow) {
  TcpMsgHandle* h = TCP_Create(kTcpRestricted, 0);
  ASSERT_NE(h, nullptr);
  const MsgTable table = msgtabDefault();
  char text[kTcpTextSize];
  EXPECT_EQ(TCP_Allow(h, "NOSUCH", &table, text), 1002209);
  EXPECT_STREQ(text, "NOSUCH|");
  EXPECT_EQ(TCP_Allow(h, "TIMESTAMP", &table, text), 1002209);  // rows longer than 8 never match
  EXPECT_STREQ(text, "TIMESTAM|");
  EXPECT_EQ(TCP_Allow(h, "WAKEUP", &table, text), 0);
  EXPECT_STREQ(text, "");
  // More names than the first capacity.
  for (const char* name : {"EXINFO", "EXQUERY", "EXMLDJ", "EXMLDJ2", "FT_RECV", "FT_DATA", "FT_END",
                           "FT_QUIT", "FTXSEND", "FTXDATA"}) {
    EXPECT_EQ(TCP_Allow(h, name, &table, text), 0) << name;
  }
  EXPECT_EQ(check(h, FrameBuilder().rec2(0xFE, message("FTXDATA")).done(), 0x60).rc, 0);
  EXPECT_EQ(check(h, FrameBuilder().rec2(0xFE, message("WAKEUP")).done(), 0x60).rc, 0);
  EXPECT_EQ(check(h, FrameBuilder().rec2(0xFE, message("NOSUCH")).done(), 0x60).rc, 1002207);
  EXPECT_EQ(TCP_Free(h), 0);
}

TEST(FrameChecker, BadHandle) {
  char text[kTcpTextSize];
  Bytes frame = headerOnly("00000049");
  EXPECT_EQ(TCP_Chk(nullptr, frame.data(), frame.size(), 0x94, text), 1002201);
  EXPECT_EQ(TCP_Allow(nullptr, "EXINFO", nullptr, text), 1002201);
  EXPECT_EQ(TCP_Free(nullptr), 1002201);
  // Anything without the magic.
  alignas(16) unsigned char junk[128] = {};
  auto* fake = reinterpret_cast<TcpMsgHandle*>(junk);
  EXPECT_EQ(TCP_Chk(fake, frame.data(), frame.size(), 0x94, text), 1002201);
  EXPECT_EQ(TCP_Free(fake), 1002201);
}

// ---- the scrambler

TEST(Scrambler, RestoresWhatItScrambled) {
  for (uint32_t key : {0u, 1u, 0x5A3C96E1u, 0xDEADBEEFu, 0xFFFFFFFFu, 0x80000000u}) {
    Bytes plain(1000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
    Bytes data = plain;
    scrambleFrameBody(key, data.data(), data.size());
    // Every byte changes: the keystream has no zero byte.
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_NE(data[i], plain[i]) << key << " " << i;
    scrambleFrameBody(key, data.data(), data.size());
    EXPECT_EQ(data, plain) << key;
  }
}

TEST(Scrambler, KeystreamRepeatsItsTableAndDependsOnTheKey) {
  auto stream = [](uint32_t key) {
    Bytes s(600, 0);
    scrambleFrameBody(key, s.data(), s.size());
    return s;
  };
  for (uint32_t key : {7u, 0x12345678u, 0xFFFFFFFFu}) {
    const Bytes s = stream(key);
    std::size_t period = 1;
    while (period <= 256 && !std::equal(s.begin() + period, s.end(), s.begin())) ++period;
    EXPECT_LE(period, 256u) << key;
  }
  EXPECT_NE(stream(1), stream(2));
  EXPECT_NE(stream(0x01000000), stream(0x02000000));
}

TEST(FrameChecker, UnscramblesTheBodyBehindChiffreKey) {
  Handle handle;
  const uint32_t key = 0x0BADF00D;
  const std::string body =
      std::string("\xFE") + '\x18' + '\0' + message("FTXSEND", 1, 2, "payload!");
  FrameBuilder plainFrame;
  plainFrame.raw({0x06, 4}).le(key, 4).raw(body);
  const Bytes plain = plainFrame.done();
  Bytes scrambled = plain;
  scrambleFrameBody(key, scrambled.data() + 54, scrambled.size() - 54);
  ASSERT_NE(scrambled, plain);

  // Until the whole frame is there nothing changes.
  Bytes part(scrambled.begin(), scrambled.end() - 1);
  char text[kTcpTextSize];
  EXPECT_EQ(TCP_Chk(handle.h, part.data(), part.size(), 0x60, text), 0);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), scrambled.begin()));
  // Without 0x40 the body stays as it is (and its scrambled bytes are read as records).
  Bytes untouched = scrambled;
  TCP_Chk(handle.h, untouched.data(), untouched.size(), 0x20, text);
  EXPECT_EQ(untouched, scrambled);
  // With 0x40 it is restored, and its records are checked.
  Bytes frame = scrambled;
  EXPECT_EQ(TCP_Chk(handle.h, frame.data(), frame.size(), 0x60, text), 0) << text;
  EXPECT_EQ(frame, plain);

  // Restored records go through the name check.
  FrameBuilder other;
  other.raw({0x06, 4}).le(key, 4).rec2(0xFE, message("EXAKTJ"));
  Bytes refused = other.done();
  scrambleFrameBody(key, refused.data() + 54, refused.size() - 54);
  EXPECT_EQ(TCP_Chk(handle.h, refused.data(), refused.size(), 0x60, text), 1002207);
  EXPECT_STREQ(text, "EXAKTJ|");
}

}  // namespace
