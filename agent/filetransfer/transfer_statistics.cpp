#include "agent/filetransfer/transfer_statistics.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_layout.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace ft {

using namespace layout;

namespace {

struct CounterPlace {
  std::size_t offset;
  std::size_t width;
};

CounterPlace placeOf(Statistic::Counter counter) {
  switch (counter) {
    case Statistic::Counter::kFilesTotal:
      return {kStaFilesTotal, 4};
    case Statistic::Counter::kFilesSent:
      return {kStaFilesSent, 4};
    case Statistic::Counter::kFilesSuccessful:
      return {kStaFilesSuccessful, 4};
    case Statistic::Counter::kFileSize:
      return {kStaFileSize, 8};
    case Statistic::Counter::kDirTotal:
      return {kStaDirTotal, 4};
    case Statistic::Counter::kSentSize:
      return {kStaSentSize, 8};
    case Statistic::Counter::kCompressedSize:
      return {kStaCompressedSize, 8};
    case Statistic::Counter::kDatastreamSize:
      return {kStaDatastreamSize, 8};
    case Statistic::Counter::kCount:
      return {kStaCount, 4};
    case Statistic::Counter::kDirSent:
      return {kStaDirSent, 4};
    case Statistic::Counter::kRecords:
      return {kStaRecords, 8};
    case Statistic::Counter::kDirSuccessful:
      return {kStaDirSuccessful, 4};
  }
  return {kStaCount, 4};
}

// Bytes of the mapping that another thread may be reading or writing.
void copyOut(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) to[i] = loadShared<std::uint8_t>(from + i);
}
void copyIn(std::uint8_t* to, const void* from, std::size_t n) noexcept {
  const auto* bytes = static_cast<const std::uint8_t*>(from);
  for (std::size_t i = 0; i < n; ++i) storeShared<std::uint8_t>(to + i, bytes[i]);
}

}  // namespace

std::uint8_t* Statistic::body() const noexcept { return header_ + kHdrStatistic; }

void Statistic::initializeIntern(StoreSession& session) {
  StatusStore& store = session.statusStore();
  header_ = store.readOnly_ ? nullptr : store.header_;
  if (header_ == nullptr) return;
  std::uint8_t* b = body();
  copyIn(b, "FTXSTA  01", 10);
  if (session.headerA() != 0) {
    storeShared<std::uint16_t>(b + kStaHeaderA, static_cast<std::uint16_t>(session.headerA()));
  }
  if (session.headerB() != 0) storeShared<std::int32_t>(b + kStaHeaderB, session.headerB());
  storeShared<std::int32_t>(b + kStaFtId, session.ftId());
  storeShared<std::uint8_t>(b + kStaStatus, 'S');
}

void Statistic::initialize(StoreSession& session) {
  StatusStore& store = session.statusStore();
  header_ = store.readOnly_ ? nullptr : store.header_;
  if (header_ == nullptr) return;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t directories = 0;
  const std::int32_t count = store.getRecordCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const StatusRecord r = store.recordAt(i);
    if (!r) break;
    if (r.type() == 'F') {
      ++files;
      bytes += r.sourceSize();
    } else if (r.type() == 'D') {
      ++directories;
    }
  }
  set(Counter::kFilesTotal, files);
  set(Counter::kFileSize, bytes);
  set(Counter::kDirTotal, directories);
  set(Counter::kCount, 1);
  // Built anew: nothing of it was sent yet, whatever an earlier run of the
  // id counted in this header.
  for (const Counter c : {Counter::kFilesSent, Counter::kFilesSuccessful, Counter::kSentSize,
                          Counter::kCompressedSize, Counter::kDatastreamSize, Counter::kDirSent,
                          Counter::kRecords, Counter::kDirSuccessful}) {
    set(c, 0);
  }
}

void Statistic::setError(std::int32_t number, const char* text) {
  if (header_ == nullptr) return;
  std::uint8_t* b = body();
  storeShared<std::int32_t>(b + kStaMslNo, number);
  // The length goes first when the text goes, last when it comes.
  if (text == nullptr) {
    storeShared<std::int32_t>(b + kStaMslLen, 0);
    storeShared<std::int32_t>(b + kStaMslDist, 0);
    for (std::size_t i = 0; i < kTextArea; i += 8) {
      storeShared<std::uint64_t>(b + kStaFixedSize + i, 0);
    }
    return;
  }
  // The area holds 1023 bytes and the NUL; a longer text is cut.
  const std::size_t n = ::strnlen(text, kTextArea - 1);
  copyIn(b + kStaFixedSize, text, n);
  storeShared<std::uint8_t>(b + kStaFixedSize + n, 0);
  storeShared<std::int32_t>(b + kStaMslDist, static_cast<std::int32_t>(kFixedSize));
  storeShared<std::int32_t>(b + kStaMslLen, static_cast<std::int32_t>(n + 1));
}

void Statistic::setState(char state, std::int32_t number, const char* text) {
  if (header_ == nullptr) return;
  std::uint8_t* b = body();
  if (state != 'R') {
    std::uint8_t stamp[kTimestampSize];
    putTimestamp(stamp, sys::installedClock().now());
    copyIn(b + kStaEndTime, stamp, sizeof stamp);
  }
  storeShared<std::uint8_t>(b + kStaStatus, static_cast<std::uint8_t>(state));
  setError(number, text);
}

char Statistic::state() const noexcept {
  return header_ != nullptr ? static_cast<char>(loadShared<std::uint8_t>(body() + kStaStatus))
                            : 'S';
}

std::int32_t Statistic::errorNumber() const noexcept {
  return header_ != nullptr ? loadShared<std::int32_t>(body() + kStaMslNo) : 0;
}

std::int64_t Statistic::get(Counter counter) const noexcept {
  if (header_ == nullptr) return 0;
  const CounterPlace p = placeOf(counter);
  return p.width == 8 ? loadShared<std::int64_t>(body() + p.offset)
                      : loadShared<std::int32_t>(body() + p.offset);
}

void Statistic::set(Counter counter, std::int64_t value) noexcept {
  if (header_ == nullptr) return;
  const CounterPlace p = placeOf(counter);
  if (p.width == 8) {
    storeShared<std::int64_t>(body() + p.offset, value);
  } else {
    storeShared<std::int32_t>(body() + p.offset, static_cast<std::int32_t>(value));
  }
}

void Statistic::add(Counter counter, std::int64_t delta) noexcept {
  if (header_ == nullptr) return;
  const CounterPlace p = placeOf(counter);
  if (p.width == 8) {
    addShared<std::int64_t>(body() + p.offset, delta);
  } else {
    addShared<std::int32_t>(body() + p.offset, static_cast<std::int32_t>(delta));
  }
}

std::size_t Statistic::getLength() const noexcept {
  if (header_ == nullptr) return kFixedSize;
  const std::int32_t length = loadShared<std::int32_t>(body() + kStaMslLen);
  if (length <= 0) return kFixedSize;
  return kFixedSize + std::min<std::size_t>(static_cast<std::size_t>(length), kTextArea);
}

std::vector<std::uint8_t> Statistic::toMessage() {
  if (header_ == nullptr) return {};
  const std::uint8_t* b = body();
  namespace F = msg::FTXSTA;
  msg::Builder m(F::kRow, 1, loadShared<std::uint16_t>(b + kStaHeaderA),
                 loadShared<std::int32_t>(b + kStaHeaderB));
  m.setInt(F::ah_idnr, loadShared<std::int32_t>(b + kStaFtId));
  m.setInt(F::files_total, get(Counter::kFilesTotal));
  m.setInt(F::files_sent, get(Counter::kFilesSent));
  m.setInt(F::files_successful, get(Counter::kFilesSuccessful));
  m.setInt(F::file_size, get(Counter::kFileSize));
  const std::uint8_t status = loadShared<std::uint8_t>(b + kStaStatus);
  m.setBytes(F::status_flag, {&status, 1});
  m.setInt(F::dir_total, get(Counter::kDirTotal));
  m.setInt(F::sent_size, get(Counter::kSentSize));
  m.setInt(F::compressed_size, get(Counter::kCompressedSize));
  m.setInt(F::datastream_size, get(Counter::kDatastreamSize));
  m.setInt(F::dir_sent, get(Counter::kDirSent));
  std::uint8_t stamp[kTimestampSize];
  copyOut(stamp, b + kStaEndTime, sizeof stamp);
  msg::Writer time = m.record(F::end_time);
  time.setInt(msg::TIMESTAMP::jjjj, get16(stamp));
  time.setInt(msg::TIMESTAMP::mo, get16(stamp + 2));
  time.setInt(msg::TIMESTAMP::tt, get16(stamp + 4));
  time.setInt(msg::TIMESTAMP::hh, get16(stamp + 6));
  time.setInt(msg::TIMESTAMP::mi, get16(stamp + 8));
  time.setInt(msg::TIMESTAMP::ss, get16(stamp + 10));
  time.setInt(msg::TIMESTAMP::ns, get32(stamp + 12));
  m.setInt(F::records, get(Counter::kRecords));
  m.setInt(F::msl_no, loadShared<std::int32_t>(b + kStaMslNo));
  m.setInt(F::dir_successfull, get(Counter::kDirSuccessful));
  const std::size_t length = getLength() - kFixedSize;
  if (length > 0) {
    // A text that reaches the end of the area is cut there, its last byte the NUL.
    std::vector<std::uint8_t> text(length);
    copyOut(text.data(), b + kStaFixedSize, length);
    text.back() = 0;
    m.append(F::msl_text, text);
  }
  // The copy carries the count before this message.
  const std::int32_t count = addShared<std::int32_t>(body() + kStaCount, 1);
  m.setInt(F::count, count);
  if (jx7::traceAt(jx7::kTraceFileTransfer, '1')) {
    jx7::agentTrace().trace("Generate Statistics, status %c, counter %d.", status, count + 1);
  }
  return m.take();
}

std::size_t Statistic::toBytes(std::uint8_t* buffer, std::size_t capacity) {
  if (header_ == nullptr) return 0;
  if (getLength() > capacity) throw OutOfBoundsException(getLength(), capacity);
  const std::vector<std::uint8_t> message = toMessage();
  const std::size_t n = std::min(message.size(), capacity);
  std::memcpy(buffer, message.data(), n);
  return n;
}

void StatisticTask::run() {
  jx7::FunctionTrace scope("ft::StatisticTask::run", jx7::kTraceFileTransfer);
  StoreSession& s = session();
  if (s.isMarkedForDelete()) return;
  StatusStore& store = s.statusStore();
  Statistic& statistic = store.statistic();
  if (!store.isMapped() || !statistic.isSet()) return;
  const char state = statistic.state();
  // A statistic rebuilt from its store has no state the server takes ('S')
  // until the session changes it.
  if (state == 'S') {
    if (jx7::traceAt(jx7::kTraceFileTransfer, '2')) {
      jx7::agentTrace().trace("FT(%d): no statistic sent before the first state.", s.ftId());
    }
    return;
  }
  std::unique_ptr<jx7::LogicalPacket> packet(store.newStatisticMessage(state == 'F'));
  if (!packet) return;
  if (state == 'C' && !s.isFinished()) {
    packet->bytes()[kStaStatus] = 'R';
    if (jx7::traceAt(jx7::kTraceFileTransfer, '1')) {
      jx7::agentTrace().trace("Statistic status corrected.");
    }
  } else if (state == 'E' && s.markFailureLogged()) {
    jx7::agentLog().log(11409, tstring::valueOf(static_cast<long long>(s.ftId())).c_str());
  }
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    agent->enqueuePacket(packet.release());
  }
}

}  // namespace ft
