// List, the agent's singly linked list of values: appends at the end, removes
// after a position (beforeBegin() stands for the place in front of the first
// node), and keeps its values in the order they came.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "agent/base/exceptions.h"
#include "agent/base/memory.h"

template <class T>
class List {
  struct Link {
    Link* next = nullptr;
  };
  struct Node : Link, sys::heap::HeapObject {
    template <class V>
    explicit Node(V&& v) : value(std::forward<V>(v)) {}
    T value;
  };

 public:
  // A position in the list. Dereferencing the end position gives an empty
  // value (one per element type, made on first use) rather than a crash.
  template <bool Const>
  class Iterator {
    using Value = std::conditional_t<Const, const T, T>;

   public:
    Iterator() = default;
    template <bool C>
    requires(Const && !C) Iterator(const Iterator<C>& other)
        : link_(other.link_) {}  // NOLINT: to const
    Value& operator*() const {
      return link_ != nullptr ? static_cast<Node*>(link_)->value : emptyValue();
    }
    Value* operator->() const { return &**this; }
    Iterator& operator++() {
      link_ = link_->next;
      return *this;
    }
    bool operator==(const Iterator& other) const { return link_ == other.link_; }

   private:
    friend class List;
    friend class Iterator<true>;
    explicit Iterator(Link* link) : link_(link) {}
    Link* link_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  List() = default;
  List(const List& other) { assign(other); }
  List(List&& other) noexcept { take(other); }
  List& operator=(const List& other) {
    assign(other);
    return *this;
  }
  List& operator=(List&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~List() { clear(); }

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  iterator beforeBegin() noexcept { return iterator(&head_); }
  iterator begin() noexcept { return iterator(head_.next); }
  iterator end() noexcept { return iterator(nullptr); }
  const_iterator begin() const noexcept { return const_iterator(head_.next); }
  const_iterator end() const noexcept { return const_iterator(nullptr); }
  T& front() { return *begin(); }

  // Appends a copy of `value` after the last node and returns the stored value.
  T& append(const T& value) { return link(new Node(value)); }
  T& append(T&& value) { return link(new Node(std::move(value))); }

  // Unlinks and deletes the node after `pos`; returns the position that
  // follows it (end() when there was nothing to remove).
  iterator eraseAfter(iterator pos) {
    Link* prev = pos.link_;
    if (prev == nullptr || prev->next == nullptr) return end();
    Node* victim = static_cast<Node*>(prev->next);
    prev->next = victim->next;
    if (last_ == victim) last_ = prev;
    --count_;
    delete victim;
    return iterator(prev->next);
  }

  // Deletes every node; the objects that pointer values point to stay alive.
  void clear() noexcept {
    Link* n = head_.next;
    while (n != nullptr) {
      Link* next = n->next;
      delete static_cast<Node*>(n);
      n = next;
    }
    head_.next = nullptr;
    last_ = &head_;
    count_ = 0;
  }

  // Replaces the contents by copies of the other list's values, in order.
  void assign(const List& other) {
    if (this == &other) return;
    clear();
    for (Link* n = other.head_.next; n != nullptr; n = n->next) {
      append(static_cast<const Node*>(n)->value);
    }
  }

  // Steps from `start` to `pos`; RuntimeException when walking from `start`
  // never meets `pos`.
  static std::size_t distance(iterator start, iterator pos) {
    std::size_t steps = 0;
    for (Link* n = start.link_; n != pos.link_; n = n->next, ++steps) {
      if (n == nullptr) {
        throw RuntimeException("start and end do not point to the same list or start is after end");
      }
    }
    return steps;
  }

 private:
  static T& emptyValue() {
    static T empty{};
    return empty;
  }

  T& link(Node* node) {
    last_->next = node;
    last_ = node;
    ++count_;
    return node->value;
  }
  void take(List& other) noexcept {
    head_.next = other.head_.next;
    last_ = head_.next != nullptr ? other.last_ : &head_;
    count_ = other.count_;
    other.head_.next = nullptr;
    other.last_ = &other.head_;
    other.count_ = 0;
  }

  Link head_;  // the place in front of the first node
  Link* last_ = &head_;
  std::size_t count_ = 0;
};
