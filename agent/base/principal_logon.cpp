// The logon of a principal with its password, through the host's
// authenticator (PAM), and the impersonation that logs on first. Apart from
// the rest of the principal (principal.cpp), in an object of its own, so
// that only a program that logs users on links libpam.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/principal.h"
#include "agent/base/principal_internal.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "platform/thread_identity.h"
#include "platform/trace_hook.h"

namespace sys {

void UserPrincipal::logon(const char* password, int flags, ExceptionSuppressor* suppressor) {
  std::size_t position = 0;
  tstring domain;
  bool local = splitName(position, domain);
  tstring user = name_.substring(position + 1);
  platform::trace("LogonUser(\"%s\", \"%s\", \"%s\")", user.c_str(), domain.c_str(),
                  password != nullptr && password[0] != '\0' ? "<password>" : "");

  // An unknown user fails as a wrong password does.
  platform::Account account;
  if (!detail::resolveAccount(user, domain, local, account)) {
    throw IOException(platform::ERROR_LOGON_FAILURE, "LogonUser(BATCH)");
  }
  platform::Authenticator& auth = platform::authenticator();
  int rc =
      auth.logOn(account.name.c_str(), password, platform::LogonKind::kBatch, account.environment);
  if (rc == platform::ERROR_LOGON_FAILURE) {
    throw IOException(platform::ERROR_LOGON_FAILURE, "LogonUser(BATCH)");
  }
  if (rc != 0) {
    account.environment.clear();
    rc = auth.logOn(account.name.c_str(), password, platform::LogonKind::kInteractive,
                    account.environment);
    if (rc != 0) throw IOException(rc, "LogonUser(INTERACTIVE)");
  }

  sid_ = win::SecurityIdentifier::forUser(account.uid);
  token_ = std::make_shared<const platform::Account>(std::move(account));
  profileLoaded_ = false;
  if ((flags & kLogonLoadProfile) == 0) return;

  // The profile: the account's home directory, which must exist.
  if ((flags & kLogonNoProfilePath) == 0) {
    tstring profilePath;
    lookupHomeDirectory(profilePath, kProfilePath, suppressor);
  }
  struct stat st;
  if (::stat(token_->home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    profileLoaded_ = true;
    return;
  }
  int err = errno;
  IOException e(err == 0 || err == ENOTDIR
                    ? platform::ERROR_PATH_NOT_FOUND
                    : platform::codeFromErrnoForPath(err, token_->home.c_str()),
                err, "LoadUserProfile");
  detail::suppressOrThrow(suppressor, "LoadUserProfile", e);
}

Impersonation::Impersonation(UserPrincipal& principal, const char* password, int flags,
                             ExceptionSuppressor* suppressor) {
  if (!principal.hasToken()) principal.logon(password, flags, suppressor);
  const platform::Account* token = principal.getToken();
  previous_ = platform::threadIdentity();
  platform::SystemError e =
      platform::setThreadIdentity(platform::Identity{token->uid, token->gid, token->groups});
  if (e.code != 0) throw IOException(e.code, e.sysErrno, "ImpersonateLoggedOnUser");
  name_ = principal.getName();
  active_ = true;
}

}  // namespace sys
