// jp::ReportFile reads a job report (the job's standard output) line by line
// after an agent restart and takes from it what the job messenger printed:
// whether and how the job ended (the end line "JXMDJP: ** JOB ... ENDED AT
// ..." or "... ABEND AT ..." with the UTC TIME line after it and, for an
// abnormal end, the RET-CODE line), the job number the end line names, the
// end time, the return code, the last restart text of the messenger call
// lines that the job's command file echoed ("TXT=" and a quoted text), and
// the output files the messenger registered ("JXMDJP: ** OUTFILE: ").
//
// The report is read once from its start through one 4096-byte buffer
// (LineNumberReader); a line longer than that is cut there and its rest read
// as the next line. Every search stays inside the line read.
//
// Threads: the loop thread; the job may still be writing the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/date_time.h"
#include "agent/base/descriptor.h"
#include "agent/base/line_reader.h"
#include "agent/base/tstring.h"
#include "agent/jobs/job_record.h"

namespace jp {

class ReportFile {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::size_t kInfoTextSize = 32;

  // Opens the report at `path` for reading (a regular file only, without
  // waiting). An empty path logs 2000187, a report that cannot be opened
  // 2000186; the reader then yields no lines. With `upperCase` every byte
  // read is taken in upper case. The call lines of the job messenger are the
  // lines that contain `messengerPath` in upper case.
  ReportFile(const tstring& path, std::int32_t jobNumber, bool upperCase,
             const tstring& messengerPath = tstring());
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  void close() noexcept;

  // The next line that is not empty: true, or false at the end of the data.
  bool readLine();
  std::string_view line() const noexcept { return line_; }

  // Reads on to the first end line, whatever job it names: true (and
  // ended() tells ENDED from ABEND), or false when there is none.
  bool findMeldEnd();
  // True when the report holds a complete end of the job: its end line,
  // the UTC TIME line and, for an abnormal end, return code digits. A report
  // whose data ends within the lines read after the end line gives false.
  bool jobEnded(std::int32_t jobNumber);

  bool ended() const noexcept { return ended_; }
  const std::string& retCodeText() const noexcept { return retCodeText_; }
  const std::string& utcTimeText() const noexcept { return utcTimeText_; }
  // The return code digits as a number (0 without digits; too large a
  // value gives the largest one).
  std::int32_t retCode() const noexcept;
  // The restart text: 32 characters, blanks from the first NUL on.
  void getInfoText(char out[kInfoTextSize]) const noexcept;
  // The end time from the UTC TIME line (day.month.year/hour:minute:second).
  DateTime getUtcTime() const noexcept;
  // Reads every line from here on and appends the registered output files.
  void getOutFiles(std::vector<OutFile>& out);

 private:
  bool nextRawLine();
  void takeRestartText();

  LineNumberReader reader_;
  sys::descriptor file_;
  bool open_ = false;
  bool upperCase_;
  std::string messengerPath_;  // upper case
  std::string line_;
  std::string carry_;  // the rest of a line cut at the buffer's size
  bool carryComplete_ = false;
  std::int64_t carryLineEnd_ = 0;
  bool carrying_ = false;
  bool lineComplete_ = false;
  std::int64_t offset_ = 0;     // of the next byte not yet read
  std::int64_t lineStart_ = 0;  // of the current line
  // After the end line: the data that one buffer holds from its start. A
  // line whose end lies beyond makes the end invalid.
  std::int64_t window_ = -1;
  bool result_ = false;
  bool ended_ = false;
  std::string retCodeText_;
  std::string utcTimeText_;
  char infoText_[kInfoTextSize + 1];
};

}  // namespace jp
