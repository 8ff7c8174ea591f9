// Test support for the utilities and the certificate module: names and
// certificates made by the openssl command and by Python's cryptography
// package, and the library's texts taken back into strings.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "pki/cert/cert.h"
#include "pki/cert/extension.h"
#include "pki/crypto/crypto_test_util.h"
#include "tests/support/temp_dir.h"

namespace certtest {

using cryptotest::kVersion;

// Shell-quotes a text in single quotes.
std::string quoted(const std::string& text);
// The message of the newest entry of the calling thread's error stack.
std::string newestMessage();
// A library text (freed) as a string; "(null)" for none.
std::string takeText(char* text);
// The DER of an OpenSSL name, and the name of DER bytes (the caller frees it).
std::string nameDer(const X509_NAME* name);

// A working directory with an RSA key for `openssl req`.
class Openssl {
 public:
  Openssl();
  const jxtest::TempDir& dir() const { return dir_; }
  const std::string& keyPath() const { return key_; }
  // The subject of a request that `openssl req -subj <subject> -utf8
  // -multivalue-rdn` makes, as DER; with `mask` the configuration's
  // string_mask (e.g. "MASK:0x2002").
  std::string subjectDer(const std::string& subject, const std::string& mask = "");
  // The RFC 2253 text `openssl req -nameopt RFC2253,-dump_der` prints for
  // the same subject.
  std::string subjectText(const std::string& subject);
  // The DER of a certificate that `openssl <arguments>` writes with
  // "-outform DER -out {}"; {} in `arguments` stands for the key's path.
  std::string certificate(const std::string& arguments);
  // What `openssl x509 -inform DER -noout <options>` prints for `der`.
  std::string x509(const std::string& der, const std::string& options);

 private:
  std::string request(const std::string& subject, const std::string& mask);
  jxtest::TempDir dir_;
  std::string key_;
  int serial_ = 0;
};

// The certificates of testdata/make_certs.py (made once per process):
// "utf8.der", "late.der", and "key.der" (their key, PKCS#8).
const std::string& pythonFile(const std::string& name);

// A certificate handle for DER bytes (the test releases it).
Zrpki_Cert* certOf(const std::string& der);

// An extension object made by OID (the test releases it).
Zrpki_Extension* createExt(const char* oid);
// The DER of the value of the object's OpenSSL extension, as hex, and its
// critical flag.
std::string extValue(Zrpki_Extension* ext, int* critical = nullptr);
// The value of the first extension of `nid` in a certificate's DER, as hex
// ("(none)" when it has none).
std::string certExtValue(const std::string& der, int nid);

}  // namespace certtest
