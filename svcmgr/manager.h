// The service manager's run: its settings, its log, trace and message
// library (jxcore handles), its process list and the hooks the service
// program wires; the helpers that write numbered messages and free lines.
//
// One Manager exists per run and belongs to the manager's one thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "svcmgr/process_entry.h"

namespace svcmgr {

class InstanceLock;

// The manager's version text; the time of its build is the program's own
// (jx7::buildEpoch, agent/base/version.h).
inline constexpr char kSvcVersion[] = "12.2.0+build.1197";

// Exit code given to a process the manager kills, and the code a crash by
// SIGSEGV is reported with.
inline constexpr std::uint32_t kTerminatedExitCode = 24081965;
inline constexpr std::uint32_t kAccessViolationExitCode = 0xC0000005;

// Messages of the service manager beyond its own 22000-22071 (texts in
// JX.msl): a program that a signal ended without a stop of the manager's,
// and a file of the run that exists but cannot be read.
inline constexpr std::uint32_t kEndedBySignalMessage = 2001300;
inline constexpr std::uint32_t kUnreadableFileMessage = 2001301;

// The RC4 key of enciphered request fields when [GLOBAL] request_key is not
// set; the test client uses it too.
inline constexpr char kDefaultRequestKey[] = "jx7SvcMgr#1";
static_assert(sizeof kDefaultRequestKey == 12, "an 11-character key");

// sd-daemon priorities: "<3>" at the start of a line on standard error
// files it in the journal as an error, "<4>" as a warning, "<5>" as a
// notice, "<6>" as info (journalctl -p).
enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };
// "<3>", "<4>", "<5>" or "<6>".
std::string PriorityText(Priority priority);

// Standard error in service mode (the journal's stream), written without
// ever blocking the manager: a line goes out whole when there is room for
// it (a socket with MSG_DONTWAIT; anything else after poll, in one write of
// at most PIPE_BUF bytes, which a pipe takes whole), else it is dropped and
// counted, and the count goes out as a line of its own before the next line
// that finds room.
class JournalStream {
 public:
  // The longest line written (its line feed included); longer ones are cut.
  static constexpr std::size_t kLineMax = 4096;

  explicit JournalStream(int fd = STDERR_FILENO) : fd_(fd) {}
  // One line, without its line feed.
  void write(const std::string& line);
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  bool put(std::string line);

  int fd_;
  int isSocket_ = -1;  // -1: not yet known
  std::uint64_t dropped_ = 0;
};

// What requests of peers other than root and the manager's own user write
// into the log: each peer (a local uid, a remote address) may have kBurst
// requests logged at once and one a second after that; the requests over
// that are served but not logged, only counted, and their number is logged
// in one line once the peer may be logged again. At most kPeers peers are
// told apart; beyond them, peers share one count.
class RequestLogBudget {
 public:
  static constexpr unsigned kBurst = 20;
  static constexpr std::int64_t kRefillMs = 1000;  // per request
  static constexpr std::size_t kPeers = 64;

  // Whether the request of `peer` at `nowMs` (monotonic) may write its
  // lines; when it may, `note` gets the line on the requests not logged
  // before it, if any.
  bool take(const std::string& peer, std::int64_t nowMs, std::string& note);
  // The lines on requests not logged that may be written now (every one at
  // the end, `all`).
  std::vector<std::string> notes(std::int64_t nowMs, bool all = false);

 private:
  struct Bucket {
    std::string peer;
    std::int64_t creditMs = 0;  // kRefillMs per request that may be logged
    std::int64_t atMs = 0;      // when creditMs was last brought up to date
    std::uint64_t suppressed = 0;
  };
  Bucket& bucketOf(const std::string& peer, std::int64_t nowMs);
  static void refill(Bucket& b, std::int64_t nowMs);
  static std::string note(Bucket& b);

  std::vector<Bucket> buckets_;
  Bucket others_{"other peers", kBurst* kRefillMs, 0, 0};
};

// The settings of [GLOBAL], [TRACE] and the installation's section.
struct SvcSettings {
  int portFirst = 0, portLast = 0;  // 0: no TCP and no UDP
  std::string helplib;
  char languagePrimary = 'E', languageSecondary = 'D';
  int restartDelaySeconds = 60;
  int restartWindowMinutes = 60;
  int restartLimitCount = 3;
  char traceCmd = '0', traceTcp = '0';  // only the first character counts
  std::string traceFile;
  // [GLOBAL] password: configured when not empty; usable when it can match a
  // request (at most 16 characters once deciphered).
  std::string password;
  bool passwordConfigured = false;
  bool passwordUsable = false;
  int jxprot = 0;  // output lines held per process
  std::string logging;
  std::string definitionFile, startListFile, restartStateFile;
  std::string pipeDirectory;  // [GLOBAL] pipe_dir: where the Unix socket goes
  // [GLOBAL] request_key: the RC4 key of enciphered request fields; clients
  // must use the same one.
  std::string requestKey = kDefaultRequestKey;
};

struct Manager {
  // Given by the program before the run.
  std::string executablePath;  // empty: /proc/self/exe
  std::string ownDirectory;    // "*OWN"; empty: the executable's directory
  std::string iniPath;         // empty: the executable's path with ".ini"
  std::string installName;     // empty: the default installation
  bool consoleMode = false;
  // Service mode: the run's start and end, its failures, its warnings and
  // what its programs write to standard error go to standard error too,
  // where the journal takes them (a console run shows its log anyway).
  bool journal = false;
  // The program's command line (argv[0] first): a self-restart executes it
  // again; empty: the run ends without an exec (tests).
  std::vector<std::string> arguments;

  SvcSettings settings;
  std::int32_t log = 0, trace = 0, library = 0;  // jxcore handles; 0: none
  mutable JournalStream journalStream;           // in service mode
  mutable RequestLogBudget requestLog;
  // The request being served when it comes from a peer other than root and
  // the manager's user (RequestLogScope): its lines go through requestLog.
  struct RequestLogGate {
    std::string peer;
    bool decided = false;
    bool open = true;
  };
  RequestLogGate* requestGate = nullptr;
  SvcProcessList list;
  int servicePort = 0;
  // The run's request channels: the Unix socket's path (empty: none) and
  // whether TCP and UDP are up.
  std::string pipePath;
  bool tcpUp = false, udpUp = false;
  bool selfRestart = false;           // a self-restart is under way
  bool udpSecondNameRefused = false;  // the refusal of a second name over UDP was logged
  // Why the run does not start, one line each for standard error: a file
  // of the run (settings, definitions, start list) that exists but cannot be
  // read, a setting whose value is refused.
  std::vector<std::string> refusals;
  // Why the run did not serve, one line each for standard error; empty when
  // it served (or the system runs in safe mode).
  std::vector<std::string> failures;
  // The run did not start because another run of the same ini file holds
  // its lock (InstanceLock).
  bool anotherRuns = false;
  // Where the run's lock goes (empty: InstanceLockDirectory()), and the lock
  // while the run holds it (a self-restart keeps it across its exec).
  std::string lockDirectory;
  InstanceLock* instanceLock = nullptr;
  // The records of the agents this run started (agent_takeover.h): beside
  // the lock (empty: none are kept), and the text written last.
  std::string agentRecordsPath;
  std::string agentRecords;
  // What the service's status (sd_notify STATUS=) says last: the programs
  // given up on, the agents waiting for their port.
  std::string serviceStatus;
  // How long a stop with waiting waits before it kills.
  int stopWaitMs = 20000;
  // Reports a stop that may take waitHintMs (the service program's status).
  std::function<void(int waitHintMs)> reportStopPending;

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // The section of deffile, cmdfile and logging: "Destination <name>" for a
  // named installation, else "GLOBAL".
  std::string installSection() const;

  // A numbered message with its "|"-separated inserts.
  void logMsg(std::uint32_t number, const std::string& inserts) const;
  // A free log line.
  void logText(const std::string& text) const;
  // The text of a numbered message with its inserts, as the log shows it
  // without its stamp ("U00022022 Process A ended with exit code 1.").
  std::string messageText(std::uint32_t number, const std::string& inserts) const;
  // The same, and in service mode also on standard error ("<p>jxsvcmgr: "
  // and the line without its stamp): start, end, failures, warnings.
  void reportMsg(std::uint32_t number, const std::string& inserts, Priority priority) const;
  void reportText(const std::string& text, Priority priority) const;
  // A line for standard error alone, in service mode: the priority, then
  // "jxsvcmgr: " (or `program` and ": ") and the text.
  void toJournal(const std::string& text, Priority priority,
                 const char* program = "jxsvcmgr") const;
  // Whether the request being served may write its lines (RequestLogScope).
  bool requestMayLog() const;
  // A line of a program's standard error in service mode: "<p>" (the
  // program's own priority prefix, when the line had one), its name, ": "
  // and the line without the prefix.
  void relayToJournal(const std::string& program, const std::string& line) const;
  // The lines on requests not logged (RequestLogBudget) that may be written
  // now, or all of them (the end of the run).
  void logRequestNotes(bool all = false);
  // A trace line, when the trace is open.
  void traceText(const std::string& text) const;
  // A file of the run that could not be opened with `err`: logged (22028 and
  // the reason); one that exists but cannot be read is also logged as
  // kUnreadableFileMessage with `what` ("settings file") and noted in
  // refusals. A missing file counts as empty: a warning names it.
  void fileNotOpened(const char* what, const std::string& path, int err);
};

// Serves one request's lines through the manager's RequestLogBudget while
// it lives, unless the request comes from root, the manager's own user or a
// client the TLS layer verified (`privileged`).
class RequestLogScope {
 public:
  RequestLogScope(Manager& m, const std::string& peer, bool privileged);
  ~RequestLogScope();
  RequestLogScope(const RequestLogScope&) = delete;
  RequestLogScope& operator=(const RequestLogScope&) = delete;

 private:
  Manager& m_;
  Manager::RequestLogGate gate_;
  Manager::RequestLogGate* outer_;
};

// A line's sd-daemon priority prefix ("<0>" to "<7>"): its length (3), and
// the digit in `level`; 0 when the line has none.
std::size_t PriorityPrefix(const std::string& line, char& level);

// A file of the run (settings, definitions, start list, restart state) read
// whole into `text`: true, or false with the errno in `err`. Only a regular
// file is read, without waiting on a FIFO: a directory gives EISDIR,
// another kind of file EINVAL.
bool ReadRunFile(const std::string& path, std::string& text, int& err);

// "a|b|c|": the inserts of a message, each followed by "|".
std::string inserts(std::initializer_list<std::string> values);

// The running executable's path (/proc/self/exe unless given).
std::string executablePath(const Manager& m);
// The directory of the running executable ("*OWN"), without a trailing '/'.
std::string executableDirectory(const Manager& m);

// "*OWN" (case as written) replaced by the executable's directory, and back.
bool ExpandOwnDirectory(std::string& text, const Manager& m);
bool CollapseOwnDirectory(std::string& text, const Manager& m);

// Replaces every occurrence of `from` by `to` (left to right, never within a
// replacement); true when something was replaced. `from` must not be empty.
bool replaceAll(std::string& text, const std::string& from, const std::string& to);

// The path with the extension of its file name replaced by `extension`
// ("ini"): a '.' in a directory never counts; without one, "." and the
// extension are appended.
std::string replaceExtension(const std::string& path, const char* extension);

}  // namespace svcmgr
