// Block coder tests: tree construction and its length limit, canonical codes,
// the table transmission bits, and corrupt tables.
#include "agent/protocol/compress/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/protocol/compress/compress.h"
#include "agent/protocol/compress/compress_test_util.h"
#include "tests/support/temp_dir.h"

using namespace jxcompress;

namespace {

TEST(Tree, TiesGoToTheLowerSymbol) {
  // Four equal frequencies: a balanced tree; 1,1,2 then 4: lengths 3,3,2,1.
  uint64_t f[4] = {1, 1, 2, 4};
  uint8_t len[4];
  EXPECT_EQ(buildCodeLengths(f, 4, len), 3);
  EXPECT_EQ(std::vector<int>(len, len + 4), (std::vector<int>{3, 3, 2, 1}));
  // One active symbol gets symbol 0 beside it (1 when it is 0 itself).
  uint64_t g[3] = {0, 0, 5};
  EXPECT_EQ(buildCodeLengths(g, 3, len), 1);
  EXPECT_EQ(std::vector<int>(len, len + 3), (std::vector<int>{1, 0, 1}));
  uint64_t h[3] = {5, 0, 0};
  buildCodeLengths(h, 3, len);
  EXPECT_EQ(std::vector<int>(len, len + 3), (std::vector<int>{1, 1, 0}));
}

// Fibonacci frequencies give a degenerate tree 30 levels deep.
std::vector<uint64_t> fibonacciFrequencies() {
  std::vector<uint64_t> f(32);
  uint64_t a = 1, b = 1;
  for (auto& x : f) {
    x = a;
    const uint64_t c = a + b;
    a = b;
    b = c;
  }
  return f;
}

TEST(Tree, LengthsAreLimitedTo24Bits) {
  std::vector<uint64_t> f = fibonacciFrequencies();
  std::vector<uint8_t> len(32);
  EXPECT_LE(buildCodeLengths(f.data(), 32, len.data()), 24);
  uint64_t kraft = 0;
  for (uint8_t l : len) kraft += uint64_t{1} << (24 - l);
  EXPECT_EQ(kraft, uint64_t{1} << 24);
}

TEST(Tree, FlatteningIsTracedFromLevelTwo) {
  std::vector<uint64_t> f = fibonacciFrequencies();
  std::vector<uint8_t> len(32);
  for (char level : {'1', '2'}) {
    std::vector<std::string> log;
    const Trace trace(reinterpret_cast<uint64_t>(&log), &level, cstest::traceDumpLine,
                      cstest::traceLine);
    buildCodeLengths(f.data(), 32, len.data(), &trace);
    if (level == '1') {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_FALSE(log.empty());
      for (const std::string& l : log) EXPECT_EQ(l, "calling increase Freq");
    }
  }
}

// The block coder's trace at level 6, compressor and then decompressor, for
// three blocks of method 1: a new table, the same table kept, a new table
// after the escape. On a mismatch the lines are written to
// huffman_trace.actual in the build directory.
TEST(Trace, BlockCoderLinesMatchTheFixture) {
  auto fill = [](const std::string& unit) {
    std::string s;
    while (s.size() < 1024) s += unit;
    s.resize(1024);
    return s;
  };
  const std::string block = fill("the quick brown fox jumps over the lazy dog\n");
  const std::string data = block + block + fill("0123456789;");
  const char level = '6';
  std::vector<std::string> log;
  cstest::Source src;
  src.units = {{data}};
  CompressParams p{};
  p.blockK = 1;
  CompressError e{};
  CompressStream* s =
      cs4Open(&src, 1, 0, cstest::read3, cstest::sizeOf, nullptr, &p, nullptr, &e,
              reinterpret_cast<uint64_t>(&log), &level, cstest::traceDumpLine, cstest::traceLine);
  const std::string stream = cstest::compressAll(s, 1 << 16, &e);
  csClose(s);
  cstest::Sink sink;
  DecompressStream* d = dcs4Open(&sink, 0, cstest::write3, &e, reinterpret_cast<uint64_t>(&log),
                                 &level, cstest::traceDumpLine, cstest::traceLine);
  EXPECT_EQ(cstest::feed(d, stream, 0, &e), 0);
  EXPECT_EQ(dcsClose(d, &e), 0);
  ASSERT_EQ(sink.units.size(), 1u);
  EXPECT_TRUE(sink.units[0].data == data);

  const std::string trace =
      jxtest::sourceDir() + "/agent/protocol/compress/testdata/huffman_trace.txt";
  std::ifstream in(trace);
  ASSERT_TRUE(in) << trace;
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);) want.push_back(line);
  EXPECT_EQ(log, want);
  if (log != want) {
    const char* dir = std::getenv("JX_BINARY_DIR");
    std::ofstream out(std::string(dir != nullptr ? dir : ".") + "/huffman_trace.actual");
    for (const std::string& l : log) out << l << "\n";
  }
}

TEST(Tree, CanonicalCodesFollowRfc1951) {
  // The RFC's example: lengths 3,3,3,3,3,2,4,4.
  const uint8_t len[8] = {3, 3, 3, 3, 3, 2, 4, 4};
  uint32_t code[8];
  canonicalCodes(len, 8, code);
  EXPECT_EQ(std::vector<uint32_t>(code, code + 8),
            (std::vector<uint32_t>{2, 3, 4, 5, 6, 0, 14, 15}));
}

// The byte table's writers (sixteen and thirty-two bytes at a time) write
// what the plain bit writer writes byte by byte, from every bit position:
// without a 255, with random bytes (one in 256), with many and only 255s.
TEST(ByteTable, WritersWriteWhatTheBitWriterWrites) {
  std::mt19937 rng(12);
  struct Case {
    size_t n;
    unsigned every;  // a 255 at one byte in `every` (0: none; 256: random bytes)
  };
  const Case cases[] = {{0, 0},     {1, 1},    {40, 0},     {70, 1},     {300, 3},
                        {2000, 17}, {5000, 0}, {5000, 256}, {70000, 256}};
  for (const Case& c : cases) {
    std::vector<uint8_t> in(c.n);
    for (uint8_t& b : in) {
      const unsigned r = rng();
      b = c.every == 256                     ? static_cast<uint8_t>(r)
          : c.every != 0 && r % c.every == 0 ? 255
                                             : static_cast<uint8_t>((r >> 8) % 255);
    }
    for (unsigned bits = 0; bits < 8; ++bits) {
      const uint64_t pending = bits == 0 ? 0 : uint64_t{rng()} << 32 >> (64 - bits) << (64 - bits);
      std::vector<uint8_t> want(c.n * 9 / 8 + kRawSlack + 16), got(want.size());
      BitWriter::Cursor r{want.data(), pending, bits};
      for (uint8_t b : in) b == 255 ? r.put(0x1FE, 9) : r.put(b, 8);
      const size_t bytes = static_cast<size_t>(r.p - want.data());
      for (int wide = 0; wide < 2; ++wide) {
        if (wide == 1 && !rawRunWideAvailable()) continue;
        std::fill(got.begin(), got.end(), 0);
        BitWriter::Cursor w{got.data(), pending, bits};
        (wide == 1 ? rawRunWide : rawRunNarrow)(w, in.data(), 0, c.n);
        const std::string at = "n " + std::to_string(c.n) + ", bits " + std::to_string(bits) +
                               (wide == 1 ? ", wide" : ", narrow");
        ASSERT_EQ(static_cast<size_t>(w.p - got.data()), bytes) << at;
        ASSERT_EQ(w.cnt, r.cnt) << at;
        ASSERT_EQ(w.acc, r.acc) << at;
        ASSERT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(bytes),
                               got.begin()))
            << at;
      }
    }
  }
}

TEST(DecodeTable, RefusesIncompleteAndOverfullCodes) {
  DecodeTable t;
  const uint8_t ok[3] = {1, 2, 2};
  EXPECT_TRUE(t.build(ok, 3));
  const uint8_t missing[3] = {1, 2, 0};
  EXPECT_FALSE(t.build(missing, 3));
  const uint8_t over[3] = {1, 1, 1};
  EXPECT_FALSE(t.build(over, 3));
  const uint8_t tooLong[2] = {25, 1};
  EXPECT_FALSE(t.build(tooLong, 2));
  const uint8_t none[2] = {0, 0};
  EXPECT_FALSE(t.build(none, 2));
}

std::string methodOneStream(const std::string& data) {
  cstest::Source src;
  src.units = {{data}};
  CompressError e{};
  CompressStream* s =
      csOpen(&src, 1, 0, cstest::read1, cstest::sizeOf, nullptr, nullptr, nullptr, &e);
  std::string out = cstest::compressAll(s, 1 << 16, &e);
  csClose(s);
  return out;
}

TEST(MethodOne, OneRepeatedByte) {
  // Table: 'a' and 256, 1-bit codes 0 and 1. Entries: 0, run 85, run 11, 1,
  // 0, run 85, run 72, 1 (8 entries). The length alphabet codes the entries
  // 0 x2, 1 x2, 257 (k 2..5) none, 258 x1, 259 x3.
  const std::string s = methodOneStream(std::string(40, 'a'));
  ASSERT_GE(s.size(), 2u);
  // 40 codes of one bit after the table; the final byte holds the leading bit
  // of 256's code: so the stream ends in ...00000 then 1 then padding.
  cstest::Sink sink;
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, 0, cstest::write1, &e);
  EXPECT_EQ(cstest::feed(d, s, 1, &e), 0);
  EXPECT_EQ(dcsClose(d, &e), 0);
  EXPECT_EQ(sink.bytes, std::string(40, 'a'));
}

TEST(MethodOne, SecondBlockWithSameStatisticsKeepsTheTable) {
  // Two blocks of the same text: the second block adds its codes only, no
  // escape and table (the table takes about 30 bytes here).
  const std::string block = cstest::makeText(32768, 3);
  const std::string one = methodOneStream(block);
  const std::string two = methodOneStream(block + block);
  const long tableAndCodes = static_cast<long>(one.size()) - 2;
  const long secondBlock = static_cast<long>(two.size() - one.size());
  EXPECT_GE(tableAndCodes - secondBlock, 20);
}

TEST(Corrupt, BadTablesAndSymbols) {
  struct Case {
    const char* name;
    std::string stream;
  };
  // 5 bits count, then 4-bit lengths... Built by hand bit strings.
  auto bits = [](const std::string& b) {
    std::string out;
    for (size_t i = 0; i < b.size(); i += 8) {
      std::string chunk = b.substr(i, 8);
      chunk.resize(8, '0');
      out.push_back(static_cast<char>(std::stoi(chunk, nullptr, 2)));
    }
    return out;
  };
  const Case cases[] = {
      // n = 4; lengths of 257,258,259,0 = 1,1,1,0: over-full length code.
      {"overfull length code", std::string("\x00\x01", 2) + bits("00000"
                                                                 "0001000100010000")},
      // n = 4; only symbol 0 has a length: incomplete.
      {"one length symbol", std::string("\x00\x01", 2) + bits("00000"
                                                              "0000000000000001")},
  };
  for (const Case& c : cases) {
    cstest::Sink sink;
    CompressError e{};
    DecompressStream* d = dcsOpen(&sink, 0, cstest::write1, &e);
    EXPECT_EQ(dcsWrite(d, reinterpret_cast<const uint8_t*>(c.stream.data()),
                       static_cast<int32_t>(c.stream.size()), &e),
              CS_ERR_CORRUPT)
        << c.name;
    EXPECT_EQ(dcsClose(d, &e), CS_ERR_CORRUPT);
  }
}

}  // namespace

namespace {

// A stream of `header` followed by a block of the given symbols, coded by the
// library's own block coder (symbols that the methods never produce).
std::string blockStream(const std::string& header, const std::vector<unsigned>& symbols) {
  Trace silent;
  BlockEncoder be(&silent);
  std::vector<Item> items;
  for (unsigned s : symbols) {
    ++be.freq[s];
    items.push_back(makeItem(s, 0, 0, 1));
  }
  be.finishBlock();
  be.writeItems(items.data(), 0, items.size(), SIZE_MAX);
  be.endStream();
  return header + std::string(reinterpret_cast<const char*>(be.out.stagedData()), be.out.staged());
}

TEST(Corrupt, SymbolsOutsideTheMethodsRange) {
  struct Case {
    const char* name;
    std::string header;
    std::vector<unsigned> symbols;
  };
  const std::string lzp("\x00\x09\x09\xA9", 4);
  const Case cases[] = {
      {"method 1 match symbol", std::string("\x00\x01", 2), {'a', 'b', 300}},
      {"LZP one-byte match, table 1", lzp, {'a', 'b', 'c', 'd', 'e', 257}},
      {"LZP one-byte match, table 2", lzp, {'a', 'b', 'c', 'd', 'e', 329}},
      {"LZP symbol above 400", lzp, {'a', 'b', 401}},
      {"LZP match from an empty bucket", lzp, {'a', 258}},
      {"run-length run of one byte", std::string("\x00\x03", 2), {'a', 'a', 257}},
      {"run-length symbol above 544", std::string("\x00\x03", 2), {'a', 545}},
      {"run-length period before the start", std::string("\x00\x03", 2), {'a', 330}},
      {"LZSS class beyond the window", std::string("\x00\x05\x0B", 3), {'a', 467}},
      {"LZSS distance before the start", std::string("\x00\x05\x0B", 3), {'a', 299}},
      {"LZX code beyond the lengths", std::string("\x00\x0B\x23\x00\x2E", 5), {'a', 947}},
      {"LZX match from an empty way", std::string("\x00\x0B\x23\x00\x2E", 5), {'a', 257}},
  };
  for (const Case& c : cases) {
    const std::string s = blockStream(c.header, c.symbols);
    cstest::Sink sink;
    CompressError e{};
    DecompressStream* d = dcsOpen(&sink, 0, cstest::write1, &e);
    EXPECT_EQ(cstest::feed(d, s, 2, &e), CS_ERR_CORRUPT) << c.name;
    EXPECT_EQ(dcsClose(d, &e), CS_ERR_CORRUPT) << c.name;
  }
  // The same coder with valid symbols decodes.
  const std::string ok = blockStream(lzp, {'a', 'b', 'c'});
  cstest::Sink sink;
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, 0, cstest::write1, &e);
  EXPECT_EQ(cstest::feed(d, ok, 0, &e), 0);
  EXPECT_EQ(dcsClose(d, &e), 0);
  EXPECT_EQ(sink.bytes, "abc");
}

}  // namespace
