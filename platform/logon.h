// Accounts of this computer and logon with a password. Accounts come from the
// system's account databases (NSS: passwd, group); a password is checked
// through PAM under the project's own service name, a setting. The
// authenticator is replaceable so that callers can be tested without PAM.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// What a logon yields: the account's ids, groups, home and shell.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary group included
  std::string home;
  std::string shell;
  // "NAME=value" entries the logon's PAM transaction set (pam_getenvlist).
  std::vector<std::string> environment;
};

// An account by its exact name; false when there is none. Accounts found are
// kept for a few seconds (a start asks for the same ones several times).
bool findAccount(const std::string& name, Account& out);
// An account by user id; false when there is none.
bool findAccount(uid_t uid, Account& out);
// A group's id by its name, and a group's name by its id; false when unknown.
bool findGroup(const std::string& name, gid_t& out);
bool findGroupName(gid_t gid, std::string& out);

// The logon types the agent asks for.
enum class LogonKind { kBatch, kInteractive };

// Checks a user's password and the account's right to log on.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // 0 when the user may log on; otherwise the system's code: 1326 for an
  // unknown user or a wrong password, 1793 expired account, 1907 password
  // must be changed, 1385 logon refused by the account rules, 1355 the
  // account source cannot be reached, 1117 another failure of the service.
  virtual int authenticate(const char* user, const char* password, LogonKind kind) = 0;
  // The same, and on success the environment the logon set ("NAME=value"
  // entries added to `environment`). Default: authenticate, no entries.
  virtual int logOn(const char* user, const char* password, LogonKind kind,
                    std::vector<std::string>& environment) {
    (void)environment;
    return authenticate(user, password, kind);
  }
};

// What PAM said when it refused the calling thread's last logon at the
// account check, or the session of a job (noted by the job's start): the
// call, PAM's code and its text with the modules' messages.
struct LogonFailure {
  std::string call;  // "pam_authenticate", "pam_acct_mgmt", "pam_setcred", "pam_open_session"
  int pamCode = 0;
  std::string text;
};
// An empty text stands for PAM's text of the code, which the taker adds.
void noteLogonFailure(const char* call, int pamCode, const std::string& text);
// Takes (and clears) the calling thread's noted failure; false when none.
bool takeLogonFailure(LogonFailure& out);
// PAM's text of one of its codes.
std::string pamErrorText(int pamCode);
namespace detail {
// takeLogonFailure without PAM's text (logon.cpp; the rest is pam_logon.cpp).
bool takeNotedFailure(LogonFailure& out);
}  // namespace detail

// The PAM service that logons use (default "jx7agent"). Set at start.
void setPamService(const std::string& service);
std::string pamService();

// The authenticator in use: PAM unless replaced. nullptr restores PAM.
Authenticator& authenticator();
void setAuthenticator(Authenticator* replacement);

// Overwrites a secret so that it does not stay in memory.
void wipe(void* data, std::size_t length) noexcept;
void wipe(std::string& secret) noexcept;

}  // namespace platform
