// jx7::JXException, the coded exception of the message layer: a message
// number (such as 2000147) with its text, usually the message's inserts each
// closed by "|". what() gives the text (its first 255 characters).
#pragma once

#include <cstdint>

#include "agent/base/exceptions.h"
#include "agent/base/tstring.h"

namespace jx7 {

class JXException : public RuntimeException {
 public:
  JXException(std::int32_t code, const char* text);
  JXException(std::int32_t code, const tstring& text);

  std::int32_t code() const noexcept { return code_; }
  const tstring& text() const noexcept { return message_; }
  // A second text for the handler; empty unless set.
  const tstring& extraText() const noexcept { return extraText_; }
  void setExtraText(const tstring& text) { extraText_ = text; }

 private:
  std::int32_t code_;
  tstring message_;
  tstring extraText_;
};

}  // namespace jx7
