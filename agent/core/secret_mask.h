// The one masking of secrets in texts that the agent copies into its log or
// trace or shows to a diagnostic user: lines of the ini file (at start and at
// every log switch) and environment entries (the job environment trace, the
// diagnostic shell). A line "key=value" whose key holds PASS, SECRET or TOKEN
// (any case) keeps its key and shows "********" as its value; the password
// of a "PROFILE=(name,password)" pair becomes asterisks; the [PASSWORD]
// section of an ini file is left out, its header included. Control bytes
// within these words are passed over ("PASS\x01WORD" is a secret too).
#pragma once

#include <string>

namespace jx7 {

inline constexpr char kMaskedValue[] = "********";

// Walks the lines of one text (an ini file) in order; environment entries
// take the same path.
class SecretMasker {
 public:
  // Masks the line in place; false when the line is to be left out.
  bool maskLine(std::string& line);

 private:
  bool inPasswordSection_ = false;
};

// One environment entry ("NAME=value"), masked.
std::string maskEnvironmentEntry(const std::string& entry);

}  // namespace jx7
