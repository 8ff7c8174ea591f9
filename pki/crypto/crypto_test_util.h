// Test support for the crypto module: the module started over the built
// companions, hexadecimal texts, and Python as an outside oracle.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "pki/crypto/key.h"
#include "pki/crypto/keygen.h"
#include "pki/zrpki_test_util.h"

namespace cryptotest {

using zrpkitest::kVersion;

// The crypto library loaded (as a client does) and the crypto module
// started with `fipsMode` on an installation found through MVPKIHOME; the
// destructor stops and unloads both.
class CryptoModule {
 public:
  explicit CryptoModule(int fipsMode = 0);
  ~CryptoModule();
  const zrpkitest::InstallTree& tree() const { return tree_; }

 private:
  zrpkitest::InstallTree tree_;
  zrpkitest::Environment environment_;
};

// The cipher ids of the crypto module and OpenSSL's names of their ciphers,
// as `openssl enc -list` shows them.
struct CipherName {
  int id;
  const char* name;
};
extern const CipherName kCipherNames[33];

std::string toHex(const unsigned char* bytes, size_t length);
std::string hexOf(const std::string& bytes);
std::vector<unsigned char> fromHex(const std::string& hex);

// Runs a shell command and returns its standard output; the command must
// succeed.
std::string runCommand(const std::string& command);
// What `command` writes to its standard output when {} in it stands for a
// file holding `der` (its standard error is dropped).
std::string readBack(const std::string& command, const std::string& der);
// The bytes of a library buffer of `length` (none when negative), which is
// freed.
std::string takeBuffer(unsigned char* bytes, int length);
// Runs /usr/bin/python3 with `script` and returns its standard output.
std::string runPython(const std::string& script);

// The DER of a private key that `openssl genpkey` made, once per process
// for each kind: "rsa<bits>", "dsa<bits>", or "ec" (P-256).
const std::string& generatedKeyDer(const std::string& kind);
// OpenSSL keys for the tests (the caller frees them): a private key from
// its DER, and the public half of one.
EVP_PKEY* privateKeyFromDer(const std::string& der);
EVP_PKEY* publicHalfOf(EVP_PKEY* key);
// A library key for an OpenSSL key (the caller keeps its own reference).
Zrpki_Key* libraryKeyOf(EVP_PKEY* key);
// A symmetric library key of `type` with the bytes of `hex`.
Zrpki_Key* symmetricKey(int type, const std::string& hex, int effectiveBits = 0);
// The library's verdict on a signature over `data` with a digest type: 1
// valid, 0 not, -1 failed, -2 when the verification cannot start.
int libraryVerify(Zrpki_Key* key, int type, const std::string& data, const std::string& signature);

// The generator API's SubjectPublicKeyInfo and PKCS #8 imports of one key
// type (5 RSA, 9 DSA), in the shape of the other import functions.
template <int type>
int importX509As(int version, Zrpki_KeyGen* gen, const unsigned char* der, int length,
                 Zrpki_Key** key) {
  return zrpkiex_keygen_imp_x509_pub_key(version, gen, type, der, length, key);
}
template <int type>
int importP8As(int version, Zrpki_KeyGen* gen, const unsigned char* der, int length,
               Zrpki_Key** key) {
  return zrpkiex_keygen_imp_p8_priv_key(version, gen, type, der, length, key);
}
inline constexpr auto importX509Rsa = importX509As<5>;
inline constexpr auto importP8Rsa = importP8As<5>;
inline constexpr auto importX509Dsa = importX509As<9>;
inline constexpr auto importP8Dsa = importP8As<9>;
// `openssl pkcs8` writing a private key's DER ({} the input file) as PKCS #8.
inline constexpr const char* kToPkcs8 =
    "openssl pkcs8 -topk8 -nocrypt -inform DER -in {} -outform DER";

}  // namespace cryptotest
