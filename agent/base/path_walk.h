// Paths from a request walked the way the kernel treats protected links: one
// directory at a time, through descriptors, so that where a name leads is
// decided while it is walked and cannot be changed by a rename or a link
// planted before the name is used. File work done for a request (as the
// agent itself, often root, or as a logged-on user) reaches every name that
// comes from the request or from a directory it lists through these walks.
//
// The rules, which every walk here keeps ("the agent": the process's own
// identity, often root; the calling thread's file-system identity is the
// acting one, and the one a caller writes with):
// 1. Links on a path a request names (its base, its directories, its last
//    name). Acting as the agent, a symbolic link owned by root or by the
//    agent's own account is followed; a link owned by any other user only
//    into that user's own files: the whole resolution of its text (its own
//    links each followed by these rules) must end at his entry, or, for a
//    name still to be made, in his directory, whichever directory holds
//    the link. Acting as a logged-on user, whose rights the kernel checks
//    wherever a link leads, a link owned by root, by that user or by the
//    owner of the directory that holds it is followed: a link one user put
//    into another's directory, or into a shared one, leads nowhere.
// 2. Below a base (a tree a transfer or a listing walks, creates or
//    writes) no link is followed while the thread acts as the agent;
//    acting as a logged-on user rule 1 applies there too (treeLinkRule()).
// 3. After a user's link, acting as the agent, the rest of the path is his:
//    every later directory must be his or made by this walk (below it the
//    same holds: making a directory lifts nothing), every later link his,
//    and the entry reached his. Reading reaches his files only; writing
//    (replace, append, resume, delete) also the writer's own file named in
//    his directory (not what a link of his names): a regular file of the
//    agent's account with one link, in his directory or one the walk made.
//    Such an entry is handed out for writing only
//    (WalkedEntry::writeOnly()): reopen() opens it for writing, and every
//    read (reopen() read-only, statNamed, its attributes, a listing's link)
//    is refused. A link of root's as the last name whose text passes his
//    link is held to this as the same name through his link is.
// 4. His link's text is walked with no more than his rights: the thread
//    acts as him (his ids and groups, once per text) while the text is
//    resolved, so the kernel weighs every lookup, ACLs included; whatever
//    stops it is the link's refusal, so how far it got tells nothing. (An
//    agent that may not act as another user weighs his mode bits instead.)
// 5. Several links where others write: acting as the agent, in a directory
//    of another user or one whose mode lets others write (a group or world
//    write bit: root's sticky /tmp; an ACL's grant shows in the group bits)
//    a regular file with several links is neither read nor written, and a
//    symbolic link with several links is not followed, whoever owns it and
//    whatever fs.protected_hardlinks is: with several names, who put this
//    one here cannot be known (a user's hard link to root's file is root's
//    file), so not even the agent's own file counts as made by it. The one
//    exception: in a directory of another user that only he may write, a
//    file or link of his own is his.
// 6. A deletion removes the name from a directory that, acting as the
//    agent, is never itself reached through a link; a link is removed,
//    never what it names.
// A link that is not followed fails as an open with O_NOFOLLOW does: 1921
// (ELOOP), with the source "link not followed". A refusal for another
// reason says which: 5 (EACCES) with "not the link owner's file", "not the
// link owner's directory" (rule 3) or "file with several links" (rule 5).
//
// What a walk reaches is held, never named again: a WalkedDirectory (an
// O_PATH descriptor of the very directory checked) and, for an entry, the
// O_PATH descriptor of the very inode checked beside its name. Work on it goes
// through those descriptors: WalkedEntry::reopen opens the checked inode
// itself (whatever the name holds by then), sys::openFile(const WalkedEntry&)
// opens or makes it with the agent's open flags (a new file with
// O_CREAT|O_EXCL|O_NOFOLLOW in the held directory), renameHeld renames in the
// held directory only while the name still holds the file written.
//
// Failures throw sys::IOException with the system's code. Paths are POSIX
// paths ('/' separated). Everything here may be called on any thread; a
// WalkedDirectory is used by one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace sys {

// Which links a walk follows.
enum class LinkRule : unsigned char {
  kProtected,  // the rule of named paths above, by who acts
  kNone,       // none
};

// The rule below a base for the calling thread: kNone while it acts as the
// agent, kProtected while it acts as another user.
LinkRule treeLinkRule() noexcept;

// An open directory reached by a walk (its descriptor is owned).
class WalkedDirectory {
 public:
  WalkedDirectory() noexcept = default;
  static constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);

  explicit WalkedDirectory(int descriptor, uid_t confinedTo = kAnyOwner, bool made = false) noexcept
      : fd_(descriptor), confinedTo_(confinedTo), made_(made) {}
  ~WalkedDirectory() { reset(); }
  WalkedDirectory(WalkedDirectory&& other) noexcept;
  WalkedDirectory& operator=(WalkedDirectory&& other) noexcept;
  WalkedDirectory(const WalkedDirectory&) = delete;
  WalkedDirectory& operator=(const WalkedDirectory&) = delete;

  bool isOpen() const noexcept { return fd_ >= 0; }
  int descriptor() const noexcept { return fd_; }
  // After a user's link: the user whose entries alone a walk below this
  // directory may reach (acting as the agent); kAnyOwner when none.
  uid_t confinedTo() const noexcept { return confinedTo_; }
  // Made by the walk that reached it (after a user's link its entries may
  // then be the writer's own: rule 3).
  bool made() const noexcept { return made_; }
  // "/proc/self/fd/<n>": this directory.
  std::string path() const;
  // "/proc/self/fd/<n>/<name>": the entry `name` of this directory, looked up
  // anew (for names a listing found, not for an entry a walk checked).
  std::string entry(std::string_view name) const;
  // A descriptor of this directory opened for reading (listing, fsync); the
  // caller closes it.
  int openForReading() const;
  void reset() noexcept;

 private:
  int fd_ = -1;
  uid_t confinedTo_ = kAnyOwner;
  bool made_ = false;
};

// A name in a walked directory and what it held when the walk checked it.
class WalkedEntry {
 public:
  WalkedDirectory directory;  // the directory that holds the name
  std::string name;           // the last name, after the links followed

  WalkedEntry() noexcept = default;
  WalkedEntry(WalkedDirectory held, std::string last, int checked, const struct stat& attributes,
              bool writeOnly = false) noexcept;
  ~WalkedEntry() { reset(); }
  WalkedEntry(WalkedEntry&& other) noexcept;
  WalkedEntry& operator=(WalkedEntry&& other) noexcept;
  WalkedEntry(const WalkedEntry&) = delete;
  WalkedEntry& operator=(const WalkedEntry&) = delete;

  // Whether the name held an entry when it was walked (else it is a name to make).
  bool exists() const noexcept { return fd_ >= 0; }
  // The O_PATH descriptor of the entry checked (-1 when missing): the very
  // inode, whatever becomes of the name; a link when the walk's rule ended
  // on one.
  int descriptor() const noexcept { return fd_; }
  // Its attributes as checked (st_mode 0 when missing).
  const struct stat& attributes() const noexcept { return st_; }
  // Not the link owner's file but the writer's own after his link (rule
  // 3): opened for writing only.
  bool writeOnly() const noexcept { return writeOnly_; }
  // "/proc/self/fd/<n>": that very inode, for calls that take only a path
  // (opened through it, never with O_NOFOLLOW). Empty when missing.
  std::string inodePath() const;
  // Opens the checked inode itself with `oflags` (O_RDONLY, O_WRONLY, O_RDWR
  // with O_APPEND, O_TRUNC, O_DSYNC; close-on-exec added): a regular file
  // only (5 for anything else, 2 when missing), refused by rules 3 and 5
  // (5). O_WRONLY or O_RDWR is a write: the caller opens so only to write
  // (a resume reads back what it wrote). O_TRUNC cuts the file only once
  // it passed. The caller closes the descriptor.
  int reopen(int oflags) const;
  // What reopen(oflags) would refuse, refused without opening the file (for
  // a caller that only describes what it is about to replace).
  void checkOpen(int oflags) const;
  // A read of the entry, of its contents or its attributes (a description
  // for a request): refused with 5 when it is written only, or a regular
  // file that rule 5 refuses.
  void checkRead() const;
  // The checked entry as a directory to list or walk below (a copy of its
  // descriptor), held to what the walk asks of the rest of the path as the
  // directory that holds it is (confinedTo()): 267 when it is no directory,
  // 2 when missing.
  WalkedDirectory openDirectory() const;
  void reset() noexcept;

 private:
  int fd_ = -1;
  struct stat st_ {};
  bool writeOnly_ = false;
};

// Opens the directory a request names (absolute, or relative to the working
// directory), every link on the way under LinkRule::kProtected; with
// `lastMayBeLink` false a link at its last component is not followed. With
// `create` the missing directories are made (0777 less the umask; below the
// first one made under treeLinkRule()); `created` (when given) tells whether
// one was.
WalkedDirectory openNamedDirectory(std::string_view path, bool lastMayBeLink = true,
                                   bool create = false, bool* created = nullptr);

// The entry a request names: its directory opened as openNamedDirectory does
// (with `createDirectories` the missing directories are made, 0777 less the
// umask, the ones below the first missing one under treeLinkRule()), and its
// last name, which, when it is a link, `leafRule` follows to what it names
// (kNone: the entry is the link; a link kProtected refuses fails with 1921).
// Paths ending in '/' or naming "/" are refused (123).
WalkedEntry openNamedEntry(std::string_view path, LinkRule leafRule, bool createDirectories = false,
                           bool parentMayBeLink = true);

// The attributes of what a request's path names (a '/' at its end ignored),
// reached as openNamedEntry(path, leafRule) reaches it (kNone: a link at its
// last name is described); 2 or 3 when it is missing, 5 for an entry that
// is written only (rule 3).
void statNamed(std::string_view path, struct stat& st, LinkRule leafRule = LinkRule::kProtected);

// The directory `relative` (components separated by '/'; empty: the base
// itself) below `base`, every component under `rule`; "." and ".." are
// refused (123), as is a link's way out of the base under kNone. With
// `create` the missing directories are made (0777 less the umask);
// `created` (when given) tells whether one was.
WalkedDirectory openBelow(const WalkedDirectory& base, std::string_view relative, LinkRule rule,
                          bool create = false, bool* created = nullptr);

// The entry `relative` below `base`: its directory as openBelow makes it, its
// last name followed under `rule` when it is a link (as openNamedEntry does).
WalkedEntry openEntryBelow(const WalkedDirectory& base, std::string_view relative, LinkRule rule,
                           bool createDirectories = false);

// Whether `rule` follows the link `name` of the open directory `directory`
// (a listing's) as a walk would, to something that is there and may be
// read; when it does, `target` gets what the link reaches.
bool followsLink(int directory, const char* name, LinkRule rule, struct stat& target);

// Removes the entry: a file, a link (never what it names) or an empty
// directory; a read-only file (no owner write bit) is refused with 5. An entry
// the walk checked is first renamed aside (a name nobody knows) and removed
// only when that name holds the checked inode; a name swapped meanwhile is
// put back and the removal fails with 5 (path_walk_move.cpp).
void removeEntry(const WalkedEntry& entry);

// Moves the file open as `written` from `from` to `to`, both names of
// `directory`, only while `from` holds it (else 5 and nothing moves). With
// `replace` an existing `to` that is no directory is replaced; without, it
// fails (183) and nothing is replaced, also where renameat2 takes no flags
// (there `to` is made a hard link of the written inode itself and `from` goes
// while it still holds it; a file system without links gets a rename after a
// look at `to`). After the move `to` must hold the written inode: a name
// exchanged in between fails the move with 5 ("final name holds another
// file"), whatever it moved.
void renameHeld(const WalkedDirectory& directory, const std::string& from, int written,
                const std::string& to, bool replace);

// Removes the file a request names by the deletion rule: its directory
// reached under kProtected and, acting as the agent, not itself a link.
void removeNamed(std::string_view path);

// The part of `path` below `base` (both absolute or both relative, in normal
// form), or nothing when `path` does not lie below it: "/a/b/c" below "/a"
// is "b/c"; a path equal to the base gives "".
bool pathBelow(std::string_view path, std::string_view base, std::string_view& relative) noexcept;

}  // namespace sys
