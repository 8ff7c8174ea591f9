// CMD=: protected parts made by jxcore's text form, decoded under the
// configured key; the command's status as the exit code; the plain text
// kept out of the report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/des.h"
#include "jobmsg/messenger.h"
#include "jxcore.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

extern char** environ;

namespace {

constexpr char kKey[] = "K3y!text";

// The text form of `plain` under the key: 0xAD 0xAD "10" and the digits.
std::string protect(const std::string& plain, const char* key = kKey) {
  std::vector<char> out(4 + 16 * (plain.size() / 8 + 1) + 1);
  EXPECT_EQ(ZUSTRNG_EnVorel2(out.data(), plain.c_str(), key), 0);
  return out.data();
}

std::string digitsOf(const std::string& form) { return form.substr(4); }

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key = tmp_.file("key");
    jxtest::writeFile(key, std::string(kKey) + "\n");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ::setenv(job::kKeyFileVariable, key.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(job::kKeyFileVariable); }

  // Runs the built program with its output in a file (and its input from
  // one, when given): the exit code.
  int runProgram(const std::vector<std::string>& words, std::string& output,
                 const std::string& input = "") {
    std::string program = jxtest::binaryDir() + "/jobmsg/jxjobmsg";
    std::vector<std::string> args{program};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string file = tmp_.file("out.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, tmp_.path().c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    output = jxtest::readFile(file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  jxtest::TempDir tmp_;
};

TEST_F(CommandTest, ProtectedPartsDecodeBehindEachMark) {
  std::string part = protect("secret one");
  std::string digits = digitsOf(part);
  std::string lower = digits;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string longText(299, 'L');
  std::string longDigits = digitsOf(protect(longText));
  ASSERT_EQ(longDigits.size(), 608u);  // beyond a 256-byte work area
  struct Case {
    std::string command, plain, shown;
  };
  const std::vector<Case> cases = {
      {"echo " + part + " end", "echo secret one end", "echo *** end"},
      {"echo --10" + digits + "x", "echo secret onex", "echo ***x"},
      {"echo \xA1\xA1"
       "10" +
           digits + "-",
       "echo secret one-", "echo ***-"},
      {"a " + part + "/" + protect("two") + "!", "a secret one/two!", "a ***/***!"},
      {"echo --10" + lower, "echo secret one", "echo ***"},
      {"x--10" + longDigits + "y", "x" + longText + "y", "x***y"},
      {"x--10" + std::string(600, 'A') + "y", "xy", "xy"},
      {"x--10" + digits.substr(0, 20) + "y", "xy", "xy"},
      {"x--10 y", "x y", "x y"},
      {"no mark -1 --1", "no mark -1 --1", "no mark -1 --1"},
      // The last three characters cannot hold a mark.
      {"x--1", "x--1", "x--1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string plain, shown;
    ASSERT_TRUE(job::decodeCommand(c.command.c_str(), plain, shown));
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(CommandTest, TheKeyIsASetting) {
  std::string plain, shown;
  // Without a key file: the project's default key text.
  ::unsetenv(job::kKeyFileVariable);
  ASSERT_TRUE(
      job::decodeCommand(protect("dflt", jxcore::des::kDefaultKeyText).c_str(), plain, shown));
  EXPECT_EQ(plain, "dflt");
  // A key file others may read is refused.
  std::string open = tmp_.file("open-key");
  jxtest::writeFile(open, kKey);
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  ::setenv(job::kKeyFileVariable, open.c_str(), 1);
  EXPECT_FALSE(job::decodeCommand(protect("x").c_str(), plain, shown));
  // A text without a mark needs no key.
  EXPECT_TRUE(job::decodeCommand("echo plain", plain, shown));
  std::string output;
  EXPECT_EQ(runProgram({"CMD=echo " + protect("x")}, output), 127);
  EXPECT_EQ(output.rfind("Error 'Unable to read the key file '" + open + "'', reason: ", 0), 0u)
      << output;
  // Unset, the default key decodes and the command runs.
  ::unsetenv(job::kKeyFileVariable);
  EXPECT_EQ(runProgram({"CMD=echo " + protect("dflt", jxcore::des::kDefaultKeyText)}, output), 0);
  EXPECT_EQ(output, "dflt\n");
}

TEST_F(CommandTest, TheCommandsStatusIsTheExitCode) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"CMD=echo hello"}, 0, "hello\n"},
      {{"TYP=E", "JNR=1", "CMD=exit 5"}, 5, ""},
      {{"CMD=kill -TERM $$"}, 143, ""},
      {{"CMD=echo " + protect("pass word"), "DBG=1"},
       0,
       "Debug options are turned on.\nCommand\t= echo "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    std::string output;
    EXPECT_EQ(runProgram(c.words, output), c.rc);
    EXPECT_EQ(output.substr(0, c.output.size()), c.output);
    // No report lines and no message with CMD=.
    EXPECT_EQ(output.find("JXMDJP:"), std::string::npos);
  }
  std::string output;
  ASSERT_EQ(runProgram({"CMD=echo " + protect("pass word"), "DBG=1"}, output), 0);
  EXPECT_NE(output.find("Search for encrypted header.\nKey header found.\nInitialize key.\n"
                        "Start command: echo ***\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("pass word\n"), std::string::npos);  // the command's own output
  EXPECT_EQ(output.find("Start command: echo pass"), std::string::npos);
  // Two parts: two marks found, the key set up once.
  ASSERT_EQ(runProgram({"CMD=echo " + protect("a") + protect("b"), "DBG=1"}, output), 0);
  EXPECT_NE(output.find("Search for encrypted header.\nKey header found.\nInitialize key.\n"
                        "Key header found.\nStart command: echo ******\n"),
            std::string::npos)
      << output;
  // The command reads the job's standard input, and a script of many lines
  // and more than a pipe holds runs whole.
  std::string input = tmp_.file("input.txt");
  jxtest::writeFile(input, "hello\n");
  ASSERT_EQ(runProgram({"CMD=read x; echo got $x"}, output, input), 0);
  EXPECT_EQ(output, "got hello\n");
  std::string longScript = ": " + std::string(100000, 'x') + "\necho last; exit 3";
  EXPECT_EQ(runProgram({"CMD=" + longScript}, output), 3);
  EXPECT_EQ(output, "last\n");
}

class CommandUserTest : public jxtest::UserTestBase {};

// While a CMD= command runs, another user's ps shows the shell's script
// pipe, never the decoded command text.
TEST_F(CommandUserTest, AnotherUsersPsNeverShowsThePlainCommand) {
  jxtest::TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  std::string up = tmp.file("up"), go = tmp.file("go");
  ASSERT_EQ(mkfifo(up.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  const std::string secret = "Pl41nS3cretXyz";
  ::setenv(job::kKeyFileVariable, "", 1);  // the default key
  std::string command = "CMD=echo up > " + up + "; read x < " + go +
                        "; : " + protect(secret, jxcore::des::kDefaultKeyText);
  std::string program = jxtest::binaryDir() + "/jobmsg/jxjobmsg";
  char* argv[] = {program.data(), command.data(), nullptr};
  pid_t messenger = -1;
  ASSERT_EQ(posix_spawn(&messenger, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // The shell has begun the command once it opens the first FIFO.
  {
    FILE* f = fopen(up.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[16] = {};
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
  }
  std::string listing = tmp.file("ps.txt");
  std::string uid = std::to_string(user_.uid()), gid = std::to_string(user_.gid());
  std::vector<std::string> words = {"/usr/bin/setpriv",
                                    "--reuid=" + uid,
                                    "--regid=" + gid,
                                    "--clear-groups",
                                    "/usr/bin/ps",
                                    "-eo",
                                    "args"};
  std::vector<char*> psArgv;
  for (std::string& w : words) psArgv.push_back(w.data());
  psArgv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t ps = -1;
  ASSERT_EQ(posix_spawn(&ps, psArgv[0], &actions, nullptr, psArgv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(ps, &status, 0), ps);
  EXPECT_EQ(status, 0);
  // Release the command and collect the messenger.
  {
    FILE* f = fopen(go.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("go\n", f);
    fclose(f);
  }
  ASSERT_EQ(waitpid(messenger, &status, 0), messenger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::unsetenv(job::kKeyFileVariable);
  std::string text = jxtest::readFile(listing);
  EXPECT_NE(text.find("sh /dev/fd/"), std::string::npos) << text;  // ps saw the shell
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
