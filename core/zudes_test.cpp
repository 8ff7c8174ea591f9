// The DES text form, the binary form, the default-key settings and the
// scrambler, checked against published DES vectors and OpenSSL's DES-ECB.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/des.h"
#include "core/test_support.h"
#include "jxcore.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::fromHex;
using jxtest::runOracle;
using jxtest::toHex;

constexpr char kBuiltInKeyHex[] = "6d65726cf3627574";  // "merl\xF3but" in Latin-1

// Bytes of a fixed generator, a new seed per call: each run tests the same.
std::string randomBytes(size_t n) {
  static uint32_t seed = 1;
  return jxtest::seededBytes(n, seed++);
}

// A key text of 8 random non-zero bytes.
std::string randomKey() {
  std::string k = randomBytes(8);
  for (char& c : k) c = c == '\0' ? '\x01' : c;
  return k;
}

std::string encode(const std::string& text, const char* key = nullptr) {
  std::string out(4 + 16 * (text.size() / 8 + 1) + 1, '\x7f');
  int32_t rc = key ? ZUSTRNG_EnVorel2(out.data(), text.c_str(), key)
                   : ZUSTRNG_EnVorel(out.data(), text.c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out.back(), '\0');
  out.pop_back();
  return out;
}

// Decodes into a buffer of exactly 8 bytes per block (at least 1), or of the
// text's size when it is to be copied.
std::string decode(const std::string& text, int32_t expected, const char* key = nullptr) {
  size_t size = expected == 0 ? std::max<size_t>(8 * ((text.size() - 4) / 16), 1) : text.size() + 1;
  std::vector<char> out(size, '\x7f');
  int32_t rc = key ? ZUSTRNG_DeVorel2(out.data(), text.c_str(), key)
                   : ZUSTRNG_DeVorel(out.data(), text.c_str());
  EXPECT_EQ(rc, expected);
  return std::string(out.data(), strnlen(out.data(), out.size()));
}

// Clears the key settings around every test.
class DesTextForm : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("JXCORE_DES_KEY");
    unsetenv("JXCORE_DES_KEY_FILE");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(DesTextForm, BinaryFormOfWholeBlocksIsPlainDesEcb) {
  struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
  } vectors[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3fa40e8a984d4815"},  // "Now is t"
  };
  for (const Vector& v : vectors) {
    std::string key = fromHex(v.key);
    std::string plain = fromHex(v.plain);
    uint8_t out[8];
    EXPECT_EQ(ZUSTRNG_EnVorelBin2(out, plain.data(), 8, key.c_str()), 8);
    EXPECT_EQ(toHex(out, 8), v.cipher);
    uint8_t back[8];
    EXPECT_EQ(ZUSTRNG_DeVorelBin2(back, out, 8, key.c_str()), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 8), plain);
  }
}

TEST_F(DesTextForm, RandomKeysAndBlocksMatchOpenSsl) {
  for (int round = 0; round < 4; ++round) {
    std::string key = randomKey();
    std::string data = randomBytes(8 * 32);
    std::string out(data.size(), '\0');
    ASSERT_EQ(ZUSTRNG_EnVorelBin2(out.data(), data.data(), 256, key.c_str()), 256);
    EXPECT_EQ(toHex(out) + "\n", runOracle({"des-encrypt", toHex(key)}, toHex(data)));
    std::string back(data.size(), '\0');
    ASSERT_EQ(ZUSTRNG_DeVorelBin2(back.data(), out.data(), 256, key.c_str()), 256);
    EXPECT_EQ(back, data);
  }
}

TEST_F(DesTextForm, DefaultKeyTextDecodesOutside) {
  for (std::string text : {"", "1234567", "12345678", "a longer password, 28 chars"}) {
    std::string form = encode(text);
    ASSERT_EQ(form.size(), 4 + 16 * (text.size() / 8 + 1)) << text;
    EXPECT_EQ(form.substr(0, 4),
              "\xAD\xAD"
              "10");
    EXPECT_EQ(form.find_first_not_of("0123456789ABCDEF", 4), std::string::npos);
    std::string plain =
        fromHex(jxtest::lines(runOracle({"des-decrypt", kBuiltInKeyHex}, form.substr(4))).at(0));
    EXPECT_EQ(plain.substr(0, text.size() + 1), text + '\0');
    EXPECT_EQ(decode(form, 0), text);
  }
}

// Eight characters and the NUL leave seven bytes of random fill: two equal
// forms would take a chance of 2^-56.
TEST_F(DesTextForm, TwoEncodingsDifferAndBothDecode) {
  std::string a = encode("secret!!");
  std::string b = encode("secret!!");
  EXPECT_NE(a, b);
  EXPECT_EQ(decode(a, 0), "secret!!");
  EXPECT_EQ(decode(b, 0), "secret!!");
}

TEST_F(DesTextForm, FormBuiltOutsideDecodes) {
  std::string block = std::string("outside") + '\0' + "filler!!";
  std::string digits = runOracle({"des-encrypt", kBuiltInKeyHex}, toHex(block));
  digits = digits.substr(0, 32);
  std::string upper;
  for (char c : digits) upper += static_cast<char>(toupper(c));
  EXPECT_EQ(decode("--10" + upper, 0), "outside");
  EXPECT_EQ(decode("\xAD\xAD"
                   "10" +
                       upper,
                   0),
            "outside");
  // Lower-case digits read wrongly, except through DeVorel2, which reads
  // them in any case and leaves the caller's text as it was.
  std::string lower = "--10" + digits;
  EXPECT_NE(decode(lower, 0), "outside");
  EXPECT_EQ(decode(lower, 0, ""), "outside");
  EXPECT_EQ(lower, "--10" + digits);
}

TEST_F(DesTextForm, TextsNotInTheFormAreCopied) {
  for (std::string text : {std::string("plain password"), std::string("--10") + "0123456789ABCDEF0",
                           std::string("\xAD-10") + "0123456789ABCDEF", std::string("--11")}) {
    EXPECT_EQ(decode(text, 1), text);
  }
  char inPlace[] = "plain";
  EXPECT_EQ(ZUSTRNG_DeVorel(inPlace, inPlace), 1);
  EXPECT_STREQ(inPlace, "plain");
  // Only the header: no blocks, an empty text.
  EXPECT_EQ(decode("--10", 0), "");
}

TEST_F(DesTextForm, DecodesInPlace) {
  std::string form = encode("in place, two blocks");
  std::vector<char> buffer(form.begin(), form.end());
  buffer.push_back('\0');
  EXPECT_EQ(ZUSTRNG_DeVorel(buffer.data(), buffer.data()), 0);
  EXPECT_STREQ(buffer.data(), "in place, two blocks");
}

TEST_F(DesTextForm, DecodedBytesWithoutNulStayWithinTheBlocks) {
  // A block of eight letters has no NUL: the output ends before the last one.
  uint8_t block[8];
  ASSERT_EQ(ZUSTRNG_EnVorelBin(block, "ABCDEFGH", 8), 8);
  std::string form = "--10";
  for (char c : toHex(block, 8)) form += static_cast<char>(toupper(c));
  EXPECT_EQ(decode(form, 0), "ABCDEFG");
}

TEST_F(DesTextForm, KeyTexts) {
  // An empty key text is the default key; a short one is padded with zeros.
  EXPECT_EQ(decode(encode("x", ""), 0), "x");
  std::string shortKey = encode("short key", "abc");
  EXPECT_EQ(decode(shortKey, 0, std::string("abc\0\0\0\0\0", 8).c_str()), "short key");
  EXPECT_NE(decode(shortKey, 0, "abcdefgh"), "short key");
  // Only the first 8 bytes count.
  EXPECT_EQ(decode(encode("long", "12345678-ignored"), 0, "12345678"), "long");
}

TEST_F(DesTextForm, BinaryFormLengths) {
  uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t out[17];
  EXPECT_EQ(ZUSTRNG_EnVorelBin(out, data, 10), 17);
  EXPECT_EQ(out[16], 2);
  uint8_t back[16];
  EXPECT_EQ(ZUSTRNG_DeVorelBin(back, out, 17), 10);
  EXPECT_EQ(memcmp(back, data, 10), 0);
  // A lone count byte is no block.
  EXPECT_EQ(ZUSTRNG_DeVorelBin(back, out + 16, 1), 0);
}

TEST_F(DesTextForm, KeyFromEnvironment) {
  setenv("JXCORE_DES_KEY", "envkey12", 1);
  std::string form = encode("from the environment");
  EXPECT_EQ(decode(form, 0), "from the environment");
  EXPECT_EQ(decode(form, 0, "envkey12"), "from the environment");
  unsetenv("JXCORE_DES_KEY");
  EXPECT_NE(decode(form, 0), "from the environment");
}

TEST_F(DesTextForm, KeyFromOwnerOnlyFile) {
  jxtest::TempDir dir;
  std::string path = dir.file("des.key");
  jxtest::writeFile(path, "filekey1\r\nsecond line");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  setenv("JXCORE_DES_KEY_FILE", path.c_str(), 1);
  setenv("JXCORE_DES_KEY", "envkey12", 1);  // the file wins
  std::string form = encode("from the file");
  EXPECT_EQ(decode(form, 0, "filekey1"), "from the file");
  EXPECT_EQ(decode(form, 0), "from the file");

  // A file others may read is not used: the calls that need it fail.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  char out[64] = "unchanged";
  EXPECT_EQ(ZUSTRNG_EnVorel(out, "secret"), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ZUSTRNG_DeVorel(out, form.c_str()), -1);
  EXPECT_EQ(ZUSTRNG_EnVorelBin(out, "12345678", 8), -1);
  EXPECT_EQ(ZUSTRNG_DeVorel(out, "plain"), 1);  // no key needed
  EXPECT_EQ(ZUSTRNG_EnVorel2(out, "secret", "given"), 0);
  setenv("JXCORE_DES_KEY_FILE", dir.file("missing").c_str(), 1);
  EXPECT_EQ(ZUSTRNG_EnVorel(out, "secret"), -1);
}

TEST(DesScrambler, TwiceRestoresAndNoKeystreamByteIsZero) {
  std::string data = randomBytes(1000);
  std::string scrambled = data;
  int32_t state = ZUSTRNG_Vorel(0x1234567, scrambled.data(), 1000);
  EXPECT_NE(scrambled, data);
  EXPECT_EQ(ZUSTRNG_Vorel(0x1234567, scrambled.data(), 1000), state);
  EXPECT_EQ(scrambled, data);

  for (int32_t seed : {0, 1, -1, 0x5EED}) {
    std::vector<uint8_t> zeros(600, 0);
    ZUSTRNG_Vorel(seed, zeros.data(), 600);
    // The keystream repeats with its table's length, 129-256 bytes.
    size_t period = 129;
    while (period <= 256 &&
           !std::equal(zeros.begin(), zeros.end() - period, zeros.begin() + period)) {
      ++period;
    }
    EXPECT_LE(period, 256u) << seed;
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 0) << seed;
  }
}

TEST(DesCipher, DecryptInvertsEncryptAndWeakKeyIsItsOwnInverse) {
  const uint8_t weak[8] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  jxcore::des::Cipher cipher(weak);
  uint8_t block[8] = {'j', 'x', 'c', 'o', 'r', 'e', '!', '?'};
  uint8_t once[8], twice[8];
  cipher.encrypt(block, once);
  cipher.encrypt(once, twice);
  EXPECT_EQ(memcmp(block, twice, 8), 0);
  cipher.decrypt(once, twice);
  EXPECT_EQ(memcmp(block, twice, 8), 0);
}

}  // namespace
