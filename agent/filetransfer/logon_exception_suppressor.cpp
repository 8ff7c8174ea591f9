#include "agent/filetransfer/logon_exception_suppressor.h"

#include "agent/base/logger.h"
#include "agent/core/function_trace.h"

namespace ft {

void LogonExceptionSuppressor::suppress(const char* operation, RuntimeException& exception) {
  jx7::FunctionTrace trace("ft::LogonExceptionSuppressor::suppress", jx7::kTraceFileTransfer);
  std::string inserts = operation != nullptr ? operation : "";
  inserts += '|';
  inserts += exception.what();
  inserts += '|';
  if (report_) {
    try {
      report_(kProfileNotLoaded, inserts);
      return;
    } catch (const RuntimeException&) {
      // A report that cannot be written must not fail the logon: the log keeps the line.
    }
  }
  jx7::agentLog().log(kProfileNotLoaded, inserts.c_str(), static_cast<long long>(inserts.size()));
}

}  // namespace ft
