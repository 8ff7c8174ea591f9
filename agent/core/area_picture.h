// AreaPicture: what a dump of one of the main window's message areas may
// show (the forced trace, the crash state): the message the area holds,
// masked by msgMaskSecrets, and '*' everywhere else (the rest of an area
// holds earlier frames, unsealed bodies, copies of messages in the other
// layout). The picture is taken on the loop thread when a message is
// complete; the crash path only copies it over the area, which is
// async-signal-safe.
//
// Threads: take and clear on the loop thread; paint also from the crash
// handler.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace jx7 {

class AreaPicture {
 public:
  // Of a message this long only the start is kept: a cut message is masked
  // as one that cannot be read (all but its header hidden when its layout
  // holds a secret).
  static constexpr std::size_t kKeptBytes = 65536;

  // The message of `length` bytes at `offset` of the area.
  void take(const std::uint8_t* area, std::size_t offset, std::size_t length);
  // The area holds no message known: a dump shows nothing of it.
  void clear() noexcept { valid_ = 0; }
  // `size` bytes as a dump of the area may show them.
  std::vector<std::uint8_t> picture(std::size_t size) const;
  // The same, written over the area itself.
  void paint(std::uint8_t* area, std::size_t size) const noexcept;

 private:
  std::vector<std::uint8_t> masked_;
  std::size_t offset_ = 0;
  volatile std::sig_atomic_t valid_ = 0;
};

}  // namespace jx7
