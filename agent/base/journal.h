// The agent's lines on standard error, which under systemd are the journal's.
//
// In service mode (systemd started the process, or the service manager that
// systemd started and whose environment it passes on: INVOCATION_ID or
// JOURNAL_STREAM set, and standard error is no terminal) every line starts
// with the sd-daemon priority prefix ("<3>" error, "<4>" warning, "<6>"
// info), so that `journalctl -p warning` picks them out, and the warnings
// and errors the log gets are offered here too (Logger::setJournal): each
// cause (message number and text) is written once, not at every retry, until
// the trouble is over (settle, when the server link stands again: one info
// line says so when something was written). Lines of one message number
// beyond kLinesPerWindow in kWindowMillis (a flood of refused peers) are
// counted and the next line of that number that is written says how many.
//
// Standard error is written without blocking: a pipe the service manager
// does not read, or a full journal socket, loses the line (counted, and said
// in the next line that fits), never the agent's loop thread.
//
// Outside service mode only the lines that are always written (start and run
// failures, start warnings) go to standard error, as "jxagent: text".
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/base/clock.h"

namespace jx7 {

enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// The priority of a message of the message file by its type letter: 'E' an
// error, 'W' a warning; any other type is not for the journal (false).
bool priorityOfType(char type, Priority* priority) noexcept;

class Journal {
 public:
  static constexpr std::size_t kCauses = 128;
  static constexpr std::size_t kNumbers = 32;
  static constexpr int kLinesPerWindow = 8;
  static constexpr std::int64_t kWindowMillis = 600000;

  // Lines go to `fd` (standard error by default); stamps of the windows come
  // from `clock`, which must outlive the journal.
  explicit Journal(const sys::Clock& clock = sys::systemClock(), int fd = 2);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Service mode on (the prefixes, the log's warnings and errors) or off.
  void setServiceMode(bool on);
  bool serviceMode() const noexcept;

  // A line that is always written: "<p>jxagent: text" in service mode
  // ("<4>jxagent: warning: text" for a warning), "jxagent: text" (or
  // "jxagent: warning: text") otherwise. A line end in the text becomes a blank.
  void write(Priority priority, const std::string& text);
  // A warning or error of the log (number 0: a free text): in service mode
  // written when its cause is new since the last settle; otherwise nothing.
  // False when it was not written.
  bool offer(Priority priority, std::uint32_t number, const char* text, std::size_t length);
  // The trouble is over: when offered lines were written since the last
  // settle, `text` goes out as an info line; the causes are forgotten.
  void settle(const std::string& text);
  // The trouble of one message number is over (a log written again): its
  // causes are forgotten, so that its next line is written again.
  void forget(std::uint32_t number);

  // Lines that did not fit standard error and are not yet reported.
  unsigned long long droppedLines() const;

 private:
  struct NumberWindow {
    std::uint32_t number = 0;
    std::int64_t start = 0;
    int written = 0;
    unsigned long long held = 0;  // lines over the limit, said in the next line written
    bool used = false;
  };

  // The line (prefix, program name, text, LF) out without blocking; false
  // when it did not fit. The caller holds the lock.
  bool emit(Priority priority, const char* text, std::size_t length, bool warningWord);
  bool sendLine(const std::string& line);
  NumberWindow& windowOf(std::uint32_t number, std::int64_t now);

  const sys::Clock& clock_;
  int fd_;
  int outFd_ = -1;  // a non-blocking descriptor of the pipe at fd_, or -1
  bool socket_ = false;
  bool serviceMode_ = false;
  bool reported_ = false;  // an offered line was written since the last settle
  unsigned long long dropped_ = 0;
  struct Cause {
    std::uint64_t key = 0;  // 0: a free place
    std::uint32_t number = 0;
  };
  Cause causes_[kCauses] = {};
  std::size_t nextCause_ = 0;
  NumberWindow windows_[kNumbers];
  mutable std::mutex lock_;
};

// While one lives, the calling thread's offers are not written: for a line
// that is logged and written to standard error by its own code.
class JournalQuiet {
 public:
  JournalQuiet() noexcept;
  ~JournalQuiet();
  JournalQuiet(const JournalQuiet&) = delete;
  JournalQuiet& operator=(const JournalQuiet&) = delete;
};

// The process's journal (never destroyed: lines during the exit find it).
Journal& agentJournal();

// Whether systemd (or the service manager under it) runs this process and
// reads its standard error: INVOCATION_ID or JOURNAL_STREAM is set and
// standard error is no terminal.
bool detectServiceMode();

// The journal's service mode as a flag the crash handler may read.
bool journalServiceMode() noexcept;

}  // namespace jx7
