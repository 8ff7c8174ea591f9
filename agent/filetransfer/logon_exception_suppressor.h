// ft::LogonExceptionSuppressor: a transfer user whose profile cannot be
// loaded is reported, and the transfer goes on. The session threads pass it,
// with the logon flags, to the user context (jx7::OtherUser), whose logon
// hands it a failed "LoadUserProfile" instead of throwing.
//
// The line (11458, "operation|exception text|") goes into the session's
// transfer report through the writer the session gives; without one it goes
// into the agent's log. Called on the thread that logs on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/base/exceptions.h"

namespace ft {

inline constexpr std::int32_t kProfileNotLoaded = 11458;

class LogonExceptionSuppressor : public sys::ExceptionSuppressor {
 public:
  // Writes one report line of the session (number, inserts); the session's
  // ft::Report::write with last = false.
  using ReportWriter = std::function<void(std::int32_t number, const std::string& inserts)>;

  LogonExceptionSuppressor() = default;
  explicit LogonExceptionSuppressor(ReportWriter report) : report_(std::move(report)) {}

  void suppress(const char* operation, RuntimeException& exception) override;

 private:
  ReportWriter report_;
};

}  // namespace ft
