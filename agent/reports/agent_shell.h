// rep::AgentShell, the agent's diagnostic command shell: a REP_GET whose file
// name is "<AGENTSHELL>" followed by a command runs that command (when
// [GLOBAL] allow_agentshell is on), and the report module serves the text it
// wrote like any report, deleting the file at the transfer's end.
//
// The output lies in an agent-private directory in the agent's state
// directory (outputDirectory, mode 0700; reached through the held state
// directory, jx7::openStateDirectory, and held open itself) as "A<report id
// in base 26>.out" behind the agent's own prefix (jx7::agentFilePrefix():
// "agent2_" for the agent of agent2.ini, none for jxagent.ini's), created
// 0600 without following a link after a stale file of that name is removed.
// Only the command name is upper-cased; arguments keep their case. Every
// command runs on the loop thread and waits on nothing outside the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/base/descriptor.h"
#include "agent/base/path.h"
#include "agent/base/tstring.h"

namespace rep {

inline constexpr char kShellPrefix[] = "<AGENTSHELL>";
inline constexpr std::size_t kShellPrefixLength = sizeof kShellPrefix - 1;
// A failing command.
inline constexpr std::int32_t kShellCommandFailed = 63071;

// True when `name` begins with "<AGENTSHELL>".
bool isShellRequest(const tstring& name) noexcept;

// The directory of the shell's output files under `tempPath`.
tstring outputDirectory(const tstring& tempPath);

class AgentShell {
 public:
  AgentShell() = default;
  ~AgentShell();
  AgentShell(const AgentShell&) = delete;
  AgentShell& operator=(const AgentShell&) = delete;

  // Takes the command from `text` and creates the output file for the report
  // `reportId` in `tempPath` (empty: the agent context's). Nothing when the
  // text is no shell request. sys::IOException when the file cannot be made.
  void open(const tstring& text, std::int32_t reportId, const tstring& tempPath = tstring());
  // Runs the command into the output file (an unknown one writes nothing).
  // jx7::JXException 63071 ("name|reason|") when the command fails.
  void execute();
  // Closes the output (a failure is traced) and, with `remove`, deletes it
  // (in the directory held).
  void close(bool remove);
  // The output's directory, held since open (the caller closes it; -1 when
  // none): a reader opens and removes the output relative to it, never
  // through outputPath.
  int takeDirectory() noexcept;

  const tstring& name() const noexcept { return name_; }
  const tstring& arguments() const noexcept { return arguments_; }
  bool hasArguments() const noexcept { return hasArguments_; }
  const sys::Path& outputPath() const noexcept { return outputPath_; }

 private:
  tstring name_;
  tstring arguments_;
  bool hasArguments_ = false;
  tstring commandText_;
  sys::Path outputPath_;
  std::string outputName_;
  int directory_ = -1;
  sys::descriptor output_;
};

}  // namespace rep
