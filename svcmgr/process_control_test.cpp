// Starting and stopping managed processes with the test program: command
// lines, output capture, variants, failures, the three stop modes and starts
// as another user.
#include "svcmgr/process_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "platform/logon.h"
#include "svcmgr/svcmgr_test_util.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

using svcmgr::SvcProcessEntry;
using svctest::child;
using svctest::ManagerFixture;
using svctest::waitForEnd;
using svctest::waitForLines;

std::vector<std::string> heldLines(const SvcProcessEntry& e) {
  return {e.capture.lines().begin(), e.capture.lines().end()};
}

std::string pidHex() {
  char text[16];
  snprintf(text, sizeof text, "%X", static_cast<unsigned>(getpid()));
  return text;
}

TEST(CommandLine, SplitsWithDoubleQuoteRules) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"prog a  b\tc", {"prog", "a", "b", "c"}},
      {"prog \"a b\" c\"d e\"f", {"prog", "a b", "cd ef"}},
      {"prog \"\" x", {"prog", "", "x"}},
      {R"(prog a\"b "c\"d" e\\"f g" h\\\"i)", {"prog", "a\"b", "c\"d", "e\\f g", "h\\\"i"}},
      {R"(prog C:\dir\x -$$l1A\3 a\\b)", {"prog", "C:\\dir\\x", "-$$l1A\\3", "a\\\\b"}},
      {"prog \"unclosed a b", {"prog", "unclosed a b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(svcmgr::SplitCommandLine(c.line), c.words);
  }
}

TEST(CommandLine, PlaceholderAndCaptureOption) {
  struct Case {
    const char* command;
    bool capture;
    std::string line;
  };
  const Case cases[] = {
      {"p -svc%port% a -SVC%PORT%", false, "p -svc2300 a -SVC%PORT%"},
      {"p -SVC%PORT% a -SVC%PORT%", false, "p -svc2300 a -SVC%PORT%"},
      {"p -svc%port%x -svc%port%", false, "p -svc2300x -svc%port%"},
      {"p -Svc%Port%", false, "p -Svc%Port%"},
      {"p", true, "p -$$l" + pidHex() + "\\3"},
      {"p -svc%port%", true, "p -svc2300 -$$l" + pidHex() + "\\3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(svcmgr::BuildCommandLine(c.command, 2300, c.capture), c.line);
  }
}

TEST(CaptureReader, HoldsTheNewestLinesOfTheChunks) {
  svcmgr::CaptureReader r;
  std::string nul("\0line", 5);
  const char* chunks[] = {"one\ntw", "o\r\n", "", "\nthree", " and more\nfour\n"};
  for (const char* c : chunks) r.feed(c, strlen(c), 3);
  r.feed(nul.data(), nul.size(), 3);  // a chunk beginning with NUL is ignored
  std::vector<std::string> held(r.lines().begin(), r.lines().end());
  EXPECT_EQ(held, (std::vector<std::string>{"", "three and more", "four"}));
  r.feed("one\ntwo\n", 8, 1);
  EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(r.lines().back(), "two");

  // Held text becomes a line once it is 65535 bytes long.
  r.clear();
  std::string big(70000, 'x');
  r.feed(big.data(), big.size(), 5);
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.lines().front().size(), 65535u);
  r.feed("\n", 1, 5);
  EXPECT_EQ(r.lines().back(), std::string(70000 - 65535, 'x'));
}

// The journal's stream full (a pipe, a socket, as systemd gives one) and
// nobody reading: lines are dropped at once and counted, never waited for;
// once there is room the count comes first, then the line.
TEST(JournalStream, AFullStreamDropsAndCountsInsteadOfBlocking) {
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    if (!socket) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      std::swap(fds[0], fds[1]);  // fds[0] the write end, as for the socket
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    }
    svcmgr::JournalStream stream(fds[0]);
    const std::string line(200, 'x');
    for (int i = 0; i < 2000; ++i) stream.write(line);
    const std::uint64_t dropped = stream.dropped();
    EXPECT_GT(dropped, 1000u);
    // Drained: the count, then the next line.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[1], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    EXPECT_EQ(got.size() % (line.size() + 1), 0u);
    EXPECT_EQ(got.size() / (line.size() + 1), 2000u - dropped);
    stream.write("after");
    EXPECT_EQ(stream.dropped(), 0u);
    got.clear();
    for (ssize_t n; (n = ::read(fds[1], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    EXPECT_EQ(got, "<4>jxsvcmgr: " + std::to_string(dropped) +
                       " lines for standard error were dropped: it took no more.\nafter\n");
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(StderrLines, CutsLongLinesBlanksControlsAndPassesAHundredASecond) {
  using Lines = std::vector<std::string>;
  svcmgr::StderrLines s;
  const std::size_t max = svcmgr::StderrLines::kLineMax;
  EXPECT_EQ(s.feed("one\ntw", 6, 0), Lines{"one"});
  std::string next = "o\r\n\x1b[1mbold\ttab\n";
  EXPECT_EQ(s.feed(next.data(), next.size(), 0), (Lines{"two", " [1mbold tab"}));
  // A line that never ends holds kLineMax bytes, whatever comes after.
  std::string big(max - 10, 'x');
  EXPECT_TRUE(s.feed(big.data(), big.size(), 0).empty());
  std::string more(5000, 'y');
  EXPECT_TRUE(s.feed(more.data(), more.size(), 0).empty());
  Lines cut = s.feed("zz\nafter\n", 9, 0);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], big + std::string(10, 'y') + " [cut]");
  EXPECT_EQ(cut[1], "after");
  // A line of exactly kLineMax bytes is whole, also before a CR LF.
  std::string exact(max, 'e');
  exact.push_back('\n');
  EXPECT_EQ(s.feed(exact.data(), exact.size(), 0), Lines{std::string(max, 'e')});
  exact.insert(max, "\r");
  EXPECT_EQ(s.feed(exact.data(), exact.size(), 0), Lines{std::string(max, 'e')});

  // The rate: 100 lines within a second (5 of them above), the rest counted
  // until the next second begins.
  svcmgr::StderrLines r;
  std::string burst;
  for (int i = 1; i <= 150; ++i) burst += "l" + std::to_string(i) + "\n";
  Lines first = r.feed(burst.data(), burst.size(), 5000);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.back(), "l100");
  EXPECT_TRUE(r.feed("l151\n", 5, 5999).empty());
  EXPECT_EQ(r.feed("next\n", 5, 6000),
            (Lines{"(51 more lines not passed on: over 100 a second)", "next"}));
  EXPECT_TRUE(r.feed("tail", 4, 6001).empty());
  EXPECT_EQ(r.finish(6001), Lines{"tail"});
  EXPECT_TRUE(r.finish(6001).empty());
}

class ProcessControlTest : public svctest::ManagerTest {
 protected:
  // Standard error of this process into a file while `run` runs; its text.
  static std::string standardErrorOf(const std::function<void()>& run, const std::string& file) {
    int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(into, 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(into, STDERR_FILENO);
    run();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(into);
    return jxtest::readFile(file);
  }
};

// The program's standard error reaches the log, and in service mode the
// manager's standard error, line by line after its name; its start and
// failure lines go there too.
TEST_F(ProcessControlTest, StandardErrorIsPassedOnAfterTheProgramsName) {
  m_.journal = true;
  SvcProcessEntry& e =
      define("A", child() + " stderr " + dir_.file("o") + " 70 \"first\\n<3>second\\nno end\"");
  SvcProcessEntry& missing = define("M", dir_.file("missing"));
  std::string shown = standardErrorOf(
      [&] {
        ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
        EXPECT_EQ(waitForEnd(e), 70u);
        svcmgr::CloseStandardError(m_, e);
        EXPECT_EQ(e.stderrReadEnd, -1);
        EXPECT_FALSE(svcmgr::StartManagedProcess(m_, missing, 0, nullptr));
      },
      dir_.file("stderr"));
  // A line's priority prefix stays at its start, where the journal reads it;
  // the manager's own failures are errors, one line a cause (22008 with its
  // code goes to the log).
  EXPECT_EQ(shown, "A: first\n<3>A: second\nA: no end\n<3>jxsvcmgr: Process M: its program " +
                       dir_.file("missing") +
                       " cannot be run (ENOENT: No such file or directory): correct its "
                       "definition (DEFINE M).\n");
  EXPECT_TRUE(logged(22008, "M|2|"));
  std::string text = log();
  std::size_t at = 0;
  for (const char* line : {" - A: first\r\n", " - A: second\r\n", " - A: no end\r\n"}) {
    at = text.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  // Without service mode the lines go to the log alone.
  m_.journal = false;
  SvcProcessEntry& quiet = define("Q", child() + " stderr " + dir_.file("o") + " 0 quiet\\n");
  shown = standardErrorOf(
      [&] {
        ASSERT_TRUE(svcmgr::StartManagedProcess(m_, quiet, 0, nullptr));
        EXPECT_EQ(waitForEnd(quiet), 0u);
        svcmgr::CloseStandardError(m_, quiet);
      },
      dir_.file("stderr"));
  EXPECT_EQ(shown, "");
  EXPECT_NE(log().find(" - Q: quiet\r\n"), std::string::npos);
}

// A flood costs 100 lines a second in the log; the rest is counted.
TEST_F(ProcessControlTest, AFloodOnStandardErrorIsCounted) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  SvcProcessEntry& e = define("F", child() + " flood " + dir_.file("o") + " 20000 0");
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
  // Read as the loop reads: more than a pipe holds.
  for (;;) {
    pollfd p{e.stderrReadEnd, POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, -1), 0);
    if (svcmgr::ReadStandardError(m_, e) == 0) break;
  }
  EXPECT_EQ(waitForEnd(e), 0u);
  svcmgr::CloseStandardError(m_, e);
  std::string text = log();
  std::size_t passed = 0;
  for (std::size_t at = 0; (at = text.find(" - F: flood ", at)) != std::string::npos; ++at)
    ++passed;
  EXPECT_EQ(passed, 100u);
  EXPECT_NE(text.find(" - F: flood 100\r\n"), std::string::npos);
  EXPECT_NE(text.find(" - F: (19900 more lines not passed on: over 100 a second)\r\n"),
            std::string::npos)
      << text.substr(text.size() - 300);
}

TEST_F(ProcessControlTest, CapturesTheLastLinesTheProgramWrites) {
  SvcProcessEntry& e = define("A", child() + " lines - 5", 3);
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 2300, nullptr));
  EXPECT_TRUE(e.running());
  EXPECT_EQ(waitForEnd(e), 0u);
  EXPECT_EQ(heldLines(e), (std::vector<std::string>{"line 3", "line 4", "line 5"}));
  EXPECT_FALSE(e.running());
  EXPECT_EQ(e.captureReadEnd, -1);
  std::string text = log();
  std::size_t order[] = {text.find(msg(22016, "A|")), text.find(msg(22004, "A|")),
                         text.find(msg(22005, child() + " lines - 5|")),
                         text.find(msg(22007, "A|" + std::to_string(e.pid) + "|"))};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(order[i], std::string::npos) << i;
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]);
    }
  }
  EXPECT_EQ(text.find("U22006"), std::string::npos);  // no working directory given
}

TEST_F(ProcessControlTest, ALineWrittenInTwoPiecesIsOneLine) {
  SvcProcessEntry& e = define("A", child() + " split -", 3);
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
  // The first piece arrives alone and is held back.
  pollfd p{e.captureReadEnd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  ASSERT_GT(svcmgr::ReadCapture(e), 0);
  EXPECT_EQ(e.capture.count(), 0u);
  ASSERT_EQ(platform::signalProcess(e.pidfd, SIGUSR1), 0);
  EXPECT_EQ(waitForEnd(e), 0u);
  EXPECT_EQ(heldLines(e), std::vector<std::string>{"first half second half"});
}

TEST_F(ProcessControlTest, WithoutCaptureThereIsNoOptionAndThePlaceholderIsReplaced) {
  std::string out = dir_.file("args");
  SvcProcessEntry& e = define("A", child() + " args " + out + " -svc%port% \"x y\" -SVC%PORT%");
  e.workingDirectory = dir_.path();
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 2301, nullptr));
  EXPECT_EQ(waitForEnd(e), 0u);
  EXPECT_EQ(jxtest::readFile(out), child() + "\nargs\n" + out + "\n-svc2301\nx y\n-SVC%PORT%\n");
  EXPECT_TRUE(logged(22006, dir_.path() + "|"));
  EXPECT_EQ(log().find("U22016"), std::string::npos);
}

TEST_F(ProcessControlTest, VariantsReplaceTheCommand) {
  SvcProcessEntry& e = define("A", "/nonexistent/never-run", 5);
  e.startVariants.push_back({"second", child() + " lines - 2"});
  EXPECT_FALSE(svcmgr::StartManagedProcess(m_, e, 0, "third"));
  EXPECT_TRUE(logged(22037, "third|"));
  EXPECT_EQ(log().find("U22005"), std::string::npos);
  EXPECT_FALSE(e.running());
  EXPECT_EQ(e.captureReadEnd, -1);

  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, "second"));
  EXPECT_TRUE(logged(22005, child() + " lines - 2|"));
  EXPECT_EQ(waitForEnd(e), 0u);
  EXPECT_EQ(e.capture.count(), 2u);
}

TEST_F(ProcessControlTest, AFailedStartLogsTheCode) {
  SvcProcessEntry& e = define("A", dir_.file("missing") + " x");
  e.startTick = 12345;
  EXPECT_FALSE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
  EXPECT_EQ(e.startTick, 0);
  EXPECT_FALSE(e.running());
  EXPECT_TRUE(logged(22008, "A|2|"));
  // The line after the code names what could not be used, with Linux's
  // words, and what to correct.
  m_.settings.definitionFile = "/etc/jx7/JX7.smd";
  const struct {
    const char* name;
    std::string command, directory, line;
  } cases[] = {
      {"A", dir_.file("missing") + " x", "",
       "Process A: its program " + dir_.file("missing") +
           " cannot be run (ENOENT: No such file or directory): correct its definition (DEFINE A "
           "in /etc/jx7/JX7.smd)."},
      {"P", "no-such-program-anywhere", "",
       "Process P: its program no-such-program-anywhere cannot be run (ENOENT: No such file or "
       "directory): correct its definition (DEFINE P in /etc/jx7/JX7.smd)."},
      {"D", child() + " exit /dev/null 0", dir_.file("gone"),
       "Process D: its working directory " + dir_.file("gone") +
           " cannot be used (ENOENT: No such file or directory): correct its definition (DEFINE D "
           "in /etc/jx7/JX7.smd)."},
      {"B", "  ", "",
       "Process B has no command line to start: give its definition (DEFINE B in "
       "/etc/jx7/JX7.smd) one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SvcProcessEntry& entry = c.name == std::string("A") ? e : define(c.name, c.command);
    entry.workingDirectory = c.directory;
    EXPECT_FALSE(svcmgr::StartManagedProcess(m_, entry, 0, nullptr));
    EXPECT_NE(log().find(" - " + c.line + "\r\n"), std::string::npos) << log();
  }
  EXPECT_TRUE(logged(22008, "B|87|"));
}

TEST_F(ProcessControlTest, StopModesSendTermOrKill) {
  struct Case {
    char mode;
    char logged;
    const char* program;
    std::uint32_t exitCode;
  };
  // The program answers SIGTERM with "TERM" and exit code 0.
  const Case cases[] = {
      {'S', 'S', "term", 0},
      {'C', 'C', "term", 0},
      {'x', 'C', "term", 0},
      {'A', 'A', "ignore-term", svcmgr::kTerminatedExitCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SvcProcessEntry& e = define(std::string("E") + c.mode, child() + " " + c.program + " -", 5);
    ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
    ASSERT_TRUE(waitForLines(e, 1));
    int pid = e.pid;
    EXPECT_EQ(svcmgr::StopManagedProcess(m_, e, c.mode, false), 1);
    EXPECT_TRUE(logged(22010, e.name + "|" + std::to_string(pid) + "|" + c.logged + "|"));
    EXPECT_EQ(waitForEnd(e), c.exitCode);
    std::vector<std::string> expected{"ready"};
    if (c.exitCode == 0) expected.push_back("TERM");
    EXPECT_EQ(heldLines(e), expected);
  }
}

// A reload (SIGHUP) reaches each program's own process: a program that takes
// it opens its log anew, the jobs in its process group get nothing, and a
// program that SIGHUP would end is left alone.
TEST_F(ProcessControlTest, AReloadReachesTheProgramsThatTakeItAndNotTheirJobs) {
  SvcProcessEntry& h = define("H", child() + " hup -", 5);
  SvcProcessEntry& w = define("W", child() + " sequence - " + dir_.file("runs") + " wait", 5);
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, h, 0, nullptr));
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, w, 0, nullptr));
  ASSERT_TRUE(waitForLines(h, 2));
  ASSERT_TRUE(waitForLines(w, 1));
  const std::string grandchild = heldLines(h)[0].substr(std::string("grandchild ").size());
  svcmgr::PassReloadOn(m_);
  ASSERT_TRUE(waitForLines(h, 3));
  EXPECT_EQ(heldLines(h).back(), "HUP");
  std::string text = log();
  EXPECT_NE(text.find(" - SIGHUP passed on to H (process id " + std::to_string(h.pid) + ").\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" - SIGHUP is not passed on to W (process id " + std::to_string(w.pid) +
                      "): it would end the program.\r\n"),
            std::string::npos);
  EXPECT_NE(platform::waitForProcessEnd(w.pidfd, 0), 0);  // it runs on
  // A signal to the process group would wait, blocked, in the job.
  std::string status = jxtest::readFile("/proc/" + grandchild + "/status");
  for (const char* pending : {"SigPnd:", "ShdPnd:"}) {
    std::size_t at = status.find(pending);
    ASSERT_NE(at, std::string::npos) << pending;
    EXPECT_EQ(std::strtoull(status.c_str() + at + std::strlen(pending), nullptr, 16) & 1u, 0u)
        << pending;
  }
}

TEST_F(ProcessControlTest, AStopWithWaitingEndsTheProcessAndFreesItsLines) {
  SvcProcessEntry& e = define("A", child() + " term -", 5);
  e.secondName = "ignored";  // cleared by the start
  std::vector<int> hints;
  m_.reportStopPending = [&](int ms) { hints.push_back(ms); };
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
  EXPECT_EQ(e.secondName, "");
  ASSERT_TRUE(waitForLines(e, 1));
  int pid = e.pid;
  e.secondName = "second";
  EXPECT_EQ(svcmgr::StopManagedProcess(m_, e, 'S', true), 1);
  EXPECT_TRUE(logged(22010, "A/second|" + std::to_string(pid) + "|S|"));
  EXPECT_NE(log().find(msg(22022, "A|0")), std::string::npos);
  EXPECT_EQ(hints, std::vector<int>{20400});
  EXPECT_FALSE(e.running());
  EXPECT_EQ(e.capture.count(), 0u);
  EXPECT_EQ(svcmgr::StopManagedProcess(m_, e, 'S', true), 0);  // nothing runs
}

TEST_F(ProcessControlTest, AProgramIgnoringTermIsKilledAfterTheStopWait) {
  m_.stopWaitMs = 50;
  SvcProcessEntry& e = define("A", child() + " ignore-term -", 5);
  ASSERT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
  ASSERT_TRUE(waitForLines(e, 1));
  std::string pid = std::to_string(e.pid);
  EXPECT_EQ(svcmgr::StopManagedProcess(m_, e, 'C', true), 1);
  std::string text = log();
  std::size_t term = text.find(msg(22010, "A|" + pid + "|C|"));
  std::size_t kill = text.find(msg(22010, "A|" + pid + "|A|"));
  ASSERT_NE(term, std::string::npos);
  ASSERT_NE(kill, std::string::npos);
  EXPECT_LT(term, kill);
  EXPECT_EQ(text.find("U22022"), std::string::npos);
  // The main loop notices the end.
  EXPECT_EQ(waitForEnd(e), svcmgr::kTerminatedExitCode);
}

class LogonStart : public jxtest::UserTestBase, public svctest::ManagerFixture {
 protected:
  void SetUp() override {
    UserTestBase::SetUp();
    if (IsSkipped()) return;
    platform::setPamService(user_.pamService());
    setenv("JX7_MANAGER_ONLY", "1", 1);  // the manager's environment stays its own
  }
  void TearDown() override {
    unsetenv("JX7_MANAGER_ONLY");
    UserTestBase::TearDown();
  }

  jxtest::TempDir dir_;
};

TEST_F(LogonStart, RunsAsTheUserWithTheUsersEnvironmentOnly) {
  svcmgr::Manager& m = m_;
  SvcProcessEntry& e = define("U", jxtest::runnableCopy(child(), dir_) + " identity -", 50);
  e.logonUser = user_.name();
  e.logonPassword = jxtest::TestUser::kPassword;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(svcmgr::StartManagedProcess(m, e, 0, nullptr));
    EXPECT_EQ(waitForEnd(e), 0u);
    std::string uid = std::to_string(user_.uid()), gid = std::to_string(user_.gid());
    std::vector<std::string> lines = heldLines(e);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "uid=" + uid + "," + uid);
    EXPECT_EQ(lines[1], "gid=" + gid + "," + gid);
    EXPECT_NE(lines[2].find(std::to_string(user_.groupId())), std::string::npos) << lines[2];
    std::set<std::string> env(lines.begin() + 3, lines.end());
    const char* shell = "SHELL=";
    std::string shellLine;
    for (const std::string& l : env) {
      if (l.compare(0, 6, shell) == 0) shellLine = l;
    }
    EXPECT_EQ(env, (std::set<std::string>{"HOME=" + user_.home(), "USER=" + user_.name(),
                                          "LOGNAME=" + user_.name(), shellLine,
                                          "PATH=/usr/local/bin:/usr/bin:/bin:/usr/games"}));
    EXPECT_FALSE(shellLine.empty());
    EXPECT_EQ(e.logonPassword, jxtest::TestUser::kPassword);  // kept for the next start
    e.capture.clear();
  }
  EXPECT_TRUE(logged(22021, user_.name() + "||"));

  e.logonPassword = "wrong password";
  EXPECT_FALSE(svcmgr::StartManagedProcess(m, e, 0, nullptr));
  EXPECT_TRUE(logged(22008, "U|1326|"));
  EXPECT_NE(log().find(" - Process U: its LOGON user " + user_.name() +
                       " could not be logged on (The user name or password is incorrect): check "
                       "the LOGON option of its definition (DEFINE U).\r\n"),
            std::string::npos)
      << log();
  // A user the host does not know is named so, in Linux's words.
  const std::string nobody = "jxnosuch" + std::to_string(::getpid());
  e.logonUser = nobody;
  EXPECT_FALSE(svcmgr::StartManagedProcess(m, e, 0, nullptr));
  EXPECT_NE(log().find(" - Process U: its LOGON user " + nobody +
                       " does not exist on this host (no such user): correct the LOGON option of "
                       "its definition (DEFINE U).\r\n"),
            std::string::npos)
      << log();
  std::string text = log();
  EXPECT_EQ(text.find(jxtest::TestUser::kPassword), std::string::npos);
  EXPECT_EQ(text.find("wrong password"), std::string::npos);
}

}  // namespace
