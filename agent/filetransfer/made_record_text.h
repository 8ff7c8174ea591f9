// The text of the agent's record of what a transfer made or wrote into a
// file (held_file.h: "jx7-made 1" to "jx7-made 4"), read strictly, and the
// proof of a file's bytes by a record read back: what held_file.cpp keeps
// and proves with, and what its fuzz target reaches without an agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/filetransfer/held_file.h"

namespace ft::made {

// Throws RuntimeException(failure) unless libcrypto's `result` is 1.
void checkDigest(int result, const char* failure);
// `size` bytes in lower-case hexadecimal.
void hexInto(const unsigned char* bytes, std::size_t size, std::string& text);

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

bool identify(int fd, Identity& id);
// Whether `found` may be the file `recorded` describes. Only a narrowing:
// a reused inode number passes where no birth time tells it apart.
bool sameFile(const Identity& recorded, const Identity& found, std::string& why);

// The longest record read or kept.
inline constexpr std::size_t kMaxRecord = 1024;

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
  // Bytes written into a file: their count and tag once a write under way
  // is done (more than `length`), -1 when none is.
  std::int64_t ahead = -1;
  std::string aheadDigest;
  WrittenDigest::Key key{};

  ~Record();
};

// The lines of a record before the count of bytes; with `base`, of bytes
// written into a file from there.
std::string formatHead(const std::string& key, const std::string& name, const Identity& id,
                       const std::int64_t* base = nullptr);
// The last lines of a record: what `written` describes, or nothing (null).
std::string formatContents(const WrittenDigest* written);
// The lines after them in a record of bytes written into a file: the count
// and tag of `ahead` (the bytes once the write under way is done), or none.
std::string formatAhead(const WrittenDigest* ahead);
// The record of `key` in `text`: false when it is none of this key's or any
// line is not exactly as the agent writes it (numbers in decimal digits
// alone, without sign, space or leading zero, within their type).
bool parseRecord(std::string_view text, std::string_view key, Record& record);

// The contents part of a proof, over the file open as `fd` (readable): the
// `recorded` count of bytes from its base, read back in bounded slices
// (`stopped` asked between them: sys::IOException 995), give its digest;
// bytes written into a file (`recorded.into`) prove it only while it ends
// where they end (or where the write the record holds as under way ends,
// those bytes proven by their own tag), so that what anyone added after
// them is never taken for the transfer's. Sets proof.why (empty: proven), base, length, size and
// resumed, as MadeProof says.
void proveBytes(int fd, const Record& recorded, std::int64_t resumeAt,
                const std::function<bool()>& stopped, MadeProof& proof);

}  // namespace ft::made
