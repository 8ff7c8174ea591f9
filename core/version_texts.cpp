// Program version texts: split into a VersionRecord, format and compare.
// The current form is "major.minor.patch" with an optional '+'/'-' suffix;
// the old forms "9.00A" and "9.00A123-456" are read into it.
#include <cstdio>
#include <cstring>

#include "core/ascii.h"
#include "jxcore.h"

namespace jxcore {
namespace {

constexpr int32_t kNotAVersion = 1000090;
constexpr int32_t kBadArgument = 1000092;

constexpr int32_t kMaxNumber = 32767;
constexpr size_t kMaxSuffix = 255;
constexpr size_t kOldLength = 5;
constexpr size_t kOldBuildLength = 12;

// A run of digits (empty = 0) up to 32767; p is left on the character after it.
bool readVersionNumber(const char*& p, int16_t& out) {
  int32_t value = 0;
  for (; isDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > kMaxNumber) return false;
  }
  out = static_cast<int16_t>(value);
  return true;
}

int32_t splitCurrent(const char* p, VersionRecord& v) {
  if (!readVersionNumber(p, v.major)) return kNotAVersion;
  if (*p == '\0') return 0;
  if (*p++ != '.' || !readVersionNumber(p, v.minor)) return kNotAVersion;
  if (*p == '\0') return 0;
  if (*p++ != '.' || !readVersionNumber(p, v.patch)) return kNotAVersion;
  if (*p == '\0') return 0;
  if (*p != '+' && *p != '-') return kNotAVersion;
  size_t n = strlen(p);
  if (n > kMaxSuffix) return kNotAVersion;
  memcpy(v.suffix, p, n + 1);
  return 0;
}

// "9.00A": major, two minor digits, service pack A-D as the patch; twelve
// characters ("9.00A123-456") add a minor digit and a build number.
int32_t splitOld(const char* t, VersionRecord& v) {
  if (t[1] != '.') return kNotAVersion;
  v.major = static_cast<int16_t>(isDigit(t[0]) ? t[0] - '0' : 0);
  v.minor = static_cast<int16_t>((isDigit(t[2]) ? t[2] - '0' : 0) * 10 +
                                 (isDigit(t[3]) ? t[3] - '0' : 0));
  v.patch = static_cast<int16_t>(toUpper(t[4]) - 'A');
  if (v.major == 0) return kNotAVersion;
  if (v.major == 9 && v.minor == 10) {
    v.major = 10;
    v.minor = 0;
  }
  size_t n = strlen(t);
  if (n == kOldLength) return 0;
  if (n != kOldBuildLength || t[8] != '-') return kNotAVersion;
  auto c = static_cast<unsigned char>(t[10]);
  if (isDigit(static_cast<char>(c))) {
    v.minor = static_cast<int16_t>(c - '0');
  } else if (c >= 'A') {
    v.minor = static_cast<int16_t>(c - 55);  // 'A' = 10
  } else {
    return kNotAVersion;
  }
  snprintf(v.suffix, sizeof v.suffix, "+build.%.3s.%.3s", t + 5, t + 9);
  return 0;
}

bool isOldForm(const char* t) {
  return strnlen(t, kOldLength) == kOldLength && strchr("ABCDabcd", t[4]) != nullptr;
}

int32_t compare(const VersionRecord* a, const VersionRecord* b, int32_t parts, bool switchMode) {
  if (a == nullptr || b == nullptr || parts < 1 || parts > 4) return kBadArgument;
  const int16_t na[] = {a->major, a->minor, a->patch};
  const int16_t nb[] = {b->major, b->minor, b->patch};
  for (int i = 0; i < parts && i < 3; ++i) {
    if (na[i] < nb[i]) return -1;
    // In switch mode only an older a shows.
    if (na[i] > nb[i]) return switchMode ? 0 : 1;
  }
  if (parts == 4) {
    // An empty suffix sorts first; bytes compare unsigned, as strncmp does.
    int c = strncmp(a->suffix, b->suffix, sizeof a->suffix);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace
}  // namespace jxcore

using namespace jxcore;

int32_t ZUVERS_Split(const char* text, VersionRecord* version) {
  if (text == nullptr || version == nullptr) return kBadArgument;
  version->major = version->minor = version->patch = 0;
  version->suffix[0] = '\0';
  version->suffix[256] = '\0';
  return isOldForm(text) ? splitOld(text, *version) : splitCurrent(text, *version);
}

int32_t ZUVERS_VersionFormat(const VersionRecord* version, int32_t parts, char* out) {
  if (version == nullptr || out == nullptr || parts < 1 || parts > 4) return kBadArgument;
  int n = sprintf(out, "%d", version->major);
  if (parts >= 2) n += sprintf(out + n, ".%d", version->minor);
  if (parts >= 3) n += sprintf(out + n, ".%d", version->patch);
  // A suffix is at most 255 characters; the record's terminator is not trusted.
  if (parts == 4) sprintf(out + n, "%.255s", version->suffix);
  return 0;
}

int32_t ZUVERS_StringFormat(const char* text, int32_t parts, char* out) {
  VersionRecord v;
  int32_t rc = ZUVERS_Split(text, &v);
  return rc != 0 ? rc : ZUVERS_VersionFormat(&v, parts, out);
}

int32_t ZUVERS_VersionCompare(const VersionRecord* a, const VersionRecord* b, int32_t parts) {
  return compare(a, b, parts, false);
}

int32_t ZUVERS_VersCmpSwitchMode(const VersionRecord* a, const VersionRecord* b, int32_t parts,
                                 const char* mode) {
  bool switchMode = mode != nullptr && (strcmp(mode, "Y") == 0 || strcmp(mode, "YES") == 0);
  return compare(a, b, parts, switchMode);
}

int32_t ZUVERS_StringCompare(const char* a, const char* b, int32_t parts) {
  VersionRecord va, vb;
  int32_t rc = ZUVERS_Split(a, &va);
  if (rc == 0) rc = ZUVERS_Split(b, &vb);
  return rc != 0 ? rc : compare(&va, &vb, parts, false);
}
