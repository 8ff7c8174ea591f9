#include "agent/base/jx_exception.h"

#include <cstring>

namespace jx7 {

JXException::JXException(std::int32_t code, const char* text) : JXException(code, tstring(text)) {}

JXException::JXException(std::int32_t code, const tstring& text) : code_(code), message_(text) {
  const std::size_t n = text.length() < kTextSize - 1 ? text.length() : kTextSize - 1;
  std::memcpy(text_, text.c_str(), n);
  text_[n] = '\0';
}

}  // namespace jx7
