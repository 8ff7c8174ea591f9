// The bytes a transfer writes to a file it made, counted and tagged as they
// are written (held_file.h's WrittenDigest: Poly1305 under the record's own
// key), on the writing thread, straight from the bytes it has just written:
// at every point that needs the tag (a record saved at a restart point, an
// orderly stop, the end before a move) it covers exactly the bytes written,
// in their order, nothing else. The tag costs a tenth of a second of CPU per
// GB, less than copying the bytes to another thread would; nothing is
// copied, no thread started.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/filetransfer/held_file.h"

namespace ft {

// Threads: one writing thread at a time calls every member (the owner's
// thread: a receiving session's, or the worker that writes a message-based
// transfer's file).
class WrittenBytes {
 public:
  WrittenBytes() = default;
  WrittenBytes(const WrittenBytes&) = delete;
  WrittenBytes& operator=(const WrittenBytes&) = delete;

  // No bytes (a fresh key).
  void reset();
  // The file's first bytes are those `from` describes (a resume).
  void reset(const WrittenDigest& from);
  // `length` bytes written after those so far: only bytes the file
  // received (a write's count, never more).
  void add(const void* data, std::size_t length) noexcept;
  // The bytes added so far.
  std::int64_t length() const noexcept { return length_; }
  // The tag of every byte added (valid until the next call). A failure of
  // libcrypto, here or in an add(), throws RuntimeException, as does every
  // call after stop(), until reset().
  const WrittenDigest& digest();
  // The file is done with: no tag is given for it any more.
  void stop() noexcept { failed_ = true; }

 private:
  WrittenDigest digest_;
  std::int64_t length_ = 0;
  // The tag no longer covers the bytes added (libcrypto failed, or the
  // file was stopped): digest() throws until reset().
  bool failed_ = false;
};

}  // namespace ft
