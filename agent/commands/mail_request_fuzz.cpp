// The mail request reader on server bytes: SNDMAIL2 or SNDMAIL items laid
// over whatever the message holds. Without an agent context a password field
// is refused, so the input needs no key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/commands/mail_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the form; the rest is the message from its header on.
  if (size < 1) return 0;
  std::vector<std::uint8_t> message(data + 1, data + size);
  if (message.size() >= 8) std::memcpy(message.data(), data[0] & 1 ? "SNDMAIL2" : "SNDMAIL ", 8);
  cmd::MailRequest request;
  if (request.parse(message.data(), message.size()) == 0) {
    (void)request.check();
    (void)request.isHtml();
  }
  return 0;
}
