// Tests of the run-length, LZSS and LZX methods (header bytes, parameter
// ranges, refusals) and of strong compression through the pull interface.
// Their symbol vectors are checked by the independent decoder in
// compress_oracle_test.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent/protocol/compress/compress.h"
#include "agent/protocol/compress/compress_test_util.h"

using namespace cstest;

namespace {

std::string compress(const std::string& data, int code, const CompressParams* p = nullptr,
                     int64_t size = -1, size_t readSize = 0) {
  Source src;
  src.units = {{data}};
  src.maxChunk = 30000;
  src.size = size;
  CompressError e{};
  CompressStream* s = csOpen(&src, code, 0, read1, sizeOf, nullptr, p, nullptr, &e);
  EXPECT_NE(s, nullptr) << e.number;
  if (s == nullptr) return {};
  std::string out = compressAll(s, readSize, &e);
  EXPECT_EQ(e.number, 0);
  csClose(s);
  return out;
}

int32_t decode(const std::string& stream, std::string& out, int pattern = 2) {
  Sink sink;
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, 0, write1, &e);
  int32_t rc = feed(d, stream, pattern, &e);
  const int32_t closed = dcsClose(d, &e);
  out = sink.bytes;
  return rc != 0 ? rc : closed;
}

void expectRoundTrip(const std::string& data, int code, const CompressParams& p, const char* what) {
  const std::string s = compress(data, code, &p, -1, 0);
  std::string back;
  ASSERT_EQ(decode(s, back), 0) << what;
  ASSERT_EQ(back.size(), data.size()) << what;
  size_t i = 0;
  while (i < data.size() && back[i] == data[i]) ++i;
  ASSERT_EQ(i, data.size()) << what;
}

std::string mixed() {
  return makeText(120000, 3) + makeRuns(60000, 2) + makeBinary(60000, 8) + makeLog(80000, 4) +
         std::string(70000, 'z') + makeText(60000, 3);
}

TEST(Methods, HeaderBytes) {
  EXPECT_EQ(hex(compress("abc", 302), 2), "00 03");
  EXPECT_EQ(hex(compress("", 303), 9), "00 03");
  EXPECT_EQ(hex(compress("", 306), 9), "00 05 0B");
  CompressParams w{};
  w.lzssWindowCode = 1;
  EXPECT_EQ(hex(compress("", 5, &w), 9), "00 05 00");
  // LZX defaults with an unknown size: order 3, lengthLog 2, hashLog 11,
  // windowLog 13, 46 ways; a known size lowers the window as for LZP.
  const std::string text = makeText(60000, 5);
  const std::string s = compress(text, CS_METHOD_LZX);
  EXPECT_EQ(hex(s, 5), "00 0B 23 AC 2E");
  std::string back;
  ASSERT_EQ(decode(s, back), 0);
  EXPECT_TRUE(back == text);
  CompressParams small{};
  small.hashLog = 3;
  EXPECT_EQ(hex(compress(text, CS_METHOD_LZX, &small, 100000), 5), "00 0B 23 24 2E");
  CompressParams clamp{};
  clamp.lzxLengthLog = 9;
  clamp.lzxWays = 100;
  clamp.contextCode = 7;
  clamp.hashLog = 3;
  EXPECT_EQ(hex(compress("", CS_METHOD_LZX, &clamp), 5), "00 0B 64 2C 0A");
}

TEST(Methods, DecoderRefusesBadParameterBytes) {
  const char* const cases[] = {
      "\x00\x05\x10",          // LZSS parameter above 15
      "\x00\x0B\x23\xAC\x2F",  // 47 ways with lengthLog 2
      "\x00\x0B\x63\xAC\x0B",  // 11 ways with lengthLog 6
      "\x00\x0B\x13\xAC\x0A",  // lengthLog 1
      "\x00\x0B\x73\xAC\x0A",  // lengthLog 7
      "\x00\x0B\x21\xAC\x0A",  // order 1
      "\x00\x0B\x25\xAC\x0A",  // order 5
      "\x00\x0B\x23\xAC\x00",  // no ways
  };
  for (const char* c : cases) {
    const std::string s(c, c[1] == 5 ? 3 : 5);
    std::string out;
    EXPECT_EQ(decode(s, out, 1), CS_ERR_HEADER) << hex(s, 5);
  }
  // The largest valid bounds decode.
  std::string out;
  EXPECT_EQ(decode(std::string("\x00\x0B\x63\x00\x0A", 5), out), 0);
  EXPECT_EQ(decode(std::string("\x00\x05\x0F", 3), out), 0);
}

TEST(Methods, RunLengthPeriods) {
  const std::string data = makeRuns(150000, 5) + std::string("abcabcabcab") + mixed();
  for (int period = 0; period <= 5; ++period) {
    CompressParams p{};
    p.parseMode = period;
    p.blockK = 2;
    expectRoundTrip(data, CS_METHOD_RUNLENGTH, p, "run-length");
  }
  // Periods up to 4 find what byte runs miss.
  const std::string pattern = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "ab1";
    return s;
  }();
  CompressParams one{};
  one.parseMode = 1;
  EXPECT_LT(compress(pattern, 303).size() * 50,
            compress(pattern, CS_METHOD_RUNLENGTH, &one).size());
}

TEST(Methods, LzssParseModesWindowsAndChains) {
  const std::string data = mixed();
  struct Case {
    int windowCode, chainLog, mode, blockK;
  };
  const Case cases[] = {{12, 5, 0, 1}, {12, 10, 3, 1}, {1, 5, 2, 1},   {1, 3, 3, 32},
                        {4, 1, 1, 4},  {6, 8, 4, 1},   {16, 4, 2, 32}, {12, 30, 2, 2}};
  for (const Case& c : cases) {
    CompressParams p{};
    p.lzssWindowCode = c.windowCode;
    p.lzssChainLog = c.chainLog;
    p.parseMode = c.mode;
    p.blockK = c.blockK;
    const std::string what =
        "window " + std::to_string(c.windowCode) + " mode " + std::to_string(c.mode);
    expectRoundTrip(data, CS_METHOD_LZSS, p, what.c_str());
  }
  // Long runs and long matches.
  CompressParams p{};
  const std::string runs = std::string(100000, 'q') + makeText(40000, 2) + makeText(40000, 2);
  expectRoundTrip(runs, CS_METHOD_LZSS, p, "runs");
  EXPECT_LT(compress(runs, CS_METHOD_LZSS).size(), 20000u);
}

TEST(Methods, LzxGeometries) {
  const std::string data = mixed();
  struct Case {
    int order, lengthLog, ways, hashLog, windowLog;
  };
  const Case cases[] = {{3, 2, 46, 2, 1}, {2, 3, 39, 1, 1}, {4, 4, 28, 1, 2},
                        {2, 5, 18, 3, 1}, {3, 6, 10, 1, 1}, {4, 2, 1, 1, 1}};
  for (const Case& c : cases) {
    CompressParams p{};
    p.contextCode = c.order;
    p.lzxLengthLog = c.lengthLog;
    p.lzxWays = c.ways;
    p.hashLog = c.hashLog;
    p.windowLog = c.windowLog;
    p.blockK = 1;
    expectRoundTrip(data, CS_METHOD_LZX, p, "lzx");
  }
}

// Strong compression through the pull interface.
struct Strong {
  std::string stream;
  std::vector<std::string> trace;
  int reads = 0;
  uint64_t positions[2] = {};
};

// `units` are read one per call (or, with `framed` false, in random pieces).
Strong strong(const std::vector<Unit>& units, int flags, int sampleMB, bool framed = false) {
  Strong r;
  Source src;
  src.units = units;
  src.framed = framed;
  src.maxChunk = framed ? 0 : 40000;
  CompressParams p{};
  p.sampleMB = sampleMB;
  p.windowLog = 1;  // ignored: only sampleMB is read
  const char level = '1';
  CompressError e{};
  CompressStream* s = cs4Open(&src, CS_OPEN_STRONG, flags, read3, sizeOf, nullptr, &p, r.positions,
                              &e, reinterpret_cast<uint64_t>(&r.trace), &level,
                              cstest::traceDumpLine, cstest::traceLine);
  EXPECT_NE(s, nullptr) << e.number;
  if (s == nullptr) return r;
  r.stream = compressAll(s, 0, &e);
  EXPECT_EQ(e.number, 0);
  csClose(s);
  r.reads = src.reads;
  return r;
}

TEST(Strong, IncompressibleSourceIsStored) {
  const std::string noise = makeRandom(200000, 3);
  Strong r = strong({{noise}}, 0, 0);
  ASSERT_GE(r.stream.size(), 9u);
  // cs4Open adds control frames: the stream is the framed source.
  EXPECT_EQ(hex(r.stream, 2), "08 00");
  EXPECT_EQ(r.trace.back(), "end of compress");
  EXPECT_EQ(r.trace[r.trace.size() - 2], "findStrongest returns: 0");
  // One size line per preset, in order; the first trial is the first best.
  std::vector<std::string> sizes;
  for (const std::string& l : r.trace) {
    if (l.rfind("strong compress ", 0) == 0) sizes.push_back(l.substr(16, 3));
  }
  EXPECT_EQ(sizes,
            (std::vector<std::string>{"300", "301", "302", "303", "304", "305", "306", "307"}));
  EXPECT_NE(std::find(r.trace.begin(), r.trace.end(), "best compress id: 300 ( index 0 )"),
            r.trace.end());
}

TEST(Strong, TiesKeepTheEarlierPreset) {
  // An empty source: presets 300 to 303 all give the header alone.
  Strong r = strong({}, 0, 0);
  EXPECT_EQ(hex(r.stream, 9), "08 00");
  // 304 and 305 give the same streams: 305 is never better than 304.
  const std::string log = makeLog(400000, 6);
  Strong l = strong({{log}}, 0, 0);
  std::string size304, size305;
  for (const std::string& t : l.trace) {
    if (t.rfind("strong compress 304 size: ", 0) == 0) size304 = t.substr(26);
    if (t.rfind("strong compress 305 size: ", 0) == 0) size305 = t.substr(26);
    EXPECT_EQ(t.rfind("best compress id: 305", 0), std::string::npos);
  }
  EXPECT_FALSE(size304.empty());
  EXPECT_EQ(size304, size305);
}

TEST(Strong, RealStreamReplaysTheSampleThenReadsOn) {
  // 2.5 MiB with a 1 MiB sample: the chunks read for the trials are replayed,
  // the callback is asked once for each chunk of the source and once more.
  // The sample is noise (quick trials; stored wins), the rest compresses.
  const std::string data = makeRandom(1200000, 1) + makeLog(1400000, 2);
  for (int flags : {0, CS_FLAG_RECORDS}) {
    std::vector<Unit> units;
    for (size_t off = 0; off < data.size(); off += 50000) {
      units.push_back(Unit{data.substr(off, 50000), 0, 3});
    }
    Strong r = strong(units, flags, 1, true);
    EXPECT_EQ(r.reads, static_cast<int>(units.size()) + 1) << flags;
    Sink sink;
    CompressError e{};
    DecompressStream* d = dcs3Open(&sink, flags, write3, &e);
    ASSERT_EQ(feed(d, r.stream, 2, &e), 0);
    ASSERT_EQ(dcsClose(d, &e), 0);
    ASSERT_EQ(sink.units.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) ASSERT_EQ(sink.units[i].data, units[i].data);
    EXPECT_EQ(r.positions[0], data.size() + 3 * units.size());
    EXPECT_EQ(r.positions[1], units.size());
  }
}

TEST(Strong, FailingReadEndsTheOpen) {
  struct Failing {
    static int32_t read(void*, uint8_t*, int32_t, int32_t, CompressError* e) {
      e->number = 77;
      return -1;
    }
  };
  CompressError e{};
  Source src;
  EXPECT_EQ(csOpen(&src, CS_OPEN_STRONG, 0, Failing::read, sizeOf, nullptr, nullptr, nullptr, &e),
            nullptr);
  EXPECT_EQ(e.number, 77);
}

}  // namespace
