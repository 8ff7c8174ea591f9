// The PKCS#10 module ("zrpki_pkcs10", module number 8): certification
// requests over OpenSSL's X509_REQ. The zrpkiex_ functions of the interface
// are declared in mvpki_interface.h.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

struct Zrpki_Pkcs10 {
  int64_t references;
  X509_REQ* request;
};

// A new request object holding a copy of `request`: 0, or -1 with null.
int zrpki_p10_from_x509_req(int version, X509_REQ* request, Zrpki_Pkcs10** p10);
// A new copy of the held X509_REQ (the caller frees it): 0, or -1 without
// an error entry.
int zrpki_p10_to_x509_req(int version, Zrpki_Pkcs10* p10, X509_REQ** request);

}  // extern "C"

namespace zrpki {

inline constexpr char kModPkcs10[] = "zrpki_pkcs10";
inline constexpr int32_t kP10PublicKey = 0x80005;
inline constexpr int32_t kP10Signature = 0x80006;
inline constexpr int32_t kP10Challenge = 0x80008;

}  // namespace zrpki
