// jx7::Logger, the agent's log and the agent's trace: a TraceLog whose lines
// carry message numbers ("- U02000059 text") or free texts ("-           text").
// A log copies every line into the agent's trace, and while the server has
// asked for the agent's log also into a forward buffer, and tells its switch
// observer when the log should move to a new file by size or by age. The
// agent context installs its log as the agent's log (setAgentLog); without
// one, agentLog() is a closed logger that writes nothing.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/base/trace_log.h"

class RecordBuffer;

namespace jx7 {

class Journal;
class MessageFile;
class PeerLogBudget;
struct PeerSender;
enum class Priority;

// Told (on the logging thread, with the log's lock held) that the log should
// switch; the kernel module carries the switch out.
class LogSwitchObserver {
 public:
  virtual ~LogSwitchObserver() = default;
  virtual void onLogSwitch() = 0;
};

// The numbered line that reports lines a failed write lost.
inline constexpr std::uint32_t kLostLinesMessage = 2001283;
// The journal's lines of a log that cannot be written, and of its end.
inline constexpr std::uint32_t kLogNotWrittenMessage = 2001294;
inline constexpr std::uint32_t kLogWrittenAgainMessage = 2001295;

class Logger : public TraceLog {
 public:
  static constexpr long long kDayMillis = 86400000LL;
  // Bytes the forward buffer may hold before its oldest lines are dropped.
  static constexpr long long kDefaultForwardCap = 1LL << 20;

  explicit Logger(const sys::Clock& clock = sys::systemClock());

  // A numbered line: the text of `number` from the message file with its
  // "|"-separated inserts (may be null; length -1: up to the NUL), or the
  // number and the bare inserts. The line's length, 0 when the log is not open.
  int log(std::uint32_t number, const char* inserts = nullptr, long long insertsLength = -1);
  // A free-text line; 0 when the log is not open.
  __attribute__((format(printf, 2, 3))) int trace(const char* format, ...) override;
  // A free-text line that is a warning or an error: also offered to the
  // journal (setJournal) with that priority.
  __attribute__((format(printf, 3, 4))) int trace(Priority priority, const char* format, ...);

  // Finishes the line composed in the line buffer (CR LF at `length`, cut to
  // the line size less 3) and writes it: the file or memory trace, the copy
  // into the trace, the size switch, the forward buffer and the switch test.
  // The caller holds the lock.
  using TraceLog::writeLine;
  int writeLine(std::size_t length);
  // The line into the trace copy, behind the thread id when only the trace shows it.
  int copyToTrace(const char* line, int length);

  // Moves forwarded lines, each followed by CR LF, into the area while they
  // fit; the bytes moved. A line that does not fit an empty area is split:
  // its first part fills the area, the rest comes first on the next call.
  // When lines were dropped for the cap, a marker line saying how many comes
  // first.
  long long readForwardedLines(char* area, std::size_t room);
  // Bytes that wait to be forwarded as readForwardedLines moves them (each
  // line with its CR LF, a split line's rest and a pending marker included);
  // 0 without a forward buffer.
  long long forwardedBytes();
  // Ends the copying into the forward buffer and hands it over.
  RecordBuffer* takeForwardBuffer();

  // None of these objects is owned. All are set under the log's lock.
  void setTraceLog(TraceLog* trace);
  void setMessageFile(MessageFile* messageFile);
  void setForwardBuffer(RecordBuffer* buffer);
  void setSwitchObserver(LogSwitchObserver* observer);
  // Where warnings and errors go besides the log: numbered lines whose
  // message has the type letter 'W' or 'E', and free texts given a priority
  // (the message part of the line, "U0<number> text").
  void setJournal(Journal* journal);
  // The budget that lines written within a peer's cause (PeerCause) pass,
  // by the lines and bytes each writes: a line it counts instead is not
  // written (log, trace and dump give 0). Null: every line is written. Not
  // owned; set before the threads that log.
  void setPeerBudget(PeerLogBudget* budget);
  // A hex dump under a title. Within a peer's cause, with a budget set, it
  // shows the first PeerLogBudget::kDumpBytes bytes (a line under the
  // header says how many of the length), all of it or nothing by the budget.
  int dump(const char* title, const void* data, unsigned length) override;
  // The forward buffer's byte cap (line bytes, CR LF not counted); 0 or less: none.
  void setForwardCap(long long bytes);
  // Switch rules, tested only while a forward buffer is set; 0 or less: none.
  void setSwitchSize(long long bytes);
  void setSwitchDays(long long days);
  // Milliseconds since 1601 of the last switch (the construction at first).
  long long getLastSwitchTime();

 private:
  long long nowMillis1601() const;
  std::size_t formatLostLines(char* out, std::size_t room, unsigned long long count) override;
  // The journal hears of a log it cannot write once per cause (errno) until
  // the log is written again, and then of that.
  void onWriteFailed(int err) override;
  void onWrittenAgain(unsigned long long count) override;
  // The text of a numbered message with its inserts, offered to the
  // journal: whether it was written.
  bool offerMessage(Priority priority, std::uint32_t number, const std::string& inserts);
  // A free-text line, offered to the journal with `priority` when given.
  int traceLine(const Priority* priority, const char* format, va_list ap);
  // Into the forward buffer, dropping its oldest lines while the cap is passed.
  void forwardLine(const char* line, std::size_t length);
  // Copies `length` bytes and CR LF when they fit the room; false otherwise.
  static bool putLine(char*& area, std::size_t& room, long long& moved, const void* line,
                      std::size_t length);

  // The budget of a line of `cause` (null: none, the line is written as
  // it comes), once an interval that has ended is said.
  PeerLogBudget* budgetOf(const PeerSender& cause) const;
  // What a composed line of `length` bytes writes (writeLine).
  std::size_t lineBytes(std::size_t length) const;

  std::atomic<PeerLogBudget*> budget_{nullptr};
  MessageFile* messageFile_ = nullptr;
  RecordBuffer* forward_ = nullptr;
  TraceLog* traceCopy_ = nullptr;
  LogSwitchObserver* observer_ = nullptr;
  Journal* journal_ = nullptr;
  long long forwardCap_ = kDefaultForwardCap;
  unsigned long long forwardDropped_ = 0;  // lines dropped since the last marker
  std::string forwardRest_;                // the rest of a split line
  long long switchSize_ = 0;
  long long switchDays_ = 0;
  long long lastSwitchTime_ = 0;
  // The causes of failed writes the journal was told of since the log was
  // last written.
  int toldWriteErrors_[8] = {};
  std::size_t toldWriteErrorCount_ = 0;
};

// The agent's log (not owned; nullptr: the closed default), installed by the
// agent context at start; the previous one is returned.
Logger* setAgentLog(Logger* log);
Logger& agentLog();

}  // namespace jx7
