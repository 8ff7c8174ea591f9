#include "agent/filetransfer/session_messages.h"

#include <algorithm>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/filetransfer/control_block.h"
#include "agent/filetransfer/store_session.h"
#include "agent/protocol/packet.h"

namespace ft {
namespace {

// Offsets of the bodies (from the message start, the 16-byte header included).
constexpr std::size_t kIdAt = 16;
constexpr std::size_t kEndNumberAt = 20;
constexpr std::size_t kQuitCountAt = 20;
constexpr std::size_t kQuitFlagAt = 24;
// Of a record, from its start.
constexpr std::size_t kFileRecFileId = 0;
constexpr std::size_t kFileRecStatus = 4;
constexpr std::size_t kFileRecSize = 8;
constexpr std::size_t kFileRecNameDist = 16;
constexpr std::size_t kFileRecNameLen = 20;
constexpr std::size_t kFileRecMessage = 24;
constexpr std::size_t kFileRecInsertDist = 28;
constexpr std::size_t kFileRecInsertLen = 32;
constexpr std::size_t kFileRecRestartDist = 36;
constexpr std::size_t kFileRecRestartLen = 40;

// Host layout: little-endian (the table converts for the wire).
void put(std::uint8_t* at, std::int64_t value, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::int64_t getSessionLe(const std::uint8_t* at, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  if (width < 8 && (v >> (8 * width - 1)) != 0) v |= ~std::uint64_t{0} << (8 * width);
  return static_cast<std::int64_t>(v);
}
std::int32_t getSession32(const std::uint8_t* at) noexcept {
  return static_cast<std::int32_t>(getSessionLe(at, 4));
}

void writeHeader(std::uint8_t* at, const char* name, const SessionIds& ids) {
  jx7::MessageHeader(at).setName(name, ids.headerA, ids.headerB, 1);
  put(at + kIdAt, ids.transferId, 4);
}

std::vector<std::uint8_t> fixedMessage(const char* name, std::size_t size, const SessionIds& ids) {
  std::vector<std::uint8_t> m(size, 0);
  writeHeader(m.data(), name, ids);
  return m;
}

std::span<const std::uint8_t> sessionBytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

SessionIds SessionIds::of(const StoreSession& session) {
  return {static_cast<std::uint16_t>(session.headerA()), session.headerB(), session.ftId()};
}

std::size_t writeDataHeader(std::span<std::uint8_t> out, const SessionIds& ids) {
  if (out.size() < kDataFixedSize) throw OutOfBoundsException(kDataFixedSize, out.size());
  std::memset(out.data(), 0, kDataFixedSize);
  writeHeader(out.data(), "FTXDATA", ids);
  return kDataFixedSize;
}

std::vector<std::uint8_t> buildData(const SessionIds& ids, std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kDataMaxPayload) {
    throw OutOfBoundsException(payload.size(), kDataMaxPayload);
  }
  std::vector<std::uint8_t> m(kDataFixedSize + payload.size());
  writeDataHeader(m, ids);
  std::memcpy(m.data() + kDataFixedSize, payload.data(), payload.size());
  return m;
}

std::optional<DataMessage> readData(std::span<const std::uint8_t> message) {
  if (message.size() <= kDataFixedSize || message.size() > kDataMaxSize) return std::nullopt;
  return DataMessage{getSession32(message.data() + kIdAt), message.subspan(kDataFixedSize)};
}

std::vector<std::uint8_t> buildEnd(const SessionIds& ids, std::int32_t number) {
  std::vector<std::uint8_t> m = fixedMessage("FTXEND", kEndSize, ids);
  put(m.data() + kEndNumberAt, number, 4);
  return m;
}

std::optional<EndMessage> readEnd(std::span<const std::uint8_t> message) {
  if (message.size() < kEndNumberAt + 4) return std::nullopt;
  return EndMessage{getSession32(message.data() + kIdAt),
                    getSession32(message.data() + kEndNumberAt)};
}

std::vector<std::uint8_t> buildEndQ(const SessionIds& ids) {
  return fixedMessage("FTXENDQ", kEndQSize, ids);
}

std::optional<std::int32_t> readEndQ(std::span<const std::uint8_t> message) {
  if (message.size() < kEndQSize) return std::nullopt;
  return getSession32(message.data() + kIdAt);
}

std::vector<std::uint8_t> buildRestartInfo(const RestartPoint* delivered, const RestartPoint* own) {
  std::vector<std::uint8_t> info;
  info.reserve(2 + 2 * kRestartSlotBytes);
  for (const RestartPoint* point : {delivered, own}) {
    if (point == nullptr) {
      info.push_back(0);
      continue;
    }
    std::uint8_t slot[kRestartPointBytes];
    encodeRestartPoint(*point, slot);
    info.push_back(static_cast<std::uint8_t>(kRestartSlotBytes));
    info.insert(info.end(), slot, slot + kRestartPointBytes);
  }
  return info;
}

std::optional<RestartInfo> readRestartInfo(std::span<const std::uint8_t> bytes) {
  static_assert(kRestartSlotBytes == kRestartPointBytes);
  RestartInfo info;
  std::size_t at = 0;
  for (std::optional<RestartPoint>* slot : {&info.delivered, &info.own}) {
    if (at >= bytes.size()) return std::nullopt;
    const std::size_t length = bytes[at++];
    if (length == 0) continue;
    if (length != kRestartSlotBytes || bytes.size() - at < length) return std::nullopt;
    *slot = decodeRestartPoint(bytes.data() + at);
    at += length;
  }
  return info;
}

QuitBuilder::QuitBuilder(const SessionIds& ids, std::size_t capacity)
    : bytes_(kQuitFixedSize, 0), capacity_(std::max(capacity, kQuitFixedSize)) {
  writeHeader(bytes_.data(), "FTXQUIT", ids);
}

bool QuitBuilder::add(const QuitRecord& record) {
  const std::span<const std::uint8_t> parts[3] = {
      sessionBytesOf(record.fileName), sessionBytesOf(record.insert), record.restartInfo};
  std::size_t needed = kQuitRecordSize;
  for (const auto& part : parts) needed += part.size();
  if (needed > capacity_ - bytes_.size() || count_ == INT32_MAX) return false;
  const std::size_t at = bytes_.size();
  bytes_.resize(at + kQuitRecordSize, 0);
  std::uint8_t* r = bytes_.data() + at;
  put(r + kFileRecFileId, record.fileId, 4);
  r[kFileRecStatus] = static_cast<std::uint8_t>(record.status);
  put(r + kFileRecSize, record.fileSize, 8);
  put(r + kFileRecMessage, record.messageId, 4);
  // Each present part lies behind the ones before it; positions count from
  // the message start.
  constexpr std::size_t fields[3][2] = {{kFileRecNameDist, kFileRecNameLen},
                                        {kFileRecInsertDist, kFileRecInsertLen},
                                        {kFileRecRestartDist, kFileRecRestartLen}};
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty()) continue;
    const std::size_t dist = bytes_.size();
    r = bytes_.data() + at;
    put(r + fields[i][0], static_cast<std::int64_t>(dist), 4);
    put(r + fields[i][1], static_cast<std::int64_t>(parts[i].size()), 4);
    bytes_.insert(bytes_.end(), parts[i].begin(), parts[i].end());
  }
  ++count_;
  return true;
}

std::span<const std::uint8_t> QuitBuilder::finish(bool last) {
  put(bytes_.data() + kQuitCountAt, count_, 4);
  put(bytes_.data() + kQuitFlagAt, last ? 1 : 0, 4);
  return bytes_;
}

void QuitBuilder::clear() {
  bytes_.resize(kQuitFixedSize);
  std::memset(bytes_.data() + kQuitCountAt, 0, kQuitFixedSize - kQuitCountAt);
  count_ = 0;
}

QuitReader::QuitReader(std::span<const std::uint8_t> message) : message_(message) {
  if (message.size() < kQuitFixedSize) return;
  valid_ = true;
  transferId_ = getSession32(message.data() + kIdAt);
  count_ = getSession32(message.data() + kQuitCountAt);
  flag_ = getSession32(message.data() + kQuitFlagAt);
  if (count_ < 0) stop("negative count");
}

void QuitReader::stop(const char* reason) {
  if (truncated_) return;
  truncated_ = true;
  jx7::agentLog().trace(
      "Transfer %d: FTXQUIT of %zu bytes, record %d of %d does not fit (%s); the rest is dropped.",
      transferId_, message_.size(), read_ + 1, count_, reason);
}

bool QuitReader::next(QuitRecordView& out) {
  if (!valid_ || truncated_ || read_ >= count_) return false;
  const std::size_t size = message_.size();
  if (position_ > size || size - position_ < kQuitRecordSize) {
    stop("fixed part");
    return false;
  }
  const std::uint8_t* r = message_.data() + position_;
  QuitRecordView v;
  v.offset = position_;
  v.fileId = getSession32(r + kFileRecFileId);
  v.status = static_cast<char>(r[kFileRecStatus]);
  v.fileSize = getSessionLe(r + kFileRecSize, 8);
  v.messageId = getSession32(r + kFileRecMessage);
  struct Part {
    std::size_t dist;
    std::size_t len;
    std::span<const std::uint8_t>* out;
    const char* name;
  };
  const Part parts[3] = {{kFileRecNameDist, kFileRecNameLen, &v.fileName, "file_name"},
                         {kFileRecInsertDist, kFileRecInsertLen, &v.insert, "msl_insert"},
                         {kFileRecRestartDist, kFileRecRestartLen, &v.restartInfo, "restart_info"}};
  std::uint64_t partBytes = 0;
  for (const Part& p : parts) {
    const std::int64_t dist = getSession32(r + p.dist);
    const std::int64_t len = getSession32(r + p.len);
    if (len < 0) {
      stop(p.name);
      return false;
    }
    if (len == 0) continue;
    if (dist < 0 || static_cast<std::uint64_t>(dist) + static_cast<std::uint64_t>(len) > size) {
      stop(p.name);
      return false;
    }
    *p.out = message_.subspan(static_cast<std::size_t>(dist), static_cast<std::size_t>(len));
    partBytes += static_cast<std::uint64_t>(len);
  }
  // The next record follows this one's parts (as the message table walks it).
  const std::uint64_t next = position_ + kQuitRecordSize + partBytes;
  position_ = next > size ? size + 1 : static_cast<std::size_t>(next);
  ++read_;
  out = v;
  return true;
}

}  // namespace ft
