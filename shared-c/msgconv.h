// Conversion of binary messages between host and network layout along the
// message table (msgtab.h): ToLAN before sending, ToHOST after receiving. The
// walk resolves lengths, counts and placements, keeps every read inside the
// message, runs the value checks compiled by msgconvInit and reports errors
// and warnings by message number with a '|'-separated insert text.
//
// The protocol order is little-endian, the order of every supported host, so
// no bytes are swapped: the message is never modified, whatever the mode.
// Thread safety: msgconvInit runs once before conversions start; afterwards
// any thread may convert concurrently with its own error record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MsgTabEntry;
struct MsgDefinition;

// Callbacks and trace level of a conversion. `user` is passed to every
// callback. The first character of traceLevel ('0'..'9') is read at every
// conversion, so the caller may change it; '0' traces nothing.
struct MsgConvContext {
  void (*trace)(void* user, const char* text) = nullptr;
  void (*dump)(void* user, const char* title, const void* bytes, std::size_t length) = nullptr;
  // Check results and compile reports (number, insert text).
  void (*error)(void* user, int32_t number, const char* insert) = nullptr;
  // Kept for the caller; the conversion does not call it.
  int (*report)(void* user, char* text, std::size_t limit) = nullptr;
  const char* traceLevel = "0";
  void* user = nullptr;
  bool checks = false;  // run the compiled element checks (set by msgconvInit)
};

struct MsgConvWarning {
  int32_t number;
  std::string insert;
};

// Filled by ToLAN and ToHOST; cleared at their start. Inserts are at most
// 1023 characters.
struct MsgConvError {
  int32_t number = 0;  // 0: none
  std::string insert;
  std::vector<MsgConvWarning> warnings;
};

// Results.
inline constexpr int kMsgConvDone = -1;      // converted, or not a binary message, or found
inline constexpr int kMsgConvWarnings = -2;  // converted with warnings
inline constexpr int kMsgConvFailed = -3;    // the error record holds the number

// Modes: 0 converts in place, 2 in a scratch copy. Both leave the bytes as
// they are on a little-endian host.
inline constexpr int kMsgConvInPlace = 0;
inline constexpr int kMsgConvScratch = 2;

// Message numbers the conversion reports.
inline constexpr int32_t kMsgErrInvalidSize = 1002401;       // negative referenced length
inline constexpr int32_t kMsgErrInvalidReference = 1002402;  // length element not found
inline constexpr int32_t kMsgErrNoTerminator = 1002403;      // no NUL before the message end
inline constexpr int32_t kMsgErrOverflow = 1002404;          // data runs past the message end
inline constexpr int32_t kMsgWarnPlacement = 1002407;        // placement element not found
inline constexpr int32_t kMsgWarnCount = 1002408;            // count element not found
inline constexpr int32_t kMsgErrPosition = 1002409;          // data position outside the message
inline constexpr int32_t kMsgErrInvalidType = 1002410;       // "Const" element
inline constexpr int32_t kMsgErrNoStructure = 1002411;       // structure row not found
inline constexpr int32_t kMsgErrUnknownType = 1002412;       // "Union" or unknown type
inline constexpr int32_t kMsgErrUnknownMessage = 1002413;    // message name not in the table
inline constexpr int32_t kMsgWarnRepetition = 1005415;       // repetition starts at the end

// Stores the callbacks, level and checks switch in `context`. With checks on,
// compiles the check of every element once for the process (later calls
// reuse the result) and reports 2000213/2000214 per element and 2000215 with
// the totals through the error callback.
void msgconvInit(MsgConvContext* context, const char* traceLevel, void (*trace)(void*, const char*),
                 void (*dump)(void*, const char*, const void*, std::size_t),
                 void (*error)(void*, int32_t, const char*),
                 int (*report)(void*, char*, std::size_t), void* user, bool checks);

// Convert a message for sending / after receiving. A null context converts
// silently and without checks. Returns kMsgConvDone, kMsgConvWarnings or
// kMsgConvFailed. A first byte '<' (XML) returns kMsgConvDone at once.
int ToLAN(void* message, std::size_t size, const MsgConvContext* context, int mode,
          MsgConvError* error);
int ToHOST(void* message, std::size_t size, const MsgConvContext* context, int mode,
           MsgConvError* error);

// Masks, in place, what traces and dumps of a binary message must not show:
// every field the message table marks secret (passwords and tokens) becomes
// '*'. When the message cannot be walked to its end and its row holds such a
// field, everything after the 16-byte header becomes '*', since the fields
// past the fault cannot be located. Bytes of no known message (XML, an
// unknown name, less than a header) stay as they are.
void msgMaskSecrets(void* message, std::size_t size);
// A masked copy of the message.
std::vector<uint8_t> msgMaskedCopy(const void* message, std::size_t size);

struct MsgLookup {
  const MsgTabEntry* row = nullptr;
  const MsgDefinition* definition = nullptr;
};

// Looks up the first `length` characters of `name` (trimmed, upper-cased,
// exact match). Returns kMsgConvDone with `out` filled, or kMsgConvFailed.
int get_definition(const MsgConvContext* context, const char* name, std::size_t length,
                   MsgLookup* out);
