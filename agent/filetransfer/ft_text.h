// Small text helpers the transfer engine's files share: the trace switch of
// the file-transfer component, the forms of log inserts and partner texts,
// and the line that says a transfer has begun.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "agent/base/logger.h"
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

// The start of a transfer with its partner, a plain line of the log (both
// modules, both sides): the numbered 11407 reads "Error", and a start is none.
inline void logTransferBegun(long long id, const char* partner) {
  jx7::agentLog().trace("Transfer %lld with the partner %s has begun.", id, partner);
}

}  // namespace ft
