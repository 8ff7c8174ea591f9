// Base-26 codes, the fitting of message inserts, masked fields and the
// printable escape form.
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/ascii.h"
#include "jxcore.h"

namespace jxcore {
namespace {

constexpr int kB26Letters = 7;

// Inserts of one message share 1024 characters, one separator each.
constexpr int kMessageRoom = 1024;
constexpr int kMaxInserts = 32;
constexpr double kShortInsert = 15;  // inserts this short are never cut

// Limits of fields created by ZUSTRNG_PutSubStrWithMask.
constexpr size_t kMaxFieldName = 47;
constexpr size_t kMaxFieldValue = 527;

constexpr char kEscape = '\v';

// Shortens one insert to n characters, keeping its end behind "...".
void cutInsert(char* text, size_t length, size_t n) {
  if (n <= 3) {
    memcpy(text, "...", n);
  } else {
    memmove(text + 3, text + length - (n - 3), n - 3);
    memcpy(text, "...", 3);
  }
  text[n] = '\0';
}

struct Span {
  size_t begin, end;
};

// Where the value of the mask's field at [pos, pos + length) lies in the
// text, following the mask's separators; nothing when the separator in front
// of the field is missing from the text.
std::optional<Span> locateField(std::string_view text, std::string_view mask, size_t pos,
                                size_t length) {
  size_t t = 0;
  for (size_t m = 0; m < pos; ++m) {
    if (isAlnum(mask[m])) continue;
    size_t found = text.find(mask[m], t);
    if (found != std::string_view::npos) {
      t = found + 1;
    } else if (m + 1 == pos) {
      return std::nullopt;
    }
  }
  size_t end = std::string_view::npos;
  for (size_t m = pos + length; m < mask.size() && end == std::string_view::npos; ++m) {
    if (!isAlnum(mask[m])) end = text.find(mask[m], t);
  }
  return Span{t, end == std::string_view::npos ? text.size() : end};
}

// Puts the value into the field at mask[pos, pos + length), creating it (and
// an earlier missing field, empty) when needed. The new length, or 0 when a
// field to be created exceeds the limits.
int32_t putField(const char* value, char* text, std::string_view mask, size_t pos, size_t length) {
  size_t textLength = strlen(text);
  size_t valueLength = strlen(value);
  if (auto span = locateField({text, textLength}, mask, pos, length)) {
    size_t rest = textLength - span->end;
    memmove(text + span->begin + valueLength, text + span->end, rest + 1);
    memcpy(text + span->begin, value, valueLength);
    return static_cast<int32_t>(span->begin + valueLength + rest);
  }
  if (length > kMaxFieldName || valueLength > kMaxFieldValue) return 0;
  // The field is missing, so a separator precedes it in the mask; before that
  // separator run comes the field in front of it.
  size_t separators = pos;
  while (separators > 0 && !isAlnum(mask[separators - 1])) --separators;
  size_t previous = separators;
  while (previous > 0 && isAlnum(mask[previous - 1])) --previous;
  if (previous < separators &&
      !locateField({text, textLength}, mask, previous, separators - previous)) {
    if (putField("", text, mask, previous, separators - previous) == 0) return 0;
    textLength = strlen(text);
  }
  std::string_view run = mask.substr(separators, pos - separators);
  memcpy(text + textLength, run.data(), run.size());
  memcpy(text + textLength + run.size(), value, valueLength + 1);
  return static_cast<int32_t>(textLength + run.size() + valueLength);
}

// Finds the field's name in the mask (its first occurrence, also inside a
// longer name).
std::optional<size_t> findField(const char* mask, const char* field) {
  if (mask == nullptr || field == nullptr || *field == '\0') return std::nullopt;
  const char* at = strstr(mask, field);
  if (at == nullptr) return std::nullopt;
  return static_cast<size_t>(at - mask);
}

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace
}  // namespace jxcore

using namespace jxcore;

char* ZUSTRNG_LongToB26(int32_t value, char* out) {
  auto v = static_cast<uint32_t>(value);
  for (int i = kB26Letters - 1; i >= 0; --i) {
    out[i] = static_cast<char>('A' + v % 26);
    v /= 26;
  }
  out[kB26Letters] = '\0';
  return out;
}

int32_t ZUSTRNG_B26ToLong(const char* text) {
  uint32_t value = 0;
  if (text == nullptr) return 0;
  for (int i = 0; i < kB26Letters && text[i] != '\0'; ++i) {
    value *= 26;
    if (!isUpper(text[i])) break;  // counted as a 0 digit, and the last
    value += static_cast<uint32_t>(text[i] - 'A');
  }
  return static_cast<int32_t>(value);
}

int32_t ZUSTRNG_MessageInsert(int32_t count, char** texts) {
  if (count <= 0 || count > kMaxInserts || texts == nullptr) return -1;
  // The arithmetic is that of the message logger: doubles, cut by truncation.
  double length[kMaxInserts];
  double factor[kMaxInserts];
  bool fixed[kMaxInserts];
  double fixedTotal = 0, freeTotal = 0;
  for (int i = 0; i < count; ++i) {
    if (texts[i] == nullptr) return -1;
    length[i] = static_cast<double>(strlen(texts[i]));
    factor[i] = 1;
    fixed[i] = length[i] <= kShortInsert;
    (fixed[i] ? fixedTotal : freeTotal) += length[i];
  }
  int32_t sum = 0;
  if (freeTotal + fixedTotal + count > kMessageRoom) {
    const double room = kMessageRoom - count;
    // Texts whose share would be 15 characters or less keep 15 characters.
    for (bool changed = true; changed && freeTotal > 0;) {
      changed = false;
      double share = (room - fixedTotal) / freeTotal;
      for (int i = 0; i < count; ++i) {
        if (fixed[i] || length[i] * share > kShortInsert) continue;
        factor[i] = kShortInsert / length[i];
        fixed[i] = true;
        freeTotal -= length[i];
        fixedTotal += std::trunc(length[i] * factor[i]);
        changed = true;
      }
    }
    // The others share what is left, each in proportion to its length.
    for (int i = 0; i < count; ++i) {
      if (fixed[i]) continue;
      double share = (room - fixedTotal) / freeTotal;
      freeTotal -= length[i];
      fixedTotal += std::trunc(length[i] * share);
      factor[i] = share;
    }
  }
  for (int i = 0; i < count; ++i) {
    auto n = static_cast<size_t>(length[i]);
    if (factor[i] < 1) {
      n = static_cast<size_t>(std::trunc(length[i] * factor[i]));
      cutInsert(texts[i], static_cast<size_t>(length[i]), n);
    }
    sum += static_cast<int32_t>(n);
  }
  return sum;
}

int32_t ZUSTRNG_MessageInsert1(char* t1) { return ZUSTRNG_MessageInsert(1, &t1); }

int32_t ZUSTRNG_MessageInsert2(char* t1, char* t2) {
  char* texts[] = {t1, t2};
  return ZUSTRNG_MessageInsert(2, texts);
}

int32_t ZUSTRNG_MessageInsert3(char* t1, char* t2, char* t3) {
  char* texts[] = {t1, t2, t3};
  return ZUSTRNG_MessageInsert(3, texts);
}

int32_t ZUSTRNG_MessageInsert4(char* t1, char* t2, char* t3, char* t4) {
  char* texts[] = {t1, t2, t3, t4};
  return ZUSTRNG_MessageInsert(4, texts);
}

int32_t ZUSTRNG_MessageInsert5(char* t1, char* t2, char* t3, char* t4, char* t5) {
  char* texts[] = {t1, t2, t3, t4, t5};
  return ZUSTRNG_MessageInsert(5, texts);
}

int32_t ZUSTRNG_MessageInsert6(char* t1, char* t2, char* t3, char* t4, char* t5, char* t6) {
  char* texts[] = {t1, t2, t3, t4, t5, t6};
  return ZUSTRNG_MessageInsert(6, texts);
}

char* ZUSTRNG_GetSubStrWithMask(char* out, const char* text, const char* mask, const char* field) {
  if (out == nullptr) return nullptr;
  out[0] = '\0';
  auto pos = findField(mask, field);
  if (!pos || text == nullptr) return nullptr;
  std::string_view t(text);
  auto span = locateField(t, mask, *pos, strlen(field));
  if (!span) return nullptr;
  memcpy(out, text + span->begin, span->end - span->begin);
  out[span->end - span->begin] = '\0';
  return out;
}

int32_t ZUSTRNG_PutSubStrWithMask(const char* value, char* text, const char* mask,
                                  const char* field) {
  auto pos = findField(mask, field);
  if (!pos || text == nullptr || value == nullptr) return 0;
  return putField(value, text, mask, *pos, strlen(field));
}

int32_t ZUSTRNG_MakePrintable(const char* source, int32_t length, char* destination,
                              int32_t capacity) {
  if (source == nullptr || destination == nullptr || length < 0) return -1;
  auto src = reinterpret_cast<const unsigned char*>(source);
  int64_t escaped = 0;
  for (int32_t i = 0; i < length; ++i) escaped += printable(src[i]) ? 1 : 3;
  if (capacity < length || capacity < escaped) return -1;
  // From the end backwards, so that the destination may be the source.
  static constexpr char kHex[] = "0123456789abcdef";
  int64_t o = escaped;
  for (int32_t i = length - 1; i >= 0; --i) {
    unsigned char c = src[i];
    if (printable(c)) {
      destination[--o] = static_cast<char>(c);
    } else {
      destination[--o] = kHex[c & 0xF];
      destination[--o] = kHex[c >> 4];
      destination[--o] = kEscape;
    }
  }
  return static_cast<int32_t>(escaped);
}

int32_t ZUSTRNG_UndoMakePrintable(const char* source, int32_t length, char* destination,
                                  int32_t capacity) {
  if (source == nullptr || destination == nullptr || length < 0) return -1;
  // Checked whole before anything is written; forwards, so the destination
  // may be the source.
  int32_t decoded = 0;
  for (int32_t i = 0; i < length; ++i, ++decoded) {
    if (source[i] == kEscape) {
      if (length - i < 3 || !isXDigit(source[i + 1]) || !isXDigit(source[i + 2])) return -2;
      i += 2;
    }
    if (decoded >= capacity) return -1;
  }
  int32_t o = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (source[i] == kEscape) {
      destination[o++] = static_cast<char>(hexValue(source[i + 1]) << 4 | hexValue(source[i + 2]));
      i += 2;
    } else {
      destination[o++] = source[i];
    }
  }
  return decoded;
}
