// The agent's listen port stays the agent's while the manager starts it
// again: for an entry whose program is the agent, the manager binds the
// listening sockets the agent would bind (its ini file's [TCP/IP] port,
// bindaddr and bindlocal, read as the agent reads them:
// agent/base/listen_sockets.h), holds them for the life of the entry and
// hands them to each start (descriptors 4, 5, ... named in
// JX7_LISTEN_FDS), so that no other account can take the port while the
// agent is down, and connections that come meanwhile wait for the next
// agent. A setting changed in the ini file takes effect at the next start:
// sockets of places the agent no longer listens on are closed, new ones
// bound. A port another program holds keeps the agent from starting: the
// manager names the holder and tries again after the restart delay, for as
// long as it takes. The sockets are closed (each named) once the agent
// does not run and will not be started again, so that links are refused
// rather than left waiting. A self-restart keeps the held sockets across
// its exec (kInheritedListenersVariable).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/base/inet_address.h"
#include "svcmgr/manager.h"

namespace svcmgr {

inline constexpr char kInheritedListenersVariable[] = "JX7_SVCMGR_LISTENERS";
// The agent's exit code when it could not listen on its port.
inline constexpr std::uint32_t kAgentListenExitCode = 70;
// "Process &01 is not started: its listen port &02 is held by &03. It is
// tried again in &04 seconds." and "Process &01: its listen port is free
// again after &02 tries; it is started."
inline constexpr std::uint32_t kPortTakenMessage = 22060;
inline constexpr std::uint32_t kPortFreeMessage = 22061;

// A command line's program, found as its start finds it (a name without
// '/' in the PATH of `environment`, a relative path from `directory`, the
// manager's working directory when that is empty), links resolved as the
// program sees itself in /proc/self/exe; and when that is the agent
// ("jxagent", with or without an extension), the ini file it reads.
// A program that is no agent but whose arguments name one (a wrapper such
// as "sh -c 'exec jxagent ...'"): that word, for the line that says its
// port is not held (its ini file cannot be known).
struct AgentProgram {
  bool agent = false;
  std::string program;
  std::string ini;
  std::string namedAgent;
};
AgentProgram FindAgentProgram(const std::vector<std::string>& arguments,
                              const std::string& directory,
                              const std::vector<std::string>& environment);

// Who holds a port the manager could not bind (EADDRINUSE): the listener
// on that address or an any-address of the port, from the kernel's socket
// table (netlink, else /proc/net/tcp), its owner's uid and, found through
// the descriptors of that user's processes, its process and program.
// `key` tells one holder from another ("uid:inode"); `text` names it:
// "uid 1001 (process id 4711, /usr/bin/python3)".
struct PortHolder {
  std::string place;  // the agent's socket that could not be bound ("[::]:4711")
  std::string key;
  std::string text;
  long uid = -1;
  std::uint64_t inode = 0;
  int pid = 0;
  std::string program;
};
// `known`: an entry that named its holder already (portHolderKey): the same
// holder is not looked for again among the processes.
PortHolder FindPortHolder(const net::InetAddress& address, const SvcProcessEntry* known = nullptr);

// How long an agent whose port another program holds waits before the next
// try: restart_delay, at most kPortRetrySecondsMax (a try costs a bind, and
// the agent should serve soon after the port is let go: a job's messenger
// tries its agent for about a minute).
inline constexpr int kPortRetrySecondsMax = 5;
int PortRetrySeconds(const SvcSettings& s);
// The start of `e` waits for its port: plans the next try after
// PortRetrySeconds, without counting it against restart_limit, and names
// the holder (kPortTakenMessage, also in the journal) when it is not the
// one named last.
void WaitForAgentPort(Manager& m, SvcProcessEntry& e, const PortHolder& holder);
// Whether another program holds a place of the agent's port that the entry
// does not hold, and who (`holder`). With `probe` each such place is bound
// to find out (one that binds is held, where a start would hold it); else
// only a listener in the kernel's table counts (after the agent's own
// bind failed: exit code 70).
bool AgentPortTaken(Manager& m, SvcProcessEntry& e, PortHolder& holder, bool probe);

// For a start of `e` with that program: marks the entry as the agent's (or
// not, closing what it held; a program whose arguments name the agent gets
// a warning that its port is not held), binds the sockets the agent listens
// on that the entry does not hold yet (each named in the log), closes those
// it no longer listens on, and returns the descriptors to hand to the start.
// A place another program holds (EADDRINUSE) is named in `taken` (the
// first; the start then waits for it), or without `taken` left to the agent
// with a line. A port below the kernel's unprivileged ones is not bound for
// an agent that runs as another user than root (`logonUid`, -1: the
// manager's own user): he could not bind it himself. Where the agent's
// settings cannot be read, the sockets held stay held and are handed (the
// agent says why it ends).
std::vector<int> HoldAgentListeners(Manager& m, SvcProcessEntry& e, const AgentProgram& program,
                                    long logonUid, PortHolder* taken = nullptr);
// Closes the sockets the entry holds, each named in the log with `why`, and
// takes them out of systemd's descriptor store, unless they are to stay
// there (`stored`: the manager ends; systemd releases its store once the
// service is stopped and hands it to the next start after a crash or a
// restart).
void ReleaseAgentListeners(Manager& m, SvcProcessEntry& e, const std::string& why,
                           bool stored = false);
// A held port is the agent's only while it runs or a start of it is
// planned: closes (with a line) the sockets of every entry whose agent does
// not run and will not be started (stopped by a client, ended with a code
// that is not restarted, refused by the restart limit, a failed start) or
// that was deleted, so that a peer's connect is refused at once instead of
// waiting in a queue nobody serves.
void ReleaseIdleListeners(Manager& m);

// The agent program of the entry's command line (FindAgentProgram in its
// working directory, with the manager's environment).
AgentProgram AgentProgramOf(const SvcProcessEntry& e);
// Takes, from the running process `pid` (`pidfd`), the listening sockets of
// the places the agent of e.agentIni listens on that the entry does not
// hold yet: the very sockets (pidfd_getfd, which needs ptrace access to the
// process), held by the entry from now on. The places taken; `refused` is
// the errno when the kernel refused to hand its descriptors (EPERM: no
// ptrace access, kernel.yama.ptrace_scope), else 0.
std::vector<std::string> TakeListenersFrom(SvcProcessEntry& e, int pid, int pidfd, int& refused);
// Each held socket that no longer listens (the process it was taken from
// shut it down) listens again: it is still bound. Where another socket took
// the port meanwhile (one with SO_REUSEADDR may bind beside a socket that
// does not listen), it is closed, with a line, and the start finds the
// holder.
void ListenAgain(Manager& m, SvcProcessEntry& e);

// The self-restart: the held sockets' descriptors ("5,6"), and in the new
// image the descriptors named there (listening TCP sockets only, made
// close-on-exec; the variable is removed). Those, and those systemd's store
// handed to the start (TakeStoredDescriptors), are given back to the
// entries whose agents listen there; the others are closed, each with a
// line that names it and where it came `from` ("of the run before the
// self-restart").
std::string InheritedListenerText(const Manager& m);
std::vector<int> TakeInheritedListeners();
void AdoptInheritedListeners(Manager& m, std::vector<int>& inherited, const std::string& from);

}  // namespace svcmgr
