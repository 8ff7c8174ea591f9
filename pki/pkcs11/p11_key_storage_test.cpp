// Key objects against SoftHSM2: keys made by openssl stored by the library
// and listed by pkcs11-tool, and key objects pkcs11-tool made read back.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pki/crypto/crypto_test_util.h"
#include "pki/pkcs11/p11_storage.h"
#include "pki/pkcs11/p11_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace p11test;

// SoftHSM2 with a token logged in as the user, and the crypto module.
struct KeyStore : LoggedInToken {
  KeyStore() : LoggedInToken("keys") {}
  std::vector<CK_ATTRIBUTE_TYPE> lastCreate() { return loaded.module.lastCreate(); }
};

struct KeyParam {
  int param;
  std::string value;
};

Zrpki_PKCS11KeyObjectAttributes* koaOf(const std::vector<KeyParam>& params) {
  Zrpki_PKCS11KeyObjectAttributes* koa = nullptr;
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_init(kVersion, &koa), 0);
  for (const KeyParam& p : params) {
    EXPECT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, p.param,
                                                           bytes(p.value.c_str()), p.value.size()),
              0)
        << p.param;
  }
  return koa;
}

std::string koaParam(Zrpki_PKCS11KeyObjectAttributes* koa, int param) {
  unsigned char* value = nullptr;
  unsigned int length = 0;
  if (zrpkiex_p11_key_object_attributes_get_params(kVersion, koa, param, &value, &length) != 0)
    return "(failed)";
  if (value == nullptr) return "(null)";
  std::string text(reinterpret_cast<char*>(value), length);
  zrpki_mem_free(kVersion, value);
  return text;
}

// A CK_BBOOL or CK_ULONG attribute of an object as a number, -1 when it
// cannot be read.
long objectAttribute(Zrpki_P11Token* token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, token);
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  long result = -1;
  if (zrpki_p11_attr_read(kVersion, session, handle, type, &value, &length) == CKR_OK) {
    if (length == 1) result = value[0];
    if (length == sizeof(CK_ULONG)) result = static_cast<long>(*reinterpret_cast<CK_ULONG*>(value));
  }
  zrpki_mem_free(kVersion, value);
  zrpki_p11_session_release(kVersion, session);
  return result;
}

// The objects of a class with an ID.
std::vector<CK_OBJECT_HANDLE> byId(Zrpki_P11Token* token, CK_OBJECT_CLASS objectClass,
                                   const std::string& id) {
  return findHandles(token, {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_ID, const_cast<char*>(id.data()), id.size()}});
}

// The set and library key type read back from the one object of a class
// with an ID; null when there is no such object or no set.
Zrpki_PKCS11KeyObjectAttributes* readBack(Zrpki_P11Token* token, CK_OBJECT_CLASS objectClass,
                                          const std::string& id, int* type) {
  const auto handles = byId(token, objectClass, id);
  if (handles.size() != 1) {
    ADD_FAILURE() << handles.size() << " objects of class " << objectClass;
    return nullptr;
  }
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, token);
  Zrpki_PKCS11KeyObjectAttributes* back = nullptr;
  EXPECT_EQ(
      zrpkiex_p11_get_koa_from_object_handle(kVersion, session, handles[0], objectClass, &back), 0)
      << newestMessage();
  EXPECT_EQ(zrpki_p11_object_key_type(kVersion, session, handles[0], type), 0);
  zrpki_p11_session_release(kVersion, session);
  return back;
}

// A DER INTEGER of unsigned big-endian bytes (short lengths only).
std::string derInteger(std::string bytes) {
  while (bytes.size() > 1 && bytes[0] == '\0') bytes.erase(0, 1);
  if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(0, 1, '\0');
  return std::string{'\x02', static_cast<char>(bytes.size())} + bytes;
}

// pkcs11-tool writes a DSA signature as the token gives it (r and s side by
// side); openssl reads the DER SEQUENCE of the two.
std::string dsaSignatureDer(const std::string& raw) {
  const std::string body =
      derInteger(raw.substr(0, raw.size() / 2)) + derInteger(raw.substr(raw.size() / 2));
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

// Whether a signature pkcs11-tool makes with the private key object of an
// ID verifies under openssl with the public half of `keyKind`'s key.
bool signatureVerifies(const std::string& id, const std::string& mechanism,
                       const std::string& keyKind, const std::string& digest) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("key.der"), cryptotest::generatedKeyDer(keyKind));
  jxtest::writeFile(dir.file("data"), "signed by the token");
  cryptotest::runCommand("openssl pkey -inform DER -in " + dir.file("key.der") + " -pubout -out " +
                         dir.file("pub.pem"));
  int status = -1;
  const std::string output =
      tool("--sign --id " + id + " -m " + mechanism + " --signature-format openssl -i " +
               dir.file("data") + " -o " + dir.file("sig"),
           true, &status);
  EXPECT_EQ(status, 0) << output;
  if (mechanism.rfind("DSA", 0) == 0) {
    jxtest::writeFile(dir.file("sig"), dsaSignatureDer(jxtest::readFile(dir.file("sig"))));
  }
  const std::string verified = run("openssl dgst -" + digest + " -verify " + dir.file("pub.pem") +
                                   " -signature " + dir.file("sig") + " " + dir.file("data"));
  return verified == "Verified OK\n";
}

TEST(P11KeyStorage, SetParameters) {
  zrpkitest::BaseModule base;
  cryptotest::CryptoModule crypto;
  Zrpki_PKCS11KeyObjectAttributes* koa = koaOf({});
  for (int param : {kSensitive, kExtractable, kAlwaysSensitive, kNeverExtractable}) {
    EXPECT_EQ(koaParam(koa, param), "uninitialized");
  }
  EXPECT_EQ(koaParam(koa, kKeyId), "(null)");
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, kSensitive, bytes("T"), 1),
            0);
  EXPECT_EQ(koaParam(koa, kSensitive), "true");
  zrpkiex_error_clear(kVersion);
  // An empty value would have meant true: refused, the flag unchanged.
  EXPECT_EQ(
      zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, kExtractable, bytes("true"), 0),
      -1);
  EXPECT_EQ(newestCode(), 3);
  EXPECT_EQ(koaParam(koa, kExtractable), "uninitialized");
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, kKeySubject,
                                                         bytes("CN=Key,O=Org"), 12),
            0);
  EXPECT_EQ(koaParam(koa, kKeySubject), "CN=Key,O=Org");
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, 1024, bytes("x"), 1), -1);
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_release(kVersion, koa), 0);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_key_object_attributes_release(kVersion, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL value passed for p11_koa parameter");
}

TEST(P11KeyStorage, RsaKeysStored) {
  KeyStore f;
  ASSERT_NE(f.token, nullptr);
  EVP_PKEY* pair = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  EVP_PKEY* half = cryptotest::publicHalfOf(pair);
  Zrpki_Key* privateKey = cryptotest::libraryKeyOf(pair);
  Zrpki_Key* publicKey = cryptotest::libraryKeyOf(half);

  // The public half with its four usage flags and no key flags.
  Zrpki_PKCS11KeyObjectAttributes* koa =
      koaOf({{kToken, "true"}, {kLabel, "rsa pub"}, {kKeyId, "\x11"}, {kSensitive, "true"}});
  ASSERT_EQ(zrpkiex_p11_token_store_key(kVersion, f.token, koa, publicKey), 0) << newestMessage();
  EXPECT_EQ(f.lastCreate(),
            (std::vector<CK_ATTRIBUTE_TYPE>{CKA_KEY_TYPE, CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_CLASS,
                                            CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_ENCRYPT,
                                            CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}));
  auto handles = byId(f.token, CKO_PUBLIC_KEY, "\x11");
  ASSERT_EQ(handles.size(), 1u);
  for (CK_ATTRIBUTE_TYPE usage : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}) {
    EXPECT_EQ(objectAttribute(f.token, handles[0], usage), 1) << usage;
  }
  EXPECT_EQ(objectAttribute(f.token, handles[0], CKA_MODULUS_BITS), 2048);
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);

  // The private key with extractable false as its only key flag.
  koa = koaOf({{kToken, "true"},
               {kPrivate, "true"},
               {kLabel, "rsa priv"},
               {kKeyId, "\x11"},
               {kExtractable, "false"}});
  ASSERT_EQ(zrpkiex_p11_token_store_key(kVersion, f.token, koa, privateKey), 0) << newestMessage();
  EXPECT_EQ(f.lastCreate(),
            (std::vector<CK_ATTRIBUTE_TYPE>{
                CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_CLASS, CKA_MODULUS,
                CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER,
                CKA_UNWRAP, CKA_EXTRACTABLE}));
  handles = byId(f.token, CKO_PRIVATE_KEY, "\x11");
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(objectAttribute(f.token, handles[0], CKA_EXTRACTABLE), 0);
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);

  const std::string listed = tool("--list-objects");
  // The components are right: the stored key signs for openssl.
  EXPECT_TRUE(signatureVerifies("11", "SHA256-RSA-PKCS", "rsa2048", "sha256"));
  EXPECT_NE(listed.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Private Key Object; RSA"), std::string::npos) << listed;
  EXPECT_NE(listed.find("rsa priv"), std::string::npos) << listed;
  EXPECT_NE(listed.find("ID:         11"), std::string::npos) << listed;

  // Always-sensitive is passed on; SoftHSM2 refuses it as read-only.
  koa = koaOf({{kToken, "false"}, {kAlwaysSensitive, "true"}});
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_token_store_key(kVersion, f.token, koa, privateKey), -1);
  const std::vector<std::string> entries = errors();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].rfind("0x30002|zrpki_pkcs11|p11_key_storage.cpp|C_CreateObject() failed "
                             "with: CKR_",
                             0),
            0u)
      << entries[0];
  EXPECT_EQ(entries[1], "0x30002|zrpki_pkcs11|p11_key_storage.cpp|Failed to store rsa key");
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);
  zrpkiex_key_release(kVersion, privateKey);
  zrpkiex_key_release(kVersion, publicKey);
  EVP_PKEY_free(pair);
  EVP_PKEY_free(half);
}

TEST(P11KeyStorage, DsaKeysStored) {
  KeyStore f;
  ASSERT_NE(f.token, nullptr);
  EVP_PKEY* pair = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("dsa1024"));
  EVP_PKEY* half = cryptotest::publicHalfOf(pair);
  Zrpki_Key* privateKey = cryptotest::libraryKeyOf(pair);
  Zrpki_Key* publicKey = cryptotest::libraryKeyOf(half);
  Zrpki_PKCS11KeyObjectAttributes* koa = koaOf({{kToken, "true"},
                                                {kLabel, "dsa"},
                                                {kKeyId, "\x22"},
                                                {kKeySubject, "CN=Dsa"},
                                                {kSensitive, "true"}});
  ASSERT_EQ(zrpkiex_p11_token_store_key(kVersion, f.token, koa, publicKey), 0) << newestMessage();
  EXPECT_EQ(f.lastCreate(), (std::vector<CK_ATTRIBUTE_TYPE>{
                                CKA_KEY_TYPE, CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_CLASS,
                                CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE}));
  ASSERT_EQ(zrpkiex_p11_token_store_key(kVersion, f.token, koa, privateKey), 0) << newestMessage();
  // x as the value, no usage flags, the key flags last.
  EXPECT_EQ(f.lastCreate(), (std::vector<CK_ATTRIBUTE_TYPE>{
                                CKA_KEY_TYPE, CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_CLASS,
                                CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE, CKA_SENSITIVE}));
  const std::string listed = tool("--list-objects");
  // OpenSSL makes 1024-bit DSA parameters with a q of 224 bits.
  EXPECT_TRUE(signatureVerifies("22", "DSA-SHA224", "dsa1024", "sha224"));
  // pkcs11-tool names no DSA keys: "unknown key algorithm 1" (CKK_DSA).
  EXPECT_NE(listed.find("Public Key Object; unknown key algorithm 1\n  label:      dsa\n  ID:    "
                        "     22"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("Private Key Object; unknown key algorithm 1\n  label:      dsa\n  ID:   "
                        "      22"),
            std::string::npos)
      << listed;

  // The sets read back: the subject of both, the key flags of the private.
  for (CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    int type = 0;
    Zrpki_PKCS11KeyObjectAttributes* back = readBack(f.token, objectClass, "\x22", &type);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(koaParam(back, kKeySubject), "CN=Dsa");
    EXPECT_EQ(koaParam(back, kLabel), "dsa");
    EXPECT_EQ(koaParam(back, kSensitive),
              objectClass == CKO_PRIVATE_KEY ? "true" : "uninitialized");
    zrpkiex_p11_key_object_attributes_release(kVersion, back);
  }
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);
  zrpkiex_key_release(kVersion, privateKey);
  zrpkiex_key_release(kVersion, publicKey);
  EVP_PKEY_free(pair);
  EVP_PKEY_free(half);
}

struct SecretCase {
  const char* name;
  int type;
  const char* hex;
  const char* listed;  // what pkcs11-tool shows
};

const SecretCase kSecretCases[] = {
    {"aes256", 36, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "Secret Key Object; AES length 32"},
    {"aes128", 28, "2b7e151628aed2a6abf7158809cf4f3c", "Secret Key Object; AES length 16"},
    {"des3", 12, "0123456789abcdeffedcba987654321089abcdef01234567", "Secret Key Object; DES3"},
};

class SecretKeys : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretKeys, StoredWithoutValueLength) {
  const SecretCase& c = GetParam();
  KeyStore f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_Key* key = cryptotest::symmetricKey(c.type, c.hex);
  ASSERT_NE(key, nullptr);
  Zrpki_PKCS11KeyObjectAttributes* koa = koaOf({{kToken, "true"},
                                                {kLabel, c.name},
                                                {kKeyId, "\x33"},
                                                {kSensitive, "false"},
                                                {kExtractable, "true"}});
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(zrpkiex_p11_token_store_sym_key(kVersion, f.token, koa, key, &object), 0)
      << newestMessage();
  EXPECT_NE(object, 0u);
  EXPECT_EQ(f.lastCreate(), (std::vector<CK_ATTRIBUTE_TYPE>{
                                CKA_KEY_TYPE, CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_CLASS, CKA_DECRYPT,
                                CKA_ENCRYPT, CKA_VALUE, CKA_SENSITIVE, CKA_EXTRACTABLE}));
  // The value as stored, read by the module's owner.
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, f.token);
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  ASSERT_EQ(zrpki_p11_attr_read(kVersion, session, object, CKA_VALUE, &value, &length), CKR_OK);
  EXPECT_EQ(cryptotest::toHex(value, length), c.hex);
  zrpki_mem_free(kVersion, value);
  int type = 0;
  EXPECT_EQ(zrpki_p11_object_key_type(kVersion, session, object, &type), 0);
  EXPECT_EQ(type, c.type);
  Zrpki_PKCS11KeyObjectAttributes* back = nullptr;
  ASSERT_EQ(
      zrpkiex_p11_get_koa_from_object_handle(kVersion, session, object, CKO_SECRET_KEY, &back), 0);
  EXPECT_EQ(koaParam(back, kSensitive), "false");
  EXPECT_EQ(koaParam(back, kExtractable), "true");
  EXPECT_EQ(koaParam(back, kKeyId), "\x33");
  zrpkiex_p11_key_object_attributes_release(kVersion, back);
  zrpki_p11_session_release(kVersion, session);
  const std::string listed = tool("--list-objects --type secrkey");
  EXPECT_NE(listed.find(c.listed), std::string::npos) << listed;
  EXPECT_NE(listed.find(c.name), std::string::npos) << listed;
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);
  zrpkiex_key_release(kVersion, key);
}

INSTANTIATE_TEST_SUITE_P(P11KeyStorage, SecretKeys, ::testing::ValuesIn(kSecretCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(P11KeyStorage, AesOfTwentyBytesHasNoTypeCode) {
  KeyStore f;
  ASSERT_NE(f.token, nullptr);
  const unsigned char value[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                   11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(zrpki_p11_store_secret_value(kVersion, f.token, nullptr, value, 20, 36, &object), 0)
      << newestMessage();
  EXPECT_EQ(objectAttribute(f.token, object, CKA_VALUE_LEN), 20);
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, f.token);
  int type = 77;
  EXPECT_EQ(zrpki_p11_object_key_type(kVersion, session, object, &type), -1);
  EXPECT_EQ(type, 77);
  zrpki_p11_session_release(kVersion, session);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpki_p11_store_secret_value(kVersion, f.token, nullptr, value, 20, 40, &object), -1);
  EXPECT_EQ(newestMessage(), "key type not supported");
}

TEST(P11KeyStorage, ToolKeyPairReadBack) {
  KeyStore f;
  ASSERT_NE(f.token, nullptr);
  int status = -1;
  std::string output = tool("--keypairgen --key-type rsa:2048 --id 02 --label made", true, &status);
  ASSERT_EQ(status, 0) << output;
  const std::string listed = tool("--list-objects --type privkey");
  // The private key's access flags as pkcs11-tool prints them.
  const size_t access = listed.find("Access:");
  ASSERT_NE(access, std::string::npos) << listed;
  // "Access:     sensitive, always sensitive, never extractable, local"
  std::vector<std::string> flags;
  const std::string line = listed.substr(access + 7, listed.find('\n', access) - access - 7) + ",";
  for (size_t start = 0, comma; (comma = line.find(',', start)) != std::string::npos;
       start = comma + 1) {
    const std::string word = line.substr(start, comma - start);
    const size_t first = word.find_first_not_of(' ');
    if (first != std::string::npos) flags.push_back(word.substr(first));
  }
  for (CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    int type = 0;
    Zrpki_PKCS11KeyObjectAttributes* back = readBack(f.token, objectClass, "\x02", &type);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(koaParam(back, kLabel), "made");
    EXPECT_EQ(koaParam(back, kKeyId), "\x02");
    EXPECT_EQ(koaParam(back, kToken), "true");
    EXPECT_EQ(koaParam(back, kKeySubject), "(null)");
    if (objectClass == CKO_PUBLIC_KEY) {
      EXPECT_EQ(koaParam(back, kSensitive), "uninitialized");
      EXPECT_EQ(koaParam(back, kNeverExtractable), "uninitialized");
    } else {
      const auto shown = [&](const char* word) {
        return std::find(flags.begin(), flags.end(), word) != flags.end() ? "true" : "false";
      };
      EXPECT_EQ(koaParam(back, kSensitive), shown("sensitive")) << listed;
      EXPECT_EQ(koaParam(back, kAlwaysSensitive), shown("always sensitive")) << listed;
      EXPECT_EQ(koaParam(back, kExtractable), shown("extractable")) << listed;
      EXPECT_EQ(koaParam(back, kNeverExtractable), shown("never extractable")) << listed;
    }
    zrpkiex_p11_key_object_attributes_release(kVersion, back);
  }
}

}  // namespace
