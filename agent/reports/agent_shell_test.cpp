#include "agent/reports/agent_shell.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/jx_exception.h"
#include "agent/base/trace_log.h"
#include "agent/base/version.h"
#include "agent/core/agent_clock.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_test_util.h"
#include "agent/protocol/packet.h"
#include "agent/reports/reports_test_util.h"
#include "platform/event_log.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/temp_dir.h"

namespace {

using reptest::ModuleFixture;
using reptest::RepGet;
using reptest::Reply;

// Runs one shell request in the fixture's directory; the output's text.
std::string shellRun(jxtest::AgentContextFixture& agent, const std::string& text,
                     std::int32_t id = 1) {
  rep::AgentShell shell;
  shell.open(text.c_str(), id, agent.dir.path().c_str());
  shell.execute();
  shell.close(false);
  const std::string output = jxtest::readFile(shell.outputPath().c_str());
  shell.close(true);
  return output;
}

std::string shellLastLine(const std::string& text) {
  const std::size_t end = text.rfind('\n');
  return end == std::string::npos ? text : text.substr(end + 1);
}

// The test agent's ini file is agent.ini: its output files carry its prefix,
// "agent_", as its other files in the installation's temporary directory.
TEST(AgentShellTest, CommandNameOutputFileAndModes) {
  jxtest::AgentContextFixture agent;
  struct Case {
    std::int32_t id;
    const char* file;
  };
  for (const Case& c : {Case{27, "agent_A11.out"}, Case{26, "agent_A10.out"},
                        Case{15, "agent_Af.out"}, Case{-5, "agent_A-5.out"}}) {
    rep::AgentShell shell;
    shell.open("<AGENTSHELL>  get_pid  ", c.id, agent.dir.path().c_str());
    EXPECT_EQ(std::string(shell.name().c_str()), "GET_PID");
    EXPECT_FALSE(shell.hasArguments());
    EXPECT_EQ(std::string(shell.outputPath().c_str()), agent.dir.file("agentshell/") + c.file);
    shell.execute();
    shell.close(false);
    EXPECT_EQ(jxtest::readFile(shell.outputPath().c_str()), "PID=" + std::to_string(::getpid()));
    struct stat st;
    ASSERT_EQ(::stat(shell.outputPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(agent.dir.file("agentshell").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    shell.close(true);
    EXPECT_FALSE(sys::Path(shell.outputPath().c_str()).exists());
  }
  // Arguments keep their case; text that is no shell request opens nothing.
  rep::AgentShell shell;
  shell.open("<AGENTSHELL>chk_msg /Tmp/Dump.txt", 1, agent.dir.path().c_str());
  EXPECT_EQ(std::string(shell.name().c_str()), "CHK_MSG");
  EXPECT_EQ(std::string(shell.arguments().c_str()), "/Tmp/Dump.txt");
  shell.close(true);
  rep::AgentShell none;
  none.open("<agentshell>get_pid", 2, agent.dir.path().c_str());
  EXPECT_TRUE(none.outputPath().empty());
  // The agent of the ini file named after the program keeps the plain name.
  agent.context->iniPath =
      tstring(agent.dir.file(std::string(platform::programName()) + ".ini").c_str());
  rep::AgentShell plain;
  plain.open("<AGENTSHELL>get_pid", 27, agent.dir.path().c_str());
  EXPECT_EQ(std::string(plain.outputPath().c_str()), agent.dir.file("agentshell/A11.out"));
  plain.close(true);
}

TEST(AgentShellTest, StaleFileAndLinkAreReplacedNotFollowed) {
  jxtest::AgentContextFixture agent;
  ASSERT_EQ(::mkdir(agent.dir.file("agentshell").c_str(), 0755), 0);
  const std::string target = agent.dir.file("target.txt");
  jxtest::writeFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), agent.dir.file("agentshell/agent_A1.out").c_str()), 0);
  jxtest::writeFile(agent.dir.file("agentshell/agent_A2.out"), "stale");
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>GET_VERSION", 1), jx7::kVersion);
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>GET_VERSION", 2), jx7::kVersion);
  EXPECT_EQ(jxtest::readFile(target), "keep");
  struct stat st;
  ASSERT_EQ(::stat(agent.dir.file("agentshell").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing temporary directory is made.
  rep::AgentShell fresh;
  fresh.open("<AGENTSHELL>GET_PID", 3, agent.dir.file("new/temp/").c_str());
  EXPECT_EQ(std::string(fresh.outputPath().c_str()),
            agent.dir.file("new/temp/agentshell/agent_A3.out"));
  fresh.close(true);
  // A link in place of the directory is refused.
  jxtest::TempDir other;
  ASSERT_EQ(::symlink(agent.dir.path().c_str(), other.file("agentshell").c_str()), 0);
  rep::AgentShell shell;
  EXPECT_THROW(shell.open("<AGENTSHELL>GET_PID", 1, other.path().c_str()), sys::IOException);
  // So is another user's directory at its name, and nothing is made in it.
  if (::geteuid() == 0) {
    jxtest::TempDir theirs;
    ASSERT_EQ(::mkdir(theirs.file("agentshell").c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.file("agentshell").c_str(), 65534, 65534), 0);
    rep::AgentShell refused;
    EXPECT_THROW(refused.open("<AGENTSHELL>GET_PID", 1, theirs.path().c_str()), sys::IOException);
    EXPECT_NE(::access(theirs.file("agentshell/agent_A1.out").c_str(), F_OK), 0);
  }
}

TEST(AgentShellTest, SimpleCommands) {
  jxtest::AgentContextFixture agent;
  ::setenv("JXSHELL_TEST_PASSWORD", "pw1", 1);
  ::setenv("JXSHELL_TEST_TOKEN", "tk1", 1);
  ::setenv("JXSHELL_TEST_PLAIN", "visible", 1);
  struct Case {
    const char* request;
    std::string expected;
  };
  const Case cases[] = {
      {"<AGENTSHELL>get_version", jx7::kVersion},
      {"<AGENTSHELL>GET_BUILD_INFO",
       "date=" + jx7::buildDate() + "; time=" + jx7::buildTime() + ";"},
      {"<AGENTSHELL>GET_INI", "path=" + agent.iniPath},
      {"<AGENTSHELL>no_such_command", ""},
      {"<AGENTSHELL>SIMULATE", ""},
      {"<AGENTSHELL>SIMULATE LOGFILESIZE = 512", "log file size limit set to 512 kBytes\n"},
      {"<AGENTSHELL>SIMULATE logfilesize=\t99999999999",
       "log file size limit set to 4194304 kBytes\n"},
      {"<AGENTSHELL>SIMULATE LOGFILESIZE 5", "ERROR: cannot interpret simulate LOGFILESIZE 5\n"},
      {"<AGENTSHELL>GET_TRACE_OPTIONS", "0000000000000000,FILE,0,SIMPLE,\n"},
      {"<AGENTSHELL>TRACE_FLUSH", ""},  // tcp/ip level '0'
      {"<AGENTSHELL>GET_FTS", ""},      // no transfer sessions
      {"<AGENTSHELL>SET_FTX_PARAM subdirstruct=yes, suppress_report=no",
       "subdirstruct=1suppress_report=0"},
      {"<AGENTSHELL>SET_FTX_PARAM subdirstruct=no,bogus",
       "subdirstruct=0Unable to parse the parameter 'bogus'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(shellRun(agent, c.request), c.expected);
  }
  // SET_FTX_PARAM set the transfer engine's switches.
  ASSERT_NE(ft::TransferContext::existingInstance(), nullptr);
  EXPECT_FALSE(ft::TransferContext::existingInstance()->subdirStructures.load());
  EXPECT_FALSE(ft::TransferContext::existingInstance()->suppressReport.load());
  ft::TransferContext::releaseInstance();
  const std::string env = shellRun(agent, "<AGENTSHELL>GET_ENV XYZ");
  EXPECT_NE(env.find("\r\nJXSHELL_TEST_PASSWORD=********\r\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\r\nJXSHELL_TEST_TOKEN=********\r\n"), std::string::npos);
  EXPECT_NE(env.find("\r\nJXSHELL_TEST_PLAIN=visible\r\n"), std::string::npos);
  EXPECT_EQ(env.find("pw1"), std::string::npos);
  ::unsetenv("JXSHELL_TEST_PASSWORD");
  ::unsetenv("JXSHELL_TEST_TOKEN");
  ::unsetenv("JXSHELL_TEST_PLAIN");

  const std::string help = shellRun(agent, "<AGENTSHELL>GET_COMMANDS");
  EXPECT_EQ(help.rfind("GET_COMMANDS - Display all available commands.\n", 0), 0u);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 25);  // 23 rows, one of three lines
  EXPECT_EQ(shellLastLine(help.substr(0, help.size() - 1)), "SIMULATE");
}

TEST(AgentShellTest, TcpBlockIsClampedAndIgnoresNonNumbers) {
  jxtest::AgentContextFixture agent;
  for (const char* request : {"<AGENTSHELL>SET_TCP_BLOCK 0", "<AGENTSHELL>SET_TCP_BLOCK abc",
                              "<AGENTSHELL>SET_TCP_BLOCK"}) {
    EXPECT_EQ(shellRun(agent, request), "");
    EXPECT_EQ(agent.context->blockUntil.load(), 0) << request;
  }
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>SET_TCP_BLOCK 99999999999999"), "");
  const std::int64_t now = jx7::monotonicMillis();
  const std::uint32_t left = static_cast<std::uint32_t>(agent.context->blockUntil.load()) -
                             static_cast<std::uint32_t>(now);
  EXPECT_GT(left, 0u);
  EXPECT_LE(left, 600000u);
}

TEST(AgentShellTest, TraceFlushWritesOnlyIntoTheTraceDirectory) {
  jxtest::AgentContextFixture agent;
  agent.context->traceLevels.set(jx7::kTraceTcpIp, '1');
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>TRACE_FLUSH"),
            "Trace was not opened for memory trace. Trace will be flushed onto disk.\n");
  const std::string traces = agent.dir.file("traces");
  ASSERT_EQ(::mkdir(traces.c_str(), 0700), 0);
  ASSERT_TRUE(agent.context->trace.open((traces + "/trace##.log").c_str(),
                                        TraceLog::kNumberedSet | TraceLog::kMemoryTrace, 1 << 20, 1,
                                        true, tstring()));
  agent.context->trace.trace("a line in memory");
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>TRACE_FLUSH saved.log"), "saved.log");
  EXPECT_NE(jxtest::readFile(traces + "/saved.log").find("a line in memory"), std::string::npos);
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>TRACE_FLUSH ../escape.log"),
            "../escape.log"
            "Trace can't be saved into file '../escape.log'.\n");
  EXPECT_FALSE(sys::Path(agent.dir.file("escape.log").c_str()).exists());
  const std::string stamped = shellRun(agent, "<AGENTSHELL>TRACE_FLUSH");
  EXPECT_EQ(stamped.rfind(traces + "/T", 0), 0u) << stamped;
  EXPECT_NE(jxtest::readFile(stamped.substr(0, stamped.size() - 1)).find("a line in memory"),
            std::string::npos);
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>GET_TRACE_OPTIONS"),
            "1000000000000000,MEMORY,1,SIMPLE,\n");
  agent.context->trace.close();
}

// The trace's size in megabytes as the trace holds it: 64 bits wide.
TEST(AgentShellTest, TraceOptionsShowEverySizeInMegabytes) {
  jxtest::AgentContextFixture agent;
  const std::string traces = agent.dir.file("traces");
  ASSERT_EQ(::mkdir(traces.c_str(), 0700), 0);
  const struct {
    long long size;
    const char* megabytes;
  } cases[] = {
      {1LL << 20, "1"},
      {(1LL << 31) * 1048576 - 1, "2147483647"},
      {(1LL << 31) * 1048576, "2147483648"},
      {(1LL << 32) * 1048576, "4294967296"},
      {LLONG_MAX, "8796093022207"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(agent.context->trace.open((traces + "/trace##.log").c_str(), TraceLog::kNumberedSet,
                                          c.size, 1, true, tstring()));
    EXPECT_EQ(shellRun(agent, "<AGENTSHELL>GET_TRACE_OPTIONS"),
              std::string("0000000000000000,FILE,") + c.megabytes + ",SIMPLE,\n");
    agent.context->trace.close();
  }
}

const char kShellIni[] =
    "[GLOBAL]\n"
    "name=AGENT1\n"
    "logon=1\n"
    "port=\n"
    "[TCP/IP]\n"
    "port=2300\n"
    "[PASSWORD]\n"
    "secret1=topsecret\n"
    "[SAP]\n"
    "; the connection\n"
    "SAPCON_PASS=hidden\n"
    "Profile=(user,pass)\n";

TEST(AgentShellTest, PropertiesAreMaskedAndChangedInMemoryOnly) {
  jxtest::AgentContextFixture agent(kShellIni);
  const std::string onDisk = jxtest::readFile(agent.iniPath);
  struct Case {
    const char* request;
    const char* expected;
  };
  // In order: later rows see the changes of earlier ones.
  const Case cases[] = {
      {"<AGENTSHELL>GET_PROPERTY port, TCP/IP", "port=2300\n"},
      {"<AGENTSHELL>GET_PROPERTY port", "port=2300\n"},
      {"<AGENTSHELL>GET_PROPERTY port,", "port=\n"},
      {"<AGENTSHELL>GET_PROPERTY missing, NOSECTION", "missing=\n"},
      {"<AGENTSHELL>GET_PROPERTY secret1, PASSWORD", "secret1=********\n"},
      {"<AGENTSHELL>GET_PROPERTY sapcon_pass", "sapcon_pass=********\n"},
      {"<AGENTSHELL>GET_PROPERTY , sap", "SAPCON_PASS=********\nProfile=(user,****)\n"},
      {"<AGENTSHELL>SET_PROPERTY TRACE_TEST=1, TEST",
       "Section [TEST] appended.\nKey TRACE_TEST=1 added.\n"},
      {"<AGENTSHELL>GET_PROPERTY trace_test, test", "trace_test=1\n"},
      {"<AGENTSHELL>SET_PROPERTY port = 2400 , TCP/IP", "Key port=2400 updated.\n"},
      {"<AGENTSHELL>GET_PROPERTY port, TCP/IP", "port=2400\n"},
      {"<AGENTSHELL>SET_PROPERTY Path=/Mixed/Case", "Key Path=/Mixed/Case added.\n"},
      {"<AGENTSHELL>GET_PROPERTY path, GLOBAL", "path=/Mixed/Case\n"},
      {"<AGENTSHELL>SET_PROPERTY db_password=abc, TEST", "Key db_password=******** added.\n"},
      {"<AGENTSHELL>SET_PROPERTY logon=0, GLOBAL", "Key logon refused.\n"},
      {"<AGENTSHELL>SET_PROPERTY LOGON=0", "Key LOGON refused.\n"},
      {"<AGENTSHELL>SET_PROPERTY allow_agentshell=1", "Key allow_agentshell refused.\n"},
      {"<AGENTSHELL>SET_PROPERTY userid_type=x, global", "Key userid_type refused.\n"},
      {"<AGENTSHELL>SET_PROPERTY root=1, USERID", "Key root refused.\n"},
      {"<AGENTSHELL>SET_PROPERTY secret1=new", "Key secret1 refused.\n"},
      {"<AGENTSHELL>SET_PROPERTY KeyStore=/tmp/x, Authorization", "Key KeyStore refused.\n"},
      {"<AGENTSHELL>SET_PROPERTY , PASSWORD", "Section PASSWORD refused.\n"},
      {"<AGENTSHELL>SET_PROPERTY , GLOBAL", "Section GLOBAL refused.\n"},
      {"<AGENTSHELL>GET_PROPERTY logon", "logon=1\n"},
      {"<AGENTSHELL>GET_PROPERTY secret1, PASSWORD", "secret1=********\n"},
      {"<AGENTSHELL>SET_PROPERTY , TEST", "Section TEST cleared.\n"},
      {"<AGENTSHELL>GET_PROPERTY , TEST", ""},
      {"<AGENTSHELL>SET_PROPERTY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(shellRun(agent, c.request), c.expected);
  }
  const std::string all = shellRun(agent, "<AGENTSHELL>GET_PROPERTY");
  EXPECT_NE(all.find("[TCP/IP]\nport=2400\n\n[PASSWORD]\nsecret1=********\n\n[SAP]\n"
                     "; the connection\nSAPCON_PASS=********\nProfile=(user,****)\n\n[TEST]\n\n"),
            std::string::npos)
      << all;
  for (const char* secret : {"topsecret", "hidden", "pass)"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(jxtest::readFile(agent.iniPath), onDisk);
}

TEST(AgentShellTest, HandlesTcpAndMemory) {
  jxtest::AgentContextFixture agent;
  // A loopback connection of this process and an open file.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  length = sizeof local;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const int listenPort = ntohs(address.sin_port);
  const int clientPort = ntohs(local.sin_port);

  const std::string tcp = shellRun(agent, "<AGENTSHELL>GET_TCP_HANDLES");
  const std::string established =
      "State=TCP_STATE_ESTAB; Local=127.0.0.1:" + std::to_string(clientPort) +
      "; Remote=127.0.0.1:" + std::to_string(listenPort) + "; Created: 0/0/0:00:0.0\n";
  EXPECT_NE(tcp.find(established), std::string::npos) << tcp;
  EXPECT_NE(tcp.find("State=TCP_STATE_LISTEN; Local=127.0.0.1:" + std::to_string(listenPort)),
            std::string::npos);

  const std::string handles = shellRun(agent, "<AGENTSHELL>GET_HANDLES");
  EXPECT_NE(handles.find(" Socket: " + established), std::string::npos) << handles;
  EXPECT_NE(handles.find(" File: " + agent.dir.file("agentshell/agent_A1.out") + "\n"),
            std::string::npos);
  const std::regex counters(
      "File=[1-9][0-9]*; Socket=([0-9]+); Directory=[0-9]+; Symlink=0; Pipe=0; Block=0; Char=0; "
      "Unknown=[1-9][0-9]*; Job=0; Process=0; Thread=0; Event=[0-9]+; Section=0; Key=0; ALPC=0; "
      "Semaphore=0; Mutant=0; Timer=0; IOCompletion=0; TpWorkerFactory=0; WindowStation=0;");
  std::smatch m;
  const std::string last = shellLastLine(handles);
  ASSERT_TRUE(std::regex_match(last, m, counters)) << last;
  const std::size_t socketLines =
      static_cast<std::size_t>(std::count(tcp.begin(), tcp.end(), '\n'));
  EXPECT_EQ(m[1].str(), std::to_string(socketLines));

  EXPECT_TRUE(std::regex_match(shellRun(agent, "<AGENTSHELL>GET_HANDLE_COUNT all"),
                               std::regex("num=[1-9][0-9]*")));
  EXPECT_EQ(shellLastLine(shellRun(agent, "<AGENTSHELL>GET_HANDLE_COUNT")).substr(0, 5), "File=");
  EXPECT_TRUE(
      std::regex_match(shellRun(agent, "<AGENTSHELL>GET_MEMORY"), std::regex("size=[1-9][0-9]*")));
  EXPECT_TRUE(std::regex_match(
      shellRun(agent, "<AGENTSHELL>GET_MEMORY detail"),
      std::regex("size=[1-9][0-9]*; peaksize=[1-9][0-9]*; swapsize=[0-9]+; swappeaksize=[0-9]+; "
                 "pagefault=[1-9][0-9]*;")));
  const std::string clock = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+";
  const std::string time = "[0-9]{2}\\.[0-9]{2} " + clock;
  EXPECT_TRUE(std::regex_match(
      shellRun(agent, "<AGENTSHELL>GET_PERF_INFO"),
      std::regex("System Informations:\nHandleCount=[0-9]+; ProcessCount=[1-9][0-9]*; "
                 "ThreadCount=[1-9][0-9]*; PhysicalMem=[1-9][0-9]*KB; "
                 "PhysicalMemAvailable=[0-9]+KB; SystemCache=[0-9]+KB;\n"
                 "Process IO Informations:\nReadIO=[0-9]+; WriteIO=[0-9]+; OtherIO=0; "
                 "ReadTransfer=[0-9]+; WriteTransfer=[0-9]+; Othertransfer=0;\n"
                 "Process Time Informations:\nCreated=" +
                 time + "; User=01\\.01 " + clock + "; Kernel=01\\.01 " + clock + ";\n")));
  ::close(client);
  ::close(listener);
}

// A frame as the agent sends it, dumped by the trace's dump writer; the
// dump's rows (the lines after its header line).
std::string shellFrameDump(jxtest::AgentContextFixture& agent, std::size_t& frameLength) {
  msg::Builder get(msg::REP_GET::kRow);
  get.setInt(msg::REP_GET::ah_idnr, 4711);
  get.setText(msg::REP_GET::filename, "/var/report.txt");  // blank-padded: repeated rows
  const std::vector<std::uint8_t> message = get.take();
  jx7::LogicalPacket packet;
  packet.setByteContent(message.data(), message.size(), false);
  packet.setServerName("AGENT1");
  packet.setRoutineName("JXREPEX");
  std::vector<std::uint8_t> frame(packet.getLength());
  frameLength = packet.toBytes(frame.data(), frame.size(), &agent.context->conversion);
  TraceLog trace;
  const std::string path = agent.dir.file("dump.log");
  EXPECT_TRUE(trace.open(path.c_str(), TraceLog::kNumberedSet, 0, 1, true, tstring()));
  trace.dump("frame", frame.data(), static_cast<unsigned>(frameLength));
  trace.close();
  const std::string text = jxtest::readFile(path);
  const std::size_t header = text.find("DUMP: ");
  return text.substr(text.find('\n', header) + 1);
}

TEST(AgentShellTest, CheckMessageRebuildsATracedFrame) {
  jxtest::AgentContextFixture agent;
  std::size_t frameLength = 0;
  const std::string rows = shellFrameDump(agent, frameLength);
  ASSERT_NE(rows.find("0="), std::string::npos) << rows;  // a repeated row
  jxtest::writeFile(agent.dir.file("Frame.Dump"), rows);
  const std::string lines = std::to_string(std::count(rows.begin(), rows.end(), '\n'));
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>CHK_MSG " + agent.dir.file("Frame.Dump")),
            "Parsing new message.\nMessage length:\t" + std::to_string(frameLength) +
                ".\nParsing completed, lines readed " + lines +
                ".\nCheck message consistency.\nMessage check completed successfully.\n");

  // A frame built by the independent peer (tests/peers), dumped in the rows'
  // layout by a script: it rebuilds and passes the parser.
  const std::string peerDump =
      jxtest::sourceDir() + "/agent/reports/testdata/fuzz/shell_dump_fuzz/frame";
  const std::string peer = shellRun(agent, "<AGENTSHELL>CHK_MSG " + peerDump);
  EXPECT_NE(peer.find("Message length:\t669.\n"), std::string::npos) << peer;
  EXPECT_NE(peer.find("Message check completed successfully.\n"), std::string::npos) << peer;

  // Hand-made dumps that must fail with a line, not a crash.
  const std::string first =
      "   00000000   30303030 30313030 4A58373A 676C6F62  >00000100JX7:glob<\n";
  struct Case {
    std::string dump;
    std::string expected;  // a line of the output
  };
  const Case cases[] = {
      {first + "   00000010=  41414141 41414141 41414141 41414141  >AAAAAAAAAAAAAAAA<\n"
               "   00009000   41414141                             >AAAA<\n",
       "Unable to parse message, the message exceeds 32768 bytes.\n"},
      {first + "   00000020=  41414141 41414141 41414141 41414141  >AAAAAAAAAAAAAAAA<\n"
               "   00000010   41414141                             >AAAA<\n",
       "Unable to parse message, offset 00000010 on line 3 lies below the repeated offset "
       "00000020.\n"},
      {"no dump here\n", "Unable to parse message, begin of message is missing or invalid.\n"},
      {"   00000000   30303030  >0000<\n",
       "Unable to parse message, JX7 Eyecatcher was not found on first line.\n"},
      {first, "Message check completed with error: '1002203 - Length|'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    jxtest::writeFile(agent.dir.file("bad.txt"), c.dump);
    const std::string out = shellRun(agent, "<AGENTSHELL>CHK_MSG " + agent.dir.file("bad.txt"));
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_NE(out.find("Message check completed with error"), std::string::npos) << out;
  }

  rep::AgentShell shell;
  shell.open(("<AGENTSHELL>CHK_MSG " + agent.dir.file("missing")).c_str(), 1,
             agent.dir.path().c_str());
  try {
    shell.execute();
    ADD_FAILURE() << "no failure";
  } catch (jx7::JXException& e) {
    EXPECT_EQ(e.code(), 63071);
    EXPECT_EQ(std::string(e.what()).rfind("CHK_MSG|", 0), 0u) << e.what();
  }
  shell.close(true);
}

std::uint32_t shellLe32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

TEST(AgentShellTest, PutBinQueuesOneBinPut) {
  jxtest::AgentContextFixture agent;
  agent.context->agentName = "AGENT1";
  const std::string file = agent.dir.file("Ten.Bin");
  jxtest::writeFile(file, "0123456789");
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>PUT_BIN 100,STORE1,RES1,N," + file),
            "Client\t: 100\nStorage\t: STORE1\nRessource\t: RES1\nOverwrite\t: N\nFile\t: " + file +
                "\nFile '" + file + "', 10 bytes loaded into storage Object '100:STORE1/RES1'.\n");
  std::unique_ptr<jx7::LogicalPacket> packet(agent.context->sendQueue.take());
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(agent.context->sendQueue.take(), nullptr);
  const jx7::LogicalContent content = packet->getContent();
  const std::vector<std::uint8_t> b(content.data, content.data + content.length);
  ASSERT_EQ(b.size(), 1030u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 10), "BIN_PUT 01");
  EXPECT_EQ(b[10] | b[11] << 8, 100);
  EXPECT_EQ(shellLe32(b, 12), 0u);
  EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 216), "STORE1" + std::string(194, ' '));
  EXPECT_EQ(std::string(b.begin() + 216, b.begin() + 416), "RES1" + std::string(196, ' '));
  EXPECT_EQ(b[416], 'N');
  EXPECT_EQ(shellLe32(b, 420), 1020u);
  EXPECT_EQ(shellLe32(b, 424), 10u);
  EXPECT_EQ(std::string(b.begin() + 1020, b.end()), "0123456789");
  EXPECT_EQ(std::string(packet->serverName), "*SERVER");
  EXPECT_EQ(std::string(packet->routineName, 8), "JXVAREXR");
  EXPECT_EQ(std::string(packet->callBackRoutineName, 8), "JXEXVAR ");
  EXPECT_EQ(std::string(packet->callBackServerName), "AGENT1");
  EXPECT_TRUE(agent.logged(file + "', 10 bytes, into storage object '100:STORE1/RES1'"));

  // Over the size cap, a directory (the default path "."), a missing file:
  // nothing is queued.
  const std::string big = agent.dir.file("big.bin");
  jxtest::writeFile(big, std::string(500001, 'x'));
  EXPECT_NE(shellRun(agent, "<AGENTSHELL>PUT_BIN 1,S,R,Y," + big)
                .find("File '" + big + "' exceeds the size limit of 500000 bytes.\n"),
            std::string::npos);
  EXPECT_TRUE(agent.logged("PUT_BIN refused file '" + big + "' of 500001 bytes"));
  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>PUT_BIN 1,S,R"),
            "Client\t: 1\nStorage\t: S\nRessource\t: R\n");
  EXPECT_TRUE(agent.logged("Unable read binary file, reason: '"));
  EXPECT_NE(shellRun(agent, "<AGENTSHELL>PUT_BIN 1,S,R,Y," + agent.dir.file("none"))
                .find("File '" + agent.dir.file("none") + "' was not found.\n"),
            std::string::npos);
  EXPECT_EQ(agent.context->sendQueue.take(), nullptr);
}

TEST(AgentShellTest, ReportRequestsRunTheShell) {
  ModuleFixture f("[GLOBAL]\nallow_agentshell=1\n");
  f.agent.context->tempPath = (f.agent.dir.path() + "/").c_str();
  RepGet get;
  get.file = "<AGENTSHELL>  get_pid  ";
  get.id = 27;
  get.login = "someone";  // the shell runs as the agent, at once
  const Reply data = f.send(get.bytes());
  ASSERT_EQ(data.name(), "REP_DATA");
  EXPECT_EQ(data.data(), "PID=" + std::to_string(::getpid()) + "\r\n");  // a CR LF line
  const std::string output = f.agent.dir.file("agentshell/agent_A11.out");
  EXPECT_TRUE(sys::Path(output.c_str()).exists());
  const Reply end = f.send(reptest::repQuit(27, 2));
  ASSERT_EQ(end.name(), "REP_END ");
  EXPECT_EQ(end.endNumber(), 0);
  EXPECT_FALSE(sys::Path(output.c_str()).exists());

  // An unknown command: an empty output, REP_END 0; a failing one: 63071.
  get.file = "<AGENTSHELL>unknown";
  EXPECT_EQ(f.send(get.bytes()).endNumber(), 0);
  get.file = "<AGENTSHELL>CHK_MSG " + f.agent.dir.file("missing");
  const Reply failed = f.send(get.bytes());
  EXPECT_EQ(failed.endNumber(), 63071);
  EXPECT_EQ(failed.endInsert().rfind("CHK_MSG|", 0), 0u) << failed.endInsert();
  EXPECT_FALSE(sys::Path(output.c_str()).exists());
  EXPECT_FALSE(f.module.isBusy());

  // Where the start gave the agent a state directory of its own (others may
  // change its temporary directory), the output goes there.
  const std::string state = f.agent.dir.file("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  f.agent.context->statePath = state.c_str();
  get.file = "<AGENTSHELL>get_pid";
  ASSERT_EQ(f.send(get.bytes()).name(), "REP_DATA");
  EXPECT_TRUE(sys::Path((state + "/agentshell/agent_A11.out").c_str()).exists());
  EXPECT_FALSE(sys::Path(output.c_str()).exists());
  EXPECT_EQ(f.send(reptest::repQuit(27, 2)).endNumber(), 0);
  EXPECT_FALSE(sys::Path((state + "/agentshell/agent_A11.out").c_str()).exists());
}

TEST(AgentShellTest, ShellOffMeansAFileName) {
  ModuleFixture f;
  EXPECT_FALSE(f.module.allowAgentShell());
  RepGet get;
  get.file = "<AGENTSHELL>  get_pid  ";
  const Reply end = f.send(get.bytes());
  ASSERT_EQ(end.name(), "REP_END ");
  EXPECT_EQ(end.endNumber(), 29003);
}

}  // namespace

namespace shellftstest {

// A session body that only waits for its stop: its session keeps no state.
class Idle : public ft::SessionRunnable {
 public:
  using SessionRunnable::SessionRunnable;

 protected:
  unsigned int work() override {
    while (!waitStop(-1)) {
    }
    return 0;
  }
};

void dispatch(ft::TransferContext& engine, std::vector<std::uint8_t> request) {
  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "AGENT1", "JXFTXEX", 0);
  jx7::setMessageSender(context, "CP1", "JPEXEC_R", 1);
  std::vector<std::uint8_t> output(32768);
  engine.ftxExec(context, {static_cast<std::int32_t>(request.size()), request.data()},
                 {static_cast<std::int32_t>(output.size()), output.data()});
}

}  // namespace shellftstest

TEST(AgentShellTest, GetFtsShowsOneRecordPerSessionOnOneLine) {
  jxtest::AgentContextFixture agent;
  agent.context->agentName = "AGENT1";
  agent.context->logon = false;
  agent.context->tempPath = tstring(agent.dir.path().c_str());
  msg::Builder environment(msg::EXSTRTQ2::kRow);
  environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
  const auto bytes = environment.bytes();
  std::memcpy(agent.context->environment, bytes.data(),
              std::min(bytes.size(), sizeof agent.context->environment));
  ft::TransferContext& engine = ft::TransferContext::getInstance();
  engine.linkTrusted = [] { return true; };
  // Sending sessions start without a partner link.
  fttx::FakeLinks links;
  engine.links = &links;

  // 1: running; 2: cancelled, its connection gone; 3: no state yet.
  fttx::Gate gate;
  engine.newRunnable = [&gate](ft::TransferSession& s) { return new fttx::GateRunnable(s, gate); };
  fttx::Request running;
  running.id = 1;
  running.wildcard = 'Y';
  running.type = 'T';
  running.srcFile = "/data/*.txt";
  running.dstFile = "/t/";
  shellftstest::dispatch(engine, running.bytes());
  fttx::Request cancelled;
  cancelled.id = 2;
  shellftstest::dispatch(engine, cancelled.bytes());
  ASSERT_EQ(engine.sessions().size(), 2u);
  ASSERT_TRUE(gate.waitFor("running 1"));
  ASSERT_TRUE(gate.waitFor("running 2"));
  shellftstest::dispatch(engine, fttx::small("FTXCANC", 2));
  engine.sessions()[1]->thread().join(20000);
  engine.newRunnable = [](ft::TransferSession& s) { return new shellftstest::Idle(s); };
  fttx::Request idle;
  idle.id = 3;
  shellftstest::dispatch(engine, idle.bytes());

  EXPECT_EQ(shellRun(agent, "<AGENTSHELL>GET_FTS"),
            "ahidnr=00000001; vers=2; wild=Y; subdir=N; status=R; type=T; partner=PARTNER; "
            "src=/data/*.txt; dst=/t/;"
            "ahidnr=00000002; vers=2; wild=N; subdir=N; status=C; type=B; partner=*NONAME; "
            "src=/data/file.txt; dst=/target/file.txt;"
            "ahidnr=00000003; vers=2; wild=N; subdir=N; status=S; type=B; partner=PARTNER; "
            "src=/data/file.txt; dst=/target/file.txt;");
  engine.ftxClose();
  ft::TransferContext::releaseInstance();
}
