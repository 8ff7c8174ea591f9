// The messages of a running transfer session between the two agents:
// FTXDATA (the compressed stream), FTXEND (the sender's end), FTXQUIT (the
// receiver's confirmations, FTXQUIT_RECORD entries each followed by its
// variable parts) and FTXENDQ (the answer to FTXEND). Builders write them in
// host layout (the session converts them when it sends); readers take a
// message as received (host layout after the table's conversion) and never
// read past its length: every count, position and length a partner sends
// is checked against it.
//
// Pure code, no locks; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/filetransfer/restart_point.h"

namespace ft {

class StoreSession;

inline constexpr std::size_t kDataFixedSize = 20;      // FTXDATA before its payload
inline constexpr std::size_t kDataMaxPayload = 32236;  // so that a body stays within 32256
inline constexpr std::size_t kDataMaxSize = 32256;
inline constexpr std::size_t kEndSize = 32;           // FTXEND
inline constexpr std::size_t kEndQSize = 20;          // FTXENDQ
inline constexpr std::size_t kQuitFixedSize = 32;     // FTXQUIT before its records
inline constexpr std::size_t kQuitRecordSize = 48;    // FTXQUIT_RECORD without its parts
inline constexpr std::size_t kRestartSlotBytes = 24;  // a restart point in a slot
inline constexpr std::int32_t kEndCancelled = 11424;  // FTXEND's number when the sender cancels

// The numbers every session message carries: the 16-bit and 32-bit fields
// of the session's request (written only when not 0) and the transfer id.
struct SessionIds {
  std::uint16_t headerA = 0;
  std::int32_t headerB = 0;
  std::int32_t transferId = 0;

  static SessionIds of(const StoreSession& session);
};

// --- FTXDATA ---------------------------------------------------------------

// Writes the 20 bytes before the payload ("FTXDATA ", "01", the numbers,
// the id) at the start of `out`; 20. OutOfBoundsException when `out` is
// shorter. The sender compresses straight behind them.
std::size_t writeDataHeader(std::span<std::uint8_t> out, const SessionIds& ids);
// A whole FTXDATA; OutOfBoundsException for a payload of 0 or more than
// 32236 bytes.
std::vector<std::uint8_t> buildData(const SessionIds& ids, std::span<const std::uint8_t> payload);

struct DataMessage {
  std::int32_t transferId = 0;
  std::span<const std::uint8_t> payload;  // a view into the message
};
// Null for a message shorter than 21 or longer than 32256 bytes.
std::optional<DataMessage> readData(std::span<const std::uint8_t> message);

// --- FTXEND and FTXENDQ ----------------------------------------------------

// 32 bytes: `number` 0 for a normal end, kEndCancelled when the sender
// cancels; no text.
std::vector<std::uint8_t> buildEnd(const SessionIds& ids, std::int32_t number);

struct EndMessage {
  std::int32_t transferId = 0;
  std::int32_t number = 0;
};
// Null for a message shorter than 24 bytes.
std::optional<EndMessage> readEnd(std::span<const std::uint8_t> message);

// 20 bytes.
std::vector<std::uint8_t> buildEndQ(const SessionIds& ids);
// The transfer id; null for a message shorter than 20 bytes.
std::optional<std::int32_t> readEndQ(std::span<const std::uint8_t> message);

// --- FTXQUIT ---------------------------------------------------------------

// The `restart_info` of a confirmation: slot 1 (the point the sender
// delivered) and slot 2 (the receiver's own), each a length byte (24, or 0
// for none) and the point (8-byte position little-endian, then the digest).
std::vector<std::uint8_t> buildRestartInfo(const RestartPoint* delivered, const RestartPoint* own);

struct RestartInfo {
  std::optional<RestartPoint> delivered;
  std::optional<RestartPoint> own;
};
// Null when a slot's length is neither 0 nor 24 or a slot runs past the bytes.
std::optional<RestartInfo> readRestartInfo(std::span<const std::uint8_t> bytes);

// One confirmation to build. The texts are written as they are, without
// terminators; empty parts are absent (position and length 0).
struct QuitRecord {
  std::int32_t fileId = 0;  // the file's OID; 0 or -1 when its command carried none
  char status = 'A';        // 'A' accepted, 'C' completed, 'E' error, 'R' restart
  std::int64_t fileSize = 0;
  std::int32_t messageId = 0;  // an error's number; -1: the directory existed
  std::string_view fileName{};
  std::string_view insert{};
  std::span<const std::uint8_t> restartInfo{};  // buildRestartInfo
};

// Builds one FTXQUIT: records are appended as they come, each followed by
// its parts (file name, insert, restart info) at positions counted from the
// message start.
class QuitBuilder {
 public:
  // `capacity`: the largest message (at least 32 bytes).
  explicit QuitBuilder(const SessionIds& ids, std::size_t capacity = kDataMaxSize);

  // Appends the record; false (the message unchanged) when it would not fit
  // the capacity.
  bool add(const QuitRecord& record);
  std::int32_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return bytes_.size(); }
  // The message with its count and `last` flag (1: the last FTXQUIT of this
  // send); valid until the next change.
  std::span<const std::uint8_t> finish(bool last);
  // No records again, for the next message.
  void clear();

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t capacity_;
  std::int32_t count_ = 0;
};

// A received confirmation; the parts are views into the message.
struct QuitRecordView {
  std::size_t offset = 0;  // of the fixed part
  std::int32_t fileId = 0;
  char status = 0;
  std::int64_t fileSize = 0;
  std::int32_t messageId = 0;
  std::span<const std::uint8_t> fileName;
  std::span<const std::uint8_t> insert;
  std::span<const std::uint8_t> restartInfo;
};

// Reads an FTXQUIT record by record. A record is read only when its fixed
// part and every part it names lie inside the message (positions and
// lengths not negative); the next one begins behind the fixed part and the
// lengths of its parts. The first record that does not fit ends the
// message: logged once, with the transfer id and the record's index.
class QuitReader {
 public:
  explicit QuitReader(std::span<const std::uint8_t> message);

  // The 32 bytes before the records are there.
  bool valid() const noexcept { return valid_; }
  std::int32_t transferId() const noexcept { return transferId_; }
  std::int32_t count() const noexcept { return count_; }
  bool last() const noexcept { return flag_ == 1; }
  // The next record; false after `count` records or at one that does not fit.
  bool next(QuitRecordView& out);
  // A record did not fit (or the count was negative): the rest was dropped.
  bool truncated() const noexcept { return truncated_; }
  std::int32_t recordsRead() const noexcept { return read_; }

 private:
  void stop(const char* reason);

  std::span<const std::uint8_t> message_;
  bool valid_ = false;
  bool truncated_ = false;
  std::int32_t transferId_ = 0;
  std::int32_t count_ = 0;
  std::int32_t flag_ = 0;
  std::int32_t read_ = 0;
  std::size_t position_ = kQuitFixedSize;
};

}  // namespace ft
