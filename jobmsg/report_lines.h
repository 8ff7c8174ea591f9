// The job messenger's report lines: fixed-layout lines marked "JXMDJP:" that
// it prints into the job's report (its standard output), and its error
// lines. The agent's report reader finds the job line, the UTC time line,
// the return-code line and the output-file lines again after a restart, so
// their columns are binding: positions count from 0 at the "J" of the
// marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace job {

// One line record: every operation builds its line in the record's buffer
// and returns it (valid until the next operation). Lines never exceed the
// buffer; a longer one is cut and keeps its line feed.
class ReportLines {
 public:
  static constexpr std::size_t kLineSize = 1024;
  static constexpr std::size_t kMarkColumn = 61;  // the number lines' "@"

  explicit ReportLines(const char* prefix = "JXMDJP:");

  std::string_view starsLine();
  std::string_view dashLine();
  // The job line; the status word fills the 5-character status field.
  std::string_view jobLine(std::uint32_t parentPid, std::int32_t jobNumber, const char* statusWord,
                           const std::tm& localTime);
  std::string_view utcLine(std::time_t when);
  std::string_view retCodeLine(std::int32_t returnCode);
  // Milliseconds of CPU as seconds and milliseconds ("2.500").
  std::string_view cpuLine(std::int64_t milliseconds);
  // The counter of type bit 1 processes, 2 page faults, 4 memory, 8 I/O,
  // 16 context switches; any other bit gives an empty line.
  std::string_view counterLine(int typeBit, std::int64_t number);
  std::string_view restartLine(std::string_view text);
  // The flag byte (NUL without one), the name and a line feed.
  std::string_view outfileLine(char flag, std::string_view fileName);
  // "Error '<text>', reason: <reason>\n", without the marker.
  std::string_view errorLine(std::string_view text, std::string_view reason);

  // "START" for 'S', "ENDED" for 'E', "ABEND" for 'A', else "".
  static const char* statusWord(int type);

 private:
  // The marker followed by the layout.
  void begin(const char* layout);
  void append(std::string_view text);
  // Closes the line with its line feed, within the buffer.
  std::string_view finish();
  // Writes `text` so that its last character lands on `column`.
  void putEndingAt(std::size_t column, std::string_view text);
  void putAt(std::size_t column, std::string_view text);
  // Date "dd.mm.yyyy" into the ten "@" from `column`, time "hh:mm:ss" into
  // the eight after the "/".
  void putDateTime(std::size_t column, const std::tm& t);
  std::string_view view() const { return {line_, length_}; }

  char prefix_[32] = {};
  char line_[kLineSize];
  std::size_t length_ = 0;
};

}  // namespace job
