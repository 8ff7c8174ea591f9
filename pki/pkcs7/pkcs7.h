// The PKCS#7 module ("zrpki_pkcs7", module number 7): messages over
// OpenSSL's PKCS7, certificates-only containers made from and read into
// certificate databases, and data and signed-data messages over bytes. The
// zrpkiex_ functions of the interface are declared in mvpki_interface.h.
#pragma once

#include <openssl/pkcs7.h>

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

struct Zrpki_Pkcs7 {
  int64_t references;
  PKCS7* message;
};

// A new object holding a copy of `message`: 0, or -1 with null.
int zrpki_p7_from_pkcs7(int version, PKCS7* message, Zrpki_Pkcs7** p7);
// A new copy of the held message: 0, or -1 without an entry.
int zrpki_p7_to_pkcs7(int version, Zrpki_Pkcs7* p7, PKCS7** message);
// A data message holding a copy of the bytes: 0, or -1 with null.
int zrpki_p7_create_data(int version, Zrpki_Pkcs7** p7, const unsigned char* data, int length);
// A signed-data message embedding the bytes, signed by `key` as `signer`
// (included), without authenticated attributes: 0, or -1 with null.
int zrpki_p7_create_signed(int version, Zrpki_Pkcs7** p7, const unsigned char* data, int length,
                           Zrpki_Key* key, Zrpki_Cert* signer);
// 1 for signed-data, else 0.
int zrpki_p7_is_signed(Zrpki_Pkcs7* p7);
// The signed-data message's certificates become those of `certificates`
// (the same pointers, whose references pass to the message).
int zrpki_p7_signed_set_certs(int version, Zrpki_Pkcs7* p7, STACK_OF(X509) * certificates);
// The message's own lists (may be null).
int zrpki_p7_signed_get_certs(int version, Zrpki_Pkcs7* p7, STACK_OF(X509) * *certificates);
int zrpki_p7_signed_get_crls(int version, Zrpki_Pkcs7* p7, STACK_OF(X509_CRL) * *crls);
// A new copy of the content bytes (of signed data after its signatures are
// checked): the length, or -1.
int zrpki_p7_get_content(int version, Zrpki_Pkcs7* p7, unsigned char** data);
int zrpki_p7_data_get_content(int version, Zrpki_Pkcs7* p7, unsigned char** data);
int zrpki_p7_signed_get_content(int version, Zrpki_Pkcs7* p7, unsigned char** data);

}  // extern "C"

namespace zrpki {

inline constexpr char kModPkcs7[] = "zrpki_pkcs7";
inline constexpr int32_t kP7NotSigned = 0x70001;
inline constexpr int32_t kP7CertBag = 0x70003;

}  // namespace zrpki
