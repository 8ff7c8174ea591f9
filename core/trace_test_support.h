// Helpers of the trace, message library and log tests: a fixed line stamp,
// a recorder of what initTraceUdp's callbacks see, golden files with
// addresses masked, and the message library fixture these tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/trace_output.h"
#include "jxcore.h"

namespace jxtest {

// Every stamp reads "20240305/140709.042 - " while the object lives.
class FixedStamp {
 public:
  FixedStamp();
  ~FixedStamp();
  FixedStamp(const FixedStamp&) = delete;
  FixedStamp& operator=(const FixedStamp&) = delete;
};
inline constexpr char kStamp[] = "20240305/140709.042 - ";
// A line as written under the fixed stamp.
inline std::string stamped(const std::string& text) { return kStamp + text; }

// Installs initTraceUdp callbacks that record every block and flush while the
// object lives (and the given suppression flags); the settings are reset at
// the end. One recorder at a time.
class UdpRecorder {
 public:
  struct Block {
    std::string data;
    int32_t kind;
  };
  UdpRecorder(bool noLogFiles, bool noTraceFiles);
  ~UdpRecorder();
  UdpRecorder(const UdpRecorder&) = delete;
  UdpRecorder& operator=(const UdpRecorder&) = delete;
  const std::vector<Block>& blocks() const;
  const std::vector<int32_t>& flushes() const;
  // The blocks of one kind joined.
  std::string joined(int32_t kind) const;
};

// The golden file core/testdata/<name>.
std::string golden(const std::string& name);
// The text with every occurrence of the address's dump text (16 upper-case
// hex digits) replaced by "<address>".
std::string maskAddress(std::string text, const void* address);
// Lines joined, each followed by CR LF.
std::string crlf(const std::vector<std::string>& lines);

// The message library that the tests share, in the file's format (mixed CR LF
// and LF, eight-digit numbers), with the texts of the log's own messages.
std::string messageLibrary();

}  // namespace jxtest
