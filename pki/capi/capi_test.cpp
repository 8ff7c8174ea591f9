// Certificate stores under a temporary store root: descriptions, file,
// system and key stores, certificates and CRLs, PKCS#12 and PKCS#7, each
// checked with the openssl command where it can read the result.
#include "pki/capi/capi.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstring>

#include "pki/pkcs12/pkcs12_test_util.h"

namespace capitest {

using certdbtest::newestCode;
using certtest::newestMessage;
using cryptotest::runCommand;
using p12test::kVersion;

int capiCode(int reason) { return zrpki::capi::code(reason); }

// A root (RSA, self-signed), a leaf it signed with serial 0x0102AB, a CRL
// of the root, and a PKCS#12 of the leaf with its key and the root.
struct CapiMaterial {
  CapiMaterial() {
    const std::string d = dir.path() + "/";
    jxtest::writeFile(d + "ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d +
                                        "index.txt\ncrlnumber=" + d +
                                        "crlnumber\ndefault_md=sha256\ndefault_crl_days=10\n");
    jxtest::writeFile(d + "index.txt", "");
    jxtest::writeFile(d + "crlnumber", "01\n");
    runCommand("cd " + d +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key"
               " -subj '/O=Capi Test/CN=Capi Root' -set_serial 1 -days 10"
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
               " -out root.pem 2>/dev/null"
               " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key"
               " -subj '/O=Capi Test/CN=leaf.example' 2>/dev/null"
               " | openssl x509 -req -CA root.pem -CAkey root.key -set_serial 0x0102AB -days 10"
               " -out leaf.pem 2>/dev/null"
               " && openssl ca -batch -config ca.cnf -gencrl -keyfile root.key -cert root.pem"
               " -out root.crl 2>/dev/null"
               " && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile root.pem"
               " -passout pass:secret -out leaf.p12");
    root = runCommand("openssl x509 -in " + d + "root.pem -outform DER");
    leaf = runCommand("openssl x509 -in " + d + "leaf.pem -outform DER");
    crl = runCommand("openssl crl -in " + d + "root.crl -outform DER");
    p12 = jxtest::readFile(d + "leaf.p12");
    leafKey = runCommand("openssl pkey -in " + d + "leaf.key -outform DER");
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  jxtest::TempDir dir;
  std::string root, leaf, crl, p12, leafKey;
};

// Made once per process; its directory goes at exit.
const CapiMaterial& capiMaterial() {
  static const CapiMaterial made;
  return made;
}

// The crypto module and the capi module started over a temporary store root.
class CapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrpki::capi::layer::setStoreRootForTest(root.path());
    ASSERT_EQ(zrpki_libcapi_init(kVersion, 0, nullptr), 0);
  }
  void TearDown() override {
    zrpki_libcapi_cleanup(kVersion);
    zrpki::capi::layer::setStoreRootForTest({});
  }
  Zrpki_CapiStore* memoryStore() {
    Zrpki_CapiStore* store = nullptr;
    EXPECT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 1, 0, nullptr, &store), 0);
    return store;
  }
  unsigned int count(Zrpki_CapiStore* store) {
    unsigned int n = 1000;
    EXPECT_EQ(zrpkiex_capi_store_cert_count(kVersion, store, &n), 0);
    return n;
  }
  cryptotest::CryptoModule module;
  jxtest::TempDir root;
};

Zrpki_Cert* capiCert(const std::string& der) { return certtest::certOf(der); }

TEST(CapiTables, AddModesMapAsWholeValues) {
  const int table[][2] = {{1, 1}, {2, 2}, {4, 3}, {16, 5}, {32, 6}, {64, 7},
                          {0, 4}, {3, 4}, {5, 4}, {8, 4},  {-1, 4}};
  for (const auto& row : table) EXPECT_EQ(zrpki::capi::disposition(row[0]), row[1]) << row[0];
}

TEST_F(CapiTest, DescriptionFlagTables) {
  struct Row {
    unsigned long type, flags;
    uint64_t provider;
    uint32_t openFlags;
    int deleteOnClose, notOpened;
  } rows[] = {
      {0, 0, 9, 0x600 | 0x10000, 0, 0},
      {0, 0x20000 | 0x100000, 9, 0x600 | 0x40000, 0, 0},
      {0, 0x100000 | 0x1 | 0x8, 9, 0x600 | 0x20000 | 0x2000, 0, 0},
      {0, 0x1000000, 9, 0x600 | 0x60000, 0, 0},
      {1, 0x10, 2, 0x600, 0, 1},
      {2, 0x1 | 0x8, 7, 0x600 | 0x10000 | 0x2000, 1, 0},
      {2, 0x2 | 0x1, 7, 0x600 | 0x10000 | 0x2000, 0, 0},
      {3, 0x2, 4, 0x600 | 0x4000, 0, 0},
      {5, 0x4, 16, 0x600, 0, 0},
      {7, 0x100000, 9, 0x600, 0, 0},
  };
  for (const Row& row : rows) {
    Zrpki_CapiCertStoreId* id = nullptr;
    ASSERT_EQ(zrpkiex_capi_certst_id_create(kVersion, row.type, row.flags, "X", &id), 0);
    EXPECT_EQ(id->provider, row.provider) << row.type << " " << row.flags;
    EXPECT_EQ(id->openFlags, row.openFlags) << row.type << " " << row.flags;
    EXPECT_EQ(id->deleteOnClose, row.deleteOnClose) << row.type << " " << row.flags;
    EXPECT_EQ(id->notOpened, row.notOpened) << row.type << " " << row.flags;
    EXPECT_EQ(id->encoding, row.type == 2 ? 0x00010001u : 0u);
    zrpkiex_capi_certst_id_release(kVersion, id);
  }
  struct KeyRow {
    unsigned long flags;
    uint32_t acquire, mode;
    int deleteOnClose, notAcquired;
  } keyRows[] = {
      {0, 0, 4, 0, 0},          {0x2, 0x8, 2, 0, 0},         {0x4, 0, 4, 0, 0},
      {0x8, 0, 8, 0, 0},        {0x2 | 0x10, 0x28, 2, 0, 0}, {0x20, 0, 4, 1, 0},
      {0x80 | 0x8, 0, 8, 0, 1},
  };
  for (const KeyRow& row : keyRows) {
    Zrpki_CapiKeyStoreId* id = nullptr;
    ASSERT_EQ(zrpkiex_capi_keyst_id_create(kVersion, 1, "c", row.flags, &id), 0);
    EXPECT_EQ(id->acquireFlags, row.acquire) << row.flags;
    EXPECT_EQ(id->openMode, row.mode) << row.flags;
    EXPECT_EQ(id->deleteOnClose, row.deleteOnClose) << row.flags;
    EXPECT_EQ(id->notAcquired, row.notAcquired) << row.flags;
    EXPECT_STREQ(id->provider, "Microsoft Enhanced Cryptographic Provider v1.0");
    zrpkiex_capi_keyst_id_release(kVersion, id);
  }
  Zrpki_CapiKeyStoreId* id = nullptr;
  EXPECT_EQ(zrpkiex_capi_keyst_id_create(kVersion, 18, nullptr, 0, &id), -1);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(newestMessage(), "Incorrectly specified provider");
}

TEST_F(CapiTest, TemporaryFileStoreGoesAtCloseOnlyWhenItWasMade) {
  const std::string file = root.file("temp.pem");
  Zrpki_CapiStore* store = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 2, 0x8 | 0x4, file.c_str(), &store), 0);
  Zrpki_Cert* c = capiCert(capiMaterial().root);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, c, 1), 0);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  zrpkiex_capi_store_release(kVersion, store);
  EXPECT_NE(::access(file.c_str(), F_OK), 0);

  // A committed file store is a PEM bundle openssl reads.
  store = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 2, 0x4, file.c_str(), &store), 0);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, c, 1), 0);
  zrpkiex_capi_store_release(kVersion, store);
  const std::string printed =
      runCommand("openssl crl2pkcs7 -nocrl -certfile " + file + " | openssl pkcs7 -print_certs");
  EXPECT_NE(printed.find("CN = Capi Root"), std::string::npos) << printed;

  // An existing file stays.
  store = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 2, 0x8 | 0x4, file.c_str(), &store), 0);
  EXPECT_EQ(count(store), 1u);
  zrpkiex_capi_store_close(kVersion, store);
  zrpkiex_capi_store_close(kVersion, store);
  zrpkiex_capi_store_release(kVersion, store);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  zrpkiex_cert_release(kVersion, c);

  // Form 2 is DER PKCS#7; form 3 is refused.
  store = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 2, 0x2, file.c_str(), &store), 0);
  const std::string p7 = root.file("saved.p7b");
  EXPECT_EQ(zrpkiex_capi_cert_store_to_file(kVersion, store, 2, p7.c_str()), 0);
  EXPECT_NE(runCommand("openssl pkcs7 -inform DER -print_certs -in " + p7).find("Capi Root"),
            std::string::npos);
  unsigned char* buffer = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_store_to_buf(kVersion, store, 3, &buffer), -1);
  EXPECT_EQ(newestMessage(), "Invalid save_as parameter.");
  zrpkiex_capi_store_release(kVersion, store);
}

TEST_F(CapiTest, RootDirectoryVerifiesALeaf) {
  Zrpki_CapiStore* store = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 0, 0x100000, "Root", &store), 0);
  Zrpki_Cert* c = capiCert(capiMaterial().root);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, c, 1), 0);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, c, 1), -1);
  EXPECT_EQ(newestCode(), capiCode(10));
  zrpkiex_capi_store_release(kVersion, store);
  const std::string dir = root.path() + "/LocalMachine/ROOT";
  EXPECT_NE(
      runCommand("openssl verify -CApath " + dir + " " + capiMaterial().path("leaf.pem") + " 2>&1")
          .find(": OK"),
      std::string::npos);
  // The current user's store is a 0700 directory of its own.
  store = nullptr;
  ASSERT_EQ(zrpkiex_capi_store_open_system(kVersion, 8, &store), 0);
  EXPECT_EQ(count(store), 0u);
  zrpkiex_capi_store_release(kVersion, store);
  struct stat info {};
  ASSERT_EQ(::stat((root.path() + "/CurrentUser/" + std::to_string(::geteuid())).c_str(), &info),
            0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  zrpkiex_cert_release(kVersion, c);
  // LDAP stores are not supported; a failing opening leaves no object.
  store = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 5, 0, "ldap://x", &store), -1);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(newestCode(), capiCode(3));
  EXPECT_EQ(newestMessage(), "Failed to open certificate store: not supported");
}

TEST_F(CapiTest, KeyContainerModes) {
  Zrpki_CapiStore* store = nullptr;
  EXPECT_EQ(zrpkiex_capi_key_store_open_ex(kVersion, 9, "box", 0x4, &store), -1);
  EXPECT_EQ(newestCode(), capiCode(21));
  EXPECT_EQ(zrpkiex_capi_key_store_open_ex(kVersion, 9, "box", 0x2, &store), 0);
  zrpkiex_capi_store_release(kVersion, store);
  store = nullptr;
  EXPECT_EQ(zrpkiex_capi_key_store_open_ex(kVersion, 9, "box", 0x2, &store), -1);
  EXPECT_EQ(newestCode(), capiCode(20));
  EXPECT_EQ(store, nullptr);
  // Mode 8 with the new-key-set flag left by an earlier 0x2 opens on the retry.
  Zrpki_CapiKeyStoreId* id = nullptr;
  ASSERT_EQ(zrpkiex_capi_keyst_id_create(kVersion, 9, "box", 0x2, &id), 0);
  ASSERT_EQ(zrpkiex_capi_keyst_set_flags(kVersion, id, 0x8 | 0x20), 0);
  EXPECT_EQ(id->acquireFlags & 0x8, 0x8u);
  ASSERT_EQ(zrpkiex_capi_key_store_open(kVersion, id, &store), 0);
  char* name = nullptr;
  ASSERT_EQ(zrpkiex_capi_keyst_cont_name(kVersion, store, &name), 0);
  EXPECT_STREQ(name, "box");
  zrpki_mem_free(kVersion, name);
  zrpkiex_capi_store_release(kVersion, store);
  store = nullptr;
  // Deleted at close.
  EXPECT_EQ(zrpkiex_capi_key_store_open_ex(kVersion, 9, "box", 0x4, &store), -1);
  EXPECT_EQ(newestCode(), capiCode(21));
  ASSERT_EQ(zrpkiex_capi_keyst_set_flags(kVersion, id, 0x40), 0);
  ASSERT_NE(id->container, nullptr);
  EXPECT_EQ(std::strlen(id->container), 31u);
  for (const char* c = id->container; *c != '\0'; ++c) EXPECT_TRUE(std::isalnum(*c)) << *c;
  zrpkiex_capi_keyst_id_release(kVersion, id);
}

TEST_F(CapiTest, CertificatesFoundCountedAndDeleted) {
  Zrpki_CapiStore* store = memoryStore();
  Zrpki_Cert* r = capiCert(capiMaterial().root);
  Zrpki_Cert* l = capiCert(capiMaterial().leaf);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, r, 1), 0);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, l, 1), 0);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, l, 8), 0);
  Zrpki_CapiCertIter* iter = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_iter_create(kVersion, store, &iter), 0);
  unsigned int n = 0;
  EXPECT_EQ(zrpkiex_capi_cert_iter_count(kVersion, iter, &n), 0);
  EXPECT_EQ(n, 3u);
  Zrpki_Cert* got = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_iter_next(kVersion, iter, &got), 1);
  EXPECT_EQ(p12test::certDerOf(got), capiMaterial().root);
  zrpkiex_cert_release(kVersion, got);
  EXPECT_EQ(zrpkiex_capi_cert_iter_count(kVersion, iter, &n), 0);
  EXPECT_EQ(n, 2u);
  // The iterator outlives a close of its store object.
  zrpkiex_capi_store_close(kVersion, store);
  EXPECT_EQ(zrpkiex_capi_cert_iter_next(kVersion, iter, &got), 1);
  EXPECT_EQ(p12test::certDerOf(got), capiMaterial().leaf);
  zrpkiex_cert_release(kVersion, got);
  zrpkiex_capi_cert_iter_release(kVersion, iter);
  zrpkiex_capi_store_release(kVersion, store);

  store = memoryStore();
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, r, 1), 0);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, l, 1), 0);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, l, 4), 0);
  const std::string thumb = certdbtest::opensslThumbprint(capiMaterial().leaf);
  struct Search {
    int kind;
    std::string a, b;
    unsigned int expected;
  } searches[] = {
      {0, "CN=leaf.example,O=Capi Test", "", 1},
      {1, "CN=Capi Root,O=Capi Test", "", 2},
      {2, "CN=Capi Root,O=Capi Test", "AB0201", 1},
      {2, "CN=Capi Root,O=Capi Test", "0102AB", 0},
      {3, thumb, "", 1},
      {3, "00" + thumb.substr(2), "", thumb.rfind("00", 0) == 0 ? 1u : 0u},
  };
  for (const Search& search : searches) {
    iter = nullptr;
    int made = -1;
    if (search.kind == 0)
      made = zrpkiex_capi_cert_find_subject(kVersion, store, search.a.c_str(), &iter);
    if (search.kind == 1)
      made = zrpkiex_capi_cert_find_issuer(kVersion, store, search.a.c_str(), &iter);
    if (search.kind == 2)
      made =
          zrpkiex_capi_cert_find_serial(kVersion, store, search.a.c_str(), search.b.c_str(), &iter);
    if (search.kind == 3)
      made = zrpkiex_capi_cert_find_thumbpr(kVersion, store, search.a.c_str(), &iter);
    ASSERT_EQ(made, 0) << search.a;
    EXPECT_EQ(zrpkiex_capi_cert_iter_count(kVersion, iter, &n), 0);
    EXPECT_EQ(n, search.expected) << search.kind << " " << search.a << " " << search.b;
    zrpkiex_capi_cert_iter_release(kVersion, iter);
  }
  iter = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_find_fingerpr(kVersion, store, "xyz", &iter), -1);
  EXPECT_EQ(iter, nullptr);
  EXPECT_EQ(newestMessage(), "converting hex string");
  // A database in and out.
  Zrpki_CertDB* db = nullptr;
  ASSERT_EQ(zrpkiex_capi_certdb_from_store(kVersion, store, &db), 0);
  EXPECT_EQ(certdbtest::contentsOf(db).size(), 2u);
  Zrpki_CapiStore* copy = memoryStore();
  EXPECT_EQ(zrpkiex_capi_certdb_to_store(kVersion, copy, db, 1), 0);
  EXPECT_EQ(count(copy), 2u);
  zrpkiex_certdb_release(kVersion, db);
  EXPECT_EQ(zrpkiex_capi_cert_del(kVersion, store, l, 0), 0);
  EXPECT_EQ(zrpkiex_capi_cert_del(kVersion, store, l, 0), -1);
  EXPECT_EQ(newestCode(), capiCode(12));
  EXPECT_EQ(zrpkiex_capi_store_clear(kVersion, copy), 0);
  EXPECT_EQ(count(copy), 0u);
  db = nullptr;
  EXPECT_EQ(zrpkiex_capi_certdb_from_store(kVersion, copy, &db), 0);
  EXPECT_EQ(db, nullptr);
  zrpkiex_capi_store_release(kVersion, copy);
  zrpkiex_capi_store_release(kVersion, store);
  zrpkiex_cert_release(kVersion, r);
  zrpkiex_cert_release(kVersion, l);
}

TEST_F(CapiTest, CrlsAddedFoundAndDeleted) {
  Zrpki_CapiStore* store = memoryStore();
  Zrpki_Crl* crl = nullptr;
  ASSERT_EQ(zrpkiex_der_buf_to_crl(
                kVersion, reinterpret_cast<const unsigned char*>(capiMaterial().crl.data()),
                static_cast<int>(capiMaterial().crl.size()), &crl),
            0);
  EXPECT_EQ(zrpkiex_capi_crl_find_simple(kVersion, store, crl), 0);
  EXPECT_EQ(zrpkiex_capi_crl_add(kVersion, store, crl, 1), 0);
  EXPECT_EQ(zrpkiex_capi_crl_add(kVersion, store, crl, 1), -1);
  EXPECT_EQ(newestCode(), capiCode(11));
  EXPECT_EQ(zrpkiex_capi_crl_find_simple(kVersion, store, crl), 1);
  Zrpki_CapiCrlIter* iter = nullptr;
  ASSERT_EQ(zrpkiex_capi_crl_iter_create(kVersion, store, &iter), 0);
  Zrpki_Crl* got = nullptr;
  EXPECT_EQ(zrpkiex_capi_crl_iter_next(kVersion, iter, &got), 1);
  EXPECT_NE(got, nullptr);
  zrpkiex_crl_release(kVersion, got);
  EXPECT_EQ(zrpkiex_capi_crl_iter_next(kVersion, iter, &got), 0);
  EXPECT_EQ(got, nullptr);
  zrpkiex_capi_crl_iter_release(kVersion, iter);
  EXPECT_EQ(zrpkiex_capi_crl_del(kVersion, store, crl), 0);
  EXPECT_EQ(zrpkiex_capi_crl_del(kVersion, store, crl), -1);
  EXPECT_EQ(newestCode(), capiCode(13));
  zrpkiex_capi_store_close(kVersion, store);
  EXPECT_EQ(zrpkiex_capi_crl_find_simple(kVersion, store, crl), -1);
  EXPECT_EQ(newestCode(), capiCode(5));
  zrpkiex_capi_store_release(kVersion, store);
  zrpkiex_crl_release(kVersion, crl);
}

TEST_F(CapiTest, Pkcs12InAndOut) {
  Zrpki_Pkcs12* p12 = p12test::p12Of(capiMaterial().p12);
  ASSERT_NE(p12, nullptr);
  Zrpki_CapiStore* store = memoryStore();
  EXPECT_EQ(zrpkiex_capi_p12_to_store(kVersion, store, p12, "wrong", 0, 1), -1);
  EXPECT_EQ(newestCode(), capiCode(14));
  ASSERT_EQ(zrpkiex_capi_p12_to_store(kVersion, store, p12, "secret", 0, 1), 0);
  EXPECT_EQ(count(store), 1u);
  // The root went to the local machine's root store of the store root.
  EXPECT_EQ(runCommand("ls " + root.path() + "/LocalMachine/ROOT/*.pem | wc -l"), "1\n");
  Zrpki_Cert* l = capiCert(capiMaterial().leaf);
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_get_key(kVersion, store, l, 0, &key), -1);
  EXPECT_EQ(newestCode(), capiCode(14));
  zrpkiex_capi_store_release(kVersion, store);

  store = memoryStore();
  ASSERT_EQ(zrpkiex_capi_p12_to_store(kVersion, store, p12, "secret", 0x100, 1), 0);
  ASSERT_EQ(zrpkiex_capi_cert_get_key(kVersion, store, l, 0, &key), 0);
  EVP_PKEY* original = cryptotest::privateKeyFromDer(capiMaterial().leafKey);
  Zrpki_Key* expected = cryptotest::libraryKeyOf(original);
  EVP_PKEY_free(original);
  EXPECT_EQ(p12test::keyCmp(key, expected), 0);
  zrpkiex_key_release(kVersion, key);

  Zrpki_Pkcs12* out = nullptr;
  ASSERT_EQ(zrpkiex_capi_p12_from_store(kVersion, store, "pw", 0x1, &out), 0);
  const p12test::Run read =
      p12test::opensslP12(p12test::p12Der(out), "-info -nodes -passin pass:pw");
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_NE(read.output.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(read.output.find("CN = leaf.example"), std::string::npos);
  zrpkiex_p12_release(kVersion, out);
  out = nullptr;
  Zrpki_Cert* r = capiCert(capiMaterial().root);
  EXPECT_EQ(zrpkiex_capi_sim_p12_from_store(kVersion, store, r, "pw", 0x1, &out), -1);
  EXPECT_EQ(newestCode(), capiCode(14));
  zrpkiex_capi_store_release(kVersion, store);

  // Importing a certificate with its key: the key comes back only with 0x100.
  for (int flags : {0, 0x100}) {
    store = memoryStore();
    ASSERT_EQ(zrpkiex_capi_cert_import(kVersion, store, l, expected, nullptr, flags, 1), 0);
    key = nullptr;
    EXPECT_EQ(zrpkiex_capi_cert_get_key(kVersion, store, l, 0, &key), flags == 0 ? -1 : 0);
    if (key != nullptr) {
      EXPECT_EQ(p12test::keyCmp(key, expected), 0);
    }
    zrpkiex_key_release(kVersion, key);
    zrpkiex_capi_store_release(kVersion, store);
  }
  // A store with its own key container gets the key.
  Zrpki_CapiKeyStoreId* keys = nullptr;
  Zrpki_CapiCertStoreId* certs = nullptr;
  ASSERT_EQ(zrpkiex_capi_keyst_id_create(kVersion, 9, "holder", 0x8, &keys), 0);
  ASSERT_EQ(zrpkiex_capi_certst_id_create(kVersion, 1, 0, nullptr, &certs), 0);
  store = nullptr;
  ASSERT_EQ(zrpkiex_capi_store_open(kVersion, keys, certs, &store), 0);
  ASSERT_EQ(zrpkiex_capi_p12_to_store(kVersion, store, p12, "secret", 0x100, 1), 0);
  struct stat info {};
  const std::string keyFile =
      root.path() + "/keys/" + std::to_string(::geteuid()) + "/9/holder/key.pem";
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  key = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_get_key(kVersion, store, l, 0, &key), 0);
  EXPECT_EQ(p12test::keyCmp(key, expected), 0);
  zrpkiex_key_release(kVersion, key);
  zrpkiex_capi_store_release(kVersion, store);
  zrpkiex_capi_keyst_id_release(kVersion, keys);
  zrpkiex_capi_certst_id_release(kVersion, certs);
  zrpkiex_key_release(kVersion, expected);
  zrpkiex_cert_release(kVersion, l);
  zrpkiex_cert_release(kVersion, r);
  zrpkiex_p12_release(kVersion, p12);
}

TEST_F(CapiTest, Pkcs7InAndOutOfAMemoryStore) {
  const std::string p7der = runCommand(
      "openssl crl2pkcs7 -outform DER -in " + capiMaterial().path("root.crl") + " -certfile " +
      capiMaterial().path("leaf.pem") + " -certfile " + capiMaterial().path("root.pem"));
  Zrpki_Pkcs7* p7 = nullptr;
  ASSERT_EQ(zrpkiex_der_buf_to_p7(kVersion, reinterpret_cast<const unsigned char*>(p7der.data()),
                                  static_cast<int>(p7der.size()), &p7),
            0);
  Zrpki_CapiStore* store = memoryStore();
  ASSERT_EQ(zrpkiex_capi_pkcs7_to_store(kVersion, store, p7, 1, 1), 0);
  EXPECT_EQ(count(store), 2u);
  Zrpki_Pkcs7* out = nullptr;
  ASSERT_EQ(zrpkiex_capi_pkcs7_from_store(kVersion, store, &out), 0);
  unsigned char* der = nullptr;
  const int length = zrpkiex_p7_to_der_buf(kVersion, out, &der);
  ASSERT_GT(length, 0);
  const std::string printed =
      cryptotest::readBack("openssl pkcs7 -inform DER -in {} -print_certs -print",
                           std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
  zrpki_mem_free(kVersion, der);
  EXPECT_NE(printed.find("CN = leaf.example"), std::string::npos) << printed;
  EXPECT_NE(printed.find("CN = Capi Root"), std::string::npos);
  EXPECT_NE(printed.find("crl:"), std::string::npos);
  zrpkiex_p7_release(kVersion, out);
  zrpkiex_p7_release(kVersion, p7);
  zrpkiex_capi_store_release(kVersion, store);
}

// The leaf signed again by the root with new serials until its SHA-1
// thumbprint begins with a zero byte.
std::string leafWithZeroThumbprint() {
  FILE* file = fopen(capiMaterial().path("root.key").c_str(), "r");
  EVP_PKEY* key = file == nullptr ? nullptr : PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  if (file != nullptr) fclose(file);
  const auto* in = reinterpret_cast<const unsigned char*>(capiMaterial().leaf.data());
  X509* leaf = d2i_X509(nullptr, &in, static_cast<long>(capiMaterial().leaf.size()));
  std::string found;
  for (long serial = 2; key != nullptr && leaf != nullptr && found.empty() && serial < 100000;
       ++serial) {
    ASN1_INTEGER_set(X509_get_serialNumber(leaf), serial);
    X509_sign(leaf, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf, &der);
    unsigned char digest[20];
    SHA1(der, static_cast<size_t>(length), digest);
    if (digest[0] == 0) found.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
  }
  X509_free(leaf);
  EVP_PKEY_free(key);
  return found;
}

TEST_F(CapiTest, ThumbprintWithALeadingZeroByteAndIteratorRestart) {
  const std::string der = leafWithZeroThumbprint();
  ASSERT_FALSE(der.empty());
  const std::string thumb = certdbtest::opensslThumbprint(der);
  ASSERT_EQ(thumb.substr(0, 2), "00");
  Zrpki_CapiStore* store = memoryStore();
  Zrpki_Cert* c = capiCert(der);
  Zrpki_Cert* r = capiCert(capiMaterial().root);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, r, 1), 0);
  EXPECT_EQ(zrpkiex_capi_cert_add(kVersion, store, c, 1), 0);
  Zrpki_CapiCertIter* iter = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_find_thumbpr(kVersion, store, thumb.c_str(), &iter), 0);
  Zrpki_Cert* got = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_iter_next(kVersion, iter, &got), 1);
  EXPECT_EQ(p12test::certDerOf(got), der);
  zrpkiex_cert_release(kVersion, got);
  got = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_iter_next(kVersion, iter, &got), 0);
  EXPECT_EQ(got, nullptr);
  // After the end the next search starts over.
  EXPECT_EQ(zrpkiex_capi_cert_iter_next(kVersion, iter, &got), 1);
  zrpkiex_cert_release(kVersion, got);
  zrpkiex_capi_cert_iter_release(kVersion, iter);
  zrpkiex_capi_store_release(kVersion, store);
  zrpkiex_cert_release(kVersion, c);
  zrpkiex_cert_release(kVersion, r);
}

TEST_F(CapiTest, UndecodableEntryStopsTheIterator) {
  Zrpki_CapiStore* store = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 0, 0x100000, "Broken", &store), 0);
  jxtest::writeFile(root.path() + "/LocalMachine/BROKEN/JUNK.pem", "not a certificate\n");
  zrpkiex_capi_store_release(kVersion, store);
  store = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 0, 0x100000 | 0x2, "broken", &store), 0);
  Zrpki_CapiCertIter* iter = nullptr;
  ASSERT_EQ(zrpkiex_capi_cert_iter_create(kVersion, store, &iter), 0);
  Zrpki_Cert* got = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_iter_next(kVersion, iter, &got), -1);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(newestCode(), capiCode(7));
  zrpkiex_capi_cert_iter_release(kVersion, iter);
  zrpkiex_capi_store_release(kVersion, store);
}

TEST_F(CapiTest, StoreObjectsOpenCloseReleaseAndDelete) {
  // Without descriptions: the default container (made when missing) and a
  // memory store.
  Zrpki_CapiStore* store = nullptr;
  ASSERT_EQ(zrpkiex_capi_store_open(kVersion, nullptr, nullptr, &store), 0);
  char* name = nullptr;
  ASSERT_EQ(zrpkiex_capi_keyst_prov_name(kVersion, store, &name), 0);
  EXPECT_STREQ(name, "Microsoft Base Cryptographic Provider v1.0");
  zrpki_mem_free(kVersion, name);
  EXPECT_EQ(count(store), 0u);
  Zrpki_CapiCertStoreId* certs = nullptr;
  ASSERT_EQ(zrpkiex_capi_certst_from_store(kVersion, store, &certs), 0);
  EXPECT_EQ(certs->references, 2);
  // Another holder: a release only counts.
  store->references++;
  zrpkiex_capi_store_release(kVersion, store);
  EXPECT_EQ(count(store), 0u);
  zrpkiex_capi_store_release(kVersion, store);
  EXPECT_EQ(certs->references, 1);
  zrpkiex_capi_certst_id_release(kVersion, certs);
  EXPECT_EQ(zrpkiex_capi_key_store_open_ex(kVersion, 9, nullptr, 0x4, &store), 0);
  EXPECT_EQ(zrpkiex_capi_store_delete(kVersion, store, 4), -1);
  EXPECT_EQ(newestMessage(), "Invalid flag specification");
  EXPECT_EQ(zrpkiex_capi_store_delete(kVersion, store, 2), 0);
  zrpkiex_capi_store_release(kVersion, store);
  store = nullptr;
  EXPECT_EQ(zrpkiex_capi_key_store_open_ex(kVersion, 9, nullptr, 0x4, &store), -1);
  EXPECT_EQ(newestCode(), capiCode(21));

  Zrpki_CapiCertStoreId* system = nullptr;
  ASSERT_EQ(zrpkiex_capi_certst_id_create(kVersion, 0, 0, "MY", &system), 0);
  EXPECT_EQ(zrpkiex_capi_cert_store_delete(kVersion, system), -1);
  EXPECT_EQ(newestMessage(), "System stores cannot be deleted.");
  zrpkiex_capi_certst_id_release(kVersion, system);

  // A temporary registry store goes at close; the key path names its
  // directory.
  const char* key = "Software\\Capi\\Certs";
  ASSERT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 3, 0x8 | 0x4, key, &store), 0);
  const std::string dir = root.path() + "/registry/SOFTWARE/CAPI/CERTS";
  struct stat info {};
  EXPECT_EQ(::stat(dir.c_str(), &info), 0);
  zrpkiex_capi_store_close(kVersion, store);
  EXPECT_NE(::stat(dir.c_str(), &info), 0);
  zrpkiex_capi_store_release(kVersion, store);
}

TEST_F(CapiTest, Pkcs12WithoutKeysAddsOnlyCertificates) {
  const std::string der =
      runCommand("openssl pkcs12 -export -nokeys -in " + capiMaterial().path("leaf.pem") +
                 " -certfile " + capiMaterial().path("root.pem") + " -passout pass:pw");
  Zrpki_Pkcs12* p12 = p12test::p12Of(der);
  ASSERT_NE(p12, nullptr);
  Zrpki_CapiStore* store = memoryStore();
  ASSERT_EQ(zrpkiex_capi_p12_to_store(kVersion, store, p12, "pw", 0x100, 1), 0);
  EXPECT_EQ(count(store), 1u);
  EXPECT_EQ(runCommand("ls " + root.path() + "/keys 2>/dev/null | wc -l"), "0\n");
  Zrpki_Cert* l = capiCert(capiMaterial().leaf);
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_get_key(kVersion, store, l, 0, &key), -1);
  EXPECT_EQ(key, nullptr);
  zrpkiex_cert_release(kVersion, l);
  zrpkiex_capi_store_release(kVersion, store);
  zrpkiex_p12_release(kVersion, p12);
}

// A PKCS#12 that OpenSSL composes of two certificates each with its private
// key (a shrouded key bag and a certificate bag sharing a local key id per
// pair), which `openssl pkcs12 -info` lists.
std::string twoKeyPkcs12() {
  const auto read = [](const std::string& name, bool key) -> void* {
    BIO* in = BIO_new_file(capiMaterial().path(name).c_str(), "r");
    void* made = key ? static_cast<void*>(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr))
                     : static_cast<void*>(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
    BIO_free(in);
    return made;
  };
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  unsigned char id = 1;
  for (const char* name : {"leaf", "root"}) {
    auto* cert = static_cast<X509*>(read(std::string(name) + ".pem", false));
    auto* key = static_cast<EVP_PKEY*>(read(std::string(name) + ".key", true));
    PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&bags, cert);
    PKCS12_SAFEBAG* keyBag =
        PKCS12_add_key(&bags, key, 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw");
    EXPECT_TRUE(certBag != nullptr && keyBag != nullptr);
    PKCS12_add_localkeyid(certBag, &id, 1);
    PKCS12_add_localkeyid(keyBag, &id, 1);
    ++id;
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  STACK_OF(PKCS7)* safes = nullptr;
  EXPECT_NE(PKCS12_add_safe(&safes, bags, -1, 0, "pw"), 0);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  EXPECT_EQ(PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 2048, nullptr), 1);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  std::string bytes(reinterpret_cast<char*>(der), length > 0 ? length : 0);
  OPENSSL_free(der);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  return bytes;
}

// The import places one private key, with its certificate. Two keys, or a
// key without its certificate (`openssl pkcs12 -export -nocerts`), are
// refused whole: no certificate in the store or in the machine's root
// store, no key container.
TEST_F(CapiTest, Pkcs12KeysTheImportCannotPlaceAreRefusedWhole) {
  const struct {
    const char* label;
    std::string der;
    const char* reason;
  } cases[] = {
      {"two keys", twoKeyPkcs12(), "the PKCS#12 holds 2 private keys; an import places one"},
      {"a key without its certificate",
       runCommand("openssl pkcs12 -export -nocerts -inkey " + capiMaterial().path("leaf.key") +
                  " -passout pass:pw"),
       "the PKCS#12's private key has no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const p12test::Run listed = p12test::opensslP12(c.der, "-info -nodes -passin pass:pw");
    EXPECT_EQ(listed.status, 0) << listed.output;
    size_t keys = 0;
    for (size_t at = listed.output.find("BEGIN PRIVATE KEY"); at != std::string::npos;
         at = listed.output.find("BEGIN PRIVATE KEY", at + 1))
      ++keys;
    EXPECT_EQ(keys, std::string(c.label) == "two keys" ? 2u : 1u) << listed.output;
    Zrpki_Pkcs12* p12 = p12test::p12Of(c.der);
    ASSERT_NE(p12, nullptr);
    Zrpki_CapiStore* store = memoryStore();
    EXPECT_EQ(zrpkiex_capi_p12_to_store(kVersion, store, p12, "pw", 0x100, 1), -1);
    EXPECT_EQ(newestCode(), capiCode(14));
    EXPECT_EQ(newestMessage(), std::string("Failed to import p12: ") + c.reason);
    EXPECT_EQ(count(store), 0u);
    EXPECT_EQ(runCommand("ls " + root.path() + "/LocalMachine/ROOT/ 2>/dev/null | wc -l"), "0\n");
    EXPECT_EQ(runCommand("ls " + root.path() + "/keys 2>/dev/null | wc -l"), "0\n");
    zrpkiex_capi_store_release(kVersion, store);
    zrpkiex_p12_release(kVersion, p12);
  }
}

TEST(CapiLayerMissing, EveryOperationSaysSo) {
  cryptotest::CryptoModule module;
  zrpki::capi::hideLayerForTest(true);
  ASSERT_EQ(zrpki_libcapi_init(kVersion, 0, nullptr), 0);
  zrpki::capi::hideLayerForTest(false);
  Zrpki_CapiStore* store = nullptr;
  EXPECT_EQ(zrpkiex_capi_cert_store_open_ex(kVersion, 1, 0, nullptr, &store), -1);
  EXPECT_EQ(newestMessage(), "CAPI Library not loaded.");
  Zrpki_CapiCertStoreId* id = nullptr;
  EXPECT_EQ(zrpkiex_capi_certst_id_create(kVersion, 1, 0, nullptr, &id), -1);
  EXPECT_EQ(newestCode(), capiCode(2));
  EXPECT_EQ(zrpkiex_capi_store_open_system(kVersion, 1, &store), -1);
  EXPECT_EQ(newestMessage(), "CAPI Library not loaded.");
  zrpki_libcapi_cleanup(kVersion);
}

}  // namespace capitest
