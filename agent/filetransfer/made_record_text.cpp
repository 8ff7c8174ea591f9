#include "agent/filetransfer/made_record_text.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/base/exceptions.h"
#include "platform/errors.h"

namespace ft::made {

void checkDigest(int result, const char* failure) {
  if (result != 1) throw RuntimeException(failure);
}

void hexInto(const unsigned char* bytes, std::size_t size, std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  text.resize(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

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

// A record of a file a transfer made: "jx7-made 3", the key, the name,
// device, inode, owner, the birth time or "-", then the count of bytes
// written from the file's start, their Poly1305 tag and its key in
// hexadecimal, or "-" three times (a record by identity alone), one a line.
// A record of bytes written into a file the transfer did not make (an
// append, a target overwritten in place): "jx7-made 4", the same head, the
// offset the bytes written begin at, then their count, tag and key, all
// of the bytes from there, then the count and tag of the bytes as they will
// be once the write under way is done (saved before it: the file holds one
// count or the other whenever the writer is stopped), or "-" twice when no
// write is under way. Whatever follows the last line is no part of a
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
constexpr std::size_t kTagDigits = 32;
constexpr std::size_t kKeyDigits = 2 * WrittenDigest::kKeyBytes;
constexpr std::size_t kShaDigits = 64;

Record::~Record() { OPENSSL_cleanse(key.data(), key.size()); }

// The lines of a record before the count of bytes; with `base`, of bytes
// written into a file from there.
std::string formatHead(const std::string& key, const std::string& name, const Identity& id,
                       const std::int64_t* base) {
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

std::string formatAhead(const WrittenDigest* ahead) {
  if (ahead == nullptr) return "-\n-\n";
  return std::to_string(ahead->length()) + "\n" + ahead->hex() + "\n";
}

namespace {

bool isHex(std::string_view text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

int digitValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// `text` is `value` as the agent writes it: decimal digits alone, no sign,
// space or leading zero, within the type (a record is a proof's input:
// "+1", " 1", "01", "-1" and "0x10" are no numbers of it).
template <typename T>
bool readNumber(std::string_view text, T& value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0') ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A birth time as the agent writes it: seconds (a '-' before them at most),
// '.', nine digits of nanoseconds.
bool readBirth(std::string_view text, Identity& id) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
  std::string_view seconds = text.substr(0, dot);
  const bool negative = !seconds.empty() && seconds[0] == '-';
  if (negative) seconds.remove_prefix(1);
  std::int64_t s = 0;
  const std::string_view nanos = text.substr(dot + 1);
  if (!readNumber(seconds, s) || (negative && s == 0) ||
      nanos.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::uint32_t n = 0;
  for (const char c : nanos) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  id.bornSeconds = negative ? -s : s;
  id.bornNanoseconds = n;
  return true;
}

}  // namespace

bool parseRecord(std::string_view text, std::string_view key, Record& record) {
  std::string_view lines[13];
  std::size_t read = 0;
  std::size_t at = 0;
  std::size_t wanted = 7;
  while (at < text.size() && read < wanted) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return false;
    lines[read++] = text.substr(at, end - at);
    at = end + 1;
    if (read == 1 && lines[0] == kRecordVersion) wanted = 10;
    if (read == 1 && lines[0] == kIntoVersion) wanted = 13;
    if (read == 1 && lines[0] == kShaVersion) wanted = 9;
  }
  if (read != wanted ||
      (lines[0] != kRecordVersion && lines[0] != kIntoVersion && lines[0] != kShaVersion &&
       lines[0] != kEarlierVersion) ||
      lines[1] != key || lines[2].empty()) {
    return false;
  }
  Identity& id = record.id;
  if (!readNumber(lines[3], id.device) || !readNumber(lines[4], id.inode) ||
      !readNumber(lines[5], id.owner)) {
    return false;
  }
  id.born = lines[6] != "-";
  if (id.born && !readBirth(lines[6], id)) return false;
  record.name.assign(lines[2]);
  record.proof = Record::Proof::kNone;
  record.into = wanted == 13;
  record.base = 0;
  record.length = 0;
  record.ahead = -1;
  if (wanted == 7) return true;
  // A count the agent wrote: within 18 digits, so that base and count add
  // up within the file offsets' type.
  const auto readCount = [](std::string_view text, std::int64_t& value) {
    return text.size() <= 18 && readNumber(text, value);
  };
  std::size_t countAt = 7;
  if (record.into) {
    if (!readCount(lines[7], record.base)) return false;
    countAt = 8;
  }
  const bool tagged = wanted != 9;
  const std::string_view count = lines[countAt];
  const std::string_view digest = lines[countAt + 1];
  // Bytes as they will be once a write under way is done: more than the
  // count, their tag under the same key.
  if (record.into) {
    const std::string_view ahead = lines[11];
    if (ahead != "-" || lines[12] != "-") {
      if (!readCount(ahead, record.ahead) || !isHex(lines[12], kTagDigits) || count == "-") {
        return false;
      }
      record.aheadDigest.assign(lines[12]);
    }
  }
  if (count == "-" && digest == "-" && (!tagged || lines[countAt + 2] == "-")) return true;
  // The count, and the digest (with its key).
  if (!readCount(count, record.length) || !isHex(digest, tagged ? kTagDigits : kShaDigits) ||
      (tagged && !isHex(lines[countAt + 2], kKeyDigits)) ||
      (record.ahead >= 0 && record.ahead <= record.length)) {
    record.length = 0;
    return false;
  }
  record.digest.assign(digest);
  record.proof = tagged ? Record::Proof::kTag : Record::Proof::kSha256;
  if (tagged) {
    const std::string_view hexKey = lines[countAt + 2];
    for (std::size_t i = 0; i < record.key.size(); ++i) {
      record.key[i] = static_cast<unsigned char>(digitValue(hexKey[2 * i]) * 16 +
                                                 digitValue(hexKey[2 * i + 1]));
    }
  }
  return true;
}

namespace {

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

}  // namespace

void proveBytes(int fd, const Record& recorded, std::int64_t resumeAt,
                const std::function<bool()>& stopped, MadeProof& proof) {
  if (recorded.proof == Record::Proof::kNone) {
    proof.why = "no record of its contents";
    return;
  }
  proof.base = recorded.base;
  proof.length = recorded.length;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, "made record");
  }
  proof.size = st.st_size;
  // Stopped after a write that the record holds as under way: the file
  // holds those bytes, proven by their own tag.
  const bool ahead =
      recorded.into && recorded.ahead >= 0 && proof.size - proof.base == recorded.ahead;
  if (ahead) proof.length = recorded.ahead;
  const std::string& expected = ahead ? recorded.aheadDigest : recorded.digest;
  if (proof.size - proof.base < proof.length) {
    proof.why = "shorter than written";
    return;
  }
  // A file written into ends where the bytes written end: anything after
  // them came since (its owner's bytes, or a write the record never
  // counted) and is no one's to cut or overwrite on a guess.
  if (recorded.into && proof.size - proof.base > proof.length) {
    proof.why = "longer than written";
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
    const ssize_t n = ::pread(fd, slice.data(), static_cast<std::size_t>(want), proof.base + at);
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
  if (found.size() != expected.size() ||
      CRYPTO_memcmp(found.data(), expected.data(), found.size()) != 0) {
    proof.why = "other bytes than written";
  }
}

}  // namespace ft::made
