#include "platform/logon.h"

#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

thread_local LogonFailure t_failure;
thread_local bool t_failed = false;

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

namespace detail {

bool takeNotedFailure(LogonFailure& out) {
  if (!t_failed) return false;
  out = std::move(t_failure);
  t_failure = LogonFailure{};
  t_failed = false;
  return true;
}

}  // namespace detail

void setPamService(const std::string& service) {
  std::lock_guard<std::mutex> lock(g_serviceLock);
  g_service = service;
}

std::string pamService() {
  std::lock_guard<std::mutex> lock(g_serviceLock);
  return g_service;
}

void wipe(void* data, std::size_t length) noexcept {
  if (data != nullptr) explicit_bzero(data, length);
}

void wipe(std::string& secret) noexcept {
  wipe(secret.data(), secret.size());
  secret.clear();
}

}  // namespace platform
