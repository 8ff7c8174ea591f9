// The link frame's byte format, shared by the packets (packet.h) and the frame
// checker (frame_checker.h): the 48-byte text header, the attribute flags and
// the length field that each flag range takes. Multi-byte integers of the
// frame are little-endian; the agent only runs on little-endian hosts.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the frame's integers are read and written in host order");

namespace jx7 {

// Header: 8 length digits, eyecatcher, version, protocol, 24 blanks.
inline constexpr std::size_t kFrameHeaderSize = 48;
inline constexpr std::size_t kFrameLengthDigits = 8;
inline constexpr std::size_t kEyeCatcherOffset = 8;
inline constexpr char kEyeCatcher[] = "JX7:global";
inline constexpr std::size_t kEyeCatcherSize = sizeof kEyeCatcher - 1;
inline constexpr std::size_t kHeaderVersionOffset = 18;
inline constexpr char kHeaderVersion[] = "001";
inline constexpr std::size_t kProtocolOffset = 21;
inline constexpr std::size_t kProtocolSize = 3;
// The largest length that 8 digits can state.
inline constexpr std::uint32_t kMaxFrameLength = 99999999;

// Attribute flags.
enum AttributeFlag : std::uint8_t {
  kAttrRoutineName = 0x01,
  kAttrConversationsAddr = 0x02,
  kAttrServerNameVar = 0x03,
  kAttrAgentData = 0x04,
  kAttrDefineAddr = 0x05,
  kAttrChiffreKey = 0x06,
  kAttrCloseConn = 0x07,
  kAttrSwitchMode = 0x08,
  kAttrChangeMode = 0x09,
  kAttrPingRequest = 0x0A,
  kAttrPingResponse = 0x0B,
  kAttrProcessCrashMsg = 0x0E,
  kAttrChangeLogg = 0x3B,
  kAttrServerData2 = 0x3D,
  kAttrPwpReply = 0x3E,
  kAttrSrvUtcTime = 0x3F,
  kAttrMsgInMQ = 0x40,
  kAttrServerData = 0x41,
  kAttrClientData = 0x42,
  kAttrClientAccept = 0x43,
  kAttrCpServerList = 0x44,
  kAttrCpConnList = 0x45,
  kAttrTwoByteLength = 0xA0,
  kAttrSysShutDown = 0xF9,
  kAttrCallBackInfo = 0xFD,
  kAttrUserData = 0xFE,
  kAttrUserDataLong = 0xFF,
};

// Bytes of a flag's length field: 1 (0x01-0x40, 0x5B-0x9F, and the invalid
// 0x00), 7 ASCII digits ('A'-'Z'), 2 (0xA0-0xFE) or 4 (0xFF).
constexpr std::size_t lengthFieldSize(std::uint8_t flag) {
  if (flag >= 'A' && flag <= 'Z') return 7;
  if (flag == 0xFF) return 4;
  if (flag < 0xA0) return 1;
  return 2;
}

// The largest value a flag's length field can state.
constexpr std::uint64_t maxFieldLength(std::uint8_t flag) {
  switch (lengthFieldSize(flag)) {
    case 1:
      return 0xFF;
    case 7:
      return 9999999;
    case 2:
      return 0xFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

// Bytes of a whole record: flag, length field and value. TwoByteLength is a
// flag and its 2-byte value, with nothing after it.
constexpr std::uint64_t recordSize(std::uint8_t flag, std::uint64_t length) {
  if (flag == kAttrTwoByteLength) return 3;
  return 1 + lengthFieldSize(flag) + length;
}

// Reads the length field at `at` for `flag` (lengthFieldSize(flag) bytes must
// be readable there). Returns the field's size and the value; a 7-digit field
// gives the number formed by its leading digits. Flag 0x00 returns 0 with the
// value 0xFFFFFFFF.
std::size_t encodeLength(std::uint8_t flag, const std::uint8_t* at, std::uint32_t* value);

inline std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline void store16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, v);
  store16(p + 2, v >> 16);
}

}  // namespace jx7
