// Test support for the certificate database and PEM: certificates with
// chosen subjects and serials made by the openssl command, a chain of
// three made with openssl's CA options, the openssl command's PEM of a
// certificate, and databases taken to and from lists of DER encodings.
#pragma once

#include <string>
#include <vector>

#include "pki/cert/cert_test_util.h"
#include "pki/certdb/certdb.h"

namespace certdbtest {

using certtest::kVersion;

// Self-signed certificates (DER) made with the test's RSA key.
class CertMaker {
 public:
  // A certificate with the subject (openssl's -subj form) and hex serial.
  std::string make(const std::string& subject, const std::string& serialHex);
  certtest::Openssl& openssl() { return openssl_; }

 private:
  certtest::Openssl openssl_;
};

// A root, an intermediate under it and a leaf under that (EC keys), made
// with `openssl x509 -req -CA`; DER encodings.
struct Chain {
  Chain();
  jxtest::TempDir dir;
  std::string root, intermediate, leaf;
};

// The PEM text `openssl x509 -outform PEM` writes for the DER.
std::string opensslPem(const std::string& der);
// The SHA-1 thumbprint as upper-case hex, as `openssl x509 -fingerprint`
// prints it without colons.
std::string opensslThumbprint(const std::string& der);

// A new database holding the certificates (the test releases it).
Zrpki_CertDB* dbOf(const std::vector<std::string>& ders);
// The DER of every certificate an iterator yields (which is released), in
// its order; "(error)" when it fails.
std::vector<std::string> drain(Zrpki_Iterator* iterator);
// The DER of every certificate of the database in its order.
std::vector<std::string> contentsOf(Zrpki_CertDB* db);
// The code of the newest entry of the error stack, -1 when it is empty.
int newestCode();

}  // namespace certdbtest
