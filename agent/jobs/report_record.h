// jp::ReportRecord, a job's record of the job messenger's reports: every
// report the agent takes is appended to a file of the job's directory
// (platform::Job::openReportRecord, the agent's alone) before the messenger
// hears "OK", so that the next agent, which takes the job over by JOB_INF,
// reads back every report that counted. Each report keeps the identity the
// messenger gave it (0: none): one sent again, because its answer was lost,
// counts once, also after a restart of the agent.
//
// The file holds one entry per report, little-endian:
//   0      4   magic "JXRR"
//   4      4   n, the length of the body (kMinBody to kMaxBody)
//   8      n   body
//   8 + n  16  MD5 of the 8 + n bytes before it
// and the body:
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
// and nothing after. Names and values hold no NUL. The file is read from
// its start; the read stops at the first entry that is cut, or whose
// digest, length or fields do not hold (a write that a crash or a full
// disk cut): the entries before it stand, the rest is no report, and the
// next write goes where the whole entries end. Entries are written with
// one write each and not flushed: a restart of the machine ends every job
// they belong to (as the job's other records).
//
// Threads: the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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
  std::size_t end = 0;
  bool cut = false;
};

inline constexpr std::size_t kReportEntryFrame = 8 + 16;  // magic, length, digest
inline constexpr std::size_t kReportMinBody = 54;
inline constexpr std::size_t kReportMaxBody = kReportMinBody + 2 + 511 + 2 + 199 + 2 + 1023 + 1;
// A job's record takes at most this much: a job that reports on and on costs
// a bounded file (and a bounded record in memory), the reports beyond it are
// refused.
inline constexpr std::size_t kMaxReportRecord = 4u << 20;

// The entry of a report (its output file and variable cut to what the
// message can carry).
std::vector<std::uint8_t> encodeReport(const MessengerReport& report);
// Reads the entries of the job `number` of `client` from a record's bytes;
// an entry of another job ends the read as a broken one does.
RecordedReports readReports(std::span<const std::uint8_t> bytes, std::int32_t number,
                            std::uint16_t client);

class ReportRecord {
 public:
  ReportRecord() = default;
  ~ReportRecord() { close(); }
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
  void close() noexcept;

  // The report's identity is one that counted already (never for 0).
  bool counted(std::uint64_t identity) const {
    return identity != 0 && identities_.count(identity) != 0;
  }
  // Appends the report (the record must be open) and keeps its identity: 0,
  // or the errno of the failure (EFBIG: the record is full); the file then
  // holds what it held before.
  int append(const MessengerReport& report);
  std::size_t size() const noexcept { return end_; }

 private:
  int fd_ = -1;
  std::size_t end_ = 0;  // the whole entries end here
  std::unordered_set<std::uint64_t> identities_;
};

}  // namespace jp
