#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/posix/job_internal.h"

namespace platform::jobfiles {

Text& Text::add(const char* s) noexcept {
  while (*s != '\0' && len + 1 < sizeof data) data[len++] = *s++;
  data[len] = '\0';
  return *this;
}

Text& Text::add(std::int64_t v) noexcept {
  char digits[24];
  int n = 0;
  bool negative = v < 0;
  std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) digits[n++] = '-';
  while (n > 0 && len + 1 < sizeof data) data[len++] = digits[--n];
  data[len] = '\0';
  return *this;
}

int writeRecord(const std::string& path, const char* data, std::size_t len, mode_t mode) noexcept {
  return rewriteFile(path.c_str(), data, len, mode, ExistingMode::kKeep, Durability::kVolatile);
}

bool parseInt(const char* p, std::int64_t& out) noexcept {
  while (*p == ' ') ++p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return false;
  // A number beyond 64 bits is none: no keeper wrote it.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::uint64_t{INT64_MAX};
  std::uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = static_cast<std::int64_t>(negative ? 0 - v : v);
  return true;
}

bool asFileIdentity(uid_t uid, gid_t gid, bool (*probe)(void*), void* arg, bool& result) noexcept {
  const int ownGroup = ::setfsgid(gid);
  const int ownUser = ::setfsuid(uid);
  // An identity the call did not take is shown by asking with an invalid one.
  const bool taken = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid) &&
                     ::setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(gid);
  if (taken) result = probe(arg);
  ::setfsuid(static_cast<uid_t>(ownUser));
  ::setfsgid(static_cast<gid_t>(ownGroup));
  return taken;
}

bool lockFree(const char* path) noexcept {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

namespace {

// A file of a job directory, or a temporary that a rewrite of one left.
bool isJobFile(const char* name) noexcept {
  static const char* const kFiles[] = {kStatus, kNote,       kCgroup, kSeen,
                                       kHolder, kKeeperLock, kReports};
  for (const char* leaf : kFiles) {
    std::size_t n = strlen(leaf);
    if (strncmp(name, leaf, n) == 0 && (name[n] == '\0' || strncmp(name + n, ".tmp-", 5) == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void removeJobFiles(const char* dir, const char* cgroupDir) noexcept {
  if (DIR* d = ::opendir(dir)) {
    while (dirent* entry = ::readdir(d)) {
      if (isJobFile(entry->d_name)) ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
  }
  ::rmdir(dir);
  if (cgroupDir != nullptr && cgroupDir[0] != '\0') ::rmdir(cgroupDir);
}

namespace {

// A root's lock file, open for the process's life: threads take turns
// through the mutex, processes through the flock.
struct LockFile {
  std::string path;
  std::mutex turn;
  int fd = -1;
};

std::mutex g_listLock;
std::vector<LockFile*>* g_files = nullptr;  // never freed: a few roots a process

// A child made by fork() shares the parent's open lock files, and with them
// the parent's locks: it opens its own. Its mutexes start free (a thread of
// the parent may have held one; that thread is not in the child).
void forgetLockFilesInChild() {
  new (&g_listLock) std::mutex;
  if (g_files == nullptr) return;
  for (LockFile* f : *g_files) {
    new (&f->turn) std::mutex;
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
  }
}

LockFile& lockFileFor(const char* path) {
  std::lock_guard<std::mutex> guard(g_listLock);
  if (g_files == nullptr) {
    g_files = new std::vector<LockFile*>;
    ::pthread_atfork(nullptr, nullptr, forgetLockFilesInChild);
  }
  for (LockFile* f : *g_files) {
    if (f->path == path) return *f;
  }
  g_files->push_back(new LockFile);
  g_files->back()->path = path;
  return *g_files->back();
}

}  // namespace

RootLock::RootLock(const char* path) noexcept {
  LockFile& file = lockFileFor(path);
  file.turn.lock();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (file.fd < 0) {
      int fd = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) break;
      // An older root may have left it readable for everyone: whoever could
      // open it could stall every job with a lock of its own.
      struct stat st;
      if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EACCES;
        break;
      }
      if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
      file.fd = fd;
    }
    while (::flock(file.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A file removed with its root (a new root in its place) locks nothing
    // any more: opened again.
    struct stat st;
    if (::fstat(file.fd, &st) == 0 && st.st_nlink > 0) {
      file_ = &file;
      fd_ = file.fd;
      return;
    }
    ::close(file.fd);
    file.fd = -1;
  }
  int err = errno;
  file.turn.unlock();
  errno = err;
}

RootLock::~RootLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  static_cast<LockFile*>(file_)->turn.unlock();
}

// ---------------------------------------------------------------------------
// The plan's encoding: "JXK1", then the fields in the order of KeeperPlan.
// Numbers are 32-bit little-endian; texts and lists carry their length first.

namespace {

constexpr char kPlanMagic[4] = {'J', 'X', 'K', '2'};

class PlanWriter {
 public:
  explicit PlanWriter(std::string& out) : out_(out) {}
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void i32(int v) { u32(static_cast<std::uint32_t>(v)); }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_ += s;
  }
  void texts(const std::vector<std::string>& list) {
    u32(static_cast<std::uint32_t>(list.size()));
    for (const std::string& s : list) text(s);
  }
  void identity(const Identity& id) {
    u32(id.uid);
    u32(id.gid);
    u32(static_cast<std::uint32_t>(id.groups.size()));
    for (gid_t g : id.groups) u32(g);
  }

 private:
  std::string& out_;
};

class PlanReader {
 public:
  PlanReader(const char* data, std::size_t size) : p_(data), left_(size) {}
  bool ok() const noexcept { return ok_; }
  bool done() const noexcept { return ok_ && left_ == 0; }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
    p_ += 4;
    return v;
  }
  int i32() { return static_cast<int>(u32()); }
  bool flag() { return u32() != 0; }
  std::string text() {
    std::uint32_t n = u32();
    if (!take(n)) return std::string();
    std::string s(p_, n);
    p_ += n;
    return s;
  }
  std::vector<std::string> texts() {
    std::uint32_t n = u32();
    std::vector<std::string> list;
    // Each entry takes at least its length: a count beyond the data is false.
    if (n > left_ / 4) ok_ = false;
    for (std::uint32_t i = 0; ok_ && i < n; ++i) list.push_back(text());
    return list;
  }
  Identity identity() {
    Identity id;
    id.uid = u32();
    id.gid = u32();
    std::uint32_t n = u32();
    if (n > left_ / 4) ok_ = false;
    for (std::uint32_t i = 0; ok_ && i < n; ++i) id.groups.push_back(u32());
    return id;
  }
  bool magic() {
    if (!take(4) || memcmp(p_, kPlanMagic, 4) != 0) return ok_ = false;
    p_ += 4;
    return true;
  }

 private:
  bool take(std::size_t n) {
    if (!ok_ || n > left_) return ok_ = false;
    left_ -= n;
    return true;
  }
  const char* p_;
  std::size_t left_;
  bool ok_ = true;
};

}  // namespace

std::string encodePlan(const KeeperPlan& plan) {
  // One allocation: the texts and their lengths, the numbers, the groups.
  std::size_t size = 256 + 4 * (plan.identity.groups.size() + plan.own.groups.size());
  for (const std::string* t :
       {&plan.dir, &plan.rootLock, &plan.cgroupDir, &plan.program, &plan.directory,
        &plan.requiredFile, &plan.sessionService, &plan.sessionUser}) {
    size += 4 + t->size();
  }
  for (const auto* list : {&plan.arguments, &plan.environment}) {
    for (const std::string& t : *list) size += 4 + t.size();
  }
  std::string out;
  out.reserve(size);
  out.append(kPlanMagic, 4);
  PlanWriter w(out);
  w.text(plan.dir);
  w.text(plan.rootLock);
  w.text(plan.cgroupDir);
  w.text(plan.program);
  w.texts(plan.arguments);
  w.texts(plan.environment);
  w.text(plan.directory);
  w.text(plan.requiredFile);
  for (int fd : plan.handles) w.i32(fd);
  w.i32(plan.report);
  w.i32(plan.gate);
  w.i32(plan.setIdentity ? 1 : 0);
  w.identity(plan.identity);
  w.identity(plan.own);
  w.text(plan.sessionService);
  w.text(plan.sessionUser);
  return out;
}

bool decodePlan(const char* data, std::size_t size, KeeperPlan& plan) {
  PlanReader r(data, size);
  if (!r.magic()) return false;
  plan.dir = r.text();
  plan.rootLock = r.text();
  plan.cgroupDir = r.text();
  plan.program = r.text();
  plan.arguments = r.texts();
  plan.environment = r.texts();
  plan.directory = r.text();
  plan.requiredFile = r.text();
  for (int& fd : plan.handles) fd = r.i32();
  plan.report = r.i32();
  plan.gate = r.i32();
  plan.setIdentity = r.flag();
  plan.identity = r.identity();
  plan.own = r.identity();
  plan.sessionService = r.text();
  plan.sessionUser = r.text();
  // A plan the keeper can act on: a job directory, a program, descriptors it has.
  return r.done() && !plan.dir.empty() && !plan.program.empty() && !plan.arguments.empty() &&
         plan.report >= 0 && plan.gate >= 0;
}

}  // namespace platform::jobfiles
