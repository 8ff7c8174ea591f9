// The service manager's process entries: one per program it may start and
// watch, with its definition, its start plan, its run (process, capture of
// its output lines) and its restart window; the variables of the definition
// file; and the list that holds both.
//
// All of it belongs to the manager's one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/system_time.h"

namespace svcmgr {

// Longest texts of an entry (the definition file's fields); longer ones are
// refused where they are read, never cut.
inline constexpr std::size_t kNameMax = 64;
inline constexpr std::size_t kCommandLineMax = 511;
inline constexpr std::size_t kDirectoryMax = 255;
inline constexpr std::size_t kIniFileMax = 255;
inline constexpr std::size_t kLogonUserMax = 31;
inline constexpr std::size_t kLogonPasswordMax = 63;
inline constexpr std::size_t kLogonDomainMax = 31;
inline constexpr std::size_t kWindowTitleMax = 63;
inline constexpr std::size_t kVariantNameMax = 32;
inline constexpr std::size_t kVariantCommandMax = 518;

// Entry flags.
inline constexpr std::uint16_t kCommandSubstituted = 0x8000;
inline constexpr std::uint16_t kDirectorySubstituted = 0x4000;
inline constexpr std::uint16_t kDeleted = 0x2000;

// The output lines a managed program writes into its capture descriptor,
// fed chunk by chunk as the manager reads them: lines end at a line feed
// (a carriage return before it stays), text after the last one waits for the
// next chunk, and only the newest `limit` lines are held.
class CaptureReader {
 public:
  static constexpr std::size_t kReadSize = 511;  // bytes read at a time
  // Held text becomes a line of its own once it is this long (the longest
  // line a 16-bit length can give).
  static constexpr std::size_t kLongestLine = 65535;

  // One chunk as read; a chunk that begins with a NUL byte is ignored.
  void feed(const char* data, std::size_t size, std::uint16_t limit);
  const std::deque<std::string>& lines() const noexcept { return lines_; }
  std::size_t count() const noexcept { return lines_.size(); }
  // Frees the lines and the held text.
  void clear() noexcept;

 private:
  void add(std::string line, std::uint16_t limit);

  std::deque<std::string> lines_;  // oldest first
  std::string partial_;
};

// What a managed program writes to its standard error, cut into lines that
// the manager passes on (its log, and its own standard error in service
// mode). Memory stays bounded: a line longer than kLineMax is cut there and
// the rest of it, up to its line feed, is dropped. CPU stays bounded: at
// most kLinesPerSecond lines a second are passed on; the others are only
// counted, and their number is passed on as a line of its own before the
// next line passed on (or at the end).
class StderrLines {
 public:
  static constexpr std::size_t kLineMax = 2048;
  static constexpr unsigned kLinesPerSecond = 100;

  // One chunk as read, at `nowMs` (monotonic): the lines to pass on, each
  // without its line end, control bytes shown as blanks, a cut one ending
  // in " [cut]".
  std::vector<std::string> feed(const char* data, std::size_t size, std::int64_t nowMs);
  // At the pipe's end: the held text as a last line (none when empty).
  std::vector<std::string> finish(std::int64_t nowMs);
  void clear() noexcept;

 private:
  void pass(std::vector<std::string>& out, std::int64_t nowMs);
  void noteDropped(std::vector<std::string>& out);

  std::string partial_;
  bool cut_ = false;               // partial_ was cut: the rest of the line is dropped
  std::int64_t windowStart_ = -1;  // the second the passed lines count in
  unsigned passedInWindow_ = 0;
  std::uint64_t dropped_ = 0;
};

struct SvcStartVariant {
  std::string variantName;     // at most kVariantNameMax
  std::string variantCommand;  // after substitution
};

struct SvcVariable {
  std::string name;
  std::string value;
};

// A listening socket of an agent's that the manager holds: where it is bound
// ("[::]:4711", jx7::addressPlace) and its descriptor (close-on-exec).
struct HeldListener {
  std::string place;
  int fd = -1;
};

struct SvcProcessEntry {
  std::string name;
  std::string secondName;  // announced by the running program; cleared at every start
  std::string commandLine;
  std::string workingDirectory;  // empty: the manager's own
  std::string iniFile;
  std::string logonUser;  // empty: the manager's own user
  std::string logonPassword;
  std::string logonDomain;
  SystemTime startTime{};  // local time of the last start

  // The run: a process of this manager while pidfd >= 0.
  int pid = 0;
  int pidfd = -1;
  std::int64_t creationTime = 0;  // 100-ns units since 1601; with pid it names the process
  bool killedByManager = false;   // the manager's 'A' stop was sent
  bool stopRequested = false;     // the manager sent a stop of its own ('S', 'C' or 'A')
  int endSignal = 0;              // the signal that ended the last run; 0: it exited
  // When (monotonic ms) the run last passed on a line of its standard error
  // at error level ("<0>" to "<3>"); -1: never. Such a line is the program's
  // own reason of an end that follows it.
  std::int64_t errorLineMs = -1;

  std::string windowTitlePattern;  // kept as data: there are no windows here
  std::int64_t window = 0;
  std::uint16_t flags = 0;
  bool autostart = false;
  std::int16_t waitSeconds = 0;

  std::uint16_t captureLineLimit = 0;  // 0: no output capture
  CaptureReader capture;
  int captureReadEnd = -1;  // non-blocking, close-on-exec
  // The program's standard error: a pipe's read end (non-blocking,
  // close-on-exec), -1 when none.
  int stderrReadEnd = -1;
  StderrLines stderrLines;

  // The program of the last start is the agent (agent_listeners.h): its
  // ini file, and the listening sockets the manager holds for it, handed to
  // each start and kept while it is down; closed only when the entry is
  // deleted, its agent listens elsewhere, or the manager ends.
  bool agent = false;
  std::string agentIni;
  std::vector<HeldListener> listeners;
  // The run is an agent an earlier run of the manager left running, being
  // ended so that the entry's own agent starts on the sockets taken from it
  // (agent_takeover.h); killTick: when (monotonic ms) it gets SIGKILL, 0:
  // not planned.
  bool takenOver = false;
  std::int64_t killTick = 0;
  // Who holds the agent's port while the entry waits for it (the last one
  // named); the tries so far. Empty: the port is not taken.
  std::string portHolder;
  std::string portHolderKey;  // PortHolder::key
  unsigned portTries = 0;
  // The restart limit refused to start it again; cleared by its next start.
  bool gaveUp = false;

  std::int64_t startTick = 0;         // monotonic ms of the planned start; 0: none
  bool restartPlanned = false;        // the planned start follows an end (the restart rule)
  std::int64_t firstRestartTime = 0;  // seconds since 1970; 0: none
  std::uint32_t restartCount = 0;
  std::vector<SvcStartVariant> startVariants;  // in file order

  bool running() const noexcept { return pidfd >= 0; }
  bool deleted() const noexcept { return (flags & kDeleted) != 0; }
};

// The entries and variables. Both are kept in definition order: the first
// element was defined first. The list's "front" (where lookups begin and a
// new entry goes) is therefore the last element.
struct SvcProcessList {
  std::vector<std::unique_ptr<SvcProcessEntry>> entries;
  std::vector<SvcVariable> variables;

  // The entry of that exact name that is not deleted, looked up from the
  // front (the one defined last wins); null when none.
  SvcProcessEntry* find(const std::string& name) const noexcept;
  // Appends at the front.
  SvcProcessEntry& add(std::unique_ptr<SvcProcessEntry> entry);
};

}  // namespace svcmgr
