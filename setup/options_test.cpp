#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "setup/installer.h"
#include "setup/registry_keys.h"
#include "setup/setup_test_util.h"

namespace {

using setup::ParseResult;
using setuptest::Console;
using setuptest::Joined;

class OptionsTest : public setuptest::SetupFixture {};

// Where a parse's one message shows.
enum class Shown {
  kNothing,
  kLogOnly,       // error level, not verbose
  kStderrAndLog,  // error level, verbose
  kStdoutAndLog,  // info level with verbose forced on
};

struct ParseCase {
  std::vector<std::string> words;
  ParseResult result;
  std::string message;
  Shown shown;
};

std::vector<ParseCase> ParseCases() {
  const std::string caller255(255, 'a');
  return {
      {{},
       ParseResult::kFailed,
       " Number of arguments are not sufficient \n",
       Shown::kStdoutAndLog},
      {{"install", "caller=App1"}, ParseResult::kParsed, "", Shown::kNothing},
      {{"discover", "install", "caller=App1"},
       ParseResult::kFailed,
       "Discover must be the last option \n",
       Shown::kLogOnly},
      {{"verbose", "discover", "install", "caller=App1"},
       ParseResult::kFailed,
       "Discover must be the last option \n",
       Shown::kStderrAndLog},
      {{"install", "caller=App1", "env=none", "env=user"},
       ParseResult::kParsed,
       "",
       Shown::kNothing},
      {{"install", "caller=App1", "env=user", "env=none"},
       ParseResult::kFailed,
       "Environment variable setting mode may be specified only once\n",
       Shown::kLogOnly},
      {{"install", "caller=App1", "environment=all"},
       ParseResult::kFailed,
       "Invalid parameter for env\n",
       Shown::kLogOnly},
      {{"install", "caller=App1", "env=some"},
       ParseResult::kFailed,
       "Invalid parameter for env\n",
       Shown::kLogOnly},
      {{"install", "caller=App 1"}, ParseResult::kParsed, "", Shown::kNothing},
      {{"install", "caller= App1"},
       ParseResult::kFailed,
       "Caller should not start or end with space\n",
       Shown::kLogOnly},
      {{"install", "caller=App1 "},
       ParseResult::kFailed,
       "Caller should not start or end with space\n",
       Shown::kLogOnly},
      {{"install", "caller=App/1"},
       ParseResult::kFailed,
       "Caller contains non supported characters \n",
       Shown::kLogOnly},
      {{"install", "caller=A-_[]()*&$ 9"}, ParseResult::kParsed, "", Shown::kNothing},
      {{"install", "caller=" + caller255}, ParseResult::kParsed, "", Shown::kNothing},
      {{"install", "caller=" + caller255 + "a"},
       ParseResult::kFailed,
       "Caller cannot contain more than 255 characters\n",
       Shown::kLogOnly},
      {{"install", "callerX=App1"},
       ParseResult::kFailed,
       "Parameter expected for caller\n",
       Shown::kLogOnly},
      {{"install", "caller="},
       ParseResult::kFailed,
       "Parameter expected for caller\n",
       Shown::kLogOnly},
      {{"install", "install", "caller=App1"},
       ParseResult::kFailed,
       "Installation mode may be specified only once\n",
       Shown::kLogOnly},
      {{"remove", "forceremove", "caller=App1"},
       ParseResult::kFailed,
       "Installation mode may be specified only once\n",
       Shown::kLogOnly},
      {{"install", "caller=App1", "instdir="},
       ParseResult::kFailed,
       "Parameter expected for instdir\n",
       Shown::kLogOnly},
      {{"install", "caller=App1", "unknown"},
       ParseResult::kFailed,
       "Unexpected command-line parameter: unknown\n",
       Shown::kLogOnly},
      {{"install"}, ParseResult::kFailed, "CallerID not specified\n", Shown::kLogOnly},
      {{"caller=App1"}, ParseResult::kFailed, "Installation mode not specified\n", Shown::kLogOnly},
      {{"verbose", "caller=App1"},
       ParseResult::kFailed,
       "Installation mode not specified\n",
       Shown::kStderrAndLog},
  };
}

TEST_F(OptionsTest, ParserEdgeCasesGiveOneMessageWhereTheLevelSays) {
  for (const ParseCase& c : ParseCases()) {
    std::string words;
    for (const std::string& word : c.words) words += "[" + word + "]";
    SCOPED_TRACE(words);
    ::unlink(path("tmp/mvpki_install.log").c_str());
    setup::Installer& run = newRun();
    std::vector<std::string> args{"setup"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(setup::ParseCommandLine(run, args), c.result);
    const std::string console = Console({c.message});
    EXPECT_EQ(out(), c.shown == Shown::kStdoutAndLog ? console : "");
    EXPECT_EQ(err(), c.shown == Shown::kStderrAndLog ? console : "");
    EXPECT_EQ(log(), c.shown == Shown::kNothing ? "" : c.message);
  }
}

TEST_F(OptionsTest, ParsedOptionsAreKept) {
  setup::Installer& run = newRun();
  ASSERT_EQ(setup::ParseCommandLine(run, {"setup", "forceremove", "instdir=/a", "caller=X y",
                                          "env=none", "env=all", "instdir=/b", "veryverbose"}),
            ParseResult::kParsed);
  EXPECT_EQ(run.options.mode, setup::kForceRemoveMode);
  EXPECT_EQ(run.options.callerId, "X y");
  EXPECT_EQ(run.options.instDir, "/b");
  EXPECT_EQ(run.options.envMode, 2);
  EXPECT_TRUE(run.options.verbose);
  EXPECT_TRUE(run.options.veryVerbose);
}

const std::vector<std::string> kNoInstallation = {
    "Unable to discover MVPKI installations/No MVPKI installations found \n"};

TEST_F(OptionsTest, DiscoverAloneReportsFromTheRegistryAndEndsTheRun) {
  setup::Installer& run = newRun();
  EXPECT_EQ(setup::ParseCommandLine(run, {"setup", "discover"}), ParseResult::kDiscoverOnly);
  EXPECT_EQ(out(), Console(kNoInstallation));
  EXPECT_EQ(log(), Joined(kNoInstallation));

  ASSERT_EQ(platform::registry::writeString(platform::registry::Hive::kLocalMachine,
                                            setup::kMvpkiKey, "Version", "5.2.4"),
            0);
  ASSERT_EQ(platform::registry::writeString(platform::registry::Hive::kLocalMachine,
                                            setup::kMvpkiKey, "InstallDir", "/opt/x/MVPKI"),
            0);
  ::unlink(path("tmp/mvpki_install.log").c_str());
  const std::vector<std::string> report = {"\n\n------------Starting Discovery-------------\n\n",
                                           "MVPKI version currently installed is 5.2.4 \n",
                                           "MVPKI is currently installed in /opt/x/MVPKI \n",
                                           "\n\n-------------Discovery Complete-----------\n\n"};
  setup::Installer& again = newRun();
  EXPECT_EQ(setup::ParseCommandLine(again, {"setup", "discover"}), ParseResult::kDiscoverOnly);
  EXPECT_EQ(out(), Console(report));
  EXPECT_EQ(log(), Joined(report));
}

TEST_F(OptionsTest, DiscoverLastReportsThenParsesQuietly) {
  setup::Installer& run = newRun();
  EXPECT_EQ(setup::ParseCommandLine(run, {"setup", "install", "caller=App1", "discover"}),
            ParseResult::kParsed);
  EXPECT_EQ(out(), Console(kNoInstallation));
  EXPECT_FALSE(run.options.verbose);
  EXPECT_EQ(run.options.mode, setup::kInstallMode);
}

TEST_F(OptionsTest, UsageNamesTheProgramAfterItsLastSeparator) {
  setup::Installer& run = newRun();
  run.options.verbose = true;
  setup::PrintUsage(run, "/usr/lib/x\\y/setup");
  const std::vector<std::string> usage = {
      "Usage: setup <install|remove> caller=<CallerID> [options...]\n",
      "where: CallerID is the parent application that is installing MVPKI, CallerID only accepts "
      "alpha-numeric values\n",
      "options:\n",
      "       instdir=path   to set installation directory path (absolute)\n",
      "       verbose        to enable output of diagnoses messages\n",
      "       discover   \t discover existing installation.\n",
      "                      discover must be the last option if used.\n",
      "       veryverbose    verbose, and the trace messages too\n",
      "       env=none|user|all  accepted, without effect\n",
      "forceremove does what remove does.\n",
      "setup apply-pending carries out the operations pending until the reboot.\n",
      "setup --help (-h) shows this text, setup --version the version.\n"};
  EXPECT_EQ(err(), Console(usage));
  EXPECT_EQ(out(), "");
  EXPECT_EQ(log(), Joined(usage));
}

TEST_F(OptionsTest, LevelsReachConsoleAndLogAsTheTableSays) {
  struct Case {
    bool verbose, veryVerbose;
    int level;
    bool toOut, toErr, toLog;
  };
  const Case cases[] = {
      {false, false, setup::kInfo, false, false, false},
      {false, false, setup::kError, false, false, true},
      {false, false, setup::kTrace, false, false, false},
      {true, false, setup::kInfo, true, false, true},
      {true, false, setup::kError, false, true, true},
      {true, false, setup::kTrace, false, false, false},
      {true, true, setup::kTrace, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + (c.verbose ? " verbose" : "") +
                 (c.veryVerbose ? " veryverbose" : ""));
    ::unlink(path("tmp/mvpki_install.log").c_str());
    setup::Installer& run = newRun();
    run.options.verbose = c.verbose;
    run.options.veryVerbose = c.veryVerbose;
    setup::PrintMessage(run, c.level, "text %d\n", 42);
    EXPECT_EQ(out(), c.toOut ? "[MVPKI] text 42\n" : "");
    EXPECT_EQ(err(), c.toErr ? "[MVPKI] text 42\n" : "");
    EXPECT_EQ(log(), c.toLog ? "text 42\n" : "");
  }
}

TEST_F(OptionsTest, LogIsPrivateAndDeletedAtTheStart) {
  setup::Installer& run = newRun();
  setup::PrintMessage(run, setup::kError, "one\n");
  setup::PrintMessage(run, setup::kError, "two\n");
  EXPECT_EQ(log(), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(::stat(path("tmp/mvpki_install.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  setup::DeleteLogFile(run);
  EXPECT_FALSE(setuptest::Exists(path("tmp/mvpki_install.log")));
}

TEST_F(OptionsTest, LogIsNeverWrittenThroughALinkOrIntoAnotherUsersFile) {
  const std::string logFile = path("tmp/mvpki_install.log");
  const std::string other = path("other");
  jxtest::writeFile(other, "precious\n");

  ASSERT_EQ(::symlink(other.c_str(), logFile.c_str()), 0);
  setup::PrintMessage(newRun(), setup::kError, "through the link\n");
  EXPECT_EQ(jxtest::readFile(other), "precious\n");
  struct stat st;
  ASSERT_EQ(::lstat(logFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ::unlink(logFile.c_str());

  // A second name of another file.
  ASSERT_EQ(::link(other.c_str(), logFile.c_str()), 0);
  setup::PrintMessage(newRun(), setup::kError, "into the hard link\n");
  EXPECT_EQ(jxtest::readFile(other), "precious\n");
  ::unlink(logFile.c_str());

  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  jxtest::writeFile(logFile, "theirs\n");
  ASSERT_EQ(::chown(logFile.c_str(), 65534, 65534), 0);
  setup::PrintMessage(newRun(), setup::kError, "into their file\n");
  EXPECT_EQ(jxtest::readFile(logFile), "theirs\n");
}

}  // namespace
