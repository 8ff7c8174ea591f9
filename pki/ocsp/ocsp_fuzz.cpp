// Fuzzes the OCSP readers with bytes from peers: the first byte chooses the
// request or the response reader; the rest is the input. A request read is
// printed and written back; a response read is printed, written back, its
// times checked, its signer looked for and trusted under the open model,
// and examined for the first certificate it carries. OpenSSL is reached
// through the built crypto companion.
#include <cstdint>
#include <cstdlib>

#include "crypto_thunks.h"
#include "pki/cert/cert.h"
#include "pki/fuzz_support.h"
#include "pki/ocsp/ocsp.h"

namespace {

using zrpkifuzz::kVersion;

void exerciseRequest(Zrpki_OcspRequest* request) {
  char* text = nullptr;
  if (zrpkiex_ocsp_request_print_buf(kVersion, request, &text) == 0) zrpki_mem_free(kVersion, text);
  unsigned char* der = nullptr;
  unsigned int length = 0;
  if (zrpkiex_ocsp_request_to_asn1(kVersion, request, &der, &length) == 0)
    zrpki_mem_free(kVersion, der);
}

// The first certificate the response carries, or null.
Zrpki_Cert* carriedCert(Zrpki_OcspResponse* response) {
  OCSP_BASICRESP* basic = mvopenssl_OCSP_response_get1_basic(response->response);
  if (basic == nullptr) return nullptr;
  const auto* certs = reinterpret_cast<const OPENSSL_STACK*>(mvopenssl_OCSP_resp_get0_certs(basic));
  Zrpki_Cert* cert = nullptr;
  if (certs != nullptr && mvopenssl_OPENSSL_sk_num(certs) > 0)
    zrpki_cert_from_x509(kVersion, static_cast<X509*>(mvopenssl_OPENSSL_sk_value(certs, 0)), &cert);
  mvopenssl_OCSP_BASICRESP_free(basic);
  return cert;
}

void exerciseResponse(Zrpki_OcspResponse* response) {
  char* text = nullptr;
  if (zrpkiex_ocsp_resp_print_buf(kVersion, response, &text) == 0) zrpki_mem_free(kVersion, text);
  unsigned char* der = nullptr;
  int length = 0;
  if (zrpkiex_ocsp_response_to_asn1(kVersion, response, &der, &length) == 0)
    zrpki_mem_free(kVersion, der);
  int status = 0, reason = 0, trusted = 0;
  zrpkiex_ocsp_get_resp_status(kVersion, response, &status);
  zrpkiex_ocsp_verify_resp_age(kVersion, response, 300, 300, 600, &reason);
  zrpkiex_ocsp_verify_response(kVersion, response, nullptr, 0, 0, 0, -1,
                               ZRPKI_OCSP_TRUST_DESIGNATED, 1, 1, &trusted);
  zrpkiex_ocsp_verify_signature(kVersion, response, nullptr, 0, &trusted);
  Zrpki_Cert* cert = carriedCert(response);
  if (cert == nullptr) return;
  Zrpki_CertDB* db = nullptr;
  if (zrpkiex_create_certdb(kVersion, &db) == 0 && zrpkiex_certdb_add(kVersion, db, cert) == 0) {
    Zrpki_OcspResult* result = nullptr;
    if (zrpkiex_ocsp_examine_response(kVersion, response, cert, db, &result) == 0) {
      Zrpki_CertDB* chain = nullptr;
      if (zrpkiex_ocspres_get_signer(kVersion, result, nullptr, &chain,
                                     ZRPKI_OCSP_CHAIN_TOP_FIRST) == 0)
        zrpkiex_certdb_release(kVersion, chain);
      Zrpki_Time time{};
      zrpkiex_ocspres_get_time_tval(kVersion, result, ZRPKI_OCSP_TIME_THISUPDATE, &time);
      zrpkiex_ocsp_result_release(kVersion, result);
    }
  }
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_cert_release(kVersion, cert);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::loadCryptoCompanion();
  if (size < 2) return 0;
  const auto* input = data + 1;
  const auto length = static_cast<unsigned int>(size - 1);
  if (data[0] % 2 == 0) {
    Zrpki_OcspRequest* request = nullptr;
    if (zrpkiex_ocsp_request_from_asn1(kVersion, input, length, &request) == 0) {
      exerciseRequest(request);
      zrpkiex_ocsp_request_release(kVersion, request);
    }
  } else {
    Zrpki_OcspResponse* response = nullptr;
    if (zrpkiex_ocsp_resp_from_asn1(kVersion, input, length, &response) == 0) {
      exerciseResponse(response);
      zrpkiex_ocsp_response_release(kVersion, response);
    }
  }
  zrpkiex_error_clear(kVersion);
  return 0;
}
