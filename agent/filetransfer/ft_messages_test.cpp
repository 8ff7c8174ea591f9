#include "agent/filetransfer/ft_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ftmsgtest {

using Bytes = std::vector<std::uint8_t>;

std::int64_t le(const Bytes& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  if (n < 8 && (v >> (8 * n - 1)) != 0) v |= ~std::uint64_t{0} << (8 * n);  // sign
  return static_cast<std::int64_t>(v);
}

std::string text(const Bytes& b, std::size_t at, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A request header: name, version, client 7, user id 99.
Bytes header(const char* name, const char* version) {
  Bytes h(16, 0);
  std::memcpy(h.data(), name, 8);
  std::memcpy(h.data() + 8, version, 2);
  h[10] = 7;
  h[12] = 99;
  return h;
}

}  // namespace ftmsgtest

namespace jx7::ftmsg {
namespace {

using ftmsgtest::Bytes;
using ftmsgtest::le;
using ftmsgtest::text;

// The offsets below are the messages' layouts written out.
TEST(FtMessagesTest, ShortAndLongFormsFollowTheRequestsVersion) {
  const Bytes stp = {1, 2, 3};
  for (const char* version : {"01", "02"}) {
    SCOPED_TRACE(version);
    const bool long_ = version[1] == '2';
    const Bytes h = ftmsgtest::header("FT_SEND ", version);
    const Bytes quit = buildQuit(h.data(), 4711, 12, 11414, "ins|", '1', {10, 20, 30, 40}, stp);
    EXPECT_EQ(quit.size(), long_ ? 360u + 3 : 352u);
    EXPECT_EQ(text(quit, 0, 10), std::string("FT_QUIT ") + version);
    EXPECT_EQ((le(quit, 10, 2)), 7);
    EXPECT_EQ((le(quit, 12, 4)), 99);
    EXPECT_EQ((le(quit, 16, 4)), 4711);
    EXPECT_EQ((le(quit, 20, 4)), 12);
    EXPECT_GE((le(quit, 24, 2)), 2024);
    EXPECT_EQ((le(quit, 56, 4)), 11414);
    EXPECT_EQ(text(quit, 60, 256), "ins|" + std::string(252, ' '));
    EXPECT_EQ(quit[316], '1');
    EXPECT_EQ((le(quit, 320, 8)), 10);
    EXPECT_EQ((le(quit, 328, 8)), 20);
    EXPECT_EQ((le(quit, 336, 8)), 30);
    EXPECT_EQ((le(quit, 344, 8)), 40);
    if (long_) {
      EXPECT_EQ((le(quit, 352, 4)), 360);
      EXPECT_EQ((le(quit, 356, 4)), 3);
      EXPECT_EQ(Bytes(quit.begin() + 360, quit.end()), stp);
    }

    const Bytes end = buildEnd(h.data(), 4711, '0', 11427, "4711|", stp);
    EXPECT_EQ(end.size(), long_ ? 304u + 3 : 296u);
    EXPECT_EQ(text(end, 0, 8), "FT_END  ");
    EXPECT_EQ(end[20], '0');
    EXPECT_EQ((le(end, 36, 4)), 11427);
    EXPECT_EQ(text(end, 40, 5), "4711|");
    if (long_) {
      EXPECT_EQ((le(end, 296, 4)), 304);
    }

    const Bytes sta = buildSta(h.data(), 4711, 3, {10, 20, 30, 40}, stp);
    EXPECT_EQ(sta.size(), long_ ? 64u + 3 : 56u);
    EXPECT_EQ((le(sta, 20, 4)), 3);
    EXPECT_EQ((le(sta, 24, 8)), 10);
    EXPECT_EQ((le(sta, 48, 8)), 40);

    const Bytes data = buildDataHeader(h.data(), 4711);
    EXPECT_EQ(data.size(), 24u);
    EXPECT_EQ(text(data, 0, 10), std::string("FT_DATA ") + version);
  }
}

TEST(FtMessagesTest, MeldAndFileLayouts) {
  const Bytes h = ftmsgtest::header("QUITT   ", "01");
  const Bytes meld = buildMeld(h.data(), 2000095, "QUITT|CP1|");
  ASSERT_EQ(meld.size(), 276u);
  EXPECT_EQ(text(meld, 0, 8), "MELD    ");
  EXPECT_EQ((le(meld, 16, 4)), 2000095);
  EXPECT_EQ(text(meld, 20, 10), "QUITT|CP1|");

  Bytes entries;
  appendFileEntry(entries, "/data/a.txt", 6);
  // The directory with its '/', a NUL, the name, a NUL: the path's length + 2.
  EXPECT_EQ(text(entries, 0, entries.size()), std::string("/data/\0a.txt\0", 13));
  EXPECT_EQ(entries.size(), fileEntrySize("/data/a.txt"));
  appendFileEntry(entries, "b.txt", 0);
  EXPECT_EQ(text(entries, 13, 7), std::string("\0b.txt\0", 7));
  const Bytes file = buildFile(ftmsgtest::header("FT_DIR  ", "01").data(), 88, 2, entries);
  EXPECT_EQ(file.size(), 24u + 20);
  EXPECT_EQ(text(file, 0, 8), "FT_FILE ");
  EXPECT_EQ((le(file, 16, 4)), 88);
  EXPECT_EQ((le(file, 20, 4)), 2);
}

TEST(FtMessagesTest, RestartRecordLayout) {
  struct Case {
    const char* path;
    std::size_t nameField;
  } cases[] = {{"a.txt", 6}, {"ab.txt", 8}, {"", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RestartRecord r;
    r.position = 0x0102030405LL;
    r.path = c.path;
    r.records = 9;
    r.tempId = 4711;
    r.flags = 5;
    Bytes out;
    ASSERT_TRUE(appendRestartRecord(out, r));
    EXPECT_EQ(nameFieldSize(std::strlen(c.path)), c.nameField);
    const std::size_t L = c.nameField;
    ASSERT_EQ(out.size(), 26 + L);
    EXPECT_EQ((le(out, 0, 2)), static_cast<std::int64_t>(24 + L));
    EXPECT_EQ((le(out, 2, 8)), 0x0102030405LL);
    EXPECT_EQ(text(out, 10, std::strlen(c.path)), c.path);
    for (std::size_t i = 10 + std::strlen(c.path); i < 10 + L; ++i) EXPECT_EQ(out[i], 0);
    EXPECT_EQ((le(out, 10 + L, 8)), 9);
    EXPECT_EQ((le(out, 18 + L, 4)), 4711);
    EXPECT_EQ((le(out, 22 + L, 4)), 5);
    std::size_t size = 0;
    const std::optional<RestartRecord> back = readRestartRecord(out, &size);
    ASSERT_TRUE(back);
    EXPECT_EQ(size, out.size());
    EXPECT_EQ((std::tuple(back->position, back->path, back->records, back->tempId, back->flags,
                          back->hasLogin)),
              (std::tuple(r.position, r.path, r.records, r.tempId, r.flags, false)));
  }
}

TEST(FtMessagesTest, DestinationRecordWithItsLogin) {
  RestartRecord r;
  r.path = "/in/x.bin";
  r.flags = 5;
  r.hasLogin = true;
  r.login = "*OWN\\user";
  r.password = {'0', '0', '9', 0xFF};
  r.absoluteMark = 'Y';
  Bytes out;
  ASSERT_TRUE(appendRestartRecord(out, r));
  const std::size_t L = nameFieldSize(r.path.size());
  ASSERT_EQ(out.size(), 230 + L + 4 + 1);
  EXPECT_EQ(text(out, 26 + L, 9), "*OWN\\user");
  EXPECT_EQ(out[26 + L + 9], ' ');
  EXPECT_EQ((le(out, 226 + L, 4)), 4);
  EXPECT_EQ(out[230 + L + 3], 0xFF);
  EXPECT_EQ(out[230 + L + 4], 'Y');
  const std::optional<RestartRecord> back = readRestartRecord(out);
  ASSERT_TRUE(back);
  EXPECT_EQ((std::tuple(back->login, back->password, back->absoluteMark)),
            (std::tuple(r.login, r.password, 'Y')));
}

TEST(FtMessagesTest, RecordsWhoseFieldsRunPastAreRefused) {
  RestartRecord r;
  r.path = "abc";
  Bytes good;
  appendRestartRecord(good, r);
  RestartRecord l = r;
  l.hasLogin = true;
  l.password = Bytes(10, 'p');
  Bytes withLogin;
  appendRestartRecord(withLogin, l);
  const auto patched = [](Bytes b, std::size_t at, std::uint8_t v) {
    b.at(at) = v;
    return b;
  };
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"one byte", {5}},
      {"count past the bytes", Bytes(good.begin(), good.end() - 1)},
      {"negative count", patched(good, 1, 0x80)},
      {"count too small for the fixed fields", patched(good, 0, 20)},
      {"no NUL in the record", patched(patched(good, 0, 11), 13, 'x')},
      {"login part cut", Bytes(withLogin.begin(), withLogin.end() - 1)},
      {"password length past the record", patched(withLogin, 26 + 4 + 200, 200)},
      {"negative password length", patched(withLogin, 26 + 4 + 203, 0x80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A whole record handed in with bytes behind it stays the same record.
    Bytes bytes = c.bytes;
    EXPECT_FALSE(readRestartRecord(bytes)) << c.what;
  }
  Bytes behind = good;
  behind.push_back(7);
  std::size_t size = 0;
  ASSERT_TRUE(readRestartRecord(behind, &size));
  EXPECT_EQ(size, good.size());
}

TEST(FtMessagesTest, OptionItems) {
  const struct {
    const char* rest;
    char side;
    std::optional<int> lineEnd;
    std::optional<std::int32_t> recordLength;
  } cases[] = {
      {"1x|reclen=80|", '1', {}, 80},
      {"1x|reclen=8x|", '1', {}, {}},
      {"1x|reclen=|", '1', {}, {}},
      {"1x|reclen=80|", '2', {}, {}},
      {"2x|nl=lf|", '2', 1, {}},
      {"2x|nl=none|2x|nl=crlf|", '2', 0, {}},
      {"2x|nl=LF|", '2', {}, {}},
      {"9x#whatever#1x/reclen=12/", '1', {}, 12},
      // A lost delimiter stops the reading: the second item is never seen.
      {"2x|nl=lf1x|reclen=80|", '1', {}, {}},
      {"2x|nl=lf", '2', {}, {}},
      {"1x", '1', {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    Options o;
    readOptionItems(ftmsgtest::bytesOf(c.rest), c.side, o);
    EXPECT_EQ(o.lineEnd, c.lineEnd);
    EXPECT_EQ(o.recordLength, c.recordLength);
  }
}

TEST(FtMessagesTest, NameOptions) {
  const struct {
    const char* name;
    bool receive;
    bool taken;
    const char* after;
    std::optional<int> lineEnd;
    std::optional<std::int32_t> recordLength;
  } cases[] = {
      {"out.txt;nl=lf", true, true, "out.txt", 1, {}},
      {"out.txt;nl=none", true, true, "out.txt", 2, {}},
      {"out.txt;nl=lf", false, false, "out.txt;nl=lf", {}, {}},
      {"in.dat;reclen=80", false, true, "in.dat", {}, 80},
      {"in.dat;reclen=0", false, false, "in.dat;reclen=0", {}, 0},
      {"in.dat;reclen=", false, false, "in.dat;reclen=", {}, 0},
      {"in.dat;reclen=8x", false, false, "in.dat;reclen=8x", {}, {}},
      {"in.dat;reclen=80", true, false, "in.dat;reclen=80", {}, {}},
      {"plain;", false, true, "plain", {}, {}},
      {"plain;", true, true, "plain", {}, {}},
      {"a;b;nl=lf", true, true, "a;b", 1, {}},
      {"no options", true, false, "no options", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    Options o;
    EXPECT_EQ(takeNameOption(name, c.receive, o), c.taken);
    EXPECT_EQ(name, c.after);
    EXPECT_EQ(o.lineEnd, c.lineEnd);
    EXPECT_EQ(o.recordLength, c.recordLength);
  }
}

TEST(FtMessagesTest, PartsAndInserts) {
  EXPECT_TRUE(partInside(64, 10, 74));
  EXPECT_FALSE(partInside(64, 11, 74));
  EXPECT_FALSE(partInside(63, 1, 74));
  EXPECT_FALSE(partInside(64, -1, 74));
  EXPECT_TRUE(partInside(74, 0, 74));
  EXPECT_FALSE(partInside(0x7FFFFFFF, 0x7FFFFFFF, 74));

  EXPECT_EQ(ownInsert("text"), "text|");
  EXPECT_EQ(ownInsert("text|"), "text|");
  EXPECT_EQ(ownInsert(""), "|");
  EXPECT_EQ(ownInsert(std::string(300, 'x')), std::string(256, 'x'));
  EXPECT_EQ(ownInsert(std::string(255, 'x')), std::string(255, 'x') + "|");
  EXPECT_EQ(trimmed(std::string_view("ab  \0zz", 7)), "ab");
}

// FT_SEND at its offsets: ah_idnr 16, src_file 20, dst_host 476, dst_file
// 508, type 964, flag 1134, then the dist/len pairs from 1152 (rest,
// src_code, dst_code, cont, src_pwd, dst_pwd); version 01 ends at 1176.
TEST(FtMessagesTest, TransferRequestReadOnce) {
  const auto put32 = [](Bytes& m, std::size_t at, std::int64_t v) {
    for (int i = 0; i < 4; ++i) {
      m[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  };
  constexpr std::int64_t kAtContent = 1;  // cont_dist: where the records begin
  // Behind the fixed part: the rest part (22 bytes), a code table (512), the
  // source's record (40) and the destination's (36).
  const auto request = [&](const char* version, std::int64_t contDist, std::int64_t contLen,
                           bool restOutside) {
    Bytes m = ftmsgtest::header("FT_SEND ", version);
    m.resize(std::string_view(version) == "02" ? 1200 : 1176, ' ');
    std::fill(m.begin() + 1136, m.end(), 0);
    const auto base = static_cast<std::int64_t>(m.size());
    put32(m, 16, 4711);
    std::memcpy(m.data() + 20, "in.txt", 6);
    std::memcpy(m.data() + 476, "PARTNER", 7);
    m[964] = 'T';
    m[1134] = '1';
    const std::string rest = "1x|reclen=80|2x/nl=lf/";
    put32(m, 1152, restOutside ? base + 5000 : base);
    put32(m, 1156, static_cast<std::int64_t>(rest.size()));
    put32(m, 1160, base + 22);
    put32(m, 1164, 512);
    if (m.size() == 1200) {
      put32(m, 1176, contDist == kAtContent ? base + 534 : contDist);
      put32(m, 1180, contLen);
    }
    m.insert(m.end(), rest.begin(), rest.end());
    m.resize(m.size() + 512, 1);
    for (const auto& [position, path] :
         {std::pair<std::int64_t, const char*>{40, "/data/in.txt"}, {80, "/out/x.tx"}}) {
      RestartRecord record;
      record.position = position;
      record.path = path;
      EXPECT_TRUE(appendRestartRecord(m, record));
    }
    return m;
  };
  const struct {
    const char* what;
    Bytes message;
    bool restartBad;
    std::int64_t ownPosition;  // -1: no record read
    std::size_t ownSize, restSize;
  } cases[] = {
      {"resume", request("02", kAtContent, 76, false), false, 40, 40, 22},
      {"content outside", request("02", kAtContent, 77, false), true, -1, 0, 22},
      {"content below 64", request("02", 63, 10, false), true, -1, 0, 22},
      {"own record cut", request("02", kAtContent, 20, false), true, -1, 0, 22},
      {"no content", request("02", 0, 76, false), false, -1, 0, 22},
      {"version 01 never resumes", request("01", 0, 0, false), false, -1, 0, 22},
      {"rest outside", request("02", kAtContent, 76, true), false, 40, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TransferRequest r = readTransferRequest(c.message);
    EXPECT_EQ(r.transferId, 4711);
    EXPECT_EQ(r.srcFile, "in.txt");
    EXPECT_EQ(r.dstHost, "PARTNER");
    EXPECT_EQ(r.type, 'T');
    EXPECT_EQ(r.flag, '1');
    EXPECT_TRUE(r.hasRest);
    EXPECT_EQ(r.rest.size(), c.restSize);
    const bool options = c.restSize != 0;
    EXPECT_EQ(r.sourceOptions.recordLength,
              options ? std::optional<std::int32_t>(80) : std::nullopt);
    EXPECT_EQ(r.destinationOptions.lineEnd, options ? std::optional<int>(1) : std::nullopt);
    EXPECT_FALSE(r.sourceOptions.lineEnd);
    EXPECT_FALSE(r.destinationOptions.recordLength);
    EXPECT_EQ(r.srcCode.size(), 512u);
    EXPECT_TRUE(r.dstCode.empty());
    EXPECT_TRUE(r.srcPassword.empty());
    EXPECT_EQ(r.restartBad, c.restartBad);
    EXPECT_EQ(r.own ? r.own->position : -1, c.ownPosition);
    EXPECT_EQ(r.ownSize, c.ownSize);
    if (r.own) {
      EXPECT_EQ(r.own->path, "/data/in.txt");
      EXPECT_EQ(r.cont.data(), c.message.data() + 1200 + 534);
      EXPECT_EQ(r.cont.size(), 76u);
      EXPECT_EQ(r.contDistAt, std::optional<std::size_t>(1176));
      EXPECT_EQ(r.contLenAt, std::optional<std::size_t>(1180));
    }
  }
}

}  // namespace
}  // namespace jx7::ftmsg
