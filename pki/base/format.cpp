// The library's formatter. Each conversion is cut out of the format, its
// argument read with the type its length letters give, and the conversion
// formatted alone by the C library; only the rules of the library's own
// differ ("(NULL)" for a null text, "%F", "%a" and "%A" copied as written).
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "pki/base/trace.h"

namespace {

// Where the text goes: the caller's buffer up to its room, and the length of
// the whole text.
class Output {
 public:
  Output(char* buffer, size_t size) : buffer_(buffer), room_(buffer != nullptr ? size : 0) {}

  void add(const char* text, size_t length) {
    if (written_ + 1 < room_) {
      const size_t fits = std::min(length, room_ - 1 - written_);
      std::memcpy(buffer_ + written_, text, fits);
      written_ += fits;
    }
    total_ += length;
  }
  void finish() {
    if (room_ > 0) buffer_[written_] = '\0';
  }
  size_t total() const { return total_; }

 private:
  char* buffer_;
  size_t room_;
  size_t written_ = 0;
  size_t total_ = 0;
};

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kLongDouble, kIntMax, kSize, kPtrDiff };

// One conversion as written, "%" to its conversion character.
struct Conversion {
  std::string text;
  bool starWidth = false;
  bool starPrecision = false;
  Length length = Length::kNone;
  char type = 0;
};

struct LengthLetters {
  const char* text;
  Length length;
};
// Longest first: "hh" before "h", "ll" before "l".
const LengthLetters kLengthLetters[] = {
    {"hh", Length::kChar},  {"h", Length::kShort},    {"ll", Length::kLongLong},
    {"l", Length::kLong},   {"q", Length::kLongLong}, {"L", Length::kLongDouble},
    {"j", Length::kIntMax}, {"z", Length::kSize},     {"t", Length::kPtrDiff},
};

bool isFlag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the conversion at `p` ("%..."); false when it is not one this
// formatter knows (the text is then copied as written).
bool parse(const char* p, Conversion& conversion, const char*& end) {
  const char* q = p + 1;
  while (isFlag(*q)) ++q;
  if (*q == '*') {
    conversion.starWidth = true;
    ++q;
  } else {
    while (isDigit(*q)) ++q;
  }
  if (*q == '.') {
    ++q;
    if (*q == '*') {
      conversion.starPrecision = true;
      ++q;
    } else {
      while (isDigit(*q)) ++q;
    }
  }
  for (const LengthLetters& letters : kLengthLetters) {
    const size_t n = std::strlen(letters.text);
    if (std::strncmp(q, letters.text, n) == 0) {
      conversion.length = letters.length;
      q += n;
      break;
    }
  }
  if (*q == '\0' || std::strchr("cdiouxXsEefFgGaApn%", *q) == nullptr) return false;
  conversion.type = *q;
  end = q + 1;
  conversion.text.assign(p, end);
  return true;
}

// Formats one conversion with its width, precision and value.
template <typename T>
std::string formatOne(const Conversion& conversion, int width, int precision, T value) {
  const char* spec = conversion.text.c_str();
  char small[256];
  auto run = [&](char* out, size_t size) {
    if (conversion.starWidth && conversion.starPrecision) {
      return std::snprintf(out, size, spec, width, precision, value);
    }
    if (conversion.starWidth) return std::snprintf(out, size, spec, width, value);
    if (conversion.starPrecision) return std::snprintf(out, size, spec, precision, value);
    return std::snprintf(out, size, spec, value);
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = run(small, sizeof small);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, length);
  std::string large(length + 1, '\0');
  run(large.data(), large.size());
#pragma GCC diagnostic pop
  large.resize(length);
  return large;
}

template <typename Signed, typename Unsigned>
std::string formatInteger(const Conversion& c, int width, int precision, va_list& args) {
  if (c.type == 'd' || c.type == 'i') {
    return formatOne(c, width, precision, static_cast<Signed>(va_arg(args, Signed)));
  }
  return formatOne(c, width, precision, static_cast<Unsigned>(va_arg(args, Unsigned)));
}

// The integer conversions by their length letters; the narrow types arrive
// promoted to int.
std::string formatIntegers(const Conversion& c, int width, int precision, va_list& args) {
  switch (c.length) {
    case Length::kLong:
      return formatInteger<long, unsigned long>(c, width, precision, args);
    case Length::kLongLong:
    case Length::kLongDouble:
      return formatInteger<long long, unsigned long long>(c, width, precision, args);
    case Length::kIntMax:
      return formatInteger<intmax_t, uintmax_t>(c, width, precision, args);
    case Length::kSize:
      return formatInteger<ssize_t, size_t>(c, width, precision, args);
    case Length::kPtrDiff:
      return formatInteger<ptrdiff_t, size_t>(c, width, precision, args);
    default:
      return formatInteger<int, unsigned>(c, width, precision, args);
  }
}

template <typename T>
void storeAs(void* target, size_t count) {
  *static_cast<T*>(target) = static_cast<T>(count);
}

// %n: the count so far, into the integer type the length letters give.
void storeCount(const Conversion& c, size_t count, va_list& args) {
  void* target = va_arg(args, void*);
  if (target == nullptr) return;
  switch (c.length) {
    case Length::kChar:
      return storeAs<signed char>(target, count);
    case Length::kShort:
      return storeAs<short>(target, count);
    case Length::kLong:
      return storeAs<long>(target, count);
    case Length::kLongLong:
      return storeAs<long long>(target, count);
    case Length::kIntMax:
      return storeAs<intmax_t>(target, count);
    case Length::kSize:
      return storeAs<size_t>(target, count);
    case Length::kPtrDiff:
      return storeAs<ptrdiff_t>(target, count);
    default:
      return storeAs<int>(target, count);
  }
}

// The text of one conversion, its arguments taken from `args`.
std::string convert(const Conversion& c, size_t soFar, va_list& args) {
  const int width = c.starWidth ? va_arg(args, int) : 0;
  const int precision = c.starPrecision ? va_arg(args, int) : 0;
  switch (c.type) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return formatIntegers(c, width, precision, args);
    case 'c':
      if (c.length == Length::kLong) {
        return formatOne(c, width, precision, static_cast<wint_t>(va_arg(args, wint_t)));
      }
      return formatOne(c, width, precision, va_arg(args, int));
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      if (c.length == Length::kLongDouble) {
        return formatOne(c, width, precision, va_arg(args, long double));
      }
      return formatOne(c, width, precision, va_arg(args, double));
    case 'p':
      return formatOne(c, width, precision, va_arg(args, void*));
    case 's':
      if (c.length == Length::kLong) {
        const wchar_t* text = va_arg(args, const wchar_t*);
        return formatOne(c, width, precision, text != nullptr ? text : L"(NULL)");
      } else {
        const char* text = va_arg(args, const char*);
        return formatOne(c, width, precision, text != nullptr ? text : "(NULL)");
      }
    case 'n':
      storeCount(c, soFar, args);
      return std::string();
    case '%':
      return "%";
    default:  // F, a, A: as written, no argument
      return c.text;
  }
}

}  // namespace

extern "C" {

int zrpki_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  if (format == nullptr) return -1;
  va_list cursor;
  va_copy(cursor, args);
  Output out(buffer, size);
  const char* p = format;
  while (*p != '\0') {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.add(p, std::strlen(p));
      break;
    }
    out.add(p, percent - p);
    Conversion conversion;
    const char* end = nullptr;
    if (!parse(percent, conversion, end)) {
      out.add(percent, 1);
      p = percent + 1;
      continue;
    }
    const std::string text = convert(conversion, out.total(), cursor);
    out.add(text.data(), text.size());
    p = end;
  }
  va_end(cursor);
  out.finish();
  return out.total() > INT32_MAX ? -1 : static_cast<int>(out.total());
}

char* zrpki_vasprintf(const char* format, va_list args) {
  if (format == nullptr) return nullptr;
  char room[1];
  va_list copy;
  va_copy(copy, args);
  const int length = zrpki_vsnprintf(room, sizeof room, format, copy);
  va_end(copy);
  if (length <= 0) return nullptr;
  for (size_t size = static_cast<size_t>(length) + 1;; size *= 2) {
    auto* text = static_cast<char*>(std::calloc(size, 1));
    if (text == nullptr) return nullptr;
    va_copy(copy, args);
    const int made = zrpki_vsnprintf(text, size, format, copy);
    va_end(copy);
    if (made > 0 && static_cast<size_t>(made) < size) return text;
    std::free(text);
    if (made <= 0) return nullptr;
  }
}

char* zrpki_asprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = zrpki_vasprintf(format, args);
  va_end(args);
  return text;
}

}  // extern "C"
