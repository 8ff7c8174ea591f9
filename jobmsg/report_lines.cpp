#include "jobmsg/report_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace job {
namespace {

// Each layout is the line after the marker, 71 characters with its line
// feed (the output-file layout: 14, without one).
// clang-format off
constexpr char kStars[] = " *********************************************************************\n";
constexpr char kJob[] = " ** JOB @@@@@@@@@@ (ProcID:@@@@@@@@@@) @@@@@ AT @@@@@@@@@@/@@@@@@@@ **\n";
constexpr char kUtc[] = " **                                    UTC TIME @@@@@@@@@@/@@@@@@@@ **\n";
constexpr char kDashes[] = " ** --------------------------------------------------------------- **\n";
constexpr char kRetCode[] = " **                                RET-CODE:          @             **\n";
constexpr char kCpu[] = " **                                    USED:          @ CPU         **\n";
constexpr char kProcesses[] = " **                                                   @ PROCESSES   **\n";
constexpr char kPageFaults[] = " **                                                   @ PAGE FAULTS **\n";
constexpr char kMemory[] = " **                                                   @ MEMUSAGE    **\n";
constexpr char kIo[] = " **                                                   @ IOUSAGE     **\n";
constexpr char kContext[] = " **                                                   @ CTXSWITCH   **\n";
constexpr char kRestart[] = " ** RESTART: @                                                      **\n";
constexpr char kOutfile[] = " ** OUTFILE: @";
// clang-format on

constexpr std::size_t kTextColumn = 20;  // the "@" of the restart and output-file lines
constexpr std::size_t kDateColumn = 55;  // the job and UTC lines' date

}  // namespace

ReportLines::ReportLines(const char* prefix) {
  std::strncpy(prefix_, prefix, sizeof prefix_ - 1);
  line_[0] = '\0';
}

void ReportLines::begin(const char* layout) {
  length_ = 0;
  append(prefix_);
  append(layout);
}

void ReportLines::append(std::string_view text) {
  std::size_t n = std::min(text.size(), kLineSize - length_);
  std::memcpy(line_ + length_, text.data(), n);
  length_ += n;
}

std::string_view ReportLines::finish() {
  if (length_ == kLineSize) --length_;
  line_[length_++] = '\n';
  return view();
}

void ReportLines::putAt(std::size_t column, std::string_view text) {
  if (column >= length_) return;
  std::size_t n = std::min(text.size(), length_ - column);
  std::memcpy(line_ + column, text.data(), n);
}

void ReportLines::putEndingAt(std::size_t column, std::string_view text) {
  std::size_t n = std::min(text.size(), column + 1);
  putAt(column + 1 - n, text.substr(text.size() - n));
}

void ReportLines::putDateTime(std::size_t column, const std::tm& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2d.%.2d.%.4d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  putAt(column, std::string_view(text, std::min<std::size_t>(std::strlen(text), 10)));
  std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", t.tm_hour, t.tm_min, t.tm_sec);
  putAt(column + 11, std::string_view(text, std::min<std::size_t>(std::strlen(text), 8)));
}

std::string_view ReportLines::starsLine() {
  begin(kStars);
  return view();
}

std::string_view ReportLines::dashLine() {
  begin(kDashes);
  return view();
}

std::string_view ReportLines::jobLine(std::uint32_t parentPid, std::int32_t jobNumber,
                                      const char* statusWord, const std::tm& localTime) {
  begin(kJob);
  std::string_view line = view();
  // The status field is the run of "@" just before " AT".
  std::size_t at = line.find(" AT");
  std::size_t field = at - 5;
  char word[6] = "     ";
  std::memcpy(word, statusWord, std::min<std::size_t>(std::strlen(statusWord), 5));
  putAt(field, word);
  putDateTime(line.find("@@@@@@@@@@/@@@@@@@@", field), localTime);
  // Ten characters each: a negative job number loses its last digit.
  char number[32];
  std::snprintf(number, sizeof number, "%.10d", jobNumber);
  putAt(line.find('@'), std::string_view(number, 10));
  std::snprintf(number, sizeof number, "%.10u", parentPid);
  putAt(line.find('@'), std::string_view(number, 10));
  return view();
}

std::string_view ReportLines::utcLine(std::time_t when) {
  begin(kUtc);
  std::tm utc{};
  gmtime_r(&when, &utc);
  putDateTime(kDateColumn, utc);
  return view();
}

std::string_view ReportLines::retCodeLine(std::int32_t returnCode) {
  begin(kRetCode);
  char text[16];
  std::snprintf(text, sizeof text, "%d", returnCode);
  putAt(kMarkColumn, text);
  return view();
}

std::string_view ReportLines::cpuLine(std::int64_t milliseconds) {
  begin(kCpu);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%.03lld", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000));
  putEndingAt(kMarkColumn, text);
  return view();
}

std::string_view ReportLines::counterLine(int typeBit, std::int64_t number) {
  const char* layout = nullptr;
  switch (typeBit) {
    case 1:
      layout = kProcesses;
      break;
    case 2:
      layout = kPageFaults;
      break;
    case 4:
      layout = kMemory;
      break;
    case 8:
      layout = kIo;
      break;
    case 16:
      layout = kContext;
      break;
    default:
      length_ = 0;
      return view();
  }
  begin(layout);
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
  putEndingAt(kMarkColumn, text);
  return view();
}

std::string_view ReportLines::restartLine(std::string_view text) {
  begin(kRestart);
  text = text.substr(0, 32);
  if (text.empty()) return view();
  putAt(kTextColumn, text.substr(0, 8));
  // "NIGHTLY1STEP2" reads "NIGHTLY1 - STEP2"; a blank after the eighth ends the text.
  if (text.size() > 8 && text[8] != ' ') {
    putAt(kTextColumn + 9, "-");
    putAt(kTextColumn + 11, text.substr(8));
  }
  return view();
}

std::string_view ReportLines::outfileLine(char flag, std::string_view fileName) {
  begin(kOutfile);
  line_[length_ - 1] = flag;
  append(fileName);
  return finish();
}

std::string_view ReportLines::errorLine(std::string_view text, std::string_view reason) {
  length_ = 0;
  append("Error '");
  append(text);
  append("', reason: ");
  append(reason);
  return finish();
}

const char* ReportLines::statusWord(int type) {
  switch (type) {
    case 'S':
      return "START";
    case 'E':
      return "ENDED";
    case 'A':
      return "ABEND";
    default:
      return "";
  }
}

}  // namespace job
