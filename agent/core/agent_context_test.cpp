#include "agent/core/agent_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/base/agent_settings.h"
#include "agent/base/crash_log.h"
#include "agent/base/ebcdic.h"
#include "agent/base/input_stream.h"
#include "agent/base/log_settings.h"
#include "agent/base/message_file.h"
#include "agent/base/version.h"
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
  EXPECT_EQ(c.sendBufferSize, 32768);  // at least 32768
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

// Only a name or system no server takes ends the start (65), before the job
// root is named after it; every value a reader gives a meaning starts it,
// and what a reading leaves out is named with the value used.
TEST(AgentContextTest, OnlyNamesNoServerTakesAreRefusedAtStart) {
  const struct {
    const char* ini;
    const char* line;  // null: accepted
  } cases[] = {
      {"name=H8 CASE\n", "[GLOBAL] name='H8 CASE'"},
      {"name=\"H8 ; CASE\"\n", "[GLOBAL] name='H8 ; CASE'"},
      {"name=\"H8CASE\n", "[GLOBAL] name='\"H8CASE'"},
      {"name=H8\tCASE\n", "[GLOBAL] name='H8\tCASE'"},
      {"name=A1\nsystem=SYS 1\n", "[GLOBAL] system='SYS 1'"},
      {"name=\"H8CASE\"\n", nullptr},
      {"name=H8CASE ; me\n", nullptr},
      {"name=A1\nsystem=\"sys1\" ; production\n", nullptr},
      // Values the last round refused: their readers give them a meaning.
      {"name=A1\nlogon=maybe\nLogMaxSize=10X\njob_keep_days=0x7\nFileProcessingMaxDepth=-2x\n"
       "logcount=five\nfile_event_version=\"2\" two\nCheckTimer=0\nuseJobObject=2\n"
       "[TCP/IP]\nconnect=12x\nsetPreferredIPvStack=5\nSendBufferSize=64K\n"
       "[trace]\nTCP/IP=12\nTraceMaxSize=10MB ; ten megabytes\nmemory=abc\n"
       "[EVENTLOG]\nMaxPending=0\n[MAIL]\ntcp_nodelay=sometimes\n",
       nullptr},
  };
  for (const auto& c : cases) {
    AgentContextFixture agent(std::string("[GLOBAL]\n") + c.ini);
    StartFailure failure;
    const std::string root = platform::jobRoot();
    AgentContext* context = AgentContext::newInstance(agent.iniPath.c_str(), &failure);
    if (c.line == nullptr) {
      EXPECT_NE(context, nullptr) << c.ini << failure.text.c_str();
      if (context != nullptr) {
        EXPECT_EQ(platform::jobRoot().find("%22"), std::string::npos);
      }
      continue;
    }
    EXPECT_EQ(context, nullptr) << c.ini;
    EXPECT_EQ(failure.exitCode, kExitConfiguration) << c.ini;
    EXPECT_EQ(std::string(failure.text.c_str()),
              std::string("Wrong configuration, ") + c.line +
                  " holds a double quote, ';' or a blank, which no server takes in a name.");
    EXPECT_EQ(platform::jobRoot(), root) << c.ini;  // not named after it
  }
  AgentContextFixture quoted("[GLOBAL]\nname=\"h8case\"\nsystem=sys1 ; prod\n");
  ASSERT_NE(quoted.context, nullptr);
  quoted.context->start();
  EXPECT_STREQ(quoted.context->agentName.c_str(), "H8CASE");
  EXPECT_STREQ(quoted.context->systemName.c_str(), "SYS1");
  EXPECT_EQ(platform::jobRoot(), platform::defaultJobRoot("H8CASE"));
}

// The start's warnings: every value used other than as written (its reading
// leaves text out, its number lies outside the key's range, a name is cut),
// where the agent reads it, with the value used; none for a value used as
// written.
TEST(AgentContextTest, ValuesUsedOtherThanWrittenAreNamedWithTheValueUsed) {
  AgentContextFixture agent(
      "[GLOBAL]\nname=A1\nlogcount=\"5\" ; five files\nLogMaxSize=10MC\njobdelete=2\n"
      "CaptureDump=on\nFileProcessingTimeout=5 # c\nlogon=no ; not root\n"
      "[TCP/IP]\nport=2300x\ncp=host:22x!\nSendBufferSize=64K\nRecvBufferSize=\"5\" ; c\n"
      "setPreferredIPvStack=5\n[TRACE]\nCaptureDump=Yes please\nmemory=abc\ntcp/ip=3\n"
      "[X]\ntcp_nodelay=sometimes\n");
  ASSERT_NE(agent.context, nullptr);
  std::vector<std::string> got;
  for (const SettingWarning& w : settingWarnings(agent.context->ini)) {
    got.push_back("[" + w.section + "] " + w.key + "='" + w.text + "' " + w.value);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[GLOBAL] LogMaxSize='10MC' 0",
                     "[GLOBAL] jobdelete='2' no",
                     "[GLOBAL] FileProcessingTimeout='5 # c' 5",
                     "[X] tcp_nodelay='sometimes' yes",
                     "[TCP/IP] RecvBufferSize='5' 32768",
                     "[TCP/IP] setPreferredIPvStack='5' 6",
                     "[TRACE] memory='abc' 0",
                     "[TRACE] CaptureDump='Yes please' yes",
                     "[TCP/IP] port='2300x' 2300",
                     "[TCP/IP] cp='host:22x!' 22",
                 }));
  // Numbers beyond their key's range, one bounded by another key, a name
  // beyond its length and languages the library has not.
  AgentContextFixture other(
      "[GLOBAL]\nname=abcdefghijklmnopqrstuvwxyz0123456789\nlogcount=3000000000\n"
      "parent_pid=-5\nlanguage=en\n[TCP/IP]\nSendBufferSize=-1\n"
      "[TRACE]\nmemory=1024.5\nMaxMemory=256\ntrccount=0\n");
  ASSERT_NE(other.context, nullptr);
  got.clear();
  for (const SettingWarning& w : settingWarnings(other.context->ini)) {
    got.push_back("[" + w.section + "] " + w.key + "='" + w.text + "' " + w.value + ": " +
                  w.reason);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "[GLOBAL] logcount='3000000000' 100: the key takes values from 1 to 100",
                "[GLOBAL] parent_pid='-5' 0: outside 0 to 2147483647 the key takes its default",
                "[TCP/IP] SendBufferSize='-1' 32768: the key takes values from 32768 to "
                "1073741824",
                "[TRACE] trccount='0' 2: the key takes values from 1 to 100, below them its "
                "default",
                "[TRACE] memory='1024.5' 256: the key counts whole megabytes, and at most [TRACE] "
                "MaxMemory",
                "[GLOBAL] name='abcdefghijklmnopqrstuvwxyz0123456789' "
                "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345: the agent's name takes at most 32 characters",
                "[GLOBAL] language='en' E: the key takes the letters E, D and F, at most three "
                "(none: ED)",
            }));
}

// logon (a number or a word) and bindlocal (a word) read the yes/no words alike.
TEST(AgentContextTest, SwitchWordsReadAlike) {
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

// What each value does in the context, read once as the start's check read it.
TEST(AgentContextTest, SettingsActAsTheyRead) {
  const struct {
    const char* ini;  // behind [GLOBAL] name
    std::function<long long(AgentContext&)> probe;
    long long expected;
  } cases[] = {
      {"logon=\"no\" ; not root\n", [](AgentContext& c) { return c.logon; }, 0},
      {"logon=2\n", [](AgentContext& c) { return c.logon; }, 1},
      {"logon=maybe\n", [](AgentContext& c) { return c.logon; }, 1},
      {"[TCP/IP]\nRecvBufferSize=\"65536\" ; c\n", [](AgentContext& c) { return c.recvBufferSize; },
       65536},
      {"[TCP/IP]\nSendBufferSize=64K\n", [](AgentContext& c) { return c.sendBufferSize; }, 65536},
      {"[TCP/IP]\nSendBufferSize=-1\n", [](AgentContext& c) { return c.sendBufferSize; }, 32768},
      {"[TCP/IP]\nIPv6Only=2\n", [](AgentContext&) { return net::stackState().ipv6Only; }, 1},
      {"[X]\ntcp_nodelay=no ; Nagle on\n", [](AgentContext& c) { return c.tcpNoDelay; }, 0},
      {"[X]\nTcpKeepAlive=Yup\n", [](AgentContext& c) { return c.tcpKeepAlive; }, 1},
      {"[X]\nTcpKeepAlive=\"no\"\nTcpKeepAliveTime=yes\n",
       [](AgentContext& c) { return c.tcpKeepAlive; }, 0},
      {"[X]\nft_check_free_disk_space=Nope\n", [](AgentContext& c) { return c.checkFreeDiskSpace; },
       0},
      {"[TRACE]\nfile=@DIR@/t.trc\njcl=3 ; jobs\n",
       [](AgentContext& c) { return c.traceLevels.get(kTraceJcl); }, '3'},
      {"[TRACE]\nfile=@DIR@/t.trc\ntcp/ip=12\n",
       [](AgentContext& c) { return c.traceLevels.get(kTraceTcpIp); }, '9'},
      {"[TRACE]\nfile=@DIR@/t.trc\ntcp/ip=-1\n",
       [](AgentContext& c) { return c.traceLevels.get(kTraceTcpIp); }, '0'},
      {"LogMaxSize=\"64k\" ; small\n", [](AgentContext& c) { return c.log.getSize(); }, 65536},
      {"[X]\nLogMaxSize=10MB\n", [](AgentContext& c) { return c.log.getSize(); }, 10485760},
      {"[X]\nLogMaxSize=10MC\n", [](AgentContext& c) { return c.log.getSize(); }, 0},
      {"[X]\nLogMaxSize=2.M\n", [](AgentContext& c) { return c.log.getSize(); }, 0},
      {"[TCP/IP]\nSendBufferSize=0\n", [](AgentContext& c) { return c.sendBufferSize; }, 32768},
      {"[TCP/IP]\nRecvBufferSize=1MB\n", [](AgentContext& c) { return c.recvBufferSize; }, 1048576},
  };
  for (const auto& c : cases) {
    AgentContextFixture agent(std::string("[GLOBAL]\nname=A1\n") + c.ini);
    ASSERT_NE(agent.context, nullptr) << c.ini;
    agent.context->start();
    EXPECT_EQ(c.probe(*agent.context), c.expected) << c.ini;
  }
}

// Values without a meaning of their own: each has one, the one every
// reader of its key uses, and the start's warning names it. A size takes
// the same units whatever its key.
TEST(AgentContextTest, EachValueHasOneMeaningWhichTheWarningNames) {
  const struct {
    const char* section;
    const char* key;
    const char* text;
    const char* used;
    const char* reason;  // empty: used as written, no warning
  } cases[] = {
      {"TRACE", "trccount", "0", "2", "the key takes values from 1 to 100, below them its default"},
      {"TRACE", "trccount", "-4", "2",
       "the key takes values from 1 to 100, below them its default"},
      {"TRACE", "trccount", "none", "2",
       "the key takes only what it can read of this text, and the key takes values from 1 to "
       "100, below them its default"},
      {"TRACE", "trccount", "250", "100",
       "the key takes values from 1 to 100, below them its default"},
      {"TRACE", "trccount", "1", "1", ""},
      {"GLOBAL", "file_event_version", "-1", "2", "outside 0 to 2 the key takes 2"},
      {"GLOBAL", "file_event_version", "7", "2", "outside 0 to 2 the key takes 2"},
      {"GLOBAL", "file_event_version", "0", "0", ""},
      {"GLOBAL", "file_event_version", "1", "1", ""},
      {"TCP/IP", "SendBufferSize", "0", "32768", "the key takes values from 32768 to 1073741824"},
      {"TCP/IP", "RecvBufferSize", "0", "32768", "the key takes values from 32768 to 1073741824"},
      {"TCP/IP", "RecvBufferSize", "abc", "32768",
       "the key takes only what it can read of this text, and the key takes values from 32768 to "
       "1073741824"},
      {"TCP/IP", "SendBufferSize", "1MB", "1048576", ""},
      {"TCP/IP", "RecvBufferSize", "64 KiB", "65536", ""},
      {"GLOBAL", "CheckTimer", "0", "10", "the key takes values from 10 to 2147483647"},
      {"GLOBAL", "CheckTimer", "abc", "10",
       "the key takes only what it can read of this text, and the key takes values from 10 to "
       "2147483647"},
      {"GLOBAL", "CheckTimer", "9", "10", "the key takes values from 10 to 2147483647"},
      {"GLOBAL", "CheckTimer", "250", "250", ""},
      {"GLOBAL", "LogMaxSize", "10MB", "10485760", ""},
      {"GLOBAL", "LogMaxSize", "10m", "10485760", ""},
      {"GLOBAL", "LogMaxSize", "10 mb ", "10485760", ""},
      {"GLOBAL", "LogMaxSize", "10MC", "0", jx7::kNoSizeReason},
      {"TCP/IP", "maxMsgSize", "2.M", "500000", jx7::kNoSizeReason},
      {"TCP/IP", "maxMsgSize", "-0.5K", "0", "the key takes values from 0 to 99999999"},
      {"TRACE", "TraceMaxSize", "2GB", "2147483648", ""},
      {"TCP/IP", "maxMsgSize", "64KB", "65536", ""},
      {"GLOBAL", "ft_text_buffer", "64k", "65536", ""},
      {"TRACE", "memory", "64MB", "64", ""},
      {"TRACE", "memory", "1536K", "2", "the key counts whole megabytes"},
      {"TRACE", "MaxMemory", "1G", "1024", ""},
      {"GLOBAL", "ft_compress_strong", "20M", "20", ""},
  };
  jxtest::TempDir dir;
  for (const auto& c : cases) {
    const std::string line = std::string("[") + c.section + "] " + c.key + "=" + c.text;
    const std::string path = dir.file("agent.ini");
    const std::string entry = std::string(c.key) + "=" + c.text + "\n";
    const std::string section = c.section;
    jxtest::writeFile(path, "[GLOBAL]\nname=A1\n" + (section == "GLOBAL" ? entry : "") +
                                "[TRACE]\n" + (section == "TRACE" ? entry : "") +
                                "MaxMemory=4096\n" + "[TCP/IP]\n" +
                                (section == "TCP/IP" ? entry : ""));
    sys::FileInputStream in;
    in.open(path.c_str());
    IniFile ini(path.c_str());
    ini.load(in);
    const std::vector<SettingWarning> warnings = settingWarnings(ini);
    // The value every reader of the key uses.
    const SettingKey* key = findSettingKey(c.key);
    ASSERT_NE(key, nullptr) << line;
    EXPECT_EQ(readingText(*key, readSetting(ini, key->id)), c.used) << line;
    if (*c.reason == '\0') {
      EXPECT_TRUE(warnings.empty()) << line << ": " << warnings.front().reason;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << line;
    EXPECT_EQ(warnings[0].key, c.key);
    EXPECT_EQ(warnings[0].text, c.text);
    EXPECT_EQ(warnings[0].value, c.used) << line;
    EXPECT_EQ(warnings[0].reason, c.reason) << line;
  }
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
      // Its leading number (the start warns of the rest), in quotes, with a comment.
      {"port=2300x\n", "", 2300, false},
      {"port=\"2300\" ; the listen port\n", "", 2300, false},
      {"port=myhost:2301 ; c\n", "myhost", 2301, false},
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
      {"port=-5\n",
       "Wrong configuration, bad definition of parameter 'port' in section [TCP/IP] of the "
       "configuration file: port='-5' is not a port from 1 to 65535."},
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
      "db=PROFILE = (scott, tiger) rest\n; a comment\nNAME=second-A2\n"
      "[PASSWORD]\nuser1=pw1\nuser2=pw2\n"
      "[TCP/IP]\nport=2300\n[EMPTY]\n[global]\nsystem=second-S2\n";
  AgentContextFixture agent(ini);
  agent.context->logFileContent(agent.context->log, agent.iniPath.c_str());
  const std::string log = agent.logText();
  // Only what the agent reads: no comment, no second entry of a key or
  // second section of a name, no section without entries.
  for (const char* secret : {"hunter2", "s3cret", "tok123", "tiger", "pw1", "pw2", "[PASSWORD]",
                             "comment", "second-A2", "second-S2", "[EMPTY]", "[global]"}) {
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

// Which lines are secrets the reader's own keys decide: a control byte
// before, after or within a secret key or the [PASSWORD] header hides
// nothing.
TEST(AgentContextTest, IniCopiesMaskSecretsWhateverControlBytesStandAroundThem) {
  const std::string ini =
      "[GLOBAL]\nname=A1\n\x1fPASSWORD\x01=Secret1\n\x02sapcon_pass=Secret2\x03\n"
      "PASS\x1eWORD=Secret3\napi_tok\x05"
      "en=Secret4\nmail=pro\x06"
      "file = (scott,Secret5)\n"
      "[\x07PASS\x08WORD\x0b]\nuser=Secret6\n[TCP/IP]\nport=2300\n";
  AgentContextFixture agent(ini);
  agent.context->logFileContent(agent.context->log, agent.iniPath.c_str());
  const std::string log = agent.logText();
  EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
  EXPECT_NE(log.find("PASSWORD=********"), std::string::npos) << log;
  EXPECT_NE(log.find("port=2300"), std::string::npos) << log;
}

TEST(AgentContextTest, LogAgentStart) {
  AgentContextFixture agent("[GLOBAL]\nname=a1\npassword=hidden\n");
  agent.context->start();
  agent.context->logAgentStart();
  const std::string log = agent.logText();
  EXPECT_NE(log.find("U02000000 A1|12.2.0+build.1034|" + std::to_string(buildEpoch()) + "|"),
            std::string::npos);
  EXPECT_NE(log.find("U02000232 " + buildDate() + "|" + buildTime() + "|"), std::string::npos);
  EXPECT_NE(log.find("U02000037 " + agent.iniPath), std::string::npos);
  EXPECT_NE(log.find("U02000360 A1|" + std::to_string(::getpid()) + "|"), std::string::npos);
  EXPECT_NE(log.find("U02001360 "), std::string::npos);  // the descriptors it may hold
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

// A memory trace the server starts keeps to [TRACE] MaxMemory, also when the
// trace was off at the start.
TEST(AgentContextTest, MemoryTraceOfTheServerKeepsToMaxMemory) {
  AgentContextFixture agent("[GLOBAL]\nname=A1\n[TRACE]\nfile=@DIR@/trace.txt\nMaxMemory=4\n");
  AgentContext& c = *agent.context;
  c.start();
  ASSERT_FALSE(c.trace.isOpen());
  c.setTraceOptions("1000000000000000", 32 << 20, true, true, tstring());
  ASSERT_TRUE(c.trace.hasMemoryTrace());
  EXPECT_NE(jxtest::readFile(agent.dir.file("trace.txt"))
                .find("- Memory trace of 33554432 bytes limited to 4194304 bytes."),
            std::string::npos);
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
