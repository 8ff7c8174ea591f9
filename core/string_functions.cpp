// Wildcard matching, trimming, search and replace, ASCII case and comparison.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "jxcore.h"

namespace jxcore {
namespace {

std::string_view view(const char* text) { return text != nullptr ? text : std::string_view(); }

// A counted string ends at its length or at its first NUL byte.
std::string_view countedView(const char* text, int32_t length) {
  if (text == nullptr || length <= 0) return {};
  return {text, strnlen(text, static_cast<size_t>(length))};
}

// Wildcard match with one point of return: after a many-wildcard, a mismatch
// resumes one text character further than the previous attempt.
bool match(std::string_view text, std::string_view pattern, char many, char one) {
  auto isMany = [&](size_t p) { return many != 0 && p < pattern.size() && pattern[p] == many; };
  size_t t = 0, p = 0;
  bool star = false;
  size_t starP = 0, starT = 0;
  while (t < text.size()) {
    if (isMany(p)) {
      if (++p == pattern.size()) return true;
      star = true;
      starP = p;
      starT = t + 1;
    } else if (p < pattern.size() && (pattern[p] == text[t] || (one != 0 && pattern[p] == one))) {
      ++p;
      ++t;
    } else if (!star) {
      return false;
    } else {
      p = starP;
      t = starT++;
    }
  }
  while (isMany(p)) ++p;
  return p == pattern.size();
}

size_t findText(std::string_view text, std::string_view search, size_t from, bool ignoreCase) {
  if (!ignoreCase) return text.find(search, from);
  auto it = std::search(text.begin() + from, text.end(), search.begin(), search.end(),
                        [](char a, char b) { return toLower(a) == toLower(b); });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

// Every occurrence replaced, left to right; a replacement is never rescanned.
std::string replaceAll(std::string_view text, std::string_view search, std::string_view replacement,
                       bool ignoreCase) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = findText(text, search, from, ignoreCase)) != std::string_view::npos;
       from = at + search.size()) {
    out.append(text.substr(from, at - from)).append(replacement);
  }
  return out.append(text.substr(from));
}

int32_t replaceInPlace(char* text, const char* search, const char* replacement, bool ignoreCase) {
  if (text == nullptr) return 0;
  std::string_view s = view(search);
  size_t length = strlen(text);
  if (s.empty()) return static_cast<int32_t>(length);
  try {
    std::string out = replaceAll({text, length}, s, view(replacement), ignoreCase);
    memcpy(text, out.c_str(), out.size() + 1);
    return static_cast<int32_t>(out.size());
  } catch (const std::bad_alloc&) {
    return static_cast<int32_t>(length);
  }
}

int32_t replaceBounded(char* text, const char* search, const char* replacement, int32_t* size,
                       bool ignoreCase) {
  if (text == nullptr) return 0;
  std::string_view s = view(search);
  std::string_view r = view(replacement);
  auto length = static_cast<int32_t>(strlen(text));
  if (size == nullptr || *size <= 0 || *size < length || s.empty()) return length;
  if (s.size() >= r.size()) {  // never grows: in place
    *size = replaceInPlace(text, search, replacement, ignoreCase);
    return *size;
  }
  std::string out;
  try {
    out = replaceAll(text, s, r, ignoreCase);
  } catch (const std::bad_alloc&) {
    return length;
  }
  auto full = static_cast<int32_t>(std::min<size_t>(out.size(), INT32_MAX));
  int32_t kept = full < *size ? full : *size - 1;
  memcpy(text, out.data(), static_cast<size_t>(kept));
  text[kept] = '\0';
  *size = full;  // tells the caller the size it needs
  return kept;
}

int compareLowered(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<signed char>(toLower(a[i]));
    auto cb = static_cast<signed char>(toLower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) break;
  }
  return 0;
}

}  // namespace
}  // namespace jxcore

using namespace jxcore;

int32_t ZUSTRNG_Match(const char* text, const char* pattern, char many, char one) {
  return match(view(text), view(pattern), many, one) ? 1 : 0;
}

int32_t ZUSTRNG_MatchC(const char* text, int32_t textLength, const char* pattern,
                       int32_t patternLength, char many, char one) {
  return match(countedView(text, textLength), countedView(pattern, patternLength), many, one) ? 1
                                                                                              : 0;
}

void ZUSTRNG_EatTrailing(char* text) {
  if (text == nullptr) return;
  for (size_t n = strlen(text); n > 0 && text[n - 1] == ' '; --n) text[n - 1] = '\0';
}

int32_t ZUSTRNG_Expand(char* text, int32_t width) {
  if (text == nullptr) return 0;
  // The width is a 16-bit value; a text already that long stays as it is.
  auto w = static_cast<int16_t>(width);
  size_t n = strlen(text);
  if (w > 0 && n < static_cast<size_t>(w)) {
    memset(text + n, ' ', static_cast<size_t>(w) - n);
    n = static_cast<size_t>(w);
  }
  text[n] = '\0';
  return 0;
}

int32_t ZUSTRNG_GetDataLength(const char* data, int32_t length) {
  return ZUSTRNG_GetDataLengthEx(data, length, ' ');
}

int32_t ZUSTRNG_GetDataLengthEx(const char* data, int32_t length, char c) {
  if (data == nullptr || length <= 0) return 0;
  while (length > 0 && data[length - 1] == c) --length;
  return length;
}

int32_t ZUSTRNG_GetDataLengthEx2(const char* data, int32_t length, const char* set,
                                 int32_t setLength) {
  if (data == nullptr || length <= 0) return 0;
  if (set == nullptr || setLength <= 0) return length;
  while (length > 0 && memchr(set, data[length - 1], static_cast<size_t>(setLength)) != nullptr) {
    --length;
  }
  return length;
}

int32_t ZUSTRNG_ReplaceChr(char* text, char from, char to) {
  if (text == nullptr) return 0;
  if (from != '\0') std::replace(text, text + strlen(text), from, to);
  return static_cast<int32_t>(strlen(text));
}

int32_t ZUSTRNG_ReplaceStr(char* text, const char* search, const char* replacement) {
  return replaceInPlace(text, search, replacement, false);
}

int32_t ZUSTRNG_ReplaceIStr(char* text, const char* search, const char* replacement) {
  return replaceInPlace(text, search, replacement, true);
}

int32_t ZUSTRNG_ReplaceStr2(char* text, const char* search, const char* replacement,
                            int32_t* size) {
  return replaceBounded(text, search, replacement, size, false);
}

int32_t ZUSTRNG_ReplaceIStr2(char* text, const char* search, const char* replacement,
                             int32_t* size) {
  return replaceBounded(text, search, replacement, size, true);
}

int32_t ZUSTRNG_ReplaceStrC(const char* source, int32_t length, char* destination, int32_t capacity,
                            int32_t* produced, const char* search, const char* replacement) {
  if (produced == nullptr || length < 0 || (source == nullptr && length > 0)) return -1;
  if (destination == nullptr || capacity < 0) capacity = 0;
  std::string_view src(source != nullptr ? source : "", static_cast<size_t>(length));
  std::string_view s = view(search);
  std::string_view r = view(replacement);
  if (s.empty() || s.size() > src.size()) {
    *produced = length;
    if (length > capacity) return -1;
    if (length > 0) memcpy(destination, src.data(), src.size());
    return 0;
  }
  // Pieces (single characters, whole replacements) are copied while they fit;
  // the full length is counted throughout.
  int64_t total = 0;
  bool fits = true;
  auto putChars = [&](std::string_view chars) {
    if (fits) {
      auto n = std::min<int64_t>(static_cast<int64_t>(chars.size()), capacity - total);
      memcpy(destination + total, chars.data(), static_cast<size_t>(n));
      fits = n == static_cast<int64_t>(chars.size());
    }
    total += static_cast<int64_t>(chars.size());
  };
  auto putReplacement = [&] {
    fits = fits && total + static_cast<int64_t>(r.size()) <= capacity;
    if (fits) memcpy(destination + total, r.data(), r.size());
    total += static_cast<int64_t>(r.size());
  };
  size_t from = 0;
  for (size_t at; (at = src.find(s, from)) != std::string_view::npos; from = at + s.size()) {
    putChars(src.substr(from, at - from));
    putReplacement();
  }
  putChars(src.substr(from));
  *produced = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
  return fits ? 0 : -1;
}

int32_t ZUSTRNG_isupper(int32_t c) { return c >= 'A' && c <= 'Z' ? 1 : 0; }

int32_t ZUSTRNG_islower(int32_t c) { return c >= 'a' && c <= 'z' ? 1 : 0; }

int32_t ZUSTRNG_toupper(int32_t c) { return ZUSTRNG_islower(c) ? c - 32 : c; }

int32_t ZUSTRNG_tolower(int32_t c) { return ZUSTRNG_isupper(c) ? c + 32 : c; }

char* ZUSTRNG_strupr(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p != '\0'; ++p) *p = toUpper(*p);
  return text;
}

int32_t ZUSTRNG_stricmp(const char* a, const char* b) {
  if (a == b) return 0;
  return compareLowered(a, b, SIZE_MAX);
}

int32_t ZUSTRNG_strnicmp(const char* a, const char* b, int32_t n) {
  if (a == b || n <= 0) return 0;
  return compareLowered(a, b, static_cast<size_t>(n));
}

int32_t ZUSTRNG_CompareMemory(const void* a, const void* b, int32_t n) {
  if (n <= 0) return 0;
  return memcmp(a, b, static_cast<size_t>(n));
}

char* ZUSTRNG_strmove(char* destination, const char* source) {
  return static_cast<char*>(memmove(destination, source, strlen(source) + 1));
}
