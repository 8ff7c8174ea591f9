// RC4 against RFC 6229 and OpenSSL, the run-length coder's stream format and
// its failures, and the digests against RFC 1321, FIPS 180-4 and hashlib.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "jxcore.h"

namespace {

using jxtest::fromHex;
using jxtest::runOracle;
using jxtest::toHex;

std::string rc4(const std::string& key, std::string data) {
  RC4STATE state;
  ZUSTRNG_RC4Keygen(key.data(), static_cast<int32_t>(key.size()), &state);
  ZUSTRNG_RC4Code(data.data(), static_cast<int32_t>(data.size()), &state);
  return data;
}

TEST(Rc4, Rfc6229KeystreamOffsets) {
  struct Row {
    const char* key;
    size_t offset;
    const char* stream;
  } rows[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
  };
  for (const Row& r : rows) {
    std::string stream = rc4(fromHex(r.key), std::string(r.offset + 16, '\0'));
    EXPECT_EQ(toHex(stream.substr(r.offset)), r.stream) << r.key << " @" << r.offset;
  }
}

TEST(Rc4, MatchesOpenSslAndContinuesAcrossCalls) {
  std::string key = "a key of some length";
  const std::string data = jxtest::seededBytes(3000, 4);
  std::string once = rc4(key, data);
  EXPECT_EQ(toHex(once) + "\n", runOracle({"rc4", toHex(key)}, toHex(data)));

  RC4STATE state;
  ZUSTRNG_RC4Keygen(key.data(), static_cast<int32_t>(key.size()), &state);
  std::string pieces = data;
  const size_t cuts[] = {0, 1, 700, 2999, 3000};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ZUSTRNG_RC4Code(pieces.data() + cuts[i], static_cast<int32_t>(cuts[i + 1] - cuts[i]), &state);
  }
  EXPECT_EQ(pieces, once);
  EXPECT_EQ(rc4(key, once), data);
}

TEST(Rc4, EmptyKeyLeavesTheStateZeroed) {
  RC4STATE state;
  memset(&state, 0xAB, sizeof state);
  ZUSTRNG_RC4Keygen("key", 0, &state);
  RC4STATE zero{};
  EXPECT_EQ(memcmp(&state, &zero, sizeof state), 0);
}

std::string compress(const std::string& data, int32_t capacity = -1) {
  std::string out(capacity < 0 ? 4 * data.size() + 2 : static_cast<size_t>(capacity), '\0');
  int32_t n = ZUSTRNG_Compress(0, data.data(), static_cast<int32_t>(data.size()), out.data(),
                               static_cast<int32_t>(out.size()));
  EXPECT_GE(n, 2);
  if (n < 0 || static_cast<size_t>(n) > out.size()) return {};
  return out.substr(0, static_cast<size_t>(n));
}

std::string decompress(const std::string& stream, size_t capacity) {
  std::string out(capacity, '\0');
  int32_t n = ZUSTRNG_Decompress(stream.data(), static_cast<int32_t>(stream.size()), out.data(),
                                 static_cast<int32_t>(capacity));
  EXPECT_GE(n, 0);
  EXPECT_LE(n, static_cast<int32_t>(capacity));
  return out.substr(0, static_cast<size_t>(std::max(n, 0)));
}

TEST(RunLength, StreamsOfTheExamples) {
  EXPECT_EQ(compress(std::string(100, 'A')), std::string("\x80^^A\x00\x64", 6));
  EXPECT_EQ(compress("aab"), "\x80^aab");
  EXPECT_EQ(compress("xxxx"), "\x80^xxxx");
  EXPECT_EQ(compress("xxxxx"), std::string("\x80^^x\x00\x05", 6));
  // A lone '^' and no 0xFF: 0xFF is the cheaper escape.
  EXPECT_EQ(compress("a^b"),
            "\x80\xFF"
            "a^b");
  // '^' only in runs of 4 or more: '^' stays.
  EXPECT_EQ(compress("a^^^^b"), std::string("\x80^a^^\x00\x04"
                                            "b",
                                            8));
  // Every byte value occurs: '^' stays, and its single bytes become run items.
  std::string all;
  for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  std::string stream = compress(all);
  EXPECT_EQ(stream.size(), 2 + 255 + 4u);
  EXPECT_EQ(stream.substr(0, 2), "\x80^");
  EXPECT_EQ(decompress(stream, 256), all);
  // 70000 equal bytes: two run items.
  EXPECT_EQ(compress(std::string(70000, 'z')), std::string("\x80^^z\xFF\xFF^z\x11\x71", 10));
  EXPECT_EQ(decompress(std::string("\x80^^z\xFF\xFF^z\x11\x71", 10), 70000),
            std::string(70000, 'z'));
}

TEST(RunLength, UncompressedAndShortSources) {
  EXPECT_EQ(decompress("Abc", 3), "Abc");
  EXPECT_EQ(decompress("\x80^", 10), "");
  EXPECT_EQ(decompress("\x80", 10), "");
  EXPECT_EQ(compress(""), "\x80^");
}

TEST(RunLength, CapacityOneTooSmallWritesNothing) {
  std::string data = std::string(100, 'A') + "xyz";
  std::string stream = compress(data);
  std::string out(stream.size() - 1, '#');
  EXPECT_EQ(ZUSTRNG_Compress(0, data.data(), 103, out.data(), static_cast<int32_t>(out.size())),
            static_cast<int32_t>(stream.size()));
  EXPECT_EQ(out, std::string(stream.size() - 1, '#'));
  std::string back(102, '#');
  EXPECT_EQ(
      ZUSTRNG_Decompress(stream.data(), static_cast<int32_t>(stream.size()), back.data(), 102),
      103);
  EXPECT_EQ(back, std::string(102, '#'));
  EXPECT_EQ(ZUSTRNG_Decompress("Abc", 3, back.data(), 2), 3);
}

TEST(RunLength, RoundTripsRunHeavyDataAlsoInPlace) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    std::string data;
    size_t target = rng() % 5000;
    while (data.size() < target) {
      // Few byte values and long runs, '^' and 0xFF among them.
      static const char kValues[] = {'^', '\xFF', 'a', '\0', 'b'};
      data.append(rng() % 3 == 0 ? rng() % 300 : rng() % 6, kValues[rng() % 5]);
    }
    std::string stream = compress(data);
    ASSERT_EQ(decompress(stream, data.size()), data);

    // In place, both ways, in a buffer of the larger size.
    std::vector<char> buffer(std::max(stream.size(), data.size()) + 8);
    memcpy(buffer.data(), data.data(), data.size());
    auto cap = static_cast<int32_t>(buffer.size());
    ASSERT_EQ(
        ZUSTRNG_Compress(0, buffer.data(), static_cast<int32_t>(data.size()), buffer.data(), cap),
        static_cast<int32_t>(stream.size()));
    ASSERT_EQ(std::string(buffer.data(), stream.size()), stream);
    ASSERT_EQ(
        ZUSTRNG_Decompress(buffer.data(), static_cast<int32_t>(stream.size()), buffer.data(), cap),
        static_cast<int32_t>(data.size()));
    ASSERT_EQ(std::string(buffer.data(), data.size()), data);
  }
}

TEST(RunLength, BrokenStreamsFailCleanly) {
  char out[16];
  for (std::string cut :
       {std::string("\x80^ab^", 5), std::string("\x80^^z\x01", 5), std::string("\x80^^z", 4)}) {
    // Copied into an exact-size buffer so that a read past it is caught.
    std::vector<char> source(cut.begin(), cut.end());
    EXPECT_LT(ZUSTRNG_Decompress(source.data(), static_cast<int32_t>(source.size()), out, 16), 0);
  }
  // Run counts whose sum passes 2^31 - 1.
  std::string huge = "\x80^";
  for (int i = 0; i < 32770; ++i) huge += std::string("^z\xFF\xFF", 4);
  EXPECT_LT(ZUSTRNG_Decompress(huge.data(), static_cast<int32_t>(huge.size()), out, 16), 0);
  EXPECT_EQ(ZUSTRNG_Compress(0, "x", -1, out, 16), -1);
}

TEST(Digests, PublishedVectors) {
  struct Row {
    const char* text;
    const char* md5;
    const char* sha256;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", nullptr},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  uint8_t out[64];
  for (const Row& r : rows) {
    auto n = static_cast<int32_t>(strlen(r.text));
    if (r.md5) {
      ZUHASH_Md5(r.text, n, out);
      EXPECT_EQ(toHex(out, 16), r.md5) << r.text;
    }
    if (r.sha256) {
      EXPECT_EQ(ZUHASH_Sha256(r.text, n, out), 0);
      EXPECT_EQ(toHex(out, 32), r.sha256) << r.text;
    }
  }
  EXPECT_EQ(ZUHASH_Sha384("abc", 3, out), 0);
  EXPECT_EQ(toHex(out, 48),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(ZUHASH_Sha512("abc", 3, out), 0);
  EXPECT_EQ(toHex(out, 64),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(ZUHASH_Sha256("abc", 3, nullptr), 0);
}

TEST(Digests, RandomDataMatchesHashlib) {
  // Lengths around every padding boundary of both block sizes, and a long one.
  const size_t lengths[] = {1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 100000};
  std::vector<std::string> data;
  std::string input;
  for (size_t n : lengths) {
    data.push_back(jxtest::seededBytes(n, static_cast<uint32_t>(n)));
    input += toHex(data.back()) + "\n";
  }
  struct Digest {
    const char* name;
    size_t size;
    int32_t (*fn)(const void*, int32_t, uint8_t*);
  } digests[] = {{"md5", 16, ZUHASH_Md5},
                 {"sha256", 32, ZUHASH_Sha256},
                 {"sha384", 48, ZUHASH_Sha384},
                 {"sha512", 64, ZUHASH_Sha512}};
  for (const Digest& d : digests) {
    std::vector<std::string> expected = jxtest::lines(runOracle({"digest", d.name}, input));
    ASSERT_EQ(expected.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      uint8_t out[64];
      d.fn(data[i].data(), static_cast<int32_t>(data[i].size()), out);
      EXPECT_EQ(toHex(out, d.size), expected[i]) << d.name << " of " << data[i].size() << " bytes";
    }
  }
}

}  // namespace
