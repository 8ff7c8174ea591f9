// Small files: the one atomic rewrite of a file in place (profiles, key
// stores, job status, update files), mode and owner changes, the one open
// of a program's own log and trace files, and where a file's holes lie.
// Functions return the system's codes (0 on success) and leave errno as the
// failing call set it, but for openLogFile, which returns a descriptor, and
// the offsets of dataFrom and dataEnd.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// What the rewrite does with the mode of a file that exists already.
enum class ExistingMode {
  kKeep,  // the old file's mode stays
  kSet,   // the given mode replaces it (files that hold secrets)
};

// Whether the rewrite is flushed to disk.
enum class Durability {
  kDurable,   // file and directory flushed: the new content survives a crash of the machine
  kVolatile,  // atomic for readers only: records that a restart makes meaningless (job status)
};

// Replaces the content of the file at `path` as one step: the bytes go into a
// new file beside it (an unpredictable name, created exclusively), which is
// flushed to disk and renamed over the path; then the directory is flushed.
// A reader sees the old content or the new, whole; a writer that dies leaves
// the old content and at most a temporary file. The new file keeps the old
// file's owner and group and (kKeep) its mode; a file that did not exist gets
// exactly `newFileMode`, whatever the umask, and the group `newFileGroup`
// (-1: the writer's), set before anyone can open it. A symbolic link at the path is
// replaced by the file, never written through. A directory at the path is
// refused (5). Extended attributes and further hard links of the old file
// do not carry over. Callers serialise rewrites of one file (else the last
// rename wins).
// Uses system calls only and allocates nothing. kVolatile leaves out both
// flushes.
int rewriteFile(const char* path, const void* data, std::size_t size, mode_t newFileMode,
                ExistingMode existing = ExistingMode::kKeep,
                Durability durability = Durability::kDurable,
                gid_t newFileGroup = static_cast<gid_t>(-1)) noexcept;

// Whether a symbolic link at the path is followed.
enum class Links { kFollow, kNoFollow };

// chmod (kNoFollow: a symbolic link is refused, 50) and chown (kNoFollow:
// the link itself changes owner); -1 as uid or gid keeps that id.
int changeMode(const char* path, mode_t mode, Links links = Links::kFollow);
int changeOwner(const char* path, uid_t uid, gid_t gid, Links links = Links::kFollow);

// What openLogFile does with a file that is there already.
enum class LogFileOpen {
  kAppend,  // written on at its end (O_APPEND)
  kFresh,   // emptied: the rotation wants a new file
};

// Opens a log or trace file of this program for writing, close-on-exec.
// Whoever may write the file's directory may have put anything under the
// name, so the name is never followed when it is a symbolic link, a FIFO or
// device is never opened or waited on (O_NONBLOCK), and a file that is there
// is taken only when it is a regular file of the process's effective user
// with no other name (no hard link into someone else's file); what is refused
// is left as it was: an existing file is opened without O_TRUNC, checked on
// the opened descriptor (fstat), and only then emptied for kFresh. A missing
// file is created with O_CREAT|O_EXCL and exactly `mode`.
//
// The file is locked for the descriptor's life (an OFD write lock): a file
// that another open file description holds is refused, so two programs (two
// agents of one installation) never write one log. `replacing`, the
// descriptor the caller writes now (a reopen), may hold the same file: its
// lock passes to the new descriptor.
//
// The descriptor, or -1 with errno: ELOOP a link, EISDIR or ENXIO not a
// regular file, EPERM another user's file, EMLINK a file with other names,
// EBUSY a file another descriptor writes, or the system's error.
int openLogFile(const char* path, LogFileOpen how, mode_t mode, int replacing = -1) noexcept;

// The words for an errno of openLogFile's own refusals ("it is a symbolic
// link", ...); nullptr for any other errno, EISDIR among them (the system's
// words apply).
const char* logFileRefusal(int error) noexcept;

// Whether a file at `path` is a log that some open file description holds
// (openLogFile's lock), without changing it; false for a link, a missing
// name or anything else that cannot be looked at.
bool logFileInUse(const char* path) noexcept;

// Whether users other than this process's and root may change names in the
// directory (write permission for the group or others, or another user as
// its owner), so that they may remove, rename or plant names of its logs.
// A directory with the sticky bit that root or this user owns does not
// count: others can neither move nor replace this user's files there, and a
// name they plant is refused by openLogFile. False when it cannot be read.
bool directoryOpenToOthers(const char* directory) noexcept;

// The holes of a file (ranges never written, which read as zeros) as its file
// system tells them (lseek SEEK_DATA, SEEK_HOLE), for readers of files that
// someone else shapes: a sparse file of terabytes costs them nothing to pass.
// dataFrom: the first offset at or after `from` that lies in no hole (the
// file's size when only a hole follows; `from` where the file system cannot
// tell). dataEnd: the end of the data at `from` (the next hole or the size;
// `from` at or past the end; the largest offset where it cannot tell). Both
// move the descriptor's offset: readers that read on from it seek first.
off_t dataFrom(int fd, off_t from) noexcept;
off_t dataEnd(int fd, off_t from) noexcept;

}  // namespace platform
