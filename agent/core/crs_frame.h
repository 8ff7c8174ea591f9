// CrsFrame, the agent's main window without a display: its message loop is
// the agent's main loop (platform::EventLoop). It owns the socket table, the
// input and output message areas, the message context of the message being
// handled, the server record of the CP link and the frame checker; it builds
// the executor at start (InitExecutor), runs the check timer, hands received
// messages to the modules (LetsWork), routes outgoing ones to links
// (SendMsg), offers the modules its log and trace services, and runs the
// agent's shutdown (DestroyWindow).
//
// The registered messages and who posts them: "wmSendFromQueue" (any thread
// after enqueuePacket), "wmJobTerminated" and "wmCommandCompleted" (job
// guard and command watcher threads), "wmThreadSignal" (the event-log
// watcher), "WM_JX7_SHUTDOWN" (SIGTERM and SIGINT), the logs' reopen
// (SIGHUP: a log rotation moved the files away), and the worker threads'
// completions.
//
// Threads: the loop thread, except post() and the registered ids, which
// any thread may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/inet_address.h"
#include "agent/base/tstring.h"
#include "agent/core/agent_modules.h"
#include "agent/core/area_picture.h"
#include "agent/core/cp_list.h"
#include "agent/core/ex_socket.h"
#include "agent/core/message_context.h"
#include "platform/event_loop.h"

struct TcpMsgHandle;

namespace jx7 {

class AgentContext;
struct StartFailure;

// Server states.
enum ServerState : std::int32_t {
  SRV_STATE_INCONNECT = 1,
  SRV_STATE_CONNECTED = 2,
  SRV_STATE_NOTCONNECTED = 4,
};

// The CP link's record: its slot, the best CP selection number of the cycle
// (10000 at its start, 0 with selection off) and the state.
struct ServerRecord {
  std::int32_t index = 0;
  std::int32_t selection = 0;
  std::int32_t state = 0;
};

// Exit codes of jxagent: fixed 8-bit numbers, the cause in the log and on
// standard error. 1: a start that cannot serve, or a run that ends after an
// error, for a cause without a code of its own (key store, initial key
// package, message library). 71: the security handshake with the server
// failed (the key store may lack the server's key).
inline constexpr int kExitStartFailure = 1;
inline constexpr int kExitSocketLayer = 62;
inline constexpr int kExitIniFile = 63;
inline constexpr int kExitNoMemory = 64;
// A command line with an option the agent does not know: the usage code of
// the other programs, which is the number of "no memory" too.
inline constexpr int kExitUsage = 64;
inline constexpr int kExitConfiguration = 65;
inline constexpr int kExitContext = 66;
inline constexpr int kExitAllowedNames = 67;
inline constexpr int kExitLogonRefused = 68;
inline constexpr int kExitModule = 69;
inline constexpr int kExitListen = 70;
inline constexpr int kExitHandshake = 71;
inline constexpr int kExitUpdate = 248;

// Numbered lines of the start and of the logs' care.
inline constexpr std::uint32_t kMsgStartFailure = 2001280;
inline constexpr std::uint32_t kMsgNoAgentName = 2001281;
inline constexpr std::uint32_t kMsgUnknownKey = 2001282;
inline constexpr std::uint32_t kMsgOpenLogDirectory = 2001285;
inline constexpr std::uint32_t kMsgLogsReopened = 2001284;
inline constexpr std::uint32_t kMsgSettingRead = 2001290;
// A line of the ini file not taken as it looks (platform::ProfileFlaw): with
// its text, or (a line that is not read) by its number alone.
inline constexpr std::uint32_t kMsgIniLineFlaw = 2001297;
inline constexpr std::uint32_t kMsgIniLineUnread = 2001298;
// Start warnings of settings the agent runs with but cannot work with as
// meant: logon off as root, no key for the server's handshake, the
// sample's placeholder name or server.
inline constexpr std::uint32_t kMsgLogonOffAsRoot = 2001296;
inline constexpr std::uint32_t kMsgNoKeys = 2001291;
inline constexpr std::uint32_t kMsgSampleName = 2001292;
inline constexpr std::uint32_t kMsgSampleServer = 2001293;
// A job root whose file system ignores modes: every job's record is open to
// everyone (platform::jobRootKeepsRecordsPrivate).
inline constexpr std::uint32_t kMsgJobRootOpenToOthers = 2001335;
// The sample ini file's placeholders (install/jxagent.ini).
inline constexpr char kSampleAgentName[] = "AGENT01";
inline constexpr char kSampleServerHost[] = "scheduler.example.com";

// The process's exit code (0 until a failure or a stop sets it).
int agentExitCode() noexcept;
void setAgentExitCode(int code) noexcept;

// Reports a start-up failure: one line naming what failed, the file or key
// and the system's reason, into the event log, on standard error and, once
// it is open, into the agent's log (2001280).
void reportStartupFailure(const char* text);
// The same with the process's exit code.
void failStartup(int exitCode, const std::string& text);
// A running agent that ends for a failure says so where a user looks first:
// one line naming the cause on standard error and in the event log (the log
// has its numbered line). The caller sets the exit code and ends the agent.
void reportRunFailure(const std::string& text);
// The text of a numbered message with its inserts, from the message library
// ("U<8-digit number> <inserts>" without a text, the last insert's bar
// dropped).
std::string numberedText(std::uint32_t number, const std::string& inserts);
// A start-up warning (a numbered message with its inserts): into the log,
// and its text on standard error.
void reportStartupWarning(std::uint32_t number, const std::string& inserts);
// A setting used other than as written (2001290): [section] key='text' is
// used as `value`: `reason`. Said once, by the code that reads the key.
void reportSettingWarning(const std::string& section, const std::string& key,
                          const std::string& text, const std::string& value,
                          const std::string& reason);

// The millisecond tick of the check timer and the links (the monotonic
// clock, cut to 32 bits), and whole seconds between two ticks.
std::uint32_t frameTick();
inline std::uint32_t secondsSince(std::uint32_t now, std::uint32_t then) {
  return (now - then) / 1000;
}

inline constexpr unsigned kCheckTimerId = 2408;
// Resumes accepting after a shortage of descriptors, every second.
inline constexpr unsigned kAcceptTimerId = 2409;
inline constexpr std::uint32_t kAcceptRetryMillis = 1000;
inline constexpr std::int32_t kMessageAreaSize = 32768;
// The output message lies this far into the output area: room for the
// frame header and records in front of a message.
inline constexpr std::size_t kOutputMessageOffset = 80;
// Bytes the output area has beyond its size: the sender address behind a
// message and the growth of protection.
inline constexpr std::size_t kOutputSpare = 200;
inline constexpr std::int32_t kMaxThreadSignalLength = 65535;

// Window messages that are no registered names (ids below 0xC000).
inline constexpr unsigned kWmClose = 0x0010;
inline constexpr unsigned kWmQueryEndSession = 0x0011;

// The work of a "wmThreadSignal": a routine that runs on the loop thread
// with the message context, the input area and the output message.
using ThreadSignalRoutine = int (*)(MessageContext& context, MessageBuffer input,
                                    MessageBuffer output);
// The heap record of "wmThreadSignal" wparam 1: {routine, length, data}.
struct ThreadSignalRecord {
  ThreadSignalRoutine routine;
  std::int32_t length;
  // The data follow the record.
  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};
// A record with a copy of `length` bytes (at most 65535), from sys::heap;
// null without memory or for a longer length.
ThreadSignalRecord* newThreadSignal(ThreadSignalRoutine routine, const void* data,
                                    std::int32_t length);

// What the start-up takes from the system, so that tests can inject faults.
struct StartupSeams {
  std::function<bool()> startSockets;              // net::startup
  std::function<void*(std::size_t)> allocateArea;  // sys::heap::allocateZeroed
  std::function<TcpMsgHandle*(std::uint32_t, std::uint32_t)> createChecker;  // TCP_Create
  std::function<std::int32_t(TcpMsgHandle*, const char*, char*)> allowName;  // TCP_Allow
  // Configures the context (configure(), then its names are read): false
  // with the failure filled when the start cannot go on; sys::IOException
  // when the agent name cannot be settled.
  std::function<bool(AgentContext&, StartFailure*)> startContext;
  std::function<void(const char* directory, bool dumpOff)> installCrashHandler;
  std::vector<ModuleEntry> modules;  // agentModules()

  static StartupSeams defaults();
};

class CrsFrame : public platform::LoopTarget {
 public:
  // The window on `loop`: messages registered, the socket table empty. It
  // becomes the process's main window (mainWindow()).
  CrsFrame(platform::EventLoop& loop, StartupSeams seams);
  ~CrsFrame() override;
  CrsFrame(const CrsFrame&) = delete;
  CrsFrame& operator=(const CrsFrame&) = delete;

  // The frame services.
  bool InitExecutor(const char* iniPath);
  int LetsWork();
  int SendMsg(MessageContext& context, std::uint8_t* message, int force);
  int LogMsg(std::uint32_t number, const char* inserts, long long length = -1);
  void LogText(const char* text, long long length = -1);
  int GetVersion(char* buffer, std::size_t size);
  void TraceData(const char* title, const void* data, std::size_t length);
  void TraceText(const char* text, long long length = -1);
  void setInputSize(std::int32_t size);
  void setOutputSize(std::int32_t size);
  void exStop(int flag);
  void RequestShutdown(int flag);
  // An end after an error (flag 1) that nobody has reported yet: its exit
  // code and the line that names it (reportRunFailure).
  void reportEndAfterError();

  std::int32_t myTCP_Allow(const char* name);
  // Copies the ini file into the log, its secrets left out.
  void logIniFile(const char* iniPath);
  void setServerState(std::int32_t state);

  // Handlers.
  void OnTimer();
  void OnThreadSignal(std::uintptr_t wparam, std::intptr_t lparam);
  void OnJobTerminated(std::uintptr_t wparam, std::intptr_t lparam);
  void OnCommandCompleted(std::uintptr_t wparam, std::intptr_t lparam);
  void OnSendFromQueue();
  void OnDispatchFromQueue(std::uintptr_t wparam, std::intptr_t lparam);
  void OnShutDown();
  void OnQueryEndSession();
  // SIGHUP: the log and the trace go on in new files under their names (a
  // rotation moved the old ones away); logged (2001284).
  void OnReopenLogs();
  // WM_CLOSE: the shutdown, then the loop ends.
  void OnClose();
  // The shutdown; runs once, also for a failed start.
  void DestroyWindow();

  // Posts a message to the window; any thread. False when it cannot be queued.
  bool post(unsigned id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

  // The links: the listen sockets below the first link index, the CP link
  // in the server slot, the other links above.
  CExSocket* sockets[kSocketTableSize] = {};
  std::int32_t firstLinkIndex = 0;
  CExSocket* currentSocket = nullptr;
  CExSocket* currentReceivingSocket = nullptr;
  // Sockets waiting to be deleted, oldest first.
  std::deque<CExSocket*> deletionList;
  // The CP link's socket, or null.
  CExSocket* serverLink() const;
  // Deletes the sockets of the deletion list.
  void deleteOldSockets();
  // Set when an accept stopped at a full table: deleting a socket resumes it.
  bool acceptStarved = false;
  // Set while the listeners wait out a shortage of descriptors (EMFILE,
  // ENFILE): a link that closes, or the accept timer after a second,
  // resumes them. acceptShortage: 2001040 was logged for this shortage (once
  // until an accept succeeds).
  bool acceptPaused = false;
  bool acceptShortage = false;
  // A refusal of a peer for the reserved slots, or of an unproven link over
  // the share of all unproven links, was logged (once until a slot frees).
  bool reserveRefusing = false;
  bool shareRefusing = false;
  // The floods of senders at the door (ex_socket.h), and the kernel
  // question that names a local peer's owner at accept.
  DoorFloods doorFloods;
  sys::PeerCredentialsReader peerOwners;
  // Stops or resumes every listener's accept notifications.
  void pauseAccepting();
  void resumeAccepting();
  // Free slots from the first link index up.
  int freeLinkSlots() const;
  // Link settings of the ini file, read when the first link is made.
  struct SocketSettings {
    bool loaded = false;
    bool chiffre = true;              // plain links scramble their frames
    std::int32_t sendBufferSize = 0;  // bytes, 32768 to 1 GiB
    std::int32_t receiveBufferSize = 0;
  } socketSettings;

  char agentName[33] = {};
  tstring startDirectory;
  char systemName[33] = {};
  tstring title{"JX7 Agent"};
  tstring iniPath;

  std::uint8_t* inputArea = nullptr;
  std::uint8_t* outputArea = nullptr;
  std::uint8_t* outputMessage = nullptr;
  std::int32_t inputSize = 0;
  std::int32_t outputSize = 0;
  // What dumps of the two areas may show (the forced trace, the crash
  // state): the message each holds, masked.
  AreaPicture inputPicture;
  AreaPicture outputPicture;
  MessageContext messageContext;

  std::unique_ptr<ServerRecord> server;
  TcpMsgHandle* frameChecker = nullptr;
  CpList cpList{*this};
  // The agent's bind address for outbound links (family 0: any).
  net::InetAddress bindAddress;

  std::int32_t connectInterval = 60;
  std::uint32_t lastReconnectTick = 0;
  // CP links in a row that ended before the server proved itself
  // (CExSocket::reconnectLater); a secured server link ends the row.
  int unprovenCpEnds = 0;
  std::int32_t asyncInterval = 10;
  std::uint32_t lastAsyncTick = 0;
  std::int32_t idleLimit = 20;
  // Frames a link may receive: [TCP/IP] maxMsgSize (the checker's limit,
  // and a CP link's until its handshake ends), maxServerMsgSize (a secured
  // CP link's); bytes, 0: no limit.
  std::uint32_t maxMessageSize = 500000;
  std::uint32_t maxServerMessageSize = 256u * 1024 * 1024;
  // [TCP/IP] logonTimeout: seconds a CP link may take from its connect to
  // the logon answer before the next CP is tried.
  std::int32_t logonTimeout = 300;
  // The tick at which the current server link was named, and the session
  // number then (a logon answer starts a new session).
  std::uint32_t serverSince = 0;
  std::int32_t serverSession = 0;

  // Registered message ids.
  unsigned wmJobTerminated = 0;
  unsigned wmThreadSignal = 0;
  unsigned wmSendFromQueue = 0;
  unsigned wmCommandCompleted = 0;
  unsigned wmDispatchFromQueue = 0;
  unsigned wmTaskBar = 0;
  unsigned wmShutdown = 0;
  unsigned wmWorkerDone = 0;
  // The kernel module's log switch, posted by the thread that logged.
  unsigned wmLogSwitch = 0;
  // SIGHUP's message (the window's own).
  unsigned wmReopenLogs = 0;

  std::int32_t closeReason = 0;
  std::int32_t logonFlag = 0;
  // Runs the "wmThreadSignal" wparam 2 request "ADMPSERV" (the event-log
  // watcher's routine, set by its module); null: traced and dropped.
  ThreadSignalRoutine adminRoutine = nullptr;

  platform::EventLoop& loop() noexcept { return loop_; }
  platform::TargetId targetId() const noexcept { return target_; }
  const StartupSeams& seams() const noexcept { return seams_; }
  bool closePosted() const noexcept { return closePosted_; }
  // WM_CLOSE messages handled (one per process).
  int closeMessages() const noexcept { return closeMessages_; }
  bool destroyed() const noexcept { return destroyed_; }

  // LoopTarget.
  std::intptr_t onMessage(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) override;
  void onTimer(unsigned timerId) override;
  void onDiscard(unsigned id, std::uintptr_t wparam, std::intptr_t lparam) override;

 private:
  void freeAreas();
  // The module's `signal` with the value and a word holding lparam.
  void signalModule(const char* name, std::uintptr_t wparam, std::intptr_t lparam);
  void closeCheckedIdleLinks(std::uint32_t now);
  // Drops a server link whose logon has not completed within logonTimeout.
  void abandonStalledLogon(std::uint32_t now);
  void killParent();

  platform::EventLoop& loop_;
  StartupSeams seams_;
  platform::TargetId target_;
  bool closePosted_ = false;
  bool destroyed_ = false;
  int closeMessages_ = 0;
};

// The process's main window; null before start-up and after its end.
CrsFrame* mainWindow() noexcept;

// The crash callback: the window's state into the log, without its lock.
void logCrashState();

}  // namespace jx7
