// Certificate templates (`Zrpki_CertInfo`): the to-be-signed fields of an
// X.509 certificate that a caller fills step by step, and the creation of a
// signed certificate from a template (self-signed or under an issuer). The
// zrpkiex_ functions are declared in mvpki_interface.h.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

// A template: the count, then the fields it holds (each null until set,
// the extensions until the first addition). OpenSSL 3 keeps X509_CINF
// opaque, so the fields are kept here and a certificate is built from
// them with X509's setters.
struct Zrpki_CertInfo {
  int64_t references;
  int32_t version;  // the value stored: 0 v1, 1 v2, 2 v3
  ASN1_INTEGER* serial;
  X509_NAME* subject;
  X509_PUBKEY* pubkey;  // the public half only
  ASN1_TIME* not_before;
  ASN1_TIME* not_after;
  OPENSSL_STACK* extensions;  // of X509_EXTENSION, in the order added
};

// The template's subject public key as a new key object (RSA or DSA): 0, or
// -1 with an entry and null.
int zrpki_certinfo_get_pubkey(int version, Zrpki_CertInfo* info, Zrpki_Key** key);

}  // extern "C"
