// Fuzz target: a partner's FTXQUIT read record by record, and the restart
// information of every record read. The input is the message (placed in a
// buffer of exactly its size, so a read past it is caught); every part a
// record hands out must lie inside the message, records come in order
// behind the fixed part, and no more than the message's count are read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/filetransfer/session_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  const std::span<const std::uint8_t> message(exact.get(), size);
  ft::QuitReader reader(message);
  ft::QuitRecordView record;
  std::size_t lastOffset = 0;
  std::int32_t read = 0;
  const auto inside = [&](std::span<const std::uint8_t> part) {
    if (part.empty()) return;
    if (part.data() < message.data() || part.data() + part.size() > message.data() + size) {
      std::abort();
    }
  };
  while (reader.next(record)) {
    if (record.offset < ft::kQuitFixedSize || record.offset + ft::kQuitRecordSize > size ||
        record.offset < lastOffset) {
      std::abort();
    }
    lastOffset = record.offset + ft::kQuitRecordSize;
    inside(record.fileName);
    inside(record.insert);
    inside(record.restartInfo);
    if (const auto slots = ft::readRestartInfo(record.restartInfo)) {
      if (slots->delivered && slots->delivered->position == INT64_MIN) return 0;
    }
    ++read;
  }
  if (read > std::max(0, reader.count()) || read != reader.recordsRead()) std::abort();
  // The other readers on the same bytes.
  (void)ft::readData(message);
  (void)ft::readEnd(message);
  (void)ft::readEndQ(message);
  return 0;
}
