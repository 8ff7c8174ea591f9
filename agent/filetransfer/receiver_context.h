// ft::ReceiverContext, the file side of a receiving transfer session: it
// carries out the commands the sender placed in the data stream (open a
// file, write data, close it, a restart point, a directory, the end of a
// stream), as the transfer's user and only around each file operation. It
// decides each target path (the wildcard rule, confined below the
// destination), creates missing directories, checks the free space, writes
// new files and replacements under a temporary name beside the target and
// moves them into place at a successful close, honours override ("N", "Y",
// "A") and restart, writes line ends in text mode, applies DOS attributes,
// and records every outcome as a confirmation (ft::DataConfirmation) that
// the receiver thread sends back in FTXQUIT.
//
// Temporary files: "<target's directory>/<transfer id in base 26>_<OID>.tmp"
// behind the agent's own prefix (the id of the transfer continued when
// restart is "1"); they stay after a failed or interrupted file so that a
// restart finds them again. Every file made here is the writer's alone
// (O_EXCL, mode 0600, its owner) until it is done; then it gets its final
// mode (a replacement the replaced file's mode and owner, a new file 0666
// less the umask). A restart continues a temporary file only when the
// agent's record proves it the writer's (its owner, one link, mode 0600,
// and its bytes, read back, the ones written up to the restart point at
// least; the record is saved at every restart point, orderly stop and
// before the move); anything else at its name is no partial file (11498,
// and named for an administrator when it looks like the writer's), and a
// name that may not be freed makes the new file take another id.
//
// Everything runs on the receiver thread (compressWrite is called from
// inside dcsWrite); nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/session_context.h"
#include "agent/filetransfer/written_bytes.h"
#include "agent/protocol/compress/compress.h"

namespace ft {

class TransferSession;

// One confirmation: the fixed part of an FTXQUIT record, its file name and
// inserts, and two restart-point slots (slot 1: the point the sender
// delivered, slot 2: the receiver's own at that moment; 24 bytes or none).
struct DataConfirmation {
  static constexpr std::size_t kFixedSize = 48;
  static constexpr std::size_t kSlotSize = 32;

  std::int32_t fileId = 0;
  char status = 0;  // 'A', 'C', 'E', 'R'
  std::int64_t filesize = 0;
  std::int32_t mslId = 0;
  std::string fileName;
  std::string inserts;
  std::uint8_t slot1Length = 0;
  std::array<std::uint8_t, kSlotSize> slot1{};
  std::uint8_t slot2Length = 0;
  std::array<std::uint8_t, kSlotSize> slot2{};

  // msl_id, the inserts and status 'E'.
  void setError(std::int32_t number, std::string_view text);
  // Bytes of the wire form: 48, the name, the inserts, the restart info
  // (two length bytes and both slots) when slot 1 is filled.
  std::size_t wireLength() const noexcept;
  // The wire form at `out` (wireLength() bytes); each present part's dist
  // field is `recordStart` + its offset in the record (the record's place
  // in the message body). Integers little-endian, as built in host layout.
  void toWire(std::uint8_t* out, std::int32_t recordStart) const;
};

// The confirmations of one context: the pending one (still open for
// merging with later confirmations of the same file) and the finished ones
// in the order they were made. A finished record is at most kMaxRecord
// bytes: a longer name or insert text is cut to fit (never dropped).
class ConfirmationsContent {
 public:
  static constexpr std::size_t kMaxRecord = 8190;

  // Merges `c` into the pending confirmation when it has the same file id,
  // else finishes the pending one and makes a copy of `c` pending.
  void add(const DataConfirmation& c);
  // Finishes the pending confirmation, if any.
  void sync();
  bool hasPending() const noexcept { return hasPending_; }
  const DataConfirmation& pending() const noexcept { return pending_; }

  // Finished records: how many, the bytes of the first's wire form (0 when
  // none), and the first taken out in wire form at `out` with its dist
  // fields counted from `recordStart`. take returns the record (its msl_id
  // decides whether the session's success is cleared).
  std::size_t count() const noexcept { return finished_.size(); }
  std::size_t storedBytes() const noexcept { return storedBytes_; }
  std::size_t frontLength() const noexcept;
  DataConfirmation take(std::uint8_t* out, std::int32_t recordStart);
  // Drops everything (the destructor's, a session's end).
  void clear() noexcept;

 private:
  void finish(DataConfirmation c);

  std::deque<DataConfirmation> finished_;
  std::size_t storedBytes_ = 0;
  DataConfirmation pending_;
  bool hasPending_ = false;
};

class ReceiverContext : public SessionContext {
 public:
  // The state the receiver thread keeps here.
  static constexpr std::int32_t kStreamOpen = 2;
  static constexpr std::int32_t kSynchronised = 4;
  // What a failed write sets (the file's close then confirms 'E').
  static constexpr std::int32_t kWriteFailed = 63024;
  // fileSize of an open command without "SIZ".
  static constexpr std::int64_t kUnknownSize = 1048576;

  // In text mode sizes the text buffer (ft_text_buffer) and chooses the line
  // end (code kind, then "nl=" of the session's attribute text); takes the
  // free-space switch from the agent; state kStreamOpen.
  explicit ReceiverContext(TransferSession& session);
  // Discards the confirmations; a file still open is closed as interrupted
  // (the receiver thread normally did that already).
  ~ReceiverContext() override;

  // The decompressor's write callback (dcs4Open's Dcs3WriteFn; `user` is
  // the context): carries out one decoded unit by its control word's low
  // byte (data, open, close, sync, restart point, directory) and records
  // the confirmations. Nothing is reported through `error`: failures are
  // confirmations.
  static void compressWrite(void* user, const std::uint8_t* data, std::int32_t length,
                            std::int32_t record, std::int32_t control, CompressError* error);
  // The flags of dcs4Open for this session: 9 for text, 8 for binary.
  std::int32_t streamFlags() const;

  // An open command: true when a file is open for writing afterwards. A
  // file still open is first closed as interrupted.
  bool openFile(std::span<const char> block);
  // A directory command: true when the directory exists afterwards.
  bool createDirectory(std::span<const char> block);
  // Writes or buffers (text mode) and counts the bytes (position, digest);
  // sys::IOException when a write fails.
  void writeFile(const void* bytes, std::size_t length);
  // Text mode: writes the buffered bytes out (sys::IOException).
  void flushFile();
  // Closes the open file (true without one). Not interrupted: the temporary
  // file is moved into place, the attributes applied, 'C' confirmed (or 'E'
  // after a failed write). Interrupted (a new open, a sync, FTXEND, a lost
  // connection): the data stays where it was written, no attributes, 'A'.
  bool closeFile(bool interrupted);
  // A restart-point command: confirms the sender's point with this side's.
  void deliverRestartPoint(std::span<const char> block);
  // A sync command: the open file closed as interrupted, the sync flag set,
  // state kSynchronised.
  void synchronise();

  // The absolute target path of a name the sender sent (JXException 63009
  // when the wildcard rule refuses it).
  sys::Path completePath(const std::string& name) const;
  // "<target's directory>/<prefix><id in base 26>_<oid>.tmp", the prefix the
  // agent's own (jx7::agentFilePrefix(): none for the default agent).
  tstring getTempName(std::int32_t oid) const;
  bool isFileOpen() const noexcept { return file.handle >= 0; }

  std::int32_t currentOid = 0;
  std::int32_t errorNumber = 0;  // of the current file
  std::int32_t state = kStreamOpen;
  bool syncFlag = false;
  bool freeSpaceCheck = true;
  std::int64_t freeSpaceEstimate = 0;
  std::vector<std::uint8_t> lineEnd;  // written after each text record
  sys::Path tempPath;                 // empty: written in place
  sys::Path targetPath;
  tstring dosAttributes;
  ConfirmationsContent confirmations;

 private:
  void dispatch(const std::uint8_t* data, std::size_t length, std::int32_t control);
  void fail(DataConfirmation& c, std::int32_t number, const std::string& inserts, bool log);
  bool openTarget(DataConfirmation& c, bool restart, const RestartPoint* point);
  void writeOut(const void* bytes, std::size_t length);
  void closeDescriptor() noexcept;
  std::int32_t transferId() const;
  tstring tempNameFor(std::int32_t id, std::int32_t oid) const;
  // "<target's directory>/<name>".
  tstring besideTarget(const std::string& name) const;
  void dropEarlierPartial();
  bool textMode() const;
  // The directory `directory` below the destination's base, made when
  // missing (`created` tells): the base as named, what lies below it never
  // through a link while the session acts as the agent. Runs as the user.
  sys::WalkedDirectory openBelowBase(const sys::Path& directory, bool* created);
  // With replacing_: the target as checked may be replaced (IOException
  // when the rule of several links refuses it).
  void checkReplaced() const;
  // The session is being stopped (a proof that reads a file back ends).
  bool stopping() const;
  // The partial file of a restart at `point`, when the agent's record
  // proves it the earlier run's (`proof` then says what it holds); else
  // the entry is reset: the writer's own that ends before the point is
  // removed, anything else stays (11498, named when it looks made).
  void provePartial(sys::WalkedEntry& temp, const sys::Path& shown, std::int64_t point,
                    MadeProof& proof);
  // Whether the target is the file transfer `made` wrote in place (its
  // record proves it, `proof` says how far); one that looks like the
  // writer's but is not proven is named for an administrator (11499).
  bool proveInPlace(std::int32_t made, std::int64_t at, MadeProof& proof);
  // Cuts the target as checked to `length` bytes.
  void cutTarget(std::int64_t length);
  // A restart of an append to a target that is there, at `point`: goes on
  // after the target's bytes and those the earlier run appended, as its
  // record proves them (they end the file: nothing was added since; true,
  // the file open); else the earlier run's own bytes go and the file comes
  // again whole ('R'), or, unproven (no record of what was appended, bytes
  // added or changed since), the file is refused (11489, with the reason)
  // and the target left as it is, neither cut nor written.
  bool resumeAppend(DataConfirmation& c, const RestartPoint& point);
  // Whether the file open as `d` holds `point`'s bytes from where it is
  // (checkConsistency); a point at 0 holds none and always does.
  bool atPoint(sys::descriptor& d, const RestartPoint& point);
  // Before an append that starts a file over (a restart without a point):
  // what run `earlier` provably appended to the target goes; false (11489)
  // when the target holds bytes of it that it cannot prove. `appended`:
  // the agent has a record of that run's appending to it.
  bool dropEarlierAppend(DataConfirmation& c, std::int32_t earlier, bool& appended);
  // Refuses the file (11489, `why` its last insert): the target stays as it is.
  bool refuseAppend(DataConfirmation& c, const std::string& why);

  TransferSession& owner_;
  std::vector<std::uint8_t> textBuffer_;
  std::size_t textFill_ = 0;
  std::vector<std::uint8_t> scratch_;  // translated text
  bool replacing_ = false;             // the temp file replaces an existing target
  bool compareOnly_ = false;           // restart, override 'N': the target is compared, kept
  bool madeInPlace_ = false;           // a new target written in place (no temporary file)
  // The name the agent's record of the file made is kept for
  // (held_file.h): the temporary name of the transfer's id, or the target's
  // name when written in place.
  std::string madeName_;
  // The name the agent's record of the bytes appended to the target is kept
  // for (held_file.h's writtenInto); empty when it writes no such record.
  std::string intoName_;
  bool firstSaved_ = false;  // the record was saved after the file's first bytes
  // What was written to a file this transfer made, from its start, or
  // appended to the target, from its own bytes on (counted and tagged on
  // this thread as written), and the agent's record of it (open while the
  // file is recorded).
  WrittenBytes written_;
  MadeRecord record_;
  // The destination's base directory and the current target's directory,
  // as walked: every name of the transfer is reached through them.
  sys::WalkedDirectory base_;
  sys::WalkedDirectory targetDirectory_;
  // The current target's name in targetDirectory_ as its open checked it
  // (missing when it was to be made): what is replaced, compared or
  // appended to.
  sys::WalkedEntry target_;
};

}  // namespace ft
