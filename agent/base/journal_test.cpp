#include "agent/base/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/base/message_file.h"
#include "platform/event_log.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using jx7::Journal;
using jx7::Priority;

// A journal that writes into a pipe the test reads, as the service manager
// reads the agent's standard error.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    journal_ = std::make_unique<Journal>(clock_, pipe_[1]);
  }
  void TearDown() override {
    journal_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  // The lines written since the last call.
  std::vector<std::string> lines() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      out.push_back(text.substr(at, end - at));
    }
    return out;
  }

  bool offer(Priority p, std::uint32_t number, const std::string& text) {
    return journal_->offer(p, number, text.data(), text.size());
  }

  static std::string program() { return platform::programName(); }

  // `log` opened as dir_'s agent.log with the message texts given, offering
  // its lines to the journal, in service mode.
  void openLog(jx7::Logger& log, const std::string& texts) {
    jxtest::writeFile(dir_.file("JX.msl"), texts);
    messages_.load(tstring(dir_.file("JX.msl").c_str()), "E", jx7::MessageFile::kFull);
    ASSERT_TRUE(log.open(tstring(dir_.file("agent.log").c_str()), 2, 0, 1, false, tstring()));
    log.setMessageFile(&messages_);
    log.setJournal(journal_.get());
    journal_->setServiceMode(true);
  }

  jxtest::TempDir dir_;
  jx7::MessageFile messages_;

  jxtest::FixedClock clock_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<Journal> journal_;
};

TEST_F(JournalTest, OutsideServiceModeOnlyTheLinesThatAreAlwaysWrittenGoOutWithoutPriority) {
  EXPECT_FALSE(offer(Priority::kWarning, 2000012, "U02000012 The CP a could not be reached."));
  journal_->write(Priority::kError, "Unable to open INI File.");
  journal_->write(Priority::kWarning, "U02001282 x|GLOBAL|");
  journal_->settle("Connected.");
  EXPECT_EQ(lines(), (std::vector<std::string>{program() + ": Unable to open INI File.",
                                               program() + ": warning: U02001282 x|GLOBAL|"}));
}

// A CP retried every minute: one line per cause, not one per retry; a new
// cause is a line of its own; once the server is reached again, one info
// line says so and a later failure is told again.
TEST_F(JournalTest, EachCauseOnceUntilTheTroubleIsOver) {
  journal_->setServiceMode(true);
  const std::string unreachable = "U02000012 The CP 127.0.0.1:9 could not be reached.";
  const std::string other = "U02000019 A CP of the system B answered; this agent belongs to A.";
  for (int retry = 0; retry < 5; ++retry) {
    offer(Priority::kWarning, 2000012, unreachable);
    offer(Priority::kWarning, 0, "Unable to obtain address for 'nowhere', reason 'x'.");
    clock_.elapse(60000);
  }
  offer(Priority::kError, 2000019, other);
  offer(Priority::kError, 2000019, other);
  journal_->settle("Connected to the system A through the CP X.");
  journal_->settle("Connected to the system A through the CP X.");  // nothing said since
  offer(Priority::kWarning, 2000012, unreachable);
  const std::string p = program();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "<4>" + p + ": warning: " + unreachable,
                         "<4>" + p +
                             ": warning: Unable to obtain address for 'nowhere', reason "
                             "'x'.",
                         "<3>" + p + ": " + other,
                         "<6>" + p + ": Connected to the system A through the CP X.",
                         "<4>" + p + ": warning: " + unreachable,
                     }));
  journal_->write(Priority::kError, "The agent ended.");
  EXPECT_EQ(lines(), std::vector<std::string>{"<3>" + p + ": The agent ended."});
}

// A flood of refusals of one kind (each from another peer) costs a few lines
// a window; the next window's first line says how many were left out.
TEST_F(JournalTest, ALineKindBeyondItsShareOfAWindowIsCounted) {
  journal_->setServiceMode(true);
  for (int peer = 0; peer < 20; ++peer) {
    offer(Priority::kWarning, 2000100, "U02000100 Frames from 10.0.0." + std::to_string(peer));
  }
  offer(Priority::kWarning, 2000012, "U02000012 another kind");
  EXPECT_EQ(lines().size(), static_cast<std::size_t>(Journal::kLinesPerWindow) + 1);
  clock_.elapse(Journal::kWindowMillis);
  offer(Priority::kWarning, 2000100, "U02000100 Frames from 10.0.1.1");
  const std::vector<std::string> next = lines();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].find("U02000100 Frames from 10.0.1.1 (12 more lines of this kind were not "
                         "shown)"),
            std::string::npos)
      << next[0];
}

// Nobody reads the pipe: the journal loses lines rather than wait, and says
// so once there is room again.
TEST_F(JournalTest, AFullStandardErrorLosesLinesWithoutWaiting) {
  journal_->setServiceMode(true);
  const int size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
  ASSERT_GT(size, 0);
  const std::string filler(static_cast<std::size_t>(size), 'f');
  int fill = ::open(("/proc/self/fd/" + std::to_string(pipe_[1])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fill, 0);
  while (::write(fill, filler.data(), filler.size()) > 0) {
  }
  ::close(fill);
  EXPECT_FALSE(offer(Priority::kWarning, 1, "lost"));
  journal_->write(Priority::kError, "lost too");
  EXPECT_EQ(journal_->droppedLines(), 2u);
  // The pipe's own descriptor stays blocking for everyone else.
  EXPECT_EQ(::fcntl(pipe_[1], F_GETFL) & O_NONBLOCK, 0);
  char buffer[65536];
  while (::read(pipe_[0], buffer, sizeof buffer) > 0) {
  }
  journal_->write(Priority::kError, "after");
  EXPECT_EQ(lines(), (std::vector<std::string>{"<4>" + program() +
                                                   ": warning: 2 lines for the journal were lost: "
                                                   "standard error was full.",
                                               "<3>" + program() + ": after"}));
}

// The log offers its warnings and errors by the type letter of the message:
// 'W' and 'E' go, 'I' does not; free texts given a priority go too.
TEST_F(JournalTest, TheLogOffersItsWarningsAndErrorsByTheirTypeLetter) {
  jx7::Logger log(clock_);
  openLog(log,
          "02000004EIConnected to the CP &01.\n"
          "02000012EWThe CP &01 could not be reached.\n"
          "02000019EEA CP of the system &01 answered; this agent belongs to &02.\n");
  log.log(2000004, "CP1|");
  log.log(2000012, "127.0.0.1:9|");
  log.log(2000012, "127.0.0.1:9|");
  log.log(2000019, "B|A|");
  log.trace("Connect-Error: a free text without priority");
  log.trace(Priority::kWarning, "Unable to obtain address for '%s'.", "nowhere");
  log.close();
  const std::string p = program();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "<4>" + p +
                             ": warning: U02000012 The CP 127.0.0.1:9 could not be "
                             "reached.",
                         "<3>" + p +
                             ": U02000019 A CP of the system B answered; this agent "
                             "belongs to A.",
                         "<4>" + p + ": warning: Unable to obtain address for 'nowhere'.",
                     }));
  // Every line is in the log all the same, each ending in CR LF.
  const std::string text = jxtest::readFile(dir_.file("agent.log"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 6);
}

// A log whose writes fail with g_errno while it is set (a full disk).
class FailingLog : public jx7::Logger {
 public:
  explicit FailingLog(const sys::Clock& clock) : jx7::Logger(clock) {}
  void fail(int err) {
    if (g_real == nullptr) g_real = file_.writeOp;
    g_errno = err;
    file_.writeOp = [](sys::descriptor&, void*, std::size_t, sys::IOState*) -> std::int64_t {
      errno = g_errno;
      return -1;
    };
  }
  void heal() { file_.writeOp = g_real; }
  static inline int g_errno = 0;
  static inline sys::descriptor::Operation g_real = nullptr;
};

// A log it cannot write is told once per cause until the log takes lines
// again, which is told too; a cause that comes back after that is told anew.
TEST_F(JournalTest, ALogThatCannotBeWrittenIsToldOncePerCauseUntilItIsWrittenAgain) {
  FailingLog log(clock_);
  openLog(log,
          "02001283EE&01 lines could not be written to this log.\n"
          "02001294EWThe log file &01 cannot be written: &02.\n"
          "02001295EIThe log file &01 is written again; &02 lines are missing there.\n");
  const std::string path = dir_.file("agent.log");
  log.fail(ENOSPC);
  log.trace("lost 1");
  log.trace("lost 2");
  log.fail(EIO);
  log.trace("lost 3");
  log.heal();
  log.trace("written");
  log.fail(ENOSPC);
  log.trace("lost 4");
  log.trace("lost 5");
  log.heal();
  log.close();
  const std::string p = program();
  const std::string full = "<4>" + p + ": warning: U02001294 The log file " + path +
                           " cannot be written: ENOSPC: No space left on device.";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         full,
                         "<4>" + p + ": warning: U02001294 The log file " + path +
                             " cannot be written: EIO: Input/output error.",
                         "<6>" + p + ": U02001295 The log file " + path +
                             " is written again; 3 lines are missing there.",
                         full,
                     }));
}

}  // namespace
