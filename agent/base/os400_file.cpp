#include "agent/base/os400_file.h"

#include <cstring>

#include "agent/base/exceptions.h"
#include "platform/errors.h"

namespace os400 {
namespace {

bool startsWith(const tstring& s, const char* prefix) {
  return std::strncmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

[[noreturn]] void throwInvalid(const tstring& name) {
  tstring text("Invalid file name '");
  text.append(name).append("'");
  throw RuntimeException(text.c_str());
}

// Removes blanks and NULs on both sides.
tstring trimmedName(tstring s) {
  s.trimRight();
  std::size_t n = 0;
  while (n < s.length() && (s.c_str()[n] == ' ' || s.c_str()[n] == '\0')) ++n;
  return s.substring(n);
}

}  // namespace

void throwNotSupported() { throw sys::IOException(platform::ERROR_NOT_SUPPORTED); }

tstring FileName::parse(const tstring& name) {
  tstring upper(name);
  upper.toUpperCase();
  if (startsWith(upper, "/QSYS.LIB/")) return upper;

  tstring library("*LIBL");
  std::size_t fileStart = 0;
  const std::int64_t slash = upper.find('/');
  const std::int64_t open = upper.find('(');
  if (slash != -1) {
    if (open != -1 && open < slash) throwInvalid(name);
    library = upper.substring(0, static_cast<std::size_t>(slash));
    fileStart = static_cast<std::size_t>(slash) + 1;
  }
  tstring path("/QSYS.LIB/");
  path.append(library).append(".LIB/");
  if (open != -1) {
    const std::int64_t close = upper.find(')', static_cast<std::size_t>(open));
    const std::int64_t firstClose = upper.find(')');
    if (close == -1 || firstClose < open) throwInvalid(name);
    path.append(upper.substring(fileStart, static_cast<std::size_t>(open)))
        .append(".FILE/")
        .append(
            upper.substring(static_cast<std::size_t>(open) + 1, static_cast<std::size_t>(close)))
        .append(".MBR");
  } else {
    path.append(trimmedName(upper.substring(fileStart))).append(".FILE");
  }
  return path;
}

void FileName::validate(const tstring& name) {
  parse(name);
  throwNotSupported();
}

void SequentialFile::open(const tstring& name) {
  name_ = name;
  // Only this working copy is upper-cased: the stored name may be a path.
  tstring upper(name);
  upper.toUpperCase();
  if (startsWith(upper, "/QSYS.LIB")) FileName::validate(upper);
}

}  // namespace os400
