// The files a transfer writes beside a walked target (agent/base/path_walk.h),
// worked on through descriptors only: the checked target's entry looked up in
// its held directory, the mode and owner a replacement takes over from the
// file it replaces, the mode a new file gets when it is done, the proof that
// a file found at a temporary name is one the writer made, and the removal of
// a file the transfer made. Both the message-based transfer and the
// agent-to-agent receiver use them; the calling thread's identity is the
// acting (writing) one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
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

// What every file a transfer makes is while it is written: nobody else's
// (created O_CREAT|O_EXCL|O_NOFOLLOW, owned by the writer).
inline constexpr mode_t kPrivateMode = 0600;

// The mode a new file gets once it is done: 0666 less the process's umask
// (read from /proc/self/status: asking umask() would change it for every
// thread).
mode_t newFileMode();

// Gives the file open as `written`, new and done, newFileMode().
void giveNewFileMode(int written);

// Why the file `st` describes (found where the writer left a file it made) is
// none the calling thread can show it made; empty when it is: a regular file
// of the thread's identity with one link and mode kPrivateMode. A file that
// fails this is never continued, appended to or moved into place.
std::string notOwnFile(const struct stat& st);

// Whether the name of `entry` (checked by a walk) may be freed for a new file
// of the writer: no directory, and its owner the writer or the owner of the
// directory holding it, who could remove it anyway. Anything else stays, and
// the new file takes another name.
bool mayFree(const sys::WalkedEntry& entry);

// A transfer id for a temporary name not yet taken: random, positive.
std::int32_t otherTemporaryId();

// What a transfer makes carries the id it was made for in an extended
// attribute ("user.jx7.made") until it is done. Only a file's owner may set
// one, so a file of the writer's with one link and mode 0600 that carries
// the id is the very file made for that transfer, not another of the
// writer's files someone moved into its place. Where the file system has no
// extended attributes nothing is marked, and owner, links and mode are all
// the proof there is.
enum class Made { kMarked, kNotMarked, kUnknown };
// Marks the file open as `fd` (best effort: a file system without extended
// attributes keeps no mark).
void markMade(int fd, std::int32_t id) noexcept;
// Whether the file `fd` holds (any descriptor, O_PATH too) carries `id`:
// kUnknown where the file system has no extended attributes.
Made madeFor(int fd, std::int32_t id);
// Takes the mark off a file that is done.
void clearMade(int fd) noexcept;

// Removes `name` from `directory` while it still names the file open as
// `written` (sys::IOException 5 when it names something else by now, which
// stays): a transfer deletes only what it wrote.
void removeWritten(const sys::WalkedDirectory& directory, const std::string& name, int written);

}  // namespace ft
