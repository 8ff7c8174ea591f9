// Certificate templates and certificate creation, checked with the openssl
// command (text, dates, verification) and OpenSSL's own parsers.
#include "pki/cert/certinfo.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "pki/base/error_stack.h"
#include "pki/cert/cert_test_util.h"
#include "pki/cert/extension.h"

namespace {

using certtest::kVersion;
using certtest::newestMessage;
using cryptotest::runCommand;

constexpr int kSha1 = 1;
constexpr int kSha256 = 4;

// The messages of the calling thread's error stack, oldest first.
std::vector<std::string> messages() {
  std::vector<std::string> texts;
  for (const std::string& entry : zrpkitest::errorEntries()) {
    texts.push_back(entry.substr(entry.rfind('|') + 1));
  }
  return texts;
}

// A library key pair of a key openssl made, and its public half.
struct KeyPair {
  explicit KeyPair(const std::string& kind) {
    EVP_PKEY* pkey = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer(kind));
    EVP_PKEY* half = cryptotest::publicHalfOf(pkey);
    privateKey = cryptotest::libraryKeyOf(pkey);
    publicKey = cryptotest::libraryKeyOf(half);
    EVP_PKEY_free(half);
    EVP_PKEY_free(pkey);
  }
  ~KeyPair() {
    zrpkiex_key_release(kVersion, publicKey);
    zrpkiex_key_release(kVersion, privateKey);
  }
  Zrpki_Key* privateKey = nullptr;
  Zrpki_Key* publicKey = nullptr;
};

// A version-3 template in the service manager's order: serial, subject,
// public key, validity, a DNS alternative name, and `extra` extensions.
Zrpki_CertInfo* serviceTemplate(const char* serial, const char* subject, Zrpki_Key* key, int days,
                                std::vector<Zrpki_Extension*> extra = {}) {
  Zrpki_CertInfo* info = nullptr;
  EXPECT_EQ(zrpkiex_create_certinfo(kVersion, 2, &info), 0);
  EXPECT_EQ(zrpkiex_certinfo_set_serial(kVersion, info, serial), 0);
  EXPECT_EQ(zrpkiex_certinfo_set_subject(kVersion, info, subject), 0);
  EXPECT_EQ(zrpkiex_certinfo_set_pubkey(kVersion, info, key), 0);
  EXPECT_EQ(zrpkiex_certinfo_set_validity(kVersion, info, days), 0);
  Zrpki_Extension* names = certtest::createExt("2.5.29.17");
  EXPECT_EQ(zrpkiex_altname_ext_add_dns(kVersion, names, "host.example"), 0);
  extra.insert(extra.begin(), names);
  for (Zrpki_Extension* ext : extra) {
    EXPECT_EQ(zrpkiex_certinfo_add_extension(kVersion, info, ext), 0);
    zrpkiex_ext_release(kVersion, ext);
  }
  return info;
}

// A signed certificate from `info`: its DER, or "" with the entries left.
std::string createDer(Zrpki_CertInfo* info, Zrpki_Cert* issuer, int digest, Zrpki_Key* signer,
                      int selfSigned) {
  zrpkiex_error_clear(kVersion);
  Zrpki_Cert* cert = reinterpret_cast<Zrpki_Cert*>(1);
  if (zrpkiex_create_crt_frm_crtinf(kVersion, info, issuer, digest, signer, selfSigned, &cert) !=
      0) {
    return "";
  }
  EXPECT_TRUE(zrpkitest::errorEntries().empty());
  unsigned char* der = nullptr;
  const int length = zrpkiex_cert_to_der_buf(kVersion, cert, &der);
  zrpkiex_cert_release(kVersion, cert);
  return cryptotest::takeBuffer(der, length);
}

// A certificate's DER written as PEM by openssl (the library's PEM writer
// lives elsewhere).
std::string pemFile(const jxtest::TempDir& dir, const std::string& name, const std::string& der) {
  const std::string derPath = dir.file(name + ".der");
  const std::string pemPath = dir.file(name + ".pem");
  jxtest::writeFile(derPath, der);
  runCommand("openssl x509 -inform DER -in " + derPath + " -outform PEM -out " + pemPath);
  return pemPath;
}

// The NIDs of a certificate's extensions in their order.
std::vector<int> extensionNids(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  std::vector<int> nids;
  for (int i = 0; x509 != nullptr && i < X509_get_ext_count(x509); ++i) {
    nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x509, i))));
  }
  X509_free(x509);
  return nids;
}

// Seconds since 1970 of an ASN.1 time (64-bit).
int64_t secondsOf(const ASN1_TIME* time) {
  tm broken{};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &broken), 1);
  return static_cast<int64_t>(timegm(&broken));
}

TEST(CertInfo, ServiceManagerSequenceSelfSigned) {
  cryptotest::CryptoModule module;
  KeyPair keys("rsa4096");
  jxtest::TempDir dir;
  Zrpki_CertInfo* info =
      serviceTemplate("5A3C", "CN=jx7 host,OU=Agents,O=Example", keys.publicKey, 365);
  for (int digest : {kSha1, kSha256}) {
    SCOPED_TRACE(digest);
    const std::string der = createDer(info, nullptr, digest, keys.privateKey, 1);
    ASSERT_FALSE(der.empty()) << newestMessage();
    const std::string pem = pemFile(dir, "self" + std::to_string(digest), der);
    const std::string text = runCommand("openssl x509 -in " + pem + " -noout -text");
    EXPECT_NE(text.find(digest == kSha1 ? "sha1WithRSAEncryption" : "sha256WithRSAEncryption"),
              std::string::npos);
    EXPECT_NE(text.find("Public-Key: (4096 bit)"), std::string::npos);
    EXPECT_NE(text.find("DNS:host.example"), std::string::npos);
    EXPECT_EQ(runCommand("openssl verify -CAfile " + pem + " " + pem + " 2>&1"), pem + ": OK\n");
    EXPECT_EQ(
        runCommand("openssl x509 -in " + pem + " -noout -serial -subject -issuer -nameopt RFC2253"),
        "serial=5A3C\nsubject=CN=jx7 host,OU=Agents,O=Example\n"
        "issuer=CN=jx7 host,OU=Agents,O=Example\n");
    // The caller's extension, then the subject key identifier; no authority
    // key identifier.
    EXPECT_EQ(extensionNids(der),
              (std::vector<int>{NID_subject_alt_name, NID_subject_key_identifier}));
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(x509, nullptr);
    EXPECT_EQ(X509_get_version(x509), 2);
    EXPECT_EQ(secondsOf(X509_get0_notAfter(x509)) - secondsOf(X509_get0_notBefore(x509)),
              365 * 86400);
    X509_free(x509);
  }
  // The template still holds the caller's one extension.
  EXPECT_EQ(OPENSSL_sk_num(info->extensions), 1);
  zrpkiex_certinfo_release(kVersion, info);
}

TEST(CertInfo, LeafUnderIssuer) {
  cryptotest::CryptoModule module;
  KeyPair rootKeys("rsa2048");
  KeyPair leafKeys("dsa1024");
  jxtest::TempDir dir;
  Zrpki_Extension* usage = certtest::createExt("2.5.29.15");
  ASSERT_EQ(zrpkiex_ku_ext_set_key_usage(kVersion, usage, 0x06), 0);  // keyCertSign, cRLSign
  Zrpki_CertInfo* rootInfo =
      serviceTemplate("01", "CN=Root,O=Example", rootKeys.publicKey, 30, {usage});
  const std::string rootDer = createDer(rootInfo, nullptr, kSha256, rootKeys.privateKey, 1);
  ASSERT_FALSE(rootDer.empty()) << newestMessage();
  zrpkiex_certinfo_release(kVersion, rootInfo);
  Zrpki_Cert* root = certtest::certOf(rootDer);

  Zrpki_CertInfo* leafInfo = serviceTemplate("0A0B", "CN=Leaf,O=Example", leafKeys.publicKey, 10);
  const std::string leafDer = createDer(leafInfo, root, kSha256, rootKeys.privateKey, 0);
  ASSERT_FALSE(leafDer.empty()) << newestMessage();
  EXPECT_EQ(extensionNids(leafDer),
            (std::vector<int>{NID_subject_alt_name, NID_authority_key_identifier,
                              NID_subject_key_identifier}));
  const std::string rootPem = pemFile(dir, "root", rootDer);
  const std::string leafPem = pemFile(dir, "leaf", leafDer);
  EXPECT_EQ(runCommand("openssl verify -CAfile " + rootPem + " " + leafPem + " 2>&1"),
            leafPem + ": OK\n");
  EXPECT_EQ(runCommand("openssl x509 -in " + leafPem + " -noout -issuer -nameopt RFC2253"),
            "issuer=CN=Root,O=Example\n");
  // The authority key identifier: the root's key identifier, its issuer
  // name and serial number.
  const auto* cursor = reinterpret_cast<const unsigned char*>(leafDer.data());
  X509* leaf = d2i_X509(nullptr, &cursor, static_cast<long>(leafDer.size()));
  cursor = reinterpret_cast<const unsigned char*>(rootDer.data());
  X509* rootX509 = d2i_X509(nullptr, &cursor, static_cast<long>(rootDer.size()));
  ASSERT_NE(leaf, nullptr);
  ASSERT_NE(rootX509, nullptr);
  EXPECT_EQ(
      ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(leaf), X509_get0_subject_key_id(rootX509)),
      0);
  EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_authority_serial(leaf), X509_get0_serialNumber(rootX509)),
            0);
  const GENERAL_NAMES* names = X509_get0_authority_issuer(leaf);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  EXPECT_EQ(X509_NAME_cmp(sk_GENERAL_NAME_value(names, 0)->d.directoryName,
                          X509_get_issuer_name(rootX509)),
            0);
  X509_free(rootX509);
  X509_free(leaf);

  // With the self-signed flag an issuer given as well is ignored.
  const std::string self = createDer(leafInfo, root, kSha256, leafKeys.privateKey, 1);
  ASSERT_FALSE(self.empty()) << newestMessage();
  EXPECT_EQ(extensionNids(self),
            (std::vector<int>{NID_subject_alt_name, NID_subject_key_identifier}));
  jxtest::writeFile(dir.file("s.der"), self);
  EXPECT_EQ(runCommand("openssl x509 -inform DER -in " + dir.file("s.der") +
                       " -noout -issuer -nameopt RFC2253"),
            "issuer=CN=Leaf,O=Example\n");
  zrpkiex_certinfo_release(kVersion, leafInfo);
  zrpkiex_cert_release(kVersion, root);
}

// A template filled as the edge cases start from: version 3 (2), serial 01,
// subject CN=t, the public key, one day.
Zrpki_CertInfo* filledTemplate(Zrpki_Key* key, int certVersion = 2) {
  Zrpki_CertInfo* info = nullptr;
  EXPECT_EQ(zrpkiex_create_certinfo(kVersion, certVersion, &info), 0);
  zrpkiex_certinfo_set_serial(kVersion, info, "01");
  zrpkiex_certinfo_set_subject(kVersion, info, "CN=t");
  if (key != nullptr) zrpkiex_certinfo_set_pubkey(kVersion, info, key);
  zrpkiex_certinfo_set_validity(kVersion, info, 1);
  return info;
}

int addKeyUsage(Zrpki_CertInfo* info) {
  Zrpki_Extension* ext = certtest::createExt("2.5.29.15");
  zrpkiex_error_clear(kVersion);
  const int result = zrpkiex_certinfo_add_extension(kVersion, info, ext);
  zrpkiex_ext_release(kVersion, ext);
  return result;
}

TEST(CertInfo, CreationEdgeCases) {
  cryptotest::CryptoModule module;
  KeyPair own("rsa2048");
  KeyPair other("dsa1024");
  Zrpki_CertInfo* issuerInfo = filledTemplate(own.publicKey);
  ASSERT_EQ(zrpkiex_certinfo_set_subject(kVersion, issuerInfo, "CN=Issuer"), 0);
  Zrpki_Cert* issuer = certtest::certOf(createDer(issuerInfo, nullptr, kSha256, own.privateKey, 1));
  zrpkiex_certinfo_release(kVersion, issuerInfo);
  enum Key { kOwn, kOther, kNone };
  // The template (its version, its public key), the issuer, signer,
  // self-signed flag and digest, and the messages the creation leaves.
  struct Case {
    const char* what;
    int certVersion;
    Key subject;
    bool withIssuer;
    Key signer;
    int selfSigned;
    int digest;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"v2 self-signed",
       1,
       kOwn,
       false,
       kOwn,
       1,
       kSha256,
       {"Invalid certificate version", "Adding the Subject Key Id extension"}},
      {"v1 under an issuer",
       0,
       kOther,
       true,
       kOwn,
       0,
       kSha256,
       {"Invalid certificate version", "Adding the Authority Key Id extension"}},
      {"keys do not match",
       2,
       kOwn,
       false,
       kOther,
       1,
       kSha256,
       {"Creating self-signed certificate, keys do not match"}},
      {"neither self-signed nor an issuer", 2, kOwn, false, kOwn, 0, kSha256, {"NULL signer"}},
      {"no signing key", 2, kOwn, false, kNone, 1, kSha256, {"NULL argument"}},
      {"no public key",
       2,
       kNone,
       false,
       kOwn,
       1,
       kSha256,
       {"Getting the public key from the cert info object"}},
      {"digest type 7",
       2,
       kOwn,
       false,
       kOwn,
       1,
       7,
       {"invalid digest type: 7\n", "Getting digest information"}},
      {"issuer ignored when self-signed", 2, kOwn, true, kOwn, 1, kSha1, {}},
      {"under an issuer", 2, kOther, true, kOwn, 0, kSha1, {}},
  };
  const auto keyOf = [&](Key key, bool half) -> Zrpki_Key* {
    const KeyPair* pair = key == kOwn ? &own : key == kOther ? &other : nullptr;
    return pair == nullptr ? nullptr : half ? pair->publicKey : pair->privateKey;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zrpki_CertInfo* info = filledTemplate(keyOf(c.subject, true), c.certVersion);
    const std::string der = createDer(info, c.withIssuer ? issuer : nullptr, c.digest,
                                      keyOf(c.signer, false), c.selfSigned);
    EXPECT_EQ(der.empty(), !c.messages.empty());
    EXPECT_EQ(messages(), c.messages);
    if (!der.empty()) {
      EXPECT_EQ(certtest::certExtValue(der, NID_authority_key_identifier) == "(none)",
                c.selfSigned != 0);
      EXPECT_EQ(cryptotest::readBack("openssl x509 -inform DER -in {} -noout -issuer", der),
                c.selfSigned != 0 ? "issuer=CN = t\n" : "issuer=CN = Issuer\n");
    }
    zrpkiex_certinfo_release(kVersion, info);
  }
  // The digest lookup's entry carries its own code.
  Zrpki_CertInfo* info = filledTemplate(own.publicKey);
  EXPECT_EQ(createDer(info, nullptr, 7, own.privateKey, 1), "");
  ASSERT_EQ(zrpkitest::errorEntries().size(), 2u);
  EXPECT_EQ(zrpkitest::errorEntries()[0].substr(0, 8), "0x3000f|");
  // An extension added twice is there twice, in the template and the
  // certificate; two certificates from one template are independent.
  ASSERT_EQ(addKeyUsage(info), 0);
  ASSERT_EQ(addKeyUsage(info), 0);
  const std::string first = createDer(info, nullptr, kSha256, own.privateKey, 1);
  const std::string second = createDer(info, nullptr, kSha1, own.privateKey, 1);
  EXPECT_EQ(OPENSSL_sk_num(info->extensions), 2);
  EXPECT_EQ(extensionNids(first),
            (std::vector<int>{NID_key_usage, NID_key_usage, NID_subject_key_identifier}));
  EXPECT_EQ(extensionNids(second), extensionNids(first));
  EXPECT_NE(first, second);
  zrpkiex_certinfo_release(kVersion, info);
  // Version 1 and 2 templates refuse extensions.
  for (int certVersion : {0, 1}) {
    info = filledTemplate(own.publicKey, certVersion);
    EXPECT_EQ(addKeyUsage(info), -1);
    EXPECT_EQ(messages(), std::vector<std::string>{"Invalid certificate version"});
    EXPECT_EQ(info->extensions, nullptr);
    zrpkiex_certinfo_release(kVersion, info);
  }
  zrpkiex_cert_release(kVersion, issuer);
}

// A setter on a filled template and the messages it leaves (none when it
// succeeds).
struct SetterCase {
  const char* what;
  int (*run)(Zrpki_CertInfo* info);
  std::vector<std::string> messages;
};

int setSerialChecked(Zrpki_CertInfo* info, const char* text, long expected) {
  const int result = zrpkiex_certinfo_set_serial(kVersion, info, text);
  return ASN1_INTEGER_get(info->serial) == expected ? result : -2;
}

TEST(CertInfo, SetterEdgeCases) {
  cryptotest::CryptoModule module;
  KeyPair keys("rsa2048");
  const SetterCase cases[] = {
      {"serial -0A", [](Zrpki_CertInfo* i) { return setSerialChecked(i, "-0A", -10); }, {}},
      {"serial 1A2Bxyz",
       [](Zrpki_CertInfo* i) { return setSerialChecked(i, "1A2Bxyz", 0x1A2B); },
       {}},
      {"serial xyz keeps the old one",
       [](Zrpki_CertInfo* i) { return setSerialChecked(i, "xyz", 1); },
       {"Invalid serial number"}},
      {"empty serial",
       [](Zrpki_CertInfo* i) { return setSerialChecked(i, "", 1); },
       {"Empty or NULL serial number"}},
      {"null template",
       [](Zrpki_CertInfo*) { return zrpkiex_certinfo_set_serial(kVersion, nullptr, "01"); },
       {"NULL Zrpki_CertInfo"}},
      {"bad subject",
       [](Zrpki_CertInfo* i) { return zrpkiex_certinfo_set_subject(kVersion, i, "CN"); },
       {"ldapv3 DN missing '=' character after attribute type", "Invalid subject name"}},
      {"empty subject",
       [](Zrpki_CertInfo* i) { return zrpkiex_certinfo_set_subj_str(kVersion, i, "", 0x210); },
       {"Empty or NULL subject name"}},
      {"subject string of another form",
       [](Zrpki_CertInfo* i) { return zrpkiex_certinfo_set_subj_str(kVersion, i, "CN=a", 0x220); },
       {"Incorrect flag, only ZRPKI_DN_STR_RFC2253 is currently accepted"}},
      {"subject string without an encoding",
       [](Zrpki_CertInfo* i) { return zrpkiex_certinfo_set_subj_str(kVersion, i, "CN=a", 0x10); },
       {"must specify either ZRPKI_DN_ENC_8BIT or ZRPKI_DN_ENC_UTF8", "Invalid subject name"}},
      {"null public key",
       [](Zrpki_CertInfo* i) { return zrpkiex_certinfo_set_pubkey(kVersion, i, nullptr); },
       {"NULL public key"}},
      {"null time",
       [](Zrpki_CertInfo* i) { return zrpkiex_certinfo_set_notafter(kVersion, i, nullptr); },
       {"NULL time"}},
      {"null extension",
       [](Zrpki_CertInfo* i) { return zrpkiex_certinfo_add_extension(kVersion, i, nullptr); },
       {"NULL extension"}},
      {"version 3 refused",
       [](Zrpki_CertInfo*) {
         Zrpki_CertInfo* made = nullptr;
         return zrpkiex_create_certinfo(kVersion, 3, &made);
       },
       {"Certificate version number"}},
      {"no out pointer",
       [](Zrpki_CertInfo*) { return zrpkiex_create_certinfo(kVersion, 2, nullptr); },
       {"Zrpki_CertInfo creation"}},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.what);
    Zrpki_CertInfo* info = filledTemplate(keys.publicKey);
    zrpkiex_error_clear(kVersion);
    EXPECT_EQ(c.run(info), c.messages.empty() ? 0 : -1);
    EXPECT_EQ(messages(), c.messages);
    zrpkiex_certinfo_release(kVersion, info);
  }
  // Subject strings: PrintableString when printable, else UTF8String, as
  // openssl req builds the same name.
  Zrpki_CertInfo* info = filledTemplate(keys.publicKey);
  ASSERT_EQ(zrpkiex_certinfo_set_subj_str(kVersion, info, "CN=J\xC3\xBCrg,O=x", 0x210), 0);
  certtest::Openssl openssl;
  EXPECT_EQ(certtest::nameDer(info->subject),
            openssl.subjectDer("/O=x/CN=J\xC3\xBCrg", "MASK:0x2002"));
  zrpkiex_certinfo_release(kVersion, info);
}

TEST(CertInfo, FipsModeRefusesMd5AndMd4) {
  cryptotest::CryptoModule module(1);
  KeyPair keys("rsa2048");
  Zrpki_CertInfo* info = serviceTemplate("01", "CN=fips", keys.publicKey, 1);
  for (int digest : {2, 3}) {
    SCOPED_TRACE(digest);
    EXPECT_EQ(createDer(info, nullptr, digest, keys.privateKey, 1), "");
    EXPECT_EQ(messages(), std::vector<std::string>{"Getting digest information"});
  }
  EXPECT_FALSE(createDer(info, nullptr, kSha256, keys.privateKey, 1).empty());
  zrpkiex_certinfo_release(kVersion, info);
}

TEST(CertInfo, Validity) {
  cryptotest::CryptoModule module;
  KeyPair keys("rsa2048");
  Zrpki_CertInfo* info = nullptr;
  ASSERT_EQ(zrpkiex_create_certinfo(kVersion, 2, &info), 0);
  // From now: notBefore is the time of the call.
  const int64_t before = time(nullptr);
  ASSERT_EQ(zrpkiex_certinfo_set_validity(kVersion, info, 365), 0);
  const int64_t after = time(nullptr);
  const int64_t start = secondsOf(info->not_before);
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_EQ(secondsOf(info->not_after), start + 365 * 86400);
  // A second call keeps notBefore.
  ASSERT_EQ(zrpkiex_certinfo_set_validity(kVersion, info, 2), 0);
  EXPECT_EQ(secondsOf(info->not_before), start);
  EXPECT_EQ(secondsOf(info->not_after), start + 2 * 86400);
  // From a set notBefore (microseconds ignored), and 30,000 days past 2038
  // where openssl says.
  const Zrpki_Time t = {1700000000, 999999};
  ASSERT_EQ(zrpkiex_certinfo_set_notbefore(kVersion, info, &t), 0);
  ASSERT_EQ(zrpkiex_certinfo_set_validity(kVersion, info, 365), 0);
  EXPECT_EQ(secondsOf(info->not_after), 1700000000 + 365 * 86400);
  ASSERT_EQ(zrpkiex_certinfo_set_validity(kVersion, info, 30000), 0);
  EXPECT_EQ(ASN1_STRING_type(info->not_after), V_ASN1_GENERALIZEDTIME);
  ASSERT_EQ(zrpkiex_certinfo_set_serial(kVersion, info, "02"), 0);
  ASSERT_EQ(zrpkiex_certinfo_set_subject(kVersion, info, "CN=long"), 0);
  ASSERT_EQ(zrpkiex_certinfo_set_pubkey(kVersion, info, keys.privateKey), 0);
  const std::string der = createDer(info, nullptr, kSha256, keys.privateKey, 1);
  ASSERT_FALSE(der.empty()) << newestMessage();
  const std::string expected = cryptotest::runPython(
      "import datetime\n"
      "d = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=1700000000, days=30000)\n"
      "print('notBefore=' + (datetime.datetime(1970, 1, 1) + "
      "datetime.timedelta(seconds=1700000000)).strftime('%b %e %H:%M:%S %Y GMT'))\n"
      "print('notAfter=' + d.strftime('%b %e %H:%M:%S %Y GMT'))\n");
  EXPECT_EQ(cryptotest::readBack("openssl x509 -inform DER -in {} -noout -startdate -enddate", der),
            expected);
  EXPECT_NE(expected.find(" 2106 GMT"), std::string::npos);
  // The seconds of a Zrpki_Time count as unsigned: -1 is 2106-02-07.
  const Zrpki_Time last = {-1, 0};
  ASSERT_EQ(zrpkiex_certinfo_set_notafter(kVersion, info, &last), 0);
  EXPECT_EQ(secondsOf(info->not_after), 4294967295);
  zrpkiex_certinfo_release(kVersion, info);
  zrpkiex_certinfo_release(kVersion, nullptr);
}

}  // namespace
