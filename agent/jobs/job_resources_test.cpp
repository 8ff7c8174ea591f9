// The removal of a job's task-cache directory: where it is refused, and
// what a job may have left there (links, read-only files and directories).
#include "agent/jobs/job_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct RemovalCase {
  const char* directory;  // below the test's directory
  bool removed;
};

TEST(TaskDirectory, RemovedOnlyInsideTheCacheAndNeverThroughLinks) {
  jxtest::TempDir dir;
  const std::string root = dir.file("cache");
  const std::string client = root + "/client";
  const std::string task = root + "/tasks/5";
  for (const std::string& d :
       {root, root + "/tasks", client, task, task + "/sub", dir.file("out")}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  }
  const std::string victim = dir.file("out/victim");
  jxtest::writeFile(victim, "keep");
  jxtest::writeFile(task + "/readonly", "r");
  jxtest::writeFile(task + "/sub/inner", "i");
  ASSERT_EQ(::chmod((task + "/readonly").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((task + "/sub/inner").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((task + "/sub").c_str(), 0555), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (task + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("out").c_str(), (task + "/dirlink").c_str()), 0);

  const RemovalCase cases[] = {
      {"/", false},                    // the root of everything
      {"/out", false},                 // outside the cache
      {"/cache", false},               // the cache root itself
      {"/cache/client", false},        // the client cache
      {"/cache/../out", false},        // out of the cache by its name
      {"/cache/tasks/5", true},        // the job's own
      {"/cache/tasks/missing", true},  // nothing to remove is no error
  };
  for (const RemovalCase& c : cases) {
    const std::string path = c.directory[1] == '\0' ? "/" : dir.path() + c.directory;
    const std::string refused = jp::removeTaskDirectory(
        tstring(path.c_str()), tstring(root.c_str()), tstring(client.c_str()));
    EXPECT_EQ(refused.empty(), c.removed) << c.directory << ": " << refused;
  }
  EXPECT_FALSE(present(task));
  EXPECT_TRUE(present(client));
  EXPECT_EQ(jxtest::readFile(victim), "keep");
  // A directory that holds the client cache is refused too.
  EXPECT_FALSE(jp::removeTaskDirectory(tstring((root + "/").c_str()), tstring(dir.path().c_str()),
                                       tstring(client.c_str()))
                   .empty());
  EXPECT_TRUE(present(client));
}

// The task directory goes to the job's user only where the agent made it
// inside the cache: never through a link, never one of another account.
TEST(TaskDirectory, HandedOverOnlyWhenTheAgentsInsideTheCache) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  jxtest::TempDir dir;
  const std::string root = dir.file("cache");
  const std::string client = root + "/client";
  for (const std::string& d : {root, root + "/tasks", client, root + "/tasks/6", root + "/tasks/7",
                               root + "/tasks/8", dir.file("out")}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  }
  ASSERT_EQ(::symlink(dir.file("out").c_str(), (root + "/tasks/link").c_str()), 0);
  ASSERT_EQ(::chown((root + "/tasks/7").c_str(), 4242, 4242), 0);  // another account's
  const uid_t user = 65534;
  const struct {
    const char* directory;
    bool given;
    uid_t owner;  // afterwards
  } cases[] = {
      {"/cache/tasks/6", true, user},     // the agent's, inside the cache
      {"/cache/tasks/6/", true, user},    // the same again: already the user's
      {"/cache/tasks/7", false, 4242},    // another account's
      {"/cache/tasks/link", false, 0},    // a link at its end: what it names stays
      {"/out", false, 0},                 // outside the cache
      {"/cache/client", false, 0},        // the client cache
      {"/cache/tasks/missing", true, 0},  // nothing to give is no error
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + c.directory;
    const std::string refused = jp::handOverTaskDirectory(
        tstring(path.c_str()), tstring(root.c_str()), tstring(client.c_str()), user, user);
    EXPECT_EQ(refused.empty(), c.given) << c.directory << ": " << refused;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, c.owner) << c.directory;
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(dir.file("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
