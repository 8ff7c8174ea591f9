// The decoder of one attribute value of a DN string (quotes, blanks,
// backslash escapes and hex pairs) and its character conversions.
#include <cstring>
#include <string>
#include <vector>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModUtils;

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHexPair(const unsigned char* at) { return hexValue(at[0]) >= 0 && hexValue(at[1]) >= 0; }

// The characters a PrintableString may hold.
bool isPrintableChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr(" '()+,-./:=?", c) != nullptr);
}

// Characters an escape keeps as they are in a value.
bool isEscapedSpecial(unsigned char c) { return c != '\0' && strchr("\"+,;<>\\", c) != nullptr; }

int failSyntax(int version, const char* message) {
  ZRPKI_PUSH(version, kModUtils, zrpki::kDnSyntax, message);
  return -1;
}

// The decoded value, its printable flag and the trailing-blank mark.
class Output {
 public:
  void add(const unsigned char* bytes, int count, bool blank = false) {
    for (int i = 0; i < count; ++i) {
      if (!isPrintableChar(bytes[i])) printable_ = false;
      text_.push_back(static_cast<char>(bytes[i]));
    }
    if (!blank) kept_ = text_.size();
  }
  void add(unsigned char byte, bool blank = false) { add(&byte, 1, blank); }
  void dropTrailingBlanks() { text_.resize(kept_); }
  const std::string& text() const { return text_; }
  bool printable() const { return printable_; }

 private:
  std::string text_;
  size_t kept_ = 0;
  bool printable_ = true;
};

}  // namespace

extern "C" {

int zrpki_is_space(int, int character) {
  const int c = character & 0xFF;
  return (c >= 9 && c <= 13) || c == ' ' ? 1 : 0;
}

int zrpki_dn_latin1_to_utf8(int version, const unsigned char* in, int, int* consumed,
                            unsigned char* out) {
  const int count = mvopenssl_UTF8_putc(out, 8, in[0]);
  if (count <= 0) {
    ZRPKI_PUSH(version, kModUtils, zrpki::kErrUnderlying, "encoding string to UTF-8");
    return count;
  }
  *consumed = 1;
  return count;
}

int zrpki_dn_utf8_to_codepoint(int version, const unsigned char* in, int remaining, int* consumed,
                               unsigned char* out) {
  if (in[0] < 0x80) {
    out[0] = in[0];
    *consumed = 1;
    return 1;
  }
  int size = 0;
  while (size < 8 && (in[0] & (0x80 >> size)) != 0) ++size;
  if (size > remaining) {
    ZRPKI_PUSH(version, kModUtils, zrpki::kErrParameter, "incorrectly encoded UTF-8 string");
    return -1;
  }
  unsigned long value = 0;
  if (mvopenssl_UTF8_getc(in, size, &value) != size) {
    ZRPKI_PUSH(version, kModUtils, zrpki::kErrParameter, "decoding UTF-8 string");
    return -1;
  }
  int count = 0;
  do {
    out[count++] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  } while (value != 0 && count < 4);
  *consumed = size;
  return count;
}

int zrpki_dn_hex_escape(int version, const unsigned char* in, int remaining,
                        Zrpki_DnConvert convert, int* consumed, unsigned char* out) {
  std::vector<unsigned char> bytes;
  int at = 0;
  while (at + 3 <= remaining && in[at] == '\\' && isHexPair(in + at + 1)) {
    bytes.push_back(static_cast<unsigned char>(hexValue(in[at + 1]) << 4 | hexValue(in[at + 2])));
    at += 3;
    if (at >= remaining || in[at] != '\\') break;
  }
  if (bytes.empty()) return 0;
  const int count = static_cast<int>(bytes.size());
  int written = 0;
  if (convert == nullptr) {
    memcpy(out, bytes.data(), bytes.size());
    written = count;
  } else {
    // Character by character, so a run may hold any number of them.
    for (int from = 0; from < count;) {
      int used = 0;
      const int made = convert(version, bytes.data() + from, count - from, &used, out + written);
      if (made <= 0 || used <= 0) return -1;
      written += made;
      from += used;
    }
  }
  *consumed = 3 * count;
  return written;
}

int zrpki_dn_value_decode(int version, const char** cursor, int length, Zrpki_DnConvert convert,
                          Zrpki_DnEscape escape, Zrpki_DnConvert escape_convert, char** text,
                          int* printable) {
  if (cursor == nullptr || *cursor == nullptr) {
    ZRPKI_PUSH(version, kModUtils, zrpki::kErrParameter, "null input string");
    return -1;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(*cursor);
  Output output;
  const bool quoted = length > 0 && in[0] == '"';
  bool seen = false;  // a non-blank character of the value
  int i = quoted ? 1 : 0;
  unsigned char converted[8];
  // The escape handler's output, made once: it never exceeds the input.
  std::vector<unsigned char> escaped;
  while (i < length) {
    const unsigned char c = in[i];
    if (c == '"') {
      if (!quoted)
        return failSyntax(version, "ldap DN value has embedded quote that is not escaped");
      ++i;
      break;
    }
    if (zrpki_is_space(version, c)) {
      if (quoted || seen) output.add(c, !quoted);
      ++i;
      continue;
    }
    if (c == '#' && !quoted && !seen) {
      return failSyntax(version, "this form of attribute value is not supported yet");
    }
    if (c != '\0' && strchr("+,;<>", c) != nullptr && !quoted) {
      if (c == '<' || c == '>') {
        return failSyntax(version, "ldap DN value contains unescaped special characters");
      }
      break;
    }
    seen = true;
    if (c == '\\') {
      if (i + 1 >= length) return failSyntax(version, "ldap DN has trailing escape character");
      const unsigned char next = in[i + 1];
      if (isEscapedSpecial(next) || (next == '#' && output.text().empty())) {
        output.add(next);
        i += 2;
        continue;
      }
      int used = 0;
      if (escaped.empty()) escaped.resize(static_cast<size_t>(length));
      const int made = escape == nullptr ? 0
                                         : escape(version, in + i, length - i, escape_convert,
                                                  &used, escaped.data());
      if (made <= 0 || used <= 0) {
        return failSyntax(version, "escape char escaping non-special character");
      }
      output.add(escaped.data(), made);
      i += used;
      continue;
    }
    if (convert == nullptr) {
      output.add(c);
      ++i;
      continue;
    }
    int used = 0;
    const int made = convert(version, in + i, length - i, &used, converted);
    if (made <= 0 || used <= 0) return -1;
    output.add(converted, made);
    i += used;
  }
  *cursor += i;
  if (!quoted) output.dropTrailingBlanks();
  const std::string& value = output.text();
  *text = static_cast<char*>(zrpki_mem_alloc(version, value.size() + 1));
  if (*text == nullptr) {
    ZRPKI_PUSH(version, kModUtils, zrpki::kErrMemory, "allocating UTF-8 encoded value");
    return -1;
  }
  memcpy(*text, value.c_str(), value.size() + 1);
  *printable = output.printable() ? 1 : 0;
  return static_cast<int>(value.size());
}

int zrpki_dn_value_latin1(int version, const char** cursor, int length, char** text,
                          int* printable) {
  return zrpki_dn_value_decode(version, cursor, length, zrpki_dn_latin1_to_utf8, nullptr, nullptr,
                               text, printable);
}

int zrpki_dn_value_utf8_codes(int version, const char** cursor, int length, char** text,
                              int* printable) {
  return zrpki_dn_value_decode(version, cursor, length, zrpki_dn_utf8_to_codepoint, nullptr,
                               nullptr, text, printable);
}

int zrpki_dn_value_utf8_hex_codes(int version, const char** cursor, int length, char** text,
                                  int* printable) {
  return zrpki_dn_value_decode(version, cursor, length, zrpki_dn_utf8_to_codepoint,
                               zrpki_dn_hex_escape, zrpki_dn_utf8_to_codepoint, text, printable);
}

int zrpki_dn_value_raw(int version, const char** cursor, int length, char** text, int* printable) {
  return zrpki_dn_value_decode(version, cursor, length, nullptr, zrpki_dn_hex_escape, nullptr, text,
                               printable);
}

}  // extern "C"
