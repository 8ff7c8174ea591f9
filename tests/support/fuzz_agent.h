// The agent a message fuzz target hands its messages to: a context in a private
// temporary directory (also the working directory, where relative names the
// server sends land), logons refused, the worker pool stopped so that no
// process starts, and anonymous requests allowed so that a message goes on
// past the logon check. Removed with everything in it at the end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "agent/core/agent_context.h"
#include "platform/job.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jxtest {

class FuzzAgent {
 public:
  explicit FuzzAgent(const std::string& target) {
    std::string path = "/tmp/" + target + ".XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    dir = path;
    if (::chdir(path.c_str()) != 0) std::abort();
    std::ofstream(dir + "/none.msl") << "00000001EIunused\n";
    std::ofstream(dir + "/agent.ini")
        << "[GLOBAL]\nlogging=" << dir << "/agent.log\nhelplib=" << dir
        << "/none.msl\nname=FUZZAGENT\nsystem=SYS1\n[VARIABLES]\nJX_EX_PATH_TEMP=" << dir
        << "/temp/\nJX_EX_PATH_CACHE=" << dir << "/cache/\nJX_EX_PATH_BACKUP=" << dir
        << "/backup/\nJX_EX_PATH_JOBREPORT=" << dir << "/out/\n";
    platform::setJobRoot(dir + "/jobs");
    platform::setKeeperProgram(dir + "/no-keeper");
    jx7::AgentContext* agent = jx7::AgentContext::newInstance((dir + "/agent.ini").c_str());
    if (agent == nullptr) std::abort();
    agent->agentName = "FUZZAGENT";
    static Refuser refuser;
    platform::setAuthenticator(&refuser);
    agent->workers.stop();
    msg::Builder environment(msg::EXSTRTQ2::kRow, 2);
    environment.setText(msg::EXSTRTQ2::anonymous_job, "Y");
    const std::span<const std::uint8_t> bytes = environment.bytes();
    agent->setEnvironment(bytes.data(), bytes.size());
  }
  ~FuzzAgent() {
    jx7::AgentContext::deleteInstance();
    std::filesystem::remove_all(dir);
  }
  FuzzAgent(const FuzzAgent&) = delete;
  FuzzAgent& operator=(const FuzzAgent&) = delete;

  std::string dir;

 private:
  // Every logon refused at once (a wrong password), without PAM's delay.
  class Refuser : public platform::Authenticator {
   public:
    int authenticate(const char*, const char*, platform::LogonKind) override { return 1326; }
  };
};

}  // namespace jxtest
