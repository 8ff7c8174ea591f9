// SignalSafeText, a fixed line buffer that composes texts from pieces
// (strings, decimal and hexadecimal numbers) and writes them to a file
// descriptor, for code that runs in a signal handler: no heap, no stdio, no
// locale. Output that does not fit is cut.
#pragma once

#include <cstddef>
#include <cstdint>

class SignalSafeText {
 public:
  static constexpr std::size_t kSize = 512;

  SignalSafeText& text(const char* s) noexcept;
  SignalSafeText& text(const char* s, std::size_t n) noexcept;
  SignalSafeText& dec(std::int64_t value, int width = 0) noexcept;  // zero-filled to width
  // `digits` hexadecimal digits; 0: as many as the value needs.
  SignalSafeText& hex(std::uint64_t value, int digits, bool upper) noexcept;
  // A pointer as 16 upper-case hexadecimal digits.
  SignalSafeText& pointer(std::uint64_t value) noexcept { return hex(value, 16, true); }

  const char* data() const noexcept { return buffer_; }
  std::size_t length() const noexcept { return length_; }
  void clear() noexcept { length_ = 0; }
  // Writes the buffer to fd (ignoring failures, fd < 0 writes nothing) and clears it.
  void flush(int fd) noexcept;

 private:
  char buffer_[kSize];
  std::size_t length_ = 0;
};
