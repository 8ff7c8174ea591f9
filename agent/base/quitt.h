// The QUITT record, the generic answer with which every module acknowledges a
// message or reports its failure: "OK"/"NK", the name of the message
// answered, a message number with its inserts (256 characters) and optional
// data. Integers are little-endian; the message table converts them for the wire.
#pragma once

#include <cstddef>
#include <cstdint>

// Offsets of the record's fields.
inline constexpr std::size_t kQuittName = 0;       // "QUITT   "
inline constexpr std::size_t kQuittVersion = 8;    // "01"
inline constexpr std::size_t kQuittClient = 10;    // 16-bit header field
inline constexpr std::size_t kQuittUserId = 12;    // 32-bit header field
inline constexpr std::size_t kQuittResult = 16;    // "OK" or "NK"
inline constexpr std::size_t kQuittFiller = 18;    // 0
inline constexpr std::size_t kQuittMessage = 20;   // name of the answered message
inline constexpr std::size_t kQuittMessage2 = 28;  // two 32-bit numbers, 0
inline constexpr std::size_t kQuittNumber = 36;    // message number
inline constexpr std::size_t kQuittInserts = 40;   // 256 characters, blank-padded
inline constexpr std::size_t kQuittInsertSize = 256;
inline constexpr std::size_t kQuittDataOffset = 296;  // 304 when data follows, else 0
inline constexpr std::size_t kQuittDataLength = 300;
inline constexpr std::size_t kQuittSize = 304;  // the record without its data

// The data part of a QUITT record.
struct QuittData {
  std::uint32_t length = 0;
  const void* data = nullptr;
};

// Writes a QUITT record into `record` (capacity bytes; less than 304 + the
// data length throws BufferOverflowException) and returns its length. The
// insert text (null: blanks) is cut at 256 characters and blank-padded.
std::size_t fillQuitt(void* record, std::size_t capacity, bool ok, std::int32_t messageNumber,
                      const char* insertText, const QuittData& data);
// The same as the answer to `request` (a message body, at least its 16-byte
// header): the request's two numeric header fields are kept and its name goes
// to offset 20. `message2Fill` fills bytes 28-35 (the executor's
// acknowledgement has blanks there).
std::size_t fillQuittReply(void* record, std::size_t capacity, bool ok, std::int32_t messageNumber,
                           const char* insertText, const QuittData& data, const void* request,
                           unsigned char message2Fill = 0);
