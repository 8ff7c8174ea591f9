// Fuzzes ProcessCommand: the first input byte picks the channel (Unix
// socket, TCP or UDP) and whether a password is configured; the rest is the
// request, its length field set to the bytes given. The entries' programs
// do not exist, so a start fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "svcmgr/main_loop.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

class Replies : public svcmgr::ReplySink {
 public:
  bool queue(const void*, std::size_t length) override {
    bytes += length;
    return bytes <= svcmgr::kReplyMax;
  }
  std::size_t bytes = 0;
};

svcmgr::Manager& manager() {
  static svcmgr::Manager* m = [] {
    auto* created = new svcmgr::Manager;
    // The files requests wrote go with the directory at the end.
    const std::string base = jxtest::fuzzDirectory("process_command_fuzz");
    created->ownDirectory = base;
    created->iniPath = base + "/jxsvcmgr.ini";
    created->settings.definitionFile = base + "/JX7.smd";
    created->settings.startListFile = base + "/JX7.smc";
    return created;
  }();
  return *m;
}

void reset(svcmgr::Manager& m, bool password) {
  m.list.entries.clear();
  for (const char* name : {"A", "B", "Copy of A"}) {
    auto e = std::make_unique<svcmgr::SvcProcessEntry>();
    e->name = name;
    e->commandLine = "/nonexistent/jx7-fuzz-program";
    e->startVariants.push_back({"v", "/nonexistent/v"});
    m.list.add(std::move(e));
  }
  m.settings.password = password ? "pw" : "";
  m.settings.passwordConfigured = password;
  m.settings.passwordUsable = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || size > svcmgr::kDatagramMax + 1) return 0;
  svcmgr::Manager& m = manager();
  reset(m, (data[0] & 4) != 0);
  svcmgr::RequestContext ctx;
  ctx.channel = (data[0] & 16) != 0  ? svcmgr::Channel::kUdp
                : (data[0] & 1) != 0 ? svcmgr::Channel::kTcp
                                     : svcmgr::Channel::kPipe;
  // Replies are taken as a connection takes them; UDP has none.
  Replies replies;
  if (ctx.channel != svcmgr::Channel::kUdp) ctx.reply = &replies;
  ctx.peerUid = (data[0] & 2) != 0 ? 0 : 4321;
  ctx.localPeer = (data[0] & 8) != 0;
  // Exactly the request's bytes on the heap: ASan sees a read past them.
  std::vector<std::uint8_t> request(data + 1, data + size);
  request[0] = static_cast<std::uint8_t>(request.size() & 0xFF);
  request[1] = static_cast<std::uint8_t>(request.size() >> 8);
  svcmgr::ProcessCommand(m, ctx, request.data(), request.size());
  return 0;
}
