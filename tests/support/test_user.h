// A user account of its own for tests that log on, impersonate or start
// processes as another user: "jxt<pid>" with a password, a supplementary
// group "jxg<pid>", a home directory, and a PAM service "jx7-test-<pid>" that
// checks the password with pam_unix (nodelay: failures do not sleep). Names
// are unique per test process, so tests run in parallel. Needs root and the
// shadow tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace jxtest {

class TempDir;

class TestUser {
 public:
  static constexpr const char* kPassword = "Jx7-test-Pw!";

  TestUser();
  // Removes what create() made.
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  // Why this machine cannot have the user (not root, no useradd), empty when it can.
  static std::string unavailableReason();
  // Makes the account, its group, home and PAM service, first removing any of
  // the same names that a killed test process left. Failures are test failures.
  void create();
  // Removes the account, its groups and the PAM service; nothing when none.
  void remove();

  const std::string& name() const { return name_; }
  const std::string& group() const { return group_; }  // the supplementary group
  const std::string& home() const { return home_; }
  // The PAM service to pass to platform::setPamService or an agent's ini.
  const std::string& pamService() const { return service_; }
  uid_t uid() const;
  gid_t gid() const;      // the primary group
  gid_t groupId() const;  // the supplementary group

 private:
  std::unique_ptr<TempDir> dir_;
  std::string name_, group_, service_, home_;
  bool made_ = false;
};

// A copy of the built program `program` in `dir` that the test user can run
// wherever the build tree lies (a clone under a private directory is out of
// its reach): `dir` and the copy get mode 0755. The copy's path.
std::string runnableCopy(const std::string& program, const TempDir& dir);

// The process's working directory as a thread without an impersonation sees
// it: what tests of per-thread identity compare before and after.
std::string processWorkingDirectory();

// A test with its own user: skipped unless the machine can have one, removed
// in TearDown whatever the test did.
class UserTestBase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { user_.remove(); }

  TestUser user_;
};

}  // namespace jxtest
