// Stream interface tests: round trips over a corpus for every method, stream
// flag and feeding pattern; the header, framing and positions vectors; and the
// failure numbers.
#include "agent/protocol/compress/compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "agent/protocol/compress/compress_test_util.h"
#include "agent/protocol/compress/limits.h"

using namespace cstest;

namespace {

using cstest::bytes;

std::string corpus(int kind, size_t n) {
  switch (kind) {
    case 0:
      return makeText(n, 1);
    case 1:
      return makeLog(n, 2);
    case 2:
      return makeCsv(n, 3);
    case 3:
      return makeBinary(n, 4);
    case 4:
      return makeRandom(n, 5);
    case 5:
      return std::string(n, '\0');
    default:
      return makeRuns(n, 6);
  }
}

// Splits data into units: lines for record mode, random chunks (some empty
// with a control value) for control frames.
std::vector<Unit> split(const std::string& data, int flags, unsigned seed) {
  std::vector<Unit> units;
  std::mt19937 rng(seed);
  size_t off = 0;
  int32_t ctrl = 0x100;
  while (off < data.size()) {
    size_t n;
    if ((flags & CS_FLAG_RECORDS) && !(flags & CS_FLAG_CONTROL)) {
      const size_t nl = data.find('\n', off);
      n = nl == std::string::npos ? data.size() - off : nl - off;
      n = std::min<size_t>(n, 3000);
      Unit u{data.substr(off, n), 0, nl == off + n ? 1 : 0};
      units.push_back(u);
      off += n + u.consumed;
      continue;
    }
    n = std::min<size_t>(data.size() - off, rng() % 4 == 0 ? rng() % 65537 : rng() % 5000);
    if (n == 0 && !(flags & CS_FLAG_RECORDS)) ++ctrl;  // empty frames need a control value
    units.push_back(Unit{data.substr(off, n), ctrl++, static_cast<int32_t>(rng() % 3)});
    off += n;
  }
  return units;
}

struct RoundTrip {
  std::string stream;
  Sink sink;
  uint64_t positions[2] = {};
  CompressError err{};
  int32_t decodeErr = 0;
};

RoundTrip roundTrip(int code, int flags, const std::vector<Unit>& units, bool framed, int pattern,
                    const CompressParams* params = nullptr, size_t readSize = 0,
                    int64_t size = -1) {
  RoundTrip r;
  Source src;
  src.units = units;
  src.framed = framed;
  src.maxChunk = framed ? 0 : 20000;
  src.size = size;
  CompressStream* s;
  if (flags & CS_FLAG_CONTROL) {
    s = cs3Open(&src, code, flags, read3, sizeOf, nullptr, params, r.positions, &r.err);
  } else if (flags & CS_FLAG_RECORDS) {
    s = cs2Open(&src, code, flags, read2, sizeOf, nullptr, params, r.positions, &r.err);
  } else {
    s = csOpen(&src, code, flags, read1, sizeOf, nullptr, params, r.positions, &r.err);
  }
  EXPECT_NE(s, nullptr) << r.err.number;
  if (s == nullptr) return r;
  r.stream = compressAll(s, readSize, &r.err);
  EXPECT_EQ(r.err.number, 0);
  csClose(s);
  CompressError e{};
  DecompressStream* d = (flags & CS_FLAG_CONTROL)
                            ? dcs3Open(&r.sink, flags & CS_FLAG_RECORDS, write3, &e)
                            : dcsOpen(&r.sink, flags & CS_FLAG_RECORDS, write1, &e);
  r.decodeErr = feed(d, r.stream, pattern, &e);
  if (r.decodeErr == 0) {
    r.decodeErr = dcsClose(d, &e);
  } else {
    dcsClose(d, &e);
  }
  return r;
}

using Matrix = std::tuple<int, int, int, int>;  // open code, flags, corpus, pattern

class RoundTripMatrix : public ::testing::TestWithParam<Matrix> {};

TEST_P(RoundTripMatrix, DecodesToTheSource) {
  const auto [code, flags, kind, pattern] = GetParam();
  const std::string data = corpus(kind, pattern == 1 ? 30000 : 150000);
  const bool framed = (flags & (CS_FLAG_RECORDS | CS_FLAG_CONTROL)) != 0;
  const std::vector<Unit> units = framed ? split(data, flags, kind) : std::vector<Unit>{{data}};
  CompressParams small{};
  small.hashLog = 2;
  RoundTrip r = roundTrip(code, flags, units, framed, pattern, code == 11 ? &small : nullptr, 0,
                          static_cast<int64_t>(data.size()));
  ASSERT_EQ(r.decodeErr, 0);
  ASSERT_GE(r.stream.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(r.stream[0]), flags & ~CS_FLAG_KEEP_WHOLE);
  if (!framed) {
    EXPECT_EQ(r.sink.bytes.size(), data.size());
    EXPECT_TRUE(r.sink.bytes == data);
    EXPECT_EQ(r.positions[0], data.size());
    return;
  }
  ASSERT_EQ(r.sink.units.size(), units.size());
  uint64_t total = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_EQ(r.sink.units[i].data, units[i].data) << "unit " << i;
    if (flags & CS_FLAG_CONTROL) {
      ASSERT_EQ(r.sink.units[i].control, units[i].control);
    }
    ASSERT_EQ(r.sink.recordFlags[i], flags & CS_FLAG_RECORDS);
    total += units[i].data.size() + units[i].consumed;
  }
  EXPECT_EQ(r.positions[0], total);
  EXPECT_EQ(r.positions[1], units.size());
}

INSTANTIATE_TEST_SUITE_P(Methods, RoundTripMatrix,
                         ::testing::Combine(::testing::Values(0, 1, 256, 127),
                                            ::testing::Values(0, 1, 2, 8, 9),
                                            ::testing::Range(0, 7), ::testing::Values(0, 1, 2)));

// The other methods and strong compression over a smaller matrix (LZX with
// small context tables; its defaults have a test of their own).
INSTANTIATE_TEST_SUITE_P(MoreMethods, RoundTripMatrix,
                         ::testing::Combine(::testing::Values(302, 303, 5, 306, 11, 257),
                                            ::testing::Values(0, 1, 9),
                                            ::testing::Values(0, 3, 4, 6),
                                            ::testing::Values(1, 2)));

// Small windows and tables make the buffers move and the table entries go
// stale many times; every context code and a small block size. Text and
// random bytes alternate at the end: raw stretches shorter and longer than
// the window.
TEST(Lzp, SmallWindowsAndEveryContextCode) {
  std::string data =
      makeText(250000, 9) + makeRuns(100000, 3) + makeBinary(100000, 2) + makeText(150000, 9);
  const std::string text = makeText(100000, 10), noise = makeRandom(120000, 11);
  size_t at = 0;
  for (size_t n : {3000, 20000, 5000, 40000, 9000, 12000, 100, 30000}) {
    data += text.substr(at, n) + noise.substr(at, n);
    at += n;
  }
  for (int cc = 2; cc <= 10; ++cc) {
    CompressParams p{};
    p.contextCode = cc;
    p.hashLog = 1;
    p.windowLog = 1;
    p.blockK = 1;
    RoundTrip r = roundTrip(CS_METHOD_LZP, 0, {{data}}, false, 2, &p);
    ASSERT_EQ(r.decodeErr, 0) << cc;
    ASSERT_EQ(r.sink.bytes.size(), data.size());
    size_t i = 0;
    while (i < data.size() && r.sink.bytes[i] == data[i]) ++i;
    ASSERT_EQ(i, data.size()) << "contextCode " << cc;
    EXPECT_EQ(static_cast<uint8_t>(r.stream[2]), cc);
    EXPECT_EQ(static_cast<uint8_t>(r.stream[3]), 0x00);
  }
}

TEST(Lzp, CompressesTextAndRuns) {
  const std::string text = makeText(400000, 4);
  RoundTrip r = roundTrip(CS_OPEN_DEFAULT, 0, {{text}}, false, 0);
  ASSERT_TRUE(r.sink.bytes == text);
  EXPECT_LT(r.stream.size(), text.size() / 3);
  const std::string zeros(1 << 20, '\0');
  RoundTrip z = roundTrip(CS_OPEN_DEFAULT, 0, {{zeros}}, false, 0);
  ASSERT_TRUE(z.sink.bytes == zeros);
  EXPECT_LT(z.stream.size(), 2000u);
}

// Input the model cannot shrink goes out as raw literals: random bytes cost
// at most 0.05% more than they are (a 255 takes a bit more). After a short
// raw stretch the model still finds what came before it (letters without
// repeated contexts: a second copy, changed at every 97th byte so that
// matches restart a thousand times, costs little); after a stretch longer
// than the window (5 MB here; small windows above) it starts again with
// empty tables.
TEST(Lzp, RandomBytesAndTextAroundThem) {
  const std::string noise = makeRandom(5000000, 31), text = makeText(300000, 32);
  RoundTrip r = roundTrip(CS_OPEN_DEFAULT, 0, {{noise.substr(0, 2000000)}}, false, 2);
  ASSERT_EQ(r.decodeErr, 0);
  EXPECT_TRUE(r.sink.bytes == noise.substr(0, 2000000));
  EXPECT_LE(r.stream.size(), 2000000u + 2000000 / 2000 + 64);

  std::string letters = makeRandom(100000, 33);
  for (char& ch : letters) ch = static_cast<char>('A' + static_cast<uint8_t>(ch) % 26);
  std::string again = letters;
  for (size_t i = 0; i < again.size(); i += 97) again[i] = 'a';
  const std::string before = letters + noise.substr(0, 200000);
  RoundTrip a = roundTrip(CS_OPEN_DEFAULT, 0, {{before}}, false, 0);
  RoundTrip b = roundTrip(CS_OPEN_DEFAULT, 0, {{before + again}}, false, 2);
  ASSERT_EQ(b.decodeErr, 0);
  EXPECT_TRUE(b.sink.bytes == before + again);
  EXPECT_LT(b.stream.size() - a.stream.size(), letters.size() / 10);  // without: 60%

  const std::string longer = text + noise + text;
  RoundTrip t = roundTrip(CS_OPEN_DEFAULT, 0, {{text}}, false, 0);
  RoundTrip c = roundTrip(CS_OPEN_DEFAULT, 0, {{longer}}, false, 2);
  ASSERT_EQ(c.decodeErr, 0);
  EXPECT_TRUE(c.sink.bytes == longer);
  EXPECT_LE(c.stream.size(), noise.size() + noise.size() / 2000 + 2 * t.stream.size() + 8000);
}

// The decoder takes the literals of a block whose table codes no match in
// runs, storing their positions after the bytes; fed one byte at a time it
// decodes item by item instead. Both must rebuild the same tables: the
// second copy of the random bytes is coded as matches into the raw blocks of
// the first (the text between them brings the model back), and skewed bytes
// give model blocks with literals only under other tables.
TEST(Lzp, LiteralRunsRebuildTheTablesTheMatchesUse) {
  const std::string noise = makeRandom(300000, 41), text = makeText(60000, 42);
  std::string skewed = makeRandom(200000, 43);
  for (char& ch : skewed) ch = static_cast<char>(static_cast<uint8_t>(ch) % 40 + 200);
  const std::string data = noise + text + noise + skewed + text;
  for (int pattern : {0, 1, 2}) {
    RoundTrip r = roundTrip(CS_OPEN_DEFAULT, 0, {{data}}, false, pattern);
    ASSERT_EQ(r.decodeErr, 0) << pattern;
    EXPECT_TRUE(r.sink.bytes == data) << pattern;
    EXPECT_LT(r.stream.size(), noise.size() + skewed.size() * 7 / 8) << pattern;
  }
}

// Repeats of random bytes: raw blocks must still find the earlier copy
// (their bytes never look compressible), also after a raw stretch longer than
// the window (a new chunk and the repeat after it, 12000 bytes here, against
// a window of 8192; the copy before lies 6000 bytes back). New and repeated
// chunks alternate as new, R, R, R; without the probe everything is raw.
TEST(Lzp, RepeatsOfRandomBytesAfterRawStretches) {
  const size_t chunk = 6000;
  const std::string r = makeRandom(chunk, 51), fresh = makeRandom(6 * chunk, 52);
  std::string data;
  for (size_t i = 0; i < 6; ++i) data += fresh.substr(i * chunk, chunk) + r + r + r;
  CompressParams p{};
  p.contextCode = 9;
  p.hashLog = 1;
  p.windowLog = 1;  // W = 8192
  p.blockK = 1;
  for (int pattern : {0, 2}) {
    RoundTrip t = roundTrip(CS_METHOD_LZP, 0, {{data}}, false, pattern, &p);
    ASSERT_EQ(t.decodeErr, 0) << pattern;
    EXPECT_TRUE(t.sink.bytes == data) << pattern;
    EXPECT_LT(t.stream.size(), data.size() * 6 / 10) << pattern;
  }
}

// Tables and buffers are handed from stream to stream within a process. What
// a stream writes must not depend on the streams before it, whatever their
// windows (a known size lowers the window), and each must decode.
TEST(Lzp, StreamsDoNotDependOnTheStreamsBeforeThem) {
  struct Input {
    std::string data;
    int64_t size;  // what the size callback reports (-1: unknown)
  };
  const std::vector<Input> inputs = {
      {makeText(1000, 11), 1000},
      {makeText(1200000, 12), 1200000},
      {makeBinary(64000, 13), 64000},
      {makeText(300000, 14), -1},
      {makeRuns(5000, 15), 5000},
      {makeText(2600000, 16), 2600000},
  };
  auto run = [&](const Input& in) {
    RoundTrip r = roundTrip(CS_OPEN_DEFAULT, 0, {{in.data}}, false, 2, nullptr, 65536, in.size);
    EXPECT_EQ(r.decodeErr, 0);
    EXPECT_TRUE(r.sink.bytes == in.data);
    return r.stream;
  };
  std::vector<std::string> forward, backward(inputs.size());
  for (const Input& in : inputs) forward.push_back(run(in));
  for (size_t i = inputs.size(); i-- > 0;) backward[i] = run(inputs[i]);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_TRUE(forward[i] == backward[i]) << "input " << i;
  }
}

// Positions after every csRead: the decoder can always rebuild that much from
// the bytes returned so far, never less and never more than it delivers
// (also across raw blocks of random bytes).
TEST(Positions, NeverAheadOfWhatTheBytesDecodeTo) {
  const std::string data = makeLog(200000, 8) + makeRandom(150000, 9) + makeLog(20000, 10);
  for (int code : {0, 1, 256, 127}) {
    Source src;
    src.units = {{data}};
    src.maxChunk = 5000;
    uint64_t pos[2] = {};
    CompressError e{};
    CompressStream* s = csOpen(&src, code, 0, read1, sizeOf, nullptr, nullptr, pos, &e);
    ASSERT_NE(s, nullptr);
    Sink sink;
    CompressError de{};
    DecompressStream* d = dcsOpen(&sink, 0, write1, &de);
    std::vector<uint8_t> buf(3000);
    std::mt19937 rng(3);
    for (;;) {
      const int32_t n = csRead(s, buf.data(), 1 + rng() % 3000, &e);
      if (n <= 0) break;
      ASSERT_EQ(dcsWrite(d, buf.data(), n, &de), 0);
      ASSERT_LE(pos[0], sink.bytes.size()) << "code " << code;
      // The stored and zlib methods hand out everything they can.
      if (code == 0 || code == 127) {
        ASSERT_EQ(pos[0], sink.bytes.size());
      }
    }
    EXPECT_EQ(pos[0], data.size());
    csClose(s);
    EXPECT_EQ(dcsClose(d, &de), 0);
    EXPECT_TRUE(sink.bytes == data);
  }
}

TEST(Positions, ControlFramesExample) {
  // Two frames of 100 data bytes with consumed counts 2 and 2: 204 and 2.
  std::vector<Unit> units = {{std::string(100, 'a'), 1, 2}, {std::string(100, 'b'), 2, 2}};
  for (int code : {0, 1, 256, 127}) {
    RoundTrip r = roundTrip(code, CS_FLAG_CONTROL, units, true, 0);
    EXPECT_EQ(r.positions[0], 204u) << code;
    EXPECT_EQ(r.positions[1], 2u) << code;
  }
}

// Header vectors.
TEST(Header, DefaultOpenCodeAndWindowLowering) {
  RoundTrip unknown = roundTrip(CS_OPEN_DEFAULT, 0, {{"abc"}}, false, 0);
  EXPECT_EQ(hex(unknown.stream, 4), "00 09 09 A9");
  RoundTrip known =
      roundTrip(CS_OPEN_DEFAULT, 0, {{std::string(100000, 'x')}}, false, 0, nullptr, 0, 100000);
  EXPECT_EQ(hex(known.stream, 4), "00 09 09 A4");
  // Size 0 counts as 32768: windowLog 3.
  RoundTrip empty = roundTrip(CS_OPEN_DEFAULT, 0, {}, false, 0, nullptr, 0, 0);
  EXPECT_EQ(hex(empty.stream), "00 09 09 A2");
}

TEST(Header, LengthFieldAndEmptySources) {
  RoundTrip r = roundTrip(0, CS_FLAG_LENGTH, {{"hello"}}, false, 0, nullptr, 0, 5);
  EXPECT_EQ(hex(r.stream), "02 00 05 00 00 00 00 00 00 00 68 65 6C 6C 6F");
  EXPECT_EQ(r.sink.bytes, "hello");
  // Unknown size: the largest signed 64-bit value.
  RoundTrip u = roundTrip(1, CS_FLAG_LENGTH, {}, false, 0);
  EXPECT_EQ(hex(u.stream), "02 01 FF FF FF FF FF FF FF 7F");
  // Empty sources: header alone; zlib adds the 8-byte stream of empty input.
  EXPECT_EQ(hex(roundTrip(0, 0, {}, false, 0).stream), "00 00");
  EXPECT_EQ(hex(roundTrip(1, 0, {}, false, 0).stream), "00 01");
  RoundTrip z = roundTrip(127, 0, {}, false, 0);
  EXPECT_EQ(z.stream.size(), 10u);
  EXPECT_EQ(hex(z.stream, 3), "00 7F 78");
}

TEST(Header, PresetsAndInvalidCodes) {
  const std::string data = makeText(50000, 2);
  RoundTrip a = roundTrip(304, 0, {{data}}, false, 0);
  RoundTrip b = roundTrip(305, 0, {{data}}, false, 0);
  EXPECT_EQ(a.stream, b.stream);
  EXPECT_EQ(hex(roundTrip(300, 4 | 1, {{"x"}}, true, 0).stream, 2), "01 00");
  for (int code : {2, 4, 8, 12, 126, 128, 255, 308, 309, 310, -1}) {
    Source src;
    CompressError e{};
    EXPECT_EQ(csOpen(&src, code, 0, read1, sizeOf, nullptr, nullptr, nullptr, &e), nullptr);
    EXPECT_EQ(e.number, CS_ERR_METHOD) << code;
  }
  CompressError e{};
  Source src;
  EXPECT_EQ(csOpen(&src, 308, 3, read1, sizeOf, nullptr, nullptr, nullptr, &e), nullptr);
  EXPECT_STREQ(e.text, "308|3|");
}

TEST(Header, DecoderRefusals) {
  struct Case {
    int flags;
    std::string stream;
    int32_t number;
  };
  const Case cases[] = {
      {0, std::string("\x01\x00", 2), CS_ERR_RECORD_MODE},
      {1, std::string("\x00\x00", 2), CS_ERR_RECORD_MODE},
      {0, std::string("\x08\x00", 2), CS_ERR_METHOD},
      {0, std::string("\x00\x02", 2), CS_ERR_HEADER},
      {0, std::string("\x00\x80", 2), CS_ERR_HEADER},
      {0, std::string("\x00\x09\x01\xA9", 4), CS_ERR_HEADER},  // contextCode 1
      {0, std::string("\x00\x09\x0B\xA9", 4), CS_ERR_HEADER},  // contextCode 11
  };
  for (const Case& c : cases) {
    Sink sink;
    CompressError e{};
    DecompressStream* d = dcsOpen(&sink, c.flags, write1, &e);
    EXPECT_EQ(dcsWrite(d, bytes(c.stream), static_cast<int32_t>(c.stream.size()), &e), c.number)
        << hex(c.stream);
    // A failed stream keeps failing.
    EXPECT_EQ(dcsWrite(d, bytes(c.stream), 1, &e), c.number);
    EXPECT_EQ(dcsClose(d, &e), c.number);
  }
}

TEST(Header, LengthFieldIsSkippedAndPartialHeaderIsReported) {
  Sink sink;
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, 0, write1, &e);
  const std::string s("\x02\x00\x05\x00\x00\x00\x00\x00\x00\x00hello", 15);
  EXPECT_EQ(feed(d, s, 1, &e), 0);
  EXPECT_EQ(dcsClose(d, &e), 0);
  EXPECT_EQ(sink.bytes, "hello");
  d = dcsOpen(&sink, 0, write1, &e);
  EXPECT_EQ(dcsWrite(d, bytes(s), 5, &e), 0);
  EXPECT_EQ(dcsClose(d, &e), CS_ERR_HEADER);
  // Nothing at all is an empty stream.
  d = dcsOpen(&sink, 0, write1, &e);
  EXPECT_EQ(dcsClose(d, &e), 0);
}

// Framing vectors.
TEST(Framing, ControlFrameWithoutData) {
  // A kind 3 callback answering 0 bytes with control value 5.
  RoundTrip r = roundTrip(0, CS_FLAG_CONTROL, {{"", 5, 0}}, true, 0);
  EXPECT_EQ(hex(r.stream), "08 00 00 00 00 00 00 00 05");
  ASSERT_EQ(r.sink.units.size(), 1u);
  EXPECT_EQ(r.sink.units[0], (Unit{"", 5, 0}));
}

TEST(Framing, EmptyRecord) {
  RoundTrip r = roundTrip(0, CS_FLAG_RECORDS, {{""}, {"ab"}}, true, 0);
  EXPECT_EQ(hex(r.stream), "01 00 00 00 02 00 61 62");
  ASSERT_EQ(r.sink.units.size(), 2u);
  EXPECT_EQ(r.sink.units[0].data, "");
  EXPECT_EQ(r.sink.recordFlags[0], 1);
}

TEST(Framing, KeepRecordsWhole) {
  // Records of 60 bytes into a 100-byte buffer: one framed record per read,
  // the first one with the header.
  std::vector<Unit> units(4, Unit{std::string(60, 'r')});
  Source src;
  src.units = units;
  src.framed = true;
  CompressError e{};
  CompressStream* s = cs2Open(&src, 0, 5, read2, sizeOf, nullptr, nullptr, nullptr, &e);
  ASSERT_NE(s, nullptr);
  uint8_t buf[100];
  std::vector<int32_t> sizes;
  int32_t n;
  while ((n = csRead(s, buf, sizeof buf, &e)) > 0) sizes.push_back(n);
  csClose(s);
  EXPECT_EQ(sizes, (std::vector<int32_t>{64, 62, 62, 62}));
}

TEST(Framing, FrameLongerThanAllowed) {
  std::string s("\x08\x00\x01\x00\x01\x00\x00\x00\x00", 9);  // length 65537
  Sink sink;
  CompressError e{};
  DecompressStream* d = dcs3Open(&sink, 0, write3, &e);
  EXPECT_EQ(dcsWrite(d, bytes(s), static_cast<int32_t>(s.size()), &e), CS_ERR_FRAME);
  dcsClose(d, &e);
}

TEST(Framing, IncompleteFrameAtClose) {
  for (int code : {0, 1, 256, 127}) {
    RoundTrip r = roundTrip(code, CS_FLAG_RECORDS, {{"abcdef"}}, true, 0);
    // Without the last byte the record is incomplete (zlib: its stream).
    Sink sink;
    CompressError e{};
    DecompressStream* d = dcsOpen(&sink, 1, write1, &e);
    EXPECT_EQ(dcsWrite(d, bytes(r.stream), static_cast<int32_t>(r.stream.size() - 1), &e), 0);
    EXPECT_EQ(dcsClose(d, &e), code == 127 ? CS_ERR_ZLIB_TRUNCATED : CS_ERR_FRAME) << code;
    if (code != 127) {
      EXPECT_TRUE(sink.units.empty()) << code;  // zlib lacks only its check
    }
  }
}

// The read callback's answers.
struct Scripted {
  std::vector<int32_t> answers;  // -2, -1, or byte counts (filled with 'x')
  size_t i = 0;
  int32_t askedLast = 0;
};
int32_t scriptedRead(void* user, uint8_t* buf, int32_t size, int32_t, CompressError*) {
  auto* s = static_cast<Scripted*>(user);
  s->askedLast = size;
  if (s->i >= s->answers.size()) return -1;
  const int32_t a = s->answers[s->i++];
  if (a > 0) std::memset(buf, 'x', static_cast<size_t>(std::min(a, size)));
  return a;
}

TEST(Source, WaitOnceThenData) {
  Scripted sc{{-2, 3, -1}};
  CompressError e{};
  CompressStream* s = csOpen(&sc, 0, 0, scriptedRead, sizeOf, nullptr, nullptr, nullptr, &e);
  const std::string out = compressAll(s, 100, &e);
  csClose(s);
  EXPECT_EQ(hex(out), "00 00 78 78 78");
}

TEST(Source, WaitTwiceEndsTheSource) {
  Scripted sc{{-2, -2, 3}};
  CompressError e{};
  CompressStream* s = csOpen(&sc, 0, 0, scriptedRead, sizeOf, nullptr, nullptr, nullptr, &e);
  EXPECT_EQ(hex(compressAll(s, 100, &e)), "00 00");
  // The end has not been written for method 0: reading can go on.
  csResetEOF(s);
  EXPECT_EQ(hex(compressAll(s, 100, &e)), "78 78 78");
  csClose(s);
}

TEST(Source, AnswerLargerThanTheRoomIsRefused) {
  Scripted sc{{1 << 30}};
  CompressError e{};
  CompressStream* s = csOpen(&sc, 1, 0, scriptedRead, sizeOf, nullptr, nullptr, nullptr, &e);
  uint8_t buf[64];
  csRead(s, buf, sizeof buf, &e);
  EXPECT_EQ(e.number, CS_ERR_FRAME);
  EXPECT_GT(sc.askedLast, 0);
  csClose(s);
}

TEST(Source, RecordsAreLimitedTo65535Bytes) {
  Scripted sc{{10}};
  CompressError e{};
  CompressStream* s = csOpen(&sc, 0, 1, scriptedRead, sizeOf, nullptr, nullptr, nullptr, &e);
  uint8_t buf[64];
  csRead(s, buf, sizeof buf, &e);
  EXPECT_EQ(sc.askedLast, 65535);
  csClose(s);
  // Control frames carry up to 65536 bytes.
  std::vector<Unit> units = {{std::string(65536, 'c'), 1, 0}};
  RoundTrip r = roundTrip(256, CS_FLAG_CONTROL, units, true, 2);
  ASSERT_EQ(r.sink.units.size(), 1u);
  EXPECT_EQ(r.sink.units[0], units[0]);
}

TEST(Sink, WriteCallbackFailureStopsDelivery) {
  const std::string data = makeText(300000, 1);
  for (int code : {0, 1, 256, 127}) {
    RoundTrip r = roundTrip(code, 0, {{data}}, false, 0);
    Sink sink;
    sink.failAfter = 0;
    CompressError e{};
    DecompressStream* d = dcsOpen(&sink, 0, write1, &e);
    EXPECT_EQ(feed(d, r.stream, 2, &e), 5) << code;
    EXPECT_EQ(dcsWrite(d, bytes(r.stream), 1, &e), 5);
    EXPECT_EQ(dcsClose(d, &e), 5);
    EXPECT_EQ(sink.calls, 1);
  }
}

// zlib method failures.
TEST(Zlib, TruncatedAndTrailingStreams) {
  const std::string data = makeCsv(100000, 1);
  RoundTrip r = roundTrip(127, 0, {{data}}, false, 0);
  ASSERT_TRUE(r.sink.bytes == data);
  Sink sink;
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, 0, write1, &e);
  EXPECT_EQ(dcsWrite(d, bytes(r.stream), static_cast<int32_t>(r.stream.size() - 5), &e), 0);
  EXPECT_EQ(dcsClose(d, &e), CS_ERR_ZLIB_TRUNCATED);
  d = dcsOpen(&sink, 0, write1, &e);
  const std::string trailing = r.stream + "x";
  EXPECT_EQ(dcsWrite(d, bytes(trailing), static_cast<int32_t>(trailing.size()), &e),
            CS_ERR_ZLIB_TRAILING);
  dcsClose(d, &e);
  d = dcsOpen(&sink, 0, write1, &e);
  std::string bad = r.stream;
  bad[2] = 0x77;  // not a zlib header
  EXPECT_EQ(dcsWrite(d, bytes(bad), static_cast<int32_t>(bad.size()), &e), CS_ERR_ZLIB);
  EXPECT_NE(std::strchr(e.text, '|'), nullptr);
  dcsClose(d, &e);
}

TEST(Zlib, LevelsDecodeAlike) {
  const std::string data = makeLog(80000, 5);
  for (int level : {1, 5, 9}) {
    CompressParams p{};
    p.zlibLevel = level;
    RoundTrip r = roundTrip(127, 0, {{data}}, false, 1, &p);
    EXPECT_TRUE(r.sink.bytes == data) << level;
  }
}

TEST(Memory, DecoderRefusesHeadersAboveTheLimit) {
  // windowLog 16 and hashLog 16: over 1 GiB.
  const std::string s("\x00\x09\x09\xFF", 4);
  Sink sink;
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, 0, write1, &e);
  EXPECT_EQ(dcsWrite(d, bytes(s), 4, &e), CS_ERR_NO_MEMORY);
  EXPECT_NE(std::strstr(e.text, "|"), nullptr);
  dcsClose(d, &e);
  jxcompress::setDecoderMemoryLimit(size_t{1} << 20);
  d = dcsOpen(&sink, 0, write1, &e);
  EXPECT_EQ(dcsWrite(d, bytes(std::string("\x00\x09\x09\xA9", 4)), 4, &e), CS_ERR_NO_MEMORY);
  dcsClose(d, &e);
  jxcompress::setDecoderMemoryLimit(jxcompress::kDefaultDecoderMemoryLimit);
}

// The parameter combinations a stream header can carry for methods 5, 9 and
// 11 (the source size unknown, so the window stays as asked), with the
// parameter bytes the header must then hold: all of them for methods 5 and
// 9; for method 11 every combination of the parameters that size its
// decoder (lengthLog, order, hashLog, windowLog) with 1, the middle and the
// most ways, and every ways count at the default geometry.
struct Combination {
  int method;
  CompressParams params;
  std::string bytes;
};
std::vector<Combination> everyHeaderCombination() {
  std::vector<Combination> all;
  for (int code = 1; code <= 16; ++code) {
    CompressParams p{};
    p.lzssWindowCode = code;
    all.push_back({CS_METHOD_LZSS, p, std::string(1, static_cast<char>(code - 1))});
  }
  const auto sizes = [](int hashLog, int windowLog) {
    return static_cast<char>(((hashLog - 1) << 4) | (windowLog - 1));
  };
  for (int cc = 2; cc <= 10; ++cc) {
    for (int hl = 1; hl <= 16; ++hl) {
      for (int wl = 1; wl <= 16; ++wl) {
        CompressParams p{};
        p.contextCode = cc;
        p.hashLog = hl;
        p.windowLog = wl;
        all.push_back({CS_METHOD_LZP, p, std::string{static_cast<char>(cc), sizes(hl, wl)}});
      }
    }
  }
  const int maxWays[7] = {0, 0, 46, 39, 28, 18, 10};
  for (int ll = 2; ll <= 6; ++ll) {
    for (int order = 2; order <= 4; ++order) {
      for (int hl = 1; hl <= 16; ++hl) {
        for (int wl = 1; wl <= 16; ++wl) {
          const bool defaults = order == 3 && hl == 11 && wl == 13;
          for (int ways = 1; ways <= maxWays[ll]; ++ways) {
            if (!defaults && ways != 1 && ways != (maxWays[ll] + 1) / 2 && ways != maxWays[ll]) {
              continue;
            }
            CompressParams p{};
            p.lzxLengthLog = ll;
            p.contextCode = order;
            p.hashLog = hl;
            p.windowLog = wl;
            p.lzxWays = ways;
            all.push_back({CS_METHOD_LZX, p,
                           std::string{static_cast<char>((ll << 4) | order), sizes(hl, wl),
                                       static_cast<char>(ways)}});
          }
        }
      }
    }
  }
  return all;
}

// Sets the decoder memory limit for a scope.
struct DecoderLimit {
  explicit DecoderLimit(size_t bytes) { jxcompress::setDecoderMemoryLimit(bytes); }
  ~DecoderLimit() { jxcompress::setDecoderMemoryLimit(jxcompress::kDefaultDecoderMemoryLimit); }
};

// Opens a compressor for the combination (unknown size); null when refused,
// which must be 1002000 with its inserts.
CompressStream* openCombination(Source& src, const Combination& c) {
  CompressError e{};
  CompressStream* s = csOpen(&src, c.method, 0, read1, sizeOf, nullptr, &c.params, nullptr, &e);
  if (s == nullptr) {
    EXPECT_EQ(e.number, CS_ERR_NO_MEMORY) << c.method << " " << hex(c.bytes);
    EXPECT_NE(std::strstr(e.text, "|DCSM|"), nullptr) << e.text;
  }
  return s;
}

// What a fresh decompressor answers to the header alone.
int32_t decodeHeader(const std::string& header) {
  Sink sink;
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, 0, write1, &e);
  const int32_t rc = dcsWrite(d, bytes(header), static_cast<int32_t>(header.size()), &e);
  dcsClose(d, &e);
  return rc;
}

// At the default decoder memory limit: a compressor refuses exactly the
// headers its own decompressor refuses, and writes the parameters asked for.
// (Headers only: the tables are not touched.)
TEST(Params, EveryHeaderCombinationIsRefusedAtOpenOrDecodable) {
  int refused = 0, accepted = 0;
  for (Combination c : everyHeaderCombination()) {
    c.params.blockK = 1;
    const std::string header = std::string{0, static_cast<char>(c.method)} + c.bytes;
    Source src;
    CompressStream* s = openCombination(src, c);
    if (s == nullptr) {
      ++refused;
      ASSERT_EQ(decodeHeader(header), CS_ERR_NO_MEMORY) << hex(header);
      continue;
    }
    ++accepted;
    uint8_t got[16];
    CompressError e{};
    ASSERT_EQ(csRead(s, got, static_cast<int32_t>(header.size()), &e),
              static_cast<int32_t>(header.size()));
    csClose(s);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(got), header.size()), header);
    ASSERT_EQ(decodeHeader(header), 0) << hex(header);
  }
  // Both kinds exist (large windows and LZX tables are refused).
  EXPECT_GT(refused, 1000);
  EXPECT_GT(accepted, 10000);
}

// Under a small limit (so that every accepted stream is cheap), every
// combination is refused at open or round-trips.
TEST(Params, EveryHeaderCombinationIsRefusedAtOpenOrRoundTrips) {
  const DecoderLimit limit(size_t{1} << 20);
  const std::string data = makeText(1500, 5) + makeRuns(300, 6) + makeText(1500, 5);
  int accepted = 0;
  for (Combination c : everyHeaderCombination()) {
    c.params.blockK = 1;
    Source src;
    src.units = {{data}};
    CompressStream* s = openCombination(src, c);
    if (s == nullptr) continue;
    ++accepted;
    CompressError e{};
    const std::string stream = compressAll(s, 1 << 16, &e);
    csClose(s);
    ASSERT_EQ(e.number, 0);
    Sink sink;
    DecompressStream* d = dcsOpen(&sink, 0, write1, &e);
    ASSERT_EQ(feed(d, stream, 0, &e), 0) << hex(stream, 5);
    ASSERT_EQ(dcsClose(d, &e), 0) << hex(stream, 5);
    ASSERT_TRUE(sink.bytes == data) << hex(stream, 5);
  }
  EXPECT_GT(accepted, 500);
}

// The cases that used to give unreadable streams, and their neighbours that
// are fine, at the default limit.
TEST(Params, LargeWindowsAtTheDefaultLimit) {
  struct Case {
    int method, contextCode, hashLog, windowLog;
    int64_t size;
    bool accepted;
  };
  const Case cases[] = {
      {CS_METHOD_LZP, 9, 11, 16, -1, false},     {CS_METHOD_LZP, 9, 11, 15, -1, false},
      {CS_METHOD_LZP, 9, 11, 14, -1, true},      {CS_METHOD_LZP, 9, 11, 16, 1 << 20, true},
      {CS_METHOD_LZX, 3, 11, 15, -1, false},     {CS_METHOD_LZX, 3, 12, 13, -1, false},
      {CS_METHOD_LZX, 3, 11, 14, -1, true},      {CS_METHOD_LZX, 3, 16, 15, 100000, false},
      {CS_METHOD_LZX, 3, 11, 15, 1 << 20, true},
  };
  const std::string data = makeLog(60000, 3);
  for (const Case& c : cases) {
    CompressParams p{};
    p.contextCode = c.contextCode;
    p.hashLog = c.hashLog;
    p.windowLog = c.windowLog;
    Source src;
    src.units = {{data}};
    src.size = c.size;
    CompressError e{};
    CompressStream* s = csOpen(&src, c.method, 0, read1, sizeOf, nullptr, &p, nullptr, &e);
    ASSERT_EQ(s != nullptr, c.accepted) << c.method << " " << c.hashLog << " " << c.windowLog;
    if (s == nullptr) {
      EXPECT_EQ(e.number, CS_ERR_NO_MEMORY);
      continue;
    }
    const std::string stream = compressAll(s, 1 << 16, &e);
    csClose(s);
    Sink sink;
    DecompressStream* d = dcsOpen(&sink, 0, write1, &e);
    EXPECT_EQ(feed(d, stream, 2, &e), 0);
    EXPECT_EQ(dcsClose(d, &e), 0);
    EXPECT_TRUE(sink.bytes == data) << c.method << " " << c.hashLog << " " << c.windowLog;
  }
}

// Trace: the level is read at every use; a silent stream calls nothing.

TEST(Trace, LinesFollowTheLevel) {
  std::vector<std::string> log;
  char level = '2';
  Source src;
  src.units = {Unit{"abc", 7, 0}};
  src.framed = true;
  CompressError e{};
  CompressStream* s =
      cs4Open(&src, 0, 0, read3, sizeOf, nullptr, nullptr, nullptr, &e,
              reinterpret_cast<uint64_t>(&log), &level, cstest::traceDumpLine, cstest::traceLine);
  uint8_t buf[100];
  EXPECT_EQ(csRead(s, buf, sizeof buf, &e), 12);
  level = '0';
  csRead(s, buf, sizeof buf, &e);
  level = '1';
  csClose(s);
  std::vector<std::string> want = {"calling myRead with buffer size: 65536",
                                   "myRead 1 returned: 3",
                                   "calling myRead with buffer size: 65536",
                                   "myRead 2 returned: -1",
                                   "csRead returns: 12",
                                   "end of compress"};
  EXPECT_EQ(log, want);
  // Without all three parts the stream is silent.
  std::vector<std::string> none;
  s = cs4Open(&src, 0, 0, read3, sizeOf, nullptr, nullptr, nullptr, &e,
              reinterpret_cast<uint64_t>(&none), &level, nullptr, cstest::traceLine);
  csClose(s);
  EXPECT_TRUE(none.empty());
}

TEST(Exports, TraceEntriesDoNothing) {
  EXPECT_EQ(cs2Trace(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(dbg_memleak(nullptr, nullptr, nullptr, nullptr), 0);
  csClose(nullptr);
  CompressError e{};
  e.number = 9;
  EXPECT_EQ(dcsClose(nullptr, &e), 0);
  EXPECT_EQ(e.number, 0);
}

}  // namespace
