// Fuzzes the ASN.1 time parser with certificate-borne texts: a first byte 'U'
// chooses UTCTime, any other GeneralizedTime; the rest is the text (not
// terminated). A text that parses formats and parses again to the same time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pki/time_values.h"

constexpr int64_t kYear1900 = -2208988800;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int utc = data[0] == 'U';
  // A copy of exactly the text, so that reading past it is caught.
  std::vector<char> text(data + 1, data + size);
  int64_t seconds;
  int32_t milliseconds;
  if (zrpki_asn1time_parse(text.data(), text.size(), utc, &seconds, &milliseconds) != 0) return 0;
  if (milliseconds < 0 || milliseconds > 999) std::abort();
  Zrpki_Time time;
  if ((utc ? zrpki_utctime_to_time : zrpki_gentime_to_time)(text.data(), text.size(), &time) !=
      &time) {
    std::abort();
  }
  // Day 0 and offsets may reach before 1900, which no text may name.
  if (seconds < kYear1900) return 0;
  char formatted[20];
  const int length = zrpki_gentime_format(seconds, milliseconds, formatted);
  if (length < 0) return 0;  // beyond the year 9999
  int64_t again;
  int32_t againMillis;
  if (length != static_cast<int>(std::strlen(formatted)) ||
      zrpki_asn1time_parse(formatted, length, 0, &again, &againMillis) != 0 || again != seconds ||
      againMillis != milliseconds) {
    std::abort();
  }
  return 0;
}
