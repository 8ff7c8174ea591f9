// Reading the system's log (event_log.h is the writer): a source is the
// systemd journal (through libsystemd) or a plain log file (watched with
// inotify). A reader is opened at the source's end, so only records written
// afterwards are read; it offers a descriptor that turns readable when the
// source may have new records, hands them out one at a time, and tells when
// the log changed underneath (a file replaced or cut). File lines are read
// in the two forms the system's syslog writes: RFC 3339 time stamps
// (rsyslog's default file format) and the traditional "Mmm dd hh:mm:ss";
// any other line is the message, timed when it was read. Whoever owns a log
// file's directory can put anything under its name: a replacement is read
// only when it is a regular file of the owner of the file first opened,
// never through a link. Whoever writes a log file also decides how long it
// is: a read takes at most a slice of it (kMore between slices), passes over
// its holes without reading them once the line they lie in is longer than
// what a record keeps, and never keeps more of a line than that.
//
// Threads: a reader belongs to one thread at a time; the parsing functions
// are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// One record of a log. Times are UTC microseconds since 1970.
struct LogRecord {
  std::int64_t timeUsec = 0;
  int priority = -1;       // 0 (emerg) to 7 (debug); -1 none
  int facility = -1;       // 0 (kern) to 23 (local7); -1 none
  std::int64_t uid = -1;   // the writer's user id; -1 none
  std::string identifier;  // the syslog identifier (program name)
  std::string host;        // the host name the record names; empty: none
  std::string message;
};

// Facility sets: bit n stands for facility n, kNoFacility for records without one.
inline constexpr std::uint32_t kNoFacility = 1u << 24;
inline constexpr std::uint32_t kAllFacilities = (1u << 25) - 1;

struct LogSource {
  enum class Kind { kJournal, kFile };
  Kind kind = Kind::kFile;
  // Journal: a directory of journal files (empty: the system's journal);
  // file: the log file's path, whose last name is taken as it is (a link
  // there is refused, 1921): the agent hands over a name its path walk
  // reached.
  std::string path;
  // The records read (a journal's; a file's lines have no facility and are all read).
  std::uint32_t facilities = kAllFacilities;
  // A file as a path walk reached it (-1: none): `directory`, the directory
  // that holds it, in which the last name of `path` is looked up from then
  // on, and `file`, a descriptor of the very file the walk checked, which the
  // first open reads instead of whatever the name holds by then. The caller
  // keeps both open while open() runs; the reader keeps copies.
  int directory = -1;
  int file = -1;
};

enum class LogRead {
  kRecord,   // a record was read
  kPassed,   // a record outside the source's facilities was passed over; read again
  kMore,     // a slice of the source was read without a whole record; read again (the
             // caller may serve other sources and look at its stop flag first)
  kEnd,      // nothing more now: wait on the descriptor
  kChanged,  // the log was replaced or cut underneath: reopen() before reading on
  kFailed,   // reading failed (the code is given)
};

class EventLogReader {
 public:
  virtual ~EventLogReader() = default;

  // Opens the source at its end. Null on failure with the system's code
  // (Windows numbering, errors.h) in *error.
  static std::unique_ptr<EventLogReader> open(const LogSource& source, int* error);

  // Readable (poll POLLIN) when the source may have changed. Stays the reader's.
  virtual int descriptor() const = 0;
  // Takes in what made the descriptor readable; call before reading after a wake.
  virtual void acknowledge() = 0;
  // The next record.
  virtual LogRead next(LogRecord& record, int* error) = 0;
  // After kChanged: goes on at the log's end as it is now (a file that is
  // not there yet is read from its start once it comes). 0, or the code of
  // a failure, after which the reader stays usable and reports kChanged
  // again when the log comes back. A file's name that now holds a link, or
  // a file whose owner is not the owner of the file first opened, is
  // refused (kRefusedLink, kRefusedOwner); that, like a replacement that is
  // no regular file, leaves the reader at the file it reads, and the same
  // replacement is not reported again.
  virtual int reopen() = 0;
};

// reopen()'s refusals; no system codes.
inline constexpr int kRefusedLink = -1;
inline constexpr int kRefusedOwner = -2;

// Reads one file line (without its line end) into `record`: its time, host,
// identifier and message. True when the line has one of the two forms; false
// leaves the whole line as the message with the time `nowUsec`. A
// traditional time stamp has no year and counts in the local time zone: it
// is taken in the year that puts it least far after `nowUsec` (a day ahead
// at the most).
bool parseLogLine(std::string_view line, std::int64_t nowUsec, LogRecord& record);

// Takes one journal field ("NAME=value") into `record` (MESSAGE, PRIORITY,
// SYSLOG_FACILITY, SYSLOG_IDENTIFIER, _COMM when no identifier came,
// _UID, _HOSTNAME, _SOURCE_REALTIME_TIMESTAMP); other fields and values that
// do not read as numbers where one is expected change nothing.
void takeJournalField(std::string_view field, LogRecord& record);

}  // namespace platform
