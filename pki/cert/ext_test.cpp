// Extension objects, arrays and the kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pki/base/error_stack.h"
#include "pki/cert/cert_test_util.h"
#include "pki/cert/extension.h"

namespace {

using certtest::createExt;
using certtest::extValue;
using certtest::kVersion;
using certtest::newestMessage;
using certtest::takeText;

// An OID text and the message of its refusal.
struct Refused {
  const char* oid;
  const char* message;
};

TEST(Extension, CreationByOid) {
  cryptotest::CryptoModule module;
  Zrpki_Extension* ext = createExt("2.5.29.15");
  ASSERT_NE(ext, nullptr);
  char* oid = nullptr;
  EXPECT_EQ(zrpkiex_ext_get_oid(kVersion, ext, &oid), 10);
  EXPECT_EQ(takeText(oid), "2.5.29.15");
  EXPECT_EQ(ext->ops->get_nid(kVersion, ext), NID_key_usage);
  int critical = -5;
  EXPECT_EQ(zrpkiex_ext_set_critical(kVersion, ext, 0), 0);
  EXPECT_EQ(zrpkiex_ext_get_critical(kVersion, ext, &critical), 0);
  EXPECT_EQ(critical, 1);
  zrpkiex_ext_release(kVersion, ext);
  for (const Refused& r : {Refused{"subjectAltName", "oid not yet supported"},
                           Refused{"2.5.29.19", "oid not yet supported"},
                           Refused{"1.2.3.4.99999", "creation of unknown oid's"},
                           Refused{"nonsense", "creation of unknown oid's"}}) {
    ext = reinterpret_cast<Zrpki_Extension*>(1);
    EXPECT_EQ(zrpkiex_create_ext(kVersion, r.oid, &ext), -1) << r.oid;
    EXPECT_EQ(ext, nullptr);
    EXPECT_EQ(newestMessage(), r.message);
    EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrUnknownOid);
  }
  zrpkiex_ext_release(kVersion, nullptr);
  zrpkiex_ext_addref(kVersion, nullptr);
}

TEST(Extension, KeyUsageValues) {
  cryptotest::CryptoModule module;
  Zrpki_Extension* ext = createExt("2.5.29.15");
  int usage = 0;
  EXPECT_EQ(zrpkiex_ku_ext_get_key_usage(kVersion, ext, &usage), 0);
  EXPECT_EQ(usage, 0xFFFF);
  int critical = 0;
  EXPECT_EQ(extValue(ext, &critical), "");
  EXPECT_EQ(critical, 1);
  struct Case {
    unsigned mask;
    const char* der;  // BIT STRING: tag, length, unused bits, bytes
    int reads;
  };
  const Case cases[] = {
      {0x86, "03020186", 0x86},       {0x8000, "0303070080", 0x8000}, {0, "030100", 0xFFFF},
      {0x80FF, "030307ff80", 0x80FF}, {0x01, "03020001", 0x01},       {0x80, "03020780", 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ASSERT_EQ(zrpkiex_ku_ext_set_key_usage(kVersion, ext, c.mask), 0);
    EXPECT_EQ(extValue(ext, &critical), c.der);
    EXPECT_EQ(critical, 1);
    EXPECT_EQ(zrpkiex_ku_ext_get_key_usage(kVersion, ext, &usage), 0);
    EXPECT_EQ(usage, c.reads);
    // The encoding is what `openssl asn1parse` reads as a BIT STRING.
    EXPECT_NE(cryptotest::readBack(
                  "openssl asn1parse -inform DER -in {}",
                  std::string(reinterpret_cast<const char*>(cryptotest::fromHex(c.der).data()),
                              cryptotest::fromHex(c.der).size()))
                  .find("BIT STRING"),
              std::string::npos);
  }
  // A refused mask leaves the value.
  EXPECT_EQ(zrpkiex_ku_ext_set_key_usage(kVersion, ext, 0x100), -1);
  EXPECT_EQ(newestMessage(), "invalid key usage flag");
  EXPECT_EQ(extValue(ext), "03020780");
  EXPECT_EQ(zrpkiex_ku_ext_get_key_usage(kVersion, nullptr, &usage), -1);
  EXPECT_EQ(newestMessage(), "null Zrpki_Extension parameter");
  zrpkiex_ext_release(kVersion, ext);
}

// An OpenSSL key usage extension with the BIT STRING of `der` (hex).
X509_EXTENSION* keyUsageOf(const std::string& der) {
  const auto bytes = cryptotest::fromHex(der);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, bytes.data(), static_cast<int>(bytes.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_key_usage, 0, value);
  ASN1_OCTET_STRING_free(value);
  return ext;
}

TEST(Extension, FromOpensslExtensions) {
  cryptotest::CryptoModule module;
  X509_EXTENSION* in = keyUsageOf("03020186");
  Zrpki_Extension* ext = nullptr;
  ASSERT_EQ(zrpki_ext_from_x509_ext(kVersion, in, &ext), 0);
  int usage = 0;
  EXPECT_EQ(zrpkiex_ku_ext_get_key_usage(kVersion, ext, &usage), 0);
  EXPECT_EQ(usage, 0x86);
  int critical = 0;
  EXPECT_EQ(extValue(ext, &critical), "03020186");
  EXPECT_EQ(critical, 1);  // key usage stays critical
  zrpkiex_ext_release(kVersion, ext);
  X509_EXTENSION_free(in);
  // Set, but none of the nine named bits (bit 9).
  in = keyUsageOf("0303060040");
  ASSERT_EQ(zrpki_ext_from_x509_ext(kVersion, in, &ext), 0);
  EXPECT_EQ(zrpkiex_ku_ext_get_key_usage(kVersion, ext, &usage), -1);
  EXPECT_EQ(newestMessage(), "retrieving key usage");
  zrpkiex_ext_release(kVersion, ext);
  X509_EXTENSION_free(in);
  // Not a BIT STRING.
  in = keyUsageOf("0400");
  ext = reinterpret_cast<Zrpki_Extension*>(1);
  EXPECT_EQ(zrpki_ext_from_x509_ext(kVersion, in, &ext), -1);
  EXPECT_EQ(ext, nullptr);
  EXPECT_EQ(newestMessage(), "converting X509 extension");
  X509_EXTENSION_free(in);
  EXPECT_EQ(zrpki_ext_from_x509_ext(kVersion, nullptr, &ext), -1);
  EXPECT_EQ(newestMessage(), "null X509_EXTENSION pointer");
}

TEST(Extension, FromCertificates) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  const std::string der = openssl.certificate(
      "req -x509 -new -key {} -keyform DER -subj /CN=ku -days 1 "
      "-addext keyUsage=critical,digitalSignature,keyCertSign,cRLSign");
  Zrpki_Cert* cert = certtest::certOf(der);
  for (const char* oid : {"2.5.29.15", "keyUsage", "X509v3 Key Usage"}) {
    SCOPED_TRACE(oid);
    Zrpki_Extension* ext = nullptr;
    ASSERT_EQ(zrpkiex_cert_get_extension(kVersion, cert, oid, &ext), 0);
    int usage = 0;
    EXPECT_EQ(zrpkiex_ku_ext_get_key_usage(kVersion, ext, &usage), 0);
    EXPECT_EQ(usage, 0x86);
    zrpkiex_ext_release(kVersion, ext);
  }
  for (const Refused& r : {Refused{"2.5.29.17", "extension not found"},
                           Refused{"2.5.29.19", "oid not yet supported"},  // basic constraints
                           Refused{"nonsense", "unknown oid"}}) {
    Zrpki_Extension* ext = reinterpret_cast<Zrpki_Extension*>(1);
    EXPECT_EQ(zrpkiex_cert_get_extension(kVersion, cert, r.oid, &ext), -1) << r.oid;
    EXPECT_EQ(newestMessage(), r.message);
  }
  Zrpki_Extension* ext = nullptr;
  EXPECT_EQ(zrpkiex_cert_get_extension(kVersion, cert, nullptr, &ext), -1);
  EXPECT_EQ(newestMessage(), "NULL Cert or oid");
  zrpkiex_cert_release(kVersion, cert);
}

// The URIs of a CRL distribution points object, as "uri/length" or
// "-/0" for an entry that is no URI.
std::vector<std::string> crldpEntries(Zrpki_Extension* ext) {
  int count = -1;
  EXPECT_EQ(zrpkiex_crldp_ext_get_num(kVersion, ext, &count), 0);
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) {
    char* uri = nullptr;
    const int length = zrpkiex_crldp_ext_get_uri(kVersion, ext, i, &uri);
    entries.push_back((length > 0 || uri != nullptr ? takeText(uri) : std::string("-")) + "/" +
                      std::to_string(length));
  }
  return entries;
}

TEST(Extension, CrlDistributionPoints) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  Zrpki_Extension* ext = createExt("2.5.29.31");
  EXPECT_EQ(crldpEntries(ext), std::vector<std::string>{});
  char* uri = nullptr;
  EXPECT_EQ(zrpkiex_crldp_ext_get_uri(kVersion, ext, 0, &uri), -1);
  EXPECT_EQ(newestMessage(), "bad Zrpki_Extension");
  ASSERT_EQ(zrpkiex_crldp_ext_add_uri(kVersion, ext, "http://a.example/1.crl"), 0);
  EXPECT_EQ(crldpEntries(ext), std::vector<std::string>{"http://a.example/1.crl/22"});
  ASSERT_EQ(zrpkiex_crldp_ext_add_uri(kVersion, ext, "ldap://b.example/2"), 0);
  EXPECT_EQ(crldpEntries(ext),
            (std::vector<std::string>{"http://a.example/1.crl/22", "ldap://b.example/2/18"}));
  EXPECT_EQ(zrpkiex_crldp_ext_get_uri(kVersion, ext, 2, &uri), -1);
  EXPECT_EQ(newestMessage(), "index parameter out of range");
  // Two points of one URI each, as openssl writes them for the same list.
  const std::string der = openssl.certificate(
      "req -x509 -new -key {} -keyform DER -subj /CN=dp -days 1 -addext "
      "crlDistributionPoints=URI:http://a.example/1.crl,URI:ldap://b.example/2");
  Zrpki_Cert* cert = certtest::certOf(der);
  Zrpki_Extension* read = nullptr;
  ASSERT_EQ(zrpkiex_cert_get_extension(kVersion, cert, "crlDistributionPoints", &read), 0);
  EXPECT_EQ(extValue(ext), extValue(read));
  int critical = 5;
  EXPECT_EQ(zrpkiex_ext_get_critical(kVersion, ext, &critical), 0);
  EXPECT_EQ(critical, 0);
  ASSERT_EQ(zrpkiex_ext_set_critical(kVersion, ext, 1), 0);
  extValue(ext, &critical);
  EXPECT_EQ(critical, 1);
  // An empty URI is taken.
  ASSERT_EQ(zrpkiex_crldp_ext_add_uri(kVersion, ext, ""), 0);
  EXPECT_EQ(crldpEntries(ext).back(), "/0");
  zrpkiex_ext_release(kVersion, read);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_ext_release(kVersion, ext);

  // A DNS name is an entry but no URI; such a point converts back.
  cert = certtest::certOf(
      openssl.certificate("req -x509 -new -key {} -keyform DER -subj /CN=dp -days 1 -addext "
                          "crlDistributionPoints=DNS:crl.example,URI:http://c.example/"));
  ASSERT_EQ(zrpkiex_cert_get_extension(kVersion, cert, "2.5.29.31", &read), 0);
  EXPECT_EQ(crldpEntries(read), (std::vector<std::string>{"-/0", "http://c.example//17"}));
  ASSERT_EQ(zrpkiex_crldp_ext_add_uri(kVersion, read, "http://d.example/"), 0);
  EXPECT_EQ(crldpEntries(read).size(), 3u);
  zrpkiex_ext_release(kVersion, read);
  zrpkiex_cert_release(kVersion, cert);

  // A full name with reasons: the reasons are an entry that is read but
  // does not convert back, so an addition fails and changes nothing.
  const std::string config = openssl.dir().file("crldp.cnf");
  jxtest::writeFile(config,
                    "[req]\ndistinguished_name = dn\n[dn]\n[points]\n"
                    "fullname = URI:http://r.example/\nreasons = keyCompromise\n");
  cert = certtest::certOf(openssl.certificate("req -x509 -new -key {} -keyform DER -config " +
                                              config + " -subj /CN=dp -days 1 -addext " +
                                              "crlDistributionPoints=points"));
  ASSERT_EQ(zrpkiex_cert_get_extension(kVersion, cert, "2.5.29.31", &read), 0);
  EXPECT_EQ(crldpEntries(read), (std::vector<std::string>{"http://r.example//17", "-/0"}));
  const std::string before = extValue(read);
  EXPECT_EQ(zrpkiex_crldp_ext_add_uri(kVersion, read, "http://e.example/"), -1);
  EXPECT_EQ(newestMessage(), "converting crldp into openssl internal structure");
  EXPECT_EQ(extValue(read), before);
  zrpkiex_ext_release(kVersion, read);
  zrpkiex_cert_release(kVersion, cert);

  // Another kind is refused.
  Zrpki_Extension* ku = createExt("2.5.29.15");
  int count = 0;
  EXPECT_EQ(zrpkiex_crldp_ext_get_num(kVersion, ku, &count), -1);
  EXPECT_EQ(newestMessage(), "Zrpki_Extension is not a crlDistributionPoints");
  EXPECT_EQ(zrpkiex_crldp_ext_add_uri(kVersion, ku, nullptr), -1);
  EXPECT_EQ(newestMessage(), "bad Zrpki_Extension/uri parameters");
  zrpkiex_ext_release(kVersion, ku);
}

TEST(ExtArray, AddItemsAndRelease) {
  cryptotest::CryptoModule module;
  Zrpki_ExtArray* array = nullptr;
  ASSERT_EQ(zrpkiex_create_extarray(kVersion, &array), 0);
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  ASSERT_EQ(zrpki_extarray_to_x509_exts(kVersion, array, &exts), 0);
  EXPECT_EQ(sk_X509_EXTENSION_num(exts), 0);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  Zrpki_Extension* first = createExt("2.5.29.15");
  Zrpki_Extension* second = createExt("2.5.29.15");
  ASSERT_EQ(zrpkiex_ku_ext_set_key_usage(kVersion, first, 0x80), 0);
  ASSERT_EQ(zrpkiex_ku_ext_set_key_usage(kVersion, second, 0x04), 0);
  EXPECT_EQ(zrpkiex_extarray_add(kVersion, array, first), 1);
  EXPECT_EQ(zrpkiex_extarray_add(kVersion, array, second), 2);
  EXPECT_EQ(zrpkiex_extarray_add(kVersion, array, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL extension");
  // The array's references keep the elements alive.
  zrpkiex_ext_release(kVersion, first);
  zrpkiex_ext_release(kVersion, second);
  EXPECT_EQ(zrpkiex_extarray_count(kVersion, array), 2);
  for (int index : {-1, 2}) {
    Zrpki_Extension* none = nullptr;
    EXPECT_EQ(zrpkiex_extarray_item(kVersion, array, index, &none), -1);
    EXPECT_EQ(newestMessage(), "invalid index");
  }
  std::vector<std::string> values;
  for (int i = 0; i < 2; ++i) {
    Zrpki_Extension* item = nullptr;
    ASSERT_EQ(zrpkiex_extarray_item(kVersion, array, i, &item), 0);
    values.push_back(extValue(item));
    zrpkiex_ext_release(kVersion, item);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"03020780", "03020204"}));
  ASSERT_EQ(zrpki_extarray_to_x509_exts(kVersion, array, &exts), 0);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts, 1))),
            NID_key_usage);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  zrpkiex_extarray_addref(kVersion, array);
  zrpkiex_extarray_release(kVersion, array);
  zrpkiex_extarray_release(kVersion, array);
  zrpkiex_extarray_release(kVersion, nullptr);
}

// A text given to an alternative-names addition and the message of its
// refusal ("" when it is taken).
struct NameCase {
  int (*add)(int, Zrpki_Extension*, const char*);
  const char* text;
  const char* message;
};

TEST(Extension, AltnameChecks) {
  cryptotest::CryptoModule module;
  const auto ip = zrpkiex_altname_ext_add_ip;
  const auto dns = zrpkiex_altname_ext_add_dns;
  const auto email = zrpkiex_altname_ext_add_email;
  const auto uri = zrpkiex_altname_ext_add_uri;
  const NameCase cases[] = {
      {ip, "256.1.1.1", "invalid IP address"},
      {ip, "1.2.3", "invalid IP address"},
      {ip, "-1.2.3.4", "invalid IP address"},
      {ip, "1.2.3.4.5", ""},
      {ip, " 1. 2.3.4", ""},
      {dns, "a-1.b2", ""},
      {dns, "a-1.b2.", ""},
      {dns, "1a.b", "dNSName is not rfc1034 compliant"},
      {dns, "a..b", "dNSName is not rfc1034 compliant"},
      {dns, ".b", "dNSName is not rfc1034 compliant"},
      {dns, "a_b", "dNSName is not rfc1034 compliant"},
      {dns, "", "dNSName is not rfc1034 compliant"},
      {email, "x.y@h.example", ""},
      {email, "@h.example", ""},
      {email, "h.example", "email address is not rfc822 compliant"},
      {email, "x@", "email address is not rfc822 compliant"},
      {email, "x@1h.example", "email address is not rfc822 compliant"},
      {uri, "", "blank URI not permitted"},
      {uri, "anything at all", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.text);
    Zrpki_Extension* ext = createExt("2.5.29.17");
    const std::string before = extValue(ext);
    const bool taken = *c.message == '\0';
    EXPECT_EQ(c.add(kVersion, ext, c.text), taken ? 0 : -1);
    if (!taken) {
      EXPECT_EQ(newestMessage(), c.message);
      EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrParameter);
      EXPECT_EQ(extValue(ext), before);
    }
    EXPECT_EQ(c.add(kVersion, ext, nullptr), -1);
    EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrParameter);
    EXPECT_EQ(c.add(kVersion, nullptr, "a.example"), -1);
    zrpkiex_ext_release(kVersion, ext);
  }
  char* ip4 = nullptr;
  Zrpki_Extension* ext = createExt("2.5.29.18");
  ASSERT_EQ(ip(kVersion, ext, "1.2.3.4.5"), 0);
  EXPECT_EQ(zrpkiex_altname_ext_get_ip(kVersion, ext, &ip4), 7);
  EXPECT_EQ(takeText(ip4), "1.2.3.4");
  zrpkiex_ext_release(kVersion, ext);
}

TEST(Extension, AltnameValues) {
  cryptotest::CryptoModule module;
  for (const char* oid : {"2.5.29.17", "2.5.29.18"}) {
    Zrpki_Extension* ext = createExt(oid);
    char* text = nullptr;
    EXPECT_EQ(zrpkiex_ext_get_oid(kVersion, ext, &text), 10);
    EXPECT_EQ(takeText(text), oid);
    EXPECT_EQ(ext->ops->get_nid(kVersion, ext),
              oid[8] == '7' ? NID_subject_alt_name : NID_issuer_alt_name);
    int critical = 5;
    EXPECT_EQ(extValue(ext, &critical), "3000");  // an empty GeneralNames
    EXPECT_EQ(critical, 0);
    zrpkiex_ext_release(kVersion, ext);
  }
  Zrpki_Extension* ext = nullptr;
  ASSERT_EQ(zrpkiex_create_altname_ext(kVersion, NID_crl_distribution_points, &ext), 0);
  EXPECT_EQ(ext->ops->get_nid(kVersion, ext), NID_crl_distribution_points);
  zrpkiex_ext_release(kVersion, ext);

  ext = createExt("2.5.29.17");
  char* text = nullptr;
  EXPECT_EQ(zrpkiex_altname_ext_get_ip(kVersion, ext, &text), -1);
  EXPECT_EQ(newestMessage(), "no subject alternative name extension");
  ASSERT_EQ(zrpkiex_altname_ext_add_email(kVersion, ext, "a@x.example"), 0);
  EXPECT_EQ(zrpkiex_altname_ext_get_ip(kVersion, ext, &text), -1);
  EXPECT_EQ(newestMessage(), "no ip address");
  EXPECT_EQ(zrpkiex_altname_ext_get_dns(kVersion, ext, &text), -1);
  EXPECT_EQ(newestMessage(), "no subject alternative name");
  ASSERT_EQ(zrpkiex_altname_ext_add_email(kVersion, ext, "b@y.example"), 0);
  ASSERT_EQ(zrpkiex_altname_ext_add_ip(kVersion, ext, "10.0.0.1"), 0);
  ASSERT_EQ(zrpkiex_altname_ext_add_dns(kVersion, ext, "h.example"), 0);
  ASSERT_EQ(zrpkiex_altname_ext_add_uri(kVersion, ext, "http://u/"), 0);
  // [1] a@x.example, [1] b@y.example, [7] 0A000001, [2] h.example, [6] http://u/
  EXPECT_EQ(extValue(ext),
            "3036810b6140782e6578616d706c65810b6240792e6578616d706c658704"
            "0a0000018209682e6578616d706c658609687474703a2f2f752f");
  EXPECT_EQ(zrpkiex_altname_ext_get_email(kVersion, ext, &text), 11);
  EXPECT_EQ(takeText(text), "a@x.example");
  EXPECT_EQ(zrpkiex_altname_ext_get_ip(kVersion, ext, &text), 8);
  EXPECT_EQ(takeText(text), "10.0.0.1");
  EXPECT_EQ(zrpkiex_altname_ext_get_dns(kVersion, ext, &text), 9);
  EXPECT_EQ(takeText(text), "h.example");
  EXPECT_EQ(zrpkiex_altname_ext_get_uri(kVersion, ext, &text), 9);
  EXPECT_EQ(takeText(text), "http://u/");
  EXPECT_EQ(zrpkiex_altname_ext_get_uri(kVersion, ext, nullptr), -1);
  EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrParameter);
  EXPECT_EQ(zrpkiex_altname_ext_get_uri(kVersion, nullptr, &text), -1);
  EXPECT_EQ(newestMessage(), "retrieving interface instance");
  // Another kind is refused.
  Zrpki_Extension* ku = createExt("2.5.29.15");
  EXPECT_EQ(zrpkiex_altname_ext_get_dns(kVersion, ku, &text), -1);
  EXPECT_EQ(zrpkiex_altname_ext_add_dns(kVersion, ku, "a.example"), -1);
  EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrParameter);
  zrpkiex_ext_release(kVersion, ku);
  zrpkiex_ext_release(kVersion, ext);
}

TEST(Extension, AltnameFromCertificates) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  const std::string der = openssl.certificate(
      "req -x509 -new -key {} -keyform DER -subj /CN=an -days 1 -addext "
      "subjectAltName=DNS:a.example,IP:192.168.7.9,email:m@a.example,URI:http://a.example/,"
      "DNS:b.example,IP:10.0.0.2");
  Zrpki_Cert* cert = certtest::certOf(der);
  Zrpki_Extension* ext = nullptr;
  ASSERT_EQ(zrpkiex_cert_get_extension(kVersion, cert, "subjectAltName", &ext), 0);
  struct Read {
    int (*get)(int, Zrpki_Extension*, char**);
    const char* text;
  };
  for (const Read& r : {Read{zrpkiex_altname_ext_get_dns, "a.example"},
                        Read{zrpkiex_altname_ext_get_ip, "192.168.7.9"},
                        Read{zrpkiex_altname_ext_get_email, "m@a.example"},
                        Read{zrpkiex_altname_ext_get_uri, "http://a.example/"}}) {
    char* text = nullptr;
    EXPECT_EQ(r.get(kVersion, ext, &text), static_cast<int>(strlen(r.text)));
    EXPECT_EQ(takeText(text), r.text);
  }
  // The value goes out as it came in, and an addition extends it.
  const std::string value = extValue(ext);
  EXPECT_EQ(value.substr(0, 4), "3042");
  ASSERT_EQ(zrpkiex_altname_ext_add_dns(kVersion, ext, "c.example"), 0);
  EXPECT_EQ(extValue(ext), "304d" + value.substr(4) + "8209632e6578616d706c65");
  zrpkiex_ext_release(kVersion, ext);
  zrpkiex_cert_release(kVersion, cert);

  // An IPv6 address first: only IPv4 is read.
  cert = certtest::certOf(
      openssl.certificate("req -x509 -new -key {} -keyform DER -subj /CN=an -days 1 -addext "
                          "issuerAltName=IP:::1,IP:10.0.0.3"));
  ASSERT_EQ(zrpkiex_cert_get_extension(kVersion, cert, "2.5.29.18", &ext), 0);
  char* text = nullptr;
  EXPECT_EQ(zrpkiex_altname_ext_get_ip(kVersion, ext, &text), -1);
  EXPECT_EQ(newestMessage(), "bad ip address");
  EXPECT_EQ(text, nullptr);
  zrpkiex_ext_release(kVersion, ext);
  zrpkiex_cert_release(kVersion, cert);
}

TEST(Extension, AuthorityInformationAccess) {
  cryptotest::CryptoModule module;
  certtest::Openssl openssl;
  Zrpki_Extension* ext = createExt("1.3.6.1.5.5.7.1.1");
  char* text = nullptr;
  EXPECT_EQ(zrpkiex_ext_get_oid(kVersion, ext, &text), 18);
  EXPECT_EQ(takeText(text), "1.3.6.1.5.5.7.1.1");
  EXPECT_EQ(ext->ops->get_nid(kVersion, ext), NID_info_access);
  int critical = 5;
  EXPECT_EQ(extValue(ext, &critical), "3000");
  EXPECT_EQ(critical, 0);
  EXPECT_EQ(zrpkiex_ext_set_critical(kVersion, ext, 1), 0);
  EXPECT_EQ(zrpkiex_ext_get_critical(kVersion, ext, &critical), 0);
  EXPECT_EQ(critical, 0);
  EXPECT_EQ(zrpkiex_aia_ext_get_ocsp_uri(kVersion, ext, &text), -1);
  EXPECT_EQ(newestMessage(), "no authority information access extension");
  ASSERT_EQ(zrpkiex_aia_ext_add_ocsp_uri(kVersion, ext, "http://ocsp.example/"), 0);
  ASSERT_EQ(zrpkiex_aia_ext_add_ca_uri(kVersion, ext, "http://ca.example/ca.crt"), 0);
  ASSERT_EQ(zrpkiex_aia_ext_add_ocsp_uri(kVersion, ext, "http://ocsp2.example/"), 0);
  EXPECT_EQ(zrpkiex_aia_ext_get_ca_email(kVersion, ext, &text), -1);
  EXPECT_EQ(newestMessage(), "no access description of the specified type");
  EXPECT_EQ(zrpkiex_aia_ext_get_ocsp_uri(kVersion, ext, &text), 20);
  EXPECT_EQ(takeText(text), "http://ocsp.example/");
  EXPECT_EQ(zrpkiex_aia_ext_get_ca_uri(kVersion, ext, &text), 24);
  EXPECT_EQ(takeText(text), "http://ca.example/ca.crt");
  // The same value openssl writes for the same list.
  Zrpki_Cert* cert = certtest::certOf(openssl.certificate(
      "req -x509 -new -key {} -keyform DER -subj /CN=aia -days 1 -addext " +
      certtest::quoted("authorityInfoAccess=OCSP;URI:http://ocsp.example/,"
                       "caIssuers;URI:http://ca.example/ca.crt,OCSP;URI:http://ocsp2.example/")));
  Zrpki_Extension* read = nullptr;
  ASSERT_EQ(zrpkiex_cert_get_extension(kVersion, cert, "authorityInfoAccess", &read), 0);
  EXPECT_EQ(extValue(ext), extValue(read));
  EXPECT_EQ(zrpkiex_aia_ext_get_ocsp_uri(kVersion, read, &text), 20);
  EXPECT_EQ(takeText(text), "http://ocsp.example/");
  zrpkiex_ext_release(kVersion, read);
  zrpkiex_cert_release(kVersion, cert);

  // Directory names read back as the same RFC 2253 text; e-mail addresses.
  ASSERT_EQ(zrpkiex_aia_ext_add_ca_dirname(kVersion, ext, "CN=Issuer One,O=Org,C=AT"), 0);
  EXPECT_EQ(zrpkiex_aia_ext_get_ca_dirname(kVersion, ext, &text), 24);
  EXPECT_EQ(takeText(text), "CN=Issuer One,O=Org,C=AT");
  ASSERT_EQ(zrpkiex_aia_ext_add_ca_email(kVersion, ext, "ca@h.example"), 0);
  EXPECT_EQ(zrpkiex_aia_ext_get_ca_email(kVersion, ext, &text), 12);
  EXPECT_EQ(takeText(text), "ca@h.example");
  // Refusals leave the list as it was.
  const std::string before = extValue(ext);
  struct AddCase {
    int (*add)(int, Zrpki_Extension*, const char*);
    const char* text;
    const char* message;
  };
  for (const AddCase& c : {AddCase{zrpkiex_aia_ext_add_ocsp_uri, "", "blank URI not permitted"},
                           AddCase{zrpkiex_aia_ext_add_ca_uri, "", "blank URI not permitted"},
                           AddCase{zrpkiex_aia_ext_add_ca_dirname, "", "blank DN not permitted"},
                           AddCase{zrpkiex_aia_ext_add_ca_email, "", "blank email not permitted"},
                           AddCase{zrpkiex_aia_ext_add_ca_email, "ca@1h.example",
                                   "email address is not rfc822 compliant"},
                           AddCase{zrpkiex_aia_ext_add_ca_email, nullptr, "invalid parameter"}}) {
    EXPECT_EQ(c.add(kVersion, ext, c.text), -1);
    EXPECT_EQ(newestMessage(), c.message);
    EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrParameter);
    EXPECT_EQ(c.add(kVersion, nullptr, "x@a.example"), -1);
    EXPECT_EQ(newestMessage(), "retrieving interface instance");
  }
  EXPECT_EQ(extValue(ext), before);
  EXPECT_EQ(zrpkiex_aia_ext_get_ca_uri(kVersion, nullptr, &text), -1);
  EXPECT_EQ(newestMessage(), "null Zrpki_Extension");
  Zrpki_Extension* ku = createExt("2.5.29.15");
  EXPECT_EQ(zrpkiex_aia_ext_get_ca_uri(kVersion, ku, &text), -1);
  EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kErrParameter);
  zrpkiex_ext_release(kVersion, ku);
  zrpkiex_ext_release(kVersion, ext);
}

}  // namespace
