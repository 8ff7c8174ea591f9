// One service manager per ini file: a run holds, for its whole life,
// exclusive flocks on files named after its ini file, in every directory of
// its user's own where a manager of it may keep its lock (/run/jx7/svcmgr for
// root). The names, one lock each:
// - the ini file's own identity, "ini-<device>-<inode>.lock": every path to
//   the file, through links of either kind, after a rename, through a bind
//   mount (one device on both sides);
// - its directory's identity and its name, a hash: a file put in its place
//   (an editor's save) is still that ini file;
// - its canonical path, a hash: the name an earlier release locked, so that
//   one of its managers and one of this release never run side by side.
// A second run finds one held and does not start; the file names the
// holder's process id and the ini file. An inode number goes to a new file
// at once after a delete: only a held lock counts, never a name's existence,
// and the holder keeps its ini file open (O_PATH), so that the number stays
// its file's while the lock is held, also once the file was removed.
// Root's lock lives on a local file system whatever holds the ini file (NFS,
// FUSE: the path is read there, nothing is locked there), and no other user
// can open it, so none can hold it to keep the manager from starting.
// Another user's lie in directories of his own (ManagerPlaces), never at a
// name in a shared directory that someone else could take first; where an
// earlier release kept them, or a place no longer his own, they are only
// looked at, nothing is made. A FUSE mount (bindfs) shows the file under
// another device: a path through it is another ini file.
//
// Every run takes its locks in one order (name kind, then directory), so
// two runs that start together never both give up. The holder removes each
// file while it still holds the lock; a run that took the lock of a file
// removed meanwhile takes it anew. A self-restart keeps the locks across its
// exec (kInheritedLockVariable and kInheritedLocksVariable name the
// descriptors to the new image).
#pragma once

#include <string>
#include <vector>

namespace svcmgr {

// The descriptor of the lock an earlier release's image takes over too (its
// canonical path's, in the first directory), and the others.
inline constexpr char kInheritedLockVariable[] = "JX7_SVCMGR_LOCK";
inline constexpr char kInheritedLocksVariable[] = "JX7_SVCMGR_LOCKS";

// Where a manager keeps what no other user may touch: the directories of
// its locks and the default directory of its Unix socket ([GLOBAL]
// pipe_dir). Root's are /run/jx7/svcmgr and /run/jx7. Another user's lie in
// his home directory (the account's, not $HOME) and the ini file's directory
// (.jx7/locks.<host> and .jx7/sockets.<host> in those, as hosts may share
// them over NFS), each that is his own: he owns it, group and others cannot
// write it, and no directory or link on its way lets anyone else replace it
// (OwnDirectoryFlaw). His locks go into each (a home that appears, or stops
// being his own, between two runs leaves the ini file's directory to both),
// the socket into the first. No environment variable moves them: every run
// of an ini file, whatever its session, finds the others' lock, and every
// client the socket. `probedDirectories`: where locks are only looked at,
// never made: the lock directory of a candidate that is not his own now,
// and the session runtime directories where an earlier release kept them
// ($XDG_RUNTIME_DIR/jx7-svcmgr, /run/user/<uid>/jx7-svcmgr). When no
// candidate is his own, `why` names each and why not, and the others are
// empty.
struct ManagerPlaces {
  std::vector<std::string> lockDirectories;
  std::vector<std::string> probedDirectories;
  std::string socketDirectory;
  std::string why;
};
ManagerPlaces ChooseManagerPlaces(const std::string& iniPath);

// Why `path` is no directory of this process's user alone; empty when it
// is: a directory he owns (with `shut` also none of the group's and others'
// bits set, else no write bit of theirs), which nobody but root and he may
// replace, nor any directory or link on its way (jx7::examineDirectory: the
// path walked from "/" as the kernel walks it).
std::string OwnDirectoryFlaw(const std::string& path, bool shut);

// The ini file's path as every run of it names it: symbolic links and "."
// and ".." resolved (of its directory, when the file is missing), else the
// absolute path as written.
std::string CanonicalIniPath(const std::string& iniPath);

class InstanceLock {
 public:
  enum class Result { kHeld, kHeldByAnother, kUnusable };

  InstanceLock() = default;
  // Removes the files and lets the locks go (unless the exec kept them).
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the locks of the ini file in each of `directories` (made 0700
  // when missing; each and its parent must be directories of the manager's
  // user or root that no one else may write), and looks at those in
  // `probed`: a file of the manager's user alone (mode 0600, one name) that
  // a process holds there counts as held, anything else there is passed
  // over. kHeldByAnother: path() is the lock held, holder() names the
  // process that holds it (0 when the file does not say yet); the locks
  // taken before it are let go. kUnusable: why() says what is wrong with a
  // directory. Locks the previous image handed over (kInheritedLockVariable,
  // kInheritedLocksVariable) are taken over where they are these very files.
  Result take(const std::string& iniPath, const std::vector<std::string>& directories,
              const std::vector<std::string>& probed = {});
  Result take(const std::string& iniPath, const std::string& directory) {
    return take(iniPath, std::vector<std::string>{directory});
  }

  // The descriptors of the locks held.
  std::vector<int> fds() const;
  // Held: the lock of the ini file's identity in the first directory (its
  // name's, when the file is missing); refused: the lock held by another.
  const std::string& path() const noexcept { return path_; }
  const std::string& canonicalIni() const noexcept { return ini_; }
  int holder() const noexcept { return holder_; }
  const std::string& why() const noexcept { return why_; }

  // Before the self-restart's exec: the descriptors stay open in the new
  // image (their numbers in the environment); after a failed exec,
  // keep(false) makes them close-on-exec again.
  bool keep(bool acrossExec);
  // The environment's entries that name them to the new image
  // ("JX7_SVCMGR_LOCK=<fd>", "JX7_SVCMGR_LOCKS=<fd>,<fd>").
  std::vector<std::string> environmentEntries() const;

 private:
  struct Held {
    std::string path;
    int fd = -1;
    bool earlierName = false;  // the canonical path's, in the first directory
  };
  void release();

  std::vector<Held> held_;
  int pin_ = -1;  // the ini file, while its identity is locked
  std::string path_;
  std::string ini_;
  int holder_ = 0;
  std::string why_;
};

}  // namespace svcmgr
