// The byte layouts of the status store file, of its FTXSTA statistic and of
// the transfer report file, as offsets, and the accessors the store's code
// reads and writes them with. Internal to the status store, statistic and
// report; everything else goes through their classes.
//
// Stored integers are little-endian. Fields that one thread writes in a
// mapped store while another reads them (record fields, statistic counters,
// header counters) are accessed as relaxed atomics; every such field lies at
// an offset that is a multiple of its width, and mappings begin on a page.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ft::layout {

static_assert(std::endian::native == std::endian::little,
              "the mapped stores are read and written in place as little-endian words");

inline constexpr std::uint32_t kMagic = 0xCAFEBABE;
inline constexpr std::int32_t kVersion = 3;

// Status store header (2208 bytes).
inline constexpr std::size_t kHdrMagic = 0;
inline constexpr std::size_t kHdrRunId = 4;
inline constexpr std::size_t kHdrVersion = 8;  // 16 bits
inline constexpr std::size_t kHdrDataOffset = 12;
inline constexpr std::size_t kHdrDataLength = 16;
inline constexpr std::size_t kHdrFinalMessage = 20;
// The agent that made the store (StatusStore::ownerMark of its name); 0 in
// the stores of earlier releases, which kept this word reserved.
inline constexpr std::size_t kHdrOwner = 24;
inline constexpr std::size_t kHdrSource = 28;
inline constexpr std::size_t kSourceArea = 1024;
inline constexpr std::size_t kHdrStatistic = 1056;
inline constexpr std::size_t kStatisticArea = 1144;
inline constexpr std::size_t kHdrRecordCount = 2200;
inline constexpr std::size_t kHeaderSize = 2208;
inline constexpr std::int32_t kDataOffsetValue = 2200;

// Status record (160 bytes from 2208 + 160 * n).
inline constexpr std::size_t kRecordSize = 160;
inline constexpr std::size_t kRecOid = 0;
inline constexpr std::size_t kRecStatus = 4;
inline constexpr std::size_t kRecSourceRestart = 8;
inline constexpr std::size_t kRecDestRestart = 48;
inline constexpr std::size_t kRecSourceSize = 88;
inline constexpr std::size_t kRecDestSize = 96;
inline constexpr std::size_t kRecRecords = 104;
inline constexpr std::size_t kRecSourceTime = 112;
inline constexpr std::size_t kRecDestTime = 116;
inline constexpr std::size_t kRecMessage = 120;
inline constexpr std::size_t kRecClosed = 124;
inline constexpr std::size_t kRecErrorInsert = 127;
inline constexpr std::size_t kRecType = 128;
inline constexpr std::size_t kRecNameLength = 132;
inline constexpr std::size_t kRecNameOffset = 136;
inline constexpr std::size_t kRecDestNameLength = 140;
inline constexpr std::size_t kRecDestNameOffset = 144;
inline constexpr std::size_t kRecInsertLength = 148;
inline constexpr std::size_t kRecInsertOffset = 152;

// A restart point's 40-byte slot: length byte, 7 reserved, position, digest, spare.
inline constexpr std::size_t kSlotSize = 40;
inline constexpr std::size_t kSlotLength = 0;
inline constexpr std::size_t kSlotPosition = 8;
inline constexpr std::size_t kSlotDigest = 16;

// FTXSTA body (offsets from the start of the message, header included).
inline constexpr std::size_t kStaHeaderA = 10;  // 16 bits
inline constexpr std::size_t kStaHeaderB = 12;
inline constexpr std::size_t kStaFtId = 16;
inline constexpr std::size_t kStaFilesTotal = 20;
inline constexpr std::size_t kStaFilesSent = 24;
inline constexpr std::size_t kStaFilesSuccessful = 28;
inline constexpr std::size_t kStaFileSize = 32;
inline constexpr std::size_t kStaStatus = 40;
inline constexpr std::size_t kStaDirTotal = 44;
inline constexpr std::size_t kStaSentSize = 48;
inline constexpr std::size_t kStaCompressedSize = 56;
inline constexpr std::size_t kStaDatastreamSize = 64;
inline constexpr std::size_t kStaCount = 72;
inline constexpr std::size_t kStaDirSent = 76;
inline constexpr std::size_t kStaEndTime = 80;  // TIMESTAMP, 16 bytes
inline constexpr std::size_t kStaRecords = 96;
inline constexpr std::size_t kStaMslNo = 104;
inline constexpr std::size_t kStaMslDist = 108;
inline constexpr std::size_t kStaMslLen = 112;
inline constexpr std::size_t kStaDirSuccessful = 116;
inline constexpr std::size_t kStaFixedSize = 120;
inline constexpr std::size_t kStaTextArea = 1024;

// Report file header (32 bytes); records from 32, each a 4-byte length and
// an FTXWRITE_RECORD.
inline constexpr std::size_t kRepMagic = 0;
inline constexpr std::size_t kRepVersion = 4;
inline constexpr std::size_t kRepFtId = 8;
inline constexpr std::size_t kRepOwner = 12;  // as kHdrOwner; 0 in earlier releases'
inline constexpr std::size_t kRepDataLength = 16;
inline constexpr std::size_t kRepDataOffset = 20;
inline constexpr std::size_t kRepRecordCount = 24;
inline constexpr std::size_t kRepStatus = 28;
inline constexpr std::size_t kReportHeaderSize = 32;

// FTXWRITE_RECORD: timestamp, msl_id, msl_dist, msl_len, filler, text.
inline constexpr std::size_t kLineMslId = 16;
inline constexpr std::size_t kLineMslDist = 20;
inline constexpr std::size_t kLineMslLen = 24;
inline constexpr std::size_t kLineFixedSize = 32;
inline constexpr std::size_t kLineTextMax = 1024;

// FTXWRITE fixed part (32 bytes): status, last_id and count behind ah_idnr.
inline constexpr std::size_t kWriteFtId = 16;
inline constexpr std::size_t kWriteStatus = 20;
inline constexpr std::size_t kWriteLastId = 24;
inline constexpr std::size_t kWriteCount = 28;
inline constexpr std::size_t kWriteFixedSize = 32;

// A TIMESTAMP: year, month, day, hour, minute, second (16 bits each), ns (32).
inline constexpr std::size_t kTimestampSize = 16;

// Shared words of a mapping: relaxed atomics on the aligned field.
template <class T>
inline T loadShared(const std::uint8_t* at) noexcept {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::uint8_t*>(at)))
      .load(std::memory_order_relaxed);
}
template <class T>
inline void storeShared(std::uint8_t* at, T value) noexcept {
  std::atomic_ref<T>(*reinterpret_cast<T*>(at)).store(value, std::memory_order_relaxed);
}
template <class T>
inline T addShared(std::uint8_t* at, T value) noexcept {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(at)).fetch_add(value, std::memory_order_relaxed);
}

// Plain little-endian fields of private buffers.
inline std::uint32_t get32(const std::uint8_t* at) noexcept {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
inline std::uint16_t get16(const std::uint8_t* at) noexcept {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
inline std::uint64_t get64(const std::uint8_t* at) noexcept {
  return get32(at) | static_cast<std::uint64_t>(get32(at + 4)) << 32;
}
inline void put16(std::uint8_t* at, std::uint16_t v) noexcept {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* at, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* at, std::uint64_t v) noexcept {
  put32(at, static_cast<std::uint32_t>(v));
  put32(at + 4, static_cast<std::uint32_t>(v >> 32));
}

// The UTC calendar time of `seconds` since 1970 as a TIMESTAMP (ns 0).
void putTimestamp(std::uint8_t* at, std::int64_t seconds) noexcept;

}  // namespace ft::layout
