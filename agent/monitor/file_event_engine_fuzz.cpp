// Fuzz target for the file-event engine's requests: the first byte picks
// FH_CHK, FH_CONT or FH_WADEL, the rest is the message after its 8-byte name
// (header fields, the FH_CHK's fields, its password's place and length). No
// agent context: a thread-mode event's thread ends at its user check; every
// event is removed (its thread joined) after each input. The filename field
// also goes through the path listing's name resolution.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/message_context.h"
#include "agent/monitor/file_event_engine.h"
#include "agent/monitor/path_listing.h"

namespace {

int sendNothing(const jx7::MessageContext&, const std::uint8_t*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = fsh_init(nullptr, sendNothing, 0, 0);
  (void)initialised;
  if (size < 1 || size > 65536) return 0;
  static const char* const names[] = {"FH_CHK  ", "FH_CONT ", "FH_WADEL"};
  std::vector<std::uint8_t> message(names[data[0] % 3], names[data[0] % 3] + 8);
  message.insert(message.end(), data + 1, data + size);
  jx7::MessageContext context;
  jx7::setMessageSender(context, "CP1", "JXSRVTST", 31);
  fsh_exec(context, jx7::MessageBuffer{static_cast<std::int32_t>(message.size()), message.data()});
  fsh_removeAllEvents();

  if (message.size() >= 20 + 255) {
    fe::FileEntry entry;
    fe::ErrorRecord error;
    const std::string name(reinterpret_cast<const char*>(message.data()) + 20, 255);
    fe::materializeFile(entry, name.c_str(), false, error);
  }
  return 0;
}
