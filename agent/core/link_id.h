// LinkId, a link of the agent by what it is rather than by the name its peer
// gave: the slot it lives in and its serial, which no other link of the
// process shares, so a later link in the same slot (a partner's reconnect, a
// stranger's link) is another link. What belongs to a link (a transfer that
// runs on it) keeps its LinkId; CExSocket::find gives the link back while it
// still exists.
#pragma once

#include <cstdint>

namespace jx7 {

struct LinkId {
  int slot = -1;
  std::uint64_t serial = 0;  // serials begin at 1: 0 is no link

  bool operator==(const LinkId&) const = default;
  explicit operator bool() const noexcept { return serial != 0; }
};

}  // namespace jx7
