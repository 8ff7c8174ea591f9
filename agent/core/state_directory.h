// Where the agent keeps its own state: the status stores and reports of its
// transfers, its records of what they made, the agent shell's output. Today
// that is the temporary directory ([VARIABLES] JX_EX_PATH_TEMP) wherever no
// one but the agent may change it. Where others may (a sticky /tmp, another
// user's directory, a group's), they could plant names there that the agent
// then refuses (turning resumes off, refusing transfers): the agent keeps
// its state in a directory of its own instead, made by it under a random
// name (0700) in the temporary directory when nobody can replace that
// directory there (a sticky one of root's), else beside its ini file. The
// directory's name is recorded beside the ini file ("<own name>.state",
// 0600), where only the agent writes, so that the next start finds it
// again and a transfer cut off goes on after a restart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/base/tstring.h"

namespace jx7 {

// What others may do to a directory and what lies in it, found by walking
// its path from "/" without following a link the walk has not checked.
struct DirectoryExposure {
  // False when the path could not be walked (`why` says why).
  bool examined = false;
  // The agent's alone: its own directory (or root's) without group or
  // other write bits, and no directory or link on its way lets anyone else
  // replace it.
  bool agentsOnly = false;
  // A directory the agent makes in it stays the agent's: the path is safe as
  // above, and the directory is root's or the agent's and either shut to
  // others or sticky.
  bool holdsOwn = false;
  // Why it is not the agent's alone ("mode 1777", "owned by uid 1000",
  // "'/home/his' (uid 1000, mode 0755) may replace what lies in it").
  std::string why;
};

// Walks `path` (absolute, or relative to the working directory), following
// links (40 at most) as the kernel would, and tells who else may change it.
DirectoryExposure examineDirectory(const std::string& path);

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
};

// Chooses the state directory of the agent whose temporary directory is
// `tempPath` (made already), whose ini file is `iniPath` and whose own name
// is `ownName` (the ini file's name without its extension): `tempPath`
// itself where only the agent may change it, else (also where it cannot be
// walked) its own directory, found
// through the record "<ownName>.state" beside the ini file or made anew
// (and recorded) when the record names none that is still this agent's
// where it would make one now.
StateSettlement settleStateDirectory(const std::string& tempPath, const std::string& iniPath,
                                     const std::string& ownName);

class AgentContext;

// Start warnings of the state directory (the agent's log, standard error,
// the journal): the temporary directory others may change, with the
// directory the state went to; a name that cannot be recorded; an earlier
// own directory not used.
inline constexpr std::uint32_t kMsgSharedTempPath = 2001286;
inline constexpr std::uint32_t kMsgStateNotRecorded = 2001287;
inline constexpr std::uint32_t kMsgStateLeftBehind = 2001288;

// At start, once the temporary directory is made: settles the agent's state
// directory (`context.statePath`) and says once what the start found (the
// warnings above). False with `failure` naming the directory and the reason
// when no state directory can be had: the start cannot go on.
bool settleAgentState(AgentContext& context, std::string* failure);

// The directory where the agent keeps its own state: the one its start
// settled, else its temporary path; empty without an agent context. Every
// file the agent writes there and later reads back or continues is named
// below it (callers put the agent's prefix in front of the names).
tstring stateDirectory();

}  // namespace jx7
