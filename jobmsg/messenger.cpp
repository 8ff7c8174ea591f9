// The messenger's run: the command line, the report lines, the connection to
// the agent, its greeting, the one message and the agent's answer to it.
#include "jobmsg/messenger.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "agent/base/crash_log.h"
#include "agent/base/descriptor.h"
#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/process.h"
#include "agent/base/quitt.h"
#include "agent/base/socket.h"
#include "agent/base/version.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "platform/job.h"

namespace job {

int g_verbose = 0;

namespace {

// A verbose line (DBG): into the report like every other line.
#define VERBOSE(...)                                    \
  do {                                                  \
    if (g_verbose != 0) std::fprintf(out, __VA_ARGS__); \
  } while (0)

// A decimal number: an optional sign, digits up to the first other
// character; none gives 0. Out-of-range values keep their low 32 bits.
std::int32_t number(const char* text) {
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  std::uint32_t v = 0;
  while (*text >= '0' && *text <= '9') v = v * 10 + static_cast<std::uint32_t>(*text++ - '0');
  return static_cast<std::int32_t>(negative ? 0u - v : v);
}

const char* orNull(const char* text) { return text != nullptr ? text : "NULL"; }

}  // namespace

MessengerContext::MessengerContext(std::FILE* output, const MessengerHooks& h, std::FILE* errors)
    : out(output), err(errors), hooks(h) {}

void MessengerContext::print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
}

void MessengerContext::printError(std::string_view text, std::string_view reason) {
  print(lines.errorLine(text, reason));
}

void MessengerContext::sleep(int milliseconds) const {
  if (hooks.sleep) {
    hooks.sleep(milliseconds);
    return;
  }
  std::fflush(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void MessengerContext::printUsage() const {
  std::fprintf(out, "Program connects the Agent to signalize the job status.\n");
  std::fprintf(out, "Job Messenger Version %s\n\n", jx7::kVersion);
  std::fprintf(out,
               "%s JNR=[] MNR=[] PNR=[] IPA=[] TYP=[] RET=[] TXT=[] CMD=[] OUTFILE=[] ULOGIN=x "
               "NAME=[] VALUE=[] VTYPE=x EXT=x DBG=x MAXCNN=x WAIT=x GRPWAIT=x\n\n",
               programName);
  static const char* const kLines[] = {
      "JNR\tRepresents the JX7 job number. This number is unique integer value representing "
      "JX7 Job\n",
      "IPA\tThe TCP/IP address where the Agent listens for incoming requests.\n",
      "PNR\tTCP/IP port number, this can be also included in IPA attribute.\n",
      "TYP\tType of Messenger.\n",
      "RET\tProcess's return code.\n",
      "TXT\tFree text, used as restart point.\n",
      "EXT\tPrints extended process information (accounting).\n",
      "CMD\tExecute command under messenger context.\n",
      "ULOGIN\tFlag character of the output file.\n",
      "OUTFILE\tRegister output file.\n",
      "DBG\tSet debug level.\n"};
  for (const char* line : kLines) std::fputs(line, out);
  std::fprintf(out, "MAXCNN\tSet counter for maximal connect retries, default %d.\n",
               kDefaultConnectCounter);
  static const char* const kMore[] = {
      "NAME\tSet variable name for processing job.\n",
      "VALUE\tSet variable value for processing job.\n",
      "VTYPE\tSet the variable type.\n",
      "WAIT\tMessenger only waits for x seconds and ends.\n",
      "GRPWAIT\tMessenger waits for other processes in process group.\n",
      "VERSION\tPrint program version (also --version).\n",
      "--help\tPrint this text (also -h).\n"};
  for (const char* line : kMore) std::fputs(line, out);
}

// Applies one key word; false when the run ends here (WAIT, an address that
// cannot be resolved).
bool MessengerContext::applyWord(const char* word) {
  enum Key {
    JNR,
    MNR,
    PNR,
    IPA,
    TYP,
    RET,
    TXT,
    OUTFILE,
    ULOGIN,
    EXT,
    NAME,
    VALUE,
    VTYPE,
    CMD,
    MAXCNN,
    WAIT,
    GRPWAIT,
    DBG
  };
  static const char* const kNames[] = {"JNR",   "MNR",     "PNR",    "IPA",  "TYP",     "RET",
                                       "TXT",   "OUTFILE", "ULOGIN", "EXT",  "NAME",    "VALUE",
                                       "VTYPE", "CMD",     "MAXCNN", "WAIT", "GRPWAIT", "DBG"};
  const char* value = std::strchr(word, '=') + 1;
  int key = -1;
  for (int k = 0; k < static_cast<int>(std::size(kNames)); ++k) {
    if (std::strncmp(word, kNames[k], std::strlen(kNames[k])) == 0) {
      key = k;
      break;
    }
  }
  switch (key) {
    case JNR:
      jobNumber = number(value);
      VERBOSE("Job number\t= %d\n", jobNumber);
      break;
    case MNR:
      client = number(value);
      VERBOSE("Client\t\t= %d\n", client);
      break;
    case PNR:
      port = number(value);
      VERBOSE("Port number\t= %d\n", port);
      break;
    case IPA:
      VERBOSE("IP address\t= %s\n", value);
      try {
        address = *value != '\0' ? net::InetAddress::getByName(value, 0)
                                 : net::InetAddress::getLocalHost();
        addressGiven = true;
      } catch (const sys::IOException& e) {
        printError(std::string("Unable to resolve address '") + value + "'.", e.what());
        return false;
      }
      break;
    case TYP:
      type = static_cast<unsigned char>(value[0]);
      VERBOSE("Type\t\t= %c\n", type);
      break;
    case RET:
      returnCode = number(value);
      VERBOSE("Retcode\t\t= %d\n", returnCode);
      break;
    case TXT:
      restartText = value;
      VERBOSE("Text\t\t= %s\n", value);
      break;
    case OUTFILE:
      outputFile = value;
      VERBOSE("Outfile\t\t= %s\n", value);
      break;
    case ULOGIN:
      fileFlag = value[0];
      break;
    case EXT:
      if (value[0] == '1') printCounters = true;
      VERBOSE("Print counters\t= %d\n", printCounters ? 1 : 0);
      break;
    case NAME:
      variableName = value;
      VERBOSE("Variable Name\t= %s\n", value);
      break;
    case VALUE:
      variableValue = value;
      VERBOSE("Variable Value\t= %s\n", value);
      break;
    case VTYPE:
      variableType = value[0];
      VERBOSE("Variable Type\t= %c\n", variableType);
      break;
    case CMD:
      command = value;
      VERBOSE("Command\t= %s\n", value);
      break;
    case MAXCNN:
      connectCounter = number(value);
      VERBOSE("Maximal reconnect count= %d\n", connectCounter);
      break;
    case WAIT: {
      int seconds = number(value);
      std::fprintf(out, "Waiting for %d seconds.\n", seconds);
      if (seconds > 0) sleep(seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
      return false;
    }
    case GRPWAIT:
      groupWait = number(value) != 0;
      std::fprintf(out, "Waiting on Process group %s.\n", groupWait ? "true" : "false");
      break;
    default:  // DBG (read in the first pass) and unknown keys
      break;
  }
  return true;
}

bool MessengerContext::open(int argc, char** argv) {
  programName = argc > 0 ? argv[0] : "jxjobmsg";
  if (argc < 2) {
    printUsage();
    return false;
  }
  // Asked for by a user at a terminal: answered at once, before any attempt
  // to reach an agent.
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--help" || word == "-help" || word == "-h" || word == "-?") {
      printUsage();
      return false;
    }
    if (word == "--version" || word == "-version") {
      std::fprintf(out, "jxjobmsg version %s\n", jx7::versionWithBuild().c_str());
      return false;
    }
  }
  // Words are KEY=value; one that begins with '-' is an option it does not know.
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-' || std::strchr(word, '=') != nullptr) continue;
    // Not into the job's report: the one who typed it reads standard error.
    std::fprintf(err,
                 "jxjobmsg: unknown option '%s'\nusage: %s KEY=value ... (JNR=, TYP=, IPA=, PNR=, "
                 "...; --help lists them)\n",
                 word, programName);
    exitCode = kUsageExitCode;
    return false;
  }
  g_verbose = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strchr(argv[i], '=') == nullptr || std::strncmp(argv[i], "DBG", 3) != 0) continue;
    char c = std::strchr(argv[i], '=')[1];
    g_verbose = c >= '0' && c <= ':' ? c - '0' : 0;
    break;
  }
  if (g_verbose != 0) std::fprintf(out, "Debug options are turned on.\n");
  if (!net::startup()) {
    printError("Unable to initialize TCP stack",
               sys::IOException(platform::ERROR_NOT_SUPPORTED, "WSAStartup").what());
    return false;
  }
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "VERSION") == 0 || std::strcmp(word, "version") == 0) {
      std::fprintf(out, "%s\n", jx7::kVersion);
      return false;
    }
    if (std::strchr(word, '=') != nullptr && !applyWord(word)) return false;
  }
  address.setPort(port & 0xFFFF);
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 when it has passed.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<std::int64_t>(left, INT_MAX)) : 0;
}

// Waits for `events` on the socket until the deadline: false when it passed.
bool awaitSocket(int s, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{s, events, 0};
    const int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// One connect attempt on a fresh socket (one that failed to connect is not
// reusable), non-blocking, completed by `deadline`. Returns the connected
// socket, which stays non-blocking; throws IOException when it failed
// (ETIMEDOUT when the deadline came first).
int connectOnce(const net::InetAddress& address, Clock::time_point deadline) {
  const net::InetAddress target(address);
  int family = target.getFamily() != 0 ? target.getFamily() : net::stackState().addressFamily;
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    int err = errno;
    throw sys::IOException(platform::codeFromErrno(err), err, "socket");
  }
  try {
    if (family == AF_INET6) net::applyIPv6Only(s);
    sys::configureBlocking(s, false);
    sys::setSocketOption(s, SO_DEBUG, 0);
    // No IPA: there is no address to connect to.
    if (target.getFamily() == 0) {
      throw sys::IOException(platform::codeFromErrno(EDESTADDRREQ), EDESTADDRREQ, nullptr);
    }
    if (!sys::connect(s, target)) {
      if (!awaitSocket(s, POLLOUT, deadline)) {
        throw sys::IOException(platform::codeFromErrno(ETIMEDOUT), ETIMEDOUT, nullptr);
      }
      const int err = sys::getSocketOption(s, SO_ERROR);
      if (err != 0) throw sys::IOException(platform::codeFromErrno(err), err, nullptr);
    }
  } catch (...) {
    ::close(s);
    throw;
  }
  return s;
}

// The agent's greeting, awaited at most `timeoutMs` and not past the
// deadline: the bytes received. A greeting frame that came in parts is read
// whole (within the buffer), so that none of it is taken for the answer.
std::int64_t receiveGreeting(int s, std::uint8_t* buffer, int timeoutMs,
                             Clock::time_point deadline) {
  const Clock::time_point until =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0)));
  sys::descriptor d = sys::socketDescriptor(s);
  std::size_t received = 0;
  for (;;) {
    const std::uint32_t length =
        received >= jx7::kFrameHeaderSize ? jx7::PacketHeader::check(buffer, received) : 0;
    const bool whole =
        received >= jx7::kFrameHeaderSize && (length <= received || length > kReceiveSize);
    if (whole || received == kReceiveSize || !awaitSocket(s, POLLIN, until)) break;
    std::int64_t n = 0;
    try {
      n = io_read(d, buffer + received, kReceiveSize - received);
    } catch (const sys::IOPendingException&) {
      continue;  // nothing after all
    }
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(received);
}

// The frame sent whole by the deadline: false when the agent took it no
// further in time.
bool sendAll(int s, const std::uint8_t* bytes, std::size_t length, Clock::time_point deadline) {
  sys::descriptor d = sys::socketDescriptor(s);
  while (length > 0) {
    std::int64_t n = 0;
    try {
      n = io_write(d, bytes, length);
    } catch (const sys::IOPendingException&) {
      if (!awaitSocket(s, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The agent's answer to a report: its QUITT, which it sends once the report
// is in the job's record ("OK"), or its refusal ("NK" with the message and
// the text of its reason).
struct Answer {
  enum Kind { kTaken, kRefused, kNone } kind = kNone;
  std::int64_t received = 0;                                 // bytes
  const char* missing = "the link ended without an answer";  // kNone: why
  std::string reason;                                        // kRefused
};

// The longest answer read: a QUITT and its addresses take far less.
constexpr std::size_t kAnswerMax = 65536;

// The QUITT the frame holds; kNone when it holds none.
Answer readAnswer(std::vector<std::uint8_t>& frame) {
  Answer a;
  a.received = static_cast<std::int64_t>(frame.size());
  a.missing = "its answer could not be read";
  jx7::PhysicalPacket packet;
  try {
    jx7::PhysicalPacket::parseInternal(packet, frame.data(), frame.size(), nullptr);
  } catch (const jx7::JXException&) {
    return a;
  }
  const std::uint8_t* q = packet.contentBytes();
  const std::size_t size = packet.contentSize();
  const bool message =
      packet.contentKind == jx7::kAttrUserData || packet.contentKind == jx7::kAttrUserDataLong;
  if (!message || size < kQuittInserts || std::memcmp(q, "QUITT   ", 8) != 0) return a;
  if (std::memcmp(q + kQuittResult, "OK", 2) == 0) {
    a.kind = Answer::kTaken;
    return a;
  }
  if (std::memcmp(q + kQuittResult, "NK", 2) != 0) return a;
  a.kind = Answer::kRefused;
  // The agent's words (no control characters reach the terminal), else its
  // message number.
  const std::size_t end = std::min(size, kQuittInserts + kQuittInsertSize);
  for (std::size_t i = kQuittInserts; i < end && q[i] != '\0'; ++i) {
    a.reason += q[i] >= 0x20 && q[i] != 0x7F ? static_cast<char>(q[i]) : '?';
  }
  while (!a.reason.empty() && a.reason.back() == ' ') a.reason.pop_back();
  if (a.reason.empty()) {
    std::int32_t number = 0;
    for (int k = 3; k >= 0; --k) number = number << 8 | q[kQuittNumber + k];
    a.reason = "message " + std::to_string(number);
  }
  return a;
}

// The agent's answer to the report, awaited until the deadline and read
// whole, so that the close leaves nothing unread (which would reset the
// link): until it comes a job that goes on could end before its report
// counts.
Answer awaitAnswer(int s, Clock::time_point deadline) {
  std::vector<std::uint8_t> frame;
  std::uint32_t length = 0;  // the frame's, once its header is whole
  std::uint8_t buffer[kReceiveSize];
  while (length == 0 || frame.size() < length) {
    if (!awaitSocket(s, POLLIN, deadline)) {
      Answer none;
      none.received = static_cast<std::int64_t>(frame.size());
      none.missing = "none came within the messenger's time";
      return none;
    }
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      Answer none;
      none.received = static_cast<std::int64_t>(frame.size());
      return none;
    }
    frame.insert(frame.end(), buffer, buffer + n);
    if (length == 0 && frame.size() >= jx7::kFrameHeaderSize) {
      length = jx7::PacketHeader::check(frame.data(), jx7::kFrameHeaderSize);
      if (length <= jx7::kFrameHeaderSize || length > kAnswerMax) {
        Answer none;
        none.received = static_cast<std::int64_t>(frame.size());
        none.missing = "its answer could not be read";
        return none;
      }
    }
  }
  frame.resize(length);
  return readAnswer(frame);
}

// The agent's account: the owner of the job's directory in the job root,
// which the agent made, else of the job root that the job's environment
// names (the agent's own, as its start checked); -1 when neither can be
// looked at. Only the job's own processes can change that environment, and
// they would only send their own report elsewhere.
uid_t agentAccount(std::int32_t jobNumber) {
  char name[48];
  std::snprintf(name, sizeof name, "Global\\JX7_JobObject_%d", jobNumber);
  platform::Job job;
  struct stat st {};
  if (platform::Job::openForReading(name, job).code == 0 &&
      ::stat(job.directory().c_str(), &st) == 0) {
    return st.st_uid;
  }
  const char* root = std::getenv(platform::kJobRootVariable);
  if (root != nullptr && ::stat(root, &st) == 0 && S_ISDIR(st.st_mode)) return st.st_uid;
  return static_cast<uid_t>(-1);
}

// A report's identity: random, never 0 (which says there is none).
std::uint64_t newReportIdentity() {
  std::uint64_t identity = 0;
  while (identity == 0) {
    if (::getrandom(&identity, sizeof identity, 0) != static_cast<ssize_t>(sizeof identity)) {
      // No random source: the process and the moment, unique enough for
      // the reports of one job.
      identity = static_cast<std::uint64_t>(::getpid()) << 40 ^
                 static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
  }
  return identity;
}

enum class ListenerCheck { kAgents, kOther, kNoSource, kHeld };

// Whether a link no process has accepted waits in the queue of a listener of
// root's or the agent's account at the agent's port: the service manager
// holds the port while it starts the agent again (it closes the port of an
// agent it will not start again), so the link waits for the agent.
bool queuedAtHeldPort(int s, uid_t agent) {
  sockaddr_storage remote{};
  socklen_t length = sizeof remote;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return false;
  sys::TcpEndpoint at;
  if (remote.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(remote);
    at = sys::tcpEndpoint(AF_INET, &v4.sin_addr, v4.sin_port);
  } else if (remote.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(remote);
    at = sys::tcpEndpoint(AF_INET6, &v6.sin6_addr, v6.sin6_port);
  } else {
    return false;
  }
  std::vector<sys::TableSocket> listeners;
  if (sys::listPortListeners(ntohs(at.port), listeners) != 0) return false;
  const unsigned char none[16] = {};
  for (const sys::TableSocket& l : listeners) {
    // Its own address, or the any-address (an IPv6 one takes IPv4 links too).
    const bool any = std::memcmp(l.local.address, none, sizeof none) == 0;
    const bool here = any ? l.local.family == at.family || l.local.family == AF_INET6
                          : l.local.family == at.family &&
                                std::memcmp(l.local.address, at.address, sizeof none) == 0;
    if (here && (l.uid == 0 || l.uid == agent)) return true;
  }
  return false;
}

// Whose socket took the link: the agent's end, as the kernel's socket table
// names its owner (the account that accepted the link: the agent's, or
// whoever holds the port in its place). Root's and the agent's account's
// count; `whose` says who it is otherwise.
ListenerCheck checkListener(int s, uid_t agent, std::string& whose) {
  sys::PeerCredentialsReader reader;
  sys::PeerCredentials peer;
  std::string at = "the agent's port";
  try {
    at = sys::getRemoteAddress(s).toStringAsIpAddressAndPort().c_str();
  } catch (const sys::IOException&) {
    // Gone already: the table cannot name it either.
  }
  if (reader.read(s, peer)) {
    if (peer.uid == 0 || peer.uid == agent) return ListenerCheck::kAgents;
    whose = "local user " + std::to_string(peer.uid) + " holds " + at + ", not root nor " +
            (agent == static_cast<uid_t>(-1)
                 ? std::string("the agent's account")
                 : "the agent's account (uid " + std::to_string(agent) + ")");
    return ListenerCheck::kOther;
  }
  int netlinkError = 0, tableError = 0;
  if (reader.usable(netlinkError, tableError) == 0) {
    whose = "its owner at " + at + " cannot be told: the kernel's socket table cannot be asked (" +
            sys::PeerCredentialsReader::describeSourceError(netlinkError) + "), nor read (" +
            sys::PeerCredentialsReader::describeSourceError(tableError) + ")";
    return ListenerCheck::kNoSource;
  }
  if (queuedAtHeldPort(s, agent)) {
    whose = "no agent took the link at " + at +
            " (its listener is root's or the agent's account's: the port is held for the agent "
            "while it is started again)";
    return ListenerCheck::kHeld;
  }
  whose = "no process of this host holds " + at;
  return ListenerCheck::kOther;
}

// The status block of a start, end or abnormal end; sets the message's CPU
// time and I/O count.
void printStatusBlock(MessengerContext& m, std::int32_t& cpuTime, std::int32_t& ioCount) {
  std::FILE* out = m.out;
  std::time_t now = m.hooks.now ? m.hooks.now() : std::time(nullptr);
  std::uint32_t parent =
      m.hooks.parentProcessId
          ? m.hooks.parentProcessId()
          : sys::Process::getParentProcessId(static_cast<std::uint32_t>(getpid()));
  std::tm local{};
  localtime_r(&now, &local);
  m.print(m.lines.starsLine());
  m.print(m.lines.jobLine(parent, m.jobNumber, ReportLines::statusWord(m.type), local));
  m.print(m.lines.utcLine(now));
  VERBOSE("Process END status.\n");
  m.print(m.lines.dashLine());
  if (m.returnCode != 0) m.print(m.lines.retCodeLine(m.returnCode));
  ProcessCounters c;
  int bits = m.loadProcessInformation(c);
  if ((bits & ProcessCounters::kCpu) != 0) {
    VERBOSE("CPU time: '%lld'.\n", static_cast<long long>(c.cpu));
    cpuTime = static_cast<std::int32_t>(c.cpu / 10000);
    m.print(m.lines.cpuLine(cpuTime));
  }
  if ((bits & ProcessCounters::kProcesses) != 0) m.print(m.lines.counterLine(1, c.processes));
  if ((bits & ProcessCounters::kPageFaults) != 0) m.print(m.lines.counterLine(2, c.pageFaults));
  if (m.printCounters) {
    if ((bits & ProcessCounters::kMemory) != 0) m.print(m.lines.counterLine(4, c.memory));
    if ((bits & ProcessCounters::kIo) != 0) {
      ioCount = static_cast<std::int32_t>(c.ioOperations);
      m.print(m.lines.counterLine(8, c.ioOperations));
    }
    if ((bits & ProcessCounters::kContext) != 0) {
      m.print(m.lines.counterLine(16, c.contextSwitches));
    }
  }
  m.print(m.lines.starsLine());
}

// Steps 4 to 12 of a run with a message.
int report(MessengerContext& m) {
  std::FILE* out = m.out;
  VERBOSE("Job Messenger started, status '%c'.\n", m.type);
  std::int32_t cpuTime = 0, ioCount = 0;
  bool statusType = m.type == 'S' || m.type == 'E' || m.type == 'A';
  if (statusType) {
    std::fprintf(out, "Program 'JX7 Job Messenger' version '%s' started\n", jx7::kVersion);
    printStatusBlock(m, cpuTime, ioCount);
  } else if (m.type == 'O') {
    VERBOSE("Process OUT status.\n");
    m.print(m.lines.outfileLine(m.fileFlag, m.outputFile != nullptr ? m.outputFile : ""));
  } else if (m.type == 'V') {
    VERBOSE("Registered variable: '%c' %s=%s\n", m.variableType, orNull(m.variableName),
            orNull(m.variableValue));
  } else if (m.restartText != nullptr && m.restartText[0] != ' ') {
    VERBOSE("Process Restart-point.\n");
    m.print(m.lines.starsLine());
    m.print(m.lines.restartLine(m.restartText));
    m.print(m.lines.starsLine());
  }

  if (g_verbose != 0) {
    std::fprintf(out, "Connecting Agent '%s'.\n",
                 m.addressGiven ? m.address.toStringAsIpAddressAndPort().c_str() : "");
  }
  // The report lines are out before the first attempt: they reach the job's
  // report also when the agent cannot be reached.
  std::fflush(out);
  int left = m.connectCounter;
  int delay = kFirstConnectDelayMs;
  int s = -1;
  struct Closer {
    int& s;
    ~Closer() { sys::closeSocket(s); }
  } closer{s};
  // Whom the report may go to: root, and the agent's account.
  const uid_t agent = agentAccount(m.jobNumber);
  // The same identity each time the report goes out: the agent counts it once.
  m.reportIdentity = newReportIdentity();
  // A report sent whose answer did not come (it may count), and why; a
  // listener of another account that held the agent's port.
  bool unconfirmed = false;
  const char* missing = "";
  std::string foreign;
  // The last link waited at the agent's port, held for it, and no agent took it.
  std::string held;
  const auto giveUp = [&](int code) {
    std::fflush(out);
    if (unconfirmed) {
      std::fprintf(m.err, "jxjobmsg: the agent did not confirm the report (%s); it may not count\n",
                   missing);
      return kUnansweredExitCode;
    }
    if (!foreign.empty()) {
      std::fprintf(m.err, "jxjobmsg: the report was not given to %s\n", foreign.c_str());
      return kNotTheAgentsExitCode;
    }
    if (!held.empty()) {
      std::fprintf(m.err, "jxjobmsg: the agent did not run: %s\n", held.c_str());
    }
    return code;
  };
  for (;;) {
    // Gives up when the counter falls to 0 or below: MAXCNN < 1 never loops for ever.
    if (--left <= 0) {
      VERBOSE("Unable to connect the Agent after %d retries.\n", m.connectCounter);
      return giveUp(2);
    }
    // The link's whole wait ends here: its connect, the greeting and the answer.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(m.hooks.linkTimeoutMs, 0));
    std::uint8_t buffer[kReceiveSize] = {};
    std::int64_t received = 0;
    try {
      // A connect the kernel has not completed soon is tried anew: a full
      // listen queue drops its first packets, and the kernel's own retries
      // back off to seconds apart; a fresh socket is sent at once.
      s = connectOnce(
          m.address, std::min(deadline, Clock::now() + std::chrono::milliseconds(
                                                           std::max(m.hooks.connectTimeoutMs, 0))));
      if (g_verbose != 0) {
        std::fprintf(out, "Connection completed with %s'.\n",
                     sys::getRemoteAddress(s).toStringAsIpAddressAndPort().c_str());
      }
      VERBOSE("Receive Visit card from Agent to buffer(%p, %d).\n", static_cast<void*>(buffer),
              static_cast<int>(kReceiveSize));
      // An agent that turns a link away before its greeting (a local user
      // over his share of the agent's door) resets it: that is a connect
      // that failed, tried again as one.
      received = receiveGreeting(s, buffer, m.hooks.greetingTimeoutMs, deadline);
    } catch (const sys::IOException& e) {
      if (std::strcmp(e.source(), "socket") == 0) throw;
      sys::closeSocket(s);
      m.printError("Unable to connect agent", e.what());
      std::fflush(out);
      // Without IPA there is no address to try again.
      if (!m.addressGiven) return giveUp(2);
      m.sleep(delay);
      delay = std::min(delay, INT_MAX - kConnectDelayStepMs) + kConnectDelayStepMs;
      continue;
    }
    VERBOSE("%d bytes received.\n", static_cast<int>(received));
    if (received <= 0) {
      VERBOSE("No data from agent received.\n");
    } else if (g_verbose != 0) {
      // The agent's name: 32 blank-padded characters at 50, within what arrived.
      constexpr std::size_t kNameAt = 50;
      std::string name;
      for (std::size_t i = kNameAt; i < static_cast<std::size_t>(received) && i < kNameAt + 31;
           ++i) {
        if (buffer[i] == ' ' || buffer[i] == '\0') break;
        name += static_cast<char>(buffer[i]);
      }
      std::fprintf(out, "Connected with agent '%s'\n", name.c_str());
    }

    // Only the agent's listener gets the report: another account that took
    // its port (while the agent was started again) would answer "OK" and
    // drop it.
    std::string whose;
    const ListenerCheck check = checkListener(s, agent, whose);
    if (check == ListenerCheck::kHeld) {
      // The agent comes to its port: tried again as a connect that failed.
      sys::closeSocket(s);
      m.printError("The agent did not take the link", whose);
      std::fflush(out);
      foreign.clear();
      held = whose;
      m.sleep(delay);
      delay = std::min(delay, INT_MAX - kConnectDelayStepMs) + kConnectDelayStepMs;
      continue;
    }
    if (check != ListenerCheck::kAgents) {
      sys::closeSocket(s);
      held.clear();
      m.printError("The report is not given to the listener at the agent's port", whose);
      std::fflush(out);
      if (check == ListenerCheck::kNoSource) {
        // Nothing here can tell it, now or later.
        foreign = "the listener at the agent's port: " + whose;
        return giveUp(kNotTheAgentsExitCode);
      }
      foreign = "the listener at the agent's port: " + whose;
      m.sleep(delay);
      delay = std::min(delay, INT_MAX - kConnectDelayStepMs) + kConnectDelayStepMs;
      continue;
    }

    Answer answer;
    try {
      std::vector<std::uint8_t> frame = m.createMessage(m.connectCounter - left, cpuTime, ioCount);
      VERBOSE("Send status: '%c'.\n", m.type);
      if (frame.size() > kReceiveSize)
        VERBOSE("Allocate message buffer: %d\n", static_cast<int>(frame.size()));
      if (sendAll(s, frame.data(), frame.size(), deadline)) {
        VERBOSE("%d bytes sent to Agent.\n", static_cast<int>(frame.size()));
        // The report counts once the agent has answered it: only then may the
        // job go on (and end).
        answer = awaitAnswer(s, deadline);
      } else {
        answer.missing = "the agent did not take the report within the messenger's time";
      }
      if (answer.received > 0) {
        VERBOSE("%d bytes of the answer received.\n", static_cast<int>(answer.received));
      } else {
        VERBOSE("No answer from agent received.\n");
      }
    } catch (const jx7::JXException& e) {
      VERBOSE("Unable to send compose message for Agent.\n");
      VERBOSE("Exception: %d|%s\n", e.code(), e.text().c_str());
      missing = "the report could not be composed";
      unconfirmed = true;
      return giveUp(kUnansweredExitCode);
    }
    sys::closeSocket(s);
    std::fflush(out);
    // The job's script goes on by the exit code: 0 only for a report that counts.
    if (answer.kind == Answer::kTaken) break;
    if (answer.kind == Answer::kRefused) {
      std::fprintf(m.err, "jxjobmsg: the agent refused the report: %s\n", answer.reason.c_str());
      return kRefusedExitCode;
    }
    // No answer (the link ended, was reset or timed out after the send):
    // sent again on a new link, as a connect that failed is tried again;
    // the agent counts it once.
    unconfirmed = true;
    foreign.clear();
    missing = answer.missing;
    m.printError("The agent did not confirm the report",
                 std::string(missing) + "; it is sent again");
    std::fflush(out);
    m.sleep(delay);
    delay = std::min(delay, INT_MAX - kConnectDelayStepMs) + kConnectDelayStepMs;
  }
  if (statusType) {
    std::fprintf(out, "Program 'JX7 Job Messenger' version '%s' terminated normally\n",
                 jx7::kVersion);
  }
  return 0;
}

}  // namespace

int startMessenger(int argc, char** argv, std::FILE* out, std::FILE* err,
                   const MessengerHooks& hooks) {
  MessengerContext m(out, hooks, err);
  int rc = 0;
  try {
    if (!m.open(argc, argv)) {
      rc = m.exitCode;
    } else if (m.command != nullptr) {
      rc = m.startCommand();
    } else if (std::getenv(platform::kJobRootVariable) == nullptr) {
      // The agent puts it into every job's environment: without it there is
      // no job to report on and no agent waiting for the report.
      m.printError("jxjobmsg runs only inside a job that the agent started",
                   std::string(platform::kJobRootVariable) + " is not set");
      rc = 2;
    } else {
      rc = report(m);
    }
  } catch (const sys::IOException& e) {
    m.printError(std::string("General error occurred in function '") + e.source() + "'", e.what());
    rc = 1;
  }
  m.close();
  std::fflush(out);
  return rc;
}

}  // namespace job
