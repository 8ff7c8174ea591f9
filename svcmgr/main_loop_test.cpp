// The manager's run: the restart rules (as arithmetic on given times, and
// with managed test programs on a clock the test moves), 70 processes
// ending at once, and the request channels with real clients: the Unix
// socket's names and directory, the port range, requests in pieces, refused
// requests, the deadlines, a full table of silent clients, long replies to
// slow and stopped readers, and the masked trace.
#include "svcmgr/main_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "jxcore.h"
#include "svcmgr/process_control.h"
#include "svcmgr/svcmgr_test_util.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/test_port.h"

namespace {

using svcmgr::Manager;
using svcmgr::SvcProcessEntry;
using svctest::ManagerFixture;

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// --- the restart rule as arithmetic ---

TEST(RestartRule, WindowLimitAndSettingsOnGivenTimes) {
  struct Step {
    std::int64_t at;  // seconds
    svcmgr::RestartDecision decision;
    std::uint32_t countAfter;
  };
  struct Case {
    int minutes, limit;
    std::vector<Step> steps;
    const char* refusal;  // the inserts of 22039, when one is refused
  };
  using D = svcmgr::RestartDecision;
  const Case cases[] = {
      // Three restarts in the hour, the fourth end refused; then a new window.
      {60,
       3,
       {{0, D::kPlanned, 1},
        {10, D::kPlanned, 2},
        {20, D::kPlanned, 3},
        {95, D::kRefused, 0},
        {100, D::kPlanned, 1}},
       "E|1:35|3|"},
      // The window's last second still counts; the next one begins anew.
      {1,
       1,
       {{0, D::kPlanned, 1}, {60, D::kRefused, 0}, {61, D::kPlanned, 1}, {122, D::kPlanned, 1}},
       "E|1:00|1|"},
      // (0,3): every end is restarted.
      {0,
       3,
       {{0, D::kPlanned, 1},
        {1, D::kPlanned, 1},
        {2, D::kPlanned, 1},
        {3, D::kPlanned, 1},
        {4, D::kPlanned, 1}},
       nullptr},
      // (60,0): never.
      {60, 0, {{0, D::kNone, 0}, {1, D::kNone, 0}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minutes) + "," + std::to_string(c.limit));
    ManagerFixture f;
    f.m_.settings.restartWindowMinutes = c.minutes;
    f.m_.settings.restartLimitCount = c.limit;
    f.m_.settings.restartDelaySeconds = 7;
    SvcProcessEntry& e = f.define("E", "p");
    const std::int64_t base = 1700000000, tick = 5000;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      e.startTick = 0;
      EXPECT_EQ(svcmgr::ApplyRestartRule(f.m_, e, base + s.at, tick), s.decision);
      EXPECT_EQ(e.restartCount, s.countAfter);
      EXPECT_EQ(e.startTick, s.decision == D::kPlanned ? tick + 7000 : 0);
    }
    ZULOGG_Close(f.m_.log);
    f.m_.log = ZULOGG_Open(f.dir_.file("other.log").c_str(), 0, 0);
    std::string log = jxtest::readFile(f.dir_.file("test.log"));
    if (c.refusal != nullptr) {
      EXPECT_NE(log.find(ManagerFixture::msg(22039, c.refusal)), std::string::npos) << log;
    }
    if (c.limit == 0) {
      EXPECT_EQ(log.find("U22038"), std::string::npos);
    }
  }
}

// An end by a signal waits restart_delay, 5 seconds at most, so that its
// jobs' reports reach the next run within their messengers' minute; the
// exit codes that ask for a restart wait restart_delay whole. Both count in
// one window, so a crash loop stays bounded by the limit.
TEST(RestartRule, AnEndBySignalWaitsFiveSecondsAtMostInTheSameWindow) {
  using C = svcmgr::RestartCause;
  using D = svcmgr::RestartDecision;
  struct Case {
    int delaySetting;  // 0: the default
    C cause;
    int delay;  // seconds until the planned start
  };
  const Case cases[] = {
      {0, C::kExitCode, 60}, {0, C::kSignal, 5},   {7, C::kExitCode, 7},
      {7, C::kSignal, 5},    {3, C::kSignal, 3},   {1, C::kSignal, 1},
      {5, C::kSignal, 5},    {6, C::kExitCode, 6}, {6, C::kSignal, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delaySetting) + (c.cause == C::kSignal ? " signal" : " code"));
    ManagerFixture f;
    if (c.delaySetting != 0) f.m_.settings.restartDelaySeconds = c.delaySetting;
    EXPECT_EQ(svcmgr::RestartDelaySeconds(f.m_.settings, c.cause), c.delay);
    SvcProcessEntry& e = f.define("E", "p");
    const std::int64_t tick = 5000;
    EXPECT_EQ(svcmgr::ApplyRestartRule(f.m_, e, 1700000000, tick, c.cause), D::kPlanned);
    EXPECT_EQ(e.startTick, tick + c.delay * 1000);
    EXPECT_TRUE(f.logged(22038, "E|" + std::to_string(c.delay) + "|")) << f.log();
  }
  // Signals and exit codes alternating: the default limit (3 in 60
  // minutes) refuses the fourth restart whatever asked for it.
  ManagerFixture f;
  SvcProcessEntry& e = f.define("E", "p");
  const C causes[] = {C::kSignal, C::kExitCode, C::kSignal, C::kSignal, C::kExitCode};
  const D decisions[] = {D::kPlanned, D::kPlanned, D::kPlanned, D::kRefused, D::kPlanned};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    e.startTick = 0;
    EXPECT_EQ(svcmgr::ApplyRestartRule(f.m_, e, 1700000000 + i * 6, 5000, causes[i]), decisions[i]);
  }
  EXPECT_TRUE(f.logged(22039, "E|0:18|3|")) << f.log();
}

TEST(RequestMasking, ThePasswordFieldsOfEachTypeAreBlanked) {
  struct Case {
    std::uint16_t type;
    std::vector<std::pair<int, int>> fields;  // offset, width
  };
  const Case cases[] = {
      {3, {{69, 17}}},
      {18, {{69, 17}}},
      {4, {{85, 17}}},
      {6, {{76, 17}}},
      {19, {{76, 17}}},
      {9, {{76, 17}}},
      {10, {{76, 17}}},
      {11, {{140, 17}}},
      {12, {{76, 17}}},
      {13, {{76, 17}}},
      {7, {{880, 32}, {976, 17}}},
      {20, {{880, 32}, {976, 17}}},
      {15, {{4, 17}, {21, 17}}},
      {5, {}},
      {16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::uint8_t> r(1000, 'x');
    r[0] = 1000 & 0xFF;
    r[1] = 1000 >> 8;
    r[2] = static_cast<std::uint8_t>(c.type);
    r[3] = 0;
    svcmgr::MaskRequestPasswords(r.data(), r.size());
    for (std::size_t i = 4; i < r.size(); ++i) {
      bool inField = false;
      for (auto [offset, width] : c.fields)
        inField |= i >= size_t(offset) && i < size_t(offset + width);
      ASSERT_EQ(r[i], inField ? 0 : 'x') << i;
    }
  }
  // A short request is blanked only within its length.
  std::vector<std::uint8_t> shortOne = {80, 0, 3, 0};
  shortOne.resize(80, 'y');
  shortOne.resize(100, 'z');
  svcmgr::MaskRequestPasswords(shortOne.data(), 80);
  EXPECT_EQ(shortOne[68], 'y');
  EXPECT_EQ(shortOne[79], 0);
  EXPECT_EQ(shortOne[80], 'z');
}

// --- a run on a temporary directory, driven from the test ---

class RunTest : public ::testing::Test {
 protected:
  RunTest() : installed_(clock_) {}
  ~RunTest() override {
    if (thread_.joinable()) stop();
  }

  void SetUp() override { m_.ownDirectory = dir_.path(); }

  // The ini file: [GLOBAL] with the given extra lines.
  void writeIni(const std::string& extra, const std::string& pipeDir = "") {
    m_.iniPath = dir_.file("jxsvcmgr.ini");
    jxtest::writeFile(
        m_.iniPath, "[GLOBAL]\npipe_dir=" + (pipeDir.empty() ? dir_.path() : pipeDir) +
                        "\nlogging=" + dir_.file("svc.log") + "\ndeffile=" + dir_.file("JX7.smd") +
                        "\ncmdfile=" + dir_.file("JX7.smc") + "\nrestart_delay=10\n" + extra);
  }
  // Definitions "name;command" and the start list of the names given.
  void writeProcesses(const std::vector<std::pair<std::string, std::string>>& defs,
                      const std::vector<std::string>& starts) {
    std::string d, s;
    for (auto& [name, command] : defs) d += "DEFINE " + name + ";" + command + "\r\n";
    for (auto& name : starts) s += "CREATE " + name + "\r\n";
    jxtest::writeFile(dir_.file("JX7.smd"), d);
    jxtest::writeFile(dir_.file("JX7.smc"), s);
  }

  void start() {
    options_.onReady = [this](Manager&) {
      std::lock_guard<std::mutex> lock(mu_);
      ready_ = true;
      cv_.notify_all();
    };
    options_.onPass = [this](Manager& m) {
      if (onPass_) onPass_(m);
      ++passes_;
      std::function<bool(Manager&)> pred;
      int id;
      {
        std::lock_guard<std::mutex> lock(mu_);
        pred = pred_;
        id = predId_;
      }
      // Evaluated without the lock: predicates read what the handlers record.
      if (pred && pred(m)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (predId_ == id) pred_ = nullptr;
        cv_.notify_all();
      }
    };
    options_.onProcessEnd = [this](Manager&, SvcProcessEntry& e, std::uint32_t code) {
      std::lock_guard<std::mutex> lock(mu_);
      ends_[e.name].push_back(code);
    };
    thread_ = std::thread([this] {
      svcmgr::RunServiceManager(m_, options_);
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [this] { return ready_ || ended_; }));
  }
  // Waits until `pred` holds after a pass of the loop (it runs on the loop
  // thread); a pass is asked for first.
  void waitUntil(std::function<bool(Manager&)> pred) {
    std::unique_lock<std::mutex> lock(mu_);
    pred_ = std::move(pred);
    ++predId_;
    lock.unlock();
    svcmgr::WakeServiceManager();
    lock.lock();
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(120), [this] { return !pred_ || ended_; }))
        << "the run never got there";
    ASSERT_FALSE(pred_) << "the run ended first";
  }
  // Waits for a pass that began after the call: what the test sent before
  // has been seen by the loop.
  void waitPass() {
    for (int i = 0; i < 2; ++i) {
      int n = passes_;
      waitUntil([this, n](Manager&) { return passes_ > n; });
    }
  }
  std::vector<std::uint32_t> endsOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return ends_[name];
  }
  void stop() {
    svcmgr::SignalStop();
    thread_.join();
  }
  std::string log() const { return jxtest::readFile(dir_.file("svc.log")); }
  static std::string msg(unsigned n, const std::string& ins) { return ManagerFixture::msg(n, ins); }

  jxtest::TempDir dir_;
  jxtest::FixedClock clock_;
  jxtest::InstalledClock installed_;
  Manager m_;
  svcmgr::RunOptions options_;
  std::function<void(Manager&)> onPass_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<bool(Manager&)> pred_;
  bool ready_ = false, ended_ = false;
  int predId_ = 0;
  std::atomic<int> passes_{0};
  std::map<std::string, std::vector<std::uint32_t>> ends_;
};

std::string childCommand(const std::string& args) { return svctest::child() + " " + args; }

std::string selfExe() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(RunTest, RestartsAfterTheDelayUntilTheLimitAndNotForOtherCodes) {
  writeIni("port=0\nrestart_limit=(60,3)\n");
  // The agent's 70 (its port in use) asks for a restart as 47 does; another
  // program's 70 does not.
  ASSERT_EQ(::mkdir(dir_.file("bin").c_str(), 0755), 0);
  jxtest::writeFile(dir_.file("bin/jxagent"), jxtest::readFile(svctest::child()));
  ASSERT_EQ(::chmod(dir_.file("bin/jxagent").c_str(), 0755), 0);
  writeProcesses({{"E47", childCommand("exit /dev/null 47")},
                  {"E110", childCommand("sequence /dev/null " + dir_.file("n110") + " 110 0")},
                  {"Zero", childCommand("exit /dev/null 0")},
                  {"A70", dir_.file("bin/jxagent") + " exit /dev/null 70"},
                  {"E70", childCommand("exit /dev/null 70")}},
                 {"E47", "E110", "Zero", "A70", "E70"});
  start();
  auto planned = [](Manager& m, const char* name, std::size_t ends, bool again) {
    SvcProcessEntry* e = m.list.find(name);
    return !e->running() && (e->startTick != 0) == again && e->restartCount == (again ? ends : 0);
  };
  waitUntil([&](Manager& m) {
    return endsOf("Zero").size() == 1 && endsOf("E110").size() == 1 && endsOf("E47").size() == 1 &&
           planned(m, "E47", 1, true) && endsOf("A70").size() == 1 && planned(m, "A70", 1, true) &&
           endsOf("E70").size() == 1;
  });
  for (std::size_t k = 2; k <= 4; ++k) {
    clock_.elapse(10000);
    waitUntil([&](Manager& m) {
      return endsOf("E47").size() == k && planned(m, "E47", k, k < 4) &&
             endsOf("A70").size() == k && planned(m, "A70", k, k < 4) &&
             (k < 4 || endsOf("E110").size() == 2);
    });
  }
  EXPECT_EQ(endsOf("E110"), (std::vector<std::uint32_t>{110, 0}));
  EXPECT_EQ(endsOf("Zero"), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(endsOf("E70"), (std::vector<std::uint32_t>{70}));
  stop();
  std::string text = log();
  EXPECT_EQ(countOf(text, msg(22038, "E47|10|")), 3);
  EXPECT_EQ(countOf(text, msg(22039, "E47|0:30|3|")), 1);
  EXPECT_EQ(countOf(text, msg(22038, "A70|10|")), 3);
  EXPECT_EQ(countOf(text, msg(22039, "A70|0:30|3|")), 1);
  EXPECT_EQ(text.find("U22038 ??? (E70"), std::string::npos);
  EXPECT_EQ(countOf(text, msg(22038, "E110|10|")), 1);
  EXPECT_EQ(countOf(text, msg(22022, "E110|0|")), 1);
  EXPECT_EQ(text.find("U22038 ??? (Zero"), std::string::npos);
  EXPECT_NE(text.find(msg(22017, "12.2.0+build.1197|")), std::string::npos);
  EXPECT_NE(text.find(msg(22001, "12.2.0+build.1197|")), std::string::npos);
}

// An agent whose port another program holds waits for it, tried again
// every few seconds however often, none counted against restart_limit, its
// holder named once; it starts once the port is free. The service's status
// names what waits and what the restart limit gave up on.
TEST_F(RunTest, AnAgentWhosePortIsTakenIsTriedForAsLongAsItTakes) {
  writeIni("port=0\nrestart_limit=(60,1)\n");
  ASSERT_EQ(::mkdir(dir_.file("bin").c_str(), 0755), 0);
  jxtest::writeFile(dir_.file("bin/jxagent"), jxtest::readFile(svctest::child()));
  ASSERT_EQ(::chmod(dir_.file("bin/jxagent").c_str(), 0755), 0);
  const int port = jxtest::reservePort();
  jxtest::writeFile(dir_.file("bin/term -"), "[TCP/IP]\nport=" + std::to_string(port) + "\n");
  writeProcesses({{"A", dir_.file("bin/jxagent") + " term -;" + dir_.file("bin")},
                  {"E47", childCommand("exit /dev/null 47")}},
                 {"A", "E47"});
  const int holder = svctest::listener(port);
  ASSERT_GE(holder, 0);
  start();
  const auto waiting = [](Manager& m, unsigned tries) {
    SvcProcessEntry* a = m.list.find("A");
    return !a->running() && a->startTick != 0 && a->portTries == tries;
  };
  waitUntil([&](Manager& m) { return waiting(m, 1) && endsOf("E47").size() == 1; });
  for (unsigned k = 2; k <= 5; ++k) {
    clock_.elapse(5000);
    waitUntil([&](Manager& m) { return waiting(m, k); });
  }
  waitUntil([&](Manager& m) {
    return endsOf("E47").size() == 2 &&
           m.serviceStatus == "Process A waits for its port, held by uid " +
                                  std::to_string(::geteuid()) + " (process id " +
                                  std::to_string(::getpid()) + ", " + selfExe() +
                                  "). Process E47 is not started again (restart_limit).";
  });
  ::close(holder);
  clock_.elapse(5000);
  waitUntil([&](Manager& m) {
    return m.list.find("A")->running() &&
           m.serviceStatus == "Process E47 is not started again (restart_limit).";
  });
  stop();
  const std::string text = log();
  EXPECT_EQ(countOf(text, "U22060 ??? (A|"), 1) << text;
  EXPECT_EQ(countOf(text, msg(22061, "A|5|")), 1) << text;
  EXPECT_EQ(countOf(text, "U22039 ??? (A|"), 0);
  EXPECT_EQ(countOf(text, msg(22004, "A|")), 2);  // the first try and the start
  EXPECT_EQ(countOf(text, "U22039 ??? (E47|"), 1);
}

// A program's own error line ("<3>", read shortly before its end) is the one
// error line of that end: the manager's line of it is a notice. The
// manager's "<3>" stays for what it alone can explain: an end after no
// error line of the program's, or after one long before, and the restart
// limit.
TEST_F(RunTest, TheProgramsOwnErrorLineMakesTheManagersLineOfItsEndANotice) {
  const std::string journal = dir_.file("journal");
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  m_.journal = true;
  m_.journalStream = svcmgr::JournalStream(fd);
  const std::string fifo = dir_.file("old.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeIni("port=0\nrestart_limit=(60,1)\n");
  writeProcesses({{"Said", childCommand("stderr /dev/null 70 \"<3>port 2300 is taken\\n\"")},
                  {"Plain", childCommand("stderr /dev/null 70 \"port 2300 is taken\\n\"")},
                  {"Warned", childCommand("stderr /dev/null 70 \"<4>a warning\\n\"")},
                  {"Limit", childCommand("stderr /dev/null 47 \"<3>once more\\n\"")},
                  {"Old", childCommand("stderr-then /dev/null 70 \"<3>long ago\\n\" " + fifo)}},
                 {"Said", "Plain", "Warned", "Limit", "Old"});
  start();
  waitUntil([&](Manager& m) {
    return endsOf("Said").size() == 1 && endsOf("Plain").size() == 1 &&
           endsOf("Warned").size() == 1 && endsOf("Limit").size() == 1 &&
           m.list.find("Limit")->startTick != 0 && log().find("Old: long ago") != std::string::npos;
  });
  // Old ends 11 s after its line; Limit starts again and ends once more,
  // beyond its limit.
  clock_.elapse(11000);
  ::close(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  waitUntil([&](Manager&) { return endsOf("Old").size() == 1 && endsOf("Limit").size() == 2; });
  stop();
  ::close(fd);
  // The priority of the manager's last line on each program's end.
  std::map<std::string, std::string> ended;
  const std::string text = jxtest::readFile(journal);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find("U22022 ") == std::string::npos) continue;
    for (const char* name : {"Said", "Plain", "Warned", "Limit", "Old"}) {
      if (line.find(std::string("(") + name + "|") != std::string::npos) {
        ended[name] = line.substr(0, 3);
      }
    }
  }
  EXPECT_EQ(
      ended,
      (std::map<std::string, std::string>{
          {"Said", "<5>"}, {"Plain", "<3>"}, {"Warned", "<3>"}, {"Limit", "<3>"}, {"Old", "<3>"}}))
      << text;
  EXPECT_NE(text.find("<3>Said: port 2300 is taken\n"), std::string::npos) << text;
}

// A crash or a kill from outside leaves the host without its program: the
// end counts as a restart request (within the limit, after restart_delay
// but 5 seconds at most, while an end with 47 beside it waits the whole
// delay); an end the manager's own stop caused does not.
TEST_F(RunTest, AnEndBySignalIsRestartedUnlessTheManagerStoppedIt) {
  writeIni("port=0\nrestart_limit=(60,3)\n");  // restart_delay=10
  writeProcesses({{"K", childCommand("sequence /dev/null " + dir_.file("nk") + " s9 s11 wait")},
                  {"T", childCommand("sequence /dev/null " + dir_.file("nt") + " wait")},
                  {"E", childCommand("sequence /dev/null " + dir_.file("ne") + " 47 wait")}},
                 {"K", "T", "E"});
  bool stopSent = false;
  onPass_ = [&](Manager& m) {
    SvcProcessEntry* t = m.list.find("T");
    if (!stopSent && t->running()) {
      svcmgr::StopManagedProcess(m, *t, 'S', false);
      stopSent = true;
    }
  };
  start();
  auto planned = [](Manager& m, const char* name) {
    SvcProcessEntry* e = m.list.find(name);
    return !e->running() && e->startTick != 0;
  };
  waitUntil([&](Manager& m) {
    return endsOf("K").size() == 1 && planned(m, "K") && endsOf("E").size() == 1 && planned(m, "E");
  });
  // 5 seconds on: K runs again (and ends once more), E still waits.
  clock_.elapse(5000);
  bool eWaits = false;
  waitUntil([&](Manager& m) {
    if (endsOf("K").size() != 2 || !planned(m, "K")) return false;
    eWaits = planned(m, "E");
    return true;
  });
  EXPECT_TRUE(eWaits);
  EXPECT_EQ(endsOf("E").size(), 1u);
  clock_.elapse(5000);
  waitUntil([&](Manager& m) {
    return m.list.find("K")->running() && m.list.find("E")->running() && endsOf("T").size() == 1 &&
           !planned(m, "T");
  });
  EXPECT_EQ(endsOf("K"), (std::vector<std::uint32_t>{128 + 9, 0xC0000005}));
  EXPECT_EQ(endsOf("T"), (std::vector<std::uint32_t>{128 + 15}));
  EXPECT_EQ(endsOf("E"), (std::vector<std::uint32_t>{47}));
  stop();
  std::string text = log();
  EXPECT_EQ(countOf(text, "U2001300 ??? (K|"), 2);
  EXPECT_NE(text.find("|9|SIGKILL|)"), std::string::npos) << text;
  EXPECT_NE(text.find("|11|SIGSEGV|)"), std::string::npos) << text;
  EXPECT_EQ(countOf(text, msg(22038, "K|5|")), 2);
  EXPECT_EQ(countOf(text, msg(22038, "E|10|")), 1);
  EXPECT_EQ(text.find("U2001300 ??? (T|"), std::string::npos);
  EXPECT_EQ(text.find("U22038 ??? (T|"), std::string::npos);
  // The run's own stop at its end restarts nothing either.
  EXPECT_EQ(countOf(text, "U2001300"), 2);
}

TEST_F(RunTest, An248StartsAtOnceAndASecondOneDuringTheSelfRestartIsLogged) {
  writeIni("port=0\n");
  writeProcesses({{"D", childCommand("sequence /dev/null " + dir_.file("nd") + " 248 248 0")}},
                 {"D"});
  int hookCalls = 0;
  options_.restartServiceManager = [&](Manager&, SvcProcessEntry& e) {
    ++hookCalls;
    EXPECT_EQ(e.name, "D");
    return true;
  };
  start();
  waitUntil([&](Manager& m) { return endsOf("D").size() == 3 && !m.list.find("D")->running(); });
  EXPECT_EQ(endsOf("D"), (std::vector<std::uint32_t>{248, 248, 0}));
  EXPECT_EQ(hookCalls, 1);
  stop();
  std::string text = log();
  EXPECT_EQ(countOf(text, msg(22053, "")), 1);
  EXPECT_EQ(countOf(text, "U22007 ??? (D|"), 3);  // started three times, without a delay
  EXPECT_EQ(text.find("U22038"), std::string::npos);
  // The self-restart leaves its processes to the next run.
  EXPECT_EQ(access(dir_.file("JX7.smr").c_str(), F_OK), 0);
}

TEST_F(RunTest, SeventyProcessesEndingAtOnceAreEachLogged) {
  writeIni("port=0\n");
  std::vector<std::pair<std::string, std::string>> defs;
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) {
    std::string name = "P" + std::to_string(i);
    std::string args = i % 10 == 3   ? "segv /dev/null"
                       : i % 10 == 7 ? "ignore-term /dev/null"
                                     : "exit /dev/null " + std::to_string(i % 30 + 1);
    defs.emplace_back(name, childCommand(args));
    names.push_back(name);
  }
  writeProcesses(defs, names);
  // The ones that ignore SIGTERM are killed ('A') as soon as they run.
  onPass_ = [](Manager& m) {
    for (auto& e : m.list.entries) {
      if (e->running() && !e->killedByManager &&
          e->commandLine.find("ignore-term") != std::string::npos) {
        svcmgr::StopManagedProcess(m, *e, 'A', false);
      }
    }
  };
  start();
  waitUntil([&](Manager&) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t total = 0;
    for (auto& [name, codes] : ends_) total += codes.size();
    return total == 70;
  });
  stop();
  std::string text = log();
  for (int i = 0; i < 70; ++i) {
    std::string name = "P" + std::to_string(i);
    SCOPED_TRACE(name);
    EXPECT_EQ(countOf(text, "U22012 ??? (" + name + "|"), 1);
    if (i % 10 == 3) {
      EXPECT_EQ(countOf(text, "U22042 ??? (" + name + "|"), 1);
    } else if (i % 10 == 7) {
      EXPECT_EQ(countOf(text, "U22041 ??? (" + name + "|"), 1);
    } else {
      EXPECT_EQ(countOf(text, msg(22022, name + "|" + std::to_string(i % 30 + 1) + "|")), 1);
    }
  }
}

// --- request channels ---

std::vector<std::uint8_t> type5() { return {4, 0, 5, 0}; }

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  return fd;
}

int connectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
  return fd;
}

void sendBytes(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything until the manager closes the connection (a reset counts as the end).
std::vector<std::uint8_t> replyOf(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[512];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

// The service port a type-5 reply names; -1 for anything but such a reply.
int replyPort(const std::vector<std::uint8_t>& r) {
  if (r.size() != 26 || r[0] != 26 || r[1] != 0 || r[2] != 5 || r[3] != 0 || r[21] != '2')
    return -1;
  return r[24] | (r[25] << 8);
}

// A TCP port bound and listening on every address (dual stack) by the test.
struct TakenPort {
  int fd = -1;
  int port = 0;
  explicit TakenPort(int wanted = 0) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(wanted));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  }
  ~TakenPort() {
    if (fd >= 0) close(fd);
  }
};

// A run on a port of its own, with the extra ini lines; the port.
class TcpRunTest : public RunTest {
 protected:
  int startOnAFreePort(const std::string& extra) {
    const int port = jxtest::reservePort();
    writeIni("port=" + std::to_string(port) + "\n" + extra);
    writeProcesses({}, {});
    start();
    return port;
  }
};

TEST_F(RunTest, ARangeWithItsFirstPortTakenBindsTheNextForTcpAndUdp) {
  TakenPort taken;
  ASSERT_GT(taken.port, 0);
  ASSERT_LT(taken.port, 65530);
  writeIni("port=(" + std::to_string(taken.port) + "," + std::to_string(taken.port + 4) + ")\n");
  writeProcesses({}, {});
  start();
  int port = m_.servicePort;  // settled before the loop began
  EXPECT_GT(port, taken.port);
  EXPECT_TRUE(m_.tcpUp);
  EXPECT_TRUE(m_.udpUp);
  EXPECT_EQ(replyPort(replyOf([&] {
              int fd = connectTcp(port);
              sendBytes(fd, type5());
              return fd;
            }())),
            port);
  int fd = connectUnix(dir_.file("jx7svcmgr.0"));
  sendBytes(fd, type5());
  EXPECT_EQ(replyPort(replyOf(fd)), port);
  stop();
  EXPECT_NE(log().find(msg(22032, "TCP|" + std::to_string(port) + "|")), std::string::npos);
  EXPECT_NE(log().find(msg(22032, "UDP|" + std::to_string(port) + "|")), std::string::npos);
}

TEST_F(RunTest, AllPortsTakenOrPortZeroLeaveTheUnixSocketAlone) {
  TakenPort taken;
  ASSERT_GT(taken.port, 0);
  struct Case {
    std::string port;
    int servicePort;
  };
  const Case cases[] = {{std::to_string(taken.port), taken.port + 1}, {"0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    writeIni("port=" + c.port + "\n");
    // A program started with the service port on its command line.
    std::string args = dir_.file("args" + c.port);
    writeProcesses({{"A", childCommand("args " + args + " -svc%port%")}}, {"A"});
    ready_ = ended_ = false;
    ends_.clear();
    m_.servicePort = 0;
    m_.tcpUp = m_.udpUp = false;
    start();
    EXPECT_FALSE(m_.tcpUp);
    EXPECT_FALSE(m_.udpUp);
    int fd = connectUnix(dir_.file("jx7svcmgr.0"));
    sendBytes(fd, type5());
    EXPECT_EQ(replyPort(replyOf(fd)), c.servicePort);
    waitUntil([&](Manager&) { return endsOf("A").size() == 1; });
    stop();
    EXPECT_NE(jxtest::readFile(args).find("\n-svc" + std::to_string(c.servicePort) + "\n"),
              std::string::npos);
  }
}

TEST_F(RunTest, TheUnixSocketSkipsALiveListenerAndReusesAStaleSocketOnly) {
  writeIni("port=0\n");
  writeProcesses({}, {});
  std::string zero = dir_.file("jx7svcmgr.0"), one = dir_.file("jx7svcmgr.1");
  auto bound = [&](bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", zero.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
    return fd;
  };
  struct Case {
    const char* what;
    std::string expected;
  };
  for (const Case& c : {Case{"live", one}, Case{"stale", zero}, Case{"file", one}}) {
    SCOPED_TRACE(c.what);
    unlink(zero.c_str());
    int held = -1;
    if (std::string(c.what) == "live") held = bound(true);
    if (std::string(c.what) == "stale") close(bound(false));
    if (std::string(c.what) == "file") jxtest::writeFile(zero, "not a socket");
    ready_ = ended_ = false;
    m_.pipePath.clear();
    start();
    EXPECT_EQ(m_.pipePath, c.expected);
    struct stat st {};
    ASSERT_EQ(stat(c.expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    int fd = connectUnix(c.expected);
    sendBytes(fd, type5());
    EXPECT_EQ(replyPort(replyOf(fd)), 0);
    stop();
    if (std::string(c.what) == "file") {
      EXPECT_EQ(jxtest::readFile(zero), "not a socket");
    }
    if (held >= 0) close(held);
    EXPECT_NE(access(c.expected.c_str(), F_OK), 0);  // the run removed its own socket
  }
}

// The socket's directory: made for the manager alone when missing; one that
// others could change stops the run before anything is made there.
TEST_F(RunTest, TheSocketDirectoryIsTheManagersOwnOrTheRunDoesNotStart) {
  writeProcesses({}, {});
  std::string open = dir_.file("open"), linked = dir_.file("linked"), real = dir_.file("real");
  std::string shared = dir_.file("shared"), inShared = shared + "/sock";
  std::string foreign = dir_.file("foreign"), made = dir_.file("made");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(inShared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string dir, why, looked;  // looked: where nothing may appear
  };
  std::vector<Case> cases = {
      {open, "writable by group or others", open},
      {linked, "a symbolic link", real},
      {inShared, "in " + shared + ", which others may write to", inShared},
  };
  if (root) cases.push_back({foreign, "owned by uid 65534", foreign});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    writeIni("port=0\n", c.dir);
    ready_ = ended_ = false;
    start();
    EXPECT_TRUE(ended_);
    stop();
    EXPECT_NE(log().find("The socket directory " + c.dir + " is " + c.why +
                         ": the service manager does not use it and does not start."),
              std::string::npos)
        << log();
    EXPECT_NE(log().find(msg(22002, "12.2.0+build.1197|")), std::string::npos);
    EXPECT_NE(access((c.looked + "/jx7svcmgr.0").c_str(), F_OK), 0);
  }
  // A missing one is made: others may pass through it, not read or write it.
  writeIni("port=0\n", made);
  ready_ = ended_ = false;
  start();
  EXPECT_FALSE(ended_);
  struct stat st {};
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(m_.pipePath, made + "/jx7svcmgr.0");
  int fd = connectUnix(m_.pipePath);
  sendBytes(fd, type5());
  EXPECT_EQ(replyPort(replyOf(fd)), 0);
  stop();
}

TEST_F(TcpRunTest, ARequestInPiecesIsServedAndABadLengthIsClosedWithoutAReply) {
  int port = startOnAFreePort("");
  ASSERT_TRUE(m_.tcpUp);
  int fd = connectUnix(m_.pipePath);
  sendBytes(fd, {4});
  waitPass();
  sendBytes(fd, {0, 5});
  waitPass();
  sendBytes(fd, {0});
  EXPECT_EQ(replyPort(replyOf(fd)), port);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> tooLong(7200, 0);
  tooLong[0] = 7200 & 0xFF;
  tooLong[1] = 7200 >> 8;
  tooLong[2] = 5;
  std::vector<std::uint8_t> longest(7168, 0);  // states 7168: one more than allowed
  longest[0] = 0x00;
  longest[1] = 0x1C;
  longest[2] = 5;
  const Case cases[] = {
      {"stated 3, sent 4", {3, 0, 5, 0}},
      {"stated 26, sent 4 and closed", {26, 0, 5, 0}},
      {"stated 7200", tooLong},
      {"stated 7168", longest},
  };
  for (const Case& c : cases) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (tcp ? " over TCP" : " over the Unix socket"));
      int s = tcp ? connectTcp(port) : connectUnix(m_.pipePath);
      send(s, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
      if (c.bytes[0] == 26) shutdown(s, SHUT_WR);
      EXPECT_TRUE(replyOf(s).empty());
    }
  }
  stop();
}

// Whether the manager has closed the connection (its end, or a reset).
bool closedByManager(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(TcpRunTest, SilentClientsGiveWayAndCloseAfterTheirDeadlines) {
  int port = startOnAFreePort("");
  ASSERT_TRUE(m_.tcpUp);
  // A full table of silent connections (root's: no per-peer limit).
  std::vector<int> silent;
  for (int i = 0; i < svcmgr::kClientSlots; ++i) silent.push_back(connectTcp(port));
  waitPass();
  // One that began its request, then stopped.
  int partial = connectTcp(port);
  sendBytes(partial, {4});
  waitPass();
  // The oldest silent one made room for it.
  EXPECT_TRUE(closedByManager(silent[0]));
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(closedByManager(silent[i])) << i;
  // A request is served at once, another silent one giving way.
  int next = connectTcp(port);
  sendBytes(next, type5());
  EXPECT_EQ(replyPort(replyOf(next)), port);
  EXPECT_TRUE(closedByManager(silent[1]));
  // After the first byte's time the silent ones are closed; the partial
  // request has its 5 seconds.
  clock_.elapse(svcmgr::kFirstByteTimeoutMs);
  waitPass();
  for (std::size_t i = 2; i < silent.size(); ++i) EXPECT_TRUE(closedByManager(silent[i])) << i;
  EXPECT_FALSE(closedByManager(partial));
  clock_.elapse(svcmgr::kRequestTimeoutMs - svcmgr::kFirstByteTimeoutMs);
  waitPass();
  EXPECT_TRUE(replyOf(partial).empty());
  for (int fd : silent) EXPECT_TRUE(replyOf(fd).empty());
  stop();
}

// A GET-PROCESS-LIST request (type 2).
std::vector<std::uint8_t> listRequest() { return {4, 0, 2, 0}; }

// The records of a list reply; -1 when the bytes are not whole records.
int listRecords(const std::vector<std::uint8_t>& r) {
  int n = 0;
  std::size_t at = 0;
  while (at + 4 <= r.size()) {
    std::size_t length = r[at] | (r[at + 1] << 8);
    if (length != 192 || r[at + 2] != 2 || r[at + 3] != 0 || at + length > r.size()) return -1;
    at += length;
    ++n;
  }
  return at == r.size() ? n : -1;
}

TEST_F(RunTest, LongRepliesArriveWholeAndAClientThatStopsReadingIsDropped) {
  writeIni("port=0\n");
  std::vector<std::pair<std::string, std::string>> defs;
  for (int i = 0; i < 3000; ++i) defs.emplace_back("P" + std::to_string(i), "/bin/true");
  writeProcesses(defs, {});
  start();
  // One client asks and reads nothing: its reply fills the socket's buffer.
  int stuck = connectUnix(m_.pipePath);
  sendBytes(stuck, listRequest());
  waitPass();
  // Others are served meanwhile, a short reply and a long one read in
  // 1 KiB pieces.
  int other = connectUnix(m_.pipePath);
  sendBytes(other, type5());
  EXPECT_EQ(replyPort(replyOf(other)), 0);
  int reader = connectUnix(m_.pipePath);
  sendBytes(reader, listRequest());
  std::vector<std::uint8_t> whole;
  std::uint8_t piece[1024];
  ssize_t n;
  while ((n = recv(reader, piece, sizeof piece, 0)) > 0)
    whole.insert(whole.end(), piece, piece + n);
  close(reader);
  EXPECT_EQ(listRecords(whole), 3000);
  EXPECT_FALSE(closedByManager(stuck));
  // Five seconds without reading: the stuck client is dropped, with a line.
  clock_.elapse(svcmgr::kRequestTimeoutMs);
  waitPass();
  std::vector<std::uint8_t> part = replyOf(stuck);
  EXPECT_LT(part.size(), 3000u * 192u);
  stop();
  EXPECT_NE(log().find("The reply to local uid " + std::to_string(geteuid()) + " was cut after " +
                       std::to_string(part.size()) +
                       " of 576000 bytes: the client read nothing "
                       "for 5 seconds."),
            std::string::npos)
      << log();
}

TEST_F(TcpRunTest, TheTcpTraceShowsNoPassword) {
  int port = startOnAFreePort("[TRACE]\ntcp/ip=1\nfile=" + dir_.file("svc.trc") + "\n");
  const std::string secret = "Zq7Secret!";
  auto request = [&](std::uint16_t type, std::size_t size, std::vector<int> offsets) {
    std::vector<std::uint8_t> r(size, 0);
    r[0] = static_cast<std::uint8_t>(size & 0xFF);
    r[1] = static_cast<std::uint8_t>(size >> 8);
    r[2] = static_cast<std::uint8_t>(type);
    memcpy(&r[4], "Agent", 5);
    for (int at : offsets) memcpy(&r[static_cast<std::size_t>(at)], secret.data(), secret.size());
    return r;
  };
  for (auto r : {request(3, 250, {69}), request(7, 1000, {880, 976}), request(15, 40, {4, 21})}) {
    int fd = connectTcp(port);
    sendBytes(fd, r);
    replyOf(fd);
  }
  // A datagram is dumped too (and, being no type 16, not served).
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> datagram = request(3, 100, {69});
  ASSERT_EQ(
      sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
      100);
  close(udp);
  waitPass();
  stop();
  std::string trace = jxtest::readFile(dir_.file("svc.trc"));
  EXPECT_EQ(countOf(trace, "Message on TCP-Socket"), 3) << trace;
  EXPECT_EQ(countOf(trace, "Message on UDP-Socket"), 1) << trace;
  EXPECT_EQ(trace.find("Zq7"), std::string::npos);
  // Nor in the hex columns: no line holds the secret's first bytes.
  for (const char* hex : {"5A 71 37", "5a 71 37", "5A7137", "5a7137"}) {
    EXPECT_EQ(trace.find(hex), std::string::npos) << hex;
  }
}

}  // namespace
