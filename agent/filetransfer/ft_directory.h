// FT_DIR_AREA, one directory listing of the message-based transfer (FT_DIR):
// the files of a directory whose names match a pattern ("*" any run, "?" one
// character, compared in upper case), optionally in all its subdirectories
// except Recycle Bins, listed as the requested user, then delivered in
// FT_FILE messages of at most 32256 bytes, each acknowledged by a QUITT.
//
// Names are compared with ASCII letters and the UTF-8 umlauts ä, ö, ü upper-
// cased. A directory entry is a directory when lstat says so: links are
// listed as files and never followed, as `find` does by default. The
// listed directory is reached as the request names it (agent/base/
// path_walk.h). The pattern "*.*" matches every name, as the system's
// directory search does.
//
// Threads: the listing (list) runs on a worker thread; building FT_FILE
// messages on the loop thread, once the listing is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "agent/core/message_context.h"
#include "agent/core/work_list.h"
#include "agent/filetransfer/ft_file_access.h"

namespace jx7 {

// A listed file: its path as the request names it and where its name begins.
struct FtListedFile {
  std::string path;
  std::size_t nameAt = 0;
};

// Upper case for matching: ASCII letters and UTF-8 ä, ö, ü.
std::string upperCaseName(std::string name);

// The desktop.ini files a listing found too large to read (beyond
// kMaxDesktopIni): the first one's name and their number, for the one log
// line at the listing's end.
struct OversizedProfiles {
  std::string first;
  std::size_t count = 0;
};
// No real desktop.ini comes near this; whoever may write a listed directory
// may put one of any size there.
inline constexpr std::size_t kMaxDesktopIni = 64 * 1024;

// True when the directory's desktop.ini (a regular file, not a link, of at
// most kMaxDesktopIni bytes) names the Recycle Bin's class. `given` is the
// directory as the listing names it (empty or ending in '/'); a file too
// large counts as holding no entries and is noted in `oversized`.
bool isRecycleBin(const sys::WalkedDirectory& directory, const std::string& given = {},
                  OversizedProfiles* oversized = nullptr);
// Lists the files of one directory that match the pattern (upper case).
// `given` is the directory as the entries name it (empty or ending in '/'),
// `directory` the directory as walked. Nothing, or an error record: a
// search failure's code (number 0), or 2000094 for a path longer than 255
// characters.
FtError enumFiles(const std::string& given, const sys::WalkedDirectory& directory,
                  const std::string& pattern, std::deque<FtListedFile>& out);
// enumFiles, then every subdirectory that is no Recycle Bin, depth first,
// each opened relative to its parent and never through a link.
FtError listRecursively(const std::string& given, const sys::WalkedDirectory& directory,
                        const std::string& pattern, std::deque<FtListedFile>& out,
                        OversizedProfiles* oversized = nullptr);

class FT_DIR_AREA : public WorkArea {
 public:
  FT_DIR_AREA(WorkList** anchor, const std::uint8_t header[kRequestHeaderSize],
              std::int32_t transferId, std::int32_t number);

  // The listing as the user: nothing, or the error record to answer with.
  FtError list(const std::string& filename, char folder, const std::string& login,
               const std::vector<std::uint8_t>& cipher, bool anonymousAllowed,
               const std::string& gate);
  // The next FT_FILE, its entries taken from the list.
  std::vector<std::uint8_t> nextFile();

  MessageRoute requester{};
  std::int32_t number;
  std::deque<FtListedFile> files;
  bool busy = false;
  bool gone = false;
};

}  // namespace jx7
