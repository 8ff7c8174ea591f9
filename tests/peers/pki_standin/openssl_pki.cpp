// A stand-in libmvpki.so on libcrypto, until the PKI library's own lands:
// it fills the lifecycle slots and the certificate, key, PEM and random
// functions the service manager's TLS layer calls, each a small function on
// OpenSSL, with the prototypes of mvpki_interface.h. It has no companions:
// their loaders succeed and do nothing.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mvpki_interface.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

struct Zrpki_Cert {
  X509* x509;
};
struct Zrpki_Key {
  EVP_PKEY* pkey;
};
struct Zrpki_KeyGen {
  int unused;
};
struct Zrpki_CertInfo {
  X509* x509;
};
struct Zrpki_Ext {
  std::string oid;
};
struct Zrpki_CertDB {
  std::vector<X509*> certs;
};

namespace {

constexpr char kSubjectAltName[] = "2.5.29.17";

int companionLoad(int, const char*, Zrpki_NameCallback) { return 0; }
void companionUnload(int) {}
int libInit(int) { return 0; }
int libInitEx(int, int, const char*) { return 0; }
int libCleanup(int) { return 0; }
int socketInit(int) { return 0; }
void socketTerm(int) {}

int randomData(int, unsigned char* buffer, int length) {
  return buffer != nullptr && length >= 0 && RAND_bytes(buffer, length) == 1 ? 0 : -1;
}

int createKeygen(int, Zrpki_KeyGen** gen) {
  if (gen == nullptr) return -1;
  *gen = new Zrpki_KeyGen{};
  return 0;
}
void keygenRelease(int, Zrpki_KeyGen* gen) { delete gen; }

int createRsaKeys(int, Zrpki_KeyGen* gen, int bits, unsigned long exponent, Zrpki_Key** pub,
                  Zrpki_Key** priv) {
  if (gen == nullptr || pub == nullptr || priv == nullptr) return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx != nullptr && e != nullptr && BN_set_word(e, exponent) == 1 &&
            EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return -1;
  EVP_PKEY_up_ref(pkey);
  *pub = new Zrpki_Key{pkey};
  *priv = new Zrpki_Key{pkey};
  return 0;
}

void keyRelease(int, Zrpki_Key* key) {
  if (key == nullptr) return;
  EVP_PKEY_free(key->pkey);
  delete key;
}

int createCertinfo(int, int certVersion, Zrpki_CertInfo** info) {
  if (info == nullptr) return -1;
  X509* x = X509_new();
  if (x == nullptr || X509_set_version(x, certVersion) != 1) {
    X509_free(x);
    return -1;
  }
  *info = new Zrpki_CertInfo{x};
  return 0;
}
void certinfoRelease(int, Zrpki_CertInfo* info) {
  if (info == nullptr) return;
  X509_free(info->x509);
  delete info;
}

int createExt(int, const char* oid, Zrpki_Ext** ext) {
  if (oid == nullptr || ext == nullptr) return -1;
  *ext = new Zrpki_Ext{oid};
  return 0;
}
void extRelease(int, Zrpki_Ext* ext) { delete ext; }

int setSerial(int, Zrpki_CertInfo* info, const char* hex) {
  BIGNUM* bn = nullptr;
  if (info == nullptr || hex == nullptr || BN_hex2bn(&bn, hex) == 0) return -1;
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  int ok = serial != nullptr && X509_set_serialNumber(info->x509, serial) == 1;
  ASN1_INTEGER_free(serial);
  return ok ? 0 : -1;
}

// "K=V,K=V,...": the name's entries in that order.
int setSubject(int, Zrpki_CertInfo* info, const char* subject) {
  if (info == nullptr || subject == nullptr) return -1;
  X509_NAME* name = X509_NAME_new();
  std::string text = subject;
  std::size_t at = 0;
  bool ok = name != nullptr;
  while (ok && at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(at, comma - at);
    std::size_t eq = part.find('=');
    ok = eq != std::string::npos &&
         X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1),
                                    -1, -1, 0) == 1;
    at = comma + 1;
  }
  ok = ok && X509_set_subject_name(info->x509, name) == 1;
  X509_NAME_free(name);
  return ok ? 0 : -1;
}

int setPubkey(int, Zrpki_CertInfo* info, Zrpki_Key* key) {
  return info != nullptr && key != nullptr && X509_set_pubkey(info->x509, key->pkey) == 1 ? 0 : -1;
}

int setValidity(int, Zrpki_CertInfo* info, int days) {
  if (info == nullptr) return -1;
  bool ok = X509_gmtime_adj(X509_getm_notBefore(info->x509), 0) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(info->x509), days, 0, nullptr) != nullptr;
  return ok ? 0 : -1;
}

int addExtension(int, Zrpki_CertInfo* info, Zrpki_Ext* ext) {
  if (info == nullptr || ext == nullptr || ext->oid != kSubjectAltName) return -1;
  GENERAL_NAMES* names = GENERAL_NAMES_new();  // no names: an empty GeneralNames
  int ok = X509_add1_ext_i2d(info->x509, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  return ok == 1 ? 0 : -1;
}

int createCert(int, Zrpki_CertInfo* info, Zrpki_Cert* issuer, int digest, Zrpki_Key* signKey,
               int selfSigned, Zrpki_Cert** cert) {
  if (info == nullptr || signKey == nullptr || cert == nullptr || digest != 1) return -1;
  // The template itself becomes the certificate (an unsigned one cannot be
  // copied); both hold a reference.
  X509* x = info->x509;
  if (X509_up_ref(x) != 1) return -1;
  X509_NAME* issuerName = selfSigned != 0 || issuer == nullptr
                              ? X509_get_subject_name(x)
                              : X509_get_subject_name(issuer->x509);
  if (X509_set_issuer_name(x, issuerName) != 1 || X509_sign(x, signKey->pkey, EVP_sha1()) <= 0) {
    X509_free(x);
    return -1;
  }
  *cert = new Zrpki_Cert{x};
  return 0;
}

void certRelease(int, Zrpki_Cert* cert) {
  if (cert == nullptr) return;
  X509_free(cert->x509);
  delete cert;
}

int certToPemFile(int, Zrpki_Cert* cert, const char* path) {
  FILE* f = cert != nullptr && path != nullptr ? std::fopen(path, "w") : nullptr;
  if (f == nullptr) return -1;
  int ok = PEM_write_X509(f, cert->x509);
  return std::fclose(f) == 0 && ok == 1 ? 0 : -1;
}

int keyToPemFile(int, Zrpki_Key* key, const char* path, int cipher, const char* passphrase) {
  if (key == nullptr || path == nullptr || cipher != 0 || passphrase != nullptr) return -1;
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return -1;
  int ok = PEM_write_PrivateKey(f, key->pkey, nullptr, nullptr, 0, nullptr, nullptr);
  return std::fclose(f) == 0 && ok == 1 ? 0 : -1;
}

int pemFileToCert(int, const char* path, Zrpki_Cert** cert) {
  if (cert == nullptr) return -1;
  *cert = nullptr;
  FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (f == nullptr) return -1;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) return 1;
  *cert = new Zrpki_Cert{x};
  return 0;
}

int pemFileToKey(int, const char* path, const char* passphrase, Zrpki_Key** key) {
  if (key == nullptr) return -1;
  *key = nullptr;
  FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) return -1;
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(passphrase));
  std::fclose(f);
  if (pkey == nullptr) return -1;
  *key = new Zrpki_Key{pkey};
  return 0;
}

int createCertdb(int, Zrpki_CertDB** db) {
  if (db == nullptr) return -1;
  *db = new Zrpki_CertDB{};
  return 0;
}

int certdbAdd(int, Zrpki_CertDB* db, Zrpki_Cert* cert) {
  if (db == nullptr || cert == nullptr || X509_up_ref(cert->x509) != 1) return -1;
  db->certs.push_back(cert->x509);
  return 0;
}

void certdbRelease(int, Zrpki_CertDB* db) {
  if (db == nullptr) return;
  for (X509* x : db->certs) X509_free(x);
  delete db;
}

int pemFileToCertdb(int, const char* path, Zrpki_CertDB** db) {
  if (db == nullptr) return -1;
  FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (f == nullptr) return -1;
  *db = new Zrpki_CertDB{};
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) (*db)->certs.push_back(x);
  std::fclose(f);
  return 0;
}

template <typename Fn>
void fill(void** table, int slot, Fn fn) {
  table[slot] = reinterpret_cast<void*>(fn);
}

}  // namespace

EXPORT int mvpki_lib_get_interface(int version, void** table) {
  if (table == nullptr || version > MVPKI_API_VERSION) return -1;
#define SLOT(name, fn) fill(table, MVPKI_SLOT_##name, static_cast<mvpki_fn_##name>(fn))
  SLOT(zrpkiex_thread_unload_functions, companionUnload);
  SLOT(mvopenssl_crypto_unload_functions, companionUnload);
  SLOT(mvopenssl_ssl_unload_functions, companionUnload);
  SLOT(zrpkiex_lib_init, libInit);
  SLOT(zrpkiex_lib_init_ex, libInitEx);
  SLOT(zrpkiex_lib_cleanup, libCleanup);
  SLOT(zrpkiex_socket_init, socketInit);
  SLOT(zrpkiex_socket_term, socketTerm);
  SLOT(zrpkiex_random_data, randomData);
  SLOT(zrpkiex_create_keygen, createKeygen);
  SLOT(zrpkiex_keygen_release, keygenRelease);
  SLOT(zrpkiex_keygen_create_rsa_keys, createRsaKeys);
  SLOT(zrpkiex_key_release, keyRelease);
  SLOT(zrpkiex_create_certinfo, createCertinfo);
  SLOT(zrpkiex_certinfo_release, certinfoRelease);
  SLOT(zrpkiex_create_ext, createExt);
  SLOT(zrpkiex_ext_release, extRelease);
  SLOT(zrpkiex_certinfo_set_serial, setSerial);
  SLOT(zrpkiex_certinfo_set_subject, setSubject);
  SLOT(zrpkiex_certinfo_set_pubkey, setPubkey);
  SLOT(zrpkiex_certinfo_set_validity, setValidity);
  SLOT(zrpkiex_certinfo_add_extension, addExtension);
  SLOT(zrpkiex_create_crt_frm_crtinf, createCert);
  SLOT(zrpkiex_cert_release, certRelease);
  SLOT(zrpkiex_cert_to_pem_file, certToPemFile);
  SLOT(zrpkiex_key_to_pem_file, keyToPemFile);
  SLOT(zrpkiex_pem_file_to_cert, pemFileToCert);
  SLOT(zrpkiex_pem_file_to_key, pemFileToKey);
  SLOT(zrpkiex_create_certdb, createCertdb);
  SLOT(zrpkiex_certdb_add, certdbAdd);
  SLOT(zrpkiex_certdb_release, certdbRelease);
  SLOT(zrpkiex_pem_file_to_certdb, pemFileToCertdb);
  if (version >= mvpki_slot_gate(MVPKI_SLOT_zrpkiex_thread_load_functions_ext)) {
    SLOT(zrpkiex_thread_load_functions_ext, companionLoad);
    SLOT(mvopenssl_crypto_load_functions_ext, companionLoad);
    SLOT(mvopenssl_ssl_load_functions_ext, companionLoad);
  }
#undef SLOT
  return 0;
}
