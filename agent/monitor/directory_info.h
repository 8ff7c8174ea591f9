// Directory information (FH_PINF): the volume figures of a path and the
// number of files and folders below it with the files' total size, answered
// with FH_APINF or, on failure, FH_AQUIT. This file holds what both
// versions share (the request's fields, the answers, the name match) and
// the count of file-event version 1, which runs as the agent itself; the
// count of version 2, as the request's user on a thread of its own, is in
// dir_info_thread.h.
//
// Paths are POSIX paths: a '\' from the server reads as '/'. Drive-letter
// and UNC paths are refused with code 3. Walks never enter symbolic links: a
// link counts as a file of its own size. The volume figures are statvfs's
// of the path or of its nearest existing parent: total, total free and
// their difference.
//
// Threads: everything here blocks on the file system and runs off the loop
// thread (the module's worker threads, a version-2 thread). The functions
// touch nothing but their arguments, the agent's log and trace.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/tstring.h"

namespace fe {

inline constexpr std::size_t kFhApinfSize = 336;
inline constexpr std::size_t kFhAquitSize = 544;
inline constexpr std::size_t kInsertSize = 256;

// The fields of an FH_PINF.
struct PinfRequest {
  std::int32_t id = 0;  // ah_idnr
  bool includeSubdirectories = false;
  tstring path;          // leading and trailing blanks (and NULs) cut
  std::string login;     // leading and trailing blanks cut
  std::string password;  // the enciphered password bytes
};
PinfRequest readPinfRequest(const std::uint8_t* message, std::size_t length);

// The figures of FH_APINF's record.
struct DirectoryInfo {
  std::int64_t totalSpace = 0;
  std::int64_t usedSpace = 0;
  std::int64_t freeSpace = 0;
  std::int32_t files = 0;
  std::int32_t folders = 0;
  std::int64_t sizeOfFiles = 0;  // version 1: the files' total, version 2: 0
  std::int64_t usedSizeOfFiles = 0;
};

// How a reply takes the request's 16-byte header: version "01" with the
// request's two numeric fields, or the whole header but the name.
enum class ReplyHeader { kVersion01, kRequestVersion };

// FH_APINF (336 bytes) answering `request` (its header at least).
std::vector<std::uint8_t> buildFhApinf(const std::uint8_t* request, const DirectoryInfo& info,
                                       ReplyHeader header);
// FH_AQUIT (544 bytes) answering `request`: the number, the insert and the
// system text (each cut at 256, blank-padded), the request id and the
// request's name as msg_type.
std::vector<std::uint8_t> buildFhAquit(const std::uint8_t* request, std::int32_t number,
                                       std::string_view insert, std::string_view systemText,
                                       std::int32_t requestId, ReplyHeader header);

// The name match of the counts: the whole name against the filter, '*' any
// run, '?' one character, ASCII letters in either case; an empty filter
// matches every name.
bool nameMatches(std::string_view name, const tstring& filter);

// Fills the volume figures of `path` (statvfs of the path or its nearest
// existing parent). sys::IOException on failure (3 for drive letters and
// UNC paths).
void readVolume(const tstring& path, DirectoryInfo& info);

// What limits a count: [GLOBAL] FileProcessingMaxDepth (levels, the
// request's directory being the first; 0 = none), FileProcessingTimeout
// (seconds; 0 = none) and a flag that stops it (module close).
struct CountLimits {
  std::int32_t maxDepth = 0;
  std::int32_t timeout = 0;
  const std::atomic<bool>* stop = nullptr;
};

// Version 1: counts the request's path as the agent and returns the answer,
// FH_APINF (336 bytes) or FH_AQUIT (544). Logs 2000226 when the depth limit
// kept directories out, 2000227 when the timeout ran out, 2001040 when the
// volume cannot be read and 11707 when a directory cannot be listed.
std::vector<std::uint8_t> countDirectoryInfo(const std::uint8_t* request, std::size_t length,
                                             const CountLimits& limits);

}  // namespace fe
