#include "agent/core/agent_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/ebcdic.h"
#include "agent/base/log_settings.h"
#include "agent/base/message_file.h"
#include "agent/core/context_test_util.h"
#include "agent/core/crs_frame.h"
#include "agent/core/secret_mask.h"
#include "agent/core/settings.h"
#include "tests/support/fixed_clock.h"

namespace {

using namespace jx7;
using jxtest::AgentContextFixture;

// The host name as the agent name takes it: up to the first '.', 32
// characters, upper case.
std::string expectedHostAgentName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name(host);
  name = name.substr(0, name.find('.'));
  name = name.substr(0, 32);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

TEST(AgentContextTest, NewInstanceInstallsLogTraceLevelsAndPlatformSettings) {
  AgentContextFixture agent(
      "[GLOBAL]\njob_root=@DIR@/jobs\ncgroup_root=\npam_service=jx7-test-service\n"
      "[AUTHORIZATION]\nCompanyKeyFile=@DIR@/company.key\n");
  AgentContext* context = agent.context;
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(AgentContext::instance(), context);
  EXPECT_EQ(&agentLog(), &context->log);
  EXPECT_EQ(&agentTrace(), &context->trace);
  EXPECT_EQ(&agentTraceLevels(), &context->traceLevels);
  EXPECT_TRUE(context->log.isOpen());
  EXPECT_EQ(platform::jobRoot(), agent.dir.file("jobs"));
  EXPECT_EQ(platform::cgroupRoot(), "");
  EXPECT_EQ(platform::pamService(), "jx7-test-service");
  EXPECT_STREQ(context->keyStoreSettings.companyKeyFile.c_str(),
               agent.dir.file("company.key").c_str());
  // A null path gives the existing context.
  EXPECT_EQ(AgentContext::newInstance(nullptr), context);
}

TEST(AgentContextTest, FailuresGiveNoContext) {
  {
    AgentContextFixture agent("[GLOBAL]\n");
    // The log is a directory: it cannot be opened (exit code 66); the context stays.
    jxtest::writeFile(agent.iniPath, "[GLOBAL]\nlogging=" + agent.dir.path() + "\n");
    EXPECT_EQ(AgentContext::newInstance(agent.iniPath.c_str()), nullptr);
    EXPECT_NE(AgentContext::instance(), nullptr);
    // An ini file that cannot be read: no context.
    EXPECT_EQ(AgentContext::newInstance(agent.dir.file("missing.ini").c_str()), nullptr);
    EXPECT_EQ(AgentContext::instance(), nullptr);
    EXPECT_EQ(AgentContext::newInstance(nullptr), nullptr);
  }
  EXPECT_FALSE(agentLog().isOpen());
}

TEST(AgentContextTest, TraceLevels) {
  const struct {
    const char* trace;  // the [TRACE] section's entries, or null for none
    const char* levels;
    bool opened;
  } cases[] = {
      {nullptr, "0000000000000000", false},
      {"tcp/ip=3\n", "3000000000000000", true},
      {"tcp/ip=0\n", "0000000000000000", false},
      {"tcp/ip=9\njcl=\nagent=4\nfiletransfer=2\n", "9200000000400000", true},
  };
  for (const auto& c : cases) {
    std::string ini = "[GLOBAL]\nname=A1\n";
    if (c.trace != nullptr) ini += std::string("[TRACE]\nfile=@DIR@/trace.txt\n") + c.trace;
    AgentContextFixture agent(ini);
    ASSERT_NE(agent.context, nullptr);
    agent.context->start();
    EXPECT_EQ(std::string(agent.context->traceLevels.text(), 16), c.levels) << c.levels;
    EXPECT_EQ(agent.context->trace.isOpen(), c.opened) << c.levels;
  }
}

TEST(AgentContextTest, Settings) {
  AgentContextFixture agent(
      "[GLOBAL]\nname=a.b.c\nsystem=prod1\nlogon=0\n"
      "[TCP/IP]\nsetPreferredIPvStack=6\nRecvBufferSize=0\nSendBufferSize=4096\nIPv6Only=on\n"
      "[X]\nTcpKeepAliveTime=yes\ntcp_nodelay=NO\nft_check_free_disk_space=no\n"
      "[VARIABLES]\nJX_EX_PATH_TEMP=@DIR@\\tmp\\\nJX_EX_PATH_BIN=\n");
  AgentContext& c = *agent.context;
  // The build puts the plug-in beside jxagent, in this program's directory:
  // the agent directory here is one without it.
  c.keyStoreSettings.agentDirectory = agent.dir.path().c_str();
  c.start();
  EXPECT_STREQ(c.agentName.c_str(), "A.B.C");
  EXPECT_STREQ(c.systemName.c_str(), "PROD1");
  EXPECT_FALSE(c.logon);
  EXPECT_EQ(net::stackState().addressFamily == AF_INET6, net::stackState().ipv6Available);
  EXPECT_TRUE(net::stackState().ipv6Only);  // [TCP/IP] IPv6Only=on
  EXPECT_EQ(c.recvBufferSize, 32768);
  EXPECT_EQ(c.sendBufferSize, 4096);
  EXPECT_EQ(c.tcpKeepAlive, 1);
  EXPECT_FALSE(c.tcpNoDelay);
  EXPECT_FALSE(c.ftTcpNoDelay);
  EXPECT_FALSE(c.checkFreeDiskSpace);
  EXPECT_STREQ(c.tempPath.c_str(), (agent.dir.path() + "/tmp/").c_str());
  EXPECT_EQ(::access(agent.dir.file("tmp").c_str(), F_OK), 0);
  EXPECT_STREQ(c.binPath.c_str(), "");
  EXPECT_NE(c.startTime, 0);
  EXPECT_EQ(std::memcmp(c.jobCodeTable, os400::ebcdicToAsciiTable(), 256), 0);
  // Without a key store plug-in the key store stays unloaded; the start goes on.
  EXPECT_EQ(c.keyStore, nullptr);

  const struct {
    const char* section;
    bool keepAlive;
    bool diskSpace;
  } cases[] = {
      {"[A]\nTcpKeepAlive=no\nTcpKeepAliveTime=yes\n", false, true},
      {"[A]\nTcpKeepAlive=\nTcpKeepAliveTime=Y\nft_check_disk_space=No\n", true, false},
      {"[A]\n", false, true},
  };
  for (const auto& k : cases) {
    AgentContextFixture other(std::string("[GLOBAL]\nname=x\n") + k.section);
    other.context->start();
    EXPECT_EQ(other.context->tcpKeepAlive, k.keepAlive ? 1 : 0) << k.section;
    EXPECT_EQ(other.context->checkFreeDiskSpace, k.diskSpace) << k.section;
    EXPECT_TRUE(other.context->tcpNoDelay);
  }
}

// Values of the typed keys are refused at the context's creation, before any
// module reads them, naming section, key and value; the readers take the
// same words and numbers.
TEST(AgentContextTest, ValuesThatDoNotReadAreRefusedAtStart) {
  const struct {
    const char* ini;
    const char* line;  // null: accepted
  } cases[] = {
      {"[TCP/IP]\nconnect=12x\n",
       "[TCP/IP] connect='12x' is not a whole number from 0 to 2147483647."},
      {"[GLOBAL]\nlogon=maybe\n",
       "[GLOBAL] logon='maybe' is not a yes/no value (1/0, y/n, yes/no, on/off, true/false)."},
      {"[GLOBAL]\nLogMaxSize=10X\n",
       "[GLOBAL] LogMaxSize='10X' is not a size (a whole number of bytes with an optional K, M "
       "or G)."},
      {"[TCP/IP]\nsetPreferredIPvStack=5\n", "[TCP/IP] setPreferredIPvStack='5' is not 4 or 6."},
      {"[trace]\nTCP/IP=12\n", "[trace] TCP/IP='12' is not a whole number from 0 to 9."},
      {"[EVENTLOG]\nMaxPending=0\n",
       "[EVENTLOG] MaxPending='0' is not a whole number from 1 to 2147483647."},
      {"[GLOBAL]\njob_keep_days=0x7\n",
       "[GLOBAL] job_keep_days='0x7' is not a whole number from 0 to 2147483647."},
      {"[GLOBAL]\nFileProcessingMaxDepth=-2x\n",
       "[GLOBAL] FileProcessingMaxDepth='-2x' is not a whole number from -2147483648 to "
       "2147483647."},
      {"[GLOBAL]\nlogcount=five\n",
       "[GLOBAL] logcount='five' is not a whole number from -2147483648 to 2147483647."},
      {"[TRACE]\nTraceMaxSize=10MB ; ten megabytes\n",
       "[TRACE] TraceMaxSize='10MB ; ten megabytes' is not a size (a whole number of bytes with "
       "an optional K, M or G)."},
      {"[GLOBAL]\nfile_event_version=\"2\" two\n",
       "[GLOBAL] file_event_version='\"2\" two' is not a whole number from -2147483648 to "
       "2147483647."},
      // Read from any section that holds it: checked in every fixed one.
      {"[MAIL]\ntcp_nodelay=sometimes\n",
       "[MAIL] tcp_nodelay='sometimes' is not a yes/no value (1/0, y/n, yes/no, on/off, "
       "true/false)."},
      {"[VARIABLES]\nlogon=anything\n", nullptr},
      {"[GLOBAL]\nlogon=\njob_keep_days=\nLogMaxSize=10m\nFileProcessingMaxDepth=-1\n"
       "[TCP/IP]\nsetPreferredIPvStack=4\nmaxMsgSize=99999999\n[TRACE]\nTraceMaxSize=2 G\n",
       nullptr},
  };
  for (const auto& c : cases) {
    AgentContextFixture agent(std::string("[GLOBAL]\nname=A1\n") + c.ini);
    StartFailure failure;
    AgentContext* context = AgentContext::newInstance(agent.iniPath.c_str(), &failure);
    if (c.line == nullptr) {
      EXPECT_NE(context, nullptr) << c.ini << failure.text.c_str();
      continue;
    }
    EXPECT_EQ(context, nullptr) << c.ini;
    EXPECT_EQ(failure.exitCode, kExitConfiguration) << c.ini;
    EXPECT_EQ(std::string(failure.text.c_str()), std::string("Wrong configuration, ") + c.line);
  }

  const struct {
    const char* value;
    bool logon;
  } switches[] = {{"no", false}, {"off", false}, {"false", false}, {"0", false}, {"N", false},
                  {"yes", true}, {"on", true},   {"TRUE", true},   {"1", true},  {"", true}};
  for (const auto& s : switches) {
    AgentContextFixture agent(std::string("[GLOBAL]\nname=A1\nlogon=") + s.value +
                              "\n[TCP/IP]\nbindaddr=127.0.0.2\nport=1\nbindlocal=" + s.value +
                              "\n");
    ASSERT_NE(agent.context, nullptr) << s.value;
    agent.context->start();
    EXPECT_EQ(agent.context->logon, s.logon) << s.value;
    agent.context->determineBindAddress();
    EXPECT_EQ(agent.context->bindLocal, s.logon && *s.value != '\0') << s.value;
  }
}

// Every value the readers give a meaning passes the check at the context's
// creation, and reads as that meaning: in quotes, with a "; comment" behind
// it, counts of 0 or below (their default), a negative size (no limit), any
// file_event_version (0 keeps the server's).
TEST(AgentContextTest, ValuesTheReadersTakePassTheStartupCheck) {
  const struct {
    const char* section;
    const char* key;
    const char* value;
    long long read;  // the reader's value
  } cases[] = {
      {"GLOBAL", "logcount", "\"5\"", 5},
      {"GLOBAL", "logcount", "0", 0},
      {"GLOBAL", "logcount", "-1", -1},
      {"GLOBAL", "logcount", "3 ; three files", 3},
      {"GLOBAL", "LogMaxSize", "\"10k\"", 10240},
      {"GLOBAL", "LogMaxSize", "-1", 0},
      {"GLOBAL", "LogMaxSize", "2M ; two megabytes", 2097152},
      {"TRACE", "trccount", "0", 0},
      {"TRACE", "trccount", "\"4\" ; four", 4},
      {"TRACE", "TraceMaxSize", "-5K", 0},
      {"TRACE", "TraceMaxSize", "\"1M\"", 1048576},
      {"GLOBAL", "file_event_version", "0", 0},
      {"GLOBAL", "file_event_version", "7", 7},
      {"GLOBAL", "file_event_version", "1 ; the immediate answer", 1},
      {"GLOBAL", "FileProcessingMaxDepth", "-5", -5},
      {"TCP/IP", "RecvBufferSize", "-1", -1},
      {"TCP/IP", "connect", "\"30\"", 30},
      {"GLOBAL", "logon", "\"no\" ; not root", 0},
      {"GLOBAL", "job_keep_days", "; the default", 7},
      {"GLOBAL", "job_keep_days", "\"\"", 7},
  };
  for (const auto& c : cases) {
    const std::string entry = std::string(c.key) + "=" + c.value;
    const bool global = std::strcmp(c.section, "GLOBAL") == 0;
    AgentContextFixture agent("[GLOBAL]\nname=A1\n" +
                              (global ? entry : "[" + std::string(c.section) + "]\n" + entry) +
                              "\n");
    StartFailure failure;
    AgentContext* context = AgentContext::newInstance(agent.iniPath.c_str(), &failure);
    ASSERT_NE(context, nullptr) << entry << ": " << failure.text.c_str();
    const IniSection& section = context->ini.getSection(c.section);
    const tstring& value = section.getEntry(c.key).getValue();
    long long read = 0;
    if (std::strstr(c.key, "MaxSize") != nullptr) {
      read = parseByteSize(value);
    } else if (std::strcmp(c.key, "logon") == 0) {
      read = switchSetting(section, c.key, true) ? 1 : 0;
    } else {
      read = intSetting(section, c.key, 7);
    }
    EXPECT_EQ(read, c.read) << entry;
  }
  // The log's own size limit is the one read.
  AgentContextFixture limited("[GLOBAL]\nname=A1\nLogMaxSize=\"64k\" ; small\n");
  ASSERT_NE(limited.context, nullptr);
  EXPECT_EQ(limited.context->log.getSize(), 65536);
}

// No CP of any system is taken without [GLOBAL] system: the start refuses it.
TEST(AgentContextTest, AMissingSystemNameEndsTheStart) {
  for (const char* system : {"system=\n", "system=   \n"}) {
    AgentContextFixture agent(std::string("[GLOBAL]\nname=A1\n") + system);
    ASSERT_NE(agent.context, nullptr);
    StartFailure failure;
    EXPECT_FALSE(agent.context->configure(&failure)) << system;
    EXPECT_EQ(failure.exitCode, kExitConfiguration);
    EXPECT_EQ(std::string(failure.text.c_str()),
              "Wrong configuration, [GLOBAL] system is not set: the name of the scheduling system "
              "this agent belongs to is needed.");
  }
}

// Without [GLOBAL] job_root the agent's jobs lie in a root named after it.
TEST(AgentContextTest, TheDefaultJobRootIsTheAgentsOwn) {
  for (const char* name : {"agent7", ""}) {
    AgentContextFixture agent(std::string("[GLOBAL]\nname=") + name + "\n");
    ASSERT_NE(agent.context, nullptr);
    const std::string owner = *name != '\0' ? "AGENT7" : expectedHostAgentName();
    EXPECT_EQ(platform::jobRoot(), platform::defaultJobRoot(owner)) << name;
    EXPECT_NE(platform::jobRoot(), platform::defaultJobRoot(""));
  }
}

TEST(AgentContextTest, AgentName) {
  AgentContextFixture agent("[GLOBAL]\n");
  AgentContext& c = *agent.context;
  c.setAgentName("");
  EXPECT_EQ(std::string(c.agentName.c_str()), expectedHostAgentName());
  c.setAgentName("agent.with.dots");
  EXPECT_STREQ(c.agentName.c_str(), "AGENT.WITH.DOTS");
  c.setAgentName("abcdefghijklmnopqrstuvwxyz0123456789abcd");
  EXPECT_STREQ(c.agentName.c_str(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  EXPECT_NE(c.gssName, nullptr);
}

TEST(AgentContextTest, BindAddress) {
  const struct {
    const char* tcp;
    const char* host;
    int port;
    bool bindLocal;
  } cases[] = {
      {"port=2300\n", "", 2300, false},
      {"port=65535\n", "", 65535, false},
      {"port=myhost:2300\nbindaddr=127.0.0.2\nbindlocal=1\n", "myhost", 2300, false},
      {"port=[::1]:2300\n", "::1", 2300, false},
      {"port=2300\nbindaddr=127.0.0.1\nbindlocal=1\n", "127.0.0.1", 2300, false},
      {"port=2300\nbindaddr=127.0.0.2:99\nbindlocal=1\n", "127.0.0.2", 2300, true},
      {"port=2300\nbindaddr=127.0.0.2\n", "127.0.0.2", 2300, false},
  };
  for (const auto& c : cases) {
    AgentContextFixture agent(std::string("[TCP/IP]\n") + c.tcp);
    agent.context->determineBindAddress();
    EXPECT_STREQ(agent.context->getBindAddress().c_str(), c.host) << c.tcp;
    EXPECT_EQ(agent.context->port, c.port) << c.tcp;
    EXPECT_EQ(agent.context->bindLocal, c.bindLocal) << c.tcp;
  }
  // A missing port and one that is none say so apart, naming the value.
  const struct {
    const char* tcp;
    const char* text;
  } refused[] = {
      {"port=\n", "Wrong configuration, TCP/IP port cannot be found in INI file."},
      {"port=70000\n",
       "Wrong configuration, bad definition of parameter 'port' in section [TCP/IP] of the "
       "configuration file: port='70000' is not a port from 1 to 65535."},
      {"port=2300x\n",
       "Wrong configuration, bad definition of parameter 'port' in section [TCP/IP] of the "
       "configuration file: port='2300x' is not a port from 1 to 65535."},
      {"port=abc\n",
       "Wrong configuration, bad definition of parameter 'port' in section [TCP/IP] of the "
       "configuration file: port='abc' is not a port from 1 to 65535."},
      {"port=myhost:0\n",
       "Wrong configuration, bad definition of parameter 'port' in section [TCP/IP] of the "
       "configuration file: port='myhost:0' is not a port from 1 to 65535."},
  };
  for (const auto& c : refused) {
    AgentContextFixture agent(std::string("[TCP/IP]\n") + c.tcp);
    try {
      agent.context->determineBindAddress();
      ADD_FAILURE() << "no exception: " << c.tcp;
    } catch (RuntimeException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  AgentContextFixture bad("[TCP/IP]\nport=2300\nbindaddr=no.such.host.invalid\n");
  try {
    bad.context->determineBindAddress();
    ADD_FAILURE() << "no exception";
  } catch (RuntimeException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Wrong configuration, bad definition of parameter "
                                          "'bindaddr' in section [TCP/IP] of the configuration "
                                          "file. ",
                                          0),
              0u)
        << e.what();
  }
}

TEST(AgentContextTest, IniCopiesMaskSecrets) {
  const std::string ini =
      "[GLOBAL]\nname=A1\nPASSWORD = hunter2\nsapcon_pass=s3cret\napi_token=tok123\n"
      "db=PROFILE = (scott, tiger) rest\n; a comment\nNAME=A2\n"
      "[PASSWORD]\nuser1=pw1\nuser2=pw2\n"
      "[TCP/IP]\nport=2300\n[EMPTY]\n[global]\nsystem=S2\n";
  AgentContextFixture agent(ini);
  agent.context->logFileContent(agent.context->log, agent.iniPath.c_str());
  const std::string log = agent.logText();
  // Only what the agent reads: no comment, no second entry of a key or
  // second section of a name, no section without entries.
  for (const char* secret : {"hunter2", "s3cret", "tok123", "tiger", "pw1", "pw2", "[PASSWORD]",
                             "comment", "A2", "S2", "[EMPTY]", "[global]"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // The settings in force, each as key=value.
  for (const char* kept : {"PASSWORD=********", "sapcon_pass=********", "api_token=********",
                           "db=PROFILE = (scott,******) rest", "[TCP/IP]", "port=2300"}) {
    EXPECT_NE(log.find(kept), std::string::npos) << kept;
  }
  EXPECT_NE(log.find(std::string(128, '-')), std::string::npos);

  const struct {
    const char* entry;
    const char* masked;
  } entries[] = {
      {"DB_PASSWORD=abc", "DB_PASSWORD=********"},
      {"client_secret=abc", "client_secret=********"},
      {"GITHUB_TOKEN=", "GITHUB_TOKEN=********"},
      {"PATH=/usr/bin", "PATH=/usr/bin"},
      {"PASSAGE", "PASSAGE"},
      {"X=a=PASSWORD", "X=a=PASSWORD"},
  };
  for (const auto& e : entries) EXPECT_EQ(maskEnvironmentEntry(e.entry), e.masked) << e.entry;
}

TEST(AgentContextTest, LogAgentStart) {
  AgentContextFixture agent("[GLOBAL]\nname=a1\npassword=hidden\n");
  agent.context->start();
  agent.context->logAgentStart();
  const std::string log = agent.logText();
  EXPECT_NE(log.find("U02000000 A1|12.2.0+build.1034|1528885494|"), std::string::npos);
  EXPECT_NE(log.find("U02000232 2018-06-13|20:56:23|"), std::string::npos);
  EXPECT_NE(log.find("U02000037 " + agent.iniPath), std::string::npos);
  EXPECT_NE(log.find("U02000360 A1|" + std::to_string(::getpid()) + "|"), std::string::npos);
  EXPECT_NE(log.find("U02000066 "), std::string::npos);
  EXPECT_NE(log.find("U02000350 IPv"), std::string::npos);
  EXPECT_EQ(log.find("hidden"), std::string::npos);
}

TEST(AgentContextTest, TraceOptions) {
  AgentContextFixture agent("[GLOBAL]\nname=A1\n[TRACE]\nfile=@DIR@/trace.txt\nTraceMaxSize=5m\n");
  AgentContext& c = *agent.context;
  c.start();
  // All '0' while the trace is closed: nothing opened, nothing logged.
  c.setTraceOptions("0000000000000000", 0, false, false, tstring());
  EXPECT_FALSE(c.trace.isOpen());
  EXPECT_FALSE(agent.logged("U02000048"));

  c.setTraceOptions("4000050000000000", 0, true, true, tstring("AB"));
  EXPECT_TRUE(c.trace.isOpen());
  EXPECT_EQ(std::string(c.traceLevels.text(), 16), "4000050000000000");
  EXPECT_TRUE(agent.logged("U02000048 4000050000000000|0|1|R|0x4142|"));
  EXPECT_EQ(c.trace.getSize(), 5242880);

  // Levels that are no digits count as '0'.
  const char odd[16] = {'1', ' ', '\0', 'x', '0', '0', '0', '0',
                        '0', '0', '0',  '0', '0', '0', '0', '0'};
  c.setTraceOptions(odd, 100, false, false, tstring());
  EXPECT_EQ(std::string(c.traceLevels.text(), 16), "1000000000000000");
  EXPECT_TRUE(agent.logged("U02000048 1000000000000000|100|0|S||"));

  // The trace closes itself on its trigger: every level becomes '0'.
  c.traceFinalizer.onTraceClosed();
  EXPECT_EQ(std::string(c.traceLevels.text(), 16), "0000000000000000");

  c.setTraceOptions("0000000000000000", 0, false, false, tstring());
  EXPECT_FALSE(c.trace.isOpen());
  EXPECT_TRUE(agent.logged("U02000047"));

  AgentContextFixture noFile("[GLOBAL]\nname=A1\n");
  noFile.context->setTraceOptions("1000000000000000", 0, false, false, tstring());
  EXPECT_FALSE(noFile.context->trace.isOpen());
  EXPECT_EQ(noFile.context->traceLevels.get(0), '1');
  EXPECT_TRUE(noFile.logged("U00042214 Key 'file' in Section 'TRACE' was not found."));
}

TEST(AgentContextTest, ForcedTraceWritesItsDump) {
  initCrashHandler(nullptr, true);
  AgentContextFixture agent("[GLOBAL]\nname=A1\n[VARIABLES]\nJX_EX_PATH_TEMP=@DIR@/temp\n");
  agent.context->start();
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  agent.context->dumpMessageAreas = [](TraceLog& target) {
    target.dump("Input Area", "EXAKTJ  ", 8);
  };
  char name[300];
  const int n = AgentContext::msgconvErrorAction(agent.context, name, sizeof name);
  const std::string expected =
      agent.dir.file("temp/agent_trc_") + std::to_string(clock.millisSince1601()) + ".txt";
  EXPECT_EQ(std::string(name, static_cast<std::size_t>(n)), expected);
  const std::string dump = jxtest::readFile(expected);
  EXPECT_NE(dump.find("Thread-ID"), std::string::npos);
  EXPECT_NE(dump.find("jx7::AgentContext::msgconvErrorAction"), std::string::npos);
  EXPECT_NE(dump.find("Input Area"), std::string::npos);
  EXPECT_NE(dump.find("No trace data available."), std::string::npos);
  shutdownCrashHandler();
}

TEST(AgentContextTest, ConversionCallbacks) {
  AgentContextFixture agent("[GLOBAL]\nname=A1\n");
  AgentContext::logCallback(agent.context, -1, "a plain line");
  AgentContext::logCallback(agent.context, 0, "nothing");
  AgentContext::logCallback(agent.context, 1002413, "NOSUCH|");
  const std::string log = agent.logText();
  EXPECT_NE(log.find("-           a plain line"), std::string::npos);
  EXPECT_EQ(log.find("nothing"), std::string::npos);
  EXPECT_NE(log.find("U01002413 NOSUCH|"), std::string::npos);
}

// The message library beside jxagent: every line in the file's format, the
// numbers ascending, and a text for every number this directory logs.
TEST(MessageLibraryTest, JxMslHasTheCoresTexts) {
  const std::string path = jxtest::sourceDir() + "/agent/core/JX.msl";
  const std::string text = jxtest::readFile(path);
  unsigned long previous = 0;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    ASSERT_GE(line.size(), 11u) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789"), 8u) << line;
    // English; type I (information), W (a warning) or E (an error): the
    // journal's priority of the line.
    EXPECT_EQ(line[8], 'E') << line;
    EXPECT_NE(std::string("IWE").find(line[9]), std::string::npos) << line;
    const unsigned long number = std::stoul(line.substr(0, 8));
    EXPECT_GT(number, previous) << line;
    previous = number;
    ++lines;
  }
  EXPECT_GT(lines, 20u);
  MessageFile messages;
  messages.load(path.c_str(), "E", MessageFile::kFull);
  for (std::uint32_t number :
       {7u,       65u,      11407u,   42214u,   2000000u, 2000017u, 2000033u, 2000037u, 2000047u,
        2000048u, 2000049u, 2000066u, 2000071u, 2000082u, 2000096u, 2000102u, 2000146u, 2000147u,
        2000231u, 2000232u, 2000350u, 2000360u, 2000367u, 2001042u, 2001093u}) {
    EXPECT_NE(messages.find(number).text, nullptr) << number;
  }
  char line[300];
  const long long n =
      messages.find(2000082).format({sizeof line, line}, "JPAKTJ_R|EXAKTJ  |12.345|4711|", -1);
  EXPECT_EQ(std::string(line, static_cast<std::size_t>(n)),
            "U02000082 Module JPAKTJ_R took 12.345 seconds for the message EXAKTJ   (request "
            "4711).");
}

}  // namespace
