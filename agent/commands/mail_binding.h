// The binding of the mail library jxsmtp: loaded at run time ("jxsmtp.dll",
// that is libjxsmtp.so in the agent's directory), its entry points bound by
// name, initialised once with the agent's jxsmtp_config (log and trace
// callbacks, [MAIL] newsession and profile). The kernel module binds it when
// it opens (initSmtp) and releases it when it closes; the server's SNDMAIL2
// and SNDMAIL (version "02") come through the kernel's hook
// (execSmtpSendMail).
//
// A send speaks SMTP and may take long: it runs on the binding's one mail
// worker thread, one send at a time, and its QUITT goes through the agent
// context's send queue to the request's sender. Requests that are refused
// before any sending (no library, bad items, no server, sender or recipient)
// are answered at once.
//
// Threads: bind, unbind and execSmtpSendMail run on the loop thread; the
// worker owns the library's send calls.
#pragma once

#include <cstdint>
#include <string>

#include "agent/core/message_context.h"

namespace jx7 {
struct KernelHooks;
}

namespace cmd {

// The library the binding loads ("jxsmtp.dll" in the agent's directory by
// default); tests name another. Set before initSmtp.
void setSmtpLibrary(const std::string& name);
// Loads, binds and initialises the library: true when mail can be sent.
// Logs 2004075 (not loaded) or 2004074 (an entry point missing).
bool initSmtp();
// Stops the mail worker (waiting at most `milliseconds` for a send under
// way; a worker that does not end is abandoned and logged) and calls the
// library's cleanup when it was bound and the worker ended.
void releaseSmtp(int milliseconds = 10000);
bool smtpBound();
// SNDMAIL2 / SNDMAIL "02": the immediate reply's length (a refusal), or 0
// when the mail went to the worker, which answers later.
int execSmtpSendMail(jx7::MessageContext& context, jx7::MessageBuffer input,
                     jx7::MessageBuffer output);
// Fills the kernel module's mail hooks with the functions above.
void installMailHooks(jx7::KernelHooks& hooks);

}  // namespace cmd
