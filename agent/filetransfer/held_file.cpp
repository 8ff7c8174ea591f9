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
#include "agent/filetransfer/written_bytes.h"
#include "platform/errors.h"
#include "platform/thread_identity.h"

namespace ft {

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

void checkDigest(int result, const char* failure) {
  if (result != 1) throw RuntimeException(failure);
}

// A running Poly1305 as libcrypto provides it; null where no provider
// offers it (a library held to FIPS algorithms). The context holds the
// method: nothing fetched outlives it, so libcrypto's cleanup at exit frees
// its providers whole.
EVP_MAC_CTX* newPoly1305() {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  return context;
}

void hexInto(const unsigned char* bytes, std::size_t size, std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  text.resize(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

}  // namespace

WrittenDigest::WrittenDigest() { reset(); }

WrittenDigest::WrittenDigest(const Key& key) : key_(key) { start(); }

WrittenDigest::~WrittenDigest() {
  EVP_MAC_CTX_free(context_);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(carry_.data(), carry_.size());
}

WrittenDigest::WrittenDigest(const WrittenDigest& other)
    : context_(other.context_ == nullptr ? nullptr : EVP_MAC_CTX_dup(other.context_)),
      key_(other.key_),
      length_(other.length_),
      carry_(other.carry_),
      carried_(other.carried_) {}

WrittenDigest& WrittenDigest::operator=(const WrittenDigest& other) {
  if (this != &other) {
    EVP_MAC_CTX_free(context_);
    context_ = other.context_ == nullptr ? nullptr : EVP_MAC_CTX_dup(other.context_);
    key_ = other.key_;
    length_ = other.length_;
    carry_ = other.carry_;
    carried_ = other.carried_;
  }
  return *this;
}

void WrittenDigest::reset() {
  // From the kernel's generator, as libcrypto seeds its own: no generator
  // state of libcrypto's left on the writing thread (each thread's would
  // outlive a worker that ends with the process).
  ssize_t got = -1;
  do {
    got = ::getrandom(key_.data(), key_.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(key_.size())) {
    EVP_MAC_CTX_free(context_);
    context_ = nullptr;
    length_ = 0;
    carried_ = 0;
    return;
  }
  start();
}

void WrittenDigest::start() {
  length_ = 0;
  carried_ = 0;
  if (context_ == nullptr) context_ = newPoly1305();
  if (context_ != nullptr && EVP_MAC_init(context_, key_.data(), key_.size(), nullptr) != 1) {
    EVP_MAC_CTX_free(context_);
    context_ = nullptr;
  }
}

void WrittenDigest::add(const void* data, std::size_t length) {
  if (context_ == nullptr) throw RuntimeException("no Poly1305 from libcrypto");
  const auto* at = static_cast<const unsigned char*>(data);
  std::size_t left = length;
  if (carried_ > 0) {
    const std::size_t n = std::min(left, kRun - carried_);
    std::memcpy(carry_.data() + carried_, at, n);
    carried_ += n;
    at += n;
    left -= n;
    if (carried_ < kRun) {
      length_ += static_cast<std::int64_t>(length);
      return;
    }
    checkDigest(EVP_MAC_update(context_, carry_.data(), kRun), "Poly1305 update failed");
    carried_ = 0;
  }
  const std::size_t whole = left - left % kRun;
  if (whole > 0) checkDigest(EVP_MAC_update(context_, at, whole), "Poly1305 update failed");
  std::memcpy(carry_.data(), at + whole, left - whole);
  carried_ = left - whole;
  length_ += static_cast<std::int64_t>(length);
}

WrittenDigest::Tag WrittenDigest::tag() const {
  if (context_ == nullptr) throw RuntimeException("no Poly1305 from libcrypto");
  // Finished on a copy: the running tag goes on.
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(context_);
  if (copy == nullptr) throw RuntimeException("Poly1305 could not be copied");
  Tag tag{};
  std::size_t size = 0;
  const bool done = (carried_ == 0 || EVP_MAC_update(copy, carry_.data(), carried_) == 1) &&
                    EVP_MAC_final(copy, tag.data(), &size, tag.size()) == 1 && size == tag.size();
  EVP_MAC_CTX_free(copy);
  checkDigest(done ? 1 : 0, "Poly1305 could not be completed by libcrypto");
  return tag;
}

std::string WrittenDigest::hex() const {
  const Tag t = tag();
  std::string text;
  hexInto(t.data(), t.size(), text);
  return text;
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

// What identifies a file: device, inode, owner, and its birth time where
// the file system reports one.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t owner = 0;
  bool born = false;
  std::int64_t bornSeconds = 0;
  std::uint32_t bornNanoseconds = 0;
};

bool identify(int fd, Identity& id) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  id.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.inode = sx.stx_ino;
  id.owner = sx.stx_uid;
  id.born = (sx.stx_mask & STATX_BTIME) != 0;
  id.bornSeconds = id.born ? sx.stx_btime.tv_sec : 0;
  id.bornNanoseconds = id.born ? sx.stx_btime.tv_nsec : 0;
  return true;
}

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

// A record of a file a transfer made: "jx7-made 3", the key, the name,
// device, inode, owner, the birth time or "-", then the count of bytes
// written from the file's start, their Poly1305 tag and its key in
// hexadecimal, or "-" three times (a record by identity alone), one a line.
// A record of bytes written into a file the transfer did not make (an
// append, a target overwritten in place): "jx7-made 4", the same head, the
// offset the bytes written begin at, then their count, tag and key, all
// of the bytes from there. Whatever follows the last line is no part of a
// record (a save that shortened it in place and was cut off before its
// truncation). The previous release wrote "jx7-made 2" records of files
// made, whose last two lines are the count and the bytes' SHA-256 (read,
// they prove the bytes as well: the digest is computed again over the
// file), and the release before it "jx7-made 1" records, without them:
// read, they prove no contents.
constexpr const char* kRecordVersion = "jx7-made 3";
constexpr const char* kIntoVersion = "jx7-made 4";
constexpr const char* kShaVersion = "jx7-made 2";
constexpr const char* kEarlierVersion = "jx7-made 1";
constexpr std::size_t kMaxRecord = 1024;
constexpr std::size_t kTagDigits = 32;
constexpr std::size_t kKeyDigits = 2 * WrittenDigest::kKeyBytes;
constexpr std::size_t kShaDigits = 64;

struct Record {
  std::string name;
  Identity id;
  bool into = false;      // written into a file it did not make
  std::int64_t base = 0;  // where the bytes written begin
  // How the record proves the bytes it counts: by none, their tag under
  // its key, or their SHA-256 (the previous release's).
  enum class Proof { kNone, kTag, kSha256 } proof = Proof::kNone;
  std::int64_t length = 0;
  std::string digest;  // the tag or the SHA-256, hexadecimal
  WrittenDigest::Key key{};

  ~Record() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The lines of a record before the count of bytes; with `base`, of bytes
// written into a file from there.
std::string formatHead(const std::string& key, const std::string& name, const Identity& id,
                       const std::int64_t* base = nullptr) {
  char numbers[160];
  if (id.born) {
    std::snprintf(numbers, sizeof numbers,
                  "%" PRIu64 "\n%" PRIu64 "\n%" PRIu64 "\n%" PRId64 ".%09" PRIu32 "\n", id.device,
                  id.inode, id.owner, id.bornSeconds, id.bornNanoseconds);
  } else {
    std::snprintf(numbers, sizeof numbers, "%" PRIu64 "\n%" PRIu64 "\n%" PRIu64 "\n-\n", id.device,
                  id.inode, id.owner);
  }
  if (base != nullptr) {
    return std::string(kIntoVersion) + "\n" + key + "\n" + name + "\n" + numbers +
           std::to_string(*base) + "\n";
  }
  return std::string(kRecordVersion) + "\n" + key + "\n" + name + "\n" + numbers;
}

// The last lines of a record: what `written` describes, or nothing (null).
// Built in place: a record is saved after every block of some transfers.
std::string formatContents(const WrittenDigest* written) {
  if (written == nullptr) return "-\n-\n-\n";
  char count[24];
  const auto counted = std::to_chars(count, count + sizeof count, written->length());
  const WrittenDigest::Tag tag = written->tag();
  const std::size_t digits = static_cast<std::size_t>(counted.ptr - count);
  std::string text(digits + 1 + kTagDigits + 1 + kKeyDigits + 1, '\n');
  std::memcpy(text.data(), count, digits);
  char* at = text.data() + digits + 1;
  static const char kDigits[] = "0123456789abcdef";
  for (const unsigned char byte : tag) {
    *at++ = kDigits[byte >> 4];
    *at++ = kDigits[byte & 15];
  }
  ++at;
  for (const unsigned char byte : written->key()) {
    *at++ = kDigits[byte >> 4];
    *at++ = kDigits[byte & 15];
  }
  return text;
}

bool isHex(const std::string& text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

int digitValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The record of `key` in `text`: false when it is none of this key's.
bool parseRecord(const std::string& text, const std::string& key, Record& record) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  std::size_t wanted = 7;
  while (at < text.size() && lines.size() < wanted) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
    if (lines.size() == 1 && lines[0] == kRecordVersion) wanted = 10;
    if (lines.size() == 1 && lines[0] == kIntoVersion) wanted = 11;
    if (lines.size() == 1 && lines[0] == kShaVersion) wanted = 9;
  }
  if (lines.size() != wanted ||
      (lines[0] != kRecordVersion && lines[0] != kIntoVersion && lines[0] != kShaVersion &&
       lines[0] != kEarlierVersion) ||
      lines[1] != key || lines[2].empty()) {
    return false;
  }
  record.name = lines[2];
  Identity& id = record.id;
  if (std::sscanf(lines[3].c_str(), "%" SCNu64, &id.device) != 1 ||
      std::sscanf(lines[4].c_str(), "%" SCNu64, &id.inode) != 1 ||
      std::sscanf(lines[5].c_str(), "%" SCNu64, &id.owner) != 1) {
    return false;
  }
  id.born = lines[6] != "-";
  if (id.born && std::sscanf(lines[6].c_str(), "%" SCNd64 ".%" SCNu32, &id.bornSeconds,
                             &id.bornNanoseconds) != 2) {
    return false;
  }
  record.proof = Record::Proof::kNone;
  record.into = wanted == 11;
  if (wanted == 7) return true;
  // A count of decimal digits that fits.
  const auto isCount = [](const std::string& text) {
    return !text.empty() && text.size() <= 18 &&
           text.find_first_not_of("0123456789") == std::string::npos;
  };
  std::size_t countAt = 7;
  if (record.into) {
    if (!isCount(lines[7])) return false;
    record.base = std::stoll(lines[7]);
    countAt = 8;
  }
  const bool tagged = wanted != 9;
  const std::string& count = lines[countAt];
  const std::string& digest = lines[countAt + 1];
  if (count == "-" && digest == "-" && (!tagged || lines[countAt + 2] == "-")) return true;
  // The count, and the digest (with its key).
  if (!isCount(count) || !isHex(digest, tagged ? kTagDigits : kShaDigits) ||
      (tagged && !isHex(lines[countAt + 2], kKeyDigits))) {
    return false;
  }
  record.length = std::stoll(count);
  record.digest = digest;
  record.proof = tagged ? Record::Proof::kTag : Record::Proof::kSha256;
  if (tagged) {
    std::string& hexKey = lines[countAt + 2];
    for (std::size_t i = 0; i < record.key.size(); ++i) {
      record.key[i] = static_cast<unsigned char>(digitValue(hexKey[2 * i]) * 16 +
                                                 digitValue(hexKey[2 * i + 1]));
    }
    OPENSSL_cleanse(hexKey.data(), hexKey.size());
  }
  return true;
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

// Whether `found` may be the file `recorded` describes. Only a narrowing:
// a reused inode number passes where no birth time tells it apart.
bool sameFile(const Identity& recorded, const Identity& found, std::string& why) {
  if (recorded.device != found.device || recorded.inode != found.inode) {
    why = "another file than the one made";
    return false;
  }
  if (recorded.owner != found.owner) {
    why = "another owner than the one made";
    return false;
  }
  if (recorded.born && !found.born) {
    why = "cannot tell it from another file";
    return false;
  }
  if (recorded.born && (recorded.bornSeconds != found.bornSeconds ||
                        recorded.bornNanoseconds != found.bornNanoseconds)) {
    why = "another file than the one made";
    return false;
  }
  return true;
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
  try {
    text = head + formatContents(&written);
    if (text.size() <= kMaxRecord) fd_ = putRecord(file, text, true);
  } catch (const sys::IOException& e) {
    jx7::agentLog().trace("No record of %s kept: %s.", name.c_str(), e.what());
  } catch (const RuntimeException& e) {
    // No tag to be had: the file is made, but never continued.
    jx7::agentLog().trace("No record of %s kept: %s.", name.c_str(), e.what());
  }
  const std::size_t size = text.size();
  OPENSSL_cleanse(text.data(), text.size());
  if (fd_ < 0) return false;
  head_ = std::move(head);
  file_ = std::move(file);
  size_ = size;
  return true;
}

bool MadeRecord::save(const WrittenDigest& written) noexcept {
  if (fd_ < 0) return false;
  try {
    // In place behind the head, which stays as it is; a shorter text leaves
    // no line of the longer one before it (the reader stops after its
    // lines).
    std::string tail = formatContents(&written);
    const std::size_t size = head_.size() + tail.size();
    const bool saved = size <= kMaxRecord &&
                       ::pwrite(fd_, tail.data(), tail.size(), static_cast<off_t>(head_.size())) ==
                           static_cast<ssize_t>(tail.size()) &&
                       (size >= size_ || ::ftruncate(fd_, static_cast<off_t>(size)) == 0);
    struct stat st;
    if (saved && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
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
  } catch (...) {
    // Nothing more is saved: the file no longer proves itself.
  }
  close();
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

// Slices a proof reads: bounded memory, and the stop is asked between them.
constexpr std::size_t kProofSlice = 1 << 16;

// The SHA-256 a record of the previous release holds, computed again.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw RuntimeException("SHA-256 could not be started by libcrypto");
    checkDigest(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr),
                "SHA-256 could not be started by libcrypto");
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, std::size_t length) {
    checkDigest(EVP_DigestUpdate(context_, data, length), "SHA-256 update failed");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    checkDigest(EVP_DigestFinal_ex(context_, digest, &size),
                "SHA-256 could not be completed by libcrypto");
    std::string text;
    hexInto(digest, size, text);
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

// The contents part of a proof: the `recorded` count of bytes from its base,
// read back through the checked inode, give its digest.
void proveContents(const sys::WalkedEntry& entry, const Record& recorded, std::int64_t resumeAt,
                   const std::function<bool()>& stopped, MadeProof& proof) {
  if (recorded.proof == Record::Proof::kNone) {
    proof.why = "no record of its contents";
    return;
  }
  proof.base = recorded.base;
  proof.length = recorded.length;
  // The checked inode itself, opened as a write is (after a user's link
  // root's own file opens for writing only; a resume reads back what it
  // wrote).
  const sys::FdGuard fd(entry.reopen(O_RDWR | O_NONBLOCK));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, "made record");
  }
  proof.size = st.st_size;
  if (proof.size - proof.base < proof.length) {
    proof.why = "shorter than written";
    return;
  }
  // Bytes beyond the base that no save counted prove nothing (those before
  // it are not the transfer's to judge).
  if (proof.length == 0 && proof.size > proof.base) {
    proof.why = "none of its bytes recorded";
    return;
  }
  // The bytes read back give the record's digest again (the tag under its
  // key, or the previous release's SHA-256); a resume goes on under a fresh
  // key, from the same reading.
  std::optional<WrittenDigest> tag;
  std::optional<Sha256> sha;
  if (recorded.proof == Record::Proof::kTag) {
    tag.emplace(recorded.key);
  } else {
    sha.emplace();
  }
  if ((tag && !tag->usable()) || !proof.resumed.usable()) {
    proof.why = "no tag to be had from libcrypto";
    return;
  }
  const bool resumes = resumeAt <= proof.length;
  std::vector<unsigned char> slice(kProofSlice);
  std::int64_t at = 0;
  while (at < proof.length) {
    if (stopped && stopped()) {
      throw sys::IOException(platform::ERROR_OPERATION_ABORTED, ECANCELED, "proof stopped");
    }
    const std::int64_t want = std::min<std::int64_t>(proof.length - at, kProofSlice);
    const ssize_t n =
        ::pread(fd.get(), slice.data(), static_cast<std::size_t>(want), proof.base + at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys::IOException(platform::codeFromErrno(errno), errno, "made record");
    }
    if (n == 0) {
      proof.why = "shorter than written";
      return;
    }
    const auto got = static_cast<std::size_t>(n);
    if (tag) tag->add(slice.data(), got);
    if (sha) sha->add(slice.data(), got);
    if (resumes && at < resumeAt) {
      proof.resumed.add(slice.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                          static_cast<std::int64_t>(got), resumeAt - at)));
    }
    at += n;
  }
  OPENSSL_cleanse(slice.data(), slice.size());
  // Compared in constant time, as a tag is.
  const std::string found = tag ? tag->hex() : sha->hex();
  if (found.size() != recorded.digest.size() ||
      CRYPTO_memcmp(found.data(), recorded.digest.data(), found.size()) != 0) {
    proof.why = "other bytes than written";
  }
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
