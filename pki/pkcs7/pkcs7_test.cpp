// PKCS#7: containers of `openssl crl2pkcs7` read as databases, library
// containers printed by `openssl pkcs7 -print_certs`, signed data checked
// by `openssl cms -verify` and `openssl cms -sign` output read by the
// content reader (tampered copies refused), and the PEM forms.
#include "pki/pkcs7/pkcs7.h"

#include <gtest/gtest.h>

#include "pki/certdb/certdb_test_util.h"
#include "pki/pem/pem.h"

namespace {

using certdbtest::contentsOf;
using certdbtest::dbOf;
using certdbtest::kVersion;
using certtest::newestMessage;

std::string p7Der(Zrpki_Pkcs7* p7) {
  unsigned char* der = nullptr;
  const int length = zrpkiex_p7_to_der_buf(kVersion, p7, &der);
  EXPECT_EQ(length, zrpkiex_p7_der_size(kVersion, p7));
  return cryptotest::takeBuffer(der, length);
}

Zrpki_Pkcs7* p7Of(const std::string& der) {
  Zrpki_Pkcs7* p7 = nullptr;
  zrpkiex_der_buf_to_p7(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                        static_cast<int>(der.size()), &p7);
  return p7;
}

// The content a message yields, "(refused)" when the reader fails.
std::string contentOf(const std::string& der) {
  Zrpki_Pkcs7* p7 = p7Of(der);
  if (p7 == nullptr) return "(unreadable)";
  unsigned char* data = nullptr;
  const int length = zrpki_p7_get_content(kVersion, p7, &data);
  zrpkiex_p7_release(kVersion, p7);
  return length < 0 ? "(refused)" : cryptotest::takeBuffer(data, length);
}

// A copy with the first occurrence of `text` changed in one byte.
std::string tampered(std::string der, const std::string& text) {
  const size_t at = der.find(text);
  EXPECT_NE(at, std::string::npos);
  der[at] ^= 0x01;
  return der;
}

std::string p7Openssl(const std::string& der, const std::string& command) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("in.der"), der);
  return cryptotest::runCommand("openssl " + command + " -in " + dir.file("in.der") +
                                " 2>/dev/null");
}

TEST(Pkcs7, ReadsCrl2pkcs7ContainersAsDatabases) {
  cryptotest::CryptoModule module;
  certdbtest::Chain chain;
  const std::string chainPem = chain.dir.file("chain.pem");
  jxtest::writeFile(chainPem, certdbtest::opensslPem(chain.leaf) +
                                  certdbtest::opensslPem(chain.intermediate) +
                                  certdbtest::opensslPem(chain.root));
  cryptotest::runCommand("openssl crl2pkcs7 -nocrl -certfile " + chainPem + " -outform DER -out " +
                         chain.dir.file("p7.der"));
  const std::string der = jxtest::readFile(chain.dir.file("p7.der"));
  Zrpki_Pkcs7* p7 = p7Of(der);
  ASSERT_NE(p7, nullptr);
  EXPECT_EQ(zrpki_p7_is_signed(p7), 1);
  EXPECT_EQ(p7Der(p7), der);
  Zrpki_CertDB* db = nullptr;
  ASSERT_EQ(zrpkiex_p7_signed_get_certdb(kVersion, p7, &db), 0);
  Zrpki_CertDB* expected = dbOf({chain.leaf, chain.intermediate, chain.root});
  EXPECT_EQ(contentsOf(db), contentsOf(expected));
  STACK_OF(X509)* certificates = nullptr;
  ASSERT_EQ(zrpki_p7_signed_get_certs(kVersion, p7, &certificates), 0);
  ASSERT_EQ(sk_X509_num(certificates), 3);
  // The message's own order is the file's.
  unsigned char* first = nullptr;
  const int length = i2d_X509(sk_X509_value(certificates, 0), &first);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), length), chain.leaf);
  OPENSSL_free(first);
  STACK_OF(X509_CRL)* crls = reinterpret_cast<STACK_OF(X509_CRL)*>(1);
  EXPECT_EQ(zrpki_p7_signed_get_crls(kVersion, p7, &crls), 0);
  EXPECT_EQ(crls, nullptr);  // -nocrl: no list at all
  zrpkiex_certdb_release(kVersion, expected);
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_p7_release(kVersion, p7);
}

TEST(Pkcs7, CertificatesOnlyContainersPrintTheDatabaseInOrder) {
  cryptotest::CryptoModule module;
  certdbtest::CertMaker maker;
  const std::vector<std::string> ders = {maker.make("/CN=One", "01"), maker.make("/CN=Two", "02"),
                                         maker.make("/CN=Three", "03")};
  for (size_t count : {size_t{0}, ders.size()}) {
    SCOPED_TRACE(count);
    Zrpki_CertDB* db = dbOf(std::vector<std::string>(ders.begin(), ders.begin() + count));
    Zrpki_Pkcs7* p7 = nullptr;
    ASSERT_EQ(zrpkiex_create_p7signed_certdb(kVersion, db, &p7), 0);
    const std::string der = p7Der(p7);
    const std::string printed = p7Openssl(der, "pkcs7 -inform DER -print_certs");
    size_t last = 0;
    for (const std::string& cert : contentsOf(db)) {
      const size_t at = printed.find(certdbtest::opensslPem(cert));
      ASSERT_NE(at, std::string::npos) << printed;
      EXPECT_GE(at, last);
      last = at;
    }
    Zrpki_Pkcs7* read = p7Of(der);
    ASSERT_NE(read, nullptr);
    Zrpki_CertDB* back = nullptr;
    ASSERT_EQ(zrpkiex_p7_signed_get_certdb(kVersion, read, &back), 0);
    EXPECT_EQ(contentsOf(back), contentsOf(db));
    zrpkiex_certdb_release(kVersion, back);
    zrpkiex_p7_release(kVersion, read);
    zrpkiex_p7_release(kVersion, p7);
    zrpkiex_certdb_release(kVersion, db);
  }
}

TEST(Pkcs7, SignedDataAgainstOpensslCms) {
  cryptotest::CryptoModule module;
  certdbtest::CertMaker maker;
  const std::string certDer = maker.make("/CN=Signer", "0A");
  Zrpki_Cert* cert = certtest::certOf(certDer);
  EVP_PKEY* pkey = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  Zrpki_Key* key = cryptotest::libraryKeyOf(pkey);
  EVP_PKEY_free(pkey);
  const std::string text = "a short signed text";

  Zrpki_Pkcs7* p7 = nullptr;
  ASSERT_EQ(
      zrpki_p7_create_signed(kVersion, &p7, reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()), key, cert),
      0);
  const std::string signedDer = p7Der(p7);
  zrpkiex_p7_release(kVersion, p7);
  EXPECT_EQ(p7Openssl(signedDer, "cms -verify -noverify -inform DER -binary"), text);
  EXPECT_EQ(contentOf(signedDer), text);
  EXPECT_EQ(contentOf(tampered(signedDer, text)), "(refused)");

  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("text"), text);
  jxtest::writeFile(dir.file("cert.der"), certDer);
  jxtest::writeFile(dir.file("key.der"), cryptotest::generatedKeyDer("rsa2048"));
  cryptotest::runCommand("openssl x509 -inform DER -in " + dir.file("cert.der") + " -out " +
                         dir.file("cert.pem") + " && openssl cms -sign -nodetach -binary -noattr" +
                         " -signer " + dir.file("cert.pem") + " -keyform DER -inkey " +
                         dir.file("key.der") + " -in " + dir.file("text") + " -outform DER -out " +
                         dir.file("cms.der"));
  const std::string cmsDer = jxtest::readFile(dir.file("cms.der"));
  EXPECT_EQ(contentOf(cmsDer), text);
  EXPECT_EQ(contentOf(tampered(cmsDer, text)), "(refused)");

  // A data message gives its bytes; it has no certificates to list.
  ASSERT_EQ(zrpki_p7_create_data(kVersion, &p7, reinterpret_cast<const unsigned char*>("abc"), 3),
            0);
  EXPECT_EQ(contentOf(p7Der(p7)), "abc");
  EXPECT_EQ(zrpki_p7_is_signed(p7), 0);
  Zrpki_CertDB* db = reinterpret_cast<Zrpki_CertDB*>(1);
  EXPECT_EQ(zrpkiex_p7_signed_get_certdb(kVersion, p7, &db), -1);
  EXPECT_EQ(db, nullptr);
  const std::vector<std::string> entries = zrpkitest::errorEntries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], "0x70001|zrpki_pkcs7|pkcs7.cpp|must be signed data type");
  EXPECT_EQ(entries.back(), "0x70003|zrpki_pkcs7|pkcs7.cpp|retrieving cert bag");
  zrpkiex_p7_release(kVersion, p7);

  Zrpki_Pkcs7* junk = reinterpret_cast<Zrpki_Pkcs7*>(1);
  const unsigned char bytes[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(zrpkiex_der_buf_to_p7(kVersion, bytes, sizeof bytes, &junk), -1);
  EXPECT_EQ(junk, nullptr);
  EXPECT_EQ(zrpkiex_der_buf_to_p7(kVersion, bytes, sizeof bytes, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL p7");
  zrpkiex_p7_release(kVersion, nullptr);
  zrpkiex_key_release(kVersion, key);
  zrpkiex_cert_release(kVersion, cert);
}

// PEM: the text `openssl pkcs7` writes (a NUL after it) and files.
TEST(Pkcs7Pem, WritesWhatOpensslWritesAndReadsItBack) {
  cryptotest::CryptoModule module;
  certdbtest::CertMaker maker;
  Zrpki_CertDB* db = dbOf({maker.make("/CN=Pem", "05")});
  Zrpki_Pkcs7* p7 = nullptr;
  ASSERT_EQ(zrpkiex_create_p7signed_certdb(kVersion, db, &p7), 0);
  const std::string der = p7Der(p7);
  const std::string expected = p7Openssl(der, "pkcs7 -inform DER -outform PEM");
  char* text = nullptr;
  const int length = zrpkiex_p7_to_pem_buf(kVersion, p7, &text);
  ASSERT_GT(length, 0);
  EXPECT_EQ(text[length], '\0');
  EXPECT_EQ(std::string(text, length), expected);
  zrpki_mem_free(kVersion, text);
  Zrpki_Pkcs7* read = nullptr;
  ASSERT_EQ(zrpkiex_pem_buf_to_p7(kVersion, expected.c_str(), -1, &read), 0);
  EXPECT_EQ(p7Der(read), der);
  zrpkiex_p7_release(kVersion, read);
  jxtest::TempDir dir;
  const std::string path = dir.file("p7.pem");
  EXPECT_EQ(zrpkiex_p7_to_pem_file(kVersion, p7, path.c_str()), 0);
  EXPECT_EQ(jxtest::readFile(path), expected);
  read = nullptr;
  ASSERT_EQ(zrpkiex_pem_file_to_p7(kVersion, path.c_str(), &read), 0);
  EXPECT_EQ(p7Der(read), der);
  zrpkiex_p7_release(kVersion, read);
  read = reinterpret_cast<Zrpki_Pkcs7*>(1);
  EXPECT_EQ(zrpkiex_pem_buf_to_p7(kVersion, "nothing", -1, &read), -1);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(newestMessage(), "looking for start of pkcs7");
  zrpkiex_p7_release(kVersion, p7);
  zrpkiex_certdb_release(kVersion, db);
}

}  // namespace
