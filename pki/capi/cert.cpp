// Certificates and CRLs in a store: adding and deleting single items,
// finding a CRL, and copying a certificate database into a store and back.
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/capi/capi.h"

namespace {

using namespace zrpki::capi;

// A CRL of the same issuer is the store's copy of a CRL.
layer::Match sameIssuer(const std::string& der) {
  layer::Item probe;
  probe.crl = true;
  probe.der = der;
  const std::string issuer = layer::issuerDer(probe);
  return [issuer](const layer::Item& item) {
    return !issuer.empty() && layer::issuerDer(item) == issuer;
  };
}

}  // namespace

extern "C" {

int zrpkiex_capi_cert_add(int version, Zrpki_CapiStore* store, Zrpki_Cert* cert, int mode) {
  zrpki::Trace trace("zrpkiex_capi_cert_add", kModCapi, version, store, cert, mode);
  if (!storeReady(version, store, cert)) return trace.ret(-1);
  const std::string der = certDer(version, cert);
  if (der.empty()) return trace.ret(-1);
  return trace.ret(addCertDer(version, certStoreOf(store), der, mode));
}

int zrpkiex_capi_cert_del(int version, Zrpki_CapiStore* store, Zrpki_Cert* cert, int all) {
  zrpki::Trace trace("zrpkiex_capi_cert_del", kModCapi, version, store, cert, all);
  if (!storeReady(version, store, cert)) return trace.ret(-1);
  const std::string der = certDer(version, cert);
  if (der.empty()) return trace.ret(-1);
  layer::Store* certs = certStoreOf(store);
  const layer::Match match = layer::sameEncoding(der);
  int deleted = 0;
  layer::ItemRef found;
  while ((found = certs->find(false, found, match)) != nullptr) {
    if (!certs->remove(found)) {
      CAPI_PUSH_LAYER(version, code(kDelCert), "Failed to delete the certificate from store: %s");
      return trace.ret(-1);
    }
    ++deleted;
    if (all != 1) return trace.ret(0);
  }
  if (layer::lastError() != layer::kNotFound) {
    CAPI_PUSH(version, code(kDelCert), "Unable to perform a search for certificate being deleted");
    return trace.ret(-1);
  }
  if (deleted > 0) return trace.ret(0);
  CAPI_PUSH(version, code(kCertNotFound), "Certificate is not found in the store");
  return trace.ret(-1);
}

int zrpkiex_capi_certdb_to_store(int version, Zrpki_CapiStore* store, Zrpki_CertDB* db, int mode) {
  zrpki::Trace trace("zrpkiex_capi_certdb_to_store", kModCapi, version, store, db, mode);
  if (store == nullptr || db == nullptr) {
    return trace.ret(invalidParameter(version));
  }
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  if (zrpkiex_certdb_is_empty(version, db) == 1) return trace.ret(0);
  Zrpki_Iterator* items = nullptr;
  if (zrpkiex_certdb_items(version, db, &items) != 0) return trace.ret(-1);
  int result = 0;
  Zrpki_Cert* cert = nullptr;
  int next;
  while (result == 0 && (next = zrpkiex_cert_iter_next(version, items, &cert)) == 1) {
    result = zrpkiex_capi_cert_add(version, store, cert, mode);
    zrpkiex_cert_release(version, cert);
    cert = nullptr;
  }
  if (result == 0 && next < 0) result = -1;
  zrpkiex_cert_iter_release(version, items);
  return trace.ret(result);
}

int zrpkiex_capi_certdb_from_store(int version, Zrpki_CapiStore* store, Zrpki_CertDB** db) {
  zrpki::Trace trace("zrpkiex_capi_certdb_from_store", kModCapi, version, store, db);
  if (store == nullptr || db == nullptr) {
    return trace.ret(invalidParameter(version));
  }
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  Zrpki_CapiCertIter* iter = nullptr;
  if (zrpkiex_capi_cert_iter_create(version, store, &iter) != 0) return trace.ret(-1);
  Zrpki_CertDB* made = nullptr;
  Zrpki_Cert* cert = nullptr;
  int result = 0;
  while (result == 0 && zrpkiex_capi_cert_iter_next(version, iter, &cert) == 1) {
    if (made == nullptr && zrpkiex_create_certdb(version, &made) != 0) result = -1;
    if (result == 0 && zrpkiex_certdb_add(version, made, cert) != 0) result = -1;
    zrpkiex_cert_release(version, cert);
    cert = nullptr;
  }
  zrpkiex_capi_cert_iter_release(version, iter);
  if (result != 0) {
    zrpkiex_certdb_release(version, made);
    return trace.ret(-1);
  }
  *db = made;
  return trace.ret(0);
}

int zrpkiex_capi_crl_add(int version, Zrpki_CapiStore* store, Zrpki_Crl* crl, int mode) {
  zrpki::Trace trace("zrpkiex_capi_crl_add", kModCapi, version, store, crl, mode);
  if (!storeReady(version, store, crl)) return trace.ret(-1);
  const std::string der = crlDer(version, crl);
  if (der.empty()) return trace.ret(-1);
  if (certStoreOf(store)->add(true, der, disposition(mode))) return trace.ret(0);
  if (layer::lastError() == layer::kExists)
    CAPI_PUSH(version, code(kCrlExists), "CRL already exists.");
  else
    CAPI_PUSH_LAYER(version, code(kAddCrl), "Failed to add CRL to the store: %s");
  return trace.ret(-1);
}

int zrpkiex_capi_crl_find_simple(int version, Zrpki_CapiStore* store, Zrpki_Crl* crl) {
  zrpki::Trace trace("zrpkiex_capi_crl_find_simple", kModCapi, version, store, crl);
  if (!storeReady(version, store, crl)) return trace.ret(-1);
  const std::string der = crlDer(version, crl);
  if (der.empty()) return trace.ret(-1);
  if (certStoreOf(store)->find(true, nullptr, sameIssuer(der)) != nullptr) return trace.ret(1);
  if (layer::lastError() == layer::kNotFound) return trace.ret(0);
  CAPI_PUSH_LAYER(version, code(kAddCrl), "Unable to search the store for the CRL: %s");
  return trace.ret(-1);
}

int zrpkiex_capi_crl_del(int version, Zrpki_CapiStore* store, Zrpki_Crl* crl) {
  zrpki::Trace trace("zrpkiex_capi_crl_del", kModCapi, version, store, crl);
  if (!storeReady(version, store, crl)) return trace.ret(-1);
  const std::string der = crlDer(version, crl);
  if (der.empty()) return trace.ret(-1);
  layer::Store* certs = certStoreOf(store);
  const layer::Match match = sameIssuer(der);
  int deleted = 0;
  layer::ItemRef found;
  while ((found = certs->find(true, found, match)) != nullptr) {
    if (!certs->remove(found)) {
      CAPI_PUSH_LAYER(version, code(kDelCrl), "Failed to delete the crl from store: %s");
      return trace.ret(-1);
    }
    ++deleted;
  }
  if (layer::lastError() != layer::kNotFound) {
    CAPI_PUSH(version, code(kDelCrl), "Unable to perform a search for crl being deleted");
    return trace.ret(-1);
  }
  if (deleted > 0) return trace.ret(0);
  CAPI_PUSH(version, code(kCrlNotFound), "CRL is not found in the store");
  return trace.ret(-1);
}

}  // extern "C"
