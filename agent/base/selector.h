// sys::Selector lets one thread wait until any of its registered channels
// (socket descriptors) can be read or written, and sys::SelectionKey is a
// channel's registration: the operations it is watched for and, after a wait,
// those it is ready for. The wait is poll(2): no limit on the number of
// channels or on descriptor numbers. Another thread ends a wait early with
// wakeup() (an eventfd).
//
// Typical use (one owner thread waits; any thread may register, unregister or
// change interests, which take effect at the next wait):
//   sys::Selector selector;
//   sys::SelectionKey key = selector.registerChannel(channel);
//   key.interestOps(SelectionKey::OP_READ | SelectionKey::OP_WRITE);
//   if (selector.select(100) > 0 && selector.isReadable(channel)) io_read(channel, ...);
// Readiness is a hint: a read or write that throws sys::IOPendingException
// means "not ready after all".
#pragma once

#include <poll.h>

#include <cstdint>
#include <vector>

#include "agent/base/critical_section.h"
#include "agent/base/descriptor.h"

namespace sys {

class Selector;

class SelectionKey {
 public:
  // Interest operations. OP_ACCEPT is watched like OP_READ (a listener turns
  // readable), OP_CONNECT like OP_WRITE (a connecting socket turns writable).
  static constexpr std::uint32_t OP_READ = 0x01;
  static constexpr std::uint32_t OP_WRITE = 0x02;
  static constexpr std::uint32_t OP_ACCEPT = 0x08;
  static constexpr std::uint32_t OP_CONNECT = 0x10;

  // An empty key: no channel (handle -1), no selector.
  SelectionKey() noexcept = default;

  std::uint32_t interestOps() const noexcept { return interest_; }
  // Sets the interest of this key and of the selector's registered key for
  // the same channel (under the selector's lock); effective at the next wait.
  SelectionKey& interestOps(std::uint32_t ops);

  // After a wait, on a selected key: OP_READ and/or OP_WRITE. A hang-up or an
  // error counts as ready for what the key watched; the read or write then
  // reports it.
  std::uint32_t readyOps() const noexcept { return ready_; }
  bool isReadable() const noexcept { return (ready_ & OP_READ) != 0; }
  bool isWritable() const noexcept { return (ready_ & OP_WRITE) != 0; }

  const descriptor& channel() const noexcept { return channel_; }
  Selector* selector() const noexcept { return selector_; }
  // A word of the owner's, 0 when registered; attach() also sets it on the
  // registered key.
  std::uintptr_t attachment() const noexcept { return attachment_; }
  SelectionKey& attach(std::uintptr_t word);

 private:
  friend class Selector;

  std::uint32_t interest_ = 0;
  descriptor channel_;
  Selector* selector_ = nullptr;
  std::uintptr_t attachment_ = 0;
  std::uint32_t ready_ = 0;
};

class Selector {
 public:
  // An open selector with no keys. IOException when the wake-up cannot be made.
  Selector();
  // Closes.
  ~Selector();
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // Registers the channel for reading and returns its key; a channel already
  // registered (same handle) gets its interest reset to OP_READ and its key
  // back. A closed channel throws RuntimeException "Unable to register invalid channel.".
  SelectionKey registerChannel(const descriptor& channel);
  // Removes the channel's key; nothing when it has none.
  void unregister(const descriptor& channel);

  // Waits until a registered channel is ready for an operation of its
  // interest, or wakeup() is called, at most `milliseconds` (-1: no limit; 0
  // or below -1: just looks). Returns the number of selected keys, 0 when the
  // time ran out or a wake-up alone ended the wait. IOException on failure.
  int select(int milliseconds);
  // The keys the last wait selected, with their ready operations; the owner
  // thread reads them until its next wait.
  const std::vector<SelectionKey>& selectedKeys() const noexcept { return selected_; }
  // What the last wait found for a channel (0 when it was not selected).
  std::uint32_t readyOps(const descriptor& channel) const noexcept;
  bool isReadable(const descriptor& channel) const noexcept {
    return (readyOps(channel) & SelectionKey::OP_READ) != 0;
  }
  bool isWritable(const descriptor& channel) const noexcept {
    return (readyOps(channel) & SelectionKey::OP_WRITE) != 0;
  }

  // Ends a wait that runs or the next one, from any thread (not after close).
  void wakeup() noexcept;

  // Empties both key lists and closes the wake-up; the selector is of no use
  // afterwards. A second close does nothing.
  void close() noexcept;

 private:
  friend class SelectionKey;

  // Applies `change` to the registered key of `handle`, under the lock.
  template <class F>
  void updateRegistered(std::int64_t handle, F change);

  int wakeupFd_ = -1;
  std::vector<SelectionKey> selected_;
  std::vector<SelectionKey> registered_;  // one per handle
  std::vector<pollfd> pollSet_;           // of the last wait: the wake-up, then one per watched key
  CriticalSection lock_;
};

}  // namespace sys
