#include "agent/jobs/job_launch.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/process_builder.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/storages.h"
#include "agent/core/user_logon.h"
#include "agent/jobs/job_environment.h"
#include "agent/jobs/job_resources.h"
#include "platform/logon.h"

extern char** environ;

namespace jp {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

constexpr int kInsertWidth = 256;

tstring fileError(const char* path, int code) {
  char text[kInsertWidth + 1] = {};
  jx7::exFormatFileError(path, text, kInsertWidth, static_cast<std::uint32_t>(code));
  return tstring(text);
}

bool sameIgnoringCase(const tstring& a, const char* b) {
  return a.length() == std::strlen(b) && ::strncasecmp(a.c_str(), b, a.length()) == 0;
}

// The account's name of the agent itself.
tstring agentUserName() {
  platform::Account account;
  if (!platform::findAccount(::geteuid(), account)) return tstring();
  return tstring(account.name.c_str());
}

// Acts as the job's user for file work (nothing for the agent's own jobs).
class AsJobUser {
 public:
  explicit AsJobUser(sys::UserPrincipal& user) {
    if (user.hasToken()) identity_.emplace(user, nullptr, 0, nullptr);
  }

 private:
  std::optional<sys::Impersonation> identity_;
};

void removeQuietly(const tstring& path) {
  try {
    const sys::Path file(path);
    if (file.exists()) file.remove();
  } catch (sys::IOException& e) {
    if (traceAt(kTraceJcl, '2')) {
      jx7::agentTrace().trace("Unable to delete '%s', reason '%s'.", path.c_str(), e.what());
    }
  }
}

// Writes the job file as the job's user, never through a link at its name.
// 0, or the error code (a partly written file is removed).
int saveJobFile(JobRecord& record, const tstring& path) {
  AsJobUser identity(record.user);
  sys::descriptor file;
  try {
    file =
        sys::openFile(path, sys::OPEN_WRITE | sys::OPEN_CREATE_ALWAYS | sys::OPEN_NO_FOLLOW, 0600);
  } catch (sys::IOException& e) {
    return e.code() > 0 ? e.code() : 5;
  }
  try {
    std::size_t length = record.jcl.size();
    if (length != 0 && record.jcl[length - 1] == 0) --length;  // a closing NUL is not written
    std::size_t done = 0;
    while (done < length) {
      const std::int64_t n = io_write(file, record.jcl.data() + done, length - done);
      if (n <= 0) throw sys::IOException(29);
      done += static_cast<std::size_t>(n);
    }
    io_close(file);
  } catch (sys::IOException& e) {
    file.close();
    removeQuietly(path);
    return e.code() > 0 ? e.code() : 29;
  }
  return 0;
}

// Opens the job report as the job's user (created anew, never through a
// link); closed when it cannot be opened (logged 2001012).
sys::descriptor createJobReportFile(JobRecord& record) {
  sys::descriptor report;
  const tstring& path = record.reportFile;
  int code = 3;
  if (path.length() != 0) {
    AsJobUser identity(record.user);
    try {
      report = sys::openFile(path, sys::OPEN_WRITE | sys::OPEN_CREATE_ALWAYS | sys::OPEN_NO_FOLLOW,
                             0600);
      if (traceAt(kTraceJcl, '3')) {
        jx7::agentTrace().trace("Report file '%s' opened handle: '%lld', inherite %d.",
                                path.c_str(), static_cast<long long>(report.handle), 1);
      }
      return report;
    } catch (sys::IOException& e) {
      code = e.code() > 0 ? e.code() : 5;
    }
  }
  agentLog().log(2001012, fileError(path.c_str(), code).c_str());
  return report;
}

void removeAsJobUser(JobRecord& record, const tstring& path) {
  AsJobUser identity(record.user);
  removeQuietly(path);
}

// Writes the task-cache files downloaded for a user's job as that user,
// into task directories given to the user. 0, or the failed download's
// message (2000254).
LaunchOutcome writeStagedFiles(JobRecord& record, const JobSettings& settings) {
  std::vector<StagedFile> staged;
  staged.swap(record.stagedFiles);
  const platform::Account* account = record.user.getToken();
  if (staged.empty() || account == nullptr) return LaunchOutcome{};
  std::vector<std::string> given;
  for (const StagedFile& file : staged) {
    if (std::find(given.begin(), given.end(), file.directory) != given.end()) continue;
    given.push_back(file.directory);
    const std::string refused =
        handOverTaskDirectory(tstring(file.directory.c_str()), settings.cacheRoot,
                              record.clientCache, account->uid, account->gid);
    if (!refused.empty() && traceAt(kTraceJcl, '1')) {
      jx7::agentTrace().trace("Task directory '%s' stays the agent's: %s", file.directory.c_str(),
                              refused.c_str());
    }
  }
  AsJobUser identity(record.user);
  for (StagedFile& file : staged) {
    try {
      jx7::writeConfinedFile(tstring(file.directory.c_str()), file.name, file.bytes, file.mode);
      sys::Path(
          tstring(
              (file.directory + (file.directory.ends_with('/') ? "" : "/") + file.name).c_str()))
          .setLastModifiedTime(static_cast<int>(file.modified));
    } catch (sys::IOException& e) {
      if (traceAt(kTraceJcl, '1')) {
        jx7::agentTrace().trace("Unexpected error occurred at onData() event: '%s'.", e.what());
      }
      return LaunchOutcome{
          2000254, tstring((std::to_string(file.resourceId) + "|" + e.what() + "|").c_str())};
    }
    record.reportMessages.push_back(reportMessage(2001097, file.inserts));
  }
  return LaunchOutcome{};
}

}  // namespace

LaunchOutcome launchError(int code, const JobRecord& record, const tstring& account,
                          const tstring& fileInsert, const JobSettings& settings) {
  LaunchOutcome out;
  switch (code) {
    case 1326:
    // The account's rules refused it, or its session (PAM's words are logged):
    // the logon failed.
    case 1331:
    case 1793:
    case 1907:
      out.number = 2001007;
      out.inserts = account + "|";
      break;
    case 1385:
      out.number = 2001008;
      out.inserts = account + "|";
      break;
    case 267:
      out.number = 2001011;
      out.inserts = record.parameters.directory + "|";
      break;
    case 2:
      out.number = 2001009;
      out.inserts =
          (record.parameters.kind == kWinBatchJob ? settings.winBatchProgram : fileInsert) + "|";
      break;
    case 3:
      out.number = 2001010;
      out.inserts = fileInsert + "|";
      break;
    default:
      out.number = 2001000;
      out.inserts = fileError(record.jobId != nullptr ? record.jobId->name : "", code);
      break;
  }
  return out;
}

LaunchOutcome launchJob(JobRecord& record, const JobSettings& settings) {
  jx7::FunctionTrace scope("jp::launchJob", kTraceJcl);
  if (record.startCancelled.load()) return LaunchOutcome{};
  // The account: the agent's own, or the job's user logged on here.
  tstring domain, userName;
  const tstring computer = sys::getComputerName();
  if (record.anonymous) {
    record.accountText = computer + "\\" + agentUserName();
  } else {
    jx7::exSplitLoginInfo(domain, userName, record.loginInfo.c_str());
    if (sameIgnoringCase(domain, "*OWN")) domain = computer;
    record.accountText = domain + "\\" + userName;
    if (traceAt(kTraceJcl, '3')) {
      jx7::agentTrace().trace("         LogonUser(\"%s\", \"%s\", \"%s\")", userName.c_str(),
                              domain.c_str(),
                              record.encryptedPassword.length() != 0 ? "<password>" : "");
    }
    jx7::LogonRequest request;
    request.login = record.loginInfo;
    request.encryptedPassword = record.encryptedPassword;
    request.keyId = static_cast<std::uint32_t>(record.number);
    // A profile (home directory) that is missing does not stop a job.
    request.flags = 0;
    try {
      record.user = jx7::logonRequestUser(request);
    } catch (jx7::JXException& e) {
      record.encryptedPassword = tstring();
      return LaunchOutcome{e.code(), e.text()};
    } catch (sys::IOException& e) {
      record.encryptedPassword = tstring();
      return launchError(e.code(), record, record.accountText, tstring(), settings);
    }
    record.encryptedPassword = tstring();  // enciphered; the clear one was wiped
    if (LaunchOutcome written = writeStagedFiles(record, settings); written.number != 0) {
      record.user.release();
      return written;
    }
  }

  // The job file and the program that runs it.
  const JobParameters& parameters = record.parameters;
  tstring jobPath;
  sys::ProcessBuilder builder;
  tstring fileInsert;
  if (parameters.kind == kCommandLineJob) {
    fileInsert = parameters.commandLine;
    builder.addArgument(settings.shell);
    builder.addArgument("-c");
    builder.addArgument(parameters.commandLine);
  } else {
    jobPath = record.jobFile +
              (parameters.kind == kWinBatchJob ? settings.winBatchExtension : tstring(".BAT"));
    fileInsert = jobPath;
    if (const int code = saveJobFile(record, jobPath); code != 0) {
      return LaunchOutcome{2000065, fileError(jobPath.c_str(), code)};
    }
    if (parameters.kind == kWinBatchJob) {
      if (settings.winBatchProgram.length() == 0) {
        removeAsJobUser(record, jobPath);
        return LaunchOutcome{2001048, tstring()};
      }
      builder.addArgument(settings.winBatchProgram);
      builder.addArgument(jobPath);
    } else {
      builder.addArgument(settings.shell);
      builder.addArgument(jobPath);
      builder.setRequiredFile(jobPath);
    }
  }
  builder.setCurrentDirectory(parameters.directory);
  if (parameters.desktop != 0 && record.user.hasToken()) {
    // Window stations and desktops do not exist here: the name is only
    // traced, and no access entries are added or recorded.
    builder.setOptions("desktop=WinSta0\\Default");
  }
  {
    std::vector<std::string> environment =
        jobEnvironment(environ, record.user.getToken(), computer,
                       parameters.reportVariable != 0 ? &record.reportFile : nullptr);
    if (traceAt(kTraceJcl, '3')) traceEnvironment(environment);
    builder.setEnvironmentBlock(std::move(environment));
  }

  sys::descriptor report = createJobReportFile(record);
  const bool reportMade = !report.isClosed();
  // What happened to the job's resources comes first.
  writeReportMessages(record, report);
  if (reportMade) {
    builder.setStandardOutput(report.handle);
    builder.setStandardError(report.handle);
  }

  char name[64];
  std::snprintf(name, sizeof name, "Global\\JX7_JobObject_%d", record.number);
  if (record.startCancelled.load()) {
    // Cancelled meanwhile: the files stay for JOB_DEL, no process is made.
    return LaunchOutcome{};
  }
  try {
    if (traceAt(kTraceJcl, '3')) {
      jx7::agentTrace().trace(
          "         CreateProcess(\"%s\", \"%s\")",
          parameters.kind == kCommandLineJob ? parameters.commandLine.c_str() : jobPath.c_str(),
          parameters.directory.c_str());
    }
    record.job = sys::JobObject(tstring(name));
    record.process =
        builder.startSuspended(record.job, record.user.hasToken() ? &record.user : nullptr);
    record.processId = record.process.getId();
    record.uid = record.user.hasToken() ? record.user.getToken()->uid : ::geteuid();
  } catch (sys::IOException& e) {
    const int code = e.code() > 0 ? e.code() : 0;
    jx7::logLogonFailure();  // a session the account's rules refused
    if (traceAt(kTraceJcl, '1')) {
      jx7::agentTrace().trace("Start of job %d failed: %s", record.number, e.what());
    }
    // The launch's clean-up: report, job, process, user, job file.
    report.close();
    if (reportMade) removeAsJobUser(record, record.reportFile);  // never a file not made here
    if (record.job.isOpen()) {
      try {
        record.job.terminate(0);
      } catch (sys::IOException&) {
        // Nothing of it runs: the start failed before its program.
      }
      record.job.close();
    }
    record.process.close();
    if (jobPath.length() != 0) removeAsJobUser(record, jobPath);
    record.user.release();
    return launchError(code, record, record.accountText, fileInsert, settings);
  }
  // The job has its own copy of the report. Its process waits suspended
  // until the completion lets it run (or discards it after a JOB_CAN).
  report.close();
  return LaunchOutcome{};
}

std::int32_t resumeJob(JobRecord& record) {
  if (record.startCancelled.load() || !record.process.isSuspended()) return 0;
  record.letRun.store(true, std::memory_order_release);
  try {
    record.process.resume();
  } catch (sys::IOException& e) {
    return e.code() > 0 ? e.code() : 1;
  }
  record.startTime = nowUtc();
  return 0;
}

}  // namespace jp
