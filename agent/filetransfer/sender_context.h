// ft::SenderContext, the file side of a sending transfer session: it walks
// the records of the session's status store, opens each file or directory in
// turn (as the transfer's user, only around each file operation), reads it
// in binary or text mode and turns the whole transfer into the one input
// stream that the compressor pulls through compressRead. Each call yields
// one unit: bytes and a control word telling the receiver what they are
// (data, a file's open, a directory, a file's close, a restart point, the
// end of the stream). It also resumes files from their stored restart
// points and records per-file results in the store.
//
// Everything runs on the session thread (the compressor calls compressRead
// from inside csRead); nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "agent/base/descriptor.h"
#include "agent/base/path_walk.h"
#include "agent/filetransfer/session_context.h"
#include "agent/filetransfer/status_store.h"
#include "agent/protocol/compress/compress.h"

class LineNumberReader;

namespace ft {

class TransferSession;

// Control words of the data stream (low byte: the command).
inline constexpr std::int32_t CTRLFLG_CMD_DATA = 0;
inline constexpr std::int32_t CTRLFLG_CMD_FILE_OPEN = 1;
inline constexpr std::int32_t CTRLFLG_CMD_FILE_CLOSE = 2;
inline constexpr std::int32_t CTRLFLG_CMD_SYNC = 3;
inline constexpr std::int32_t CTRFLAG_CMD_RESTART_INFO = 5;
inline constexpr std::int32_t CTRLFLG_CMD_MKDIR = 6;
// On a data unit: it ends a text record.
inline constexpr std::int32_t CTRLFLG_END_OF_RECORD = 0x100;

// Results of SenderContext::switchContext besides a block length (> 0).
inline constexpr std::int32_t CONTEXT_SWITCHED = -1;
inline constexpr std::int32_t CONTEXT_CLOSED = 0;

// What a sending session's file context asks of the compressor.
inline constexpr std::int32_t kCompressStored = 0;
inline constexpr std::int32_t kCompressLzp = 256;

// A source file (a record's name) as the session reaches it: below the
// source directory of a wildcard transfer (`base` caches it) never through a
// link while the session acts as the agent, a single source as the request
// names it; a link at the name itself is followed only with `followLeaf`
// and under the rule of its place. Call it as the user (ActAsUser).
sys::WalkedEntry reachSource(const TransferSession& session, std::string_view name,
                             sys::WalkedDirectory& base, bool followLeaf);

class SenderContext : public SessionContext {
 public:
  enum State : std::int32_t {
    kOpen = 0,           // before the first record
    kClose = 1,          // the current element is finished and must be closed
    kActive = 2,         // an element is open; the next switch moves on
    kActiveRestart = 3,  // the restart pass: the store scanned again
    kClosed = 4,         // no more input
  };
  // flags
  static constexpr std::int32_t kRestartPassBegun = 0x1;
  static constexpr std::int32_t kNoMoreRecords = 0x2;

  // Reads "RECLEN=" and "TRIM=" from the session's attribute text; the
  // store must be loaded before the first compressRead.
  explicit SenderContext(TransferSession& session);
  // Closes the current file (a failure is logged, 2000142).
  ~SenderContext() override;

  // The compressor's read callback (cs4Open's Cs3ReadFn; `user` is the
  // context): one unit per call, its byte count (>= 0) or -1 at the end of
  // the input; `control` gets the unit's control word.
  static std::int32_t compressRead(void* user, std::uint8_t* buffer, std::int32_t size,
                                   std::int32_t record, std::int32_t* consumed,
                                   std::int32_t* control, CompressError* error);
  // The flags of cs4Open for this session: 9 for text, 8 for binary.
  std::int32_t streamFlags() const;
  // The open code: kCompressLzp when the request's compress is '1'.
  std::int32_t streamOpenCode() const;

  // Moves to the next element and writes its control block into `block`:
  // CONTEXT_SWITCHED, CONTEXT_CLOSED or the block's length.
  std::int32_t switchContext(std::span<char> block);
  // Opens the current record's file (true), or announces its directory
  // (false). sys::IOException when the file cannot be opened.
  bool openFile(std::span<char> block);
  // Closes the current record's file and marks the record closed.
  void closeFile();
  // A single source as the sender walked it when it took the request (the
  // store's size came from it): every open of it reopens that very file.
  void holdSource(sys::WalkedEntry checked);
  // A wildcard's source directory as the sender walked it (the store lists
  // its files): every file is reached below it.
  void holdBase(sys::WalkedDirectory checked) { base_ = std::move(checked); }
  // The current element is done: the next call switches; the state becomes
  // Close unless it is Active-Restart.
  void setElementCompleted();

  // The sender's restart pass over the records that are not complete, on a
  // new stream; only once (restartPassBegun).
  void beginRestartPass(std::int32_t count);
  bool restartPassBegun() const noexcept { return (flags & kRestartPassBegun) != 0; }
  // abort_on_error: no more input (state Close, remaining count 0); a file
  // still being read gets no close unit, and the stream ends with its sync.
  void closeContext();
  // The record being sent (null before the first switch).
  StatusRecord currentRecord() const noexcept { return current_; }
  // A record whose file failed on this side (open or read) in this run:
  // it stays 'E' whatever the partner confirms and is never erased.
  static bool failedOnSender(StatusRecord record) noexcept;
  // 63006 once an open or read failure ended the input (abort_on_error):
  // the number FTXEND carries; 0 otherwise.
  std::int32_t abortNumber() const noexcept { return abortNumber_; }

  State state = kOpen;
  std::int32_t remainingCount = 0;
  std::int32_t flags = 0;
  std::int32_t recordLength = 0;  // RECLEN=, 0: lines
  bool trim = false;              // TRIM=Y (kept, not used when sending)

 private:
  struct TextRecord;

  std::int32_t read(std::uint8_t* buffer, std::int32_t size, std::int32_t* control);
  // The last unit of the input, the sync: state Closed, 0 bytes.
  std::int32_t endOfStream(std::int32_t* control);
  std::int32_t readData(std::uint8_t* buffer, std::int32_t size, std::int32_t* control);
  std::int32_t openCurrent(std::span<char> block);
  std::int32_t failOpen(std::span<char> block, const char* what);
  bool resume(std::span<char> block);
  bool skipLines(const RestartPoint& point, bool compare);
  void rewind();
  void countRecord();
  void closeChannel() noexcept;
  bool isText() const;
  bool aborting() const;
  void abortInput(std::int32_t number, const char* inserts);
  StatusRecord nextRecord(std::int32_t from, bool openOnly);

  TransferSession& owner_;
  StatusRecord current_;
  std::int32_t currentIndex_ = -1;
  std::unique_ptr<LineNumberReader> reader_;
  std::unique_ptr<TextRecord> text_;
  std::int64_t recordLeft_ = 0;  // bytes of a fixed-length record still to read
  bool recordOpen_ = false;
  bool announced_ = false;  // the current file's open unit went out
  std::int32_t linesSkipped_ = 0;
  // The file was under way in an earlier run ('A', or 'R' to go again).
  bool begun_ = false;
  std::int32_t abortNumber_ = 0;
  sys::WalkedDirectory base_;  // the source directory, once reached
  sys::WalkedEntry reached_;   // the current file of a wildcard transfer, as reached
  sys::WalkedEntry held_;      // the single source, as the sender walked it
  bool holdsSource_ = false;
  const sys::WalkedEntry* source_ = nullptr;  // the current file: one of the two
};

}  // namespace ft
