// Fuzzes the road of a received frame: TCP_Chk under the flags of each
// link, the masking of its dumps, then parseInternal (the only guard of the
// records under 0x94/0x194), then a serialise-and-parse round trip of what
// was parsed.
// The first input byte picks the flags and the trace level; the rest is the
// frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/protocol/frame_checker.h"
#include "agent/protocol/packet.h"
#include "shared-c/msgconv.h"
#include "shared-c/msgtab.h"

namespace {

void ignoreTrace(void*, const char*) {}
void touchDump(void*, const char*, const void* bytes, std::size_t n) {
  // Touch the bytes so that a dump of anything outside the frame shows.
  uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum ^= static_cast<const uint8_t*>(bytes)[i];
  asm volatile("" : : "r"(sum));
}
void ignoreError(void*, int32_t, const char*) {}

TcpMsgHandle* handle() {
  static TcpMsgHandle* h = [] {
    TcpMsgHandle* created = TCP_Create(kTcpRestricted, 500000);
    const MsgTable table = msgtabDefault();
    char text[kTcpTextSize];
    for (const char* name : {"FTXSEND ", "FTXDATA ", "EXINFO  ", "EXMLDJ2 ", "SNOOZE  "}) {
      if (TCP_Allow(created, name, &table, text) != 0) __builtin_trap();
    }
    return created;
  }();
  return h;
}

const MsgConvContext* context(bool traced) {
  static MsgConvContext contexts[2];
  static bool ready = [] {
    msgconvInit(&contexts[0], "0", ignoreTrace, touchDump, ignoreError, nullptr, nullptr, true);
    msgconvInit(&contexts[1], "4", ignoreTrace, touchDump, ignoreError, nullptr, nullptr, true);
    return true;
  }();
  (void)ready;
  return &contexts[traced];
}

bool parse(jx7::LogicalPacket& packet, std::vector<uint8_t>& frame, const MsgConvContext* c) {
  try {
    jx7::PhysicalPacket::parseInternal(packet, frame.data(), frame.size(), c);
    return true;
  } catch (const jx7::JXException&) {
    return false;
  }
}

std::vector<uint8_t> serialise(const jx7::LogicalPacket& packet) {
  std::vector<uint8_t> out(packet.getLength());
  out.resize(packet.toBytes(out.data(), out.size()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr uint32_t kFlags[] = {0x194, 0x94, 0x60, 0x61, 0x62, 0x34, 0x20, 0x2FF};
  if (size < 1) return 0;
  const uint32_t flags = kFlags[data[0] & 7];
  const MsgConvContext* c = context(data[0] & 8);
  std::vector<uint8_t> frame(data + 1, data + size);

  char text[kTcpTextSize];
  TCP_Chk(handle(), frame.data(), frame.size(), flags, text);
  if (std::memchr(text, '\0', sizeof text) == nullptr) __builtin_trap();
  // The masking of every dump of link bytes keeps their length.
  if (jx7::maskedFrames(frame.data(), frame.size()).size() != frame.size()) __builtin_trap();

  jx7::LogicalPacket packet;
  if (!parse(packet, frame, c)) return 0;
  // A message and its address serialise, and read back to the same frame.
  if (packet.contentSize() != 0 && packet.contentKind != jx7::kAttrUserData &&
      packet.contentKind != jx7::kAttrUserDataLong) {
    return 0;
  }
  std::vector<uint8_t> first = serialise(packet);
  jx7::LogicalPacket again;
  if (!parse(again, first, nullptr)) __builtin_trap();
  if (serialise(again) != first) __builtin_trap();
  return 0;
}
