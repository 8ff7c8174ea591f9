// The queues of a file-transfer connection: received frames waiting to be
// handled (jx7::InputQueue) and frames waiting to be sent (jx7::OutputQueue),
// each a first-in first-out list of data blocks. A block is two words, a
// length and a pointer; the queue copies the words, the bytes stay with
// whoever put the block. The queues take no lock: a connection's transfer
// thread is their only user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/list.h"

namespace sys {
class Selector;
}

namespace jx7 {

struct DataBlock {
  std::int64_t length = 0;
  void* data = nullptr;
};

class DataQueue {
 public:
  DataQueue() = default;
  DataQueue(const DataQueue&) = delete;
  DataQueue& operator=(const DataQueue&) = delete;
  // Frees the nodes, not the blocks' bytes.
  virtual ~DataQueue() = default;

  // The oldest block, removed; {0, null} when the queue is empty.
  virtual DataBlock get();
  // Appends a copy of the block; returns the stored block.
  virtual DataBlock put(const DataBlock& block);
  // Drops every block.
  virtual void close() = 0;

  // The oldest block in place (a partly sent block is shortened there); null
  // when the queue is empty.
  DataBlock* first() noexcept { return blocks_.empty() ? nullptr : &blocks_.front(); }
  std::size_t size() const noexcept { return blocks_.size(); }
  bool empty() const noexcept { return blocks_.empty(); }

 protected:
  List<DataBlock> blocks_;
};

class InputQueue : public DataQueue {
 public:
  void close() override;
};

class OutputQueue : public DataQueue {
 public:
  // Traces the selector when the agent's tcp/ip trace is on, drops every
  // block and forgets the selector.
  void close() override;

  sys::Selector* selector() const noexcept { return selector_; }
  void setSelector(sys::Selector* selector) noexcept { selector_ = selector; }

 private:
  sys::Selector* selector_ = nullptr;  // watches the connection; not owned
};

}  // namespace jx7
