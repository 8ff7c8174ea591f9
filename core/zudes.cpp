// The DES text form and binary form of short secrets, and the keystream
// scrambler. Every call derives its DES subkeys from the key it is given (or
// the configured default key) and wipes them before it returns, so the
// family keeps no key between calls.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/ascii.h"
#include "core/des.h"
#include "jxcore.h"

namespace {

using jxcore::des::Cipher;
using jxcore::des::kBlockSize;
using jxcore::des::wipe;

// The built-in key, written as its Latin-1 bytes.
constexpr const char* kBuiltInKey = jxcore::des::kDefaultKeyText;
constexpr char kKeyFileVariable[] = "JXCORE_DES_KEY_FILE";
constexpr char kKeyVariable[] = "JXCORE_DES_KEY";
// More than any key needs; the key is the first 8 bytes.
constexpr size_t kMaxKeyText = 255;

constexpr unsigned char kHeaderMark = 0xAD;
constexpr size_t kHeaderLength = 4;

// A key text that wipes itself.
class KeyText {
 public:
  KeyText() = default;
  ~KeyText() { wipe(text_, sizeof text_); }
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  char* data() { return text_; }
  const char* c_str() const { return text_; }

 private:
  char text_[kMaxKeyText + 1] = {};
};

// The default key from the settings (the key file, the variable, the built-in
// key); false when a key file is named that can't be used.
bool defaultKey(KeyText& key) {
  const char* file = std::getenv(kKeyFileVariable);
  if (file != nullptr && *file != '\0')
    return jxcore::des::readKeyFile(file, key.data(), kMaxKeyText + 1);
  const char* text = std::getenv(kKeyVariable);
  if (text == nullptr || *text == '\0') text = kBuiltInKey;
  strncpy(key.data(), text, kMaxKeyText);
  return true;
}

// The cipher for a call: the key text when one is given, else the default key.
std::optional<Cipher> cipherFor(const char* keyText) {
  if (keyText != nullptr && *keyText != '\0') return std::optional<Cipher>(std::in_place, keyText);
  KeyText key;
  if (!defaultKey(key)) return std::nullopt;
  return std::optional<Cipher>(std::in_place, key.c_str());
}

// Random fill for the last block; the format needs no more than unpredictable
// bytes, so a failing source leaves zeros rather than failing the call.
void fillRandom(uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int32_t encodeText(char* out, const char* text, const char* keyText) {
  if (out == nullptr) return -1;
  std::optional<Cipher> cipher = cipherFor(keyText);
  if (!cipher) {
    out[0] = '\0';
    return -1;
  }
  if (text == nullptr) text = "";
  // The text and its NUL, copied first so that out may overlap it.
  size_t used = strlen(text) + 1;
  size_t blocks = (used + kBlockSize - 1) / kBlockSize;
  std::vector<uint8_t> plain(blocks * kBlockSize);
  memcpy(plain.data(), text, used);
  fillRandom(plain.data() + used, plain.size() - used);

  out[0] = static_cast<char>(kHeaderMark);
  out[1] = static_cast<char>(kHeaderMark);
  out[2] = '1';
  out[3] = '0';
  char* digits = out + kHeaderLength;
  for (size_t b = 0; b < blocks; ++b) {
    jxcore::des::encodeBlock(*cipher, plain.data() + b * kBlockSize, digits + 16 * b);
  }
  digits[16 * blocks] = '\0';
  wipe(plain.data(), plain.size());
  return 0;
}

// The digits of a text in the text form, or null when it is not in the form.
const char* textFormDigits(const char* text) {
  auto u = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
  bool marks = (u(0) == kHeaderMark && u(1) == kHeaderMark) || (u(0) == '-' && u(1) == '-');
  if (!marks || text[2] != '1' || text[3] != '0') return nullptr;
  return strlen(text + kHeaderLength) % 16 == 0 ? text + kHeaderLength : nullptr;
}

int32_t decodeText(char* out, const char* text, const char* keyText, bool anyCase) {
  if (out == nullptr || text == nullptr) return -1;
  const char* digits = textFormDigits(text);
  if (digits == nullptr) {
    if (out != text) memmove(out, text, strlen(text) + 1);
    return 1;
  }
  std::optional<Cipher> cipher = cipherFor(keyText);
  if (!cipher) {
    out[0] = '\0';
    return -1;
  }
  size_t length = strlen(digits);
  if (length == 0) {
    out[0] = '\0';
    return 0;
  }
  size_t written;
  if (anyCase) {
    std::vector<char> upper(digits, digits + length);
    for (char& c : upper) c = jxcore::toUpper(c);
    written =
        jxcore::des::decodeBlocks(*cipher, upper.data(), length, reinterpret_cast<uint8_t*>(out));
  } else {
    written = jxcore::des::decodeBlocks(*cipher, digits, length, reinterpret_cast<uint8_t*>(out));
  }
  // The text ends at the encoder's NUL; bytes without one are cut to fit.
  if (memchr(out, '\0', written) == nullptr) out[written - 1] = '\0';
  return 0;
}

// The cipher of a binary-form call; none for missing buffers or key.
std::optional<Cipher> binaryCipher(void* out, const void* data, int32_t length,
                                   const char* keyText) {
  if (out == nullptr || length < 0 || (data == nullptr && length > 0)) return std::nullopt;
  return cipherFor(keyText);
}

int32_t encodeBinary(void* out, const void* data, int32_t length, const char* keyText) {
  std::optional<Cipher> cipher = binaryCipher(out, data, length, keyText);
  if (!cipher) return -1;
  auto* in = static_cast<const uint8_t*>(data);
  auto* o = static_cast<uint8_t*>(out);
  size_t whole = static_cast<size_t>(length) / kBlockSize * kBlockSize;
  size_t rest = static_cast<size_t>(length) - whole;
  // The last part first: out may overlap the data.
  uint8_t last[kBlockSize];
  if (rest != 0) {
    memcpy(last, in + whole, rest);
    fillRandom(last + rest, kBlockSize - rest);
  }
  for (size_t at = 0; at < whole; at += kBlockSize) cipher->encrypt(in + at, o + at);
  if (rest == 0) return length;
  cipher->encrypt(last, o + whole);
  o[whole + kBlockSize] = static_cast<uint8_t>(rest);
  wipe(last, sizeof last);
  return static_cast<int32_t>(whole + kBlockSize + 1);
}

int32_t decodeBinary(void* out, const void* data, int32_t length, const char* keyText) {
  std::optional<Cipher> cipher = binaryCipher(out, data, length, keyText);
  if (!cipher) return -1;
  auto* in = static_cast<const uint8_t*>(data);
  size_t whole = static_cast<size_t>(length) / kBlockSize * kBlockSize;
  // The count byte must be read before out, which may be data, is written.
  int count = static_cast<size_t>(length) - whole == 1 ? in[whole] : 0;
  auto* o = static_cast<uint8_t*>(out);
  for (size_t at = 0; at < whole; at += kBlockSize) cipher->decrypt(in + at, o + at);
  if (whole != 0 && count >= 1 && count <= 7) {
    return static_cast<int32_t>(whole - kBlockSize + static_cast<size_t>(count));
  }
  return static_cast<int32_t>(whole);
}

// The scrambler's register: a right shift whose new bit 31 is the XOR of
// bits 0 and 2 of the register before the shift.
uint32_t step(uint32_t& reg) {
  uint32_t top = (reg ^ (reg >> 2)) & 1;
  reg = (reg >> 1) | (top << 31);
  return reg;
}

}  // namespace

JXCORE_API int32_t ZUSTRNG_EnVorel(char* out, const char* text) {
  return encodeText(out, text, nullptr);
}

JXCORE_API int32_t ZUSTRNG_EnVorel2(char* out, const char* text, const char* key) {
  return encodeText(out, text, key);
}

JXCORE_API int32_t ZUSTRNG_DeVorel(char* out, const char* text) {
  return decodeText(out, text, nullptr, false);
}

JXCORE_API int32_t ZUSTRNG_DeVorel2(char* out, const char* text, const char* key) {
  return decodeText(out, text, key, true);
}

JXCORE_API int32_t ZUSTRNG_EnVorelBin(void* out, const void* data, int32_t length) {
  return encodeBinary(out, data, length, nullptr);
}

JXCORE_API int32_t ZUSTRNG_EnVorelBin2(void* out, const void* data, int32_t length,
                                       const char* key) {
  return encodeBinary(out, data, length, key);
}

JXCORE_API int32_t ZUSTRNG_DeVorelBin(void* out, const void* data, int32_t length) {
  return decodeBinary(out, data, length, nullptr);
}

JXCORE_API int32_t ZUSTRNG_DeVorelBin2(void* out, const void* data, int32_t length,
                                       const char* key) {
  return decodeBinary(out, data, length, key);
}

JXCORE_API int32_t ZUSTRNG_Vorel(int32_t seed, void* data, int32_t length) {
  uint32_t reg = static_cast<uint32_t>(seed);
  uint8_t table[256];
  size_t size = (step(reg) & 0x7F) + 129;
  for (size_t i = 0; i < size; ++i) table[i] = static_cast<uint8_t>(step(reg) % 255 + 1);
  auto* bytes = static_cast<uint8_t*>(data);
  if (bytes != nullptr) {
    for (int32_t i = 0; i < length; ++i) bytes[i] ^= table[static_cast<size_t>(i) % size];
  }
  return static_cast<int32_t>(reg);
}
