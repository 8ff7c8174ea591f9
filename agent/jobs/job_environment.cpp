#include "agent/jobs/job_environment.h"

#include <algorithm>
#include <string_view>

#include "agent/base/trace.h"
#include "agent/core/secret_mask.h"
#include "platform/logon.h"

namespace jp {
namespace {

constexpr std::string_view kReportVariable = "JX_JobReport";
constexpr std::size_t kTracedLength = 499;

std::string_view nameOf(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

// Sets the entry, replacing the first one of its name.
void setEntry(std::vector<std::string>& environment, std::string entry) {
  const std::string_view name = nameOf(entry);
  auto same = std::find_if(environment.begin(), environment.end(),
                           [name](const std::string& e) { return nameOf(e) == name; });
  if (same != environment.end()) {
    *same = std::move(entry);
  } else {
    environment.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<std::string> jobEnvironment(const char* const* base, const platform::Account* account,
                                        const tstring& computer, const tstring* reportPath) {
  std::vector<std::string> environment;
  for (const char* const* e = base; e != nullptr && *e != nullptr; ++e) {
    if (nameOf(*e) != kReportVariable) environment.emplace_back(*e);
  }
  if (account != nullptr) {
    setEntry(environment, "HOME=" + account->home);
    setEntry(environment, "USER=" + account->name);
    setEntry(environment, "LOGNAME=" + account->name);
    setEntry(environment, "SHELL=" + (account->shell.empty() ? "/bin/sh" : account->shell));
    setEntry(environment, "USERNAME=" + account->name);
    setEntry(environment, "USERDOMAIN=" + std::string(computer.c_str(), computer.length()));
    for (const std::string& e : account->environment) {
      if (nameOf(e) != kReportVariable && e.find('=') != std::string::npos)
        setEntry(environment, e);
    }
    if (std::none_of(environment.begin(), environment.end(),
                     [](const std::string& e) { return nameOf(e) == "PATH"; })) {
      environment.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    }
  }
  if (reportPath != nullptr) {
    environment.push_back(std::string(kReportVariable) + "=" +
                          std::string(reportPath->c_str(), reportPath->length()));
  }
  return environment;
}

void traceEnvironment(const std::vector<std::string>& environment) {
  ITrace& trace = jx7::agentTrace();
  trace.trace("%s", "         Environment block of the job:");
  for (const std::string& e : environment) {
    const std::string masked = jx7::maskEnvironmentEntry(e);
    trace.trace("            %.*s", static_cast<int>(std::min(masked.size(), kTracedLength)),
                masked.c_str());
  }
}

}  // namespace jp
