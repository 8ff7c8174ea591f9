// SecretText, the bytes of a password while the agent holds it: one block of
// the base library's heap that is wiped before it goes back (on clear,
// assign and destruction), always followed by a NUL. Not copyable.
#pragma once

#include <cstddef>

namespace jx7 {

class SecretText {
 public:
  SecretText() noexcept = default;
  ~SecretText() { clear(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Replaces the bytes (the old ones are wiped). OutOfMemoryException.
  void assign(const void* data, std::size_t length);
  void clear() noexcept;

  unsigned char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  // The bytes as a C text: up to the first NUL.
  const char* c_str() const noexcept {
    return data_ != nullptr ? reinterpret_cast<const char*>(data_) : "";
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace jx7
