// CRLs made by `openssl ca -gencrl`, by Python's cryptography builder and
// by an encoder of the test's own (testdata/make_crls.py): byte-identical
// DER round trips that `openssl crl -CAfile` still verifies, ascending
// serial order, CRLs changed through the iterator against the encoder's
// expected bytes, entries, and the module's start and stop.
#include "pki/crl/crl.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "pki/cert/cert_test_util.h"
#include "pki/pem/pem.h"

namespace {

using certtest::kVersion;
using certtest::newestMessage;

// The files of make_crls.py, made once per process.
struct CrlFiles {
  jxtest::TempDir dir;
  std::map<std::string, std::vector<std::string>> serials;
  CrlFiles() {
    cryptotest::runCommand("/usr/bin/python3 " ZRPKI_MAKE_CRLS " " + dir.path());
    std::istringstream lines(jxtest::readFile(dir.file("serials.txt")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string file, serial;
      words >> file;
      while (words >> serial) serials[file].push_back(serial);
    }
  }
  std::string path(const std::string& name) const { return dir.file(name); }
  std::string der(const std::string& name) const { return jxtest::readFile(dir.file(name)); }
};

const CrlFiles& files() {
  static const CrlFiles made;
  return made;
}

Zrpki_Crl* crlOf(const std::string& der) {
  Zrpki_Crl* crl = nullptr;
  EXPECT_EQ(zrpkiex_der_buf_to_crl(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                                   static_cast<int>(der.size()), &crl),
            0)
      << ::testing::PrintToString(zrpkitest::errorEntries());
  return crl;
}

std::string derOf(Zrpki_Crl* crl) {
  unsigned char* der = nullptr;
  const int length = zrpkiex_crl_to_der_buf(kVersion, crl, &der);
  EXPECT_EQ(length, zrpkiex_crl_der_size(kVersion, crl));
  return cryptotest::takeBuffer(der, length);
}

std::string serialOf(Zrpki_CrlEntry* entry) {
  char* text = nullptr;
  const int length = zrpkiex_crlentry_get_serial(kVersion, entry, &text);
  EXPECT_EQ(length, text == nullptr ? -1 : static_cast<int>(std::strlen(text)));
  return certtest::takeText(text);
}

std::vector<std::string> serialsOf(Zrpki_Crl* crl) {
  Zrpki_Iterator* items = nullptr;
  EXPECT_EQ(zrpkiex_crl_items(kVersion, crl, &items), 0);
  std::vector<std::string> serials;
  Zrpki_CrlEntry* entry = nullptr;
  while (zrpkiex_crlentry_iter_next(kVersion, items, &entry) == 1) {
    serials.push_back(serialOf(entry));
    zrpkiex_crlentry_release(kVersion, entry);
  }
  zrpkiex_crlentry_iter_release(kVersion, items);
  return serials;
}

// Serial texts in the order of their integers' content octets: shorter
// first, then byte by byte.
std::vector<std::string> ascending(std::vector<std::string> serials) {
  std::sort(serials.begin(), serials.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return serials;
}

// What `openssl crl` prints for the DER on both its outputs.
std::string opensslCrl(const std::string& der, const std::string& options) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("crl.der"), der);
  return cryptotest::runCommand("openssl crl -inform DER -in " + dir.file("crl.der") + " " +
                                options + " 2>&1");
}

// The library key of a PEM private key file of make_crls.py.
Zrpki_Key* crlKeyOf(const std::string& name) {
  BIO* in = BIO_new_file(files().path(name).c_str(), "r");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  Zrpki_Key* key = cryptotest::libraryKeyOf(pkey);
  EVP_PKEY_free(pkey);
  return key;
}

const char* const kMadeCrls[] = {"ossl.der", "builder.der", "v2.der",
                                 "v1.der",   "nonext.der",  "delta.der"};

TEST(Crl, RoundTripsByteForByteAndStillVerifies) {
  cryptotest::CryptoModule module;
  Zrpki_Key* caKey = crlKeyOf("ca.key");
  Zrpki_Key* otherKey = crlKeyOf("other.key");
  const std::string caFile = "-CAfile " + files().path("ca.pem") + " -noout";
  for (const char* name : kMadeCrls) {
    SCOPED_TRACE(name);
    const std::string original = files().der(name);
    Zrpki_Crl* crl = crlOf(original);
    ASSERT_NE(crl, nullptr);
    const std::string written = derOf(crl);
    EXPECT_EQ(written, original);
    EXPECT_NE(opensslCrl(written, caFile).find("verify OK"), std::string::npos);
    EXPECT_EQ(zrpkiex_crl_verify(kVersion, crl, caKey), 1);
    EXPECT_EQ(zrpkiex_crl_verify(kVersion, crl, otherKey), 0);
    const std::vector<std::string>& expected = files().serials.at(name);
    EXPECT_EQ(serialsOf(crl), ascending(expected));
    EXPECT_EQ(zrpkiex_crl_count(kVersion, crl), static_cast<int>(expected.size()));
    EXPECT_EQ(zrpkiex_crl_is_empty(kVersion, crl), 0);

    // Through a file and through OpenSSL's own object alike.
    const std::string path = files().path(std::string("out-") + name);
    EXPECT_EQ(zrpkiex_crl_to_der_file(kVersion, crl, path.c_str()),
              static_cast<int>(original.size()));
    EXPECT_EQ(jxtest::readFile(path), original);
    X509_CRL* x509 = nullptr;
    ASSERT_EQ(zrpkiex_crl_to_x509_crl(kVersion, crl, &x509), 0);
    unsigned char* encoded = nullptr;
    const int length = i2d_X509_CRL(x509, &encoded);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), length), original);
    OPENSSL_free(encoded);
    Zrpki_Crl* again = nullptr;
    ASSERT_EQ(zrpki_crl_from_x509_crl(kVersion, x509, &again), 0);
    EXPECT_EQ(derOf(again), original);
    zrpkiex_crl_release(kVersion, again);
    X509_CRL_free(x509);
    Zrpki_Crl* fromFile = nullptr;
    ASSERT_EQ(zrpkiex_der_file_to_crl(kVersion, path.c_str(), &fromFile), 0);
    EXPECT_EQ(derOf(fromFile), original);
    zrpkiex_crl_release(kVersion, fromFile);
    zrpkiex_crl_release(kVersion, crl);
  }
  zrpkiex_key_release(kVersion, caKey);
  zrpkiex_key_release(kVersion, otherKey);
}

TEST(Crl, Getters) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* file;
    int version;
    int64_t nextUpdate;  // seconds; 0 when absent, INT32_MAX past 2038
    int delta;
  };
  const Case cases[] = {
      {"v2.der", 1, INT32_MAX, 0},
      {"v1.der", 0, 1893456000, 0},  // 2030-01-01
      {"nonext.der", 1, 0, 0},
      {"delta.der", 1, INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Zrpki_Crl* crl = crlOf(files().der(c.file));
    ASSERT_NE(crl, nullptr);
    int value = -1;
    EXPECT_EQ(zrpkiex_crl_get_version(kVersion, crl, &value), 0);
    EXPECT_EQ(value, c.version);
    Zrpki_Time time{-1, -1};
    EXPECT_EQ(zrpkiex_crl_get_thisupdate(kVersion, crl, &time), 0);
    EXPECT_EQ(time.sec, 1748779200);  // 2025-06-01 12:00:00
    EXPECT_EQ(zrpkiex_crl_get_nextupdate(kVersion, crl, &time), 0);
    EXPECT_EQ(time.sec, c.nextUpdate);
    EXPECT_EQ(time.usec, c.nextUpdate == INT32_MAX ? 999999 : 0);
    char* issuer = nullptr;
    EXPECT_EQ(zrpkiex_crl_get_issuer(kVersion, crl, &issuer), 0);
    EXPECT_EQ(certtest::takeText(issuer), "CN=Test CA,O=Acme");
    Zrpki_DN* dn = nullptr;
    EXPECT_EQ(zrpkiex_crl_get_issuer_ex(kVersion, crl, &dn), 0);
    EXPECT_NE(dn, nullptr);
    zrpkiex_dn_release(kVersion, dn);
    EXPECT_EQ(zrpki_crl_is_delta(kVersion, crl), c.delta);
    zrpkiex_crl_release(kVersion, crl);
  }
}

TEST(Crl, FindsEntriesBySerialText) {
  cryptotest::CryptoModule module;
  Zrpki_Crl* crl = crlOf(files().der("v2.der"));
  ASSERT_NE(crl, nullptr);
  struct Case {
    const char* serial;
    int found;
    int reason;  // -1: no reasonCode extension
  };
  const Case cases[] = {{"2A", 1, 6},    {"2a", 1, 6},      {"05", 1, 1}, {"5", 1, 1},
                        {"ff01", 1, -1}, {"1000zz", 1, -1}, {"77", 0, 0}, {"zz", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    Zrpki_CrlEntry* entry = nullptr;
    EXPECT_EQ(zrpkiex_crl_get_entry(kVersion, crl, c.serial, &entry), c.found);
    if (entry == nullptr) continue;
    unsigned int reason = 99;
    EXPECT_EQ(zrpkiex_crlentry_get_reason(kVersion, entry, &reason), c.reason < 0 ? -1 : 0);
    if (c.reason >= 0) {
      EXPECT_EQ(reason, static_cast<unsigned>(c.reason));
    }
    Zrpki_Time date{};
    EXPECT_EQ(zrpkiex_crlentry_get_revdate(kVersion, entry, &date), 0);
    EXPECT_EQ(date.sec, 1743563045);  // 2025-04-02 03:04:05
    zrpkiex_crlentry_release(kVersion, entry);
  }
  EXPECT_EQ(zrpkiex_crl_get_entry(kVersion, nullptr, "2A", nullptr), -1);
  zrpkiex_crl_release(kVersion, crl);
}

// Removing entries through the iterator rebuilds the CRL from its fields
// (ascending serials, the stored signature); the test's encoder made the
// expected bytes.
TEST(Crl, ChangedThroughTheIteratorIsRebuilt) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* file;
    const char* removed;  // null: every entry
    const char* expected;
  };
  const Case cases[] = {{"v2.der", "2A", "v2_less.der"}, {"v1.der", nullptr, "v1_empty.der"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Zrpki_Crl* crl = crlOf(files().der(c.file));
    ASSERT_NE(crl, nullptr);
    const int count = zrpkiex_crl_count(kVersion, crl);
    Zrpki_Iterator* items = nullptr;
    ASSERT_EQ(zrpkiex_crl_items(kVersion, crl, &items), 0);
    Zrpki_CrlEntry* removedOne = nullptr;
    EXPECT_EQ(zrpkiex_crlentry_iter_remove(kVersion, items, &removedOne), -1);
    Zrpki_CrlEntry* entry = nullptr;
    int left = count;
    while (zrpkiex_crlentry_iter_next(kVersion, items, &entry) == 1) {
      if (c.removed == nullptr || serialOf(entry) == c.removed) {
        Zrpki_CrlEntry* removed = nullptr;
        EXPECT_EQ(zrpkiex_crlentry_iter_remove(kVersion, items, &removed), --left);
        EXPECT_EQ(removed, entry);
      }
      // The iterator's reference keeps a removed entry alive until here.
      zrpkiex_crlentry_release(kVersion, entry);
    }
    EXPECT_EQ(zrpkiex_crlentry_iter_reset(kVersion, items), 0);
    zrpkiex_crlentry_iter_release(kVersion, items);
    EXPECT_EQ(zrpkiex_crl_count(kVersion, crl), left);
    EXPECT_EQ(zrpkiex_crl_is_empty(kVersion, crl), left == 0 ? 1 : 0);
    const std::string rebuilt = derOf(crl);
    EXPECT_EQ(
        cryptotest::toHex(reinterpret_cast<const unsigned char*>(rebuilt.data()), rebuilt.size()),
        cryptotest::toHex(reinterpret_cast<const unsigned char*>(files().der(c.expected).data()),
                          files().der(c.expected).size()));
    const std::string text = opensslCrl(rebuilt, "-noout -text");
    if (left == 0) {
      EXPECT_NE(text.find("No Revoked Certificates."), std::string::npos) << text;
    }
    zrpkiex_crl_release(kVersion, crl);
  }
}

TEST(CrlEntry, CreatedEntries) {
  cryptotest::CryptoModule module;
  struct Case {
    const char* serial;
    int reason;
    const char* text;
    int reasonResult;
  };
  const Case cases[] = {{"2A", 0, "2A", -1},
                        {"2a", 6, "2A", 0},
                        {"0", 1, "00", 0},
                        {"123456", 8, "123456", 0},
                        {"FF", 7, "FF", -1},
                        {"1", -3, "01", -1},
                        // A negative serial keeps its sign.
                        {"-1b", 1, "-1B", 0}};
  Zrpki_Time date{1700000000, 2500000};  // microseconds carried into seconds
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    Zrpki_CrlEntry* entry = nullptr;
    ASSERT_EQ(zrpkiex_create_crlentry(kVersion, c.serial, &date, c.reason, &entry), 0);
    EXPECT_EQ(serialOf(entry), c.text);
    unsigned int reason = 99;
    EXPECT_EQ(zrpkiex_crlentry_get_reason(kVersion, entry, &reason), c.reasonResult);
    if (c.reasonResult == 0) {
      EXPECT_EQ(reason, static_cast<unsigned>(c.reason));
    }
    Zrpki_Time read{};
    EXPECT_EQ(zrpkiex_crlentry_get_revdate(kVersion, entry, &read), 0);
    EXPECT_EQ(read.sec, 1700000002);
    // DER out and in again, and what OpenSSL reads in it.
    unsigned char* der = nullptr;
    const int length = zrpkiex_crlentry_to_der_buf(kVersion, entry, &der);
    EXPECT_EQ(length, zrpkiex_crlentry_der_size(kVersion, entry));
    const std::string bytes = cryptotest::takeBuffer(der, length);
    const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    X509_REVOKED* revoked = d2i_X509_REVOKED(nullptr, &cursor, length);
    ASSERT_NE(revoked, nullptr);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_REVOKED_get0_serialNumber(revoked), nullptr);
    char* hex = BN_bn2hex(serial);
    BIGNUM* given = nullptr;
    BN_hex2bn(&given, c.serial);
    EXPECT_EQ(BN_cmp(serial, given), 0) << hex;
    OPENSSL_free(hex);
    BN_free(serial);
    BN_free(given);
    X509_REVOKED_free(revoked);
    Zrpki_CrlEntry* again = nullptr;
    ASSERT_EQ(zrpkiex_der_buf_to_crlentry(
                  kVersion, reinterpret_cast<const unsigned char*>(bytes.data()), length, &again),
              0);
    EXPECT_EQ(serialOf(again), c.text);
    zrpkiex_crlentry_release(kVersion, again);
    zrpkiex_crlentry_release(kVersion, entry);
  }
  Zrpki_CrlEntry* entry = reinterpret_cast<Zrpki_CrlEntry*>(1);
  EXPECT_EQ(zrpkiex_create_crlentry(kVersion, "xyz", &date, 0, &entry), -1);
  EXPECT_EQ(entry, nullptr);
  // A reader failure leaves the out entry alone.
  entry = reinterpret_cast<Zrpki_CrlEntry*>(1);
  const unsigned char junk[] = {0x30, 0x03, 0x02};
  EXPECT_EQ(zrpkiex_der_buf_to_crlentry(kVersion, junk, sizeof junk, &entry), -1);
  EXPECT_EQ(entry, reinterpret_cast<Zrpki_CrlEntry*>(1));
}

TEST(Crl, RefusesNullArgumentsAndBrokenDer) {
  cryptotest::CryptoModule module;
  int value = 0;
  EXPECT_EQ(zrpkiex_crl_get_version(kVersion, nullptr, &value), -1);
  EXPECT_EQ(newestMessage(), "NULL crl");
  Zrpki_Crl* crl = crlOf(files().der("v1.der"));
  EXPECT_EQ(zrpkiex_crl_get_version(kVersion, crl, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL version");
  EXPECT_EQ(zrpkiex_crl_get_nextupdate(kVersion, crl, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL nextupdate");
  EXPECT_EQ(zrpkiex_crl_verify(kVersion, crl, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL Zrpki_Crl and/or NULL Zrpki_Key");
  EXPECT_EQ(zrpkiex_crlentry_iter_next(kVersion, nullptr, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL iterator");
  EXPECT_EQ(zrpkiex_der_buf_to_crl(kVersion, nullptr, 0, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL crl");
  zrpkiex_crl_release(kVersion, crl);
  // A truncated CRL does not decode; the out CRL stays null.
  const std::string der = files().der("v2.der");
  Zrpki_Crl* broken = nullptr;
  EXPECT_EQ(zrpkiex_der_buf_to_crl(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                                   static_cast<int>(der.size()) - 10, &broken),
            -1);
  EXPECT_EQ(broken, nullptr);
  // An empty CRL made in the library has no encoding to rebuild from.
  Zrpki_Crl* empty = nullptr;
  ASSERT_EQ(zrpki_crl_new(kVersion, &empty), 0);
  EXPECT_EQ(zrpkiex_crl_is_empty(kVersion, empty), 1);
  unsigned char* out = nullptr;
  EXPECT_EQ(zrpkiex_crl_to_der_buf(kVersion, empty, &out), -1);
  EXPECT_EQ(out, nullptr);
  zrpkiex_crl_release(kVersion, empty);
}

TEST(Crl, ModuleStartsAndStopsCounted) {
  cryptotest::CryptoModule module;
  EXPECT_EQ(zrpki_libcrl_cleanup(kVersion), 0);  // below zero: nothing
  ASSERT_EQ(zrpki_libcrl_init(kVersion, 0, nullptr), 0);
  ASSERT_EQ(zrpki_libcrl_init(kVersion, 0, nullptr), 0);
  EXPECT_EQ(zrpki_libcrl_cleanup(kVersion), 0);
  EXPECT_EQ(zrpki_libcrl_cleanup(kVersion), 0);
  EXPECT_EQ(zrpki_libcrl_cleanup(kVersion), 0);
  // The crypto module the test started still runs.
  Zrpki_Crl* crl = crlOf(files().der("v1.der"));
  EXPECT_NE(crl, nullptr);
  zrpkiex_crl_release(kVersion, crl);
}

// PEM: the text `openssl crl` writes, a CRL block after a certificate
// block, and a file `openssl crl -CAfile` verifies.
TEST(CrlPem, WritesWhatOpensslWritesAndReadsItBack) {
  cryptotest::CryptoModule module;
  const std::string der = files().der("ossl.der");
  const std::string expected = opensslCrl(der, "-outform PEM");
  Zrpki_Crl* crl = crlOf(der);
  ASSERT_NE(crl, nullptr);
  char* text = nullptr;
  const int length = zrpkiex_crl_to_pem_buf(kVersion, crl, &text);
  ASSERT_GT(length, 0);
  EXPECT_EQ(text[length], '\0');
  EXPECT_EQ(std::string(text, length), expected);
  zrpki_mem_free(kVersion, text);

  const std::string mixed = jxtest::readFile(files().path("ca.pem")) + "free text\n" + expected;
  Zrpki_Crl* read = nullptr;
  ASSERT_EQ(zrpkiex_pem_buf_to_crl(kVersion, mixed.c_str(), -1, &read), 0);
  EXPECT_EQ(derOf(read), der);
  zrpkiex_crl_release(kVersion, read);

  const std::string path = files().path("crl.pem");
  EXPECT_EQ(zrpkiex_crl_to_pem_file(kVersion, crl, path.c_str()), 0);
  EXPECT_NE(cryptotest::runCommand("openssl crl -in " + path + " -CAfile " +
                                   files().path("ca.pem") + " -noout 2>&1")
                .find("verify OK"),
            std::string::npos);
  read = nullptr;
  ASSERT_EQ(zrpkiex_pem_file_to_crl(kVersion, path.c_str(), &read), 0);
  EXPECT_EQ(derOf(read), der);
  zrpkiex_crl_release(kVersion, read);
  zrpkiex_crl_release(kVersion, crl);

  const std::string certOnly = jxtest::readFile(files().path("ca.pem"));
  read = reinterpret_cast<Zrpki_Crl*>(1);
  EXPECT_EQ(
      zrpkiex_pem_buf_to_crl(kVersion, certOnly.data(), static_cast<int>(certOnly.size()), &read),
      -1);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(zrpkiex_error_code(kVersion), zrpki::kPemNoStart);
  EXPECT_EQ(newestMessage(), "looking for start of crl");
  std::string broken = expected;
  broken[broken.find('\n') + 5] = '*';
  EXPECT_EQ(zrpkiex_pem_buf_to_crl(kVersion, broken.c_str(), -1, &read), -1);
  EXPECT_EQ(newestMessage(), "loading crl from PEM");
}

}  // namespace
