// The event-log watcher's table of logs and its records: which of the
// system's log sources stands for each of the six logs ([EVENTLOG] and the
// defaults), and a log record formatted into the EV_WEVNT that the server
// receives. The formatting runs on the watcher thread, the settings are
// read on the loop thread; all of it is pure apart from the name lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/event_log_reader.h"

namespace jx7::ev {

inline constexpr int kLogCount = 6;

struct LogName {
  const char* sourceName;  // the log's name in log lines
  const char* code;        // its code in messages
};
// System "EY", Security "EC", Application "EA", Directory Service "ED", DNS
// Server "EE", File Replication Service "EF".
extern const LogName kLogNames[kLogCount];

// The entry a request's code selects: one of the first five by its code,
// anything else the sixth.
int logIndexOf(std::string_view code);

// The records a code takes from the journal: Security auth and authpriv (4,
// 10), Application user and local0-local7 (1, 16-23), System every other
// one (with those without a facility), the others all.
std::uint32_t journalFacilitiesOf(int index);

// Where a log's records come from: [EVENTLOG] <code> is "journal" (the
// system's journal), "journal:<directory>" (journal files there), a log
// file's path, or empty (none). Without the key: the journal for System,
// Security and Application when the journal runs, else /var/log/syslog,
// /var/log/auth.log and /var/log/user.log when they exist; none for the
// others. `exists` tells whether a path exists.
std::optional<platform::LogSource> sourceOf(int index, const std::optional<std::string>& setting,
                                            bool journalRuns,
                                            const std::function<bool(const std::string&)>& exists);
// The same from the agent's ini file and this machine.
std::optional<platform::LogSource> configuredSourceOf(int index, const std::string& iniPath);
// A source as a text for traces: "journal", "journal:<dir>" or the path.
std::string describeSource(const platform::LogSource& source);

// EV_WEVNT: 188 bytes, then the insertion strings.
inline constexpr std::size_t kEventFixedSize = 188;
// A message fits the output area of the module framework.
inline constexpr std::size_t kMaxEventMessage = 32768;

// The event type of a syslog priority: 0-3 error (1), 4 warning (2), 5-7
// and none information (4).
std::int32_t eventTypeOf(int priority);
// The facility's name ("kern", ..., "local7"); "None" for none.
const char* facilityName(int facility);
// The first `size` bytes of `text` at most, never ending inside a UTF-8 sequence.
std::string_view cutText(std::string_view text, std::size_t size);

struct EventFields {
  std::int32_t recordNumber = 0;  // recnr
  std::string account;            // userid ("N/A" for none)
  std::string localHost;          // computer when the record names none
};
// The EV_WEVNT of a record of the log `code` with `count` 0 (the loop
// numbers it): "CN", the time in UTC, the identifier, the event type, event
// id 0, the facility as category, the account, the host, and the message
// as the one insertion string (NULs turned into blanks), cut so that the
// whole message fits kMaxEventMessage.
std::vector<std::uint8_t> formatEventRecord(const platform::LogRecord& record,
                                            std::string_view code, const EventFields& fields);

// Places the sequence number into an EV_WEVNT (`count`).
void setEventCount(std::vector<std::uint8_t>& message, std::uint32_t count);
// The record number of an EV_WEVNT (`recnr`).
std::int32_t eventRecordNumber(const std::vector<std::uint8_t>& message);

// Account names of user ids, remembered (a few hundred at most).
class AccountNames {
 public:
  // The account of the id, or "N/A" for -1 and ids without an account.
  const std::string& nameOf(std::int64_t uid);

 private:
  std::unordered_map<std::int64_t, std::string> names_;
};

// This machine's host name, or "localhost".
std::string localHostName();

}  // namespace jx7::ev
