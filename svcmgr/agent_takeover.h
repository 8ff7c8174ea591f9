// An agent outlives its manager: the unit's KillMode=process leaves it
// running when the manager is killed (kill -9, a crash), and it holds the
// agent's port then. The next manager of the same ini file takes it over so
// that the port is never free: each agent the manager starts is recorded
// (process id and start time, in a file of its own beside the run's lock,
// where only the manager's user writes); at its start the manager finds the
// agents an earlier run left (recorded, or, after a manager of an earlier
// release that recorded none, a process of the entry's agent program, user
// and ini file), takes their listening sockets (the very sockets, through
// pidfd_getfd), ends them and starts its own agent on those sockets. An
// agent it may not take descriptors from (no ptrace access) is ended all
// the same, and its port bound anew once it has ended.
//
// Everything here runs on the manager's one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "svcmgr/manager.h"

namespace svcmgr {

// The records' file: the lock's path with this extension.
inline constexpr char kAgentRecordsExtension[] = "agents";
// Its first line; the second names the ini file (as the lock's does).
inline constexpr char kAgentRecordsHeader[] = "jx7svcmgr agents 1";

// Message numbers of a takeover (texts in JX.msl).
inline constexpr std::uint32_t kTakenOverMessage = 22062;
inline constexpr std::uint32_t kNotTakenMessage = 22063;
inline constexpr std::uint32_t kLeftAgentEndedMessage = 22064;
inline constexpr std::uint32_t kTakeoverDoneMessage = 22065;
inline constexpr std::uint32_t kTakeoverKilledMessage = 22066;

// One recorded agent: its process, its start time (sys::Process's, which
// tells a reused process id), the entry's name.
struct AgentRecord {
  int pid = 0;
  std::int64_t startTime = 0;
  std::string name;
};

// The file's text: the header, the ini file, then a line per agent:
// "<pid> <start time> <name in hex>".
std::string AgentRecordsText(const std::string& ini, const std::vector<AgentRecord>& records);
// Read strictly: false for anything but that layout (numbers are decimal
// digits alone, within their range, no sign or blank of their own).
bool ParseAgentRecords(const std::string& text, std::string& ini,
                       std::vector<AgentRecord>& records);

// Writes m.agentRecordsPath anew (0600) when the running agents changed
// since the last write; nothing without a path.
void RecordAgents(Manager& m);
// At the run's end, once its agents were stopped (not at a self-restart,
// whose next image goes on with them).
void RemoveAgentRecords(Manager& m);

// At the start, after the restart state re-attached what a self-restart
// left: takes over each agent an earlier run left running (above). The
// entry's run is that agent until it has ended (SIGTERM for a recorded
// agent, SIGKILL after the stop wait; SIGKILL at once for one found
// without a record: an earlier release's agent shuts its listening sockets
// down at its end); a recorded agent of a name that is no agent entry any
// more is ended.
void TakeOverLeftAgents(Manager& m);
// A taken-over agent past its stop wait gets SIGKILL.
void KillOverdueAgents(Manager& m, std::int64_t nowTick);
// The taken-over agent of `e` has ended: its held sockets listen again
// where it shut them down; true when the entry's own agent is to be
// started now (false when a client stopped it meanwhile).
bool FinishTakeover(Manager& m, SvcProcessEntry& e);

}  // namespace svcmgr
