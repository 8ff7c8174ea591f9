// Test support for PKCS#12: a certificate with its RSA key made by the
// openssl command, the library's DER forms taken into strings, and the
// openssl command run over a PKCS#12 file with its exit status.
#pragma once

#include <string>
#include <vector>

#include "pki/certdb/certdb_test_util.h"
#include "pki/pkcs12/pkcs12.h"

namespace p12test {

using certdbtest::kVersion;

// A self-signed certificate (`subject` in openssl's -subj form) with its
// RSA key, as DER, files and library objects.
struct Identity {
  explicit Identity(const std::string& subject = "/CN=Holder", const std::string& serial = "01");
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  certdbtest::CertMaker maker;
  std::string certDer;
  std::string certPem;  // path of the certificate as PEM
  std::string keyPem;   // path of the key as PEM
  Zrpki_Cert* cert = nullptr;
  Zrpki_Key* key = nullptr;
};

// What a shell command printed on both outputs, and its exit status.
struct Run {
  int status;
  std::string output;
};
Run shell(const std::string& command);
// `openssl pkcs12 -in <file holding der> <options>`.
Run opensslP12(const std::string& der, const std::string& options);

// The DER of a PKCS#12 through zrpkiex_p12_to_buf, and a PKCS#12 read from
// DER (null when unreadable; the test releases it).
std::string p12Der(Zrpki_Pkcs12* p12);
Zrpki_Pkcs12* p12Of(const std::string& der);
// The DER of a bag, and a bag read from DER.
std::string bagDer(Zrpki_Pkcs12Bag* bag);
Zrpki_Pkcs12Bag* bagOf(const std::string& der);
// The DER of every bag of a safe contents in its order.
std::vector<std::string> bagsOf(Zrpki_Pkcs12Content* content);
// The DER of a certificate handle.
std::string certDerOf(Zrpki_Cert* cert);
// 0 when both keys are equal (zrpkiex_key_cmp).
int keyCmp(Zrpki_Key* key, Zrpki_Key* other);

}  // namespace p12test
