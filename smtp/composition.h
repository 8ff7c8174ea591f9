// The message a send function composes and hands to the SMTP dialogue: the
// header lines (Date, the addresses resolved through MAPI when it is active,
// Subject, priority), the body and one part per attachment file or data
// block, each classified as 7-bit text, 8-bit text or binary and sent plain,
// quoted-printable or base64, with a multipart/mixed structure when there are
// attachments. The envelope is the resolved sender and the resolved To and Cc
// addresses; Reply-To addresses are no recipients.
//
// Attachment files are opened before the connection is made (for
// jxsmtp_sendMail3 and 4 under the entry's user: a logon and that user's
// identity on the calling thread around the open only) and read in chunks
// while the message is sent.
#pragma once

#include <string>
#include <string_view>

#include "jxsmtp.h"
#include "smtp/mapi.h"
#include "smtp/smtp_dialogue.h"

namespace smtp {

// The arguments of a send function.
struct MailRequest {
  const char* sender = nullptr;
  const char* const* replyTo = nullptr;
  const char* const* to = nullptr;
  const char* const* cc = nullptr;
  const char* subject = nullptr;  // null: no Subject header
  const char* body = nullptr;     // null: an empty body
  // Entries of three texts: path, user ("domain\user" or "user"), password.
  const char* const* attachments = nullptr;
  const jxsmtp_data_block* const* dataBlocks = nullptr;
  const char* priority = nullptr;
  bool html = false;
  bool attachmentsAsUser = false;  // jxsmtp_sendMail3 and 4
};

// One address line of a header: the prefix ("To: ", or " " for the next of a
// list), the display name as header text when MAPI gave one, "<address>",
// "," when more follow, CR LF. A line that would pass 998 octets is folded
// before the address (after the name, or after the header's name when there
// is none); an address too long for a line of its own stays as it is.
std::string addressLine(std::string_view prefix, const ResolvedAddress& resolved, bool more);

// Composes the message and runs the dialogue with it. An attachment that its
// user could not open is left out; the mail goes out and the call returns
// the first such 50014.
Outcome composeAndSend(const Output& output, const Environment& environment, const Mapi& mapi,
                       const Session& session, const MailRequest& request);

}  // namespace smtp
