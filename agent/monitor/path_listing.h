// The path listing of the file-event engine: a path resolved to its full form
// with the file's size and time, the directory test, and the files of a
// directory (optionally of its whole tree) that match a '*'/'?' pattern,
// within a file-count limit, a depth limit and a deadline. Function style:
// results go into file lists, failures into error records, nothing throws.
//
// On Linux: paths are POSIX paths ('\' from the server reads as '/'); a
// drive-letter or UNC path fails with 3. A file's time is the later of its
// birth time (statx, where the file system keeps one) and its modification
// time, in seconds since 1970. The path an event names is followed when it
// is a symbolic link; entries of a listing never are: a link is a file of its
// own size, and a link to a directory is never entered. An entry that
// vanishes between the listing and the reading of its attributes is left out.
//
// Threads: the functions run on the thread of the check (a worker thread, or
// an event's own thread acting as the event's user) and touch nothing but
// their arguments, the trace and the listing's test seam.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sys {
class WalkedDirectory;
}

namespace fe {

// A failure: a message number or system error code (0: success) and a text
// of at most 255 characters (the message's inserts, or the system's text).
struct ErrorRecord {
  std::int32_t number = 0;
  char text[256] = {};
};
void clearError(ErrorRecord& error);
// The number and the text (cut at 255 characters).
void setError(ErrorRecord& error, std::int32_t number, const char* text);
// A system error code with its text (errno: the original value, for codes
// without a text of their own).
void setSystemError(ErrorRecord& error, int code, int sysErrno = 0);

// The system's text of an error code in a 256-byte buffer: up to 255
// characters whole, a longer one cut to 252 and "..."; the buffer.
char* get_sys_error_text_r(int code, char* buffer, int sysErrno = 0);

// A file or directory as a listing found it.
struct FileEntry {
  static constexpr std::size_t kNoName = std::string::npos;

  std::string fullPath;           // empty: no entry
  std::size_t namePos = kNoName;  // where the last component starts; kNoName: none
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970: the later of birth and modification
  bool directory = false;

  // The file-name part (empty when there is none).
  std::string_view fileName() const {
    return namePos == kNoName ? std::string_view() : std::string_view(fullPath).substr(namePos);
  }
};
using FileList = std::vector<FileEntry>;

// Fills `entry` from `path` (null: the current directory): its full path
// (relative paths against the current directory, "." and ".." resolved by the
// text alone) and its file-name part; with attributes also size, time and
// the directory flag (a failed directory test: 2000123 with
// "isPathDirectory()|path|code|text|"). False with the error record filled
// and the entry empty on failure.
bool materializeFile(FileEntry& entry, const char* path, bool withAttributes, ErrorRecord& error);
// Size and time of an entry whose full path is set (a link is followed).
bool retrieveFileAttr(FileEntry& entry, ErrorRecord& error);

// What `path` names, reached by one walk (a link followed by its rule): a
// directory goes to `directory`, held for its listing (q_PathAsFiles_r);
// anything else fills `entry` as materializeFile does, with the size, time
// and kind of the very entry the walk checked. False with the error record
// filled (the system's code) when the path cannot be reached.
bool reachNamedPath(const char* path, FileEntry& entry, sys::WalkedDirectory& directory,
                    ErrorRecord& error);
// True when the path names a directory (a link is followed); false for a
// file, for no path, and with the error record filled when the path cannot
// be read.
bool isPathDirectory(const char* path, ErrorRecord& error);
void disposeFile(FileEntry& entry);
void disposeFileList(FileList& list);

// The largest deadline: no time limit.
inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// The seconds of the clock that deadlines are read on (the installed clock's
// monotonic reading).
std::int64_t listingNow();

// What a listing may use up, shared by a whole tree.
struct ListingLimits {
  std::int32_t remaining = 0;           // files still allowed (not used with noLimit)
  bool noLimit = false;                 // the engine's file-count limit is 0
  std::int64_t deadline = kNoDeadline;  // listingNow() seconds
  // Cleared: the listing ends with 995 (its event was removed).
  const std::atomic<bool>* running = nullptr;
};

// Lists one directory: every file (a link included) counts against the
// limit, matching or not; the files whose names match `pattern` ('*' any run,
// '?' one character, ASCII letters without regard to case) go to `files`,
// the subdirectories to `directories` (when given). The remaining count, or
// -1 with the error record filled: the system's code, 2000121 (limit),
// 2000227 (deadline) or 995 (stopped). Entries found before a failure stay.
std::int32_t getPathAsFiles(const std::string& directory, const std::string& pattern,
                            FileList& files, FileList* directories, ErrorRecord& error,
                            ListingLimits& limits);
// Lists a directory tree: the files of a directory before those of its
// subdirectories, depth first, in listing order. `depth` 0 is no limit, 1 the
// directory alone (depthReached is set when it has subdirectories, listed or
// not), 2 one level below it. The remaining count, or a negative value on
// failure.
std::int32_t q_PathAsFiles_r(const std::string& directory, const std::string& pattern,
                             FileList& files, bool includeSubdirectories, ErrorRecord& error,
                             ListingLimits& limits, std::int32_t depth, bool* depthReached);
// The same for a directory a walk reached (reachNamedPath); `directory` is
// the path it stands for, under which the entries are named.
std::int32_t q_PathAsFiles_r(const sys::WalkedDirectory& walked, const std::string& directory,
                             const std::string& pattern, FileList& files,
                             bool includeSubdirectories, ErrorRecord& error, ListingLimits& limits,
                             std::int32_t depth, bool* depthReached);

}  // namespace fe
