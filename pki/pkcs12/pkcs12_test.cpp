// PKCS#12 objects and safe contents: files built from an encrypted and a
// plain safe contents listed by `openssl pkcs12 -info`, read back, iterated,
// unpacked and cut down again with the MAC still verifying; a failing MAC
// renewal; the lookups by friendly name; CRL bags that `openssl crl
// -CAfile` still verifies; files; and the module's start and stop.
#include "pki/pkcs12/pkcs12.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "pki/crypto/crypto_module.h"
#include "pki/loaders.h"
#include "pki/pkcs12/pkcs12_test_util.h"

namespace {

using certdbtest::newestCode;
using certtest::newestMessage;
using p12test::kVersion;

constexpr char kIntegrity[] = "P-integrity";

Zrpki_Pkcs12Content* newContent(const char* password) {
  Zrpki_Pkcs12Content* content = nullptr;
  EXPECT_EQ(zrpkiex_create_p12_content(kVersion, password,
                                       password == nullptr ? 0 : static_cast<int>(strlen(password)),
                                       &content),
            0);
  return content;
}

// The safe contents of a PKCS#12 in order, as the iterator hands them out.
std::vector<Zrpki_Pkcs12Content*> contentsOfP12(Zrpki_Pkcs12* p12) {
  std::vector<Zrpki_Pkcs12Content*> contents;
  Zrpki_Pkcs12ContIter* iterator = nullptr;
  EXPECT_EQ(zrpkiex_p12_cont_iter_create(kVersion, p12, &iterator), 0);
  Zrpki_Pkcs12Content* content = nullptr;
  while (zrpkiex_p12_cont_iter_next(kVersion, iterator, &content) == 1) contents.push_back(content);
  EXPECT_EQ(content, nullptr);
  zrpkiex_p12_cont_iter_release(kVersion, iterator);
  return contents;
}

void releaseAll(const std::vector<Zrpki_Pkcs12Content*>& contents) {
  for (Zrpki_Pkcs12Content* content : contents) zrpkiex_p12_content_release(kVersion, content);
}

int packedType(Zrpki_Pkcs12Content* content) { return OBJ_obj2nid(content->packed->type); }

// A PKCS#12 under kIntegrity with a safe contents encrypted under it
// holding a shrouded key bag "k", then a plain one holding a certificate
// bag "c".
struct TwoContents {
  p12test::Identity id;
  Zrpki_Pkcs12* p12 = nullptr;
  Zrpki_Pkcs12Content* encrypted = newContent(kIntegrity);
  Zrpki_Pkcs12Content* plain = newContent(nullptr);
  TwoContents() {
    EXPECT_EQ(zrpkiex_create_p12(kVersion, kIntegrity, &p12), 0);
    EXPECT_EQ(zrpkiex_p12_content_add_key(kVersion, encrypted, id.key, kIntegrity, "k"), 0);
    EXPECT_EQ(zrpkiex_p12_content_add_cert(kVersion, plain, id.cert, "c"), 0);
    EXPECT_EQ(zrpkiex_p12_add_content(kVersion, p12, encrypted), 0) << newestMessage();
    EXPECT_EQ(zrpkiex_p12_add_content(kVersion, p12, plain), 0) << newestMessage();
  }
  ~TwoContents() {
    zrpkiex_p12_content_release(kVersion, encrypted);
    zrpkiex_p12_content_release(kVersion, plain);
    zrpkiex_p12_release(kVersion, p12);
  }
};

p12test::Run p12Info(const std::string& der, const std::string& options) {
  return p12test::opensslP12(der, options + " -passin pass:" + kIntegrity);
}

TEST(Pkcs12Object, TwoSafeContentsAreListedByOpensslAndReadBackInOrder) {
  cryptotest::CryptoModule module;
  TwoContents made;
  const std::string der = p12test::p12Der(made.p12);
  const p12test::Run info = p12Info(der, "-info -nodes");
  ASSERT_EQ(info.status, 0) << info.output;
  const std::string algorithm = "pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n";
  const size_t encrypted =
      info.output.find("PKCS7 Encrypted data: " + algorithm + "Shrouded Keybag: " + algorithm);
  const size_t plain = info.output.find("PKCS7 Data\nCertificate bag\n");
  EXPECT_NE(encrypted, std::string::npos) << info.output;
  EXPECT_NE(plain, std::string::npos);
  EXPECT_LT(encrypted, plain);
  EXPECT_NE(info.output.find("MAC: sha1, Iteration 2048\n"), std::string::npos);
  EXPECT_NE(info.output.find("friendlyName: k\n"), std::string::npos);
  EXPECT_NE(info.output.find("friendlyName: c\n"), std::string::npos);
  EXPECT_NE(info.output.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  Zrpki_Pkcs12* read = p12test::p12Of(der);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->password, nullptr);
  EXPECT_EQ(zrpkiex_p12_verify(kVersion, read, "other"), -1);
  EXPECT_EQ(newestMessage(), "Password does not verify");
  EXPECT_EQ(newestCode(), 0xa0003);
  ASSERT_EQ(zrpkiex_p12_verify(kVersion, read, kIntegrity), 0);
  EXPECT_STREQ(read->password, kIntegrity);

  const std::vector<Zrpki_Pkcs12Content*> contents = contentsOfP12(read);
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(packedType(contents[0]), NID_pkcs7_encrypted);
  EXPECT_EQ(packedType(contents[1]), NID_pkcs7_data);
  EXPECT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[0], "other", 5), -1);
  EXPECT_EQ(newestMessage(), "Unpacking an encrypted pkcs7");
  ASSERT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[0], kIntegrity,
                                       static_cast<int>(strlen(kIntegrity))),
            0);
  EXPECT_EQ(p12test::bagsOf(contents[0]), p12test::bagsOf(made.encrypted));
  ASSERT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[1], nullptr, 0), 0);
  EXPECT_EQ(p12test::bagsOf(contents[1]), p12test::bagsOf(made.plain));
  Zrpki_Key* key = nullptr;
  ASSERT_EQ(zrpkiex_p12_content_get_key(kVersion, contents[0], "k", kIntegrity, &key), 0);
  EXPECT_EQ(p12test::keyCmp(key, made.id.key), 0);
  zrpkiex_key_release(kVersion, key);
  Zrpki_Cert* cert = nullptr;
  ASSERT_EQ(zrpkiex_p12_content_get_cert(kVersion, contents[1], "c", &cert), 0);
  EXPECT_EQ(p12test::certDerOf(cert), made.id.certDer);
  zrpkiex_cert_release(kVersion, cert);
  // Unpacked again it is the same.
  EXPECT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[1], nullptr, 0), -1);
  EXPECT_EQ(newestMessage(), "The content may have already been unpacked");
  EXPECT_EQ(newestCode(), 0xa0005);
  releaseAll(contents);
  zrpkiex_p12_release(kVersion, read);
}

TEST(Pkcs12Object, RemovingSafeContentsKeepsTheMacVerifying) {
  cryptotest::CryptoModule module;
  TwoContents made;
  const std::string both = p12test::p12Der(made.p12);

  // Not there: nothing changes.
  Zrpki_Pkcs12Content* other = newContent(nullptr);
  ASSERT_EQ(zrpkiex_p12_content_add_cert(kVersion, other, made.id.cert, "other"), 0);
  EXPECT_EQ(zrpkiex_p12_remove_content(kVersion, made.p12, other), 0);
  EXPECT_EQ(p12test::p12Der(made.p12), both);
  zrpkiex_p12_content_release(kVersion, other);

  // The encrypted one goes although its packing differs every time.
  ASSERT_EQ(zrpkiex_p12_remove_content(kVersion, made.p12, made.encrypted), 0) << newestMessage();
  const std::string left = p12test::p12Der(made.p12);
  const p12test::Run info = p12Info(left, "-info -noout");
  EXPECT_EQ(info.status, 0) << info.output;
  std::vector<Zrpki_Pkcs12Content*> contents = contentsOfP12(made.p12);
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(packedType(contents[0]), NID_pkcs7_data);
  releaseAll(contents);

  // Safe contents handed out by the iterator, packed or unpacked, find
  // their element too.
  for (bool unpack : {false, true}) {
    Zrpki_Pkcs12* read = p12test::p12Of(both);
    ASSERT_EQ(zrpkiex_p12_verify(kVersion, read, kIntegrity), 0);
    contents = contentsOfP12(read);
    ASSERT_EQ(contents.size(), 2u);
    if (unpack) {
      ASSERT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[0], kIntegrity,
                                           static_cast<int>(strlen(kIntegrity))),
                0);
    }
    ASSERT_EQ(zrpkiex_p12_remove_content(kVersion, read, contents[0]), 0);
    const std::vector<Zrpki_Pkcs12Content*> rest = contentsOfP12(read);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(packedType(rest[0]), NID_pkcs7_data);
    EXPECT_EQ(p12Info(p12test::p12Der(read), "-info -noout").status, 0);
    releaseAll(rest);
    releaseAll(contents);
    zrpkiex_p12_release(kVersion, read);
  }
}

int refuseMac(PKCS12*, const char*, int, unsigned char*, int, int, const EVP_MD*) { return 0; }

TEST(Pkcs12Object, AFailedMacRenewalLeavesTheObjectAsItWas) {
  cryptotest::CryptoModule module;
  TwoContents made;
  const std::string before = p12test::p12Der(made.p12);
  // The crypto table's PKCS12_set_mac slot fails for the time of the call.
  constexpr int kSetMacSlot = 926;
  void* real = mvopenssl_cryptolib_interface[kSetMacSlot];
  mvopenssl_cryptolib_interface[kSetMacSlot] = reinterpret_cast<void*>(refuseMac);
  const int added = zrpkiex_p12_add_content(kVersion, made.p12, made.plain);
  const int removed = zrpkiex_p12_remove_content(kVersion, made.p12, made.plain);
  mvopenssl_cryptolib_interface[kSetMacSlot] = real;
  EXPECT_EQ(added, -1);
  EXPECT_EQ(removed, -1);
  EXPECT_EQ(newestMessage(), "Setting integrity password");
  EXPECT_EQ(newestCode(), 0xa0001);
  EXPECT_EQ(p12test::p12Der(made.p12), before);
  EXPECT_EQ(p12Info(before, "-info -noout").status, 0);
}

TEST(Pkcs12Object, VerifyStoresThePasswordThatHeld) {
  cryptotest::CryptoModule module;
  struct VerifyCase {
    const char* made;
    const char* given;
    const char* stored;  // null: none
  };
  const VerifyCase cases[] = {{"", nullptr, ""},
                              {"", "", ""},
                              {nullptr, nullptr, nullptr},
                              {nullptr, "", nullptr},
                              {"abc", "abc", "abc"}};
  for (const VerifyCase& c : cases) {
    Zrpki_Pkcs12* p12 = nullptr;
    ASSERT_EQ(zrpkiex_create_p12(kVersion, c.made, &p12), 0);
    Zrpki_Pkcs12* read = p12test::p12Of(p12test::p12Der(p12));
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(zrpkiex_p12_verify(kVersion, read, c.given), 0);
    if (c.stored == nullptr) {
      EXPECT_EQ(read->password, nullptr);
    } else {
      EXPECT_STREQ(read->password, c.stored);
    }
    // An empty PKCS#12 is one that OpenSSL reads and verifies.
    EXPECT_EQ(p12test::opensslP12(p12test::p12Der(read), "-info -noout -passin pass:").status,
              c.made != nullptr && c.made[0] != '\0' ? 1 : 0);
    EXPECT_TRUE(contentsOfP12(read).empty());
    zrpkiex_p12_release(kVersion, read);
    zrpkiex_p12_release(kVersion, p12);
  }
}

TEST(Pkcs12Object, UnpackingWorksFromThePackedStateOnly) {
  cryptotest::CryptoModule module;
  TwoContents made;
  EXPECT_EQ(zrpkiex_p12_content_unpack(kVersion, made.plain, nullptr, 0), -1);
  EXPECT_EQ(newestMessage(), "Nothing in the content to unpack");
  Zrpki_Pkcs12* read = p12test::p12Of(p12test::p12Der(made.p12));
  std::vector<Zrpki_Pkcs12Content*> contents = contentsOfP12(read);
  ASSERT_EQ(contents.size(), 2u);
  Zrpki_Iterator* bags = nullptr;
  EXPECT_EQ(zrpkiex_p12_bag_iter_create(kVersion, contents[1], &bags), -1);
  EXPECT_EQ(newestMessage(), "content does not have any bags");
  ASSERT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[1], nullptr, 0), 0);
  EXPECT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[1], nullptr, 0), -1);
  // Cleared, it is packed again and unpacks once more.
  ASSERT_EQ(zrpkiex_p12_content_clear(kVersion, contents[1]), 0);
  EXPECT_TRUE(p12test::bagsOf(contents[1]).empty());
  ASSERT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[1], nullptr, 0), 0);
  EXPECT_EQ(p12test::bagsOf(contents[1]), p12test::bagsOf(made.plain));
  // A plain content unpacked with a password is encrypted when packed.
  ASSERT_EQ(zrpkiex_p12_content_clear(kVersion, contents[1]), 0);
  ASSERT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[1], "new", 3), 0);
  Zrpki_Pkcs12* again = nullptr;
  ASSERT_EQ(zrpkiex_create_p12(kVersion, kIntegrity, &again), 0);
  ASSERT_EQ(zrpkiex_p12_add_content(kVersion, again, contents[1]), 0);
  const std::vector<Zrpki_Pkcs12Content*> repacked = contentsOfP12(again);
  ASSERT_EQ(repacked.size(), 1u);
  EXPECT_EQ(packedType(repacked[0]), NID_pkcs7_encrypted);
  releaseAll(repacked);
  zrpkiex_p12_release(kVersion, again);
  releaseAll(contents);
  zrpkiex_p12_release(kVersion, read);
}

TEST(Pkcs12Content, LookupsByFriendlyName) {
  cryptotest::CryptoModule module;
  p12test::Identity id;
  certdbtest::CertMaker maker;
  const std::string first = maker.make("/CN=First", "0A");
  const std::string second = maker.make("/CN=Second", "0B");
  Zrpki_Cert* one = certtest::certOf(first);
  Zrpki_Cert* two = certtest::certOf(second);

  Zrpki_Pkcs12Content* content = newContent(nullptr);
  ASSERT_EQ(zrpkiex_p12_content_add_cert(kVersion, content, one, "same"), 0);
  ASSERT_EQ(zrpkiex_p12_content_add_cert(kVersion, content, two, "same"), 0);
  ASSERT_EQ(zrpkiex_p12_content_add_cert(kVersion, content, id.cert, nullptr), 0);
  ASSERT_EQ(zrpkiex_p12_content_add_key(kVersion, content, id.key, nullptr, "plain"), 0);
  ASSERT_EQ(zrpkiex_p12_content_add_key(kVersion, content, id.key, "pw", "shrouded"), 0);

  // Bags are held in the order of their encodings.
  const std::vector<std::string> ders = p12test::bagsOf(content);
  ASSERT_EQ(ders.size(), 5u);
  EXPECT_TRUE(std::is_sorted(ders.begin(), ders.end()));

  Zrpki_CertDB* db = nullptr;
  ASSERT_EQ(zrpkiex_p12_content_get_certdb(kVersion, content, "same", &db), 0);
  std::vector<std::string> found = certdbtest::contentsOf(db);
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected = {first, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  zrpkiex_certdb_release(kVersion, db);
  ASSERT_EQ(zrpkiex_p12_content_get_certdb(kVersion, content, "none", &db), 0);
  EXPECT_TRUE(certdbtest::contentsOf(db).empty());
  zrpkiex_certdb_release(kVersion, db);

  // The certificate of the bag whose encoding sorts first.
  std::string firstSame;
  for (const std::string& der : ders) {
    Zrpki_Pkcs12Bag* bag = p12test::bagOf(der);
    char* name = nullptr;
    Zrpki_Cert* cert = nullptr;
    if (zrpkiex_p12_bag_get_fn(kVersion, bag, &name) == 0 && std::string(name) == "same" &&
        firstSame.empty() && zrpkiex_p12_bag_get_cert(kVersion, bag, &cert) == 0) {
      firstSame = p12test::certDerOf(cert);
    }
    zrpkiex_cert_release(kVersion, cert);
    zrpki_mem_free(kVersion, name);
    zrpkiex_p12_bag_release(kVersion, bag);
  }
  Zrpki_Cert* cert = nullptr;
  ASSERT_EQ(zrpkiex_p12_content_get_cert(kVersion, content, "same", &cert), 0);
  EXPECT_EQ(p12test::certDerOf(cert), firstSame);
  zrpkiex_cert_release(kVersion, cert);

  // A bag password looks at shrouded key bags only, none at plain ones.
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_p12_content_get_key(kVersion, content, "plain", "pw", &key), -1);
  EXPECT_EQ(newestMessage(), "Cannot find a PKCS8ShroudedKeyBag with friendly name plain");
  EXPECT_EQ(newestCode(), 0xa0009);
  EXPECT_EQ(zrpkiex_p12_content_get_key(kVersion, content, "shrouded", nullptr, &key), -1);
  EXPECT_EQ(newestMessage(), "Cannot find a KeyBag with friendly name shrouded");
  ASSERT_EQ(zrpkiex_p12_content_get_key(kVersion, content, "plain", nullptr, &key), 0);
  EXPECT_EQ(p12test::keyCmp(key, id.key), 0);
  zrpkiex_key_release(kVersion, key);
  ASSERT_EQ(zrpkiex_p12_content_get_key(kVersion, content, "shrouded", "pw", &key), 0);
  EXPECT_EQ(p12test::keyCmp(key, id.key), 0);
  zrpkiex_key_release(kVersion, key);

  // The unnamed certificate bag is skipped by every lookup.
  Zrpki_Crl* crl = nullptr;
  EXPECT_EQ(zrpkiex_p12_content_get_crl(kVersion, content, "same", &crl), -1);
  EXPECT_EQ(newestMessage(), "Cannot find a CRLBag with friendly name same");
  unsigned char* secret = nullptr;
  int length = 0;
  EXPECT_EQ(zrpkiex_p12_content_get_secret(kVersion, content, "same", &secret, &length), -1);
  EXPECT_EQ(newestMessage(), "Cannot find a SecretBag with friendly name same");
  EXPECT_EQ(zrpkiex_p12_content_get_cert(kVersion, content, "Same", &cert), -1);
  EXPECT_EQ(newestMessage(), "Cannot find a CertBag with friendly name Same");
  EXPECT_EQ(zrpkiex_p12_cont_contains_name(kVersion, content, "plain"), 1);
  EXPECT_EQ(zrpkiex_p12_cont_contains_name(kVersion, content, "missing"), 0);
  EXPECT_EQ(zrpkiex_p12_cont_contains_name(kVersion, content, nullptr), -1);
  Zrpki_Pkcs12Bag* bag = nullptr;
  ASSERT_EQ(zrpkiex_p12_content_get_bag(kVersion, content, "shrouded", &bag), 0);
  int type = 0;
  EXPECT_EQ(zrpkiex_p12_bag_type(kVersion, bag, &type), 0);
  EXPECT_EQ(type, zrpki::kBagShroudedKey);
  EXPECT_EQ(zrpkiex_p12_cont_contains_bag(kVersion, content, bag), 1);

  // Removal by encoding and by name.
  ASSERT_EQ(zrpkiex_p12_cont_remove_bag(kVersion, content, bag), 0);
  EXPECT_EQ(zrpkiex_p12_cont_contains_bag(kVersion, content, bag), 0);
  EXPECT_EQ(zrpkiex_p12_cont_remove_bag(kVersion, content, bag), -1);
  EXPECT_EQ(newestMessage(), "Cannot find bag");
  zrpkiex_p12_bag_release(kVersion, bag);
  ASSERT_EQ(zrpkiex_p12_cont_rm_bag_by_name(kVersion, content, "same"), 0);
  EXPECT_EQ(p12test::bagsOf(content).size(), 3u);
  EXPECT_EQ(zrpkiex_p12_cont_rm_bag_by_name(kVersion, content, "missing"), -1);
  ASSERT_EQ(zrpkiex_p12_content_clear(kVersion, content), 0);
  EXPECT_TRUE(p12test::bagsOf(content).empty());

  zrpkiex_p12_content_release(kVersion, content);
  zrpkiex_cert_release(kVersion, one);
  zrpkiex_cert_release(kVersion, two);
}

TEST(Pkcs12Content, CrlBagsStillVerifyWhenReadBack) {
  cryptotest::CryptoModule module;
  jxtest::TempDir dir;
  cryptotest::runCommand("/usr/bin/python3 " ZRPKI_MAKE_CRLS " " + dir.path());
  const std::string original = jxtest::readFile(dir.file("builder.der"));
  Zrpki_Crl* crl = nullptr;
  ASSERT_EQ(
      zrpkiex_der_buf_to_crl(kVersion, reinterpret_cast<const unsigned char*>(original.data()),
                             static_cast<int>(original.size()), &crl),
      0);
  Zrpki_Pkcs12Content* content = newContent("bag-pw");
  ASSERT_EQ(zrpkiex_p12_content_add_crl(kVersion, content, crl, "crl"), 0) << newestMessage();
  zrpkiex_crl_release(kVersion, crl);
  Zrpki_Pkcs12* p12 = nullptr;
  ASSERT_EQ(zrpkiex_create_p12(kVersion, kIntegrity, &p12), 0);
  ASSERT_EQ(zrpkiex_p12_add_content(kVersion, p12, content), 0);
  zrpkiex_p12_content_release(kVersion, content);

  Zrpki_Pkcs12* read = p12test::p12Of(p12test::p12Der(p12));
  ASSERT_EQ(zrpkiex_p12_verify(kVersion, read, kIntegrity), 0);
  const std::vector<Zrpki_Pkcs12Content*> contents = contentsOfP12(read);
  ASSERT_EQ(contents.size(), 1u);
  ASSERT_EQ(zrpkiex_p12_content_unpack(kVersion, contents[0], "bag-pw", 6), 0);
  ASSERT_EQ(zrpkiex_p12_content_get_crl(kVersion, contents[0], "crl", &crl), 0) << newestMessage();
  unsigned char* der = nullptr;
  const std::string back = cryptotest::takeBuffer(der, zrpkiex_crl_to_der_buf(kVersion, crl, &der));
  EXPECT_EQ(back, original);
  jxtest::writeFile(dir.file("back.der"), back);
  const p12test::Run verified =
      p12test::shell("openssl crl -inform DER -in " + dir.file("back.der") + " -CAfile " +
                     dir.file("ca.pem") + " -noout");
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
  zrpkiex_crl_release(kVersion, crl);
  releaseAll(contents);
  zrpkiex_p12_release(kVersion, read);
  zrpkiex_p12_release(kVersion, p12);
}

TEST(Pkcs12Object, FilesAndBuffers) {
  cryptotest::CryptoModule module;
  TwoContents made;
  jxtest::TempDir dir;
  const std::string path = dir.file("out.p12");
  ASSERT_EQ(zrpkiex_p12_to_file(kVersion, made.p12, path.c_str()), 0);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(jxtest::readFile(path), p12test::p12Der(made.p12));
  Zrpki_Pkcs12* read = nullptr;
  ASSERT_EQ(zrpkiex_file_to_p12(kVersion, path.c_str(), &read), 0);
  EXPECT_EQ(p12test::p12Der(read), p12test::p12Der(made.p12));
  zrpkiex_p12_release(kVersion, read);

  EXPECT_EQ(zrpkiex_file_to_p12(kVersion, nullptr, &read), -1);
  EXPECT_EQ(newestMessage(), "no filename specified");
  EXPECT_EQ(newestCode(), 10);
  const std::string missing = dir.file("missing.p12");
  EXPECT_EQ(zrpkiex_file_to_p12(kVersion, missing.c_str(), &read), -1);
  EXPECT_EQ(newestMessage(), "opening " + missing);
  EXPECT_EQ(newestCode(), 8);
  jxtest::writeFile(dir.file("junk.p12"), "not a PKCS#12");
  EXPECT_EQ(zrpkiex_file_to_p12(kVersion, dir.file("junk.p12").c_str(), &read), -1);
  EXPECT_EQ(newestMessage(), "parsing PKCS#12 file: " + dir.file("junk.p12"));
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(p12test::p12Of("\x30\x03\x02\x01\x03"), nullptr);
  EXPECT_EQ(newestMessage(), "parsing PKCS#12 data");
  EXPECT_EQ(zrpkiex_p12_to_file(kVersion, made.p12, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL filename");
  unsigned char byte = 0;
  unsigned char* buffer = &byte;
  int length = 0;
  EXPECT_EQ(zrpkiex_p12_to_buf(kVersion, made.p12, &buffer, &length), -1);
  EXPECT_EQ(newestMessage(), "Cannot add to an existing buffer");
  EXPECT_EQ(zrpkiex_p12_to_buf(kVersion, nullptr, &buffer, &length), -1);
  EXPECT_EQ(newestMessage(), "NULL pkcs12 object");
}

// The crypto module's count of starts, read by one more start and stop.
int cryptoStarts() {
  EXPECT_EQ(zrpki_libcrypto_init(kVersion, 0, nullptr), 0);
  return zrpki_libcrypto_cleanup(kVersion);
}

TEST(Pkcs12Module, StartAndStopAreCounted) {
  cryptotest::CryptoModule module;
  const int base = cryptoStarts();
  ASSERT_EQ(zrpki_libpkcs12_init(kVersion, 0, nullptr), 0);
  const int started = cryptoStarts();
  EXPECT_GT(started, base);
  ASSERT_EQ(zrpki_libpkcs12_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(cryptoStarts(), started);
  EXPECT_EQ(zrpki_libpkcs12_cleanup(kVersion), 0);
  EXPECT_EQ(cryptoStarts(), started);
  EXPECT_EQ(zrpki_libpkcs12_cleanup(kVersion), 0);
  EXPECT_EQ(cryptoStarts(), base);
  EXPECT_EQ(zrpki_libpkcs12_cleanup(kVersion), 0);  // below zero: stays at 0
  EXPECT_EQ(cryptoStarts(), base);
  ASSERT_EQ(zrpki_libpkcs12_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(cryptoStarts(), started);
  EXPECT_EQ(zrpki_libpkcs12_cleanup(kVersion), 0);
}

}  // namespace
