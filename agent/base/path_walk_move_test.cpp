// The move and the removal of path_walk.h (path_walk_move.cpp): on a file
// system whose renameat2 takes no flags (a bindfs mount, FUSE, as NFS and 9p
// answer EINVAL) and while someone exchanges the names as fast as he can.
// The kernel is the oracle: what a name holds is what fstatat says.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/file.h"
#include "agent/base/path_walk.h"
#include "tests/support/temp_dir.h"

namespace pathwalkmovetest {

using jxtest::readFile;

template <class Step>
int codeOf(Step step) {
  try {
    step();
    return 0;
  } catch (const sys::IOException& e) {
    return e.code();
  }
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

std::set<std::string> names(const std::string& directory) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.insert(name);
    }
    ::closedir(d);
  }
  return out;
}

// A private file `name` of `directory` made as a transfer makes its
// temporary file, holding `text`.
sys::descriptor make(const std::string& directory, const std::string& name,
                     const std::string& text) {
  sys::descriptor d =
      sys::openFile(sys::openNamedEntry(directory + "/" + name, sys::LinkRule::kNone),
                    sys::OPEN_READ | sys::OPEN_WRITE | sys::OPEN_CREATE_NEW, 0600);
  std::string bytes(text);
  EXPECT_EQ(d.writeOp(d, bytes.data(), bytes.size(), &d.state),
            static_cast<std::int64_t>(bytes.size()));
  return d;
}

// tmp/under, seen through a bindfs mount at tmp/mnt whose renameat2 refuses
// every flag (EINVAL), as FUSE does.
class WithoutRenameFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting bindfs needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse: no FUSE here";
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "bindfs is missing (scripts/setup-deps installs it)";
    }
    under_ = dir_.file("under");
    mnt_ = dir_.file("mnt");
    ASSERT_EQ(::mkdir(under_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
    const std::string command = "bindfs '" + under_ + "' '" + mnt_ + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "bindfs cannot mount here";
    mounted_ = true;
    // The premise: this file system has no rename flags.
    jxtest::writeFile(mnt_ + "/probe", "p");
    ASSERT_NE(::renameat2(AT_FDCWD, (mnt_ + "/probe").c_str(), AT_FDCWD, (mnt_ + "/probe2").c_str(),
                          RENAME_NOREPLACE),
              0);
    ASSERT_EQ(errno, EINVAL);
    ASSERT_EQ(::unlink((mnt_ + "/probe").c_str()), 0);
  }

  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }

  jxtest::TempDir dir_;
  std::string under_, mnt_;
  bool mounted_ = false;
};

TEST_F(WithoutRenameFlags, ANewFileIsMovedWithoutReplacingAndTheNameHoldsIt) {
  const sys::WalkedDirectory dir = sys::openNamedDirectory(mnt_);
  sys::descriptor first = make(mnt_, "T1", "one");
  sys::renameHeld(dir, "T1", static_cast<int>(first.handle), "final", false);
  EXPECT_EQ(inodeOf(mnt_ + "/final"), inodeOf(static_cast<int>(first.handle)));
  first.close();
  EXPECT_EQ(readFile(mnt_ + "/final"), "one");
  EXPECT_EQ(names(mnt_), std::set<std::string>{"final"});
  // An existing final name is never replaced; the temporary file stays.
  sys::descriptor second = make(mnt_, "T2", "two");
  EXPECT_EQ(
      codeOf([&] { sys::renameHeld(dir, "T2", static_cast<int>(second.handle), "final", false); }),
      183);
  EXPECT_EQ(readFile(mnt_ + "/final"), "one");
  EXPECT_EQ(readFile(mnt_ + "/T2"), "two");
  // Replacing is a plain rename, checked the same way.
  sys::renameHeld(dir, "T2", static_cast<int>(second.handle), "final", true);
  EXPECT_EQ(inodeOf(mnt_ + "/final"), inodeOf(static_cast<int>(second.handle)));
  second.close();
  EXPECT_EQ(readFile(mnt_ + "/final"), "two");
  EXPECT_EQ(names(mnt_), std::set<std::string>{"final"});
  EXPECT_EQ(names(under_), std::set<std::string>{"final"});
  // A temporary name that holds another file by now moves nothing.
  sys::descriptor third = make(mnt_, "T3", "three");
  ASSERT_EQ(::rename((mnt_ + "/T3").c_str(), (mnt_ + "/aside").c_str()), 0);
  jxtest::writeFile(mnt_ + "/T3", "planted");
  EXPECT_EQ(
      codeOf([&] { sys::renameHeld(dir, "T3", static_cast<int>(third.handle), "new", false); }), 5);
  third.close();
  EXPECT_EQ(names(mnt_), (std::set<std::string>{"T3", "aside", "final"}));
}

TEST_F(WithoutRenameFlags, AnEntryIsRemovedOnlyWhileItHoldsWhatWasChecked) {
  jxtest::writeFile(mnt_ + "/gone", "x");
  sys::removeEntry(sys::openNamedEntry(mnt_ + "/gone", sys::LinkRule::kNone));
  EXPECT_EQ(names(mnt_), std::set<std::string>{});
  jxtest::writeFile(mnt_ + "/kept", "mine");
  const sys::WalkedEntry checked = sys::openNamedEntry(mnt_ + "/kept", sys::LinkRule::kNone);
  ASSERT_EQ(::rename((mnt_ + "/kept").c_str(), (mnt_ + "/moved").c_str()), 0);
  jxtest::writeFile(mnt_ + "/kept", "another");
  EXPECT_EQ(codeOf([&] { sys::removeEntry(checked); }), 5);
  EXPECT_EQ(readFile(mnt_ + "/kept"), "another");
  EXPECT_EQ(names(under_), (std::set<std::string>{"kept", "moved"}));
}

// Someone exchanging `a` and `b` of a directory (RENAME_EXCHANGE) in a
// tight loop on a thread of its own, from its first attempt until stop().
class Exchanger {
 public:
  Exchanger(std::string a, std::string b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_.load(std::memory_order_relaxed)) {
            ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
            tries_.fetch_add(1, std::memory_order_release);
          }
        }) {
    while (tries_.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  }
  ~Exchanger() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> tries_{0};
  std::thread thread_;
};

void emptyDirectory(const std::string& d) {
  for (const std::string& name : names(d)) ::unlink((d + "/" + name).c_str());
}

// While the temporary name and another file of the directory are exchanged,
// a move that reports success left the written file under the final name,
// and a removal that reports success removed the checked file and never the
// other one. The old check-then-act code broke this in most runs.
TEST(PathWalkMove, ExchangedNamesNeverMakeAFalseSuccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the walk's fixtures run as root";
  jxtest::TempDir dir;
  const std::string d = dir.path();
  const sys::WalkedDirectory held = sys::openNamedDirectory(d);
  int moved = 0, removed = 0;
  for (int round = 0; round < 40; ++round) {
    emptyDirectory(d);
    jxtest::writeFile(d + "/other", "another file of the directory");
    const bool replace = round % 2 == 0;
    if (replace) jxtest::writeFile(d + "/final", "old");
    sys::descriptor written = make(d, "T", "round " + std::to_string(round));
    const int fd = static_cast<int>(written.handle);
    int code;
    {
      Exchanger exchanging(d + "/T", d + "/other");
      code = codeOf([&] { sys::renameHeld(held, "T", fd, "final", replace); });
    }
    if (code == 0) {
      ++moved;
      ASSERT_EQ(inodeOf(d + "/final"), inodeOf(fd)) << "a false move in round " << round;
    }
    written.close();

    emptyDirectory(d);
    jxtest::writeFile(d + "/other", "another file of the directory");
    const sys::FdGuard other(::open((d + "/other").c_str(), O_PATH | O_CLOEXEC));
    jxtest::writeFile(d + "/T", "to remove");
    const sys::WalkedEntry checked = sys::openNamedEntry(d + "/T", sys::LinkRule::kNone);
    {
      Exchanger exchanging(d + "/T", d + "/other");
      code = codeOf([&] { sys::removeEntry(checked); });
    }
    struct stat st {};
    ASSERT_EQ(::fstat(other.get(), &st), 0);
    ASSERT_EQ(st.st_nlink, 1u) << "the other file was removed in round " << round;
    ASSERT_EQ(::fstat(checked.descriptor(), &st), 0);
    if (code == 0) {
      ++removed;
      ASSERT_EQ(st.st_nlink, 0u) << "a false removal in round " << round;
    }
  }
  // Most rounds succeed; the exchanges that land between the steps fail theirs.
  EXPECT_GT(moved, 0);
  EXPECT_GT(removed, 0);
}

}  // namespace pathwalkmovetest
