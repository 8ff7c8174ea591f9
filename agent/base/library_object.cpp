#include "agent/base/library_object.h"

#include <cstring>

namespace os400 {
namespace {

constexpr std::size_t kField = 10;

tstring field(const char* bytes) {
  std::size_t n = kField;
  while (n > 0 && bytes[n - 1] == ' ') --n;
  return tstring(bytes, n);
}

void fill(char* out, const char* text, std::size_t length) {
  std::size_t n = length < kField ? length : kField;
  std::memcpy(out, text, n);
  std::memset(out + n, ' ', kField - n);
}

}  // namespace

tstring formatLibraryObject(const char* record) {
  tstring text = field(record + kField);
  text.append('/');
  return text.append(field(record));
}

void parseLibraryObject(char* record, const tstring& text) {
  const std::int64_t slash = text.find('/');
  if (slash == -1) {
    fill(record, text.c_str(), text.length());
    fill(record + kField, "*LIBL", 5);
  } else {
    const auto at = static_cast<std::size_t>(slash);
    fill(record, text.c_str() + at + 1, text.length() - at - 1);
    fill(record + kField, text.c_str(), at);
  }
}

}  // namespace os400
