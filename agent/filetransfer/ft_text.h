// Small text helpers the transfer engine's files share: the trace switch of
// the file-transfer component and the forms of log inserts and partner texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "agent/base/trace.h"

namespace ft {

inline bool traceOn(char level) { return jx7::traceLevel(jx7::kTraceFileTransfer) >= level; }

// "a|b|c|": the inserts of a numbered log line.
inline std::string inserts(std::initializer_list<std::string> values) {
  std::string text;
  for (const std::string& v : values) text += v + "|";
  return text;
}

// A fixed-width field of a message without its padding (blanks, NULs).
inline std::string trimmed(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\0')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\0')) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace ft
