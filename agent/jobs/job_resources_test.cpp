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

}  // namespace
