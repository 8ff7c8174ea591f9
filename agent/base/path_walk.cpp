#include "agent/base/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "agent/base/crash_hook.h"
#include "agent/base/exceptions.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "platform/thread_identity.h"

namespace sys {
namespace {

// A descriptor owned by a step of the walk.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

[[noreturn]] void fail(int sysErrno, const char* source = nullptr,
                       platform::ErrorContext ctx = platform::ErrorContext::kGeneric) {
  // A missing directory on the way is "path not found", as a lookup through it would be.
  const int code =
      sysErrno == ENOENT ? platform::ERROR_PATH_NOT_FOUND : platform::codeFromErrno(sysErrno, ctx);
  throw IOException(code, sysErrno, source);
}

[[noreturn]] void refuseLink() {
  throw IOException(platform::ERROR_CANT_RESOLVE_FILENAME, ELOOP, "link not followed");
}

[[noreturn]] void refuseName() {
  throw IOException(platform::ERROR_INVALID_NAME, EINVAL, "path walk");
}

int openPathAt(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openStart(bool absolute) {
  const int fd = openPathAt(AT_FDCWD, absolute ? "/" : ".");
  if (fd < 0) fail(errno);
  return fd;
}

// What a followed link asks of what it reaches: nothing, or that it belong
// to the link's owner.
constexpr uid_t kAnyOwner = WalkedDirectory::kAnyOwner;

// The reasons of refusals that are no link's (rules 3 and 5).
constexpr char kNotHisFile[] = "not the link owner's file";
constexpr char kNotHisDirectory[] = "not the link owner's directory";
constexpr char kSeveralLinks[] = "file with several links";

[[noreturn]] void refuse(const char* why) {
  throw IOException(platform::ERROR_ACCESS_DENIED, EACCES, why);
}

// Rule 5: whether `entry`, with several links in the directory described
// by `holder`, may be a second name someone else put there. Only in the
// agent's own directory that no one else may write, and in another user's
// that only he may write (for his own entries), is who put it known.
bool someonesSecondName(const struct stat& entry, const struct stat& holder, uid_t agent) {
  if (entry.st_nlink <= 1) return false;
  if ((holder.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return holder.st_uid != agent && entry.st_uid != holder.st_uid;
}

// Rule 4: the search rights of a link's owner, for the lookups of his link's
// text. The thread acts as him, and the kernel weighs each lookup with his
// ids, groups and ACLs; an agent that may not act as another user weighs
// the mode bits for him and his groups instead.
class OwnersRights {
 public:
  OwnersRights() = default;
  ~OwnersRights() { end(); }
  OwnersRights(const OwnersRights&) = delete;
  OwnersRights& operator=(const OwnersRights&) = delete;

  // Acts as `user`; `linkGroup` (his link's group) stands for his group
  // when he has no account here.
  void begin(uid_t user, gid_t linkGroup) {
    platform::Account account;
    id_ = platform::findAccount(user, account)
              ? platform::Identity{user, account.gid, std::move(account.groups)}
              : platform::Identity{user, linkGroup, {linkGroup}};
    switched_ = platform::setThreadIdentity(id_).code == 0;
  }

  void end() noexcept {
    if (!switched_) return;
    switched_ = false;
    // Going on as the user would do the agent's work with his rights.
    if (platform::revertThreadIdentity().code != 0) {
      crash(0xC0000022u, "the path walk cannot act as the agent again");
    }
  }

  // Whether he may search the directory open as `dir`; while the thread
  // acts as him, the lookup itself asks the kernel.
  bool maySearch(int dir) const {
    if (switched_) return true;
    struct stat st;
    if (::fstat(dir, &st) != 0) fail(errno);
    if (st.st_uid == id_.uid) return (st.st_mode & S_IXUSR) != 0;
    if (st.st_gid == id_.gid ||
        std::find(id_.groups.begin(), id_.groups.end(), st.st_gid) != id_.groups.end()) {
      return (st.st_mode & S_IXGRP) != 0;
    }
    return (st.st_mode & S_IXOTH) != 0;
  }

 private:
  platform::Identity id_;
  bool switched_ = false;
};

// One walk: who acts, how many links it followed, and what a user's link
// it followed asks of the rest.
struct Walk {
  bool asAgent = !platform::threadIdentitySwitched();
  uid_t actor = platform::threadIdentity().uid;
  int links = 0;
  // After a user's link: the user whose entries alone the rest may reach.
  uid_t confinedTo = kAnyOwner;
  // The directory reached last was made by this walk.
  bool inMade = false;
  // While the text of a user's link is walked: his, with his rights.
  uid_t searchAs = kAnyOwner;
  OwnersRights rights;

  explicit Walk(uid_t confined = kAnyOwner, bool made = false)
      : confinedTo(confined), inMade(made) {}

  bool confined() const { return confinedTo != kAnyOwner; }
};

// A lookup of `name` in `dir` as the walk makes it: while a user's link is
// walked, only where that user may search.
int lookUp(int dir, const char* name, const Walk& walk) {
  if (walk.searchAs != kAnyOwner && !walk.rights.maySearch(dir)) refuseLink();
  return openPathAt(dir, name);
}

// Whether `rule` follows the link `link` found in `directory`; `reach` gets
// the owner what it reaches must have. Acting as the agent, a link of root
// or of the agent's own account is followed, any other user's link only into
// that user's own files: it may not lead the agent anywhere its owner could
// not reach as the owner of what lies there. After a user's link, only his
// own links are followed. A second name of a link where others write is
// not followed (rule 5). Acting as a logged-on user, whose rights the
// kernel checks wherever a link leads, a link of root, of that user or of
// the owner of the link's directory is followed.
bool linkAllowed(LinkRule rule, const struct stat& link, int directory, const Walk& walk,
                 uid_t& reach) {
  reach = kAnyOwner;
  if (rule == LinkRule::kNone) return false;
  if (walk.asAgent && link.st_nlink > 1) {
    struct stat holder;
    if (::fstat(directory, &holder) != 0) fail(errno);
    if (someonesSecondName(link, holder, walk.actor)) return false;
  }
  if (walk.asAgent && walk.confined()) {
    reach = walk.confinedTo;
    return link.st_uid == walk.confinedTo;
  }
  if (link.st_uid == 0 || link.st_uid == walk.actor) return true;
  if (walk.asAgent) {
    // Inside one user's link, another user's link leads nowhere.
    if (walk.searchAs != kAnyOwner && walk.searchAs != link.st_uid) return false;
    reach = link.st_uid;
    return true;
  }
  struct stat holder;
  return ::fstat(directory, &holder) == 0 && holder.st_uid == link.st_uid;
}

// What a user's link reached (open as `fd`) must be that user's.
void checkReached(int fd, uid_t reach) {
  if (reach == kAnyOwner) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(errno);
  if (st.st_uid != reach) refuseLink();
}

std::string readLink(int link) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link, "", target, sizeof target);
  if (n < 0) fail(errno);
  if (static_cast<std::size_t>(n) >= sizeof target) fail(ENAMETOOLONG);
  if (n == 0) fail(ENOENT);
  return std::string(target, static_cast<std::size_t>(n));
}

// The next component of `path` from `at` on ('/' runs skipped); empty at the end.
std::string_view nextComponent(std::string_view path, std::size_t& at) {
  while (at < path.size() && path[at] == '/') ++at;
  const std::size_t begin = at;
  while (at < path.size() && path[at] != '/') ++at;
  return path.substr(begin, at - begin);
}

bool moreComponents(std::string_view path, std::size_t at) {
  while (at < path.size() && path[at] == '/') ++at;
  return at < path.size();
}

struct Steps {
  LinkRule rule;            // for the components that exist
  LinkRule lastRule;        // for the last component
  bool create = false;      // make what is missing
  LinkRule createdRule;     // below a directory this walk made
  bool* created = nullptr;  // set when one was made
};

Fd walkDirectories(Fd dir, std::string_view path, Steps steps, Walk& walk);

// The walk of a user's link's text (rule 4), made with his rights and not
// yet held to his own entries (his link may lead through anyone's
// directories that he may search); what it reaches must then be his, and so
// must the rest. The thread takes his rights at the first of his texts and
// gives them back when it ends; texts inside it change nothing.
class LinkText {
 public:
  LinkText(Walk& walk, uid_t reach, gid_t group)
      : walk_(walk), searchAs_(walk.searchAs), confinedTo_(walk.confinedTo) {
    if (reach != kAnyOwner) enter(walk, reach, group);
  }
  ~LinkText() {
    if (searchAs_ == kAnyOwner && walk_.searchAs != kAnyOwner) walk_.rights.end();
    walk_.searchAs = searchAs_;
    walk_.confinedTo = confinedTo_;
  }
  LinkText(const LinkText&) = delete;
  LinkText& operator=(const LinkText&) = delete;

  // From here on, inside an open LinkText, the walk follows `user`'s text.
  static void enter(Walk& walk, uid_t user, gid_t group) {
    if (walk.searchAs == kAnyOwner) walk.rights.begin(user, group);
    walk.searchAs = user;
    walk.confinedTo = kAnyOwner;
  }

 private:
  Walk& walk_;
  uid_t searchAs_;
  uid_t confinedTo_;
};

// Follows the link open as `link` (found in `dir`, described by `st`) to the
// directory it names, which must belong to `reach` (kAnyOwner: anyone). The
// links on the way are each followed by the rule on their own.
Fd followToDirectory(int dir, int link, const struct stat& st, LinkRule rule, uid_t reach,
                     Walk& walk) {
  if (++walk.links > kMaxLinks) fail(ELOOP);
  const std::string target = readLink(link);
  Fd start(target[0] == '/' ? openStart(true) : ::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!start.valid()) fail(errno);
  const Steps steps{rule, rule, false, rule, nullptr};
  if (reach == kAnyOwner) return walkDirectories(std::move(start), target, steps, walk);
  // Whatever stops a user's link on its way is its refusal: how far it got
  // would tell what lies where its owner may not look.
  Fd reached;
  try {
    LinkText text(walk, reach, st.st_gid);
    reached = walkDirectories(std::move(start), target, steps, walk);
  } catch (const IOException&) {
    refuseLink();
  }
  checkReached(reached.get(), reach);
  walk.confinedTo = reach;
  return reached;
}

Fd walkDirectories(Fd dir, std::string_view path, Steps steps, Walk& walk) {
  std::size_t at = 0;
  for (;;) {
    const std::string_view part = nextComponent(path, at);
    if (part.empty()) return dir;
    if (part == ".") continue;
    const bool last = !moreComponents(path, at);
    const LinkRule rule = last ? steps.lastRule : steps.rule;
    const std::string name(part);
    int fd = lookUp(dir.get(), name.c_str(), walk);
    bool made = false;
    if (fd < 0 && errno == ENOENT && steps.create && part != "..") {
      if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) {
        made = true;
        if (steps.created != nullptr) *steps.created = true;
        // What lies below a directory made here is the walk's own tree.
        steps.rule = steps.lastRule = steps.createdRule;
      } else if (errno != EEXIST) {
        fail(errno, nullptr, platform::ErrorContext::kCreateDirectory);
      }
      fd = openPathAt(dir.get(), name.c_str());
    }
    if (fd < 0) fail(errno);
    Fd next(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) fail(errno);
    if (S_ISLNK(st.st_mode)) {
      uid_t reach;
      if (!linkAllowed(rule, st, dir.get(), walk, reach)) refuseLink();
      next = followToDirectory(dir.get(), fd, st, rule, reach, walk);
      made = false;
    } else if (!S_ISDIR(st.st_mode)) {
      // A file named as the directory itself is "the directory name is invalid".
      fail(ENOTDIR, nullptr,
           last ? platform::ErrorContext::kOpenDirectory : platform::ErrorContext::kGeneric);
    } else if (walk.asAgent && walk.confined() && st.st_uid != walk.confinedTo &&
               !(made && st.st_uid == walk.actor)) {
      // After a user's link, his own directories only (also up by ".."), and
      // those this walk made: rule 3.
      refuse(kNotHisDirectory);
    }
    dir = std::move(next);
    walk.inMade = made;
  }
}

// Splits "dir/name" into its directory text ("" for a bare name, "/" for
// "/name") and its last name; trailing '/' is refused.
void splitLast(std::string_view path, std::string_view& directory, std::string_view& name) {
  if (path.empty() || path.back() == '/') refuseName();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    directory = {};
    name = path;
    return;
  }
  directory = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// What the last name reached through its chain of links.
struct Reached {
  Fd entry;  // invalid when missing
  struct stat st {};
  uid_t required = kAnyOwner;  // whose it must be (rule 3)
  bool hisText = false;        // it is what a user's link names
};

// The steps of resolveLeaf: `dir` and `name` move along the chain of links.
void resolveChain(Fd& dir, std::string& name, LinkRule rule, Walk& walk, Reached& r) {
  for (;;) {
    if (name == "." || name == "..") refuseName();
    const int fd = lookUp(dir.get(), name.c_str(), walk);
    if (fd < 0) {
      if (errno != ENOENT) fail(errno);
      r.st = {};  // the caller may create it in the directory that would hold it
      return;
    }
    r.entry = Fd(fd);
    if (::fstat(fd, &r.st) != 0) fail(errno);
    if (!S_ISLNK(r.st.st_mode) || rule == LinkRule::kNone) return;
    uid_t reach;
    if (!linkAllowed(rule, r.st, dir.get(), walk, reach)) refuseLink();
    // Every user's link of the chain must reach that user's own entry, and
    // the rest of the chain is walked with his rights.
    if (reach != kAnyOwner) {
      if (r.required != kAnyOwner && r.required != reach) refuseLink();
      r.required = reach;
      r.hisText = true;
      LinkText::enter(walk, reach, r.st.st_gid);
    }
    if (++walk.links > kMaxLinks) fail(ELOOP);
    const std::string target = readLink(fd);
    r.entry = Fd();
    std::string_view where, leaf;
    std::string_view text(target);
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    splitLast(text, where, leaf);
    Fd start(target[0] == '/' ? openStart(true) : ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!start.valid()) fail(errno);
    if (target[0] == '/') walk.inMade = false;
    dir = walkDirectories(std::move(start), where, Steps{rule, rule, false, rule, nullptr}, walk);
    if (walk.confined()) {
      // The text went on through a user's link: what it names is held to
      // his entries as the same name through his link is.
      if (r.required != kAnyOwner && r.required != walk.confinedTo) refuseLink();
      r.required = walk.confinedTo;
    }
    name.assign(leaf);
  }
}

// Rule 3's exception for writing: the writer's own file in the user's
// directory, or in one this walk made.
bool writersOwn(const struct stat& st, const Walk& walk) {
  return walk.asAgent && S_ISREG(st.st_mode) && st.st_uid == walk.actor && st.st_nlink == 1;
}

// The last name in `dir`; while it is a link `rule` follows, what it names.
// A link the rule refuses ends the walk with 1921, unless the rule follows
// none (kNone: the entry is the link). What a user's link reaches (the last
// entry of the whole chain, or the directory that would hold it when it is
// missing) must be that user's, as must the entry after a user's link on the
// way; the writer's own file there is handed out written only.
WalkedEntry resolveLeaf(Fd dir, std::string name, LinkRule rule, Walk& walk) {
  Reached r;
  r.required = walk.confined() ? walk.confinedTo : kAnyOwner;
  {
    LinkText chain(walk, kAnyOwner, 0);  // the chain's rights end with it
    try {
      resolveChain(dir, name, rule, walk, r);
    } catch (const IOException&) {
      // As on a directory's way: a user's link that stops anywhere is refused.
      if (r.hisText) refuseLink();
      throw;
    }
  }
  bool writeOnly = false;
  if (r.required != kAnyOwner) {
    struct stat holder;
    if (::fstat(dir.get(), &holder) != 0) fail(errno);
    const bool hisPlace =
        holder.st_uid == r.required || (walk.inMade && holder.st_uid == walk.actor);
    if (!r.entry.valid()) {
      // A name to make: in his directory, or one this walk made.
      if (!hisPlace) {
        if (r.hisText) refuseLink();
        refuse(kNotHisDirectory);
      }
    } else if (r.st.st_uid != r.required) {
      // What his link names must be his; a name in his directory may be
      // the writer's own.
      writeOnly = !r.hisText && hisPlace && writersOwn(r.st, walk);
      if (!writeOnly) {
        if (r.hisText) refuseLink();
        refuse(kNotHisFile);
      }
    }
  }
  return WalkedEntry(WalkedDirectory(dir.release(), r.required, walk.inMade), std::move(name),
                     r.entry.release(), r.st, writeOnly);
}

// "." and ".." have no place in a path below a base.
void checkRelative(std::string_view relative) {
  std::size_t at = 0;
  for (;;) {
    const std::string_view part = nextComponent(relative, at);
    if (part.empty()) return;
    if (part == "." || part == "..") refuseName();
  }
}

WalkedEntry namedEntry(std::string_view path, LinkRule leafRule, bool createDirectories,
                       bool parentMayBeLink) {
  std::string_view directory, name;
  splitLast(path, directory, name);
  Walk walk;
  const LinkRule last = parentMayBeLink ? LinkRule::kProtected : LinkRule::kNone;
  Fd dir = walkDirectories(
      Fd(openStart(!path.empty() && path[0] == '/')), directory,
      Steps{LinkRule::kProtected, last, createDirectories, treeLinkRule(), nullptr}, walk);
  return resolveLeaf(std::move(dir), std::string(name), leafRule, walk);
}

// The directory a walk ended on, held with what the walk asks of the rest.
WalkedDirectory held(Fd dir, const Walk& walk) {
  return WalkedDirectory(dir.release(), walk.confined() ? walk.confinedTo : kAnyOwner, walk.inMade);
}

[[noreturn]] void failEntry(int e) {
  throw IOException(e == ENOENT ? platform::ERROR_FILE_NOT_FOUND : platform::codeFromErrno(e), e,
                    nullptr);
}

Fd duplicate(const WalkedDirectory& base) {
  if (!base.isOpen()) throw IOException(platform::ERROR_INVALID_HANDLE);
  Fd fd(::fcntl(base.descriptor(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) fail(errno);
  return fd;
}

}  // namespace

LinkRule treeLinkRule() noexcept {
  return platform::threadIdentitySwitched() ? LinkRule::kProtected : LinkRule::kNone;
}

WalkedDirectory::WalkedDirectory(WalkedDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      confinedTo_(std::exchange(other.confinedTo_, kAnyOwner)),
      made_(std::exchange(other.made_, false)) {}

WalkedDirectory& WalkedDirectory::operator=(WalkedDirectory&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    confinedTo_ = std::exchange(other.confinedTo_, kAnyOwner);
    made_ = std::exchange(other.made_, false);
  }
  return *this;
}

void WalkedDirectory::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  confinedTo_ = kAnyOwner;
  made_ = false;
}

WalkedEntry::WalkedEntry(WalkedDirectory held, std::string last, int checked,
                         const struct stat& attributes, bool writeOnly) noexcept
    : directory(std::move(held)),
      name(std::move(last)),
      fd_(checked),
      st_(attributes),
      writeOnly_(writeOnly && checked >= 0) {
  if (fd_ < 0) st_ = {};
}

WalkedEntry::WalkedEntry(WalkedEntry&& other) noexcept
    : directory(std::move(other.directory)),
      name(std::move(other.name)),
      fd_(std::exchange(other.fd_, -1)),
      st_(std::exchange(other.st_, {})),
      writeOnly_(std::exchange(other.writeOnly_, false)) {}

WalkedEntry& WalkedEntry::operator=(WalkedEntry&& other) noexcept {
  if (this != &other) {
    reset();
    directory = std::move(other.directory);
    name = std::move(other.name);
    fd_ = std::exchange(other.fd_, -1);
    st_ = std::exchange(other.st_, {});
    writeOnly_ = std::exchange(other.writeOnly_, false);
  }
  return *this;
}

void WalkedEntry::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  st_ = {};
  writeOnly_ = false;
}

std::string WalkedEntry::inodePath() const {
  if (fd_ < 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd_);
  return text;
}

namespace {

// Rules 3 and 5 for an open with `oflags` of the regular file described by
// `now` in `directory`, acting as the agent.
void checkRules(const WalkedDirectory& directory, const struct stat& now, bool writeOnly) {
  if (platform::threadIdentitySwitched()) return;
  // A file with several links is someone's second name where others write;
  // the writer's own file after a user's link has one.
  if (now.st_nlink > 1) {
    struct stat holder;
    if (::fstat(directory.descriptor(), &holder) != 0) failEntry(errno);
    if (writeOnly || someonesSecondName(now, holder, platform::threadIdentity().uid)) {
      refuse(kSeveralLinks);
    }
  }
}

}  // namespace

void WalkedEntry::checkRead() const {
  if (writeOnly_) refuse(kNotHisFile);
  if (fd_ < 0 || !S_ISREG(st_.st_mode)) return;
  struct stat now;
  if (::fstat(fd_, &now) != 0) failEntry(errno);
  checkRules(directory, now, false);
}

void WalkedEntry::checkOpen(int oflags) const {
  if (fd_ < 0) throw IOException(platform::ERROR_FILE_NOT_FOUND, ENOENT, nullptr);
  // A FIFO or device is never opened, a link (the rule ended on it) never
  // followed: it fails as an open with O_NOFOLLOW would.
  if (S_ISLNK(st_.st_mode))
    throw IOException(platform::ERROR_CANT_RESOLVE_FILENAME, ELOOP, nullptr);
  if (!S_ISREG(st_.st_mode)) throw IOException(platform::ERROR_ACCESS_DENIED, EACCES, nullptr);
  if ((oflags & O_ACCMODE) == O_RDONLY && writeOnly_) refuse(kNotHisFile);
  struct stat now;
  if (::fstat(fd_, &now) != 0) failEntry(errno);
  checkRules(directory, now, writeOnly_);
}

int WalkedEntry::reopen(int oflags) const {
  checkOpen(oflags);
  // Opening the descriptor's own /proc entry reaches the inode it holds, not
  // whatever the name holds by now.
  const std::string path = inodePath();
  int fd;
  do {
    fd = ::open(path.c_str(),
                (oflags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC)) | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) failEntry(errno);
  Fd opened(fd);
  struct stat now;
  if (::fstat(fd, &now) != 0) failEntry(errno);
  if (now.st_dev != st_.st_dev || now.st_ino != st_.st_ino) fail(ESTALE);
  // Again on what was opened: a second name may have come meanwhile.
  checkRules(directory, now, writeOnly_);
  if ((oflags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) failEntry(errno);
  return opened.release();
}

WalkedDirectory WalkedEntry::openDirectory() const {
  if (fd_ < 0) throw IOException(platform::ERROR_FILE_NOT_FOUND, ENOENT, nullptr);
  if (!S_ISDIR(st_.st_mode)) fail(ENOTDIR, nullptr, platform::ErrorContext::kOpenDirectory);
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail(errno);
  // What the walk asked of this entry it asks of everything below it.
  return WalkedDirectory(fd, directory.confinedTo());
}

std::string WalkedDirectory::path() const {
  char text[32];
  std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd_);
  return text;
}

std::string WalkedDirectory::entry(std::string_view name) const {
  std::string text = path();
  text += '/';
  text.append(name);
  return text;
}

int WalkedDirectory::openForReading() const {
  if (fd_ < 0) throw IOException(platform::ERROR_INVALID_HANDLE);
  int fd;
  do {
    fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, nullptr, platform::ErrorContext::kOpenDirectory);
  return fd;
}

WalkedDirectory openNamedDirectory(std::string_view path, bool lastMayBeLink, bool create,
                                   bool* created) {
  if (path.empty()) refuseName();
  Walk walk;
  const LinkRule last = lastMayBeLink ? LinkRule::kProtected : LinkRule::kNone;
  Fd dir =
      walkDirectories(Fd(openStart(path[0] == '/')), path,
                      Steps{LinkRule::kProtected, last, create, treeLinkRule(), created}, walk);
  return held(std::move(dir), walk);
}

WalkedEntry openNamedEntry(std::string_view path, LinkRule leafRule, bool createDirectories,
                           bool parentMayBeLink) {
  return namedEntry(path, leafRule, createDirectories, parentMayBeLink);
}

void statNamed(std::string_view path, struct stat& st, LinkRule leafRule) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") {
    if (::stat("/", &st) != 0) fail(errno);
    return;
  }
  const WalkedEntry entry = namedEntry(path, leafRule, false, true);
  if (!entry.exists()) throw IOException(platform::ERROR_FILE_NOT_FOUND, ENOENT, nullptr);
  entry.checkRead();
  st = entry.attributes();
}

WalkedDirectory openBelow(const WalkedDirectory& base, std::string_view relative, LinkRule rule,
                          bool create, bool* created) {
  checkRelative(relative);
  Walk walk(base.confinedTo(), base.made());
  Fd dir =
      walkDirectories(duplicate(base), relative, Steps{rule, rule, create, rule, created}, walk);
  return held(std::move(dir), walk);
}

WalkedEntry openEntryBelow(const WalkedDirectory& base, std::string_view relative, LinkRule rule,
                           bool createDirectories) {
  checkRelative(relative);
  std::string_view directory, name;
  splitLast(relative, directory, name);
  if (!directory.empty() && directory[0] == '/') refuseName();
  Walk walk(base.confinedTo(), base.made());
  Fd dir = walkDirectories(duplicate(base), directory,
                           Steps{rule, rule, createDirectories, rule, nullptr}, walk);
  return resolveLeaf(std::move(dir), std::string(name), rule, walk);
}

bool followsLink(int directory, const char* name, LinkRule rule, struct stat& target) {
  struct stat link;
  if (rule == LinkRule::kNone || ::fstatat(directory, name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(link.st_mode)) {
    return false;
  }
  try {
    Walk walk;
    Fd start(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!start.valid()) return false;
    const WalkedEntry entry = resolveLeaf(std::move(start), name, rule, walk);
    target = entry.attributes();
    return entry.exists() && !entry.writeOnly();
  } catch (const IOException&) {
    return false;
  }
}

void removeNamed(std::string_view path) {
  removeEntry(openNamedEntry(path, LinkRule::kNone, false, platform::threadIdentitySwitched()));
}

bool pathBelow(std::string_view path, std::string_view base, std::string_view& relative) noexcept {
  if (base.empty() || path.size() < base.size() || path.compare(0, base.size(), base) != 0) {
    return false;
  }
  std::string_view rest = path.substr(base.size());
  if (base.back() != '/') {
    if (!rest.empty() && rest.front() != '/') return false;
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  relative = rest;
  return true;
}

}  // namespace sys
