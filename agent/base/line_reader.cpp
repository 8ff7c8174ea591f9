#include "agent/base/line_reader.h"

#include <algorithm>
#include <cstring>

#include "agent/base/ebcdic.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "platform/files.h"

namespace {

// A buffer of 1 could never see the byte after a CR.
constexpr std::size_t kMinimumBuffer = 2;
constexpr std::size_t kMaximumBuffer = 0x7fffffff;

}  // namespace

LineNumberReader::~LineNumberReader() {
  buffer_.destroy();
  if (ownFile_ && !file_.isClosed()) fileClose(file_, nullptr, 0, nullptr);
}

void LineNumberReader::reset(std::size_t bufferSize) {
  if (bufferSize < kMinimumBuffer) bufferSize = kMinimumBuffer;
  if (bufferSize > kMaximumBuffer) bufferSize = kMaximumBuffer;
  if (buffer_.data == nullptr || buffer_.size != bufferSize) buffer_.allocateHeapBuffer(bufferSize);
  lineNumber_ = 0;
  position_ = 0;
  fill_ = 0;
  loneCr_ = false;
  ownFile_ = false;
  wide_ = 0;
  passHoles_ = false;
  passed_ = 0;
}

void LineNumberReader::open(const tstring& name, std::size_t bufferSize, bool loneCrEndsLine) {
  close();
  sys::descriptor d = sys::openFile(name, sys::OPEN_READ);
  try {
    reset(bufferSize);
  } catch (...) {
    d.close();
    throw;
  }
  file_ = d;
  loneCr_ = loneCrEndsLine;
  ownFile_ = true;
}

void LineNumberReader::attach(const sys::descriptor& d, std::size_t bufferSize) {
  if (ownFile_) close();
  reset(bufferSize);
  file_ = d;
}

void LineNumberReader::close() {
  buffer_.destroy();
  buffer_ = sys::io_buffer();
  position_ = fill_ = 0;
  if (ownFile_) {
    ownFile_ = false;
    file_.close();
  }
}

LineSegment LineNumberReader::segment(std::uint32_t end, std::uint32_t lineEnd, bool complete,
                                      const char* table) {
  LineSegment s;
  s.data = buffer() + position_;
  s.length = static_cast<std::int32_t>(end - position_);
  s.consumed = s.length + lineEnd;
  if (end + lineEnd == fill_) {
    s.consumed += passed_;
    passed_ = 0;
  }
  s.reader = this;
  s.complete = complete;
  // Every piece is translated, so that a line longer than the buffer comes out
  // translated as a whole.
  if (table != nullptr) os400::translate(table, buffer() + position_, end - position_);
  position_ = end + lineEnd;
  if (complete) ++lineNumber_;
  return s;
}

std::int64_t LineNumberReader::readMore(char* into, std::size_t room) {
  const std::int64_t n = io_read(file_, into, room);
  if (!passHoles_ || n <= 0 || std::any_of(into, into + n, [](char c) { return c != '\0'; })) {
    return n;
  }
  // The descriptor reads at a position of its own (pread).
  const auto at = static_cast<off_t>(file_.tell());
  const off_t data = platform::dataFrom(static_cast<int>(file_.handle), at);
  if (data > at) {
    file_.seek(data, sys::FILE_BEGIN);
    passed_ += data - at;
  }
  return n;
}

void LineNumberReader::setWideUnits(bool bigEndian) {
  // CR LF must fit the buffer as a whole.
  if (buffer_.data != nullptr && buffer_.size < 4) buffer_.allocateHeapBuffer(4);
  wide_ = bigEndian ? 2 : 1;
}

unsigned LineNumberReader::unitAt(std::uint32_t at) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(buffer()) + at;
  return wide_ == 2 ? (b[0] << 8) | b[1] : b[0] | (b[1] << 8);
}

LineSegment LineNumberReader::nextWideLine(const char* table) {
  for (;;) {
    std::uint32_t at = position_;
    while (at + 1 < fill_) {
      const unsigned unit = unitAt(at);
      if (unit == '\n') return segment(at, 2, true, table);
      if (unit == '\r') {
        if (at + 3 < fill_) {
          if (unitAt(at + 2) == '\n') return segment(at, 4, true, table);
        } else {
          // What follows the CR is not read yet.
          break;
        }
      }
      at += 2;
    }
    if (at > position_) return segment(at, 0, false, table);
    // Less than one line end at the buffer's start: keep it and read on.
    const std::uint32_t left = fill_ - position_;
    std::memmove(buffer(), buffer() + position_, left);
    position_ = 0;
    fill_ = left;
    const std::int64_t n = readMore(buffer() + fill_, buffer_.size - fill_);
    if (n == 0) {
      if (fill_ > 0) return segment(fill_, 0, false, table);
      LineSegment end;
      end.complete = true;
      return end;
    }
    fill_ += static_cast<std::uint32_t>(n);
  }
}

LineSegment LineNumberReader::nextLine(const char* table) {
  if (buffer_.data == nullptr) return emptySegment();
  if (wide_ != 0) return nextWideLine(table);
  char* buf = buffer();
  if (position_ == fill_) {
    position_ = fill_ = 0;
    const std::int64_t n = readMore(buf, buffer_.size);
    if (n == 0) {
      LineSegment end;
      end.complete = true;
      return end;
    }
    fill_ = static_cast<std::uint32_t>(n);
  }
  std::uint32_t from = position_;
  for (;;) {
    const auto* lf = static_cast<const char*>(std::memchr(buf + from, '\n', fill_ - from));
    const std::uint32_t stop = lf != nullptr ? static_cast<std::uint32_t>(lf - buf) : fill_;
    const auto* cr = static_cast<const char*>(std::memchr(buf + from, '\r', stop - from));
    if (cr == nullptr) {
      if (lf != nullptr) return segment(stop, 1, true, table);
      return segment(fill_, 0, false, table);  // no line end yet
    }
    const auto at = static_cast<std::uint32_t>(cr - buf);
    if (at + 1 < fill_) {
      if (buf[at + 1] == '\n') return segment(at, 2, true, table);
      if (loneCr_) return segment(at, 1, true, table);
      from = at + 1;  // a CR inside the text
      continue;
    }
    // The CR is the last byte read: what follows it is not known yet.
    if (at > position_) return segment(at, 0, false, table);
    buf[0] = '\r';
    position_ = 0;
    fill_ = 1;
    const std::int64_t n = readMore(buf + 1, buffer_.size - 1);
    if (n == 0) return segment(1, 0, false, table);  // a CR at the end of the file
    fill_ += static_cast<std::uint32_t>(n);
    from = 0;
  }
}

int LineNumberReader::readLine(tstring& line) {
  line.clear();
  bool any = false;
  for (;;) {
    const LineSegment s = nextLine(nullptr);
    if (s.reader == nullptr) return any ? static_cast<int>(line.length()) : -1;
    if (any) {
      line.append(tstring(s.data, static_cast<std::size_t>(s.length)));
    } else {
      line.assign(s.data, static_cast<std::size_t>(s.length));
      any = true;
    }
    if (s.complete) return static_cast<int>(line.length());
  }
}

tstring LineNumberReader::readLine() {
  tstring line;
  readLine(line);
  return line;
}
