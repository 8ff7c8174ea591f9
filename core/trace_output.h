// What jxcore's traces and logs share: the one write routine with the
// process-wide settings of initTraceUdp, the 22-character line stamp with its
// clock, the "*PID"/"*USR" placeholders of file names, safe reads of memory
// that callers ask to have dumped, and the seams through which tests fix the
// stamp and keep ring traces small. None of this is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "jxcore.h"

namespace jxcore {

// Who writes a block: the send and flush callbacks of initTraceUdp see it.
enum OutputKind : int32_t { kLogOutput = 0, kTraceOutput = 1 };

// Hands the block to the send callback, then writes it to fd unless fd is
// -1 or the files of that kind are suppressed (both count as written whole).
// True when every byte was written; *error gets the code of a failed write.
bool writeBlock(int fd, const void* data, std::size_t length, OutputKind kind,
                int32_t* error = nullptr);
// Calls the flush callback, if any, with the kind.
void flushOutputs(OutputKind kind);
// True when a send callback is set (blocks that go to no file are then still
// worth formatting).
bool sendCallbackSet();

// The line stamp "yyyymmdd/hhmmss.mmm - " of the local time: 22 characters.
inline constexpr std::size_t kStampLength = 22;
// Room for a stamp and its NUL, whatever the clock gives.
inline constexpr std::size_t kStampSize = 32;
// Writes the stamp and a NUL into out (kStampSize bytes); its length.
std::size_t lineStamp(char* out);

// The clock of the stamps (local time, ns = milliseconds); ZUDATZT_Now2 when
// none is set. Tests fix it; returns the previous one (null for the default).
using StampClock = void (*)(TIMESTAMP* now);
StampClock setStampClock(StampClock clock);

// The file name with trailing blanks removed and every "*PID" replaced by the
// process id, then every "*USR" by the user's name (empty when unknown).
std::string substitutePlaceholders(std::string_view name);

// The hexadecimal form of an address in dump heads: 16 upper-case digits.
std::string pointerText(const void* address);

// Copies caller memory that may not be readable, without a signal handler:
// unreadable bytes read as 0.
class CallerMemory {
 public:
  CallerMemory(const void* address, std::size_t length) : base_(address), length_(length) {}
  // Copies bytes [offset, offset + n) (n <= 16 * 1024, within the length)
  // into out; readable[i] tells whether byte i could be read (may be null).
  // Returns true when every byte could be read.
  bool read(std::size_t offset, std::size_t n, unsigned char* out, bool* readable = nullptr);
  // The first unreadable address met; null while every byte could be read.
  const void* firstFault() const { return firstFault_; }

 private:
  void fill(std::size_t offset);

  const void* base_;
  std::size_t length_;
  std::size_t windowStart_ = 0;
  std::vector<unsigned char> window_;
  std::vector<bool> windowReadable_;
  const void* firstFault_ = nullptr;
};

// A dumped byte in the character column: itself, "." for a control
// character, "?" when it could not be read.
constexpr char dumpCharacter(unsigned char c, bool readable) {
  if (!readable) return '?';
  return c < 0x20 || c == 0x7F ? '.' : static_cast<char>(c);
}
// Appends the byte as two upper-case hexadecimal digits.
inline void appendHex(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

// Runs an export's body; a failed allocation gives the export's failure
// value instead of an exception through the C interface.
template <typename R, typename Body>
R guarded(R failure, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failure;
  }
}

// Test seam: switches the trace's ring on with the given size in bytes (at
// least 14336: blocks of 2 KB) instead of the 32 MiB floor of
// ZUTRACE_SetOptions. 1, or 0 for a bad handle.
int32_t setTraceRing(int32_t handle, int32_t ringSize);

}  // namespace jxcore
