// Digests and HMACs: the standards' vectors, seeded random data in random
// pieces against Python's hashlib and hmac, and the states' rules.
#include "pki/crypto/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "pki/crypto/crypto_module.h"
#include "pki/crypto/crypto_test_util.h"
#include "pki/crypto/key.h"

namespace {

using cryptotest::fromHex;
using cryptotest::kVersion;
using cryptotest::toHex;

// The digest of `data` given in one update; "error" when a step fails.
std::string digestOf(int type, const std::string& data) {
  Zrpki_DigestState* state = nullptr;
  if (zrpkiex_digest_init(kVersion, type, &state) != 0) return "error";
  unsigned char* digest = nullptr;
  std::string result = "error";
  if (zrpkiex_digest_update(kVersion, state, data.data(), data.size()) == 0) {
    const int length = zrpkiex_digest_final(kVersion, state, &digest);
    if (length > 0) result = toHex(digest, length);
  }
  zrpki_mem_free(kVersion, digest);
  zrpkiex_digest_release(kVersion, state);
  return result;
}

// A key object of any type whose export gives fixed bytes: a stand-in for
// the symmetric keys of a later module.
struct RawKey {
  const Zrpki_KeyOps* ops;
  int64_t references;
  std::string bytes;
  int type;
};
int rawKeyExport(int version, Zrpki_Key* key, unsigned char** out) {
  const auto* raw = reinterpret_cast<RawKey*>(key);
  *out = static_cast<unsigned char*>(zrpki_mem_alloc(version, raw->bytes.size()));
  std::memcpy(*out, raw->bytes.data(), raw->bytes.size());
  return static_cast<int>(raw->bytes.size());
}
int rawKeyType(int, Zrpki_Key* key) { return reinterpret_cast<RawKey*>(key)->type; }
const Zrpki_KeyOps kRawKeyOps = {0,       nullptr, nullptr, rawKeyType,  nullptr,
                                 nullptr, nullptr, nullptr, rawKeyExport};

std::string hmacOf(int type, Zrpki_Key* key, const std::string& data) {
  Zrpki_HmacState* state = nullptr;
  if (zrpkiex_hmac_init(kVersion, type, key, &state) != 0) return "error";
  unsigned char* mac = nullptr;
  std::string result = "error";
  if (zrpkiex_hmac_update(kVersion, state, data.data(), data.size()) == 0) {
    const int length = zrpkiex_hmac_final(kVersion, state, &mac);
    if (length > 0) result = toHex(mac, length);
  }
  zrpki_mem_free(kVersion, mac);
  zrpkiex_hmac_release(kVersion, state);
  return result;
}

std::string hmacWithBytes(int type, const std::string& key, const std::string& data) {
  RawKey raw{&kRawKeyOps, 1, key, zrpki::kKeyHmac};
  return hmacOf(type, reinterpret_cast<Zrpki_Key*>(&raw), data);
}

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
    "opqrsmnopqrstnopqrstu";

struct DigestVector {
  int type;
  std::string message;
  const char* digest;
};
// FIPS 180-4 examples, RFC 1321 (MD5) and RFC 1320 (MD4).
const DigestVector kDigestVectors[] = {
    {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {4, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {4, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {5, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5"
     "a7"},
    {5, k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746"
     "0"
     "39"},
    {6, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "b"
     "bd454d4423643ce80e2a9ac94fa54ca49f"},
    {6, k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b54"
     "3"
     "3ac7d329eeb6dd26545e96e55b874be909"},
    {2, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {2, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {2, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {2, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {2, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {3, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {3, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {3, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {3, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {3, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
};

TEST(Digests, GiveTheStandardsVectors) {
  cryptotest::CryptoModule module;
  for (const DigestVector& v : kDigestVectors) {
    EXPECT_EQ(digestOf(v.type, v.message), v.digest) << v.type << " " << v.message;
  }
}

struct HmacVector {
  int type;
  std::string keyHex;
  std::string data;
  const char* mac;
};
const std::string kHiThere = "Hi There";
const std::string kJefeData = "what do ya want for nothing?";
const std::string kLargeKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kDd50(50, '\xdd');
// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256, SHA-384, SHA-512).
const HmacVector kHmacVectors[] = {
    {2, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", kHiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
    {2, "4a656665", kJefeData, "750c783e6ab0b503eaa86e310a5db738"},
    {2, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", kDd50, "56be34521d144c88dbb8c733f0e8b3f6"},
    {1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", kHiThere,
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {1, "4a656665", kJefeData, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", kDd50,
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {4, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", kHiThere,
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", kHiThere,
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa"
     "9cb6"},
    {6, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", kHiThere,
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3"
     "f4e4be9d914eeb61f1702e696c203a126854"},
    {4, "4a656665", kJefeData, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {5, "4a656665", kJefeData,
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab2"
     "1649"},
    {6, "4a656665", kJefeData,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0"
     "e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {4, std::string(262, 'a'), kLargeKeyData,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {5, std::string(262, 'a'), kLargeKeyData,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f4"
     "4952"},
    {6, std::string(262, 'a'), kLargeKeyData,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a"
     "1e5295e64f73f63f0aec8b915a985d786598"},
};

TEST(Hmacs, GiveTheRfcVectors) {
  cryptotest::CryptoModule module;
  for (const HmacVector& v : kHmacVectors) {
    const std::vector<unsigned char> key = fromHex(v.keyHex);
    EXPECT_EQ(hmacWithBytes(v.type, std::string(key.begin(), key.end()), v.data), v.mac)
        << v.type << " " << v.keyHex;
  }
}

// Seeded random data, fed in random pieces, against Python's hashlib and
// hmac (MD4 is not in Python's hashlib here; its vectors above stand).
TEST(Digests, RandomPiecesMatchPython) {
  cryptotest::CryptoModule module;
  std::mt19937 random(20240501);
  std::string data(5000 + random() % 3000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  const std::string key = data.substr(100, 37);
  const char* const kNames[] = {"", "sha1", "md5", "", "sha256", "sha384", "sha512"};
  const std::string oracle = cryptotest::runPython(
      "import hashlib, hmac\n"
      "data = bytes.fromhex('" +
      toHex(reinterpret_cast<const unsigned char*>(data.data()), data.size()) +
      "')\nkey = data[100:137]\n"
      "for name in ['sha1', 'md5', 'sha256', 'sha384', 'sha512']:\n"
      "    print(name, hashlib.new(name, data).hexdigest(), hmac.new(key, data, "
      "name).hexdigest())\n");
  for (int type : {1, 2, 4, 5, 6}) {
    Zrpki_DigestState* digest = nullptr;
    Zrpki_HmacState* mac = nullptr;
    ASSERT_EQ(zrpkiex_digest_init(kVersion, type, &digest), 0);
    RawKey raw{&kRawKeyOps, 1, key, zrpki::kKeyHmac};
    ASSERT_EQ(zrpkiex_hmac_init(kVersion, type, reinterpret_cast<Zrpki_Key*>(&raw), &mac), 0);
    for (size_t at = 0; at < data.size();) {
      const size_t piece = std::min<size_t>(random() % 700, data.size() - at);
      ASSERT_EQ(zrpkiex_digest_update(kVersion, digest, data.data() + at, piece), 0);
      ASSERT_EQ(zrpkiex_hmac_update(kVersion, mac, data.data() + at, piece), 0);
      at += piece;
    }
    unsigned char* digestBytes = nullptr;
    unsigned char* macBytes = nullptr;
    const int digestLength = zrpkiex_digest_final(kVersion, digest, &digestBytes);
    const int macLength = zrpkiex_hmac_final(kVersion, mac, &macBytes);
    EXPECT_NE(oracle.find(std::string(kNames[type]) + " " + toHex(digestBytes, digestLength) + " " +
                          toHex(macBytes, macLength)),
              std::string::npos)
        << kNames[type];
    zrpki_mem_free(kVersion, digestBytes);
    zrpki_mem_free(kVersion, macBytes);
    zrpkiex_digest_release(kVersion, digest);
    zrpkiex_hmac_release(kVersion, mac);
  }
}

TEST(Digests, StatesFollowTheirRules) {
  cryptotest::CryptoModule module;
  Zrpki_DigestState* state = nullptr;
  ASSERT_EQ(zrpkiex_digest_init(kVersion, zrpki::kDigestSha1, &state), 0);
  ASSERT_EQ(zrpkiex_digest_update(kVersion, state, "a", 1), 0);
  ASSERT_EQ(zrpkiex_digest_update(kVersion, state, "bc", 2), 0);
  EXPECT_EQ(zrpkiex_digest_size(kVersion, state), 20);
  // A clone after two updates finishes to the same digest.
  Zrpki_DigestState* clone = nullptr;
  ASSERT_EQ(zrpkiex_digest_clone(kVersion, state, &clone), 0);
  unsigned char own[20];
  unsigned char* ownPointer = own;
  unsigned char* cloned = nullptr;
  EXPECT_EQ(zrpkiex_digest_final(kVersion, state, &ownPointer), 20);  // the caller's buffer
  EXPECT_EQ(ownPointer, own);
  EXPECT_EQ(zrpkiex_digest_final(kVersion, clone, &cloned), 20);
  EXPECT_EQ(toHex(own, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(toHex(cloned, 20), toHex(own, 20));
  // After final: a second final, update and size are refused; the first
  // result stays.
  unsigned char* again = nullptr;
  EXPECT_EQ(zrpkiex_digest_final(kVersion, state, &again), -1);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(zrpkiex_digest_update(kVersion, state, "x", 1), -1);
  EXPECT_EQ(zrpkiex_digest_size(kVersion, state), -1);
  EXPECT_EQ(toHex(cloned, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0xa|zrpki_crypto|digest_impl.cpp|cannot call final multiple times",
                "0xa|zrpki_crypto|digest_impl.cpp|cannot call update after final",
                "0xa|zrpki_crypto|digest_impl.cpp|cannot call digest_size after final"}));
  zrpkiex_error_clear(kVersion);
  zrpki_mem_free(kVersion, cloned);
  zrpkiex_digest_release(kVersion, state);
  zrpkiex_digest_release(kVersion, clone);
  // A final without a buffer pointer fails and finishes the state; an
  // unfinished state is released as well.
  ASSERT_EQ(zrpkiex_digest_init(kVersion, zrpki::kDigestSha256, &state), 0);
  EXPECT_EQ(zrpkiex_digest_final(kVersion, state, nullptr), -1);
  EXPECT_EQ(zrpkiex_digest_update(kVersion, state, "x", 1), -1);
  zrpkiex_digest_release(kVersion, state);
  ASSERT_EQ(zrpkiex_digest_init(kVersion, zrpki::kDigestSha512, &state), 0);
  zrpkiex_digest_release(kVersion, state);
  zrpkiex_digest_release(kVersion, nullptr);
  EXPECT_EQ(zrpkiex_digest_update(kVersion, nullptr, "x", 1), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x3|zrpki_crypto|digest_impl.cpp|state and/or digest parameter was NULL",
                "0xa|zrpki_crypto|digest_impl.cpp|cannot call update after final",
                "0x3|zrpki_crypto|digest_impl.cpp|state parameter must be non NULL"}));
  zrpkiex_error_clear(kVersion);
}

// An encoder of the digest-of-DER function: hands out the object's text as
// its "encoding", or fails for a null object.
int encodeText(int version, void* object, unsigned char** der) {
  if (object == nullptr) return -1;
  const auto* text = static_cast<const char*>(object);
  *der = static_cast<unsigned char*>(zrpki_mem_alloc(version, std::strlen(text)));
  std::memcpy(*der, text, std::strlen(text));
  return static_cast<int>(std::strlen(text));
}

TEST(Digests, OfAnEncodingIntoANewOrTheCallersBuffer) {
  cryptotest::CryptoModule module;
  char abc[] = "abc";
  unsigned char* digest = nullptr;
  ASSERT_EQ(zrpki_digest_der(kVersion, abc, zrpki::kDigestSha1, encodeText, &digest), 20);
  EXPECT_EQ(toHex(digest, 20), kDigestVectors[0].digest);
  zrpki_mem_free(kVersion, digest);
  unsigned char own[32];
  unsigned char* ownPointer = own;
  ASSERT_EQ(zrpki_digest_der(kVersion, abc, zrpki::kDigestSha256, encodeText, &ownPointer), 32);
  EXPECT_EQ(ownPointer, own);
  EXPECT_EQ(toHex(own, 32), kDigestVectors[2].digest);
  digest = nullptr;
  EXPECT_EQ(zrpki_digest_der(kVersion, nullptr, zrpki::kDigestSha1, encodeText, &digest), -1);
  EXPECT_EQ(digest, nullptr);
  EXPECT_EQ(zrpki_digest_der(kVersion, abc, 0, encodeText, &digest), -1);
  EXPECT_EQ(digest, nullptr);
  EXPECT_EQ(zrpkiex_error_code(kVersion), 0x3000f);
  zrpkiex_error_clear(kVersion);
}

TEST(Digests, UnknownTypesAreRefusedWithTheirText) {
  cryptotest::CryptoModule module;
  Zrpki_DigestState* state = nullptr;
  EXPECT_EQ(zrpkiex_digest_init(kVersion, 7, &state), -1);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(
      zrpkitest::errorEntries(),
      (std::vector<std::string>{"0x3000f|zrpki_crypto|digest_impl.cpp|invalid digest type: 7\n"}));
  zrpkiex_error_clear(kVersion);
}

TEST(Digests, FipsModeRefusesMd5AndMd4WithoutAnEntry) {
  cryptotest::CryptoModule module(1);
  for (int type : {2, 3}) {
    EXPECT_EQ(digestOf(type, "abc"), "error") << type;
    const EVP_MD* md = nullptr;
    EXPECT_EQ(zrpki_digest_get_evp_md(kVersion, type, &md), -1);
    EXPECT_EQ(md, nullptr);
    EXPECT_EQ(hmacWithBytes(type, "key", "abc"), "error");
  }
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  EXPECT_EQ(digestOf(4, "abc"), kDigestVectors[2].digest);
}

TEST(Hmacs, KeysOf512BitsAndDesKeys) {
  cryptotest::CryptoModule module;
  Zrpki_Key* key = nullptr;
  ASSERT_EQ(zrpki_hmac_key_generate(kVersion, 512, &key), 0);
  EXPECT_EQ(key->ops->type(kVersion, key), 40);
  EXPECT_EQ(key->ops->size(kVersion, key), 512);
  int flag = 1;
  EXPECT_EQ(key->ops->is_private(kVersion, key, &flag), -1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(zrpkiex_error_code(kVersion), 0x3000a);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(key->ops->evp_pkey, nullptr);
  EXPECT_EQ(key->ops->cipher_init, nullptr);
  unsigned char* bytes = nullptr;
  ASSERT_EQ(zrpkiex_key_export(kVersion, key, &bytes), 64);
  const std::string value(reinterpret_cast<char*>(bytes), 64);
  // The HMAC with the key object equals the HMAC with its bytes.
  EXPECT_EQ(hmacOf(4, key, "data"), hmacWithBytes(4, value, "data"));
  EXPECT_EQ(zrpkiex_key_export(kVersion, key, &bytes), -1);  // the buffer is not null
  EXPECT_STREQ(zrpkiex_error_msg(kVersion), "Cannot add to an existing buffer");
  zrpkiex_error_clear(kVersion);
  zrpki_mem_free(kVersion, bytes);
  zrpki::releaseInterface(kVersion, key);

  // A DES key's HMAC key is its 8 raw bytes.
  const std::string desBytes("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  RawKey des{&kRawKeyOps, 1, desBytes, zrpki::kKeyDes};
  const std::string expected = cryptotest::runPython(
      "import hmac\nprint(hmac.new(bytes.fromhex('0123456789abcdef'), b'message', "
      "'sha256').hexdigest())\n");
  EXPECT_EQ(hmacOf(4, reinterpret_cast<Zrpki_Key*>(&des), "message") + "\n", expected);

  ASSERT_EQ(zrpki_hmac_key_create(kVersion, reinterpret_cast<const unsigned char*>("k"), 1, &key),
            0);
  EXPECT_EQ(key->ops->size(kVersion, key), 8);
  zrpki::releaseInterface(kVersion, key);
}

}  // namespace
