#include "agent/filetransfer/written_bytes.h"

#include "agent/base/exceptions.h"

namespace ft {

void WrittenBytes::reset() {
  digest_.reset();
  length_ = 0;
  failed_ = false;
}

void WrittenBytes::reset(const WrittenDigest& from) {
  digest_ = from;
  length_ = from.length();
  failed_ = false;
}

void WrittenBytes::add(const void* data, std::size_t length) noexcept {
  length_ += static_cast<std::int64_t>(length);
  if (failed_) return;
  try {
    digest_.add(data, length);
  } catch (...) {
    // digest() reports it; the write itself stands.
    failed_ = true;
  }
}

const WrittenDigest& WrittenBytes::digest() {
  if (failed_) throw RuntimeException("Poly1305 update failed or stopped");
  if (digest_.length() != length_) throw RuntimeException("Poly1305 lost count of the bytes");
  return digest_;
}

}  // namespace ft
