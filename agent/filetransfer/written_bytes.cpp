#include "agent/filetransfer/written_bytes.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "agent/base/exceptions.h"

namespace ft {

std::atomic<bool> WrittenBytes::onWriter_{false};

WrittenBytes::~WrittenBytes() { stop(); }

void WrittenBytes::digestOnTheWriter(bool onWriter) noexcept { onWriter_.store(onWriter); }

void WrittenBytes::reset() { reset(WrittenDigest()); }

void WrittenBytes::reset(const WrittenDigest& from) {
  {
    // What was handed over goes into the digest before it starts anew: the
    // digest thread works on digest_ while it holds slabs.
    std::unique_lock<std::mutex> lock(mutex_);
    waitForDigest(lock);
    failed_ = false;
  }
  digest_ = from;
  length_ = from.length();
  filled_ = 0;
}

void WrittenBytes::add(const void* data, std::size_t length) {
  if (slabs_ == nullptr && length > 0) {
    slabs_ = std::make_unique<unsigned char[]>(kSlabs * kSlabBytes);
  }
  const auto* at = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const std::size_t n = std::min(length, kSlabBytes - filled_);
    std::memcpy(slab(filling_) + filled_, at, n);
    filled_ += n;
    length_ += static_cast<std::int64_t>(n);
    at += n;
    length -= n;
    if (filled_ == kSlabBytes) handOver();
  }
}

void WrittenBytes::handOver() {
  if (!thread_.joinable() && !noThread_ && !onWriter_.load()) {
    try {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
      }
      thread_ = std::thread([this] { digestSlabs(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): the writer
      // digests, as it always could.
      noThread_ = true;
    }
  }
  if (noThread_ || (!thread_.joinable() && onWriter_.load())) {
    digest_.add(slab(filling_), filled_);
    filled_ = 0;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  sizes_[filling_] = filled_;
  ++queued_;
  // The next slab is free once no more than kSlabs - 1 wait: the digest
  // thread far behind holds the writer here.
  if (asleep_ || queued_ == kSlabs) changed_.notify_all();
  changed_.wait(lock, [this] { return queued_ < kSlabs; });
  filling_ = (filling_ + 1) % kSlabs;
  filled_ = 0;
}

void WrittenBytes::digestSlabs() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::chrono::milliseconds nap = kNapLeast;
  std::chrono::milliseconds idle{0};
  while (true) {
    if (queued_ == 0) {
      if (stopping_) return;
      if (idle >= kIdle) {
        // Long idle (between files): asleep until the writer wakes it.
        asleep_ = true;
        changed_.wait(lock, [this] { return queued_ > 0 || stopping_; });
        asleep_ = false;
        idle = std::chrono::milliseconds{0};
        nap = kNapLeast;
        continue;
      }
      // Between slabs the thread naps rather than sleeps: the writer goes
      // on without waking it (a wake-up costs the writer more than the
      // copy of a slab). The nap follows the writer's pace: a few slabs
      // wait at each look, far fewer than the writer may hand over.
      changed_.wait_for(lock, nap, [this] { return queued_ > 0 || stopping_; });
      if (queued_ == 0) idle += nap;
      if (queued_ < kSlabs / 4) {
        nap = std::min(nap * 2, kNapMost);
      } else if (queued_ > kSlabs / 2) {
        nap = std::max(nap / 2, kNapLeast);
      }
      continue;
    }
    idle = std::chrono::milliseconds{0};
    const std::size_t index = oldest_;
    const std::size_t size = sizes_[index];
    const bool skip = failed_;
    lock.unlock();
    bool ok = true;
    if (!skip) {
      try {
        digest_.add(slab(index), size);
      } catch (...) {
        // digest() reports it.
        ok = false;
      }
    }
    lock.lock();
    if (!ok) failed_ = true;
    oldest_ = (oldest_ + 1) % kSlabs;
    --queued_;
    changed_.notify_all();
  }
}

const WrittenDigest& WrittenBytes::digest() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waitForDigest(lock);
    if (failed_) throw RuntimeException("SHA-256 update failed or stopped");
  }
  // The slab being filled is the writer's to digest: no hand-over (and no
  // wait for a thread to wake) for a point that follows a short write.
  if (filled_ > 0) {
    digest_.add(slab(filling_), filled_);
    filled_ = 0;
  }
  if (digest_.length() != length_) throw RuntimeException("SHA-256 lost count of the bytes");
  return digest_;
}

void WrittenBytes::waitForDigest(std::unique_lock<std::mutex>& lock) {
  if (queued_ == 0) return;
  changed_.notify_all();
  changed_.wait(lock, [this] { return queued_ == 0; });
}

void WrittenBytes::stop() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // What the thread holds is dropped, not digested: a wait of at most
    // the slab in its hands.
    failed_ = true;
  }
  if (thread_.joinable()) {
    changed_.notify_all();
    thread_.join();
  }
  // The file's plain bytes do not stay behind in memory.
  if (slabs_ != nullptr) explicit_bzero(slabs_.get(), kSlabs * kSlabBytes);
  filled_ = 0;
}

}  // namespace ft
