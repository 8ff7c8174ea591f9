// Diffie-Hellman states through the API: agreement between two states and
// with `openssl pkeyutl -derive`, the DER form of `openssl dhparam`, the
// MODP groups against `openssl genpkey` and `openssl prime`, and refusals.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "pki/crypto/crypto_module.h"
#include "pki/crypto/crypto_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using cryptotest::kVersion;
using cryptotest::runCommand;
using cryptotest::takeBuffer;

const unsigned char* dhBytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

class DhTest : public ::testing::Test {
 protected:
  ~DhTest() override {
    for (Zrpki_DHState* state : states_) zrpkiex_dh_final(kVersion, state);
    zrpkiex_error_clear(kVersion);
  }
  Zrpki_DHState* newState() {
    Zrpki_DHState* state = nullptr;
    EXPECT_EQ(zrpkiex_dh_init(kVersion, &state), 0);
    states_.push_back(state);
    return state;
  }
  Zrpki_DHState* stateOn(const std::string& der) {
    Zrpki_DHState* state = newState();
    EXPECT_EQ(zrpkiex_dh_params_import(kVersion, state, dhBytes(der), static_cast<int>(der.size())),
              0);
    return state;
  }
  // The parameters `openssl dhparam` makes, once per test.
  const std::string& paramsDer() {
    if (params_.empty()) {
      params_ = runCommand("openssl dhparam -outform DER 512 2>/dev/null");
    }
    return params_;
  }

  cryptotest::CryptoModule module_;
  std::vector<Zrpki_DHState*> states_;
  std::string params_;
};

std::string publicValue(Zrpki_DHState* state) {
  unsigned char* bytes = nullptr;
  int length = 0;
  EXPECT_EQ(zrpkiex_dh_gen_pubval(kVersion, state, &bytes, &length), 0);
  return takeBuffer(bytes, length);
}

// The secret of `state` with `peer`, or "!" when it fails.
std::string secretWith(Zrpki_DHState* state, const std::string& peer) {
  unsigned char* bytes = nullptr;
  int length = 0;
  if (zrpkiex_dh_gen_secretval(kVersion, state, dhBytes(peer), static_cast<int>(peer.size()),
                               &bytes, &length) != 0) {
    return "!";
  }
  return takeBuffer(bytes, length);
}

std::string exportedParams(Zrpki_DHState* state) {
  unsigned char* bytes = nullptr;
  int length = 0;
  if (zrpkiex_dh_params_export(kVersion, state, &bytes, &length) != 0) return "";
  return takeBuffer(bytes, length);
}

// A PEM public key of `value` on the DH parameters `der`, for openssl.
std::string publicKeyPem(const std::string& der, const std::string& value) {
  const unsigned char* cursor = dhBytes(der);
  EVP_PKEY* params = d2i_KeyParams(EVP_PKEY_DH, nullptr, &cursor, static_cast<long>(der.size()));
  BIGNUM* p = nullptr;
  BIGNUM* g = nullptr;
  EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &p);
  EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_G, &g);
  BIGNUM* pub = BN_bin2bn(dhBytes(value), static_cast<int>(value.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, g);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, pub);
  OSSL_PARAM* list = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, list), 1);
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PUBKEY(out, key), 1);
  char* text = nullptr;
  const long length = BIO_get_mem_data(out, &text);
  std::string pem(text, length);
  BIO_free(out);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(list);
  OSSL_PARAM_BLD_free(build);
  BN_free(pub);
  BN_free(g);
  BN_free(p);
  EVP_PKEY_free(params);
  return pem;
}

TEST_F(DhTest, TwoStatesAndOpensslAgree) {
  const std::string& der = paramsDer();
  Zrpki_DHState* alice = stateOn(der);
  Zrpki_DHState* bob = stateOn(der);
  EXPECT_EQ(exportedParams(alice), der);
  const std::string alicePub = publicValue(alice);
  const std::string bobPub = publicValue(bob);
  EXPECT_EQ(publicValue(alice), alicePub);  // the same pair again
  const std::string secret = secretWith(alice, bobPub);
  EXPECT_GE(secret.size(), 60u);
  EXPECT_EQ(secretWith(bob, alicePub), secret);
  // openssl with a key of its own on the same parameters.
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("params.der"), der);
  jxtest::writeFile(dir.file("ours.pem"), publicKeyPem(der, alicePub));
  runCommand("openssl dhparam -inform DER -in " + dir.file("params.der") + " -out " +
             dir.file("params.pem") + " 2>/dev/null && openssl genpkey -paramfile " +
             dir.file("params.pem") + " -out " + dir.file("theirs.pem") + " 2>/dev/null");
  BIO* in = BIO_new_file(dir.file("theirs.pem").c_str(), "r");
  EVP_PKEY* theirs = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(theirs, nullptr);
  BIGNUM* value = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_PUB_KEY, &value), 1);
  std::string theirPub(BN_num_bytes(value), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(theirPub.data()));
  BN_free(value);
  EVP_PKEY_free(theirs);
  EXPECT_EQ(runCommand("openssl pkeyutl -derive -inkey " + dir.file("theirs.pem") + " -peerkey " +
                       dir.file("ours.pem") + " 2>/dev/null"),
            secretWith(alice, theirPub));
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
}

TEST_F(DhTest, LeadingZeroByteOfTheSecretIsDropped) {
  Zrpki_DHState* fixed = newState();
  ASSERT_EQ(zrpkiex_dh_gen_params_modp(kVersion, fixed, 2), 0);
  const std::string fixedPub = publicValue(fixed);
  const std::string der = exportedParams(fixed);
  // About one peer in 256 shares a secret below 2^1016.
  std::string shorter;
  for (int attempt = 0; attempt < 5000 && shorter.empty(); ++attempt) {
    Zrpki_DHState* peer = newState();
    ASSERT_EQ(zrpkiex_dh_params_import(kVersion, peer, dhBytes(der), static_cast<int>(der.size())),
              0);
    const std::string peerPub = publicValue(peer);
    const std::string secret = secretWith(peer, fixedPub);
    ASSERT_NE(secret, "!");
    if (secret.size() < 128) {
      shorter = secret;
      EXPECT_EQ(secretWith(fixed, peerPub), secret);
    }
    zrpkiex_dh_final(kVersion, peer);
    states_.pop_back();
  }
  ASSERT_FALSE(shorter.empty());
  EXPECT_NE(shorter[0], '\0');
}

TEST_F(DhTest, Refusals) {
  Zrpki_DHState* state = newState();
  ERR_clear_error();
  EXPECT_EQ(zrpkiex_dh_gen_params(kVersion, state, 512, 1), -1);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(zrpkiex_dh_gen_params_modp(kVersion, state, 3), -1);
  EXPECT_EQ(zrpkiex_dh_gen_params(kVersion, nullptr, 512, 2), -1);
  EXPECT_EQ(zrpkiex_dh_init(kVersion, nullptr), -1);
  unsigned char* bytes = nullptr;
  int length = 0;
  EXPECT_EQ(zrpkiex_dh_gen_pubval(kVersion, state, &bytes, nullptr), -1);
  EXPECT_EQ(zrpkiex_dh_params_import(kVersion, state, nullptr, 10), -1);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x30014|zrpki_crypto|dh_impl.cpp|Bad generator value",
                "0x1|zrpki_crypto|dh_impl.cpp|DH state initialization failure",
                "0x3|zrpki_crypto|dh_impl.cpp|state parameter was NULL",
                "0x3|zrpki_crypto|dh_impl.cpp|state parameter was NULL",
                "0x3|zrpki_crypto|dh_impl.cpp|at least one pointer parameter was NULL",
                "0x3|zrpki_crypto|dh_impl.cpp|state and/or params parameter was NULL"}));
  zrpkiex_error_clear(kVersion);
  // A failed import leaves no entry of ours and the state usable.
  const std::string& der = paramsDer();
  EXPECT_EQ(zrpkiex_dh_params_import(kVersion, state, dhBytes(der), 12), -1);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  EXPECT_EQ(zrpkiex_dh_params_export(kVersion, state, &bytes, &length), -1);
  ASSERT_EQ(zrpkiex_dh_params_import(kVersion, state, dhBytes(der), static_cast<int>(der.size())),
            0);
  // No secret before the own pair exists.
  EXPECT_EQ(secretWith(state, publicValue(stateOn(der))), "!");
  publicValue(state);
  for (const std::string& peer : {std::string(1, '\0'), std::string(1, '\1')}) {
    EXPECT_EQ(secretWith(state, peer), "!");
  }
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>(
                3, "0xa|zrpki_crypto|dh_impl.cpp|Failed to generate secret value")));
  zrpkiex_dh_final(kVersion, nullptr);
}

TEST_F(DhTest, GeneratedParametersAgree) {
  Zrpki_DHState* made = newState();
  ASSERT_EQ(zrpkiex_dh_gen_params(kVersion, made, 512, 2), 0);
  const std::string der = exportedParams(made);
  const std::string text =
      cryptotest::readBack("openssl dhparam -inform DER -in {} -noout -check -text", der);
  EXPECT_NE(text.find("(512 bit)"), std::string::npos) << text;
  Zrpki_DHState* other = stateOn(der);
  const std::string madePub = publicValue(made);
  const std::string otherPub = publicValue(other);
  EXPECT_EQ(secretWith(made, otherPub), secretWith(other, madePub));
}

// openssl names the RFC 3526 groups; the RFC 2409 ones are checked for
// their form: a prime with the shared leading digits and 64 one bits at
// the end.
TEST_F(DhTest, ModpGroupsAreThePublishedOnes) {
  const struct {
    int group;
    int bits;
    const char* name;
  } kGroups[] = {{1, 768, nullptr},       {2, 1024, nullptr},      {5, 1536, "modp_1536"},
                 {14, 2048, "modp_2048"}, {15, 3072, "modp_3072"}, {16, 4096, "modp_4096"},
                 {17, 6144, "modp_6144"}, {18, 8192, "modp_8192"}};
  std::string leading;  // the digits of pi the primes share
  std::vector<std::string> rfc2409;
  for (const auto& c : kGroups) {
    SCOPED_TRACE(c.group);
    Zrpki_DHState* state = newState();
    ASSERT_EQ(zrpkiex_dh_gen_params_modp(kVersion, state, c.group), 0);
    const std::string der = exportedParams(state);
    const unsigned char* cursor = dhBytes(der);
    EVP_PKEY* params = d2i_KeyParams(EVP_PKEY_DH, nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(params, nullptr);
    BIGNUM* p = nullptr;
    BIGNUM* g = nullptr;
    EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &p);
    EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_G, &g);
    EXPECT_EQ(BN_num_bits(p), c.bits);
    EXPECT_TRUE(BN_is_word(g, 2));
    char* hex = BN_bn2hex(p);
    const std::string prime = hex;
    OPENSSL_free(hex);
    BN_free(p);
    BN_free(g);
    EVP_PKEY_free(params);
    if (c.name != nullptr) {
      EXPECT_EQ(der,
                runCommand(std::string("openssl genpkey -genparam -algorithm DH -pkeyopt group:") +
                           c.name + " 2>/dev/null | openssl asn1parse -noout -out /dev/stdout"));
      if (leading.empty()) leading = prime.substr(0, 48);
    } else {
      EXPECT_EQ(prime.substr(prime.size() - 16), "FFFFFFFFFFFFFFFF");
      EXPECT_NE(runCommand("openssl prime -hex " + prime).find("is prime"), std::string::npos);
      rfc2409.push_back(prime);
    }
  }
  for (const std::string& prime : rfc2409) EXPECT_EQ(prime.substr(0, 48), leading);
  Zrpki_DHState* state = newState();
  for (int refused : {0, 3, 4, 13, 19}) {
    EXPECT_EQ(zrpkiex_dh_gen_params_modp(kVersion, state, refused), -1);
  }
}

}  // namespace
