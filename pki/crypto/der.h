// DER conversion of every object that has a DER form, parameterised by the
// type's OpenSSL decoder (d2i) or encoder (i2d), and the import of OpenSSL's
// pending errors onto the error stack. Errors name the module "zrpki_crypto".
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>

extern "C" {

// One object from `length` bytes: 0, or -1 with "reading DER data buffer".
int zrpki_der_buf_to_asn1(int version, d2i_of_void* d2i, const unsigned char* der, long length,
                          void** object);
// One object from a file: 0, or -1 (code 8 "opening source file: %s", or
// code 10 "reading DER data source" and "reading DER data from file: %s").
int zrpki_der_file_to_asn1(int version, d2i_of_void* d2i, const char* path, void** object);
// The DER length, or -1 when it is not positive.
int zrpki_asn1_der_size(int version, i2d_of_void* i2d, const void* object);
// Into the caller's buffer (large enough), or, when `*buffer` is null, into
// a new one of exactly the DER length from zrpki_mem_alloc. The length, or
// -1 (a buffer this call made is freed and `*buffer` reset).
int zrpki_asn1_to_der_buf(int version, i2d_of_void* i2d, const void* object,
                          unsigned char** buffer);
// The bytes written, or -1.
int zrpki_asn1_to_der_bio(int version, i2d_of_void* i2d, const void* object, BIO* bio);
int zrpki_asn1_to_der_file(int version, i2d_of_void* i2d, const void* object, const char* path);

// Moves every error pending in OpenSSL's queue onto the stack, oldest first
// (the given module, OpenSSL's file, line, code and reason text), then
// pushes the caller's own entry.
void zrpki_error_push_openssl(int version, const char* module, const char* file, int line, int code,
                              const char* message);

}  // extern "C"
