// ft::StatusStore, the sending agent's persistent list of what one transfer
// has to send and how far each item got: the file "FT<id in base 26>.sts"
// behind the agent's own prefix in its temporary directory, a 2208-byte
// header (run id, the agent that made it, source name or mask, the FTXSTA
// statistic, the record count), one 160-byte ft::StatusRecord per file or
// directory, and the names behind them. The store owns the transfer's
// statistic (ft::Statistic) and report (ft::Report). GET_SSTORE reads
// stores through the path-only open.
//
// Threads: a session's store is built, loaded and written (records, names,
// inserts, flushes) by the session's thread; the loop thread reads its header
// and records (statistic and report tasks) and opens or closes it with the
// session. Record fields and header counters are relaxed atomics; names and
// inserts are read at explicit offsets, so readers never move the writer's
// file position. A store opened by path alone belongs to its caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/base/descriptor.h"
#include "agent/base/mapped_buffer.h"
#include "agent/base/path.h"
#include "agent/base/tstring.h"
#include "agent/filetransfer/restart_point.h"
#include "agent/filetransfer/transfer_report.h"
#include "agent/filetransfer/transfer_statistics.h"

namespace jx7 {
class LogicalPacket;
}

namespace sys {
class WalkedDirectory;
class WalkedEntry;
}  // namespace sys

namespace ft {

class StoreSession;

// A handle on one 160-byte record of a mapped store (null: no record). The
// record lives in the mapping; the handle is valid while the store stays
// mapped as it is (load and close remap or unmap it).
class StatusRecord {
 public:
  StatusRecord() = default;
  explicit StatusRecord(std::uint8_t* bytes) noexcept : at_(bytes) {}
  explicit operator bool() const noexcept { return at_ != nullptr; }

  std::int32_t oid() const noexcept;
  // The status letter: 0 not yet processed, 'A' in progress, 'C' completed,
  // 'E' failed, 'R' to be sent again from its start.
  char status() const noexcept;
  void setStatus(char status) const noexcept;
  // 'F' file, 'D' directory.
  char type() const noexcept;
  bool isDirectory() const noexcept { return type() == 'D'; }

  // The restart points of both sides: position and digest as the slot holds
  // them (zero when none), whether one is set (the slot's length byte 24),
  // set, cleared.
  RestartPoint sourceRestart() const noexcept;
  bool hasSourceRestart() const noexcept;
  void setSourceRestart(const RestartPoint& point) const noexcept;
  void clearSourceRestart() const noexcept;
  RestartPoint destinationRestart() const noexcept;
  bool hasDestinationRestart() const noexcept;
  void setDestinationRestart(const RestartPoint& point) const noexcept;
  void clearDestinationRestart() const noexcept;

  std::int64_t sourceSize() const noexcept;
  std::int64_t destinationSize() const noexcept;
  void setDestinationSize(std::int64_t size) const noexcept;
  // Text records (lines) sent.
  std::int64_t records() const noexcept;
  void setRecords(std::int64_t records) const noexcept;
  // Seconds since 1970: when the sender opened the file, when the record's
  // report line was written.
  std::int32_t sourceTime() const noexcept;
  void setSourceTime(std::int32_t seconds) const noexcept;
  std::int32_t destinationTime() const noexcept;
  void setDestinationTime(std::int32_t seconds) const noexcept;
  // The message number of the last confirmation or error; 0 when none.
  std::int32_t messageNumber() const noexcept;
  void setMessageNumber(std::int32_t number) const noexcept;
  bool isClosed() const noexcept;
  void setClosed(bool closed) const noexcept;
  // The message insert holds an error text of the sender.
  bool hasErrorInsert() const noexcept;
  void setErrorInsert(bool error) const noexcept;

  // Where the names lie in the file (lengths: the source name's with its
  // NUL, the others without). A destination name or insert is present only
  // when both its length and offset are not 0.
  std::int32_t nameLength() const noexcept;
  std::int32_t nameOffset() const noexcept;
  std::int32_t destinationNameLength() const noexcept;
  std::int32_t destinationNameOffset() const noexcept;
  std::int32_t insertLength() const noexcept;
  std::int32_t insertOffset() const noexcept;
  bool hasDestinationName() const noexcept;
  bool hasMessageInsert() const noexcept;

 private:
  friend class StatusStore;
  std::uint8_t* at_ = nullptr;
};

class StatusStore {
 public:
  StatusStore();
  // Releases the views and the descriptor without flushing (call close first).
  ~StatusStore();
  StatusStore(const StatusStore&) = delete;
  StatusStore& operator=(const StatusStore&) = delete;

  // This agent's store and report of transfer `id`, in its state directory
  // (jx7::stateDirectory(): its temporary directory where only the agent
  // may change that; "../Temp/" without an agent context) behind its own prefix
  // (jx7::agentFilePrefix(): none for the default agent), so that agents of
  // one installation never share one whatever ids their servers use.
  static tstring buildPath(std::int32_t id);
  static tstring buildReportPath(std::int32_t id);
  // "<directory>/<prefix>FT<id>.sts" and "<directory>/<prefix>O<id>.ftx":
  // the directory as given (a trailing '/' doubles), the id in base 26.
  static tstring buildPath(const tstring& directory, std::int32_t id, const tstring& prefix);
  static tstring buildReportPath(const tstring& directory, std::int32_t id, const tstring& prefix);
  // The id in radix 26, digits 0-9 then A-P, '-' for a negative id.
  static tstring base26(std::int32_t id);
  // The default agent's second prefix, "<program>_" (the one its ini file's
  // name would give it, which no other agent of the installation has): its
  // store and report of a transfer go there when the name of the earlier
  // naming holds a store it cannot show to be its own. Empty for an agent
  // with a prefix of its own.
  static tstring alternatePrefix();
  // The store of `id` under the second prefix; empty when there is none.
  static tstring buildAlternatePath(std::int32_t id);
  // Where this agent finds its store of `id`: under the second prefix when
  // a file of that name is there, else buildPath(id).
  static tstring findPath(std::int32_t id);
  // The stores and reports of `id` under either prefix in the temporary
  // directory when that is not the state directory (others may write it):
  // an earlier release's, or anyone's plants, which the agent never
  // continues or removes; none when nothing lies at those names.
  static std::vector<tstring> findWhereOthersWrite(std::int32_t id);
  // The report that goes with a store: in the store's directory, behind its
  // prefix (its name up to "FT"), named by `id`; buildReportPath(id) for a
  // path not of the naming.
  static tstring reportPathBeside(const tstring& storePath, std::int32_t id);

  // The word a store and its report record of the agent that made them: the
  // CRC-32/BZIP2 of the agent's name (1 where that is 0). Earlier releases
  // left the word 0: no owner recorded.
  static std::uint32_t ownerMark(std::string_view agentName) noexcept;
  // This agent's (jx7::AgentContext::agentName; of "" without an agent).
  static std::uint32_t ownMark();
  // The owner word of the store or report (by its name's ending) at `path`,
  // opened as the shell opens a store; 0 for a file too short to hold it.
  // IOException.
  static std::uint32_t recordedOwner(const tstring& path);
  // Why the store at `path` cannot be shown to be this agent's for a
  // request that names `source` (empty: a request naming none, FTXINF), as
  // the session's open decides it; "" when it can, or when the file holds
  // no header (then nothing of a transfer is in it). IOException.
  static std::string foreignReason(const tstring& path, const tstring& source);

  // The shell's open: an existing regular file, opened for reading without
  // following a link or waiting, mapped read-only as it is; never changed
  // or extended. No report, no statistic; load checks the content.
  // IOException when it cannot be opened (5 for a FIFO, device or link).
  void open(const tstring& path);
  // The session's open: the existing store (create false) or a new one
  // (create true: 80 when it exists; header with the session's id, this
  // agent's owner mark and the source specification). Then the report
  // beside it (reportPathBeside) is created (reload false) or reopened with
  // its lines queued again (reload true), and the statistic rebuilt ('S').
  // An existing store is checked as load checks it (JXException 63010,
  // 63011) and is taken only when it can be shown to be this agent's:
  // another agent's owner mark, or (for the default agent, whose names are
  // those every agent used before) no owner recorded and a source other
  // than the session's, or none named (FTXINF), is IOException 5 with the
  // reason, before anything is written or its mode changed. One without an
  // owner that the session's source shows to be its own gets this agent's
  // mark (and, when an earlier release left it readable, mode 0600).
  // IOException, JXException 63075 from the report. On failure the store
  // is closed again.
  void open(const tstring& path, StoreSession& session, bool create, bool reload);
  // Fills a freshly created store (or one without records): one record for
  // `source` (several false), else one per file of the directory `source`
  // whose name matches `mask` (case-sensitive; empty or "*": all), with the
  // sub-directories when `recursive` and 'D' records when the session
  // transfers directories. Writes the report lines of what it found.
  // IOException, JXException 11481 (an entry), 63014 (a directory),
  // OutOfMemoryException. Nothing is counted until everything is written.
  void build(const sys::Path& source, const tstring& mask, bool recursive, bool several);
  // The same for a single source the caller walked: its one record, its
  // size read from the descriptor of the file that walk checked.
  void build(const sys::Path& source, const sys::WalkedEntry& checked);
  // The same for the directory `source` as the caller walked it.
  void build(const sys::Path& source, const sys::WalkedDirectory& walked, const tstring& mask,
             bool recursive);
  // Checks the open store (JXException 63010 with the path, 63011 with the
  // path, the version and 3) and maps it to its data length + 2208 bytes
  // (a session's store is extended with zeros to that size; the shell's is
  // never changed); names and inserts are appended at the end of the file.
  void load();
  // Flushes (a failure is ignored) when `flush`, unmaps, closes; cancels and
  // deletes the report's task on the module timer, closes the report and
  // clears the statistic. The loop thread passes flush = false.
  void close(bool flush = true);
  // Deletes the store file and the session's report file (IOException).
  void remove();
  // Writes the mapped records and the file through (msync, fdatasync); the
  // session's thread only. IOException.
  void flush();

  bool isMapped() const noexcept { return header_ != nullptr; }
  const tstring& path() const noexcept { return path_; }
  StoreSession* session() const noexcept { return report_.session(); }
  Report& report() noexcept { return report_; }
  Statistic& statistic() noexcept { return statistic_; }

  // Header fields (0, or -1 for the run id, when nothing is mapped).
  std::int32_t getRunId() const noexcept;
  std::int32_t getVersion() const noexcept;
  std::int32_t getDataOffset() const noexcept;
  std::int32_t getDataLength() const noexcept;
  std::int32_t getRecordCount() const noexcept;
  // The message number with which the sender ended the transfer.
  std::int32_t getFinalMessage() const noexcept;
  void setFinalMessage(std::int32_t number) noexcept;
  // The state letter the file held when the session opened it, before the
  // statistic was rebuilt as 'S' (0 for a new store).
  char storedState() const noexcept { return storedState_; }
  // Records whose status is not 'C'.
  std::int32_t countOpenRecords() const noexcept;

  // The record at `index` (null outside the records mapped).
  StatusRecord recordAt(std::int32_t index) const noexcept;
  // The record with the OID: record `oid` when its OID is that, else the
  // first record that has it; null when none.
  StatusRecord findRecord(std::int32_t oid) const noexcept;
  // The source name without its NUL (empty when it lies outside the mapping).
  std::string_view sourceName(StatusRecord record) const noexcept;

  // The first destination name stays; a later call changes nothing. Length
  // 0: the text's length. The bytes are appended at the end of the file and
  // the record points at them only once they are written. Failures are
  // logged (63007) and leave the record as it was.
  void writeDestinationName(StatusRecord record, const char* text, std::size_t length);
  // Appends a new copy each time and points the record at it.
  void writeMessageInsert(StatusRecord record, const char* text, std::size_t length);
  // min(length, capacity) bytes of the name or insert, no NUL added; 0 when
  // the record has none or on a failure (logged, 63007).
  int readDestinationName(StatusRecord record, char* buffer, std::size_t capacity);
  int readMessageInsert(StatusRecord record, char* buffer, std::size_t capacity);
  // Stores the restart point a partner reported (its length byte and data):
  // length 24 sets it, 0 clears it; any other length is ignored with a log
  // line (the slot holds position and digest only). True when stored.
  bool storePartnerRestartPoint(StatusRecord record, const std::uint8_t* slot, std::size_t length);

  // Sets the destination time and writes the record's report lines; a
  // failing write sets the session's state to 'E' (2000142).
  void reportRecord(StatusRecord record);
  // The FTXSTA of the statistic, addressed to the server (the caller sends
  // and owns it). Its sent_size is what the partner confirmed (the bytes
  // read may never have arrived), measured as file_size measures the total,
  // by the sources: the files it completed, and for a file under way the
  // source offset of its confirmed restart point; never more than
  // file_size. `final`: both are the summed destination sizes. Null when no
  // statistic is set.
  jx7::LogicalPacket* newStatisticMessage(bool final);

 private:
  friend class Statistic;
  friend class Report;
  struct ScanEntry;
  class Scan;

  void mapHeader(bool writable);
  void checkContent() const;
  void takeAsOwn(const StoreSession& session, bool earlierMode);
  void release() noexcept;
  void writeAtEnd(StatusRecord record, std::size_t lengthField, const char* text,
                  std::size_t length, bool keepFirst);
  int readStored(StatusRecord record, std::size_t lengthField, char* buffer, std::size_t capacity);
  std::int64_t fileSize() const;
  void checkWritable() const;  // a store open to be built (else IOException 6)
  void buildOne(const sys::Path& source, const sys::WalkedEntry& checked);
  void buildScan(const sys::Path& source, const sys::WalkedDirectory* walked, const tstring& mask,
                 bool recursive);
  void finishBuild(std::int32_t dataLength, std::int32_t records, std::int32_t directories);

  std::uint8_t* header_ = nullptr;  // the mapped header; null while nothing is mapped
  tstring path_;
  sys::descriptor file_;
  std::unique_ptr<sys::MappedBuffer> view_;
  std::size_t mapped_ = 0;  // bytes of the view
  bool readOnly_ = false;
  char storedState_ = 0;
  Report report_;
  Statistic statistic_;
};

}  // namespace ft
