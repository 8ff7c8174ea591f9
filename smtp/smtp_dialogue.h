// The SMTP dialogue of the mail library: connect, greeting, EHLO (or HELO),
// AUTH PLAIN or LOGIN when a login is given and offered, the envelope, the
// message after DATA, and the ending with RSET and QUIT over a healthy
// connection. The message arrives as a chain of parts that the dialogue pulls
// lines from after DATA; it stuffs dots on the way to the socket. Every
// failure is logged and returned with its inserts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/smtp_connection.h"
#include "smtp/smtp_output.h"

namespace smtp {

// One node of the message: header lines, the body, an attachment.
class MessagePart {
 public:
  virtual ~MessagePart() = default;
  // Appends the part's next whole lines to *lines and sets *end after its
  // last. The dialogue sends each line (up to its LF; a last one without)
  // with CR LF in place of its line end. A failure (an attachment that
  // cannot be read) is logged by the part and returned.
  virtual Outcome read(std::string* lines, bool* end) = 0;
};
using MessageChain = std::vector<std::unique_ptr<MessagePart>>;

// A part whose lines are held in memory.
class TextPart : public MessagePart {
 public:
  explicit TextPart(std::string lines) : lines_(std::move(lines)) {}
  Outcome read(std::string* lines, bool* end) override;

 private:
  std::string lines_;
};

// What one dialogue needs besides the envelope and the message.
struct Session {
  std::string server;        // host name or address text
  std::string computerName;  // sent with EHLO and HELO
  const char* user = nullptr;
  const char* password = nullptr;  // a login needs a user that is not empty and a password
  int timeoutSeconds = 30;         // every wait for reply data; 0 or less: 0.1 s
};

// The authentication mechanisms a server offered in its EHLO reply.
struct AuthMechanisms {
  bool login = false;
  bool plain = false;
};
// Marks the mechanisms of one EHLO reply line after the first: a line whose
// text after the four-character code starts with a word (letters, digits,
// '-') beginning with "AUTH" names them in the items that follow, separated
// by blanks or '='; the first five characters of an item are compared.
void scanAuthLine(std::string_view line, AuthMechanisms* mechanisms);

// Sends one mail: the envelope sender, the recipients in order, and the
// message. Refused recipients do not stop it while one was accepted; it then
// returns 50007 with the refused replies.
Outcome sendMail(const Output& output, const Environment& environment, const Session& session,
                 std::string_view sender, const std::vector<std::string>& recipients,
                 MessageChain& message);

// Connects, greets, logs in and sends MAIL FROM, then QUIT.
Outcome checkServer(const Output& output, const Environment& environment, const Session& session,
                    std::string_view sender);

}  // namespace smtp
