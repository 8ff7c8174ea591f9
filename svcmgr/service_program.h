// The program jxsvcmgr: its command line (actions install, remove, restart,
// debug/console, help, version), the service run under systemd (a
// foreground daemon of a Type=notify unit, its states reported as sd_notify
// datagrams), and the unit's install, removal and restart through
// systemctl.
//
// Linux form: the service is the unit "JX7.ServiceManager[.<name>].service"
// in the unit directory; install writes it, remove stops, disables and
// deletes it, restart stops and starts it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace svcmgr {

inline constexpr char kServiceBaseName[] = "JX7.ServiceManager";
inline constexpr std::size_t kInstallNameMax = 16;

// How the program reaches systemd; the defaults, or the environment's
// JX7_SYSTEMD_UNIT_DIR and JX7_SYSTEMCTL (a stand-in: systemd then counts as
// running).
struct ServiceControl {
  std::string unitDirectory = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  bool systemdRunning = false;  // /run/systemd/system exists
  // systemd started this process (NOTIFY_SOCKET or INVOCATION_ID is set):
  // only then does a start without an action run the service.
  bool startedBySystemd = false;
};
ServiceControl ServiceControlFromEnvironment();

// "JX7.ServiceManager" or "JX7.ServiceManager.<name>"; the display name
// "JX7.ServiceManager [<name>]".
std::string ServiceName(const std::string& installName);
std::string DisplayName(const std::string& installName);
// The installation's name of a word of -restart or -remove: the service's
// own name ("JX7.ServiceManager", "JX7.ServiceManager.Ops", each also with
// ".service") stands for its installation ("", "Ops"); any other word is
// the installation's name.
std::string InstallationName(const std::string& word);

// Service states with their Windows values.
enum class ServiceState { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
// Reports the state to systemd (NOTIFY_SOCKET): start-pending extends the
// start time-out by the hint, running is READY=1, stop-pending STOPPING=1
// with the hint as time-out extension. Nothing in console mode or without
// NOTIFY_SOCKET; false when the datagram could not be sent.
bool ReportServiceStatus(ServiceState state, unsigned exitCode, int waitHintMs);
// Tells systemd that the service reloads (RELOADING=1 with the monotonic
// time): the self-restart's exec; the new image reports READY=1.
bool ReportServiceReloading();
// systemd's file descriptor store (FDSTORE=1; the unit's
// FileDescriptorStoreMax=kDescriptorStoreMax): a descriptor kept under a
// name (no ':'), given back to the service's next start after a crash or a
// restart (LISTEN_FDS), released by systemd once the service is stopped;
// the agents' listening sockets thus stay bound while no manager runs.
// Removing drops every descriptor of that name. Nothing in console mode or
// without NOTIFY_SOCKET.
inline constexpr int kDescriptorStoreMax = 256;
inline constexpr int kFirstStoredDescriptor = 3;  // SD_LISTEN_FDS_START
bool StoreServiceDescriptor(int fd, const std::string& name);
bool RemoveStoredDescriptors(const std::string& name);
// The descriptors systemd handed to this process (LISTEN_PID names it):
// LISTEN_FDS of them from descriptor 3, made close-on-exec; the variables
// leave the environment.
std::vector<int> TakeStoredDescriptors();
// The service's status text for `systemctl status` (STATUS=): what the
// manager gave up on, or waits for; empty clears it.
bool ReportServiceText(const std::string& status);
// Console mode: no reports (set by the actions debug and console).
void SetConsoleMode(bool console) noexcept;

// The unit file's text (install's step of writing it); `iniFile` as the
// service will read it (install makes a relative one absolute). The unit
// starts after network-online.target, is restarted when the manager fails
// (Restart=on-failure), reloads by SIGHUP (the log opened anew) and names
// the installation's README.
std::string UnitFileText(const std::string& executable, const std::string& installName,
                         const std::string& iniFile, const std::string& depend);

// "file:<prefix>/share/jx7/README.md" for a program in <prefix>/bin, the
// path percent-encoded.
std::string DocumentationUri(const std::string& executable);

// The actions; what they did goes to `out`, why they failed to `err`.
// InstallService is false when no unit was written (a unit of that name
// exists, say), RemoveService when none was removed (there is none),
// RestartService when the service was not stopped and started again (no
// systemd, no such unit, a systemctl call that failed); its protocol lines
// go to `logFile` (none when empty).
void PrintUsage(std::FILE* out, const std::string& executable);
bool InstallService(const ServiceControl& ctl, const std::string& name, const std::string& ini,
                    const std::string& executable, std::FILE* out, std::FILE* err);
bool RemoveService(const ServiceControl& ctl, const std::string& name, std::FILE* out,
                   std::FILE* err);
bool RestartService(const ServiceControl& ctl, const std::string& name, const std::string& logFile,
                    std::FILE* err);

// The exit code of an option the program does not know (named on standard
// error with the usage and "Please enter correct command."), as the other
// programs end on an unknown option.
inline constexpr int kUsageExitCode = 64;
// The exit code of an install that wrote no unit, a remove that removed
// none, or a restart that did not start the service again; of a run that
// could not serve.
inline constexpr int kActionFailedExitCode = 1;
// The exit code of a run that did not start because another manager of the
// same ini file runs (the unit does not restart it for that).
inline constexpr int kAnotherRunsExitCode = 69;

// The program entry (argv[0] included); the exit code. `runService` runs
// the manager (console or daemon) with the name and ini path found. A first
// argument "-i<ini>" is the service's command line with the default
// installation's ini file (what -install writes into the unit), not an
// action; only an abbreviation of -install ("-inst") is an unknown option.
// Started otherwise than by systemd, that command line is a usage error
// (kUsageExitCode, the usage on standard error and how to run it).
struct ProgramHooks {
  ServiceControl control;
  std::string executable;  // the running program's path
  // Runs the manager; console tells the action debug/console from the
  // daemon.
  void (*runService)(const std::string& name, const std::string& ini, bool console) = nullptr;
};
int ServiceProgramMain(const std::vector<std::string>& args, const ProgramHooks& hooks,
                       std::FILE* out, std::FILE* err);

}  // namespace svcmgr
