#include "platform/logon.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/errors.h"

namespace platform {
namespace {

long bufferSize(int name) {
  long n = sysconf(name);
  return n > 0 ? n : 16384;
}

bool fill(const passwd* pw, Account& out) {
  out.name = pw->pw_name;
  out.uid = pw->pw_uid;
  out.gid = pw->pw_gid;
  out.home = pw->pw_dir != nullptr ? pw->pw_dir : "";
  out.shell = pw->pw_shell != nullptr ? pw->pw_shell : "";
  int count = 32;
  for (int tries = 0; tries < 8; ++tries) {
    out.groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (getgrouplist(pw->pw_name, pw->pw_gid, out.groups.data(), &n) >= 0) {
      out.groups.resize(static_cast<std::size_t>(n));
      return true;
    }
    count = n > count ? n : count * 2;
  }
  out.groups.assign(1, pw->pw_gid);
  return true;
}

template <class Lookup>
bool lookupPasswd(Lookup lookup, Account& out) {
  std::vector<char> buffer(static_cast<std::size_t>(bufferSize(_SC_GETPW_R_SIZE_MAX)));
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    int rc = lookup(&pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr && fill(found, out);
  }
}

template <class Lookup>
bool lookupGroup(Lookup lookup, group*& found, std::vector<char>& buffer, group& gr) {
  buffer.resize(static_cast<std::size_t>(bufferSize(_SC_GETGR_R_SIZE_MAX)));
  for (;;) {
    found = nullptr;
    int rc = lookup(&gr, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

std::mutex g_serviceLock;
std::string g_service = "jx7agent";

struct Conversation {
  const char* user;
  const char* password;
  std::string* messages;  // what the modules said, for a refusal's log line
};

thread_local LogonFailure t_failure;
thread_local bool t_failed = false;

// Answers PAM's prompts: the password for hidden input, the user name for
// visible input; messages are ignored. PAM frees (and wipes) the answers.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* conv = static_cast<Conversation*>(data);
  if (count <= 0) return PAM_CONV_ERR;
  auto* answers =
      static_cast<pam_response*>(calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        text = conv->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        text = conv->user;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        if (conv->messages != nullptr && messages[i]->msg != nullptr) {
          if (!conv->messages->empty()) conv->messages->append(" ");
          conv->messages->append(messages[i]->msg);
        }
        continue;
      default:
        text = nullptr;
        break;
    }
    if (text == nullptr || (answers[i].resp = strdup(text)) == nullptr) {
      for (int j = 0; j < i; ++j) {
        if (answers[j].resp != nullptr) {
          wipe(answers[j].resp, strlen(answers[j].resp));
          free(answers[j].resp);
        }
      }
      free(answers);
      return PAM_CONV_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

int codeOfPam(int rc) {
  switch (rc) {
    case PAM_SUCCESS:
      return ERROR_SUCCESS;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_CRED_INSUFFICIENT:
    case PAM_MAXTRIES:
      return ERROR_LOGON_FAILURE;
    case PAM_ACCT_EXPIRED:
      return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
      return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_PERM_DENIED:
      return ERROR_LOGON_TYPE_NOT_GRANTED;
    case PAM_AUTHINFO_UNAVAIL:
      return ERROR_NO_SUCH_DOMAIN;
    default:
      return ERROR_IO_DEVICE;
  }
}

class PamAuthenticator : public Authenticator {
 public:
  int authenticate(const char* user, const char* password, LogonKind kind) override {
    std::vector<std::string> environment;
    return logOn(user, password, kind, environment);
  }

  int logOn(const char* user, const char* password, LogonKind,
            std::vector<std::string>& environment) override {
    // Both logon types run the same transaction: the account rules of the
    // service decide who may log on at all.
    std::string messages;
    Conversation data{user, password != nullptr ? password : "", &messages};
    pam_conv conv{converse, &data};
    pam_handle_t* pamh = nullptr;
    std::string service = pamService();
    int rc = pam_start(service.c_str(), user, &conv, &pamh);
    if (rc != PAM_SUCCESS) return ERROR_IO_DEVICE;
    rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) {
      // What the host said, for the caller that tells why a logon failed.
      noteLogonFailure("pam_authenticate", rc, pam_strerror(pamh, rc));
    }
    if (rc == PAM_SUCCESS) {
      // The account's rules (expiry, access) decide as they do for cron or
      // su; a refusal is told with PAM's words.
      messages.clear();
      rc = pam_acct_mgmt(pamh, PAM_DISALLOW_NULL_AUTHTOK);
      if (rc != PAM_SUCCESS) {
        std::string text = pam_strerror(pamh, rc);
        if (!messages.empty()) text += " (" + messages + ")";
        noteLogonFailure("pam_acct_mgmt", rc, text);
      }
    }
    if (rc == PAM_SUCCESS) {
      if (char** list = pam_getenvlist(pamh); list != nullptr) {
        for (char** e = list; *e != nullptr; ++e) {
          environment.emplace_back(*e);
          free(*e);
        }
        free(list);
      }
    }
    pam_end(pamh, rc);
    return codeOfPam(rc);
  }
};

// Accounts found lately: a job start asks for the same few accounts several
// times, and each lookup reads the account files anew. An entry lives a few
// seconds, and all go at once when /etc/passwd or /etc/group changed, so a
// changed account is seen at once (from the files) or soon (from another
// source); accounts not found are never kept.
constexpr std::int64_t kAccountLifeMs = 5000;
constexpr std::size_t kAccountsKept = 32;

struct FilesState {
  struct stat passwd {};
  struct stat group {};
  bool same(const FilesState& o) const {
    auto eq = [](const struct stat& a, const struct stat& b) {
      return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
             a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    };
    return eq(passwd, o.passwd) && eq(group, o.group);
  }
};

FilesState filesState() {
  FilesState f;
  ::stat("/etc/passwd", &f.passwd);
  ::stat("/etc/group", &f.group);
  return f;
}

struct KeptAccount {
  std::int64_t found = 0;  // monotonic milliseconds
  Account account;
};
std::mutex g_accountsLock;
std::deque<KeptAccount> g_accounts;
FilesState g_keptFiles;  // of the kept accounts' lookups

std::int64_t nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

template <class Matches>
bool keptAccount(Matches matches, Account& out) {
  const std::int64_t now = nowMs();
  const FilesState files = filesState();
  std::lock_guard<std::mutex> lock(g_accountsLock);
  if (!files.same(g_keptFiles)) g_accounts.clear();
  while (!g_accounts.empty() && now - g_accounts.front().found >= kAccountLifeMs) {
    g_accounts.pop_front();
  }
  for (const KeptAccount& kept : g_accounts) {
    if (matches(kept.account)) {
      out = kept.account;
      return true;
    }
  }
  return false;
}

// `files`: their state before the lookup that found the account.
void keepAccount(const Account& account, const FilesState& files) {
  try {
    std::lock_guard<std::mutex> lock(g_accountsLock);
    if (!files.same(g_keptFiles)) {
      g_accounts.clear();
      g_keptFiles = files;
    }
    if (g_accounts.size() == kAccountsKept) g_accounts.pop_front();
    g_accounts.push_back(KeptAccount{nowMs(), account});
  } catch (...) {
    // Not kept: the next lookup reads the files again.
  }
}

PamAuthenticator g_pam;
std::atomic<Authenticator*> g_authenticator{nullptr};

}  // namespace

bool findAccount(const std::string& name, Account& out) {
  if (keptAccount([&](const Account& a) { return a.name == name; }, out)) return true;
  const FilesState files = filesState();
  if (!lookupPasswd([&](passwd* pw, char* buf, std::size_t size,
                        passwd** found) { return getpwnam_r(name.c_str(), pw, buf, size, found); },
                    out)) {
    return false;
  }
  // Kept under the name it was found by only.
  if (out.name == name) keepAccount(out, files);
  return true;
}

bool findAccount(uid_t uid, Account& out) {
  if (keptAccount([&](const Account& a) { return a.uid == uid; }, out)) return true;
  const FilesState files = filesState();
  if (!lookupPasswd([&](passwd* pw, char* buf, std::size_t size,
                        passwd** found) { return getpwuid_r(uid, pw, buf, size, found); },
                    out)) {
    return false;
  }
  keepAccount(out, files);
  return true;
}

bool findGroup(const std::string& name, gid_t& out) {
  std::vector<char> buffer;
  group gr;
  group* found = nullptr;
  if (!lookupGroup([&](group* g, char* buf, std::size_t size,
                       group** f) { return getgrnam_r(name.c_str(), g, buf, size, f); },
                   found, buffer, gr)) {
    return false;
  }
  out = found->gr_gid;
  return true;
}

bool findGroupName(gid_t gid, std::string& out) {
  std::vector<char> buffer;
  group gr;
  group* found = nullptr;
  if (!lookupGroup([&](group* g, char* buf, std::size_t size,
                       group** f) { return getgrgid_r(gid, g, buf, size, f); },
                   found, buffer, gr)) {
    return false;
  }
  out = found->gr_name;
  return true;
}

void noteLogonFailure(const char* call, int pamCode, const std::string& text) {
  t_failure = LogonFailure{call, pamCode, text};
  t_failed = true;
}

bool takeLogonFailure(LogonFailure& out) {
  if (!t_failed) return false;
  out = std::move(t_failure);
  t_failure = LogonFailure{};
  t_failed = false;
  return true;
}

std::string pamErrorText(int pamCode) { return pam_strerror(nullptr, pamCode); }

void setPamService(const std::string& service) {
  std::lock_guard<std::mutex> lock(g_serviceLock);
  g_service = service;
}

std::string pamService() {
  std::lock_guard<std::mutex> lock(g_serviceLock);
  return g_service;
}

Authenticator& authenticator() {
  Authenticator* a = g_authenticator.load(std::memory_order_acquire);
  return a != nullptr ? *a : g_pam;
}

void setAuthenticator(Authenticator* replacement) {
  g_authenticator.store(replacement, std::memory_order_release);
}

void wipe(void* data, std::size_t length) noexcept {
  if (data != nullptr) explicit_bzero(data, length);
}

void wipe(std::string& secret) noexcept {
  wipe(secret.data(), secret.size());
  secret.clear();
}

}  // namespace platform
