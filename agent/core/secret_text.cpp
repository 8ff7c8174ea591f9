#include "agent/core/secret_text.h"

#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/memory.h"
#include "platform/logon.h"

namespace jx7 {

void SecretText::assign(const void* data, std::size_t length) {
  clear();
  auto* block = static_cast<unsigned char*>(sys::heap::allocate(length + 1));
  if (block == nullptr) throwOutOfMemory(length + 1);
  if (length != 0) std::memcpy(block, data, length);
  block[length] = 0;
  data_ = block;
  size_ = length;
}

void SecretText::clear() noexcept {
  if (data_ == nullptr) return;
  platform::wipe(data_, size_ + 1);
  sys::heap::release(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace jx7
