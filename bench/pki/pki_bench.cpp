// PKI crypto benchmark: SHA-256, AES-128-CBC (8 KiB buffers) and RSA-2048
// sign and verify through libmvpki's crypto API, which reaches OpenSSL
// through the companion's thunks, against `openssl speed` on the same
// algorithms in the same run. Prints both rates and the ratio library /
// openssl (the thunks should cost nothing measurable: about 1.0).
//
// Usage: pki_bench [--seconds S]   (default 1 s a measurement)
// Run it in a release build (-DJX_BENCH=ON), pinned to one core.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/pki/bench_support.h"
#include "mvpki_layout.h"
#include "pki/crypto/crypt.h"
#include "pki/crypto/crypto_module.h"
#include "pki/crypto/digest.h"
#include "pki/crypto/key.h"
#include "pki/crypto/sign.h"
#include "pki/loaders.h"

namespace {

using pkibench::report;
using pkibench::run;
using Clock = std::chrono::steady_clock;
constexpr int kVersion = MVPKI_API_VERSION;
constexpr size_t kBlock = 8192;
double gSeconds = 1.0;

// Calls per second of `call`.
double rate(const std::function<void()>& call) {
  uint64_t calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 8; ++i) call();
    calls += 8;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < gSeconds);
  return static_cast<double>(calls) / elapsed;
}

// The last field of the machine-readable line of `openssl speed` that
// starts with `tag`, or of its `field`th field.
double speedField(const std::string& output, const std::string& tag, int field) {
  const size_t at = output.find(tag);
  if (at == std::string::npos) return 0;
  std::string line = output.substr(at, output.find('\n', at) - at);
  size_t position = 0;
  for (int i = 0; i < field; ++i) position = line.find(':', position) + 1;
  return std::atof(line.c_str() + position);
}

// A private RSA key made by the openssl command.
EVP_PKEY* rsaKey(const std::string& dir) {
  const std::string path = dir + "/rsa.der";
  run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out " + path +
      " 2>/dev/null");
  const std::string der = run("cat " + path);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) gSeconds = std::atof(argv[i + 1]);
  }
  const pkibench::Installation installation(
      std::pair{MVPKI_THREAD_LIB_FILE, PKI_BENCH_THREAD_SO},
      std::pair{MVOPENSSL_CRYPTO_LIB_FILE, PKI_BENCH_CRYPTO_SO});
  const std::string& home = installation.home();
  if (mvopenssl_crypto_load_functions(kVersion, nullptr) != 0 ||
      zrpki_libcrypto_init(kVersion, 0, nullptr) != 0) {
    std::fprintf(stderr, "cannot start the crypto module\n");
    return 1;
  }
  const std::string seconds = std::to_string(static_cast<int>(gSeconds + 0.5));
  std::vector<unsigned char> data(kBlock, 0x5a), out(kBlock + 32);
  std::printf("%-22s %14s %14s\n", "", "library", "openssl speed");

  // SHA-256 of 8 KiB.
  const double sha = rate([&] {
    Zrpki_DigestState* state = nullptr;
    unsigned char digest[32];
    unsigned char* pointer = digest;
    zrpkiex_digest_init(kVersion, zrpki::kDigestSha256, &state);
    zrpkiex_digest_update(kVersion, state, data.data(), data.size());
    zrpkiex_digest_final(kVersion, state, &pointer);
    zrpkiex_digest_release(kVersion, state);
  });
  const std::string shaSpeed =
      run("openssl speed -mr -seconds " + seconds + " -bytes 8192 -evp sha256 2>/dev/null");
  report("SHA-256 (8 KiB)", "MB/s", sha * kBlock / 1e6, speedField(shaSpeed, "+F:", 3) / 1e6);

  // AES-128-CBC of 8 KiB.
  const unsigned char keyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Zrpki_Key* aes = nullptr;
  zrpki_symkey_create(kVersion, zrpki::kKeyAes128, keyBytes, 16, &aes);
  Zrpki_CryptState* crypt = nullptr;
  zrpkiex_encrypt_init(kVersion, aes, zrpki::kModeCbc, keyBytes, &crypt);
  const double cbc = rate([&] {
    zrpkiex_crypt_update(kVersion, crypt, data.data(), static_cast<int>(data.size()), out.data());
  });
  zrpkiex_crypt_release(kVersion, crypt);
  zrpkiex_key_release(kVersion, aes);
  const std::string cbcSpeed =
      run("openssl speed -mr -seconds " + seconds + " -bytes 8192 -evp aes-128-cbc 2>/dev/null");
  report("AES-128-CBC (8 KiB)", "MB/s", cbc * kBlock / 1e6, speedField(cbcSpeed, "+F:", 3) / 1e6);

  // RSA-2048 sign and verify of a short message (SHA-256).
  EVP_PKEY* pkey = rsaKey(home);
  Zrpki_Key* rsa = nullptr;
  zrpki_key_from_evp_pkey(kVersion, pkey, &rsa);
  EVP_PKEY_free(pkey);
  unsigned char* signature = nullptr;
  int length = 0;
  const double sign = rate([&] {
    Zrpki_SignState* state = nullptr;
    zrpki_mem_free(kVersion, signature);
    signature = nullptr;
    zrpkiex_sign_init(kVersion, zrpki::kDigestSha256, rsa, &state);
    zrpkiex_sign_update(kVersion, state, data.data(), 32);
    length = zrpkiex_sign_final(kVersion, state, &signature);
    zrpkiex_sign_release(kVersion, state);
  });
  const double verify = rate([&] {
    Zrpki_VerifyState* state = nullptr;
    zrpkiex_verify_init(kVersion, zrpki::kDigestSha256, rsa, &state);
    zrpkiex_verify_update(kVersion, state, data.data(), 32);
    zrpkiex_verify_final(kVersion, state, signature, length);
    zrpkiex_verify_release(kVersion, state);
  });
  zrpki_mem_free(kVersion, signature);
  zrpkiex_key_release(kVersion, rsa);
  const std::string rsaSpeed =
      run("openssl speed -mr -seconds " + seconds + " rsa2048 2>/dev/null");
  report("RSA-2048 sign", "op/s", sign, speedField(rsaSpeed, "+F2:", 3));
  report("RSA-2048 verify", "op/s", verify, speedField(rsaSpeed, "+F2:", 4));

  zrpki_libcrypto_cleanup(kVersion);
  mvopenssl_crypto_unload_functions(kVersion);
  return 0;
}
