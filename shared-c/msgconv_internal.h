// The pieces behind msgconv.h that tests drive directly: conversion over any
// table with any set of compiled checks, the check compiler and runner, and
// the trace and report helpers they share.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared-c/msgconv.h"
#include "shared-c/msgtab.h"

namespace msgconv {

// The context's callbacks and level, with null-safe formatting helpers.
class Reporter {
 public:
  explicit Reporter(const MsgConvContext* ctx);

  char level() const { return level_; }
  // True when lines of `min` ('1'..'9') would be written.
  bool at(char min) const { return level_ >= min && tracing_; }
  void trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void dump(const char* title, const void* bytes, std::size_t length) const;
  void error(int32_t number, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  bool reportsErrors() const { return ctx_ && ctx_->error; }

 private:
  const MsgConvContext* ctx_;
  char level_;
  bool tracing_;
};

// printf into a std::string, cut to `limit` characters.
std::string format(std::size_t limit, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
std::string vformat(std::size_t limit, const char* format, va_list args);

// Copies bytes for a trace or insert: unprintable ones become '.', and
// trailing unprintable ones (NUL padding) are cut.
std::string printable(const uint8_t* bytes, std::size_t length);

// A little-endian integer of 1, 2, 4 or 8 bytes (0 for other sizes),
// sign-extended when `isSigned`.
inline int64_t readInteger(const uint8_t* p, std::size_t len, bool isSigned = true) {
  if (len != 1 && len != 2 && len != 4 && len != 8) return 0;
  uint64_t v = 0;
  for (std::size_t i = len; i-- > 0;) v = v << 8 | p[i];
  if (isSigned && len < 8 && ((v >> (len * 8 - 1)) & 1)) v |= ~uint64_t{0} << (len * 8);
  return static_cast<int64_t>(v);
}

// The decimal value of a message header's two version characters ("01" is
// 1); a non-digit ends the number.
inline int headerVersion(const uint8_t* header) {
  int v = 0;
  for (int i = 8; i < 10 && header[i] >= '0' && header[i] <= '9'; ++i)
    v = v * 10 + (header[i] - '0');
  return v;
}

// True for the password and token fields, which traces and dumps mask.
bool isSecretField(std::string_view name);
// The same for an element: also the restart records (binary "stp", "cont").
bool isSecretField(const MsgElement& e);

// Check functions, numbered as in the check language.
enum CheckFunctionId : uint8_t { kEnum, kNotEmpty, kRange, kGt, kNe, kEq, kLt, kNotBlank };

struct CheckFunction {
  CheckFunctionId id;
  std::vector<int64_t> numbers;    // integer elements
  std::vector<std::string> texts;  // text elements (one character each for size 1)
};

struct CompiledCheck {
  bool ok = false;     // at least one function compiled
  int32_t offset = 0;  // where the record sits in the check stream (traces)
  std::vector<CheckFunction> functions;
  int32_t errorNumber = 0;  // when !ok: what the compile returned
  std::string errorInsert;
};

// The compiled checks of one table's elements.
class CheckSet {
 public:
  // The compiled record of an element, or nullptr (no check, or none compiled).
  const CompiledCheck* find(const MsgElement* element) const;
  // Compiles an element's check once; later calls return the first result.
  const CompiledCheck& compile(const MsgElement& element, const Reporter& reporter);

 private:
  std::unordered_map<const MsgElement*, CompiledCheck> checks_;
  int32_t streamSize_ = 8;  // "%CHK" and four blanks
};

// Compiles one element's check into `set`. Returns kMsgConvDone, or
// kMsgConvFailed with the error in `out` (2000209 and the check text).
int compileCheckStream(const MsgConvContext* ctx, CheckSet& set, const MsgElement& element,
                       MsgConvError* out);

// msgconvInit's compile loop over every element of `table` with a check.
// Returns the number compiled successfully.
int compileTable(const MsgTable& table, const MsgConvContext* ctx, CheckSet& set);

// Runs an element's compiled checks against its value bytes. Returns false
// when a check failed (each failure is reported through the error callback).
bool runChecks(const CompiledCheck& check, const MsgElement& element, const uint8_t* value,
               std::size_t length, const std::string& path, const Reporter& reporter);

// msgMaskSecrets over any table.
void maskSecrets(const MsgTable& table, uint8_t* message, std::size_t size);

enum class Direction { kToLan, kToHost };

// ToLAN/ToHOST over any table; `checks` may be null.
int convert(const MsgTable& table, const CheckSet* checks, Direction direction,
            const uint8_t* message, std::size_t size, const MsgConvContext* ctx, int mode,
            MsgConvError* error);

// Called for every element repetition a walk reads at the walked row's own
// level (index within the row, repetition, data position, length); returning
// false stops the walk.
using Visitor = std::function<bool(int index, int64_t rep, int64_t at, int64_t length)>;

// Walks `row` at `start` exactly as the converter does, silently and without
// checks; `displaced` as for a structure reached through a displaced one.
// Returns the bytes the row advanced, or -1 when the walk failed or was stopped.
int64_t walkRow(const MsgTable& table, const MsgTabEntry& row, const uint8_t* message,
                std::size_t size, int64_t start, int version, bool displaced, const Visitor& visit);

}  // namespace msgconv
