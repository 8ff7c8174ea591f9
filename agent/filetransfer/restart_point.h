// ft::RestartPoint, a position in a file with the MD5 digest of the file's
// bytes before it: how far an interrupted transfer got, proven by the digest.
// The sender samples them while it sends, the receiver reports its own, and
// the status store keeps both sides' last point of every file.
#pragma once

#include <cstdint>

#include "agent/base/tstring.h"

namespace ft {

struct RestartPoint {
  // The length a set point carries (position and digest); 0 means none.
  static constexpr std::uint8_t kSetLength = 24;

  std::uint8_t length = 0;
  std::int64_t position = 0;
  std::uint8_t digest[16] = {};

  bool isSet() const noexcept { return length == kSetLength; }
  // "Restart point [<position>, <32 upper-case hex digits>]"
  tstring toString() const;
};

}  // namespace ft
