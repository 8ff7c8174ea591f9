// Control blocks: the short texts of named entries with which the sender
// describes, inside the data stream, every file it opens (OID, FNAME, RST,
// SIZ, ATT), every directory it creates (OID, FNAME) and every restart point
// (RST); the receiver reads them back.
//
// Layout, lengths in decimal with leading zeros: the block's total length in
// characters as 5 digits and ':', then entries of the entry's length as 5
// digits, '-', the name, "='", the value bytes and "';" (the entry length
// counts all of it: name + value + 10). In memory the block is followed by a
// NUL, which is not counted.
//
// The writers work on the caller's buffer and refuse (-1, block unchanged)
// what does not fit it or the 5-digit lengths. The readers take the block as
// it arrived: they never read past its header's total nor past the bytes
// given, and an entry running past them ends the search (not found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/filetransfer/restart_point.h"

namespace ft {

inline constexpr std::size_t kControlHeaderLength = 6;  // "00036:"
inline constexpr std::size_t kControlMaxLength = 99999;
inline constexpr std::size_t kRestartPointBytes = 24;  // 8-byte offset (little-endian), digest

// Appends one entry and rewrites the header; the block is NUL-terminated
// after it. An empty block (first byte NUL) starts at the header's end.
int addControlEntry(std::span<char> block, std::string_view name, const void* value,
                    std::size_t length);
// OID: the value in signed decimal.
int addControlOID(std::span<char> block, std::int32_t oid);
// SIZ: decimal up to 2147483646, else "0x" and 16 upper-case hexadecimal
// digits of the 64-bit value.
int addControlSize(std::span<char> block, std::int64_t size);
// RST: two upper-case hexadecimal digits per byte, high nibble first.
int addControlRestartPoint(std::span<char> block, const std::uint8_t* bytes, std::size_t length);
// RST of a point: its 24 bytes, the offset little-endian, then the digest.
int addControlRestartPoint(std::span<char> block, const RestartPoint& point);

// The header's number: up to 5 leading decimal digits (0 for none).
int controlBlockLength(std::span<const char> block) noexcept;
// An entry's value as a signed 32-bit decimal: 0 when found, else -1 (also
// for a value that is no such number).
int getControlInt(std::span<const char> block, std::string_view name, std::int32_t& out);
// SIZ in either form: 0 when found, else -1 (also for a negative size, in
// either form: the reader takes it as no size).
int getControlSize(std::span<const char> block, std::int64_t& out);
// An entry's value bytes (between the quotes).
bool getControlString(std::span<const char> block, std::string_view name, std::string& out);
// RST decoded: only a value of exactly 48 hexadecimal digits is a point.
bool getControlRestartPoint(std::span<const char> block, RestartPoint& out);

// The 24 bytes of a point and back.
void encodeRestartPoint(const RestartPoint& point, std::uint8_t bytes[kRestartPointBytes]) noexcept;
RestartPoint decodeRestartPoint(const std::uint8_t bytes[kRestartPointBytes]) noexcept;

}  // namespace ft
