// Fuzz target of what the server sends the command module, handed to the
// module as the loop hands a received message: EXREQCMD and EXREQCAN. The first input byte picks
// the message; the rest follows its name (the version first). The message lies in a buffer of its
// own exact size, so a field read past the received length shows. The process start is stubbed: the
// worker pool is stopped, so a start is refused before anything runs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/commands/command_module.h"
#include "agent/core/agent_context.h"
#include "agent/core/message_context.h"
#include "agent/core/storages.h"
#include "agent/protocol/packet.h"
#include "platform/job.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace command_messages_fuzz {

// Every logon refused at once (a wrong password), without PAM's delay.
class Refuser : public platform::Authenticator {
 public:
  int authenticate(const char*, const char*, platform::LogonKind) override { return 1326; }
};

struct Harness {
  std::string dir;

  Harness() {
    char path[] = "/tmp/command_messages_fuzz.XXXXXX";
    if (::mkdtemp(path) == nullptr) std::abort();
    dir = path;
    // Relative names the server sends (caches, job files) land in here.
    if (::chdir(path) != 0) std::abort();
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
    // Anonymous commands: the request goes on past the logon check.
    msg::Builder environment(msg::EXSTRTQ2::kRow, 2);
    environment.setText(msg::EXSTRTQ2::anonymous_job, "Y");
    const std::span<const std::uint8_t> bytes = environment.bytes();
    agent->setEnvironment(bytes.data(), bytes.size());
  }
  ~Harness() {
    jx7::AgentContext::deleteInstance();
    std::filesystem::remove_all(dir);
  }
};

constexpr const char* kNames[] = {"EXREQCMD", "EXREQCAN"};
constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];

}  // namespace command_messages_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace command_messages_fuzz;
  if (size < 1 || size > 65536) return 0;
  static Harness harness;
  const char* name = kNames[data[0] % kCount];
  std::vector<std::uint8_t> message(8 + size - 1);
  std::memcpy(message.data(), name, 8);
  if (size > 1) std::memcpy(message.data() + 8, data + 1, size - 1);
  std::vector<std::uint8_t> reply(32768);

  // A module of its own for each input: nothing carries over.
  cmd::CommandModule module;
  if (!module.open()) std::abort();
  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "CPSERVER", "EXECCMD", 0);
  jx7::setMessageSender(context, "CPSERVER", "JXCMDR", 9);
  context.inputLength = static_cast<std::int32_t>(message.size());
  const int n = module.process(context, {static_cast<std::int32_t>(message.size()), message.data()},
                               {static_cast<std::int32_t>(reply.size()), reply.data()});
  if (n > static_cast<int>(reply.size())) std::abort();
  module.close(0);
  jx7::Storages::clear();
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  while (jx7::LogicalPacket* p = agent->sendQueue.take()) delete p;
  return 0;
}
