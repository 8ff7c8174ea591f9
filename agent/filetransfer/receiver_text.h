// What the receiver's sources share: the inserts of its message lines, its
// log, and the names it takes from paths (internal to the receiver).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/tstring.h"

namespace ft::receiver {

inline std::string joinReceiverInserts(std::initializer_list<std::string> values) {
  std::string text;
  for (const std::string& v : values) text += v + "|";
  return text;
}

inline std::string receiverContextStr(const tstring& t) {
  return std::string(t.c_str(), t.length());
}

inline void logReceiverNumber(std::int32_t number, const std::string& text) {
  jx7::agentLog().log(static_cast<std::uint32_t>(number), text.c_str());
}

[[noreturn]] inline void throwLastError() {
  sys::setLastErrorFromErrno();
  sys::throwIOError();
}

// The last name of a path.
inline std::string nameOf(const sys::Path& path) {
  const sys::Path name = path.getFileName();
  return std::string(name.c_str(), name.getText().length());
}

}  // namespace ft::receiver

namespace ft {

using receiver::joinReceiverInserts;
using receiver::logReceiverNumber;
using receiver::nameOf;
using receiver::receiverContextStr;
using receiver::throwLastError;

}  // namespace ft
