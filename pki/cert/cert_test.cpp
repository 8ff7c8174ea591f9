// The certificate handle and its getters over certificates made by the
// openssl command and by Python's cryptography package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "pki/cert/cert_test_util.h"
#include "pki/time_values.h"
#include "tests/support/temp_dir.h"

namespace {

using certtest::certOf;
using certtest::kVersion;
using certtest::newestMessage;
using certtest::takeText;

std::string withoutColons(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  return text;
}

// What openssl prints after "<label>=" on the line of one option.
std::string opensslValue(certtest::Openssl& openssl, const std::string& der,
                         const std::string& options) {
  std::string line = openssl.x509(der, options);
  line.erase(0, line.find('=') + 1);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The certificates of the tests.
struct Certificates {
  certtest::Openssl openssl;
  // Version 3, self-signed, serial 0, RSA-2048 with SHA-256.
  std::string v3 = openssl.certificate(
      "req -x509 -new -key {} -keyform DER -subj /C=DE/O=Acme/CN=x -set_serial 0 -days 1 -sha256");
  // Version 1, serial 255, a multi-valued RDN.
  std::string v1 = openssl.certificate(
      "req -new -key {} -keyform DER -subj /O=c/CN=a+OU=b -multivalue-rdn 2>/dev/null | "
      "openssl x509 -req -signkey {} -keyform DER -set_serial 255 -days 1");
  const std::string& utf8 = certtest::pythonFile("utf8.der");
  const std::string& late = certtest::pythonFile("late.der");
};

std::string textOf(int (*getter)(int, Zrpki_Cert*, char**), Zrpki_Cert* cert, int expected = 0) {
  char* text = nullptr;
  const int result = getter(kVersion, cert, &text);
  if (result < 0) return "(failed)";
  if (expected >= 0) {
    EXPECT_EQ(result, expected == 0 ? static_cast<int>(strlen(text)) : expected);
  }
  return takeText(text);
}

TEST(Cert, DerAndIdentityTexts) {
  cryptotest::CryptoModule module;
  Certificates certs;
  jxtest::TempDir dir;
  for (const std::string* der :
       std::initializer_list<const std::string*>{&certs.v3, &certs.v1, &certs.utf8, &certs.late}) {
    Zrpki_Cert* cert = certOf(*der);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(zrpkiex_cert_der_size(kVersion, cert), static_cast<int>(der->size()));
    unsigned char* out = nullptr;
    const int length = zrpkiex_cert_to_der_buf(kVersion, cert, &out);
    EXPECT_EQ(cryptotest::takeBuffer(out, length), *der);
    std::string own(der->size(), '\0');
    auto* into = reinterpret_cast<unsigned char*>(own.data());
    EXPECT_EQ(zrpkiex_cert_to_der_buf(kVersion, cert, &into), length);
    EXPECT_EQ(own, *der);
    const std::string path = dir.file("cert.der");
    EXPECT_EQ(zrpkiex_cert_to_der_file(kVersion, cert, path.c_str()), length);
    EXPECT_EQ(jxtest::readFile(path), *der);

    const std::string thumbprint = textOf(zrpkiex_cert_get_thumbprint, cert, 40);
    EXPECT_EQ(thumbprint, withoutColons(opensslValue(certs.openssl, *der, "-fingerprint -sha1")));
    EXPECT_EQ(textOf(zrpkiex_cert_get_fingerprint, cert, 32),
              withoutColons(opensslValue(certs.openssl, *der, "-fingerprint -md5")));
    Zrpki_Cert* again = nullptr;
    ASSERT_EQ(zrpkiex_der_file_to_cert(kVersion, path.c_str(), &again), 0);
    EXPECT_EQ(textOf(zrpkiex_cert_get_thumbprint, again), thumbprint);
    zrpkiex_cert_release(kVersion, again);
    zrpkiex_cert_release(kVersion, cert);
  }
  Zrpki_Cert* none = reinterpret_cast<Zrpki_Cert*>(1);
  EXPECT_EQ(zrpkiex_der_buf_to_cert(kVersion, reinterpret_cast<const unsigned char*>("\x30\x03"), 2,
                                    &none),
            -1);
  EXPECT_EQ(newestMessage(), "reading DER data buffer");
  EXPECT_EQ(zrpkiex_der_file_to_cert(kVersion, dir.file("missing").c_str(), &none), -1);
}

TEST(Cert, FipsModeRefusesTheFingerprint) {
  cryptotest::CryptoModule module(1);
  Certificates certs;
  Zrpki_Cert* cert = certOf(certs.v3);
  char* text = nullptr;
  EXPECT_EQ(zrpkiex_cert_get_fingerprint(kVersion, cert, &text), -1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(textOf(zrpkiex_cert_get_thumbprint, cert, 40),
            withoutColons(opensslValue(certs.openssl, certs.v3, "-fingerprint -sha1")));
  zrpkiex_cert_release(kVersion, cert);
}

TEST(Cert, TextComparisons) {
  cryptotest::CryptoModule module;
  Certificates certs;
  Zrpki_Cert* cert = certOf(certs.v3);
  using Compare = int (*)(int, Zrpki_Cert*, const char*, int*);
  struct Case {
    Compare compare;
    int (*getter)(int, Zrpki_Cert*, char**);
  };
  for (const Case& c : {Case{zrpki_cert_cmp_serial, zrpkiex_cert_get_serial},
                        Case{zrpki_cert_cmp_subject, zrpkiex_cert_get_subject},
                        Case{zrpki_cert_cmp_issuer, zrpkiex_cert_get_issuer},
                        Case{zrpki_cert_cmp_thumbprint, zrpkiex_cert_get_thumbprint},
                        Case{zrpki_cert_cmp_fingerprint, zrpkiex_cert_get_fingerprint}}) {
    const std::string own = textOf(c.getter, cert);
    SCOPED_TRACE(own);
    int comparison = 7;
    ASSERT_EQ(c.compare(kVersion, cert, own.c_str(), &comparison), 0);
    EXPECT_EQ(comparison, 0);
    ASSERT_EQ(c.compare(kVersion, cert, own.substr(0, own.size() - 1).c_str(), &comparison), 0);
    EXPECT_EQ(comparison, 1);  // a proper prefix is smaller
    ASSERT_EQ(c.compare(kVersion, cert, (own + "0").c_str(), &comparison), 0);
    EXPECT_EQ(comparison, -1);
    std::string lower = own;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower != own) {
      ASSERT_EQ(c.compare(kVersion, cert, lower.c_str(), &comparison), 0);
      EXPECT_EQ(comparison, -1);  // case counts
    }
    ASSERT_EQ(c.compare(kVersion, cert, "\xFF", &comparison), 0);
    EXPECT_EQ(comparison, -1);  // bytes compare unsigned
  }
  zrpkiex_cert_release(kVersion, cert);
}

TEST(Cert, KeysAndSignatures) {
  cryptotest::CryptoModule module;
  Certificates certs;
  EVP_PKEY* ownPkey = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa2048"));
  EVP_PKEY* otherPkey = cryptotest::privateKeyFromDer(certtest::pythonFile("key.der"));
  Zrpki_Key* own = cryptotest::libraryKeyOf(ownPkey);
  Zrpki_Key* other = cryptotest::libraryKeyOf(otherPkey);
  Zrpki_Cert* v3 = certOf(certs.v3);
  Zrpki_Cert* utf8 = certOf(certs.utf8);
  EXPECT_EQ(zrpkiex_cert_verify(kVersion, v3, own), 1);
  EXPECT_EQ(zrpkiex_cert_verify(kVersion, v3, other), 0);
  EXPECT_EQ(zrpkiex_cert_verify(kVersion, utf8, other), 1);
  EXPECT_EQ(zrpkiex_cert_verify(kVersion, utf8, own), 0);
  EXPECT_EQ(zrpkiex_cert_verify(kVersion, nullptr, own), -1);
  EXPECT_EQ(newestMessage(), "null pointer");
  EXPECT_EQ(zrpkiex_cert_verify(kVersion, v3, nullptr), -1);
  int comparison = 7;
  ASSERT_EQ(zrpkiex_cert_cmp_key(kVersion, v3, own, &comparison), 0);
  EXPECT_EQ(comparison, 0);
  ASSERT_EQ(zrpkiex_cert_cmp_key(kVersion, v3, other, &comparison), 0);
  EXPECT_NE(comparison, 0);
  // The public key, as `openssl x509 -pubkey` shows it.
  for (const std::string* der : std::initializer_list<const std::string*>{&certs.v3, &certs.utf8}) {
    Zrpki_Cert* cert = certOf(*der);
    Zrpki_Key* key = nullptr;
    ASSERT_EQ(zrpkiex_cert_get_pubkey(kVersion, cert, &key), 0);
    int isPrivate = 1;
    EXPECT_EQ(zrpkiex_key_is_private(kVersion, key, &isPrivate), 0);
    EXPECT_EQ(isPrivate, 0);
    unsigned char* spki = nullptr;
    const int length = zrpkiex_key_exp_x509_pub_key(kVersion, key, &spki);
    EXPECT_EQ(
        cryptotest::takeBuffer(spki, length),
        cryptotest::readBack(
            "openssl x509 -inform DER -in {} -noout -pubkey | openssl pkey -pubin -outform DER",
            *der));
    zrpki::releaseInterface(kVersion, key);
    zrpkiex_cert_release(kVersion, cert);
  }
  zrpkiex_cert_release(kVersion, v3);
  zrpkiex_cert_release(kVersion, utf8);
  zrpki::releaseInterface(kVersion, own);
  zrpki::releaseInterface(kVersion, other);
  EVP_PKEY_free(ownPkey);
  EVP_PKEY_free(otherPkey);
}

TEST(Cert, HandlesOverCallersX509) {
  cryptotest::CryptoModule module;
  Certificates certs;
  const auto* cursor = reinterpret_cast<const unsigned char*>(certs.v3.data());
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(certs.v3.size()));
  ASSERT_NE(x509, nullptr);
  Zrpki_Cert* cert = nullptr;
  ASSERT_EQ(zrpki_cert_from_x509(kVersion, x509, &cert), 0);
  zrpkiex_cert_addref(kVersion, cert);
  zrpkiex_cert_release(kVersion, cert);
  X509* handed = nullptr;
  ASSERT_EQ(zrpkiex_cert_get_x509(kVersion, cert, &handed), 0);
  EXPECT_EQ(handed, x509);
  zrpkiex_x509_free(kVersion, handed);
  zrpkiex_cert_release(kVersion, cert);
  // The caller's reference is still there (the sanitizer sees a use after
  // free otherwise, or a leak when one is left over).
  EXPECT_EQ(i2d_X509(x509, nullptr), static_cast<int>(certs.v3.size()));
  X509_free(x509);
  EXPECT_EQ(zrpkiex_cert_get_x509(kVersion, nullptr, &handed), -1);
  EXPECT_EQ(newestMessage(), "null pointers passed ");
  zrpkiex_x509_free(kVersion, nullptr);
  EXPECT_EQ(newestMessage(), "null pointer");
  zrpkiex_cert_addref(kVersion, nullptr);
  zrpkiex_cert_release(kVersion, nullptr);
}

TEST(CertGetters, FieldsAgainstOpenssl) {
  cryptotest::CryptoModule module;
  Certificates certs;
  struct Case {
    const std::string* der;
    int version;
  };
  for (const Case& c :
       {Case{&certs.v3, 2}, Case{&certs.v1, 0}, Case{&certs.utf8, 2}, Case{&certs.late, 2}}) {
    SCOPED_TRACE(opensslValue(certs.openssl, *c.der, "-subject -nameopt RFC2253,-dump_der"));
    Zrpki_Cert* cert = certOf(*c.der);
    int version = -1;
    EXPECT_EQ(zrpkiex_cert_get_version(kVersion, cert, &version), 0);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(textOf(zrpkiex_cert_get_serial, cert),
              opensslValue(certs.openssl, *c.der, "-serial"));
    EXPECT_EQ(textOf(zrpkiex_cert_get_subject, cert),
              opensslValue(certs.openssl, *c.der, "-subject -nameopt RFC2253,-dump_der"));
    EXPECT_EQ(textOf(zrpkiex_cert_get_issuer, cert),
              opensslValue(certs.openssl, *c.der, "-issuer -nameopt RFC2253,-dump_der"));
    EXPECT_EQ(textOf(zrpkiex_cert_get_signature_algorithm, cert, -1), "sha256WithRSAEncryption");
    const std::string signature = textOf(zrpkiex_cert_get_signature, cert, -1);
    EXPECT_EQ(signature.size(), 512u);
    EXPECT_EQ(signature, cryptotest::readBack(
                             "/usr/bin/python3 -c 'import sys; from cryptography import x509; "
                             "print(x509.load_der_x509_certificate(open(sys.argv[1], \"rb\")"
                             ".read()).signature.hex().upper(), end=\"\")' {}",
                             *c.der));
    zrpkiex_cert_release(kVersion, cert);
  }
}

TEST(CertGetters, Validity) {
  cryptotest::CryptoModule module;
  Certificates certs;
  struct Case {
    const std::string* der;
    int32_t notBefore;
    int32_t notAfter;
  };
  // Both past 2038: 2049 as UTCTime, 2060 as GeneralizedTime.
  for (const Case& c :
       {Case{&certs.utf8, 1577934245, INT32_MAX}, Case{&certs.late, 1577934245, INT32_MAX}}) {
    Zrpki_Cert* cert = certOf(*c.der);
    Zrpki_Time time{1, 1};
    EXPECT_EQ(zrpkiex_cert_get_notbefore(kVersion, cert, &time), 0);
    EXPECT_EQ(time.sec, c.notBefore);
    EXPECT_EQ(time.usec, 0);
    EXPECT_EQ(zrpkiex_cert_get_notafter(kVersion, cert, &time), 0);
    EXPECT_EQ(time.sec, c.notAfter);
    zrpkiex_cert_release(kVersion, cert);
  }
  Zrpki_Cert* cert = certOf(certs.v3);
  Zrpki_Time before{}, after{}, now{};
  zrpki_time_now(&now);
  ASSERT_EQ(zrpkiex_cert_get_notbefore(kVersion, cert, &before), 0);
  ASSERT_EQ(zrpkiex_cert_get_notafter(kVersion, cert, &after), 0);
  EXPECT_EQ(after.sec - before.sec, 86400);
  EXPECT_LE(before.sec, now.sec);
  zrpkiex_cert_release(kVersion, cert);
}

TEST(CertGetters, SubjectAttributes) {
  cryptotest::CryptoModule module;
  Certificates certs;
  struct Case {
    const std::string* der;
    const char* type;
    const char* value;  // or the failure's message
  };
  const Case cases[] = {
      {&certs.v1, "CN", "a"},
      {&certs.v1, "OU", "b"},
      {&certs.v1, "O", "c"},
      {&certs.v1, "L", "L not found"},
      {&certs.v1, "cn", "cn not found"},
      {&certs.utf8, "OU", "a+b;c<d>e#"},
      {&certs.utf8, "emailAddress", "a.b@example.org"},
      {&certs.utf8, "C", "FR"},
      // Hex pairs stay as their digits: the printer's escapes only lose
      // their backslash.
      {&certs.utf8, "L", "ZC3BCrich"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Zrpki_Cert* cert = certOf(*c.der);
    char* value = nullptr;
    zrpkiex_error_clear(kVersion);
    const int length = zrpkiex_cert_get_subject_rdn(kVersion, cert, c.type, &value);
    if (strstr(c.value, "not found") != nullptr) {
      EXPECT_EQ(length, -1);
      EXPECT_EQ(newestMessage(), c.value);
      EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kCertNotFound);
    } else {
      EXPECT_EQ(length, static_cast<int>(strlen(c.value)));
      EXPECT_EQ(takeText(value), c.value);
    }
    zrpkiex_cert_release(kVersion, cert);
  }
  char* value = nullptr;
  EXPECT_EQ(zrpkiex_cert_get_subject_rdn(kVersion, nullptr, "CN", &value), -1);
  EXPECT_EQ(newestMessage(), "null cert or type name");
}

TEST(CertGetters, NameObjectsAndForms) {
  cryptotest::CryptoModule module;
  Certificates certs;
  Zrpki_Cert* cert = certOf(certs.v3);
  Zrpki_DN* dn = nullptr;
  ASSERT_EQ(zrpkiex_cert_get_subject_ex(kVersion, cert, &dn), 0);
  EXPECT_EQ(zrpkiex_dn_num_components(kVersion, dn), 3);
  zrpkiex_dn_release(kVersion, dn);
  ASSERT_EQ(zrpkiex_cert_get_issuer_ex(kVersion, cert, &dn), 0);
  zrpkiex_dn_release(kVersion, dn);
  EXPECT_EQ(zrpkiex_cert_get_subject_ex(kVersion, cert, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL DN pointer");
  EXPECT_EQ(zrpkiex_cert_get_issuer_ex(kVersion, nullptr, &dn), -1);
  EXPECT_EQ(newestMessage(), "NULL certificate");
  char* text = nullptr;
  EXPECT_EQ(zrpkiex_cert_get_subject_str(kVersion, cert, 0x10, &text), 16);
  EXPECT_EQ(takeText(text), "CN=x,O=Acme,C=DE");
  EXPECT_EQ(zrpkiex_cert_get_issuer_str(kVersion, cert, 0x40, &text), -1);
  EXPECT_EQ(newestMessage(), "Unrecognized format flag");
  zrpkiex_cert_release(kVersion, cert);
  // With the escape bit, each value as the printer writes it: the whole
  // name's text then equals the RFC 2253 text.
  for (const std::string* der : std::initializer_list<const std::string*>{&certs.v1, &certs.v3}) {
    cert = certOf(*der);
    EXPECT_GT(zrpkiex_cert_get_subject_str(kVersion, cert, 0x11, &text), 0);
    EXPECT_EQ(takeText(text), textOf(zrpkiex_cert_get_subject, cert));
    zrpkiex_cert_release(kVersion, cert);
  }
}

}  // namespace
