// The service manager's run between start and stop, on one thread: the
// start-up (settings, log, process files), the request channels (a Unix
// stream socket in place of the named pipe and a TCP listener, each with a
// table of client connections, and a UDP socket), the loop that serves them
// and notices the ends of managed processes, the restart rules, and the
// shutdown.
//
// The loop is the platform event loop: every descriptor (listeners, clients,
// pidfds, capture pipes) is a level-triggered watch that only marks itself
// ready; after each turn the run serves, in this order, a stop, the Unix
// socket (listener, then its connections), the TCP and UDP sockets
// (listener, datagram, connections in accept order), the ends of processes
// (front of the list first), overdue connections, then the planned starts.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "svcmgr/manager.h"

namespace svcmgr {

// Longest request from the Unix socket or a TCP client, and from UDP.
inline constexpr std::size_t kRequestMax = 7167;
inline constexpr std::size_t kDatagramMax = 7168;
// Connections served at once on each of the Unix socket and TCP, and how
// many of them one peer (a local user, or a remote address) may hold; root
// and the manager's own user are not counted.
inline constexpr int kClientSlots = 16;
inline constexpr int kClientsPerPeer = 4;
// How long a connection may take for its first byte, for its whole request
// (a TLS connection: for its handshake, then for its request), and how long
// a client may leave its reply unread before it is dropped.
inline constexpr int kFirstByteTimeoutMs = 2000;
inline constexpr int kRequestTimeoutMs = 5000;
// The most one reply may hold; a longer one is cut (and logged).
inline constexpr std::size_t kReplyMax = 16 * 1024 * 1024;
// The Unix socket's names: <pipe_dir>/jx7svcmgr.<n>, n from 0 to 31.
inline constexpr char kPipeBaseName[] = "jx7svcmgr";
inline constexpr int kPipeNames = 32;

// Exit codes of managed programs that ask for a restart after the delay
// (21081966 arrives as its low 8 bits, 110, from a Linux process), and the
// one that asks to be started at once and for a self-restart.
inline constexpr std::uint32_t kRestartLaterExitCode = 47;
inline constexpr std::uint32_t kRestartLaterLongExitCode = 21081966;
inline constexpr std::uint32_t kRestartLaterShortExitCode = 110;
inline constexpr std::uint32_t kDeployExitCode = 248;

// Where a request came from, and so where its reply goes.
enum class Channel { kPipe, kTcp, kUdp };

// Takes a request's replies: the connection keeps them until its client has
// read them all. False when the reply cannot be taken (it would pass
// kReplyMax).
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual bool queue(const void* data, std::size_t length) = 0;
};

struct RequestContext {
  Channel channel = Channel::kPipe;
  ReplySink* reply = nullptr;              // the connection (none for UDP)
  uid_t peerUid = static_cast<uid_t>(-1);  // the Unix socket's peer (SO_PEERCRED); -1: unknown
  pid_t peerPid = 0;                       // the Unix socket's peer process; 0: unknown
  bool tlsOn = false;
  bool tls = false;                // this connection is a TLS session: replies go through it
  bool clientCertificate = false;  // TLS with a client certificate the trusted folder verified
  bool localPeer = false;          // the Unix socket, or a source address of this host
  std::string peerName;            // for log lines: "uid 0", "127.0.0.1:4711"
  int servicePort = 0;
};

// Whether the request's channel is authenticated: the Unix socket from root
// or the manager's user, or TLS with a verified client certificate.
bool IsAuthenticatedChannel(const RequestContext& ctx);
// The access check of a request's 17-byte password field: the configured
// password plain or RC4-enciphered (deciphered in place when the first
// comparison fails), or, on an authenticated channel, an enciphered UTC time
// stamp "YYYYMMDD\x01hhmmss" at most 600 s from the installed clock's time.
bool CheckPassword(const Manager& m, const RequestContext& ctx, std::uint8_t* field);
// The first entry from the list's front that is not deleted and whose name
// is the text, else the first whose second name is; null when none. A
// second name never shadows an entry's own name.
SvcProcessEntry* FindProcessByName(const Manager& m, const std::string& name);
// The first entry in file order that is neither deleted nor running and
// whose name matches the pattern ('*', '?'), else the first whose second
// name does; null when none.
SvcProcessEntry* FindProcessByPattern(const Manager& m, const std::string& pattern);
// Whether the request's peer may give the running process `pid` a second
// name (type 16): root or the manager's user over the Unix socket, the
// process itself over the Unix socket (SO_PEERCRED), or an authenticated
// TLS client. UDP proves no sender and is never allowed.
bool MayNameProcess(const RequestContext& ctx, int pid);
// Whether a peer's address is one of this host's (loopback and IPv4-mapped
// forms included).
bool IsLocalPeerAddress(const sockaddr_storage& address);
// RC4 over the data with the request key, a fresh key schedule each time.
void RequestCipher(const Manager& m, std::uint8_t* data, std::size_t length);

// Queues a reply on the request's connection, which sends it whole as its
// client reads; true when it was taken (a UDP request has no reply
// channel).
bool SendReply(const RequestContext& ctx, const void* data, std::size_t length);

// How a connection's bytes so far frame its request: more to come, the
// whole request (its length field equals the bytes and is within
// kRequestMax), or one that is refused without a reply (a length over
// kRequestMax, or more bytes than it states).
enum class Framing { kMore, kWhole, kRefused };
Framing FrameRequest(const std::uint8_t* data, std::size_t size);
// Whether a datagram is served: its length field equals its size and it is
// a type-16 request.
bool AcceptDatagram(const std::uint8_t* data, std::size_t size);

// Serves one request whose length field matched the bytes received.
void ProcessCommand(Manager& m, RequestContext& ctx, const std::uint8_t* request,
                    std::size_t length);
// The self-restart after an end with 248 (deployment file, restarter): true
// when a restart is under way.
bool RestartServiceManager(Manager& m, SvcProcessEntry& e);

// Blanks (zeroes) the password fields of the request's type within its
// length, for traces and dumps.
void MaskRequestPasswords(std::uint8_t* request, std::size_t length);

// What asks for a restart: an exit code that asks for it, or an end by a
// signal the manager did not send (a crash, a kill from outside).
enum class RestartCause { kExitCode, kSignal };
// The most a program ended by a signal waits for its restart. Its jobs'
// messengers try to reach it for about a minute (the job messenger's connect
// attempts): it must listen again well within that, or their reports fail.
inline constexpr int kSignalRestartDelayMaxSeconds = 5;
// The delay before the restart: restart_delay, for a signal at most
// kSignalRestartDelayMaxSeconds.
int RestartDelaySeconds(const SvcSettings& s, RestartCause cause);

// The restart rule after an end with one of the restart-later codes or by a
// signal, at `nowSeconds` (wall clock) and `nowTick` (monotonic ms): plans
// the start after RestartDelaySeconds (22038) or refuses it after too many
// restarts in the window (22039); both causes count in the same window.
enum class RestartDecision { kNone, kPlanned, kRefused };
RestartDecision ApplyRestartRule(Manager& m, SvcProcessEntry& e, std::int64_t nowSeconds,
                                 std::int64_t nowTick,
                                 RestartCause cause = RestartCause::kExitCode);

struct RunOptions {
  // SIGTERM and SIGINT stop the run; SIGHUP stops a console run and makes
  // the daemon open its log and trace anew (ReopenLogs). The program blocks
  // them before any thread.
  bool bridgeSignals = false;
  // Replaces RestartServiceManager (tests).
  std::function<bool(Manager&, SvcProcessEntry&)> restartServiceManager;
  // Called on the loop thread: once the request channels are open, after
  // every pass of the loop, and at each process end with its exit code
  // (before it is logged; the entry still holds the process id).
  std::function<void(Manager&)> onReady;
  std::function<void(Manager&)> onPass;
  std::function<void(Manager&, SvcProcessEntry&, std::uint32_t)> onProcessEnd;
};

// The whole run; returns when a stop was signalled and everything is
// closed, or at once when no request channel could be opened or a file of
// the run exists but cannot be read (22002; `m.failures` says why).
// Failing to make the loop's own descriptors ends the run with a log line.
void RunServiceManager(Manager& m, const RunOptions& options = {});

// Ends the current run (any thread, a signal handler excepted); nothing
// when no run is under way.
void SignalStop() noexcept;
// One more pass of the current run's loop (any thread): for tests that moved
// the clock.
void WakeServiceManager() noexcept;

}  // namespace svcmgr
