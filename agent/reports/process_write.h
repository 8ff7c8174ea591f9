// The work of a PRCWRITE request: a text written into a file of this host
// (created only, replaced or appended to), its CR LF line ends converted,
// its bytes translated, DOS attributes given to a new file, as the request's
// user when it names one. Answered by a QUITT. Runs on the thread that calls
// it: the loop thread for a request without a user, a worker thread for one
// with a user (logged on there first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/exceptions.h"
#include "agent/base/principal.h"
#include "agent/base/tstring.h"

namespace msg {
class View;
}

namespace rep {

// Line ends a PRCWRITE text gets from "NL=" in its attribute text: CR LF
// unless "LF" or "NONE" follow. `upperAttributes` is upper-cased.
tstring newlineSetting(const tstring& upperAttributes);
// The attribute list for the file creation from the upper-cased attribute
// text: "isArchive=value;" and the like for every "ARCHIVE=value" and the
// others present with a value (ft::findAndReplaceDOSAttributes, in the order
// ARCHIVE, ENCRYPTED, HIDDEN, READONLY, SYSTEM, COMPRESSED; `id` names the
// request in its log line); empty when none is.
tstring dosAttributeList(const tstring& upperAttributes, std::int32_t id = 0);

// Writes the file of the PRCWRITE `request` (its bytes and their view) as
// `user` (null: as the agent) and builds the QUITT into `output` (room
// `capacity`, at least 304): its length. A logon that failed comes as
// `refused` (the reply is then NK 2000220).
std::size_t writeProcessFile(const msg::View& request, const std::uint8_t* requestBytes,
                             std::uint8_t* output, std::size_t capacity,
                             const sys::UserPrincipal* user, const tstring& userName,
                             const sys::IOException* refused);

}  // namespace rep
