// LineNumberReader reads a text file line by line through one fixed-size read
// buffer, never holding the whole file: it finds line ends (LF, CR LF, and a
// lone CR when asked), hands out each line as a segment of its buffer, joins
// the segments of lines longer than the buffer, counts lines, and can
// translate lines through a 256-byte table. Bytes are returned as they stand:
// a byte-order mark is part of the first line. Text of 2-byte code units
// (UCS-2, either byte order) is read unit by unit once setWideUnits was
// called: its line ends are the units LF and CR LF. A reader of a file that
// someone else shapes passes over its holes (passHoles).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/buffer.h"
#include "agent/base/descriptor.h"
#include "agent/base/tstring.h"

class Reader;

// A piece of a line in the reader's buffer, valid until the next call.
struct LineSegment {
  std::int64_t consumed = 0;   // bytes taken from the file, line end (and a hole passed) included
  const char* data = nullptr;  // the line's bytes
  Reader* reader = nullptr;    // null at the end of the file
  std::int32_t length = 0;     // without the line end
  bool complete = false;       // the segment ends its line
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual void close() = 0;
  // The next segment; a non-null table translates its bytes.
  virtual LineSegment nextLine(const char* table) = 0;
  // The next whole line without its line end: its length, -1 at the end of the file.
  virtual int readLine(tstring& line) = 0;
  // The same as a new string (empty at the end of the file).
  virtual tstring readLine() = 0;
  virtual LineSegment emptySegment() = 0;
};

class LineNumberReader : public Reader {
 public:
  LineNumberReader() = default;
  ~LineNumberReader() override;
  LineNumberReader(const LineNumberReader&) = delete;
  LineNumberReader& operator=(const LineNumberReader&) = delete;

  // Opens the named file for reading with a buffer of `bufferSize` bytes (at
  // least 2, so that a CR can look at the byte after it). With loneCrEndsLine a
  // CR not followed by LF ends a line, else it is text. Nothing stays open
  // behind an exception.
  void open(const tstring& name, std::size_t bufferSize, bool loneCrEndsLine);
  // Reads the owner's open descriptor from its current position; the owner
  // closes it. A lone CR is text.
  void attach(const sys::descriptor& d, std::size_t bufferSize);
  // Frees the buffer; closes the file when the reader opened it.
  void close() override;

  LineSegment nextLine(const char* table) override;
  int readLine(tstring& line) override;
  tstring readLine() override;
  LineSegment emptySegment() override { return LineSegment(); }

  // From now on lines end at the 2-byte units LF and CR LF (high byte first
  // when bigEndian); a lone CR unit is text, a last odd byte is a segment of
  // its own. Call after open or attach.
  void setWideUnits(bool bigEndian);

  // From now on a hole of the file (a range never written, which reads as
  // zeros) is handed out as one buffer of zeros at most: after a read that
  // brought only zeros, the reading goes on where the file system says the
  // file's data goes on (platform::dataFrom). The bytes passed over count in
  // the `consumed` of the segment that ends the buffer before them. A sparse
  // file of terabytes is then read in a few steps, and a file whose every
  // byte was written exactly as before.
  void passHoles() noexcept { passHoles_ = true; }

  // Complete lines handed out so far.
  std::int32_t lineNumber() const noexcept { return lineNumber_; }

 private:
  void reset(std::size_t bufferSize);
  char* buffer() noexcept { return static_cast<char*>(buffer_.data); }
  LineSegment segment(std::uint32_t end, std::uint32_t lineEnd, bool complete, const char* table);
  LineSegment nextWideLine(const char* table);
  unsigned unitAt(std::uint32_t at) noexcept;
  // io_read into the buffer at `into`, passing a hole after a read of zeros.
  std::int64_t readMore(char* into, std::size_t room);

  sys::io_buffer buffer_;
  std::int32_t lineNumber_ = 0;
  std::uint32_t position_ = 0;  // next unread byte in the buffer
  std::uint32_t fill_ = 0;      // bytes in the buffer
  sys::descriptor file_;
  bool loneCr_ = false;
  bool ownFile_ = false;
  int wide_ = 0;  // 0 bytes; 1 little-endian units; 2 big-endian units
  bool passHoles_ = false;
  std::int64_t passed_ = 0;  // hole bytes passed after the buffer's end
};
