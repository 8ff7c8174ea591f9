// Certificate objects against SoftHSM2, with pkcs11-tool and the openssl
// command as the outside oracles.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pki/cert/cert_test_util.h"
#include "pki/pkcs11/p11_storage.h"
#include "pki/pkcs11/p11_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace p11test;

// SoftHSM2 with a token logged in as the user, the crypto module, and
// openssl to make certificates.
struct CertStore {
  LoadedModule loaded;
  cryptotest::CryptoModule crypto;
  certtest::Openssl openssl;
  Zrpki_P11Token* token;

  explicit CertStore(const char* setting = nullptr) : loaded("certs", setting, 1) {
    token = loaded.token;
    EXPECT_EQ(zrpkiex_p11_token_login_user(kVersion, token, bytes(kUserPin), 8), 0)
        << newestMessage();
  }
  // A self-signed certificate's DER; `config` names a req configuration.
  std::string selfSigned(const std::string& subject, int serial, const std::string& config = "") {
    return openssl.certificate("req -x509 -new -key {} -keyform DER -days 1 -subj '" + subject +
                               "' -set_serial " + std::to_string(serial) +
                               (config.empty() ? "" : " -config " + config));
  }
};

// A certificate attribute set with text parameters (the caller releases it).
Zrpki_PKCS11CertObjectAttributes* coaOf(std::vector<std::pair<int, std::string>> params) {
  Zrpki_PKCS11CertObjectAttributes* coa = nullptr;
  EXPECT_EQ(zrpkiex_p11_cert_object_attributes_init(kVersion, &coa), 0);
  for (const auto& [param, value] : params) {
    EXPECT_EQ(zrpkiex_p11_cert_object_attributes_set_params(kVersion, coa, param,
                                                            bytes(value.c_str()), value.size()),
              0)
        << param << " " << newestMessage();
  }
  return coa;
}

std::string coaParam(Zrpki_PKCS11CertObjectAttributes* coa, int param) {
  unsigned char* value = nullptr;
  unsigned int length = 0;
  if (zrpkiex_p11_cert_object_attributes_get_params(kVersion, coa, param, &value, &length) != 0)
    return "(failed)";
  if (value == nullptr) return "(null)";
  std::string text(reinterpret_cast<char*>(value), length);
  zrpki_mem_free(kVersion, value);
  return text;
}

std::string derOf(Zrpki_Cert* cert) {
  unsigned char* der = nullptr;
  const int length = zrpkiex_cert_to_der_buf(kVersion, cert, &der);
  return cryptotest::takeBuffer(der, length);
}

// The number of certificates a filter finds (count 0: all).
int countFound(Zrpki_P11Token* token, std::vector<std::pair<int, std::string>> filter) {
  Zrpki_PKCS11CertObjectAttributes* coa = coaOf(std::move(filter));
  int count = 0;
  EXPECT_EQ(zrpkiex_p11_token_search_certs(kVersion, token, coa, nullptr, &count), 0)
      << newestMessage();
  zrpkiex_p11_cert_object_attributes_release(kVersion, coa);
  return count;
}

TEST(P11CertStorage, SetParameters) {
  zrpkitest::BaseModule base;
  cryptotest::CryptoModule crypto;
  Zrpki_PKCS11CertObjectAttributes* coa = coaOf({});
  EXPECT_EQ(coaParam(coa, kCertSubject), "(null)");
  const std::string subject = "CN=Alice Example,OU=Unit+L=Town,O=Example\\, Inc.,C=DE";
  ASSERT_EQ(zrpkiex_p11_cert_object_attributes_set_params(kVersion, coa, kCertSubject,
                                                          bytes(subject.c_str()), subject.size()),
            0);
  // The text back byte for byte, the DER that of the same name for openssl.
  EXPECT_EQ(coaParam(coa, kCertSubject), subject);
  certtest::Openssl openssl;
  X509_NAME* name = nullptr;
  const unsigned char* cursor = coa->subjectDer.bytes;
  name = d2i_X509_NAME(nullptr, &cursor, coa->subjectDer.length);
  ASSERT_NE(name, nullptr);
  const std::string oracle =
      openssl.subjectDer("/C=DE/O=Example, Inc./OU=Unit+L=Town/CN=Alice Example");
  X509_NAME* expected = nullptr;
  cursor = reinterpret_cast<const unsigned char*>(oracle.data());
  expected = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(oracle.size()));
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(X509_NAME_cmp(name, expected), 0);
  X509_NAME_free(name);
  X509_NAME_free(expected);

  // The serial's hex digits as an INTEGER's DER; a leading 8 gets its 00.
  const struct {
    const char* text;
    std::string der;
  } serials[] = {{"012C", std::string("\x02\x02\x01\x2C", 4)},
                 {"8a", std::string("\x02\x02\x00\x8A", 4)},
                 {"5", std::string("\x02\x01\x05", 3)}};
  for (const auto& s : serials) {
    ASSERT_EQ(zrpkiex_p11_cert_object_attributes_set_params(kVersion, coa, kCertSerial,
                                                            bytes(s.text), std::strlen(s.text)),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(coa->serialDer.bytes), coa->serialDer.length),
              s.der);
    EXPECT_EQ(coaParam(coa, kCertSerial), s.text);
  }
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(
      zrpkiex_p11_cert_object_attributes_set_params(kVersion, coa, kCertSerial, bytes("xyz"), 3),
      -1);
  EXPECT_EQ(newestMessage(), "Der output of serial number failed");
  EXPECT_EQ(
      zrpkiex_p11_cert_object_attributes_set_params(kVersion, coa, kCertIssuer, bytes("CN"), 2),
      -1);
  EXPECT_EQ(newestMessage(), "Invalid subject name");
  EXPECT_EQ(zrpkiex_p11_cert_object_attributes_set_params(kVersion, coa, kToken, bytes("yes"), 3),
            -1);
  EXPECT_EQ(newestMessage(), "Failed to set SOA attribute");
  // A null subject clears text and DER.
  EXPECT_EQ(zrpkiex_p11_cert_object_attributes_set_params(kVersion, coa, kCertSubject, nullptr, 0),
            0);
  EXPECT_EQ(coaParam(coa, kCertSubject), "(null)");
  EXPECT_EQ(coa->subjectDer.length, 0u);
  zrpkiex_p11_cert_object_attributes_release(kVersion, coa);
}

TEST(P11CertStorage, StoredCertificateSeenByTool) {
  CertStore f;
  ASSERT_NE(f.token, nullptr);
  const std::string der = f.selfSigned("/O=Lib/CN=Stored", 300);
  Zrpki_Cert* cert = certtest::certOf(der);
  Zrpki_PKCS11CertObjectAttributes* coa = coaOf({{kToken, "true"},
                                                 {kPrivate, "false"},
                                                 {kLabel, "lib cert"},
                                                 {kCertId, "\x0b\x0c"},
                                                 {kCertSubject, "CN=Stored,O=Lib"},
                                                 {kCertIssuer, "CN=Stored,O=Lib"},
                                                 {kCertSerial, "012C"}});
  ASSERT_EQ(zrpkiex_p11_token_store_cert(kVersion, f.token, coa, cert), 0) << newestMessage();
  EXPECT_EQ(f.loaded.module.lastCreate(),
            (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_TOKEN, CKA_PRIVATE,
                                            CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_ISSUER,
                                            CKA_SERIAL_NUMBER, CKA_VALUE}));
  const std::string listed = tool("--list-objects --type cert");
  EXPECT_NE(listed.find("lib cert"), std::string::npos) << listed;
  EXPECT_NE(listed.find("0b0c"), std::string::npos) << listed;
  jxtest::TempDir dir;
  int status = -1;
  const std::string output =
      tool("--read-object --type cert --id 0b0c -o " + dir.file("read.der"), true, &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(jxtest::readFile(dir.file("read.der")), der);

  // Without a set: class, type and value only, which leaves the subject
  // SoftHSM2 requires of a certificate to its defaults.
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_token_store_cert(kVersion, f.token, nullptr, cert), -1);
  EXPECT_EQ(f.loaded.module.lastCreate(),
            (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_VALUE}));
  EXPECT_EQ(errors(), std::vector<std::string>{"0x30002|zrpki_pkcs11|p11_cert_storage.cpp|"
                                               "C_CreateObject() failed with: "
                                               "CKR_TEMPLATE_INCOMPLETE"});
  // An uninitialized flag stays out.
  Zrpki_PKCS11CertObjectAttributes* flags = coaOf({{kToken, "uninitialized"},
                                                   {kPrivate, "true"},
                                                   {kModifiable, "true"},
                                                   {kCertSubject, "CN=Stored,O=Lib"}});
  ASSERT_EQ(zrpkiex_p11_token_store_cert(kVersion, f.token, flags, cert), 0) << newestMessage();
  EXPECT_EQ(f.loaded.module.lastCreate(),
            (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_PRIVATE,
                                            CKA_MODIFIABLE, CKA_SUBJECT, CKA_VALUE}));
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_token_store_cert(kVersion, f.token, flags, nullptr), -1);
  EXPECT_EQ(errors(),
            std::vector<std::string>{"0x3|zrpki_pkcs11|p11_cert_storage.cpp|bad certificate"});
  EXPECT_EQ(zrpkiex_p11_token_store_cert(kVersion, nullptr, flags, cert), -1);
  EXPECT_EQ(newestMessage(), "NULL value passed for token parameter");
  zrpkiex_p11_cert_object_attributes_release(kVersion, flags);
  zrpkiex_p11_cert_object_attributes_release(kVersion, coa);
  zrpkiex_cert_release(kVersion, cert);
}

TEST(P11CertStorage, ToolWrittenCertificatesFound) {
  CertStore f;
  ASSERT_NE(f.token, nullptr);
  jxtest::TempDir dir;
  std::vector<std::string> ders;
  for (int i = 1; i <= 5; ++i) {
    ders.push_back(f.selfSigned("/O=Org/CN=Tool CA", 299 + i));
    jxtest::writeFile(dir.file("c.der"), ders.back());
    int status = -1;
    const std::string output =
        tool("--write-object " + dir.file("c.der") + " --type cert --id 0" + std::to_string(i) +
                 " --label 'tool " + std::to_string(i) + "'",
             true, &status);
    ASSERT_EQ(status, 0) << output;
  }
  EXPECT_EQ(countFound(f.token, {{kCertId, "\x03"}}), 1);
  EXPECT_EQ(countFound(f.token, {{kLabel, "tool 4"}}), 1);
  EXPECT_EQ(countFound(f.token, {{kCertSubject, "CN=Tool CA,O=Org"}}), 5);
  EXPECT_EQ(countFound(f.token, {{kCertIssuer, "CN=Tool CA,O=Org"}}), 5);
  EXPECT_EQ(countFound(f.token, {{kCertIssuer, "CN=Other CA,O=Org"}}), 0);
  EXPECT_EQ(countFound(f.token, {{kCertSerial, "012D"}}), 1);
  EXPECT_EQ(countFound(f.token, {}), 5);

  // Count 2 of five, then all five.
  Zrpki_PKCS11CertSearchResults* results = nullptr;
  int count = 2;
  ASSERT_EQ(zrpkiex_p11_token_search_certs(kVersion, f.token, nullptr, &results, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(results->count, 2);
  zrpkiex_p11_cert_search_results_release(kVersion, results);
  count = 0;
  ASSERT_EQ(zrpkiex_p11_token_search_certs(kVersion, f.token, nullptr, &results, &count), 0);
  ASSERT_EQ(count, 5);

  // Each found certificate is one of the five, its set read from the token.
  std::vector<bool> seen(5, false);
  for (int i = 0; i < 5; ++i) {
    Zrpki_Cert* cert = nullptr;
    Zrpki_PKCS11CertObjectAttributes* coa = nullptr;
    ASSERT_EQ(zrpkiex_p11_cert_search_results_get_cert(kVersion, results, i, &cert, &coa), 0)
        << newestMessage();
    const std::string der = derOf(cert);
    int which = -1;
    for (int k = 0; k < 5; ++k) {
      if (ders[k] == der) which = k;
    }
    ASSERT_GE(which, 0);
    seen[which] = true;
    EXPECT_EQ(coaParam(coa, kCertId), std::string(1, static_cast<char>(which + 1)));
    EXPECT_EQ(coaParam(coa, kLabel), "tool " + std::to_string(which + 1));
    EXPECT_EQ(coaParam(coa, kToken), "true");
    // The names as openssl prints them in RFC 2253, the serial as hex.
    EXPECT_EQ("subject=" + coaParam(coa, kCertSubject) + "\n",
              f.openssl.x509(der, "-subject -nameopt RFC2253"));
    EXPECT_EQ(coaParam(coa, kCertIssuer), "CN=Tool CA,O=Org");
    EXPECT_EQ("serial=" + coaParam(coa, kCertSerial) + "\n", f.openssl.x509(der, "-serial"));
    zrpkiex_p11_cert_object_attributes_release(kVersion, coa);
    zrpkiex_cert_release(kVersion, cert);
  }
  EXPECT_EQ(seen, std::vector<bool>(5, true));

  // A deleted entry fails, the next still works, and the token holds four.
  ASSERT_EQ(zrpkiex_p11_cert_search_results_delete_cert(kVersion, results, 0), 0);
  Zrpki_Cert* cert = nullptr;
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_cert_search_results_get_cert(kVersion, results, 0, &cert, nullptr), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"0xa|zrpki_pkcs11|p11_cert_storage.cpp|PKCS#11 "
                                               "object handle at index position is invalid"});
  EXPECT_EQ(zrpkiex_p11_cert_search_results_delete_cert(kVersion, results, 0), -1);
  EXPECT_EQ(zrpkiex_p11_cert_search_results_get_cert(kVersion, results, 1, &cert, nullptr), 0);
  zrpkiex_cert_release(kVersion, cert);
  EXPECT_EQ(zrpkiex_p11_cert_search_results_get_cert(kVersion, results, 5, &cert, nullptr), -1);
  EXPECT_EQ(newestMessage(), "index should not be less than 0 and should be less than no. of keys");
  EXPECT_EQ(zrpkiex_p11_cert_search_results_release(kVersion, results), 0);
  EXPECT_EQ(zrpkiex_p11_cert_search_results_release(kVersion, nullptr), -1);
  EXPECT_EQ(countFound(f.token, {}), 4);
  count = -1;
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_token_search_certs(kVersion, f.token, nullptr, nullptr, &count), -1);
  EXPECT_EQ(newestMessage(), "No# of keys requested is less than 0");
}

TEST(P11CertStorage, IssuerMatchesOtherStringTypes) {
  CertStore f;
  ASSERT_NE(f.token, nullptr);
  // PrintableString names, where the library's parser writes UTF8String.
  jxtest::TempDir dir;
  const std::string config = dir.file("req.cnf");
  jxtest::writeFile(config, "[req]\ndistinguished_name = dn\nstring_mask = nombstr\n[dn]\n");
  const std::string der = f.selfSigned("/O=Org/CN=Mixed CA", 7, config);
  jxtest::writeFile(dir.file("c.der"), der);
  int status = -1;
  const std::string output = tool(
      "--write-object " + dir.file("c.der") + " --type cert --id 07 --label mixed", true, &status);
  ASSERT_EQ(status, 0) << output;

  Zrpki_PKCS11CertObjectAttributes* filter = coaOf({{kCertIssuer, "CN=Mixed CA,O=Org"}});
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(x509, nullptr);
  const std::string stored = certtest::nameDer(X509_get_issuer_name(x509));
  X509_free(x509);
  // The bytes differ: only a comparison of names finds it.
  EXPECT_NE(stored, std::string(reinterpret_cast<char*>(filter->issuerDer.bytes),
                                filter->issuerDer.length));
  int count = 0;
  ASSERT_EQ(zrpkiex_p11_token_search_certs(kVersion, f.token, filter, nullptr, &count), 0);
  EXPECT_EQ(count, 1);
  zrpkiex_p11_cert_object_attributes_release(kVersion, filter);
  EXPECT_EQ(zrpki_p11_koa_subject_cmp(kVersion, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(zrpki_p11_koa_subject_cmp(kVersion, bytes("x"), 1, nullptr, 0), -1);
  EXPECT_EQ(zrpki_p11_koa_subject_cmp(kVersion, nullptr, 0, bytes("x"), 1), -1);
  EXPECT_EQ(zrpki_p11_koa_subject_cmp(kVersion, bytes("xy"), 2, bytes("xy"), 2), -2);
}

}  // namespace
