#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/child_setup.h"

namespace platform {
namespace {

// Written by the raise at start, before any thread; read after.
DescriptorLimit g_raised;

std::uint64_t figure(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

// What the kernel lets one process open at most; 0 when it cannot be read.
rlim_t kernelMaximum() {
  std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
  if (f == nullptr) return 0;
  unsigned long long value = 0;
  const bool read = std::fscanf(f, "%llu", &value) == 1;
  std::fclose(f);
  return read ? static_cast<rlim_t>(value) : 0;
}

}  // namespace

DescriptorLimit raiseDescriptorLimit() {
  DescriptorLimit& result = g_raised;
  result = DescriptorLimit();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.given = figure(limit.rlim_cur);
  result.hard = figure(limit.rlim_max);
  result.now = result.given;
  rlim_t target = limit.rlim_max;
  // The kernel takes no limit above fs.nr_open (a hard limit set before it
  // was lowered, or an unlimited one): the raise goes that far, the hard
  // limit down with it.
  const rlim_t most = kernelMaximum();
  if (most != 0 && target > most) target = most;
  if (target == RLIM_INFINITY || target <= limit.rlim_cur) return result;
  const rlim_t given = limit.rlim_cur;
  limit.rlim_cur = target;
  limit.rlim_max = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  child::setChildDescriptorLimit(given);
  result.now = result.hard = figure(target);
  return result;
}

const DescriptorLimit& raisedDescriptorLimit() noexcept { return g_raised; }

}  // namespace platform
