// Test support for the CMC module: the module started over the built
// companions, DER written by hand, `openssl asn1parse` of bytes, and an
// authority's and a requester's keys, certificates and request made by the
// openssl command.
#pragma once

#include <string>
#include <vector>

#include "pki/cmc/cmc.h"
#include "pki/crypto/crypto_test_util.h"
#include "tests/support/temp_dir.h"

namespace cmctest {

using cryptotest::kVersion;

// The crypto companion loaded and the CMC module started on an
// installation found through MVPKIHOME; the destructor stops and unloads.
class CmcModule {
 public:
  CmcModule();
  ~CmcModule();

 private:
  zrpkitest::InstallTree tree_;
  zrpkitest::Environment environment_;
};

// DER written independently of the library: a tag, its length and content.
std::string tlv(unsigned char tag, const std::string& content);
std::string bytesOf(const std::string& hex);
using cryptotest::hexOf;
// What `openssl asn1parse -inform DER` prints for the bytes (offsets
// dropped, so that lines compare as "depth:type:value").
std::string asn1parse(const std::string& der);

// An encoding made by one of the companion's encoders.
template <typename T>
std::string encoded(int (*i2d)(const T*, unsigned char**), const T* value) {
  const int length = i2d(value, nullptr);
  if (length <= 0) return "(none)";
  std::string out(static_cast<size_t>(length), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  i2d(value, &cursor);
  return out;
}

// The requester's RSA key with its certificate and a PKCS#10 request, and
// the authority's encryption key and certificate, as files in a directory
// (made once per process) and as library objects (released by the
// destructor).
class Parties {
 public:
  Parties();
  ~Parties();
  const std::string& dir() const;
  std::string file(const std::string& name) const;
  Zrpki_Key* key = nullptr;         // the requester's private key
  Zrpki_Cert* cert = nullptr;       // its self-signed certificate
  Zrpki_Pkcs10* request = nullptr;  // a request signed with it
  Zrpki_Cert* caCert = nullptr;     // the authority's encryption certificate
  std::string requestDer;
};

// The message of the newest error stack entry with its code, "code|message".
std::string newestEntry();

// The HTTP body of a request message (after the header's empty line).
std::string bodyOf(const unsigned char* message, int length);

// The request body of a wrapped request: its PKCS#7's content decoded as
// a PKIData (the caller frees it), null when any step fails.
PKIData* pkiDataOf(const std::string& body, bool* isSigned = nullptr);

// The object numbers of a body's controls, in order.
std::vector<int> controlTypes(const PKIData* data);
// The contents of the OCTET STRING that is the control's one value.
std::string controlValue(const PKIData* data, int index);

}  // namespace cmctest
