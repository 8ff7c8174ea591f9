// A stand-in libmvpki.so on libcrypto and libssl, until the PKI library's
// own lands: it fills the lifecycle slots and the certificate, key, PEM,
// random, policy, trust and secure-socket functions the service manager's
// TLS layer calls, each a small function on OpenSSL, with the prototypes of
// mvpki_interface.h. It has no companions: their loaders succeed and do
// nothing. A policy's SSL_CTX is built on its first registration; protocol
// selector 5 is TLS 1.2 or later.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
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
struct Zrpki_Extension {
  std::string oid;
};
struct Zrpki_CertDB {
  std::vector<X509*> certs;
};
struct Zrpki_Trust {
  X509_STORE* store;
};
struct Zrpki_Security {
  int protocol = 1;
  int peerAuth = 4;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;
  X509_STORE* trust = nullptr;
  SSL_CTX* ctx = nullptr;
};

namespace {

constexpr char kSubjectAltName[] = "2.5.29.17";

int companionLoad(int, const char*, Zrpki_NameCallback) { return 0; }
void companionUnload(int) {}
int libInit(int) { return 0; }
int libInitEx(int, int, const char*) { return 0; }
int libCleanup(int) { return 0; }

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

int createExt(int, const char* oid, Zrpki_Extension** ext) {
  if (oid == nullptr || ext == nullptr) return -1;
  *ext = new Zrpki_Extension{oid};
  return 0;
}
void extRelease(int, Zrpki_Extension* ext) { delete ext; }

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

int addExtension(int, Zrpki_CertInfo* info, Zrpki_Extension* ext) {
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

// --- policies and trust ---

int createSecurity(int, Zrpki_Security** policy) {
  if (policy == nullptr) return -1;
  *policy = new Zrpki_Security{};
  return 0;
}

void securityRelease(int, Zrpki_Security* p) {
  if (p == nullptr) return;
  X509_free(p->cert);
  EVP_PKEY_free(p->key);
  for (X509* x : p->chain) X509_free(x);
  X509_STORE_free(p->trust);
  SSL_CTX_free(p->ctx);
  delete p;
}

bool settable(Zrpki_Security* p) { return p != nullptr && p->ctx == nullptr; }

int setProtocol(int, Zrpki_Security* p, int selector) {
  if (!settable(p) || selector < 1 || selector > 5) return -1;
  p->protocol = selector;
  return 0;
}
int setPeerAuth(int, Zrpki_Security* p, int mode) {
  if (!settable(p) || mode < 1 || mode > 5) return -1;
  p->peerAuth = mode;
  return 0;
}
int setIdentCert(int, Zrpki_Security* p, Zrpki_Cert* cert) {
  if (!settable(p) || cert == nullptr) return -1;
  X509_up_ref(cert->x509);
  X509_free(p->cert);
  p->cert = cert->x509;
  return 0;
}
int setIdentKey(int, Zrpki_Security* p, Zrpki_Key* key) {
  if (!settable(p) || key == nullptr) return -1;
  EVP_PKEY_up_ref(key->pkey);
  EVP_PKEY_free(p->key);
  p->key = key->pkey;
  return 0;
}
int setChain(int, Zrpki_Security* p, Zrpki_CertDB* db) {
  if (!settable(p) || db == nullptr) return -1;
  for (X509* x : db->certs) {
    X509_up_ref(x);
    p->chain.push_back(x);
  }
  return 0;
}
int setTrustPol(int, Zrpki_Security* p, Zrpki_Trust* trust) {
  if (!settable(p) || trust == nullptr) return -1;
  X509_STORE_up_ref(trust->store);
  X509_STORE_free(p->trust);
  p->trust = trust->store;
  return 0;
}

int createTrust(int, Zrpki_Trust** trust) {
  if (trust == nullptr) return -1;
  *trust = new Zrpki_Trust{X509_STORE_new()};
  return 0;
}
void trustRelease(int, Zrpki_Trust* trust) {
  if (trust == nullptr) return;
  X509_STORE_free(trust->store);
  delete trust;
}
int setTrustedDb(int, Zrpki_Trust* trust, Zrpki_CertDB* db) {
  if (trust == nullptr || db == nullptr) return -1;
  for (X509* x : db->certs) X509_STORE_add_cert(trust->store, x);
  return 0;
}

// --- secure sockets ---

constexpr int kRegistered = 0x110000;
constexpr int kNotRegistered = 0x110001;
constexpr int kWantRead = 0x110002;
constexpr int kWantWrite = 0x110003;
constexpr int kClosed = 0x110005;
constexpr int kHandshakeFailed = 0x11000B;
constexpr int kReadFailed = 0x11000C;
constexpr int kWriteFailed = 0x11000D;

struct Session {
  SSL* ssl;
  int error;
};
std::map<uint64_t, Session> g_sessions;

int socketInit(int) { return 0; }
void socketTerm(int) {}

SSL_CTX* buildContext(Zrpki_Security* p, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // As the library: a write on a non-blocking socket takes what fits.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_AUTO_RETRY);
  if (p->protocol == 5) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (p->cert != nullptr) SSL_CTX_use_certificate(ctx, p->cert);
  if (p->key != nullptr) SSL_CTX_use_PrivateKey(ctx, p->key);
  for (X509* x : p->chain) SSL_CTX_add1_chain_cert(ctx, x);
  if (p->trust != nullptr) SSL_CTX_set1_cert_store(ctx, p->trust);
  int verify = SSL_VERIFY_NONE;
  if (p->peerAuth >= 2) verify = SSL_VERIFY_PEER;
  if (p->peerAuth == 3 || p->peerAuth == 5) verify |= SSL_VERIFY_CLIENT_ONCE;
  if (p->peerAuth >= 4) verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, verify, nullptr);
  return ctx;
}

int ssockRegister(int, uint64_t sock, Zrpki_Security* policy, int server) {
  if (policy == nullptr || g_sessions.count(sock) != 0) return -1;
  if (policy->ctx == nullptr) policy->ctx = buildContext(policy, server != 0);
  SSL* ssl = policy->ctx != nullptr ? SSL_new(policy->ctx) : nullptr;
  if (ssl == nullptr || SSL_set_fd(ssl, static_cast<int>(sock)) != 1) {
    SSL_free(ssl);
    return -1;
  }
  if (server != 0) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  g_sessions[sock] = {ssl, kRegistered};
  return 0;
}

Session* sessionOf(uint64_t sock) {
  auto it = g_sessions.find(sock);
  return it == g_sessions.end() ? nullptr : &it->second;
}

long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The library's way: within the time-out the handshake waits for the
// socket; when the time is up it returns 0 with the way to wait as the
// session's code (a time-out of 0 is one step of a non-blocking caller).
int ssockHandshake(int, uint64_t sock, const Zrpki_Time* timeout) {
  Session* s = sessionOf(sock);
  if (s == nullptr) return -1;
  long long deadline =
      timeout != nullptr ? nowMs() + timeout->sec * 1000LL + timeout->usec / 1000 : -1;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(s->ssl);
    if (r == 1) return 1;
    int why = SSL_get_error(s->ssl, r);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) break;
    s->error = why == SSL_ERROR_WANT_READ ? kWantRead : kWantWrite;
    long long left = deadline < 0 ? -1 : deadline - nowMs();
    if (deadline >= 0 && left <= 0) return 0;
    pollfd p{static_cast<int>(sock),
             static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready == 0) return 0;
    if (ready < 0) break;
  }
  s->error = kHandshakeFailed;
  return -1;
}

// The code of a read or write that did not move bytes.
void noteFailure(Session* s, int result, int failed) {
  int why = SSL_get_error(s->ssl, result);
  s->error = why == SSL_ERROR_WANT_READ     ? kWantRead
             : why == SSL_ERROR_WANT_WRITE  ? kWantWrite
             : why == SSL_ERROR_ZERO_RETURN ? kClosed
                                            : failed;
}

int ssockGetPeerCert(int, uint64_t sock, Zrpki_Cert** cert) {
  if (cert == nullptr) return -1;
  *cert = nullptr;
  Session* s = sessionOf(sock);
  X509* x = s != nullptr ? SSL_get1_peer_certificate(s->ssl) : nullptr;
  if (x == nullptr) return -1;
  *cert = new Zrpki_Cert{x};
  return 0;
}

int64_t ssockRead(int, uint64_t sock, void* buffer, size_t size) {
  Session* s = sessionOf(sock);
  if (s == nullptr) return -1;
  size_t n = 0;
  int r = SSL_read_ex(s->ssl, buffer, size, &n);
  if (r == 1) return static_cast<int64_t>(n);
  noteFailure(s, r, kReadFailed);
  return s->error == kClosed ? 0 : -1;
}

int64_t ssockWrite(int, uint64_t sock, const void* data, size_t length) {
  Session* s = sessionOf(sock);
  if (s == nullptr) return -1;
  size_t n = 0;
  int r = SSL_write_ex(s->ssl, data, length, &n);
  if (r == 1) return static_cast<int64_t>(n);
  noteFailure(s, r, kWriteFailed);
  return -1;
}

int ssockShutdown(int, uint64_t sock, const Zrpki_Time*) {
  auto it = g_sessions.find(sock);
  if (it == g_sessions.end()) return -1;
  // One close-notify; the peer's answer is not awaited.
  SSL_shutdown(it->second.ssl);
  SSL_free(it->second.ssl);
  g_sessions.erase(it);
  return 0;
}

// 1 wait to read, 2 to write, 0 nothing to wait for (a failure).
int ssockWaitCond(int, uint64_t sock) {
  Session* s = sessionOf(sock);
  if (s == nullptr) return 3;
  return s->error == kWantRead ? 1 : s->error == kWantWrite ? 2 : 0;
}

int ssockError(int, uint64_t sock) {
  Session* s = sessionOf(sock);
  return s != nullptr ? s->error : kNotRegistered;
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
  SLOT(zrpkiex_create_security, createSecurity);
  SLOT(zrpkiex_security_release, securityRelease);
  SLOT(zrpkiex_security_set_protocol, setProtocol);
  SLOT(zrpkiex_security_set_peer_auth, setPeerAuth);
  SLOT(zrpkiex_security_set_ident_cert, setIdentCert);
  SLOT(zrpkiex_security_set_ident_key, setIdentKey);
  SLOT(zrpkiex_security_set_idnt_chain, setChain);
  SLOT(zrpkiex_security_set_trust_pol, setTrustPol);
  SLOT(zrpkiex_create_trust, createTrust);
  SLOT(zrpkiex_trust_release, trustRelease);
  SLOT(zrpkiex_trust_set_trusted_db, setTrustedDb);
  SLOT(zrpkiex_ssock_register, ssockRegister);
  SLOT(zrpkiex_ssock_handshake, ssockHandshake);
  SLOT(zrpkiex_ssock_get_peer_cert, ssockGetPeerCert);
  SLOT(zrpkiex_ssock_read, ssockRead);
  SLOT(zrpkiex_ssock_write, ssockWrite);
  SLOT(zrpkiex_ssock_shutdown, ssockShutdown);
  SLOT(zrpkiex_ssock_error, ssockError);
  SLOT(zrpkiex_ssock_wait_cond, ssockWaitCond);
  if (version >= mvpki_slot_gate(MVPKI_SLOT_zrpkiex_thread_load_functions_ext)) {
    SLOT(zrpkiex_thread_load_functions_ext, companionLoad);
    SLOT(mvopenssl_crypto_load_functions_ext, companionLoad);
    SLOT(mvopenssl_ssl_load_functions_ext, companionLoad);
  }
#undef SLOT
  return 0;
}
