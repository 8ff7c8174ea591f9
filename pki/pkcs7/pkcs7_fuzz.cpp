// Fuzzes the PKCS#7 readers with bytes from files, stores and peers: the
// first byte chooses the DER or the PEM reader; the rest is the input. A
// message read gives its certificates, CRLs and content (signatures
// checked) and is written back. OpenSSL is reached through the built crypto
// companion.
#include <cstdint>
#include <cstdlib>

#include "pki/certdb/certdb.h"
#include "pki/fuzz_support.h"
#include "pki/pkcs7/pkcs7.h"

namespace {

using zrpkifuzz::kVersion;

void exercise(Zrpki_Pkcs7* p7) {
  Zrpki_CertDB* db = nullptr;
  if (zrpkiex_p7_signed_get_certdb(kVersion, p7, &db) == 0) zrpkiex_certdb_release(kVersion, db);
  STACK_OF(X509_CRL)* crls = nullptr;
  zrpki_p7_signed_get_crls(kVersion, p7, &crls);
  unsigned char* content = nullptr;
  const int length = zrpki_p7_get_content(kVersion, p7, &content);
  if (length >= 0 && content == nullptr) std::abort();
  zrpki_mem_free(kVersion, content);
  unsigned char* der = nullptr;
  const int derLength = zrpkiex_p7_to_der_buf(kVersion, p7, &der);
  zrpkifuzz::checkOutput(derLength, der);
  char* text = nullptr;
  const int textLength = zrpkiex_p7_to_pem_buf(kVersion, p7, &text);
  zrpkifuzz::checkOutput(textLength, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::readDerOrPem<Zrpki_Pkcs7>(data, size, zrpkiex_der_buf_to_p7, zrpkiex_pem_buf_to_p7,
                                       exercise, zrpkiex_p7_release);
  return 0;
}
