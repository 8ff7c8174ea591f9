// CSV conversion between a variable-length record store and one CSV line:
// each record is one field. With a quote character every field is quoted and
// a quote inside a field is doubled; reading undoes that for fields of any
// length.
#include <cstring>
#include <new>
#include <string>

#include "jxcore.h"

namespace {

constexpr int32_t kCsvOk = 0;
constexpr int32_t kCsvBadHandle = 1002500;
constexpr int32_t kNoRoom = 1002501;
constexpr int32_t kCsvNoBuffer = 1002503;
constexpr int32_t kNoSize = 1002504;
constexpr int32_t kCsvNoText = 1002505;
constexpr int32_t kNoLength = 1002506;
constexpr int32_t kNoSeparator = 1002507;
constexpr int32_t kBadForm = 1002508;
constexpr int32_t kCsvNoMemory = 1002509;
constexpr int32_t kNoQuote = 1002520;

// The store's record count, or -1 for a bad handle.
int32_t recordCount(int32_t handle) {
  ZUMEMSV_Information info{};
  info.size = sizeof info;
  return ZUMEMSV_GetInformation(handle, &info) == 0 ? info.recordCount : -1;
}

// Appends to a caller's buffer of fixed capacity.
class Output {
 public:
  Output(char* buffer, int64_t capacity) : out_(buffer), capacity_(capacity) {}
  bool put(char c) { return put(&c, 1); }
  bool put(const char* data, int64_t n) {
    if (n > capacity_ - used_) return false;
    if (n > 0) std::memcpy(out_ + used_, data, static_cast<size_t>(n));
    used_ += n;
    return true;
  }
  int64_t used() const { return used_; }

 private:
  char* out_;
  int64_t capacity_;
  int64_t used_ = 0;
};

}  // namespace

JXCORE_API int32_t ZUSTRNG_Memsv2Csv(int32_t handle, char separator, char quote, char* buffer,
                                     int32_t* size) {
  const int32_t count = recordCount(handle);
  if (count < 0) return kCsvBadHandle;
  if (buffer == nullptr) return kCsvNoBuffer;
  if (size == nullptr || *size <= 0) return kNoSize;
  if (separator == 0) return kNoSeparator;
  Output out(buffer, *size);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    auto* field = static_cast<const char*>(ZUMEMSV_GetAddr2(handle, i, &length));
    if (i > 0 && !out.put(separator)) return kNoRoom;
    if (quote == 0) {
      if (!out.put(field, length)) return kNoRoom;
      continue;
    }
    if (!out.put(quote)) return kNoRoom;
    for (uint32_t k = 0; k < length; ++k) {
      if (field[k] == quote && !out.put(quote)) return kNoRoom;
      if (!out.put(field[k])) return kNoRoom;
    }
    if (!out.put(quote)) return kNoRoom;
  }
  *size = static_cast<int32_t>(out.used());
  return kCsvOk;
}

JXCORE_API int32_t ZUSTRNG_Csv2Memsv(int32_t handle, char separator, char quote, const char* text,
                                     int32_t length) {
  if (recordCount(handle) < 0) return kCsvBadHandle;
  if (text == nullptr) return kCsvNoText;
  if (length <= 0) return kNoLength;
  if (separator == 0) return kNoSeparator;
  std::string field;
  int32_t pos = 0;
  for (;;) {
    int32_t code;
    if (quote == 0) {
      // An unquoted field runs to the next separator or the end.
      const char* start = text + pos;
      const void* sep = std::memchr(start, separator, static_cast<size_t>(length - pos));
      auto n = static_cast<int32_t>(sep != nullptr ? static_cast<const char*>(sep) - start
                                                   : length - pos);
      code = ZUMEMSV_Put(handle, start, static_cast<uint32_t>(n));
      pos += n;
    } else {
      // A quoted field ends at a quote that is not doubled; a doubled one
      // stands for one quote.
      if (pos >= length || text[pos] != quote) return kBadForm;
      ++pos;
      field.clear();
      try {
        for (;;) {
          const void* q = std::memchr(text + pos, quote, static_cast<size_t>(length - pos));
          if (q == nullptr) return kBadForm;
          auto at = static_cast<int32_t>(static_cast<const char*>(q) - text);
          field.append(text + pos, static_cast<size_t>(at - pos));
          pos = at + 1;
          if (pos < length && text[pos] == quote) {
            field.push_back(quote);
            ++pos;
            continue;
          }
          break;
        }
      } catch (const std::bad_alloc&) {
        return kCsvNoMemory;
      }
      // The closing quote ends the text or stands before a separator.
      if (pos < length && text[pos] != separator) return kBadForm;
      code = ZUMEMSV_Put(handle, field.data(), static_cast<uint32_t>(field.size()));
    }
    if (code != 0) return kCsvNoMemory;
    if (pos == length) return kCsvOk;
    ++pos;  // the separator
  }
}

JXCORE_API int32_t ZUSTRNG_CsvAddQuotes(const char* text, int32_t length, char separator,
                                        char quote, char* buffer, int32_t size) {
  if (buffer == nullptr) return kCsvNoBuffer;
  if (size <= 0) return kNoSize;
  if (text == nullptr) return kCsvNoText;
  if (length <= 0) return kNoLength;
  if (separator == 0) return kNoSeparator;
  if (quote == 0) return kNoQuote;
  Output out(buffer, size);
  int32_t pos = 0;
  for (;;) {
    const void* sep = std::memchr(text + pos, separator, static_cast<size_t>(length - pos));
    auto end = static_cast<int32_t>(sep != nullptr ? static_cast<const char*>(sep) - text : length);
    if (!out.put(quote) || !out.put(text + pos, end - pos) || !out.put(quote)) return kNoRoom;
    if (end == length) return kCsvOk;
    if (!out.put(separator)) return kNoRoom;
    pos = end + 1;
    if (pos == length) return kCsvOk;  // a final separator ends the output
  }
}
