// Fuzz target for the text parsers of jxcore: version texts, wildcard
// patterns, masked fields, the printable form and number texts. The input is
// two texts separated by the first newline.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jxcore.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Plain dynamic-programming glob match, the oracle for ZUSTRNG_Match.
bool globMatch(const std::string& text, const std::string& pattern) {
  std::vector<std::vector<bool>> m(text.size() + 1, std::vector<bool>(pattern.size() + 1));
  m[0][0] = true;
  for (size_t j = 1; j <= pattern.size(); ++j) m[0][j] = m[0][j - 1] && pattern[j - 1] == '*';
  for (size_t i = 1; i <= text.size(); ++i) {
    for (size_t j = 1; j <= pattern.size(); ++j) {
      char p = pattern[j - 1];
      m[i][j] =
          p == '*' ? m[i][j - 1] || m[i - 1][j] : m[i - 1][j - 1] && (p == '?' || p == text[i - 1]);
    }
  }
  return m[text.size()][pattern.size()];
}

void versions(const std::string& a) {
  VersionRecord v, w;
  if (ZUVERS_Split(a.c_str(), &v) != 0) return;
  char out[276];
  check(ZUVERS_VersionFormat(&v, 4, out) == 0);
  check(ZUVERS_Split(out, &w) == 0);
  check(ZUVERS_VersionCompare(&v, &w, 4) == 0);
}

void patterns(const std::string& a, const std::string& b) {
  int32_t r = ZUSTRNG_Match(a.c_str(), b.c_str(), '*', '?');
  check(r == ZUSTRNG_MatchC(a.data(), static_cast<int32_t>(a.size()), b.data(),
                            static_cast<int32_t>(b.size()), '*', '?'));
  if (a.size() <= 64 && b.size() <= 64) check((r == 1) == globMatch(a, b));
}

void fields(const std::string& a, const std::string& b) {
  // The mask's last name is the field.
  size_t end = b.size();
  while (end > 0 && !isalnum(static_cast<unsigned char>(b[end - 1]))) --end;
  size_t begin = end;
  while (begin > 0 && isalnum(static_cast<unsigned char>(b[begin - 1]))) --begin;
  std::string field = b.substr(begin, end - begin);
  std::string out(a.size() + 1, '\0');
  ZUSTRNG_GetSubStrWithMask(out.data(), a.c_str(), b.c_str(), field.c_str());
  std::string text = a;
  text.resize(a.size() + b.size() + 8, '\0');
  int32_t n = ZUSTRNG_PutSubStrWithMask("value", text.data(), b.c_str(), field.c_str());
  check(n == 0 || static_cast<size_t>(n) == strlen(text.c_str()));
}

void printable(const std::string& in) {
  auto n = static_cast<int32_t>(in.size());
  std::string escaped(3 * in.size(), '\0');
  int32_t e = ZUSTRNG_MakePrintable(in.data(), n, escaped.data(), 3 * n);
  check(e >= n);
  std::string back(in.size(), '\0');
  check(ZUSTRNG_UndoMakePrintable(escaped.data(), e, back.data(), n) == n && back == in);
  ZUSTRNG_UndoMakePrintable(in.data(), n, back.data(), n);
}

void replacing(const std::string& a, const std::string& b) {
  std::string buffer = a;
  buffer.resize(a.size() * 4 + 1, '\0');
  int32_t n = ZUSTRNG_ReplaceStr(buffer.data(), b.c_str(), "xyz");
  std::string out(buffer.size(), '\0');
  int32_t produced = 0;
  int32_t rc = ZUSTRNG_ReplaceStrC(a.data(), static_cast<int32_t>(a.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &produced, b.c_str(), "xyz");
  check(rc == 0 && produced == n && out.compare(0, n, buffer.data(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  // Texts end at a NUL byte, as C strings do.
  std::string a = in.substr(0, cut).c_str();
  std::string b = cut == std::string::npos ? "" : in.substr(cut + 1).c_str();
  versions(a);
  patterns(a, b);
  fields(a, b);
  printable(in);
  replacing(a, b);
  double v;
  ZUSTRNG_String2Double(a.c_str(), &v);
  ZUSTRNG_String2DoubleC(in.data(), static_cast<int32_t>(in.size()), &v);
  return 0;
}
