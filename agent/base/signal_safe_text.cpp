#include "agent/base/signal_safe_text.h"

#include <unistd.h>

#include <cerrno>

SignalSafeText& SignalSafeText::text(const char* s, std::size_t n) noexcept {
  if (s == nullptr) return *this;
  for (std::size_t i = 0; i < n && s[i] != '\0' && length_ < kSize; ++i) buffer_[length_++] = s[i];
  return *this;
}

SignalSafeText& SignalSafeText::text(const char* s) noexcept {
  return text(s, static_cast<std::size_t>(-1));
}

SignalSafeText& SignalSafeText::dec(std::int64_t value, int width) noexcept {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Works in unsigned so that the smallest value has a text too.
  std::uint64_t v =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width && n < static_cast<int>(sizeof digits) - 1) digits[n++] = '0';
  if (negative) digits[n++] = '-';
  while (n > 0 && length_ < kSize) buffer_[length_++] = digits[--n];
  return *this;
}

SignalSafeText& SignalSafeText::hex(std::uint64_t value, int digits, bool upper) noexcept {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (digits <= 0) {
    digits = 1;
    while (digits < 16 && (value >> (digits * 4)) != 0) ++digits;
  }
  for (int shift = (digits - 1) * 4; shift >= 0 && length_ < kSize; shift -= 4) {
    buffer_[length_++] = set[(value >> shift) & 0xF];
  }
  return *this;
}

void SignalSafeText::flush(int fd) noexcept {
  std::size_t done = 0;
  while (fd >= 0 && done < length_) {
    const ssize_t n = ::write(fd, buffer_ + done, length_ - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  length_ = 0;
}
