#include "pki/certdb/certdb_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace certdbtest {

using cryptotest::runCommand;

std::string CertMaker::make(const std::string& subject, const std::string& serialHex) {
  return openssl_.certificate("req -x509 -new -key {} -keyform DER -subj " +
                              certtest::quoted(subject) + " -set_serial 0x" + serialHex +
                              " -days 2 -sha256");
}

Chain::Chain() {
  const std::string d = dir.path() + "/";
  jxtest::writeFile(d + "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n");
  jxtest::writeFile(d + "leaf.ext", "basicConstraints=CA:FALSE\n");
  const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
  runCommand(key + d + "root.key && " + key + d + "inter.key && " + key + d + "leaf.key");
  runCommand("openssl req -x509 -new -key " + d + "root.key -subj '/O=Test/CN=Chain Root' " +
             "-set_serial 1 -days 10 -addext basicConstraints=critical,CA:TRUE " +
             "-addext keyUsage=keyCertSign -out " + d + "root.pem 2>/dev/null");
  const auto issue = [&](const std::string& name, const std::string& subject,
                         const std::string& issuer, const std::string& ext, int serial) {
    runCommand("openssl req -new -key " + d + name + ".key -subj '" + subject +
               "' 2>/dev/null | openssl x509 -req -CA " + d + issuer + ".pem -CAkey " + d + issuer +
               ".key -set_serial " + std::to_string(serial) + " -days 10 -extfile " + d + ext +
               " -out " + d + name + ".pem 2>/dev/null");
  };
  issue("inter", "/O=Test/CN=Chain Intermediate", "root", "ca.ext", 2);
  issue("leaf", "/O=Test/CN=chain.example", "inter", "leaf.ext", 3);
  const auto der = [&](const std::string& name) {
    return runCommand("openssl x509 -in " + d + name + ".pem -outform DER");
  };
  root = der("root");
  intermediate = der("inter");
  leaf = der("leaf");
}

std::string opensslPem(const std::string& der) {
  return cryptotest::readBack("openssl x509 -inform DER -in {} -outform PEM", der);
}

std::string opensslThumbprint(const std::string& der) {
  std::string line =
      cryptotest::readBack("openssl x509 -inform DER -in {} -noout -fingerprint -sha1", der);
  line.erase(0, line.find('=') + 1);
  line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ':' || c == '\n'; }),
             line.end());
  return line;
}

Zrpki_CertDB* dbOf(const std::vector<std::string>& ders) {
  Zrpki_CertDB* db = nullptr;
  EXPECT_EQ(zrpkiex_create_certdb(kVersion, &db), 0);
  for (const std::string& der : ders) {
    Zrpki_Cert* cert = certtest::certOf(der);
    EXPECT_EQ(zrpkiex_certdb_add(kVersion, db, cert), 0);
    zrpkiex_cert_release(kVersion, cert);
  }
  return db;
}

std::vector<std::string> drain(Zrpki_Iterator* iterator) {
  std::vector<std::string> ders;
  Zrpki_Cert* cert = nullptr;
  int next;
  while ((next = zrpkiex_cert_iter_next(kVersion, iterator, &cert)) == 1) {
    unsigned char* der = nullptr;
    const int length = zrpkiex_cert_to_der_buf(kVersion, cert, &der);
    ders.push_back(cryptotest::takeBuffer(der, length));
    zrpkiex_cert_release(kVersion, cert);
  }
  if (next != 0) ders.push_back("(error)");
  zrpkiex_cert_iter_release(kVersion, iterator);
  return ders;
}

std::vector<std::string> contentsOf(Zrpki_CertDB* db) {
  Zrpki_Iterator* items = nullptr;
  if (zrpkiex_certdb_items(kVersion, db, &items) != 0) return {"(error)"};
  return drain(items);
}

int newestCode() { return zrpkiex_error_code(kVersion); }

}  // namespace certdbtest
