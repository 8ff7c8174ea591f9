// Account lookup shared by the principal and identifier code: which system
// account a split name stands for.
#pragma once

#include "agent/base/tstring.h"

namespace sys {
class ExceptionSuppressor;
class IOException;
}  // namespace sys

namespace platform {
struct Account;
}

namespace sys::detail {

// A local account by its user part: the exact name, then in lower case
// (account names are case-sensitive here). A domain account through the
// account databases as "DOMAIN\user", then "user@domain", each exact and then
// in lower case; never as a bare local "user".
bool resolveAccount(const tstring& user, const tstring& domain, bool local, platform::Account& out);

// Throws `e`, or hands it to the suppressor when there is one.
void suppressOrThrow(ExceptionSuppressor* suppressor, const char* source, IOException& e);

}  // namespace sys::detail
