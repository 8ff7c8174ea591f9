// CJXEXApp, jxagent's application: the start-up (InitInstance) that starts
// the socket layer, creates the main window, settles the ini file from the
// command line, builds the executor, installs the crash handler, opens the
// listen sockets and starts connecting to the server's CPs; the main loop
// (Run) and the end (ExitInstance) with the process's exit code. The tray
// icon and the About box have no display here: their texts are kept.
//
// Command line: the arguments are joined with blanks into one text, which
// is read as the system reads its command line: "-$$l<pid>\<handle>" (an
// output-capture descriptor inherited from the service manager: kept open,
// never written) is cut off; then empty (the program's name with ".ini"),
// "-I <path>", "-V[file]" (the version line into the file, else to
// standard output), or the whole text as the ini path. "?" and "-I" alone
// name no file (exit 63). "-h" and "--help" print the usage, "--version"
// the version line (both exit 0); any other text that begins with "-" is
// still tried as a path, and when no such file opens it is reported as an
// unknown option with what was expected (exit 63).
//
// Threads: the loop thread (the thread that runs main).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/agent_command_line.h"
#include "agent/base/tstring.h"
#include "agent/core/crs_frame.h"
#include "platform/event_loop.h"

namespace jx7 {

// The running program's path (/proc/self/exe).
std::string programPath();
// "<program's base name without extension> version <version>".
std::string versionLine(const std::string& program);
// The usage text of -h and --help: the forms of the command line, where the
// ini file and the relative settings lie, the signals, the exit codes.
std::string usageText(const std::string& program);
// The line for an unknown option: what was given and what was expected.
std::string unknownOptionText(const std::string& option);

// The About box's texts.
struct AboutTexts {
  std::string title;     // "JX7 Agent [NAME]"
  std::string version;   // "Version 12.2.0+build.1034"
  std::string platform;  // "for Linux" ("für Linux" for German)
};
AboutTexts aboutTexts(const char* agentName);

class CJXEXApp {
 public:
  explicit CJXEXApp(StartupSeams seams = StartupSeams::defaults());
  ~CJXEXApp();
  CJXEXApp(const CJXEXApp&) = delete;
  CJXEXApp& operator=(const CJXEXApp&) = delete;

  // SIGTERM and SIGINT become "WM_JX7_SHUTDOWN", SIGHUP the logs' reopen
  // (main: the signals are blocked before any thread exists).
  void enableSignals() { signals_ = true; }

  // The start-up; false ends the process with ExitInstance's code.
  bool InitInstance(const std::vector<std::string>& arguments);
  // The main loop until the window closes; the window is gone afterwards.
  int Run();
  // Closes the agent context; the exit code.
  int ExitInstance();

  // The listen socket of `slot` on the port and address (empty: any), or
  // null with the reason logged.
  CExSocket* createListenSocket(int slot, std::uint16_t port, const tstring& address);
  // The tray icon's tooltip (flag 4 takes the window's title) and its removal.
  int updateTrayIcon(int flags, int operation);
  void removeTrayIcon() { trayIcon_ = false; }

  platform::EventLoop& loop() noexcept { return loop_; }
  CrsFrame* frame() noexcept { return frame_.get(); }
  const std::string& iniPath() const noexcept { return iniPath_; }
  int captureHandle() const noexcept { return captureHandle_; }
  const std::string& trayTip() const noexcept { return trayTip_; }
  bool hasTrayIcon() const noexcept { return trayIcon_; }

  static constexpr int kTrayAdd = 0;
  static constexpr int kTrayModify = 1;
  static constexpr int kTrayDelete = 2;

 private:
  // The failed start: the window's shutdown as far as the start got.
  bool failStart(bool withReason);
  void takeCapture(const CommandLine& line);

  platform::EventLoop loop_;
  StartupSeams seams_;
  std::unique_ptr<CrsFrame> frame_;
  std::string iniPath_;
  int captureHandle_ = -1;
  // Listening sockets the service manager handed over, not taken yet.
  std::vector<int> handedListeners_;
  bool signals_ = false;
  bool trayIcon_ = false;
  std::string trayTip_;
};

}  // namespace jx7
