// PEM certificates and databases against the openssl command's PEM
// (x509 -outform PEM, crl2pkcs7 -certfile), the reading cases of mixed and
// broken inputs, and Base64 against `openssl base64`.
#include "pki/pem/pem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "pki/certdb/certdb_test_util.h"

namespace {

using certdbtest::contentsOf;
using certdbtest::dbOf;
using certdbtest::kVersion;
using certdbtest::newestCode;
using certdbtest::opensslPem;
using certtest::newestMessage;

struct PemCerts {
  certdbtest::CertMaker maker;
  std::string first = maker.make("/O=Acme/CN=First", "01");
  std::string second = maker.make("/O=Acme/CN=Second", "02");
  std::string third = maker.make("/CN=Third", "03");
};

std::string derOfCert(Zrpki_Cert* cert) {
  unsigned char* der = nullptr;
  const int length = zrpkiex_cert_to_der_buf(kVersion, cert, &der);
  return cryptotest::takeBuffer(der, length);
}

// The certificate a reader gives for `text`, as DER; "(failed)" when none.
std::string certFromText(const std::string& text) {
  Zrpki_Cert* cert = reinterpret_cast<Zrpki_Cert*>(1);
  if (zrpkiex_pem_buf_to_cert(kVersion, text.data(), static_cast<int>(text.size()), &cert) != 0) {
    EXPECT_EQ(cert, nullptr);
    return "(failed)";
  }
  const std::string der = derOfCert(cert);
  zrpkiex_cert_release(kVersion, cert);
  return der;
}

std::string relabel(std::string pem, const std::string& label) {
  for (const char* side : {"BEGIN ", "END "}) {
    const size_t at = pem.find(std::string(side) + "CERTIFICATE");
    pem.replace(at + std::strlen(side), 11, label);
  }
  return pem;
}

TEST(PemCert, WritesWhatOpensslWritesAndReadsItBack) {
  cryptotest::CryptoModule module;
  PemCerts certs;
  jxtest::TempDir dir;
  for (const std::string* der :
       std::initializer_list<const std::string*>{&certs.first, &certtest::pythonFile("utf8.der")}) {
    Zrpki_Cert* cert = certtest::certOf(*der);
    const std::string expected = opensslPem(*der);
    char* text = nullptr;
    const int length = zrpkiex_cert_to_pem_buf(kVersion, cert, &text);
    ASSERT_GT(length, 0);
    EXPECT_EQ(text[length], '\0');
    EXPECT_EQ(std::string(text, length), expected);
    // A given buffer is refused and left alone.
    char* given = text;
    EXPECT_EQ(zrpkiex_cert_to_pem_buf(kVersion, cert, &given), -1);
    EXPECT_EQ(given, text);
    EXPECT_EQ(newestCode(), 3);
    EXPECT_EQ(newestMessage(), "Cannot add to an existing buffer");
    zrpki_mem_free(kVersion, text);

    const std::string path = dir.file("cert.pem");
    EXPECT_EQ(zrpkiex_cert_to_pem_file(kVersion, cert, path.c_str()), 0);
    EXPECT_EQ(jxtest::readFile(path), expected);
    Zrpki_Cert* read = nullptr;
    ASSERT_EQ(zrpkiex_pem_file_to_cert(kVersion, path.c_str(), &read), 0);
    EXPECT_EQ(derOfCert(read), *der);
    zrpkiex_cert_release(kVersion, read);
    // A NUL-terminated text with the length -1.
    ASSERT_EQ(zrpkiex_pem_buf_to_cert(kVersion, expected.c_str(), -1, &read), 0);
    EXPECT_EQ(derOfCert(read), *der);
    zrpkiex_cert_release(kVersion, read);
    zrpkiex_cert_release(kVersion, cert);
  }
}

TEST(PemCert, MixedMissingCorruptAndLabelledInputs) {
  cryptotest::CryptoModule module;
  PemCerts certs;
  const std::string key = cryptotest::readBack("openssl pkey -inform DER -in {}",
                                               cryptotest::generatedKeyDer("rsa2048"));
  const std::string mixed = "Some words first.\n" + opensslPem(certs.second) + "between\n" + key +
                            opensslPem(certs.first) + "and after\n";
  EXPECT_EQ(certFromText(mixed), certs.second);
  Zrpki_CertDB* db = nullptr;
  ASSERT_EQ(zrpkiex_pem_buf_to_certdb(kVersion, mixed.data(), static_cast<int>(mixed.size()), &db),
            0);
  EXPECT_EQ(zrpkiex_certdb_count(kVersion, db), 2);
  const auto contents = contentsOf(db);
  EXPECT_EQ(std::set<std::string>(contents.begin(), contents.end()),
            (std::set<std::string>{certs.first, certs.second}));
  zrpkiex_certdb_release(kVersion, db);

  // No certificate block at all.
  const std::string none = "text only\n" + key;
  EXPECT_EQ(certFromText(none), "(failed)");
  EXPECT_EQ(newestCode(), 0xb0001);
  EXPECT_EQ(newestMessage(), "looking for start of certificate");
  db = nullptr;
  ASSERT_EQ(zrpkiex_pem_buf_to_certdb(kVersion, none.data(), static_cast<int>(none.size()), &db),
            0);
  EXPECT_EQ(zrpkiex_certdb_is_empty(kVersion, db), 1);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  zrpkiex_certdb_release(kVersion, db);

  // A corrupt second block.
  std::string broken = opensslPem(certs.third);
  broken.replace(broken.find('\n', 30) + 5, 4, "!@#$");
  const std::string corrupt = opensslPem(certs.first) + broken;
  db = nullptr;
  EXPECT_EQ(zrpkiex_pem_buf_to_certdb(kVersion, corrupt.data(), -1, &db), -1);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(newestCode(), 10);
  EXPECT_EQ(newestMessage(), "loading certificate from PEM");
  Zrpki_CertDB* given = dbOf({certs.second});
  Zrpki_CertDB* kept = given;
  EXPECT_EQ(zrpkiex_pem_buf_to_certdb(kVersion, corrupt.c_str(), -1, &given), -1);
  EXPECT_EQ(given, kept);
  const auto held = contentsOf(given);
  EXPECT_EQ(std::set<std::string>(held.begin(), held.end()),
            (std::set<std::string>{certs.first, certs.second}));
  // A read-only database refuses the first certificate.
  given->ops->set_read_only(kVersion, given, 1);
  const std::string good = opensslPem(certs.third);
  EXPECT_EQ(zrpkiex_pem_buf_to_certdb(kVersion, good.c_str(), -1, &given), -1);
  EXPECT_EQ(newestMessage(), "attempt to add to a read only certificate database");
  zrpkiex_certdb_release(kVersion, given);

  // Labels: the old one is read, a trusted certificate is not.
  EXPECT_EQ(certFromText(relabel(opensslPem(certs.first), "X509 CERTIFICATE")), certs.first);
  const std::string trusted = cryptotest::readBack(
      "openssl x509 -inform DER -in {} -trustout -addtrust serverAuth", certs.first);
  ASSERT_NE(trusted.find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
  EXPECT_EQ(certFromText(trusted), "(failed)");
  EXPECT_EQ(newestCode(), 0xb0001);
  // A block whose headers ask for a passphrase: refused, no prompt.
  std::string encrypted = opensslPem(certs.first);
  encrypted.insert(
      encrypted.find('\n') + 1,
      "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  EXPECT_EQ(certFromText(encrypted), "(failed)");
  EXPECT_EQ(newestCode(), 10);
}

TEST(PemCertDb, WritesASetOpensslReadsAndReadsItBack) {
  cryptotest::CryptoModule module;
  PemCerts certs;
  jxtest::TempDir dir;
  const std::vector<std::string> ders{certs.third, certs.first, certs.second};
  Zrpki_CertDB* db = dbOf(ders);
  char* text = nullptr;
  const int length = zrpkiex_certdb_to_pem_buf(kVersion, db, &text);
  ASSERT_GT(length, 0);
  const std::string pem(text, length);
  zrpki_mem_free(kVersion, text);
  // Block after block in the database's order.
  std::string expected;
  for (const std::string& der : contentsOf(db)) expected += opensslPem(der);
  EXPECT_EQ(pem, expected);

  const std::string path = dir.file("db.pem");
  ASSERT_EQ(zrpkiex_certdb_to_pem_file(kVersion, db, path.c_str()), 0);
  EXPECT_EQ(jxtest::readFile(path), pem);
  // openssl's reading of the file: the same set.
  const std::string printed = cryptotest::runCommand("openssl crl2pkcs7 -nocrl -certfile " + path +
                                                     " | openssl pkcs7 -print_certs");
  std::set<std::string> theirs;
  for (size_t at = 0;
       (at = printed.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
    const size_t end = printed.find("-----END CERTIFICATE-----\n", at) + 26;
    theirs.insert(printed.substr(at, end - at));
    at = end;
  }
  std::set<std::string> ours;
  for (const std::string& der : ders) ours.insert(opensslPem(der));
  EXPECT_EQ(theirs, ours);

  Zrpki_CertDB* back = nullptr;
  ASSERT_EQ(zrpkiex_pem_file_to_certdb(kVersion, path.c_str(), &back), 0);
  EXPECT_EQ(contentsOf(back), contentsOf(db));
  zrpkiex_certdb_release(kVersion, back);
  zrpkiex_certdb_release(kVersion, db);

  // An empty database: the NUL alone.
  Zrpki_CertDB* empty = dbOf({});
  text = nullptr;
  EXPECT_EQ(zrpkiex_certdb_to_pem_buf(kVersion, empty, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], '\0');
  char* given = text;
  EXPECT_EQ(zrpkiex_certdb_to_pem_buf(kVersion, empty, &given), -1);
  EXPECT_EQ(given, text);
  EXPECT_EQ(newestMessage(), "Cannot add to an existing buffer");
  zrpki_mem_free(kVersion, text);
  zrpkiex_certdb_release(kVersion, empty);
}

struct FileFailure {
  const char* what;
  int result;
  std::string message;
};

TEST(PemCertDb, FilesAndArguments) {
  cryptotest::CryptoModule module;
  PemCerts certs;
  jxtest::TempDir dir;
  const std::string missing = dir.file("none/x.pem");
  Zrpki_Cert* cert = certtest::certOf(certs.first);
  Zrpki_CertDB* db = dbOf({certs.first});
  Zrpki_Cert* read = reinterpret_cast<Zrpki_Cert*>(1);
  Zrpki_CertDB* readDb = nullptr;
  const FileFailure failures[] = {
      {"file to cert", zrpkiex_pem_file_to_cert(kVersion, missing.c_str(), &read),
       "creating file based input stream: " + missing},
      {"file to db", zrpkiex_pem_file_to_certdb(kVersion, missing.c_str(), &readDb),
       "creating file based input stream: " + missing},
      {"cert to file", zrpkiex_cert_to_pem_file(kVersion, cert, missing.c_str()),
       "creating file based output stream: " + missing},
      {"db to file", zrpkiex_certdb_to_pem_file(kVersion, db, missing.c_str()),
       "opening file based output stream: " + missing},
  };
  for (const FileFailure& failure : failures) EXPECT_EQ(failure.result, -1) << failure.what;
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(readDb, nullptr);
  const auto entries = zrpkitest::errorEntries();
  ASSERT_GE(entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const std::string& entry = entries[entries.size() - 4 + i];
    EXPECT_EQ(entry.substr(0, entry.find('|')), "0x8") << entry;
    EXPECT_EQ(entry.substr(entry.rfind('|') + 1), failures[i].message);
    EXPECT_NE(entry.find("|zrpki_pem|"), std::string::npos) << entry;
  }
  const std::string pem = opensslPem(certs.first);
  EXPECT_EQ(zrpkiex_pem_buf_to_certdb(kVersion, pem.c_str(), -1, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL cert array");
  EXPECT_EQ(zrpkiex_pem_file_to_certdb(kVersion, missing.c_str(), nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL cert array");
  EXPECT_EQ(zrpkiex_pem_buf_to_cert(kVersion, pem.c_str(), -1, nullptr), -1);
  EXPECT_EQ(zrpkiex_cert_to_pem_file(kVersion, nullptr, dir.file("x").c_str()), -1);
  EXPECT_EQ(zrpkiex_pem_buf_to_cert(kVersion, nullptr, 5, &read), -1);
  EXPECT_EQ(newestMessage(), "creating memory based input stream");
  zrpkiex_certdb_release(kVersion, db);
  zrpkiex_cert_release(kVersion, cert);
}

// ---- Base64 ---------------------------------------------------------------------

struct Base64Case {
  std::string data;
  int lineBreaks;
};

TEST(PemBase64, EqualsOpensslBase64BothWays) {
  cryptotest::CryptoModule module;
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>(i * 37 + 11);
  const Base64Case cases[] = {{"abc", 0}, {"abc", 1}, {hundred, 0}, {hundred, 1}, {"\xff", 7}};
  for (const Base64Case& c : cases) {
    const std::string expected = cryptotest::readBack(
        c.lineBreaks == 0 ? "openssl base64 -A -in {}" : "openssl base64 -in {}", c.data);
    char* text = nullptr;
    const int size =
        zrpkiex_base64_encode(kVersion, reinterpret_cast<const unsigned char*>(c.data.data()),
                              static_cast<int>(c.data.size()), &text, c.lineBreaks);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), expected) << c.lineBreaks;
    EXPECT_EQ(size, static_cast<int>(expected.size()) + 1);
    EXPECT_EQ(text[size - 1], '\0');
    unsigned char* data = nullptr;
    const int decoded = zrpkiex_base64_decode(kVersion, text, size - 1, &data, c.lineBreaks);
    ASSERT_EQ(decoded, static_cast<int>(c.data.size()) + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), c.data.size()), c.data);
    EXPECT_EQ(data[decoded - 1], 0);
    zrpki_mem_free(kVersion, data);
    zrpki_mem_free(kVersion, text);
  }
  // The figures of the text: 4 + 1 and 136 + 1 characters on one line, or
  // with a line feed after every 64 characters and at the end.
  char* text = nullptr;
  EXPECT_EQ(
      zrpkiex_base64_encode(kVersion, reinterpret_cast<const unsigned char*>("abc"), 3, &text, 0),
      5);
  EXPECT_STREQ(text, "YWJj");
  zrpki_mem_free(kVersion, text);
  text = nullptr;
  EXPECT_EQ(zrpkiex_base64_encode(kVersion, reinterpret_cast<const unsigned char*>(hundred.data()),
                                  100, &text, 1),
            140);
  const std::string lines(text);
  EXPECT_EQ(lines.find('\n'), 64u);
  EXPECT_EQ(lines.find('\n', 65), 129u);
  EXPECT_EQ(lines.size(), 139u);
  zrpki_mem_free(kVersion, text);
}

TEST(PemBase64, Refusals) {
  cryptotest::CryptoModule module;
  unsigned char* data = nullptr;
  EXPECT_EQ(zrpkiex_base64_decode(kVersion, "YWJj", 0, &data, 0), -1);
  EXPECT_EQ(newestCode(), 3);
  EXPECT_EQ(newestMessage(), "input_data may not be NULL or input_size may not be 0");
  EXPECT_EQ(zrpkiex_base64_decode(kVersion, nullptr, 4, &data, 0), -1);
  unsigned char byte = 0;
  data = &byte;
  EXPECT_EQ(zrpkiex_base64_decode(kVersion, "YWJj", 4, &data, 0), -1);
  EXPECT_EQ(data, &byte);
  EXPECT_EQ(newestMessage(), "output buffer must not already be allocated");
  char letter = 0;
  char* text = &letter;
  EXPECT_EQ(zrpkiex_base64_encode(kVersion, &byte, 1, &text, 0), -1);
  EXPECT_EQ(newestCode(), 3);
  EXPECT_EQ(zrpkiex_base64_encode(kVersion, &byte, -1, &text, 0), -1);
  data = nullptr;
  EXPECT_EQ(zrpkiex_base64_decode(kVersion, "!!!!", 4, &data, 0), -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(newestCode(), 1);
  EXPECT_EQ(newestMessage(), "unable to decode base 64 data");
}

}  // namespace
