// The mail library's numbered messages, the inserts they carry and where
// messages and SMTP trace lines go: the caller's callbacks (jxsmtp_init2) or
// jxcore's log and trace (jxsmtp_init), as the configuration record says on
// every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jxsmtp.h"

namespace smtp {

// The numbered messages (texts in the caller's message library).
inline constexpr std::uint32_t kServerClosed = 50002;
inline constexpr std::uint32_t kReplyTooLong = 50004;
inline constexpr std::uint32_t kSessionRefused = 50005;
inline constexpr std::uint32_t kSenderRefused = 50006;
inline constexpr std::uint32_t kRecipientRefused = 50007;
inline constexpr std::uint32_t kDataRefused = 50009;
inline constexpr std::uint32_t kEndRefused = 50010;
inline constexpr std::uint32_t kContinuationLine = 50011;
inline constexpr std::uint32_t kReplyTimeout = 50012;
inline constexpr std::uint32_t kAttachmentRead = 50013;
inline constexpr std::uint32_t kAttachmentOpen = 50014;
inline constexpr std::uint32_t kOutOfMemory = 50015;
inline constexpr std::uint32_t kLoginRefused = 50027;
inline constexpr std::uint32_t kNoRecipient = 50028;
inline constexpr std::uint32_t kConnectFailed = 50029;
inline constexpr std::uint32_t kNoSocket = 50030;
inline constexpr std::uint32_t kNoAddress = 50031;
inline constexpr std::uint32_t kWaitFailed = 50032;
inline constexpr std::uint32_t kReceiveFailed = 50033;
inline constexpr std::uint32_t kSendFailed = 50034;
inline constexpr std::uint32_t kNoSocketLibrary = 50035;
inline constexpr std::uint32_t kNoComputerName = 50036;
inline constexpr std::uint32_t kAttachmentLogon = 11439;
inline constexpr std::uint32_t kAttachmentImpersonation = 11440;

// The "|"-separated inserts of one message, at most 1023 characters. Each
// insert is taken up to its first CR or LF (no insert breaks a log line) and
// followed by "|"; one that does not fit is cut so that the inserts end with
// "|" at position 1023, and nothing follows it.
class Inserts {
 public:
  static constexpr std::size_t kMax = 1023;

  Inserts& add(std::string_view text);
  Inserts& add(long long number);
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  bool full_ = false;
};

// The text of a socket or resolver code in inserts: the library's own table,
// "unknown error code" for codes it does not list.
const char* socketErrorText(int code);
// A socket failure's inserts: the code and the code's text, after `text`
// (at most 200 characters) in the form that has one.
Inserts socketErrorInserts(int code);
Inserts socketErrorInserts(std::string_view text, int code);

// The result of a call: 0, or a message number with its inserts.
struct Outcome {
  std::uint32_t number = 0;
  std::string inserts;
  bool ok() const noexcept { return number == 0; }
};

// Where messages and trace lines go for one call.
class Output {
 public:
  enum class Route {
    kNone,       // nothing is written (no configuration)
    kJxcore,     // ZULOGG_Msg and ZUTRACE_Text with the record's handles
    kCallbacks,  // the record's callbacks; a null one stays silent
  };

  Output() = default;
  Output(const jxsmtp_config* config, Route route) : config_(config), route_(route) {}

  // Writes the message into the log.
  void log(std::uint32_t number, const Inserts& inserts) const;
  // Logs the message and returns it as the call's outcome.
  Outcome fail(std::uint32_t number, const Inserts& inserts) const;

  // True while the record's trace level is '7' or higher.
  bool tracing() const;
  // One trace line per line of `lines` (split at each LF, the CR LF left
  // out), each after `prefix`; nothing unless tracing().
  void trace(std::string_view prefix, std::string_view lines) const;

 private:
  void traceLine(const std::string& line) const;

  const jxsmtp_config* config_ = nullptr;
  Route route_ = Route::kNone;
};

}  // namespace smtp
