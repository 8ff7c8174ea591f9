// The agent a message fuzz target hands its messages to: a context in a private
// temporary directory (fuzzDirectory: the private /tmp of fuzz_sandbox.h as
// root; also the working directory, where relative names the
// server sends land), logons refused, the worker pool stopped so that no
// process starts, and anonymous requests allowed so that a message goes on
// past the logon check. Removed with everything in it at the end. Since the
// working directory changes, libFuzzer's corpus directories and
// -artifact_prefix must be given as absolute paths (a relative corpus reads
// as holding nothing new, a crash file would land in the private directory).
//
// Targets whose requests make the agent read, write or delete files as itself
// ask for the sandbox (fuzz_sandbox.h, entered before anything else), keep
// the worker pool running where the file work runs there, and allow
// anonymous file transfers and file events ([GLOBAL] logon off).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "agent/core/agent_context.h"
#include "platform/job.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fuzz_sandbox.h"

namespace jxtest {

struct FuzzAgentOptions {
  bool sandbox = false;
  bool workers = false;
  bool anonymousFiles = false;
  bool asRoot = false;  // in the sandbox, as root (enterFuzzSandbox's keepRoot)
};

class FuzzAgent {
 public:
  explicit FuzzAgent(const std::string& target, const FuzzAgentOptions& options = {}) {
    if (options.sandbox) enterFuzzSandbox(options.asRoot);
    dir = fuzzDirectory(target);
    if (::chdir(dir.c_str()) != 0) std::abort();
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
    if (!options.workers) agent->workers.stop();
    msg::Builder environment(msg::EXSTRTQ2::kRow, 2);
    environment.setText(msg::EXSTRTQ2::anonymous_job, "Y");
    if (options.anonymousFiles) {
      agent->logon = false;
      environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
      environment.setText(msg::EXSTRTQ2::anonymous_fe, "Y");
    }
    const std::span<const std::uint8_t> bytes = environment.bytes();
    agent->setEnvironment(bytes.data(), bytes.size());
    std::filesystem::create_directory(dir + "/temp");
  }

  // With the worker pool running: waits until every piece of work handed to
  // it has ended and runs the completions (on this thread, as the loop
  // would), until no completion is left. A piece runs on a pool thread to its
  // end before the thread takes the next, so once one sentinel holds each
  // pool thread, everything handed over before them has ended.
  void settle() {
    jx7::AgentContext* agent = jx7::AgentContext::instance();
    do {
      struct Barrier {
        std::mutex lock;
        std::condition_variable changed;
        std::size_t arrived = 0;
        bool released = false;
      };
      auto barrier = std::make_shared<Barrier>();
      constexpr std::size_t kThreads = jx7::WorkerThreads::kPoolThreads;
      for (std::size_t i = 0; i < kThreads; ++i) {
        const bool taken = agent->workers.submit(
            [barrier] {
              std::unique_lock<std::mutex> guard(barrier->lock);
              ++barrier->arrived;
              barrier->changed.notify_all();
              barrier->changed.wait(guard, [&] { return barrier->released; });
            },
            {});
        if (!taken) return;
      }
      std::unique_lock<std::mutex> guard(barrier->lock);
      barrier->changed.wait(guard, [&] { return barrier->arrived == kThreads; });
      barrier->released = true;
      barrier->changed.notify_all();
    } while (agent->workers.runHeldCompletions() > 0);
  }
  ~FuzzAgent() {
    jx7::AgentContext::deleteInstance();
    std::filesystem::remove_all(dir);
  }
  // Drops what the requests queued for the server (nobody sends it).
  static void dropQueued() {
    while (jx7::LogicalPacket* p = jx7::AgentContext::instance()->sendQueue.take()) delete p;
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
