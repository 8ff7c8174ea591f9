// Certificate extensions as interface objects (`Zrpki_Extension`): the
// operations every kind answers, creation by OID, the conversion of an
// OpenSSL X509_EXTENSION into a typed object, and arrays of extensions.
// The zrpkiex_ functions are declared in mvpki_interface.h.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "pki/cert/cert.h"
#include "pki/frmwrk/object.h"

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

// The key identifier kinds: the subject key identifier (2.5.29.14) and the
// authority key identifier (2.5.29.35), both never critical.
int zrpki_create_ski_ext(int version, Zrpki_Extension** ext);
int zrpki_create_aki_ext(int version, Zrpki_Extension** ext);
// The subject key identifier of `key` (public or private): the SHA-1 of its
// subjectPublicKey bits. 0, or -1 with an entry.
int zrpki_ski_ext_set_from_key(int version, Zrpki_Extension* ext, Zrpki_Key* key);
// The authority key identifier from the issuer's certificate; `options`:
// 1 its key identifier if it has one, 2 the key identifier required, 4 its
// issuer and serial number if to be had, 8 those required. 0, or -1.
int zrpki_aki_ext_set_from_issuer(int version, Zrpki_Extension* ext, Zrpki_Cert* issuer,
                                  int options);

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

// A kind whose object keeps one decoded OpenSSL value beside its extension
// (the key identifier kinds), with the value's codec and the kind's texts.
struct ValueKind {
  int nid;
  const char* oid;
  void* (*create)();
  void (*free)(void* value);
  int (*encode)(const void* value, unsigned char** der);
  void* (*decode)(const unsigned char** der, long length);
  const char* recordMessage;   // the object not allocated
  const char* valueMessage;    // the empty value not made
  const char* copyMessage;     // decoding: the copy or value not made
  const char* convertMessage;  // decoding: the bytes do not decode
};
struct ValueExt {
  const Zrpki_ExtensionOps* ops;
  int64_t references;
  X509_EXTENSION* extension;  // never critical
  void* value;
  const ValueKind* kind;
};
// A new object of `kind` with an empty value: 0, or -1 with null.
int createValueExt(int version, const ValueKind& kind, Zrpki_Extension** ext);
// The object behind `ext` when it is of `kind`; null with "NULL extension
// object" or "invalid parameter" (code 3).
ValueExt* valueExtOf(int version, Zrpki_Extension* ext, const ValueKind& kind);
// Replaces the object's value (the old one is freed).
void replaceValue(ValueExt* object, void* value);
// A new allocation (not NUL-terminated) of `length` bytes of `data` into
// `*out` and `*outLength`: 0, or -1 with "Allocating value".
int copyBytes(int version, const unsigned char* data, int length, unsigned char** out,
              int* outLength);

}  // namespace zrpki
