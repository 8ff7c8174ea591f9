// SyncList, a first-in first-out list of pointers behind a critical section:
// any thread may put, the owning thread takes. The agent context's send queue
// is one. The list never owns the objects it points to.
#pragma once

#include <cstddef>

#include "agent/base/critical_section.h"
#include "agent/base/list.h"

template <class T>
class SyncList {
  static_assert(sizeof(T) == sizeof(void*), "SyncList holds pointers");

 public:
  SyncList() = default;
  SyncList(const SyncList&) = delete;
  SyncList& operator=(const SyncList&) = delete;

  // Appends at the end; always true.
  bool put(T item) {
    sys::Lock lock(section_);
    items_.append(item);
    return true;
  }

  // Takes the first item; nullptr when the list is empty.
  T take() {
    sys::Lock lock(section_);
    if (items_.empty()) return nullptr;
    T item = items_.front();
    items_.eraseAfter(items_.beforeBegin());
    return item;
  }

  std::size_t size() {
    sys::Lock lock(section_);
    return items_.size();
  }

  // Forgets every item; the objects themselves stay alive.
  void clear() {
    sys::Lock lock(section_);
    items_.clear();
  }

  // The list's lock, for owners that act on several calls at once.
  sys::CriticalSection& section() { return section_; }

 private:
  sys::CriticalSection section_;
  List<T> items_;
};
