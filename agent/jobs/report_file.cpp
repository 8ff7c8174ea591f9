#include "agent/jobs/report_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/logger.h"

namespace jp {
namespace {

// The job messenger's lines as the reader matches them: every template
// character is a wildcard ('@' or blank) or must equal the line's, and the
// line is exactly as long. The end lines match only a report read in upper
// case (the messenger writes "ProcID").
constexpr std::string_view kEndNormal =
    "JXMDJP: ** JOB @@@@@@@@@@ (PROCID:@@@@@@@@@@) ENDED AT @@@@@@@@@@/@@@@@@@@ **";
constexpr std::string_view kEndAbnormal =
    "JXMDJP: ** JOB @@@@@@@@@@ (PROCID:@@@@@@@@@@) ABEND AT @@@@@@@@@@/@@@@@@@@ **";
constexpr std::string_view kRetCodeLine =
    "JXMDJP: **                                RET-CODE:          @             **";
constexpr std::string_view kOutFileMarker = "JXMDJP: ** OUTFILE: ";
constexpr std::string_view kRestartMarker = "TXT=\"";
constexpr std::size_t kUtcTimeSize = 20;
constexpr std::size_t kMaxRetCodeDigits = 31;
constexpr std::size_t kMaxRestartText = 33;
constexpr std::size_t kRestartPointSize = 8;

bool matches(std::string_view line, std::string_view pattern) {
  if (line.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '@' && pattern[i] != ' ' && pattern[i] != line[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* upperCaseTable() {
  static const auto* table = [] {
    auto* t = new char[256];
    for (int i = 0; i < 256; ++i) {
      t[i] = static_cast<char>(i >= 'a' && i <= 'z' ? i - ('a' - 'A') : i);
    }
    return t;
  }();
  return table;
}

std::string upper(const tstring& text) {
  std::string out(text.c_str(), text.length());
  const char* table = upperCaseTable();
  for (char& c : out) c = table[static_cast<unsigned char>(c)];
  return out;
}

// The decimal number at `text[at]` up to the first non-digit (0 without one).
int numberAt(std::string_view text, std::size_t at) {
  int value = 0;
  for (; at < text.size() && isDigit(text[at]) && value < 100000; ++at) {
    value = value * 10 + (text[at] - '0');
  }
  return value;
}

}  // namespace

ReportFile::ReportFile(const tstring& path, std::int32_t jobNumber, bool upperCase,
                       const tstring& messengerPath)
    : upperCase_(upperCase), messengerPath_(upper(messengerPath)) {
  std::memset(infoText_, ' ', kInfoTextSize);
  infoText_[kInfoTextSize] = '\0';
  char number[16];
  std::snprintf(number, sizeof number, "%d|", jobNumber);
  if (path.length() == 0) {
    jx7::agentLog().log(2000187, number);
    return;
  }
  try {
    // A FIFO or device named as the report must not hold the loop.
    file_ = sys::openFile(path, sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING);
    reader_.attach(file_, kBufferSize);
    reader_.passHoles();  // the job shapes its report
    open_ = true;
  } catch (sys::IOException& e) {
    file_.close();
    const std::string inserts = std::string(path.c_str()) + "|" + number + e.what() + "|";
    jx7::agentLog().log(2000186, inserts.c_str());
  }
}

ReportFile::~ReportFile() { close(); }

void ReportFile::close() noexcept {
  if (!open_) return;
  open_ = false;
  reader_.close();
  file_.close();
}

bool ReportFile::nextRawLine() {
  line_.clear();
  lineStart_ = offset_;
  lineComplete_ = false;
  if (!open_) return false;
  bool any = false;
  for (;;) {
    std::string piece;
    std::int64_t lineEnd = 0;
    bool complete = false;
    if (carrying_) {
      piece.swap(carry_);
      complete = carryComplete_;
      lineEnd = carryLineEnd_;
      carrying_ = false;
    } else {
      const LineSegment s = reader_.nextLine(upperCase_ ? upperCaseTable() : nullptr);
      if (s.reader == nullptr) return any;  // the data ended (a last line without its end)
      piece.assign(s.data, static_cast<std::size_t>(s.length));
      lineEnd = s.consumed - s.length;
      complete = s.complete;
    }
    any = true;
    const std::size_t room = kBufferSize - line_.size();
    if (piece.size() > room) {
      // Cut at the buffer's size: the rest is read as the next line.
      line_.append(piece, 0, room);
      offset_ += static_cast<std::int64_t>(room);
      carry_ = piece.substr(room);
      carryComplete_ = complete;
      carryLineEnd_ = lineEnd;
      carrying_ = true;
      return true;
    }
    line_ += piece;
    offset_ += static_cast<std::int64_t>(piece.size()) + lineEnd;
    if (complete) {
      lineComplete_ = true;
      return true;
    }
  }
}

bool ReportFile::readLine() {
  do {
    if (!nextRawLine()) {
      window_ = -1;
      result_ = false;  // the data ended after the end line
      return false;
    }
  } while (line_.empty() && lineComplete_);
  if (window_ >= 0 &&
      (!lineComplete_ || lineStart_ + static_cast<std::int64_t>(line_.size()) >= window_)) {
    // The line's end lies beyond what one buffer holds from the end line on.
    result_ = false;
  }
  if (!messengerPath_.empty() && line_.find(messengerPath_) != std::string::npos) {
    takeRestartText();
  }
  return true;
}

void ReportFile::takeRestartText() {
  const std::size_t marker = line_.find(kRestartMarker);
  if (marker == std::string::npos) return;
  const std::size_t from = marker + kRestartMarker.size();
  std::size_t end = line_.find('"', from);
  if (end == std::string::npos) end = line_.size();  // no closing quote: the rest of the line
  std::string_view text(line_.data() + from, std::min(end - from, kMaxRestartText));
  std::size_t at = 0;
  if (!text.empty() && text.front() == ' ' && text.size() > kRestartPointSize) {
    // A text that begins with a blank keeps the last restart point.
    text.remove_prefix(kRestartPointSize);
    at = kRestartPointSize;
  }
  const std::size_t n = std::min(text.size(), kInfoTextSize - at);
  std::memcpy(infoText_ + at, text.data(), n);
  std::memset(infoText_ + at + n, ' ', kInfoTextSize - at - n);
}

bool ReportFile::findMeldEnd() {
  while (readLine()) {
    if (matches(line_, kEndNormal)) {
      ended_ = true;
      return true;
    }
    if (matches(line_, kEndAbnormal)) {
      ended_ = false;
      return true;
    }
  }
  return false;
}

bool ReportFile::jobEnded(std::int32_t jobNumber) {
  result_ = false;
  if (!findMeldEnd()) return false;
  window_ = lineStart_ + static_cast<std::int64_t>(kBufferSize);
  result_ = true;
  bool numberFound = false;
  std::int64_t reported = -1;
  if (const std::size_t at = line_.find("JOB "); at != std::string::npos) {
    numberFound = true;
    reported = 0;
    for (std::size_t i = at + 4; i < line_.size() && isDigit(line_[i]); ++i) {
      reported = std::min<std::int64_t>(reported * 10 + (line_[i] - '0'), 1LL << 40);
    }
  }
  if (readLine()) {
    if (const std::size_t at = line_.find(" UTC TIME "); at != std::string::npos) {
      utcTimeText_ = line_.substr(at + 10, kUtcTimeSize);
    }
  }
  if (!ended_) {
    // The line after the RET-CODE line is read too.
    while (readLine() && retCodeText_.empty()) {
      if (!matches(line_, kRetCodeLine)) continue;
      std::size_t at = line_.find("RET-CODE:");
      if (at == std::string::npos) continue;
      at += 9;
      while (at < line_.size() && line_[at] == ' ') ++at;
      while (at < line_.size() && isDigit(line_[at]) && retCodeText_.size() < kMaxRetCodeDigits) {
        retCodeText_.push_back(line_[at++]);
      }
    }
  }
  window_ = -1;
  if (!numberFound || (retCodeText_.empty() && !ended_) || utcTimeText_.empty() ||
      reported != jobNumber) {
    result_ = false;
  }
  return result_;
}

std::int32_t ReportFile::retCode() const noexcept {
  std::int64_t value = 0;
  for (char c : retCodeText_) {
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) {
      return std::numeric_limits<std::int32_t>::max();
    }
  }
  return static_cast<std::int32_t>(value);
}

void ReportFile::getInfoText(char out[kInfoTextSize]) const noexcept {
  const std::size_t n = ::strnlen(infoText_, kInfoTextSize);
  std::memcpy(out, infoText_, n);
  std::memset(out + n, ' ', kInfoTextSize - n);
}

DateTime ReportFile::getUtcTime() const noexcept {
  const std::string_view t = utcTimeText_;
  DateTime out;
  out.day = static_cast<std::int16_t>(numberAt(t, 0));
  out.month = static_cast<std::int16_t>(numberAt(t, 3));
  out.year = static_cast<std::int16_t>(numberAt(t, 6));
  out.hour = static_cast<std::int16_t>(numberAt(t, 11));
  out.minute = static_cast<std::int16_t>(numberAt(t, 14));
  out.second = static_cast<std::int16_t>(numberAt(t, 17));
  out.fraction = 0;
  return out;
}

void ReportFile::getOutFiles(std::vector<OutFile>& out) {
  while (readLine()) {
    const std::size_t marker = line_.find(kOutFileMarker);
    if (marker == std::string::npos) continue;
    const std::size_t flag = marker + kOutFileMarker.size();
    if (flag >= line_.size()) continue;  // no flag character: no file
    OutFile file;
    file.login = line_[flag] != '\0' ? 1 : 0;
    file.name = line_.substr(flag + 1);
    out.push_back(std::move(file));
  }
}

}  // namespace jp
