// Fuzzes the reading of a job's record of the messenger's reports: the first
// six bytes name the job (number, client), the rest are the file. Every
// entry read must be written again as the very bytes it was read from, and
// the whole entries must end where the read says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "agent/jobs/report_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6 || size > (1u << 20)) return 0;
  std::int32_t number = 0;
  std::uint16_t client = 0;
  std::memcpy(&number, data, 4);
  std::memcpy(&client, data + 4, 2);
  const std::span<const std::uint8_t> file(data + 6, size - 6);
  const jp::RecordedReports read = jp::readReports(file, number, client);
  std::size_t at = 0;
  for (const jp::MessengerReport& report : read.reports) {
    if (report.number != number || report.client != client) std::abort();
    const std::vector<std::uint8_t> entry = jp::encodeReport(report);
    if (entry.size() > file.size() - at ||
        std::memcmp(entry.data(), file.data() + at, entry.size()) != 0) {
      std::abort();
    }
    at += entry.size();
  }
  if (at != read.end || read.cut != (read.end != file.size())) std::abort();
  return 0;
}
