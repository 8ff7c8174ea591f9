#include "agent/protocol/base64.h"

#include <openssl/evp.h>

namespace jx7 {
namespace {

// Pieces handed to libcrypto at once: whole groups, well within an int.
constexpr std::size_t kEncodePiece = 3 << 24;
constexpr std::size_t kDecodePiece = 4 << 24;

// The value of an alphabet character, or -1.
int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const void* bytes, std::size_t length) {
  std::string text((length + 2) / 3 * 4, '\0');
  const auto* in = static_cast<const unsigned char*>(bytes);
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  for (std::size_t done = 0; done < length;) {
    const std::size_t n = length - done < kEncodePiece ? length - done : kEncodePiece;
    out += EVP_EncodeBlock(out, in + done, static_cast<int>(n));
    done += n;
  }
  return text;
}

bool base64Decode(std::string_view text, std::vector<std::uint8_t>* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  const std::size_t digits = text.size() - padding;
  for (std::size_t i = 0; i < digits; ++i) {
    if (digitValue(text[i]) < 0) return false;
  }
  // The bits of the last digit that no byte takes must be 0.
  if (padding != 0 && (digitValue(text[digits - 1]) & (padding == 2 ? 0x0f : 0x03)) != 0) {
    return false;
  }
  out->resize(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t done = 0; done < text.size();) {
    const std::size_t n = text.size() - done < kDecodePiece ? text.size() - done : kDecodePiece;
    if (EVP_DecodeBlock(out->data() + done / 4 * 3, in + done, static_cast<int>(n)) !=
        static_cast<int>(n / 4 * 3)) {
      out->clear();
      return false;
    }
    done += n;
  }
  out->resize(out->size() - padding);
  return true;
}

}  // namespace jx7
