// jxagent's command line, its default ini file, the version line and the
// About box's texts.
#include "agent/core/jxex_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using jx7::CommandLine;
using Action = CommandLine::Action;

TEST(CommandLine, ReadAsOneText) {
  const struct Case {
    std::vector<std::string> args;
    Action action;
    const char* ini;
    const char* versionFile;
    bool unknown;
  } cases[] = {
      {{}, Action::kRun, "", "", false},
      {{"agent.ini"}, Action::kRun, "agent.ini", "", false},
      {{"my", "agent.ini"}, Action::kRun, "my agent.ini", "", false},
      {{"-I", "/etc/a.ini"}, Action::kRun, "/etc/a.ini", "", false},
      {{"-i/etc/a.ini"}, Action::kRun, "/etc/a.ini", "", false},
      {{"-I"}, Action::kNoFile, "", "", false},
      {{"-I", "", ""}, Action::kNoFile, "", "", false},
      {{"?"}, Action::kNoFile, "?", "", false},
      {{"-I", "?"}, Action::kNoFile, "?", "", false},
      // An unknown option is still a file name first.
      {{"-x", "y"}, Action::kRun, "-x y", "", true},
      {{"--verbose"}, Action::kRun, "--verbose", "", true},
      {{"-"}, Action::kRun, "-", "", false},
      {{"-V"}, Action::kVersion, "", "", false},
      {{"-Vout.txt"}, Action::kVersion, "", "out.txt", false},
      {{"-v", "out.txt"}, Action::kVersion, "", "out.txt", false},
      {{"-V out.txt"},
       Action::kVersion,
       "",
       " out.txt",
       false},  // one argument: the blank is the name's
      {{"--version"}, Action::kVersion, "", "", false},
      {{"-h"}, Action::kHelp, "", "", false},
      {{"--help"}, Action::kHelp, "", "", false},
      {{"--help", "x"}, Action::kRun, "--help x", "", true},  // only alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    const CommandLine line = jx7::parseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.iniPath, c.ini);
    EXPECT_EQ(line.versionFile, c.versionFile);
    EXPECT_EQ(line.unknownOption, c.unknown);
    EXPECT_FALSE(line.capture);
  }
}

TEST(CommandLine, CaptureOptionIsCutOff) {
  const struct Case {
    std::vector<std::string> args;
    const char* ini;
    unsigned pid;
    long handle;
  } cases[] = {
      {{"-$$l1A2B\\7"}, "", 0x1A2B, 7},
      {{"agent.ini", "-$$l10\\0x1f"}, "agent.ini", 0x10, 0x1F},
      {{"-I", "a.ini", "-$$l10"}, "a.ini", 0, -1},  // without "\" nothing more is read
      {{"-I", "a.ini", "-$$l10\\zz"}, "a.ini", 0x10, -1},
  };
  for (const Case& c : cases) {
    const CommandLine line = jx7::parseCommandLine(c.args);
    EXPECT_TRUE(line.capture);
    EXPECT_EQ(line.iniPath, c.ini);
    EXPECT_EQ(line.capturePid, c.pid);
    EXPECT_EQ(line.captureHandle, c.handle);
  }
}

TEST(Program, UsageNamesTheFormsAndTheDefaultIniFile) {
  const std::string usage = jx7::usageText("/opt/jx7/bin/jxagent");
  EXPECT_EQ(usage.rfind("usage: jxagent [<ini file> | -I <ini file>]\n", 0), 0u) << usage;
  for (const char* part :
       {"--version", "--help", "/opt/jx7/bin/jxagent.ini", "../Temp/", "63 the ini file cannot be",
        "1 the key store", "SIGHUP", "from the program's directory", "71 the security handshake"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(jx7::unknownOptionText("--verbose"),
            "Unknown option '--verbose': expected an ini file, -I <ini file>, -V [<file>], "
            "--version or --help.");
}

TEST(Program, DefaultIniVersionLineAndAbout) {
  EXPECT_EQ(jx7::defaultIniPath("/opt/jx7.1/bin/jxagent"), "/opt/jx7.1/bin/jxagent.ini");
  EXPECT_EQ(jx7::defaultIniPath("/opt/jx/jxagent.bin"), "/opt/jx/jxagent.ini");
  EXPECT_EQ(jx7::versionLine("/opt/jx/jxagent"), "jxagent version 12.2.0+build.1034");
  EXPECT_EQ(jx7::versionLine("C:\\jx\\jxagent.exe"), "jxagent version 12.2.0+build.1034");
  const std::string path = jx7::programPath();
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "agent_core_test");

  const char* saved = std::getenv("LC_ALL");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(jx7::aboutTexts("X").platform, "f\xC3\xBCr Linux");
  ::setenv("LC_ALL", "C", 1);
  const jx7::AboutTexts about = jx7::aboutTexts("AGENT1");
  EXPECT_EQ(about.title, "JX7 Agent [AGENT1]");
  EXPECT_EQ(about.version, "Version 12.2.0+build.1034");
  EXPECT_EQ(about.platform, "for Linux");
  if (saved != nullptr) {
    ::setenv("LC_ALL", keep.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
}

}  // namespace
