// The file-system calls through which setup changes an installation: moves,
// deletions, directories, modes and uniquely named files. Linux renames and
// unlinks files that are in use, so tests replace single calls here to reach
// the paths that a loaded library takes on other systems. Every call returns
// 0 or the errno of the call that failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace setup {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Replaces `to` atomically when it exists.
  virtual int rename(const std::string& from, const std::string& to);
  // Fails with EEXIST when `to` exists.
  virtual int renameNoReplace(const std::string& from, const std::string& to);
  // A file or symbolic link, never a directory.
  virtual int unlink(const std::string& path);
  // An empty directory.
  virtual int removeDirectory(const std::string& path);
  // One directory, mode 0755; EEXIST when the name is taken.
  virtual int makeDirectory(const std::string& path);
  // The mode of a file, not following a symbolic link.
  virtual int setMode(const std::string& path, mode_t mode);
  // Creates an empty file `directory`/`prefix`<hex number>".tmp", mode 0600,
  // with O_CREAT|O_EXCL, and returns its path.
  virtual int createUnique(const std::string& directory, const std::string& prefix,
                           std::string& path);
};

// The real calls.
FileOps& systemFileOps();

// Writes all bytes to a descriptor, restarting after signals; false with
// errno set.
bool WriteAll(int fd, const char* data, std::size_t size);

}  // namespace setup
