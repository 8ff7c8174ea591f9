// jxsvcmgr: the service manager's program entry.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "svcmgr/main_loop.h"
#include "svcmgr/service_program.h"

namespace {

std::string ownPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("jxsvcmgr");
}

// The program as it started: a self-restart executes it again.
std::string g_executable;
std::vector<std::string> g_arguments;
int g_exitCode = 0;

void runService(const std::string& name, const std::string& ini, bool console) {
  svcmgr::Manager m;
  m.executablePath = g_executable;
  m.arguments = g_arguments;
  m.installName = name;
  m.iniPath = ini;
  m.consoleMode = console;
  // Under systemd standard error is the journal; a console shows the log.
  m.journal = !console;
  svcmgr::RunOptions options;
  options.bridgeSignals = true;
  if (!console) svcmgr::ReportServiceStatus(svcmgr::ServiceState::kStartPending, 0, 3000);
  svcmgr::RunServiceManager(m, options);
  // A self-restart comes back only when its exec failed.
  if (m.selfRestart) g_exitCode = 1;
  // A start that could not serve fails: systemd (Restart=on-failure) and a
  // user at the console see it; the journal files the lines as errors.
  for (const std::string& line : m.failures) {
    if (m.journal) {
      m.journalStream.write(svcmgr::PriorityText(svcmgr::Priority::kError).append(line));
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  if (!m.failures.empty()) {
    g_exitCode = m.anotherRuns ? svcmgr::kAnotherRunsExitCode : svcmgr::kActionFailedExitCode;
  }
  if (console) return;
  svcmgr::ReportServiceStatus(svcmgr::ServiceState::kStopPending, 0, 3000);
  svcmgr::ReportServiceStatus(svcmgr::ServiceState::kStopped, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the loop takes SIGTERM, SIGINT and SIGHUP.
  platform::blockLoopSignals();
  std::vector<std::string> args(argv, argv + argc);
  g_arguments = args;
  g_executable = ownPath();
  svcmgr::ProgramHooks hooks;
  hooks.control = svcmgr::ServiceControlFromEnvironment();
  hooks.executable = g_executable;
  hooks.runService = runService;
  int rc = svcmgr::ServiceProgramMain(args, hooks, stdout, stderr);
  std::fflush(stdout);
  return rc != 0 ? rc : g_exitCode;
}
