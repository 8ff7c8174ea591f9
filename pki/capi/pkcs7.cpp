// PKCS#7 certificate collections in and out of stores.
#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/capi/capi.h"

namespace {

using namespace zrpki::capi;

}  // namespace

extern "C" {

int zrpkiex_capi_pkcs7_to_store(int version, Zrpki_CapiStore* store, Zrpki_Pkcs7* p7, int cert_mode,
                                int crl_mode) {
  zrpki::Trace trace("zrpkiex_capi_pkcs7_to_store", kModCapi, version, store, p7, cert_mode,
                     crl_mode);
  if (!storeReady(version, store, p7)) return trace.ret(-1);
  const int size = zrpkiex_p7_der_size(version, p7);
  if (size <= 0) {
    CAPI_PUSH(version, code(kP7), "PKCS7 encoding");
    return trace.ret(-1);
  }
  unsigned char* der = nullptr;
  if (zrpkiex_p7_to_der_buf(version, p7, &der) <= 0) return trace.ret(-1);
  const unsigned char* in = der;
  PKCS7* message = mvopenssl_d2i_PKCS7(nullptr, &in, size);
  zrpki_mem_free(version, der);
  const bool isSigned = message != nullptr &&
                        mvopenssl_OBJ_obj2nid(message->type) == NID_pkcs7_signed &&
                        message->d.sign != nullptr;
  if (!isSigned) {
    mvopenssl_PKCS7_free(message);
    mvopenssl_ERR_clear_error();
    layer::setError(layer::kBadData, "not a PKCS#7 signed-data collection");
    CAPI_PUSH_LAYER(version, code(kAddCert), "Failed to add certificate to the store: %s");
    return trace.ret(-1);
  }
  layer::Store* target = certStoreOf(store);
  int result = 0;
  auto* certs = reinterpret_cast<OPENSSL_STACK*>(message->d.sign->cert);
  for (int i = 0; result == 0 && certs != nullptr && i < mvopenssl_OPENSSL_sk_num(certs); ++i) {
    const std::string item =
        layer::encodeCert(static_cast<const X509*>(mvopenssl_OPENSSL_sk_value(certs, i)));
    if (item.empty() || !target->add(false, item, disposition(cert_mode))) {
      if (item.empty()) layer::setError(layer::kBadData, "a certificate that cannot be encoded");
      CAPI_PUSH_LAYER(version, code(kAddCert), "Failed to add certificate to the store: %s");
      result = -1;
    }
  }
  auto* crls = reinterpret_cast<OPENSSL_STACK*>(message->d.sign->crl);
  for (int i = 0; result == 0 && crls != nullptr && i < mvopenssl_OPENSSL_sk_num(crls); ++i) {
    const std::string item = layer::encoded(
        mvopenssl_i2d_X509_CRL, static_cast<const X509_CRL*>(mvopenssl_OPENSSL_sk_value(crls, i)));
    if (item.empty() || !target->add(true, item, disposition(crl_mode))) {
      if (item.empty()) layer::setError(layer::kBadData, "a CRL that cannot be encoded");
      CAPI_PUSH_LAYER(version, code(kAddCrl), "Failed to add CRL to the store: %s");
      result = -1;
    }
  }
  mvopenssl_PKCS7_free(message);
  return trace.ret(result);
}

int zrpkiex_capi_pkcs7_from_store(int version, Zrpki_CapiStore* store, Zrpki_Pkcs7** p7) {
  zrpki::Trace trace("zrpkiex_capi_pkcs7_from_store", kModCapi, version, store, p7);
  if (!storeReady(version, store, p7)) return trace.ret(-1);
  std::string der;
  if (!certStoreOf(store)->save(2, &der)) {
    CAPI_PUSH_LAYER(version, code(kP7), "Failed to save store as pkcs#7: %s");
    return trace.ret(-1);
  }
  return trace.ret(zrpkiex_der_buf_to_p7(version,
                                         reinterpret_cast<const unsigned char*>(der.data()),
                                         static_cast<int>(der.size()), p7));
}

}  // extern "C"
