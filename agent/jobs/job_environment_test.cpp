// The job's environment list and its masked trace.
#include "agent/jobs/job_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/base/trace.h"
#include "agent/base/trace_test_util.h"
#include "platform/logon.h"

namespace {

using Entries = std::vector<std::string>;

struct EnvironmentCase {
  const char* what;
  Entries base;
  bool user;
  bool report;
  Entries want;
};

// The agent's entries as the job's start reads them (NULL-terminated).
Entries buildJobEnvironment(const EnvironmentCase& c, const platform::Account& account) {
  std::vector<const char*> base;
  for (const std::string& e : c.base) base.push_back(e.c_str());
  base.push_back(nullptr);
  const tstring report("/w/rep.txt");
  return jp::jobEnvironment(base.data(), c.user ? &account : nullptr, tstring("HOST1"),
                            c.report ? &report : nullptr);
}

TEST(JobEnvironment, ListsTheAgentsUserAndReportEntries) {
  platform::Account account;
  account.name = "jane";
  account.home = "/home/jane";
  account.shell = "";
  account.environment = {"LANG=de_DE.UTF-8", "JX_JobReport=/pam/rep", "MAIL=/var/mail/jane"};
  const EnvironmentCase cases[] = {
      {"the agent's own account: a copy without the report variable",
       {"A=1", "JX_JobReport=/old", "B=2"},
       false,
       false,
       {"A=1", "B=2"}},
      {"the report variable once and last, also when the agent has one",
       {"JX_JobReport=/old", "A=1", "JX_JobReport=/older"},
       false,
       true,
       {"A=1", "JX_JobReport=/w/rep.txt"}},
      {"a job user: the account's names over the agent's, then the logon's",
       {"HOME=/root", "LANG=C", "PATH=/sbin", "USER=root"},
       true,
       true,
       {"HOME=/home/jane", "LANG=de_DE.UTF-8", "PATH=/sbin", "USER=jane", "LOGNAME=jane",
        "SHELL=/bin/sh", "USERNAME=jane", "USERDOMAIN=HOST1", "MAIL=/var/mail/jane",
        "JX_JobReport=/w/rep.txt"}},
      {"a job user without a PATH gets the default one",
       {"X=y"},
       true,
       false,
       {"X=y", "HOME=/home/jane", "USER=jane", "LOGNAME=jane", "SHELL=/bin/sh", "USERNAME=jane",
        "USERDOMAIN=HOST1", "LANG=de_DE.UTF-8", "MAIL=/var/mail/jane",
        "PATH=/usr/local/bin:/usr/bin:/bin"}},
  };
  for (const EnvironmentCase& c : cases) {
    EXPECT_EQ(buildJobEnvironment(c, account), c.want) << c.what;
  }
}

TEST(JobEnvironment, TraceMasksSecretValues) {
  jxtest::RecordingTrace trace;
  ITrace* previous = jx7::setAgentTrace(&trace);
  jp::traceEnvironment({"DB_PASSWORD=pw1", "my_secret=s2", "API_TOKEN=t3", "HOME=/h"});
  jx7::setAgentTrace(previous);
  const std::string text = [&] {
    std::string all;
    for (const std::string& line : trace.lines) all += line + "\n";
    return all;
  }();
  for (const char* secret : {"pw1", "s2", "t3"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("            DB_PASSWORD=********"), std::string::npos) << text;
  EXPECT_NE(text.find("            HOME=/h"), std::string::npos) << text;
}

}  // namespace
