// One-call PKCS#12: library files read by `openssl pkcs12 -info` for every
// algorithm choice and password kind, files of `openssl pkcs12 -export`
// taken apart, the default friendly name, the failures, and passwords kept
// out of the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "mvpki_layout.h"
#include "pki/base/base_module.h"
#include "pki/base/trace.h"
#include "pki/pkcs12/pkcs12_test_util.h"

namespace {

using certtest::newestMessage;
using p12test::kVersion;

// A database with a chain's intermediate and root.
struct SimpleChain {
  certdbtest::Chain chain;
  Zrpki_CertDB* db = certdbtest::dbOf({chain.intermediate, chain.root});
  ~SimpleChain() { zrpkiex_certdb_release(kVersion, db); }
  std::vector<std::string> sorted() const {
    std::vector<std::string> ders = {chain.intermediate, chain.root};
    std::sort(ders.begin(), ders.end());
    return ders;
  }
};

std::vector<std::string> sortedContents(Zrpki_CertDB* db) {
  std::vector<std::string> ders = certdbtest::contentsOf(db);
  std::sort(ders.begin(), ders.end());
  return ders;
}

// The SHA-1 of a certificate as `openssl pkcs12 -info` prints a local key
// id: upper-case hex pairs, each followed by a blank.
std::string printedKeyId(const std::string& certDer) {
  const std::string hex = certdbtest::opensslThumbprint(certDer);
  std::string printed;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) printed += hex.substr(i, 2) + " ";
  return printed;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct Extracted {
  Zrpki_Cert* cert = nullptr;
  Zrpki_Key* key = nullptr;
  Zrpki_CertDB* chain = nullptr;
  char* name = nullptr;
  int nameLength = -1;
  int result = -1;
  Extracted(Zrpki_Pkcs12* p12, const char* password) {
    result = zrpkiex_p12_simple_extract_2(kVersion, p12, password, &cert, &key, &chain, &name,
                                          &nameLength);
  }
  ~Extracted() {
    zrpkiex_cert_release(kVersion, cert);
    zrpkiex_key_release(kVersion, key);
    zrpkiex_certdb_release(kVersion, chain);
    zrpki_mem_free(kVersion, name);
  }
};

// The PKCS#12 gives back the identity, the chain and the name "n".
void expectAllBack(Zrpki_Pkcs12* p12, const char* password, const p12test::Identity& id,
                   const SimpleChain& chain) {
  Extracted back(p12, password);
  ASSERT_EQ(back.result, 0) << newestMessage();
  EXPECT_EQ(p12test::certDerOf(back.cert), id.certDer);
  EXPECT_EQ(p12test::keyCmp(back.key, id.key), 0);
  EXPECT_EQ(sortedContents(back.chain), chain.sorted());
  EXPECT_STREQ(back.name, "n");
  EXPECT_EQ(back.nameLength, 1);
}

struct ChoiceCase {
  int code;
  const char* printed;  // OpenSSL's name of the algorithm, null: none
  bool legacy;          // readable with -legacy only
};
constexpr ChoiceCase kChoiceCases[] = {
    {0, "pbeWithSHA1And3-KeyTripleDES-CBC", false},
    {1, "pbeWithSHA1And128BitRC4", true},
    {2, "pbeWithSHA1And40BitRC4", true},
    {4, "pbeWithSHA1And3-KeyTripleDES-CBC", false},
    {8, "pbeWithSHA1And2-KeyTripleDES-CBC", false},
    {16, "pbeWithSHA1And128BitRC2-CBC", true},
    {32, "pbeWithSHA1And40BitRC2-CBC", true},
    {-1, nullptr, false},
};

TEST(Pkcs12Simple, LibraryFilesAreReadByOpensslForEveryChoiceAndPassword) {
  cryptotest::CryptoModule module;
  p12test::Identity id;
  SimpleChain chain;
  const std::string keyId = printedKeyId(id.certDer);
  const char* const passwords[] = {"Pw-3x!", "", nullptr};
  for (const ChoiceCase& choice : kChoiceCases) {
    for (const char* password : passwords) {
      SCOPED_TRACE(std::to_string(choice.code) + " " + (password ? password : "(null)"));
      Zrpki_Pkcs12* p12 = nullptr;
      ASSERT_EQ(zrpkiex_create_simple_p12_2_ext(kVersion, password, "n", id.cert, id.key, chain.db,
                                                &p12, choice.code, choice.code),
                0)
          << newestMessage();
      const std::string der = p12test::p12Der(p12);
      const std::string passin = std::string(" -passin pass:") + (password ? password : "");
      const p12test::Run info =
          p12test::opensslP12(der, "-info -nodes" + passin + (choice.legacy ? " -legacy" : ""));
      ASSERT_EQ(info.status, 0) << info.output;
      EXPECT_NE(info.output.find("MAC: sha1, Iteration 2048\n"), std::string::npos) << info.output;
      if (choice.printed == nullptr) {
        EXPECT_NE(info.output.find("PKCS7 Data\nCertificate bag"), std::string::npos);
        EXPECT_NE(info.output.find("PKCS7 Data\nKey bag"), std::string::npos) << info.output;
      } else {
        const std::string name = std::string(choice.printed) + ", Iteration 2048\n";
        EXPECT_NE(info.output.find("PKCS7 Encrypted data: " + name), std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find("Shrouded Keybag: " + name), std::string::npos);
      }
      EXPECT_EQ(countOf(info.output, "friendlyName: n\n"), 2u) << info.output;
      EXPECT_EQ(countOf(info.output, "localKeyID: " + keyId), 2u);
      EXPECT_EQ(countOf(info.output, "-----BEGIN CERTIFICATE-----"), 3u);
      EXPECT_EQ(countOf(info.output, "-----BEGIN PRIVATE KEY-----"), 1u);
      if (choice.legacy) {
        // Without the legacy provider OpenSSL cannot decrypt these.
        EXPECT_NE(p12test::opensslP12(der, "-info -nodes" + passin).status, 0);
      }
      expectAllBack(p12, password, id, chain);
      zrpkiex_p12_release(kVersion, p12);
    }
  }
}

TEST(Pkcs12Simple, ExtractsFilesOfOpensslExport) {
  cryptotest::CryptoModule module;
  p12test::Identity id;
  SimpleChain chain;
  const std::string chainPem = chain.chain.dir.file("chain.pem");
  jxtest::writeFile(chainPem, certdbtest::opensslPem(chain.chain.intermediate) +
                                  certdbtest::opensslPem(chain.chain.root));
  struct Export {
    const char* password;
    const char* options;
  };
  const Export exports[] = {
      {"Secret1", ""}, {"Secret1", "-legacy"}, {"Secret1", "-keypbe NONE -certpbe NONE"}, {"", ""}};
  for (const Export& made : exports) {
    SCOPED_TRACE(std::string(made.password) + " " + made.options);
    const std::string file = chain.chain.dir.file("export.p12");
    const p12test::Run run =
        p12test::shell("openssl pkcs12 -export -in " + id.certPem + " -inkey " + id.keyPem +
                       " -certfile " + chainPem + " -name n -passout pass:" + made.password + " " +
                       made.options + " -out " + file);
    ASSERT_EQ(run.status, 0) << run.output;
    Zrpki_Pkcs12* p12 = nullptr;
    ASSERT_EQ(zrpkiex_file_to_p12(kVersion, file.c_str(), &p12), 0) << newestMessage();
    EXPECT_EQ(zrpkiex_p12_verify(kVersion, p12, made.password), 0) << newestMessage();
    expectAllBack(p12, made.password, id, chain);
    zrpkiex_p12_release(kVersion, p12);
  }
}

TEST(Pkcs12Simple, DefaultFriendlyNameComesFromTheSubjectsOneLineForm) {
  cryptotest::CryptoModule module;
  struct NameCase {
    const char* subject;
    const char* name;
  };
  const NameCase cases[] = {{"/C=AT/O=Example/CN=server1", "server1"},
                            {"/CN=host/O=Example", "host/O=Example"},
                            {"/CN=a/O=x,y", "a/O=x"},
                            {"/C=AT/O=Example", "/C=AT/O=Example"}};
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.subject);
    p12test::Identity id(c.subject);
    Zrpki_Pkcs12* p12 = nullptr;
    ASSERT_EQ(zrpkiex_create_simple_p12(kVersion, nullptr, id.cert, id.key, nullptr, &p12), 0)
        << newestMessage();
    if (std::string(c.name) == "server1") {
      const p12test::Run info =
          p12test::opensslP12(p12test::p12Der(p12), "-info -nodes -passin pass:");
      ASSERT_EQ(info.status, 0) << info.output;
      EXPECT_EQ(countOf(info.output, "friendlyName: server1\n"), 2u) << info.output;
    }
    Extracted back(p12, nullptr);
    ASSERT_EQ(back.result, 0) << newestMessage();
    EXPECT_STREQ(back.name, c.name);
    EXPECT_EQ(back.nameLength, static_cast<int>(std::strlen(c.name)));
    EXPECT_EQ(back.chain, nullptr);  // none in the file: none delivered
    EXPECT_EQ(p12test::keyCmp(back.key, id.key), 0);
    zrpkiex_p12_release(kVersion, p12);
  }
}

TEST(Pkcs12Simple, CreationFailures) {
  cryptotest::CryptoModule module;
  p12test::Identity id;
  // The test certificates share one key: another one does not belong.
  EVP_PKEY* otherKey = cryptotest::privateKeyFromDer(cryptotest::generatedKeyDer("rsa1024"));
  Zrpki_Key* other = cryptotest::libraryKeyOf(otherKey);
  EVP_PKEY_free(otherKey);
  Zrpki_Pkcs12* p12 = nullptr;
  EXPECT_EQ(zrpkiex_create_simple_p12(kVersion, "pw", id.cert, other, nullptr, &p12), -1);
  zrpkiex_key_release(kVersion, other);
  EXPECT_EQ(newestMessage(), "building pkcs12 object");
  EXPECT_EQ(certdbtest::newestCode(), 10);
  EXPECT_EQ(p12, nullptr);
  EXPECT_EQ(zrpkiex_create_simple_p12_2_ext(kVersion, "pw", nullptr, id.cert, id.key, nullptr, &p12,
                                            4, 3),
            -1);
  EXPECT_EQ(newestMessage(), "Non valid PBE algorithm");
  EXPECT_EQ(certdbtest::newestCode(), 3);
  EXPECT_EQ(zrpkiex_create_simple_p12(kVersion, "pw", nullptr, id.key, nullptr, &p12), -1);
  EXPECT_EQ(newestMessage(), "NULL certificate");
  EXPECT_EQ(zrpkiex_create_simple_p12(kVersion, "pw", id.cert, nullptr, nullptr, &p12), -1);
  EXPECT_EQ(newestMessage(), "NULL private key");
  EXPECT_EQ(zrpkiex_create_simple_p12(kVersion, "pw", id.cert, id.key, nullptr, nullptr), -1);
  EXPECT_EQ(p12, nullptr);

  // Key triple DES, certificates in a plain safe.
  ASSERT_EQ(zrpkiex_create_simple_p12_2_ext(kVersion, "pw", nullptr, id.cert, id.key, nullptr, &p12,
                                            4, -1),
            0);
  const p12test::Run info =
      p12test::opensslP12(p12test::p12Der(p12), "-info -nodes -passin pass:pw");
  EXPECT_NE(info.output.find("PKCS7 Data\nCertificate bag"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"),
            std::string::npos);
  zrpkiex_p12_release(kVersion, p12);
}

TEST(Pkcs12Simple, ExtractionFailuresDeliverNothing) {
  cryptotest::CryptoModule module;
  p12test::Identity id;
  Zrpki_Pkcs12* p12 = nullptr;
  ASSERT_EQ(zrpkiex_create_simple_p12(kVersion, "right", id.cert, id.key, nullptr, &p12), 0);
  {
    Extracted wrong(p12, "wrong");
    EXPECT_EQ(wrong.result, -1);
    EXPECT_EQ(newestMessage(), "parsing pkcs12 object");
    EXPECT_EQ(wrong.cert, nullptr);
    EXPECT_EQ(wrong.key, nullptr);
    EXPECT_EQ(wrong.chain, nullptr);
    EXPECT_EQ(wrong.name, nullptr);
    EXPECT_EQ(wrong.nameLength, 0);
  }
  // A chain variable that holds a database: what this call delivered goes
  // again, the caller's database stays as it was.
  Zrpki_CertDB* mine = certdbtest::dbOf({id.certDer});
  Zrpki_CertDB* chain = mine;
  Zrpki_Cert* cert = nullptr;
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(zrpkiex_p12_simple_extract(kVersion, p12, "right", &cert, &key, &chain), -1);
  EXPECT_EQ(newestMessage(), "Cannot add to an existing certdb");
  EXPECT_EQ(certdbtest::newestCode(), 3);
  EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(chain, mine);
  EXPECT_EQ(certdbtest::contentsOf(mine), std::vector<std::string>{id.certDer});
  zrpkiex_certdb_release(kVersion, mine);
  // Every part is optional.
  EXPECT_EQ(zrpkiex_p12_simple_extract(kVersion, p12, "right", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(zrpkiex_p12_simple_extract(kVersion, nullptr, "right", &cert, &key, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL pkcs12 object");
  zrpkiex_p12_release(kVersion, p12);
}

TEST(Pkcs12Simple, PasswordsReachTheTraceHiddenOnly) {
  jxtest::TempDir home;
  std::filesystem::create_symlink(ZRPKI_LOG_SO, home.file(MVPKI_LOG_LIB_FILE));
  jxtest::writeFile(home.file(MVPKI_LOG_CONFIG_FILE), "file = trace.log\n");
  constexpr char kPassword[] = "QzXwVbNm";
  // The logger binds when the base module starts.
  ASSERT_EQ(zrpki_set_home(kVersion, home.path().c_str()), 0);
  {
    cryptotest::CryptoModule module;
    p12test::Identity id;
    Zrpki_Pkcs12* p12 = nullptr;
    ASSERT_EQ(zrpkiex_create_simple_p12(kVersion, kPassword, id.cert, id.key, nullptr, &p12), 0);
    EXPECT_EQ(zrpkiex_p12_verify(kVersion, p12, kPassword), 0);
    Extracted back(p12, kPassword);
    EXPECT_EQ(back.result, 0);
    Zrpki_Pkcs12Content* content = nullptr;
    ASSERT_EQ(zrpkiex_create_p12_content(kVersion, kPassword, 8, &content), 0);
    EXPECT_EQ(zrpkiex_p12_content_add_key(kVersion, content, id.key, kPassword, "k"), 0);
    zrpkiex_p12_content_release(kVersion, content);
    zrpkiex_p12_release(kVersion, p12);
  }
  const std::string trace = jxtest::readFile(home.file("trace.log"));
  EXPECT_NE(trace.find("--> zrpkiex_create_simple_p12() with args: 324, <hidden>, 0x"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("--> zrpkiex_p12_content_add_key() with args: 324, 0x"), std::string::npos);
  EXPECT_EQ(trace.find(kPassword), std::string::npos);
}

}  // namespace
