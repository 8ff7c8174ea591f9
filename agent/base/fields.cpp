#include "agent/base/fields.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/base/path.h"

namespace {

std::size_t trimmedLength(const char* text, int n) {
  std::size_t length = n > 0 ? ::strnlen(text, static_cast<std::size_t>(n)) : 0;
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

}  // namespace

void formatField32(char* field, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(field, 32, format, args);
  va_end(args);
}

void padToField(const char* text, char* field, std::size_t width, std::size_t length) {
  const std::size_t n = length < width ? length : width;
  std::memcpy(field, text, n);
  std::memset(field + n, ' ', width - n);
}

void copyTrimmed(char* out, const char* text, int n) {
  const std::size_t length = trimmedLength(text, n);
  std::memmove(out, text, length);
  out[length] = '\0';
}

char* appendTrimmedInsert(char* out, const char* field, int n) {
  const std::size_t length = trimmedLength(field, n);
  std::memmove(out, field, length);
  out[length] = '|';
  out[length + 1] = '\0';
  return out + length + 1;
}

tstring toHexText(unsigned value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return tstring(text, 8);
}

tstring toTempFileName(const tstring& name) {
  tstring t = name;
  sys::toSlashes(t);
  const std::int64_t dot = t.rfind('.');
  if (dot >= 0 && dot > t.rfind('/'))
    return t.substring(0, static_cast<std::size_t>(dot) + 1) + "tmp";
  return t + ".tmp";
}

void splitPathMask(const tstring& pathMask, sys::Path& directory, tstring& mask) {
  const bool hasWildcards = pathMask.find('*') >= 0 || pathMask.find('?') >= 0;
  splitPath(directory, pathMask, mask, hasWildcards);
}

void splitPath(sys::Path& directory, const tstring& pathMask, tstring& mask, bool hasWildcards) {
  mask.clear();
  tstring text = pathMask;
  sys::toSlashes(text);
  const std::int64_t slash = text.rfind('/');
  if (slash >= 0) {
    const auto at = static_cast<std::size_t>(slash);
    mask = text.substring(at + 1);
    directory.assign(text.c_str(), at + 1);
  } else if (hasWildcards) {
    mask = text;
    directory.assign(".");
  } else {
    directory.assign(text);
  }
}

bool matchWildcard(const sys::Path& path, const tstring& mask) {
  const sys::Path file = path.getFileName();
  const tstring& name = file.getText();
  // Both texts end at their first NUL.
  return sys::matchesMask(name.c_str(), std::strlen(name.c_str()), mask.c_str(),
                          std::strlen(mask.c_str()));
}
