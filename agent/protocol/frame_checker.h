// The frame checker: the test a frame received on a TCP link passes before
// the agent trusts it. TCP_Chk checks the 48-byte header, the frame's size
// and the lengths of its attribute records, refuses unregistered message
// names and control records on restricted links, and unscrambles the body
// behind a ChiffreKey record. It is a pure function of the bytes, the call
// flags and the handle (which only TCP_Allow changes), reports a message
// number with a '|'-separated insert and knows nothing of packets.
//
// The agent core owns the one handle: it creates it at start, registers the
// accepted names, then any thread may check frames with it (the handle is
// only read). TCP_Free at shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

struct MsgTable;
struct TcpMsgHandle;

// Handle flags.
inline constexpr std::uint32_t kTcpRestricted = 0x08;  // registered names only, no control records

// Call flags of TCP_Chk. The agent core passes 0x194 on the server link and
// 0x94 on other links: with these only the frame header is checked (0x20 is
// not among them). A frame's records are checked by the later call with 0x60
// (plus 0x001 or 0x002 on the server link) on its body: the frame rebuilt
// around the body, after unsealing it from a "GSS" frame on a sealed link.
inline constexpr std::uint32_t kTcpTrusted = 0x001;     // any name, control records, no size limit
inline constexpr std::uint32_t kTcpServerData = 0x002;  // ServerData accepted when restricted
inline constexpr std::uint32_t kTcpCheckHeader = 0x004;
inline constexpr std::uint32_t kTcpAcceptXml = 0x008;
inline constexpr std::uint32_t kTcpAcceptNat = 0x010;  // with 0x020 its records are checked
inline constexpr std::uint32_t kTcpCheckRecords = 0x020;
inline constexpr std::uint32_t kTcpUnscramble = 0x040;  // the body behind a ChiffreKey record
inline constexpr std::uint32_t kTcpAcceptGss = 0x080;
inline constexpr std::uint32_t kTcpNoSizeLimit = 0x100;
inline constexpr std::uint32_t kTcpAcceptIpc = 0x200;

// Results.
inline constexpr std::int32_t kTcpOk = 0;
inline constexpr std::int32_t kTcpBadHandle = 1002201;
inline constexpr std::int32_t kTcpNoMemory = 1002202;
inline constexpr std::int32_t kTcpBadHeader = 1002203;       // "Length|", "EyeCatcher|", ...
inline constexpr std::int32_t kTcpBadLength = 1002204;       // "offset|flag|length|"
inline constexpr std::int32_t kTcpCutShort = 1002205;        // "offset|flag|"
inline constexpr std::int32_t kTcpBadCallBack = 1002206;     // "offset|flag|"
inline constexpr std::int32_t kTcpNotAllowed = 1002207;      // "NAME|"
inline constexpr std::int32_t kTcpRefused = 1002208;         // "offset|flag|Name|"
inline constexpr std::int32_t kTcpUnknownMessage = 1002209;  // "NAME|"
inline constexpr std::int32_t kTcpTooLong = 1002210;         // "length|"

// The insert text the caller provides (zeroed by every call).
inline constexpr std::size_t kTcpTextSize = 256;

// Converts bytes to ASCII in place before they are examined (for peers that
// speak another character set; the agent uses none).
using TcpTranslate = void (*)(std::uint8_t* bytes, std::size_t length);

// A new handle with the magic "%TcpMsg%", the handle flags, the largest
// accepted frame (0: no limit) and no registered names; null without memory.
TcpMsgHandle* TCP_Create(std::uint32_t flags, std::uint32_t maxLength,
                         TcpTranslate translate = nullptr);

// Registers a message name (its first 8 characters, blank-padded). With a
// table the name must be one of its rows (else 1002209).
std::int32_t TCP_Allow(TcpMsgHandle* handle, const char* name, const MsgTable* table, char* text);

// Checks `len` available bytes of a frame under the call flags. 0 is also
// the answer for a frame that has not fully arrived yet: the caller checks
// again with more bytes; no bytes at all (len 0) are refused as a bad header
// ("Length|"). Writes only when unscrambling.
std::int32_t TCP_Chk(TcpMsgHandle* handle, std::uint8_t* frame, std::size_t len,
                     std::uint32_t flags, char* text);

// Frees the handle; 1002201 for a bad one.
std::int32_t TCP_Free(TcpMsgHandle* handle);

// The keystream scrambler of frame bodies: XOR with a table derived from the
// key, so the same call scrambles and unscrambles.
void scrambleFrameBody(std::uint32_t key, std::uint8_t* bytes, std::size_t length);
