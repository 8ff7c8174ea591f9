// The messages of the message-based file transfer ("JXFTEX"): building the
// FT_* answers and follow-ups from the header of the request they belong to,
// the bounds check of their variable parts, the restart record that travels
// in `stp` and `cont`, the option items of `rest` and the name options, and
// the packed entries of FT_FILE.
//
// Fields are written and read by the message table's names (msg::Builder,
// msg::View); the restart record and the FT_FILE entries, which the table
// does not describe, field by field in little-endian order.
//
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jx7::ftmsg {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kInsertSize = 256;
// The data of one FT_DATA, and the entries of one FT_FILE at most.
inline constexpr std::int32_t kMaxBlock = 32256;
inline constexpr std::size_t kDataOffset = 24;
inline constexpr std::size_t kEndShort = 296;
inline constexpr std::size_t kEndLong = 304;
inline constexpr std::size_t kQuitShort = 352;
inline constexpr std::size_t kQuitLong = 360;
inline constexpr std::size_t kStaShort = 56;
inline constexpr std::size_t kStaLong = 64;
inline constexpr std::size_t kMeldSize = 276;
// A variable part never starts inside the first 64 bytes of its message.
inline constexpr std::int64_t kMinPartOffset = 64;

// 1 or 2: 2 when the header's second version character is '2' (the long
// forms with `stp`), else 1.
int versionOf(const std::uint8_t* header);
std::uint16_t clientOf(const std::uint8_t* header);
std::int32_t userOf(const std::uint8_t* header);

// True when a variable part (its offset and length, from their fields) lies
// wholly inside a message of `messageLength` bytes: length not negative,
// offset not below 64, the end not past the message.
bool partInside(std::int64_t dist, std::int64_t len, std::size_t messageLength);
// The part itself when it lies inside; empty when absent (offset or length
// 0) or not inside.
std::span<const std::uint8_t> partOf(std::span<const std::uint8_t> message, std::int64_t dist,
                                     std::int64_t len);

// A text of the module's own as `msg_insert`: at most 256 characters, "|"
// appended when shorter and not already ending with one.
std::string ownInsert(std::string_view text);
// A field's text without its trailing blanks and NULs.
std::string trimmed(std::span<const std::uint8_t> field);
std::string trimmed(std::string_view field);

// How far one side of a transfer has come.
struct RestartRecord {
  // Source: the offset reached in the source file. Destination: its file
  // offset times 2, plus 1 while no text record has been written.
  std::int64_t position = 0;
  std::string path;  // the final path
  std::int64_t records = 0;
  std::int32_t tempId = 0;
  // Bit 0: the move to the final path is still to be done; bit 1: the last
  // line was unterminated; bit 2: a temporary file is in use.
  std::int32_t flags = 0;
  // Only in a destination's record whose move is still to be done and that
  // names a user: the login, the password as the request enciphered it, and
  // "Y" when the working path was absolute.
  bool hasLogin = false;
  std::string login;  // at most 200 characters
  std::vector<std::uint8_t> password;
  char absoluteMark = 0;
};

inline constexpr std::int32_t kMoveOutstanding = 1;
inline constexpr std::int32_t kLastLineUnterminated = 2;
inline constexpr std::int32_t kTemporaryFile = 4;

// The name field's size L: the name, its NUL and a padding byte after a
// name of even length.
inline std::size_t nameFieldSize(std::size_t nameLength) {
  return (nameLength + 2) & ~std::size_t{1};
}
// Appends the record. False (nothing appended) when it would be longer than
// its 16-bit length field allows.
bool appendRestartRecord(std::vector<std::uint8_t>& out, const RestartRecord& record);
// The record at the start of `bytes` and, in `size`, the bytes it takes;
// nothing when its length field or any of its fields runs past the record
// or past `bytes`, or its name has no NUL inside its field.
std::optional<RestartRecord> readRestartRecord(std::span<const std::uint8_t> bytes,
                                               std::size_t* size = nullptr);

// Options of a transfer: the line-end mode of a receive (0 CR LF, 1 LF, 2
// none) and the record length of a send.
struct Options {
  std::optional<int> lineEnd;
  std::optional<std::int32_t> recordLength;
};
// Reads the option items of `rest` for one side ('1' the source, '2' the
// destination): an option character, one character not looked at, a
// delimiter, the value, the delimiter again. Reading stops at an item
// without its closing delimiter or when fewer than three bytes are left.
void readOptionItems(std::span<const std::uint8_t> rest, char side, Options& options);
// An FT_SEND, FT_SEND2, FT_RECV or FT-RECV2 (one layout), read once and
// bounded: what either side acts on. The spans point into the message read.
struct TransferRequest {
  int version = 1;  // versionOf the header
  std::int32_t transferId = 0;
  std::string srcFile, srcLogin, dstHost, dstFile, dstLogin;  // without trailing blanks
  char type = ' ', ov = ' ', erase = ' ', folder = ' ', compress = ' ', flag = ' ';
  // With `rest_len` not 0 the option items replace the name options (the
  // part is empty when it does not lie inside); each side's items.
  bool hasRest = false;
  std::span<const std::uint8_t> rest;
  Options sourceOptions;       // option '1'
  Options destinationOptions;  // option '2'
  // Code tables and enciphered passwords; empty when absent or not inside.
  std::span<const std::uint8_t> srcCode, dstCode, srcPassword, dstPassword;
  // Version 2 with `cont_dist` and `cont_len` not 0: the restart content and
  // the reading side's own record at its start (`ownSize` its bytes);
  // `restartBad` when the content is not inside or that record does not read.
  std::span<const std::uint8_t> cont;
  std::optional<RestartRecord> own;
  std::size_t ownSize = 0;
  bool restartBad = false;
  // `cont_dist` and `cont_len` as they came, and where they lie.
  std::int64_t contDist = 0, contLen = 0;
  std::optional<std::size_t> contDistAt, contLenAt;
};
TransferRequest readTransferRequest(std::span<const std::uint8_t> message);

// The option after the last ';' of a name (see the module's README): true
// when one was taken and cut from the name.
bool takeNameOption(std::string& name, bool receiveSide, Options& options);

// An FT_FILE entry: the path's directory with its trailing '/', a NUL, the
// file name, a NUL (a path without directory: a NUL, the name, a NUL).
// `nameAt` is where the file name begins in `path`. Its size is the path's
// length plus 2.
void appendFileEntry(std::vector<std::uint8_t>& out, std::string_view path, std::size_t nameAt);
inline std::size_t fileEntrySize(std::string_view path) { return path.size() + 2; }

// Counters of a final FT_QUIT or an FT_STA.
struct Counters {
  std::int64_t fileSize = 0;
  std::int64_t bytes = 0;
  std::int64_t records = 0;
  std::int64_t compressed = 0;
};

// The messages. `header` is the 16-byte header of the request whose version,
// client number and user id they copy; the long forms (stp) at version 2.
std::vector<std::uint8_t> buildQuit(const std::uint8_t* header, std::uint32_t transferId,
                                    std::uint32_t acv, std::int32_t number, std::string_view insert,
                                    char flagResume, const Counters& counters,
                                    std::span<const std::uint8_t> stp = {});
std::vector<std::uint8_t> buildEnd(const std::uint8_t* header, std::uint32_t transferId,
                                   char recordDelimiter, std::int32_t returnCode,
                                   std::string_view inserts,
                                   std::span<const std::uint8_t> stp = {});
// The FT_DATA header (24 bytes); the data follow.
std::vector<std::uint8_t> buildDataHeader(const std::uint8_t* header, std::uint32_t transferId);
std::vector<std::uint8_t> buildSta(const std::uint8_t* header, std::int32_t transferId,
                                   std::int32_t count, const Counters& counters,
                                   std::span<const std::uint8_t> stp = {});
// FT_FILE with `count` entries already packed.
std::vector<std::uint8_t> buildFile(const std::uint8_t* header, std::int32_t transferId,
                                    std::int32_t count, std::span<const std::uint8_t> entries);
std::vector<std::uint8_t> buildMeld(const std::uint8_t* header, std::int32_t number,
                                    std::string_view insert);

}  // namespace jx7::ftmsg
