#include "tests/support/test_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace jxtest {
namespace {

// Test processes change the account files one at a time: the shadow tools
// give up at once when another holds their locks.
class AccountLock {
 public:
  AccountLock()
      : fd_(::open("/run/lock/jx7-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~AccountLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;

 private:
  int fd_;
};

int run(const std::string& command) { return std::system(command.c_str()); }

bool userExists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }
bool groupExists(const std::string& name) { return ::getgrnam(name.c_str()) != nullptr; }

}  // namespace

TestUser::TestUser() {
  const std::string id = std::to_string(::getpid());
  name_ = "jxt" + id;
  group_ = "jxg" + id;
  service_ = "jx7-test-" + id;
}

TestUser::~TestUser() { remove(); }

std::string TestUser::unavailableReason() {
  if (::geteuid() != 0) return "creating users needs root";
  if (::access("/usr/sbin/useradd", X_OK) != 0) return "useradd is missing";
  return std::string();
}

void TestUser::create() {
  made_ = true;
  dir_ = std::make_unique<TempDir>();
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
  home_ = dir_->file("home");
  ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
  {
    AccountLock lock;
    // A test process that was killed may have left its account behind, and
    // its process id is ours now.
    if (userExists(name_)) run("userdel " + name_ + " 2>/dev/null");
    if (groupExists(name_)) run("groupdel " + name_ + " 2>/dev/null");
    if (groupExists(group_)) run("groupdel " + group_ + " 2>/dev/null");
    ASSERT_EQ(run("groupadd " + group_), 0);
    ASSERT_EQ(run("useradd -M -U -d " + home_ + " -s /bin/sh -G " + group_ + " " + name_), 0);
    ASSERT_EQ(run("echo '" + name_ + ":" + kPassword + "' | chpasswd"), 0);
  }
  ASSERT_EQ(::chown(home_.c_str(), uid(), gid()), 0);
  writeFile("/etc/pam.d/" + service_,
            "auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
}

void TestUser::remove() {
  if (!made_) return;
  made_ = false;
  ::unlink(("/etc/pam.d/" + service_).c_str());
  {
    AccountLock lock;
    if (userExists(name_)) run("userdel " + name_ + " 2>/dev/null");
    if (groupExists(name_)) run("groupdel " + name_ + " 2>/dev/null");
    if (groupExists(group_)) run("groupdel " + group_ + " 2>/dev/null");
  }
  dir_.reset();
}

uid_t TestUser::uid() const {
  const passwd* pw = ::getpwnam(name_.c_str());
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

gid_t TestUser::gid() const {
  const passwd* pw = ::getpwnam(name_.c_str());
  return pw != nullptr ? pw->pw_gid : static_cast<gid_t>(-1);
}

gid_t TestUser::groupId() const {
  const struct group* gr = ::getgrnam(group_.c_str());
  return gr != nullptr ? gr->gr_gid : static_cast<gid_t>(-1);
}

void UserTestBase::SetUp() {
  const std::string reason = TestUser::unavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  user_.create();
}

std::string processWorkingDirectory() {
  std::string out;
  std::thread reader([&out] {
    char buffer[PATH_MAX];
    out = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
  });
  reader.join();
  return out;
}

std::string runnableCopy(const std::string& program, const TempDir& dir) {
  std::filesystem::path copy =
      std::filesystem::path(dir.path()) / std::filesystem::path(program).filename();
  std::error_code error;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                             error);
  EXPECT_FALSE(error) << "copying " << program << ": " << error.message();
  EXPECT_EQ(::chmod(copy.c_str(), 0755), 0);
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  return copy.string();
}

}  // namespace jxtest
