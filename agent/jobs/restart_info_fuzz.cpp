// Fuzzes the walk of a restart information blob as JOB_INF brings it: the
// header and item checks, then every getter over what was accepted.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/base/jx_exception.h"
#include "agent/jobs/job_restart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const jp::RestartInfoReader blob(std::span<const std::uint8_t>(data, size));
    std::size_t sum = 0;
    for (const auto& item : blob.items()) {
      sum += item.name.size() + item.value.size();
      sum += static_cast<std::size_t>(blob.getInt(item.name)) +
             static_cast<std::size_t>(blob.getInt64(item.name)) + blob.getText(item.name).size() +
             blob.getBytes(item.name).size();
    }
    asm volatile("" : : "r"(sum));
  } catch (jx7::JXException&) {
    // Refused blobs are the expected outcome of most inputs.
  }
  return 0;
}
