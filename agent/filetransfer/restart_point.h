// ft::RestartPoint: a position in a file with the MD5 digest of the bytes
// before it, the proof with which an interrupted transfer goes on where it
// stopped.
#pragma once

#include <array>
#include <cstdint>

namespace ft {

struct RestartPoint {
  std::int64_t position;
  std::array<std::uint8_t, 16> digest;

  friend bool operator==(const RestartPoint&, const RestartPoint&) = default;
};

}  // namespace ft
