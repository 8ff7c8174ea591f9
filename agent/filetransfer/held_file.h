// The files a transfer writes beside a walked target (agent/base/path_walk.h),
// worked on through descriptors only: the checked target's entry looked up in
// its held directory, the mode and owner a replacement takes over from the
// file it replaces, and the removal of a file the transfer made. Both the
// message-based transfer and the agent-to-agent receiver use them; the
// calling thread's identity is the acting one.
#pragma once

#include <sys/stat.h>

#include <string>

#include "agent/base/path_walk.h"

namespace ft {

// The entry `name` (no '/') of the walked directory as it is now; a link at
// the name is the entry itself unless `rule` follows it.
sys::WalkedEntry entryIn(const sys::WalkedDirectory& directory, const std::string& name,
                         sys::LinkRule rule = sys::LinkRule::kNone);

// The directory a walk checked as `entry` (exists() and a directory), held
// for walks below it under the rule that walk left for them (after a user's
// link: that user's entries only).
sys::WalkedDirectory directoryOf(const sys::WalkedEntry& entry);

// The attributes of the file a replacement takes the place of, read from the
// descriptor of the entry the walk checked: false when that was no regular
// file (nothing to take over). Acting as the agent, a file the walk's rule of
// several links refuses is refused here too (sys::IOException 5): another
// user's file is never replaced through a hard link to it.
bool replacedFile(const sys::WalkedEntry& target, struct stat& st);

// Gives the file open as `written` the mode and owner of the replaced file
// (`st` from replacedFile); a user who may not give it the owner keeps it.
void takeOver(int written, const struct stat& st);

// Removes `name` from `directory` while it still names the file open as
// `written` (sys::IOException 5 when it names something else by now, which
// stays): a transfer deletes only what it wrote.
void removeWritten(const sys::WalkedDirectory& directory, const std::string& name, int written);

}  // namespace ft
