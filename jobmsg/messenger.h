// The job messenger (jxjobmsg): a job's script calls it to report the job's
// start, end, abnormal end, an output file, a variable or a restart point to
// the agent. One call prints report lines into the job's report (standard
// output) and sends one EXMLDJ2 message to the agent's job module over TCP;
// with CMD= it only runs a command whose protected parts it decodes first.
//
// The program is single-threaded; MessengerContext lives for one run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "agent/base/inet_address.h"
#include "jobmsg/report_lines.h"

namespace job {

inline constexpr int kDefaultConnectCounter = 12;
inline constexpr int kFirstConnectDelayMs = 400;
inline constexpr int kConnectDelayStepMs = 1000;
inline constexpr int kGreetingTimeoutMs = 30000;
// A link's whole wait: its connect, the agent's greeting, the send and the
// agent's answer to the report together take at most this long.
inline constexpr int kLinkTimeoutMs = 30000;
// A connect's own wait within that: one the agent's host has not completed
// by then (its listen queue full, the kernel dropping the connect's first
// packets and backing off) is tried again on a fresh socket, as the next
// attempt.
inline constexpr int kConnectTimeoutMs = 5000;
inline constexpr std::size_t kReceiveSize = 1024;
// The variable naming the file with the key text of protected command parts.
inline constexpr char kKeyFileVariable[] = "JX_JOBMSG_KEY_FILE";

// What a test replaces; the defaults are the real thing.
struct MessengerHooks {
  std::function<void(int milliseconds)> sleep;  // WAIT, the connect loop, the group wait
  int greetingTimeoutMs = kGreetingTimeoutMs;
  int linkTimeoutMs = kLinkTimeoutMs;
  int connectTimeoutMs = kConnectTimeoutMs;
  std::function<std::time_t()> now;                // the status block's instant
  std::function<std::uint32_t()> parentProcessId;  // the process that started the messenger
  std::function<void()> jobOpened;                 // right after the accounting opened the job
};

// The counters of a status block and the bits of the lines it may print.
struct ProcessCounters {
  static constexpr int kProcesses = 1, kPageFaults = 2, kMemory = 4, kIo = 8, kContext = 16,
                       kCpu = 32;
  static constexpr int kOwnProcess = kMemory | kIo | kContext | kCpu;  // 60
  static constexpr int kJob = -1;                                      // every line
  std::int64_t processes = 0;
  std::int64_t pageFaults = 0;
  std::int64_t memory = 0;  // resident bytes
  std::int64_t ioOperations = 0;
  std::int64_t contextSwitches = 0;
  std::int64_t cpu = 0;  // 100-nanosecond units
};

// The exit codes of a report that does not count: the agent refused it
// (its reason on standard error), or it did not say that it took it (the
// link ended without an answer, none came within the link's time, or what
// came was no answer).
inline constexpr int kRefusedExitCode = 3;
inline constexpr int kUnansweredExitCode = 4;
// The exit code of a report given to no one: the socket that took the link
// at the agent's port was neither root's nor the agent's account's all
// through the attempts, or nothing here can tell whose it was.
inline constexpr int kNotTheAgentsExitCode = 5;
// The exit code of a command line with an unknown option.
inline constexpr int kUsageExitCode = 64;

class MessengerContext {
 public:
  // Report lines go to `out` (the job's report); the command line's errors
  // to `err`.
  MessengerContext(std::FILE* out, const MessengerHooks& hooks, std::FILE* err = stderr);
  ~MessengerContext() { close(); }
  MessengerContext(const MessengerContext&) = delete;
  MessengerContext& operator=(const MessengerContext&) = delete;

  // Reads the command line; false when the run ends here with `exitCode`:
  // 0 (usage, VERSION, WAIT, an address that cannot be resolved) or 64 (an
  // unknown option: a word that begins with '-', named on `err` with a usage
  // line).
  bool open(int argc, char** argv);
  void close() noexcept {}

  // Runs CMD's command; its status is the exit code.
  int startCommand();
  // The EXMLDJ2 frame after `attempts` connect attempts.
  std::vector<std::uint8_t> createMessage(int attempts, std::int32_t cpuTime,
                                          std::int32_t ioCount) const;
  // The counters of the job (or of this process outside a job) and the
  // lines they allow; 0 when none could be had (the reason is printed).
  int loadProcessInformation(ProcessCounters& counters);

  // The command line's settings.
  std::int32_t jobNumber = 0;
  std::int32_t returnCode = 0;
  std::int32_t port = 0;
  std::int32_t client = 0;
  std::int32_t connectCounter = kDefaultConnectCounter;
  bool printCounters = false;
  bool groupWait = true;
  char fileFlag = '\0';
  char variableType = ' ';
  const char* restartText = nullptr;
  const char* outputFile = nullptr;
  const char* variableName = nullptr;
  const char* variableValue = nullptr;
  const char* command = nullptr;
  const char* programName = "jxjobmsg";
  int exitCode = 0;
  int type = 0;
  // The report's identity, the same in each of its sends (0: none).
  std::uint64_t reportIdentity = 0;
  net::InetAddress address;
  bool addressGiven = false;

  ReportLines lines;
  std::FILE* out;
  std::FILE* err;
  const MessengerHooks& hooks;

  void print(std::string_view line);
  void printError(std::string_view text, std::string_view reason);
  void sleep(int milliseconds) const;

 private:
  void printUsage() const;
  bool applyWord(const char* word);
  void loadOwnCounters(ProcessCounters& counters) const;
  enum class JobLoad { kLoaded, kNoJob, kFailed };
  JobLoad loadJobCounters(ProcessCounters& counters);
};

// The verbose level (DBG), program-wide.
extern int g_verbose;

// The program: returns its exit code. Report lines go to `out`, the command
// line's errors to `err`.
int startMessenger(int argc, char** argv, std::FILE* out, std::FILE* err,
                   const MessengerHooks& hooks = {});

// The command text with its protected parts decoded (`plain`) and shown as
// "***" (`shown`); with `verbose`, the lines of each mark found and of the
// key's set-up go there. False when a key file is named that cannot be used;
// `keyFile` then holds its name.
bool decodeCommand(const char* text, std::string& plain, std::string& shown,
                   std::FILE* verbose = nullptr, std::string* keyFile = nullptr);

}  // namespace job
