// jp::ReportRecord, a job's record of the job messenger's reports: every
// report the agent takes is appended to a file of the job's directory
// (platform::Job::openReportRecord, the agent's alone) before the messenger
// hears "OK", so that the next agent, which takes the job over by JOB_INF,
// reads back what counted. Each report keeps the identity the messenger gave
// it (0: none): one sent again, because its answer was lost, counts once,
// also after a restart of the agent.
//
// The record keeps what the job's end needs, not every report: every output
// file, each variable with its first type and latest value, the latest return
// code and info text. Once the reports those replaced pass half of the file,
// it is compacted: a new file with what is needed is written beside it (made
// 0600 with O_EXCL, written and flushed on a worker), then renamed over it on
// the loop thread while the name still holds the file this record appends
// to; a kill at any point leaves the old record or the new one whole.
//
// The file holds entries, little-endian:
//   0      4   magic "JXRR"
//   4      4   n, the length of the body (kIdentityMinBody to kReportMaxBody)
//   8      n   body
//   8 + n  16  MD5 of the 8 + n bytes before it
// A report's body:
//   0   1   version (1)
//   1   1   status character
//   2   1   flags: 1 the info text was given whole, 2 the messenger's own
//           text, 4 an output file, 8 a variable
//   3   1   the output file's login flag (0 or 1)
//   4   8   identity
//   12  4   job number
//   16  2   client
//   18  4   return code
//   22  32  info text
//   54  ... with flag 4: 2 bytes the name's length (at most 511), the name;
//           with flag 8: 2 bytes the name's length (at most 199), the name,
//           2 bytes the value's length (at most 1023), the value, 1 the type
// and nothing after. Names and values hold no NUL. The body of identities
// that counted, of reports a compaction left out (a compacted record starts
// with them):
//   0   1   version (2)
//   1   3   zero
//   4   4   job number
//   8   2   client
//   10  2   k, the identities (1 to kIdentitiesPerEntry)
//   12  8k  the identities, none 0
// The file is read from its start; the read stops at the first entry that is
// cut, or whose digest, length or fields do not hold (a write that a crash or
// a full disk cut): the entries before it stand, the rest is no report, and
// the next write goes where the whole entries end. Entries are written with
// one write each and not flushed: a restart of the machine ends every job
// they belong to (as the job's other records).
//
// Threads: the loop thread; a compaction's writing runs on a worker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace jp {

// An output file the job messenger reported (EXMLDJ2 "O").
struct OutFile {
  std::string name;
  std::uint8_t login = 0;  // 1: the messenger gave a login flag
};

// A variable the job messenger reported (EXMLDJ2 "V").
struct JobVariable {
  std::string name;
  std::string value;
  char type = ' ';
};

// A job messenger's report (EXMLDJ2), read and checked, as it goes into a
// job's record.
struct MessengerReport {
  std::int32_t number = 0;  // ah_idnr
  std::uint16_t client = 0;
  char status = ' ';
  std::int32_t retCode = 0;
  // The info text when the message holds it whole; `ownText`: the messenger
  // gave a text of its own (it does not begin with a blank).
  bool info = false;
  bool ownText = false;
  char infoText[32] = {};
  std::optional<OutFile> outFile;  // "O"
  std::optional<JobVariable> variable;
  std::int64_t failures = 0;  // connect attempts that failed (stepListCount)
  // The messenger's identity of the report, the same each time it sends it
  // again (stepListDist and stepListSize, which the message does not use
  // otherwise); 0 from a messenger that gives none.
  std::uint64_t identity = 0;
};

// What a record's bytes hold: the whole entries of the job, in order, and
// where they end; `cut`: bytes after them are no entry.
struct RecordedReports {
  std::vector<MessengerReport> reports;
  std::vector<std::size_t> offsets;  // of each report's entry
  // Identities of reports that counted and that a compaction left out,
  // oldest first.
  std::vector<std::uint64_t> identities;
  std::size_t end = 0;
  bool cut = false;
};

inline constexpr std::size_t kReportEntryFrame = 8 + 16;  // magic, length, digest
inline constexpr std::size_t kReportMinBody = 54;
inline constexpr std::size_t kReportMaxBody = kReportMinBody + 2 + 511 + 2 + 199 + 2 + 1023 + 1;
inline constexpr std::size_t kIdentitiesPerEntry = 128;
inline constexpr std::size_t kIdentityMinBody = 12 + 8;
// What a job's end needs is bounded: the entries of its output files and
// variables (each variable once, with its latest value) take at most this
// much; a report that would add more is refused. About 12,800 variables of
// the largest size, or 28,000 output files of the longest names; many more
// short ones.
inline constexpr std::size_t kMaxReportKept = 16u << 20;
// The file itself: what the end needs, what replaced reports left until the
// next compaction, and room for a compaction that has not finished yet; a
// report beyond it is refused.
inline constexpr std::size_t kMaxReportRecord = 2 * kMaxReportKept + (4u << 20);
// A compaction keeps the identities of the last reports it left out: a
// messenger sends a report again only while its attempts last (it has one
// report under way), and only the job's other messengers' reports count
// meanwhile.
inline constexpr std::size_t kRecentIdentities = 4096;
// Records smaller than this are not compacted.
inline constexpr std::size_t kCompactFrom = 256u << 10;

// Refusals of ReportRecord::append besides the system's errors (which are
// positive): what the end needs would pass kMaxReportKept; the file would
// pass kMaxReportRecord.
inline constexpr int kReportKeptFull = -1;
inline constexpr int kReportRecordFull = -2;

// The entry of a report (its output file and variable cut to what the
// message can carry), and its length.
std::vector<std::uint8_t> encodeReport(const MessengerReport& report);
std::size_t encodedSize(const MessengerReport& report);
// The entry of 1 to kIdentitiesPerEntry identities of the job.
std::vector<std::uint8_t> encodeIdentities(std::span<const std::uint64_t> identities,
                                           std::int32_t number, std::uint16_t client);
// Reads the entries of the job `number` of `client` from a record's bytes;
// an entry of another job ends the read as a broken one does.
RecordedReports readReports(std::span<const std::uint8_t> bytes, std::int32_t number,
                            std::uint16_t client);

// Runs a compaction's writing off the loop thread: false when it cannot be
// handed over now (tried again later).
using CompactionRunner = std::function<bool(std::function<void()> work)>;
// The agent's pool of workers (false without an agent, or once stopped).
CompactionRunner agentWorkers();

class ReportRecord {
 public:
  ReportRecord();
  ~ReportRecord();
  ReportRecord(const ReportRecord&) = delete;
  ReportRecord& operator=(const ReportRecord&) = delete;

  // Opens the record of the job "Global\JX7_JobObject_<number>" in the job
  // root (made when missing with `create`) and reads it: the job's reports
  // into `read` (when given), their identities kept; what follows the whole
  // entries is cut off. 0, or the errno of what failed (ENOENT: no such job,
  // or no record and none made).
  int open(std::int32_t number, std::uint16_t client, bool create,
           std::vector<MessengerReport>* read = nullptr);
  bool isOpen() const noexcept { return fd_ >= 0; }
  // Closes the record; a compaction under way is dropped (its file goes).
  void close() noexcept;
  // The job's directory still names the file the record appends to (append
  // writes nothing otherwise: the file is no longer the job's record).
  bool current() const;

  // Lets go of the file's descriptor but keeps what was read of it; a
  // compaction under way is dropped.
  void release() noexcept;
  bool released() const noexcept { return released_.has_value(); }
  // Takes a released record up again without reading it: 0 when the job's
  // directory names the very file let go, unchanged (its device and inode,
  // length, change times and last bytes, which end in an entry's digest);
  // otherwise the record is closed (ESTALE, or the errno of what failed) and
  // open() reads it anew.
  int resume();

  // The record's client: the one open() was given, or with `clientOfRecord`
  // the one its first entry names (the given one while it holds none).
  std::uint16_t client() const noexcept { return client_; }
  // For a job known by its record alone, whose client a report names by the
  // sender's word: open() reads the record as its first entry's client's,
  // refuses (EACCES) one whose first entry names another job, and so cuts
  // no entries of another client's.
  bool clientOfRecord = false;

  // The report's identity is one that counted already (never for 0).
  bool counted(std::uint64_t identity) const {
    return identity != 0 && identities_.count(identity) != 0;
  }
  // Appends the report (the record must be open) and keeps its identity: 0,
  // kReportKeptFull, kReportRecordFull, or the errno of the failure; the
  // file then holds what it held before. Compacts the record when it is due.
  int append(const MessengerReport& report);
  // The file's length, and what the job's output files and variables take.
  std::size_t size() const noexcept { return end_; }
  std::size_t kept() const noexcept { return outBytes_ + variableBytes_; }

  // Where a compaction's writing runs (the agent's workers; empty: the record
  // is never compacted, as one opened for a single report).
  CompactionRunner compaction = agentWorkers();
  // Records smaller than this are not compacted (kCompactFrom; tests take less).
  std::size_t compactFrom = kCompactFrom;
  // Compactions that replaced the file, for tests.
  std::size_t compactions() const noexcept { return compactions_; }

  struct Compaction;  // a compaction under way (report_compaction.cpp)

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // What an entry's report does to the job's end (Entry::kind).
  static constexpr std::uint8_t kAddsFile = 1;   // an output file
  static constexpr std::uint8_t kSetsCode = 2;   // the return code (every other status)
  static constexpr std::uint8_t kSetsText = 4;   // the info text from its ninth character
  static constexpr std::uint8_t kSetsPoint = 8;  // and its restart point (not "E" nor "A")
  // What the end needs an entry for (Entry::roles): its output file, the
  // latest return code, text and restart point, a variable's first type and
  // place, a variable's latest value.
  static constexpr std::uint8_t kFileRole = 1, kCodeRole = 2, kTextRole = 4, kPointRole = 8,
                                kFirstRole = 16, kLastRole = 32;
  // An entry of a report in the file, and what the job's end needs of it.
  struct Entry {
    std::uint64_t at = 0;
    std::uint64_t identity = 0;
    std::uint32_t size = 0;
    std::uint32_t slot = kNone;       // its variable's (not for an output file's report)
    std::uint16_t valueLength = 0;    // of the variable's value
    std::uint16_t variableBytes = 0;  // the variable's part of the entry
    std::uint8_t kind = 0;
    std::uint8_t roles = 0;
  };
  // A variable: the entry that holds its first type (and place), and the one
  // with its latest value.
  struct Slot {
    std::uint32_t at = kNone;
    std::uint32_t last = kNone;
  };

  Entry entryOf(const MessengerReport& report, std::size_t at);
  // The roles of the newest entry (and those it takes from older ones).
  void note(std::uint32_t index);
  void take(std::uint32_t& holder, std::uint32_t index, std::uint8_t role);
  // Forgets the roles and counts, then notes every entry again, and takes
  // the identities of the entries and those kept of left-out reports.
  void reindex();
  // What a compaction would write, at most.
  std::size_t liveEstimate() const noexcept;
  // report_compaction.cpp
  // `full`: the file is at its bound (a compaction that failed is tried
  // again at once).
  void compactIfDue(bool full = false);
  void startCompaction();
  void finishCompaction();
  void dropCompaction() noexcept;

  // Opens the job's file (made when missing with `create`): its descriptor
  // in `fd`, its directory in `directory`; 0 or the errno.
  static int openFile(std::int32_t number, bool create, int& fd, std::string& directory);
  // What release() kept to know the file again.
  struct Released {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    std::uint8_t last[16] = {};
  };

  int fd_ = -1;
  std::optional<Released> released_;
  std::int32_t number_ = 0;
  std::uint16_t client_ = 0;
  std::string directory_;  // the job's directory, where a compaction writes
  std::size_t end_ = 0;    // the whole entries end here
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::uint32_t> slotOf_;
  std::uint32_t lastCode_ = kNone, lastText_ = kNone, lastPoint_ = kNone;
  std::size_t outBytes_ = 0, variableBytes_ = 0;
  std::deque<std::uint64_t> recent_;  // identities a compaction left out, oldest first
  std::unordered_set<std::uint64_t> identities_;
  std::shared_ptr<Compaction> pending_;
  std::size_t retryAt_ = 0;  // no compaction is started before the file is this long
  std::size_t compactions_ = 0;
};

}  // namespace jp
