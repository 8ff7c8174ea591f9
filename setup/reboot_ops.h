// Replacements and deletions that wait for the next reboot. A request is
// appended, atomically and under a lock, to the pending-operations file; the
// first one also writes a oneshot systemd unit that runs "setup
// apply-pending" early at boot, which carries the requests out in order.
// The marker "RebootRequired" in the install directory tells later runs that
// replacements are pending; its own deletion is one of the requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "setup/installer.h"

namespace setup {

inline constexpr const char* kRebootMarkerName = "RebootRequired";
inline constexpr const char* kPendingUnitName = "mvpki-pending-ops.service";
inline constexpr const char* kApplyPendingWord = "apply-pending";

struct PendingOperation {
  std::string source;
  std::string destination;  // empty: delete the source
  bool operator==(const PendingOperation&) const = default;
};

// An empty destination asks for the deletion of the source (a file, or an
// empty directory), else for the move of the source over the destination.
// With a marker path, the marker is created and its deletion requested.
// True when the request was recorded.
bool ScheduleAtReboot(Installer& run, const std::string& source, const std::string& destination,
                      const std::string& marker, bool isDirectory);

// The file's lines: "rename <source> <destination>" and "delete <source>",
// paths with '%', blanks and control characters as %XX.
std::string FormatPendingOperations(const std::vector<PendingOperation>& operations);
// False for a text that is not such lines.
bool ParsePendingOperations(std::string_view text, std::vector<PendingOperation>& operations);

// "setup apply-pending": carries the requests out in order under the file's
// lock; a deletion of what is gone already counts as done, and a directory
// that is not empty stays where it is (its request is done). A request that
// fails stays pending with every one after it, since a later request may
// depend on it. Returns the exit code: 0 when nothing is left pending, else 3.
int ApplyPendingOperations(Installer& run);

// The unit that runs the program's "apply-pending" at boot; empty when a
// path cannot be written into a unit file.
std::string PendingUnitText(const Settings& settings);

}  // namespace setup
