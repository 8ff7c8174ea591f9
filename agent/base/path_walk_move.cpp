// The two steps of path_walk.h that change a name a walk reached: the move of
// a file written under a temporary name to its final name (renameHeld) and the
// removal of an entry (removeEntry). Both act on the held directory only, work
// where renameat2 takes no flags (NFS, FUSE, 9p, CIFS answer EINVAL), and
// check after the step that the name holds (or no longer holds) the very
// inode meant: a user who exchanges names in a directory he may write while
// the step runs makes it fail, never report a file it did not move.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/path_walk.h"
#include "platform/errors.h"

namespace sys {
namespace {

[[noreturn]] void failWith(int e, platform::ErrorContext ctx = platform::ErrorContext::kGeneric) {
  throw IOException(e == ENOENT ? platform::ERROR_FILE_NOT_FOUND : platform::codeFromErrno(e, ctx),
                    e, nullptr);
}

[[noreturn]] void nameChanged(const char* what) {
  throw IOException(platform::ERROR_ACCESS_DENIED, EACCES, what);
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` of `dir` holds the inode `st` describes (false when the name
// is missing).
bool holds(int dir, const char* name, const struct stat& st) {
  struct stat now;
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0) return sameInode(now, st);
  if (errno == ENOENT) return false;
  failWith(errno);
}

bool exists(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  failWith(errno);
}

// renameat2's flags are refused by file systems that lack them.
bool flagsRefused(int e) { return e == EINVAL || e == ENOSYS; }

// A hard link is refused by file systems that have none.
bool linksRefused(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }

int renameNoReplace(int dir, const char* from, const char* to) {
  return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
}

// Gives the open file `fd` the new name `to` in `dir` without replacing
// anything there: the name is the inode itself (through its /proc entry),
// never what some other name holds by now.
int linkDescriptor(int fd, int dir, const char* to) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, path, dir, to, AT_SYMLINK_FOLLOW);
}

// The move of `from` to a name nobody holds, where renameat2 has no flags.
void moveWithoutFlags(int dir, const char* from, int written, const struct stat& st,
                      const char* to) {
  if (linkDescriptor(written, dir, to) == 0) {
    // The final name holds the written file; its temporary name goes while it
    // still holds that file. A name swapped since is left as it is: the move
    // is done, and the swapper holds a second name of his own making.
    if (holds(dir, from, st)) ::unlinkat(dir, from, 0);
    return;
  }
  const int e = errno;
  if (!linksRefused(e)) failWith(e, platform::ErrorContext::kRenameNoReplace);
  // Neither flags nor links: the plain rename after a look at the final name.
  // What someone puts there between the two is replaced, which only its
  // maker could have done in that directory anyway.
  if (exists(dir, to)) failWith(EEXIST, platform::ErrorContext::kRenameNoReplace);
  if (::renameat(dir, from, dir, to) != 0) failWith(errno);
}

// A name of `dir` nobody knows: where an entry waits while its removal checks it.
std::string asideName() {
  unsigned char random[8] = {};
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWith(errno);
    got += static_cast<std::size_t>(n);
  }
  char text[32];
  std::snprintf(text, sizeof text, ".jxdel-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1],
                random[2], random[3], random[4], random[5], random[6], random[7]);
  return text;
}

// Renames `from` to `to` of `dir`, replacing nothing (a name made up just now
// that someone took meanwhile is the only thing a plain rename could replace).
int renameAside(int dir, const char* from, const char* to) {
  if (renameNoReplace(dir, from, to) == 0) return 0;
  if (!flagsRefused(errno)) return -1;
  return ::renameat(dir, from, dir, to);
}

}  // namespace

void removeEntry(const WalkedEntry& entry) {
  const int dir = entry.directory.descriptor();
  const char* name = entry.name.c_str();
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) failWith(errno);
  // What the walk checked is what goes: a name swapped since is left alone.
  if (entry.exists() && !sameInode(st, entry.attributes())) nameChanged("name changed");
  const int how = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  // Read-only is the owner write bit, which protects a file from deletion too.
  if (how == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    throw IOException(platform::ERROR_ACCESS_DENIED);
  }
  if (!entry.exists()) {
    // Nothing was checked to hold it to.
    if (::unlinkat(dir, name, how) != 0) failWith(errno);
    return;
  }
  // The entry is first put aside under a name nobody knows and checked there:
  // what is removed is the inode the walk checked, whatever the name held in
  // between. One swapped in meanwhile goes back to its name.
  const std::string aside = asideName();
  if (renameAside(dir, name, aside.c_str()) != 0) failWith(errno);
  if (!holds(dir, aside.c_str(), entry.attributes())) {
    // (When the name was taken again meanwhile, what came keeps the aside name.)
    renameAside(dir, aside.c_str(), name);
    nameChanged("name changed");
  }
  if (::unlinkat(dir, aside.c_str(), how) != 0) {
    const int e = errno;
    renameAside(dir, aside.c_str(), name);
    failWith(e);
  }
}

void renameHeld(const WalkedDirectory& directory, const std::string& from, int written,
                const std::string& to, bool replace) {
  const int dir = directory.descriptor();
  struct stat st;
  if (::fstat(written, &st) != 0) failWith(errno);
  if (!holds(dir, from.c_str(), st)) nameChanged("name changed");
  if (replace) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) failWith(errno);
  } else if (renameNoReplace(dir, from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    if (!flagsRefused(e)) failWith(e, platform::ErrorContext::kRenameNoReplace);
    moveWithoutFlags(dir, from.c_str(), written, st, to.c_str());
  }
  // The final name must hold the file written: a name exchanged between the
  // check and the move moved something else, and nothing was delivered.
  if (!holds(dir, to.c_str(), st)) nameChanged("final name holds another file");
}

}  // namespace sys
