// Small files: the one atomic rewrite of a file in place (profiles, key
// stores, job status, update files) and mode and owner changes. Functions
// return the system's codes (0 on success) and leave errno as the failing
// call set it.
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
// exactly `newFileMode`, whatever the umask. A symbolic link at the path is
// replaced by the file, never written through. A directory at the path is
// refused (5). Extended attributes and further hard links of the old file
// do not carry over. Callers serialise rewrites of one file (else the last
// rename wins).
// Uses system calls only and allocates nothing. kVolatile leaves out both
// flushes.
int rewriteFile(const char* path, const void* data, std::size_t size, mode_t newFileMode,
                ExistingMode existing = ExistingMode::kKeep,
                Durability durability = Durability::kDurable) noexcept;

// Whether a symbolic link at the path is followed.
enum class Links { kFollow, kNoFollow };

// chmod (kNoFollow: a symbolic link is refused, 50) and chown (kNoFollow:
// the link itself changes owner); -1 as uid or gid keeps that id.
int changeMode(const char* path, mode_t mode, Links links = Links::kFollow);
int changeOwner(const char* path, uid_t uid, gid_t gid, Links links = Links::kFollow);

}  // namespace platform
