// sys::Process, a process of this system: its handle (a pidfd), id, parent,
// exit code, CPU and start times, and for diagnostics its open handles and
// TCP connections; sys::ProcessList, the ids of all processes; win::Handle,
// an open descriptor of a process with its type and name.
//
// A process started by sys::ProcessBuilder runs in a job and keeps a hold on
// it: its exit code and CPU times come from the job's keeper, so they stay
// readable after the process has ended, from this or a restarted agent.
#pragma once

#include <cstdint>

#include "agent/base/list.h"
#include "agent/base/tstring.h"
#include "agent/base/vector.h"
#include "platform/job.h"

namespace win {

struct HandleInformation {
  tstring objectName;  // the file's path, or the link text of other kinds
  tstring typeName;  // "File", "Directory", "Socket", "Pipe", "Event", ...; "Unnamed" when unknown
};

// One open descriptor of a process: nothing is duplicated, the pair names it.
class Handle {
 public:
  Handle() noexcept = default;
  Handle(int pid, int fd) noexcept : pid_(pid), fd_(fd) {}
  int pid() const noexcept { return pid_; }
  int fd() const noexcept { return fd_; }
  bool isValid() const noexcept { return fd_ >= 0; }
  // Its kind and name from /proc; a descriptor that is gone throws
  // sys::IOException (code -1, "NtQueryObject failed, retcode ...").
  HandleInformation queryObjectInformation() const;
  void close() noexcept { fd_ = -1; }

 private:
  int pid_ = -1;
  int fd_ = -1;
};

}  // namespace win

namespace sys {

inline constexpr int STILL_ACTIVE = 259;

// TCP states as the diagnostics print them (1 closed ... 12 delete).
enum TcpState {
  TCP_CLOSED = 1,
  TCP_LISTEN,
  TCP_SYN_SENT,
  TCP_SYN_RCVD,
  TCP_ESTABLISHED,
  TCP_FIN_WAIT1,
  TCP_FIN_WAIT2,
  TCP_CLOSE_WAIT,
  TCP_CLOSING,
  TCP_LAST_ACK,
  TCP_TIME_WAIT,
  TCP_DELETE_TCB
};

// One TCP connection. IPv4 rows (IPv4-mapped IPv6 ones included) carry the
// address in the first 4 bytes; addresses and ports in network byte order.
struct TcpRow {
  int family = 0;  // AF_INET or AF_INET6
  std::uint32_t state = 0;
  std::uint8_t localAddress[16] = {};
  std::uint16_t localPort = 0;
  std::uint8_t remoteAddress[16] = {};
  std::uint16_t remotePort = 0;
  std::uint32_t owningPid = 0;
  std::int64_t createTimestamp = 0;  // not known here: 0
};

// CPU and start times in 100-nanosecond units (start: since 1601-01-01 UTC).
struct ProcessTimes {
  std::int64_t creationTime = 0;
  std::int64_t kernelTime = 0;
  std::int64_t userTime = 0;
};

class Process {
 public:
  static constexpr int kInfinite = -1;

  Process() noexcept = default;
  ~Process() { close(); }
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // A running process by id; IOException 87 when there is none.
  static Process open(std::uint32_t pid);
  // This process.
  static Process current();

  // The pidfd; -1 when closed.
  std::int64_t getHandle() const noexcept { return handle_; }
  std::uint32_t getId() const noexcept { return static_cast<std::uint32_t>(id_); }
  bool isOpen() const noexcept { return handle_ >= 0; }

  // The parent's id; 0 when the process is not found. The system's process
  // table not being readable throws IOException ("CreateToolhelp32Snapshot").
  std::uint32_t getParentProcessId() const;
  static std::uint32_t getParentProcessId(std::uint32_t pid);

  // STILL_ACTIVE (259) while it runs; then its exit status, 128 + signal for
  // a killed one, or the code of a termination. A process that did not come
  // from a job of this system has no recorded code once ended:
  // IOException 50.
  int getExitCode() const;
  // Waits up to `milliseconds` (kInfinite: no limit); true once it ended.
  bool waitFor(int milliseconds) const;

  // Lets a process started suspended run its program. Exec failures throw
  // IOException with their code (the process then ends).
  void resume();
  bool isSuspended() const noexcept { return suspended_.gate >= 0; }
  // Ends the process; its exit code becomes `exitCode` (in a job).
  void terminate(int exitCode);

  ProcessTimes getTimes() const;
  // The creation time (100-ns units since 1601); with the id it identifies
  // the process across restarts. 0 when unknown.
  std::int64_t getStartTime() const noexcept { return startTime_; }
  static std::int64_t getStartTime(std::uint32_t pid);

  // Its open descriptors.
  Vector<win::Handle, ObjectArrayOperation<win::Handle>> getHandles() const;
  // Its TCP connections: the IPv4 table, then the IPv6 one.
  List<TcpRow> getTcpTable() const;

  // Closes the handle (and drops a suspended process without running it).
  void close() noexcept;

 private:
  friend class ProcessBuilder;
  friend class JobObject;

  int handle_ = -1;
  int id_ = -1;
  std::int64_t startTime_ = 0;
  platform::SuspendedProcess suspended_;
  platform::Job job_;  // the job it runs in, held for its recorded state
};

// The ids of all processes at the time of construction, walked in order.
class ProcessList {
 public:
  ProcessList();
  std::size_t count() const noexcept { return ids_.count(); }
  std::uint32_t at(std::size_t i) const;
  bool hasNext() const noexcept { return position_ < ids_.count(); }
  std::uint32_t next() { return at(position_++); }

 private:
  Vector<std::uint32_t, PodArrayOperation<std::uint32_t>> ids_;
  std::size_t position_ = 0;
};

}  // namespace sys
