// Certificate extensions as interface objects (`Zrpki_Extension`): the
// operations every kind answers, creation by OID, the conversion of an
// OpenSSL X509_EXTENSION into a typed object, and arrays of extensions.
// The zrpkiex_ functions are declared in mvpki_interface.h.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "src/zrpki/frmwrk/object.h"

extern "C" {

struct Zrpki_Extension;
struct Zrpki_ExtensionOps {
  intptr_t offset;                                                               // 0 for every kind
  Zrpki_ReleaseFn release;                                                       // 1
  Zrpki_QueryFn query;                                                           // 2
  int (*get_oid)(int version, Zrpki_Extension* ext, char** oid);                 // 3: size with NUL
  int (*set_critical)(int version, Zrpki_Extension* ext, int critical);          // 4
  int (*get_critical)(int version, Zrpki_Extension* ext, int* critical);         // 5
  int (*get_x509_ext)(int version, Zrpki_Extension* ext, X509_EXTENSION** out);  // 6: a copy
  int (*set_x509_ext)(int version, X509_EXTENSION* in, Zrpki_Extension* ext);    // 7
  int (*get_nid)(int version, Zrpki_Extension* ext);                             // 8
};
struct Zrpki_Extension {
  const Zrpki_ExtensionOps* ops;
};

// The count, then an OpenSSL stack of extension objects (one reference
// each, in the order added).
struct Zrpki_ExtArray {
  int64_t references;
  OPENSSL_STACK* items;
};

// Slot 1 with version -1: the element release of arrays.
void zrpkiex_ext_release_no_ver(Zrpki_Extension* ext);
// Slot 6: a copy of the object's OpenSSL extension, brought up to date.
int zrpki_ext_get_x509_ext(int version, Zrpki_Extension* ext, X509_EXTENSION** out);
// A typed object holding a copy of `in`: 0, or -1 with null.
int zrpki_ext_from_x509_ext(int version, X509_EXTENSION* in, Zrpki_Extension** ext);
// A new stack (the caller's) of copies of the elements' OpenSSL extensions.
int zrpki_extarray_to_x509_exts(int version, Zrpki_ExtArray* array,
                                STACK_OF(X509_EXTENSION) * *out);

// The key usage kind (2.5.29.15).
int zrpki_create_ku_ext(int version, Zrpki_Extension** ext);
// The CRL distribution points kind (2.5.29.31).
int zrpki_create_crldp_ext(int version, Zrpki_Extension** ext);
STACK_OF(CONF_VALUE) * zrpki_crldp_to_entries(CRL_DIST_POINTS* points);

// General names shared by the alternative names and the authority
// information access kinds. Appends a name of `kind` holding an IA5String
// copy of `text`: 0, or -1 with an entry (the list unchanged).
int zrpki_gennames_add_ia5(int version, GENERAL_NAMES* names, const char* text, int kind);
// A copy of the text of the first name of `kind`: its length, or -1.
int zrpki_gennames_get_ia5(int version, GENERAL_NAMES* names, int kind, char** text);
// The DNS name (RFC 1034 labels) and e-mail address checks: 0 or -1.
int zrpki_check_dns_name(const char* text);
int zrpki_check_email(const char* text);
// Frees a general name (an element release of OpenSSL stacks).
void zrpki_general_name_free(void* name);

}  // extern "C"

namespace zrpki {

// An OpenSSL extension of `nid` with an empty value; null when it cannot be
// made.
X509_EXTENSION* emptyExtension(int nid, bool critical);
// Makes `length` bytes of `der` the value of `extension` and hands out a
// copy of it: 0, or -1 with an entry.
int installValue(int version, X509_EXTENSION* extension, const unsigned char* der, int length,
                 X509_EXTENSION** out);
// A new copy of a fixed OID text for get_oid: its size with the NUL, or -1.
int fixedOid(int version, const char* oid, char** out);

}  // namespace zrpki
