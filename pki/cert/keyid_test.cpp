// The subject and authority key identifier kinds against the values the
// openssl command writes for the same keys and issuers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pki/base/error_stack.h"
#include "pki/cert/cert_test_util.h"
#include "pki/cert/extension.h"

namespace {

using certtest::createExt;
using certtest::extValue;
using certtest::kVersion;
using certtest::newestMessage;

// A getter's bytes as hex ("-" when it fails, with its message after).
std::string keyIdBytes(int (*get)(int, Zrpki_Extension*, unsigned char**, int*),
                       Zrpki_Extension* ext) {
  unsigned char* bytes = nullptr;
  int length = -1;
  if (get(kVersion, ext, &bytes, &length) != 0) return "-" + newestMessage();
  const std::string taken = cryptotest::takeBuffer(bytes, length);
  return cryptotest::toHex(reinterpret_cast<const unsigned char*>(taken.data()), taken.size());
}

std::string asText(const std::string& hex) {
  const auto bytes = cryptotest::fromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

TEST(KeyIdExtension, CreationByOid) {
  cryptotest::CryptoModule module;
  struct Kind {
    const char* oid;
    int nid;
  };
  for (const Kind& kind : {Kind{"2.5.29.35", NID_authority_key_identifier},
                           Kind{"2.5.29.14", NID_subject_key_identifier}}) {
    SCOPED_TRACE(kind.oid);
    Zrpki_Extension* ext = createExt(kind.oid);
    ASSERT_NE(ext, nullptr);
    char* oid = nullptr;
    EXPECT_EQ(zrpkiex_ext_get_oid(kVersion, ext, &oid), 10);
    EXPECT_EQ(certtest::takeText(oid), kind.oid);
    EXPECT_EQ(ext->ops->get_nid(kVersion, ext), kind.nid);
    int critical = -5;
    EXPECT_EQ(zrpkiex_ext_set_critical(kVersion, ext, 1), 0);
    EXPECT_EQ(zrpkiex_ext_get_critical(kVersion, ext, &critical), 0);
    EXPECT_EQ(critical, 0);
    // Empty values: an OCTET STRING, a SEQUENCE.
    EXPECT_EQ(extValue(ext, &critical), kind.nid == NID_subject_key_identifier ? "0400" : "3000");
    EXPECT_EQ(critical, 0);
    zrpkiex_ext_release(kVersion, ext);
  }
}

TEST(KeyIdExtension, SubjectKeyIdentifierFromKey) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  for (const char* kind : {"rsa2048", "dsa1024"}) {
    SCOPED_TRACE(kind);
    const std::string keyDer = cryptotest::generatedKeyDer(kind);
    const std::string keyPath = openssl.dir().file(std::string(kind) + ".der");
    jxtest::writeFile(keyPath, keyDer);
    const std::string expected =
        certtest::certExtValue(openssl.certificate("req -x509 -new -key " + keyPath +
                                                   " -keyform DER -subj /CN=ski -days 1 "
                                                   "-addext subjectKeyIdentifier=hash"),
                               NID_subject_key_identifier);
    ASSERT_EQ(expected.size(), 44u);  // 04 14, then 20 bytes
    EVP_PKEY* pkey = cryptotest::privateKeyFromDer(keyDer);
    EVP_PKEY* half = cryptotest::publicHalfOf(pkey);
    for (EVP_PKEY* which : {pkey, half}) {
      Zrpki_Key* key = cryptotest::libraryKeyOf(which);
      Zrpki_Extension* ext = createExt("2.5.29.14");
      EXPECT_EQ(keyIdBytes(zrpkiex_ski_ext_get_keyid, ext), "-NULL keyid value");
      ASSERT_EQ(zrpki_ski_ext_set_from_key(kVersion, ext, key), 0);
      EXPECT_TRUE(zrpkitest::errorEntries().empty());
      EXPECT_EQ(extValue(ext), expected);
      EXPECT_EQ(keyIdBytes(zrpkiex_ski_ext_get_keyid, ext), expected.substr(4));
      zrpkiex_ext_release(kVersion, ext);
      zrpkiex_key_release(kVersion, key);
    }
    EVP_PKEY_free(half);
    EVP_PKEY_free(pkey);
  }
  // Refusals.
  Zrpki_Extension* ski = createExt("2.5.29.14");
  Zrpki_Extension* aki = createExt("2.5.29.35");
  EXPECT_EQ(zrpki_ski_ext_set_from_key(kVersion, ski, nullptr), -1);
  EXPECT_EQ(newestMessage(), "public key not specified");
  EXPECT_EQ(zrpki_ski_ext_set_from_key(kVersion, nullptr, nullptr), -1);
  EXPECT_EQ(newestMessage(), "retrieving interface instance");
  EXPECT_EQ(keyIdBytes(zrpkiex_ski_ext_get_keyid, nullptr), "-NULL extension object");
  EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrParameter);
  EXPECT_EQ(keyIdBytes(zrpkiex_ski_ext_get_keyid, aki), "-invalid parameter");
  EXPECT_EQ(keyIdBytes(zrpkiex_aki_ext_get_keyid, ski), "-invalid parameter");
  zrpkiex_ext_release(kVersion, aki);
  zrpkiex_ext_release(kVersion, ski);
}

// Issuer certificates (with and without a subject key identifier, serial
// 0x1234) and the authority key identifiers openssl writes under them.
class Issuers {
 public:
  Issuers() : leafKey_(openssl_.dir().file("leaf.der")), config_(openssl_.dir().file("min.cnf")) {
    jxtest::writeFile(leafKey_, cryptotest::generatedKeyDer("dsa1024"));
    jxtest::writeFile(config_, "[req]\ndistinguished_name = dn\n[dn]\n");
    for (bool ski : {false, true}) {
      der_[ski] =
          openssl_.certificate("req -x509 -new -config " + config_ +
                               " -key {} -keyform DER -subj /CN=Issuer -set_serial 0x1234 -days 1" +
                               (ski ? " -addext subjectKeyIdentifier=hash" : ""));
      path_[ski] = openssl_.dir().file(ski ? "ski.der" : "noski.der");
      jxtest::writeFile(path_[ski], der_[ski]);
    }
  }
  const std::string& der(bool ski) const { return der_.at(ski); }
  // The value of the authority key identifier a leaf under the issuer gets
  // from `-addext authorityKeyIdentifier=<option>`.
  std::string akiValue(bool ski, const std::string& option) {
    std::string& value = leaves_[{ski, option}];
    if (value.empty()) {
      value = certtest::certExtValue(
          openssl_.certificate("req -x509 -new -config " + config_ + " -key " + leafKey_ +
                               " -keyform DER -subj /CN=leaf -days 1 -CA " + path_.at(ski) +
                               " -CAkey {} -addext authorityKeyIdentifier=" + option),
          NID_authority_key_identifier);
    }
    return value;
  }

 private:
  certtest::Openssl openssl_;
  std::string leafKey_;
  std::string config_;
  std::map<bool, std::string> der_;
  std::map<bool, std::string> path_;
  std::map<std::pair<bool, std::string>, std::string> leaves_;
};

TEST(KeyIdExtension, AuthorityKeyIdentifierOptions) {
  cryptotest::CryptoModule module;
  Issuers issuers;
  ASSERT_EQ(certtest::certExtValue(issuers.der(false), NID_subject_key_identifier), "(none)");
  // The issuer, the options, and openssl's option for the same value (or
  // the message of the refusal).
  struct Case {
    bool ski;
    int options;
    const char* openssl;
    const char* message;
  };
  const Case cases[] = {
      {true, 1, "keyid", ""},
      {true, 2, "keyid", ""},
      {true, 4, "issuer:always", ""},
      {true, 9, "keyid,issuer:always", ""},
      {true, 15, "keyid,issuer:always", ""},
      {false, 9, "issuer:always", ""},
      {false, 5, "issuer:always", ""},
      {false, 8, "issuer:always", ""},
      {false, 1, nullptr, "setting authority key id"},
      {false, 2, nullptr, "setting key id"},
      {false, 10, nullptr, "setting key id"},
      {true, 0, nullptr, "authority key id options"},
      {true, 16, nullptr, "authority key id options"},
  };
  for (bool ski : {false, true}) {
    Zrpki_Cert* issuer = certtest::certOf(issuers.der(ski));
    for (const Case& c : cases) {
      if (c.ski != ski) continue;
      SCOPED_TRACE(std::to_string(c.options) + (ski ? " with" : " without"));
      Zrpki_Extension* ext = createExt("2.5.29.35");
      if (c.openssl != nullptr) {
        ASSERT_EQ(zrpki_aki_ext_set_from_issuer(kVersion, ext, issuer, c.options), 0);
        EXPECT_TRUE(zrpkitest::errorEntries().empty());
        EXPECT_EQ(extValue(ext), issuers.akiValue(ski, c.openssl));
      } else {
        EXPECT_EQ(zrpki_aki_ext_set_from_issuer(kVersion, ext, issuer, c.options), -1);
        EXPECT_EQ(newestMessage(), c.message);
        EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrUnderlying);
        EXPECT_EQ(extValue(ext), "3000");
      }
      zrpkiex_ext_release(kVersion, ext);
    }
    zrpkiex_cert_release(kVersion, issuer);
  }
  Zrpki_Extension* ext = createExt("2.5.29.35");
  EXPECT_EQ(zrpki_aki_ext_set_from_issuer(kVersion, ext, nullptr, 9), -1);
  EXPECT_EQ(newestMessage(), "issuer cert not specified");
  EXPECT_EQ(zrpki_aki_ext_set_from_issuer(kVersion, nullptr, nullptr, 9), -1);
  EXPECT_EQ(newestMessage(), "retrieving interface instance");
  zrpkiex_ext_release(kVersion, ext);
}

TEST(KeyIdExtension, AuthorityKeyIdentifierGetters) {
  cryptotest::CryptoModule module;
  Issuers issuers;
  const std::string issuerSki =
      certtest::certExtValue(issuers.der(true), NID_subject_key_identifier).substr(4);
  // Read from what openssl wrote: the parts there are, refusals for the others.
  struct Case {
    bool ski;
    const char* openssl;
    std::string keyid;
    std::string issuer;
    std::string serial;
  };
  const std::string dirName =
      cryptotest::toHex(reinterpret_cast<const unsigned char*>("DirName:/CN=Issuer"), 18);
  const Case cases[] = {
      {true, "keyid", issuerSki, "-NULL issuer value", "-NULL serial value"},
      {true, "keyid,issuer:always", issuerSki, dirName, "1234"},
      {false, "issuer:always", "-NULL keyid value", dirName, "1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openssl);
    const std::string value = issuers.akiValue(c.ski, c.openssl);
    const std::string der = asText(value);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
    X509_EXTENSION* in =
        X509_EXTENSION_create_by_NID(nullptr, NID_authority_key_identifier, 0, data);
    ASN1_OCTET_STRING_free(data);
    Zrpki_Extension* ext = nullptr;
    ASSERT_EQ(zrpki_ext_from_x509_ext(kVersion, in, &ext), 0);
    X509_EXTENSION_free(in);
    EXPECT_EQ(keyIdBytes(zrpkiex_aki_ext_get_keyid, ext), c.keyid);
    EXPECT_EQ(keyIdBytes(zrpkiex_aki_ext_get_issuer, ext), c.issuer);
    EXPECT_EQ(keyIdBytes(zrpkiex_aki_ext_get_serial, ext), c.serial);
    EXPECT_EQ(extValue(ext), value);  // goes out as it came in
    zrpkiex_ext_release(kVersion, ext);
  }
}

TEST(KeyIdExtension, AuthorityKeyIdentifierFromOpensslValue) {
  cryptotest::CryptoModule module;
  // Two issuer names and a serial, marked critical.
  AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
  aki->issuer = GENERAL_NAMES_new();
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("A"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("B"),
                             -1, -1, 0);
  GENERAL_NAME* dir = GENERAL_NAME_new();
  GENERAL_NAME_set0_value(dir, GEN_DIRNAME, name);
  sk_GENERAL_NAME_push(aki->issuer, dir);
  GENERAL_NAME* email = GENERAL_NAME_new();
  ASN1_IA5STRING* address = ASN1_IA5STRING_new();
  ASN1_STRING_set(address, "a@b.example", -1);
  GENERAL_NAME_set0_value(email, GEN_EMAIL, address);
  sk_GENERAL_NAME_push(aki->issuer, email);
  aki->serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set(aki->serial, 0x0501);
  X509_EXTENSION* in = X509V3_EXT_i2d(NID_authority_key_identifier, 1, aki);
  AUTHORITY_KEYID_free(aki);
  Zrpki_Extension* ext = nullptr;
  ASSERT_EQ(zrpki_ext_from_x509_ext(kVersion, in, &ext), 0);
  int critical = -1;
  EXPECT_EQ(zrpkiex_ext_get_critical(kVersion, ext, &critical), 0);
  EXPECT_EQ(critical, 0);
  extValue(ext, &critical);
  EXPECT_EQ(critical, 0);
  EXPECT_EQ(asText(keyIdBytes(zrpkiex_aki_ext_get_issuer, ext)),
            "DirName:/CN=A/O=B\nemail:a@b.example");
  EXPECT_EQ(keyIdBytes(zrpkiex_aki_ext_get_serial, ext), "0501");
  zrpkiex_ext_release(kVersion, ext);
  X509_EXTENSION_free(in);
  // A value that does not decode.
  ASN1_OCTET_STRING* bad = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(bad, reinterpret_cast<const unsigned char*>("\x04\x00"), 2);
  for (int nid : {NID_authority_key_identifier, NID_subject_key_identifier}) {
    in = X509_EXTENSION_create_by_NID(nullptr, nid, 0, bad);
    ext = reinterpret_cast<Zrpki_Extension*>(1);
    if (nid == NID_subject_key_identifier) {
      // An empty OCTET STRING decodes, and reads as no key identifier.
      ASSERT_EQ(zrpki_ext_from_x509_ext(kVersion, in, &ext), 0);
      EXPECT_EQ(keyIdBytes(zrpkiex_ski_ext_get_keyid, ext), "-NULL keyid value");
      zrpkiex_ext_release(kVersion, ext);
    } else {
      EXPECT_EQ(zrpki_ext_from_x509_ext(kVersion, in, &ext), -1);
      EXPECT_EQ(ext, nullptr);
      EXPECT_EQ(newestMessage(), "converting authority key ID structure");
    }
    X509_EXTENSION_free(in);
  }
  ASN1_OCTET_STRING_free(bad);
}

}  // namespace
