#include "agent/core/crs_frame.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "agent/base/agent_settings.h"
#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/journal.h"
#include "agent/base/log_settings.h"
#include "agent/base/memory.h"
#include "agent/base/path.h"
#include "agent/base/socket.h"
#include "agent/base/version.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/kernel_module.h"
#include "agent/core/partner_link.h"
#include "agent/core/settings.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/frame_format.h"
#include "platform/errors.h"
#include "platform/event_log.h"
#include "platform/profile.h"
#include "shared-c/msgconv.h"
#include "shared-c/msgtab.h"

namespace jx7 {
namespace {

std::atomic<CrsFrame*> g_mainWindow{nullptr};
std::atomic<int> g_exitCode{0};

// The names plain links may send (the frame checker refuses all others there).
constexpr const char* kAllowedNames[] = {
    "FTXSEND ", "FTXSENDQ", "FTXRECV ", "FTXRECVQ", "FTXQUIT ", "FTXDATA ",
    "FTXEND  ", "FTXENDQ ", "FT_RECV ", "FT_DATA ", "FT_END  ", "FT_QUIT ",
    "EXQUERY ", "EXINFO  ", "EXMLDJ  ", "EXMLDJ2 ", "SNOOZE  ", "WAKEUP  ",
};

// Message names of the window's own (not registered ones).
constexpr char kWorkerDoneName[] = "jx7WorkerCompletion";
constexpr char kReopenLogsName[] = "jx7ReopenLogs";

Logger& frameLog() {
  AgentContext* context = AgentContext::instance();
  return context != nullptr ? context->log : agentLog();
}

// A number of the settings whose range lies within 32 bits.
std::int32_t numberSetting32(const AgentContext& context, Setting id) {
  return static_cast<std::int32_t>(numberSetting(context.ini, id));
}

// The 32 characters of a route's connection without any blank.
std::string nameWithoutBlanks(const char* connection) {
  std::string name;
  for (std::size_t i = 0; i < kConnectionNameSize && connection[i] != '\0'; ++i) {
    if (connection[i] != ' ') name += connection[i];
  }
  return name;
}

// An insert of a text: a bar in it would cut the inserts.
std::string insert(std::string text) {
  std::replace(text.begin(), text.end(), '|', '/');
  return text.substr(0, 200);
}

// What the agent runs with but the user may not have meant: no name of its
// own, keys it does not know, the sample's placeholders, no key for the
// server's handshake, work without a user run as root. Once, at start.
void warnAboutSettings(AgentContext& context, CpList& cpList) {
  if (context.ini.getSection("GLOBAL").getEntry("name").getValue().empty()) {
    reportStartupWarning(kMsgNoAgentName, std::string(context.agentName.c_str()) + "|");
  } else if (context.agentName == kSampleAgentName) {
    reportStartupWarning(kMsgSampleName, std::string(kSampleAgentName) + "|");
  }
  if (const tstring host = cpList.primaryHost();
      ::strcasecmp(host.c_str(), kSampleServerHost) == 0) {
    reportStartupWarning(kMsgSampleServer, std::string(host.c_str()) + "|");
  }
  if (context.lacksKeys()) {
    reportStartupWarning(kMsgNoKeys, std::string(context.keyStoreFile().c_str()) + "|");
  }
  if (!context.logon && ::geteuid() == 0) reportStartupWarning(kMsgLogonOffAsRoot, "");
  for (const auto& [section, key] : unknownSettings(context.ini)) {
    reportStartupWarning(kMsgUnknownKey, key + "|" + section + "|");
  }
  // The flaw's text never holds a value; a line that is not read shows none.
  for (const platform::ProfileFlaw& flaw : context.ini.flaws()) {
    const std::string lineAndFile =
        std::to_string(flaw.line) + "|" + insert(context.iniPath.c_str()) + "|";
    if (flaw.text.empty()) {
      reportStartupWarning(kMsgIniLineUnread, lineAndFile + insert(flaw.what) + "|");
    } else {
      reportStartupWarning(kMsgIniLineFlaw,
                           lineAndFile + insert(flaw.text) + "|" + insert(flaw.what) + "|");
    }
  }
  for (const SettingWarning& w : settingWarnings(context.ini)) {
    reportSettingWarning(w.section, w.key, w.text, w.value, w.reason);
  }
  // Others who may change names there may remove or replace the logs.
  tstring warned;
  for (TraceLog* file :
       {static_cast<TraceLog*>(&context.log), static_cast<TraceLog*>(&context.trace)}) {
    const tstring directory = openLogDirectory(file->filePath());
    if (!directory.empty() && directory != warned) {
      reportStartupWarning(kMsgOpenLogDirectory, std::string(directory.c_str()) + "|");
      warned = directory;
    }
  }
}

}  // namespace

int agentExitCode() noexcept { return g_exitCode.load(); }
void setAgentExitCode(int code) noexcept { g_exitCode = code; }
CrsFrame* mainWindow() noexcept { return g_mainWindow.load(); }

std::uint32_t frameTick() { return static_cast<std::uint32_t>(monotonicMillis()); }

void reportStartupFailure(const char* text) {
  reportEventLog(text);
  if (AgentContext* context = AgentContext::instance();
      context != nullptr && context->log.isOpen()) {
    // One insert: a bar inside the text would cut it.
    std::string insert = text;
    std::replace(insert.begin(), insert.end(), '|', '/');
    JournalQuiet quiet;  // the line below says it
    context->log.log(kMsgStartFailure, (insert + "|").c_str());
  }
  agentJournal().write(Priority::kError, text);
}

void reportRunFailure(const std::string& text) {
  // One line, whatever a server's text held.
  std::string line = text;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  reportEventLog(line.c_str());
  agentJournal().write(Priority::kError, line);
}

void failStartup(int exitCode, const std::string& text) {
  reportStartupFailure(text.c_str());
  setAgentExitCode(exitCode);
}

std::string numberedText(std::uint32_t number, const std::string& inserts) {
  std::string line;
  if (AgentContext* context = AgentContext::instance()) {
    const MessageFile::Message message = context->messages.find(number);
    if (message.text != nullptr) {
      char text[1024];
      line.assign(text, MessageFile::substituteInserts(text, sizeof text, message.text,
                                                       static_cast<std::size_t>(message.textLength),
                                                       inserts.c_str(), -1));
    }
  }
  if (!line.empty()) return line;
  char number8[16];
  std::snprintf(number8, sizeof number8, "U%08u ", number);
  // The bar that ends the last insert is no part of the line a person reads.
  const std::size_t length =
      !inserts.empty() && inserts.back() == '|' ? inserts.size() - 1 : inserts.size();
  return number8 + inserts.substr(0, length);
}

void reportStartupWarning(std::uint32_t number, const std::string& inserts) {
  if (AgentContext* context = AgentContext::instance()) {
    JournalQuiet quiet;  // the line below says it
    context->log.log(number, inserts.c_str());
  }
  agentJournal().write(Priority::kWarning, numberedText(number, inserts));
}

void reportSettingWarning(const std::string& section, const std::string& key,
                          const std::string& text, const std::string& value,
                          const std::string& reason) {
  reportStartupWarning(kMsgSettingRead, insert(section) + "|" + insert(key) + "|" + insert(text) +
                                            "|" + insert(value) + "|" + insert(reason) + "|");
}

ThreadSignalRecord* newThreadSignal(ThreadSignalRoutine routine, const void* data,
                                    std::int32_t length) {
  if (length < 0 || length > kMaxThreadSignalLength) return nullptr;
  auto* record = static_cast<ThreadSignalRecord*>(
      sys::heap::allocate(sizeof(ThreadSignalRecord) + static_cast<std::size_t>(length)));
  if (record == nullptr) return nullptr;
  record->routine = routine;
  record->length = length;
  if (length > 0) std::memcpy(record->data(), data, static_cast<std::size_t>(length));
  return record;
}

StartupSeams StartupSeams::defaults() {
  StartupSeams s;
  s.startSockets = [] { return net::startup(); };
  s.allocateArea = [](std::size_t n) { return sys::heap::allocateZeroed(n); };
  s.createChecker = [](std::uint32_t flags, std::uint32_t limit) {
    return TCP_Create(flags, limit);
  };
  s.allowName = [](TcpMsgHandle* handle, const char* name, char* text) {
    const MsgTable table = msgtabDefault();
    return TCP_Allow(handle, name, &table, text);
  };
  s.startContext = [](AgentContext& context, StartFailure* failure) {
    return context.configure(failure);
  };
  s.installCrashHandler = [](const char* directory, bool dumpOff) {
    const AgentContext* context = AgentContext::instance();
    const tstring prefix = context != nullptr ? context->ownFilePrefix() : tstring();
    initCrashHandler(directory, dumpOff, prefix.c_str());
    addCrashCallback(logCrashState);
    // A crash would leave nothing behind (an agent of another user than the
    // owner of its Temp/): said once, now rather than after the crash.
    if (const int problem = crashDirectoryProblem()) {
      constexpr std::uint32_t kMsgCrashDirectory = 2001289;
      reportStartupWarning(kMsgCrashDirectory, std::string(crashDirectory()) + "|" +
                                                   platform::describeErrno(problem) + "|");
    }
  };
  s.modules.assign(agentModules().begin(), agentModules().end());
  return s;
}

CrsFrame::CrsFrame(platform::EventLoop& loop, StartupSeams seams)
    : loop_(loop), seams_(std::move(seams)) {
  target_ = loop_.addTarget(*this);
  wmThreadSignal = platform::registerMessage("wmThreadSignal");
  wmJobTerminated = platform::registerMessage("wmJobTerminated");
  wmTaskBar = platform::registerMessage("wmTaskBar");
  wmShutdown = platform::registerMessage("WM_JX7_SHUTDOWN");
  wmSendFromQueue = platform::registerMessage("wmSendFromQueue");
  wmDispatchFromQueue = platform::registerMessage("wmDispatchFromQueue");
  wmCommandCompleted = platform::registerMessage("wmCommandCompleted");
  wmWorkerDone = platform::registerMessage(kWorkerDoneName);
  wmLogSwitch = platform::registerMessage("wmKernelLogSwitch");
  wmReopenLogs = platform::registerMessage(kReopenLogsName);
  g_mainWindow = this;
}

CrsFrame::~CrsFrame() {
  if (AgentContext* context = AgentContext::instance()) {
    context->workers.setPoster(nullptr);
    context->setSendWakeup(nullptr);
  }
  for (CExSocket*& socket : sockets) {
    if (socket != nullptr) CExSocket::deleteSocket(socket);
  }
  for (CExSocket* socket : deletionList) delete socket;
  deletionList.clear();
  freeAreas();
  loop_.removeTarget(target_);
  CrsFrame* self = this;
  g_mainWindow.compare_exchange_strong(self, nullptr);
}

bool CrsFrame::post(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) {
  return loop_.postMessage(target_, id, wparam, lparam);
}

CExSocket* CrsFrame::serverLink() const {
  if (server == nullptr || server->index < 0 || server->index >= kSocketTableSize) return nullptr;
  return sockets[server->index];
}

bool CrsFrame::InitExecutor(const char* ini) {
  traceFunctionEntry("CrsFrame::InitExecutor");
  messageContext = MessageContext{};
  startDirectory = sys::Path(".").toAbsolutePath().getText();

  StartFailure failure;
  AgentContext* context = AgentContext::newInstance(ini, &failure);
  if (context == nullptr) {
    const int code = failure.exitCode != 0 ? failure.exitCode : kExitContext;
    if (code == kLogNotOpened || code == kMessageFileNotLoaded) {
      // The log, when open, holds the line already.
      reportEventLog(failure.text.c_str());
      agentJournal().write(Priority::kError, failure.text.c_str());
      setAgentExitCode(code);
    } else {
      failStartup(code, failure.text);
    }
    return false;
  }
  iniPath = ini;
  context->requestShutdown = [this](int code) {
    setAgentExitCode(code);
    // A refused logon ends "after an error" in the log too; an update's
    // restart is a plain end.
    closeReason = code != 0 && code != kExitUpdate ? 1 : 0;
    RequestShutdown(0);
  };
  context->dumpMessageAreas = [this](TraceLog& target) {
    // The messages the areas hold, masked; nothing else of them.
    const std::vector<std::uint8_t> input =
        inputPicture.picture(inputArea != nullptr ? static_cast<std::size_t>(inputSize) : 0);
    target.dump("Input Area", input.data(), static_cast<unsigned>(input.size()));
    const std::vector<std::uint8_t> output =
        outputPicture.picture(outputArea != nullptr ? static_cast<std::size_t>(outputSize) : 0);
    target.dump("Output Area", output.data(), static_cast<unsigned>(output.size()));
  };
  // The poster names the loop and the window's id, never the window: a late
  // completion finds the id gone and is dropped.
  context->workers.setPoster(
      [&loop = loop_, target = target_, id = wmWorkerDone](std::function<void()> done) {
        auto* completion = new std::function<void()>(std::move(done));
        if (!loop.postMessage(target, id, 0, reinterpret_cast<std::intptr_t>(completion))) {
          delete completion;
        }
      });

  context->setSendWakeup(
      [&loop = loop_, target = target_, id = wmSendFromQueue] { loop.postMessage(target, id); });

  idleLimit = numberSetting32(*context, Setting::kConnWait);

  for (const ModuleEntry& entry : seams_.modules) {
    Module* module = makeModule(entry);
    bool opened = false;
    try {
      opened = module->open();
    } catch (RuntimeException& e) {
      context->log.trace("Module '%.8s': %s", module->getName(), e.what());
    }
    if (!opened) {
      char text[96];
      std::snprintf(text, sizeof text, "Unable to start Module '%.8s', agent will shut down.",
                    module->getName());
      delete module;
      failStartup(kExitModule, text);
      return false;
    }
    if (!Modules::registerModule(module)) delete module;
  }

  try {
    if (!seams_.startContext(*context, &failure)) {
      failStartup(failure.exitCode != 0 ? failure.exitCode : kExitStartFailure, failure.text);
      return false;
    }
    std::snprintf(agentName, sizeof agentName, "%s", context->agentName.c_str());
    std::snprintf(systemName, sizeof systemName, "%s", context->systemName.c_str());
    title = tstring("JX7 Agent [") + agentName + "]";
    context->logAgentStart();
    warnAboutSettings(*context, cpList);
  } catch (sys::IOException& e) {
    char text[600];
    std::snprintf(text, sizeof text, "Unable to get the Agent name, reason '%s'.", e.what());
    failStartup(kExitConfiguration, text);
    return false;
  }

  // Both within 0 to kMaxFrameLength (agent_settings.def).
  const long limit = numberSetting32(*context, Setting::kMaxMsgSize);
  maxMessageSize = static_cast<std::uint32_t>(limit);
  maxServerMessageSize =
      static_cast<std::uint32_t>(numberSetting32(*context, Setting::kMaxServerMsgSize));
  logonTimeout = numberSetting32(*context, Setting::kLogonTimeout);
  frameChecker = seams_.createChecker(kTcpRestricted, static_cast<std::uint32_t>(limit));
  if (frameChecker == nullptr) {
    failStartup(kExitNoMemory, "Fatal error, no memory (the frame checker).");
    return false;
  }
  for (const char* name : kAllowedNames) {
    if (myTCP_Allow(name) != 0) {
      failStartup(kExitAllowedNames, std::string("The frame checker refused the message name '") +
                                         name + "' (the log names the reason).");
      TCP_Free(frameChecker);
      frameChecker = nullptr;
      return false;
    }
  }

  setInputSize(kMessageAreaSize);
  setOutputSize(kMessageAreaSize);
  if (inputArea == nullptr || outputArea == nullptr) {
    failStartup(kExitNoMemory, "Fatal error, no memory (the message areas).");
    freeAreas();
    return false;
  }

  connectInterval = numberSetting32(*context, Setting::kConnect);
  asyncInterval = numberSetting32(*context, Setting::kAsync);
  lastReconnectTick = lastAsyncTick = frameTick();
  // 0: the loop's shortest interval.
  loop_.setTimer(target_, kCheckTimerId,
                 static_cast<std::uint32_t>(numberSetting32(*context, Setting::kCheckTimer)));
  return true;
}

std::int32_t CrsFrame::myTCP_Allow(const char* name) {
  if (traceAt(kTraceTcpIp, '8')) agentTrace().trace("calling TCP_Allow msg = %.8s", name);
  char text[kTcpTextSize] = {};
  const std::int32_t result = seams_.allowName(frameChecker, name, text);
  if (result != 0) LogMsg(static_cast<std::uint32_t>(result), text);
  return result;
}

void CrsFrame::setInputSize(std::int32_t size) {
  FunctionTrace scope("CrsFrame::setInputSize");
  if (inputArea != nullptr && inputSize >= size) return;
  if (traceAt(kTraceTcpIp, '1')) agentTrace().trace("--> %s(%d)", "setInputSize", size);
  sys::heap::release(inputArea);
  inputArea = static_cast<std::uint8_t*>(seams_.allocateArea(static_cast<std::size_t>(size)));
  inputSize = inputArea != nullptr ? size : 0;
  if (inputArea == nullptr) {
    frameLog().trace("******** FATAL ERROR ******** Cannot alloc %d Bytes for Input Message Area",
                     size);
  }
  if (traceAt(kTraceTcpIp, '1')) agentTrace().trace("<-- %s(%d)", "setInputSize", size);
}

void CrsFrame::setOutputSize(std::int32_t size) {
  FunctionTrace scope("CrsFrame::setOutputSize");
  if (outputArea != nullptr && outputSize >= size) return;
  if (traceAt(kTraceTcpIp, '1')) agentTrace().trace("--> %s(%d)", "setOutputSize", size);
  sys::heap::release(outputArea);
  outputArea = static_cast<std::uint8_t*>(
      seams_.allocateArea(static_cast<std::size_t>(size) + kOutputSpare));
  outputSize = outputArea != nullptr ? size : 0;
  outputMessage = outputArea != nullptr ? outputArea + kOutputMessageOffset : nullptr;
  if (outputArea == nullptr) {
    frameLog().trace("******** FATAL ERROR ******** Cannot alloc %d Bytes for Output Message Area",
                     size);
  }
  if (traceAt(kTraceTcpIp, '1')) agentTrace().trace("<-- %s(%d)", "setOutputSize", size);
}

void CrsFrame::freeAreas() {
  sys::heap::release(inputArea);
  sys::heap::release(outputArea);
  inputArea = outputArea = outputMessage = nullptr;
  inputSize = outputSize = 0;
  if (frameChecker != nullptr) TCP_Free(frameChecker);
  frameChecker = nullptr;
}

int CrsFrame::LetsWork() {
  FunctionTrace scope("CrsFrame::LetsWork");
  outputPicture.clear();  // the module writes its reply there
  messageContext.replyLength = outputSize;
  const int reply =
      Modules::dispatch(messageContext, MessageBuffer{messageContext.inputLength, inputArea},
                        MessageBuffer{outputSize, outputMessage});
  messageContext.replyLength = reply;
  if (reply != 0) return SendMsg(messageContext, nullptr, 0);
  return 0;
}

int CrsFrame::SendMsg(MessageContext& context, std::uint8_t* message, int force) {
  traceFunctionEntry("CrsFrame::SendMsg");
  std::uint8_t* msg = message != nullptr ? message : outputMessage;
  const bool hasMessage = msg != nullptr && context.replyLength >= 16;
  if (traceAt(kTraceTcpIp, '1')) {
    const std::int32_t client = hasMessage ? load16(msg + 10) : -1;
    const std::int32_t user = hasMessage ? static_cast<std::int32_t>(load32(msg + 12)) : -1;
    agentTrace().trace(
        "%.8s Send %.8s to  %.32s %.8s b-acv: %.8X c-acv: %.8X, Client: %d UserID: %d",
        context.sender.module, hasMessage ? reinterpret_cast<const char*>(msg) : "        ",
        context.receiver.connection, context.receiver.module,
        static_cast<unsigned>(context.sender.conversation),
        static_cast<unsigned>(context.receiver.conversation), client, user);
  }
  if (msg != nullptr && outputArea != nullptr && msg >= outputArea &&
      msg < outputArea + outputSize && context.replyLength > 0) {
    const std::size_t offset = static_cast<std::size_t>(msg - outputArea);
    outputPicture.take(outputArea, offset,
                       std::min(static_cast<std::size_t>(context.replyLength),
                                static_cast<std::size_t>(outputSize) - offset));
  }
  AgentContext* agent = AgentContext::instance();
  if (agent != nullptr && traceAt(kTraceTcpIp, '2') && msg != nullptr && context.replyLength > 0) {
    MsgConvError error;
    const int result = ToLAN(msg, static_cast<std::size_t>(context.replyLength), &agent->conversion,
                             kMsgConvScratch, &error);
    if (traceAt(kTraceTcpIp, '6')) {
      agentTrace().trace("ToLAN returned %d", result);
      agentTrace().trace("error.warning_list.length = %d", static_cast<int>(error.warnings.size()));
    }
    if (result == kMsgConvFailed) {
      LogMsg(static_cast<std::uint32_t>(error.number), error.insert.c_str());
    }
    for (const MsgConvWarning& w : error.warnings) {
      LogMsg(static_cast<std::uint32_t>(w.number), w.insert.c_str());
    }
  }

  CExSocket* link = nullptr;
  std::string name;
  const char* connection = context.receiver.connection;
  if (std::memcmp(connection, "*SERVER ", 8) == 0) {
    link = serverLink();
    name = "*SERVER";
  } else if (std::memcmp(connection, "*RUN", 4) == 0) {
    char number[kConnectionNameSize - 3] = {};
    std::memcpy(number, connection + 4, kConnectionNameSize - 4);
    const long session = std::strtol(number, nullptr, 10);
    for (int i = firstLinkIndex; i < kSocketTableSize && link == nullptr; ++i) {
      if (sockets[i] != nullptr && sockets[i]->transferSession == session) link = sockets[i];
    }
    name = nameWithoutBlanks(connection);
  } else {
    name = nameWithoutBlanks(connection);
    if (name.starts_with("*M")) {
      // The job messenger's name, which its own report gave its link (never
      // greeted): the answer goes back the way the report came, only.
      CExSocket* current = currentSocket;
      if (current != nullptr && current->kind == kLinkUndecided && current->isOpen() &&
          name == current->partnerName) {
        link = current;
      }
    } else {
      // A partner's name: only a link that holds it (a greeting alone
      // takes no replies).
      link = partnerLinkFor(name, false);
    }
  }
  if (link != nullptr) {
    link->Send(context, message, force);
    return 1;
  }
  LogMsg(2001015, nullptr);
  LogMsg(2001014, (name + "|").c_str());
  return 0;
}

int CrsFrame::LogMsg(std::uint32_t number, const char* inserts, long long length) {
  return frameLog().log(number, inserts, length);
}

void CrsFrame::LogText(const char* text, long long length) {
  if (text == nullptr) return;
  const std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
  std::size_t start = 0;
  for (;;) {
    const auto* found = static_cast<const char*>(std::memchr(text + start, '\n', n - start));
    const std::size_t stop = found != nullptr ? static_cast<std::size_t>(found - text) : n;
    std::size_t lineLength = stop - start;
    if (found != nullptr && lineLength > 0 && text[stop - 1] == '\r') --lineLength;
    if (found == nullptr && lineLength == 0 && start > 0) break;  // nothing after the last line end
    if (lineLength == 0) {
      frameLog().trace(" ");
    } else {
      frameLog().trace("%.*s", static_cast<int>(lineLength), text + start);
    }
    if (found == nullptr) break;
    start = stop + 1;
  }
}

int CrsFrame::GetVersion(char* buffer, std::size_t size) {
  return std::snprintf(buffer, size, "%s", kVersion);
}

void CrsFrame::TraceData(const char* title, const void* data, std::size_t length) {
  agentTrace().dump(title, data, static_cast<unsigned>(length > UINT32_MAX ? UINT32_MAX : length));
}

void CrsFrame::TraceText(const char* text, long long length) {
  if (text == nullptr) return;
  const int n = length < 0 ? static_cast<int>(std::strlen(text)) : static_cast<int>(length);
  agentTrace().trace("%.*s", n, text);
}

void CrsFrame::setServerState(std::int32_t state) {
  if (server == nullptr || server->state == state) return;
  server->state = state;
  if (state == SRV_STATE_INCONNECT) lastReconnectTick = frameTick();
  if (state == SRV_STATE_CONNECTED) {
    const CExSocket* link = serverLink();
    const std::string inserts =
        std::string(systemName) + "|" + (link != nullptr ? link->partnerName : "") + "|";
    LogMsg(2000073, inserts.c_str());
    // The server is reached: what went wrong before is over, and may be said again.
    agentJournal().settle(numberedText(2000073, inserts));
  }
}

void CrsFrame::logIniFile(const char* path) {
  LogMsg(2000037, path);
  try {
    logMaskedFile(frameLog(), path, 90, "         ");
  } catch (sys::IOException&) {
    // The Part logs nothing more for a file that cannot be read.
  }
}

void CrsFrame::RequestShutdown(int flag) {
  traceFunctionEntry("CrsFrame::RequestShutdown");
  if (flag != 0) closeReason = 1;
  if (flag != 0 && agentExitCode() == 0 && !closePosted_) reportEndAfterError();
  if (closePosted_) return;
  closePosted_ = true;
  post(kWmClose);
}

void CrsFrame::reportEndAfterError() {
  // The callers that know their cause have set the exit code and said it;
  // what is left is a handshake of the server's link that failed (its
  // status is in the log: 2000099, 1002200).
  const CExSocket* link = serverLink();
  if (link == nullptr || link->gssState == kGssEstablished) {
    setAgentExitCode(kExitStartFailure);
    reportRunFailure("The agent ends after an error; its log names the cause.");
    return;
  }
  const AgentContext* context = AgentContext::instance();
  std::string peer = net::InetAddress::formatHostPort(link->hostText, link->port, 0).c_str();
  if (link->partnerName[0] != '\0') peer = std::string(link->partnerName) + " (" + peer + ")";
  setAgentExitCode(kExitHandshake);
  reportRunFailure("The security handshake with the server's CP " + peer +
                   " failed: the key store '" +
                   (context != nullptr ? context->keyStoreFile().c_str() : "") +
                   "' ([AUTHORIZATION] KeyStore) may not hold the key this server uses (the log "
                   "names the status).");
}

void CrsFrame::OnTimer() {
  const std::uint32_t now = frameTick();
  // Reconnect a CP link that is down, with a fresh CP list.
  if (secondsSince(now, lastReconnectTick) >= static_cast<std::uint32_t>(connectInterval)) {
    lastReconnectTick = now;
    if (server != nullptr && server->state == SRV_STATE_NOTCONNECTED) {
      if (traceAt(kTraceTcpIp, '5')) {
        agentTrace().trace("         OnTimer: server->idx = %d", server->index);
      }
      const std::string system = std::string(systemName) + "|";
      LogMsg(2000072, system.c_str());
      const bool listed = cpList.createCpList([this, system](bool notEmpty) {
        if (!notEmpty || !cpList.connectToNextCp(nullptr)) {
          LogMsg(2000074, system.c_str());
          setServerState(SRV_STATE_NOTCONNECTED);
        }
      });
      if (!listed) {
        LogMsg(2000074, system.c_str());
        return;
      }
      setServerState(SRV_STATE_INCONNECT);
      server->selection = 10000;
    }
  }

  Modules::checkTimers();
  if (AgentContext* context = AgentContext::instance()) context->resumeHeldSends();

  // Re-arm links whose unread bytes stayed without a notification.
  if (secondsSince(now, lastAsyncTick) >= static_cast<std::uint32_t>(asyncInterval)) {
    lastAsyncTick = now;
    for (int i = firstLinkIndex; i < kSocketTableSize; ++i) {
      CExSocket* s = sockets[i];
      if (s == nullptr || !s->connected || !s->isOpen()) continue;
      int unread = 0;
      try {
        unread = sys::availableBytes(s->descriptor());
      } catch (sys::IOException&) {
        continue;
      }
      if (unread <= 0) continue;
      if (!s->asyncMark) {
        s->asyncMark = true;
        continue;
      }
      const PeerCause cause(s->peerSender());
      if (loop_.rearm(s->socketId(), platform::kFdRead | platform::kFdWrite)) {
        LogMsg(2001027, (std::string(s->partnerName) + "|").c_str());
      }
      s->asyncMark = false;
    }
  }

  closeCheckedIdleLinks(now);
  abandonStalledLogon(now);
  deleteOldSockets();
}

void CrsFrame::abandonStalledLogon(std::uint32_t now) {
  AgentContext* context = AgentContext::instance();
  CExSocket* link = serverLink();
  // The logon answer (EXSTRTQ2) starts a new session.
  if (server == nullptr || server->state != SRV_STATE_CONNECTED || context == nullptr ||
      context->sessionId.load() != serverSession || link == nullptr || !link->connected ||
      logonTimeout <= 0 ||
      secondsSince(now, serverSince) < static_cast<std::uint32_t>(logonTimeout)) {
    return;
  }
  frameLog().trace("Logon on %s not completed within %d seconds, the next CP is tried.",
                   link->formatPeerAddress().c_str(), logonTimeout);
  link->shutdownBoth();
  link->traceCall("CloseConnection");
  // A fresh cycle, also when the CP sent nothing at all.
  if (link->receiveCount == 0) link->receiveCount = 1;
  link->OnClose(0);
}

void CrsFrame::closeCheckedIdleLinks(std::uint32_t now) {
  // A local user's flood at the door that went quiet ends with its counts.
  doorFloods.endQuiet(now);
  // What the peers' lines of an interval that ended counted, said on time
  // also when nothing more comes.
  if (AgentContext* context = AgentContext::instance()) context->peerBudget.endIntervals();
  const std::uint32_t limit = static_cast<std::uint32_t>(idleLimit < 0 ? 0 : idleLimit);
  bool cpDropped = false;
  bool lastConnectFailed = false;
  for (int i = firstLinkIndex; i < kSocketTableSize; ++i) {
    CExSocket* s = sockets[i];
    if (s == nullptr) continue;
    // A peer that stalls, trickles or idles causes what is logged of it.
    const PeerCause cause(s->peerSender());
    if (s->unsentBytes() > 0 && secondsSince(now, s->stallTick) > limit) {
      frameLog().trace("Unable to send %zu bytes to %s within %u seconds, connection closed.",
                       s->unsentBytes(), s->formatPeerAddress().c_str(), limit);
      s->shutdownBoth();
      s->traceCall("CloseConnection");
      s->OnClose(0);
      continue;
    }
    // A frame begun must be completed in time (a peer that trickles bytes
    // would hold its buffer and slot for ever).
    if (s->partialSince != 0 && s->frameSeconds() != 0 &&
        secondsSince(now, s->partialSince) > s->frameSeconds()) {
      frameLog().trace("No frame completed by %s within %u seconds, connection closed.",
                       s->formatPeerAddress().c_str(), s->frameSeconds());
      s->shutdownBoth();
      s->traceCall("CloseConnection");
      s->OnClose(0);
      continue;
    }
    if (!s->connected || s->tick == 0 || secondsSince(now, s->tick) <= limit) continue;
    if (s->kind == kLinkAgent && !s->pendingRequests.empty()) {
      char inserts[80];
      std::snprintf(inserts, sizeof inserts, "%s|%d|", s->partnerName, idleLimit);
      s->quitConnect(2000064, inserts);
      s->shutdownBoth();
      s->traceCall("CloseConnection");
      s->OnClose(0);
    } else if (s->kind == kLinkUndecided && !s->identified && !s->admitted &&
               s->gssState != kGssEstablished) {
      frameLog().trace("Connection from %s not identified within %u seconds, connection closed.",
                       s->formatPeerAddress().c_str(), limit);
      s->shutdownBoth();
      s->traceCall("CloseConnection");
      s->OnClose(0);
    } else if (s->kind == kLinkCp) {
      s->Close();
      LogMsg(2000010, (s->formatPeerAddress() + "|").c_str());
      cpDropped = true;
      lastConnectFailed = !cpList.connectToNextCp(nullptr);
    }
  }
  if (cpDropped && lastConnectFailed) cpList.checkCpConnections();
}

void CrsFrame::deleteOldSockets() {
  while (!deletionList.empty()) {
    CExSocket* socket = deletionList.front();
    deletionList.pop_front();
    if (currentSocket == socket) currentSocket = nullptr;
    if (currentReceivingSocket == socket) currentReceivingSocket = nullptr;
    if (traceAt(kTraceTcpIp, '1')) {
      agentTrace().trace("Deleting socket: %p[%s - %.32s]", static_cast<void*>(socket),
                         socket->hostText.c_str(), socket->partnerName);
    }
    delete socket;
  }
}

void CrsFrame::OnThreadSignal(std::uintptr_t wparam, std::intptr_t lparam) {
  FunctionTrace scope("CrsFrame::OnThreadSignal");
  if (traceAt(kTraceTcpIp, '1')) {
    agentTrace().trace("--> %s(%d,...)", "OnThreadSignal", static_cast<int>(wparam));
  }
  if (wparam == 1) {
    auto* record = reinterpret_cast<ThreadSignalRecord*>(lparam);
    if (record != nullptr) {
      std::int32_t length = record->length;
      if (length < 0 || length > kMaxThreadSignalLength) length = 0;
      setInputSize(length);
      if (inputArea != nullptr && record->routine != nullptr) {
        if (length > 0) std::memcpy(inputArea, record->data(), static_cast<std::size_t>(length));
        inputPicture.take(inputArea, 0, static_cast<std::size_t>(length));
        outputPicture.clear();
        messageContext.inputLength = length;
        record->routine(messageContext, MessageBuffer{length, inputArea},
                        MessageBuffer{outputSize, outputMessage});
      }
      sys::heap::release(record);
    }
  } else if (wparam == 2 && inputArea != nullptr) {
    std::memset(inputArea, 0, kMessageHeaderSize);
    std::memcpy(inputArea, "ADMPSERV01", 10);
    inputPicture.take(inputArea, 0, kMessageHeaderSize);
    outputPicture.clear();
    messageContext.inputLength = kMessageHeaderSize;
    if (adminRoutine != nullptr) {
      adminRoutine(messageContext, MessageBuffer{kMessageHeaderSize, inputArea},
                   MessageBuffer{outputSize, outputMessage});
    } else if (traceAt(kTraceTcpIp, '1')) {
      agentTrace().trace("No event-log watcher for the thread signal %d.",
                         static_cast<int>(wparam));
    }
  }
  if (traceAt(kTraceTcpIp, '1')) {
    agentTrace().trace("<-- %s( %d, ...) = 0", "OnThreadSignal", static_cast<int>(wparam));
  }
}

void CrsFrame::OnJobTerminated(std::uintptr_t wparam, std::intptr_t lparam) {
  signalModule("JPAKTJ_R", wparam, lparam);
}

void CrsFrame::OnCommandCompleted(std::uintptr_t wparam, std::intptr_t lparam) {
  signalModule("EXECCMD ", wparam, lparam);
}

void CrsFrame::signalModule(const char* name, std::uintptr_t wparam, std::intptr_t lparam) {
  if (Module* module = Modules::find(name)) {
    std::int64_t word = lparam;
    module->signal(wparam, &word);
  }
}

void CrsFrame::OnSendFromQueue() {
  AgentContext* context = AgentContext::instance();
  if (context == nullptr) return;
  try {
    context->send();
  } catch (sys::IOException& e) {
    LogMsg(2000142, (std::string(e.what()) + "|").c_str());
  }
}

void CrsFrame::OnDispatchFromQueue(std::uintptr_t wparam, std::intptr_t lparam) {
  if (traceAt(kTraceTcpIp, '1')) {
    agentTrace().trace("OnDispatchFromQueue(%lu, %ld)", static_cast<unsigned long>(wparam),
                       static_cast<long>(lparam));
  }
}

void CrsFrame::OnShutDown() { RequestShutdown(0); }

void CrsFrame::OnQueryEndSession() {
  // The end of the user's session closes the window at once.
  OnClose();
}

void CrsFrame::OnReopenLogs() {
  AgentContext* context = AgentContext::instance();
  if (context == nullptr) return;
  // One open each, under the log's lock, as a line's write is: the loop
  // waits no longer than it does for a log line.
  for (Logger* log : {&context->log, &context->trace}) {
    const tstring path = log->filePath();
    if (path.empty()) continue;
    tstring refusal;
    if (log->reopenFile(&refusal)) {
      context->log.log(kMsgLogsReopened, (path + "|").c_str());
    } else {
      context->log.trace(
          Priority::kWarning,
          "Unable to open the log file '%s' again (%s), it is written on where it is.",
          path.c_str(), refusal.c_str());
    }
  }
}

void CrsFrame::OnClose() {
  ++closeMessages_;
  DestroyWindow();
  loop_.quit(agentExitCode());
}

void CrsFrame::exStop(int flag) {
  traceFunctionEntry("CrsFrame::exStop");
  for (int i = firstLinkIndex; i < kSocketTableSize; ++i) {
    CExSocket* s = sockets[i];
    if (s == nullptr) continue;
    const bool wasConnected = s->connected;
    if (wasConnected) {
      const std::string inserts = std::string(s->partnerName) + "|";
      LogMsg(s->kind == kLinkCp ? 2000010 : 2000007, inserts.c_str());
    }
    s->shutdownBoth();
    s->security.release();
    if (s->kind == kLinkCp && flag != 0 && wasConnected) {
      s->Close();
    } else {
      CExSocket::deleteSocket(s);
    }
  }
  if (server != nullptr) server->state = SRV_STATE_NOTCONNECTED;
  deleteOldSockets();
}

void CrsFrame::DestroyWindow() {
  if (destroyed_) return;
  destroyed_ = true;
  traceFunctionEntry("CrsFrame::DestroyWindow");
  AgentContext* context = AgentContext::instance();
  if (context == nullptr) return;
  Modules::close(closeReason);
  if (inputArea == nullptr) return;
  for (int i = 0; i < 100 && context->sendQueue.size() > 0; ++i) {
    try {
      context->send();
    } catch (sys::IOException& e) {
      LogMsg(2000142, (std::string(e.what()) + "|").c_str());
      break;
    }
  }
  // The server's last frames (the stop, the last log lines) leave before
  // the links close, as long as the server takes them within connwait.
  if (CExSocket* link = serverLink(); link != nullptr && link->unsentBytes() > 0) {
    if (!link->drainUnsent(idleLimit > 0 ? idleLimit * 1000 : 0)) {
      LogText("Unable to send the last messages to the server.");
    }
  }
  loop_.killTimer(target_, kCheckTimerId);
  for (CExSocket* socket : sockets) {
    if (socket != nullptr) CExSocket::deleteSocket(socket);
  }
  deleteOldSockets();
  freeAreas();
  killParent();
}

void CrsFrame::killParent() {
  const long long configured = readSetting(std::string(iniPath.c_str()), Setting::kParentPid).value;
  if (configured == 0) return;
  // Only the configured parent is stopped, and never init.
  const pid_t parent = ::getppid();
  if (configured <= 1 || configured != parent) {
    frameLog().trace("parent_pid %lld is not the agent's parent (%d): nothing is stopped.",
                     configured, static_cast<int>(parent));
    return;
  }
  if (::kill(parent, SIGTERM) != 0) {
    frameLog().trace("Unable to stop the parent process %d, reason '%s'.", static_cast<int>(parent),
                     platform::describeErrno(errno).c_str());
  }
}

std::intptr_t CrsFrame::onMessage(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) {
  if (id == wmWorkerDone) {
    auto* completion = reinterpret_cast<std::function<void()>*>(lparam);
    try {
      (*completion)();
    } catch (RuntimeException& e) {
      frameLog().trace("A worker thread's completion failed: %s", e.what());
    } catch (std::exception& e) {
      frameLog().trace("A worker thread's completion failed: %s", e.what());
    }
    delete completion;
  } else if (id == kWmClose) {
    OnClose();
  } else if (id == kWmQueryEndSession) {
    OnQueryEndSession();
  } else if (id == wmReopenLogs) {
    OnReopenLogs();
  } else if (id == wmThreadSignal) {
    OnThreadSignal(wparam, lparam);
  } else if (id == wmJobTerminated) {
    OnJobTerminated(wparam, lparam);
  } else if (id == wmShutdown) {
    OnShutDown();
  } else if (id == wmSendFromQueue) {
    OnSendFromQueue();
  } else if (id == wmDispatchFromQueue) {
    OnDispatchFromQueue(wparam, lparam);
  } else if (id == wmCommandCompleted) {
    OnCommandCompleted(wparam, lparam);
  } else if (id == wmLogSwitch) {
    if (auto* kernel = dynamic_cast<KernelModule*>(Modules::find("JXEXVAR "))) {
      kernel->runNotedSwitch();
    }
  } else if (id == wmTaskBar) {
    return 1;  // no tray exists to click on
  }
  return 0;
}

void CrsFrame::onTimer(unsigned timerId) {
  if (timerId == kCheckTimerId) {
    OnTimer();
  } else if (timerId == kAcceptTimerId) {
    if (traceAt(kTraceTcpIp, '2')) {
      agentTrace().trace("Accepting resumed after a second (descriptors ran short).");
    }
    resumeAccepting();
  }
}

void CrsFrame::pauseAccepting() {
  acceptPaused = true;
  for (int i = 0; i < firstLinkIndex; ++i) {
    CExSocket* listener = sockets[i];
    if (listener != nullptr && listener->isOpen()) {
      loop_.disarm(listener->socketId(), platform::kFdAccept);
    }
  }
  loop_.setTimer(target_, kAcceptTimerId, kAcceptRetryMillis);
}

void CrsFrame::resumeAccepting() {
  if (acceptPaused) loop_.killTimer(target_, kAcceptTimerId);
  acceptPaused = false;
  acceptStarved = false;
  for (int i = 0; i < firstLinkIndex; ++i) {
    CExSocket* listener = sockets[i];
    if (listener != nullptr && listener->isOpen()) {
      loop_.rearm(listener->socketId(), platform::kFdAccept);
    }
  }
}

int CrsFrame::freeLinkSlots() const {
  int free = 0;
  for (int i = firstLinkIndex; i < kSocketTableSize; ++i) {
    if (sockets[i] == nullptr) ++free;
  }
  return free;
}

void CrsFrame::onDiscard(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) {
  if (id == wmWorkerDone) {
    delete reinterpret_cast<std::function<void()>*>(lparam);
  } else if (id == wmThreadSignal && wparam == 1) {
    sys::heap::release(reinterpret_cast<void*>(lparam));
  }
}

void logCrashState() {
  CrsFrame* frame = mainWindow();
  AgentContext* context = AgentContext::instance();
  if (context == nullptr) return;
  Logger& log = context->log;
  // The crash path takes no lock: the lines go straight to the file.
  char line[512];
  static const char ruler[] =
      "-----------------------------------------------------------------------------------------"
      "--------";
  static_assert(sizeof ruler == 98);
  log.writeLine("Unexpected exception occurred, Agent forces a trace.");
  log.writeLine(ruler);
  std::snprintf(line, sizeof line, "PCX Address %p", static_cast<void*>(frame));
  log.writeLine(line);
  if (frame != nullptr) {
    const CExSocket* current = frame->currentSocket;
    std::snprintf(line, sizeof line, "Current Socket %p[%s - %.32s]",
                  static_cast<const void*>(current), current ? current->hostText.c_str() : "",
                  current ? current->partnerName : "");
    log.writeLine(line);
    std::snprintf(line, sizeof line, "\toldSockets : %d",
                  static_cast<int>(frame->deletionList.size()));
    log.writeLine(line);
    log.writeLine("\tSocket table:");
    for (int i = 0; i < kSocketTableSize; ++i) {
      const CExSocket* s = frame->sockets[i];
      if (s == nullptr) continue;
      char slot[32];
      std::snprintf(slot, sizeof slot, "\t\tsocket[%d]", i);
      std::snprintf(line, sizeof line, "%s %p[%s - %.32s]", slot, static_cast<const void*>(s),
                    s->hostText.c_str(), s->partnerName);
      log.writeLine(line);
    }
    log.writeLine("\t----------------");
    // The areas show their messages masked, nothing else: their pictures
    // are painted over them (the process ends; nothing reads them again).
    // Their dumps go into the crash file: tens of kilobytes of hex would
    // bury the log; the log says where they are.
    const int crashFd = crashLogDescriptor();
    const char* crashPath = crashLogPath();
    struct Area {
      const char* title;
      std::uint8_t* bytes;
      std::int32_t size;
      const AreaPicture& picture;
    };
    const Area areas[] = {
        {"Input area", frame->inputArea, frame->inputSize, frame->inputPicture},
        {"Output area", frame->outputArea, frame->outputSize, frame->outputPicture},
    };
    for (const Area& area : areas) {
      if (crashFd >= 0) {
        std::snprintf(line, sizeof line, "DUMP: %s (%d bytes) in the crash file %s", area.title,
                      area.size, crashPath != nullptr ? crashPath : "");
      } else {
        std::snprintf(line, sizeof line, "DUMP: %s (%d bytes) not written: no crash file",
                      area.title, area.size);
      }
      log.writeLine(line);
      if (crashFd < 0) continue;
      const int n = std::snprintf(line, sizeof line, "\r\n\r\nDUMP: %s (%d bytes)\r\n", area.title,
                                  area.size);
      if (n > 0) {
        const ssize_t ignored = ::write(crashFd, line, static_cast<std::size_t>(n));
        (void)ignored;
      }
      if (area.bytes != nullptr && area.size > 0) {
        area.picture.paint(area.bytes, static_cast<std::size_t>(area.size));
        writeHexRowsTo(crashFd, area.bytes, static_cast<std::size_t>(area.size));
      }
    }
  }
  log.writeLine(ruler);
  log.writeLine("Log closed.");
  log.flush();
  if (context->trace.isOpen()) context->trace.flush();
}

}  // namespace jx7
