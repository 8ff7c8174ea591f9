// sys::FileStore: the size and free space of the file system that holds a
// path, as file transfer and file monitoring ask before they write.
#pragma once

#include <cstdint>

#include "agent/base/tstring.h"

namespace sys {

class Path;

class FileStore {
 public:
  // The file system of the path itself (its absolute form; the working
  // directory for an empty path); IOException 3 for a drive-letter path.
  explicit FileStore(const Path& path);
  // The store of a directory that exists, else of the path's parent.
  static FileStore of(const tstring& path);

  // Asks the system again. A name that does not exist (yet) is answered by
  // its nearest existing parent directory.
  void refresh();

  const tstring& name() const noexcept { return name_; }
  // Always "Unix".
  const tstring& type() const noexcept { return type_; }
  // Free bytes the calling user may use.
  std::uint64_t getUsableSpace() const noexcept { return usable_; }
  std::uint64_t getTotalSpace() const noexcept { return total_; }
  // Free bytes, also those kept for the superuser.
  std::uint64_t getUnallocatedSpace() const noexcept { return free_; }

 private:
  tstring name_;
  tstring type_;
  std::uint64_t usable_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t free_ = 0;
};

}  // namespace sys
