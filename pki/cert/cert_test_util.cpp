#include "pki/cert/cert_test_util.h"

#include <gtest/gtest.h>

#include <map>

namespace certtest {

using cryptotest::runCommand;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string newestMessage() {
  const auto entries = zrpkitest::errorEntries();
  return entries.empty() ? "" : entries.back().substr(entries.back().rfind('|') + 1);
}

std::string takeText(char* text) {
  const std::string taken = text == nullptr ? "(null)" : text;
  zrpki_mem_free(kVersion, text);
  return taken;
}

std::string nameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  std::string bytes = length > 0 ? std::string(reinterpret_cast<char*>(der), length) : "";
  OPENSSL_free(der);
  return bytes;
}

Openssl::Openssl() : key_(dir_.file("key.der")) {
  jxtest::writeFile(key_, cryptotest::generatedKeyDer("rsa2048"));
}

std::string Openssl::request(const std::string& subject, const std::string& mask) {
  const std::string path = dir_.file("request.der");
  std::string config;
  if (!mask.empty()) {
    config = dir_.file("req.cnf");
    jxtest::writeFile(config, "[req]\ndistinguished_name = dn\nstring_mask = " + mask + "\n[dn]\n");
    config = " -config " + config;
  }
  runCommand("openssl req -new -key " + key_ + " -keyform DER" + config + " -utf8 -multivalue-rdn" +
             " -subj " + quoted(subject) + " -outform DER -out " + path + " 2>/dev/null");
  return path;
}

std::string Openssl::subjectDer(const std::string& subject, const std::string& mask) {
  const std::string der = jxtest::readFile(request(subject, mask));
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_NE(req, nullptr) << subject;
  if (req == nullptr) return "";
  std::string bytes = nameDer(X509_REQ_get_subject_name(req));
  X509_REQ_free(req);
  return bytes;
}

std::string Openssl::subjectText(const std::string& subject) {
  std::string text = runCommand("openssl req -inform DER -in " + request(subject, "") +
                                " -noout -subject -nameopt RFC2253,-dump_der");
  if (text.rfind("subject=", 0) == 0) text.erase(0, 8);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Openssl::certificate(const std::string& arguments) {
  std::string line = arguments;
  for (size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, key_);
  const std::string path = dir_.file("cert" + std::to_string(++serial_) + ".der");
  runCommand("openssl " + line + " -outform DER -out " + path + " 2>/dev/null");
  return jxtest::readFile(path);
}

std::string Openssl::x509(const std::string& der, const std::string& options) {
  return cryptotest::readBack("openssl x509 -inform DER -in {} -noout " + options, der);
}

const std::string& pythonFile(const std::string& name) {
  static std::map<std::string, std::string> files;
  if (files.empty()) {
    jxtest::TempDir dir;
    runCommand(std::string("/usr/bin/python3 ") + ZRPKI_MAKE_CERTS + " " + dir.path());
    for (const char* file : {"utf8.der", "late.der", "key.der"}) {
      files[file] = jxtest::readFile(dir.file(file));
    }
  }
  return files.at(name);
}

Zrpki_Cert* certOf(const std::string& der) {
  Zrpki_Cert* cert = nullptr;
  EXPECT_EQ(zrpkiex_der_buf_to_cert(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                                    static_cast<int>(der.size()), &cert),
            0);
  return cert;
}

Zrpki_Extension* createExt(const char* oid) {
  Zrpki_Extension* ext = nullptr;
  EXPECT_EQ(zrpkiex_create_ext(kVersion, oid, &ext), 0) << oid;
  return ext;
}

namespace {

std::string valueHex(X509_EXTENSION* extension) {
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  return cryptotest::toHex(ASN1_STRING_get0_data(value),
                           static_cast<size_t>(ASN1_STRING_length(value)));
}

}  // namespace

std::string extValue(Zrpki_Extension* ext, int* critical) {
  X509_EXTENSION* copy = nullptr;
  EXPECT_EQ(zrpki_ext_get_x509_ext(kVersion, ext, &copy), 0);
  if (copy == nullptr) return "(none)";
  const std::string hex = valueHex(copy);
  if (critical != nullptr) *critical = X509_EXTENSION_get_critical(copy);
  X509_EXTENSION_free(copy);
  return hex;
}

std::string certExtValue(const std::string& der, int nid) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_NE(x509, nullptr);
  if (x509 == nullptr) return "(none)";
  const int at = X509_get_ext_by_NID(x509, nid, -1);
  const std::string hex = at < 0 ? "(none)" : valueHex(X509_get_ext(x509, at));
  X509_free(x509);
  return hex;
}

}  // namespace certtest
