// The thunks generated from the slot lists: each reaches exactly its slot and
// returns its empty value, calling nothing, while the slot is empty; through
// them the crypto companion gives the standards' known answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "crypto_thunks.h"
#include "mvpki_layout.h"
#include "pki/loaders.h"
#include "pki/zrpki_test_util.h"
#include "ssl_thunks.h"
#include "thread_thunks.h"

namespace zrpkitest {

enum class Empty { kMinusOne, kZero, kNull, kNone };

bool g_probeCalled = false;

// A function of a slot's type that records that it was called.
template <typename Slot>
struct Probe;
template <typename R, typename... A>
struct Probe<R (*)(A...)> {
  static R call(A...) {
    g_probeCalled = true;
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

// Calls a thunk with every argument zero (a variadic one with none more).
template <typename R, typename... A>
R callWithZeros(R (*thunk)(A...)) {
  return thunk(A{}...);
}
template <typename R, typename... A>
R callWithZeros(R (*thunk)(A..., ...)) {
  return thunk(A{}...);
}

template <auto Thunk, typename Slot, Empty E>
std::string checkThunk(void** table, int slot) {
  using R = decltype(callWithZeros(Thunk));
  void* const saved = table[slot];
  table[slot] = nullptr;
  g_probeCalled = false;
  std::string problem;
  if constexpr (std::is_void_v<R>) {
    callWithZeros(Thunk);
  } else {
    const R result = callWithZeros(Thunk);
    bool expected;
    if constexpr (std::is_pointer_v<R>) {
      expected = E == Empty::kNull && result == nullptr;
    } else {
      expected = result == static_cast<R>(E == Empty::kMinusOne ? -1 : 0);
    }
    if (!expected) problem += "wrong empty value; ";
  }
  if (g_probeCalled) problem += "called something while empty; ";
  table[slot] = reinterpret_cast<void*>(&Probe<Slot>::call);
  callWithZeros(Thunk);
  if (!g_probeCalled) problem += "did not call its slot; ";
  table[slot] = saved;
  return problem;
}

}  // namespace zrpkitest

namespace {

struct ThunkCase {
  const char* name;
  void** table;
  int slot;
  std::string (*check)(void** table, int slot);
};

const ThunkCase kThunks[] = {
#include "crypto_thunk_cases.inc"
#include "ssl_thunk_cases.inc"
#include "thread_thunk_cases.inc"
};

TEST(Thunks, EachReachesItsSlotAndIsEmptyWhileTheSlotIs) {
  for (const ThunkCase& c : kThunks) {
    EXPECT_EQ(c.check(c.table, c.slot), "") << c.name << " at slot " << c.slot;
  }
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string cipher(const EVP_CIPHER* type, const std::string& key, const std::string& input) {
  EVP_CIPHER_CTX* ctx = mvopenssl_EVP_CIPHER_CTX_new();
  if (ctx == nullptr || type == nullptr) return "no context or cipher";
  unsigned char out[64];
  int produced = 0, last = 0;
  const bool ok =
      mvopenssl_EVP_CipherInit(ctx, type, nullptr, nullptr, 1) == 1 &&
      mvopenssl_EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
      mvopenssl_EVP_CipherInit(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nullptr, 1) == 1 &&
      mvopenssl_EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      mvopenssl_EVP_CipherUpdate(ctx, out, &produced,
                                 reinterpret_cast<const unsigned char*>(input.data()),
                                 static_cast<int>(input.size())) == 1 &&
      mvopenssl_EVP_CipherFinal_ex(ctx, out + produced, &last) == 1;
  mvopenssl_EVP_CIPHER_CTX_free(ctx);
  return ok ? hex(out, static_cast<std::size_t>(produced + last)) : "failed";
}

class CryptoThroughThunks : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.addCompanions();
    ASSERT_EQ(mvopenssl_crypto_init(3, anyFile_.c_str()), 1);
  }
  void TearDown() override {
    EXPECT_EQ(mvopenssl_crypto_cleanup(), 1);
    EXPECT_EQ(mvopenssl_EVP_sha256(), nullptr);  // unloaded: empty again
  }

  zrpkitest::InstallTree tree_;
  std::string anyFile_ = tree_.libDir() + "libmvpki.so";
};

TEST_F(CryptoThroughThunks, Sha256OfAbcIsTheFips180Vector) {
  EVP_MD_CTX* ctx = mvopenssl_EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  unsigned char digest[32];
  unsigned int size = 0;
  ASSERT_EQ(mvopenssl_EVP_DigestInit(ctx, mvopenssl_EVP_sha256()), 1);
  ASSERT_EQ(mvopenssl_EVP_DigestUpdate(ctx, "abc", 3), 1);
  ASSERT_EQ(mvopenssl_EVP_DigestFinal_ex(ctx, digest, &size), 1);
  mvopenssl_EVP_MD_CTX_free(ctx);
  EXPECT_EQ(hex(digest, size), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(CryptoThroughThunks, DesAndRc4GiveTheirKnownAnswers) {
  const std::string desKey("\x13\x34\x57\x79\x9b\xbc\xdf\xf1", 8);
  const std::string desPlain("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  EXPECT_EQ(cipher(mvopenssl_EVP_des_ecb(), desKey, desPlain), "85e813540f0ab405");
  EXPECT_EQ(cipher(mvopenssl_EVP_rc4(), "Key", "Plaintext"), "bbf316e8d940af0ad3");
  EXPECT_EQ(cipher(mvopenssl_EVP_rc4(), "Secret", "Attack at dawn"),
            "45a01f645fc35b383552544b9bf5");
}

TEST_F(CryptoThroughThunks, FormattingFipsModeAndThreadExit) {
  char text[16];
  EXPECT_EQ(mvopenssl_BIO_snprintf(text, sizeof text, "%s-%d", "abc", 42), 6);
  EXPECT_STREQ(text, "abc-42");
  BIO* bio = mvopenssl_BIO_new(mvopenssl_BIO_s_mem());
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(mvopenssl_BIO_printf(bio, "%05d|%x", 7, 255), 8);
  char read[16] = {};
  EXPECT_EQ(mvopenssl_BIO_read(bio, read, sizeof read), 8);
  EXPECT_STREQ(read, "00007|ff");
  EXPECT_EQ(mvopenssl_BIO_free(bio), 1);
  EXPECT_EQ(mvopenssl_FIPS_mode(), 3);  // as the initialisation recorded it
  mvopenssl_ERR_remove_thread_state(nullptr);
  mvopenssl_ERR_remove_state(0);
}

TEST(SslThroughThunks, TheSslLibraryStartsAndStops) {
  zrpkitest::InstallTree tree;
  tree.addCompanions();
  const std::string anyFile = tree.libDir() + "libmvpki.so";
  EXPECT_EQ(mvopenssl_SSL_read(nullptr, nullptr, 0), -1);
  ASSERT_EQ(mvopenssl_ssl_init(0, anyFile.c_str()), 1);
  EXPECT_EQ(mvopenssl_ssl_init(0, anyFile.c_str()), 1);
  EXPECT_NE(mvopenssl_ssllib_interface[129], nullptr);
  EXPECT_EQ(mvopenssl_ssl_cleanup(), 0);  // one user left
  EXPECT_EQ(mvopenssl_ssl_cleanup(), 1);
  // Two loads, one unload at the last user's cleanup: one count remains.
  EXPECT_EQ(zrpki::sslLoaderState().count, 1);
  mvopenssl_ssl_unload_functions(MVPKI_API_VERSION);
  EXPECT_EQ(mvopenssl_ssllib_interface[129], nullptr);
}

}  // namespace

extern "C" int zrpki_interface_header_c_check(void);

namespace {

TEST(InterfaceHeader, NamesEverySlotWithItsGateAndCompilesAsC) {
  EXPECT_EQ(zrpki_interface_header_c_check(), 122 + 324 + 4);
  EXPECT_EQ(MVPKI_INTERFACE_SLOTS, 709);
  EXPECT_EQ(MVPKI_SLOT_zrpkiex_thread_load_functions, 0);
  EXPECT_EQ(MVPKI_SLOT_zrpkiex_thread_create, 122);
  EXPECT_EQ(MVPKI_SLOT_zrpkiex_thread_setspecific, 589);
  EXPECT_EQ(MVPKI_SLOT_zrpkiex_crl_to_x509_crl, 708);
  const int gates[][2] = {{0, 0},     {694, 0},   {695, 170}, {700, 170}, {701, 171},
                          {704, 171}, {705, 256}, {707, 256}, {708, 324}};
  for (const auto& [slot, gate] : gates) EXPECT_EQ(mvpki_slot_gate(slot), gate) << slot;
  EXPECT_EQ(MVPKI_FAIL_zrpkiex_thread_self, 0u);
  EXPECT_EQ(MVPKI_FAIL_zrpkiex_atomic_inc, -1);
  EXPECT_EQ(MVPKI_FAIL_zrpkiex_thread_getspecific, nullptr);
}

}  // namespace
