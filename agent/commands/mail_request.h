// cmd::MailRequest, one mail that the server asks the agent to send (SNDMAIL2,
// or SNDMAIL of version "02"): its items read and bounds-checked, its lists
// split, its passwords deciphered with the request's key id, and the call of
// the mail library's send with them. The deciphered passwords live in
// buffers of the request's own that are wiped when the send returns (and at
// destruction).
//
// Threads: made on the loop thread, sent on the mail worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jxsmtp.h"

namespace cmd {

// The library's entry points that the agent binds by name.
struct SmtpFunctions {
  jxsmtp_init_fn init2 = nullptr;
  jxsmtp_cleanup_fn cleanup = nullptr;
  jxsmtp_sendMail3_fn sendMail3 = nullptr;
  jxsmtp_sendMail4_fn sendMail4 = nullptr;
};

class MailRequest {
 public:
  // The answer to a request whose items do not lie inside it, or whose
  // password is longer than kMaxPassword: QUITT "NK" with this number.
  static constexpr std::int32_t kBadRequest = 7;
  static constexpr std::size_t kMaxPassword = 63;
  static constexpr std::size_t kMaxDataBlocks = 255;
  static constexpr std::int32_t kDefaultTimeout = 30;

  MailRequest() = default;
  ~MailRequest() { wipe(); }
  MailRequest(const MailRequest&) = delete;
  MailRequest& operator=(const MailRequest&) = delete;

  // Reads the received message (`length` bytes): 0, or kBadRequest.
  std::int32_t parse(const std::uint8_t* message, std::size_t length);
  // 0, or 50001 (no server or no sender) or 50016 (no recipient at all).
  std::int32_t check() const;
  // True when the text begins with "<HTML" or "<!DOC" (any case).
  bool isHtml() const;
  // Sends through the library (sendMail4 with content type "H" for HTML, else
  // sendMail3); the library's result, its text in `result` (1024 bytes).
  // The passwords are wiped before it returns.
  std::uint32_t send(const SmtpFunctions& smtp, char* result);
  // Overwrites every deciphered password with NUL bytes.
  void wipe() noexcept;

  std::int32_t id() const noexcept { return id_; }
  const std::string& subject() const noexcept { return subject_; }
  const std::vector<std::string>& recipients() const noexcept { return to_; }
  const std::vector<std::string>& copyRecipients() const noexcept { return cc_; }
  const std::vector<std::string>& dataBlocks() const noexcept { return dataBlocks_; }
  // Each "file\0user\0password\0".
  const std::vector<std::vector<char>>& attachments() const noexcept { return attachments_; }
  const char* logonPassword() const noexcept { return logonPassword_; }

 private:
  std::int32_t readItem(char type, char flag, const char* text, std::size_t length);
  // "user\0password field": the user, and the deciphered password into `out`
  // (room kMaxPassword + 1); kBadRequest for a field that is no such text.
  std::int32_t readLogon(const char* text, std::size_t length, std::string& user, char* out);

  std::int32_t id_ = 0;
  std::string subject_;
  std::string server_, sender_, text_;
  bool hasServer_ = false, hasSender_ = false, hasText_ = false;
  std::vector<std::string> to_, cc_, dataBlocks_;
  std::vector<std::string> files_;              // A items
  std::vector<std::vector<char>> attachments_;  // A, then X entries
  std::string logonUser_;
  char logonPassword_[kMaxPassword + 1] = {};
  std::int32_t timeout_ = kDefaultTimeout;
  char priority_[2] = {};
};

// Splits a list item at ';' outside double or single quotes; quotes that
// enclose an entry are removed, empty entries dropped.
void splitMailList(const char* text, std::size_t length, std::vector<std::string>& out);

}  // namespace cmd
