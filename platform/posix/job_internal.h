// What the job code of the agent (job.cpp) shares with the keeper program
// (job_keeper.cpp): the files of a job directory, the keeper's plan and its
// encoding, and small helpers. The job's process is set up by
// child_setup.cpp, whose reports the agent reads. Private to platform/.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/thread_identity.h"

namespace platform::jobfiles {

// Files of a job directory. Only the agent's user may open the lock files:
// a reader holds nothing the agent or a keeper waits on.
inline constexpr const char* kHolder = "holder";           // shared-locked by every agent handle
inline constexpr const char* kKeeperLock = "keeper.lock";  // locked by the running keeper
inline constexpr const char* kStatus = "status";           // the keeper's record (key=value lines)
inline constexpr const char* kNote = "terminate";          // exit code asked for by a termination
inline constexpr const char* kCgroup = "cgroup";           // path of the job's cgroup
inline constexpr const char* kSeen = "seen";               // an agent has read the ended status
inline constexpr const char* kRootLock = ".lock";          // serialises creation and removal
// The job module's record of the job messenger's reports (the agent's alone).
inline constexpr const char* kReports = "reports";

// A bounded text built without the heap.
struct Text {
  char data[768];
  std::size_t len = 0;
  Text() noexcept { data[0] = '\0'; }
  Text& add(const char* s) noexcept;
  Text& add(std::int64_t v) noexcept;
};

// Who reads a job's records: root (the agent's user) and the job's own
// processes, as the job's user (the job messenger reads the status and the
// cgroup record), through access-control entries for that user alone, which
// the keeper sets before the job's process starts (never through a group
// that others may share; where the file system cannot grant that, the
// records stay the agent's user's alone). No other user lists the root (a
// shared root ends 0711: what others and the group may read or write of it
// goes) or enters a job's directory.
inline constexpr mode_t kPrivateDirectoryMode = 0700;
inline constexpr mode_t kSharedRecordMode = 0640;  // status: the mask of the user's entry
inline constexpr mode_t kPrivateRecordMode = 0600;

// Rewrites a small file of the job (status, termination note) with
// platform::rewriteFile: a new file gets `mode`, an existing one keeps its
// mode and owner (and the new file takes the directory's default
// access-control entries); not flushed (a restart of the machine ends every
// job they describe). 0 or the system's code.
int writeRecord(const std::string& path, const char* data, std::size_t len, mode_t mode) noexcept;
// A record's number: blanks, an optional '-', digits (what follows them is
// not read). False for no digits, or a number beyond 64 bits.
bool parseInt(const char* p, std::int64_t& out) noexcept;
// Calls `probe(arg)` with the file-system identity `uid`, `gid` (setfsuid,
// setfsgid: this thread alone) and takes the thread's own again after it;
// `result` is what the probe found. False when the identity was not taken
// (no privilege for it): the probe did not run.
bool asFileIdentity(uid_t uid, gid_t gid, bool (*probe)(void*), void* arg, bool& result) noexcept;
// True when nobody holds a lock on the file (or it is missing).
bool lockFree(const char* path) noexcept;
// Removes a job directory's known files (and temporaries of their
// rewrites), the directory and its cgroup.
void removeJobFiles(const char* dir, const char* cgroupDir) noexcept;

// Holds the job root's lock for a scope. Only the agent's user can open it;
// for anyone else held() is false. The lock file stays open in the process
// (one per root): a scope costs the flock and its release.
class RootLock {
 public:
  explicit RootLock(const char* path) noexcept;
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
  void* file_ = nullptr;
};

// Everything the keeper needs, prepared by the agent before it starts the
// keeper and passed on a descriptor. Descriptor numbers are those the keeper
// inherits.
struct KeeperPlan {
  std::string dir;                       // the job directory
  std::string rootLock;                  // the job root's lock file
  std::string cgroupDir;                 // empty: no cgroup
  std::string program;                   // a name without '/' is searched in the environment's PATH
  std::vector<std::string> arguments;    // argv, argv[0] included
  std::vector<std::string> environment;  // "NAME=value"
  std::string directory;                 // empty: the keeper's (the agent's)
  std::string requiredFile;
  int handles[3] = {-1, -1, -1};  // -1: /dev/null
  int report = -1;                // write end of the start report
  int gate = -1;                  // the process's end of the gate
  bool setIdentity = false;
  Identity identity;
  Identity own;  // the agent's identity, for a start without one
  // The account's PAM session for the job's life (the session keeper
  // only); empty user: none.
  std::string sessionService;
  std::string sessionUser;
};

// Field by field, little-endian lengths; decode checks every bound.
std::string encodePlan(const KeeperPlan& plan);
bool decodePlan(const char* data, std::size_t size, KeeperPlan& plan);

}  // namespace platform::jobfiles
