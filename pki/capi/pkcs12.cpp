// Certificates with their private keys in and out of stores: PKCS#12
// import and export, a certificate imported with its key, and a stored
// certificate's key. Keys move straight between the library's objects and
// the layer's key containers; a key not marked exportable never leaves its
// container.
#include <string>
#include <vector>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/capi/capi.h"
#include "pki/crypto/key.h"

namespace {

using namespace zrpki::capi;

constexpr int kExportable = 0x100;
constexpr int kMachineKeys = 0x400;
constexpr char kExportFailure[] = "Failed to find private key: %s";

// The key's PEM text ("" with the conversion's entry).
std::string keyPem(int version, Zrpki_Key* key) {
  char* text = nullptr;
  const int length = zrpkiex_key_to_pem_buf(version, key, &text, 0, nullptr);
  std::string pem;
  if (length > 0) pem.assign(text, static_cast<size_t>(length));
  if (text != nullptr) {
    mvopenssl_OPENSSL_cleanse(text, length > 0 ? static_cast<size_t>(length) : 0);
    zrpki_mem_free(version, text);
  }
  return pem;
}

bool selfSigned(const std::string& der) {
  layer::Item item;
  item.der = der;
  const std::string subject = layer::subjectDer(der);
  return !subject.empty() && subject == layer::issuerDer(item);
}

// Puts certificates into their stores: self-signed ones into the local
// machine's "ROOT" store (replacing a copy), the others into the store
// object's. The first certificate's key, when there is one, goes into a
// container named after the certificate's thumbprint and, when the store
// object holds a container, into that one as well; the certificate links
// to the container the key is read from later. Items handled before a
// failure stay.
int importItems(int version, Zrpki_CapiStore* store, const std::vector<std::string>& certs,
                Zrpki_Key* key, int flags, int mode) {
  StoreRef root;
  bool rootTried = false;
  const bool ownContainer = store->keys != nullptr;
  for (size_t i = 0; i < certs.size(); ++i) {
    const std::string& der = certs[i];
    std::string link;
    if (i == 0 && key != nullptr) {
      std::string pem = keyPem(version, key);
      if (pem.empty()) return -1;
      layer::KeySpec spec;
      spec.name = layer::thumbprint(der);
      spec.machine = ownContainer || (flags & kMachineKeys) != 0;
      link = layer::containerLink(spec);
      bool ok = layer::writeKey(link, pem, ownContainer || (flags & kExportable) != 0);
      const char* failure = "Failed to import p12: %s";
      if (ok && ownContainer) {
        link = layer::containerLink(store->keys->spec);
        ok = layer::writeKey(link, pem, (flags & kExportable) != 0);
        failure = "Failed to export key: %s";
      }
      layer::wipe(pem);
      if (!ok) {
        CAPI_PUSH_LAYER(version, code(kP12), failure);
        return -1;
      }
    }
    layer::Store* target = certStoreOf(store);
    int disposition = zrpki::capi::disposition(mode);
    if (selfSigned(der)) {
      if (!rootTried) {
        root = layer::Store::openSystem(layer::Location::kLocalMachine, "ROOT",
                                        layer::OpenMode::kOpenAlways);
        rootTried = true;
      }
      target = root.get();
      disposition = layer::kAddReplaceExisting;
    }
    if (target == nullptr) continue;
    layer::ItemRef added;
    if (!target->add(false, der, disposition, link) ||
        (!link.empty() &&
         ((added = target->find(false, nullptr, layer::sameEncoding(der))) == nullptr ||
          !target->setKeyLink(added, link)))) {
      CAPI_PUSH_LAYER(version, code(kP12), "Failed to store certificate: %s");
      return -1;
    }
  }
  return 0;
}

void freeCerts(OPENSSL_STACK* certs) {
  if (certs == nullptr) return;
  for (int i = 0; i < mvopenssl_OPENSSL_sk_num(certs); ++i)
    mvopenssl_X509_free(static_cast<X509*>(mvopenssl_OPENSSL_sk_value(certs, i)));
  mvopenssl_OPENSSL_sk_free(certs);
}

int keyBagsIn(const OPENSSL_STACK* bags, int depth) {
  int keys = 0;
  for (int i = 0; bags != nullptr && i < mvopenssl_OPENSSL_sk_num(bags); ++i) {
    const auto* bag = static_cast<const PKCS12_SAFEBAG*>(mvopenssl_OPENSSL_sk_value(bags, i));
    const int nid = mvopenssl_PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) {
      ++keys;
    } else if (nid == NID_safeContentsBag && depth < 8) {
      keys += keyBagsIn(
          reinterpret_cast<const OPENSSL_STACK*>(mvopenssl_PKCS12_SAFEBAG_get0_safes(bag)),
          depth + 1);
    }
  }
  return keys;
}

// The private keys of a PKCS#12 whose MAC `password` verified (key bags and
// shrouded key bags, also in encrypted and nested safe contents); -1 when
// a safe cannot be read.
int keysIn(PKCS12* p12, const char* password) {
  auto* safes = reinterpret_cast<OPENSSL_STACK*>(mvopenssl_PKCS12_unpack_authsafes(p12));
  if (safes == nullptr) return -1;
  int keys = 0;
  for (int i = 0; keys >= 0 && i < mvopenssl_OPENSSL_sk_num(safes); ++i) {
    auto* safe = static_cast<PKCS7*>(mvopenssl_OPENSSL_sk_value(safes, i));
    const int nid = mvopenssl_OBJ_obj2nid(safe->type);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    if (nid == NID_pkcs7_data) {
      bags = mvopenssl_PKCS12_unpack_p7data(safe);
    } else if (nid == NID_pkcs7_encrypted) {
      bags = mvopenssl_PKCS12_unpack_p7encdata(safe, password, -1);
      // An absent password may stand for an empty one, as when parsing.
      if (bags == nullptr && (password == nullptr || *password == '\0'))
        bags = mvopenssl_PKCS12_unpack_p7encdata(safe, password == nullptr ? "" : nullptr, 0);
    }
    if (bags == nullptr) {
      keys = -1;
      break;
    }
    keys += keyBagsIn(reinterpret_cast<const OPENSSL_STACK*>(bags), 0);
    mvopenssl_OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(bags), [](void* bag) {
      mvopenssl_PKCS12_SAFEBAG_free(static_cast<PKCS12_SAFEBAG*>(bag));
    });
  }
  mvopenssl_OPENSSL_sk_pop_free(
      safes, [](void* safe) { mvopenssl_PKCS7_free(static_cast<PKCS7*>(safe)); });
  mvopenssl_ERR_clear_error();
  return keys;
}

// A key read from its container for export: 1 with the key, 0 when there
// is none to give, -1 with the layer's error when the export must fail.
int exportKey(const layer::Item& item, int flags, std::string* pem) {
  bool exportable = false;
  if (item.keyLink.empty() || !layer::readKey(item.keyLink, pem, &exportable)) {
    if (item.keyLink.empty())
      layer::setError(layer::kNoKeyProperty, "Cannot find the certificate and private key.");
    return (flags & 0x2) != 0 ? -1 : 0;
  }
  if (exportable) return 1;
  layer::wipe(*pem);
  layer::setError(layer::kKeyNotExportable, "Key not valid for use in specified state.");
  return (flags & 0x4) != 0 ? -1 : 0;
}

// A PKCS#12 of certificates with the key of the one that has one: the
// library's object in `out`, 0 or -1 with reason 14.
int exportItems(int version, const std::vector<layer::ItemRef>& items, const char* password,
                int flags, Zrpki_Pkcs12** out) {
  std::string pem;
  const layer::Item* keyed = nullptr;
  if ((flags & 0x1) != 0) {
    for (const layer::ItemRef& item : items) {
      std::string found;
      const int got = exportKey(*item, flags, &found);
      if (got < 0 || (got == 1 && keyed != nullptr)) {
        if (got == 1) layer::setError(layer::kBadData, "more than one private key to export");
        layer::wipe(found);
        layer::wipe(pem);
        CAPI_PUSH_LAYER(version, code(kP12), kExportFailure);
        return -1;
      }
      if (got == 1) {
        keyed = item.get();
        pem = std::move(found);
      }
    }
  }
  EVP_PKEY* pkey = nullptr;
  Zrpki_Key* key = nullptr;
  if (!pem.empty()) {
    const int read =
        zrpkiex_pem_buf_to_key(version, pem.data(), static_cast<int>(pem.size()), nullptr, &key);
    layer::wipe(pem);
    if (read != 0 || zrpki_key_get_evp_pkey(version, key, &pkey) != 0) {
      zrpkiex_key_release(version, key);
      return -1;
    }
    zrpkiex_key_release(version, key);
  }
  X509* main = keyed == nullptr ? nullptr : layer::decodeCert(keyed->der);
  OPENSSL_STACK* chain = mvopenssl_OPENSSL_sk_new_null();
  bool ok = chain != nullptr && (keyed == nullptr || main != nullptr);
  for (const layer::ItemRef& item : items) {
    if (!ok || item.get() == keyed) continue;
    X509* cert = layer::decodeCert(item->der);
    ok = cert != nullptr && mvopenssl_OPENSSL_sk_push(chain, cert) > 0;
    if (!ok) mvopenssl_X509_free(cert);
  }
  PKCS12* made =
      ok ? mvopenssl_PKCS12_create(password, nullptr, pkey, main,
                                   reinterpret_cast<STACK_OF(X509)*>(chain), 0, 0, 0, 0, 0)
         : nullptr;
  unsigned char* der = nullptr;
  const int length = made == nullptr ? -1 : mvopenssl_i2d_PKCS12(made, &der);
  mvopenssl_PKCS12_free(made);
  mvopenssl_EVP_PKEY_free(pkey);
  mvopenssl_X509_free(main);
  freeCerts(chain);
  mvopenssl_ERR_clear_error();
  if (length <= 0) {
    mvopenssl_CRYPTO_free(der, __FILE__, __LINE__);
    layer::setError(layer::kBadData, "nothing to export or an entry that cannot be encoded");
    CAPI_PUSH_LAYER(version, code(kP12), kExportFailure);
    return -1;
  }
  const int result = zrpkiex_buf_to_p12(version, der, length, out);
  mvopenssl_OPENSSL_cleanse(der, static_cast<size_t>(length));
  mvopenssl_CRYPTO_free(der, __FILE__, __LINE__);
  return result;
}

// The store's own copy of a certificate, or null with reason 14.
layer::ItemRef storedCopy(int version, Zrpki_CapiStore* store, Zrpki_Cert* cert) {
  const std::string der = certDer(version, cert);
  if (der.empty()) return nullptr;
  layer::ItemRef found;
  if (certStoreOf(store) == nullptr)
    layer::setError(layer::kInvalidParameter, "Certificate store is not open.");
  else
    found = certStoreOf(store)->find(false, nullptr, layer::sameEncoding(der));
  if (found == nullptr) CAPI_PUSH_LAYER(version, code(kP12), kExportFailure);
  return found;
}

}  // namespace

extern "C" {

int zrpkiex_capi_p12_to_store(int version, Zrpki_CapiStore* store, Zrpki_Pkcs12* p12,
                              const char* password, int flags, int mode) {
  zrpki::Trace trace("zrpkiex_capi_p12_to_store", kModCapi, version, p12, store,
                     zrpki::Secret{password}, flags, mode);
  if (store == nullptr || p12 == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  unsigned char* der = nullptr;
  int length = 0;
  if (zrpkiex_p12_to_buf(version, p12, &der, &length) != 0) return trace.ret(-1);
  const unsigned char* in = der;
  PKCS12* parsed = mvopenssl_d2i_PKCS12(nullptr, &in, length);
  zrpki_mem_free(version, der);
  EVP_PKEY* pkey = nullptr;
  X509* main = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const bool read =
      parsed != nullptr && mvopenssl_PKCS12_parse(parsed, password, &pkey, &main, &chain) == 1;
  // The import places one key, with the certificate it belongs to: a file
  // with more keys, or a key without its certificate, is refused whole
  // rather than imported with a key lost.
  const int keys = read ? keysIn(parsed, password) : 0;
  const bool placed = keys == (pkey != nullptr && main != nullptr ? 1 : 0);
  mvopenssl_PKCS12_free(parsed);
  mvopenssl_ERR_clear_error();
  int result = -1;
  std::vector<std::string> certs;
  Zrpki_Key* key = nullptr;
  if (!read) {
    layer::setError(layer::kBadPassword, "The password is wrong or the PKCS#12 is damaged.");
    CAPI_PUSH_LAYER(version, code(kP12), "Failed to import p12: %s");
  } else if (!placed) {
    layer::setError(layer::kBadData,
                    keys < 0   ? std::string("a part of the PKCS#12 cannot be read")
                    : keys > 1 ? "the PKCS#12 holds " + std::to_string(keys) +
                                     " private keys; an import places one"
                               : std::string("the PKCS#12's private key has no certificate"));
    CAPI_PUSH_LAYER(version, code(kP12), "Failed to import p12: %s");
  } else if (pkey == nullptr || zrpki_key_from_evp_pkey(version, pkey, &key) == 0) {
    if (main != nullptr) certs.push_back(layer::encodeCert(main));
    auto* others = reinterpret_cast<OPENSSL_STACK*>(chain);
    for (int i = 0; others != nullptr && i < mvopenssl_OPENSSL_sk_num(others); ++i)
      certs.push_back(layer::encodeCert(static_cast<X509*>(mvopenssl_OPENSSL_sk_value(others, i))));
    result = importItems(version, store, certs, main != nullptr ? key : nullptr, flags, mode);
  }
  zrpkiex_key_release(version, key);
  mvopenssl_EVP_PKEY_free(pkey);
  mvopenssl_X509_free(main);
  freeCerts(reinterpret_cast<OPENSSL_STACK*>(chain));
  return trace.ret(result);
}

int zrpkiex_capi_p12_from_store(int version, Zrpki_CapiStore* store, const char* password,
                                int flags, Zrpki_Pkcs12** p12) {
  zrpki::Trace trace("zrpkiex_capi_p12_from_store", kModCapi, version, store,
                     zrpki::Secret{password}, flags, p12);
  if (store == nullptr || p12 == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  if (certStoreOf(store) == nullptr) {
    layer::setError(layer::kInvalidParameter, "Certificate store is not open.");
    CAPI_PUSH_LAYER(version, code(kP12), kExportFailure);
    return trace.ret(-1);
  }
  std::vector<layer::ItemRef> items;
  layer::ItemRef item;
  while ((item = certStoreOf(store)->find(false, item, {})) != nullptr) items.push_back(item);
  return trace.ret(exportItems(version, items, password, flags, p12));
}

int zrpkiex_capi_sim_p12_from_store(int version, Zrpki_CapiStore* store, Zrpki_Cert* cert,
                                    const char* password, int flags, Zrpki_Pkcs12** p12) {
  zrpki::Trace trace("zrpkiex_capi_sim_p12_from_store", kModCapi, version, store, cert,
                     zrpki::Secret{password}, flags, p12);
  if (store == nullptr || cert == nullptr || p12 == nullptr)
    return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  layer::ItemRef copy = storedCopy(version, store, cert);
  if (copy == nullptr) return trace.ret(-1);
  return trace.ret(exportItems(version, {copy}, password, flags, p12));
}

int zrpkiex_capi_cert_import(int version, Zrpki_CapiStore* store, Zrpki_Cert* cert, Zrpki_Key* key,
                             Zrpki_CertDB* chain, int flags, int mode) {
  zrpki::Trace trace("zrpkiex_capi_cert_import", kModCapi, version, store, cert, key, chain, flags,
                     mode);
  if (key == nullptr) return trace.ret(invalidParameter(version));
  if (!storeReady(version, store, cert)) return trace.ret(-1);
  std::vector<std::string> certs{certDer(version, cert)};
  if (certs[0].empty()) return trace.ret(-1);
  if (chain != nullptr && zrpkiex_certdb_is_empty(version, chain) != 1) {
    Zrpki_Iterator* items = nullptr;
    if (zrpkiex_certdb_items(version, chain, &items) != 0) return trace.ret(-1);
    Zrpki_Cert* member = nullptr;
    bool ok = true;
    while (ok && zrpkiex_cert_iter_next(version, items, &member) == 1) {
      certs.push_back(certDer(version, member));
      ok = !certs.back().empty();
      zrpkiex_cert_release(version, member);
      member = nullptr;
    }
    zrpkiex_cert_iter_release(version, items);
    if (!ok) return trace.ret(-1);
  }
  return trace.ret(importItems(version, store, certs, key, flags, mode));
}

int zrpkiex_capi_cert_get_key(int version, Zrpki_CapiStore* store, Zrpki_Cert* cert, int unused,
                              Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_capi_cert_get_key", kModCapi, version, store, cert, key, unused);
  if (key == nullptr) return trace.ret(invalidParameter(version));
  if (!storeReady(version, store, cert)) return trace.ret(-1);
  layer::ItemRef copy = storedCopy(version, store, cert);
  if (copy == nullptr) return trace.ret(-1);
  std::string pem;
  // Private keys with a report of keys that cannot be exported.
  if (exportKey(*copy, 0x5 | 0x2, &pem) != 1) {
    CAPI_PUSH_LAYER(version, code(kP12), kExportFailure);
    return trace.ret(-1);
  }
  const int result =
      zrpkiex_pem_buf_to_key(version, pem.data(), static_cast<int>(pem.size()), nullptr, key);
  layer::wipe(pem);
  return trace.ret(result == 0 ? 0 : -1);
}

}  // extern "C"
