// The capi module's start and stop, its availability state and the
// conversions between the library's objects and the layer's DER.
#include <atomic>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/capi/capi.h"
#include "pki/cert/cert.h"

namespace zrpki::capi {
namespace {

using zrpki::kErrParameter;

// Changed only by the start and stop, which the library serialises; read
// by every operation.
int g_starts = 0;
std::atomic<bool> g_available{false};
std::atomic<bool> g_hidden{false};

}  // namespace

bool available() { return g_available.load(std::memory_order_acquire); }

void hideLayerForTest(bool hidden) { g_hidden = hidden; }

int disposition(int mode) {
  switch (mode) {
    case 1:
      return layer::kAddNew;
    case 2:
      return layer::kAddUseExisting;
    case 4:
      return layer::kAddReplaceExisting;
    case 16:
      return layer::kAddReplaceInherit;
    case 32:
      return layer::kAddNewer;
    case 64:
      return layer::kAddNewerInherit;
    default:
      return layer::kAddAlways;
  }
}

void push(int version, const char* file, int line, int32_t code, const char* message) {
  zrpkiex_error_push_msg(version, kModCapi, file, line, code, message);
}

void pushLayer(int version, const char* file, int line, int32_t code, const char* format) {
  zrpki::pushFormatted(version, kModCapi, file, line, code, format, layer::lastErrorText().c_str());
}

bool notLoaded(int version, const char* file, int line) {
  if (available()) return false;
  push(version, file, line, code(kNotLoaded), "CAPI Library not loaded.");
  return true;
}

int invalidParameter(int version) {
  CAPI_PUSH(version, kErrParameter, "Invalid parameter(s)");
  return -1;
}

bool storeReady(int version, Zrpki_CapiStore* store, const void* other) {
  if (store == nullptr || other == nullptr) {
    invalidParameter(version);
    return false;
  }
  if (certStoreOf(store) == nullptr) {
    CAPI_PUSH(version, code(kCertStore), "Certificate store is not open.");
    return false;
  }
  return !CAPI_NOT_LOADED(version);
}

std::string certDer(int version, Zrpki_Cert* cert) {
  X509* x509 = nullptr;
  if (cert == nullptr || zrpki_cert_get_x509(version, cert, &x509) != 0) return {};
  std::string out = layer::encodeCert(x509);
  mvopenssl_X509_free(x509);
  if (out.empty()) CAPI_PUSH(version, 0x40002, "failed to create CAPI certificate context");
  return out;
}

std::string crlDer(int version, Zrpki_Crl* crl) {
  unsigned char* der = nullptr;
  const int length = crl == nullptr ? -1 : zrpkiex_crl_to_der_buf(version, crl, &der);
  std::string out;
  if (length > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  zrpki_mem_free(version, der);
  if (crl != nullptr && out.empty())
    CAPI_PUSH(version, 0x50002, "failed to create CAPI crl context");
  return out;
}

int certFromDer(int version, const std::string& der, Zrpki_Cert** cert) {
  return zrpkiex_der_buf_to_cert(version, reinterpret_cast<const unsigned char*>(der.data()),
                                 static_cast<int>(der.size()), cert);
}

int crlFromDer(int version, const std::string& der, Zrpki_Crl** crl) {
  if (zrpkiex_der_buf_to_crl(version, reinterpret_cast<const unsigned char*>(der.data()),
                             static_cast<int>(der.size()), crl) == 0)
    return 0;
  CAPI_PUSH(version, 0x50003, "failed to convert CAPI crl context");
  return -1;
}

int addCertDer(int version, layer::Store* store, const std::string& der, int mode) {
  if (store->add(false, der, disposition(mode))) return 0;
  if (layer::lastError() == layer::kExists)
    CAPI_PUSH(version, code(kCertExists), "Certificate already exists.");
  else
    CAPI_PUSH_LAYER(version, code(kAddCert), "Failed to add certificate to the store: %s");
  return -1;
}

}  // namespace zrpki::capi

extern "C" {

int zrpki_libcapi_init(int version, int fips_mode, const char* lib_dir) {
  using namespace zrpki::capi;
  if (g_starts++ > 0) return 0;
  if (zrpki_libcert_init(version, fips_mode, lib_dir) != 0) {
    g_starts = 0;
    CAPI_PUSH(version, code(kInit), "unable to initialise zrpki_libcapi");
    return -1;
  }
  if (g_hidden) {
    zrpki::pushFormatted(version, kModCapi, __FILE_NAME__, __LINE__, code(kNotLoaded),
                         "Failed to load %s: %s", "the certificate store layer",
                         "not present in this build");
    return 0;
  }
  g_available = true;
  return 0;
}

int zrpki_libcapi_cleanup(int version) {
  using namespace zrpki::capi;
  if (g_starts <= 0) {
    g_starts = 0;
    return 0;
  }
  if (--g_starts > 0) return 0;
  zrpki_libcert_cleanup(version);
  g_available = false;
  return 0;
}

}  // extern "C"
