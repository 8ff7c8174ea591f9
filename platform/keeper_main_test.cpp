// The keeper programs' command line, run as built: --help and --version
// answer like the other programs (on standard output, exit 0, naming the
// program); an unknown option is named with the usage's forms and 64;
// anything else but a plan descriptor is refused with 2 and one line on
// standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

struct Ran {
  int exitCode = -1;
  std::string out;
  std::string err;
};

Ran run(const std::string& program, const std::vector<std::string>& args) {
  Ran ran;
  jxtest::TempDir dir;
  const std::string out = dir.file("out");
  const std::string err = dir.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << program;
  if (rc != 0) return ran;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = jxtest::readFile(out);
  ran.err = jxtest::readFile(err);
  return ran;
}

TEST(KeeperCommandLine, HelpLikeTheOtherProgramsAndRefusalOfAnythingElse) {
  struct Program {
    std::string path;
    std::string name;  // what it calls itself
  };
  std::vector<Program> programs = {
      {jxtest::binaryDir() + "/platform/jxkeeper", "jxkeeper"},
      {jxtest::binaryDir() + "/platform/jxkeeper-session", "jxkeeper-session"}};
  const std::string lean = jxtest::binaryDir() + "/platform/jxkeeper-lean";
  if (::access(lean.c_str(), X_OK) == 0) programs.push_back({lean, "jxkeeper"});
  enum Answer { kUsage, kVersion, kUnknown, kRefusal };
  const struct {
    std::vector<std::string> args;
    int exitCode;
    Answer answer;
  } cases[] = {
      {{"--help"}, 0, kUsage},      {{"-h"}, 0, kUsage},
      {{"--version"}, 0, kVersion}, {{"-x"}, 64, kUnknown},
      {{"-1"}, 64, kUnknown},       {{}, 2, kRefusal},
      {{"x"}, 2, kRefusal},         {{"--help", "3"}, 2, kRefusal},
  };
  // The build's identity, which each program of the build shows beside its
  // version (the build tree's note of it, with its line end).
  const std::string identity = jxtest::readFile(jxtest::binaryDir() + "/build_id/text");
  ASSERT_FALSE(identity.empty());
  for (const Program& program : programs) {
    const std::string forms = "usage: " + program.name + " <plan descriptor>\n       " +
                              program.name + " -h | --help | --version\n";
    for (const auto& c : cases) {
      SCOPED_TRACE(program.path + " " + (c.args.empty() ? std::string() : c.args[0]));
      const Ran ran = run(program.path, c.args);
      EXPECT_EQ(ran.exitCode, c.exitCode);
      switch (c.answer) {
        case kUsage:
          EXPECT_EQ(ran.out.rfind(forms + "\nThe keeper of one job", 0), 0u) << ran.out;
          EXPECT_NE(ran.out.find("\nExit codes: 0 "), std::string::npos);
          EXPECT_EQ(ran.err, "");
          break;
        case kVersion:
          EXPECT_EQ(ran.out, program.name + " version 12.2.0+build.1034 (" +
                                 identity.substr(0, identity.size() - 1) + ")\n");
          EXPECT_EQ(ran.err, "");
          break;
        case kUnknown:
          EXPECT_EQ(ran.out, "");
          EXPECT_EQ(ran.err, program.name + ": unknown option '" + c.args[0] + "'\n" + forms);
          break;
        case kRefusal:
          EXPECT_EQ(ran.out, "");
          EXPECT_EQ(ran.err, program.name + ": the keeper of a job, started by the agent only\n");
          break;
      }
    }
  }
}

}  // namespace
