#include "agent/filetransfer/transfer_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_io.h"
#include "agent/filetransfer/store_layout.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace ft {

using namespace layout;

namespace {

// Report lines are written to the file in pieces of this size while batching.
constexpr std::size_t kBatchPiece = 256 * 1024;

bool reportTracing(char level) { return jx7::traceAt(jx7::kTraceFileTransfer, level); }

// Seconds between report blocks (ft_report_time of the logon answer).
std::int64_t reportInterval() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  const std::int64_t seconds = agent != nullptr ? agent->environmentInt("ft_report_time") : 0;
  return std::max<std::int64_t>(seconds & 0xFFFF, 1);
}

std::int64_t now() { return sys::installedClock().now(); }

tstring damageInserts(const StoreSession& session, const tstring& path) {
  tstring text;
  text.appendInsert(session.ftId());
  text.append(path);
  text.append('|');
  return text;
}

[[noreturn]] void throwReportOutOfMemory(std::size_t bytes) {
  char text[80];
  std::snprintf(text, sizeof text, "Unable to allocate memory %zubbytes.", bytes);
  throw OutOfMemoryException(text);
}

}  // namespace

// The report's spin lock: an integer taken by compare-and-exchange.
class Report::Lock {
 public:
  explicit Lock(std::int32_t& flag) : flag_(flag) {
    std::int32_t expected = 0;
    while (!flag_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      __builtin_ia32_pause();
    }
  }
  ~Lock() { flag_.store(0, std::memory_order_release); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::atomic_ref<std::int32_t> flag_;
};

// ------------------------------------------------------------- report store

ReportStore::ReportStore() : queue_(8192) {}

ReportStore::~ReportStore() { close(); }

void ReportStore::openIntern(const StoreSession& session, bool create, const tstring& path) {
  close();
  path_ = path.empty() ? StatusStore::buildReportPath(session.ftId()) : path;
  if (reportTracing('1')) {
    jx7::agentTrace().trace("Opening FT report for FT(%d): '%s'", session.ftId(), path_.c_str());
  }
  bool earlierMode = false;
  try {
    if (create) {
      file_ = openStoreFile(path_, sys::OPEN_READ | sys::OPEN_WRITE | sys::OPEN_CREATE_NEW);
      std::uint8_t header[kReportHeaderSize] = {};
      put32(header + kRepMagic, kMagic);
      put32(header + kRepVersion, kVersion);
      put32(header + kRepFtId, static_cast<std::uint32_t>(session.ftId()));
      put32(header + kRepOwner, StatusStore::ownMark());
      put32(header + kRepDataOffset, kReportHeaderSize);
      writeAt(file_, 0, header, sizeof header);
      file_.flush();
    } else {
      file_ = openStoreFile(path_, sys::OPEN_READ | sys::OPEN_WRITE | sys::OPEN_REGULAR_NONBLOCKING,
                            &earlierMode);
      struct stat st;
      if (::fstat(static_cast<int>(file_.handle), &st) != 0 ||
          st.st_size < static_cast<off_t>(kReportHeaderSize)) {
        throw jx7::JXException(63075, damageInserts(session, path_));
      }
    }
    view_ = std::make_unique<sys::MappedBuffer>(file_, kReportHeaderSize);
    header_ = view_->bytes();
    if (reportTracing('2')) {
      jx7::agentTrace().trace(
          "Dump FT Report record\nMagic  :\t\t%.8x\nVersion:\t\t%d\nFT id  :\t\t%d\n"
          "Status :\t\t%c\nRecords:\t\t%d\nData offset: %d",
          get32(header_ + kRepMagic), static_cast<int>(get32(header_ + kRepVersion)),
          static_cast<int>(get32(header_ + kRepFtId)),
          static_cast<char>(get32(header_ + kRepStatus) != 0 ? '1' : '0'),
          static_cast<int>(get32(header_ + kRepRecordCount)),
          static_cast<int>(get32(header_ + kRepDataOffset)));
    }
    if (get32(header_ + kRepMagic) != kMagic) {
      throw jx7::JXException(63075, damageInserts(session, path_));
    }
    if (const auto version = static_cast<std::int32_t>(get32(header_ + kRepVersion));
        version != kVersion) {
      tstring text = damageInserts(session, path_);
      text.appendInsert(kVersion);
      text.appendInsert(version);
      throw jx7::JXException(63075, text);
    }
    // An earlier release's report, beside the store this agent took.
    if (earlierMode) makeStorePrivate(file_);
    queue_.clear();
    end_ = kReportHeaderSize;
  } catch (...) {
    close();
    throw;
  }
}

void ReportStore::open(const StoreSession& session, const tstring& path) {
  openIntern(session, true, path);
}

void ReportStore::load(const StoreSession& session, const tstring& path) {
  openIntern(session, false, path);
  try {
    if (reportTracing('1')) jx7::agentTrace().trace("ReportStore loaded, rebuilding report ... ");
    const std::int64_t count = loadShared<std::int32_t>(header_ + kRepRecordCount);
    const std::int64_t dataLength = loadShared<std::int32_t>(header_ + kRepDataLength);
    struct stat st;
    if (::fstat(static_cast<int>(file_.handle), &st) != 0 || count < 0 || dataLength < 0 ||
        static_cast<std::int64_t>(kReportHeaderSize) + dataLength > st.st_size) {
      throw jx7::JXException(63075, damageInserts(session, path_));
    }
    setStatus(1);
    const std::int64_t end = static_cast<std::int64_t>(kReportHeaderSize) + dataLength;
    if (count > 0) {
      const sys::MappedBuffer view(file_, static_cast<std::size_t>(end),
                                   sys::MappedBuffer::Access::kReadOnly);
      const std::uint8_t* bytes = view.bytes();
      std::int64_t at = kReportHeaderSize;
      std::uint8_t line[kLineFixedSize + kLineTextMax];
      for (std::int64_t i = 0; i < count; ++i) {
        if (at + 4 > end) throw jx7::JXException(63075, damageInserts(session, path_));
        const std::int64_t length = get32(bytes + at);
        if (length < static_cast<std::int64_t>(kLineFixedSize) || at + 4 + length > end) {
          throw jx7::JXException(63075, damageInserts(session, path_));
        }
        const std::uint8_t* record = bytes + at + 4;
        std::int64_t text = std::min<std::int64_t>(
            length - kLineFixedSize, static_cast<std::int32_t>(get32(record + kLineMslLen)));
        if (text < 0) text = length - static_cast<std::int64_t>(kLineFixedSize);
        if (text > static_cast<std::int64_t>(kLineTextMax)) {
          if (reportTracing('1')) {
            jx7::agentTrace().trace("Warning: report record longer als definition %d > %d",
                                    static_cast<int>(text), static_cast<int>(kLineTextMax));
          }
          text = kLineTextMax;
        }
        if (reportTracing('4')) {
          jx7::agentTrace().trace(
              "Record: %d/%d-%.4d %d:%d:%d.%d, %d - %.*s", get16(record + 2), get16(record + 4),
              get16(record), get16(record + 6), get16(record + 8), get16(record + 10),
              static_cast<int>(get32(record + 12)), static_cast<int>(get32(record + kLineMslId)),
              static_cast<int>(text), reinterpret_cast<const char*>(record + kLineFixedSize));
        }
        // Queued as the message carries it: the text length is the one kept.
        std::memcpy(line, record, kLineFixedSize + static_cast<std::size_t>(text));
        put32(line + kLineMslDist, 0);
        put32(line + kLineMslLen, static_cast<std::uint32_t>(text));
        if (queue_.append(line, static_cast<std::uint16_t>(kLineFixedSize + text)) < 0) {
          throwReportOutOfMemory(kLineFixedSize + static_cast<std::size_t>(text));
        }
        at += 4 + length;
      }
    }
    // New lines follow the last one counted.
    end_ = end;
  } catch (...) {
    close();
    throw;
  }
}

int ReportStore::write(const std::uint8_t* line, std::size_t length) {
  if (queue_.append(line, static_cast<std::uint16_t>(length)) < 0) throwReportOutOfMemory(length);
  if (header_ == nullptr) return static_cast<int>(length);
  const std::size_t at = pending_.size();
  pending_.resize(at + 4 + length);
  put32(pending_.data() + at, static_cast<std::uint32_t>(length));
  std::memcpy(pending_.data() + at + 4, line, length);
  ++pendingLines_;
  if (!batching_ || pending_.size() >= kBatchPiece) writePending();
  return static_cast<int>(length);
}

void ReportStore::writePending() {
  if (pending_.empty() || header_ == nullptr) return;
  // Taken first: lines that fail to reach the file are not written twice.
  std::vector<std::uint8_t> bytes;
  bytes.swap(pending_);
  const std::int32_t lines = pendingLines_;
  pendingLines_ = 0;
  writeAt(file_, end_, bytes.data(), bytes.size());
  end_ += static_cast<std::int64_t>(bytes.size());
  // Counted once they are in the file.
  addShared<std::int32_t>(header_ + kRepDataLength, static_cast<std::int32_t>(bytes.size()));
  addShared<std::int32_t>(header_ + kRepRecordCount, lines);
  bytes.clear();
  pending_.swap(bytes);
}

void ReportStore::endBatch() {
  batching_ = false;
  writePending();
}

void ReportStore::setStatus(std::int32_t status) noexcept {
  if (header_ != nullptr) storeShared<std::int32_t>(header_ + kRepStatus, status);
}

std::int32_t ReportStore::status() const noexcept {
  return header_ != nullptr ? loadShared<std::int32_t>(header_ + kRepStatus) : 0;
}

void ReportStore::keepReachable() {
  if (header_ != nullptr) keepAtItsName(path_, file_);
}

void ReportStore::close() noexcept {
  header_ = nullptr;
  if (view_) {
    try {
      view_->unmap();
    } catch (const sys::IOException&) {
    }
    view_.reset();
  }
  try {
    file_.close();
  } catch (const sys::IOException&) {
  }
  queue_.clear();
  pending_.clear();
  pendingLines_ = 0;
  batching_ = false;
}

// ------------------------------------------------------------------- report

Report::Report() = default;

void Report::keepReachable() {
  Lock lock(spin_);
  store_.keepReachable();
}

Report::~Report() {
  delete task_;
  task_ = nullptr;
}

void Report::open(StoreSession& session, const tstring& path) {
  jx7::FunctionTrace scope("ft::Report::open", jx7::kTraceFileTransfer);
  delete task_;
  task_ = new ReportTask(session);
  session_ = &session;
  bool created = false;
  try {
    store_.open(session, path);
    created = true;
    writeValue(11124, std::string_view(session.sourceSpec().c_str(), session.sourceSpec().length()),
               0);
    const char mode = session.restartMode();
    if (mode == '1') {
      // The store of the earlier run: what it holds and what was done.
      StatusStore& store = session.statusStore();
      beginBatch();
      try {
        write(63000, nullptr, 0);
        const std::int32_t count = store.getRecordCount();
        for (std::int32_t i = 0; i < count; ++i) {
          if (const StatusRecord r = store.recordAt(i)) {
            writeValue(11125, store.sourceName(r), 0);
          }
        }
        write(63001, nullptr, 0);
        for (std::int32_t i = 0; i < count; ++i) {
          if (const StatusRecord r = store.recordAt(i); r && r.status() == 'C') write(r);
        }
        write(63002, nullptr, 0);
      } catch (...) {
        try {
          endBatch();
        } catch (const sys::IOException&) {
        }
        throw;
      }
      endBatch();
    } else if (mode == '2') {
      write(63003, nullptr, 0);
    }
  } catch (...) {
    store_.close();
    // A report file this call made goes again (never one that was there).
    if (created) deleteReportFile();
    delete task_;
    task_ = nullptr;
    session_ = nullptr;
    throw;
  }
}

void Report::load(StoreSession& session, const tstring& path) {
  jx7::FunctionTrace scope("ft::Report::load", jx7::kTraceFileTransfer);
  delete task_;
  task_ = new ReportTask(session);
  session_ = &session;
  try {
    Lock lock(spin_);
    store_.load(session, path);
  } catch (...) {
    delete task_;
    task_ = nullptr;
    session_ = nullptr;
    throw;
  }
}

void Report::storeLine(std::int32_t number, const char* text, std::size_t length) {
  if (text == nullptr) length = 0;
  length = std::min(length, kLineTextMax);
  std::uint8_t line[kLineFixedSize + kLineTextMax];
  std::memset(line, 0, kLineFixedSize);
  // Lines come in bursts: the calendar time of a second is worked out once.
  const std::int64_t second = now();
  if (second != stampSecond_) {
    putTimestamp(stamp_, second);
    stampSecond_ = second;
  }
  std::memcpy(line, stamp_, sizeof stamp_);
  put32(line + kLineMslId, static_cast<std::uint32_t>(number));
  put32(line + kLineMslLen, static_cast<std::uint32_t>(length));
  if (length > 0) std::memcpy(line + kLineFixedSize, text, length);
  store_.write(line, kLineFixedSize + length);
}

void Report::write(std::int32_t number, const char* text, int last) {
  write(number, text, text != nullptr ? std::strlen(text) : 0, last);
}

void Report::write(std::int32_t number, const char* text, std::size_t length, int last) {
  const bool suppressed = session_ != nullptr && session_->reportSuppressed();
  Lock lock(spin_);
  store_.setStatus(last);
  if (!suppressed) storeLine(number, text, length);
}

void Report::writeValue(std::int32_t number, std::string_view value, int last) {
  // The line holds 1024 bytes at the most: the value and its "|" cut there.
  char text[kLineTextMax + 1];
  const std::size_t n = std::min(value.size(), kLineTextMax);
  std::memcpy(text, value.data(), n);
  text[n] = '|';
  write(number, text, std::min(n + 1, kLineTextMax), last);
}

void Report::write(StatusRecord record) {
  if (!record) return;
  const bool suppressed = session_ != nullptr && session_->reportSuppressed();
  Line line{0, tstring()};
  Line message{0, tstring()};
  if (!suppressed) {
    line = formatRecord(record, session_ != nullptr && session_->transfersText());
    message.number = record.messageNumber();
    if (message.number != 0 && session_ != nullptr) {
      char insert[kLineTextMax];
      const int n = session_->statusStore().readMessageInsert(record, insert, sizeof insert);
      message.text.assign(insert, static_cast<std::size_t>(n));
    }
  }
  Lock lock(spin_);
  store_.setStatus(0);
  if (suppressed) return;
  storeLine(line.number, line.text.c_str(), line.text.length());
  if (message.number != 0) storeLine(message.number, message.text.c_str(), message.text.length());
}

Report::Line Report::formatRecord(StatusRecord record, bool withRecords) {
  Line line{0, tstring()};
  if (!record) return line;
  StatusStore* store = session_ != nullptr ? &session_->statusStore() : nullptr;
  const bool completed = record.status() == 'C';
  char name[kLineTextMax];
  const int nameLength =
      store != nullptr ? store->readDestinationName(record, name, sizeof name) : 0;
  tstring destination;
  if (nameLength > 0) {
    destination.assign(name, static_cast<std::size_t>(nameLength));
  } else if (const jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    const jx7::MessageFile::Message text = agent->messages.find(63015);
    if (text.text != nullptr) {
      destination.assign(text.text, static_cast<std::size_t>(text.textLength));
    }
  }
  const std::string_view source = store != nullptr ? store->sourceName(record) : std::string_view();
  tstring text;
  if (record.isDirectory()) {
    line.number = completed ? 63058 : 63062;
    text.append(tstring(source.data(), source.size()));
    text.append('|');
    text.append(destination);
    text.append('|');
  } else {
    line.number = completed ? 11133 : 11134;
    if (!completed && record.destinationSize() == 0) record.setRecords(0);
    std::int64_t seconds = 0;
    if (record.destinationTime() != 0) {
      seconds = static_cast<std::int64_t>(record.destinationTime()) - record.sourceTime();
    }
    if (seconds < 0) seconds = 0;  // the clock went back meanwhile
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "|%" PRId64 "|%" PRId64 "|", record.destinationSize(),
                  withRecords ? record.records() : std::int64_t{0});
    char duration[48];
    std::snprintf(duration, sizeof duration, "|%02" PRId64 ":%02" PRId64 ":%02" PRId64 "|",
                  seconds / 3600, seconds / 60 % 60, seconds % 60);
    text.append(destination);
    text.append(numbers);
    if (source.empty()) {
      text.append("????");
    } else {
      text.append(tstring(source.data(), source.size()));
    }
    text.append(duration);
  }
  line.text = text.length() > kLineTextMax ? text.substring(0, kLineTextMax) : text;
  return line;
}

void Report::fillBlockHeader(std::uint8_t* content, const StoreSession& session) {
  msg::Builder block(msg::FTXWRITE::kRow, 1, static_cast<std::uint16_t>(session.headerA()),
                     session.headerB());
  block.setInt(msg::FTXWRITE::ah_idnr, session.ftId());
  const std::span<const std::uint8_t> bytes = block.bytes();
  std::memset(content, 0, kWriteFixedSize);
  std::memcpy(content, bytes.data(), std::min(bytes.size(), kWriteFixedSize));
}

int Report::generate(std::uint8_t* content, std::size_t capacity, std::int32_t lastId,
                     std::int32_t blockSize, bool final) {
  jx7::FunctionTrace scope("ft::Report::generate", jx7::kTraceFileTransfer);
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr || !agent->connected.load()) {
    if (reportTracing('1'))
      jx7::agentTrace().trace(" <-- %s(), Agent is not connected.", "generate");
    return 0;
  }
  Lock lock(spin_);
  if (blockSize != 0) blockSize_ = blockSize;
  if (lastReportTime_ == 0) lastReportTime_ = now();
  const std::int32_t ftId = session_ != nullptr ? session_->ftId() : 0;

  // The server has not taken the last block yet: the same again.
  if (session_ != nullptr && !last_.empty() &&
      static_cast<std::int32_t>(get32(last_.data() + kWriteLastId)) > lastId) {
    if (last_.size() > capacity) return 0;
    std::memcpy(content, last_.data(), last_.size());
    saved_.clear();
    if (reportTracing('1'))
      jx7::agentTrace().trace("FT(%d) is sending same report as before.", ftId);
    return static_cast<int>(last_.size());
  }
  // Never more than the caller's area holds; a block has room for its fixed part.
  const std::size_t limit =
      std::min<std::size_t>(blockSize_ > 0 ? static_cast<std::size_t>(blockSize_) : 0, capacity);
  if (limit < kWriteFixedSize || saved_.size() > capacity) return 0;

  last_.clear();
  std::size_t length = kWriteFixedSize;
  std::size_t room = limit - kWriteFixedSize;
  const bool continued = !saved_.empty();
  if (continued) {
    if (reportTracing('1')) {
      jx7::agentTrace().trace("Continue with last block (%d), new block %d.",
                              static_cast<int>(saved_.size()), static_cast<int>(limit));
    }
    std::memcpy(content, saved_.data(), saved_.size());
    length = saved_.size();
    room = limit > length ? limit - length : 0;
  } else if (reportTracing('1')) {
    jx7::agentTrace().trace("New report block %d", static_cast<int>(limit));
  }
  if (session_ != nullptr) {
    RecordBuffer& queue = store_.queue();
    std::uint32_t count = get32(content + kWriteCount);
    for (;;) {
      const std::size_t next = queue.peek().length;
      if (next == 0 || next >= room) break;
      queue.read(content + length, static_cast<int>(next));
      // The text's offset from the start of the message.
      put32(content + length + kLineMslDist, static_cast<std::uint32_t>(length + kLineFixedSize));
      put32(content + kWriteCount, ++count);
      room -= next;
      length += next;
    }
    if (get32(content + kWriteLastId) == 0) {
      put32(content + kWriteLastId, static_cast<std::uint32_t>(lastId + 1));
    }
    const bool more = queue.peek().length != 0;
    char status = 'C';
    if (!more && store_.status() != 0) {
      status = 'E';
      if (reportTracing('1')) jx7::agentTrace().trace("Report status completed.");
    }
    content[kWriteStatus] = static_cast<std::uint8_t>(status);
    if (!final && !more && !continued) {
      // Lines may still come: the block waits for them.
      saved_.assign(content, content + length);
      savedBlockSize_ = static_cast<std::int32_t>(limit);
      if (reportTracing('1')) {
        jx7::agentTrace().trace("Save current block %d", static_cast<int>(length));
      }
      return 0;
    }
    if (reportTracing('1')) {
      jx7::agentTrace().trace("Write report content immediately (%d bytes).",
                              static_cast<int>(length));
    }
  }
  last_.assign(content, content + length);
  saved_.clear();
  savedBlockSize_ = 0;
  if (reportTracing('1')) {
    jx7::agentTrace().trace("Generated records %d", static_cast<int>(get32(content + kWriteCount)));
    jx7::agentTrace().trace("Remaining records %d", static_cast<int>(store_.queue().getSize()));
  }
  return static_cast<int>(length);
}

std::size_t Report::contentCapacity() {
  Lock lock(spin_);
  return std::max({kContentSize, static_cast<std::size_t>(std::max(blockSize_, 0)), last_.size(),
                   saved_.size()});
}

bool Report::isReportDue() {
  Lock lock(spin_);
  if (lastReportTime_ == 0) return false;
  const std::int64_t current = now();
  const bool due = current - lastReportTime_ >= reportInterval();
  lastReportTime_ = current;
  return due;
}

bool Report::hasSavedBlock() {
  Lock lock(spin_);
  return !saved_.empty();
}

void Report::beginBatch() {
  Lock lock(spin_);
  store_.beginBatch();
}

void Report::endBatch() {
  Lock lock(spin_);
  store_.endBatch();
}

void Report::scheduleNextReport(bool periodic) {
  ReportTask* task = nullptr;
  StoreSession* session = nullptr;
  {
    Lock lock(spin_);
    task = task_;
    session = session_;
  }
  // The timer is changed outside the report's lock: the timer runs the
  // report's task with its own lock held, and the task takes the report's.
  if (task == nullptr || session == nullptr) return;
  Timer& timer = session->moduleTimer();
  timer.cancel(task);
  const auto interval = static_cast<int>(reportInterval());
  if (periodic) {
    if (reportTracing('1')) jx7::agentTrace().trace("Rescheduling ReportTask ...");
    timer.schedulePeriodic(task, interval);
  } else {
    timer.schedule(task, interval);
  }
}

ReportTask* Report::releaseTask() noexcept {
  Lock lock(spin_);
  ReportTask* task = task_;
  task_ = nullptr;
  return task;
}

void Report::close() {
  jx7::FunctionTrace scope("ft::Report::close", jx7::kTraceFileTransfer);
  if (session_ != nullptr && session_->statusStore().isMapped()) {
    StatusStore& store = session_->statusStore();
    const std::int32_t count = store.getRecordCount();
    try {
      for (std::int32_t i = 0; i < count; ++i) {
        if (const StatusRecord r = store.recordAt(i); r && r.status() == 'E') write(r);
      }
    } catch (const sys::IOException& e) {
      jx7::agentLog().trace("FT(%d): the report lines of failed files were not written: %s",
                            session_->ftId(), e.what());
    }
  }
  {
    Lock lock(spin_);
    store_.close();
  }
  if (ReportTask* task = releaseTask()) {
    task->cancel();
    if (session_ != nullptr) session_->moduleTimer().cancel(task);
    delete task;
  }
}

void Report::clearBlocks() noexcept {
  Lock lock(spin_);
  saved_.clear();
  saved_.shrink_to_fit();
  last_.clear();
  last_.shrink_to_fit();
  savedBlockSize_ = 0;
}

void Report::deleteReportFile() {
  if (session_ == nullptr) return;
  const tstring path =
      store_.path().empty() ? StatusStore::buildReportPath(session_->ftId()) : store_.path();
  try {
    removeStoreFile(path);
  } catch (const sys::IOException& e) {
    if (reportTracing('1')) {
      jx7::agentTrace().trace("Unable to delete report file '%s', reason: '%s'", path.c_str(),
                              e.what());
    }
  }
}

std::size_t Report::queuedLines() {
  Lock lock(spin_);
  return store_.queue().getSize();
}

std::int32_t Report::fileStatus() {
  Lock lock(spin_);
  return store_.status();
}

// --------------------------------------------------------------------- task

void ReportTask::run() {
  jx7::FunctionTrace scope("ft::ReportTask::run", jx7::kTraceFileTransfer);
  StoreSession& s = session();
  StatusStore& store = s.statusStore();
  Report& report = store.report();
  const bool waiting = !s.isMarkedForDelete() && report.hasSavedBlock() &&
                       (!store.isMapped() || store.statistic().state() != 'R');
  if (!waiting && !report.isReportDue()) return;
  std::vector<std::uint8_t> content(report.contentCapacity());
  Report::fillBlockHeader(content.data(), s);
  const bool final = !s.isRunnableActive() || report.isReportDue();
  const int length = report.generate(content.data(), content.size(), s.lastReportId(), 0, final);
  if (length <= 0) return;
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(content.data(), static_cast<std::size_t>(length), false);
  packet->setServerName("*SERVER");
  packet->setRoutineName(kServerModule);
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    agent->enqueuePacket(packet);
  } else {
    delete packet;
  }
}

}  // namespace ft
