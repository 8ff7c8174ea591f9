// The agent's contiguous containers: Array (storage of a fixed number of
// slots), Vector (an Array with a count of slots in use that grows by a set
// increment) and SimpleTable (a Vector that sorts). How slots are made, copied
// and destroyed is an element policy: PodArrayOperation for plain values
// (bytes, zero-filled), ObjectArrayOperation for objects (constructed,
// assigned, destroyed). Out-of-range access throws OutOfBoundsException.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "agent/base/exceptions.h"
#include "agent/base/memory.h"

// Plain values: storage is zero-filled bytes, copies are byte copies.
template <class T>
struct PodArrayOperation {
  static T* create(std::size_t n) {
    std::size_t bytes = sys::heap::arrayBytes(n, sizeof(T));
    void* p = sys::heap::allocateZeroed(bytes);
    if (p == nullptr) throwOutOfMemory(bytes);
    return static_cast<T*>(p);
  }
  static void destroy(T* slots, std::size_t) { sys::heap::release(slots); }
  static void transfer(T* to, T* from, std::size_t n) { std::memcpy(to, from, n * sizeof(T)); }
  static void copy(T* to, const T* from, std::size_t n) { std::memcpy(to, from, n * sizeof(T)); }
};

// Objects: every slot is default-constructed when the storage is made (its
// empty value), copied by assignment, and destroyed with the storage.
template <class T>
struct ObjectArrayOperation {
  static T* create(std::size_t n) {
    std::size_t bytes = sys::heap::arrayBytes(n, sizeof(T));
    T* slots = static_cast<T*>(sys::heap::allocate(bytes));
    if (slots == nullptr) throwOutOfMemory(bytes);
    std::size_t made = 0;
    try {
      for (; made < n; ++made) new (slots + made) T();
    } catch (...) {
      destroy(slots, made);
      throw;
    }
    return slots;
  }
  static void destroy(T* slots, std::size_t n) {
    if (slots == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) slots[i].~T();
    sys::heap::release(slots);
  }
  // Moves the slots in use into new storage on growth.
  static void transfer(T* to, T* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = std::move(from[i]);
  }
  static void copy(T* to, const T* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
};

// Plain values take the byte policy unless their default value is not zero.
template <class T>
using DefaultArrayOperation = std::conditional_t<std::is_trivially_copyable_v<T> &&
                                                     std::is_trivially_default_constructible_v<T>,
                                                 PodArrayOperation<T>, ObjectArrayOperation<T>>;

template <class T, class Op = DefaultArrayOperation<T>>
class Array : protected Op {
 public:
  Array() = default;
  explicit Array(std::size_t capacity) { allocate(capacity); }
  Array(const Array& other) { copyFrom(other, other.capacity_); }
  Array(Array&& other) noexcept { take(other); }
  Array& operator=(const Array& other) {
    if (this != &other) {
      Array copy(other);
      swap(copy);
    }
    return *this;
  }
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      freeStorage();
      take(other);
    }
    return *this;
  }
  virtual ~Array() { freeStorage(); }

  std::size_t capacity() const noexcept { return capacity_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }

  // Slot i; i not below the capacity throws OutOfBoundsException(i, capacity).
  T& at(std::size_t i) {
    if (i >= capacity_) throw OutOfBoundsException(i, capacity_);
    return data_[i];
  }
  const T& at(std::size_t i) const {
    if (i >= capacity_) throw OutOfBoundsException(i, capacity_);
    return data_[i];
  }

 protected:
  void allocate(std::size_t capacity) {
    if (capacity != 0) data_ = Op::create(capacity);
    capacity_ = capacity;
  }
  // Replaces the storage by `capacity` fresh slots holding the first `keep` slots.
  void reallocate(std::size_t capacity, std::size_t keep) {
    T* slots = capacity != 0 ? Op::create(capacity) : nullptr;
    if (keep != 0) Op::transfer(slots, data_, keep);
    freeStorage();
    data_ = slots;
    capacity_ = capacity;
  }
  void copyFrom(const Array& other, std::size_t used) {
    allocate(other.capacity_);
    if (used != 0) Op::copy(data_, other.data_, used);
  }
  void swap(Array& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void freeStorage() noexcept {
    if (data_ != nullptr) Op::destroy(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }
  void take(Array& other) noexcept {
    data_ = other.data_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

template <class T, class Op = DefaultArrayOperation<T>>
class Vector : public Array<T, Op> {
  using Base = Array<T, Op>;

 public:
  static constexpr std::size_t kDefaultIncrement = 8;

  Vector() = default;
  Vector(const Vector& other) : Base(), increment_(other.increment_), count_(other.count_) {
    Base::copyFrom(other, other.count_);
  }
  Vector(Vector&& other) noexcept
      : Base(std::move(other)), increment_(other.increment_), count_(other.count_) {
    other.count_ = 0;
  }
  Vector& operator=(const Vector& other) {
    if (this != &other) {
      Vector copy(other);
      swap(copy);
    }
    return *this;
  }
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      Base::operator=(std::move(other));
      increment_ = other.increment_;
      count_ = other.count_;
      other.count_ = 0;
    }
    return *this;
  }

  std::size_t count() const noexcept { return count_; }
  std::size_t increment() const noexcept { return increment_; }
  void setIncrement(std::size_t increment) noexcept { increment_ = increment == 0 ? 1 : increment; }

  // Appends a copy of `value`; a full vector first grows by the increment.
  T& add(const T& value) { return add(count_, value); }
  // Inserts a copy of `value` at slot i (i == count() appends); the slots from
  // i on move up by one. i beyond count() throws OutOfBoundsException(i, count).
  T& add(std::size_t i, const T& value) {
    if (i > count_) throw OutOfBoundsException(i, count_);
    if (count_ == Base::capacity()) {
      T copy(value);  // `value` may live in the storage that growth replaces
      Base::reallocate(count_ + increment_, count_);
      return place(i, std::move(copy));
    }
    return place(i, T(value));
  }

  // Sets the capacity to n slots. Growing keeps every slot in use; shrinking
  // keeps the first n and lowers the count to match.
  void resize(std::size_t n) {
    if (n == Base::capacity()) return;
    std::size_t keep = count_ < n ? count_ : n;
    Base::reallocate(n, keep);
    count_ = keep;
  }

  T* begin() noexcept { return Base::data(); }
  T* end() noexcept { return Base::data() + count_; }
  const T* begin() const noexcept { return Base::data(); }
  const T* end() const noexcept { return Base::data() + count_; }

 protected:
  void swap(Vector& other) noexcept {
    Base::swap(other);
    std::swap(increment_, other.increment_);
    std::swap(count_, other.count_);
  }

 private:
  T& place(std::size_t i, T&& value) {
    T* slots = Base::data();
    for (std::size_t j = count_; j > i; --j) slots[j] = std::move(slots[j - 1]);
    slots[i] = std::move(value);
    ++count_;
    return slots[i];
  }

  std::size_t increment_ = kDefaultIncrement;
  std::size_t count_ = 0;
};

// Orders keys with their own compare() when they have one, else with <.
template <class K>
struct DefaultComparator {
  int operator()(const K& a, const K& b) const {
    if constexpr (requires { a.compare(b); }) {
      return a.compare(b);
    } else {
      return a < b ? -1 : (b < a ? 1 : 0);
    }
  }
};

// A Vector of keys that can be sorted in ascending order.
template <class K, class Compare = DefaultComparator<K>, class Op = ObjectArrayOperation<K>>
class SimpleTable : public Vector<K, Op> {
 public:
  void sort() {
    if (this->count() > 1) quicksort(this->data(), 0, this->count() - 1);
  }

 private:
  // Each partition takes its first slot as the pivot, after swapping the
  // middle slot there so that sorted input does not take quadratic time. The
  // smaller side is sorted by recursion and the larger by the loop, so the
  // stack stays logarithmic.
  void quicksort(K* slots, std::size_t lo, std::size_t hi) {
    Compare cmp;
    while (lo < hi) {
      std::swap(slots[lo], slots[lo + (hi - lo) / 2]);
      std::size_t last = lo;  // slots (lo, last] are not greater than the pivot
      for (std::size_t i = lo + 1; i <= hi; ++i) {
        if (cmp(slots[i], slots[lo]) <= 0) std::swap(slots[++last], slots[i]);
      }
      std::swap(slots[lo], slots[last]);
      if (last - lo < hi - last) {
        if (last > lo) quicksort(slots, lo, last - 1);
        lo = last + 1;
      } else {
        if (last < hi) quicksort(slots, last + 1, hi);
        if (last == 0) return;
        hi = last - 1;
      }
    }
  }
};
