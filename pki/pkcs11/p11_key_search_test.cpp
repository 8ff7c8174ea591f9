// Key objects searched on a SoftHSM2 token by key type, class and attribute
// set, handed out as token keys and software copies, and deleted; the
// module's own C_FindObjects, pkcs11-tool and the openssl command are the
// oracles.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pki/pkcs11/p11_storage.h"
#include "pki/pkcs11/p11_test_util.h"
#include "tests/support/temp_dir.h"

namespace keysearch {

using namespace p11test;

using Params = std::vector<std::pair<int, std::string>>;

// Readable copies are what the soft keys need.
Params storedAs(const std::string& label, const std::string& id, const std::string& subject) {
  Params params = {{kToken, "true"},
                   {kSensitive, "false"},
                   {kExtractable, "true"},
                   {kLabel, label},
                   {kKeyId, id}};
  if (!subject.empty()) params.emplace_back(kKeySubject, subject);
  return params;
}

constexpr int kRsa = 5;
constexpr int kDsa = 9;
constexpr int kDes3 = 12;
constexpr int kAes128 = 28;
constexpr int kAes256 = 36;

// A token holding two RSA pairs with subjects (Alice's and Bob's), a DSA
// pair with a third subject, AES-128, AES-256 and triple-DES keys, a
// certificate with the ID of Alice's keys and a data object; logged in as
// the user.
struct KeyShelf {
  TokenKeys keys;
  Zrpki_P11Token* token;
  EVP_PKEY* alice;
  EVP_PKEY* bob;
  EVP_PKEY* dsa;
  std::string aes128 = std::string("0123456789abcdef");
  std::string aes256 = std::string(32, 'K');
  std::string des3 = std::string("abcdefghijklmnopqrstuvwx");
  jxtest::TempDir dir;

  explicit KeyShelf(const char* setting = nullptr)
      : keys(setting, 1),
        token(keys.token),
        alice(cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"))),
        bob(cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa1024"))),
        dsa(cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("dsa1024"))) {
    if (token == nullptr) return;
    storePair(alice, storedAs("alice", "\x0a", "CN=Alice,O=Search"));
    storePair(bob, storedAs("bob", "\x0b", "CN=Bob,O=Search"));
    storePair(dsa, storedAs("dsa", "\x0d", "CN=Dave,O=Search"));
    storeSecret(aes128, kAes128, storedAs("aes128", "\x1a", ""));
    storeSecret(aes256, kAes256, storedAs("aes256", "\x1b", ""));
    storeSecret(des3, kDes3, storedAs("des3", "\x1c", ""));
    jxtest::writeFile(dir.file("alice.der"), cryptotest::generatedKeyDer("rsa2048"));
    const std::string cert =
        cryptotest::runCommand("openssl req -x509 -new -keyform DER -key " + dir.file("alice.der") +
                               " -subj /O=Search/CN=Alice -days 2 -outform DER 2>/dev/null");
    jxtest::writeFile(dir.file("cert.der"), cert);
    jxtest::writeFile(dir.file("note"), "a note");
    int status = -1;
    std::string output =
        tool("--write-object " + dir.file("cert.der") + " --type cert --id 0a --label alicecert",
             true, &status);
    EXPECT_EQ(status, 0) << output;
    output =
        tool("--write-object " + dir.file("note") + " --type data --label note", true, &status);
    EXPECT_EQ(status, 0) << output;
  }
  ~KeyShelf() {
    EVP_PKEY_free(alice);
    EVP_PKEY_free(bob);
    EVP_PKEY_free(dsa);
  }

  void storePair(EVP_PKEY* key, const Params& params) {
    Zrpki_PKCS11KeyObjectAttributes* koa = keySet(params);
    EVP_PKEY* half = cryptotest::publicHalfOf(key);
    zrpkiex_key_release(kVersion, tokenKeyOf(token, key, koa));
    zrpkiex_key_release(kVersion, tokenKeyOf(token, half, koa));
    EVP_PKEY_free(half);
    zrpkiex_p11_key_object_attributes_release(kVersion, koa);
  }
  void storeSecret(const std::string& value, int type, const Params& params) {
    Zrpki_PKCS11KeyObjectAttributes* koa = keySet(params);
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(zrpki_p11_store_secret_value(kVersion, token, koa, bytes(value.c_str()),
                                           static_cast<unsigned int>(value.size()), type, &object),
              0)
        << newestMessage();
    zrpkiex_p11_key_object_attributes_release(kVersion, koa);
  }

  // A search's result list (null after a test failure); the set is made
  // from `params` when not empty.
  Zrpki_PKCS11KeySearchResults* search(int type, int isPrivate, const Params& params = {},
                                       int* count = nullptr) {
    Zrpki_PKCS11KeyObjectAttributes* koa = params.empty() ? nullptr : keySet(params);
    Zrpki_PKCS11KeySearchResults* results = nullptr;
    EXPECT_EQ(zrpkiex_p11_token_search_keys(kVersion, token, type, isPrivate, koa, &results, count),
              0)
        << newestMessage();
    if (koa != nullptr) zrpkiex_p11_key_object_attributes_release(kVersion, koa);
    return results;
  }
  // The sorted labels of what a search finds.
  std::vector<std::string> labels(int type, int isPrivate, const Params& params) {
    Zrpki_PKCS11KeySearchResults* results = search(type, isPrivate, params);
    std::vector<std::string> found;
    if (results == nullptr) return found;
    for (int i = 0; i < results->count; ++i)
      found.push_back(objectBytes(token, results->handles[i], CKA_LABEL));
    zrpkiex_p11_key_search_results_release(kVersion, results);
    std::sort(found.begin(), found.end());
    return found;
  }
  // The objects of a class (and key type) as the module finds them.
  std::vector<CK_OBJECT_HANDLE> objects(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType = ~0UL) {
    std::vector<CK_ATTRIBUTE> entries = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    if (keyType != ~0UL) entries.push_back({CKA_KEY_TYPE, &keyType, sizeof keyType});
    std::vector<CK_OBJECT_HANDLE> found = findHandles(token, entries);
    std::sort(found.begin(), found.end());
    return found;
  }
  // The one entry of a search and its key (soft or token), released by the
  // caller; null after a test failure.
  Zrpki_Key* foundKey(Zrpki_KeyGen* gen, int type, int isPrivate, const Params& params, bool soft,
                      std::string* label = nullptr) {
    Zrpki_PKCS11KeySearchResults* results = search(type, isPrivate, params);
    if (results == nullptr) return nullptr;
    EXPECT_EQ(results->count, 1);
    Zrpki_Key* key = nullptr;
    Zrpki_PKCS11KeyObjectAttributes* koa = nullptr;
    EXPECT_EQ(zrpkiex_p11_key_search_results_get_key(kVersion, results, gen, 0, soft ? 1 : 0, &key,
                                                     label != nullptr ? &koa : nullptr),
              0)
        << ::testing::PrintToString(errors());
    if (koa != nullptr) {
      *label = std::string(reinterpret_cast<char*>(koa->storage->label), koa->storage->labelLength);
      zrpkiex_p11_key_object_attributes_release(kVersion, koa);
    }
    zrpkiex_p11_key_search_results_release(kVersion, results);
    return key;
  }
};

// `openssl dgst -sign` with the key over `data`.
std::string opensslSignature(const jxtest::TempDir& dir, EVP_PKEY* key, const char* digest,
                             const std::string& data) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  jxtest::writeFile(dir.file("signer.der"),
                    std::string(reinterpret_cast<char*>(der), length > 0 ? length : 0));
  OPENSSL_free(der);
  jxtest::writeFile(dir.file("signed"), data);
  cryptotest::runCommand(std::string("openssl dgst -") + digest + " -keyform DER -sign " +
                         dir.file("signer.der") + " -out " + dir.file("signature") + " " +
                         dir.file("signed"));
  return jxtest::readFile(dir.file("signature"));
}

std::vector<CK_OBJECT_HANDLE> sortedHandles(Zrpki_PKCS11KeySearchResults* results) {
  std::vector<CK_OBJECT_HANDLE> handles;
  if (results == nullptr) return handles;
  handles.assign(results->handles, results->handles + results->count);
  std::sort(handles.begin(), handles.end());
  return handles;
}

TEST(P11KeySearch, AnyTypeFindsEveryKeyObjectAndNothingElse) {
  KeyShelf f;
  ASSERT_NE(f.token, nullptr);
  std::vector<CK_OBJECT_HANDLE> expected;
  for (const CK_OBJECT_CLASS c : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY}) {
    const std::vector<CK_OBJECT_HANDLE> some = f.objects(c);
    expected.insert(expected.end(), some.begin(), some.end());
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 9u);
  const std::vector<CK_OBJECT_HANDLE> certs = f.objects(CKO_CERTIFICATE);
  const std::vector<CK_OBJECT_HANDLE> data = f.objects(CKO_DATA);
  ASSERT_EQ(certs.size(), 1u);
  ASSERT_EQ(data.size(), 1u);

  Zrpki_PKCS11KeySearchResults* results = f.search(0, 0);
  EXPECT_EQ(sortedHandles(results), expected);
  zrpkiex_p11_key_search_results_release(kVersion, results);
  // Whatever the private flag.
  results = f.search(0, 1);
  EXPECT_EQ(sortedHandles(results), expected);
  zrpkiex_p11_key_search_results_release(kVersion, results);

  // The count alone, and a count bounding the list.
  int count = 0;
  EXPECT_EQ(zrpkiex_p11_token_search_keys(kVersion, f.token, 0, 0, nullptr, nullptr, &count), 0);
  EXPECT_EQ(count, 9);
  count = 1;
  results = f.search(kAes128, 0, {}, &count);
  EXPECT_EQ(count, 1);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results->count, 1);
  zrpkiex_p11_key_search_results_release(kVersion, results);
  count = 50;
  results = f.search(kAes128, 0, {}, &count);
  EXPECT_EQ(count, 2);
  zrpkiex_p11_key_search_results_release(kVersion, results);
}

// The key type and private flag choose the class and the key type.
TEST(P11KeySearch, KeyTypeAndPrivateFlag) {
  KeyShelf f;
  ASSERT_NE(f.token, nullptr);
  const struct {
    int type;
    int isPrivate;
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    size_t found;
  } kCases[] = {
      {kRsa, 1, CKO_PRIVATE_KEY, CKK_RSA, 2},   {kRsa, 0, CKO_PUBLIC_KEY, CKK_RSA, 2},
      {kDsa, 1, CKO_PRIVATE_KEY, CKK_DSA, 1},   {kDsa, 0, CKO_PUBLIC_KEY, CKK_DSA, 1},
      {kAes128, 0, CKO_SECRET_KEY, CKK_AES, 2}, {kAes128, 1, CKO_SECRET_KEY, CKK_AES, 2},
      {kAes256, 1, CKO_SECRET_KEY, CKK_AES, 2}, {kDes3, 1, CKO_SECRET_KEY, CKK_DES3, 1},
      {4, 0, CKO_SECRET_KEY, CKK_DES, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.isPrivate));
    const std::vector<CK_OBJECT_HANDLE> expected = f.objects(c.objectClass, c.keyType);
    EXPECT_EQ(expected.size(), c.found);
    Zrpki_PKCS11KeySearchResults* results = f.search(c.type, c.isPrivate);
    EXPECT_EQ(sortedHandles(results), expected);
    zrpkiex_p11_key_search_results_release(kVersion, results);
  }
}

// The set's attributes: storage and key flags and the ID in the template,
// the ID and (for RSA and any-type searches) the subject compared again.
TEST(P11KeySearch, AttributeSetFilters) {
  KeyShelf f;
  ASSERT_NE(f.token, nullptr);
  using Labels = std::vector<std::string>;
  const std::string alice = "CN=Alice,O=Search";
  const struct {
    int type;
    int isPrivate;
    Params params;
    Labels labels;
  } kCases[] = {
      // Secret keys have no subject: the filter keeps what the template let through.
      {0, 0, {{kKeySubject, alice}}, {"aes128", "aes256", "alice", "alice", "des3"}},
      {kRsa, 1, {{kKeySubject, alice}}, {"alice"}},
      {kRsa, 0, {{kKeySubject, "CN=Bob,O=Search"}}, {"bob"}},
      {kRsa, 1, {{kKeySubject, "CN=Nobody"}}, {}},
      // Compared as names: the same name in other case.
      {kRsa, 0, {{kKeySubject, "CN=ALICE,O=SEARCH"}}, {"alice"}},
      // DSA searches ignore the subject.
      {kDsa, 1, {{kKeySubject, alice}}, {"dsa"}},
      {kAes128, 0, {{kKeySubject, alice}}, {"aes128", "aes256"}},
      // The certificate with the same ID is no key.
      {0, 0, {{kKeyId, "\x0a"}}, {"alice", "alice"}},
      {0, 0, {{kKeyId, "\x0a"}, {kKeySubject, "CN=Bob,O=Search"}}, {}},
      {kRsa, 1, {{kKeyId, std::string("\x0b\x00", 2)}}, {}},
      {0, 0, {{kLabel, "bob"}}, {"bob", "bob"}},
      {0, 0, {{kLabel, "note"}}, {}},
      {kAes128, 0, {{kExtractable, "true"}, {kSensitive, "false"}}, {"aes128", "aes256"}},
      {kAes128, 0, {{kSensitive, "true"}}, {}},
      {kDes3, 0, {{kToken, "false"}}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + ::testing::PrintToString(c.params));
    EXPECT_EQ(f.labels(c.type, c.isPrivate, c.params), c.labels);
  }
}

TEST(P11KeySearch, FoundKeysAsTokenKeysAndSoftCopies) {
  KeyShelf f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_KeyGen* gen = nullptr;
  ASSERT_EQ(zrpkiex_create_keygen(kVersion, &gen), 0);
  const Params alice = {{kKeySubject, "CN=Alice,O=Search"}};
  const std::string data = "signed on the token";

  // Token keys: the private ones sign for openssl, the public ones verify
  // openssl's signatures; their sets come along. (A token DSA private key
  // holds no private value in memory, so it reports itself not private.)
  const struct {
    int type;
    int isPrivate;
    EVP_PKEY* software;
    Params params;
    const char* label;
    int digest;  // the library's digest type and openssl's name
    const char* digestName;
    int reportsPrivate;
  } kTokenKeys[] = {{kRsa, 1, f.alice, alice, "alice", 4, "sha256", 1},
                    {kRsa, 0, f.alice, alice, "alice", 4, "sha256", 0},
                    {kDsa, 1, f.dsa, {}, "dsa", 1, "sha1", 0},
                    {kDsa, 0, f.dsa, {}, "dsa", 1, "sha1", 0}};
  for (const auto& c : kTokenKeys) {
    SCOPED_TRACE(std::string(c.label) + "/" + std::to_string(c.isPrivate));
    std::string label;
    Zrpki_Key* key = f.foundKey(gen, c.type, c.isPrivate, c.params, false, &label);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(zrpkiex_key_type(kVersion, key), c.type);
    int flag = -1;
    EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &flag), 0);
    EXPECT_EQ(flag, c.reportsPrivate);
    if (c.isPrivate != 0) {
      const std::string pem = publicPemFile(f.dir, c.software, c.label);
      EXPECT_TRUE(opensslVerifies(pem, c.digestName, data, librarySignature(key, c.digest, data)));
    } else if (c.isPrivate == 0) {
      EXPECT_EQ(cryptotest::libraryVerify(key, c.digest, data,
                                          opensslSignature(f.dir, c.software, c.digestName, data)),
                1)
          << newestMessage();
    }
    zrpkiex_key_release(kVersion, key);
  }

  // Soft copies hold the token's numbers: both halves of each pair.
  const struct {
    int type;
    int isPrivate;
    EVP_PKEY* software;
    std::vector<const char*> numbers;
  } kCopies[] = {
      {kRsa, 1, f.alice, {"n", "e", "d", "rsa-factor1", "rsa-factor2"}},
      {kRsa, 0, f.alice, {"n", "e"}},
      {kDsa, 1, f.dsa, {"p", "q", "g", "pub", "priv"}},
      {kDsa, 0, f.dsa, {"p", "q", "g", "pub"}},
  };
  for (const auto& c : kCopies) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.isPrivate));
    std::string label;
    Zrpki_Key* soft =
        f.foundKey(gen, c.type, c.isPrivate, c.type == kRsa ? alice : Params{}, true, &label);
    ASSERT_NE(soft, nullptr);
    EXPECT_EQ(label, c.type == kRsa ? "alice" : "dsa");
    EXPECT_EQ(zrpkiex_key_type(kVersion, soft), c.type);
    int flag = -1;
    EXPECT_EQ(zrpkiex_key_is_private(kVersion, soft, &flag), 0);
    EXPECT_EQ(flag, c.isPrivate);
    EVP_PKEY* back = evpOf(soft);
    ASSERT_NE(back, nullptr);
    for (const char* name : c.numbers) {
      EXPECT_EQ(numberHex(back, name), numberHex(c.software, name)) << name;
    }
    EVP_PKEY_free(back);
    zrpkiex_key_release(kVersion, soft);
  }

  // A secret key: the token key encrypts as its soft copy, whose value is
  // the stored one.
  const Params aes256 = {{kLabel, "aes256"}};
  Zrpki_Key* onToken = f.foundKey(gen, kAes256, 0, aes256, false);
  Zrpki_Key* soft = f.foundKey(gen, kAes256, 0, aes256, true);
  ASSERT_NE(onToken, nullptr);
  ASSERT_NE(soft, nullptr);
  EXPECT_EQ(zrpkiex_key_type(kVersion, onToken), kAes256);
  EXPECT_EQ(zrpkiex_key_type(kVersion, soft), kAes256);
  unsigned char* value = nullptr;
  const int length = zrpkiex_key_export(kVersion, soft, &value);
  EXPECT_EQ(cryptotest::takeBuffer(value, length), f.aes256);
  const std::string iv(16, 'v');
  const std::string plain = "plain text of three blocks, more or less......";
  const std::string sealed = libraryCrypt(onToken, 1024, iv, plain, true);
  EXPECT_EQ(sealed.size(), 48u) << newestMessage();
  EXPECT_EQ(sealed, libraryCrypt(soft, 1024, iv, plain, true));
  EXPECT_EQ(libraryCrypt(soft, 1024, iv, sealed, false), plain);
  zrpkiex_key_release(kVersion, onToken);
  zrpkiex_key_release(kVersion, soft);
  zrpkiex_keygen_release(kVersion, gen);
}

TEST(P11KeySearch, DeletedKeyGoneFromToken) {
  KeyShelf f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_PKCS11KeySearchResults* results = f.search(kDes3, 0);
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->count, 1);
  std::string listed = tool("--list-objects --type secrkey");
  ASSERT_NE(listed.find("des3"), std::string::npos) << listed;
  EXPECT_EQ(zrpkiex_p11_key_search_results_delete_key(kVersion, results, 0), 0) << newestMessage();
  EXPECT_EQ(results->handles[0], CK_INVALID_HANDLE);
  listed = tool("--list-objects --type secrkey");
  EXPECT_EQ(listed.find("des3"), std::string::npos) << listed;
  EXPECT_NE(listed.find("aes128"), std::string::npos) << listed;
  // The entry is refused afterwards.
  const std::string refused =
      "0xa|zrpki_pkcs11|p11_key_search.cpp|PKCS#11 object handle at index position is invalid";
  zrpkiex_error_clear(kVersion);
  Zrpki_Key* key = reinterpret_cast<Zrpki_Key*>(1);
  EXPECT_EQ(zrpkiex_p11_key_search_results_get_key(kVersion, results, nullptr, 0, 0, &key, nullptr),
            -1);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(errors(), std::vector<std::string>{refused});
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_key_search_results_delete_key(kVersion, results, 0), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{refused});
  zrpkiex_p11_key_search_results_release(kVersion, results);
  EXPECT_EQ(f.objects(CKO_SECRET_KEY, CKK_DES3).size(), 0u);
}

// The failures, each with its one entry.
TEST(P11KeySearch, Refusals) {
  KeyShelf f("refuse_destroy");
  ASSERT_NE(f.token, nullptr);
  Zrpki_PKCS11KeySearchResults* results = f.search(kAes128, 0);
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->count, 2);
  // A list made by hand holds what no search hands out: a certificate and
  // a handle the module does not know.
  CK_OBJECT_HANDLE odd[2] = {f.objects(CKO_CERTIFICATE).at(0), 0x7ffffff0};
  Zrpki_PKCS11KeySearchResults handmade;
  handmade.token = f.token;
  handmade.handles = odd;
  handmade.count = 2;
  struct Context {
    Zrpki_P11Token* token;
    Zrpki_PKCS11KeySearchResults* results;
    Zrpki_PKCS11KeySearchResults* handmade;
  } context = {f.token, results, &handmade};
  using Call = int (*)(Context&);
  const struct {
    const char* name;
    Call call;
    const char* entry;  // code|file|message
  } kCases[] = {
      {"negative count",
       [](Context& c) {
         int count = -1;
         return zrpkiex_p11_token_search_keys(kVersion, c.token, 7, 0, nullptr, nullptr, &count);
       },
       "0x30002|p11_key_search.cpp|No# of keys requested is less than 0"},
      {"key type without CKK",
       [](Context& c) {
         int count = 0;
         return zrpkiex_p11_token_search_keys(kVersion, c.token, 7, 1, nullptr, nullptr, &count);
       },
       "0x3|p11_key_search.cpp|key_type param value is invalid."},
      {"null list",
       [](Context&) {
         Zrpki_Key* key = nullptr;
         return zrpkiex_p11_key_search_results_get_key(kVersion, nullptr, nullptr, 0, 0, &key,
                                                       nullptr);
       },
       "0x3|p11_key_search.cpp|p11_ksr/p11_key should not be NULL"},
      {"null key",
       [](Context& c) {
         return zrpkiex_p11_key_search_results_get_key(kVersion, c.results, nullptr, 0, 1, nullptr,
                                                       nullptr);
       },
       "0x3|p11_key_search.cpp|p11_ksr/p11_key should not be NULL"},
      {"index below 0",
       [](Context& c) {
         Zrpki_Key* key = nullptr;
         return zrpkiex_p11_key_search_results_get_key(kVersion, c.results, nullptr, -1, 0, &key,
                                                       nullptr);
       },
       "0x3|p11_key_search.cpp|index should not be less than 0 and should be less than no. of "
       "keys"},
      {"index past the list",
       [](Context& c) {
         Zrpki_Key* key = nullptr;
         return zrpkiex_p11_key_search_results_get_key(kVersion, c.results, nullptr, 2, 0, &key,
                                                       nullptr);
       },
       "0x3|p11_key_search.cpp|index should not be less than 0 and should be less than no. of "
       "keys"},
      {"delete from null list",
       [](Context&) { return zrpkiex_p11_key_search_results_delete_key(kVersion, nullptr, 0); },
       "0x3|p11_key_search.cpp|p11_ksr should not be NULL"},
      {"delete past the list",
       [](Context& c) { return zrpkiex_p11_key_search_results_delete_key(kVersion, c.results, 2); },
       "0x3|p11_key_search.cpp|index should not be less than 0 and should be less than no. of "
       "keys"},
      {"delete refused by the module",
       [](Context& c) { return zrpkiex_p11_key_search_results_delete_key(kVersion, c.results, 0); },
       "0xa|p11_key_search.cpp|C_DestroyObject() failed with: CKR_FUNCTION_FAILED"},
      {"certificate as token key",
       [](Context& c) {
         Zrpki_Key* key = nullptr;
         return zrpkiex_p11_key_search_results_get_key(kVersion, c.handmade, nullptr, 0, 0, &key,
                                                       nullptr);
       },
       "0xa|p11_key_search.cpp|Cannot convert object of this class to Zrpki_Key"},
      {"certificate as soft key",
       [](Context& c) {
         Zrpki_Key* key = nullptr;
         return zrpkiex_p11_key_search_results_get_key(kVersion, c.handmade, nullptr, 0, 1, &key,
                                                       nullptr);
       },
       "0xa|p11_key_search.cpp|Cannot convert object of this class to soft Zrpki_Key"},
      {"unknown object",
       [](Context& c) {
         Zrpki_Key* key = nullptr;
         return zrpkiex_p11_key_search_results_get_key(kVersion, c.handmade, nullptr, 1, 0, &key,
                                                       nullptr);
       },
       "0xa|p11_key_search.cpp|Unable to get info about object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(c.call(context), -1);
    std::vector<std::string> entries = errors();
    // Drop the module name: every entry is the token module's.
    for (std::string& entry : entries) {
      const size_t module = entry.find("|zrpki_pkcs11|");
      if (module != std::string::npos) entry.erase(module, 13);
    }
    EXPECT_EQ(entries, std::vector<std::string>{c.entry});
  }
  // The refused delete left the entry and the object.
  EXPECT_NE(results->handles[0], CK_INVALID_HANDLE);
  EXPECT_EQ(f.objects(CKO_SECRET_KEY, CKK_AES).size(), 2u);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_key_search_results_release(kVersion, nullptr), -1);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(zrpkiex_p11_key_search_results_release(kVersion, results), 0);
}

// A module without the locking callbacks: the filter's reads run inside
// the search's hold of the lock, and no two calls ever overlap.
TEST(P11KeySearch, SearchesSerialisedWithoutLockingCallbacks) {
  KeyShelf f("refuse_args");
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(f.keys.loaded.ref.lib->callbacksAccepted, 0);
  ASSERT_EQ(zrpkiex_p11_token_open_sessions(kVersion, f.token, 3), 3);
  const Params alice = {{kKeySubject, "CN=Alice,O=Search"}, {kKeyId, "\x0a"}};
  std::vector<int> wrong(3, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (f.labels(0, 0, alice) != std::vector<std::string>{"alice", "alice"}) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(3, 0));
  EXPECT_EQ(f.keys.loaded.module.overlaps(), 0);
  EXPECT_EQ(f.keys.loaded.module.count("search_interleaved"), 0);
}

}  // namespace keysearch
