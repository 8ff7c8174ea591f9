// Where the agent keeps its own state: the status stores and reports of its
// transfers, its records of what they made, the agent shell's output. It
// lives only below directories nobody but the agent (root, or the agent's
// own account) may change, whatever the settings point at: the temporary
// directory ([VARIABLES] JX_EX_PATH_TEMP) itself where it is the agent's
// alone; else a directory of the agent's own, made under a random name
// (0700) where nobody can replace it (in a sticky temporary directory of
// root's, or beside the ini file) and recorded beside the ini file
// ("<own name>.state", 0600, where only the agent writes) so that the next
// start finds it again; where neither the temporary directory nor the ini
// file's directory allows that, a place of root's own (kRootStatePlace; an
// agent of another user: below its home), the agent's directory there named
// after its ini file, so that the next start finds it without a record.
//
// The directory is held, never named again: opened once, with the directory
// it lies in, and checked before every use (StateHold). A removed or
// replaced one (a cleaner of /tmp, someone's directory or link under its
// name) is made again; the agent's files are made and opened relative to
// the held descriptor only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/directory_exposure.h"
#include "agent/base/fd_guard.h"
#include "agent/base/tstring.h"

namespace jx7 {

// Root's own place for the state of agents whose temporary directory and
// ini file's directory are both open to others.
inline constexpr char kRootStatePlace[] = "/var/lib/jx7/state";

// The place of root's own for this process: kRootStatePlace as root, else
// "<home>/.local/state/jx7" of the agent's account.
std::string ownStatePlace();

// The state directory of a running agent, held by descriptor together with
// the directory it lies in, and checked before every use: it must still be
// there (not removed: a link count above 0), the agent's, and what its name
// in the held parent leads to (the device and inode held; NFS and FUSE do
// not always show a removal in the link count). A removed or replaced one is
// made again in the held parent: under its old name only where nobody but
// the agent may change that parent (the temporary directory itself, root's
// place), else under a new random name (recorded anew), never through a name
// another may hold now. Any thread may use it; one lock guards it.
class StateHold {
 public:
  // Holds `directory` (open, checked), the entry `name` of `parent` (open),
  // named `path` for the log; `parentPath` names the parent for a directory
  // made again. With `sameName` a directory made again takes the same name
  // first. A non-empty `recordDirectory` is where the record of a directory
  // made again is written ("<recordName>").
  StateHold(int parent, std::string parentPath, int directory, std::string name, std::string path,
            bool sameName, std::string stem, std::string recordDirectory, std::string recordName);
  ~StateHold();
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;

  // The directory checked now (made again when it was removed or replaced):
  // a descriptor of its own for the caller. sys::IOException when none can be
  // had (the reason said once through `failed`).
  sys::FdGuard open();
  // Its path as the log names it now.
  std::string path() const;
  // Whether `directory` names it, now or as it was named earlier in this run
  // (paths built before it was made again).
  bool names(std::string_view directory) const;

  // Said once for each directory made again: the old path, why it was not
  // used, the new path and, when its record could not be written, why.
  std::function<void(const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      remade;
  // Said once when none can be had (again once it could be had meanwhile):
  // the path, why.
  std::function<void(const std::string&, const std::string&)> failed;

 private:
  std::string check();
  std::string makeAgain(std::string& recordWhy);

  mutable std::mutex lock_;
  int parent_;
  std::string parentPath_;
  int directory_;
  std::string name_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uid_t owner_ = 0;
  bool sameName_;
  std::string stem_;
  std::string recordDirectory_;
  std::string recordName_;
  std::vector<std::string> earlier_;
  bool failing_ = false;
};

// What settleStateDirectory found and chose.
struct StateSettlement {
  std::string path;      // the state directory (the temporary path itself, or the agent's own)
  bool shared = false;   // the temporary directory is not the agent's alone
  std::string why;       // when shared: what lets others in
  bool recorded = true;  // the next start finds `path` again
  std::string recordDirectory;  // where the record lies (or would)
  std::string recordWhy;        // when not recorded: why
  // Own directories of earlier starts that are not used any more, each
  // "path|reason": left as they are, named once (their record goes).
  std::vector<std::string> leftBehind;
  // Non-empty when no state directory could be had: the start cannot go on.
  std::string failure;
  // The directory chosen, held (null with a failure).
  std::shared_ptr<StateHold> hold;
};

// Chooses the state directory of the agent whose temporary directory is
// `tempPath` (made already), whose ini file is `iniPath` and whose own name
// is `ownName` (the ini file's name without its extension): `tempPath`
// itself where only the agent may change it, else (also where it cannot be
// walked) its own directory: where the record "<ownName>.state" can be kept
// beside the ini file, in `tempPath` (a sticky one of root's) or beside the
// ini file, found through the record or made anew (and recorded) when the
// record names none that is still this agent's where it would make one now;
// else "<ownName>.<digits of the ini file's path>" in `place` (made as
// needed; it must be the agent's alone, walked from "/").
StateSettlement settleStateDirectory(const std::string& tempPath, const std::string& iniPath,
                                     const std::string& ownName,
                                     const std::string& place = ownStatePlace());

class AgentContext;

// Start warnings of the state directory (the agent's log, standard error,
// the journal): the temporary directory others may change, with the
// directory the state went to; a name that cannot be recorded; an earlier
// own directory not used.
inline constexpr std::uint32_t kMsgSharedTempPath = 2001286;
inline constexpr std::uint32_t kMsgStateNotRecorded = 2001287;
inline constexpr std::uint32_t kMsgStateLeftBehind = 2001288;
// While it runs: the state directory was removed or replaced and is made
// again; none can be made again.
inline constexpr std::uint32_t kMsgStateMadeAgain = 2001315;
inline constexpr std::uint32_t kMsgStateLost = 2001316;

// At start, once the temporary directory is made: settles the agent's state
// directory (`context.statePath`) and says once what the start found (the
// warnings above). False with `failure` naming the directory and the reason
// when no state directory can be had: the start cannot go on.
bool settleAgentState(AgentContext& context, std::string* failure);

// The directory where the agent keeps its own state, as the log names it:
// the one its start settled (as it is named now), else its temporary path;
// empty without an agent context. Files of the state are named below it
// (callers put the agent's prefix in front of the names) but reached only
// through openStateDirectory or openStateEntry.
tstring stateDirectory();

// The state directory, checked (StateHold::open): a descriptor of its own.
// -1 without an agent context; where no start settled one (a test's
// context), the directory stateDirectory() names, opened as named (made
// when missing).
// sys::IOException when it cannot be had.
sys::FdGuard openStateDirectory();

// For `path`, a file of the agent's state named below stateDirectory() (as
// it is named now or was earlier in this run): the held state directory,
// checked (openStateDirectory), and the file's name there. Nothing for any
// other path (and where no start settled a state directory).
// sys::IOException as openStateDirectory.
// Whether `path` names the held state directory (as above); false where no
// start settled one.
bool isStateDirectory(std::string_view path);
struct StateEntry {
  sys::FdGuard directory;
  std::string name;
};
std::optional<StateEntry> openStateEntry(std::string_view path);

}  // namespace jx7
