// The keeper programs' command line, run as built: --help answers like the
// other programs (usage on standard output, exit 0); anything but a plan
// descriptor is refused with 2 and one line on standard error.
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
  std::vector<std::string> programs = {jxtest::binaryDir() + "/platform/jxkeeper",
                                       jxtest::binaryDir() + "/platform/jxkeeper-session"};
  const std::string lean = jxtest::binaryDir() + "/platform/jxkeeper-lean";
  if (::access(lean.c_str(), X_OK) == 0) programs.push_back(lean);
  const struct {
    std::vector<std::string> args;
    int exitCode;
    bool usage;  // else the refusal on standard error
  } cases[] = {
      {{"--help"}, 0, true}, {{"-h"}, 0, true},           {{}, 2, false},
      {{"x"}, 2, false},     {{"--help", "3"}, 2, false}, {{"-1"}, 2, false},
  };
  for (const std::string& program : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + " " + (c.args.empty() ? std::string() : c.args[0]));
      const Ran ran = run(program, c.args);
      EXPECT_EQ(ran.exitCode, c.exitCode);
      if (c.usage) {
        EXPECT_EQ(ran.out.rfind("usage: jxkeeper <plan descriptor>\n", 0), 0u) << ran.out;
        EXPECT_NE(ran.out.find("\nExit codes: 0 "), std::string::npos);
        EXPECT_EQ(ran.err, "");
      } else {
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "jxkeeper: the keeper of a job, started by the agent only\n");
      }
    }
  }
}

}  // namespace
