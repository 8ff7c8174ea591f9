// Starting and stopping managed processes: a process entry started as the
// manager's own child (no job: a job around an agent would hold the agent's
// own job keepers), optionally as another user and with its output lines
// captured through descriptor 3, and stopped by SIGTERM or SIGKILL.
//
// The command line is split with double-quote rules and executed directly
// (no shell). The child gets a new session, /dev/null on 0 and 1, a pipe
// to the manager on 2 (its standard error, passed on line by line), the
// capture pipe's write end as 3 ("-$$l<manager pid in hex>\3" on its command line)
// and the manager's environment without NOTIFY_SOCKET, or, with a LOGON, the
// user's own (HOME, USER, LOGNAME, SHELL, PATH).
//
// Everything here runs on the manager's thread; the main loop watches the
// pidfd and the capture pipe of each running entry and calls ReadCapture and
// CollectProcessEnd when they are readable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "svcmgr/manager.h"

namespace svcmgr {

// The manager's environment for the programs it starts (managed ones
// without LOGON, systemctl): NOTIFY_SOCKET is the manager's own.
std::vector<std::string> ManagerEnvironment();

// The words of a command line: blanks and tabs separate words outside
// double quotes; a double quote switches quoting; 2n backslashes before a
// double quote give n backslashes (the quote switches), 2n+1 give n and a
// literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);
// The command as started: the first "-svc%port%" (when there is none, the
// first "-SVC%PORT%") replaced by "-svc" and the port, then, when the output
// is captured, " -$$l", the manager's process id in upper-case hex, "\3".
std::string BuildCommandLine(const std::string& command, int port, bool capture);

// Starts the entry (a variant's command when `variant` names one); true when
// the process runs. Logs 22016, 22004, 22005, 22006, 22021, 22007; 22037 for
// an unknown variant and 22008 with the code for a failed logon or start.
bool StartManagedProcess(Manager& m, SvcProcessEntry& e, int port, const char* variant);

// Stops the entry: 'S' and 'C' (any other mode) send SIGTERM, 'A' SIGKILL;
// logs 22010 and notes the stop as the manager's own (`stopRequested`). With `wait`, waits up to
// the manager's stop wait: once the process ended, logs 22022, frees its held lines and returns 1;
// if it did not, stops it with 'A' without waiting. Without, returns 1 when the signal was sent, 0
// when not (also for an entry that does not run).
int StopManagedProcess(Manager& m, SvcProcessEntry& e, char mode, bool wait);

// SIGHUP (systemctl reload after logrotate renamed the logs): passed on to
// each running program, to its own process alone (never its process group:
// the jobs an agent runs are not signalled), so that each opens its log
// anew; logged per program. A program that SIGHUP would end (it neither
// catches, blocks nor ignores it, as /proc says) is left alone, with a line.
void PassReloadOn(const Manager& m);

// One read (at most 511 bytes) of the entry's capture pipe into its held
// lines: the bytes read, 0 at the end of the pipe (or a read error), -1 when
// nothing is there now.
long ReadCapture(SvcProcessEntry& e);
// Reads what is in the capture pipe now and closes it; the held lines stay.
void CloseCapture(SvcProcessEntry& e);

// Passes on what the entry's program wrote to its standard error (a pipe):
// each whole line into the log ("<name>: <line>"), and in service mode to
// the manager's standard error ("<name>: <line>"). At most 64 KiB a call:
// the bytes read, 0 at the end of the pipe (or a read error), -1 when
// nothing is there now.
long ReadStandardError(const Manager& m, SvcProcessEntry& e);
// At the program's end: passes on what is in the pipe now (at most 256 KiB)
// and the text of a last line without line end, then closes the pipe.
void CloseStandardError(const Manager& m, SvcProcessEntry& e);

// When the entry's process has ended: reaps it, gives its exit code, notes
// the signal that ended it (`endSignal`), closes its handle and its capture
// pipe (what is in the pipe is read first; the held lines stay) and returns
// true. False while it runs.
bool CollectProcessEnd(SvcProcessEntry& e, std::uint32_t& exitCode);
// The exit code of an ended process: its exit status; 24081965 after the
// manager's SIGKILL; 0xC0000005 for SIGSEGV; else 128 + signal.
std::uint32_t ExitCodeOf(const SvcProcessEntry& e, const platform::ProcessExit& exit);

}  // namespace svcmgr
