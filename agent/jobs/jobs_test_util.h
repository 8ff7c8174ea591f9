// Helpers shared by the job module's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/core/message_context.h"
#include "agent/jobs/job_module.h"

namespace jobstest {

// The little-endian 32-bit value at `at` of a message.
inline std::uint32_t le32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes.at(at + 3)) << 24 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 8 | static_cast<std::uint32_t>(bytes[at]);
}

// The message as the job messenger ("*M4711") sends it, handed to the module:
// "OK" or "NK" of the QUITT it answers with in `output` ("no QUITT" without).
inline std::string messengerReport(jp::JobModule& module, std::vector<std::uint8_t> input,
                                   std::vector<std::uint8_t>& output) {
  jx7::MessageContext context;
  jx7::setMessageSender(context, "*M4711", nullptr, 0);
  output.assign(32768, 0);
  const int length =
      module.process(context, {static_cast<std::int32_t>(input.size()), input.data()},
                     {static_cast<std::int32_t>(output.size()), output.data()});
  if (length != 304) return "no QUITT";
  return std::string(output.begin() + 16, output.begin() + 18);
}

}  // namespace jobstest
