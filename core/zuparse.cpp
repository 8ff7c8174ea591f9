// ZUSTRNG_Parse_Text: reads fixed-column text into a fixed-length record
// store. The first record holds the column names, each following record the
// trimmed values of one line, each value followed by NUL.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "jxcore.h"

namespace {

constexpr int32_t kParseOk = 0;
constexpr int32_t kParseNoMemory = 1002509;
constexpr int32_t kNoColumns = 1002521;
constexpr int32_t kBadLineLimit = 1002522;
constexpr int32_t kNoHandle = 1002523;
constexpr int32_t kNoError = 1002524;
constexpr int32_t kSyntax = 1002525;
constexpr int32_t kStartZero = 1002526;
constexpr int32_t kBadLength = 1002527;
constexpr int32_t kOpenFailed = 1002528;
constexpr int32_t kNamesTooLong = 1002529;
constexpr int32_t kColumnsTooLong = 1002530;
constexpr int32_t kNoLineEnd = 1002531;

constexpr uint16_t kRecordLength = 5336;
constexpr int32_t kParseBlockSize = 65536;
constexpr size_t kMaxName = 131;
constexpr int32_t kMaxColumn = 1023;

struct Column {
  std::string name;
  int32_t start;  // 1-based
  int32_t length;
};

// Where a failure's text goes: the caller's message buffer, cut to fit.
struct Message {
  char* buffer;
  int32_t size;
  void set(const char* text, size_t length) const {
    size_t n = std::min(length, static_cast<size_t>(size - 1));
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
};

// Reads the column definitions: entries "name : start ( length )" separated
// by ';', blanks allowed around every element.
class ColumnParser {
 public:
  explicit ColumnParser(const char* text) : text_(text), p_(text) {}

  int32_t parse(std::vector<Column>& columns, const Message& message) {
    int32_t total = 0;
    for (;;) {
      Column c;
      skipBlanks();
      const char* colon = p_;
      while (*colon != '\0' && *colon != ':' && *colon != ';') ++colon;
      if (*colon != ':') return kSyntax;
      const char* nameEnd = colon;
      while (nameEnd > p_ && nameEnd[-1] == ' ') --nameEnd;
      if (nameEnd == p_ || static_cast<size_t>(nameEnd - p_) > kMaxName) return kSyntax;
      c.name.assign(p_, nameEnd);
      p_ = colon + 1;
      if (!number(&c.start) || !symbol('(') || !number(&c.length) || !symbol(')')) {
        return kSyntax;
      }
      skipBlanks();
      if (*p_ != ';' && *p_ != '\0') return kSyntax;
      if (c.start == 0 || c.length == 0 || c.length > kMaxColumn) {
        message.set(c.name.data(), c.name.size());
        return c.start == 0 ? kStartZero : kBadLength;
      }
      total += c.length + 1;
      if (total >= kRecordLength) {
        message.set(text_, std::strlen(text_));
        return kColumnsTooLong;
      }
      columns.push_back(std::move(c));
      if (*p_ == '\0') return kParseOk;
      ++p_;
    }
  }

 private:
  void skipBlanks() {
    while (*p_ == ' ') ++p_;
  }
  bool symbol(char c) {
    skipBlanks();
    if (*p_ != c) return false;
    ++p_;
    return true;
  }
  bool number(int32_t* value) {
    skipBlanks();
    if (*p_ < '0' || *p_ > '9') return false;
    int64_t v = 0;
    while (*p_ >= '0' && *p_ <= '9') {
      v = v * 10 + (*p_++ - '0');
      if (v > INT32_MAX) return false;
    }
    *value = static_cast<int32_t>(v);
    return true;
  }

  const char* text_;
  const char* p_;
};

// One column's value out of a line (blank beyond its end): leading blanks
// skipped, control bytes and bytes from 0x7F up dropped, trailing blanks
// removed, then NUL.
char* value(const char* line, size_t lineLength, const Column& c, char* out) {
  const size_t from = static_cast<size_t>(c.start) - 1;
  const size_t limit = std::min(from + static_cast<size_t>(c.length), lineLength);
  size_t i = std::min(from, limit);
  while (i < limit && line[i] == ' ') ++i;
  char* begin = out;
  for (; i < limit; ++i) {
    auto b = static_cast<unsigned char>(line[i]);
    if (b >= 0x20 && b < 0x7F) *out++ = static_cast<char>(b);
  }
  while (out > begin && out[-1] == ' ') --out;
  *out++ = '\0';
  return out;
}

// Fills the store: the names record, then one record per line that has a
// value.
int32_t fill(const char* text, const std::vector<Column>& columns, int32_t lineLimit, int32_t store,
             const Message& message) {
  std::vector<char> record;
  try {
    record.resize(kRecordLength);
  } catch (const std::bad_alloc&) {
    return kParseNoMemory;
  }
  // The names record.
  size_t used = 0;
  for (const Column& c : columns) {
    if (used + c.name.size() + 1 > kRecordLength) return kNamesTooLong;
    std::memcpy(record.data() + used, c.name.c_str(), c.name.size() + 1);
    used += c.name.size() + 1;
  }
  if (int32_t code = ZUMEMSQ_Put(store, record.data()); code != kParseOk) return code;

  const char* p = text != nullptr ? text : "";
  for (int32_t lines = 0; lines < lineLimit && *p != '\0'; ++lines) {
    const char* end = std::strstr(p, "\r\n");
    if (end == nullptr) {
      message.set(p, std::strlen(p));
      return kNoLineEnd;
    }
    std::fill(record.begin(), record.end(), '\0');
    char* out = record.data();
    bool empty = true;
    for (const Column& c : columns) {
      char* next = value(p, static_cast<size_t>(end - p), c, out);
      empty = empty && next == out + 1;
      out = next;
    }
    if (!empty) {
      if (int32_t code = ZUMEMSQ_Put(store, record.data()); code != kParseOk) return code;
    }
    p = end + 2;
  }
  return kParseOk;
}

}  // namespace

JXCORE_API int32_t ZUSTRNG_Parse_Text(const char* text, const char* columns, int32_t lineLimit,
                                      int32_t* handle, int32_t* error, char* message,
                                      int32_t messageSize) {
  if (error == nullptr) return kNoError;
  auto result = [error](int32_t code) { return *error = code; };
  if (message == nullptr || messageSize <= 0) return result(kNoError);
  message[0] = '\0';
  if (columns == nullptr || *columns == '\0') return result(kNoColumns);
  if (lineLimit <= 0) return result(kBadLineLimit);
  if (handle == nullptr) return result(kNoHandle);
  *handle = 0;
  std::vector<Column> definitions;
  const Message out{message, messageSize};
  int32_t code;
  try {
    code = ColumnParser(columns).parse(definitions, out);
  } catch (const std::bad_alloc&) {
    code = kParseNoMemory;
  }
  if (code != kParseOk) return result(code);
  int32_t store = ZUMEMSQ_Open(kRecordLength, kParseBlockSize);
  if (store == 0) return result(kOpenFailed);
  code = fill(text, definitions, lineLimit, store, out);
  if (code != kParseOk) {
    ZUMEMSQ_Close(store);
    return result(code);
  }
  *handle = store;
  return result(kParseOk);
}
