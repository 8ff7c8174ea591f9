#include "pki/pkcs12/pkcs12_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

namespace p12test {

Identity::Identity(const std::string& subject, const std::string& serial) {
  certDer = maker.make(subject, serial);
  const std::string dir = maker.openssl().dir().path() + "/";
  certPem = dir + "identity.pem";
  keyPem = dir + "identity.key";
  jxtest::writeFile(certPem, certdbtest::opensslPem(certDer));
  cryptotest::runCommand("openssl pkey -inform DER -in " + maker.openssl().keyPath() + " -out " +
                         keyPem);
  EVP_PKEY* pkey = cryptotest::privateKeyFromDer(jxtest::readFile(maker.openssl().keyPath()));
  key = cryptotest::libraryKeyOf(pkey);
  EVP_PKEY_free(pkey);
  cert = certtest::certOf(certDer);
}

Identity::~Identity() {
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_key_release(kVersion, key);
}

Run shell(const std::string& command) {
  Run run{-1, ""};
  FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, got);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Run opensslP12(const std::string& der, const std::string& options) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("in.p12"), der);
  return shell("openssl pkcs12 -in " + dir.file("in.p12") + " " + options);
}

std::string p12Der(Zrpki_Pkcs12* p12) {
  unsigned char* der = nullptr;
  int length = -1;
  EXPECT_EQ(zrpkiex_p12_to_buf(kVersion, p12, &der, &length), 0);
  if (der != nullptr) {
    EXPECT_EQ(der[length], '\0');
  }
  return cryptotest::takeBuffer(der, length);
}

Zrpki_Pkcs12* p12Of(const std::string& der) {
  Zrpki_Pkcs12* p12 = nullptr;
  zrpkiex_buf_to_p12(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                     static_cast<int>(der.size()), &p12);
  return p12;
}

std::string bagDer(Zrpki_Pkcs12Bag* bag) {
  unsigned char* der = nullptr;
  const int length = zrpkiex_p12_bag_to_der_buf(kVersion, bag, &der);
  EXPECT_EQ(length, zrpkiex_p12_bag_der_size(kVersion, bag));
  return cryptotest::takeBuffer(der, length);
}

Zrpki_Pkcs12Bag* bagOf(const std::string& der) {
  Zrpki_Pkcs12Bag* bag = nullptr;
  zrpkiex_der_buf_to_p12_bag(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                             static_cast<int>(der.size()), &bag);
  return bag;
}

std::vector<std::string> bagsOf(Zrpki_Pkcs12Content* content) {
  std::vector<std::string> ders;
  Zrpki_Iterator* bags = nullptr;
  if (zrpkiex_p12_bag_iter_create(kVersion, content, &bags) != 0) return {"(error)"};
  Zrpki_Pkcs12Bag* bag = nullptr;
  while (zrpkiex_p12_bag_iter_next(kVersion, bags, &bag) == 1) {
    ders.push_back(bagDer(bag));
    zrpkiex_p12_bag_release(kVersion, bag);
  }
  zrpkiex_p12_bag_iter_release(kVersion, bags);
  return ders;
}

std::string certDerOf(Zrpki_Cert* cert) {
  unsigned char* der = nullptr;
  const int length = zrpkiex_cert_to_der_buf(kVersion, cert, &der);
  return cryptotest::takeBuffer(der, length);
}

int keyCmp(Zrpki_Key* key, Zrpki_Key* other) {
  int result = -2;
  if (zrpkiex_key_cmp(kVersion, key, other, &result) != 0) return -2;
  return result;
}

}  // namespace p12test
