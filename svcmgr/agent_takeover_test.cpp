// The agent an earlier run of the manager left running, taken over by the
// next run: its record read strictly, the very listening socket taken from
// it (recorded, or found by program, user and ini file without a record),
// the agent ended and the entry's own started on that socket; an agent the
// kernel will not hand descriptors of (no ptrace access) ended all the same
// and its port bound anew; a recorded agent of no entry ended. (A manager
// killed with kill -9 beside another account trying the port runs end to
// end: e2e.jxsvcmgr.Takeover.)
#include "svcmgr/agent_takeover.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/process.h"
#include "platform/spawn.h"
#include "svcmgr/agent_listeners.h"
#include "svcmgr/instance_lock.h"
#include "svcmgr/process_control.h"
#include "svcmgr/svcmgr_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_port.h"

namespace agent_takeover_test {

using svcmgr::AgentRecord;
using svcmgr::SvcProcessEntry;

using svctest::bindable;
using svctest::linkOf;
using svctest::socketInode;

// Without CAP_SYS_PTRACE in this thread's effective set while it lives.
class NoPtraceCapability {
 public:
  NoPtraceCapability() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    ok_ = ok_ && ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~NoPtraceCapability() { ::syscall(SYS_capset, &header_, saved_); }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

class AgentTakeoverTest : public svctest::ManagerTest {
 protected:
  AgentTakeoverTest() {
    ::mkdir(dir_.file("bin").c_str(), 0755);
    jxtest::writeFile(dir_.file("bin/jxagent"), jxtest::readFile(svctest::child()));
    ::chmod(dir_.file("bin/jxagent").c_str(), 0755);
    m_.agentRecordsPath = dir_.file("svc.agents");
  }
  // The test program's mode and output are the agent's ini file's name (the
  // agent reads its whole command line as one): a file named so.
  SvcProcessEntry& defineAgent(svctest::ManagerFixture& f, const std::string& mode, int port) {
    jxtest::writeFile(dir_.file("bin/" + mode + " -"),
                      "[TCP/IP]\nport=" + std::to_string(port) + "\n");
    SvcProcessEntry& e = f.define("A", dir_.file("bin/jxagent") + " " + mode + " -", 5);
    e.workingDirectory = dir_.file("bin");
    return e;
  }
  // Another run of the manager of the same ini file, with the same records.
  void sameRun(svctest::ManagerFixture& f) {
    f.m_.iniPath = m_.iniPath;
    f.m_.agentRecordsPath = m_.agentRecordsPath;
  }
  // The agent of the run `f` (this test's by default), started; the run
  // then dies as kill -9 leaves it: its copy of the socket and its watch
  // gone, the agent runs on.
  int startAndDie(SvcProcessEntry& e, std::string& inode, svctest::ManagerFixture* f = nullptr) {
    svcmgr::Manager& m = f != nullptr ? f->m_ : m_;
    EXPECT_TRUE(svcmgr::StartManagedProcess(m, e, 0, nullptr));
    EXPECT_TRUE(svctest::waitForLines(e, 1));
    EXPECT_EQ(e.listeners.size(), 1u);
    inode = e.listeners.empty() ? "" : socketInode(e.listeners[0].fd);
    svcmgr::RecordAgents(m);
    const int pid = e.pid;
    for (svcmgr::HeldListener& h : e.listeners) ::close(h.fd);
    e.listeners.clear();
    ::close(e.pidfd);
    e.pidfd = -1;
    e.pid = 0;
    svcmgr::CloseCapture(e);
    return pid;
  }
};

TEST_F(AgentTakeoverTest, TheRecordIsReadStrictly) {
  const std::string ini = "/opt/jx7/bin/jxsvcmgr.ini";
  const std::vector<AgentRecord> written = {{4711, 133000000000000001, "A"},
                                            {12, 7, "Name with blanks;|\x01"}};
  const std::string text = svcmgr::AgentRecordsText(ini, written);
  std::string read;
  std::vector<AgentRecord> records;
  ASSERT_TRUE(svcmgr::ParseAgentRecords(text, read, records));
  EXPECT_EQ(read, ini);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].pid, 12);
  EXPECT_EQ(records[1].startTime, 7);
  EXPECT_EQ(records[1].name, written[1].name);
  const std::string head = std::string(svcmgr::kAgentRecordsHeader) + "\n" + ini + "\n";
  const char* refused[] = {
      " +2049 7 41\n",
      "-1 7 41\n",
      "0x10 7 41\n",
      "010 7 41\n",
      "16 7 41 \n",
      "16  7 41\n",
      "16 7\n",
      "16 7 4\n",
      "16 7 4G\n",
      "16 0 41\n",
      "0 7 41\n",
      "2147483648 7 41\n",
      "16 9223372036854775808 41\n",
      "16 7 41",
      "16 7 41\r\n",
  };
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(svcmgr::ParseAgentRecords(head + line, read, records));
  }
  EXPECT_TRUE(
      svcmgr::ParseAgentRecords(head + "2147483647 9223372036854775807 41\n", read, records));
  EXPECT_FALSE(svcmgr::ParseAgentRecords("jx7svcmgr agents 2\n" + ini + "\n", read, records));
  EXPECT_FALSE(svcmgr::ParseAgentRecords(std::string(svcmgr::kAgentRecordsHeader) + "\nrel\n", read,
                                         records));
  EXPECT_FALSE(
      svcmgr::ParseAgentRecords(head + "16 7 " + std::string(130, '4') + "\n", read, records));
}

TEST_F(AgentTakeoverTest, TheNextRunTakesTheVerySocketOfARecordedAgent) {
  const int port = jxtest::reservePort();
  SvcProcessEntry& e = defineAgent(*this, "term", port);
  std::string inode;
  const int pid = startAndDie(e, inode);
  EXPECT_FALSE(bindable(port));  // the agent holds it alone now

  svctest::ManagerFixture next;
  sameRun(next);
  SvcProcessEntry& n = defineAgent(next, "term", port);
  svcmgr::TakeOverLeftAgents(next.m_);
  ASSERT_TRUE(n.running());
  EXPECT_EQ(n.pid, pid);
  EXPECT_TRUE(n.takenOver);
  ASSERT_EQ(n.listeners.size(), 1u);
  EXPECT_EQ(socketInode(n.listeners[0].fd), inode);
  EXPECT_NE(n.killTick, 0);
  EXPECT_TRUE(next.logged(svcmgr::kTakenOverMessage,
                          "A|" + std::to_string(pid) + "|" + n.listeners[0].place + "|SIGTERM|"))
      << next.log();
  // Ended (SIGTERM), the port held across its end; the entry's agent then
  // gets the same socket.
  svctest::waitForEnd(n);
  EXPECT_FALSE(bindable(port));
  EXPECT_TRUE(svcmgr::FinishTakeover(next.m_, n));
  EXPECT_FALSE(n.takenOver);
  ASSERT_TRUE(svcmgr::StartManagedProcess(next.m_, n, 0, nullptr));
  ASSERT_TRUE(svctest::waitForLines(n, 1));
  EXPECT_EQ(linkOf("/proc/" + std::to_string(n.pid) + "/fd/4"), inode);
  svcmgr::RecordAgents(next.m_);
  std::string ini;
  std::vector<AgentRecord> records;
  ASSERT_TRUE(svcmgr::ParseAgentRecords(jxtest::readFile(next.m_.agentRecordsPath), ini, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].pid, n.pid);
  EXPECT_EQ(records[0].name, "A");
  EXPECT_EQ(svcmgr::StopManagedProcess(next.m_, n, 'S', true), 1);
  svcmgr::ReleaseIdleListeners(next.m_);
  EXPECT_TRUE(bindable(port));
  // No agent runs: no record is left beside the lock.
  svcmgr::RecordAgents(next.m_);
  EXPECT_NE(::access(next.m_.agentRecordsPath.c_str(), F_OK), 0);
}

// Without a record (a manager of an earlier release): the process of the
// entry's program, user and ini file is taken over, and ended at once by
// SIGKILL; a process of the same program on another ini file is not.
TEST_F(AgentTakeoverTest, AnAgentWithoutARecordIsFoundByProgramUserAndIniFile) {
  const int port = jxtest::reservePort(), other = jxtest::reservePort();
  SvcProcessEntry& stranger = defineAgent(*this, "ignore-term", other);
  stranger.name = "B";
  std::string strangerInode;
  const int strangerPid = startAndDie(stranger, strangerInode);
  SvcProcessEntry& e = defineAgent(*this, "term", port);
  std::string inode;
  const int pid = startAndDie(e, inode);
  ASSERT_EQ(::unlink(m_.agentRecordsPath.c_str()), 0);

  svctest::ManagerFixture next;
  sameRun(next);
  SvcProcessEntry& n = defineAgent(next, "term", port);
  svcmgr::TakeOverLeftAgents(next.m_);
  ASSERT_TRUE(n.running());
  EXPECT_EQ(n.pid, pid);
  ASSERT_EQ(n.listeners.size(), 1u);
  EXPECT_EQ(socketInode(n.listeners[0].fd), inode);
  EXPECT_EQ(n.killTick, 0);
  EXPECT_TRUE(next.logged(svcmgr::kTakenOverMessage,
                          "A|" + std::to_string(pid) + "|" + n.listeners[0].place + "|SIGKILL|"));
  svctest::waitForEnd(n);
  EXPECT_EQ(n.endSignal, SIGKILL);
  EXPECT_FALSE(bindable(port));
  // The other ini file's agent runs on, untouched.
  EXPECT_EQ(::kill(strangerPid, 0), 0);
  EXPECT_EQ(next.log().find("|" + std::to_string(strangerPid) + "|"), std::string::npos);
  ::kill(strangerPid, SIGKILL);
  ::waitpid(strangerPid, nullptr, 0);
}

// The kernel hands another process's descriptors only with ptrace access to
// it (kernel.yama.ptrace_scope, a process that is not dumpable without
// CAP_SYS_PTRACE): the agent is ended all the same, the line says why, and
// the port is bound anew once it has ended. Beside it, the same agent with
// the capability gives its socket.
TEST_F(AgentTakeoverTest, AnAgentWhoseDescriptorsTheKernelWithholdsIsEndedAndItsPortBoundAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root's CAP_SYS_PTRACE to drop it";
  for (const bool capability : {true, false}) {
    SCOPED_TRACE(capability ? "with CAP_SYS_PTRACE" : "without");
    svctest::ManagerFixture first;
    sameRun(first);
    const int port = jxtest::reservePort();
    SvcProcessEntry& e = defineAgent(first, "nodump", port);
    std::string inode;
    const int pid = startAndDie(e, inode, &first);

    svctest::ManagerFixture next;
    sameRun(next);
    SvcProcessEntry& n = defineAgent(next, "nodump", port);
    {
      std::optional<NoPtraceCapability> lowered;
      if (!capability) {
        lowered.emplace();
        ASSERT_TRUE(lowered->ok());
      }
      svcmgr::TakeOverLeftAgents(next.m_);
    }
    ASSERT_TRUE(n.running());
    EXPECT_EQ(n.pid, pid);
    EXPECT_EQ(n.listeners.size(), capability ? 1u : 0u);
    const std::string log = next.log();
    if (capability) {
      EXPECT_NE(log.find("U22062 ??? (A|" + std::to_string(pid) + "|"), std::string::npos) << log;
    } else {
      // The links of its descriptors are withheld first (EACCES), else the
      // descriptors (EPERM).
      EXPECT_NE(log.find("U22063 ??? (A|" + std::to_string(pid) + "|E"), std::string::npos) << log;
      EXPECT_NE(log.find("ptrace access"), std::string::npos) << log;
    }
    svctest::waitForEnd(n);
    EXPECT_TRUE(svcmgr::FinishTakeover(next.m_, n));
    ASSERT_TRUE(svcmgr::StartManagedProcess(next.m_, n, 0, nullptr));
    ASSERT_EQ(n.listeners.size(), 1u);
    EXPECT_FALSE(bindable(port));
    svcmgr::StopManagedProcess(next.m_, n, 'A', true);
  }
}

// A recorded agent that does not end at SIGTERM gets SIGKILL once the stop
// wait has passed; a client that stopped it meanwhile keeps the entry's own
// agent from starting after it.
TEST_F(AgentTakeoverTest, ATakenOverAgentThatIgnoresSigtermIsKilledAfterTheStopWait) {
  const int port = jxtest::reservePort();
  SvcProcessEntry& e = defineAgent(*this, "ignore-term", port);
  std::string inode;
  const int pid = startAndDie(e, inode);
  svctest::ManagerFixture next;
  sameRun(next);
  SvcProcessEntry& n = defineAgent(next, "ignore-term", port);
  svcmgr::TakeOverLeftAgents(next.m_);
  ASSERT_TRUE(n.running());
  ASSERT_NE(n.killTick, 0);
  EXPECT_EQ(platform::waitForProcessEnd(n.pidfd, 200), 258);         // SIGTERM changed nothing
  EXPECT_EQ(svcmgr::StopManagedProcess(next.m_, n, 'S', false), 1);  // a client's stop
  svcmgr::KillOverdueAgents(next.m_, n.killTick - 1);
  EXPECT_EQ(platform::waitForProcessEnd(n.pidfd, 200), 258);
  svcmgr::KillOverdueAgents(next.m_, n.killTick);
  EXPECT_TRUE(next.logged(
      svcmgr::kTakeoverKilledMessage,
      "A|" + std::to_string(pid) + "|" + std::to_string(next.m_.stopWaitMs / 1000) + "|"));
  svctest::waitForEnd(n);
  EXPECT_EQ(n.endSignal, SIGKILL);
  EXPECT_FALSE(svcmgr::FinishTakeover(next.m_, n));
  svcmgr::ReleaseIdleListeners(next.m_);
  EXPECT_TRUE(bindable(port));
}

// A recorded agent whose name no agent entry has any more is ended: no agent
// of the ini file is left unmanaged. One whose process id now names another
// process (its start time differs) is left alone.
TEST_F(AgentTakeoverTest, ARecordedAgentOfNoEntryIsEndedAndAReusedPidIsNot) {
  const int port = jxtest::reservePort();
  SvcProcessEntry& e = defineAgent(*this, "term", port);
  std::string inode;
  const int pid = startAndDie(e, inode);
  SvcProcessEntry& bystander = define("C", svctest::child() + " term -", 5);
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, bystander, 0, nullptr));
  ASSERT_TRUE(svctest::waitForLines(bystander, 1));
  const std::int64_t start = sys::Process::getStartTime(static_cast<std::uint32_t>(pid));
  jxtest::writeFile(m_.agentRecordsPath,
                    svcmgr::AgentRecordsText(svcmgr::CanonicalIniPath(m_.iniPath),
                                             {{pid, start, "A"}, {bystander.pid, start, "A"}}));

  svctest::ManagerFixture next;
  sameRun(next);
  svcmgr::TakeOverLeftAgents(next.m_);  // no entry "A"
  EXPECT_TRUE(next.logged(svcmgr::kLeftAgentEndedMessage, std::to_string(pid) + "|A|SIGTERM|"));
  int pidfd = -1;
  ASSERT_EQ(platform::openProcessHandle(pid, pidfd), 0);
  EXPECT_EQ(platform::waitForProcessEnd(pidfd, 60000), 0);
  platform::ProcessExit exit;
  EXPECT_EQ(platform::reapProcess(pidfd, exit), 0);
  ::close(pidfd);
  EXPECT_TRUE(bystander.running());
  EXPECT_EQ(platform::waitForProcessEnd(bystander.pidfd, 0), 258);
  EXPECT_TRUE(bindable(port));
}

}  // namespace agent_takeover_test
