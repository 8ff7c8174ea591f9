// The certificates on a PKCS#11 token as a certificate database: read once
// from the token's certificate objects when the database is made, kept per
// token (a second call hands out the same database), and written through:
// adding stores a certificate object (with the label and ID of its private
// key when the token holds that key), removing and clearing destroy them.
// Lookups run on the in-memory copy, as in the library's own database.
#include <openssl/x509.h>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/certdb/certdb.h"
#include "pki/frmwrk/array.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kCryptoFailed;
using zrpki::kErrParameter;
using zrpki::kModPkcs11;

extern "C" {

struct Zrpki_P11CertDB {
  const Zrpki_CertDBOps* ops;  // the only interface
  int64_t refs;
  Zrpki_P11Token* token;  // one reference
  Zrpki_Array* items;     // one reference on each certificate
  int32_t readOnly;
};

}  // extern "C"

namespace {

constexpr const char* kCertDbNoSession = "failed to get PKCS#11 session";

Zrpki_P11CertDB* tokenDbOf(void* iface) {
  return static_cast<Zrpki_P11CertDB*>(zrpki::objectOf(iface));
}
Zrpki_Array* tokenItemsOf(void* iface) { return tokenDbOf(iface)->items; }

bool badParameter(int version, const void* a, const void* b) {
  if (a != nullptr && b != nullptr) return false;
  ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "bad parameter");
  return true;
}

Zrpki_P11Session* tokenSession(int version, Zrpki_P11Token* token) {
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
  if (session == nullptr) ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, kCertDbNoSession);
  return session;
}

// The last release clears the token's field under the token's information
// lock, so that a concurrent get_certdb never hands out a database whose
// count reached 0.
void tokenDbRelease(int version, void* iface) {
  Zrpki_P11CertDB* db = tokenDbOf(iface);
  Zrpki_P11Token* token = db->token;
  const bool locked = zrpki::p11Lock(version, &token->infoLock);
  if (!zrpki::dropReference(db)) {
    if (locked) zrpki::p11Unlock(version, &token->infoLock);
    return;
  }
  if (token->certDb == db) token->certDb = nullptr;
  if (locked) zrpki::p11Unlock(version, &token->infoLock);
  zrpkiex_p11_token_release(version, token);
  zrpki::releaseInterface(version, db->items);
  zrpki_mem_free(version, db);
}

void* tokenDbQuery(int version, void* iface, Zrpki_IID iid);

// An operation passed on to the collection unchanged.
template <auto Member, typename... Args>
int toItems(int version, Zrpki_CertDB* db, Args... args) {
  Zrpki_Array* items = tokenItemsOf(db);
  return (items->ops->*Member)(version, items, args...);
}

int tokenDbFind(int version, Zrpki_CertDB* db, Zrpki_Cert* key, Zrpki_Cert** cert) {
  return toItems<&Zrpki_ArrayOps::find>(version, db, static_cast<void*>(key),
                                        reinterpret_cast<void**>(cert));
}

int tokenDbIterator(int version, Zrpki_CertDB* db, Zrpki_Iterator** iterator) {
  return zrpki_array_iter_create(version, tokenItemsOf(db), 0, -1, iterator);
}

// The certificate's DER in a new buffer: its length, or a value below 1.
int certDer(int version, Zrpki_Cert* cert, unsigned char** der) {
  *der = nullptr;
  return zrpkiex_cert_to_der_buf(version, cert, der);
}

// The label and ID of the certificate's RSA private key on the token, each
// left empty when it cannot be read.
void keyNaming(int version, Zrpki_P11Session* session, Zrpki_Cert* cert, unsigned char** label,
               CK_ULONG* labelLength, unsigned char** id, CK_ULONG* idLength) {
  CK_OBJECT_HANDLE key = 0;
  if (zrpki_p11_find_rsa_priv_key_of_cert(version, session, cert, &key) != 0) return;
  if (zrpki_p11_attr_read(version, session, key, CKA_LABEL, label, labelLength) != CKR_OK) {
    *labelLength = 0;
  }
  if (zrpki_p11_attr_read(version, session, key, CKA_ID, id, idLength) != CKR_OK) *idLength = 0;
}

// Stores the certificate on the token, then adds it to the collection.
int tokenDbAdd(int version, Zrpki_CertDB* db, Zrpki_Cert* cert) {
  if (badParameter(version, db, cert)) return -1;
  Zrpki_P11CertDB* self = tokenDbOf(db);
  Zrpki_P11Session* session = tokenSession(version, self->token);
  if (session == nullptr) return -1;
  X509* x509 = nullptr;
  zrpki_cert_get_x509(version, cert, &x509);
  unsigned char* label = nullptr;
  unsigned char* id = nullptr;
  CK_ULONG labelLength = 0;
  CK_ULONG idLength = 0;
  keyNaming(version, session, cert, &label, &labelLength, &id, &idLength);
  unsigned char* der = nullptr;
  const int derLength = certDer(version, cert, &der);
  const X509_NAME* name = x509 != nullptr ? mvopenssl_X509_get_subject_name(x509) : nullptr;
  const int subjectLength = name != nullptr ? mvopenssl_i2d_X509_NAME(name, nullptr) : 0;
  auto* subject = subjectLength > 0
                      ? static_cast<unsigned char*>(zrpki_mem_alloc(version, subjectLength))
                      : nullptr;
  int result = -1;
  if (derLength > 0 && subject != nullptr) {
    unsigned char* cursor = subject;
    mvopenssl_i2d_X509_NAME(name, &cursor);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    zrpki::P11Template<7> entries;
    entries.add(CKA_CLASS, &certClass, sizeof certClass);
    entries.add(CKA_CERTIFICATE_TYPE, &certType, sizeof certType);
    entries.add(CKA_TOKEN, &zrpki::kP11True, 1);
    entries.add(CKA_SUBJECT, subject, static_cast<CK_ULONG>(subjectLength));
    entries.add(CKA_VALUE, der, static_cast<CK_ULONG>(derLength));
    if (labelLength != 0) entries.add(CKA_LABEL, label, labelLength);
    if (idLength != 0) entries.add(CKA_ID, id, idLength);
    CK_OBJECT_HANDLE object = 0;
    if (zrpki::p11CreateObject(version, session, entries.entries, entries.size(), &object,
                               __FILE_NAME__, __LINE__)) {
      Zrpki_Array* items = self->items;
      result = items->ops->add(version, items, cert);
    }
  }
  zrpki_mem_free(version, subject);
  zrpki_mem_free(version, der);
  zrpki_mem_free(version, label);
  zrpki_mem_free(version, id);
  mvopenssl_X509_free(x509);
  zrpki_p11_session_release(version, session);
  return result;
}

int tokenDbAddAll(int version, Zrpki_CertDB* db, Zrpki_Iterator* iterator) {
  Zrpki_Cert* cert = nullptr;
  int next = 0;
  while ((next = zrpkiex_cert_iter_next(version, iterator, &cert)) == 1) {
    const int added = db->ops->add(version, db, cert);
    zrpkiex_cert_release(version, cert);
    if (added != 0) return added;
  }
  return next == 0 ? 0 : -1;
}

// Takes the certificate out of the collection, then destroys its object on
// the token: 1 with the collection's reference handed out (also when the
// object stays on the token, which gives -1), -1 when it is not held.
int tokenDbRemove(int version, Zrpki_CertDB* db, Zrpki_Cert* key, Zrpki_Cert** cert) {
  *cert = nullptr;
  Zrpki_P11CertDB* self = tokenDbOf(db);
  void* removed = nullptr;
  if (self->items->ops->remove(version, self->items, key, &removed) != 1) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
               "failed to remove cert from PKCS#11 certdb array");
    return -1;
  }
  *cert = static_cast<Zrpki_Cert*>(removed);
  Zrpki_P11Session* session = tokenSession(version, self->token);
  if (session == nullptr) return -1;
  CK_OBJECT_HANDLE object = 0;
  bool ok = zrpki_p11_find_cert_object(version, session, key, &object) == 0;
  if (!ok) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "failed to find cert on PKCS#11 token");
  } else {
    ok = zrpki::p11Call(
        version, session->token->slot->lib, kCryptoFailed, "C_DestroyObject() failed with: %s",
        [&](CK_FUNCTION_LIST* f) { return f->C_DestroyObject(session->handle, object); });
  }
  zrpki_p11_session_release(version, session);
  return ok ? 1 : -1;
}

// Collects the iterator's certificates first (removing changes the
// collection an iterator may run over), then removes them in order; the
// first failure ends it.
int tokenDbRemoveAll(int version, Zrpki_CertDB* db, Zrpki_Iterator* iterator) {
  Zrpki_Cert** certs = nullptr;
  int count = 0;
  int room = 0;
  Zrpki_Cert* cert = nullptr;
  int result = 0;
  while (zrpkiex_cert_iter_next(version, iterator, &cert) == 1) {
    if (count == room) {
      auto* grown = static_cast<Zrpki_Cert**>(
          zrpki_mem_realloc(version, certs, sizeof(Zrpki_Cert*) * (room + 16)));
      if (grown == nullptr) {
        zrpkiex_cert_release(version, cert);
        result = -1;
        break;
      }
      certs = grown;
      room += 16;
    }
    certs[count++] = cert;
  }
  for (int i = 0; i < count; ++i) {
    if (result == 0) {
      Zrpki_Cert* removed = nullptr;
      if (db->ops->remove(version, db, certs[i], &removed) != 1) result = -1;
      zrpkiex_cert_release(version, removed);
    }
    zrpkiex_cert_release(version, certs[i]);
  }
  zrpki_mem_free(version, certs);
  return result;
}

int tokenDbClear(int version, Zrpki_CertDB* db) {
  Zrpki_Iterator* all = nullptr;
  if (tokenDbIterator(version, db, &all) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "failed to create PKCS#11 certdb iterator");
    return -1;
  }
  const int result = db->ops->remove_all(version, db, all);
  zrpki::releaseInterface(version, all);
  return result;
}

int tokenDbSetReadOnly(int, Zrpki_CertDB* db, int flag) {
  tokenDbOf(db)->readOnly = flag;
  return 0;
}

int tokenDbGetReadOnly(int, Zrpki_CertDB* db, int* flag) {
  *flag = tokenDbOf(db)->readOnly;
  return 0;
}

Zrpki_CertDBOps tokenDbOps() {
  Zrpki_CertDBOps ops{};
  ops.offset = 0;
  ops.release = tokenDbRelease;
  ops.query = tokenDbQuery;
  ops.find = tokenDbFind;
  ops.iterator = tokenDbIterator;
  ops.is_empty = toItems<&Zrpki_ArrayOps::is_empty>;
  ops.count = toItems<&Zrpki_ArrayOps::count>;
  ops.add = tokenDbAdd;
  ops.add_all = tokenDbAddAll;
  ops.remove = tokenDbRemove;
  ops.remove_all = tokenDbRemoveAll;
  ops.clear = tokenDbClear;
  ops.reserve = toItems<&Zrpki_ArrayOps::reserve, int>;
  zrpki_certdb_shared_finds(&ops);
  ops.set_read_only = tokenDbSetReadOnly;
  ops.get_read_only = tokenDbGetReadOnly;
  return ops;
}

const Zrpki_CertDBOps kTokenDbOps = tokenDbOps();

const zrpki::InterfaceEntry kTokenDbInterfaces[] = {{&zrpki_iid_CertDB, 0, &kTokenDbOps}};

void* tokenDbQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kTokenDbInterfaces);
}

// Frees a database that was never handed out (count 1), with the token's
// information lock held.
void discardTokenDb(int version, Zrpki_P11CertDB* db) {
  if (db->token->certDb == db) db->token->certDb = nullptr;
  zrpkiex_p11_token_release(version, db->token);
  zrpki::releaseInterface(version, db->items);
  zrpki_mem_free(version, db);
}

}  // namespace

extern "C" {

int zrpki_p11_load_token_certs(int version, Zrpki_P11Session* session, Zrpki_Array* collection) {
  Zrpki_P11Lib* lib = session->token->slot->lib;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE wanted = {CKA_CLASS, &certClass, sizeof certClass};
  if (!zrpki::p11Call(
          version, lib, kCryptoFailed, "C_FindObjectsInit() failed with: %s",
          [&](CK_FUNCTION_LIST* f) { return f->C_FindObjectsInit(session->handle, &wanted, 1); })) {
    return -1;
  }
  int result = -1;
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (!zrpki::p11Call(version, lib, kCryptoFailed, "C_FindObjects() failed with: %s",
                        [&](CK_FUNCTION_LIST* f) {
                          return f->C_FindObjects(session->handle, &object, 1, &found);
                        })) {
      break;
    }
    if (found == 0) {
      result = 0;
      break;
    }
    unsigned char* der = nullptr;
    CK_ULONG length = 0;
    if (zrpki_p11_attr_read(version, session, object, CKA_VALUE, &der, &length) != CKR_OK ||
        length > INT32_MAX) {
      ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed,
                 "Error extracting certificate data from certificate");
      zrpki_mem_free(version, der);
      break;
    }
    Zrpki_Cert* cert = nullptr;
    const bool added =
        zrpkiex_der_buf_to_cert(version, der, static_cast<int>(length), &cert) == 0 &&
        collection->ops->add(version, collection, cert) == 0;
    zrpkiex_cert_release(version, cert);
    zrpki_mem_free(version, der);
    if (!added) break;
  }
  zrpki::p11Call(version, lib, kCryptoFailed, "C_FindObjectsFinal() failed with: %s",
                 [&](CK_FUNCTION_LIST* f) { return f->C_FindObjectsFinal(session->handle); });
  return result;
}

int zrpki_p11_find_cert_object(int version, Zrpki_P11Session* session, Zrpki_Cert* cert,
                               CK_OBJECT_HANDLE* object) {
  *object = 0;
  unsigned char* der = nullptr;
  const int length = certDer(version, cert, &der);
  if (length <= 0) {
    zrpki_mem_free(version, der);
    return -1;
  }
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &certClass, sizeof certClass},
                           {CKA_VALUE, der, static_cast<CK_ULONG>(length)}};
  CK_ULONG found = 0;
  bool ok = false;
  {
    // The three calls of the search under one hold of the module-call lock.
    zrpki::ModuleCall guard(version, session->token->slot->lib);
    CK_FUNCTION_LIST* f = session->token->slot->lib->functions;
    CK_RV rv = guard.ok() ? f->C_FindObjectsInit(session->handle, wanted, 2) : CKR_CANT_LOCK;
    if (!guard.ok()) {
      // "locking mutex" is already on the stack.
    } else if (rv != CKR_OK) {
      ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed, "C_FindObjectsInit() failed with: %s",
                  zrpki_p11_rv_name(rv));
    } else {
      rv = f->C_FindObjects(session->handle, object, 1, &found);
      if (rv != CKR_OK) {
        ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed, "C_FindObjects() failed with: %s",
                    zrpki_p11_rv_name(rv));
      } else if (found == 0) {
        ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "cert not found on PKCS#11 token");
      } else {
        ok = true;
      }
      rv = f->C_FindObjectsFinal(session->handle);
      if (rv != CKR_OK) {
        ZRPKI_PUSHF(version, kModPkcs11, kCryptoFailed, "C_FindObjectsFinal() failed with: %s",
                    zrpki_p11_rv_name(rv));
      }
    }
  }
  zrpki_mem_free(version, der);
  if (!ok) *object = 0;
  return ok ? 0 : -1;
}

int zrpkiex_p11_token_get_certdb(int version, Zrpki_P11Token* token, Zrpki_CertDB** db) {
  zrpki::Trace trace("zrpkiex_p11_token_get_certdb", kModPkcs11, version, token, db);
  if (badParameter(version, token, db)) return trace.ret(-1);
  if (!zrpki::p11Lock(version, &token->infoLock)) return trace.ret(-1);
  if (token->certDb != nullptr) {
    *db = static_cast<Zrpki_CertDB*>(token->certDb);
    zrpki_iface_addref(version, *db);
    zrpki::p11Unlock(version, &token->infoLock);
    return trace.ret(0);
  }
  auto* made = static_cast<Zrpki_P11CertDB*>(zrpki_mem_alloc(version, sizeof(Zrpki_P11CertDB)));
  if (made == nullptr) {
    zrpki::p11Unlock(version, &token->infoLock);
    *db = nullptr;
    return trace.ret(-1);
  }
  tokenDbQuery(version, made, nullptr);
  made->readOnly = 0;
  made->token = token;
  zrpkiex_p11_token_addref(version, token);
  bool ok = zrpki_certdb_items_create(version, 1, &made->items) == 0;
  if (ok) {
    token->certDb = made;
    Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
    ok = session != nullptr && zrpki_p11_load_token_certs(version, session, made->items) == 0;
    zrpki_p11_session_release(version, session);
  }
  if (!ok) {
    discardTokenDb(version, made);
    *db = nullptr;
  } else {
    *db = reinterpret_cast<Zrpki_CertDB*>(made);
  }
  zrpki::p11Unlock(version, &token->infoLock);
  return trace.ret(ok ? 0 : -1);
}

}  // extern "C"
