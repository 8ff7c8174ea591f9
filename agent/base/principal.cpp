#include "agent/base/principal.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <string>

#include "agent/base/crash_hook.h"
#include "agent/base/descriptor.h"
#include "agent/base/exceptions.h"
#include "agent/base/principal_internal.h"
#include "platform/logon.h"
#include "platform/trace_hook.h"

namespace sys {
namespace detail {
namespace {

bool findExactOrLower(const std::string& name, platform::Account& out) {
  if (platform::findAccount(name, out)) return true;
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower != name && platform::findAccount(lower, out);
}

}  // namespace

bool resolveAccount(const tstring& user, const tstring& domain, bool local,
                    platform::Account& out) {
  std::string u(user.c_str(), user.length());
  if (u.empty()) return false;
  if (local) return findExactOrLower(u, out);
  std::string d(domain.c_str(), domain.length());
  return findExactOrLower(d + "\\" + u, out) || findExactOrLower(u + "@" + d, out);
}

void suppressOrThrow(ExceptionSuppressor* suppressor, const char* source, IOException& e) {
  if (suppressor == nullptr) throw e;
  suppressor->suppress(source, e);
}

}  // namespace detail

namespace {

// The name of the calling thread's identity; the uid in decimal when the
// account databases do not know it.
platform::Account accountOfThread() {
  platform::Identity id = platform::threadIdentity();
  platform::Account account;
  if (!platform::findAccount(id.uid, account)) {
    account.name = std::to_string(id.uid);
    account.uid = id.uid;
  }
  // The thread's own group and groups count, not the account's defaults.
  account.gid = id.gid;
  account.groups = id.groups;
  return account;
}

}  // namespace

tstring getComputerName() {
  utsname u;
  if (uname(&u) != 0) return tstring("localhost");
  std::string host(u.nodename);
  std::size_t dot = host.find('.');
  if (dot != std::string::npos && dot != 0) host.resize(dot);
  return tstring(host.c_str());
}

UserPrincipal::UserPrincipal() {
  platform::Account account = accountOfThread();
  name_ = getComputerName();
  name_.append("\\").append(account.name.c_str());
  sid_ = win::SecurityIdentifier::forUser(account.uid);
  token_ = std::make_shared<const platform::Account>(std::move(account));
}

void UserPrincipal::release() {
  sid_ = win::SecurityIdentifier();
  token_.reset();
  profileLoaded_ = false;
}

bool UserPrincipal::splitName(std::size_t& position, tstring& domain) {
  tstring computer = getComputerName();
  domain = computer;
  std::int64_t slash = name_.find('\\');
  if (slash < 0) {
    tstring normal = computer;
    normal.append("\\").append(name_);
    name_ = normal;
    position = computer.length();
    return true;
  }
  if (name_.length() > 0 && name_.c_str()[0] == '*') {
    tstring trimmed = name_;
    trimmed.trimLeft().trimRight();
    tstring upper = trimmed;
    upper.toUpperCase();
    if (upper.length() >= 5 && std::string(upper.c_str(), 5) == "*OWN\\") {
      tstring normal = computer;
      normal.append("\\").append(trimmed.substring(5));
      name_ = normal;
      position = computer.length();
      return true;
    }
  }
  position = static_cast<std::size_t>(slash);
  domain = name_.substring(0, position);
  return domain.length() == computer.length() && domain.compareIgnoreCase(computer) == 0;
}

void UserPrincipal::lookupHomeDirectory(tstring& out, int kind, ExceptionSuppressor* suppressor) {
  std::size_t position = 0;
  tstring domain;
  bool local = splitName(position, domain);
  if (local && kind == kProfilePath) return;
  tstring user = name_.substring(position + 1);
  platform::Account account;
  if (detail::resolveAccount(user, domain, local, account)) {
    out = account.home.c_str();
    return;
  }
  if (local) {
    IOException e(platform::ERROR_NONE_MAPPED, "LookupAccountName");
    detail::suppressOrThrow(suppressor, "LookupAccountName", e);
    return;
  }
  tstring text("Could not find the domain controller for the domain '");
  text.append(domain).append("'.");
  IOException e = IOException::withText(text.c_str());
  detail::suppressOrThrow(suppressor, "NetGetDCName", e);
}

tstring UserPrincipal::getHomeDirectory() {
  tstring home;
  lookupHomeDirectory(home, kHomeDirectory, nullptr);
  return home;
}

void UserPrincipal::lookupSid() {
  if (sid_.isValid()) return;
  sid_ = win::SecurityIdentifier::forAccountName(name_);
}

win::SecurityIdentifier UserPrincipal::getLogonSid() const {
  if (!token_) return win::SecurityIdentifier();
  static constexpr std::uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  std::uint32_t subs[3] = {5, 0, static_cast<std::uint32_t>(token_->uid)};
  return win::SecurityIdentifier(kNtAuthority, subs, 3);
}

Impersonation::~Impersonation() {
  if (!active_) return;
  try {
    revert();
  } catch (IOException& e) {
    sys::crash(0xC0000022u, e.what());
  }
}

void Impersonation::revert() {
  if (!active_) return;
  platform::SystemError e = previous_ == platform::processIdentity()
                                ? platform::revertThreadIdentity()
                                : platform::setThreadIdentity(previous_);
  if (e.code != 0) {
    setLastError(e.code, e.sysErrno);
    throwRevertToSelfError();
  }
  active_ = false;
}

void throwRevertToSelfError() {
  platform::SystemError e = getLastError();
  throw IOException(e.code, e.sysErrno, "RevertToSelf");
}

void revertToSelf() {
  platform::SystemError e = platform::revertThreadIdentity();
  if (e.code != 0) {
    setLastError(e.code, e.sysErrno);
    throwRevertToSelfError();
  }
}

}  // namespace sys
