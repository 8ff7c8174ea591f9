// Test support for the PKCS#11 modules: a SoftHSM2 of the test's own (its
// configuration and token directory through SOFTHSM2_CONF), the test module
// that forwards to it and its controls, the base module started, and
// commands run as outside oracles.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pki/crypto/crypto_test_util.h"
#include "pki/pkcs11/p11_objects.h"
#include "pki/pkcs11/p11_storage.h"
#include "pki/zrpki_test_util.h"
#include "tests/support/temp_dir.h"

namespace p11test {

using zrpkitest::kVersion;

inline constexpr char kSoftHsmLink[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kSoPin[] = "12345678";
inline constexpr char kUserPin[] = "87654321";

// The parameter codes of the storage, certificate, key and data sets.
enum P11Param : int {
  kToken = 1,
  kPrivate = 2,
  kModifiable = 4,
  kLabel = 8,
  kSensitive = 16,
  kExtractable = 32,
  kAlwaysSensitive = 64,
  kNeverExtractable = 128,
  kKeyId = 256,
  kKeySubject = 512,
  kApplication = 1024,
  kObjectId = 2048,
  kValue = 4096,
  kCertId = 0x2000,
  kCertSubject = 0x4000,
  kCertIssuer = 0x8000,
  kCertSerial = 0x10000,
};

// The output of a shell command; its exit status in `status`.
std::string run(const std::string& command, int* status = nullptr);

// The base module started, a SoftHSM2 configuration and token directory of
// its own, the test module's settings cleared. Tokens are made with
// softhsm2-util before a module is loaded.
class SoftHsm {
 public:
  SoftHsm();
  // softhsm2-util --init-token --free with the SO and user PINs above.
  void initToken(const std::string& label);
  // Sets ZRPKI_P11TEST (read by the test module when it is loaded).
  void setTestModule(const std::string& settings);
  const std::string& conf() const { return conf_; }

 private:
  zrpkitest::BaseModule base_;
  zrpkitest::Environment environment_;
  jxtest::TempDir dir_;
  std::string conf_;
};

// The built test module, opened so that its controls can be reached.
class TestModule {
 public:
  TestModule();
  ~TestModule();
  static const char* path();
  void set(const char* name, long value);
  long count(const char* name);
  int overlaps();
  // The attribute types of the last C_CreateObject's template, in order.
  std::vector<CK_ATTRIBUTE_TYPE> lastCreate();
  // The last generated pair's template (0 public, 1 private): its types in
  // order, and one entry's value (nullopt when it has none).
  std::vector<CK_ATTRIBUTE_TYPE> lastPair(int which);
  std::optional<std::string> pairValue(int which, CK_ATTRIBUTE_TYPE type);
  // The last cipher init's mechanism type and its parameter bytes.
  std::string lastMechanism(CK_MECHANISM_TYPE* type);

 private:
  void* handle_;
};

// The calling thread's error entries ("0x<code>|module|file|message").
inline std::vector<std::string> errors() { return zrpkitest::errorEntries(); }
// The message of the newest entry, "" when the stack is empty.
std::string newestMessage();
int newestCode();

const unsigned char* bytes(const char* text);

// A loaded module released at the end of the scope.
struct LibRef {
  Zrpki_P11Lib* lib = nullptr;
  ~LibRef() { zrpkiex_p11_lib_release(kVersion, lib); }
};

// The first token of a module, through a token iterator; null when none.
Zrpki_P11Token* firstToken(Zrpki_P11Lib* lib);

// SoftHSM2 with one token labelled `label`, the test module loaded with one
// setting, and its first token (null when it lists none), released at the end.
struct LoadedModule {
  SoftHsm hsm;
  TestModule module;
  LibRef ref;
  Zrpki_P11Token* token = nullptr;

  explicit LoadedModule(const char* label = "one", const char* setting = nullptr, long value = 0);
  ~LoadedModule();
};

// A loaded module's token logged in as the user, and the crypto module.
struct LoggedInToken {
  LoadedModule loaded;
  cryptotest::CryptoModule crypto;
  Zrpki_P11Token* token;

  explicit LoggedInToken(const char* label, const char* setting = nullptr, long value = 0);
};

// The handles of the objects matching a template, found on a pooled session.
std::vector<CK_OBJECT_HANDLE> findHandles(Zrpki_P11Token* token, std::vector<CK_ATTRIBUTE> entries);

// pkcs11-tool on the test module with `arguments` (logged in as the user
// when `login`); its output, the status in `*status`.
std::string tool(const std::string& arguments, bool login = true, int* status = nullptr);

// ---- Token keys ----

// SoftHSM2 with a token logged in as the user (the test module loaded with
// one setting) and the crypto module started.
struct TokenKeys {
  LoadedModule loaded;
  cryptotest::CryptoModule crypto;
  Zrpki_P11Token* token = nullptr;
  explicit TokenKeys(const char* setting = nullptr, long value = 0);
};

// A software key's half stored on the token through the library: its token
// key object (null after a test failure).
Zrpki_Key* tokenKeyOf(Zrpki_P11Token* token, EVP_PKEY* key,
                      Zrpki_PKCS11KeyObjectAttributes* koa = nullptr);
// The EVP_PKEY of a key object (one reference for the caller).
EVP_PKEY* evpOf(Zrpki_Key* key);
// The key's public half as PEM in a file of `dir`; its path.
std::string publicPemFile(const jxtest::TempDir& dir, EVP_PKEY* key, const std::string& name);
// A signature through the library's signing API with a digest type.
std::string librarySignature(Zrpki_Key* key, int digestType, const std::string& data);
// Whether `openssl dgst -<digest> -verify` accepts the signature.
bool opensslVerifies(const std::string& pubPem, const std::string& digest, const std::string& data,
                     const std::string& signature);
// One message through the library's cipher functions with a key, a mode
// and an IV ("" for none); "error" on failure.
std::string libraryCrypt(Zrpki_Key* key, int mode, const std::string& iv, const std::string& in,
                         bool encrypt);
// A key attribute set with text parameters (the caller releases it).
Zrpki_PKCS11KeyObjectAttributes* keySet(const std::vector<std::pair<int, std::string>>& params);
// One attribute of a token object, read on a pooled session.
std::string objectBytes(Zrpki_P11Token* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
// A key's number (OpenSSL's parameter name) in hexadecimal; "(none)" when
// the key has none.
std::string numberHex(EVP_PKEY* key, const char* name);

// The one object of a class with this CKA_ID (0 after a test failure).
CK_OBJECT_HANDLE objectWithId(Zrpki_P11Token* token, CK_OBJECT_CLASS objectClass,
                              const std::string& id);
// A CK_ULONG's bytes as a module sees them.
std::string ulongBytes(CK_ULONG value);

// ---- Token secret keys ----

// `length` bytes drawn from `random`.
std::string randomText(std::mt19937& random, size_t length);
std::string hexText(const std::string& bytes);
// `openssl enc` with the key and IV bytes over `in`.
std::string opensslEnc(const jxtest::TempDir& dir, const char* cipher, const std::string& key,
                       const std::string& iv, const std::string& in, bool encrypt);

// ---- end of token keys ----

}  // namespace p11test
