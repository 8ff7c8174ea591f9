// Who besides root and this process's user may change a directory: its
// path walked from "/" as the kernel walks it, each directory and link on
// the way checked (an owner others may be, a group or other write bit, a
// sticky bit that guards only root's and our own entries), then the
// directory itself. The one check of the agent's state directory and of a
// service manager's own places.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace jx7 {

// What others may do to a directory and what lies in it, found by walking
// its path from "/" without following a link the walk has not checked.
struct DirectoryExposure {
  // False when the path could not be walked (`why` says why).
  bool examined = false;
  // The agent's alone: its own directory (or root's) without group or
  // other write bits, and no directory or link on its way lets anyone else
  // replace it.
  bool agentsOnly = false;
  // A directory the agent makes in it stays the agent's: the path is safe as
  // above, and the directory is root's or the agent's and either shut to
  // others or sticky.
  bool holdsOwn = false;
  // Why it is not the agent's alone ("mode 1777", "owned by uid 1000",
  // "'/home/his' (uid 1000, mode 0755) may replace what lies in it").
  std::string why;
  // When examined: who may replace what lies on the way, empty when only
  // root and the agent may; the directory's owner and mode.
  std::string replaceable;
  uid_t owner = 0;
  mode_t mode = 0;
};

// Walks `path` (absolute, or relative to the working directory), following
// links (40 at most) as the kernel would, and tells who else may change it.
DirectoryExposure examineDirectory(const std::string& path);

// A mode's permission bits as four octal digits ("0755").
std::string modeText(mode_t mode);
// "uid 1000, mode 0755".
std::string ownerAndMode(const struct stat& st);
// `path` made absolute against the working directory, without repeated or
// trailing '/' ("." and ".." stay: they are walked, not read).
std::string normalPath(const std::string& path);

}  // namespace jx7
