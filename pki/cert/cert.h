// The certificate module ("zrpki_cert"): the certificate handle over one
// OpenSSL X509, its getters, distinguished-name objects and the conversions
// between LDAP DN texts and DER names. The zrpkiex_ functions of the
// interface are declared in mvpki_interface.h.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

// A certificate handle: the count, then the X509 of which it holds one
// reference. Several handles may share one X509.
struct Zrpki_Cert {
  int64_t references;
  X509* x509;
};

// One attribute of a name: a copy of its entry and the number of its RDN
// counted from the most specific (0). OpenSSL 3's entries are opaque and
// their copies lose the set number, so the component keeps its own.
struct Zrpki_DNComponent {
  X509_NAME_ENTRY* entry;
  int32_t set;
};

// A name's attributes in text order (most specific RDN first).
struct Zrpki_DN {
  Zrpki_DNComponent** components;
  int32_t count;
};

// Text forms of names and values and the string encodings of built names.
enum : int {
  ZRPKI_DN_STR_ESCAPED = 0x01,
  ZRPKI_DN_STR_RFC2253 = 0x10,
  ZRPKI_DN_STR_8BIT = 0x20,
  ZRPKI_DN_STR_UTF8 = 0x30,
  ZRPKI_DN_ENC_8BIT = 0x100,
  ZRPKI_DN_ENC_UTF8 = 0x200,
};

// A new handle (count 1) with its own reference of `x509`; the caller keeps
// its own. 0, or -1 with "out of memory" and null.
int zrpki_cert_from_x509(int version, X509* x509, Zrpki_Cert** cert);
// The handle's X509 with one more reference (the receiver frees it).
int zrpki_cert_get_x509(int version, Zrpki_Cert* cert, X509** x509);
// One text of the certificate against `text`, byte by byte: 0 with -1, 0 or
// 1 in `*comparison` (the certificate's text smaller, equal, larger), or -1
// when the certificate's text cannot be had.
int zrpki_cert_cmp_serial(int version, Zrpki_Cert* cert, const char* text, int* comparison);
int zrpki_cert_cmp_subject(int version, Zrpki_Cert* cert, const char* text, int* comparison);
int zrpki_cert_cmp_issuer(int version, Zrpki_Cert* cert, const char* text, int* comparison);
int zrpki_cert_cmp_thumbprint(int version, Zrpki_Cert* cert, const char* text, int* comparison);
int zrpki_cert_cmp_fingerprint(int version, Zrpki_Cert* cert, const char* text, int* comparison);
// The module's start and stop: one more (one less) start of the crypto
// module.
int zrpki_libcert_init(int version, int fips_mode, const char* lib_dir);
int zrpki_libcert_cleanup(int version);

// Names as RFC 2253 texts and back (the utilities' printer and parser).
int zrpki_cert_name_to_str(int version, const X509_NAME* name, char** text);
int zrpki_cert_str_to_name(int version, const char* text, X509_NAME** name);
// One attribute of an LDAP DN text with an explicit input form and
// encoding: 1 when '+' follows (same RDN), 0 for ',' or ';', 2 at the end,
// -1 on failure. The type and value are new texts.
int zrpki_ldapdn_parse_attribute(int version, const char** cursor, int remaining, int flags,
                                 char** type, char** value, int* value_length, int* printable);
// A new name from an LDAP DN text: values PrintableString when printable,
// IA5String for e-mail addresses, else T61String (ZRPKI_DN_ENC_8BIT) or
// UTF8String. 0, or -1 with null.
int zrpki_ldapdn_to_x509_name_enc(int version, const char* text, int flags, X509_NAME** name);

// A new name object of `name`'s entries: 0, or -1.
int zrpki_dn_from_x509_name(int version, const X509_NAME* name, Zrpki_DN** dn);
// The whole name in `format` (no check of the form): its length, or -1.
int zrpki_dn_format(int version, Zrpki_DN* dn, int format, char** text);

}  // extern "C"

namespace zrpki {

// The certificate module's own codes (module 4).
inline constexpr int32_t kCertNotFound = 0x40008;

}  // namespace zrpki
