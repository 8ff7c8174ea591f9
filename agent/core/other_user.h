// The executor user context: file work as a user named in a request. The
// user is logged on once with the request's password and the home directory
// is looked up (cached process-wide for [GLOBAL] HomeDirCache minutes); then
// change() and revert() enclose every file access: change() makes the
// calling thread act as the user, resolve() turns a relative file name into a
// path under the home directory, revert() ends the impersonation.
//
// Nothing here changes the current directory: it is process-wide on Linux,
// and the home directory is only the base of relative names. The logon and
// the lookup block (PAM, the account databases, retries of an unreachable
// account source every 5 seconds for up to [GLOBAL] netErrTime seconds), so
// an OtherUser is made and used on a worker thread, never on the loop thread;
// the lookup and its waits run under the agent's own identity. An object is
// used by one thread at a time, and change() and revert() pair on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/principal.h"

namespace jx7 {

// The first failure of a user context: the system error, the message number
// (11437 to 11442) and its inserts, each closed by '|'.
struct UserContextError {
  std::int32_t systemError = 0;
  std::int32_t number = 0;
  char inserts[256] = {};
};

class OtherUser {
 public:
  // `login` is "domain\user" or "user" (the domain "*OWN": this computer);
  // without a user the object stands for the agent's own account. With
  // `keepDirectory` the home directory is neither looked up nor used.
  // `logonFlags` go to the logon (sys::kLogonLoadProfile,
  // sys::kLogonNoProfilePath); a `suppressor` (not owned, used only here)
  // receives a profile that cannot be loaded, and the logon goes on.
  OtherUser(const char* login, const char* password, bool keepDirectory, int logonFlags = 0,
            sys::ExceptionSuppressor* suppressor = nullptr);
  // Ends an impersonation still active.
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Acts as the user on the calling thread. Nothing on success, else a copy
  // of the error, which stays: later calls fail the same way.
  std::optional<UserContextError> change();
  // Back to the agent's own identity (a failed revert ends the process).
  void revert();

  // A file name as the user means it: an absolute one as it is, a relative
  // one under the home directory; without a home directory (or with
  // `keepDirectory`) relative to the agent's own directory.
  std::string resolve(const std::string& name) const;

  bool userGiven() const noexcept { return userGiven_; }
  bool loggedOn() const noexcept { return principal_.hasToken(); }
  const std::string& homeDirectory() const noexcept { return targetDir_; }
  const std::optional<UserContextError>& error() const noexcept { return error_; }

 private:
  void findHomeDir(const std::string& domain, const std::string& user);
  void logonFailed(const sys::IOException& e, const std::string& domain, const std::string& user);

  sys::UserPrincipal principal_{tstring()};  // no token until the logon
  std::optional<sys::Impersonation> impersonation_;
  std::optional<UserContextError> error_;
  std::string targetDir_;
  bool keepDirectory_;
  bool userGiven_ = false;
};

// Drops the cached home directories older than [GLOBAL] HomeDirCache.
void exPurgeHomeDirCache();
// "<agent name>|<account of the agent process>|" within the 256-byte area.
void exUserInserts(char* area);

// What the context asks the system, replaceable by tests: the home directory
// lookup (throws sys::IOException; 1355 means the account source is
// unreachable and is retried) and the wait between retries.
struct OtherUserSeams {
  std::function<void(sys::UserPrincipal&, tstring&)> lookupHome;
  std::function<void(std::int64_t millis)> waitRetry;
};
// Installs seams (empty members: the system's); returns the ones before.
OtherUserSeams setOtherUserSeams(OtherUserSeams seams);
// Empties the home directory cache.
void clearHomeDirCache();

}  // namespace jx7
