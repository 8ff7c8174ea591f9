// The certificate database, its filtered lookups and stack copies, and the
// store bridge, over certificates made by the openssl command; a chain
// verified by OpenSSL's own X509_verify_cert through the bridge.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

#include "pki/certdb/certdb_test_util.h"
#include "pki/frmwrk/array.h"

namespace {

using certdbtest::contentsOf;
using certdbtest::dbOf;
using certdbtest::drain;
using certdbtest::kVersion;

// Certificates of distinct subjects and serials, and one more with the
// first one's subject.
struct DbCerts {
  certdbtest::CertMaker maker;
  std::vector<std::string> ders{
      maker.make("/O=Acme/CN=Alpha Beta", "0A"), maker.make("/O=Acme/CN=Gamma", "1B2C"),
      maker.make("/C=DE/O=Other/CN=Delta", "7F"), maker.make("/CN=Epsilon", "01"),
      maker.make("/O=Acme/CN=Zeta", "020304")};
  std::string twin = maker.make("/O=Acme/CN=Alpha Beta", "0B");
};

std::vector<std::string> sortedByThumbprint(std::vector<std::string> ders) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const std::string& der : ders) keyed.emplace_back(certdbtest::opensslThumbprint(der), der);
  std::sort(keyed.begin(), keyed.end());
  ders.clear();
  for (const auto& [thumbprint, der] : keyed) ders.push_back(der);
  return ders;
}

TEST(CertDb, IteratesInThumbprintOrderWhateverTheInsertionOrder) {
  cryptotest::CryptoModule module;
  DbCerts certs;
  const std::vector<std::string> expected = sortedByThumbprint(certs.ders);
  std::vector<std::string> order = certs.ders;
  for (int round = 0; round < 3; ++round) {
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round == 2) std::rotate(order.begin(), order.begin() + 2, order.end());
    Zrpki_CertDB* db = dbOf(order);
    EXPECT_EQ(zrpkiex_certdb_count(kVersion, db), 5);
    EXPECT_EQ(zrpkiex_certdb_is_empty(kVersion, db), 0);
    EXPECT_EQ(contentsOf(db), expected) << "round " << round;
    zrpkiex_certdb_release(kVersion, db);
  }
}

TEST(CertDb, DuplicatesRemoveAndEmptyIteration) {
  cryptotest::CryptoModule module;
  DbCerts certs;
  Zrpki_CertDB* db = dbOf({});
  EXPECT_EQ(zrpkiex_certdb_is_empty(kVersion, db), 1);

  // The first next of an empty database ends the walk and empties the
  // calling thread's error stack.
  zrpkiex_error_push_msg(kVersion, "test", "here", 1, 3, "earlier entry");
  Zrpki_Iterator* items = nullptr;
  ASSERT_EQ(zrpkiex_certdb_items(kVersion, db, &items), 0);
  Zrpki_Cert* none = nullptr;
  EXPECT_EQ(zrpkiex_cert_iter_next(kVersion, items, &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  zrpkiex_cert_iter_release(kVersion, items);

  Zrpki_Cert* cert = certtest::certOf(certs.ders[0]);
  Zrpki_Cert* copy = certtest::certOf(certs.ders[0]);  // equal, another handle
  EXPECT_EQ(zrpkiex_certdb_add(kVersion, db, cert), 0);
  EXPECT_EQ(zrpkiex_certdb_add(kVersion, db, cert), 0);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, db), 2);
  EXPECT_EQ(cert->references, 3);
  EXPECT_EQ(zrpkiex_certdb_remove(kVersion, db, copy), 1);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, db), 1);
  EXPECT_EQ(zrpkiex_certdb_remove(kVersion, db, cert), 1);
  EXPECT_EQ(zrpkiex_certdb_remove(kVersion, db, cert), 0);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, db), 0);
  // The caller's handle outlives the database's references.
  EXPECT_EQ(cert->references, 1);
  EXPECT_EQ(certtest::takeText([&] {
              char* text = nullptr;
              zrpkiex_cert_get_thumbprint(kVersion, cert, &text);
              return text;
            }()),
            certdbtest::opensslThumbprint(certs.ders[0]));

  // An iterator keeps the items alive past the database's last release.
  EXPECT_EQ(zrpkiex_certdb_add(kVersion, db, cert), 0);
  ASSERT_EQ(zrpkiex_certdb_items(kVersion, db, &items), 0);
  zrpkiex_cert_iter_addref(kVersion, items);
  zrpkiex_cert_iter_release(kVersion, items);
  EXPECT_EQ(zrpkiex_certdb_clear(kVersion, db), 0);
  EXPECT_EQ(zrpkiex_certdb_add(kVersion, db, copy), 0);
  zrpkiex_certdb_release(kVersion, db);
  EXPECT_EQ(drain(items), std::vector<std::string>{certs.ders[0]});
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_cert_release(kVersion, copy);
}

// A filtered lookup through the database's operation table.
using TextFind = int (*Zrpki_CertDBOps::*)(int, Zrpki_CertDB*, const char*, Zrpki_Iterator**);

struct TextLookup {
  TextFind find;
  const char* what;
  std::string text;  // "" for "the first certificate's own text"
  std::vector<int> matches;
};

TEST(CertDb, FilteredLookupsMatchExactly) {
  cryptotest::CryptoModule module;
  DbCerts certs;
  std::vector<std::string> all = certs.ders;
  all.push_back(certs.twin);
  Zrpki_CertDB* db = dbOf(all);
  const std::string alpha = "CN=Alpha Beta,O=Acme";
  const TextLookup lookups[] = {
      {&Zrpki_CertDBOps::find_by_subject, "subject", alpha, {0, 5}},
      {&Zrpki_CertDBOps::find_by_subject, "subject", "cn=Alpha Beta,O=Acme", {}},
      {&Zrpki_CertDBOps::find_by_subject, "subject", "CN=alpha beta,O=Acme", {}},
      {&Zrpki_CertDBOps::find_by_subject, "subject", "CN=Alpha Beta, O=Acme", {}},
      {&Zrpki_CertDBOps::find_by_subject, "subject", "CN=Alpha Beta,O=Acme ", {}},
      {&Zrpki_CertDBOps::find_by_subject, "subject", "C=DE,O=Other,CN=Delta", {}},
      {&Zrpki_CertDBOps::find_by_subject, "subject", "CN=Delta,O=Other,C=DE", {2}},
      {&Zrpki_CertDBOps::find_by_issuer, "issuer", "CN=Gamma,O=Acme", {1}},
      {&Zrpki_CertDBOps::find_by_serial, "serial", "1B2C", {1}},
      {&Zrpki_CertDBOps::find_by_serial, "serial", "1b2c", {}},
      {&Zrpki_CertDBOps::find_by_serial, "serial", "020304", {4}},
      {&Zrpki_CertDBOps::find_by_serial, "serial", "0A", {0}},
      {&Zrpki_CertDBOps::find_by_thumbprint, "thumbprint", "", {3}},
      {&Zrpki_CertDBOps::find_by_fingerprint, "fingerprint", "", {3}},
  };
  for (const TextLookup& lookup : lookups) {
    std::string text = lookup.text;
    if (text.empty()) {
      Zrpki_Cert* cert = certtest::certOf(all[3]);
      char* own = nullptr;
      (lookup.find == &Zrpki_CertDBOps::find_by_thumbprint
           ? zrpkiex_cert_get_thumbprint
           : zrpkiex_cert_get_fingerprint)(kVersion, cert, &own);
      text = certtest::takeText(own);
      // Case counts for hex texts as well.
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      Zrpki_Iterator* found = nullptr;
      ASSERT_EQ((db->ops->*lookup.find)(kVersion, db, lower.c_str(), &found), 0);
      EXPECT_TRUE(drain(found).empty()) << lookup.what;
      zrpkiex_cert_release(kVersion, cert);
    }
    std::vector<std::string> expected;
    for (int index : lookup.matches) expected.push_back(all[index]);
    expected = sortedByThumbprint(expected);
    Zrpki_Iterator* found = nullptr;
    ASSERT_EQ((db->ops->*lookup.find)(kVersion, db, text.c_str(), &found), 0) << text;
    EXPECT_EQ(drain(found), expected) << lookup.what << " " << text;
  }
  Zrpki_Iterator* found = nullptr;
  EXPECT_EQ(db->ops->find_by_subject(kVersion, db, nullptr, &found), -1);
  EXPECT_EQ(found, nullptr);

  // The exported subject lookups: by text, by name object, by certificate.
  const std::vector<std::string> twins = sortedByThumbprint({all[0], all[5]});
  ASSERT_EQ(zrpkiex_certdb_find_by_subject(kVersion, db, alpha.c_str(), &found), 0);
  EXPECT_EQ(drain(found), twins);
  Zrpki_Cert* cert = certtest::certOf(all[0]);
  Zrpki_DN* dn = nullptr;
  ASSERT_EQ(zrpkiex_cert_get_subject_ex(kVersion, cert, &dn), 0);
  ASSERT_EQ(zrpkiex_certdb_find_by_subj_ex(kVersion, db, dn, &found), 0);
  EXPECT_EQ(drain(found), twins);
  zrpkiex_dn_release(kVersion, dn);
  ASSERT_EQ(db->ops->find_same_subject(kVersion, db, cert, &found), 0);
  EXPECT_EQ(drain(found), twins);

  // By key: every certificate here carries the test's one RSA key.
  Zrpki_Key* key = nullptr;
  ASSERT_EQ(zrpkiex_cert_get_pubkey(kVersion, cert, &key), 0);
  ASSERT_EQ(zrpki_certdb_find_by_key(kVersion, db, key, &found), 0);
  zrpkiex_key_release(kVersion, key);  // the iterator keeps its own
  EXPECT_EQ(drain(found), sortedByThumbprint(all));
  EXPECT_EQ(zrpki_certdb_find_by_key(kVersion, db, nullptr, &found), -1);
  zrpkiex_cert_release(kVersion, cert);

  // find (slot 3) hands out an equal certificate with a reference.
  Zrpki_Cert* key3 = certtest::certOf(all[2]);
  Zrpki_Cert* held = nullptr;
  ASSERT_EQ(db->ops->find(kVersion, db, key3, &held), 0);
  EXPECT_NE(held, key3);
  EXPECT_EQ(held->references, 2);
  zrpkiex_cert_release(kVersion, held);
  zrpkiex_cert_release(kVersion, key3);
  zrpkiex_certdb_release(kVersion, db);
}

TEST(CertDb, InterfacesReadOnlyFlagAndArguments) {
  cryptotest::CryptoModule module;
  DbCerts certs;
  Zrpki_CertDB* db = dbOf({certs.ders[0], certs.ders[1]});
  auto* array = static_cast<Zrpki_Array*>(zrpki_iface_query(kVersion, db, &zrpki_iid_Array));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->ops->count(kVersion, array), 2);
  void* first = nullptr;
  ASSERT_EQ(array->ops->get(kVersion, array, 0, &first), 0);
  zrpkiex_cert_release(kVersion, static_cast<Zrpki_Cert*>(first));
  EXPECT_EQ(zrpki_iface_query(kVersion, array, &zrpki_iid_CertDB), db);
  zrpki::releaseInterface(kVersion, db);  // the query's reference
  EXPECT_EQ(zrpki_iface_query(kVersion, db, &zrpki_iid_Collection), nullptr);
  EXPECT_EQ(zrpki_iface_query(kVersion, db, &zrpki_iid_Iterator), nullptr);

  // The database answers Array until its last release, from either side.
  zrpkiex_certdb_addref(kVersion, db);
  zrpkiex_certdb_release(kVersion, db);
  zrpki::releaseInterface(kVersion, array);

  int flag = -1;
  EXPECT_EQ(db->ops->get_read_only(kVersion, db, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(db->ops->set_read_only(kVersion, db, 1), 0);
  Zrpki_Cert* cert = certtest::certOf(certs.ders[2]);
  EXPECT_EQ(zrpkiex_certdb_add(kVersion, db, cert), -1);
  EXPECT_EQ(certdbtest::newestCode(), 10);
  EXPECT_EQ(certtest::newestMessage(), "attempt to add to a read only certificate database");
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, db), 2);
  // Removal does not look at the flag.
  Zrpki_Cert* held = certtest::certOf(certs.ders[1]);
  EXPECT_EQ(zrpkiex_certdb_remove(kVersion, db, held), 1);
  zrpkiex_cert_release(kVersion, held);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_certdb_release(kVersion, db);

  EXPECT_EQ(zrpkiex_certdb_count(kVersion, nullptr), -1);
  EXPECT_EQ(zrpkiex_certdb_add(kVersion, nullptr, nullptr), -1);
  zrpkiex_certdb_release(kVersion, nullptr);
  zrpkiex_certdb_addref(kVersion, nullptr);
  zrpkiex_cert_iter_release(kVersion, nullptr);
  zrpkiex_cert_iter_addref(kVersion, nullptr);
}

TEST(CertDb, CopiesToAndFromOpensslStacks) {
  cryptotest::CryptoModule module;
  DbCerts certs;
  Zrpki_CertDB* db = dbOf(certs.ders);
  STACK_OF(X509)* stack = nullptr;
  ASSERT_EQ(zrpki_certdb_to_x509_stack(kVersion, db, &stack), 0);
  ASSERT_NE(stack, nullptr);
  ASSERT_EQ(sk_X509_num(stack), 5);
  // Appending to a given stack.
  ASSERT_EQ(zrpki_certdb_to_x509_stack(kVersion, db, &stack), 0);
  EXPECT_EQ(sk_X509_num(stack), 10);
  const std::vector<std::string> order = contentsOf(db);
  for (int i = 0; i < 10; ++i) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(sk_X509_value(stack, i), &der);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), length), order[i % 5]) << i;
    OPENSSL_free(der);
  }
  Zrpki_CertDB* back = dbOf({});
  ASSERT_EQ(zrpki_certdb_add_x509_stack(kVersion, back, stack), 0);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, back), 10);
  EXPECT_EQ(zrpki_certdb_add_x509_stack(kVersion, back, nullptr), 0);
  // A read-only database refuses the first and stops.
  back->ops->set_read_only(kVersion, back, 1);
  EXPECT_EQ(zrpki_certdb_add_x509_stack(kVersion, back, stack), -1);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, back), 10);
  sk_X509_pop_free(stack, X509_free);
  zrpkiex_certdb_release(kVersion, back);
  zrpkiex_certdb_release(kVersion, db);
}

// ---- The store bridge -----------------------------------------------------------

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

X509* x509Of(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
}

// A store that finds certificates only through a lookup on `db`.
Store bridgedStore(Zrpki_CertDB* db, X509_LOOKUP** lookup = nullptr) {
  Store store(X509_STORE_new());
  X509_LOOKUP* added = X509_STORE_add_lookup(store.get(), zrpki_certdb_lookup_method());
  EXPECT_NE(added, nullptr);
  EXPECT_EQ(zrpki_certdb_lookup_set_certdb(kVersion, added, db), 0);
  if (lookup != nullptr) *lookup = added;
  return store;
}

// X509_verify_cert's answer for the leaf: X509_V_OK or the error.
int verifyLeaf(X509_STORE* store, const std::string& leafDer) {
  X509* leaf = x509Of(leafDer);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  EXPECT_EQ(X509_STORE_CTX_init(context, store, leaf, nullptr), 1);
  const int verified = X509_verify_cert(context);
  const int error = X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  X509_free(leaf);
  return verified == 1 ? X509_V_OK : error;
}

TEST(CertDbBridge, StoreBuildsTheChainThroughTheDatabase) {
  cryptotest::CryptoModule module;
  certdbtest::Chain chain;
  DbCerts certs;
  Zrpki_CertDB* db = dbOf({certs.ders[1], chain.intermediate, chain.root, certs.ders[3]});
  {
    Store store = bridgedStore(db);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 0);
    EXPECT_EQ(verifyLeaf(store.get(), chain.leaf), X509_V_OK);
    // The store took in exactly the two certificates of the chain.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 2);
  }
  EXPECT_EQ(db->ops->count(kVersion, db), 4);
  zrpkiex_certdb_release(kVersion, db);

  Zrpki_CertDB* lacking = dbOf({chain.root, certs.ders[1]});
  {
    Store store = bridgedStore(lacking);
    EXPECT_EQ(verifyLeaf(store.get(), chain.leaf), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
  zrpkiex_certdb_release(kVersion, lacking);
}

TEST(CertDbBridge, LookupEdgeCases) {
  cryptotest::CryptoModule module;
  certdbtest::Chain chain;
  X509_LOOKUP_METHOD* method = zrpki_certdb_lookup_method();
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(zrpki_certdb_lookup_method(), method);

  // The same certificate twice: the store holds it once and the lookup
  // answers.
  Zrpki_CertDB* db = dbOf({chain.root, chain.root, chain.intermediate});
  X509_LOOKUP* lookup = nullptr;
  Store store = bridgedStore(db, &lookup);
  zrpkiex_certdb_release(kVersion, db);  // the lookup keeps its own
  EXPECT_EQ(zrpki_certdb_lookup_set_certdb(kVersion, lookup, db), -1);
  EXPECT_EQ(certtest::newestMessage(), "adding db to X509_LOOKUP");
  EXPECT_EQ(certdbtest::newestCode(), 10);

  X509* root = x509Of(chain.root);
  X509_OBJECT* object = X509_OBJECT_new();
  // Another type than certificates: nothing asked, nothing added.
  EXPECT_EQ(X509_LOOKUP_by_subject(lookup, X509_LU_CRL, X509_get_subject_name(root), object), 0);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 0);
  ASSERT_EQ(X509_LOOKUP_by_subject(lookup, X509_LU_X509, X509_get_subject_name(root), object), 1);
  // The answer borrows the store's certificate; the store's own caller
  // takes a reference, as here.
  X509_OBJECT_up_ref_count(object);
  EXPECT_EQ(X509_cmp(X509_OBJECT_get0_X509(object), root), 0);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 1);
  X509_OBJECT_free(object);
  // A subject the database lacks.
  X509* leaf = x509Of(chain.leaf);
  object = X509_OBJECT_new();
  EXPECT_EQ(X509_LOOKUP_by_subject(lookup, X509_LU_X509, X509_get_subject_name(leaf), object), 0);
  X509_OBJECT_free(object);
  X509_free(leaf);
  X509_free(root);
  // The store's own search sees what the lookup added (the lookup is not
  // asked again).
  EXPECT_EQ(verifyLeaf(store.get(), chain.leaf), X509_V_OK);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 2);
}

}  // namespace
