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
// bound. A port the manager cannot bind (another program holds it) is left
// to the agent, which ends with 70 and is started again after the restart
// delay. A self-restart keeps the held sockets across its exec
// (kInheritedListenersVariable).
#pragma once

#include <string>
#include <vector>

#include "svcmgr/manager.h"

namespace svcmgr {

inline constexpr char kInheritedListenersVariable[] = "JX7_SVCMGR_LISTENERS";
// The agent's exit code when it could not listen on its port.
inline constexpr std::uint32_t kAgentListenExitCode = 70;

// A command line's program, found as its start finds it (a name without
// '/' in the PATH of `environment`, a relative path from `directory`, the
// manager's working directory when that is empty), links resolved as the
// program sees itself in /proc/self/exe; and when that is the agent
// ("jxagent", with or without an extension), the ini file it reads.
struct AgentProgram {
  bool agent = false;
  std::string program;
  std::string ini;
};
AgentProgram FindAgentProgram(const std::vector<std::string>& arguments,
                              const std::string& directory,
                              const std::vector<std::string>& environment);

// For a start of `e` with that program: marks the entry as the agent's (or
// not, closing what it held), binds the sockets the agent listens on that
// the entry does not hold yet (each named in the log), closes those it no
// longer listens on, and returns the descriptors to hand to the start. A
// port below the kernel's unprivileged ones is not bound for an agent that
// runs as another user than root (`logonUid`, -1: the manager's own user):
// he could not bind it himself. Where the agent's settings cannot be read,
// the sockets held stay held and are handed (the agent says why it ends).
std::vector<int> HoldAgentListeners(Manager& m, SvcProcessEntry& e, const AgentProgram& program,
                                    long logonUid);
// Closes the sockets the entry holds.
void ReleaseAgentListeners(SvcProcessEntry& e);

// The self-restart: the held sockets' descriptors ("5,6"), and in the new
// image the descriptors named there (listening TCP sockets only, made
// close-on-exec; the variable is removed), given back to the entries whose
// agents listen there (the others are closed).
std::string InheritedListenerText(const Manager& m);
std::vector<int> TakeInheritedListeners();
void AdoptInheritedListeners(Manager& m, std::vector<int>& inherited);

}  // namespace svcmgr
