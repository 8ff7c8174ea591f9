// jx7::AgentContext, the agent's process-wide context: one object, created
// from the ini file at start (newInstance), configured by start(), and
// reached from every module and thread through AgentContext::instance(). It
// holds the agent's identity (agent name, system name, listen port, bind
// address), the settings of the ini file, the 16 trace levels, the log, the
// trace and the message texts (installed as the agent's: agentLog(),
// agentTrace(), agentTraceLevels()), the server's last logon answer
// (environment), the session number, the send queue, the code tables, the
// allowed partner addresses, the key store, the update-pending flag and the
// worker threads.
//
// Threads: the context is created and started on the loop thread before any
// other thread runs. The loop thread alone writes settings afterwards
// (setEnvironment, setTraceOptions); other threads read them without a lock.
// The send queue, the log and the trace lock themselves; the flags that
// threads test are atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/base/buffer.h"
#include "agent/base/inet_address.h"
#include "agent/base/ini_file.h"
#include "agent/base/log_settings.h"
#include "agent/base/logger.h"
#include "agent/base/message_file.h"
#include "agent/base/peer_log_budget.h"
#include "agent/base/sync_list.h"
#include "agent/base/trace.h"
#include "agent/base/tstring.h"
#include "agent/base/vector.h"
#include "agent/core/worker_threads.h"
#include "agent/protocol/key_store.h"
#include "shared-c/msgconv.h"

struct gss_name_rec;

namespace msg {
class View;
}

namespace jx7 {

class LogicalPacket;
class SecretText;
class StateHold;

// The size of the server's logon answer EXSTRTQ2 as the context keeps it.
inline constexpr std::size_t kEnvironmentSize = 1092;
inline constexpr std::size_t kCodeMapSize = 256;
inline constexpr std::int32_t kDefaultSocketBufferSize = 32768;
inline constexpr std::size_t kMaxAgentName = 32;

using AddressList = Vector<net::InetAddress, ObjectArrayOperation<net::InetAddress>>;

// The log's change-log size of EXSTRTQ2 chglog_size (megabytes), in bytes.
inline std::int64_t changeLogBytes(std::uint32_t megabytes) {
  return static_cast<std::int64_t>(megabytes) * 1048576;
}

// Appends the address unless an equal one (sameAddress) is in the list; true when appended.
bool addIfAbsent(AddressList& list, const net::InetAddress& address);

// Copies the settings in force of an ini file into `target` between two
// rulers of `rulerWidth` '-': each section's header and its keys as
// "key=value" behind `prefix` (the first section of a name, the first entry
// of a key; no comments), secrets masked (SecretMasker).
// sys::IOException when the file cannot be opened.
void logMaskedFile(Logger& target, const tstring& path, std::size_t rulerWidth, const char* prefix);

// Why a start cannot go on: the process's exit code and one line naming what
// failed, the file or key, and the system's reason.
struct StartFailure {
  int exitCode = 0;
  std::string text;
};

// Resets the trace levels when the trace closes itself (a trigger match).
class TraceFinalizer : public TraceLog::TraceListener {
 public:
  explicit TraceFinalizer(TraceLevels& levels) : levels_(levels) {}
  void onTraceClosed() override;
  // Also told (the main window's trace indicator); may be empty.
  std::function<void()> onClosed;

 private:
  TraceLevels& levels_;
};

// The base of the agent's context.
class Context {
 public:
  Context() = default;
  virtual ~Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Releases what start() set up and closes the log and the trace.
  virtual void destroy() = 0;

  tstring agentName;  // at most 32 characters, upper case
  tstring tempPath;   // [VARIABLES] JX_EX_PATH_TEMP
  TraceLevels traceLevels;
  net::InetAddress localAddress;  // the local address last put on the allowed list
  IniFile ini;
  MessageFile messages;
  Logger log;
  Logger trace;
};

class AgentContext : public Context {
 public:
  // The context for the ini file at `iniPath`: an existing one is deleted
  // first. The log settings are read and the log opened; log, trace and
  // levels become the agent's, a name or system no server takes is refused
  // (checkSettings), and the platform settings of [GLOBAL] (job_root,
  // by default platform::defaultJobRoot of the agent's name, cgroup_root,
  // pam_service) are applied. Null when the file cannot be read (no context
  // then: exit code 63), or when the log cannot be opened (66), the message
  // file read (1), a name is refused or no agent name can be had (65) (the
  // context stays, its log holds the reason); `failure`, when given, gets
  // the exit code and the line. A null path returns the existing context
  // (null when none).
  static AgentContext* newInstance(const char* iniPath, StartFailure* failure = nullptr);
  // The context, or null.
  static AgentContext* instance() noexcept;
  // Deletes the context (tests, and a new newInstance); the agent's log,
  // trace and levels fall back to the closed defaults.
  static void deleteInstance();

  ~AgentContext() override;

  // Reads the configuration (trace levels, TCP options, message conversion,
  // agent and system name, paths, code table, start time) and checks that
  // the key store can be opened (checkKeyStore), creating nothing. True
  // when the start can go on; otherwise `failure` names the cause. A host
  // name that cannot be had for the agent name throws sys::IOException (65).
  bool configure(StartFailure* failure = nullptr);
  // configure(), then openWorkFiles().
  bool start(StartFailure* failure = nullptr);
  // Once the start has passed its checks: opens (creates) the key store and
  // imports the initial package, then creates the temporary and backup
  // directories. False with `failure` set when the initial package cannot
  // be imported (a store this call made is removed again); a store that
  // cannot be selected is logged and the start goes on.
  bool openWorkFiles(StartFailure* failure = nullptr);
  // A name of at most 32 characters, else the host name up to its first '.';
  // upper-cased. sys::IOException when the host name cannot be had.
  void setAgentName(const tstring& name);
  // The name setAgentName gives for [GLOBAL] name `name`.
  static tstring chooseAgentName(const tstring& name);
  // Port, bind host and bindLocal from [TCP/IP] port, bindaddr and bindlocal.
  // RuntimeException with the configuration's fault.
  void determineBindAddress();
  tstring getBindAddress() const { return bindHost; }
  // The start-up lines of the log. sys::IOException when the host name or
  // its addresses cannot be had.
  void logAgentStart();
  // The descriptors the agent may hold, as its start raised them (2001360;
  // 2001361 when the raise failed).
  void logDescriptorLimit();
  // The settings in force of an ini file into `target` (logMaskedFile).
  // sys::IOException when the file cannot be opened.
  void logFileContent(Logger& target, const tstring& path);
  // Creates the missing directories of `path` (relative: below
  // baseDirectory; a failure is logged) and returns the absolute path.
  tstring createDirectory(const tstring& path);
  // A configured path made absolute against baseDirectory (a trailing '/'
  // stays; empty stays empty).
  tstring resolvePath(const tstring& path) const;
  void destroy() override;
  // Ends the agent with `exitCode` through the main window's shutdown.
  void shutdown(int exitCode);

  // The server's logon answer EXSTRTQ2 (`length` bytes received): kept and
  // applied, a new session started, every module told (onConnect).
  void setEnvironment(const std::uint8_t* message, std::size_t length);
  // The environment as the message table reads it.
  std::int64_t environmentInt(const char* element) const;
  std::string environmentText(const char* element) const;
  // True when plain messages are accepted from the address.
  bool isAllowedIPAddress(const net::InetAddress& address);
  // The server's trace request: 16 level characters, a trace size (0: from
  // the ini file), the memory trace, the trigger mode ('R' when storeOnly)
  // and text.
  void setTraceOptions(const char levels[16], long long size, bool memory, bool storeOnly,
                       const tstring& trigger);
  // A new session: the number grows and every queued packet is deleted.
  void changeSessionId();
  // Puts a packet on the send queue (the queue owns it) and wakes the loop
  // thread ("wmSendFromQueue"). Any thread.
  void enqueuePacket(LogicalPacket* packet);
  // Writes the queued packets to the CP link (loop thread): packets taken
  // off while the link is down or not yet secured are dropped with a log
  // line; the writer stops while the link holds an unsent rest.
  void send();
  // True while `blockUntil` (SET_TCP_BLOCK) holds the queue back: the
  // packets wait in order. Clears a block whose time has come (loop thread).
  bool sendsHeld();
  // The check timer's part: a queue held back goes out once the block has
  // passed (loop thread).
  void resumeHeldSends();
  // How enqueuePacket wakes the loop thread (wired by the main window; empty:
  // nobody is woken). Any thread.
  void setSendWakeup(std::function<void()> wakeup);

  // A password as the server sends it: ten digits of the cipher length n and n
  // cipher bytes, deciphered under the key id's 32-digit text. Errors are
  // logged (2000367) and give an empty result.
  tstring& decryptPassword(tstring& out, const tstring& text, std::uint32_t keyId);
  // The same into a buffer that is wiped after use; 0 or the key store's code.
  int decryptPassword(SecretText& out, const tstring& text, std::uint32_t keyId);
  // A message's 512-byte code table as a 256-byte map (JXException 2000147).
  unsigned char* decodeTable(unsigned char* map, const unsigned char* table, std::size_t size,
                             bool invert);
  // [USERID] and [GLOBAL] userid_type: 0, or 2001042 with "user|domain|" in
  // `inserts` (256 bytes). A user of uid 0 is refused unless listed.
  int checkUserIdEnabled(const tstring& user, const tstring& domain, char* inserts);
  // The same for a login text ("domain\user" or "user"): JXException 2001042.
  void checkUserIdEnabled(const tstring& login);
  // False without a check when `onlyWithLogon` and [GLOBAL] logon is off;
  // JXException 2000096 for an empty login, 2001042 for a refused user.
  bool checkUserId(const tstring& login, bool onlyWithLogon);
  // Opens the key store and imports [AUTHORIZATION] InitialPackage; false
  // with `failure` set when the store cannot be opened or a package that
  // the (empty) store needs cannot be read or imported.
  bool loadKeyStore(StartFailure* failure = nullptr);
  // What loadKeyStore will meet, without creating anything: the store's file
  // must be a regular file this process can read and write, or creatable in
  // its directory; a named initial package must be readable while the store
  // holds no key. False with `failure` set otherwise.
  bool checkKeyStore(StartFailure* failure) const;
  // No initial package is named and the key store holds no name key of the
  // agent's: the server's handshake cannot succeed until one comes.
  bool lacksKeys() const;
  // The key store's file ([AUTHORIZATION] KeyStore, below baseDirectory;
  // default: the ini file's name with ".kstr") and the initial package's.
  tstring keyStoreFile() const;
  tstring initialPackageFile() const;
  // What the agent's own files (log, trace, crash files) are named after, as
  // the key store is: the ini file's name without its extension.
  tstring ownName() const;
  // In front of the names of the files this agent keeps where the other
  // agents of its installation keep theirs (crash files and forced traces
  // in Temp/, transfer stores and reports, a transfer's temporary files
  // beside its target), so that no two share one: none for the ini file
  // named after the program (jxagent.ini, the default, whose names stay as
  // they always were), else "<ownName>_".
  tstring ownFilePrefix() const;

  // Settings.
  bool tcpNoDelay = true;
  bool ftTcpNoDelay = true;
  bool checkFreeDiskSpace = true;
  bool logon = true;
  std::atomic<bool> connected{false};
  std::int32_t recvBufferSize = kDefaultSocketBufferSize;
  std::int32_t sendBufferSize = kDefaultSocketBufferSize;
  // The protection the server's handshake chose, which this agent asks of
  // the partners it opens links to (each link seals with its own context's).
  std::int32_t protectionLevel = 0;
  std::atomic<std::int32_t> sessionId{0};
  std::int32_t fileProcessingMaxDepth = 0;
  std::int32_t fileProcessingTimeout = 0;
  std::int32_t tcpKeepAlive = 0;
  std::uint16_t port = 0;
  std::int64_t startTime = 0;  // seconds since 1970 at start(); 0 before
  MsgConvContext conversion;
  std::uint8_t environment[kEnvironmentSize] = {};
  gss_name_rec* gssName = nullptr;
  SyncList<LogicalPacket*> sendQueue;
  DynamicBuffer pendingSend;
  unsigned char jobCodeTable[kCodeMapSize];
  unsigned char reportCodeTable[kCodeMapSize];
  tstring iniPath;
  // Where relative settings and defaults ("../Temp/", "JX.msl", ...) are
  // taken from: the program's directory, wherever the agent was started.
  tstring baseDirectory;
  AddressList allowedAddresses;  // this host's addresses; never shrunk
  AddressList serverAddresses;   // the last logon's ip_list
  tstring bindHost;
  bool bindLocal = false;
  // The address of this host's name, found by logAgentStart (EXSTART2 sends
  // it in place of a loopback address); family 0 until then.
  net::InetAddress hostAddress;
  std::atomic<std::int32_t> blockUntil{0};
  bool sendsWereHeld = false;  // loop thread
  tstring backupPath;
  // Where the agent keeps its own state, settled at start
  // (agent/core/state_directory.h); empty: tempPath. Read it through
  // stateDirectory(); its files are reached through stateHold, set once by
  // the start (before any worker uses it), or openStateDirectory().
  tstring statePath;
  std::shared_ptr<StateHold> stateHold;
  tstring binPath;
  tstring systemName;
  std::unique_ptr<KeyStore> keyStore;
  KeyStoreSettings keyStoreSettings;  // from [AUTHORIZATION] CompanyKeyFile

  // Set by the self-update while it waits for the modules to become idle:
  // the dispatcher then refuses the names modules listed (QUITT "NK" 65).
  std::atomic<bool> updatePending{false};
  // The exit code shutdown() asked for.
  std::atomic<int> exitCode{0};

  // What peers may cost the log (peer_log_budget.h): the log asks it for
  // every line written within a peer's cause; the check timer ends its
  // intervals.
  PeerLogBudget peerBudget{log};
  TraceFinalizer traceFinalizer{traceLevels};
  WorkerThreads workers;

  // Wired by the main window.
  std::function<void(int exitCode)> requestShutdown;
  // Dumps the main window's input and output areas into a log.
  std::function<void(TraceLog& target)> dumpMessageAreas;

  // The message conversion's callbacks (user: the context).
  static void traceCallback(void* user, const char* text);
  static void dumpCallback(void* user, const char* title, const void* data, std::size_t length);
  static void logCallback(void* user, std::int32_t number, const char* text);
  // The forced trace: a trace file in tempPath with the function-name ring,
  // the message areas and the memory trace; its name into `text` (room
  // `limit`), the name's length.
  static int msgconvErrorAction(void* user, char* text, std::size_t limit);

 private:
  AgentContext();
  // The log, trace, texts and levels for the log settings.
  AgentLogging logging();
  void applyPlatformSettings();
  void applyJobRoot();
  void readTraceLevels();
  void addServerAddresses(const msg::View& view, std::uint32_t session);
  void addLocalAddresses(const tstring& hostName);
  void addAllowed(AddressList& list, const net::InetAddress& address);
  void importInitialPackage(const tstring& fileName);

  AddressList loggedAddresses_;  // every address logged as allowed once
  std::mutex wakeupLock_;
  std::function<void()> sendWakeup_;
};

// The running agent's ownFilePrefix(); none without an agent context.
tstring agentFilePrefix();

}  // namespace jx7
