// Token RSA and DSA keys doing OpenSSL's work on SoftHSM2: signatures the
// openssl command verifies, decryption of its ciphertexts, the public
// operations' fall-back to software, a TLS server whose key stays on the
// token, and DSA signatures of 160- and 256-bit q.
#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pki/crypto/crypto_module.h"
#include "pki/crypto/dsa.h"
#include "pki/pkcs11/p11_test_util.h"
#include "pki/ssock/ssock.h"
#include "pki/ssock/ssock_test_util.h"

// The OpenSSL objects under the token keys are the legacy RSA and DSA ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using namespace p11test;

// An RSA key made by openssl, its private and public halves on the token.
struct RsaOnToken {
  TokenKeys keys;
  jxtest::TempDir dir;
  EVP_PKEY* software = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  Zrpki_Key* priv = nullptr;
  Zrpki_Key* pub = nullptr;
  std::string pubPem;
  std::string privPem;

  explicit RsaOnToken(const char* setting = nullptr, long value = 0) : keys(setting, value) {
    EVP_PKEY* half = cryptotest::publicHalfOf(software);
    priv = tokenKeyOf(keys.token, software);
    pub = tokenKeyOf(keys.token, half);
    pubPem = publicPemFile(dir, half, "pub");
    EVP_PKEY_free(half);
    privPem = dir.file("priv.der");
    jxtest::writeFile(privPem, cryptotest::generatedKeyDer("rsa2048"));
  }
  ~RsaOnToken() {
    zrpkiex_key_release(kVersion, priv);
    zrpkiex_key_release(kVersion, pub);
    EVP_PKEY_free(software);
  }
  // `openssl pkeyutl` with the key's public half (or private key), on bytes.
  std::string pkeyutl(const std::string& options, const std::string& input, bool usePrivate) {
    jxtest::writeFile(dir.file("in"), input);
    run("openssl pkeyutl " + options +
        (usePrivate ? " -keyform DER -inkey " + privPem : " -pubin -inkey " + pubPem) + " -in " +
        dir.file("in") + " -out " + dir.file("out"));
    return jxtest::readFile(dir.file("out"));
  }
};

std::string taken(unsigned char* bytes, int length) {
  std::string text(reinterpret_cast<char*>(bytes), length > 0 ? length : 0);
  zrpki_mem_free(kVersion, bytes);
  return text;
}

TEST(P11RsaMethod, SignaturesVerifyWithOpenssl) {
  RsaOnToken f;
  ASSERT_NE(f.priv, nullptr);
  const std::string data = "signed on the token";
  EXPECT_TRUE(opensslVerifies(f.pubPem, "sha256", data,
                              librarySignature(f.priv, zrpki::kDigestSha256, data)));
  // Raw RSA (no padding) is the token's CKM_RSA_X_509: openssl recovers the
  // very block.
  std::string block(256, '\x5a');
  block[0] = '\0';
  unsigned char* out = nullptr;
  const int length = zrpkiex_rsa_private_encrypt(
      kVersion, f.priv, zrpki::kPaddingNone, reinterpret_cast<const unsigned char*>(block.data()),
      block.size(), &out);
  EXPECT_EQ(length, 256) << newestMessage();
  EXPECT_EQ(f.pkeyutl("-verifyrecover -pkeyopt rsa_padding_mode:none", taken(out, length), false),
            block);
}

TEST(P11RsaMethod, DecryptsPkeyutlCiphertexts) {
  RsaOnToken f;
  ASSERT_NE(f.priv, nullptr);
  const std::string secret = "a secret for the token";
  // PKCS#1 v1.5 through the key object.
  const std::string pkcs1 = f.pkeyutl("-encrypt", secret, false);
  unsigned char* out = nullptr;
  int length = zrpkiex_rsa_private_decrypt(kVersion, f.priv, zrpki::kPaddingPkcs1,
                                           reinterpret_cast<const unsigned char*>(pkcs1.data()),
                                           pkcs1.size(), &out);
  EXPECT_EQ(taken(out, length), secret) << newestMessage();
  // OAEP: the RSA object's own OAEP (CKM_RSA_PKCS_OAEP), and EVP's, which
  // unpads in software over the token's raw RSA.
  const std::string oaep = f.pkeyutl("-encrypt -pkeyopt rsa_padding_mode:oaep", secret, false);
  EVP_PKEY* pkey = evpOf(f.priv);
  RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey));
  std::string plain(256, '\0');
  length = RSA_private_decrypt(
      static_cast<int>(oaep.size()), reinterpret_cast<const unsigned char*>(oaep.data()),
      reinterpret_cast<unsigned char*>(plain.data()), rsa, RSA_PKCS1_OAEP_PADDING);
  ASSERT_GT(length, 0) << newestMessage();
  EXPECT_EQ(plain.substr(0, length), secret);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  size_t written = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &written,
                             reinterpret_cast<const unsigned char*>(oaep.data()), oaep.size()),
            1);
  EXPECT_EQ(plain.substr(0, written), secret);
  EVP_PKEY_CTX_free(ctx);
  // A padding without a mechanism is refused.
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(RSA_private_decrypt(
                static_cast<int>(oaep.size()), reinterpret_cast<const unsigned char*>(oaep.data()),
                reinterpret_cast<unsigned char*>(plain.data()), rsa, RSA_X931_PADDING),
            -1);
  EXPECT_EQ(newestMessage(), "Unknown padding mode: 5");
  EVP_PKEY_free(pkey);
}

// The public operations with the token refusing their init.
TEST(P11RsaMethod, PublicOperationsFallBackToSoftware) {
  struct Case {
    const char* setting;
    CK_RV rv;
    bool works;
    const char* failure;
  };
  const Case cases[] = {
      {"encrypt_init_rv", 0, true, ""},
      {"encrypt_init_rv", CKR_FUNCTION_NOT_SUPPORTED, true, ""},
      {"encrypt_init_rv", CKR_KEY_HANDLE_INVALID, false,
       "C_EncryptInit() failed with: CKR_KEY_HANDLE_INVALID"},
      {"verify_recover_init_rv", CKR_FUNCTION_NOT_SUPPORTED, true, ""},
      {"verify_recover_init_rv", CKR_KEY_TYPE_INCONSISTENT, true, ""},
      {"verify_recover_init_rv", CKR_KEY_HANDLE_INVALID, false,
       "C_VerifyRecoverInit() failed with: CKR_KEY_HANDLE_INVALID"},
  };
  RsaOnToken f;
  ASSERT_NE(f.pub, nullptr);
  const std::string message = "public half";
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  for (const Case& c : cases) {
    const std::string label = std::string(c.setting) + " " + std::to_string(c.rv);
    f.keys.loaded.module.set("encrypt_init_rv", 0);
    f.keys.loaded.module.set("verify_recover_init_rv", 0);
    f.keys.loaded.module.set(c.setting, static_cast<long>(c.rv));
    zrpkiex_error_clear(kVersion);
    unsigned char* out = nullptr;
    int length = -1;
    std::string result;
    if (std::string(c.setting) == "encrypt_init_rv") {
      length = zrpkiex_rsa_public_encrypt(kVersion, f.pub, zrpki::kPaddingPkcs1, in, message.size(),
                                          &out);
      if (length > 0) result = f.pkeyutl("-decrypt", taken(out, length), true);
    } else {
      const std::string signature = f.pkeyutl("-sign", message, true);
      length = zrpkiex_rsa_public_decrypt(kVersion, f.pub, zrpki::kPaddingPkcs1,
                                          reinterpret_cast<const unsigned char*>(signature.data()),
                                          signature.size(), &out);
      result = taken(out, length);
    }
    if (c.works) {
      EXPECT_EQ(result, message) << label << " " << newestMessage();
    } else {
      EXPECT_EQ(length, -1) << label;
      EXPECT_EQ(out, nullptr) << label;
      const std::vector<std::string> entries = errors();
      ASSERT_FALSE(entries.empty()) << label;
      EXPECT_NE(entries.front().find(c.failure), std::string::npos) << entries.front();
    }
  }
}

// The library as TLS server with its key on the token: the key found by the
// certificate's modulus, RSA-PSS made with the token's raw RSA.
TEST(P11RsaMethod, TlsServerWithTokenKey) {
  RsaOnToken f;
  ASSERT_NE(f.priv, nullptr);
  ssocktest::SslModule ssl;
  ASSERT_EQ(zrpki_libssock_init(kVersion, 0, nullptr), 0);
  const std::string d = f.dir.path() + "/";
  cryptotest::runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                         "root.key 2>/dev/null && openssl req -x509 -new -key " + d +
                         "root.key -subj /CN=root -days 2 -addext "
                         "basicConstraints=critical,CA:TRUE -out " +
                         d +
                         "root.pem 2>/dev/null && openssl x509 -new -subj /CN=token -days 2 "
                         "-force_pubkey " +
                         f.pubPem + " -CA " + d + "root.pem -CAkey " + d +
                         "root.key -outform DER -out " + d + "server.der 2>/dev/null");
  Zrpki_Cert* cert = certtest::certOf(jxtest::readFile(d + "server.der"));
  ASSERT_NE(cert, nullptr);
  Zrpki_Key* found = nullptr;
  ASSERT_EQ(zrpkiex_p11_cert_find_priv_key(kVersion, f.keys.token, cert, &found), 0)
      << newestMessage();
  for (const char* protocol : {"-tls1_3", "-tls1_2"}) {
    Zrpki_Security* policy = nullptr;
    ASSERT_EQ(zrpkiex_create_security(kVersion, &policy), 0);
    EXPECT_EQ(zrpkiex_security_set_ident_cert(kVersion, policy, cert), 0);
    EXPECT_EQ(zrpkiex_security_set_ident_key(kVersion, policy, found), 0) << newestMessage();
    EXPECT_EQ(zrpkiex_security_set_protocol(kVersion, policy, 5), 0);
    EXPECT_EQ(zrpkiex_security_set_peer_auth(kVersion, policy, 1), 0);  // no client certificate
    ssocktest::Listener listener;
    ssocktest::OpensslPeer client({"s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(listener.port()), "-quiet",
                                   protocol, "-verify_return_error", "-CAfile", d + "root.pem"});
    const int fd = listener.accept();
    const auto sock = static_cast<uint64_t>(fd);
    ASSERT_EQ(zrpkiex_ssock_register(kVersion, sock, policy, 1), 0);
    const Zrpki_Time tenSeconds{10, 0};
    const long rawSignatures = f.keys.loaded.module.count("sign_mechanism_3");  // CKM_RSA_X_509
    EXPECT_EQ(zrpkiex_ssock_handshake(kVersion, sock, &tenSeconds), 1)
        << protocol << " " << testing::PrintToString(errors());
    EXPECT_EQ(f.keys.loaded.module.count("sign_mechanism_3"), rawSignatures + 1) << protocol;
    const std::string hello = "from the token's server\n";
    EXPECT_EQ(zrpkiex_ssock_write_abs(kVersion, sock, hello.data(), hello.size(), nullptr),
              static_cast<int64_t>(hello.size()));
    EXPECT_NE(client.readUntil(hello).find(hello), std::string::npos) << protocol;
    zrpkiex_ssock_shutdown(kVersion, sock, &tenSeconds);
    close(fd);
    client.closeInput();
    client.finish();
    zrpkiex_security_release(kVersion, policy);
  }
  zrpkiex_key_release(kVersion, found);
  zrpkiex_cert_release(kVersion, cert);
  zrpki_libssock_cleanup(kVersion);
}

// A DSA key of openssl's with the given sizes, its two halves on the token.
struct DsaOnToken {
  jxtest::TempDir dir;
  EVP_PKEY* software = nullptr;
  Zrpki_Key* priv = nullptr;
  Zrpki_Key* pub = nullptr;
  std::string pubPem;

  DsaOnToken(Zrpki_P11Token* token, int bits, int qBits) {
    const std::string params = dir.file("params.pem");
    run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:" +
        std::to_string(bits) + " -pkeyopt dsa_paramgen_q_bits:" + std::to_string(qBits) + " -out " +
        params + " 2>/dev/null && openssl genpkey -paramfile " + params + " -outform DER -out " +
        dir.file("key.der") + " 2>/dev/null");
    software = cryptotest::privateKeyFromDer(jxtest::readFile(dir.file("key.der")));
    EVP_PKEY* half = cryptotest::publicHalfOf(software);
    priv = tokenKeyOf(token, software);
    pub = tokenKeyOf(token, half);
    pubPem = publicPemFile(dir, half, "pub");
    EVP_PKEY_free(half);
  }
  ~DsaOnToken() {
    zrpkiex_key_release(kVersion, priv);
    zrpkiex_key_release(kVersion, pub);
    EVP_PKEY_free(software);
  }
};

TEST(P11DsaMethod, SignaturesVerifyWithOpenssl) {
  TokenKeys keys;
  const std::string data = "signed with DSA on the token";
  // 1024 bits (q of 160) generated on the token by the library.
  Zrpki_DsaParamRecord record;
  zrpki_dsaparams_init(kVersion, &record);
  Zrpki_Key* pub = nullptr;
  Zrpki_Key* priv = nullptr;
  ASSERT_EQ(
      zrpki_p11_dsa_generate_pair(kVersion, keys.token, &record, nullptr, nullptr, &pub, &priv), 0)
      << newestMessage();
  EXPECT_EQ(BN_num_bits(record.q), 160);
  jxtest::TempDir dir;
  EVP_PKEY* pubPkey = evpOf(pub);
  const std::string pubPem = publicPemFile(dir, pubPkey, "generated");
  EXPECT_TRUE(opensslVerifies(pubPem, "sha1", data, librarySignature(priv, 1, data)));
  EVP_PKEY_free(pubPkey);
  zrpkiex_key_release(kVersion, pub);
  zrpkiex_key_release(kVersion, priv);
  zrpki_dsaparams_clear(kVersion, &record);
  // 2048 bits with q of 256: r and s of 32 bytes each.
  DsaOnToken large(keys.token, 2048, 256);
  ASSERT_NE(large.priv, nullptr);
  EXPECT_TRUE(opensslVerifies(large.pubPem, "sha1", data, librarySignature(large.priv, 1, data)));
}

TEST(P11DsaMethod, VerifiesOnTheToken) {
  TokenKeys keys;
  DsaOnToken dsa(keys.token, 1024, 160);
  ASSERT_NE(dsa.pub, nullptr);
  const unsigned char digest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  // A software signature whose r is below 2^152: its first byte in the
  // token's layout is 0.
  DSA* software = const_cast<DSA*>(EVP_PKEY_get0_DSA(dsa.software));
  DSA_SIG* sig = nullptr;
  for (int tries = 0; tries < 20000; ++tries) {
    sig = DSA_do_sign(digest, sizeof digest, software);
    const BIGNUM* r = nullptr;
    DSA_SIG_get0(sig, &r, nullptr);
    if (BN_num_bits(r) <= 152) break;
    DSA_SIG_free(sig);
    sig = nullptr;
  }
  ASSERT_NE(sig, nullptr);
  EVP_PKEY* pkey = evpOf(dsa.pub);
  DSA* onToken = const_cast<DSA*>(EVP_PKEY_get0_DSA(pkey));
  EXPECT_EQ(DSA_do_verify(digest, sizeof digest, sig, onToken), 1) << newestMessage();
  // A wrong signature: 0 and an entry naming CKR_SIGNATURE_INVALID.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  DSA_SIG_get0(sig, &r, &s);
  DSA_SIG* wrong = DSA_SIG_new();
  BIGNUM* s2 = BN_dup(s);
  BN_add_word(s2, 1);
  DSA_SIG_set0(wrong, BN_dup(r), s2);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(DSA_do_verify(digest, sizeof digest, wrong, onToken), 0);
  EXPECT_EQ(newestMessage(), "C_Verify() failed with: CKR_SIGNATURE_INVALID");
  DSA_SIG_free(wrong);
  DSA_SIG_free(sig);
  EVP_PKEY_free(pkey);
}

}  // namespace

#pragma GCC diagnostic pop
