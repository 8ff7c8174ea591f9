// What a log hands the watcher, as hostile as any writer of the log can
// make it: a file line read in both time forms, or journal fields, then
// formatted into EV_WEVNT. The message must always fit the output area and
// end with its one NUL-terminated insertion string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "agent/monitor/event_record.h"
#include "platform/event_log_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the form: odd, journal fields separated by newlines.
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::LogRecord record;
  if (data[0] & 1) {
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      platform::takeJournalField(text.substr(at, end - at), record);
      at = end + 1;
    }
  } else {
    platform::parseLogLine(text, 1700000000000000, record);
  }
  jx7::ev::EventFields fields;
  fields.recordNumber = static_cast<std::int32_t>(size);
  fields.account = record.identifier;
  fields.localHost = record.host;
  const std::vector<std::uint8_t> message = jx7::ev::formatEventRecord(record, "EY", fields);
  if (message.size() < jx7::ev::kEventFixedSize || message.size() > jx7::ev::kMaxEventMessage ||
      message.back() != 0 ||
      std::memchr(message.data() + jx7::ev::kEventFixedSize, 0,
                  message.size() - jx7::ev::kEventFixedSize) != &message.back()) {
    std::abort();
  }
  return 0;
}
