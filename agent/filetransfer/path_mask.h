// The wildcard rule of agent-to-agent transfers: the receiver builds each
// target name from the request's source mask (a directory and a file mask
// with '*' and '?'), the name of the file that arrives and the destination
// mask, which may hold "&1".."&9" (the parts the wildcards matched) and "*"
// (the whole wildcard text). Source and destination may live on different
// file systems with their own separators; VMS bracket paths are converted.
//
// The source name comes from the partner and is confined: it must begin with
// the mask's directory, and what follows must be a relative path without
// ".." (jx7::confinedName); a refusal is 63069 like any mismatch, and the
// receiver turns every failure into 63009. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ft {

// File-system types (`src_fs_type` of a request).
enum FileSystemType : int {
  kFsUnix = 0,
  kFsWindows = 1,
  kFsZos = 2,
  kFsZosUss = 3,
  kFsBs2000 = 4,
  kFsOs400 = 5,
  kFsOs400Ifs = 6,
  kFsNsk = 7,
  kFsVms = 8,
  kFsGcos = 9,
};

// This agent's own file system: UNIX, '/'.
inline constexpr std::int8_t kLocalFsType = kFsUnix;

// Limits of the rule: inputs are refused above kMaxMaskInput characters, a
// part matched by one wildcard run above kMaxInsert (an insert slot), a
// generated name above kMaxTargetName (the receiver's name buffer).
inline constexpr std::size_t kMaxMaskInput = 1023;
inline constexpr std::size_t kMaxInsert = 255;
inline constexpr std::size_t kMaxTargetName = 511;

inline constexpr std::int32_t kMaskMismatch = 63069;    // inserts: mask|name|
inline constexpr std::int32_t kMaskRunTooLong = 63068;  // inserts: run|part (no closing '|')

// The failure of the rule: the message number and its inserts.
struct MaskError {
  std::int32_t number = 0;
  std::string inserts;
};

// The separator of a type ('\0' outside 0-9).
char fileSystemSeparator(int type) noexcept;
// Types whose specifications are split at their last separator (0, 1, 3, 6, 8, 9).
bool isHierarchical(int type) noexcept;

// The target name for `sourceName` (as the sender stored it) from the
// request's `sourceMask` and `destinationMask`: 0 and `out`, or -1 and `err`
// (63068 or 63069).
int evaluateMask(std::string_view sourceMask, std::string_view sourceName,
                 std::string_view destinationMask, std::string& out, int sourceType,
                 int destinationType, MaskError& err);

// Matches `name` against `mask` ('*' any run, '?' one character; literals
// compared upper-cased unless caseSensitive). Appends one insert per wildcard
// character consumed and sets the wildcard text (from the first part a
// wildcard matched to the end of the last one). Characters left over in the
// name or the mask do not fail the match. 0, or -1 and `err`.
int matchMask(std::string_view mask, std::string_view name, bool caseSensitive,
              std::vector<std::string>& inserts, std::string& wildcardText, MaskError& err);

// Splits the part matched by one run of '*' and '?' into one insert per
// character: '?' takes one character, '*' the rest but one for each '?' still
// to come. 0, or -1 and 63068 when the run holds more '?' than the part has
// characters.
int splitWildcardRun(std::string_view run, std::string_view part, std::vector<std::string>& inserts,
                     MaskError& err);

// "[a.b]c.txt" as "/a/b/c.txt" ("-" in the directory list is "..").
std::string vmsPathToSlashes(std::string_view path);
// "/a/b/c.txt" as "[a.b]c.txt" (a ".." directory is "-"); the inverse of
// vmsPathToSlashes for paths with at least two '/'.
std::string slashesToVmsPath(std::string_view path);

// The first occurrence of `literal` in `text`, both compared upper-cased
// (ASCII); npos when there is none.
std::size_t findIgnoreCase(std::string_view text, std::string_view literal) noexcept;

}  // namespace ft
