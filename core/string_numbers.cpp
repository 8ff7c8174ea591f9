// Number conversions, hexadecimal forms, the checksum step and the counted
// string helpers (names ending in C).
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/ascii.h"
#include "jxcore.h"

namespace jxcore {
namespace {

// Codes of the number conversions.
constexpr int32_t kNoText = 1002511;
constexpr int32_t kNoValuePointer = 1002512;
constexpr int32_t kTooLarge = 1002513;
constexpr int32_t kTooSmall = 1002514;
constexpr int32_t kNotANumber = 1002515;
constexpr int32_t kNegativeDecimals = 1002516;
constexpr int32_t kNoBuffer = 1002517;
constexpr int32_t kDoesNotFit = 1002518;
constexpr int32_t kValueIsNaN = 1002519;

constexpr size_t kMaxCountedNumber = 255;
constexpr int32_t kMaxItoaDigits = 127;

constexpr char kUpperHex[] = "0123456789ABCDEF";

// strtod in the C locale, whatever locale the process has chosen.
double strtodC(const char* text, char** end) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text, end, cLocale);
}

// Blanks, an optional sign, digits, an optional point and digits, with at
// least one digit and nothing after.
bool isPlainNumber(const char* text) {
  while (*text == ' ') ++text;
  if (*text == '+' || *text == '-') ++text;
  int digits = 0;
  for (; isDigit(*text); ++text) ++digits;
  if (*text == '.') {
    for (++text; isDigit(*text); ++text) ++digits;
  }
  return digits > 0 && *text == '\0';
}

int32_t string2Double(const char* text, double* value) {
  if (!isPlainNumber(text)) return kNotANumber;
  errno = 0;
  char* end = nullptr;
  double v = strtodC(text, &end);
  if (errno == ERANGE) return std::isinf(v) ? kTooLarge : kTooSmall;
  if (errno != 0 || std::isnan(v) || *end != '\0') return kNotANumber;
  *value = v;
  return 0;
}

// The checks shared by the counted helpers that copy length bytes.
bool countedArgsFit(const char* source, int32_t length, const char* destination, int32_t capacity,
                    const int32_t* produced) {
  return length >= 0 && capacity >= length && produced != nullptr &&
         (length == 0 || (source != nullptr && destination != nullptr));
}

template <typename Map>
int32_t mapBytes(const char* source, int32_t length, char* destination, int32_t capacity,
                 int32_t* produced, Map map) {
  if (!countedArgsFit(source, length, destination, capacity, produced)) return -1;
  for (int32_t i = 0; i < length; ++i) {
    destination[i] = static_cast<char>(map(static_cast<unsigned char>(source[i])));
  }
  *produced = length;
  return 0;
}

}  // namespace
}  // namespace jxcore

using namespace jxcore;

int32_t ZUSTRNG_Double2String(const double* value, int32_t decimals, char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return kNoBuffer;
  if (decimals < 0) return kNegativeDecimals;
  if (value == nullptr || std::isnan(*value)) return kValueIsNaN;
  // to_chars writes the C locale's fixed notation, so the point is always '.'.
  // Sign, 309 integer digits, point, decimals.
  int64_t longest = 311 + static_cast<int64_t>(decimals);
  try {
    std::string text(static_cast<size_t>(std::min<int64_t>(longest, size)), '\0');
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), *value,
                                   std::chars_format::fixed, decimals);
    auto length = end - text.data();
    if (ec != std::errc() || length > size - 1) return kDoesNotFit;
    memcpy(buffer, text.data(), static_cast<size_t>(length));
    buffer[length] = '\0';
    return 0;
  } catch (const std::bad_alloc&) {
    return kDoesNotFit;
  }
}

int32_t ZUSTRNG_String2Double(const char* text, double* value) {
  if (text == nullptr) return kNoText;
  if (value == nullptr) return kNoValuePointer;
  return string2Double(text, value);
}

int32_t ZUSTRNG_String2DoubleC(const char* text, int32_t length, double* value) {
  if (text == nullptr) return kNoText;
  if (value == nullptr) return kNoValuePointer;
  int32_t i = 0;
  while (i < length && text[i] == ' ') ++i;
  if (length - i <= 0 || static_cast<size_t>(length - i) > kMaxCountedNumber) return kNotANumber;
  char copy[kMaxCountedNumber + 1];
  memcpy(copy, text + i, static_cast<size_t>(length - i));
  copy[length - i] = '\0';
  return string2Double(copy, value);
}

int32_t ZUSTRNG_itoa(int32_t value, int32_t base, int32_t minDigits, char* out) {
  if (out == nullptr) return -1;
  out[0] = '\0';
  if (base < 2 || base > 36) return -1;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char digits[32];
  int n = 0;
  // The magnitude as unsigned, so that the most negative value is exact.
  uint32_t v = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  for (; v != 0; v /= static_cast<uint32_t>(base)) digits[n++] = kDigits[v % base];
  int32_t width = std::clamp(minDigits, 0, kMaxItoaDigits);
  char* p = out;
  if (value < 0) *p++ = '-';
  for (int32_t i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  return static_cast<int32_t>(p - out);
}

int32_t ZUCHECKS_Sum(const char* text1, const char* text2, int32_t* accumulator) {
  auto sums = [](const char* text, uint8_t& even, uint8_t& odd) {
    even = odd = 0;
    for (size_t i = 0; text != nullptr && text[i] != '\0'; ++i) {
      (i % 2 == 0 ? even : odd) += static_cast<uint8_t>(text[i]);
    }
  };
  uint8_t e1, o1, e2, o2;
  sums(text1, e1, o1);
  if (text2 == nullptr || text2[0] == '\0' || accumulator == nullptr) return 0;
  sums(text2, e2, o2);
  uint32_t step = (o1 * 256u + e1) * (o2 * 256u + e2);
  *accumulator = static_cast<int32_t>(static_cast<uint32_t>(*accumulator) + step);
  return e2;
}

void ZUCHECKS_Hex(const void* data, int32_t length, char* out) {
  if (data == nullptr || out == nullptr) return;
  auto bytes = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; i < length; ++i) {
    out[2 * i] = kUpperHex[bytes[i] >> 4];
    out[2 * i + 1] = kUpperHex[bytes[i] & 0xF];
  }
}

void ZUCHECKS_Bin(const char* hex, char* out) {
  if (hex == nullptr || out == nullptr) return;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    // The pair as scanf's %x reads it (blanks, sign, digits); no digit gives 0.
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    *out++ = static_cast<char>(strtoul(pair, nullptr, 16));
  }
}

int32_t ZUCHECKS_HexC(const char* source, int32_t length, char* destination, int32_t capacity,
                      int32_t* produced) {
  if (produced == nullptr || length < 0 || length > INT32_MAX / 2) return -1;
  *produced = 2 * length;
  if (capacity < 2 * length || (length > 0 && (source == nullptr || destination == nullptr))) {
    return -1;
  }
  // From the end backwards, so that the destination may be the source.
  for (int32_t i = length - 1; i >= 0; --i) {
    auto c = static_cast<unsigned char>(source[i]);
    destination[2 * i + 1] = kUpperHex[c & 0xF];
    destination[2 * i] = kUpperHex[c >> 4];
  }
  return 0;
}

int32_t ZUCHECKS_BinC(const char* source, int32_t length, char* destination, int32_t capacity,
                      int32_t* produced) {
  if (produced == nullptr || length < 0) return -1;
  *produced = length / 2;
  if (capacity < length / 2 || (length > 1 && (source == nullptr || destination == nullptr))) {
    return -1;
  }
  for (int32_t i = 0; i < length / 2; ++i) {
    destination[i] = static_cast<char>(hexValue(source[2 * i]) << 4 | hexValue(source[2 * i + 1]));
  }
  return 0;
}

int32_t lcaseC(const char* source, int32_t length, char* destination, int32_t capacity,
               int32_t* produced) {
  return mapBytes(source, length, destination, capacity, produced,
                  [](unsigned char c) { return toLower(static_cast<char>(c)); });
}

int32_t ucaseC(const char* source, int32_t length, char* destination, int32_t capacity,
               int32_t* produced) {
  // Latin-1 lower-case letters too, but not eth (0xF0), the division sign
  // (0xF7) and y with diaeresis (0xFF, no upper case in Latin-1).
  return mapBytes(source, length, destination, capacity, produced, [](unsigned char c) {
    bool latin1 = c >= 0xE0 && c <= 0xFE && c != 0xF0 && c != 0xF7;
    return latin1 || isLower(static_cast<char>(c)) ? c - 0x20 : c;
  });
}

int32_t ltrimC(const char* source, int32_t length, char* destination, int32_t capacity,
               int32_t* produced) {
  if (!countedArgsFit(source, length, destination, capacity, produced)) return -1;
  int32_t skip = 0;
  while (skip < length && source[skip] == ' ') ++skip;
  if (length > skip) memmove(destination, source + skip, static_cast<size_t>(length - skip));
  *produced = length - skip;
  return 0;
}

int32_t rtrimC(const char* source, int32_t length, char* destination, int32_t capacity,
               int32_t* produced) {
  if (length == 0 && produced != nullptr) {
    *produced = 0;
    return 0;
  }
  if (!countedArgsFit(source, length, destination, capacity, produced)) return -1;
  while (length > 0 && (source[length - 1] == ' ' || source[length - 1] == '\0')) --length;
  if (source != destination && length > 0)
    memmove(destination, source, static_cast<size_t>(length));
  *produced = length;
  return 0;
}

int32_t str_isupperC(const char* data, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    if (isLower(data[i])) return 0;
  }
  return 1;
}

int32_t str_islowerC(const char* data, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    if (isUpper(data[i])) return 0;
  }
  return 1;
}

int32_t starts_withC(const char* data, int32_t length, const char* prefix, int32_t prefixLength) {
  if (prefixLength < 0 || length < prefixLength) return 0;
  if (prefixLength == 0) return 1;
  if (data == nullptr || prefix == nullptr) return 0;
  return memcmp(data, prefix, static_cast<size_t>(prefixLength)) == 0 ? 1 : 0;
}

int32_t ZUSTRNG_ReverseC(const char* source, int32_t length, char* destination, int32_t capacity,
                         int32_t* produced) {
  if (destination == nullptr || length < 0 || capacity < length) return -1;
  if (length > 0 && source == nullptr) return -1;
  if (length > 0) {
    memmove(destination, source, static_cast<size_t>(length));
    std::reverse(destination, destination + length);
  }
  if (produced != nullptr) *produced = length;
  return length;
}
