#include "agent/base/quitt.h"

#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/fields.h"

namespace {

void putLittleEndian32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

std::size_t fillQuitt(void* record, std::size_t capacity, bool ok, std::int32_t messageNumber,
                      const char* insertText, const QuittData& data) {
  const std::size_t length = kQuittSize + data.length;
  if (capacity < length) throw BufferOverflowException(record, capacity, length);
  auto* r = static_cast<unsigned char*>(record);
  std::memset(r, 0, kQuittSize);
  std::memcpy(r + kQuittName, "QUITT   01", 10);
  std::memcpy(r + kQuittResult, ok ? "OK" : "NK", 2);
  std::memset(r + kQuittMessage, ' ', 8);
  putLittleEndian32(r + kQuittNumber, static_cast<std::uint32_t>(messageNumber));
  const char* text = insertText != nullptr ? insertText : "";
  padToField(text, reinterpret_cast<char*>(r + kQuittInserts), kQuittInsertSize,
             ::strnlen(text, kQuittInsertSize));
  if (data.length != 0) {
    putLittleEndian32(r + kQuittDataOffset, static_cast<std::uint32_t>(kQuittSize));
    putLittleEndian32(r + kQuittDataLength, data.length);
    std::memcpy(r + kQuittSize, data.data, data.length);
  }
  return length;
}

std::size_t fillQuittReply(void* record, std::size_t capacity, bool ok, std::int32_t messageNumber,
                           const char* insertText, const QuittData& data, const void* request,
                           unsigned char message2Fill) {
  const std::size_t length = fillQuitt(record, capacity, ok, messageNumber, insertText, data);
  auto* r = static_cast<unsigned char*>(record);
  std::memset(r + kQuittMessage2, message2Fill, 8);
  std::memcpy(r, request, 16);
  std::memcpy(r + kQuittName, "QUITT   01", 10);
  std::memcpy(r + kQuittMessage, request, 8);
  return length;
}
