// The user under whom a file-event request (FH_PINF of version 2, FH_DEL,
// FSCAN) does its file work. A request without a user runs as the agent's
// own account only when the server allows work without a user (EXSTRTQ2
// anonymous_fe "Y") and [GLOBAL] logon is off; a request that names a user
// always runs as that user, who must pass the [USERID] check and is logged
// on with the request's enciphered password (deciphered under the request's
// ah_idnr) through jx7::OtherUser.
//
// Threads: the logon blocks (PAM, account lookups): call these on a worker
// or request thread, never on the loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/core/other_user.h"

namespace fe {

// True when the request runs as the user it names (always, when it names
// one), false for the agent's own account. jx7::JXException for a refusal:
// 2000096 (no user given where one is needed), 2001042 (refused by [USERID]).
bool runsAsRequestUser(const std::string& login, bool anonymousAllowed);

// The user logged on with the deciphered password (wiped after use); its
// failures wait in change(). `keepDirectory` as OtherUser's.
std::unique_ptr<jx7::OtherUser> logOnRequestUser(const std::string& login,
                                                 const std::string& cipher, std::int32_t keyId,
                                                 bool keepDirectory);

// The text of a user context failure as an exception gives it ("code -
// system text").
std::string userErrorText(const jx7::UserContextError& error);

// Whether the server allows requests without a user (EXSTRTQ2 anonymous_fe).
// Loop thread (the logon answer is written there).
bool anonymousFileEventsAllowed();

}  // namespace fe
