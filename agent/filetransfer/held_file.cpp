#include "agent/filetransfer/held_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/crash_hook.h"
#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/file_attributes.h"
#include "agent/base/logger.h"
#include "agent/base/md5.h"
#include "agent/core/agent_context.h"
#include "agent/core/private_directory.h"
#include "agent/core/state_directory.h"
#include "agent/filetransfer/made_record_text.h"
#include "agent/filetransfer/written_bytes.h"
#include "platform/errors.h"
#include "platform/thread_identity.h"

namespace ft {

using made::formatContents;
using made::formatHead;
using made::identify;
using made::Identity;
using made::kMaxRecord;
using made::parseRecord;
using made::Record;
using made::sameFile;

sys::WalkedEntry entryIn(const sys::WalkedDirectory& directory, const std::string& name,
                         sys::LinkRule rule) {
  return sys::openEntryBelow(directory, name, rule);
}

sys::WalkedDirectory directoryOf(const sys::WalkedEntry& entry) {
  if (!entry.exists() || !S_ISDIR(entry.attributes().st_mode)) {
    throw sys::IOException(platform::ERROR_DIRECTORY, ENOTDIR, nullptr);
  }
  const int fd = ::fcntl(entry.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  return sys::WalkedDirectory(fd, entry.directory.confinedTo());
}

bool replacedFile(const sys::WalkedEntry& target, struct stat& st) {
  if (!target.exists() || !S_ISREG(target.attributes().st_mode)) return false;
  int rc;
  if (platform::threadIdentitySwitched()) {
    // The user's own rights decide what he may replace.
    rc = ::fstat(target.descriptor(), &st);
  } else {
    // Refused as a write to it would be (a second name where others write),
    // then described; what is replaced is not read.
    target.checkOpen(O_WRONLY);
    rc = ::fstat(target.descriptor(), &st);
  }
  if (rc != 0) throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  return S_ISREG(st.st_mode);
}

void takeOver(int written, const struct stat& st) {
  if (::fchmod(written, st.st_mode & 07777) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  }
  // Only root gives a file away; anyone else keeps his own.
  if (::fchown(written, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  }
}

mode_t newFileMode() {
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

void giveNewFileMode(int written) {
  if (::fchmod(written, newFileMode()) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  }
}

std::string notOwnFile(const struct stat& st) {
  char reason[96];
  const uid_t writer = platform::threadIdentity().uid;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "no regular file";
  if (st.st_uid != writer) {
    std::snprintf(reason, sizeof reason, "owned by %u, not by %u", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(writer));
    return reason;
  }
  if (st.st_nlink != 1) {
    std::snprintf(reason, sizeof reason, "%lu links", static_cast<unsigned long>(st.st_nlink));
    return reason;
  }
  if ((st.st_mode & 07777) != kPrivateMode) {
    std::snprintf(reason, sizeof reason, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
    return reason;
  }
  return {};
}

std::int32_t otherTemporaryId() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<std::uint32_t>(::getpid()) * 2654435761u;
  }
  return static_cast<std::int32_t>(value & 0x7FFFFFFF) | 1;
}

namespace {

constexpr const char* kMadeAttribute = "user.jx7.made";

// Extended attributes are not there at all.
bool noAttributes(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

}  // namespace

void markMade(int fd, std::int32_t id) noexcept {
  const std::string value = std::to_string(id);
  ::fsetxattr(fd, kMadeAttribute, value.data(), value.size(), 0);
}

Made madeFor(int fd, std::int32_t id) {
  // Through the descriptor's /proc entry: an O_PATH descriptor takes no
  // f*xattr call.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char value[16];
  const ssize_t n = ::getxattr(path, kMadeAttribute, value, sizeof value);
  if (n < 0) return noAttributes(errno) ? Made::kUnknown : Made::kNotMarked;
  return std::string(value, static_cast<std::size_t>(n)) == std::to_string(id) ? Made::kMarked
                                                                               : Made::kNotMarked;
}

void clearMade(int fd) noexcept { ::fremovexattr(fd, kMadeAttribute); }

namespace {

// The calling thread acts as the agent for the scope (the records are the
// agent's, whoever the transfer writes as), then as before.
class AsTheAgent {
 public:
  AsTheAgent() : switched_(platform::threadIdentitySwitched()) {
    if (!switched_) return;
    previous_ = platform::threadIdentity();
    const platform::SystemError e = platform::revertThreadIdentity();
    if (e.code != 0) throw sys::IOException(e.code, e.sysErrno, "made record");
  }
  ~AsTheAgent() {
    // Going on as the agent would do the user's work with root's rights.
    if (switched_ && platform::setThreadIdentity(previous_).code != 0) {
      sys::crash(0xC0000022u, "the transfer cannot act as its user again");
    }
  }
  AsTheAgent(const AsTheAgent&) = delete;
  AsTheAgent& operator=(const AsTheAgent&) = delete;

 private:
  bool switched_;
  platform::Identity previous_;
};

// The record's key (the directory held, the name looked for) and the name
// of its file in the records' directory (the key's MD5 in hex: any name
// fits, and a record names its key inside).
bool recordKey(const sys::WalkedDirectory& directory, const std::string& expected, std::string& key,
               std::string& file) {
  struct stat st;
  if (!directory.isOpen() || ::fstat(directory.descriptor(), &st) != 0) return false;
  key = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
        std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" + expected;
  unsigned char digest[16];
  MD5Buffer(key.data(), key.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  file.assign(hex, 32);
  file += ".made";
  return true;
}

// The records' directory of the agent of `prefix`: its name in the state
// directory.
std::string recordsName(const tstring& prefix) {
  return std::string(prefix.c_str(), prefix.length()) + "made";
}

// The agent's records' directory, open (as the agent) in its state
// directory, held and checked: -1 without an agent context.
sys::FdGuard recordsDirectory() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return sys::FdGuard(-1);
  const sys::FdGuard state = jx7::openStateDirectory();
  return jx7::openPrivateDirectory(state.get(), recordsName(jx7::agentFilePrefix()), "made record");
}

// A record's file as recordKey names it, or the one recordMade writes first.
bool isRecordFile(std::string_view name) {
  constexpr std::size_t kHex = 32;
  if (name.size() < kHex ||
      name.substr(0, kHex).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return false;
  }
  name.remove_prefix(kHex);
  return name == ".made" || name == ".made.new";
}

// Reads the record of `expected` in `directory`: false when there is none.
bool readRecord(const sys::WalkedDirectory& directory, const std::string& expected,
                Record& record) {
  std::string key, file;
  if (!recordKey(directory, expected, key, file)) return false;
  try {
    AsTheAgent agent;
    const sys::FdGuard records = recordsDirectory();
    if (records.get() < 0) return false;
    const sys::FdGuard fd(
        ::openat(records.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char buffer[kMaxRecord];
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    std::string text(buffer, static_cast<std::size_t>(n));
    OPENSSL_cleanse(buffer, sizeof buffer);
    const bool read = parseRecord(text, key, record);
    // The key stays in the record alone.
    OPENSSL_cleanse(text.data(), text.size());
    return read;
  } catch (const sys::IOException& e) {
    jx7::agentLog().trace("No record of %s read: %s.", expected.c_str(), e.what());
    return false;
  }
}

// Writes `text` as the record file `file` of the records' directory, whole
// under a name of its own and then put in place (a record is there complete
// or not at all); with `keep` its descriptor stays open for later saves
// (returned), else -1. sys::IOException on failure.
int putRecord(const std::string& file, const std::string& text, bool keep) {
  AsTheAgent agent;
  const sys::FdGuard records = recordsDirectory();
  if (records.get() < 0) throw sys::IOException(platform::ERROR_PATH_NOT_FOUND, ENOENT, "no agent");
  const std::string fresh = file + ".new";
  ::unlinkat(records.get(), fresh.c_str(), 0);
  sys::FdGuard out(::openat(records.get(), fresh.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) throw sys::IOException(platform::codeFromErrno(errno), errno, "made record");
  if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::renameat(records.get(), fresh.c_str(), records.get(), file.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(records.get(), fresh.c_str(), 0);
    throw sys::IOException(platform::codeFromErrno(e), e, "made record");
  }
  return keep ? out.release() : -1;
}

bool alreadyExists(const sys::IOException& e) {
  return e.sysErrno() == EEXIST || e.code() == platform::ERROR_FILE_EXISTS;
}

}  // namespace

bool recordMade(const sys::WalkedDirectory& directory, const std::string& expected,
                const std::string& name, int fd) {
  std::string key, file;
  Identity id;
  if (!identify(fd, id) || !recordKey(directory, expected, key, file)) return false;
  const std::string text = formatHead(key, name, id) + formatContents(nullptr);
  if (text.size() > kMaxRecord) return false;
  try {
    putRecord(file, text, false);
    return true;
  } catch (const sys::IOException& e) {
    jx7::agentLog().trace("No record of %s kept: %s.", name.c_str(), e.what());
    return false;
  }
}

bool MadeRecord::start(const sys::WalkedDirectory& directory, const std::string& expected,
                       const std::string& name, int fd, const WrittenDigest& written) {
  return begin(directory, expected, name, fd, nullptr, written);
}

bool MadeRecord::startInto(const sys::WalkedDirectory& directory, const std::string& expected,
                           const std::string& name, int fd, std::int64_t base,
                           const WrittenDigest& written) {
  return begin(directory, expected, name, fd, &base, written);
}

bool MadeRecord::begin(const sys::WalkedDirectory& directory, const std::string& expected,
                       const std::string& name, int fd, const std::int64_t* base,
                       const WrittenDigest& written) {
  close();
  std::string key, file;
  Identity id;
  if (!identify(fd, id) || !recordKey(directory, expected, key, file)) return false;
  std::string head = formatHead(key, name, id, base);
  std::string text;
  std::string settled;
  try {
    settled = formatContents(&written);
    text = head + settled + (base != nullptr ? made::formatAhead(nullptr) : "");
    if (text.size() <= kMaxRecord) fd_ = putRecord(file, text, true);
  } catch (const sys::IOException& e) {
    jx7::agentLog().trace("No record of %s kept: %s.", name.c_str(), e.what());
  } catch (const RuntimeException& e) {
    // No tag to be had: the file is made, but never continued.
    jx7::agentLog().trace("No record of %s kept: %s.", name.c_str(), e.what());
  }
  const std::size_t size = text.size();
  OPENSSL_cleanse(text.data(), text.size());
  if (fd_ < 0) {
    OPENSSL_cleanse(settled.data(), settled.size());
    return false;
  }
  head_ = std::move(head);
  file_ = std::move(file);
  size_ = size;
  into_ = base != nullptr;
  settled_ = std::move(settled);
  return true;
}

bool MadeRecord::save(const WrittenDigest& written) noexcept {
  if (fd_ < 0) return false;
  try {
    std::string settled = formatContents(&written);
    if (putTail(settled + (into_ ? made::formatAhead(nullptr) : ""), true)) {
      OPENSSL_cleanse(settled_.data(), settled_.size());
      settled_ = std::move(settled);
      ahead_.clear();
      return true;
    }
    OPENSSL_cleanse(settled.data(), settled.size());
  } catch (...) {
    // Nothing more is saved: the file no longer proves itself.
  }
  close();
  return false;
}

bool MadeRecord::saveAhead(WrittenBytes& written) noexcept {
  if (fd_ < 0) return false;
  if (!into_) return true;
  try {
    // The file holds what the last write under way made of it (it was
    // done), or what the last save counted.
    if (!ahead_.empty()) {
      const std::string key = settled_.substr(settled_.rfind('\n', settled_.size() - 2) + 1);
      OPENSSL_cleanse(settled_.data(), settled_.size());
      settled_ = ahead_ + key;
    }
    ahead_ = made::formatAhead(&written.digest());
    // Before every write: whether the record was removed is asked at the
    // next save (a restart point, the end), not here.
    if (putTail(settled_ + ahead_, false)) return true;
  } catch (const RuntimeException& e) {
    jx7::agentLog().trace("Record not saved: %s.", e.what());
  } catch (...) {
    // As any failed save: the file no longer proves itself.
  }
  close();
  return false;
}

bool MadeRecord::putTail(std::string tail, bool keep) {
  // In place behind the head, which stays as it is; a shorter text leaves
  // no line of the longer one before it (the reader stops after its
  // lines).
  const std::size_t size = head_.size() + tail.size();
  const bool saved = size <= kMaxRecord &&
                     ::pwrite(fd_, tail.data(), tail.size(), static_cast<off_t>(head_.size())) ==
                         static_cast<ssize_t>(tail.size()) &&
                     (size >= size_ || ::ftruncate(fd_, static_cast<off_t>(size)) == 0);
  struct stat st;
  if (saved && keep && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    // Its directory was removed (a cleaner of the state directory): kept
    // anew where the agent keeps its state now.
    std::string text = head_ + tail;
    int fd = -1;
    try {
      fd = putRecord(file_, text, true);
    } catch (...) {
      OPENSSL_cleanse(text.data(), text.size());
      OPENSSL_cleanse(tail.data(), tail.size());
      throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
    ::close(fd_);
    fd_ = fd;
  }
  OPENSSL_cleanse(tail.data(), tail.size());
  if (saved) {
    size_ = size;
    return true;
  }
  jx7::agentLog().trace("Record not saved: %s.", std::strerror(errno));
  return false;
}

bool MadeRecord::save(WrittenBytes& written) noexcept {
  if (fd_ < 0) return false;
  try {
    return save(written.digest());
  } catch (const RuntimeException& e) {
    jx7::agentLog().trace("Record not saved: %s.", e.what());
  } catch (...) {
    // As any failed save: the file no longer proves itself.
  }
  close();
  return false;
}

void MadeRecord::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  head_.clear();
  size_ = 0;
  into_ = false;
  OPENSSL_cleanse(settled_.data(), settled_.size());
  settled_.clear();
  ahead_.clear();
}

std::int64_t writtenBase(const sys::WalkedDirectory& directory, const std::string& expected) {
  Record record;
  return readRecord(directory, expected, record) && record.into ? record.base : -1;
}

std::string recordedName(const sys::WalkedDirectory& directory, const std::string& expected) {
  Record record;
  return readRecord(directory, expected, record) ? record.name : std::string();
}

namespace {

// Why `entry` is not the file recorded for `expected` by identity; the record
// read into `recorded`.
std::string notRecorded(const sys::WalkedEntry& entry, const std::string& expected,
                        Record& recorded) {
  if (!entry.exists()) return "gone";
  std::string why = notOwnFile(entry.attributes());
  if (!why.empty()) return why;
  Identity found;
  if (!readRecord(entry.directory, expected, recorded) || recorded.into ||
      recorded.name != entry.name) {
    return "no record of it";
  }
  if (!identify(entry.descriptor(), found)) return "cannot tell it from another file";
  sameFile(recorded.id, found, why);
  return why;
}

// The contents part of a proof, over the checked inode itself, opened as a
// write is (after a user's link root's own file opens for writing only; a
// resume reads back what it wrote).
void proveContents(const sys::WalkedEntry& entry, const Record& recorded, std::int64_t resumeAt,
                   const std::function<bool()>& stopped, MadeProof& proof) {
  if (recorded.proof == Record::Proof::kNone) {
    proof.why = "no record of its contents";
    return;
  }
  const sys::FdGuard fd(entry.reopen(O_RDWR | O_NONBLOCK));
  made::proveBytes(fd.get(), recorded, resumeAt, stopped, proof);
}

}  // namespace

std::string notMade(const sys::WalkedEntry& entry, const std::string& expected) {
  Record recorded;
  return notRecorded(entry, expected, recorded);
}

MadeProof proveMade(const sys::WalkedEntry& entry, const std::string& expected, std::int32_t id,
                    std::int64_t resumeAt, const std::function<bool()>& stopped) {
  MadeProof proof;
  Record recorded;
  proof.why = notRecorded(entry, expected, recorded);
  if (!proof.why.empty()) return proof;
  if (madeFor(entry.descriptor(), id) == Made::kNotMarked) {
    proof.why = "not made for this transfer";
    return proof;
  }
  proveContents(entry, recorded, resumeAt, stopped, proof);
  return proof;
}

MadeProof proveWritten(const sys::WalkedEntry& entry, const std::string& expected,
                       std::int64_t resumeAt, const std::function<bool()>& stopped) {
  MadeProof proof;
  Record recorded;
  Identity found;
  if (!entry.exists()) {
    proof.why = "gone";
  } else if (!S_ISREG(entry.attributes().st_mode)) {
    proof.why = "no regular file";
  } else if (!readRecord(entry.directory, expected, recorded) || !recorded.into ||
             recorded.name != entry.name) {
    proof.why = kNoRecordOfIt;
  } else if (!identify(entry.descriptor(), found)) {
    proof.why = "cannot tell it from another file";
  } else if (sameFile(recorded.id, found, proof.why)) {
    proveContents(entry, recorded, resumeAt, stopped, proof);
  }
  return proof;
}

std::string notMade(const sys::WalkedEntry& entry, const std::string& expected, std::int32_t id,
                    const std::function<bool()>& stopped) {
  return proveMade(entry, expected, id, 0, stopped).why;
}

void forgetMade(const sys::WalkedDirectory& directory, const std::string& expected) noexcept {
  std::string key, file;
  if (!recordKey(directory, expected, key, file)) return;
  try {
    AsTheAgent agent;
    const sys::FdGuard records = recordsDirectory();
    if (records.get() >= 0) ::unlinkat(records.get(), file.c_str(), 0);
  } catch (const sys::IOException& e) {
    jx7::agentLog().trace("Record of %s kept: %s.", expected.c_str(), e.what());
  }
}

std::size_t forgetRecordsBefore(
    int stateDirectory, const tstring& statePath, const tstring& prefix, std::int64_t cutoff,
    const std::function<void(const sys::Path&, const sys::IOException&)>& failed) {
  const std::string name = recordsName(prefix);
  tstring path = statePath;
  path.append('/').append(name.c_str());
  std::size_t removed = 0;
  try {
    sys::FdGuard records = jx7::openPrivateDirectory(stateDirectory, name, "made record", false);
    if (records.get() < 0) return 0;  // nothing was ever recorded
    const sys::WalkedDirectory held(records.release());
    sys::DirectoryStream listing(held, sys::Path(path), tstring());
    while (listing.next()) {
      const sys::Path& entry = listing.current();
      const char* name = entry.c_str() + entry.namePosition();
      if (!isRecordFile(name)) continue;
      try {
        // Read and removed relative to the directory held, never through a link.
        const sys::BasicFileAttributes attributes(listing);
        if (!attributes.isRegularFile() || attributes.lastModifiedTime() > cutoff) continue;
        // Only the agent writes here: a record made anew under this name
        // since the look costs a file made just now its resume (it starts
        // over, as without a record), nothing more.
        if (::unlinkat(held.descriptor(), name, 0) != 0) {
          throw sys::IOException(platform::codeFromErrno(errno), errno, "made record");
        }
        ++removed;
      } catch (const sys::IOException& e) {
        failed(entry, e);
      }
    }
  } catch (const sys::IOException& e) {
    failed(sys::Path(path), e);
  }
  return removed;
}

void nameLeftInPlace(const std::string& path, const sys::WalkedEntry& entry,
                     const std::string& why) {
  if (!entry.exists() || !notOwnFile(entry.attributes()).empty()) return;
  // Once for each file: every later look at it would name it again.
  static std::mutex lock;
  static std::set<std::string> named;
  constexpr std::size_t kMaxNamed = 4096;
  const struct stat& st = entry.attributes();
  // The file, whichever path a caller shows it by: a reused inode number
  // comes with another modification time.
  char key[96];
  std::snprintf(key, sizeof key, "%llu:%llu:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  {
    const std::lock_guard<std::mutex> guard(lock);
    if (named.count(key) != 0) return;
    if (named.size() < kMaxNamed) named.insert(key);
  }
  jx7::agentLog().log(11499, (path.substr(0, 200) + "|" + why.substr(0, 50) + "|").c_str());
}

std::string dropNotContinued(const sys::WalkedEntry& temp, const MadeProof& proof,
                             const std::function<void(const sys::IOException&)>& failed) {
  if (!proof.why.empty()) return proof.why;
  try {
    sys::removeEntry(temp);
  } catch (const sys::IOException& e) {
    failed(e);
  }
  return "written up to " + std::to_string(proof.length) + " only";
}

namespace {

// The path of `name` in the walked `directory` as the kernel shows it (for
// the log).
std::string shownPath(const sys::WalkedDirectory& directory, const std::string& name) {
  char buffer[4096];
  const std::string link = directory.path();
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  std::string path = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : link;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

}  // namespace

std::string makeTemporary(const sys::WalkedDirectory& directory, const std::string& expected,
                          std::int32_t id, const std::function<std::string()>& another,
                          const std::function<int(sys::WalkedEntry&)>& create, MadeRecord& record) {
  // A leftover of this transfer's own (an earlier run's file that is not
  // continued) goes: it would stay for good. One the record does not prove
  // stays, named.
  const std::string left = recordedName(directory, expected);
  if (!left.empty()) {
    const sys::WalkedEntry leftover = entryIn(directory, left);
    if (leftover.exists()) {
      const std::string why = notMade(leftover, expected, id);
      if (why.empty()) {
        try {
          sys::removeEntry(leftover);
        } catch (const sys::IOException& e) {
          jx7::agentLog().trace("Leftover %s not removed: %s.", left.c_str(), e.what());
        }
      } else {
        nameLeftInPlace(shownPath(directory, left), leftover, why);
      }
    }
    forgetMade(directory, expected);
  }
  std::string name = expected;
  sys::WalkedEntry entry = entryIn(directory, name);
  // An earlier release's file at the name (no record of it) stays, named.
  if (entry.exists()) nameLeftInPlace(shownPath(directory, name), entry, "no record of it");
  // Each name that is taken (now, or by the time the file is made) costs
  // one more name; a name no one can guess is taken only by chance.
  for (int attempt = 0;; ++attempt) {
    if (!entry.exists()) {
      try {
        const int fd = create(entry);
        record.start(directory, expected, name, fd, WrittenDigest());
        markMade(fd, id);
        return name;
      } catch (const sys::IOException& e) {
        if (!alreadyExists(e) || attempt >= 16) throw;
      }
    } else if (attempt >= 16) {
      throw sys::IOException(platform::ERROR_FILE_EXISTS, EEXIST, "temporary names taken");
    }
    name = another();
    entry = entryIn(directory, name);
  }
}

void removeWritten(const sys::WalkedDirectory& directory, const std::string& name, int written) {
  struct stat st;
  if (::fstat(written, &st) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  }
  const int held = ::fcntl(directory.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (held < 0) throw sys::IOException(platform::codeFromErrno(errno), errno, nullptr);
  const int file = ::fcntl(written, F_DUPFD_CLOEXEC, 0);
  if (file < 0) {
    const int e = errno;
    ::close(held);
    throw sys::IOException(platform::codeFromErrno(e), e, nullptr);
  }
  // The file written, as a walk would have checked it: removeEntry takes the
  // name only while it still holds that inode.
  sys::removeEntry(
      sys::WalkedEntry(sys::WalkedDirectory(held, directory.confinedTo()), name, file, st));
}

}  // namespace ft
