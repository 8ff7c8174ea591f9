// The CRL module ("zrpki_crl"): certificate revocation lists with their
// entries kept sorted by serial number, DER in and out and the conversion
// to and from OpenSSL's X509_CRL. The zrpkiex_ functions of the interface
// are declared in mvpki_interface.h.
//
// A CRL keeps the DER it was read from and writes exactly those bytes while
// its entries are unchanged, so its signature keeps verifying. Once an entry
// was removed it is rebuilt from its fields (times in the type RFC 5280 asks
// for their year) and still carries the stored signature.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

#include "mvpki_interface.h"
#include "pki/frmwrk/array.h"

extern "C" {

struct Zrpki_CrlEntry {
  X509_REVOKED* revoked;
  int64_t references;
};

struct Zrpki_Crl {
  int32_t version;   // as encoded: 0 version 1, 1 version 2
  char* issuerText;  // RFC 2253
  Zrpki_Time thisUpdate;
  Zrpki_Time nextUpdate;                  // zero when absent
  Zrpki_Array* entries;                   // sorted by serial, owning
  STACK_OF(X509_EXTENSION) * extensions;  // null when none
  unsigned char* digest;                  // of the tbsCertList, 64 bytes
  int32_t digestLength;
  int64_t references;
  X509_NAME* issuerName;
  // The encoding read, and where its parts lie in it: the inner signature
  // algorithm and the tail after the tbsCertList (outer algorithm and
  // signature). Null for a CRL made empty.
  unsigned char* der;
  int32_t derLength;
  int32_t innerAlgOffset, innerAlgLength;
  int32_t tailOffset, tailLength;
  ASN1_TIME* thisUpdateAsn1;  // the times as read (past 2038 too)
  ASN1_TIME* nextUpdateAsn1;
  unsigned char* signature;  // the signature value's bytes
  int32_t signatureLength;
  int32_t entriesRead;  // the number of entries the encoding holds
};

// An empty CRL (count 1, sorted entry array): 0, or -1 with null.
int zrpki_crl_new(int version, Zrpki_Crl** crl);
// A new CRL copied from `x509_crl` (which stays the caller's): 0, or -1
// with null.
int zrpki_crl_from_x509_crl(int version, X509_CRL* x509_crl, Zrpki_Crl** crl);
// A new X509_CRL of the CRL (freed by the caller): 0, or -1 with null.
int zrpki_crl_to_x509_crl(int version, Zrpki_Crl* crl, X509_CRL** x509_crl);
// 1 with a delta CRL indicator, 0 without, -1 for null.
int zrpki_crl_is_delta(int version, Zrpki_Crl* crl);

// The module's counted start and stop (the base and crypto modules).
int zrpki_libcrl_init(int version, int fips_mode, const char* lib_dir);
int zrpki_libcrl_cleanup(int version);

}  // extern "C"

namespace zrpki {
inline constexpr char kModCrl[] = "zrpki_crl";
}  // namespace zrpki
