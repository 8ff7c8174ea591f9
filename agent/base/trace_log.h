// TraceLog, a text file of prefixed lines (thread id, local time stamp) with
// hex dumps, an optional memory trace that holds the lines in a ring of 2 MB
// blocks until it is written out, a trigger text that closes the log when a
// written line matches it, and a numbered file set ("trace##.log") that moves
// on to a new generation when the file passes its size limit.
//
// A write that fails (a full disk) loses its line; the lines lost are
// counted, and the first write that works again is preceded by one line
// saying how many. reopenFile opens the file again under its name, for a
// log rotation that has moved it away (SIGHUP).
//
// Every open of the file (open, a switch to the next generation, reopenFile)
// goes through platform::openLogFile: no link at the name is followed, no
// FIFO waited on, nothing that is not a regular file of the agent's own user
// written or emptied, and a file another program writes (two agents given
// one log) is refused; open() also refuses a set whose current file another
// program writes, before any generation moves.
//
// Every public operation takes the log's recursive lock; write, writeLine,
// writeRaw, writeHexRows and writeOutMemoryTrace expect the caller to hold it
// (criticalSection()). While a crash is being written the lock is only
// waited for a while, and an operation that does not get it writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/clock.h"
#include "agent/base/critical_section.h"
#include "agent/base/descriptor.h"
#include "agent/base/path.h"
#include "agent/base/trace.h"
#include "agent/base/tstring.h"

namespace platform {
enum class LogFileOpen;
}

namespace jx7 {
class Logger;
}

// The dump rows of TraceLog::writeHexRows written straight to a descriptor
// (a crash file): no lock, no heap, no stdio.
void writeHexRowsTo(int fd, const void* data, std::size_t length) noexcept;

class TraceLog : public ITrace {
 public:
  // Options.
  static constexpr int kNumberedSet = 2;  // every caller gives it
  static constexpr int kMemoryTrace = 8;
  // Bytes of a composed line, CR LF included.
  static constexpr std::size_t kLineSize = 1024;
  // Room for a dump's header lines.
  static constexpr std::size_t kDumpHeaderSize = 256;
  // Generations a numbered set can tell apart with its two digits.
  static constexpr int kMaxGenerations = 100;
  // The default limit of a memory trace.
  static constexpr long long kDefaultMemoryLimit = 512LL * 1024 * 1024;
  // Trigger modes.
  static constexpr int kTriggerMatch = 'S';
  static constexpr int kTriggerStoreOnly = 'R';

  // Told when a trigger match closes the log (with the log's lock held).
  class TraceListener {
   public:
    virtual ~TraceListener() = default;
    virtual void onTraceClosed() = 0;
  };

  class MemoryRing;

  // A closed log; its stamps come from `clock`, which must outlive it.
  explicit TraceLog(const sys::Clock& clock = sys::systemClock());
  // Closes the log when its owner has not.
  ~TraceLog() override;
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  // Opens the file (with kNumberedSet the next generation of the set named by
  // the pattern `name`). A failure is reported to the event log ("Unable to
  // open Log file ...") and gives false; so is a set whose current file
  // (generation 00, or the one file) another program writes.
  bool open(const tstring& name, int options, long long size, int generations, bool showThreadId,
            const tstring& trigger);
  // The line open() reported for its last failure (empty after a success);
  // with `setting`, the same line naming it after the file ("Unable to open
  // Log file '<file>' (<setting>), reason: '<why>'.").
  tstring openFailure(const tstring& setting = tstring());
  // open() with the pattern of the last open, options 2, no limit, 1 generation.
  bool reopen();
  // Opens the file being written again under its name (created when it was
  // moved away, appended to when it is still there) and writes on there; a
  // memory trace stays. A link at the name, a file that is not regular or
  // one another user owns is refused. False (the old file written on) when
  // it cannot be opened or is refused (`refusal`, when given, says why), or
  // when the log is closed.
  bool reopenFile(tstring* refusal = nullptr);
  // The path of the file being written (empty while closed or in memory only).
  tstring filePath();
  // Lines lost to failed writes and not yet reported in the file.
  unsigned long long lostLines();
  // Writes out and deletes the memory trace, closes the file.
  void close();
  bool isOpen() override;

  // A free-text line: the bytes taken, 0 without line buffers, -1 when the
  // line matched the trigger (the log is closed then).
  __attribute__((format(printf, 2, 3))) int trace(const char* format, ...) override;
  // A hex dump under a "DUMP: " header line; the header's length plus the
  // rows' bytes (the header's alone into a memory trace).
  int dump(const char* title, const void* data, unsigned length) override;
  // The dump in the numbered log's form ("- U00009909 TRACE: "); 0 when the
  // file is not open; no size switch.
  int traceData(const char* title, const void* data, unsigned length);

  // One finished line into the memory trace or the file, then the trigger
  // match: the length (memory trace) or bytes written, or -1 on a match.
  int write(const char* line, unsigned length);
  // write() under the lock, with the trigger handling and the size switch.
  int writeLocked(const char* line, int length);
  // The prefix, the text and CR LF straight to the file.
  void writeLine(const char* text);
  // The bytes to the file; the bytes written, 0 on failure.
  int writeRaw(const void* data, std::size_t length);
  // Rows of 16 bytes in hex and as characters; the bytes written.
  int writeHexRows(const void* data, std::size_t length);

  // Mode 'R' (stored, never matched) with storeOnly, else 'S'; none when empty.
  void setTriggerString(const tstring& text, bool storeOnly);
  void setTraceListener(TraceListener* listener);
  // New options and size (a memory trace started, replaced or ended) and a
  // trigger, then switchFile(). A memory trace is written out first; a
  // replacement reuses its ring when the size needs as many blocks, else
  // frees it before the new one is made (never two rings at once).
  bool setOptions(int options, long long size, const tstring& trigger);
  // Closes the file and opens the next generation.
  bool switchFile();
  // Flushes the file's buffers; failures are ignored.
  void flush();

  // The memory trace into this log's file, emptied; deleted unless option 8 is on.
  void writeOutMemoryTrace();
  // The memory trace into another open log, kept; false for a closed target.
  bool dumpMemoryTrace(TraceLog* target);
  // The memory trace into a new log on `fileName`, kept; whether that opened.
  bool flushMemoryTrace(const tstring& fileName);
  bool hasMemoryTrace();

  // Moves the numbered set one generation up and returns the name part of
  // generation 00 (the name part unchanged without "##"). The caller holds
  // the lock. sys::IOException when a move fails.
  tstring nextGenerationName(const tstring& namePart);
  // "<directory of the pattern>/T<milliseconds since 1601>.log".
  tstring timestampedFileName();

  // A memory trace larger than the limit is cut to it (default 512 MB).
  void setMemoryTraceLimit(long long bytes);

  sys::CriticalSection& criticalSection() noexcept { return lock_; }
  int getOptions();
  long long getSize();
  long long getBytesWritten();
  int getTriggerMode();
  tstring getTriggerString();
  const tstring& getNamePattern() const noexcept { return namePattern_; }

 protected:
  friend class jx7::Logger;  // composes its copies in the trace's line buffer

  // Takes the lock (for a while only during a crash).
  class Guard {
   public:
    explicit Guard(TraceLog& log) noexcept;
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool held() const noexcept { return held_; }

   private:
    sys::CriticalSection& lock_;
    bool held_;
  };

  // A line end inside a text would start a line of its own: it becomes a blank.
  static void blankLineEnds(char* text, std::size_t length) noexcept;
  // Writes the prefix into `out` when `room` allows it; its length.
  std::size_t formatPrefix(char* out, std::size_t room);
  // After a match: the closing line, the listener; `closeNow` closes the log
  // at once, otherwise the memory trace is written out first.
  void handleTriggerMatch(bool closeNow);
  // After a line: on a trigger match (-1) its handling, else the size switch.
  int afterWrite(int result, bool closeNow);
  // With option 2, no memory trace and a size: a new file when passed.
  bool sizeExceeded() const noexcept;
  int composeLine(const char* text, std::size_t textLength, char* out);
  // The line that reports `count` lost lines, composed into `out` (the
  // prefix, the text, no line end): its length.
  virtual std::size_t formatLostLines(char* out, std::size_t room, unsigned long long count);
  // A write of the file failed with `err` (errno, 0 when unknown), or the
  // file took lines again after `count` were lost (their line is written).
  // The caller holds the lock; neither is called while a crash is written.
  virtual void onWriteFailed(int err);
  virtual void onWrittenAgain(unsigned long long count);

  const sys::Clock& clock_;
  std::size_t lineSize_ = 0;
  char* lineBuffer_ = nullptr;
  char* formatBuffer_ = nullptr;
  MemoryRing* memory_ = nullptr;
  TraceListener* listener_ = nullptr;
  bool showThreadId_ = true;
  int options_ = 0;
  long long bytesWritten_ = 0;
  long long size_ = 0;
  int generations_ = 1;
  int triggerMode_ = 0;
  tstring namePattern_;
  tstring fileName_;
  tstring trigger_;
  sys::CriticalSection lock_;
  sys::Path directory_;
  sys::descriptor file_;
  tstring lastMovedPath_;
  tstring openFailedPath_;  // the file of the last failed open (empty after a success)
  tstring openFailureReason_;
  tstring openedPath_;
  unsigned long long lostLines_ = 0;
  bool partialLine_ = false;  // a write stopped inside a line
  long long memoryLimit_ = kDefaultMemoryLimit;

 private:
  int dumpWith(const char* text, const char* title, const void* data, unsigned length);
  // The header of a dump of `length` bytes at `data` into `area` (room for
  // kDumpHeaderSize bytes); when the rows show only the first `shown`
  // bytes, a second line says so. Its length.
  std::size_t formatDumpHeader(char* area, const char* text, const char* title, const void* data,
                               unsigned length, unsigned shown);
  // The header (its length `h`), then the rows of the first `shown` bytes:
  // the bytes written, or the header's length alone into a memory trace.
  int writeDump(const char* header, std::size_t h, const void* data, unsigned shown);
  // What the rows of `length` bytes write.
  struct RowsSize {
    int lines = 0;
    std::size_t bytes = 0;
  };
  static RowsSize hexRowsSize(const void* data, std::size_t length) noexcept;
  bool matchesTrigger(const char* line, std::size_t length) const noexcept;
  void createMemoryTrace(long long size);
  void deleteMemoryTrace() noexcept;
  void releaseLineBuffers() noexcept;
  tstring openFailureLine(const tstring& setting) const;
  // The file of the set, new or emptied (openLogDescriptor, kFresh).
  void openFile(const tstring& path);
  // The file through platform::openLogFile; IOException with the refusal's
  // words or the system's error. `size`: the file's size (kAppend), else 0.
  static sys::descriptor openLogDescriptor(const tstring& path, platform::LogFileOpen how,
                                           int replacing, long long* size);
  // Writes the line about lost lines before the next one; false when that
  // fails too (the count stays, errno says why).
  bool reportLostLines();
};

// The memory trace of a TraceLog: blocks of 2 MB, all allocated at creation,
// that take records in the order of their writing. When the last block is
// full the oldest one is emptied and takes the next records.
class TraceLog::MemoryRing {
 public:
  static constexpr std::uint32_t kBlockSize = 2097152;
  static constexpr std::uint32_t kRecordHead = 12;

  // Blocks for `size` bytes: 3 below 4 MB, else size / 2 MB + 1.
  explicit MemoryRing(long long size);
  ~MemoryRing();
  MemoryRing(const MemoryRing&) = delete;
  MemoryRing& operator=(const MemoryRing&) = delete;

  static std::size_t blocksFor(long long size) noexcept;
  std::size_t blockCount() const noexcept { return count_; }
  // Empties every block: the ring takes records as a new one would.
  void clear() noexcept;

  // Room for a record of `payload` bytes and type '1' (line) or '2' (dump):
  // the payload's place, or null when the record is larger than a block.
  unsigned char* allocate(std::uint32_t payload, char type) noexcept;
  // Every record, oldest first, into the target (whose lock the caller
  // holds); with `empty` each block is emptied after it was written.
  void writeTo(TraceLog& target, bool empty);

 private:
  struct Block {
    unsigned char* data = nullptr;
    std::uint32_t used = 0;
  };
  Block& at(std::size_t position) noexcept { return blocks_[(first_ + position) % count_]; }

  Block* blocks_ = nullptr;
  std::size_t count_ = 0;
  std::size_t first_ = 0;    // the block with the oldest records
  std::size_t current_ = 0;  // position of the block that takes records, from first_
};
