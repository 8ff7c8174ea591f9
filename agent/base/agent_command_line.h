// The agent's command line as the agent reads it, and the ini file it names:
// what the agent's start and the service manager that starts it (to hold the
// agent's listen port) both read alike.
#pragma once

#include <string>
#include <vector>

namespace jx7 {

// The command line as read.
struct CommandLine {
  enum class Action { kRun, kVersion, kNoFile, kHelp };
  Action action = Action::kRun;
  std::string iniPath;         // kRun: empty for the default
  bool unknownOption = false;  // kRun: the path begins with an option we do not know
  std::string versionFile;     // kVersion: empty for standard output
  bool capture = false;        // "-$$l" was given
  unsigned capturePid = 0;
  long captureHandle = -1;  // the descriptor number, -1 when none was named
};
// `arguments` without the program's name.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The default ini file of the program at `program`: the path with its
// extension replaced by "ini", or ".ini" appended.
std::string defaultIniPath(const std::string& program);

// The ini file an agent started with `arguments` reads: the one named, made
// absolute against `directory` as the agent makes it against its working
// directory, else the default beside `program` (its path as /proc/self/exe
// shows it to the agent). Empty when the command line runs no agent (help,
// a version, a file to choose).
std::string agentIniPath(const std::vector<std::string>& arguments, const std::string& program,
                         const std::string& directory);

}  // namespace jx7
