// The messenger's command line, its status blocks, its connect loop and its
// link to an agent double (tests/peers/agent_double.py, which decodes every
// frame from the message's tables).
#include "jobmsg/messenger.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jobmsg/messenger_test_util.h"
#include "tests/peers/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_port.h"

namespace {

using jobmsgtest::runMessenger;

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A loopback port that nothing listens on (no test takes it).
int closedPort() { return jxtest::reservePort(); }

// The job root of these tests holds no job: the messenger counts its own process.
class MessengerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("JX7_JOB_ROOT", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("JX7_JOB_ROOT"); }
  jxtest::TempDir tmp_;
};

TEST_F(MessengerTest, CommandLineTable) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    const char* starts;  // the beginning of the output (of standard error for 64)
    bool connects;       // an attempt to connect was made
  };
  const Case cases[] = {
      {{}, 0, "Program connects the Agent to signalize the job status.\n", false},
      {{"VERSION"}, 0, "12.2.0+build.1034\n", false},
      {{"JNR=1", "version"}, 0, "12.2.0+build.1034\n", false},
      {{"WAIT=1", "JNR=1", "TYP=E"}, 0, "Waiting for 1 seconds.\n", false},
      {{"JNR=1", "WAIT=0", "TYP=E"}, 0, "Waiting for 0 seconds.\n", false},
      {{"MAXCNN=1", "TYP=E"}, 2, "Program 'JX7 Job Messenger' version '12.2.0+build.1034'", false},
      {{"MAXCNN=0", "TYP=E"}, 2, "Program 'JX7 Job Messenger' version '12.2.0+build.1034'", false},
      {{"MAXCNN=-3", "TYP=E"}, 2, "Program 'JX7 Job Messenger' version '12.2.0+build.1034'", false},
      {{"IPA=no.such.host.invalid", "TYP=E"},
       0,
       "Error 'Unable to resolve address 'no.such.host.invalid'.', reason: ",
       false},
      {{"MAXCNN=2", "Version"}, 2, "Error 'Unable to connect agent', reason: ", true},
      // A user's --help or --version: answered before any connect.
      {{"--help"}, 0, "Program connects the Agent to signalize the job status.\n", false},
      {{"JNR=1", "-h"}, 0, "Program connects the Agent to signalize the job status.\n", false},
      {{"--version"}, 0, "jxjobmsg version 12.2.0+build.1034\n", false},
      // An option it does not know: the usage code and a usage line.
      {{"-x"}, 64, "jxjobmsg: unknown option '-x'\nusage: jxjobmsg KEY=value ...", false},
      {{"JNR=1", "TYP=E", "--verbose"}, 64, "jxjobmsg: unknown option '--verbose'\n", false},
      // No IPA: nothing to try again.
      {{"JNR=1", "TYP=x"}, 2, "Error 'Unable to connect agent', reason: 10039 - ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words.front());
    jobmsgtest::Run r = runMessenger(c.words);
    EXPECT_EQ(r.rc, c.rc);
    // A wrong command line goes to its typist, never into the job's report.
    const std::string& shown = c.rc == job::kUsageExitCode ? r.errors : r.output;
    EXPECT_EQ(shown.substr(0, std::string(c.starts).size()), c.starts) << shown;
    EXPECT_EQ(c.rc == job::kUsageExitCode ? r.output : r.errors, "");
    EXPECT_EQ(r.output.find("Unable to connect agent") != std::string::npos, c.connects);
  }
  // The usage text names the program and the default counter.
  jobmsgtest::Run usage = runMessenger({});
  EXPECT_NE(usage.output.find("jxjobmsg JNR=[] MNR=[]"), std::string::npos);
  EXPECT_NE(usage.output.find("default 12.\n"), std::string::npos);
  EXPECT_NE(usage.output.find(" OUTFILE=[] ULOGIN=x "), std::string::npos);
  EXPECT_TRUE(
      usage.output.ends_with("\nVERSION\tPrint program version (also --version).\n"
                             "--help\tPrint this text (also -h).\n"));
  // WAIT sleeps its seconds and looks at no later word.
  jobmsgtest::Run wait = runMessenger({"WAIT=1", "JNR=1", "TYP=E"});
  EXPECT_EQ(wait.output, "Waiting for 1 seconds.\n");
  EXPECT_EQ(wait.sleeps, std::vector<int>{1000});
}

// Outside a job (no JX7_JOB_ROOT, which the agent gives every job) nothing
// is reported and nothing tried: one line and 2, at once. CMD= still runs.
TEST_F(MessengerTest, OutsideAJobItEndsAtOnce) {
  ::unsetenv("JX7_JOB_ROOT");
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"JNR=1", "TYP=E"}, {"IPA=127.0.0.1", "PNR=1", "TYP=S", "JNR=7"}}) {
    jobmsgtest::Run r = runMessenger(words);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.output,
              "Error 'jxjobmsg runs only inside a job that the agent started', reason: "
              "JX7_JOB_ROOT is not set\n");
    EXPECT_TRUE(r.sleeps.empty());
  }
  EXPECT_EQ(runMessenger({"CMD=exit 3"}).rc, 3);
}

TEST_F(MessengerTest, KeysMatchByTheirFirstCharacters) {
  job::MessengerHooks hooks;
  std::FILE* out = std::fopen("/dev/null", "w");
  job::MessengerContext m(out, hooks);
  std::string words[] = {"jxjobmsg", "JNRX=7",  "jnr=9",     "RET=-12x", "MNR=70000", "PNR=+99",
                         "TYP=Sx",   "EXT=2",   "EXT=1",     "EXT=0",    "GRPWAIT=0", "ULOGIN=Yes",
                         "VTYPE=",   "NOKEY=1", "plainword", "MAXCNN="};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ASSERT_TRUE(m.open(static_cast<int>(argv.size()), argv.data()));
  EXPECT_EQ(m.jobNumber, 7);
  EXPECT_EQ(m.returnCode, -12);
  EXPECT_EQ(m.client, 70000);
  EXPECT_EQ(m.port, 99);
  EXPECT_EQ(m.type, 'S');
  EXPECT_TRUE(m.printCounters);  // "0" leaves the flag as it is
  EXPECT_FALSE(m.groupWait);
  EXPECT_EQ(m.fileFlag, 'Y');
  EXPECT_EQ(m.variableType, '\0');
  EXPECT_EQ(m.connectCounter, 0);
  std::fclose(out);
}

TEST_F(MessengerTest, DebugAnywhereTurnsVerboseOnForAllWords) {
  jobmsgtest::Run r = runMessenger({"JNR=5", "TYP=x", "TXT=R1", "MAXCNN=1", "DBG=1", "DBG=0"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.output.substr(0, 29), "Debug options are turned on.\n");
  EXPECT_NE(r.output.find("Job number\t= 5\n"), std::string::npos);
  EXPECT_NE(r.output.find("Process Restart-point.\n"), std::string::npos);
  EXPECT_NE(r.output.find("Unable to connect the Agent after 1 retries.\n"), std::string::npos);
  EXPECT_EQ(job::g_verbose, 1);
  runMessenger({"JNR=5", "DBG=:", "WAIT=0"});
  EXPECT_EQ(job::g_verbose, 10);
  runMessenger({"DBG=x", "WAIT=0"});
  EXPECT_EQ(job::g_verbose, 0);
}

TEST_F(MessengerTest, StatusBlocksMatchTheGoldenText) {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  job::MessengerHooks hooks;
  hooks.now = [] { return std::time_t{1545655510}; };  // 24.12.2018 13:45:10 CET
  hooks.parentProcessId = [] { return 880u; };
  std::string all;
  for (const char* typeAndRc : {"S0", "E3", "A-5"}) {
    jobmsgtest::Run r = runMessenger({"JNR=4711", std::string("TYP=") + typeAndRc[0],
                                      std::string("RET=") + (typeAndRc + 1), "MAXCNN=1"},
                                     hooks);
    EXPECT_EQ(r.rc, 2);
    // The CPU line's number varies: masked.
    std::size_t cpu = r.output.find(" CPU ");
    ASSERT_NE(cpu, std::string::npos);
    for (std::size_t i = cpu - 17; i < cpu; ++i) r.output[i] = '#';
    all += r.output;
  }
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(all, jxtest::readFile(jxtest::sourceDir() + "/jobmsg/testdata/status_blocks.golden"));
}

TEST_F(MessengerTest, OutsideAJobTheOwnProcessIsCounted) {
  jobmsgtest::Run plain = runMessenger({"JNR=99", "TYP=E", "MAXCNN=1"});
  EXPECT_EQ(countOf(plain.output, " CPU "), 1u);
  EXPECT_EQ(countOf(plain.output, "MEMUSAGE"), 0u);
  jobmsgtest::Run ext = runMessenger({"JNR=99", "TYP=E", "MAXCNN=1", "EXT=1"});
  EXPECT_EQ(countOf(ext.output, " CPU "), 1u);
  EXPECT_EQ(countOf(ext.output, " MEMUSAGE "), 1u);
  EXPECT_EQ(countOf(ext.output, " IOUSAGE "), 1u);
  EXPECT_EQ(countOf(ext.output, "      0 CTXSWITCH "), 1u);
  EXPECT_EQ(countOf(ext.output, "PROCESSES"), 0u);
  EXPECT_EQ(countOf(ext.output, "PAGE FAULTS"), 0u);
  EXPECT_EQ(countOf(ext.output, "        0 MEMUSAGE "), 0u);
}

TEST_F(MessengerTest, OtherTypesPrintTheirLines) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> words;
    std::string output;
  };
  const Case cases[] = {
      {{"TYP=O", "ULOGIN=Y", "OUTFILE=/x/out.txt"}, "JXMDJP: ** OUTFILE: Y/x/out.txt\n"},
      {{"TYP=O", "OUTFILE=/x/out.txt"}, "JXMDJP: ** OUTFILE: \0/x/out.txt\n"s},
      {{"TYP=V", "NAME=A", "VALUE=B"}, ""},
      {{"TXT=NIGHTLY1"},
       "JXMDJP: *********************************************************************\n"
       "JXMDJP: ** RESTART: NIGHTLY1                                               **\n"
       "JXMDJP: *********************************************************************\n"},
      {{"TYP=R", "TXT="},
       "JXMDJP: *********************************************************************\n"
       "JXMDJP: ** RESTART: @                                                      **\n"
       "JXMDJP: *********************************************************************\n"},
      {{"TXT= LEADING"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.push_back("MAXCNN=1");
    jobmsgtest::Run r = runMessenger(words);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.rc, 2);
  }
}

TEST_F(MessengerTest, TheDefaultCounterMakesElevenAttemptsWithGrowingPauses) {
  int port = closedPort();
  jobmsgtest::Run r = runMessenger({"IPA=127.0.0.1", "PNR=" + std::to_string(port)});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(countOf(r.output, "Error 'Unable to connect agent', reason: 10061"), 11u) << r.output;
  std::vector<int> expected;
  for (int k = 0; k < 11; ++k) expected.push_back(400 + 1000 * k);
  EXPECT_EQ(r.sleeps, expected);
  jobmsgtest::Run three =
      runMessenger({"IPA=127.0.0.1", "PNR=" + std::to_string(port), "MAXCNN=3", "TYP=E"});
  EXPECT_EQ(three.rc, 2);
  EXPECT_EQ(countOf(three.output, "Unable to connect agent"), 2u);
  EXPECT_EQ(three.sleeps, (std::vector<int>{400, 1400}));
}

// A double of the agent, run as a process; its records carry the decoded frame.
class AgentDouble {
 public:
  explicit AgentDouble(const std::string& mode, int port = 0)
      : peer_("agent_double.py", {"--mode", mode, "--port", std::to_string(port)}) {
    jxtest::PeerRecord ready = jxtest::PeerRecord::next(peer_, "ready");
    port_ = ready.fields.count("port") ? std::stoi(ready.fields["port"]) : 0;
  }
  int port() const { return port_; }
  jxtest::PeerRecord nextLink() { return jxtest::PeerRecord::next(peer_, "link"); }

 private:
  jxtest::PeerProcess peer_;
  int port_ = 0;
};

TEST_F(MessengerTest, TheThirdAttemptCountsThree) {
  int port = closedPort();
  std::unique_ptr<AgentDouble> agent;
  job::MessengerHooks hooks;
  int pauses = 0;
  // The agent comes up during the second pause.
  hooks.sleep = [&](int) {
    if (++pauses == 2) agent = std::make_unique<AgentDouble>("greet", port);
  };
  jobmsgtest::Run r = runMessenger(
      {"IPA=127.0.0.1", "PNR=" + std::to_string(port), "JNR=4711", "TYP=E", "RET=3"}, hooks);
  EXPECT_EQ(r.rc, 0) << r.output;
  ASSERT_NE(agent, nullptr);
  jxtest::PeerRecord link = agent->nextLink();
  EXPECT_EQ(link.fields["stepListCount"], "3");
  EXPECT_EQ(link.fields["ah_idnr"], "4711");
  EXPECT_EQ(link.fields["retcode"], "3");
  EXPECT_EQ(link.fields["status"], "E");
  EXPECT_EQ(countOf(r.output, "Unable to connect agent"), 2u);
  EXPECT_NE(r.output.find("terminated normally\n"), std::string::npos);
}

TEST_F(MessengerTest, TheMessageGoesOutWhateverTheGreeting) {
  struct Case {
    const char* mode;
    const char* verbose;
    int rc;  // "close" answers nothing: the report is not confirmed
  };
  const Case cases[] = {
      {"greet", "Connected with agent 'AGENTDBL'\n", 0},
      {"close", "No data from agent received.\n", job::kUnansweredExitCode},
      {"silent", "No data from agent received.\n", 0},  // after the greeting's time-out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    AgentDouble agent(c.mode);
    job::MessengerHooks hooks;
    hooks.greetingTimeoutMs = 100;
    // One attempt: a report not confirmed is not sent again.
    jobmsgtest::Run r = runMessenger(
        {"IPA=127.0.0.1", "PNR=" + std::to_string(agent.port()), "TXT=STEP1", "DBG=1", "MAXCNN=2"},
        hooks);
    EXPECT_EQ(r.rc, c.rc) << r.output;
    EXPECT_NE(r.output.find(c.verbose), std::string::npos) << r.output;
    jxtest::PeerRecord link = agent.nextLink();
    EXPECT_EQ(link.fields["body_length"], "604");
    EXPECT_EQ(link.fields["stepListCount"], "1");
    EXPECT_EQ(link.fields["infotext"].substr(0, 6), "STEP1 ");
  }
}

// A link the agent resets before its greeting (a local user's link over his
// share of the agent's door) is a connect that failed: the messenger tries
// again after the pause and its report counts.
TEST_F(MessengerTest, ALinkResetBeforeTheGreetingIsTriedAgain) {
  AgentDouble agent("reset-first");
  job::MessengerHooks hooks;
  std::vector<int> pauses;
  hooks.sleep = [&](int ms) { pauses.push_back(ms); };
  jobmsgtest::Run r = runMessenger(
      {"IPA=127.0.0.1", "PNR=" + std::to_string(agent.port()), "JNR=4711", "TYP=E"}, hooks);
  EXPECT_EQ(r.rc, 0) << r.output << r.errors;
  EXPECT_EQ(countOf(r.output, "Unable to connect agent"), 1u) << r.output;
  EXPECT_EQ(pauses, (std::vector<int>{400}));
  EXPECT_EQ(agent.nextLink().fields["ah_idnr"], "4711");
}

// The job's script goes on by the messenger's exit code: 0 only once the
// agent has said that it took the report. Its refusal (the agent's reason
// on standard error), an end of the link without an answer, and no answer
// within the link's time are not 0, and the job's report says the status
// block ended normally only for a report that counts. A report without an
// answer goes out again, as it was, until the attempts are used up.
TEST_F(MessengerTest, OnlyATakenReportEndsWithZero) {
  struct Case {
    const char* mode;
    int rc;
    const char* errors;
  };
  const Case cases[] = {
      {"greet", 0, ""},
      {"refuse", job::kRefusedExitCode,
       "jxjobmsg: the agent refused the report: U02001006 There is no job 4711.\n"},
      {"close", job::kUnansweredExitCode,
       "jxjobmsg: the agent did not confirm the report (the link ended without an answer); it "
       "may not count\n"},
      {"mute", job::kUnansweredExitCode,
       "jxjobmsg: the agent did not confirm the report (none came within the messenger's time); "
       "it may not count\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    AgentDouble agent(c.mode);
    job::MessengerHooks hooks;
    hooks.linkTimeoutMs = 1000;
    jobmsgtest::Run r = runMessenger(
        {"IPA=127.0.0.1", "PNR=" + std::to_string(agent.port()), "JNR=4711", "TYP=E", "MAXCNN=3"},
        hooks);
    EXPECT_EQ(r.rc, c.rc) << r.output;
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.output.find("terminated normally") != std::string::npos, c.rc == 0) << r.output;
    // The report reached the agent each time; one not confirmed went out
    // again with its identity.
    jxtest::PeerRecord first = agent.nextLink();
    EXPECT_EQ(first.fields["ah_idnr"], "4711");
    EXPECT_NE(first.fields["identity"], "0");
    if (c.rc == job::kUnansweredExitCode) {
      EXPECT_EQ(countOf(r.output, "Error 'The agent did not confirm the report', reason: "), 2u)
          << r.output;
      EXPECT_EQ(r.sleeps, (std::vector<int>{400, 1400}));
      // The links end in either order.
      jxtest::PeerRecord second = agent.nextLink();
      EXPECT_EQ(second.fields["identity"], first.fields["identity"]);
      EXPECT_EQ(
          std::set<std::string>({first.fields["stepListCount"], second.fields["stepListCount"]}),
          (std::set<std::string>{"1", "2"}));
    } else {
      EXPECT_TRUE(r.sleeps.empty());
    }
  }
}

// The agent took the report and the link ended before its answer came: the
// messenger sends it again after the pause, with the same identity (the
// agent counts it once), and the second answer counts.
TEST_F(MessengerTest, AReportWhoseAnswerWasLostIsSentAgainAndCounts) {
  AgentDouble agent("drop-first");
  jobmsgtest::Run r = runMessenger({"IPA=127.0.0.1", "PNR=" + std::to_string(agent.port()),
                                    "JNR=4711", "TYP=O", "OUTFILE=/data/out"});
  EXPECT_EQ(r.rc, 0) << r.output << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.sleeps, (std::vector<int>{400}));
  EXPECT_NE(r.output.find("Error 'The agent did not confirm the report', reason: the link ended "
                          "without an answer; it is sent again\n"),
            std::string::npos)
      << r.output;
  jxtest::PeerRecord first = agent.nextLink();
  jxtest::PeerRecord second = agent.nextLink();
  EXPECT_EQ(first.fields["identity"], second.fields["identity"]);
  EXPECT_NE(first.fields["identity"], "0");
  EXPECT_EQ(first.fields["fileName"].substr(0, 9), "/data/out");
  EXPECT_EQ(second.fields["fileName"].substr(0, 9), "/data/out");
  EXPECT_EQ(std::set<std::string>({first.fields["stepListCount"], second.fields["stepListCount"]}),
            (std::set<std::string>{"1", "2"}));
  // Another call is another report: an identity of its own.
  AgentDouble plain("greet");
  ASSERT_EQ(runMessenger({"IPA=127.0.0.1", "PNR=" + std::to_string(plain.port()), "JNR=4711",
                          "TYP=O", "OUTFILE=/data/out"})
                .rc,
            0);
  EXPECT_NE(plain.nextLink().fields["identity"], first.fields["identity"]);
}

// A listener of its own on loopback whose queue holds one link, taken by a
// flood's first: the kernel drops every later connect's first packets while
// nobody accepts.
struct FullQueue {
  int listener = -1;
  int flood = -1;
  int port = 0;
  FullQueue() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    EXPECT_EQ(::listen(listener, 0), 0);
    flood = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(flood, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    port = ntohs(at.sin_port);
  }
  void close() {
    if (flood >= 0) ::close(flood);
    if (listener >= 0) ::close(listener);
    flood = listener = -1;
  }
  ~FullQueue() { close(); }
};

// A connect that the agent's host does not complete within the connect's
// own time (a queue a flood fills) is tried again on a fresh socket after
// the pause, as any failed connect, within MAXCNN's attempts: once the
// queue takes links again (here: the agent listens anew), the report
// counts. A queue that stays full uses the attempts up: no connection (2).
TEST_F(MessengerTest, AConnectThatTimesOutIsTriedAgainWithinTheAttempts) {
  {
    FullQueue full;
    std::unique_ptr<AgentDouble> agent;
    job::MessengerHooks hooks;
    hooks.connectTimeoutMs = 300;
    std::vector<int> pauses;
    hooks.sleep = [&](int ms) {
      pauses.push_back(ms);
      if (agent == nullptr) {
        full.close();
        agent = std::make_unique<AgentDouble>("greet", full.port);
      }
    };
    jobmsgtest::Run r = runMessenger(
        {"IPA=127.0.0.1", "PNR=" + std::to_string(full.port), "JNR=4711", "TYP=E"}, hooks);
    EXPECT_EQ(r.rc, 0) << r.output << r.errors;
    EXPECT_EQ(countOf(r.output, "Error 'Unable to connect agent', reason: 10060"), 1u) << r.output;
    EXPECT_EQ(pauses, (std::vector<int>{400}));
    ASSERT_NE(agent, nullptr);
    jxtest::PeerRecord link = agent->nextLink();
    EXPECT_EQ(link.fields["ah_idnr"], "4711");
    EXPECT_EQ(link.fields["stepListCount"], "2");
  }
  FullQueue full;
  job::MessengerHooks hooks;
  hooks.connectTimeoutMs = 300;
  jobmsgtest::Run r = runMessenger(
      {"IPA=127.0.0.1", "PNR=" + std::to_string(full.port), "JNR=1", "TYP=E", "MAXCNN=3"}, hooks);
  EXPECT_EQ(r.rc, 2) << r.output;
  EXPECT_EQ(countOf(r.output, "Error 'Unable to connect agent', reason: 10060"), 2u) << r.output;
  EXPECT_EQ(r.sleeps, (std::vector<int>{400, 1400}));
}

// The link's whole wait bounds the connect's too.
TEST_F(MessengerTest, AConnectWaitsNoLongerThanTheLinksTime) {
  FullQueue full;
  job::MessengerHooks hooks;
  hooks.linkTimeoutMs = 300;
  hooks.connectTimeoutMs = 600000;
  const auto start = std::chrono::steady_clock::now();
  jobmsgtest::Run r = runMessenger(
      {"IPA=127.0.0.1", "PNR=" + std::to_string(full.port), "JNR=1", "TYP=E", "MAXCNN=2"}, hooks);
  EXPECT_EQ(r.rc, 2) << r.output;
  EXPECT_EQ(countOf(r.output, "Error 'Unable to connect agent', reason: 10060"), 1u) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A listener of the agent's account that takes no link in: the agent's port
// as the service manager holds it while it starts the agent again. The link
// waits there for the agent: not a foreign listener (exit 5, "no process of
// this host holds"), but an attempt that failed, tried again; no agent
// within the attempts ends with 2 and that reason. Beside it, the agent
// comes to the port within the attempts (its listener replaces the held
// one at the pause) and the report counts.
TEST_F(MessengerTest, ALinkWaitingAtTheHeldPortWaitsForTheAgent) {
  for (const bool comes : {false, true}) {
    SCOPED_TRACE(comes ? "the agent comes" : "no agent");
    const int port = jxtest::reservePort();
    int held = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    const int off = 0, on = 1;
    ::setsockopt(held, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_any;
    at.sin6_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(held, 16), 0);
    std::unique_ptr<AgentDouble> agent;
    job::MessengerHooks hooks;
    hooks.greetingTimeoutMs = 200;
    std::vector<int> sleeps;
    hooks.sleep = [&](int ms) {
      sleeps.push_back(ms);
      if (comes && agent == nullptr) {
        ::close(held);
        held = -1;
        agent = std::make_unique<AgentDouble>("greet", port);
      }
    };
    jobmsgtest::Run r = runMessenger(
        {"IPA=127.0.0.1", "PNR=" + std::to_string(port), "JNR=4711", "TYP=E", "MAXCNN=3"}, hooks);
    const std::string reason = "no agent took the link at 127.0.0.1:" + std::to_string(port) +
                               " (its listener is root's or the agent's account's: the port is "
                               "held for the agent while it is started again)";
    EXPECT_EQ(countOf(r.output, "Error 'The agent did not take the link', reason: " + reason),
              comes ? 1u : 2u)
        << r.output;
    EXPECT_EQ(r.output.find("no process of this host holds"), std::string::npos) << r.output;
    if (comes) {
      EXPECT_EQ(r.rc, 0) << r.output << r.errors;
      EXPECT_EQ(r.errors, "");
      EXPECT_EQ(agent->nextLink().fields["ah_idnr"], "4711");
    } else {
      EXPECT_EQ(r.rc, 2) << r.output;
      EXPECT_EQ(r.errors, "jxjobmsg: the agent did not run: " + reason + "\n");
      EXPECT_EQ(sleeps, (std::vector<int>{400, 1400}));
    }
    if (held >= 0) ::close(held);
  }
}

}  // namespace
