// One-shot form tests: round trips for every method the forms offer, outputs
// that are too small, the length field, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/protocol/compress/compress.h"
#include "agent/protocol/compress/compress_test_util.h"
#include "agent/protocol/compress/limits.h"

using namespace cstest;

namespace {

using cstest::bytes;

// Compresses with csInit/csMem; fails the test on an error.
std::string oneShot(const std::string& data, int code, int flags = 0,
                    const CompressParams* params = nullptr) {
  CompressError e{};
  CompressMem* h = csInit(bytes(data), static_cast<uint32_t>(data.size()), code, flags, params, &e);
  EXPECT_NE(h, nullptr) << e.number;
  if (h == nullptr) return {};
  const int64_t n = csMem(h, nullptr, 0, &e);
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(csMem(h, reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(n), &e), n);
  EXPECT_EQ(e.number, 0);
  csCleanup(h);
  return out;
}

struct Decoded {
  std::string data;
  int64_t length = 0;
  int32_t number = 0;
};
Decoded decodeMem(const std::string& stream, size_t outSize) {
  Decoded d;
  CompressError e{};
  DecompressMem* h = dcsInit(bytes(stream), static_cast<uint32_t>(stream.size()), &e);
  if (h == nullptr) {
    d.number = e.number;
    return d;
  }
  d.data.assign(outSize, '\x55');
  d.length =
      dcsMem(h, reinterpret_cast<uint8_t*>(d.data.data()), static_cast<uint32_t>(outSize), &e);
  d.number = e.number;
  dcsCleanup(h);
  return d;
}

// Decodes through the push decompressor.
std::string pushDecode(const std::string& stream, int flags = 0) {
  Sink sink;
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, flags, write1, &e);
  EXPECT_EQ(feed(d, stream, 2, &e), 0);
  EXPECT_EQ(dcsClose(d, &e), 0);
  return sink.bytes;
}

TEST(OneShot, RoundTripsForEveryOfferedCode) {
  const std::string data = makeLog(120000, 3) + makeRuns(30000, 4) + makeBinary(40000, 5);
  for (int code : {0, 1, 3, 5, 9, 127, 256, 257, 300, 301, 302, 303, 304, 305, 306, 307}) {
    for (int flags : {0, CS_FLAG_LENGTH}) {
      const std::string s = oneShot(data, code, flags);
      ASSERT_GE(s.size(), 2u);
      EXPECT_EQ(s[0], flags) << code;
      const Decoded d = decodeMem(s, data.size());
      ASSERT_EQ(d.number, 0) << code;
      EXPECT_EQ(d.length, static_cast<int64_t>(data.size())) << code;
      EXPECT_TRUE(d.data == data) << code;
      // The push decompressor reads one-shot streams as well.
      EXPECT_TRUE(pushDecode(s) == data) << code;
      CompressError e{};
      DecompressMem* h = dcsInit(bytes(s), static_cast<uint32_t>(s.size()), &e);
      EXPECT_EQ(dcsLen(h), flags ? data.size() : 0u);
      dcsCleanup(h);
    }
  }
}

TEST(OneShot, EmptyInput) {
  EXPECT_EQ(oneShot("", 1), std::string("\x00\x01", 2));
  EXPECT_EQ(oneShot("", 306), std::string("\x00\x05\x0B", 3));
  const Decoded d = decodeMem(oneShot("", 127), 0);
  EXPECT_EQ(d.number, 0);
  EXPECT_EQ(d.length, 0);
}

TEST(OneShot, OutputTooSmallForTheCompressor) {
  const std::string data = makeText(100000, 2);
  for (int code : {0, 1, 303, 306, 256, 127}) {
    const std::string full = oneShot(data, code);
    CompressError e{};
    CompressMem* h = csInit(bytes(data), static_cast<uint32_t>(data.size()), code, 0, nullptr, &e);
    std::string out(10, '\x55');
    EXPECT_EQ(csMem(h, reinterpret_cast<uint8_t*>(out.data()), 10, &e),
              static_cast<int64_t>(full.size()))
        << code;
    EXPECT_EQ(e.number, 0);
    if (code == 0) {
      // Stored: the header alone.
      EXPECT_EQ(out, full.substr(0, 2) + std::string(8, '\x55'));
    } else {
      EXPECT_EQ(out, full.substr(0, 10)) << code;
    }
    csCleanup(h);
  }
}

TEST(OneShot, OutputTooSmallForTheDecompressor) {
  const std::string data = makeCsv(50000, 7);
  // Stored: nothing; block coders: what fits; all report the full length.
  for (int code : {0, 1, 302, 5, 256}) {
    const Decoded d = decodeMem(oneShot(data, code), 1000);
    EXPECT_EQ(d.number, 0) << code;
    EXPECT_EQ(d.length, 50000) << code;
    EXPECT_EQ(d.data, code == 0 ? std::string(1000, '\x55') : data.substr(0, 1000)) << code;
  }
  // zlib: the length field, or a counting pass without it.
  EXPECT_EQ(decodeMem(oneShot(data, 127, CS_FLAG_LENGTH), 1000).length, 50000);
  const Decoded counted = decodeMem(oneShot(data, 127), 1000);
  EXPECT_EQ(counted.number, 0);
  EXPECT_EQ(counted.length, 50000);
  // A length field smaller than the data: the output is as large as the
  // field says and still too small.
  std::string lying = oneShot(data, 127, CS_FLAG_LENGTH);
  lying[2] = static_cast<char>(0x10);
  lying[3] = static_cast<char>(0x27);  // 10000
  lying[4] = 0;
  const Decoded d = decodeMem(lying, 20000);
  EXPECT_EQ(d.number, CS_ERR_ZLIB_BUFFER);
  EXPECT_EQ(d.length, 10000);
}

// A caller sizes its next output by the length returned: a length field that
// no one-shot output can hold is an error, never the answer.
TEST(OneShot, LengthFieldThatIsNoSize) {
  const std::string data = makeCsv(50000, 7);
  const std::string stream = oneShot(data, 127, CS_FLAG_LENGTH);
  struct Case {
    uint64_t field;
    int64_t length;
    int32_t number;
  };
  const Case cases[] = {
      {50000, 50000, 0},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0},                 // the largest output there is
      {0x100000000u, 0, CS_ERR_ZLIB_BUFFER},         // larger than any output
      {0x7FFFFFFFFFFFFFFFu, 0, CS_ERR_ZLIB_BUFFER},  // what an unknown size writes
      {0xFFFFFFFFFFFFFFFFu, 0, CS_ERR_ZLIB_BUFFER},  // -1
      {0x8000000000000000u, 0, CS_ERR_ZLIB_BUFFER},  // negative
  };
  for (const Case& c : cases) {
    std::string s = stream;
    for (int i = 0; i < 8; ++i) s[2 + i] = static_cast<char>(c.field >> (8 * i));
    const Decoded d = decodeMem(s, 1000);
    EXPECT_EQ(d.length, c.length) << std::hex << c.field;
    EXPECT_EQ(d.number, c.number) << std::hex << c.field;
  }
  // The pull compressor with an unknown size writes 2^63 - 1; the one-shot
  // decoder takes such a stream when the output is large enough.
  Source src;
  src.units = {{data}};
  CompressError e{};
  CompressStream* cs =
      csOpen(&src, 127, CS_FLAG_LENGTH, read1, sizeOf, nullptr, nullptr, nullptr, &e);
  const std::string pulled = compressAll(cs, 1 << 16, &e);
  csClose(cs);
  EXPECT_EQ(hex(pulled, 10), "02 7F FF FF FF FF FF FF FF 7F");
  EXPECT_EQ(decodeMem(pulled, 1000).number, CS_ERR_ZLIB_BUFFER);
  const Decoded whole = decodeMem(pulled, data.size());
  EXPECT_EQ(whole.number, 0);
  EXPECT_TRUE(whole.data == data);
}

// csInit refuses what the one-shot decoder would refuse (here under a low
// decoder memory limit: an LZP window for a 300 000-byte input).
TEST(OneShot, RefusesParametersItsDecoderRefuses) {
  const std::string data = makeText(300000, 2);
  CompressError e{};
  jxcompress::setDecoderMemoryLimit(size_t{1} << 20);
  EXPECT_EQ(csInit(bytes(data), static_cast<uint32_t>(data.size()), 256, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e.number, CS_ERR_NO_MEMORY);
  jxcompress::setDecoderMemoryLimit(jxcompress::kDefaultDecoderMemoryLimit);
  const std::string s = oneShot(data, 256);
  EXPECT_TRUE(decodeMem(s, data.size()).data == data);
}

TEST(OneShot, CorruptData) {
  std::string z = oneShot(makeText(20000, 1), 127);
  z[20] = static_cast<char>(z[20] ^ 0x5A);
  z[21] = static_cast<char>(z[21] ^ 0x5A);
  EXPECT_EQ(decodeMem(z, 30000).number, CS_ERR_ZLIB_DATA);
  // A block-coded stream whose first length code is over-full (lengths 1, 1, 1).
  const std::string bad("\x00\x01\x00\x88\x80", 5);
  EXPECT_EQ(decodeMem(bad, 100).number, CS_ERR_CORRUPT);
}

TEST(OneShot, Refusals) {
  CompressError e{};
  const std::string data = "abc";
  EXPECT_EQ(csInit(bytes(data), 3, 0, CS_FLAG_RECORDS, nullptr, &e), nullptr);
  EXPECT_EQ(e.number, CS_ERR_RECORD_MODE);
  EXPECT_EQ(csInit(bytes(data), 3, CS_METHOD_LZX, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e.number, CS_ERR_METHOD);
  EXPECT_STREQ(e.text, "11|0|");
  EXPECT_EQ(csInit(bytes(data), 3, 308, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e.number, CS_ERR_METHOD);
  // 2 GiB or more: the input is never read.
  EXPECT_EQ(csInit(bytes(data), 0x80000000u, 1, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e.number, CS_ERR_NO_MEMORY);
  EXPECT_EQ(csInit(bytes(data), 0xFFFFFFFFu, 0, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e.number, CS_ERR_NO_MEMORY);

  struct Case {
    std::string stream;
    int32_t number;
  };
  const Case cases[] = {
      {std::string("\x00", 1), CS_ERR_HEADER},
      {std::string("\x01\x00", 2), CS_ERR_RECORD_MODE},
      {std::string("\x00\x02", 2), CS_ERR_HEADER},
      {std::string("\x00\x0B\x23\xAC\x2E", 5), CS_ERR_HEADER},                  // method 11
      {std::string("\x02\x00\x01\x00\x00\x00\x00\x00\x00", 9), CS_ERR_HEADER},  // short length
      {std::string("\x00\x09\x09", 3), CS_ERR_HEADER},                          // missing byte
      {std::string("\x00\x09\x01\xA9", 4), CS_ERR_HEADER},                      // contextCode 1
      {std::string("\x00\x05", 2), CS_ERR_HEADER},
      {std::string("\x00\x05\x10", 3), CS_ERR_HEADER},  // LZSS parameter above 15
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dcsInit(bytes(c.stream), static_cast<uint32_t>(c.stream.size()), &e), nullptr);
    EXPECT_EQ(e.number, c.number);
  }
  EXPECT_EQ(dcsLen(nullptr), 0u);
  EXPECT_EQ(csMem(nullptr, nullptr, 0, &e), 0);
  EXPECT_EQ(dcsMem(nullptr, nullptr, 0, &e), 0);
  csCleanup(nullptr);
  dcsCleanup(nullptr);
}

TEST(OneShot, StrongCompressionPicksFromTheSample) {
  // Incompressible: stored wins, the header says method 0.
  const std::string noise = makeRandom(300000, 9);
  const std::string s = oneShot(noise, CS_OPEN_STRONG);
  EXPECT_EQ(s.substr(0, 2), std::string("\x00\x00", 2));
  EXPECT_EQ(s.size(), noise.size() + 2);
  // Equal sizes (an empty input: presets 300 to 303 give the header alone):
  // the earlier preset.
  EXPECT_EQ(oneShot("", CS_OPEN_STRONG), std::string("\x00\x00", 2));
  // Text: something that compresses, and it decodes.
  const std::string text = makeText(200000, 1);
  const std::string t = oneShot(text, CS_OPEN_STRONG);
  EXPECT_LT(t.size(), text.size() / 2);
  EXPECT_TRUE(decodeMem(t, text.size()).data == text);
}

}  // namespace
