// The process's descriptor limit (RLIMIT_NOFILE). A daemon that serves many
// links raises its soft limit to the hard one at start; the programs it
// starts get back the soft limit it was given, as programs expect (select()
// takes no descriptor from 1024 up, and some close every descriptor up to
// the limit before they start another).
#pragma once

#include <cstdint>

namespace platform {

struct DescriptorLimit {
  std::uint64_t given = 0;  // the soft limit at start
  std::uint64_t hard = 0;   // the hard limit (after the raise: the one in force)
  std::uint64_t now = 0;    // the soft limit in force after the raise
  int error = 0;            // the errno of a raise that failed; 0
  bool infinite() const noexcept { return now == UINT64_MAX; }
};

// Raises the soft limit to the hard one (at most what the kernel lets a
// process open, fs.nr_open), and has every child this process starts from
// now on begin with the soft limit it was given. Once, at start, before any
// thread.
DescriptorLimit raiseDescriptorLimit();
// What the last raise found and did (all 0 before one).
const DescriptorLimit& raisedDescriptorLimit() noexcept;

}  // namespace platform
