#include "agent/core/other_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "agent/base/exceptions.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "platform/errors.h"
#include "platform/logon.h"

namespace jx7 {
namespace {

constexpr std::int64_t kRetryMillis = 5000;

struct HomeDirEntry {
  std::string domain, user, home;
  std::int64_t created = 0;
};

// The process-wide cache; worker threads share it.
std::mutex g_cacheMutex;
std::list<HomeDirEntry> g_cache;  // newest first

std::mutex g_seamMutex;
OtherUserSeams g_seams;

OtherUserSeams seams() {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  return g_seams;
}

bool expired(const HomeDirEntry& entry, std::int64_t now) {
  return now - entry.created > static_cast<std::int64_t>(homeDirCacheMinutes()) * 60000;
}

std::optional<std::string> findHomeDirEntry(const std::string& domain, const std::string& user) {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
    if (it->domain != domain || it->user != user) continue;
    if (expired(*it, monotonicMillis())) {
      g_cache.erase(it);
      return std::nullopt;
    }
    return it->home;
  }
  return std::nullopt;
}

void addHomeDirEntry(const std::string& domain, const std::string& user, const std::string& home) {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.push_front(HomeDirEntry{domain, user, home, monotonicMillis()});
}

// "code|text|" behind `prefix` and its '|' (when there is one) within the
// insert area; a prefix too long loses its front to "..\".
UserContextError makeError(int code, std::int32_t number,
                           const std::optional<std::string>& prefix) {
  UserContextError error;
  error.systemError = code;
  error.number = number;
  char codeText[256];
  const int codeLength =
      exFormatErrorInsert(codeText, sizeof codeText, static_cast<std::uint32_t>(code));
  const std::size_t room = sizeof error.inserts - 1 - static_cast<std::size_t>(codeLength) - 1;
  std::string first;
  if (prefix) {
    first = *prefix;
    if (first.size() > room) first = "..\\" + first.substr(first.size() - (room - 3));
    first += '|';
  }
  std::memcpy(error.inserts, first.data(), first.size());
  std::memcpy(error.inserts + first.size(), codeText, static_cast<std::size_t>(codeLength));
  return error;
}

// An exception's code as a system error: a failure without one counts as an
// unknown account.
int codeOf(const sys::IOException& e) {
  return e.code() >= 0 ? e.code() : platform::ERROR_NONE_MAPPED;
}

}  // namespace

OtherUserSeams setOtherUserSeams(OtherUserSeams next) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  OtherUserSeams previous = std::move(g_seams);
  g_seams = std::move(next);
  return previous;
}

void clearHomeDirCache() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.clear();
}

void exPurgeHomeDirCache() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  const std::int64_t now = monotonicMillis();
  g_cache.remove_if([now](const HomeDirEntry& entry) { return expired(entry, now); });
}

void exUserInserts(char* area) {
  const AgentContext* agent = AgentContext::instance();
  std::string text = agent != nullptr ? agent->agentName.c_str() : "";
  text += '|';
  platform::Account account;
  text += platform::findAccount(::geteuid(), account) ? account.name : std::to_string(::geteuid());
  text += '|';
  const std::size_t n = text.size() < 255 ? text.size() : 255;
  std::memcpy(area, text.data(), n);
  area[n] = '\0';
}

OtherUser::OtherUser(const char* login, const char* password, bool keepDirectory, int logonFlags,
                     sys::ExceptionSuppressor* suppressor)
    : keepDirectory_(keepDirectory) {
  FunctionTrace trace("OtherUser::OtherUser");
  if (login == nullptr || login[0] == '\0') return;
  tstring domainText, userText;
  exSplitLoginInfo(domainText, userText, login);
  userGiven_ = userText.length() > 0;
  if (!userGiven_) return;
  std::string domain(domainText.c_str(), domainText.length());
  const std::string user(userText.c_str(), userText.length());
  if (domainText.compareIgnoreCase("*OWN", 4) == 0) {
    const tstring computer = sys::getComputerName();
    domain.assign(computer.c_str(), computer.length());
  }
  principal_ = sys::UserPrincipal(tstring((domain + "\\" + user).c_str()));
  try {
    principal_.logon(password != nullptr ? password : "", logonFlags, suppressor);
    // The token must be usable on a thread: one impersonation proves it.
    sys::Impersonation probe(principal_, nullptr, 0, nullptr);
  } catch (const sys::IOException& e) {
    logonFailed(e, domain, user);
    return;
  }
  if (!keepDirectory_) findHomeDir(domain, user);
}

OtherUser::~OtherUser() {
  impersonation_.reset();
  principal_.release();
}

void OtherUser::logonFailed(const sys::IOException& e, const std::string& domain,
                            const std::string& user) {
  const int code = codeOf(e);
  if (code == platform::ERROR_PRIVILEGE_NOT_HELD || code == platform::ERROR_ACCESS_DENIED) {
    UserContextError error;
    error.systemError = code;
    error.number = code == platform::ERROR_ACCESS_DENIED ? 11438 : 11437;
    exUserInserts(error.inserts);
    error_ = error;
    return;
  }
  error_ = makeError(code, 11439, user + "," + domain);
}

void OtherUser::findHomeDir(const std::string& domain, const std::string& user) {
  if (homeDirCacheMinutes() > 0) {
    if (std::optional<std::string> home = findHomeDirEntry(domain, user)) {
      targetDir_ = *home;
      return;
    }
  }
  const OtherUserSeams seam = seams();
  const std::int64_t start = monotonicMillis();
  for (;;) {
    try {
      tstring home;
      if (seam.lookupHome) {
        seam.lookupHome(principal_, home);
      } else {
        principal_.lookupHomeDirectory(home, sys::kHomeDirectory, nullptr);
      }
      targetDir_.assign(home.c_str(), home.length());
      break;
    } catch (const sys::IOException& e) {
      // Only an unreachable account source is worth another try.
      const bool retryable = e.code() == platform::ERROR_NO_SUCH_DOMAIN;
      if (!retryable || (monotonicMillis() - start) / 1000 > netErrorSeconds()) {
        error_ = makeError(codeOf(e), 11442, domain + "\\" + user);
        return;
      }
    }
    if (seam.waitRetry) {
      seam.waitRetry(kRetryMillis);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMillis));
    }
  }
  if (homeDirCacheMinutes() > 0) addHomeDirEntry(domain, user, targetDir_);
}

std::optional<UserContextError> OtherUser::change() {
  if (error_) return error_;
  if (principal_.hasToken() && !impersonation_) {
    try {
      impersonation_.emplace(principal_, nullptr, 0, nullptr);
    } catch (const sys::IOException& e) {
      error_ = makeError(codeOf(e), 11440, std::nullopt);
      return error_;
    }
  }
  if (!keepDirectory_ && !targetDir_.empty()) {
    // The home directory must be reachable as the user: a search through it.
    struct stat st;
    const std::string probe = targetDir_ + "/.";
    if (::stat(probe.c_str(), &st) != 0) {
      const int code = platform::codeFromErrnoForPath(errno, probe.c_str());
      UserContextError error;
      error.systemError = code;
      error.number = 11441;
      exFormatFileError(targetDir_.c_str(), error.inserts, sizeof error.inserts - 1,
                        static_cast<std::uint32_t>(code));
      error_ = error;
      impersonation_.reset();
      return error_;
    }
  }
  return std::nullopt;
}

void OtherUser::revert() { impersonation_.reset(); }

std::string OtherUser::resolve(const std::string& name) const {
  if (keepDirectory_ || targetDir_.empty() || (!name.empty() && name[0] == '/')) return name;
  std::string path = targetDir_;
  if (path.back() != '/') path += '/';
  return path + name;
}

}  // namespace jx7
