// sys::ProcessBuilder, what to start and how: a command line run by
// /bin/sh -c, or a program with its argument vector executed directly; the
// directory, the standard handles, options, the environment and a file the
// program needs. start() runs it in a job, as the agent or as a logged-on
// user; startSuspended() leaves it waiting until Process::resume().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/base/tstring.h"

namespace sys {

class JobObject;
class Process;
class UserPrincipal;

class ProcessBuilder {
 public:
  static constexpr std::int64_t kNoHandle = -1;

  // The command line, run by /bin/sh -c (the command is the job; a missing
  // program shows as the shell's exit code 127).
  void setCommandLine(const tstring& commandLine) { commandLine_ = commandLine; }
  const tstring& getCommandLine() const noexcept { return commandLine_; }
  // With arguments, the first one is the program, executed directly (a name
  // without '/' is searched in PATH); the command line is then not used.
  void addArgument(const tstring& argument);
  void clearArguments() { arguments_.clear(); }
  // Empty: the agent's current directory. A missing one fails the start (267).
  void setCurrentDirectory(const tstring& directory) { directory_ = directory; }
  // Descriptors for the standard handles; kNoHandle gives /dev/null.
  void setStandardInput(std::int64_t fd) { handles_[0] = fd; }
  void setStandardOutput(std::int64_t fd) { handles_[1] = fd; }
  void setStandardError(std::int64_t fd) { handles_[2] = fd; }
  // key=value;... ("desktop" names a window station and desktop, which have
  // no meaning here).
  void setOptions(const tstring& options) { options_ = options; }
  // With a user: the user's environment (HOME, USER, LOGNAME, SHELL, PATH)
  // over the agent's (true) or alone (false). Without a user the agent's
  // environment is used.
  void setInheritEnvironment(bool inherit) { inheritEnvironment_ = inherit; }
  // "NAME=value" entries set on top of the environment.
  void addEnvironment(const tstring& entry);
  // The process's whole environment as given ("NAME=value" entries): nothing
  // is inherited or added, the user's names included.
  void setEnvironmentBlock(std::vector<std::string> block) {
    block_ = std::move(block);
    hasBlock_ = true;
  }
  // A file the program reads (a job file run by the shell): a start whose
  // file is missing or unreadable for the user fails with 2, 3 or 5 before
  // the program runs.
  void setRequiredFile(const tstring& path) { requiredFile_ = path; }

  // Starts the process in `job`, as `user` (logged on) or, with null, as the
  // agent's own user, and lets it run. Failures throw sys::IOException with
  // the system's code; no process is left running then.
  Process start(JobObject& job, UserPrincipal* user);
  // The same, but the process waits until Process::resume().
  Process startSuspended(JobObject& job, UserPrincipal* user);

 private:
  tstring commandLine_;
  std::vector<std::string> arguments_;
  tstring directory_;
  std::int64_t handles_[3] = {kNoHandle, kNoHandle, kNoHandle};
  tstring options_;
  bool inheritEnvironment_ = false;
  std::vector<std::string> environment_;
  std::vector<std::string> block_;
  bool hasBlock_ = false;
  tstring requiredFile_;
};

}  // namespace sys
