// The certificate database (`Zrpki_CertDB`, module "zrpki_certdb"): the
// interface every certificate collection of the library implements (its
// operations in slot order), the in-memory database over the sorted pointer
// array (certificates in ascending thumbprint order, each held with a
// reference of its own), the filtered lookups every implementation shares,
// the copies to and from OpenSSL certificate stacks, and the bridge through
// which an OpenSSL certificate store (`X509_STORE`) finds issuers in a
// database. The zrpkiex_certdb_ and zrpkiex_cert_iter_ functions of the
// interface are declared in mvpki_interface.h.
#pragma once

#include <openssl/x509.h>

#include "pki/cert/cert.h"
#include "pki/frmwrk/object.h"

extern "C" {

struct Zrpki_Key;

// Every operation takes (version, interface) first. Finds hand out an
// iterator (0) or fail (-1); the filtered ones yield matches in database
// order, each with a reference of its own.
struct Zrpki_CertDBOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;                                                         // 1
  Zrpki_QueryFn query;                                                             // 2
  int (*find)(int version, Zrpki_CertDB* db, Zrpki_Cert* key, Zrpki_Cert** cert);  // 3: 0 / -1
  int (*iterator)(int version, Zrpki_CertDB* db, Zrpki_Iterator** iterator);       // 4
  int (*is_empty)(int version, Zrpki_CertDB* db);                                  // 5: 1 / 0
  int (*count)(int version, Zrpki_CertDB* db);                                     // 6
  int (*add)(int version, Zrpki_CertDB* db, Zrpki_Cert* cert);                     // 7: 0 / -1
  int (*add_all)(int version, Zrpki_CertDB* db, Zrpki_Iterator* iterator);         // 8
  // 9: 1 with the certificate taken out (the database's reference), 0, -1.
  int (*remove)(int version, Zrpki_CertDB* db, Zrpki_Cert* key, Zrpki_Cert** cert);
  int (*remove_all)(int version, Zrpki_CertDB* db, Zrpki_Iterator* iterator);  // 10
  int (*clear)(int version, Zrpki_CertDB* db);                                 // 11
  int (*reserve)(int version, Zrpki_CertDB* db, int more);                     // 12
  int (*find_by_thumbprint)(int version, Zrpki_CertDB* db, const char* text,
                            Zrpki_Iterator** iterator);  // 13
  int (*find_by_fingerprint)(int version, Zrpki_CertDB* db, const char* text,
                             Zrpki_Iterator** iterator);  // 14
  int (*find_by_serial)(int version, Zrpki_CertDB* db, const char* text,
                        Zrpki_Iterator** iterator);  // 15
  int (*find_by_subject)(int version, Zrpki_CertDB* db, const char* text,
                         Zrpki_Iterator** iterator);  // 16
  int (*find_by_issuer)(int version, Zrpki_CertDB* db, const char* text,
                        Zrpki_Iterator** iterator);  // 17
  int (*find_by_key)(int version, Zrpki_CertDB* db, Zrpki_Key* key,
                     Zrpki_Iterator** iterator);  // 18
  int (*find_same_subject)(int version, Zrpki_CertDB* db, Zrpki_Cert* cert,
                           Zrpki_Iterator** iterator);             // 19
  int (*set_read_only)(int version, Zrpki_CertDB* db, int flag);   // 20: 0
  int (*get_read_only)(int version, Zrpki_CertDB* db, int* flag);  // 21: 0
};
struct Zrpki_CertDB {
  const Zrpki_CertDBOps* ops;
};

// A new in-memory database (count 1) whose array owns its certificates
// when `owner` is not 0. 0, or -1 with null.
int zrpki_certdb_new(int version, int owner, Zrpki_CertDB** db);
// The comparison the database sorts by: the item's thumbprint text against
// the key certificate's. 0 with the order, or -1.
int zrpki_certdb_cmp_certs(int version, void* item, void* key, int* result);
// The array of a database: sorted and found by thumbprint, holding a
// reference on each certificate when `owner` is not 0. 0, or -1 with null.
int zrpki_certdb_items_create(int version, int owner, Zrpki_Array** items);
// Fills operations 13 to 19 (the filtered finds) of a database table with
// the ones every database shares: they run over the database's own
// iterator (operation 4).
void zrpki_certdb_shared_finds(Zrpki_CertDBOps* ops);
// `find_by_key` of any database.
int zrpki_certdb_find_by_key(int version, Zrpki_CertDB* db, Zrpki_Key* key,
                             Zrpki_Iterator** iterator);

// The filtered lookups over a base iterator (which the filter holds a
// reference of; the caller keeps its own): certificates whose text equals
// `text` byte by byte (a private copy is kept), or whose public key equals
// `key` (a reference is kept). 0, or -1 with null (no entry for a null text
// or key).
int zrpki_certdb_iter_by_thumbprint(int version, Zrpki_Iterator* base, const char* text,
                                    Zrpki_Iterator** iterator);
int zrpki_certdb_iter_by_fingerprint(int version, Zrpki_Iterator* base, const char* text,
                                     Zrpki_Iterator** iterator);
int zrpki_certdb_iter_by_serial(int version, Zrpki_Iterator* base, const char* text,
                                Zrpki_Iterator** iterator);
int zrpki_certdb_iter_by_subject(int version, Zrpki_Iterator* base, const char* text,
                                 Zrpki_Iterator** iterator);
int zrpki_certdb_iter_by_issuer(int version, Zrpki_Iterator* base, const char* text,
                                Zrpki_Iterator** iterator);
int zrpki_certdb_iter_by_key(int version, Zrpki_Iterator* base, Zrpki_Key* key,
                             Zrpki_Iterator** iterator);

// Adds every certificate of an OpenSSL stack (null or empty: nothing) to the
// database; the first failure ends it with -1, the ones added stay.
int zrpki_certdb_add_x509_stack(int version, Zrpki_CertDB* db, STACK_OF(X509) * stack);
// Pushes every certificate of the database, with a reference of its own,
// onto `*stack` (a new stack when null). 0; or -1 with `*stack` as it was:
// a stack this call made is freed, a given one gets back its old length.
int zrpki_certdb_to_x509_stack(int version, Zrpki_CertDB* db, STACK_OF(X509) * *stack);

// The store bridge: one lookup method while the crypto library is loaded
// (freed just before its last unload), named "Lookup
// certificate in Zrpki_CertDB", answering subject queries of certificates.
// Add it with X509_STORE_add_lookup, then attach a database (a reference is
// kept until the lookup goes); a second attach fails with "adding db to
// X509_LOOKUP" (code 10). Null when the method cannot be made.
X509_LOOKUP_METHOD* zrpki_certdb_lookup_method(void);
int zrpki_certdb_lookup_set_certdb(int version, X509_LOOKUP* lookup, Zrpki_CertDB* db);
// Makes a store that holds the bridge answer every question of a
// verification (issuers, and the certificates of a subject) from its
// database at that moment: the certificates the bridge has copied into the
// store are never consulted, so a certificate removed from the database is
// no longer trusted by the next verification. 0, or -1 for a null store.
int zrpki_certdb_store_read_fresh(X509_STORE* store);

// The module's start and stop: one more (one less) start of the crypto
// module.
int zrpki_libcertdb_init(int version, int fips_mode, const char* lib_dir);
int zrpki_libcertdb_cleanup(int version);

}  // extern "C"
