// Diffie-Hellman and digests on a SoftHSM2 token, compared with the
// library's software states; the test module stands in where SoftHSM2 keeps
// no operation state.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pki/crypto/crypto_test_util.h"
#include "pki/pkcs11/p11_storage.h"
#include "pki/pkcs11/p11_test_util.h"

namespace {

using namespace p11test;

// SoftHSM2 with a token (the test module in between) logged in as the user,
// since SoftHSM2 makes derived secrets private objects; the crypto module.
struct DhDigestToken : LoggedInToken {
  explicit DhDigestToken(const char* setting = nullptr, long value = 0)
      : LoggedInToken("dh", setting, value) {}
};

using Bytes = std::vector<unsigned char>;

Bytes takeBuffer(unsigned char* buffer, int length) {
  Bytes bytes(buffer, buffer + (length > 0 ? length : 0));
  zrpki_mem_free(kVersion, buffer);
  return bytes;
}

Bytes dhPublic(Zrpki_DHState* state) {
  unsigned char* pub = nullptr;
  int length = 0;
  if (zrpkiex_dh_gen_pubval(kVersion, state, &pub, &length) != 0) return {};
  return takeBuffer(pub, length);
}

Bytes dhSecret(Zrpki_DHState* state, const Bytes& peer) {
  unsigned char* secret = nullptr;
  int length = 0;
  if (zrpkiex_dh_gen_secretval(kVersion, state, peer.data(), static_cast<int>(peer.size()), &secret,
                               &length) != 0) {
    return {};
  }
  return takeBuffer(secret, length);
}

// A software state on the 1024-bit MODP group, and its parameters' DER.
Zrpki_DHState* softwareDh(Bytes* params) {
  Zrpki_DHState* state = nullptr;
  EXPECT_EQ(zrpkiex_dh_init(kVersion, &state), 0);
  EXPECT_EQ(zrpkiex_dh_gen_params_modp(kVersion, state, 2), 0) << newestMessage();
  if (params != nullptr) {
    unsigned char* der = nullptr;
    int length = 0;
    EXPECT_EQ(zrpkiex_dh_params_export(kVersion, state, &der, &length), 0);
    *params = takeBuffer(der, length);
  }
  return state;
}

Zrpki_DHState* tokenDh(Zrpki_P11Token* token, const Bytes& params,
                       Zrpki_PKCS11KeyObjectAttributes* koa = nullptr) {
  Zrpki_DHState* state = nullptr;
  EXPECT_EQ(zrpkiex_p11_dh_init(kVersion, token, koa, &state), 0) << newestMessage();
  EXPECT_EQ(
      zrpkiex_dh_params_import(kVersion, state, params.data(), static_cast<int>(params.size())), 0);
  return state;
}

// A software state and a token state on the same parameters, finished at
// the end (the token's unless the test finished it).
struct DhExchange {
  Bytes params;
  Zrpki_DHState* software;
  Zrpki_DHState* onToken;

  explicit DhExchange(Zrpki_P11Token* token, Zrpki_PKCS11KeyObjectAttributes* koa = nullptr)
      : software(softwareDh(&params)), onToken(tokenDh(token, params, koa)) {}
  ~DhExchange() {
    zrpkiex_dh_final(kVersion, onToken);
    zrpkiex_dh_final(kVersion, software);
  }
  void finishToken() {
    zrpkiex_dh_final(kVersion, onToken);
    onToken = nullptr;
  }
};

// The number of DH key objects of a class on the token, token or session
// objects as `onToken` says.
size_t dhObjects(Zrpki_P11Token* token, CK_OBJECT_CLASS objectClass, bool onToken) {
  CK_KEY_TYPE type = CKK_DH;
  CK_BBOOL where = onToken ? CK_TRUE : CK_FALSE;
  return findHandles(token, {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_TOKEN, &where, 1}})
      .size();
}

bool hasEntry(const std::string& text) {
  for (const std::string& entry : errors()) {
    if (entry.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(P11DhDigest, TokenSecretEqualsSoftwareWithLeadingZerosLeftOut) {
  DhDigestToken f;
  ASSERT_NE(f.token, nullptr);
  DhExchange x(f.token);
  const Bytes tokenPublic = dhPublic(x.onToken);
  ASSERT_FALSE(tokenPublic.empty()) << ::testing::PrintToString(errors());
  // The public object was read and destroyed; the private one stays.
  EXPECT_EQ(dhObjects(f.token, CKO_PUBLIC_KEY, true), 0u);
  EXPECT_EQ(dhObjects(f.token, CKO_PRIVATE_KEY, true), 1u);
  const Bytes softwarePublic = dhPublic(x.software);
  const Bytes tokenSecret = dhSecret(x.onToken, softwarePublic);
  ASSERT_FALSE(tokenSecret.empty()) << ::testing::PrintToString(errors());
  EXPECT_EQ(tokenSecret, dhSecret(x.software, tokenPublic));
  // A second pair replaces the first on the token.
  const Bytes again = dhPublic(x.onToken);
  EXPECT_NE(again, tokenPublic);
  EXPECT_EQ(dhObjects(f.token, CKO_PRIVATE_KEY, true), 1u);
  EXPECT_EQ(dhSecret(x.onToken, softwarePublic), dhSecret(x.software, again));
  // Peers until one's secret starts with a zero byte (one in 256): the
  // token's secret is one byte shorter too.
  Bytes shortSecret;
  Bytes peerPublic;
  for (int tries = 0; tries < 8192 && shortSecret.empty(); ++tries) {
    Zrpki_DHState* peer = softwareDh(nullptr);
    const Bytes pub = dhPublic(peer);
    const Bytes secret = dhSecret(peer, again);
    if (secret.size() < 128) {
      shortSecret = secret;
      peerPublic = pub;
    }
    zrpkiex_dh_final(kVersion, peer);
  }
  ASSERT_FALSE(shortSecret.empty());
  EXPECT_EQ(dhSecret(x.onToken, peerPublic), shortSecret);
  x.finishToken();
  EXPECT_EQ(dhObjects(f.token, CKO_PRIVATE_KEY, true), 0u);
  EXPECT_EQ(f.token->inUseCount, 0);
}

TEST(P11DhDigest, TokenFalseMakesSessionObjects) {
  DhDigestToken f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_PKCS11KeyObjectAttributes* koa = nullptr;
  ASSERT_EQ(zrpkiex_p11_key_object_attributes_init(kVersion, &koa), 0);
  ASSERT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, kToken, bytes("false"), 5),
            0);
  {
    DhExchange x(f.token, koa);
    const Bytes tokenPublic = dhPublic(x.onToken);
    EXPECT_FALSE(tokenPublic.empty()) << ::testing::PrintToString(errors());
    EXPECT_EQ(dhObjects(f.token, CKO_PRIVATE_KEY, true), 0u);
    EXPECT_EQ(dhObjects(f.token, CKO_PRIVATE_KEY, false), 1u);
    EXPECT_EQ(dhObjects(f.token, CKO_PUBLIC_KEY, false), 0u);
    const Bytes softwarePublic = dhPublic(x.software);
    EXPECT_EQ(dhSecret(x.onToken, softwarePublic), dhSecret(x.software, tokenPublic));
    x.finishToken();
    EXPECT_EQ(dhObjects(f.token, CKO_PRIVATE_KEY, false), 0u);
  }
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);
}

TEST(P11DhDigest, SecretBeforePublicValueIsInvalidHandle) {
  DhDigestToken f;
  ASSERT_NE(f.token, nullptr);
  {
    DhExchange x(f.token);
    const Bytes softwarePublic = dhPublic(x.software);
    zrpkiex_error_clear(kVersion);
    EXPECT_TRUE(dhSecret(x.onToken, softwarePublic).empty());
    EXPECT_TRUE(hasEntry("|Invalid handle")) << ::testing::PrintToString(errors());
  }
  Zrpki_DHState* none = nullptr;
  EXPECT_EQ(zrpkiex_p11_dh_init(kVersion, nullptr, nullptr, &none), -1);
  EXPECT_EQ(newestMessage(), "token parameter is NULL");
  EXPECT_EQ(zrpkiex_p11_dh_init(kVersion, f.token, nullptr, nullptr), -1);
  EXPECT_EQ(newestMessage(), "state parameter is NULL");
}

// A private key object that cannot be destroyed at the end: the state is
// still freed and its token reference dropped.
TEST(P11DhDigest, FinalFreesTheStateWhenThePrivateKeyStays) {
  DhDigestToken f;
  ASSERT_NE(f.token, nullptr);
  DhExchange x(f.token);
  ASSERT_FALSE(dhPublic(x.onToken).empty()) << newestMessage();
  const int64_t refs = f.token->refs;
  f.loaded.module.set("refuse_destroy", 1);
  zrpkiex_error_clear(kVersion);
  x.finishToken();
  EXPECT_TRUE(hasEntry("C_DestroyObject() failed with: CKR_FUNCTION_FAILED"))
      << ::testing::PrintToString(errors());
  EXPECT_EQ(f.token->refs, refs - 1);
}

struct DigestCase {
  int type;
  const char* name;
};
constexpr DigestCase kDigestCases[] = {
    {1, "SHA-1"}, {4, "SHA-256"}, {5, "SHA-384"}, {6, "SHA-512"}, {2, "MD5"}};

Bytes finishDigest(Zrpki_DigestState* state) {
  unsigned char* out = nullptr;
  const int length = zrpkiex_digest_final(kVersion, state, &out);
  Bytes digest = takeBuffer(out, length);
  zrpkiex_digest_release(kVersion, state);
  return digest;
}

// Seeded random data fed in random pieces (some empty) to a token digest
// and a software one; and the digest of nothing.
TEST(P11DhDigest, TokenDigestsEqualSoftwareDigests) {
  DhDigestToken f;
  ASSERT_NE(f.token, nullptr);
  std::mt19937 rng(20261214);
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.name);
    Bytes data(1000 + rng() % 3000);
    for (unsigned char& byte : data) byte = static_cast<unsigned char>(rng());
    Zrpki_DigestState* onToken = nullptr;
    Zrpki_DigestState* software = nullptr;
    ASSERT_EQ(zrpkiex_p11_digest_init(kVersion, f.token, c.type, &onToken), 0) << newestMessage();
    ASSERT_EQ(zrpkiex_digest_init(kVersion, c.type, &software), 0);
    EXPECT_EQ(zrpkiex_digest_size(kVersion, onToken), zrpkiex_digest_size(kVersion, software));
    size_t done = 0;
    while (done < data.size()) {
      const size_t piece = std::min<size_t>(rng() % 300, data.size() - done);
      const long updates = f.loaded.module.count("C_DigestUpdate");
      ASSERT_EQ(zrpkiex_digest_update(kVersion, onToken, data.data() + done, piece), 0);
      // An empty piece makes no module call.
      EXPECT_EQ(f.loaded.module.count("C_DigestUpdate") - updates, piece == 0 ? 0 : 1);
      zrpkiex_digest_update(kVersion, software, data.data() + done, piece);
      done += piece;
    }
    EXPECT_EQ(finishDigest(onToken), finishDigest(software));
    ASSERT_EQ(zrpkiex_p11_digest_init(kVersion, f.token, c.type, &onToken), 0);
    ASSERT_EQ(zrpkiex_digest_init(kVersion, c.type, &software), 0);
    const Bytes empty = finishDigest(onToken);
    EXPECT_FALSE(empty.empty());
    EXPECT_EQ(empty, finishDigest(software));
    EXPECT_EQ(f.token->inUseCount, 0);
  }
}

TEST(P11DhDigest, RefusedTypesAndReleaseWithoutFinal) {
  DhDigestToken f;
  ASSERT_NE(f.token, nullptr);
  Zrpki_DigestState* state = nullptr;
  EXPECT_EQ(zrpkiex_p11_digest_init(kVersion, f.token, 3, &state), -1);
  EXPECT_EQ(newestMessage(), "invalid digest type: 3\n");
  EXPECT_EQ(newestCode(), 0x3000f);
  EXPECT_EQ(zrpkiex_p11_digest_init(kVersion, f.token, 7, &state), -1);
  EXPECT_EQ(state, nullptr);
  ASSERT_EQ(zrpkiex_p11_digest_init(kVersion, f.token, 4, &state), 0);
  EXPECT_EQ(f.token->inUseCount, 1);
  zrpkiex_digest_update(kVersion, state, "abc", 3);
  zrpkiex_digest_release(kVersion, state);
  EXPECT_EQ(f.token->inUseCount, 0);
}

// Copies through the test module's operation state, each continued on its
// own; SoftHSM2's own answer is reported.
TEST(P11DhDigest, CopiesCarryTheOperationState) {
  DhDigestToken f;
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(zrpkiex_p11_token_open_sessions(kVersion, f.token, 2), 2);
  Zrpki_DigestState* state = nullptr;
  Zrpki_DigestState* copy = nullptr;
  ASSERT_EQ(zrpkiex_p11_digest_init(kVersion, f.token, 4, &state), 0);
  zrpkiex_digest_update(kVersion, state, "first half ", 11);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_digest_clone(kVersion, state, &copy), -1);
  EXPECT_TRUE(hasEntry("C_GetOperationState() failed with: CKR_"))
      << ::testing::PrintToString(errors());
  EXPECT_EQ(f.token->inUseCount, 1);

  f.loaded.module.set("op_state", 1);
  ASSERT_EQ(zrpkiex_digest_clone(kVersion, state, &copy), 0) << newestMessage();
  EXPECT_EQ(f.token->inUseCount, 2);
  zrpkiex_digest_update(kVersion, state, "one", 3);
  zrpkiex_digest_update(kVersion, copy, "other", 5);
  Zrpki_DigestState* software = nullptr;
  ASSERT_EQ(zrpkiex_digest_init(kVersion, 4, &software), 0);
  zrpkiex_digest_update(kVersion, software, "first half ", 11);
  Zrpki_DigestState* softwareCopy = nullptr;
  ASSERT_EQ(zrpkiex_digest_clone(kVersion, software, &softwareCopy), 0);
  zrpkiex_digest_update(kVersion, software, "one", 3);
  zrpkiex_digest_update(kVersion, softwareCopy, "other", 5);
  EXPECT_EQ(finishDigest(state), finishDigest(software));
  EXPECT_EQ(finishDigest(copy), finishDigest(softwareCopy));
  EXPECT_EQ(f.token->inUseCount, 0);
}

// Digests and DH from four threads, the module having refused the locking
// callbacks: no two module calls at once.
TEST(P11DhDigest, ThreadsNeverOverlapModuleCalls) {
  DhDigestToken f("refuse_args", 1);
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(f.loaded.ref.lib->callbacksAccepted, 0);
  ASSERT_EQ(zrpkiex_p11_token_open_sessions(kVersion, f.token, 4), 4);
  f.loaded.module.set("op_state", 1);
  Bytes params;
  Zrpki_DHState* software = softwareDh(&params);
  const Bytes softwarePublic = dhPublic(software);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        Zrpki_DigestState* state = nullptr;
        Zrpki_DigestState* copy = nullptr;
        if (zrpkiex_p11_digest_init(kVersion, f.token, 6, &state) != 0) {
          ++failures[t];
          continue;
        }
        zrpkiex_digest_update(kVersion, state, "data", 4);
        if (t % 2 == 0 && zrpkiex_digest_clone(kVersion, state, &copy) != 0) ++failures[t];
        if (finishDigest(state).size() != 64) ++failures[t];
        if (copy != nullptr && finishDigest(copy).size() != 64) ++failures[t];
        if (t % 2 == 1) {
          Zrpki_DHState* onToken = tokenDh(f.token, params);
          const Bytes pub = dhPublic(onToken);
          if (dhSecret(onToken, softwarePublic) != dhSecret(software, pub)) ++failures[t];
          zrpkiex_dh_final(kVersion, onToken);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(f.loaded.module.overlaps(), 0);
  EXPECT_GT(f.loaded.module.count("C_DigestUpdate"), 0);
  zrpkiex_dh_final(kVersion, software);
}

}  // namespace
