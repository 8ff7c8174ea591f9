// StringTokenizer splits a text at every occurrence of a delimiter string.
// Empty tokens (at the start, at the end, between repeated delimiters) are
// skipped; the delimiter may be kept at the end of each token.
#pragma once

#include <cstdint>

#include "agent/base/tstring.h"

class StringTokenizer {
 public:
  class iterator {
   public:
    const tstring& operator*() const { return token_; }
    const tstring* operator->() const { return &token_; }
    iterator& operator++() {
      next();
      return *this;
    }
    // Iterators are equal when their tokens end at the same position; every
    // iterator that has run out equals end().
    bool operator==(const iterator& other) const { return tokenEnd_ == other.tokenEnd_; }
    void next();

   private:
    friend class StringTokenizer;
    iterator(const StringTokenizer* owner, std::int64_t start, std::int64_t tokenEnd)
        : start_(start), tokenEnd_(tokenEnd), owner_(owner) {}

    std::int64_t start_;     // where the next search begins
    std::int64_t tokenEnd_;  // end of the current token; -1 when there is none
    tstring token_;
    const StringTokenizer* owner_;
  };

  StringTokenizer(const tstring& text, const tstring& delimiter, bool keepDelimiter = false)
      : text_(text), delimiter_(delimiter), keepDelimiter_(keepDelimiter) {}

  iterator begin() const;
  iterator end() const { return iterator(this, -1, -1); }

 private:
  tstring text_;
  tstring delimiter_;
  bool keepDelimiter_;
};
