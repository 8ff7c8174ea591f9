// Internal to FTModule's files (ft_module.cpp, ft_module_send.cpp,
// ft_module_receive.cpp): the helpers both sides of a transfer use to read a
// request and to log, defined in ft_module.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "agent/core/message_context.h"
#include "agent/filetransfer/ft_messages.h"
#include "agent/filetransfer/ft_transfer.h"

namespace jx7 {
namespace module_detail {

bool tracing(char level);

std::int64_t nowSeconds();

std::span<const std::uint8_t> bytesOf(const MessageBuffer& b);

std::string routeText(const char* field, std::size_t size);

// A peer's path: '\' becomes '/'.
std::string localPath(std::string name);

void logNumber(std::int32_t number, const std::string& inserts);

std::string idInsert(std::int32_t id);

// The placed part of a message, when it lies inside; empty otherwise.
std::span<const std::uint8_t> partOf(std::span<const std::uint8_t> message, std::int64_t dist,
                                     std::int64_t len);

// The fields of FT_SEND, FT_SEND2, FT_RECV and FT-RECV2 (one layout).
struct SendFields {
  std::int32_t transferId = 0;
  std::string srcFile, srcLogin, dstHost, dstFile, dstLogin;
  char type = ' ', ov = ' ', erase = ' ', folder = ' ', compress = ' ', flag = ' ';
  std::int64_t restDist = 0, restLen = 0, srcCodeDist = 0, srcCodeLen = 0;
  std::int64_t dstCodeDist = 0, dstCodeLen = 0, contDist = 0, contLen = 0;
  std::int64_t srcPwdDist = 0, srcPwdLen = 0, dstPwdDist = 0, dstPwdLen = 0;
  std::optional<std::size_t> contDistAt, contLenAt;
};

SendFields readSend(std::span<const std::uint8_t> message);

// What an FT_QUIT says of resuming: '2' resumed, '1' restart records kept.
char resumeMark(int flags);

// Takes the restart records a version-02 request brings back, its own record
// first, into the item; false when they lie outside the message or the own
// record does not read. `own` and `ownSize` get that record.
bool takeRestartRecords(FT_Area& a, std::span<const std::uint8_t> message, const SendFields& f,
                        std::optional<ftmsg::RestartRecord>& own, std::size_t& ownSize);

// The code table the request brings for this side, else the agent's default
// (the report table when sending, the job table when receiving).
FtError takeCodeTable(FT_Area& a, std::span<const std::uint8_t> code, bool receive);

// The options of the request's rest part, else of the name's own option;
// the file's working and final paths from the name without it.
ftmsg::Options takeName(FT_Area& a, std::string name, std::span<const std::uint8_t> message,
                        const SendFields& f, bool receive, const std::string& temporaryDirectory);

void put32(std::uint8_t* p, std::int64_t v);

// The last path component of a name.
std::string lastComponent(const std::string& path);

// "jx7_testdata_<digits>": the digits' value, or -1.
std::int64_t testDataSize(const std::string& name);

}  // namespace module_detail
}  // namespace jx7
