// Internal to FTModule's files (ft_module.cpp, ft_module_send.cpp,
// ft_module_receive.cpp): the helpers both sides of a transfer use to take a
// request into an item and to log, defined in ft_module.cpp.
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

// "id|partner|": the transfer and its partner's link, for 63025.
std::string partnerInserts(const FT_Area& a);

// What an FT_QUIT says of resuming: '2' resumed, '1' restart records kept.
char resumeMark(int flags);

// The request's flags into the item and, when it brings restart records
// back (version 02), its own record, which it resumes from; false when its
// restart content is bad.
bool takeRestartRecords(FT_Area& a, const ftmsg::TransferRequest& r);

// The code table the request brings for this side, else the agent's default
// (the report table when sending, the job table when receiving).
FtError takeCodeTable(FT_Area& a, std::span<const std::uint8_t> code, bool receive);

// The options of the request's rest part (traced), else of the name's own
// option; the file's working and final paths from the name without it.
ftmsg::Options takeName(FT_Area& a, std::string name, const ftmsg::TransferRequest& r, bool receive,
                        const std::string& temporaryDirectory);

void put32(std::uint8_t* p, std::int64_t v);

// The last path component of a name.
std::string lastComponent(const std::string& path);

// "jx7_testdata_<digits>": the digits' value, or -1.
std::int64_t testDataSize(const std::string& name);

}  // namespace module_detail
}  // namespace jx7
