// The bytes a transfer writes to a file it made, counted as they are written
// and digested (SHA-256, held_file.h's WrittenDigest) beside the writing
// thread, so that the thread that receives and writes a file does not spend
// a quarter of its time on the proof: each write's bytes are copied into
// one of a few slabs, a full slab goes to a digest thread of its own, and
// every point that needs the digest (a record saved at a restart point, an
// orderly stop, the end before a move) waits until it covers every byte
// added (digest(), the barrier). The digest is the one the writer itself
// would have computed: the same bytes, in the order written, nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/filetransfer/held_file.h"

namespace ft {

// Threads: one writing thread at a time calls every member (the owner's
// thread: a receiving session's, or the worker that writes a message-based
// transfer's file); the digest thread, started with the first full slab,
// digests the slabs handed to it in order and touches nothing else. The
// writer waits only when every slab is still queued for the digest (the
// digest thread far behind, kSlabs × kSlabBytes), or at digest() and
// reset(), each bounded by the digest of at most kSlabs slabs (a few
// milliseconds), and at stop() by that of one slab. Memory: kSlabs ×
// kSlabBytes (2 MiB), taken with the first byte and kept until the end; a
// file shorter than a slab never starts the thread.
class WrittenBytes {
 public:
  static constexpr std::size_t kSlabBytes = 128 * 1024;
  static constexpr std::size_t kSlabs = 16;
  // While slabs come, the digest thread looks for them now and then, a nap
  // of kNapLeast to kNapMost after the writer's pace (the writer wakes it
  // only when it waits itself: a wake-up costs the writer more than the
  // copy of a slab); after kIdle without one it sleeps until woken.
  static constexpr std::chrono::milliseconds kNapLeast{1};
  static constexpr std::chrono::milliseconds kNapMost{32};
  static constexpr std::chrono::milliseconds kIdle{200};

  WrittenBytes() = default;
  // stop().
  ~WrittenBytes();
  WrittenBytes(const WrittenBytes&) = delete;
  WrittenBytes& operator=(const WrittenBytes&) = delete;

  // No bytes.
  void reset();
  // The file's first bytes are those `from` describes (a resume).
  void reset(const WrittenDigest& from);
  // `length` bytes written after those so far, copied: only bytes the file
  // received (a write's count, never more).
  void add(const void* data, std::size_t length);
  // The bytes added so far.
  std::int64_t length() const noexcept { return length_; }
  // Waits until every byte added is in the digest, and returns it (valid
  // until the next call). A failure of libcrypto, here or on the digest
  // thread, throws RuntimeException, as does every call after stop(),
  // until reset().
  const WrittenDigest& digest();
  // Ends the digest thread (the file is done with: what it had not
  // digested yet is dropped, the slabs are wiped); a later add() starts one
  // again.
  void stop() noexcept;

  // For a process that forks and goes on with what it made before the fork
  // (a test that kills a copy of itself at each system call): the child
  // has no digest thread, and a fork may tear what one was doing. With
  // true, no digest thread is started (in this process, from now on): the
  // writer digests every slab itself.
  static void digestOnTheWriter(bool onWriter) noexcept;

 private:
  // Hands the slab being filled to the digest thread (or digests it here
  // when no thread can be had) and takes the next one.
  void handOver();
  void digestSlabs();
  // Waits (`lock` held) until the digest thread has every slab handed over.
  void waitForDigest(std::unique_lock<std::mutex>& lock);
  unsigned char* slab(std::size_t index) const { return slabs_.get() + index * kSlabBytes; }

  std::int64_t length_ = 0;
  std::unique_ptr<unsigned char[]> slabs_;
  std::size_t filling_ = 0;  // the writer's slab
  std::size_t filled_ = 0;   // its bytes

  std::mutex mutex_;
  std::condition_variable changed_;
  // Shared under mutex_: the slabs handed over and not yet digested
  // (queued_, from oldest_ on, with their sizes); whether the digest
  // thread sleeps; its end.
  std::size_t oldest_ = 0;
  std::size_t queued_ = 0;
  std::size_t sizes_[kSlabs] = {};
  bool stopping_ = false;
  bool asleep_ = false;  // the digest thread sleeps until woken
  // The digest no longer covers the bytes added (libcrypto failed, or
  // stop() dropped slabs): the digest thread skips its slabs, digest()
  // throws, until reset().
  bool failed_ = false;
  // The digest of the bytes in handed slabs that the digest thread has
  // finished (and, after digest(), of every byte added). The digest thread
  // works on it only while queued_ > 0; the writer only while queued_ == 0.
  WrittenDigest digest_;
  std::thread thread_;
  bool noThread_ = false;  // none could be started: the writer digests
  static std::atomic<bool> onWriter_;
};

}  // namespace ft
