#include "pki/ocsp/revocation_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "pki/crypto/crypto_test_util.h"
#include "tests/support/temp_dir.h"

namespace revocationtest {

using cryptotest::kVersion;

const std::string& fixtureDir() {
  // Keyed by the script's text, so that a changed script makes new files.
  static const std::string dir = [] {
    const std::string script = jxtest::readFile(ZRPKI_MAKE_REVOCATION);
    const std::string made = jxtest::binaryDir() + "/zrpki_revocation_" +
                             std::to_string(std::hash<std::string>{}(script));
    if (access((made + "/done").c_str(), F_OK) != 0) {
      const std::string temp = made + ".tmp" + std::to_string(getpid());
      cryptotest::runCommand("rm -rf " + temp + " && mkdir -p " + temp + " && /usr/bin/python3 " +
                             ZRPKI_MAKE_REVOCATION + " " + temp + " && touch " + temp + "/done");
      // Another test process may have finished first: its files serve.
      if (std::rename(temp.c_str(), made.c_str()) != 0) cryptotest::runCommand("rm -rf " + temp);
    }
    return made + "/";
  }();
  return dir;
}

std::string fixture(const std::string& name) { return jxtest::readFile(fixtureDir() + name); }

Zrpki_Cert* certNamed(const std::string& name) {
  Zrpki_Cert* cert = nullptr;
  EXPECT_EQ(zrpkiex_pem_file_to_cert(kVersion, (fixtureDir() + name + ".pem").c_str(), &cert), 0)
      << name;
  return cert;
}

Zrpki_Key* keyNamed(const std::string& name) {
  Zrpki_Key* key = nullptr;
  EXPECT_EQ(
      zrpkiex_pem_file_to_key(kVersion, (fixtureDir() + name + ".key").c_str(), nullptr, &key), 0)
      << name;
  return key;
}

Zrpki_CertDB* dbNamed(const std::vector<std::string>& names) {
  Zrpki_CertDB* db = nullptr;
  EXPECT_EQ(zrpkiex_create_certdb(kVersion, &db), 0);
  for (const std::string& name : names) {
    Zrpki_Cert* cert = certNamed(name);
    EXPECT_EQ(zrpkiex_certdb_add(kVersion, db, cert), 0);
    zrpkiex_cert_release(kVersion, cert);
  }
  return db;
}

}  // namespace revocationtest
