#include "agent/filetransfer/control_block.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace ft {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::int64_t kLargestDecimalSize = 2147483646;

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Up to `width` leading decimal digits of `text` (0 for none).
std::size_t leadingNumber(std::span<const char> text, std::size_t width) noexcept {
  std::size_t value = 0;
  for (std::size_t i = 0; i < width && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  return value;
}

void writeNumber5(char* at, std::size_t value) noexcept {
  for (int i = 4; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The value of entry `name`, bounded by the header's total and the bytes
// given; false when there is no such entry within them.
bool findValue(std::span<const char> block, std::string_view name, std::string_view& value) {
  const std::size_t total = static_cast<std::size_t>(controlBlockLength(block));
  if (total < kControlHeaderLength) return false;
  const std::size_t limit = total < block.size() ? total : block.size();
  const std::size_t keyLength = name.size() + 1;  // name and '='
  std::size_t at = kControlHeaderLength;
  while (at < limit) {
    const std::size_t entry = leadingNumber(block.subspan(at, limit - at), 5);
    if (entry == 0 || entry > limit - at) return false;
    if (entry >= keyLength + 9) {
      const char* text = block.data() + at;
      if (std::memcmp(text + 6, name.data(), name.size()) == 0 && text[6 + name.size()] == '=') {
        value = std::string_view(text + keyLength + 7, entry - keyLength - 9);
        return true;
      }
    }
    at += entry;
  }
  return false;
}

// A signed decimal that fills the whole text, within [low, high].
bool parseDecimal(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return false;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

int controlBlockLength(std::span<const char> block) noexcept {
  return static_cast<int>(leadingNumber(block, 5));
}

int addControlEntry(std::span<char> block, std::string_view name, const void* value,
                    std::size_t length) {
  if (block.size() <= kControlHeaderLength) return -1;
  std::size_t at =
      block[0] == '\0' ? kControlHeaderLength : static_cast<std::size_t>(controlBlockLength(block));
  if (at < kControlHeaderLength) at = kControlHeaderLength;
  const std::size_t entry = name.size() + length + 10;
  if (entry > kControlMaxLength || entry > kControlMaxLength - at) return -1;
  const std::size_t total = at + entry;
  if (total >= block.size()) return -1;  // room for the NUL too

  char* out = block.data() + at;
  writeNumber5(out, entry);
  out[5] = '-';
  std::memcpy(out + 6, name.data(), name.size());
  out += 6 + name.size();
  *out++ = '=';
  *out++ = '\'';
  if (length != 0) std::memcpy(out, value, length);
  out += length;
  *out++ = '\'';
  *out++ = ';';
  *out = '\0';
  writeNumber5(block.data(), total);
  block[5] = ':';
  return 0;
}

int addControlOID(std::span<char> block, std::int32_t oid) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%i", static_cast<int>(oid));
  return addControlEntry(block, "OID", text, static_cast<std::size_t>(n));
}

int addControlSize(std::span<char> block, std::int64_t size) {
  char text[24];
  if (size <= kLargestDecimalSize && size >= std::numeric_limits<std::int32_t>::min()) {
    const int n = std::snprintf(text, sizeof text, "%i", static_cast<int>(size));
    return addControlEntry(block, "SIZ", text, static_cast<std::size_t>(n));
  }
  text[0] = '0';
  text[1] = 'x';
  const auto bits = static_cast<std::uint64_t>(size);
  for (int i = 0; i < 16; ++i) text[2 + i] = kHexDigits[(bits >> (60 - 4 * i)) & 15];
  return addControlEntry(block, "SIZ", text, 18);
}

int addControlRestartPoint(std::span<char> block, const std::uint8_t* bytes, std::size_t length) {
  std::string text(2 * length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return addControlEntry(block, "RST", text.data(), text.size());
}

int addControlRestartPoint(std::span<char> block, const RestartPoint& point) {
  std::uint8_t bytes[kRestartPointBytes];
  encodeRestartPoint(point, bytes);
  return addControlRestartPoint(block, bytes, sizeof bytes);
}

int getControlInt(std::span<const char> block, std::string_view name, std::int32_t& out) {
  std::string_view value;
  std::int64_t number = 0;
  if (!findValue(block, name, value) ||
      !parseDecimal(value, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), number)) {
    return -1;
  }
  out = static_cast<std::int32_t>(number);
  return 0;
}

int getControlSize(std::span<const char> block, std::int64_t& out) {
  std::string_view value;
  if (!findValue(block, "SIZ", value)) return -1;
  if (value.size() >= 2 && value[1] == 'x') {
    if (value.size() != 18 || value[0] != '0') return -1;
    std::uint64_t bits = 0;
    for (std::size_t i = 2; i < 18; ++i) {
      const int digit = hexValue(value[i]);
      if (digit < 0) return -1;
      bits = bits << 4 | static_cast<std::uint64_t>(digit);
    }
    // No file is larger than a signed 64-bit size.
    if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
    out = static_cast<std::int64_t>(bits);
    return 0;
  }
  // No file has a negative size.
  std::int64_t number = 0;
  if (!parseDecimal(value, 0, std::numeric_limits<std::int32_t>::max(), number)) return -1;
  out = number;
  return 0;
}

bool getControlString(std::span<const char> block, std::string_view name, std::string& out) {
  std::string_view value;
  if (!findValue(block, name, value)) return false;
  out.assign(value);
  return true;
}

bool getControlRestartPoint(std::span<const char> block, RestartPoint& out) {
  std::string_view value;
  if (!findValue(block, "RST", value) || value.size() != 2 * kRestartPointBytes) return false;
  std::uint8_t bytes[kRestartPointBytes];
  for (std::size_t i = 0; i < kRestartPointBytes; ++i) {
    const int high = hexValue(value[2 * i]);
    const int low = hexValue(value[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  out = decodeRestartPoint(bytes);
  return true;
}

void encodeRestartPoint(const RestartPoint& point,
                        std::uint8_t bytes[kRestartPointBytes]) noexcept {
  const auto position = static_cast<std::uint64_t>(point.position);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(position >> (8 * i));
  std::memcpy(bytes + 8, point.digest.data(), point.digest.size());
}

RestartPoint decodeRestartPoint(const std::uint8_t bytes[kRestartPointBytes]) noexcept {
  std::uint64_t position = 0;
  for (int i = 7; i >= 0; --i) position = position << 8 | bytes[i];
  RestartPoint point{static_cast<std::int64_t>(position), {}};
  std::memcpy(point.digest.data(), bytes + 8, point.digest.size());
  return point;
}

}  // namespace ft
