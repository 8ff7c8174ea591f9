// DER wrapping and the split of an encoded CRL into its parts.
#include "pki/crl/crl_der.h"

namespace zrpki::der {

void appendTlv(std::string& out, unsigned char tag, const std::string& content) {
  out += static_cast<char>(tag);
  const size_t length = content.size();
  if (length < 0x80) {
    out += static_cast<char>(length);
  } else {
    int bytes = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) ++bytes;
    out += static_cast<char>(0x80 | bytes);
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xff);
  }
  out += content;
}

bool readTlv(const unsigned char* data, size_t size, size_t* header, size_t* content) {
  if (size < 2 || (data[0] & 0x1f) == 0x1f) return false;
  size_t length = data[1];
  size_t used = 2;
  if (length & 0x80) {
    const size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || size < 2 + bytes) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | data[2 + i];
    used += bytes;
  }
  if (length > size - used) return false;
  *header = used;
  *content = length;
  return true;
}

bool splitCrl(const std::string& encoded, CrlParts* parts) {
  const auto* data = reinterpret_cast<const unsigned char*>(encoded.data());
  size_t header = 0, content = 0;
  if (encoded.size() > INT32_MAX || !readTlv(data, encoded.size(), &header, &content)) return false;
  const size_t end = header + content;
  size_t at = header;
  size_t tbsHeader = 0, tbsContent = 0;
  if (!readTlv(data + at, end - at, &tbsHeader, &tbsContent)) return false;
  parts->tbsOffset = static_cast<int32_t>(at);
  parts->tbsLength = static_cast<int32_t>(tbsHeader + tbsContent);
  const size_t tbsEnd = at + tbsHeader + tbsContent;
  size_t field = at + tbsHeader;
  size_t h = 0, c = 0;
  if (!readTlv(data + field, tbsEnd - field, &h, &c)) return false;
  if (data[field] == 0x02) {  // the optional version
    field += h + c;
    if (!readTlv(data + field, tbsEnd - field, &h, &c)) return false;
  }
  if (data[field] != 0x30) return false;
  parts->innerAlgOffset = static_cast<int32_t>(field);
  parts->innerAlgLength = static_cast<int32_t>(h + c);
  parts->tailOffset = static_cast<int32_t>(tbsEnd);
  parts->tailLength = static_cast<int32_t>(end - tbsEnd);
  return true;
}

}  // namespace zrpki::der
