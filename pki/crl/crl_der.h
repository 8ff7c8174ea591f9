// The DER pieces a changed CRL is encoded anew from: OpenSSL encodings
// appended to a byte string, TLV wrapping, and where the parts of an encoded
// CRL lie.
#pragma once

#include <cstdint>
#include <string>

namespace zrpki::der {

// Appends `object` encoded by OpenSSL's `encode`: false when it fails.
template <typename T>
bool append(std::string& out, int (*encode)(const T*, unsigned char**), const T* object) {
  const int length = encode(object, nullptr);
  if (length <= 0) return false;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(length));
  auto* cursor = reinterpret_cast<unsigned char*>(&out[start]);
  if (encode(object, &cursor) != length) {
    out.resize(start);
    return false;
  }
  return true;
}

// Appends tag, DER length and `content`.
void appendTlv(std::string& out, unsigned char tag, const std::string& content);

// The header and content lengths of the TLV at `data`: false when it does
// not fit in `size` bytes or its length is not in definite form.
bool readTlv(const unsigned char* data, size_t size, size_t* header, size_t* content);

// Offsets into an encoded CertificateList.
struct CrlParts {
  int32_t tbsOffset = 0, tbsLength = 0;            // the whole tbsCertList
  int32_t innerAlgOffset = 0, innerAlgLength = 0;  // its signature algorithm
  int32_t tailOffset = 0, tailLength = 0;          // outer algorithm and signature
};
bool splitCrl(const std::string& encoded, CrlParts* parts);

}  // namespace zrpki::der
