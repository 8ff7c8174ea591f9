// One service manager per installation: a run holds, for its whole life, an
// exclusive flock on a file named after its ini file (its directory's
// identity and its name: any path to it, through links or a bind mount), in a
// directory only the manager's user writes (/run/jx7/svcmgr for root). A
// second run of the same ini file finds the lock held and does not start;
// the file names the holder's process id. Root's lock lives on a local file
// system whatever holds the ini file (NFS, FUSE: the path is read there,
// nothing is locked there), and no other user can open it, so none can hold
// it to keep the manager from starting. Another user's lies in a directory
// of his own (ManagerPlaces), never at a name in a shared directory that
// someone else could take first.
//
// The holder removes the file while it still holds the lock; a run that
// took the lock of a file removed meanwhile takes it anew. A self-restart
// keeps the lock across its exec (kInheritedLockVariable names the
// descriptor to the new image).
#pragma once

#include <string>

namespace svcmgr {

inline constexpr char kInheritedLockVariable[] = "JX7_SVCMGR_LOCK";

// Where a manager keeps what no other user may touch: the directory of its
// locks and the default directory of its Unix socket ([GLOBAL] pipe_dir).
// Root's are /run/jx7/svcmgr and /run/jx7. Another user's lie in the first
// directory of his own of: his home directory (the account's, not $HOME),
// the ini file's directory (.jx7/locks.<host> and .jx7/sockets.<host> in
// those, as hosts may share them over NFS); "his own": he
// owns it, group and others cannot write it, and no directory or link on
// its way lets anyone else replace it (OwnDirectoryFlaw). No environment
// variable moves them: every run of an ini file, whatever its session,
// finds the others' lock, and every client the socket. When none is, `why`
// names each and why not, and the others are empty.
struct ManagerPlaces {
  std::string lockDirectory;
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
  // Removes the file and lets the lock go (unless the exec kept it).
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock of the ini file in `directory` (made 0700 when missing;
  // it and its parent must be directories of the manager's user or root
  // that no one else may write). kHeldByAnother: holder() names the process
  // that holds it (0 when the file does not say yet). kUnusable: why() says
  // what is wrong with the directory. A lock the previous image handed over
  // (kInheritedLockVariable) is taken over when it is this very file.
  Result take(const std::string& iniPath, const std::string& directory);

  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& canonicalIni() const noexcept { return ini_; }
  int holder() const noexcept { return holder_; }
  const std::string& why() const noexcept { return why_; }

  // Before the self-restart's exec: the descriptor stays open in the new
  // image (its number in kInheritedLockVariable of `environment`); after a
  // failed exec, keep(false) makes it close-on-exec again.
  bool keep(bool acrossExec);
  // The text of the environment variable ("JX7_SVCMGR_LOCK=<fd>").
  std::string environmentEntry() const;

 private:
  bool adoptInherited(const std::string& path);

  int fd_ = -1;
  std::string path_;
  std::string ini_;
  int holder_ = 0;
  std::string why_;
};

}  // namespace svcmgr
