// One TCP connection to a mail server as the SMTP dialogue uses it: the
// connect with its retries, reading reply lines and replies through a
// 1024-byte reply buffer with the reply time-out, and sending command and
// content lines, each traced. Every failure is logged through the Output and
// returned as an Outcome. Blocking; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "smtp/smtp_output.h"

namespace smtp {

// What the dialogue needs of its surroundings; tests replace them.
struct Environment {
  std::uint16_t port = 25;
  std::function<std::uint64_t()> tickCount;         // milliseconds, any origin
  std::function<void(std::uint32_t millis)> sleep;  // between refused connects
  // Port 25, the monotonic clock and a real sleep.
  static Environment system();
};

// The server text as message inserts carry it: at most 239 characters.
std::string_view serverInsert(std::string_view server);

class Connection {
 public:
  static constexpr std::size_t kReplyBufferSize = 1024;
  static constexpr int kConnectAttempts = 10;

  // timeoutSeconds bounds every wait for reply data; 0 or less means 0.1 s.
  Connection(const Output& output, const Environment& environment, std::string server,
             int timeoutSeconds);
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Up to ten attempts while the server refuses, sleeping 4000 ms plus the
  // tick count modulo 1000 between them; any other failure ends at once.
  Outcome connect();
  void close() noexcept;

  // One reply line (up to its LF): lastLine() and code() are set.
  Outcome readLine();
  // A reply: lines while the fourth character is '-', each logged as 50011
  // when logContinuations is set; code() is the last line's.
  Outcome readReply(bool logContinuations = true);
  // Sends a command line (with its CR LF); a secret one is traced as "***".
  Outcome sendLine(std::string_view line, bool secret = false);
  // Sends message lines: every line that begins with "." gets a second one,
  // every line ends in CR LF.
  Outcome sendContent(std::string_view lines);

  // The leading decimal digits of the last reply line (0 when none).
  int code() const noexcept { return code_; }
  // The last reply line, without its line end.
  const std::string& lastLine() const noexcept { return lastLine_; }
  // Set when EHLO or HELO succeeded; cleared by any send, receive or wait failure.
  bool isOpen() const noexcept { return open_; }
  void setOpen() noexcept { open_ = true; }
  const std::string& server() const noexcept { return server_; }

 private:
  Outcome attempt(bool* refused);
  Outcome sendAll(std::string_view bytes);
  Outcome brokenOff(std::uint32_t number, const Inserts& inserts);

  const Output& output_;
  const Environment& environment_;
  std::string server_;
  int timeoutSeconds_;
  int socket_ = -1;
  bool open_ = false;
  int code_ = 0;
  std::string lastLine_;
  std::size_t buffered_ = 0;
  char buffer_[kReplyBufferSize];
};

}  // namespace smtp
