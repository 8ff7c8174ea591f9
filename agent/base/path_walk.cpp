#include "agent/base/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "agent/base/exceptions.h"
#include "platform/errors.h"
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

// One walk: who acts, and how many links it followed.
struct Walk {
  bool asAgent = !platform::threadIdentitySwitched();
  uid_t actor = platform::threadIdentity().uid;
  int links = 0;
};

// What a followed link asks of what it reaches: nothing, or that it belong
// to the link's owner.
constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);

// Whether `rule` follows the link `link` found in `directory`; `reach` gets
// the owner what it reaches must have. Acting as the agent, a link of root
// or of the agent's own account is followed, any other user's link only into
// that user's own files: it may not lead the agent anywhere its owner could
// not reach as the owner of what lies there. Acting as a logged-on user,
// whose rights the kernel checks wherever a link leads, a link of root, of
// that user or of the owner of the link's directory is followed.
bool linkAllowed(LinkRule rule, const struct stat& link, int directory, const Walk& walk,
                 uid_t& reach) {
  reach = kAnyOwner;
  if (rule == LinkRule::kNone) return false;
  if (link.st_uid == 0 || link.st_uid == walk.actor) return true;
  if (walk.asAgent) {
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

// Follows the link open as `link` (found in `dir`) to the directory it names,
// which must belong to `reach` (kAnyOwner: anyone). The links on the way are
// each followed by the rule on their own.
Fd followToDirectory(int dir, int link, LinkRule rule, uid_t reach, Walk& walk) {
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
    reached = walkDirectories(std::move(start), target, steps, walk);
  } catch (const IOException&) {
    refuseLink();
  }
  checkReached(reached.get(), reach);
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
    int fd = openPathAt(dir.get(), name.c_str());
    if (fd < 0 && errno == ENOENT && steps.create && part != "..") {
      if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) {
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
      next = followToDirectory(dir.get(), fd, rule, reach, walk);
    } else if (!S_ISDIR(st.st_mode)) {
      // A file named as the directory itself is "the directory name is invalid".
      fail(ENOTDIR, nullptr,
           last ? platform::ErrorContext::kOpenDirectory : platform::ErrorContext::kGeneric);
    }
    dir = std::move(next);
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

// The steps of resolveLeaf: `dir` and `name` move along the chain of links;
// `required` gets the owner its users' links ask for.
void resolveChain(Fd& dir, std::string& name, LinkRule rule, Walk& walk, uid_t& required,
                  struct stat& st) {
  for (;;) {
    if (name == "." || name == "..") refuseName();
    const int fd = openPathAt(dir.get(), name.c_str());
    if (fd < 0) {
      if (errno != ENOENT) fail(errno);
      st = {};  // the caller may create it in the directory that would hold it
      checkReached(dir.get(), required);
      return;
    }
    Fd link(fd);
    if (::fstat(fd, &st) != 0) fail(errno);
    if (!S_ISLNK(st.st_mode) || rule == LinkRule::kNone) {
      checkReached(fd, required);
      return;
    }
    uid_t reach;
    if (!linkAllowed(rule, st, dir.get(), walk, reach)) refuseLink();
    // Every user's link of the chain must reach that user's own entry.
    if (reach != kAnyOwner) {
      if (required != kAnyOwner && required != reach) refuseLink();
      required = reach;
    }
    if (++walk.links > kMaxLinks) fail(ELOOP);
    const std::string target = readLink(fd);
    std::string_view where, leaf;
    std::string_view text(target);
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    splitLast(text, where, leaf);
    Fd start(target[0] == '/' ? openStart(true) : ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!start.valid()) fail(errno);
    dir = walkDirectories(std::move(start), where, Steps{rule, rule, false, rule, nullptr}, walk);
    name.assign(leaf);
  }
}

// The last name in `dir`; while it is a link `rule` follows, what it names.
// A link the rule refuses ends the walk with 1921, unless the rule follows
// none (kNone: the entry is the link). What a user's link reaches (the last
// entry of the whole chain, or the directory that would hold it when it is
// missing) must be that user's; `reached` (when given) gets the entry's
// attributes (st_mode 0 when it is missing).
WalkedEntry resolveLeaf(Fd dir, std::string name, LinkRule rule, Walk& walk,
                        struct stat* reached = nullptr) {
  uid_t required = kAnyOwner;
  struct stat st {};
  try {
    resolveChain(dir, name, rule, walk, required, st);
  } catch (const IOException&) {
    // As on a directory's way: a user's link that stops anywhere is refused.
    if (required != kAnyOwner) refuseLink();
    throw;
  }
  if (reached != nullptr) *reached = st;
  return WalkedEntry{WalkedDirectory(dir.release()), std::move(name)};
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
                       bool parentMayBeLink, struct stat* reached) {
  std::string_view directory, name;
  splitLast(path, directory, name);
  Walk walk;
  const LinkRule last = parentMayBeLink ? LinkRule::kProtected : LinkRule::kNone;
  Fd dir = walkDirectories(
      Fd(openStart(!path.empty() && path[0] == '/')), directory,
      Steps{LinkRule::kProtected, last, createDirectories, treeLinkRule(), nullptr}, walk);
  return resolveLeaf(std::move(dir), std::string(name), leafRule, walk, reached);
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
    : fd_(std::exchange(other.fd_, -1)) {}

WalkedDirectory& WalkedDirectory::operator=(WalkedDirectory&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void WalkedDirectory::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
  return WalkedDirectory(dir.release());
}

WalkedEntry openNamedEntry(std::string_view path, LinkRule leafRule, bool createDirectories,
                           bool parentMayBeLink) {
  return namedEntry(path, leafRule, createDirectories, parentMayBeLink, nullptr);
}

void statNamed(std::string_view path, struct stat& st, LinkRule leafRule) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") {
    if (::stat("/", &st) != 0) fail(errno);
    return;
  }
  namedEntry(path, leafRule, false, true, &st);
  if (st.st_mode == 0) throw IOException(platform::ERROR_FILE_NOT_FOUND, ENOENT, nullptr);
}

WalkedDirectory openBelow(const WalkedDirectory& base, std::string_view relative, LinkRule rule,
                          bool create, bool* created) {
  checkRelative(relative);
  Walk walk;
  Fd dir =
      walkDirectories(duplicate(base), relative, Steps{rule, rule, create, rule, created}, walk);
  return WalkedDirectory(dir.release());
}

WalkedEntry openEntryBelow(const WalkedDirectory& base, std::string_view relative, LinkRule rule,
                           bool createDirectories) {
  checkRelative(relative);
  std::string_view directory, name;
  splitLast(relative, directory, name);
  if (!directory.empty() && directory[0] == '/') refuseName();
  Walk walk;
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
    resolveLeaf(std::move(start), name, rule, walk, &target);
    return target.st_mode != 0;
  } catch (const IOException&) {
    return false;
  }
}

void removeEntry(const WalkedEntry& entry) {
  const int dir = entry.directory.descriptor();
  const char* name = entry.name.c_str();
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    throw IOException(e == ENOENT ? platform::ERROR_FILE_NOT_FOUND : platform::codeFromErrno(e), e,
                      nullptr);
  }
  if (S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) fail(errno);
    return;
  }
  // Read-only is the owner write bit, which protects a file from deletion too.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    throw IOException(platform::ERROR_ACCESS_DENIED);
  }
  if (::unlinkat(dir, name, 0) != 0) {
    const int e = errno;
    throw IOException(e == ENOENT ? platform::ERROR_FILE_NOT_FOUND : platform::codeFromErrno(e), e,
                      nullptr);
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
