// Fuzz target for the control blocks a partner sends in the data stream: the
// whole input is one block, read with every reader from a buffer of exactly
// its size (a read past it is a fault). A value found must read back the same
// from a block written anew, and a name it carries must either be refused by
// the wildcard rule or come out below the destination.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/filetransfer/control_block.h"
#include "agent/filetransfer/path_mask.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkTarget(const std::string& name, int sourceType) {
  std::string out;
  ft::MaskError err;
  const char* mask = sourceType == ft::kFsWindows ? "C:\\in\\*" : "/in/*";
  if (ft::evaluateMask(mask, name, "/out/&1/*", out, sourceType, ft::kFsUnix, err) != 0) {
    check(err.number == 63068 || err.number == 63069);
    check(out.empty());
    return;
  }
  check(out.size() <= ft::kMaxTargetName);
  check(out.rfind("/out/", 0) == 0);
  check(out.find('\0') == std::string::npos);
  check(("/" + out + "/").find("/../") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::span<const char> block(copy.get(), size);

  check(ft::controlBlockLength(block) <= 99999);
  std::int32_t oid = 0;
  if (ft::getControlInt(block, "OID", oid) == 0) {
    std::vector<char> again(64, '\0');
    check(ft::addControlOID(again, oid) == 0);
    std::int32_t back = 0;
    check(ft::getControlInt(again, "OID", back) == 0 && back == oid);
  }
  std::int64_t length = 0;
  if (ft::getControlSize(block, length) == 0) {
    std::vector<char> again(64, '\0');
    check(ft::addControlSize(again, length) == 0);
    std::int64_t back = 0;
    check(ft::getControlSize(again, back) == 0 && back == length);
  }
  ft::RestartPoint point{};
  if (ft::getControlRestartPoint(block, point)) {
    std::vector<char> again(80, '\0');
    check(ft::addControlRestartPoint(again, point) == 0);
    ft::RestartPoint back{};
    check(ft::getControlRestartPoint(again, back) && back == point);
  }
  for (const char* name : {"FNAME", "ATT", "MSL", "INS"}) {
    std::string value;
    if (!ft::getControlString(block, name, value)) continue;
    check(value.size() < size);
    std::vector<char> again(value.size() + 32, '\0');
    check(ft::addControlEntry(again, name, value.data(), value.size()) == 0);
    std::string back;
    check(ft::getControlString(again, name, back) && back == value);
    if (std::strcmp(name, "FNAME") == 0) {
      checkTarget("/in/" + value, ft::kFsUnix);
      checkTarget("C:\\in\\" + value, ft::kFsWindows);
      checkTarget(value, ft::kFsUnix);
    }
  }
  return 0;
}
