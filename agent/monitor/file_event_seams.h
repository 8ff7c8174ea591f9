// Test seams of the file-event module: hooks called on the thread that does
// a request's work, so that a test can hold the work at a gate, move a clock
// at a chosen step or make a thread fail. The agent sets none.
#pragma once

#include <cstdint>
#include <functional>

namespace fe {

struct FileEventSeams {
  // Before a request's work begins, on its thread: FH_PINF (both versions),
  // FH_DEL or FSCAN, with the 8-character request name.
  std::function<void(const char* request)> beforeWork;
  // At every directory entry a count of FH_PINF looks at, with its path.
  std::function<void(const char* path)> onEntry;
  // At every directory entry a listing of the file-event engine looks at,
  // with its path (on the thread of the check).
  std::function<void(const char* path)> onListing;
};

// Installs the seams (empty members: none) and returns the ones before.
FileEventSeams setFileEventSeams(FileEventSeams seams);

// The hooks' calls; nothing when no seam is set.
void seamBeforeWork(const char* request);
void seamOnEntry(const char* path);
void seamOnListing(const char* path);

// Before a check of a thread-mode event acts as the event's user, with the
// event's id: a system error code makes that switch fail with it (as a
// failed impersonation does), 0 lets it go on.
using UserSwitchSeam = std::function<int(std::int32_t event)>;
// Installs the seam (empty: none) and returns the one before.
UserSwitchSeam setUserSwitchSeam(UserSwitchSeam seam);
// 0 when no seam is set.
int seamUserSwitch(std::int32_t event);

}  // namespace fe
