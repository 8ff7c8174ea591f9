// The message a send function composes and hands to the SMTP dialogue: the
// header lines with the addresses resolved through MAPI (when active), and
// the body as CR LF lines. The envelope is the resolved sender and the
// resolved To and Cc addresses; Reply-To addresses are no recipients.
//
// This is the plain composition: MIME (encodings, attachments, data blocks)
// is not built yet, so a send that has attachments or data blocks is refused
// with 50014 before anything is sent.
#pragma once

#include <string>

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
  const char* const* attachments = nullptr;
  const jxsmtp_data_block* const* dataBlocks = nullptr;
  const char* priority = nullptr;
  bool html = false;
  bool attachmentsAsUser = false;  // jxsmtp_sendMail3 and 4
};

// Composes the message and runs the dialogue with it.
Outcome composeAndSend(const Output& output, const Environment& environment, const Mapi& mapi,
                       const Session& session, const MailRequest& request);

}  // namespace smtp
