// Fuzzes ToHOST and the field views over every message row: the first input
// byte picks the row (or, with its high bit set, the input is the whole
// message, header included), the second the trace level and layout, the
// rest is the body after a header of the row's name and a version.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "shared-c/msg_view.h"
#include "shared-c/msgconv.h"
#include "shared-c/msgtab.h"

namespace {

void ignoreTrace(void*, const char*) {}
void ignoreDump(void*, const char*, const void* bytes, std::size_t n) {
  // Touch the bytes so that a dump of anything outside the message shows.
  uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum ^= static_cast<const uint8_t*>(bytes)[i];
  asm volatile("" : : "r"(sum));
}
void ignoreError(void*, int32_t, const char*) {}

const MsgConvContext& context(char level) {
  static char levels[10][2];
  static MsgConvContext contexts[10];
  static bool ready = [] {
    for (int i = 0; i < 10; ++i) {
      levels[i][0] = static_cast<char>('0' + i);
      msgconvInit(&contexts[i], levels[i], ignoreTrace, ignoreDump, ignoreError, nullptr, nullptr,
                  true);
    }
    return true;
  }();
  (void)ready;
  return contexts[level - '0'];
}

std::vector<uint16_t> messageRows() {
  std::vector<uint16_t> rows;
  for (std::size_t i = 0; i < MSGTAB_COUNT; ++i) {
    if (MSGTAB[i].isMessage) rows.push_back(static_cast<uint16_t>(i));
  }
  return rows;
}

// Reads every field of a view, and of its records, as a module would.
void readAll(const msg::View& v, int depth) {
  if (!v.valid() || depth > 3) return;
  const MsgDefinition& def = MSGTAB[v.row().index].definition;
  for (int j = 0; j < def.count; ++j) {
    msg::Field f{v.row().index, static_cast<uint16_t>(j)};
    (void)v.integer(f);
    (void)v.text(f);
    (void)v.bytes(f, 1);
    (void)v.offset(f);
    if (def.elements[j].type != kMsgStruct) continue;
    readAll(v.record(f), depth + 1);
    int n = 0;
    for (msg::View e : v.records(f, v.layout())) {
      readAll(e, depth + 1);
      if (++n == 8) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint16_t> rows = messageRows();
  // Missing control bytes read as 0; so does everything shorter than them.
  const uint8_t pick = size > 0 ? data[0] : 0x80;
  const uint8_t how = size > 1 ? data[1] : 0;
  const std::size_t skip = size < 2 ? size : 2;
  // Levels 0, 3 and 9 cover every trace path; others only repeat them.
  static const char kLevels[] = {'0', '0', '3', '9'};
  const char level = kLevels[how & 3];
  const msg::Layout layout = how & 4 ? msg::Layout::kWalked : msg::Layout::kDeclared;
  std::vector<uint8_t> message;
  if (pick & 0x80) {
    message.assign(data + skip, data + size);
  } else {
    const MsgTabEntry& row = MSGTAB[rows[pick % rows.size()]];
    message.assign(16, 0);
    std::memset(message.data(), ' ', 8);
    std::memcpy(message.data(), row.name, std::strlen(row.name));
    message[8] = '0';
    message[9] = static_cast<uint8_t>('0' + (how >> 3) % 6);
    message.insert(message.end(), data + skip, data + size);
  }
  // The masking every trace and dump goes through keeps the length. (A
  // secret placed over the header hides header bytes too.)
  if (msgMaskedCopy(message.data(), message.size()).size() != message.size()) __builtin_trap();
  const std::vector<uint8_t> before = message;
  MsgConvError err;
  ToHOST(message.data(), message.size(), &context(level), kMsgConvInPlace, &err);
  ToLAN(message.data(), message.size(), nullptr, kMsgConvScratch, &err);
  if (message != before) __builtin_trap();  // the conversion never writes on this host
  readAll(msg::View::message(message, layout), 0);
  return 0;
}
