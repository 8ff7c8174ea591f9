#include "pki/cmc/cmc_test_util.h"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto_thunks.h"
#include "mvpki_layout.h"
#include "pki/crypto/crypto_module.h"
#include "pki/zrpki_test_util.h"

namespace cmctest {

CmcModule::CmcModule() {
  tree_.addCompanions();
  environment_.set(MVPKI_HOME_ENV, tree_.home());
  EXPECT_EQ(mvopenssl_crypto_load_functions(kVersion, nullptr), 0);
  EXPECT_EQ(zrpki_libcmc_init(kVersion, 0, nullptr), 0);
  zrpkiex_error_clear(kVersion);
}

CmcModule::~CmcModule() {
  zrpki_libcmc_cleanup(kVersion);
  mvopenssl_crypto_unload_functions(kVersion);
}

std::string tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t length = content.size();
  if (length < 0x80) {
    out += static_cast<char>(length);
  } else if (length < 0x100) {
    out += '\x81';
    out += static_cast<char>(length);
  } else {
    out += '\x82';
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  }
  return out + content;
}

std::string bytesOf(const std::string& hex) {
  const std::vector<unsigned char> bytes = cryptotest::fromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

std::string asn1parse(const std::string& der) {
  const std::string out = cryptotest::readBack("openssl asn1parse -inform DER -in {}", der);
  // "    0:d=0  hl=2 l=   8 cons: SEQUENCE" becomes "0:cons: SEQUENCE".
  std::istringstream lines(out);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    const size_t depth = line.find("d=");
    const size_t kind =
        line.find("prim:") != std::string::npos ? line.find("prim:") : line.find("cons:");
    if (depth == std::string::npos || kind == std::string::npos) continue;
    std::string rest = line.substr(kind);
    while (rest.find("  ") != std::string::npos) rest.erase(rest.find("  "), 1);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    result += line.substr(depth + 2, line.find(' ', depth) - depth - 2) + ":" + rest + "\n";
  }
  return result;
}

namespace {

struct PartyFiles {
  jxtest::TempDir dir;
  PartyFiles() {
    const std::string rsa = " -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ";
    cryptotest::runCommand("cd " + dir.path() + " && openssl genpkey" + rsa +
                           "req.key 2>/dev/null && openssl genpkey" + rsa +
                           "ca.key 2>/dev/null && openssl pkey -in req.key -outform DER -out "
                           "req.key.der && openssl req -new -key req.key -subj '/CN=CMC "
                           "requester' -outform DER -out req.der && openssl req -x509 -key "
                           "req.key -subj '/CN=CMC requester' -days 30 -outform DER -out req.crt "
                           "&& openssl req -x509 -key ca.key -subj '/CN=CMC authority' -days 30 "
                           "-outform DER -out ca.crt");
  }
};

const PartyFiles& partyFiles() {
  static const PartyFiles files;
  return files;
}

Zrpki_Cert* certFile(const std::string& path) {
  const std::string der = jxtest::readFile(path);
  Zrpki_Cert* cert = nullptr;
  EXPECT_EQ(zrpkiex_der_buf_to_cert(kVersion, reinterpret_cast<const unsigned char*>(der.data()),
                                    static_cast<int>(der.size()), &cert),
            0);
  return cert;
}

}  // namespace

Parties::Parties() {
  const PartyFiles& files = partyFiles();
  EVP_PKEY* pkey = cryptotest::privateKeyFromDer(jxtest::readFile(files.dir.file("req.key.der")));
  key = cryptotest::libraryKeyOf(pkey);
  EVP_PKEY_free(pkey);
  cert = certFile(files.dir.file("req.crt"));
  caCert = certFile(files.dir.file("ca.crt"));
  requestDer = jxtest::readFile(files.dir.file("req.der"));
  EXPECT_EQ(
      zrpkiex_der_buf_to_p10(kVersion, reinterpret_cast<const unsigned char*>(requestDer.data()),
                             static_cast<int>(requestDer.size()), &request),
      0);
}

Parties::~Parties() {
  zrpkiex_key_release(kVersion, key);
  zrpkiex_cert_release(kVersion, cert);
  zrpkiex_cert_release(kVersion, caCert);
  zrpkiex_p10_release(kVersion, request);
}

const std::string& Parties::dir() const { return partyFiles().dir.path(); }

std::string Parties::file(const std::string& name) const { return partyFiles().dir.file(name); }

std::string newestEntry() {
  const auto entries = zrpkitest::errorEntries();
  if (entries.empty()) return "";
  const std::string& last = entries.back();
  return last.substr(0, last.find('|')) + "|" + last.substr(last.rfind('|') + 1);
}

std::string bodyOf(const unsigned char* message, int length) {
  const std::string text(reinterpret_cast<const char*>(message), length > 0 ? length : 0);
  const size_t end = text.find("\r\n\r\n");
  return end == std::string::npos ? "" : text.substr(end + 4);
}

PKIData* pkiDataOf(const std::string& body, bool* isSigned) {
  Zrpki_Pkcs7* p7 = nullptr;
  if (zrpkiex_der_buf_to_p7(kVersion, reinterpret_cast<const unsigned char*>(body.data()),
                            static_cast<int>(body.size()), &p7) != 0) {
    return nullptr;
  }
  if (isSigned != nullptr) *isSigned = zrpki_p7_is_signed(p7) == 1;
  unsigned char* content = nullptr;
  const int length = zrpki_p7_get_content(kVersion, p7, &content);
  zrpkiex_p7_release(kVersion, p7);
  const unsigned char* cursor = content;
  PKIData* data = length > 0 ? mvopenssl_d2i_PKIData(nullptr, &cursor, length) : nullptr;
  zrpki_mem_free(kVersion, content);
  return data;
}

std::vector<int> controlTypes(const PKIData* data) {
  auto* controls = reinterpret_cast<const OPENSSL_STACK*>(data->controlSequence);
  std::vector<int> types;
  for (int i = 0; i < OPENSSL_sk_num(controls); ++i) {
    auto* control = static_cast<const TaggedAttribute*>(OPENSSL_sk_value(controls, i));
    types.push_back(OBJ_obj2nid(control->attrType));
  }
  return types;
}

std::string controlValue(const PKIData* data, int index) {
  auto* controls = reinterpret_cast<const OPENSSL_STACK*>(data->controlSequence);
  auto* control = static_cast<const TaggedAttribute*>(OPENSSL_sk_value(controls, index));
  if (control == nullptr) return "(no control)";
  auto* values = reinterpret_cast<const OPENSSL_STACK*>(control->attrValues);
  if (OPENSSL_sk_num(values) != 1) return "(not one value)";
  auto* value = static_cast<const ASN1_TYPE*>(OPENSSL_sk_value(values, 0));
  if (value->type != V_ASN1_OCTET_STRING) return "(not an octet string)";
  return std::string(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.octet_string)),
      static_cast<size_t>(ASN1_STRING_length(value->value.octet_string)));
}

}  // namespace cmctest
