// Accounts as the agent names them: sys::Principal and its user and group
// kinds, logon with a password (through PAM), the account's identifier, home
// directory and profile, and impersonation of a user on the calling thread.
//
// Names are "DOMAIN\user": a name without a domain, or with "*OWN\", is an
// account of this computer and is normalised to "COMPUTER\user". A logged-on
// principal holds a token: the account's ids, groups, home and shell.
#pragma once

#include <cstddef>
#include <memory>

#include "agent/base/security_identifier.h"
#include "agent/base/tstring.h"
#include "platform/thread_identity.h"

namespace platform {
struct Account;
}

namespace sys {

class ExceptionSuppressor;

// Logon flags.
inline constexpr int kLogonLoadProfile = 2;    // load the user's profile after the logon
inline constexpr int kLogonNoProfilePath = 8;  // do not look up the profile path

// Kinds of lookupHomeDirectory.
inline constexpr int kHomeDirectory = 0;
inline constexpr int kProfilePath = 1;

class Principal {
 public:
  virtual ~Principal() = default;
  virtual tstring getName() const = 0;
  // Frees the account's system resources.
  virtual void release() = 0;
};

class UserPrincipal : public Principal {
 public:
  // The calling thread's user: the impersonated one, else the process's.
  UserPrincipal();
  // A principal known by its name alone: no token, no profile.
  explicit UserPrincipal(const tstring& name) : name_(name) {}
  tstring getName() const override { return name_; }
  // Drops the identifier, the profile and the token.
  void release() override;

  // Normalises the name and puts the domain to log on to (this computer's
  // name for a local account) into `domain`; `position` is that of the '\'
  // in the normalised name. True for an account of this computer.
  bool splitName(std::size_t& position, tstring& domain);

  // Checks the password (batch logon; an account the rules refuse is tried
  // as an interactive logon) and takes the account's token. Failures throw
  // sys::IOException: 1326 "LogonUser(BATCH)" for a wrong user or password,
  // else the code with "LogonUser(INTERACTIVE)"; the previous token stays.
  // kLogonLoadProfile loads the profile; its failure goes to the suppressor
  // ("LoadUserProfile") or is thrown.
  void logon(const char* password, int flags, ExceptionSuppressor* suppressor);

  // kHomeDirectory: the account's home directory. kProfilePath: nothing for
  // a local account (out unchanged), the home directory for a domain one.
  // Failures go to the suppressor (out unchanged) or are thrown.
  void lookupHomeDirectory(tstring& out, int kind, ExceptionSuppressor* suppressor);
  tstring getHomeDirectory();
  // Makes sure the identifier is known; unknown accounts throw 1332.
  void lookupSid();
  const win::SecurityIdentifier& getSid() const noexcept { return sid_; }
  // The identifier of the token's logon session (S-1-5-5-0-<uid>); none
  // without a token.
  win::SecurityIdentifier getLogonSid() const;

  bool hasToken() const noexcept { return token_ != nullptr; }
  // The token: account ids, groups, home and shell; null before the logon.
  const platform::Account* getToken() const noexcept { return token_.get(); }
  bool isProfileLoaded() const noexcept { return profileLoaded_; }

 protected:
  tstring name_;
  win::SecurityIdentifier sid_;
  std::shared_ptr<const platform::Account> token_;
  bool profileLoaded_ = false;
};

// The group of a file; it behaves as a user principal does.
class GroupPrincipal : public UserPrincipal {
 public:
  using UserPrincipal::UserPrincipal;
  void release() override { UserPrincipal::release(); }
};

// This computer's name as accounts use it: the host name up to its first '.'.
tstring getComputerName();

// The calling thread acts as a user from construction until the end of the
// scope (or revert()). The principal is logged on first when it has no token.
// A revert that fails in the destructor ends the process through the crash
// path: a thread must never go on under a foreign identity.
class Impersonation {
 public:
  // Not impersonating: the name is empty.
  Impersonation() noexcept = default;
  // Throws sys::IOException: the logon's failures, or "ImpersonateLoggedOnUser".
  Impersonation(UserPrincipal& principal, const char* password, int flags,
                ExceptionSuppressor* suppressor);
  ~Impersonation();
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;

  // The user's name; empty when no impersonation took place.
  const tstring& getName() const noexcept { return name_; }
  bool isActive() const noexcept { return active_; }
  // Ends the impersonation now; a failure throws (throwRevertToSelfError).
  void revert();

 private:
  tstring name_;
  platform::Identity previous_;
  bool active_ = false;
};

// Throws sys::IOException with the last error and the source "RevertToSelf".
[[noreturn]] void throwRevertToSelfError();
// Takes the calling thread back to the agent's own identity; a failure throws
// (throwRevertToSelfError).
void revertToSelf();

}  // namespace sys
