#include "agent/core/jxex_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/base/agent_settings.h"
#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/journal.h"
#include "agent/base/listen_sockets.h"
#include "agent/base/system_info.h"
#include "agent/base/version.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/state_directory.h"
#include "platform/descriptor_limit.h"
#include "platform/errors.h"

namespace jx7 {

std::string programPath() { return sys::programPath(); }

std::string versionLine(const std::string& program) {
  std::string name = program.substr(program.find_last_of("/:\\") + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name + " version " + versionWithBuild();
}

std::string usageText(const std::string& program) {
  const std::string name = program.substr(program.find_last_of('/') + 1);
  std::string text;
  text += "usage: " + name + " [<ini file> | -I <ini file>]\n";
  text += "       " + name + " -V [<file>] | --version\n";
  text += "       " + name + " -h | --help\n\n";
  text += "Runs the agent with its settings from the ini file, by default\n  ";
  text += defaultIniPath(program) + "\n";
  text +=
      "(the program's path with \".ini\"); a relative ini file name is taken\n"
      "from the working directory. Relative paths in the ini file and the\n"
      "defaults \"../Temp/\", \"../Backup/\", \"../Resources/\" and \"JX.msl\" are\n"
      "taken from the program's directory, wherever the agent is started.\n"
      "-V writes the version line into the file, or to standard output.\n"
      "SIGTERM and SIGINT stop the agent; SIGHUP opens its log files anew\n"
      "(after a log rotation moved them).\n\n"
      "A start that cannot serve, and a run that ends after an error, says why\n"
      "in one line on standard error and in the log.\n"
      "Exit codes: 0 stopped; 1 the key store, the initial key package or the\n"
      "message library; 62 no network stack; 63 the ini file cannot be read;\n"
      "64 no memory, or an unknown option; 65 configuration (agent name, system\n"
      "name, one no server takes, port, CP list, a CP of another system);\n"
      "66 the log cannot be opened;\n"
      "67 message check; 68 logon refused by the server; 69 a module did not\n"
      "open; 70 the listen port; 71 the security handshake with the server\n"
      "failed (the key store may lack the server's key); 248 restart after an\n"
      "update.\n";
  return text;
}

std::string unknownOptionText(const std::string& option) {
  return "Unknown option '" + option +
         "': expected an ini file, -I <ini file>, -V [<file>], --version or --help.";
}

AboutTexts aboutTexts(const char* agentName) {
  AboutTexts texts;
  texts.title = std::string("JX7 Agent [") + (agentName != nullptr ? agentName : "") + "]";
  texts.version = std::string("Version ") + kVersion;
  const char* language = std::getenv("LC_ALL");
  if (language == nullptr || language[0] == '\0') language = std::getenv("LANG");
  const bool german = language != nullptr && std::strncmp(language, "de", 2) == 0;
  texts.platform = german ? "f\xC3\xBCr Linux" : "for Linux";
  return texts;
}

CJXEXApp::CJXEXApp(StartupSeams seams) : loop_(monotonicMillis), seams_(std::move(seams)) {}

CJXEXApp::~CJXEXApp() {
  frame_.reset();
  if (captureHandle_ > 2) ::close(captureHandle_);
  for (int fd : handedListeners_) ::close(fd);
}

int CJXEXApp::updateTrayIcon(int flags, int operation) {
  if (operation != kTrayAdd && (frame_ == nullptr || !trayIcon_)) return 0;
  if (operation == kTrayDelete) {
    trayIcon_ = false;
    return 1;
  }
  trayIcon_ = true;
  if ((flags & 4) != 0 && frame_ != nullptr)
    trayTip_ = std::string(frame_->title.c_str()).substr(0, 128);
  return 1;
}

void CJXEXApp::takeCapture(const CommandLine& line) {
  captureHandle_ = -1;
  if (!line.capture || line.captureHandle < 0 || line.captureHandle > INT32_MAX) return;
  const int fd = static_cast<int>(line.captureHandle);
  // Kept for the life of the process, never written; jobs do not inherit it.
  if (::fcntl(fd, F_GETFD) < 0) return;
  if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  captureHandle_ = fd;
}

bool CJXEXApp::failStart(bool withReason) {
  if (frame_ == nullptr) return false;
  if (withReason) frame_->closeReason = 1;
  removeTrayIcon();
  frame_->DestroyWindow();
  frame_.reset();
  return false;
}

bool CJXEXApp::InitInstance(const std::vector<std::string>& arguments) {
  traceFunctionEntry("CJXEXApp::InitInstance");
  // Before the first line: under systemd every line carries its priority.
  agentJournal().setServiceMode(detectServiceMode());
  // Links are descriptors: the agent takes what the hard limit allows (the
  // start's lines name it); its jobs get the soft limit it was given.
  platform::raiseDescriptorLimit();
  if (!seams_.startSockets()) {
    reportStartupFailure("Unable to initialize Socket driver, reason: 'no usable network stack'.");
    setAgentExitCode(kExitSocketLayer);
    return false;
  }
  frame_ = std::make_unique<CrsFrame>(loop_, seams_);
  if (signals_) {
    loop_.bridgeSignal(SIGTERM, frame_->targetId(), frame_->wmShutdown);
    loop_.bridgeSignal(SIGINT, frame_->targetId(), frame_->wmShutdown);
    // logrotate's signal: the logs move to new files, the agent runs on.
    loop_.bridgeSignal(SIGHUP, frame_->targetId(), frame_->wmReopenLogs);
  }
  updateTrayIcon(7, kTrayAdd);

  const CommandLine line = parseCommandLine(arguments);
  takeCapture(line);
  handedListeners_ = takeHandedListeners();
  if (line.action == CommandLine::Action::kHelp) {
    std::fputs(usageText(programPath()).c_str(), stdout);
    std::fflush(stdout);
    return failStart(false);
  }
  if (line.action == CommandLine::Action::kVersion) {
    const std::string text = versionLine(programPath());
    if (line.versionFile.empty()) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    } else {
      const int fd =
          ::open(line.versionFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        (void)written;
        ::close(fd);
      }
    }
    return failStart(false);
  }
  std::string path;
  if (line.action == CommandLine::Action::kNoFile) {
    path = "?";
  } else if (line.iniPath.empty()) {
    path = defaultIniPath(programPath());
  } else {
    try {
      path = sys::fullPathName(tstring(line.iniPath.c_str())).c_str();
    } catch (sys::IOException&) {
      path = line.iniPath;
    }
  }
  const int test =
      line.action == CommandLine::Action::kNoFile ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (test < 0 && line.unknownOption) {
    reportStartupFailure(unknownOptionText(line.iniPath).c_str());
    // The usage's forms after it, as other programs answer a wrong command line.
    const std::string usage = usageText(programPath());
    std::fputs(usage.substr(0, usage.find("\n\n") + 1).c_str(), stderr);
    std::fflush(stderr);
    setAgentExitCode(kExitUsage);
    return failStart(true);
  }
  if (test < 0) {
    const std::string reason = line.action == CommandLine::Action::kNoFile
                                   ? std::string("no file was named")
                                   : platform::describeErrno(errno);
    const std::string text =
        "Unable to open INI File, path '" + path + "', reason: '" + reason + "'.";
    reportStartupFailure(text.c_str());
    setAgentExitCode(kExitIniFile);
    return failStart(true);
  }
  ::close(test);
  iniPath_ = path;

  if (!frame_->InitExecutor(path.c_str())) return failStart(true);
  AgentContext* context = AgentContext::instance();

  const bool dumps = switchSetting(context->ini, Setting::kCaptureDump);
  seams_.installCrashHandler(context->tempPath.c_str(), !dumps);
  // Not after 2001289: a directory the agent cannot write takes no crash file.
  if (dumps && crashDirectoryProblem() == 0) frame_->LogMsg(2000228, nullptr);

  try {
    context->determineBindAddress();
  } catch (RuntimeException& e) {
    failStartup(kExitConfiguration, e.what());
    return failStart(true);
  }
  if (context->port == 0) {
    failStartup(kExitConfiguration,
                "Wrong configuration, TCP/IP port cannot be found in INI file.");
    return failStart(true);
  }
  if (!context->bindHost.empty()) {
    try {
      // Start-up: the bind host was resolved a moment ago.
      frame_->bindAddress = net::InetAddress::getByName(context->bindHost, 0);
    } catch (sys::IOException&) {
      frame_->bindAddress = net::InetAddress();
    }
  }

  // The main listen socket in slot 0, then with bindlocal the loopback ones.
  frame_->firstLinkIndex = 0;
  for (const tstring& text :
       listenTexts({context->getBindAddress(), context->port, context->bindLocal})) {
    if (createListenSocket(frame_->firstLinkIndex, context->port, text) == nullptr) {
      return failStart(true);
    }
    ++frame_->firstLinkIndex;
  }
  // Handed over for an address this agent does not listen on: not kept.
  for (int fd : handedListeners_) ::close(fd);
  handedListeners_.clear();
  reportPeerOwnerSource(*frame_);

  CExSocket* cp = CExSocket::createSocket(frame_->firstLinkIndex);
  if (cp == nullptr) {
    failStartup(kExitNoMemory, "Fatal error, no memory.");
    return failStart(true);
  }
  cp->kind = kLinkCp;
  frame_->server = std::make_unique<ServerRecord>();
  frame_->server->index = frame_->firstLinkIndex;

  const std::string system = std::string(frame_->systemName) + "|";
  if (const std::string wrong = frame_->cpList.checkConfiguration(); !wrong.empty()) {
    frame_->LogMsg(2000074, system.c_str());
    failStartup(kExitConfiguration, wrong);
    return failStart(true);
  }
  // Everything checked: only now the key store and the work directories
  // come into being (a start that fails leaves nothing behind).
  StartFailure failure;
  if (!context->openWorkFiles(&failure)) {
    failStartup(failure.exitCode != 0 ? failure.exitCode : kExitStartFailure, failure.text);
    return failStart(true);
  }
  // The temporary directory exists now: where others may change it, the
  // agent's own state goes to a directory of its own.
  if (std::string why; !settleAgentState(*context, &why)) {
    failStartup(kExitStartFailure, why);
    return failStart(true);
  }

  if (frame_->cpList.connectToCp()) {
    updateTrayIcon(4, kTrayModify);
    return true;
  }
  frame_->LogMsg(2000074, system.c_str());
  failStartup(kExitConfiguration, "No CP of the system " + std::string(frame_->systemName) +
                                      " could be tried ([TCP/IP] cp, [CP_LIST]).");
  return failStart(true);
}

CExSocket* CJXEXApp::createListenSocket(int slot, std::uint16_t port, const tstring& address) {
  CExSocket* socket = CExSocket::createSocket(slot);
  if (socket == nullptr) return nullptr;
  socket->port = port;
  if (traceAt(kTraceTcpIp, '1')) {
    if (address.empty()) {
      agentTrace().trace("         Create Listen-Socket with Port %hu", port);
    } else {
      agentTrace().trace("         Create Listen-Socket with Port %hu, Address %s", port,
                         address.c_str());
    }
  }
  net::InetAddress local;
  try {
    if (address.empty()) {
      local = net::InetAddress::anyAddress(net::stackState().addressFamily);
      local.setPort(port);
    } else {
      local = net::InetAddress(address, port);
    }
  } catch (sys::IOException& e) {
    if (traceAt(kTraceTcpIp, '1')) {
      agentTrace().trace("Unable to obtain host name for '%s', reason- %s.", address.c_str(),
                         e.what());
    }
    CExSocket::deleteSocket(socket);
    failStartup(kExitListen, "Unable to listen on port " + std::to_string(port) + " on '" +
                                 address.c_str() + "', reason: '" + e.what() + "'.");
    return nullptr;
  }
  std::uint32_t number = 2001018;
  char insert[300];
  int error = 0;
  // The service manager's socket of this address, when it handed one: the
  // port stays bound while no agent runs.
  const int handed = takeHandedListener(handedListeners_, local);
  const bool bound = handed >= 0 ? socket->adoptListening(handed, platform::kFdAllEvents, &error)
                                 : socket->createBound(local, platform::kFdAllEvents, true, &error);
  if (!bound && handed >= 0) ::close(handed);
  if (bound) {
    if (traceAt(kTraceTcpIp, '1'))
      agentTrace().trace("         Listen-Socket created successfully");
    if (handed >= 0) {
      agentLog().trace("The listen socket %s was taken over from the service manager.",
                       addressPlace(local).c_str());
    }
    error = loop_.listen(socket->socketId(), kListenBacklog);
    if (error == 0) return socket;
    exFormatErrorInsert(insert, sizeof insert, static_cast<std::uint32_t>(error));
  } else {
    if (traceAt(kTraceTcpIp, '1')) agentTrace().trace("         Create Listen-Socket FAILED");
    if (error == platform::WSAEADDRINUSE) {
      number = 2001017;
      std::snprintf(insert, sizeof insert, "%hu|", port);
    } else {
      exFormatErrorInsert(insert, sizeof insert, static_cast<std::uint32_t>(error));
    }
  }
  {
    JournalQuiet quiet;  // the start's failure line below says it
    frame_->LogMsg(number, insert);
  }
  CExSocket::deleteSocket(socket);
  // No listener, no service: the start ends with 70.
  char text[400];
  const std::string on = address.empty() ? std::string() : std::string(" on ") + address.c_str();
  if (number == 2001017) {
    std::snprintf(text, sizeof text,
                  "The listen port %hu ([TCP/IP] port)%s is in use by another program (%s): stop "
                  "that program, or give this agent another port.",
                  port, on.c_str(), platform::describeErrno(EADDRINUSE).c_str());
  } else {
    std::snprintf(text, sizeof text,
                  "Unable to listen on port %hu ([TCP/IP] port)%s, reason: '%s'.", port, on.c_str(),
                  platform::errorText(error));
  }
  failStartup(kExitListen, text);
  return nullptr;
}

int CJXEXApp::Run() {
  const int code = loop_.run();
  (void)code;
  frame_.reset();
  return agentExitCode();
}

int CJXEXApp::ExitInstance() {
  traceFunctionEntry("CJXEXApp::ExitInstance");
  frame_.reset();
  if (AgentContext* context = AgentContext::instance()) {
    context->destroy();
    AgentContext::deleteInstance();
  }
  return agentExitCode();
}

}  // namespace jx7
