// PKCS#10 requests: library requests checked by `openssl req -verify
// -text` and `openssl asn1parse`, requests of `openssl req -new` read back,
// and the challenge, version, subject and reference cases.
#include "pki/pkcs10/pkcs10.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pki/cert/cert_test_util.h"
#include "pki/pem/pem.h"

namespace {

using certtest::kVersion;
using certtest::newestMessage;

// The library key of a generated private key (the test releases it).
Zrpki_Key* p10KeyOf(const std::string& kind) {
  EVP_PKEY* pkey = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer(kind));
  Zrpki_Key* key = cryptotest::libraryKeyOf(pkey);
  EVP_PKEY_free(pkey);
  return key;
}

std::string p10Der(Zrpki_Pkcs10* p10) {
  unsigned char* der = nullptr;
  const int length = zrpkiex_p10_to_der_buf(kVersion, p10, &der);
  EXPECT_EQ(length, zrpkiex_p10_der_size(kVersion, p10));
  return cryptotest::takeBuffer(der, length);
}

Zrpki_Pkcs10* p10Of(const std::string& der) {
  Zrpki_Pkcs10* p10 = nullptr;
  EXPECT_EQ(zrpkiex_der_buf_to_p10(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                                   static_cast<int>(der.size()), &p10),
            0);
  return p10;
}

// What `openssl <command>` prints on both outputs for the DER.
std::string opensslOn(const std::string& der, const std::string& command) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("req.der"), der);
  return cryptotest::runCommand("openssl " + command + " -inform DER -in " + dir.file("req.der") +
                                " 2>&1");
}

// The DER of a request `openssl req -new` makes with the generated RSA key.
std::string opensslRequest(const jxtest::TempDir& dir, const std::string& subject) {
  jxtest::writeFile(dir.file("key.der"), cryptotest::generatedKeyDer("rsa2048"));
  cryptotest::runCommand("openssl req -new -keyform DER -key " + dir.file("key.der") + " -subj '" +
                         subject + "' -outform DER -out " + dir.file("req.der"));
  return jxtest::readFile(dir.file("req.der"));
}

Zrpki_Extension* keyUsage(unsigned int bits) {
  Zrpki_Extension* ext = certtest::createExt("2.5.29.15");
  EXPECT_EQ(zrpkiex_ku_ext_set_key_usage(kVersion, ext, bits), 0);
  return ext;
}

Zrpki_Extension* dnsNames(const char* name) {
  Zrpki_Extension* ext = nullptr;
  EXPECT_EQ(zrpkiex_create_altname_ext(kVersion, NID_subject_alt_name, &ext), 0);
  EXPECT_EQ(zrpkiex_altname_ext_add_dns(kVersion, ext, name), 0);
  return ext;
}

TEST(Pkcs10, LibraryRequestPassesOpenssl) {
  cryptotest::CryptoModule module;
  Zrpki_Key* key = p10KeyOf("rsa2048");
  Zrpki_Pkcs10* p10 = nullptr;
  ASSERT_EQ(zrpkiex_create_p10(kVersion, &p10), 0);
  EXPECT_EQ(zrpkiex_p10_set_subject(kVersion, p10, "CN=Test Host,O=Acme,C=DE"), 0);
  EXPECT_EQ(zrpkiex_p10_set_pubkey(kVersion, p10, key), 0);
  const unsigned char challenge[] = {'a', 'b', 'c'};
  EXPECT_EQ(zrpkiex_p10_set_challenge(kVersion, p10, challenge, 3), 0);
  // The lookup before the addition leaves its entry, as documented.
  EXPECT_EQ(newestMessage(), "getting challenge password attribute");
  Zrpki_Extension* names = dnsNames("host.example");
  Zrpki_Extension* usage = keyUsage(0x80 | 0x20);
  EXPECT_EQ(zrpkiex_p10_add_extension(kVersion, p10, names), 0);
  EXPECT_EQ(zrpkiex_p10_add_extension(kVersion, p10, usage), 0);
  zrpkiex_ext_release(kVersion, names);
  zrpkiex_ext_release(kVersion, usage);
  ASSERT_EQ(zrpkiex_p10_sign(kVersion, p10, 4, key), 0);
  EXPECT_EQ(zrpkiex_p10_verify(kVersion, p10, nullptr), 0);
  EXPECT_EQ(zrpkiex_p10_verify(kVersion, p10, key), 0);
  Zrpki_Key* other = p10KeyOf("rsa1024");
  EXPECT_EQ(zrpkiex_p10_verify(kVersion, p10, other), -1);
  EXPECT_EQ(zrpkiex_error_code(kVersion), 0x80006);
  EXPECT_EQ(newestMessage(), "verifying pkcs10 request signature");

  const std::string der = p10Der(p10);
  const std::string text = opensslOn(der, "req -verify -noout -text");
  for (const char* expected :
       {"verify OK", "CN = Test Host", "Public-Key: (2048 bit)", "X509v3 Subject Alternative Name",
        "DNS:host.example", "X509v3 Key Usage: critical", "Digital Signature, Key Encipherment",
        "sha256WithRSAEncryption"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_NE(opensslOn(der, "asn1parse").find("T61STRING         :abc"), std::string::npos);

  // One extensionRequest attribute holding both extensions.
  X509_REQ* request = nullptr;
  ASSERT_EQ(zrpki_p10_to_x509_req(kVersion, p10, &request), 0);
  const int at = X509_REQ_get_attr_by_NID(request, NID_ext_req, -1);
  EXPECT_GE(at, 0);
  EXPECT_EQ(X509_REQ_get_attr_by_NID(request, NID_ext_req, at), -1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  EXPECT_EQ(sk_X509_EXTENSION_num(extensions), 2);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);

  // DER in again: same subject and key.
  Zrpki_Pkcs10* again = p10Of(der);
  ASSERT_NE(again, nullptr);
  char* subject = nullptr;
  EXPECT_GE(zrpkiex_p10_get_subject(kVersion, again, &subject), 0);
  EXPECT_EQ(certtest::takeText(subject), "CN=Test Host,O=Acme,C=DE");
  Zrpki_Key* readKey = nullptr;
  ASSERT_EQ(zrpkiex_p10_get_pubkey(kVersion, again, &readKey), 0);
  int same = -1;
  EXPECT_EQ(zrpkiex_key_cmp(kVersion, readKey, key, &same), 0);
  EXPECT_EQ(same, 0);
  char* read = nullptr;
  int length = -1;
  EXPECT_EQ(zrpkiex_p10_get_challenge(kVersion, again, &read, &length), 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::string(read, 4), std::string("abc\0", 4));
  zrpki_mem_free(kVersion, read);
  EXPECT_EQ(zrpkiex_p10_set_challenge(kVersion, again, challenge, 3), -1);
  EXPECT_EQ(newestMessage(), "challenge password already exists");
  EXPECT_EQ(zrpkiex_error_code(kVersion), 0x80008);

  zrpkiex_key_release(kVersion, readKey);
  zrpkiex_p10_release(kVersion, again);
  zrpkiex_key_release(kVersion, other);
  zrpkiex_key_release(kVersion, key);
  zrpkiex_p10_release(kVersion, p10);
}

TEST(Pkcs10, ReadsRequestsOfOpensslReqNew) {
  cryptotest::CryptoModule module;
  jxtest::TempDir dir;
  const std::string der = opensslRequest(dir, "/O=Acme/CN=Peer");
  Zrpki_Pkcs10* p10 = nullptr;
  ASSERT_EQ(zrpkiex_der_file_to_p10(kVersion, dir.file("req.der").c_str(), &p10), 0);
  EXPECT_EQ(p10Der(p10), der);
  char* subject = nullptr;
  EXPECT_GE(zrpkiex_p10_get_subject(kVersion, p10, &subject), 0);
  EXPECT_EQ(certtest::takeText(subject), "CN=Peer,O=Acme");
  Zrpki_Key* key = p10KeyOf("rsa2048");
  Zrpki_Key* readKey = nullptr;
  ASSERT_EQ(zrpkiex_p10_get_pubkey(kVersion, p10, &readKey), 0);
  int same = -1;
  EXPECT_EQ(zrpkiex_key_cmp(kVersion, readKey, key, &same), 0);
  EXPECT_EQ(same, 0);
  EXPECT_EQ(zrpkiex_p10_verify(kVersion, p10, nullptr), 0);
  EXPECT_EQ(zrpkiex_p10_get_challenge(kVersion, p10, nullptr, nullptr), -1);
  EXPECT_EQ(newestMessage(), "getting challenge password attribute");
  // Through a file and back.
  EXPECT_EQ(zrpkiex_p10_to_der_file(kVersion, p10, dir.file("out.der").c_str()), 0);
  EXPECT_EQ(jxtest::readFile(dir.file("out.der")), der);
  zrpkiex_key_release(kVersion, readKey);
  zrpkiex_key_release(kVersion, key);
  zrpkiex_p10_release(kVersion, p10);
}

TEST(Pkcs10, VersionSubjectAndReferences) {
  cryptotest::CryptoModule module;
  Zrpki_Pkcs10* p10 = nullptr;
  ASSERT_EQ(zrpkiex_create_p10(kVersion, &p10), 0);
  int value = -1;
  EXPECT_EQ(zrpkiex_p10_get_version(kVersion, p10, &value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(zrpkiex_p10_set_version(kVersion, p10, 2), 1);
  EXPECT_EQ(zrpkiex_p10_get_version(kVersion, p10, &value), 0);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(zrpkiex_p10_set_version(kVersion, p10, 0), 1);
  EXPECT_EQ(zrpkiex_p10_set_version(kVersion, nullptr, 0), 0);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p10_get_version(kVersion, p10, nullptr), -1);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);

  EXPECT_EQ(zrpkiex_p10_set_subject(kVersion, p10, "CN=First"), 0);
  EXPECT_EQ(zrpkiex_p10_set_subject(kVersion, p10, "no equals sign"), -1);
  char* subject = nullptr;
  EXPECT_GE(zrpkiex_p10_get_subject(kVersion, p10, &subject), 0);
  EXPECT_EQ(certtest::takeText(subject), "CN=First");
  Zrpki_DN* dn = nullptr;
  EXPECT_EQ(zrpkiex_p10_get_subject_ex(kVersion, nullptr, &dn), -1);
  EXPECT_EQ(newestMessage(), "NULL PKCS#10 object");
  EXPECT_EQ(zrpkiex_p10_get_subject_ex(kVersion, p10, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL DN object");
  EXPECT_EQ(zrpkiex_p10_add_extension(kVersion, p10, nullptr), -1);
  EXPECT_EQ(newestMessage(), "null extension");
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_p10_get_pubkey(kVersion, p10, &key), -1);
  EXPECT_EQ(zrpkiex_error_code(kVersion), 0x80005);
  EXPECT_EQ(key, nullptr);

  // One more reference: the first release frees nothing.
  zrpkiex_p10_addref(kVersion, p10);
  zrpkiex_p10_release(kVersion, p10);
  EXPECT_EQ(zrpkiex_p10_get_version(kVersion, p10, &value), 0);
  zrpkiex_p10_release(kVersion, p10);

  Zrpki_Pkcs10* broken = reinterpret_cast<Zrpki_Pkcs10*>(1);
  const unsigned char junk[] = {0x30, 0x05, 0x02};
  EXPECT_EQ(zrpkiex_der_buf_to_p10(kVersion, junk, sizeof junk, &broken), -1);
  EXPECT_EQ(broken, nullptr);
}

// PEM: the text `openssl req` writes (a NUL after it), the older label,
// and a file `openssl req -verify` accepts.
TEST(Pkcs10Pem, WritesWhatOpensslWritesAndReadsItBack) {
  cryptotest::CryptoModule module;
  jxtest::TempDir dir;
  const std::string der = opensslRequest(dir, "/CN=Pem");
  const std::string expected = opensslOn(der, "req -outform PEM");
  Zrpki_Pkcs10* p10 = p10Of(der);
  ASSERT_NE(p10, nullptr);
  char* text = nullptr;
  const int length = zrpkiex_p10_to_pem_buf(kVersion, p10, &text);
  ASSERT_GT(length, 0);
  EXPECT_EQ(text[length], '\0');
  EXPECT_EQ(std::string(text, length), expected);
  zrpki_mem_free(kVersion, text);

  std::string older = expected;
  for (const char* side : {"BEGIN ", "END "}) {
    older.insert(older.find(side) + std::strlen(side), "NEW ");
  }
  Zrpki_Pkcs10* read = nullptr;
  ASSERT_EQ(zrpkiex_pem_buf_to_p10(kVersion, older.c_str(), -1, &read), 0);
  EXPECT_EQ(p10Der(read), der);
  zrpkiex_p10_release(kVersion, read);

  const std::string path = dir.file("req.pem");
  EXPECT_EQ(zrpkiex_p10_to_pem_file(kVersion, p10, path.c_str()), 0);
  EXPECT_NE(
      cryptotest::runCommand("openssl req -in " + path + " -verify -noout 2>&1").find("verify OK"),
      std::string::npos);
  read = nullptr;
  ASSERT_EQ(zrpkiex_pem_file_to_p10(kVersion, path.c_str(), &read), 0);
  EXPECT_EQ(p10Der(read), der);
  zrpkiex_p10_release(kVersion, read);
  zrpkiex_p10_release(kVersion, p10);

  read = reinterpret_cast<Zrpki_Pkcs10*>(1);
  EXPECT_EQ(zrpkiex_pem_buf_to_p10(kVersion, "no block here", -1, &read), -1);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(newestMessage(), "looking for start of certificate request");
  EXPECT_EQ(zrpkiex_pem_file_to_p10(kVersion, dir.file("missing.pem").c_str(), &read), -1);
  EXPECT_EQ(zrpkiex_error_code(kVersion), 8);
}

}  // namespace
