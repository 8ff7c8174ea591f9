// The in-memory certificate database: an object of two interfaces,
// Zrpki_CertDB (primary) and Array, over an owning sorted array of
// certificates ordered by thumbprint; the exported database and iterator
// functions, which work on any Zrpki_CertDB.
#include "pki/certdb/certdb.h"

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/crypto/crypto_module.h"
#include "pki/frmwrk/array.h"

namespace {

using zrpki::kModCertDb;

struct CertDbObject {
  const Zrpki_CertDBOps* db;
  int64_t references;
  const Zrpki_ArrayOps* array;
  Zrpki_Array* items;  // one reference
  int32_t readOnly;
};

CertDbObject* dbOf(void* iface) { return static_cast<CertDbObject*>(zrpki::objectOf(iface)); }
Zrpki_Array* itemsOf(void* iface) { return dbOf(iface)->items; }

void certAddref(int version, void* cert) {
  zrpkiex_cert_addref(version, static_cast<Zrpki_Cert*>(cert));
}
void certRelease(int version, void* cert) {
  zrpkiex_cert_release(version, static_cast<Zrpki_Cert*>(cert));
}

void dbRelease(int version, void* iface) {
  CertDbObject* object = dbOf(iface);
  if (!zrpki::dropReference(object)) return;
  zrpki::releaseInterface(version, object->items);
  zrpki_mem_free(version, object);
}

void* dbQuery(int version, void* iface, Zrpki_IID iid);

// ---- Zrpki_CertDB ---------------------------------------------------------------

int dbFind(int version, Zrpki_CertDB* db, Zrpki_Cert* key, Zrpki_Cert** cert) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->find(version, items, key, reinterpret_cast<void**>(cert));
}

int dbIterator(int version, Zrpki_CertDB* db, Zrpki_Iterator** iterator) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->iterator(version, items, iterator);
}

int dbIsEmpty(int version, Zrpki_CertDB* db) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->is_empty(version, items);
}

int dbCount(int version, Zrpki_CertDB* db) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->count(version, items);
}

int dbAdd(int version, Zrpki_CertDB* db, Zrpki_Cert* cert) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->add(version, items, cert);
}

int dbAddAll(int version, Zrpki_CertDB* db, Zrpki_Iterator* iterator) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->add_all(version, items, iterator);
}

int dbRemove(int version, Zrpki_CertDB* db, Zrpki_Cert* key, Zrpki_Cert** cert) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->remove(version, items, key, reinterpret_cast<void**>(cert));
}

int dbRemoveAll(int version, Zrpki_CertDB* db, Zrpki_Iterator* iterator) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->remove_all(version, items, iterator);
}

int dbClear(int version, Zrpki_CertDB* db) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->clear(version, items);
}

int dbReserve(int version, Zrpki_CertDB* db, int more) {
  Zrpki_Array* items = itemsOf(db);
  return items->ops->reserve(version, items, more);
}

using TextFilter = int (*)(int, Zrpki_Iterator*, const char*, Zrpki_Iterator**);

// A filter over a fresh iterator of all items; the filter keeps the base.
template <typename Match>
int filtered(int version, Zrpki_CertDB* db, Match match,
             int (*filter)(int, Zrpki_Iterator*, Match, Zrpki_Iterator**),
             Zrpki_Iterator** iterator) {
  *iterator = nullptr;
  Zrpki_Iterator* base = nullptr;
  if (db->ops->iterator(version, db, &base) != 0) return -1;
  const int result = filter(version, base, match, iterator);
  zrpki::releaseInterface(version, base);
  return result;
}

int dbByThumbprint(int version, Zrpki_CertDB* db, const char* text, Zrpki_Iterator** iterator) {
  return filtered(version, db, text, zrpki_certdb_iter_by_thumbprint, iterator);
}
int dbByFingerprint(int version, Zrpki_CertDB* db, const char* text, Zrpki_Iterator** iterator) {
  return filtered(version, db, text, zrpki_certdb_iter_by_fingerprint, iterator);
}
int dbBySerial(int version, Zrpki_CertDB* db, const char* text, Zrpki_Iterator** iterator) {
  return filtered(version, db, text, zrpki_certdb_iter_by_serial, iterator);
}
int dbBySubject(int version, Zrpki_CertDB* db, const char* text, Zrpki_Iterator** iterator) {
  return filtered(version, db, text, zrpki_certdb_iter_by_subject, iterator);
}
int dbByIssuer(int version, Zrpki_CertDB* db, const char* text, Zrpki_Iterator** iterator) {
  return filtered(version, db, text, zrpki_certdb_iter_by_issuer, iterator);
}
int dbByKey(int version, Zrpki_CertDB* db, Zrpki_Key* key, Zrpki_Iterator** iterator) {
  return filtered(version, db, key, zrpki_certdb_iter_by_key, iterator);
}

int dbSameSubject(int version, Zrpki_CertDB* db, Zrpki_Cert* cert, Zrpki_Iterator** iterator) {
  *iterator = nullptr;
  char* subject = nullptr;
  if (zrpkiex_cert_get_subject(version, cert, &subject) < 0) return -1;
  const int result = db->ops->find_by_subject(version, db, subject, iterator);
  zrpki_mem_free(version, subject);
  return result;
}

int dbSetReadOnly(int, Zrpki_CertDB* db, int flag) {
  dbOf(db)->readOnly = flag;
  return 0;
}

int dbGetReadOnly(int, Zrpki_CertDB* db, int* flag) {
  *flag = dbOf(db)->readOnly;
  return 0;
}

const Zrpki_CertDBOps kDbOps = {
    0,         dbRelease,      dbQuery,         dbFind,       dbIterator,  dbIsEmpty,
    dbCount,   dbAdd,          dbAddAll,        dbRemove,     dbRemoveAll, dbClear,
    dbReserve, dbByThumbprint, dbByFingerprint, dbBySerial,   dbBySubject, dbByIssuer,
    dbByKey,   dbSameSubject,  dbSetReadOnly,   dbGetReadOnly};

// ---- Array: every operation forwarded to the items -----------------------------

template <auto Member, typename... Args>
auto forward(int version, void* self, Args... args) {
  Zrpki_Array* items = itemsOf(self);
  return (items->ops->*Member)(version, items, args...);
}

Zrpki_ArrayOps arrayOps() {
  Zrpki_ArrayOps ops{};
  ops.offset = offsetof(CertDbObject, array);
  ops.release = dbRelease;
  ops.query = dbQuery;
  ops.find = forward<&Zrpki_ArrayOps::find, void*, void**>;
  ops.iterator = forward<&Zrpki_ArrayOps::iterator, Zrpki_Iterator**>;
  ops.is_empty = forward<&Zrpki_ArrayOps::is_empty>;
  ops.count = forward<&Zrpki_ArrayOps::count>;
  ops.add = forward<&Zrpki_ArrayOps::add, void*>;
  ops.add_all = forward<&Zrpki_ArrayOps::add_all, Zrpki_Iterator*>;
  ops.replace = forward<&Zrpki_ArrayOps::replace, void*, void**>;
  ops.remove = forward<&Zrpki_ArrayOps::remove, void*, void**>;
  ops.remove_all = forward<&Zrpki_ArrayOps::remove_all, Zrpki_Iterator*>;
  ops.clear = forward<&Zrpki_ArrayOps::clear>;
  ops.for_each = forward<&Zrpki_ArrayOps::for_each, Zrpki_ForEachFn>;
  ops.for_each_with = forward<&Zrpki_ArrayOps::for_each_with, Zrpki_ForEachWithFn, void*>;
  ops.reserve = forward<&Zrpki_ArrayOps::reserve, int>;
  ops.item_callbacks = forward<&Zrpki_ArrayOps::item_callbacks, Zrpki_ItemFn*, Zrpki_ItemFn*>;
  ops.get = forward<&Zrpki_ArrayOps::get, int, void**>;
  ops.range_iterator = forward<&Zrpki_ArrayOps::range_iterator, int, int, Zrpki_Iterator**>;
  ops.insert = forward<&Zrpki_ArrayOps::insert, int, void*>;
  ops.set = forward<&Zrpki_ArrayOps::set, int, void*, void**>;
  ops.remove_at = forward<&Zrpki_ArrayOps::remove_at, int, void**>;
  ops.swap = forward<&Zrpki_ArrayOps::swap, int, int>;
  ops.index_of = forward<&Zrpki_ArrayOps::index_of, void*>;
  ops.sort = forward<&Zrpki_ArrayOps::sort>;
  return ops;
}

const Zrpki_ArrayOps kArrayOps = arrayOps();

const zrpki::InterfaceEntry kInterfaces[] = {
    {&zrpki_iid_CertDB, 0, &kDbOps},
    {&zrpki_iid_Array, static_cast<int32_t>(offsetof(CertDbObject, array)), &kArrayOps}};

void* dbQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kInterfaces);
}

bool nullDb(int version, const void* db) {
  if (db != nullptr) return false;
  ZRPKI_PUSH(version, kModCertDb, zrpki::kErrParameter, "NULL certificate database");
  return true;
}

bool nullArgument(int version, const void* argument) {
  if (argument != nullptr) return false;
  ZRPKI_PUSH(version, kModCertDb, zrpki::kErrParameter, "invalid parameter");
  return true;
}

}  // namespace

extern "C" {

int zrpki_certdb_cmp_certs(int version, void* item, void* key, int* result) {
  char* thumbprint = nullptr;
  if (zrpkiex_cert_get_thumbprint(version, static_cast<Zrpki_Cert*>(key), &thumbprint) < 0) {
    zrpki_mem_free(version, thumbprint);
    return -1;
  }
  const int compared =
      zrpki_cert_cmp_thumbprint(version, static_cast<Zrpki_Cert*>(item), thumbprint, result);
  zrpki_mem_free(version, thumbprint);
  return compared;
}

int zrpki_certdb_items_create(int version, int owner, Zrpki_Array** items) {
  return zrpki_array_create(version, owner, zrpki_certdb_cmp_certs, zrpki_certdb_cmp_certs,
                            certAddref, certRelease, items);
}

void zrpki_certdb_shared_finds(Zrpki_CertDBOps* ops) {
  ops->find_by_thumbprint = dbByThumbprint;
  ops->find_by_fingerprint = dbByFingerprint;
  ops->find_by_serial = dbBySerial;
  ops->find_by_subject = dbBySubject;
  ops->find_by_issuer = dbByIssuer;
  ops->find_by_key = dbByKey;
  ops->find_same_subject = dbSameSubject;
}

int zrpki_certdb_new(int version, int owner, Zrpki_CertDB** db) {
  *db = nullptr;
  auto* object = static_cast<CertDbObject*>(zrpki_mem_alloc(version, sizeof(CertDbObject)));
  if (object == nullptr) return -1;
  if (zrpki_certdb_items_create(version, owner, &object->items) != 0) {
    zrpki_mem_free(version, object);
    return -1;
  }
  dbQuery(version, object, nullptr);
  object->readOnly = 0;
  *db = reinterpret_cast<Zrpki_CertDB*>(object);
  return 0;
}

int zrpki_certdb_find_by_key(int version, Zrpki_CertDB* db, Zrpki_Key* key,
                             Zrpki_Iterator** iterator) {
  return db->ops->find_by_key(version, db, key, iterator);
}

int zrpki_libcertdb_init(int version, int fips_mode, const char* lib_dir) {
  return zrpki_libcrypto_init(version, fips_mode, lib_dir);
}

int zrpki_libcertdb_cleanup(int version) { return zrpki_libcrypto_cleanup(version); }

int zrpkiex_create_certdb(int version, Zrpki_CertDB** db) {
  zrpki::Trace trace("zrpkiex_create_certdb", kModCertDb, version, db);
  if (nullArgument(version, db)) return trace.ret(-1);
  return trace.ret(zrpki_certdb_new(version, 1, db));
}

void zrpkiex_certdb_addref(int version, Zrpki_CertDB* db) {
  zrpki::addrefTraced("zrpkiex_certdb_addref", kModCertDb, version, db);
}

void zrpkiex_certdb_release(int version, Zrpki_CertDB* db) {
  zrpki::releaseTraced("zrpkiex_certdb_release", kModCertDb, version, db);
}

int zrpkiex_certdb_add(int version, Zrpki_CertDB* db, Zrpki_Cert* cert) {
  zrpki::Trace trace("zrpkiex_certdb_add", kModCertDb, version, db, cert);
  if (nullDb(version, db) || nullArgument(version, cert)) return trace.ret(-1);
  int readOnly = 0;
  if (db->ops->get_read_only(version, db, &readOnly) != 0) return trace.ret(-1);
  if (readOnly != 0) {
    ZRPKI_PUSH(version, kModCertDb, zrpki::kErrUnderlying,
               "attempt to add to a read only certificate database");
    return trace.ret(-1);
  }
  return trace.ret(db->ops->add(version, db, cert) == 0 ? 0 : -1);
}

int zrpkiex_certdb_remove(int version, Zrpki_CertDB* db, Zrpki_Cert* cert) {
  zrpki::Trace trace("zrpkiex_certdb_remove", kModCertDb, version, db, cert);
  if (nullDb(version, db) || nullArgument(version, cert)) return trace.ret(-1);
  Zrpki_Cert* removed = nullptr;
  const int result = db->ops->remove(version, db, cert, &removed);
  zrpkiex_cert_release(version, removed);
  return trace.ret(result);
}

int zrpkiex_certdb_clear(int version, Zrpki_CertDB* db) {
  zrpki::Trace trace("zrpkiex_certdb_clear", kModCertDb, version, db);
  if (nullDb(version, db)) return trace.ret(-1);
  return trace.ret(db->ops->clear(version, db));
}

int zrpkiex_certdb_is_empty(int version, Zrpki_CertDB* db) {
  zrpki::Trace trace("zrpkiex_certdb_is_empty", kModCertDb, version, db);
  if (nullDb(version, db)) return trace.ret(-1);
  return trace.ret(db->ops->is_empty(version, db));
}

int zrpkiex_certdb_count(int version, Zrpki_CertDB* db) {
  zrpki::Trace trace("zrpkiex_certdb_count", kModCertDb, version, db);
  if (nullDb(version, db)) return trace.ret(-1);
  return trace.ret(db->ops->count(version, db));
}

int zrpkiex_certdb_items(int version, Zrpki_CertDB* db, Zrpki_Iterator** iterator) {
  zrpki::Trace trace("zrpkiex_certdb_items", kModCertDb, version, db, iterator);
  if (nullDb(version, db) || nullArgument(version, iterator)) return trace.ret(-1);
  return trace.ret(db->ops->iterator(version, db, iterator));
}

int zrpkiex_certdb_find_by_subject(int version, Zrpki_CertDB* db, const char* subject,
                                   Zrpki_Iterator** iterator) {
  zrpki::Trace trace("zrpkiex_certdb_find_by_subject", kModCertDb, version, db,
                     zrpki::Text{subject}, iterator);
  if (nullDb(version, db) || nullArgument(version, iterator)) return trace.ret(-1);
  return trace.ret(db->ops->find_by_subject(version, db, subject, iterator));
}

int zrpkiex_certdb_find_by_subj_ex(int version, Zrpki_CertDB* db, Zrpki_DN* subject,
                                   Zrpki_Iterator** iterator) {
  zrpki::Trace trace("zrpkiex_certdb_find_by_subj_ex", kModCertDb, version, db, subject, iterator);
  if (nullDb(version, db) || nullArgument(version, iterator)) return trace.ret(-1);
  char* text = nullptr;
  if (zrpkiex_dn_to_str(version, subject, ZRPKI_DN_STR_RFC2253, &text) < 0) {
    zrpki_mem_free(version, text);
    *iterator = nullptr;
    return trace.ret(-1);
  }
  const int result = db->ops->find_by_subject(version, db, text, iterator);
  zrpki_mem_free(version, text);
  return trace.ret(result);
}

int zrpkiex_cert_iter_next(int version, Zrpki_Iterator* iterator, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_cert_iter_next", kModCertDb, version, iterator, cert);
  if (nullArgument(version, iterator) || nullArgument(version, cert)) return trace.ret(-1);
  return trace.ret(iterator->ops->next(version, iterator, reinterpret_cast<void**>(cert)));
}

void zrpkiex_cert_iter_addref(int version, Zrpki_Iterator* iterator) {
  zrpki::addrefTraced("zrpkiex_cert_iter_addref", kModCertDb, version, iterator);
}

void zrpkiex_cert_iter_release(int version, Zrpki_Iterator* iterator) {
  zrpki::releaseTraced("zrpkiex_cert_iter_release", kModCertDb, version, iterator);
}

}  // extern "C"
