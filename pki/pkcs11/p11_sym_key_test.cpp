// Secret keys on a SoftHSM2 token: their encryption through the library's
// cipher functions against `openssl enc` with the same key bytes, the modes
// refused, and soft copies of token keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pki/crypto/crypto_test_util.h"
#include "pki/crypto/dsa.h"
#include "pki/pkcs11/p11_storage.h"
#include "pki/pkcs11/p11_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace p11test;

constexpr int kCbc = 1024;
constexpr int kEcb = 2048;

struct SymKeyCase {
  const char* name;
  int type;  // the library's key type code
  CK_KEY_TYPE keyType;
  CK_MECHANISM_TYPE generator;
  int bytes;
  const char* ecbName;  // openssl enc's cipher names
  const char* cbcName;
};

const SymKeyCase kSymKeyCases[] = {
    {"Aes128", 28, CKK_AES, CKM_AES_KEY_GEN, 16, "aes-128-ecb", "aes-128-cbc"},
    {"Aes192", 32, CKK_AES, CKM_AES_KEY_GEN, 24, "aes-192-ecb", "aes-192-cbc"},
    {"Aes256", 36, CKK_AES, CKM_AES_KEY_GEN, 32, "aes-256-ecb", "aes-256-cbc"},
    {"Des3", 12, CKK_DES3, CKM_DES3_KEY_GEN, 24, "des-ede3", "des-ede3-cbc"},
};

// A secret key object made on the token by C_CreateObject (with `value`)
// or C_GenerateKey (without): its handle, 0 after a test failure.
CK_OBJECT_HANDLE secretObject(Zrpki_P11Token* token, const SymKeyCase& c, const std::string& value,
                              bool sensitive) {
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = c.keyType;
  CK_ULONG valueLength = static_cast<CK_ULONG>(c.bytes);
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  CK_BBOOL sensitiveFlag = sensitive ? CK_TRUE : CK_FALSE;
  std::vector<CK_ATTRIBUTE> entries = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                       {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                       {CKA_TOKEN, &no, 1},
                                       {CKA_ENCRYPT, &yes, 1},
                                       {CKA_DECRYPT, &yes, 1},
                                       {CKA_EXTRACTABLE, &yes, 1},
                                       {CKA_SENSITIVE, &sensitiveFlag, 1}};
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, token);
  EXPECT_NE(session, nullptr);
  if (session == nullptr) return 0;
  CK_FUNCTION_LIST* f = token->slot->lib->functions;
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = CKR_OK;
  if (value.empty()) {
    if (c.keyType == CKK_AES) entries.push_back({CKA_VALUE_LEN, &valueLength, sizeof valueLength});
    CK_MECHANISM mechanism = {c.generator, nullptr, 0};
    rv = f->C_GenerateKey(session->handle, &mechanism, entries.data(), entries.size(), &object);
  } else {
    entries.push_back({CKA_VALUE, const_cast<char*>(value.data()), value.size()});
    rv = f->C_CreateObject(session->handle, entries.data(), entries.size(), &object);
  }
  zrpki_p11_session_release(kVersion, session);
  EXPECT_EQ(rv, CKR_OK) << zrpki_p11_rv_name(rv);
  return rv == CKR_OK ? object : 0;
}

// The token key object of a handle (null after a test failure).
Zrpki_Key* tokenSymKey(Zrpki_P11Token* token, CK_OBJECT_HANDLE object) {
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, token);
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpki_p11_sym_key_from_handle(kVersion, session, nullptr, object, &key, nullptr), 0)
      << newestMessage();
  zrpki_p11_session_release(kVersion, session);
  return key;
}

class P11SymKeys : public ::testing::TestWithParam<SymKeyCase> {};

TEST_P(P11SymKeys, EncryptAndDecryptAsOpensslEnc) {
  const SymKeyCase& c = GetParam();
  LoggedInToken f("symkeys");
  ASSERT_NE(f.token, nullptr);
  std::mt19937 random(20261214 + c.type);
  jxtest::TempDir dir;
  // One key made by the token, one created with chosen bytes.
  for (const bool generated : {true, false}) {
    SCOPED_TRACE(generated ? "generated" : "created");
    const CK_OBJECT_HANDLE object =
        secretObject(f.token, c, generated ? "" : randomText(random, c.bytes), false);
    ASSERT_NE(object, 0u);
    const std::string value = objectBytes(f.token, object, CKA_VALUE);
    ASSERT_EQ(value.size(), static_cast<size_t>(c.bytes));
    Zrpki_Key* key = tokenSymKey(f.token, object);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
    for (const int mode : {kCbc, kEcb}) {
      SCOPED_TRACE(mode);
      const char* name = mode == kCbc ? c.cbcName : c.ecbName;
      const std::string iv =
          mode == kCbc ? randomText(random, zrpkiex_key_iv_size(kVersion, key, mode)) : "";
      for (const size_t length : {size_t{0}, size_t{7}, size_t{64}, size_t{300}}) {
        const std::string plain = randomText(random, length);
        const std::string expected = opensslEnc(dir, name, value, iv, plain, true);
        EXPECT_EQ(hexText(libraryCrypt(key, mode, iv, plain, true)), hexText(expected))
            << newestMessage();
        EXPECT_EQ(hexText(libraryCrypt(key, mode, iv, expected, false)), hexText(plain))
            << newestMessage();
      }
    }
    zrpkiex_key_release(kVersion, key);
  }
}

INSTANTIATE_TEST_SUITE_P(P11SymKey, P11SymKeys, ::testing::ValuesIn(kSymKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(P11SymKey, RefusedModesAndStateOutlivingKey) {
  LoggedInToken f("symmodes");
  ASSERT_NE(f.token, nullptr);
  const CK_OBJECT_HANDLE object = secretObject(f.token, kSymKeyCases[0], "", false);
  Zrpki_Key* key = tokenSymKey(f.token, object);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(zrpkiex_key_size(kVersion, key), 128);
  int flag = 7;
  EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &flag), -1);
  EXPECT_EQ(flag, 0);
  unsigned char* out = nullptr;
  EXPECT_EQ(zrpkiex_key_export(kVersion, key, &out), -1);
  EXPECT_EQ(out, nullptr);
  const std::string iv(16, 'i');
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(libraryCrypt(key, 3072, iv, "data", true), "error");
  EXPECT_EQ(newestMessage(), "This algorithm is not yet supported");
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(libraryCrypt(key, 5120, "", "data", true), "error");
  EXPECT_EQ(newestMessage(), "operation not supported by this key type");
  // The refused inits gave their sessions back: the pool still serves.
  const std::string expected = libraryCrypt(key, kCbc, iv, "plain", true);
  EXPECT_EQ(expected.size(), 16u);
  // A cipher state outlives its key.
  Zrpki_CryptState* state = nullptr;
  ASSERT_EQ(zrpkiex_encrypt_init(kVersion, key, kCbc,
                                 reinterpret_cast<const unsigned char*>(iv.data()), &state),
            0);
  zrpkiex_key_release(kVersion, key);
  unsigned char sealed[32];
  const int n = zrpkiex_crypt_update(kVersion, state,
                                     reinterpret_cast<const unsigned char*>("plain"), 5, sealed);
  const int m = zrpkiex_crypt_final(kVersion, state, nullptr, 0, sealed + n);
  zrpkiex_crypt_release(kVersion, state);
  ASSERT_GE(n, 0);
  ASSERT_GE(m, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sealed), n + m), expected);
}

// A generic session and key type failures: no key and no attribute set.
TEST(P11SymKey, NullSessionAndNonSecretObjects) {
  LoggedInToken f("symnull");
  ASSERT_NE(f.token, nullptr);
  Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(1);
  EXPECT_EQ(zrpki_p11_sym_key_from_handle(kVersion, nullptr, nullptr, 1, &key, nullptr), -1);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(newestMessage(), "invalid PKCS#11 session");
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, f.token);
  EXPECT_EQ(zrpki_p11_sym_key_from_handle(kVersion, session, nullptr, 999999, &key, nullptr), -1);
  EXPECT_EQ(newestMessage(), "unable to get keytype from object handle");
  zrpki_p11_session_release(kVersion, session);
}

struct SoftKeys : LoggedInToken {
  Zrpki_KeyGen* gen = nullptr;
  SoftKeys(const char* setting = nullptr) : LoggedInToken("softkeys", setting, 1) {
    EXPECT_EQ(zrpkiex_create_keygen(kVersion, &gen), 0);
  }
  ~SoftKeys() { zrpkiex_keygen_release(kVersion, gen); }
};

TEST(P11SymKey, SoftCopyOfSecretKey) {
  SoftKeys f;
  ASSERT_NE(f.token, nullptr);
  std::mt19937 random(61);
  for (const SymKeyCase& c : kSymKeyCases) {
    SCOPED_TRACE(c.name);
    const std::string value = randomText(random, c.bytes);
    const CK_OBJECT_HANDLE open = secretObject(f.token, c, value, false);
    const CK_OBJECT_HANDLE hidden = secretObject(f.token, c, value, true);
    Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, f.token);
    Zrpki_Key* soft = nullptr;
    Zrpki_PKCS11KeyObjectAttributes* koa = nullptr;
    ASSERT_EQ(zrpki_p11_soft_sym_key_from_handle(kVersion, session, f.gen, open, &soft, &koa), 0)
        << newestMessage();
    EXPECT_NE(koa, nullptr);
    unsigned char* exported = nullptr;
    const int length = zrpkiex_key_export(kVersion, soft, &exported);
    EXPECT_EQ(hexText(cryptotest::takeBuffer(exported, length)), hexText(value));
    EXPECT_EQ(zrpkiex_key_type(kVersion, soft), c.type);
    zrpkiex_key_release(kVersion, soft);
    zrpkiex_p11_key_object_attributes_release(kVersion, koa);
    zrpkiex_error_clear(kVersion);
    koa = reinterpret_cast<Zrpki_PKCS11KeyObjectAttributes*>(1);
    EXPECT_EQ(zrpki_p11_soft_sym_key_from_handle(kVersion, session, f.gen, hidden, &soft, &koa),
              -1);
    EXPECT_EQ(soft, nullptr);
    EXPECT_EQ(koa, nullptr);
    EXPECT_EQ(newestMessage(),
              "Error extracting CKA_VALUE attribute from PKCS#11 key: CKR_ATTRIBUTE_SENSITIVE");
    zrpki_p11_session_release(kVersion, session);
  }
}

// A number a token object holds, in the hexadecimal of numberHex.
std::string tokenNumber(Zrpki_P11Token* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  const std::string value = objectBytes(token, object, type);
  BIGNUM* number = BN_bin2bn(reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), nullptr);
  char* text = BN_bn2hex(number);
  std::string out = text;
  OPENSSL_free(text);
  BN_clear_free(number);
  return out;
}

// A DSA pair made by the token: the soft copies of both halves hold the
// token's domain parameters and values, the private copy's public value
// (computed as g^x mod p) that of the token's public object.
TEST(P11SymKey, SoftDsaKeysHoldTheTokensValues) {
  SoftKeys f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_DsaParamRecord record;
  zrpki_dsaparams_init(kVersion, &record);
  Zrpki_PKCS11KeyObjectAttributes* readable =
      keySet({{kSensitive, "false"}, {kExtractable, "true"}});
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  ASSERT_EQ(zrpki_p11_dsa_generate_pair(kVersion, f.token, &record, readable, nullptr, &pub, &priv),
            0)
      << newestMessage();
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
  zrpkiex_p11_key_object_attributes_release(kVersion, readable);
  zrpki_dsaparams_clear(kVersion, &record);
  CK_KEY_TYPE dsaType = CKK_DSA;
  CK_OBJECT_HANDLE objects[2] = {};  // public, private
  for (int isPrivate = 0; isPrivate < 2; ++isPrivate) {
    CK_OBJECT_CLASS objectClass = isPrivate != 0 ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    const std::vector<CK_OBJECT_HANDLE> found = findHandles(
        f.token,
        {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_KEY_TYPE, &dsaType, sizeof dsaType}});
    ASSERT_EQ(found.size(), 1u);
    objects[isPrivate] = found[0];
  }
  const struct {
    const char* name;
    int object;  // 0 public, 1 private
    CK_ATTRIBUTE_TYPE type;
  } kNumbers[] = {{"p", 0, CKA_PRIME},
                  {"q", 0, CKA_SUBPRIME},
                  {"g", 0, CKA_BASE},
                  {"pub", 0, CKA_VALUE},
                  {"priv", 1, CKA_VALUE}};
  for (int isPrivate = 0; isPrivate < 2; ++isPrivate) {
    SCOPED_TRACE(isPrivate);
    Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, f.token);
    Zrpki_Key* soft = nullptr;
    EXPECT_EQ(zrpki_p11_soft_asym_key_from_handle(kVersion, session, f.gen, objects[isPrivate],
                                                  isPrivate, &soft, nullptr),
              0)
        << ::testing::PrintToString(errors());
    zrpki_p11_session_release(kVersion, session);
    ASSERT_NE(soft, nullptr);
    EXPECT_EQ(zrpkiex_key_type(kVersion, soft), 9);
    EVP_PKEY* back = evpOf(soft);
    ASSERT_NE(back, nullptr);
    for (const auto& n : kNumbers) {
      const std::string expected = n.object == 1 && isPrivate == 0
                                       ? "(none)"
                                       : tokenNumber(f.token, objects[n.object], n.type);
      EXPECT_EQ(numberHex(back, n.name), expected) << n.name;
    }
    EVP_PKEY_free(back);
    zrpkiex_key_release(kVersion, soft);
  }
}

TEST(P11SymKey, SoftRsaKeyWithoutReadablePrimes) {
  SoftKeys f("hide_primes");
  ASSERT_NE(f.token, nullptr);
  EVP_PKEY* pkey = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  ASSERT_NE(pkey, nullptr);
  // Stored readable: only the test module hides the primes.
  Zrpki_PKCS11KeyObjectAttributes* readable = nullptr;
  ASSERT_EQ(zrpkiex_p11_key_object_attributes_init(kVersion, &readable), 0);
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, readable, kSensitive,
                                                         bytes("false"), 5),
            0);
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, readable, kExtractable,
                                                         bytes("true"), 4),
            0);
  Zrpki_Key* stored = cryptotest::libraryKeyOf(pkey);
  ASSERT_EQ(zrpkiex_p11_token_store_rsa_key(kVersion, f.token, readable, stored), 0)
      << newestMessage();
  zrpkiex_p11_key_object_attributes_release(kVersion, readable);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  const std::vector<CK_OBJECT_HANDLE> found =
      findHandles(f.token, {{CKA_CLASS, &privateClass, sizeof privateClass}});
  ASSERT_EQ(found.size(), 1u);
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, f.token);
  Zrpki_Key* soft = nullptr;
  EXPECT_EQ(
      zrpki_p11_soft_asym_key_from_handle(kVersion, session, f.gen, found[0], 1, &soft, nullptr), 0)
      << ::testing::PrintToString(errors());
  // The unreadable primes were reported.
  EXPECT_EQ(newestMessage().rfind("Error extracting coefficient attribute", 0), 0u)
      << newestMessage();
  zrpki_p11_session_release(kVersion, session);
  ASSERT_NE(soft, nullptr);
  EVP_PKEY* back = evpOf(soft);
  ASSERT_NE(back, nullptr);
  for (const char* name : {"n", "e", "d"}) {
    EXPECT_EQ(numberHex(back, name), numberHex(pkey, name)) << name;
  }
  EVP_PKEY_free(back);
  zrpkiex_key_release(kVersion, soft);
  zrpkiex_key_release(kVersion, stored);
  EVP_PKEY_free(pkey);
}

}  // namespace

namespace {

// SoftHSM2 has no RC2 or RC4 keys: a generic secret that the test module
// reports as one, whose mechanisms it records (and SoftHSM2 then refuses).
struct PosingKey : LoggedInToken {
  CK_OBJECT_HANDLE object = 0;
  explicit PosingKey(CK_KEY_TYPE posing) : LoggedInToken("posing") {
    const SymKeyCase generic = {"Generic", 0, CKK_GENERIC_SECRET, 0, 16, "", ""};
    object = secretObject(token, generic, std::string(16, 'k'), false);
    loaded.module.set("key_type_as", static_cast<long>(posing));
  }
  // A token key object of it, with the generator's RC2 effective bits when
  // `bits` is not 0.
  Zrpki_Key* key(int bits) {
    Zrpki_KeyGen* gen = nullptr;
    if (bits != 0) {
      EXPECT_EQ(zrpkiex_create_keygen(kVersion, &gen), 0);
      EXPECT_EQ(zrpkiex_keygen_rc2_set_effective_keylen(kVersion, gen, bits), 0);
    }
    Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, token);
    Zrpki_Key* made = nullptr;
    EXPECT_EQ(zrpki_p11_sym_key_from_handle(kVersion, session, gen, object, &made, nullptr), 0)
        << newestMessage();
    zrpki_p11_session_release(kVersion, session);
    zrpkiex_keygen_release(kVersion, gen);
    return made;
  }
};

TEST(P11SymKey, Rc4OnlyAsStream) {
  PosingKey f(CKK_RC4);
  ASSERT_NE(f.token, nullptr);
  Zrpki_Key* key = f.key(0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(zrpkiex_key_type(kVersion, key), 24);
  EXPECT_EQ(zrpkiex_key_size(kVersion, key), 128);  // CKA_VALUE_LEN 16
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(libraryCrypt(key, kCbc, std::string(8, 'i'), "data", true), "error");
  EXPECT_EQ(newestMessage(), "operation not supported by this key type");
  EXPECT_EQ(libraryCrypt(key, 5120, "", "data", true), "error");
  CK_MECHANISM_TYPE type = 0;
  EXPECT_EQ(f.loaded.module.lastMechanism(&type), "");
  EXPECT_EQ(type, static_cast<CK_MECHANISM_TYPE>(CKM_RC4));
  EXPECT_EQ(newestMessage(), "C_EncryptInit() failed with: CKR_MECHANISM_INVALID");
  zrpkiex_key_release(kVersion, key);
}

// The RC2 parameters carry the key's effective bits (128 by default) and,
// in CBC mode, the IV (zeros without one).
TEST(P11SymKey, Rc2ParametersCarryEffectiveBits) {
  PosingKey f(CKK_RC2);
  ASSERT_NE(f.token, nullptr);
  const struct {
    int bits;  // 0: no generator
    int mode;
    const char* iv;
    CK_MECHANISM_TYPE mechanism;
    std::string parameter;
  } kCases[] = {
      {0, kCbc, nullptr, CKM_RC2_CBC, ulongBytes(128) + std::string(8, '\0')},
      {64, kCbc, "12345678", CKM_RC2_CBC, ulongBytes(64) + "12345678"},
      {0, kEcb, nullptr, CKM_RC2_ECB, ulongBytes(128)},
      {40, kEcb, nullptr, CKM_RC2_ECB, ulongBytes(40)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bits);
    Zrpki_Key* key = f.key(c.bits);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), 20);
    EXPECT_EQ(libraryCrypt(key, c.mode, c.iv != nullptr ? c.iv : "", "data", false), "error");
    CK_MECHANISM_TYPE type = 0;
    EXPECT_EQ(hexText(f.loaded.module.lastMechanism(&type)), hexText(c.parameter));
    EXPECT_EQ(type, c.mechanism);
    EXPECT_EQ(newestMessage(), "C_DecryptInit() failed with: CKR_MECHANISM_INVALID");
    zrpkiex_key_release(kVersion, key);
  }
}

// Single DES and the feedback modes: the mechanism and parameter the token
// is asked for (the IV), or the refusal before any module call for the
// modes the token has no mechanism for.
TEST(P11SymKey, DesAndFeedbackModes) {
  PosingKey f(CKK_DES);
  ASSERT_NE(f.token, nullptr);
  constexpr int kCfb = 3072;
  constexpr int kOfb = 4096;
  const std::string aesIv(16, 'a');
  const struct {
    CK_KEY_TYPE posing;
    int type;
    int mode;
    std::string iv;
    CK_MECHANISM_TYPE mechanism;  // 0: refused before the token
  } kCases[] = {
      {CKK_DES, 4, kCbc, "12345678", CKM_DES_CBC},
      {CKK_DES, 4, kEcb, "", CKM_DES_ECB},
      {CKK_DES, 4, kCfb, "abcdefgh", CKM_DES_CFB64},
      {CKK_DES, 4, kOfb, "hgfedcba", CKM_DES_OFB64},
      {CKK_DES3, 12, kCfb, "abcdefgh", 0},
      {CKK_DES3, 12, kOfb, "abcdefgh", 0},
      {CKK_AES, 28, kCfb, aesIv, 0},
      {CKK_AES, 28, kOfb, aesIv, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.mode));
    f.loaded.module.set("key_type_as", static_cast<long>(c.posing));
    Zrpki_Key* key = f.key(0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
    const long inits = f.loaded.module.count("C_EncryptInit");
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(libraryCrypt(key, c.mode, c.iv, "data", true), "error");
    if (c.mechanism == 0) {
      EXPECT_EQ(newestMessage(), "This algorithm is not yet supported");
      EXPECT_EQ(f.loaded.module.count("C_EncryptInit"), inits);
    } else {
      CK_MECHANISM_TYPE type = 0;
      EXPECT_EQ(f.loaded.module.lastMechanism(&type), c.iv);
      EXPECT_EQ(type, c.mechanism);
      // SoftHSM2 refuses a DES mechanism on the generic secret.
      EXPECT_EQ(newestMessage().rfind("C_EncryptInit() failed with: CKR_", 0), 0u)
          << newestMessage();
    }
    zrpkiex_key_release(kVersion, key);
  }
}

// A module without the locking callbacks sees no cipher call overlap
// another call.
TEST(P11SymKey, CipherCallsSerialisedWithoutLockingCallbacks) {
  LoggedInToken f("serial", "refuse_args", 1);
  ASSERT_NE(f.token, nullptr);
  const CK_OBJECT_HANDLE object = secretObject(f.token, kSymKeyCases[2], "", false);
  Zrpki_Key* key = tokenSymKey(f.token, object);
  ASSERT_NE(key, nullptr);
  const std::string iv(16, 'v');
  const std::string plain(4000, 'p');
  const std::string expected = libraryCrypt(key, kCbc, iv, plain, true);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (libraryCrypt(key, kCbc, iv, plain, true) != expected) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(f.loaded.module.count("C_EncryptUpdate"), 0);
  EXPECT_EQ(f.loaded.module.overlaps(), 0);
  zrpkiex_key_release(kVersion, key);
}

}  // namespace
