#include "agent/base/logger.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "agent/base/date_time.h"
#include "agent/base/journal.h"
#include "agent/base/message_file.h"
#include "agent/base/peer_log_budget.h"
#include "agent/base/record_buffer.h"
#include "agent/base/thread.h"
#include "platform/errors.h"

namespace jx7 {
namespace {

// Dash and 11 blanks: free texts line up with the texts of numbered lines.
constexpr char kFreeTextHead[] = "-           ";
constexpr std::size_t kFreeTextHeadLength = sizeof kFreeTextHead - 1;

std::atomic<Logger*> g_agentLog{nullptr};

}  // namespace

Logger::Logger(const sys::Clock& clock) : TraceLog(clock), lastSwitchTime_(nowMillis1601()) {}

long long Logger::nowMillis1601() const {
  return sys::millisFromFileTime(sys::fileTimeFromUnixMillis(clock_.nowMillis()));
}

PeerLogBudget* Logger::budgetOf(const PeerSender& cause) const {
  if (!cause.budgeted()) return nullptr;
  PeerLogBudget* budget = budget_.load(std::memory_order_acquire);
  // Said before this thread holds the log: the lines of counts are lines of the log.
  if (budget != nullptr) budget->endIntervals();
  return budget;
}

std::size_t Logger::lineBytes(std::size_t length) const {
  return std::min(length, lineSize_ - 3) + 2;
}

void Logger::setPeerBudget(PeerLogBudget* budget) {
  budget_.store(budget, std::memory_order_release);
}

int Logger::log(std::uint32_t number, const char* inserts, long long insertsLength) {
  const PeerSender cause = PeerCause::current();
  PeerLogBudget* const budget = budgetOf(cause);
  Guard guard(*this);
  if (!guard.held() || file_.isClosed() || lineBuffer_ == nullptr) return 0;
  const std::size_t prefix = formatPrefix(lineBuffer_, lineSize_);
  lineBuffer_[prefix] = '-';
  lineBuffer_[prefix + 1] = ' ';
  MessageFile::Message message;
  message.number = number;
  if (messageFile_ != nullptr) message = messageFile_->find(number);
  char* area = lineBuffer_ + prefix + 2;
  const long long n = message.format({lineSize_ - prefix - 5, area}, inserts, insertsLength);
  // Inserts come from everywhere; a line end in one must not start a line.
  blankLineEnds(area, static_cast<std::size_t>(n));
  const std::size_t length = prefix + 2 + static_cast<std::size_t>(n);
  // The budget reads an insert up to its NUL only.
  if (budget != nullptr &&
      !budget->charge(cause, number, insertsLength < 0 ? inserts : nullptr, 1, lineBytes(length))) {
    return 0;
  }
  Priority priority;
  if (journal_ != nullptr && priorityOfType(message.type, &priority)) {
    journal_->offer(priority, number, area, static_cast<std::size_t>(n));
  }
  return writeLine(length);
}

std::size_t Logger::formatLostLines(char* out, std::size_t room, unsigned long long count) {
  const std::size_t prefix = formatPrefix(out, room);
  if (room < prefix + 8) return prefix;
  out[prefix] = '-';
  out[prefix + 1] = ' ';
  MessageFile::Message message;
  message.number = kLostLinesMessage;
  if (messageFile_ != nullptr) message = messageFile_->find(kLostLinesMessage);
  char inserts[32];
  std::snprintf(inserts, sizeof inserts, "%llu|", count);
  const long long n = message.format({room - prefix - 5, out + prefix + 2}, inserts, -1);
  return prefix + 2 + static_cast<std::size_t>(n);
}

bool Logger::offerMessage(Priority priority, std::uint32_t number, const std::string& inserts) {
  MessageFile::Message message;
  message.number = number;
  if (messageFile_ != nullptr) message = messageFile_->find(number);
  char text[kLineSize];
  const long long n = message.format({sizeof text, text}, inserts.c_str(), -1);
  blankLineEnds(text, static_cast<std::size_t>(n));
  return journal_->offer(priority, number, text, static_cast<std::size_t>(n));
}

void Logger::onWriteFailed(int err) {
  if (journal_ == nullptr) return;
  const int* const begin = toldWriteErrors_;
  const int* const told = begin + toldWriteErrorCount_;
  if (std::find(begin, told, err) != told || toldWriteErrorCount_ == std::size(toldWriteErrors_)) {
    return;
  }
  const std::string why = err != 0 ? platform::describeErrno(err) : std::string("no byte taken");
  // Once told (service mode, room on standard error), a cause is not told
  // again until the log is written; its end is told anew.
  if (offerMessage(Priority::kWarning, kLogNotWrittenMessage,
                   std::string(openedPath_.c_str()) + "|" + why + "|")) {
    toldWriteErrors_[toldWriteErrorCount_++] = err;
    journal_->forget(kLogWrittenAgainMessage);
  }
}

void Logger::onWrittenAgain(unsigned long long count) {
  if (journal_ == nullptr || toldWriteErrorCount_ == 0) return;
  toldWriteErrorCount_ = 0;
  // Its next failure is told again.
  journal_->forget(kLogNotWrittenMessage);
  offerMessage(Priority::kInfo, kLogWrittenAgainMessage,
               std::string(openedPath_.c_str()) + "|" + std::to_string(count) + "|");
}

int Logger::traceLine(const Priority* priority, const char* format, va_list ap) {
  const PeerSender cause = PeerCause::current();
  PeerLogBudget* const budget = budgetOf(cause);
  Guard guard(*this);
  if (!guard.held() || file_.isClosed() || lineBuffer_ == nullptr) return 0;
  std::size_t length = formatPrefix(lineBuffer_, lineSize_);
  std::memcpy(lineBuffer_ + length, kFreeTextHead, kFreeTextHeadLength);
  length += kFreeTextHeadLength;
  const std::size_t text = length;
  // The text ends at the latest 3 bytes before the end of the buffer.
  const std::size_t limit = lineSize_ - 3;
  const int n = std::vsnprintf(lineBuffer_ + length, limit - length + 1, format, ap);
  if (n > 0) {
    const std::size_t written =
        static_cast<std::size_t>(n) < limit - length ? static_cast<std::size_t>(n) : limit - length;
    blankLineEnds(lineBuffer_ + length, written);
    length += written;
  }
  if (budget != nullptr && !budget->charge(cause, 0, nullptr, 1, lineBytes(length))) return 0;
  if (priority != nullptr && journal_ != nullptr) {
    journal_->offer(*priority, 0, lineBuffer_ + text, length - text);
  }
  return writeLine(length);
}

int Logger::trace(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int result = traceLine(nullptr, format, ap);
  va_end(ap);
  return result;
}

int Logger::trace(Priority priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int result = traceLine(&priority, format, ap);
  va_end(ap);
  return result;
}

int Logger::dump(const char* title, const void* data, unsigned length) {
  const PeerSender cause = PeerCause::current();
  PeerLogBudget* const budget = budgetOf(cause);
  if (budget == nullptr) return TraceLog::dump(title, data, length);
  Guard guard(*this);
  if (!guard.held() || lineBuffer_ == nullptr) return 0;
  // A peer's bytes: the first of them, charged by what they write.
  const unsigned shown = std::min(length, PeerLogBudget::kDumpBytes);
  char header[kDumpHeaderSize];
  const std::size_t h = formatDumpHeader(header, "DUMP: ", title, data, length, shown);
  const RowsSize rows = hexRowsSize(data, shown);
  const int lines = (shown < length ? 2 : 1) + rows.lines;
  if (!budget->charge(cause, 0, nullptr, lines, h + rows.bytes)) return 0;
  return afterWrite(writeDump(header, h, data, shown), false);
}

int Logger::writeLine(std::size_t length) {
  if (lineBuffer_ == nullptr) return 0;
  if (length > lineSize_ - 3) length = lineSize_ - 3;
  lineBuffer_[length] = '\r';
  lineBuffer_[length + 1] = '\n';
  const int lineLength = static_cast<int>(length + 2);
  const int result = write(lineBuffer_, static_cast<unsigned>(lineLength));
  if (traceCopy_ != nullptr && traceCopy_ != this && traceCopy_->isOpen()) {
    copyToTrace(lineBuffer_, lineLength);
  }
  if (result == -1) {
    // The log is closed now, its line buffer gone.
    handleTriggerMatch(true);
    return lineLength;
  }
  if (sizeExceeded()) switchFile();
  if (forward_ != nullptr) {
    forwardLine(lineBuffer_, length);
    const long long now = nowMillis1601();
    long long age = 0;
    const bool old = switchDays_ > 0 && (__builtin_mul_overflow(switchDays_, kDayMillis, &age) ||
                                         lastSwitchTime_ + age < now);
    if ((switchSize_ > 0 && bytesWritten_ >= switchSize_) || old) {
      if (observer_ != nullptr) {
        lastSwitchTime_ = now;
        observer_->onLogSwitch();
      }
    }
  }
  return lineLength;
}

int Logger::copyToTrace(const char* line, int length) {
  TraceLog& trace = *traceCopy_;
  Guard guard(trace);
  if (!guard.held() || trace.lineBuffer_ == nullptr || length <= 0) return 0;
  std::size_t n = 0;
  if (trace.showThreadId_ && !showThreadId_) {
    std::snprintf(trace.lineBuffer_, trace.lineSize_, "%.8X ", sys::currentThreadId());
    n = 9;
  }
  std::size_t copy = static_cast<std::size_t>(length);
  if (n + copy > trace.lineSize_) {
    // Cut, but still a whole line.
    copy = trace.lineSize_ - n;
    std::memcpy(trace.lineBuffer_ + n, line, copy - 2);
    trace.lineBuffer_[n + copy - 2] = '\r';
    trace.lineBuffer_[n + copy - 1] = '\n';
  } else {
    std::memcpy(trace.lineBuffer_ + n, line, copy);
  }
  return trace.writeLocked(trace.lineBuffer_, static_cast<int>(n + copy));
}

void Logger::forwardLine(const char* line, std::size_t length) {
  if (forwardCap_ > 0) {
    const auto cap = static_cast<unsigned long long>(forwardCap_);
    while (forward_->getSize() != 0 && forward_->getBytes() + length > cap) {
      char first;
      forward_->read(&first, 1);  // takes the whole record
      ++forwardDropped_;
    }
    if (length > cap) {
      ++forwardDropped_;
      return;
    }
  }
  forward_->append(line, static_cast<std::uint16_t>(length));
}

bool Logger::putLine(char*& area, std::size_t& room, long long& moved, const void* line,
                     std::size_t length) {
  if (room < length + 2) return false;
  std::memcpy(area, line, length);
  area[length] = '\r';
  area[length + 1] = '\n';
  area += length + 2;
  room -= length + 2;
  moved += static_cast<long long>(length) + 2;
  return true;
}

long long Logger::readForwardedLines(char* area, std::size_t room) {
  Guard guard(*this);
  if (!guard.held() || forward_ == nullptr || room < 3) return 0;
  long long moved = 0;
  if (forwardDropped_ != 0) {
    char marker[160];
    std::size_t n = formatPrefix(marker, sizeof marker);
    const int text = std::snprintf(marker + n, sizeof marker - n,
                                   "%s%llu log lines were dropped from the full forward buffer",
                                   kFreeTextHead, forwardDropped_);
    if (text > 0) n += std::min(static_cast<std::size_t>(text), sizeof marker - n - 1);
    putLine(area, room, moved, marker, std::min(n, room - 2));  // cut to a small area
    forwardDropped_ = 0;
  }
  if (!forwardRest_.empty()) {
    if (!putLine(area, room, moved, forwardRest_.data(), forwardRest_.size())) {
      if (moved != 0) return moved;
      // Still longer than the room: another part.
      putLine(area, room, moved, forwardRest_.data(), room - 2);
      forwardRest_.erase(0, static_cast<std::size_t>(moved) - 2);
      return moved;
    }
    forwardRest_.clear();
  }
  for (;;) {
    const RecordBuffer::Record next = forward_->peek();
    if (next.length == 0) break;
    if (!putLine(area, room, moved, next.data, next.length)) {
      if (moved != 0 || room < 3) break;
      // Longer than the whole area: it must not hold the lines behind it.
      const std::size_t part = room - 2;
      forwardRest_.assign(reinterpret_cast<const char*>(next.data) + part, next.length - part);
      putLine(area, room, moved, next.data, part);
    }
    char first;
    forward_->read(&first, 1);  // takes the record copied above
  }
  return moved;
}

long long Logger::forwardedBytes() {
  Guard guard(*this);
  if (!guard.held() || forward_ == nullptr) return 0;
  long long bytes = static_cast<long long>(forward_->getBytes() + 2 * forward_->getSize());
  if (!forwardRest_.empty()) bytes += static_cast<long long>(forwardRest_.size()) + 2;
  if (forwardDropped_ != 0) bytes += 80;  // about the marker line
  return bytes;
}

RecordBuffer* Logger::takeForwardBuffer() {
  Guard guard(*this);
  RecordBuffer* buffer = forward_;
  forward_ = nullptr;
  forwardDropped_ = 0;
  forwardRest_.clear();
  return buffer;
}

void Logger::setTraceLog(TraceLog* trace) {
  Guard guard(*this);
  traceCopy_ = trace;
}

void Logger::setMessageFile(MessageFile* messageFile) {
  Guard guard(*this);
  messageFile_ = messageFile;
}

void Logger::setForwardBuffer(RecordBuffer* buffer) {
  Guard guard(*this);
  forward_ = buffer;
  forwardDropped_ = 0;
  forwardRest_.clear();
}

void Logger::setSwitchObserver(LogSwitchObserver* observer) {
  Guard guard(*this);
  observer_ = observer;
}

void Logger::setJournal(Journal* journal) {
  Guard guard(*this);
  journal_ = journal;
}

void Logger::setForwardCap(long long bytes) {
  Guard guard(*this);
  forwardCap_ = bytes;
}

void Logger::setSwitchSize(long long bytes) {
  Guard guard(*this);
  switchSize_ = bytes;
}

void Logger::setSwitchDays(long long days) {
  Guard guard(*this);
  switchDays_ = days;
}

long long Logger::getLastSwitchTime() {
  Guard guard(*this);
  return lastSwitchTime_;
}

Logger* setAgentLog(Logger* log) { return g_agentLog.exchange(log); }

Logger& agentLog() {
  static Logger* const closed = new Logger;  // never destroyed: logging during exit finds it
  Logger* log = g_agentLog.load(std::memory_order_acquire);
  return log != nullptr ? *log : *closed;
}

}  // namespace jx7
