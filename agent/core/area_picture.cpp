#include "agent/core/area_picture.h"

#include <cstring>

#include "shared-c/msgconv.h"

namespace jx7 {

void AreaPicture::take(const std::uint8_t* area, std::size_t offset, std::size_t length) {
  valid_ = 0;
  if (area == nullptr || length == 0) return;
  const std::size_t kept = length < kKeptBytes ? length : kKeptBytes;
  masked_.assign(area + offset, area + offset + kept);
  msgMaskSecrets(masked_.data(), masked_.size());
  offset_ = offset;
  valid_ = 1;
}

std::vector<std::uint8_t> AreaPicture::picture(std::size_t size) const {
  std::vector<std::uint8_t> out(size);
  paint(out.data(), size);
  return out;
}

void AreaPicture::paint(std::uint8_t* area, std::size_t size) const noexcept {
  if (area == nullptr || size == 0) return;
  std::memset(area, '*', size);
  if (valid_ == 0 || offset_ >= size) return;
  const std::size_t n = masked_.size() < size - offset_ ? masked_.size() : size - offset_;
  std::memcpy(area + offset_, masked_.data(), n);
}

}  // namespace jx7
