// Fuzz target of what the server sends the kernel and the updater, handed to
// the module as the loop hands a received message: EXSTRTQ2 (the kept
// environment and the server addresses in it), EXQUERY, TRCSET, CHGLOG,
// CONNECT (no main window: refused before any connect), BIN_DATA, QUITT,
// CHGLOGQU, TRCGET and the updater's EX_UPGRD, EX_UPCAN and EX_CLEAN.
// The first input byte picks the message; the rest follows its name (the
// version first). The message lies in a buffer of its own exact size, so a
// field read past the received length shows. Nothing runs or connects: the
// worker pool and the resolver are stopped, and the kernel has no main window.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/kernel_module.h"
#include "agent/core/message_context.h"
#include "agent/core/module.h"
#include "agent/core/storages.h"
#include "agent/core/updater.h"
#include "agent/protocol/packet.h"
#include "platform/logon.h"

namespace kernel_messages_fuzz {

// Every logon refused at once (a wrong password), without PAM's delay.
class Refuser : public platform::Authenticator {
 public:
  int authenticate(const char*, const char*, platform::LogonKind) override { return 1326; }
};

struct Harness {
  std::string dir;
  jx7::KernelModule* kernel = nullptr;

  Harness() {
    char path[] = "/tmp/kernel_messages_fuzz.XXXXXX";
    if (::mkdtemp(path) == nullptr) std::abort();
    dir = path;
    // Relative names the server sends (caches, job files) land in here.
    if (::chdir(path) != 0) std::abort();
    std::ofstream(dir + "/none.msl") << "00000001EIunused\n";
    std::ofstream(dir + "/agent.ini")
        << "[GLOBAL]\nlogging=" << dir << "/agent.log\nhelplib=" << dir
        << "/none.msl\nname=FUZZAGENT\nsystem=SYS1\n[TRACE]\nfile=" << dir
        << "/trace.txt\n[VARIABLES]\nJX_EX_PATH_TEMP=" << dir << "/temp/\nJX_EX_PATH_CACHE=" << dir
        << "/cache/\nJX_EX_PATH_BACKUP=" << dir << "/backup/\n";
    jx7::AgentContext* agent = jx7::AgentContext::newInstance((dir + "/agent.ini").c_str());
    if (agent == nullptr) std::abort();
    agent->agentName = "FUZZAGENT";
    static Refuser refuser;
    platform::setAuthenticator(&refuser);
    // Nothing is resolved or started: the pool and the resolver refuse work.
    agent->workers.stop();
    kernel = new jx7::KernelModule();
    if (!kernel->open() || !jx7::Modules::registerModule(kernel)) std::abort();
  }
  ~Harness() {
    jx7::Modules::close(0);
    jx7::AgentContext::deleteInstance();
    std::filesystem::remove_all(dir);
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

void drainSendQueue() {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  while (jx7::LogicalPacket* p = agent->sendQueue.take()) delete p;
}

constexpr const char* kKernelNames[] = {"EXSTRTQ2", "EXQUERY ", "TRCSET  ", "CHGLOG  ", "CONNECT ",
                                        "BIN_DATA", "QUITT   ", "CHGLOGQU", "TRCGET  "};
constexpr const char* kUpdaterNames[] = {"EX_UPGRD", "EX_UPCAN", "EX_CLEAN"};
constexpr std::size_t kKernelCount = sizeof kKernelNames / sizeof kKernelNames[0];
constexpr std::size_t kUpdaterCount = sizeof kUpdaterNames / sizeof kUpdaterNames[0];

}  // namespace kernel_messages_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kernel_messages_fuzz;
  if (size < 1 || size > 65536) return 0;
  Harness& h = harness();
  const std::size_t pick = data[0] % (kKernelCount + kUpdaterCount);
  const bool toKernel = pick < kKernelCount;
  const char* name = toKernel ? kKernelNames[pick] : kUpdaterNames[pick - kKernelCount];

  std::vector<std::uint8_t> message(8 + size - 1);
  std::memcpy(message.data(), name, 8);
  if (size > 1) std::memcpy(message.data() + 8, data + 1, size - 1);
  std::vector<std::uint8_t> reply(32768);

  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "CPSERVER", toKernel ? "JXEXVAR" : "UPGRD", 0);
  jx7::setMessageSender(context, "CPSERVER", "JXVAREXR", 9);
  context.inputLength = static_cast<std::int32_t>(message.size());
  const jx7::MessageBuffer input{static_cast<std::int32_t>(message.size()), message.data()};
  const jx7::MessageBuffer output{static_cast<std::int32_t>(reply.size()), reply.data()};
  int n = 0;
  if (toKernel) {
    n = h.kernel->process(context, input, output);
  } else {
    // An updater of its own for each input (from the secured server link):
    // no download of one input is completed by another.
    upd::Updater updater([] { return true; });
    if (!updater.open()) std::abort();
    n = updater.process(context, input, output);
    updater.close(0);
  }
  if (n > static_cast<int>(reply.size())) std::abort();
  jx7::Storages::clear();
  drainSendQueue();
  return 0;
}
