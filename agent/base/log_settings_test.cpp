#include "agent/base/log_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "agent/base/ini_file.h"
#include "agent/base/input_stream.h"
#include "agent/base/logger.h"
#include "agent/base/message_file.h"
#include "platform/event_log.h"
#include "platform/trace_hook.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::readFile;

TEST(LogSettings, LanguagesAndQuotes) {
  EXPECT_EQ(std::string(jx7::messageLanguages("fd").c_str()), "FD");
  EXPECT_EQ(std::string(jx7::messageLanguages("x").c_str()), "ED");
  EXPECT_EQ(std::string(jx7::messageLanguages("EEDF").c_str()), "EED");
  EXPECT_EQ(std::string(jx7::messageLanguages("").c_str()), "ED");
  EXPECT_EQ(std::string(jx7::unquoteValue("\"/a b/log##.txt\" more").c_str()), "/a b/log##.txt");
  EXPECT_EQ(std::string(jx7::unquoteValue("x\"open").c_str()), "open");
  EXPECT_EQ(std::string(jx7::unquoteValue("plain").c_str()), "plain");
}

std::vector<std::string> g_events;
void collectEvent(const platform::Event& event) { g_events.push_back(event.text); }

class LogSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    platform::setEventSink(collectEvent);
    agent_.log = &log_;
    agent_.trace = &trace_;
    agent_.messageFile = &messages_;
    agent_.levels = &levels_;
    jxtest::writeFile(dir_.file("JX.msl"), "02000000EIAgent &01 started.\n");
  }
  void TearDown() override {
    platform::setTraceSink(nullptr);
    platform::setEventSink(nullptr);
  }

  const IniFile& ini(const std::string& text) {
    jxtest::writeFile(dir_.file("agent.ini"), text);
    sys::FileInputStream in;
    in.open(tstring(dir_.file("agent.ini").c_str()));
    ini_.load(in);
    return ini_;
  }
  std::string read(const std::string& name) { return readFile(dir_.file(name)); }
  // A log or trace line without its prefix (29 characters with the thread id).
  static std::string text(const std::string& line, std::size_t prefix = 29) {
    return line.size() > prefix ? line.substr(prefix) : line;
  }

  jxtest::TempDir dir_;
  IniFile ini_;
  jx7::Logger log_;
  jx7::Logger trace_;
  jx7::MessageFile messages_;
  jx7::TraceLevels levels_;
  jx7::AgentLogging agent_;
};

TEST_F(LogSettingsTest, TraceFromIni) {
  const struct {
    const char* keys;
    int options;
    long long size;
  } cases[] = {
      {"TraceMaxSize=5M\nmemory=10\n", 2, 5242880},
      {"memory=3\n", 10, 3145728},
      {"memory=0\n", 2, 0},
      {"memory=abc\n", 2, 0},
      {"TraceMaxSize=-5K\n", 2, 0},
      {"TraceMaxSize=\"1k\" ; quoted\ntrccount=\"2\" ; two\n", 2, 1024},
  };
  for (const auto& c : cases) {
    const std::string file = dir_.file("new/dir/trace##.txt");
    ASSERT_TRUE(jx7::initTraceSettings(ini("[TRACE]\nfile=" + file + "\n" + c.keys), agent_));
    EXPECT_EQ(trace_.getOptions(), c.options) << c.keys;
    EXPECT_EQ(trace_.getSize(), c.size) << c.keys;
    EXPECT_EQ(trace_.hasMemoryTrace(), (c.options & 8) != 0) << c.keys;
    trace_.close();
  }
  // trccount 2 (as without it): two files in the set.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("new/dir/trace01.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("new/dir/trace02.txt")));
  EXPECT_TRUE(g_events.empty());
}

// logcount and trccount as settings are read: below 1 one log file and two
// trace files (their defaults, as empty gives them), beyond 100 (what "##"
// numbers) 100. Each open moves the set one generation up.
TEST_F(LogSettingsTest, GenerationCountsReadAsSettingsAre) {
  const struct {
    const char* count;
    int logs;
    int traces;
  } cases[] = {
      {"\"3\" ; three", 3, 3}, {"0", 1, 2}, {"-2", 1, 2},         {"4;", 4, 4},
      {"\"\"", 1, 2},          {"1", 1, 1}, {"3000000000", 5, 5},  // 100 at most: each of the five
                                                                   // opens keeps its file
  };
  int set = 0;
  for (const auto& c : cases) {
    const std::string log = dir_.file("l" + std::to_string(set) + "_##.txt");
    const std::string trace = dir_.file("t" + std::to_string(set) + "_##.txt");
    ++set;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(
          jx7::initLogSettings(ini("[GLOBAL]\nlogging=" + log + "\nhelplib=" + dir_.file("JX.msl") +
                                   "\nlogcount=" + c.count + "\n[TRACE]\nfile=" + trace +
                                   "\ntrccount=" + c.count + "\n"),
                               agent_),
          0);
      ASSERT_TRUE(jx7::initTraceSettings(ini_, agent_));
      log_.close();
      trace_.close();
    }
    const auto files = [](const std::string& pattern) {
      int n = 0;
      for (int g = 0; g < 6; ++g) {
        const std::string name = pattern.substr(0, pattern.find("##")) + (g < 10 ? "0" : "") +
                                 std::to_string(g) + ".txt";
        n += std::filesystem::exists(name) ? 1 : 0;
      }
      return n;
    };
    EXPECT_EQ(files(log), c.logs) << c.count;
    EXPECT_EQ(files(trace), c.traces) << c.count;
  }
}

TEST_F(LogSettingsTest, OpenTraceTakesTheEarlyTraceHook) {
  ASSERT_TRUE(
      jx7::initTraceSettings(ini("[TRACE]\nfile=\"" + dir_.file("t.txt") + "\"\n"), agent_));
  platform::trace("early %d", 7);
  trace_.close();
  EXPECT_EQ(text(read("t.txt")), "-           early 7\r\n");
}

TEST_F(LogSettingsTest, MemoryTraceIsClampedToMaxMemory) {
  ASSERT_TRUE(jx7::initTraceSettings(
      ini("[TRACE]\nfile=" + dir_.file("t.txt") + "\nmemory=10\nMaxMemory=4\n"), agent_));
  trace_.close();
  const std::string file = read("t.txt");
  EXPECT_EQ(text(file.substr(0, file.find('\n') + 1)),
            "- Memory trace of 10485760 bytes limited to 4194304 bytes.\r\n");
}

TEST_F(LogSettingsTest, TraceThatDoesNotOpenSilencesEveryComponent) {
  std::filesystem::create_directory(dir_.file("taken"));
  levels_.set(jx7::kTraceTcpIp, '5');
  EXPECT_FALSE(jx7::initTraceSettings(ini("[TRACE]\nfile=" + dir_.file("taken") + "\n"), agent_));
  EXPECT_EQ(std::string(levels_.text(), 16), std::string(16, ' '));
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].rfind("Unable to open Log file '" + dir_.file("taken") + "'", 0), 0u);

  jxtest::writeFile(dir_.file("file"), "");
  EXPECT_THROW(
      jx7::initTraceSettings(ini("[TRACE]\nfile=" + dir_.file("file/sub/t.txt") + "\n"), agent_),
      sys::IOException);
}

TEST_F(LogSettingsTest, LogFromIni) {
  const std::string pattern = dir_.file("logs/log##.txt");
  std::filesystem::create_directory(dir_.file("logs"));
  EXPECT_EQ(jx7::initLogSettings(
                ini("[GLOBAL]\nlogging=\"" + pattern + "\" x\nhelplib=" + dir_.file("JX.msl") +
                    "\nhelpcache=partial\nshow_tid=NO\nlogcount=\"0\" ; one file\n"
                    "[OTHER]\nLogMaxSize=1k\n[TCP/IP]\nLogMaxSize=2k\n"),
                agent_),
            0);
  EXPECT_TRUE(messages_.isLoaded());
  EXPECT_EQ(messages_.contentsSize(), 0u);  // partial
  EXPECT_EQ(log_.getSize(), 1024);          // the first section with the key
  log_.log(2000000, "A1");                  // partial texts serve the log too
  log_.close();
  EXPECT_EQ(text(read("logs/log00.txt")), "- U02000000 Agent A1 started.\r\n");  // thread id shown
}

TEST_F(LogSettingsTest, MessageFileFailureEndsTheStartWithItsLineInTheLog) {
  tstring failure;
  EXPECT_EQ(jx7::initLogSettings(ini("[GLOBAL]\nlogging=" + dir_.file("log.txt") +
                                     "\nhelplib=" + dir_.file("none.msl") + "\n"),
                                 agent_, &failure),
            jx7::kMessageFileNotLoaded);
  const std::string line = "Unable to open Message File '" + dir_.file("none.msl") +
                           "' ([GLOBAL] helplib), reason - '2 - ENOENT: No such file or "
                           "directory'.";
  EXPECT_EQ(std::string(failure.c_str()), line);
  log_.log(2000000, "A1");
  log_.close();
  const std::string file = read("log.txt");
  const std::size_t second = file.find('\n') + 1;
  EXPECT_EQ(text(file.substr(0, second), 20), "-           " + line + "\r\n");
  EXPECT_EQ(text(file.substr(second), 20), "- U02000000 A1\r\n");
  // Without a log the start ends all the same.
  EXPECT_EQ(jx7::initLogSettings(ini("[GLOBAL]\nhelplib=" + dir_.file("none.msl") + "\n"), agent_),
            jx7::kMessageFileNotLoaded);
}

// Relative names are taken from the agent's directory, not the working one.
TEST_F(LogSettingsTest, RelativeNamesAreTakenFromTheBaseDirectory) {
  std::filesystem::create_directory(dir_.file("bin"));
  std::filesystem::create_directory(dir_.file("logs"));
  jxtest::writeFile(dir_.file("bin/JX.msl"), "02000000EIAgent &01 started.\n");
  agent_.baseDirectory = dir_.file("bin").c_str();
  EXPECT_EQ(jx7::initLogSettings(ini("[GLOBAL]\nlogging=../logs/a.log\n[TRACE]\nfile=../t.txt\n"),
                                 agent_),
            0);
  EXPECT_TRUE(jx7::initTraceSettings(ini_, agent_));
  log_.log(2000000, "A1");
  log_.close();
  trace_.close();
  EXPECT_EQ(text(read("logs/a.log"), 20), "- U02000000 Agent A1 started.\r\n");
  EXPECT_EQ(text(read("t.txt")), "- U02000000 Agent A1 started.\r\n");  // the log's copy
}

TEST_F(LogSettingsTest, LogStartFailures) {
  EXPECT_EQ(jx7::initLogSettings(ini("[TRACE]\nfile=x\n"), agent_), 0);  // no [GLOBAL]
  EXPECT_EQ(jx7::initLogSettings(ini("[GLOBAL]\nhelplib=" + dir_.file("JX.msl") + "\n"), agent_),
            0);
  EXPECT_TRUE(messages_.isLoaded());  // loaded without a log
  EXPECT_FALSE(log_.isOpen());

  std::filesystem::create_directory(dir_.file("taken"));
  EXPECT_EQ(jx7::initLogSettings(ini("[GLOBAL]\nlogging=" + dir_.file("taken") + "\n"), agent_),
            jx7::kLogNotOpened);
  // A directory that is not there is not made: the line names it and why.
  jxtest::writeFile(dir_.file("file"), "");
  const struct {
    const char* log;
    const char* directory;
    const char* reason;
  } missing[] = {
      {"lgos/agent.log", "lgos", "ENOENT: No such file or directory"},
      {"logs/today/agent.log", "logs/today", "ENOENT: No such file or directory"},
      {"file/agent.log", "file", "ENOTDIR: Not a directory"},
      {"file/sub/agent.log", "file/sub", "ENOTDIR: Not a directory"},
  };
  for (const auto& m : missing) {
    tstring failure;
    EXPECT_EQ(
        jx7::initLogSettings(ini("[GLOBAL]\nlogging=" + dir_.file(m.log) + "\n"), agent_, &failure),
        jx7::kLogNotOpened);
    EXPECT_EQ(std::string(failure.c_str()), "Unable to open Log file '" + dir_.file(m.log) +
                                                "' ([GLOBAL] logging), reason: 'the directory '" +
                                                dir_.file(m.directory) +
                                                "' cannot be used: " + m.reason + "'.");
    EXPECT_EQ(g_events.back(), failure.c_str());
    EXPECT_FALSE(std::filesystem::exists(dir_.file(m.directory)) &&
                 std::filesystem::is_directory(dir_.file(m.directory)));
  }
  EXPECT_EQ(g_events[0].rfind("Unable to open Log file '" + dir_.file("taken") + "', reason: '", 0),
            0u);
}

// An agent that may not write where its log goes (one not run as root, the
// installation's directories root's) is told which file, from which key or
// default, and why.
TEST_F(LogSettingsTest, ALogTheAgentMayNotWriteIsNamedWithItsKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the agent's part as nobody: needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::filesystem::create_directories(dir_.file("bin"));
  std::filesystem::create_directories(dir_.file("Temp"));
  std::filesystem::create_directories(dir_.file("logs"));
  ::chmod(dir_.file("JX.msl").c_str(), 0644);
  agent_.baseDirectory = dir_.file("bin").c_str();
  agent_.ownName = "jxagent";
  const struct {
    std::string logging;  // the ini line; empty: none
    std::string line;
  } cases[] = {
      {"", "Unable to open Log file '" + dir_.file("Temp/jxagent_00.log") +
               "' (the default log, [GLOBAL] logging not set), reason: '5 - EACCES: Permission "
               "denied'."},
      {"logging=" + dir_.file("logs/agent.log") + "\n",
       "Unable to open Log file '" + dir_.file("logs/agent.log") +
           "' ([GLOBAL] logging), reason: '5 - EACCES: Permission denied'."},
      {"logging=../nowhere/agent.log\n",
       "Unable to open Log file '" + dir_.file("nowhere/agent.log") +
           "' ([GLOBAL] logging), reason: 'the directory '" + dir_.file("nowhere") +
           "' cannot be used: ENOENT: No such file or directory'."},
      {"", ""},  // written by root: opened
  };
  for (const auto& c : cases) {
    const IniFile& settings = ini("[GLOBAL]\nhelplib=" + dir_.file("JX.msl") + "\n" + c.logging);
    ::chmod(dir_.file("agent.ini").c_str(), 0644);
    if (c.line.empty()) {
      EXPECT_EQ(jx7::initLogSettings(settings, agent_), 0);
      EXPECT_TRUE(std::filesystem::exists(dir_.file("Temp/jxagent_00.log")));
      log_.close();
      continue;
    }
    EXPECT_EXIT(
        {
          if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(100);
          }
          tstring failure;
          const int code = jx7::initLogSettings(settings, agent_, &failure);
          std::fprintf(stderr, "[%s]\n", failure.c_str());
          ::_exit(code);
        },
        ::testing::ExitedWithCode(jx7::kLogNotOpened),
        "^\\[" + std::regex_replace(c.line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
            "\\]\n$");
  }
}

}  // namespace
