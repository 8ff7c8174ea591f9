// The file store: sizes of the file system a path lies on, against statvfs.
#include "agent/base/file_store.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/path.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::TempDir;

TEST(FileStore, MatchesStatvfsOfThePathItself) {
  TempDir dir;
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  const std::uint64_t unit = vfs.f_frsize;
  // Other writers share the disk: free space may move a little between the calls.
  const std::uint64_t slack = 256ull << 20;
  auto near = [&](std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b <= slack : b - a <= slack;
  };

  for (const std::string& path : {dir.path(), dir.file("not-yet.dat")}) {
    const sys::FileStore store = sys::FileStore::of(path.c_str());
    EXPECT_STREQ(store.name().c_str(), dir.path().c_str()) << path;
    EXPECT_STREQ(store.type().c_str(), "Unix");
    EXPECT_EQ(store.getTotalSpace(), vfs.f_blocks * unit);
    EXPECT_TRUE(near(store.getUsableSpace(), vfs.f_bavail * unit));
    EXPECT_TRUE(near(store.getUnallocatedSpace(), vfs.f_bfree * unit));
  }

  // A directory that does not exist yet is answered by its nearest existing parent.
  const sys::FileStore deep(sys::Path(dir.file("a/b/c").c_str()));
  EXPECT_EQ(deep.getTotalSpace(), vfs.f_blocks * unit);

  // Not the root's file system: the path's own.
  struct statvfs shm;
  if (statvfs("/dev/shm", &shm) == 0 && shm.f_fsid != vfs.f_fsid) {
    EXPECT_EQ(sys::FileStore::of("/dev/shm").getTotalSpace(), shm.f_blocks * shm.f_frsize);
  }

  try {
    sys::FileStore::of("C:\\data\\x.dat");
    FAIL();
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 3);
  }
}

}  // namespace
