// The agent's listen sockets held by the manager: which programs are the
// agent and which ini file they read, the sockets bound as that file says,
// kept across starts, moved with the port, left to the agent where another
// program holds the port, handed to each start as descriptors 4, 5, ... and
// carried across a self-restart. (The attacks of another account on the
// held port run end to end: e2e.jxsvcmgr.AgentPort.)
#include "svcmgr/agent_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/base/listen_sockets.h"
#include "svcmgr/process_control.h"
#include "svcmgr/svcmgr_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_port.h"

namespace agent_listeners_test {

using svcmgr::AgentProgram;
using svcmgr::SvcProcessEntry;
using svctest::child;

std::string real(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string text = r != nullptr ? r : path;
  std::free(r);
  return text;
}

void copyProgram(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

using svctest::bindable;
using svctest::linkOf;
using svctest::listener;
using svctest::socketInode;

class AgentListenersTest : public svctest::ManagerTest {
 protected:
  AgentListenersTest() {
    ::mkdir(dir_.file("bin").c_str(), 0755);
    copyProgram(child(), dir_.file("bin/jxagent"));
  }
  // The ini file of the agent at `bin/jxagent`: beside it.
  void writeIni(const std::string& tcp) {
    jxtest::writeFile(dir_.file("bin/jxagent.ini"), "[TCP/IP]\n" + tcp);
  }
  AgentProgram agent() { return svcmgr::FindAgentProgram({dir_.file("bin/jxagent")}, "", {}); }
  std::vector<std::string> places(const SvcProcessEntry& e) {
    std::vector<std::string> out;
    for (const svcmgr::HeldListener& h : e.listeners) out.push_back(jx7::socketPlace(h.fd));
    return out;
  }
};

TEST_F(AgentListenersTest, TheAgentAndItsIniFileAreFoundAsTheStartFindsThem) {
  const std::string bin = real(dir_.file("bin"));
  copyProgram(child(), dir_.file("bin/jxagent.bin"));
  copyProgram(child(), dir_.file("bin/other"));
  ASSERT_EQ(::symlink("jxagent", dir_.file("bin/link-to-agent").c_str()), 0);
  ::mkdir(dir_.file("fake").c_str(), 0755);
  ASSERT_EQ(::symlink(dir_.file("bin/other").c_str(), dir_.file("fake/jxagent").c_str()), 0);
  const std::vector<std::string> path = {"PATH=/nonexistent:" + dir_.file("bin")};
  struct Case {
    std::vector<std::string> args;
    std::string directory;
    std::string ini;  // empty: not the agent
  };
  const Case cases[] = {
      {{"jxagent"}, "", bin + "/jxagent.ini"},
      {{"./jxagent", "-I", "conf/../a.ini", "-$$l1A\\3"}, dir_.file("bin"), bin + "/a.ini"},
      {{"jxagent", "-Ia.ini"}, dir_.file("fake"), real(dir_.file("fake")) + "/a.ini"},
      {{dir_.file("bin/link-to-agent"), "/etc/x.ini"}, "", "/etc/x.ini"},
      {{dir_.file("bin/jxagent.bin")}, "", bin + "/jxagent.ini"},
      // The agent reads its whole command line as the file's name.
      {{dir_.file("bin/jxagent"), "my", "agent.ini"}, dir_.file("bin"), bin + "/my agent.ini"},
      {{dir_.file("fake/jxagent")}, "", ""},  // another program under the agent's name
      {{dir_.file("bin/other")}, "", ""},
      {{dir_.file("bin/jxagent"), "-V"}, "", ""},
      {{dir_.file("bin/jxagent"), "--help"}, "", ""},
      {{"jxagent-missing"}, "", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " in " + c.directory);
    const AgentProgram found = svcmgr::FindAgentProgram(c.args, c.directory, path);
    EXPECT_EQ(found.agent, !c.ini.empty());
    EXPECT_EQ(found.ini, c.ini);
  }
}

TEST_F(AgentListenersTest, HeldAcrossStartsMovedWithTheSettingAndLeftWhereAnotherHoldsThePort) {
  SvcProcessEntry& e = define("A", dir_.file("bin/jxagent"));
  const int port = jxtest::reservePort(), moved = jxtest::reservePort();
  const std::string p = std::to_string(port), q = std::to_string(moved);
  writeIni("port=" + p + "\n");
  std::vector<int> fds = svcmgr::HoldAgentListeners(m_, e, agent(), -1);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(e.agent);
  const std::string wild = jx7::addressPlace(jx7::listenAddress("", port));
  EXPECT_EQ(places(e), std::vector<std::string>{wild});
  EXPECT_NE(log().find("Process A: the service manager holds the listen socket " + wild + " of " +
                       real(dir_.file("bin")) + "/jxagent.ini for the agent."),
            std::string::npos);
  // Nobody else binds the port meanwhile, on any of its addresses.
  EXPECT_FALSE(bindable(port));
  EXPECT_FALSE(bindable(port, "127.0.0.1"));
  // The next start gets the same socket.
  EXPECT_EQ(svcmgr::HoldAgentListeners(m_, e, agent(), -1), fds);

  // Another port, then the same port on one address only: the socket of the
  // place no longer named is closed first, so the new one binds.
  writeIni("port=" + q + "\n");
  fds = svcmgr::HoldAgentListeners(m_, e, agent(), -1);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(bindable(port));
  EXPECT_FALSE(bindable(moved));
  writeIni("port=127.0.0.1:" + q + "\n");
  fds = svcmgr::HoldAgentListeners(m_, e, agent(), -1);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_EQ(places(e),
            std::vector<std::string>{jx7::addressPlace(jx7::listenAddress("127.0.0.1", moved))});
  EXPECT_FALSE(bindable(moved, "127.0.0.1"));

  // Settings that cannot be read: what is held stays held and is handed.
  writeIni("port=\n");
  EXPECT_EQ(svcmgr::HoldAgentListeners(m_, e, agent(), -1), fds);

  // Another program's listener on the port: the agent is left to find it so.
  const int taken = jxtest::reservePort();
  const int other = listener(taken);
  ASSERT_GE(other, 0);
  writeIni("port=" + std::to_string(taken) + "\n");
  EXPECT_TRUE(svcmgr::HoldAgentListeners(m_, e, agent(), -1).empty());
  EXPECT_TRUE(e.listeners.empty());
  EXPECT_NE(
      log().find(" of " + real(dir_.file("bin")) + "/jxagent.ini cannot be held for the agent ("),
      std::string::npos);
  EXPECT_NE(log().find("): the agent binds it itself."), std::string::npos);
  ::close(other);
  // Free again: the next start holds it.
  EXPECT_EQ(svcmgr::HoldAgentListeners(m_, e, agent(), -1).size(), 1u);

  // A port below the unprivileged ones is not bound for another user's agent.
  int unprivileged = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivileged;
  if (unprivileged > 1) {
    writeIni("port=" + std::to_string(unprivileged - 1) + "\n");
    EXPECT_TRUE(svcmgr::HoldAgentListeners(m_, e, agent(), 65534).empty());
    EXPECT_NE(log().find("is not held for the agent: its user could not bind that port himself."),
              std::string::npos);
  }

  // Another program for the entry: nothing is held any more.
  writeIni("port=" + p + "\n");
  ASSERT_EQ(svcmgr::HoldAgentListeners(m_, e, agent(), -1).size(), 1u);
  EXPECT_TRUE(
      svcmgr::HoldAgentListeners(m_, e, svcmgr::FindAgentProgram({child()}, "", {}), -1).empty());
  EXPECT_FALSE(e.agent);
  EXPECT_TRUE(bindable(port));
}

TEST_F(AgentListenersTest, EachStartOfTheAgentGetsTheHeldSocketFromDescriptorFour) {
  const int port = jxtest::reservePort();
  // The test program's arguments are the agent's ini file's name (the agent
  // reads its whole command line as one): a file named so in its directory.
  jxtest::writeFile(dir_.file("bin/term -"), "[TCP/IP]\nport=" + std::to_string(port) + "\n");
  SvcProcessEntry& e = define("A", dir_.file("bin/jxagent") + " term -", 5);
  e.workingDirectory = dir_.file("bin");
  SvcProcessEntry& plain = define("P", child() + " term -", 5);
  // What the manager inherited names nothing to its programs.
  ::setenv(jx7::kListenFdsVariable, "4", 1);
  std::string inode;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
    ASSERT_TRUE(svctest::waitForLines(e, 1));
    ASSERT_EQ(e.listeners.size(), 1u);
    const std::string fds = "/proc/" + std::to_string(e.pid) + "/fd/";
    if (run == 0) inode = socketInode(e.listeners[0].fd);
    EXPECT_EQ(socketInode(e.listeners[0].fd), inode);  // the same socket each time
    EXPECT_EQ(linkOf(fds + "4"), inode);
    EXPECT_EQ(linkOf(fds + "5"), "");
    const std::string environment = jxtest::readFile("/proc/" + std::to_string(e.pid) + "/environ");
    EXPECT_NE(environment.find(std::string("\0JX7_LISTEN_FDS=4\0", 18)), std::string::npos);
    EXPECT_EQ(svcmgr::StopManagedProcess(m_, e, 'S', true), 1);
    EXPECT_FALSE(bindable(port));  // held while the agent is down
  }
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, plain, 0, nullptr));
  ASSERT_TRUE(svctest::waitForLines(plain, 1));
  EXPECT_EQ(linkOf("/proc/" + std::to_string(plain.pid) + "/fd/4"), "");
  const std::string environment =
      jxtest::readFile("/proc/" + std::to_string(plain.pid) + "/environ");
  EXPECT_EQ(environment.find("JX7_LISTEN_FDS="), std::string::npos);
  EXPECT_FALSE(plain.agent);
  ::unsetenv(jx7::kListenFdsVariable);
  svcmgr::StopManagedProcess(m_, plain, 'S', true);
  svcmgr::ReleaseAgentListeners(m_, e, "the test ends");
  EXPECT_TRUE(bindable(port));
}

// A port another program holds keeps the agent from starting: its holder
// is named once (uid, process id, program), each later try is a bind and
// nothing more while the same holder has it, none counts against the
// restart limit; once it is free the agent starts on the port held.
TEST_F(AgentListenersTest, AnAgentWhosePortIsTakenWaitsForItNamingTheHolder) {
  const int port = jxtest::reservePort();
  jxtest::writeFile(dir_.file("bin/term -"), "[TCP/IP]\nport=" + std::to_string(port) + "\n");
  SvcProcessEntry& e = define("A", dir_.file("bin/jxagent") + " term -", 5);
  e.workingDirectory = dir_.file("bin");
  m_.settings.restartDelaySeconds = 60;
  const int other = listener(port);
  ASSERT_GE(other, 0);
  const std::string holder = "uid " + std::to_string(::geteuid()) + " (process id " +
                             std::to_string(::getpid()) + ", " + real("/proc/self/exe") + ")";
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
    EXPECT_FALSE(e.running());
    EXPECT_NE(e.startTick, 0);
    EXPECT_EQ(e.restartCount, 0u);
    EXPECT_EQ(e.portHolder, holder);
  }
  const std::string text = log();
  const std::string named =
      msg(svcmgr::kPortTakenMessage,
          "A|" + jx7::addressPlace(jx7::listenAddress("", port)) + "|" + holder + "|5|");
  EXPECT_NE(text.find(named), std::string::npos) << text;
  EXPECT_EQ(text.find(named), text.rfind(named));                        // once
  EXPECT_EQ(text.find(msg(22004, "A|")), text.rfind(msg(22004, "A|")));  // the first try alone
  // The agent's own bind failed (70): only a listener in the table counts.
  e.agent = true;
  svcmgr::PortHolder found;
  EXPECT_TRUE(svcmgr::AgentPortTaken(m_, e, found, false));
  EXPECT_EQ(found.uid, static_cast<long>(::geteuid()));
  EXPECT_EQ(found.text, holder);
  ::close(other);
  EXPECT_FALSE(svcmgr::AgentPortTaken(m_, e, found, false));
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
  EXPECT_TRUE(logged(svcmgr::kPortFreeMessage, "A|3|"));
  EXPECT_TRUE(e.portHolder.empty());
  ASSERT_EQ(e.listeners.size(), 1u);
  EXPECT_FALSE(bindable(port));
  svcmgr::StopManagedProcess(m_, e, 'S', true);
}

// A socket taken from an agent that shut it down at its end (an earlier
// release's did) stays bound and listens again; one still listening is
// left as it is.
TEST_F(AgentListenersTest, ASocketItsAgentShutDownListensAgain) {
  const int port = jxtest::reservePort();
  writeIni("port=" + std::to_string(port) + "\n");
  SvcProcessEntry& e = define("A", dir_.file("bin/jxagent"));
  ASSERT_EQ(svcmgr::HoldAgentListeners(m_, e, agent(), -1).size(), 1u);
  const int fd = e.listeners[0].fd;
  svcmgr::ListenAgain(m_, e);
  EXPECT_EQ(log().find("listens again"), std::string::npos);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  int listening = 1;
  socklen_t length = sizeof listening;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
  EXPECT_EQ(listening, 0);
  svcmgr::ListenAgain(m_, e);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
  EXPECT_EQ(listening, 1);
  EXPECT_FALSE(bindable(port));
  EXPECT_NE(log().find("Process A: the listen socket " + e.listeners[0].place +
                       " was shut down by the agent it was taken from; it listens again."),
            std::string::npos);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::close(client);
  // Shut down, and another socket took the port meanwhile: closed, so that
  // the start binds anew and names the holder.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  const int other = listener(port);
  ASSERT_GE(other, 0);
  svcmgr::ListenAgain(m_, e);
  EXPECT_TRUE(e.listeners.empty());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_NE(log().find(" was shut down by the agent it was taken from and cannot listen again ("),
            std::string::npos);
  ::close(other);
}

// A held port is the agent's only while it runs or a start of it is
// planned: an agent stopped for good, and a deleted entry, leave it closed
// (each socket named); one whose restart is planned keeps it.
TEST_F(AgentListenersTest, AHeldPortIsClosedOnceItsAgentIsNotStartedAgain) {
  const int port = jxtest::reservePort();
  writeIni("port=" + std::to_string(port) + "\n");
  SvcProcessEntry& e = define("A", dir_.file("bin/jxagent"));
  ASSERT_EQ(svcmgr::HoldAgentListeners(m_, e, agent(), -1).size(), 1u);
  const std::string place = e.listeners[0].place;
  e.startTick = 4711;  // a restart planned
  svcmgr::ReleaseIdleListeners(m_);
  EXPECT_FALSE(bindable(port));
  e.startTick = 0;
  svcmgr::ReleaseIdleListeners(m_);
  EXPECT_TRUE(bindable(port));
  EXPECT_NE(log().find("Process A: the listen socket " + place +
                       " is closed: the agent does not run and is not started again."),
            std::string::npos);
  ASSERT_EQ(svcmgr::HoldAgentListeners(m_, e, agent(), -1).size(), 1u);
  e.startTick = 4711;
  e.flags |= svcmgr::kDeleted;
  svcmgr::ReleaseIdleListeners(m_);
  EXPECT_TRUE(bindable(port));
  EXPECT_NE(
      log().find("Process A: the listen socket " + place + " is closed: the entry was deleted."),
      std::string::npos);
}

// A wrapper that runs the agent gets no held port (its ini file cannot be
// known): a warning says so. A file named like the agent's ini file is no
// agent.
TEST_F(AgentListenersTest, AWrapperOfTheAgentIsNamedInAWarning) {
  const std::string agentPath = dir_.file("bin/jxagent");
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"/bin/sh", "-c", "exec " + agentPath + " -I a.ini"}, agentPath},
      {{"/bin/sh", "-c", "cd /opt; jxagent"}, "jxagent"},
      {{"/bin/sh", "-c", "echo " + dir_.file("bin/jxagent.ini")}, ""},
      {{"/bin/true", "jxagents"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const AgentProgram found = svcmgr::FindAgentProgram(c.args, "", {});
    EXPECT_FALSE(found.agent);
    EXPECT_EQ(found.namedAgent, c.named);
  }
  SvcProcessEntry& e = define("W", "/bin/sh");
  EXPECT_TRUE(svcmgr::HoldAgentListeners(m_, e, svcmgr::FindAgentProgram(cases[0].args, "", {}), -1)
                  .empty());
  EXPECT_NE(log().find("Process W: its program " + real("/bin/sh") +
                       " is no agent, though its command line names " + agentPath +
                       ": the service manager holds no listen socket for it"),
            std::string::npos)
      << log();
}

// The self-restart's new image: the sockets the old one named are given to
// the entries whose agents listen there; one no agent wants is closed.
TEST_F(AgentListenersTest, ASelfRestartHandsTheHeldSocketsToTheNewImage) {
  const int port = jxtest::reservePort(), stray = jxtest::reservePort();
  writeIni("port=" + std::to_string(port) + "\n");
  SvcProcessEntry& e = define("A", dir_.file("bin/jxagent"));
  define("P", child() + " term -");
  ASSERT_EQ(svcmgr::HoldAgentListeners(m_, e, agent(), -1).size(), 1u);
  const int held = e.listeners[0].fd;
  // A listener of no agent's.
  const int other = listener(stray);
  ASSERT_GE(other, 0);
  EXPECT_EQ(svcmgr::InheritedListenerText(m_), std::to_string(held));

  // The new image: the same definitions, nothing held yet.
  e.listeners.clear();
  e.agent = false;
  const std::string named = std::to_string(held) + "," + std::to_string(other);
  ::setenv(svcmgr::kInheritedListenersVariable, named.c_str(), 1);
  std::vector<int> inherited = svcmgr::TakeInheritedListeners();
  EXPECT_EQ(::getenv(svcmgr::kInheritedListenersVariable), nullptr);
  ASSERT_EQ(inherited.size(), 2u);
  svcmgr::AdoptInheritedListeners(m_, inherited, "of the run before the self-restart");
  EXPECT_TRUE(inherited.empty());
  EXPECT_TRUE(e.agent);
  ASSERT_EQ(e.listeners.size(), 1u);
  EXPECT_EQ(e.listeners[0].fd, held);
  EXPECT_EQ(::fcntl(other, F_GETFD), -1);  // closed
  EXPECT_TRUE(bindable(stray));
  EXPECT_NE(log().find("of the run before the self-restart is closed: no agent of this run "
                       "listens there."),
            std::string::npos);
  svcmgr::ReleaseAgentListeners(m_, e, "the test ends");
  EXPECT_TRUE(bindable(port));
}

}  // namespace agent_listeners_test
