// The fuzz targets' sandbox: libFuzzer lists its seed directory, runs the
// first input (which enters the sandbox) and only then reads the rest, so a
// seed directory in /tmp must still be there, whole and writable, behind
// the private /tmp, while the rest of the host's /tmp stays hidden and
// nothing made in the private /tmp reaches the host; /tmp itself as
// libFuzzer's directory ends the process with a line saying why.
#include "tests/support/fuzz_sandbox.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A directory of the test's own in the host's /tmp (whatever TMPDIR says),
// removed with what is in it.
struct HostTmpDirectory {
  HostTmpDirectory() {
    std::string name = "/tmp/jxtest-sandbox.XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path = name;
  }
  ~HostTmpDirectory() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  std::string path;
};

// Runs `child` in a child process (which enters the sandbox) and returns its
// exit status; what it writes to standard error goes to `errors`.
template <class Child>
int inChild(Child child, std::string* errors = nullptr) {
  int pipe[2];
  EXPECT_EQ(::pipe(pipe), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe[1], 2);
    ::close(pipe[0]);
    std::_Exit(child());
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe[0]);
  if (errors != nullptr) *errors = text;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::size_t filesIn(const std::string& directory) {
  std::error_code e;
  std::size_t n = 0;
  for (fs::directory_iterator i(directory, e), end; !e && i != end; i.increment(e)) ++n;
  return n;
}

TEST(FuzzSandbox, ASeedDirectoryInTmpStaysBehindThePrivateTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's mount namespace needs root";
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "the host read-only" : "the host writable");
    HostTmpDirectory host;
    ASSERT_FALSE(host.path.empty());
    const std::string seeds = host.path + "/seeds";
    ASSERT_TRUE(fs::create_directories(seeds + "/nested"));
    constexpr int kSeeds = 31;
    for (int i = 0; i < kSeeds; ++i) jxtest::writeFile(seeds + "/seed" + std::to_string(i), "x");
    jxtest::writeFile(host.path + "/beside", "the host's");
    const int status = inChild([&] {
      const std::vector<std::string> directories = {seeds, seeds + "/nested"};
      if (!jxtest::enterPrivateTmp(readOnly, &directories)) return 10;
      // Every seed (and the directory below), as libFuzzer reads them now.
      if (filesIn(seeds) != kSeeds + 1) return 11;
      // What libFuzzer adds to its corpus reaches the host.
      if (::close(::creat((seeds + "/added").c_str(), 0600)) != 0) return 12;
      // The rest of the host's /tmp stays hidden; the private /tmp is the
      // process's own.
      if (::access((host.path + "/beside").c_str(), F_OK) == 0) return 13;
      if (::close(::creat((host.path + "/private").c_str(), 0600)) != 0) return 14;
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(seeds + "/added"));
    EXPECT_FALSE(fs::exists(host.path + "/private"));
    EXPECT_EQ(filesIn(seeds), kSeeds + 2u);
  }
}

// The control: a corpus elsewhere is left as it is, the private /tmp empty.
TEST(FuzzSandbox, ACorpusElsewhereIsNotBoundIntoThePrivateTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's mount namespace needs root";
  // Beside the build, unless the build itself lies in /tmp (a clone there).
  std::string base = jxtest::binaryDir();
  if (base == "/tmp" || base.rfind("/tmp/", 0) == 0) base = "/var/tmp";
  std::string corpus = base + "/fuzz_sandbox_corpus.XXXXXX";
  ASSERT_NE(::mkdtemp(corpus.data()), nullptr) << corpus;
  std::error_code ignored;
  jxtest::writeFile(corpus + "/seed", "x");
  HostTmpDirectory host;
  ASSERT_FALSE(host.path.empty());
  const int status = inChild([&] {
    const std::vector<std::string> directories = {corpus};
    if (!jxtest::enterPrivateTmp(false, &directories)) return 10;
    if (filesIn(corpus) != 1) return 11;
    if (filesIn("/tmp") != 0) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
  fs::remove_all(corpus, ignored);
}

TEST(FuzzSandbox, TmpItselfAsLibFuzzersDirectoryIsRefusedAloud) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's mount namespace needs root";
  std::string errors;
  const int status = inChild(
      [] {
        const std::vector<std::string> directories = {"/tmp"};
        jxtest::enterPrivateTmp(false, &directories);
        return 0;
      },
      &errors);
  EXPECT_EQ(status, 2);
  EXPECT_NE(errors.find("fuzz sandbox: /tmp is a directory the target makes private"),
            std::string::npos)
      << errors;
}

}  // namespace
