// Fuzzes what the service manager reads before ProcessCommand: a
// connection's bytes arriving in pieces (the first input byte sets their
// size) through the request framing of the Unix socket, TCP and TLS, the
// same bytes as a UDP datagram through its check, and the masking of
// password fields for traces. Whole requests and accepted datagrams are
// served; the entries' programs do not exist, so a start fails.
#include <algorithm>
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
    const std::string base = jxtest::fuzzDirectory("request_framing_fuzz");
    created->ownDirectory = base;
    created->iniPath = base + "/jxsvcmgr.ini";
    created->settings.definitionFile = base + "/JX7.smd";
    created->settings.startListFile = base + "/JX7.smc";
    return created;
  }();
  // Each input begins with the same list (requests duplicate and rename).
  m->list.entries.clear();
  auto e = std::make_unique<svcmgr::SvcProcessEntry>();
  e->name = "A";
  e->commandLine = "/nonexistent/jx7-fuzz-program";
  m->list.add(std::move(e));
  return *m;
}

std::uint16_t le16(const std::vector<std::uint8_t>& b) {
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

// Masks an exact copy (ASan sees a write past it); a second mask changes
// nothing more.
void mask(const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> once(request);
  svcmgr::MaskRequestPasswords(once.data(), once.size());
  std::vector<std::uint8_t> twice(once);
  svcmgr::MaskRequestPasswords(twice.data(), twice.size());
  if (twice != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 3 * svcmgr::kDatagramMax) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::uint8_t* bytes = data + 1;
  const std::size_t n = size - 1;
  svcmgr::Manager& m = manager();

  // As a connection: pieces until the framing decides, never more than one
  // byte past the longest request.
  std::vector<std::uint8_t> got;
  svcmgr::Framing framing = svcmgr::Framing::kMore;
  for (std::size_t at = 0; at < n && framing == svcmgr::Framing::kMore;) {
    std::size_t take = std::min({piece, n - at, svcmgr::kRequestMax + 1 - got.size()});
    got.insert(got.end(), bytes + at, bytes + at + take);
    at += take;
    framing = svcmgr::FrameRequest(got.data(), got.size());
    if (framing == svcmgr::Framing::kMore && got.size() > svcmgr::kRequestMax) __builtin_trap();
  }
  if (framing == svcmgr::Framing::kWhole) {
    if (le16(got) != got.size() || got.size() > svcmgr::kRequestMax) __builtin_trap();
    mask(got);
    svcmgr::RequestContext ctx;
    ctx.channel = (data[0] & 0x40) != 0 ? svcmgr::Channel::kTcp : svcmgr::Channel::kPipe;
    ctx.peerUid = (data[0] & 0x80) != 0 ? 0 : 4321;
    Replies replies;
    ctx.reply = &replies;
    svcmgr::ProcessCommand(m, ctx, got.data(), got.size());
  }

  // As a datagram.
  if (n <= svcmgr::kDatagramMax) {
    std::vector<std::uint8_t> datagram(bytes, bytes + n);
    mask(datagram);
    if (svcmgr::AcceptDatagram(datagram.data(), datagram.size())) {
      if (le16(datagram) != n || datagram[2] != 16 || datagram[3] != 0) __builtin_trap();
      svcmgr::RequestContext ctx;
      ctx.channel = svcmgr::Channel::kUdp;
      ctx.localPeer = (data[0] & 0x80) != 0;
      svcmgr::ProcessCommand(m, ctx, datagram.data(), datagram.size());
    }
  }
  return 0;
}
