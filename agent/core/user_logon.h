// The one logon of a request's user, shared by the job, command, report and
// file-request modules: the user check where the module's rules make one,
// the password deciphered with the request's key, the logon with it, and the
// password wiped on every path. It blocks (PAM, the account databases), so
// callers run it on a pool thread of the context (WorkerThreads::submit).
#pragma once

#include <cstdint>

#include "agent/base/principal.h"
#include "agent/base/tstring.h"

namespace jx7 {

struct LogonRequest {
  tstring login;              // "domain\user" or "user"
  tstring encryptedPassword;  // ten digits of the cipher length and the cipher bytes
  std::uint32_t keyId = 0;    // the request's key id (job number, ah_idnr, ...)
  bool checkUser = true;      // [USERID] and userid_type decide first
  int flags = sys::kLogonLoadProfile;
};

// The logged-on user. A refused user throws jx7::JXException (2001042,
// 2000096); a wrong password or another logon failure sys::IOException (1326
// for an unknown user or a wrong password; the account rules' codes, 1793
// for an expired account, with PAM's words logged). Needs the agent context.
sys::UserPrincipal logonRequestUser(const LogonRequest& request);

// Logs (2001040: the PAM call, PAM's code and its text) what PAM said when it
// refused the calling thread's last logon at the account check or a job's
// session; nothing when it said nothing. logonRequestUser calls it itself.
void logLogonFailure();

}  // namespace jx7
