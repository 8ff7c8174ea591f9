#include "agent/base/process_builder.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "agent/base/exceptions.h"
#include "agent/base/job_object.h"
#include "agent/base/key_value.h"
#include "agent/base/principal.h"
#include "agent/base/process.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "platform/trace_hook.h"

extern char** environ;

namespace sys {
namespace {

// Sets NAME=value in an environment, replacing an entry of that name.
void setEntry(std::vector<std::string>& env, const std::string& entry) {
  std::size_t eq = entry.find('=');
  std::string name = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
  for (std::string& e : env) {
    if (e.compare(0, name.size(), name) == 0) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

}  // namespace

void ProcessBuilder::addArgument(const tstring& argument) {
  arguments_.emplace_back(argument.c_str(), argument.length());
}

void ProcessBuilder::addEnvironment(const tstring& entry) {
  environment_.emplace_back(entry.c_str(), entry.length());
}

Process ProcessBuilder::start(JobObject& job, UserPrincipal* user) {
  Process p = startSuspended(job, user);
  try {
    p.resume();
  } catch (IOException&) {
    p.close();
    throw;
  }
  return p;
}

Process ProcessBuilder::startSuspended(JobObject& job, UserPrincipal* user) {
  platform::StartRequest r;
  if (!arguments_.empty()) {
    r.program = arguments_.front();
    r.arguments = arguments_;
  } else {
    r.program = "/bin/sh";
    r.arguments = {"sh", "-c", std::string(commandLine_.c_str(), commandLine_.length())};
  }
  r.directory.assign(directory_.c_str(), directory_.length());
  r.requiredFile.assign(requiredFile_.c_str(), requiredFile_.length());
  for (int i = 0; i < 3; ++i) r.standardHandles[i] = static_cast<int>(handles_[i]);
  tstring desktop = lookupKeyValue(options_, "desktop", "");
  if (!desktop.empty()) platform::trace("Desktop '%s' is not used here.", desktop.c_str());

  std::vector<std::string> env;
  if (user != nullptr) {
    const platform::Account* token = user->getToken();
    if (token == nullptr) throw IOException(platform::ERROR_INVALID_HANDLE);
    r.setIdentity = true;
    r.identity = platform::Identity{token->uid, token->gid, token->groups};
    // The account's session for the process's life, under the logons' service.
    r.sessionService = platform::pamService();
    r.sessionUser = token->name;
    if (inheritEnvironment_) {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    }
    setEntry(env, "HOME=" + token->home);
    setEntry(env, "USER=" + token->name);
    setEntry(env, "LOGNAME=" + token->name);
    setEntry(env, "SHELL=" + (token->shell.empty() ? std::string("/bin/sh") : token->shell));
    bool hasPath = false;
    for (const std::string& e : env) hasPath = hasPath || e.compare(0, 5, "PATH=") == 0;
    if (!hasPath) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  } else if (!environment_.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& e : environment_) setEntry(env, e);
  r.inheritEnvironment = user == nullptr && environment_.empty();
  r.environment = std::move(env);
  if (hasBlock_) {
    r.inheritEnvironment = false;
    r.environment = block_;
  }

  Process p;
  platform::SystemError e = job.job().duplicate(p.job_);
  if (e.code == 0) e = job.job().start(r, p.suspended_);
  if (e.code != 0) throw IOException(e.code, e.sysErrno, nullptr);
  p.id_ = p.suspended_.pid;
  p.handle_ = static_cast<int>(syscall(SYS_pidfd_open, p.id_, 0));
  p.startTime_ = Process::getStartTime(static_cast<std::uint32_t>(p.id_));
  return p;
}

}  // namespace sys
