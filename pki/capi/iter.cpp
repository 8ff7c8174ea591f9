// Iterators over the certificates and CRLs of a store: every certificate or
// those matching a subject, an issuer, an issuer and serial number, a SHA-1
// thumbprint, an MD5 fingerprint or a given certificate.
#include <algorithm>
#include <functional>
#include <new>
#include <type_traits>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/capi/capi.h"

namespace zrpki::capi {

// Search types (the platform's numbers, kept for the trace of a reader).
enum : uint32_t {
  kFindAny = 0,
  kFindSubject = 0x00020007,
  kFindIssuer = 0x00020004,
  kFindCertId = 0x00100000,
  kFindSha1 = 0x00010000,
  kFindMd5 = 0x00040000,
  kFindExisting = 0x000D0000,
};

struct IterState {
  int64_t references = 1;
  StoreRef store;  // the iterator's own reference: it outlives a close
  layer::ItemRef current;
  uint32_t searchType = kFindAny;
  layer::Match match;
  bool crl = false;
};

}  // namespace zrpki::capi

struct Zrpki_CapiCertIter : zrpki::capi::IterState {};
struct Zrpki_CapiCrlIter : zrpki::capi::IterState {};

namespace {

using namespace zrpki::capi;
using zrpki::kErrMemory;
using zrpki::kErrParameter;

// The bytes of a hexadecimal number, most significant first, without
// leading zero bytes; false with code 2 when the text has no digit.
bool hexBytes(int version, const char* text, std::string* bytes) {
  BIGNUM* number = nullptr;
  if (mvopenssl_BN_hex2bn(&number, text) == 0 || number == nullptr) {
    mvopenssl_BN_free(number);
    CAPI_PUSH(version, kErrMemory, "converting hex string");
    return false;
  }
  const int bits = mvopenssl_BN_num_bits(number);
  bytes->assign(static_cast<size_t>(bits / 8 + (bits % 8 != 0 ? 1 : 0)), '\0');
  mvopenssl_BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes->data()));
  mvopenssl_BN_free(number);
  return true;
}

// A digest-sized value: fewer bytes padded in front, more cut to the first.
bool hashValue(int version, const char* text, size_t size, std::string* value) {
  std::string bytes;
  if (!hexBytes(version, text, &bytes)) return false;
  if (bytes.size() < size) bytes.insert(0, size - bytes.size(), '\0');
  *value = bytes.substr(0, size);
  return true;
}

// A name text (most specific part first) as the DER the search compares.
bool nameValue(int version, const char* text, std::string* der) {
  unsigned char* buffer = nullptr;
  const int length = zrpkiex_ldapdn_to_der_buf(version, text, &buffer);
  if (length > 0) der->assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
  zrpki_mem_free(version, buffer);
  if (length > 0) return true;
  CAPI_PUSH(version, code(kName), "Unable to encode the name for the search");
  return false;
}

std::string stripZeros(std::string bytes) {
  const size_t first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : bytes.substr(first);
}

// The certificate's serial number, most significant byte first.
std::string serialOf(const std::string& certDer) {
  X509* cert = layer::decodeCert(certDer);
  std::string serial;
  const ASN1_INTEGER* number = cert == nullptr ? nullptr : mvopenssl_X509_get0_serialNumber(cert);
  if (number != nullptr)
    serial.assign(reinterpret_cast<const char*>(mvopenssl_ASN1_STRING_get0_data(number)),
                  static_cast<size_t>(mvopenssl_ASN1_STRING_length(number)));
  mvopenssl_X509_free(cert);
  mvopenssl_ERR_clear_error();
  return stripZeros(serial);
}

template <typename Iter>
void releaseSlot(int version, Iter** slot);

template <>
void releaseSlot(int version, Zrpki_CapiCertIter** slot) {
  if (slot != nullptr && *slot != nullptr) zrpkiex_capi_cert_iter_release(version, *slot);
  if (slot != nullptr) *slot = nullptr;
}

template <>
void releaseSlot(int version, Zrpki_CapiCrlIter** slot) {
  if (slot != nullptr && *slot != nullptr) zrpkiex_capi_crl_iter_release(version, *slot);
  if (slot != nullptr) *slot = nullptr;
}

// Creates an iterator into the slot after the common checks (a missing
// argument besides the store and the slot: code 3); `build` makes the
// search value, false with its entry pushed.
template <typename Iter>
int createIter(int version, Zrpki_CapiStore* store, bool missingArgument, Iter** out,
               uint32_t searchType, const std::function<bool(layer::Match*)>& build) {
  constexpr bool kCrl = std::is_same_v<Iter, Zrpki_CapiCrlIter>;
  const bool ready = out == nullptr || missingArgument ? invalidParameter(version) == 0
                                                       : storeReady(version, store, out);
  if (!ready) {
    releaseSlot(version, out);
    return -1;
  }
  auto* made = new (std::nothrow) Iter();
  if (made == nullptr) {
    if (kCrl) {
      CAPI_PUSH(version, kErrMemory, "out of memory");
      CAPI_PUSH(version, code(kCrlIter), "failed to create CAPI CRL iterator");
    } else {
      CAPI_PUSH(version, kErrMemory, "allocating CAPI certificate iterator");
    }
    releaseSlot(version, out);
    return -1;
  }
  made->store = *store->certStore;
  made->crl = kCrl;
  made->searchType = searchType;
  if (build && !build(&made->match)) {
    delete made;
    releaseSlot(version, out);
    return -1;
  }
  releaseSlot(version, out);
  *out = made;
  return 0;
}

// One step: 1 an item, 0 the end (current null), -1 an error (reason 7).
int step(int version, IterState* iter) {
  iter->current = iter->store->find(iter->crl, iter->current, iter->match);
  if (iter->current != nullptr) return 1;
  if (layer::lastError() == layer::kNotFound) return 0;
  CAPI_PUSH_LAYER(
      version, code(kTraverse),
      iter->crl ? "failed to traverse CAPI CRL store" : "failed to traverse CAPI store");
  return -1;
}

int countIter(int version, IterState* iter, unsigned int* count) {
  const layer::ItemRef kept = iter->current;
  unsigned int found = 0;
  int result;
  while ((result = step(version, iter)) == 1) ++found;
  iter->current = kept;
  if (result < 0) return -1;
  *count = found;
  return 0;
}

void addrefIter(int version, IterState* iter) {
  if (CAPI_NOT_LOADED(version) || iter == nullptr) return;
  __atomic_add_fetch(&iter->references, 1, __ATOMIC_ACQ_REL);
}

template <typename Iter>
void releaseIter(int version, Iter* iter) {
  if (iter == nullptr) return;
  if (__atomic_sub_fetch(&iter->references, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (CAPI_NOT_LOADED(version)) return;
  delete iter;
}

int certNext(int version, Zrpki_CapiCertIter* iter, Zrpki_Cert** cert) {
  *cert = nullptr;
  const int result = step(version, iter);
  if (result != 1) return result;
  // An entry that does not decode stops the reader instead of handing out
  // nothing as an item.
  if (certFromDer(version, iter->current->der, cert) != 0) {
    *cert = nullptr;
    CAPI_PUSH(version, code(kTraverse), "failed to decode a certificate of the CAPI store");
    return -1;
  }
  return 1;
}

}  // namespace

extern "C" {

int zrpkiex_capi_cert_iter_create(int version, Zrpki_CapiStore* store, Zrpki_CapiCertIter** iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_iter_create", kModCapi, version, store, iter);
  return trace.ret(createIter(version, store, false, iter, kFindAny, {}));
}

int zrpkiex_capi_cert_find_subject(int version, Zrpki_CapiStore* store, const char* subject,
                                   Zrpki_CapiCertIter** iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_find_subject", kModCapi, version, store,
                     zrpki::Text{subject}, iter);
  return trace.ret(
      createIter(version, store, subject == nullptr, iter, kFindSubject, [&](layer::Match* match) {
        std::string der;
        if (!nameValue(version, subject, &der)) return false;
        *match = [der](const layer::Item& item) { return layer::subjectDer(item.der) == der; };
        return true;
      }));
}

int zrpkiex_capi_cert_find_issuer(int version, Zrpki_CapiStore* store, const char* issuer,
                                  Zrpki_CapiCertIter** iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_find_issuer", kModCapi, version, store, zrpki::Text{issuer},
                     iter);
  return trace.ret(
      createIter(version, store, issuer == nullptr, iter, kFindIssuer, [&](layer::Match* match) {
        std::string der;
        if (!nameValue(version, issuer, &der)) return false;
        *match = [der](const layer::Item& item) { return layer::issuerDer(item) == der; };
        return true;
      }));
}

int zrpkiex_capi_cert_find_serial(int version, Zrpki_CapiStore* store, const char* issuer,
                                  const char* serial, Zrpki_CapiCertIter** iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_find_serial", kModCapi, version, store, zrpki::Text{issuer},
                     zrpki::Text{serial}, iter);
  return trace.ret(
      createIter(version, store, issuer == nullptr || serial == nullptr, iter, kFindCertId,
                 [&](layer::Match* match) {
                   std::string name;
                   std::string bytes;
                   if (!nameValue(version, issuer, &name) || !hexBytes(version, serial, &bytes))
                     return false;
                   // The text gives the serial number least significant byte first.
                   std::reverse(bytes.begin(), bytes.end());
                   const std::string wanted = stripZeros(bytes);
                   *match = [name, wanted](const layer::Item& item) {
                     return layer::issuerDer(item) == name && serialOf(item.der) == wanted;
                   };
                   return true;
                 }));
}

int zrpkiex_capi_cert_find_thumbpr(int version, Zrpki_CapiStore* store, const char* thumbprint,
                                   Zrpki_CapiCertIter** iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_find_thumbpr", kModCapi, version, store,
                     static_cast<const void*>(thumbprint), iter);
  return trace.ret(
      createIter(version, store, thumbprint == nullptr, iter, kFindSha1, [&](layer::Match* match) {
        std::string value;
        if (!hashValue(version, thumbprint, 20, &value)) return false;
        *match = [value](const layer::Item& item) {
          return layer::digest(item.der, true) == value;
        };
        return true;
      }));
}

int zrpkiex_capi_cert_find_fingerpr(int version, Zrpki_CapiStore* store, const char* fingerprint,
                                    Zrpki_CapiCertIter** iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_find_fingerpr", kModCapi, version, store,
                     static_cast<const void*>(fingerprint), iter);
  return trace.ret(
      createIter(version, store, fingerprint == nullptr, iter, kFindMd5, [&](layer::Match* match) {
        std::string value;
        if (!hashValue(version, fingerprint, 16, &value)) return false;
        *match = [value](const layer::Item& item) {
          return layer::digest(item.der, false) == value;
        };
        return true;
      }));
}

int zrpkiex_capi_cert_find_copy(int version, Zrpki_CapiStore* store, Zrpki_Cert* cert,
                                Zrpki_CapiCertIter** iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_find_copy", kModCapi, version, store, cert, iter);
  return trace.ret(
      createIter(version, store, cert == nullptr, iter, kFindExisting, [&](layer::Match* match) {
        const std::string der = certDer(version, cert);
        if (der.empty()) return false;
        *match = [der](const layer::Item& item) { return item.der == der; };
        return true;
      }));
}

int zrpkiex_capi_cert_iter_next(int version, Zrpki_CapiCertIter* iter, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_capi_cert_iter_next", kModCapi, version, iter, cert);
  if (iter == nullptr || cert == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  return trace.ret(certNext(version, iter, cert));
}

int zrpkiex_capi_cert_iter_count(int version, Zrpki_CapiCertIter* iter, unsigned int* count) {
  zrpki::Trace trace("zrpkiex_capi_cert_iter_count", kModCapi, version, iter, count);
  if (iter == nullptr || count == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  return trace.ret(countIter(version, iter, count));
}

void zrpkiex_capi_cert_iter_addref(int version, Zrpki_CapiCertIter* iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_iter_addref", kModCapi, version, iter);
  addrefIter(version, iter);
  trace.retVoid();
}

void zrpkiex_capi_cert_iter_release(int version, Zrpki_CapiCertIter* iter) {
  zrpki::Trace trace("zrpkiex_capi_cert_iter_release", kModCapi, version, iter);
  releaseIter(version, iter);
  trace.retVoid();
}

int zrpkiex_capi_store_cert_count(int version, Zrpki_CapiStore* store, unsigned int* count) {
  zrpki::Trace trace("zrpkiex_capi_store_cert_count", kModCapi, version, store, count);
  if (store == nullptr || count == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  Zrpki_CapiCertIter* iter = nullptr;
  if (createIter(version, store, false, &iter, kFindAny, {}) != 0) return trace.ret(-1);
  const int result = countIter(version, iter, count);
  releaseIter(version, iter);
  return trace.ret(result);
}

int zrpkiex_capi_crl_iter_create(int version, Zrpki_CapiStore* store, Zrpki_CapiCrlIter** iter) {
  zrpki::Trace trace("zrpkiex_capi_crl_iter_create", kModCapi, version, store, iter);
  return trace.ret(createIter(version, store, false, iter, kFindAny, {}));
}

int zrpkiex_capi_crl_iter_next(int version, Zrpki_CapiCrlIter* iter, Zrpki_Crl** crl) {
  zrpki::Trace trace("zrpkiex_capi_crl_iter_next", kModCapi, version, iter, crl);
  if (iter == nullptr || crl == nullptr) return trace.ret(invalidParameter(version));
  if (CAPI_NOT_LOADED(version)) return trace.ret(-1);
  *crl = nullptr;
  const int result = step(version, iter);
  if (result != 1) return trace.ret(result);
  if (crlFromDer(version, iter->current->der, crl) != 0) {
    *crl = nullptr;
    CAPI_PUSH(version, code(kTraverse), "failed to traverse CAPI CRL store");
    return trace.ret(-1);
  }
  return trace.ret(1);
}

void zrpkiex_capi_crl_iter_addref(int version, Zrpki_CapiCrlIter* iter) {
  zrpki::Trace trace("zrpkiex_capi_crl_iter_addref", kModCapi, version, iter);
  addrefIter(version, iter);
  trace.retVoid();
}

void zrpkiex_capi_crl_iter_release(int version, Zrpki_CapiCrlIter* iter) {
  zrpki::Trace trace("zrpkiex_capi_crl_iter_release", kModCapi, version, iter);
  releaseIter(version, iter);
  trace.retVoid();
}

}  // extern "C"
