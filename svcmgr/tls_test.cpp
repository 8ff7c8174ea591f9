// The TLS layer's identity, on the OpenSSL stand-in of the PKI library
// (tests/peers/pki_standin/openssl_pki.cpp), checked with the openssl
// command line.
#include "svcmgr/tls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "mvpki_layout.h"
#include "pki/zrpki2_stub/pki_loader.h"
#include "platform/profile.h"
#include "svcmgr/svcmgr_test_util.h"

namespace {

// The command's standard output and exit status.
std::pair<std::string, int> runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {out, -1};
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(TlsIdentity, ASelfSignedCertificateAndItsPrivateKey) {
  jxtest::TempDir dir;
  ASSERT_EQ(zrpkiex_lib_init_ex(svcmgr::kPkiVersion, 1, PKI_STANDIN_SO), 0);
  std::string cert = dir.file("sm_certificate.pem"), key = dir.file("sm_key.pem");
  std::string step;
  ASSERT_EQ(svcmgr::CreateSelfSignedIdentity(cert, key, step), 0) << step;
  EXPECT_EQ(step, "zrpki_key_to_pem_file");
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto [text, rc] = runCommand("openssl x509 -noout -text -in " + cert);
  ASSERT_EQ(rc, 0) << text;
  char host[512] = {};
  gethostname(host, sizeof host - 1);
  for (std::string want :
       {std::string("Version: 3 (0x2)"), std::string("Public-Key: (4096 bit)"),
        std::string("Exponent: 65537 (0x10001)"),
        std::string("Signature Algorithm: sha1WithRSAEncryption"),
        "Subject: CN = " + std::string(host) + ", C = AT, O = Velkora Software GmbH",
        "Issuer: CN = " + std::string(host) + ", C = AT, O = Velkora Software GmbH",
        std::string("X509v3 Subject Alternative Name: \n")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  auto [serial, serialRc] = runCommand("openssl x509 -noout -serial -in " + cert);
  EXPECT_TRUE(
      std::regex_match(serial, std::regex("serial=(0[1-9A-F]|[1-7][0-9A-F])[0-9A-F]{38}\n")))
      << serial;
  // Valid for 365 days from now: still in 364, gone in 366.
  EXPECT_EQ(runCommand("openssl x509 -noout -checkend 31449600 -in " + cert).second, 0);
  EXPECT_EQ(runCommand("openssl x509 -noout -checkend 31622400 -in " + cert).second, 1);
  auto [verify, verifyRc] = runCommand("openssl verify -CAfile " + cert + " " + cert);
  EXPECT_EQ(verifyRc, 0) << verify;
  auto [keyText, keyRc] = runCommand("openssl pkey -noout -check -in " + key);
  EXPECT_EQ(keyRc, 0) << keyText;
  // The key is the certificate's.
  EXPECT_EQ(runCommand("openssl x509 -noout -pubkey -in " + cert).first,
            runCommand("openssl pkey -pubout -in " + key).first);
  EXPECT_EQ(zrpkiex_lib_cleanup(svcmgr::kPkiVersion), 0);
}

TEST(TlsIdentity, DefaultFilesCutOnlyTheFileNamesExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/svc/sm.ini", "/svc/sm_certificate.pem"},
      {"/svc.d/sm", "/svc.d/sm_certificate.pem"},
      {"/svc/sm", "/svc/sm_certificate.pem"},
      {"/svc/a.b.ini", "/svc/a.b_certificate.pem"},
  };
  for (const auto& [ini, want] : cases) {
    EXPECT_EQ(svcmgr::DefaultPkiFile(ini, "_certificate.pem"), want) << ini;
  }
}

class TlsStartTest : public svctest::ManagerTest {
 protected:
  TlsStartTest() {
    home_ = dir_.file("pkihome");
    std::string lib = home_ + "/" MVPKI_PLATFORM_DIR "/" MVPKI_LIB_SUBDIR;
    std::filesystem::create_directories(lib);
    EXPECT_EQ(symlink(PKI_STANDIN_SO, (lib + MVPKI_LIB_FILE).c_str()), 0);
    setenv("MVPKIHOME", home_.c_str(), 1);
  }
  ~TlsStartTest() override {
    svcmgr::StopTls(tls_);
    unsetenv("MVPKIHOME");
  }
  std::string setting(const char* key) const {
    return platform::getProfileString(m_.iniPath, "MVPKI", key, "<none>");
  }
  std::string home_;
  svcmgr::TlsState tls_;
};

TEST_F(TlsStartTest, TheFirstStartCreatesTheDefaultIdentityOnceAndWritesNoSetting) {
  // A key without a certificate gives way to the default pair.
  const std::string ini = "[MVPKI]\nkey=/elsewhere/k.pem\nchain=/elsewhere/c.pem\n";
  jxtest::writeFile(m_.iniPath, ini);
  svcmgr::StartTls(m_, tls_);
  EXPECT_TRUE(tls_.on);
  EXPECT_TRUE(logged(22071, ""));
  std::string cert = dir_.file("jxsvcmgr_certificate.pem"), key = dir_.file("jxsvcmgr_key.pem");
  EXPECT_EQ(jxtest::readFile(m_.iniPath), ini);
  EXPECT_NE(tls_.certificate, nullptr);
  EXPECT_NE(tls_.key, nullptr);
  EXPECT_EQ(tls_.chain, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string first = jxtest::readFile(cert);
  svcmgr::StopTls(tls_);

  // The next start finds both files and creates nothing.
  svcmgr::StartTls(m_, tls_);
  EXPECT_TRUE(tls_.on);
  EXPECT_EQ(jxtest::readFile(cert), first);
  EXPECT_NE(tls_.key, nullptr);
  EXPECT_EQ(log().find("was not loaded"), std::string::npos) << log();
}

TEST_F(TlsStartTest, TheTrustedFolderIsReadWhenTheFirstConnectionOpens) {
  std::string trusted = dir_.file("trusted");
  std::filesystem::create_directories(trusted);
  jxtest::writeFile(m_.iniPath, "[MVPKI]\nTRUSTED_CERT_FOLDER=" + trusted + "\n");
  auto makeCertificate = [&](const std::string& name) {
    std::string base = trusted + "/" + name;
    auto [out, rc] = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + name +
                                " -days 2 -keyout " + dir_.file(name + ".key") + " -out " + base);
    EXPECT_EQ(rc, 0) << out;
  };
  makeCertificate("client1.pem");
  jxtest::writeFile(trusted + "/notes.txt", "not a certificate\n");
  svcmgr::StartTls(m_, tls_);
  ASSERT_TRUE(tls_.on);
  EXPECT_FALSE(tls_.trustedMode);

  // Two connections share one context: the folder is read once.
  svcmgr::AcquireTlsContext(m_, tls_);
  makeCertificate("client2.pem");
  svcmgr::AcquireTlsContext(m_, tls_);
  EXPECT_EQ(tls_.trusted.size(), 1u);
  EXPECT_TRUE(tls_.trustedMode);
  EXPECT_NE(tls_.security, nullptr);
  EXPECT_NE(tls_.trust, nullptr);
  svcmgr::ReleaseTlsContext(tls_);
  EXPECT_NE(tls_.security, nullptr);
  svcmgr::ReleaseTlsContext(tls_);
  EXPECT_EQ(tls_.security, nullptr);
  EXPECT_TRUE(tls_.trusted.empty());

  // After an idle moment the next connection reads the folder again.
  svcmgr::AcquireTlsContext(m_, tls_);
  EXPECT_EQ(tls_.trusted.size(), 2u);
  svcmgr::ReleaseTlsContext(tls_);
  // The mode stays on once set, also with the folder emptied.
  std::filesystem::remove_all(trusted);
  svcmgr::AcquireTlsContext(m_, tls_);
  EXPECT_TRUE(tls_.trusted.empty());
  EXPECT_TRUE(tls_.trustedMode);
  svcmgr::ReleaseTlsContext(tls_);
}

TEST_F(TlsStartTest, WithoutTheLibraryTcpStaysPlain) {
  setenv("MVPKIHOME", dir_.file("no-library").c_str(), 1);
  jxtest::writeFile(m_.iniPath, "[GLOBAL]\n");
  testing::internal::CaptureStderr();
  svcmgr::StartTls(m_, tls_);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(tls_.on);
  EXPECT_TRUE(logged(22070, ""));
  // The loader's lines go to standard error, not into the log.
  EXPECT_NE(err.find("Could not open MVPKI shared library"), std::string::npos) << err;
  EXPECT_EQ(log().find("Could not open"), std::string::npos);
  EXPECT_EQ(setting("certificate"), "<none>");
}

}  // namespace
