// The link table: which links may carry which message the agent accepts
// (the rows are data, link_messages.def), and the column a link falls in.
// The reception asks it for every message before any module sees it
// (CExSocket::admitMessage); so does the transfer engine for the request it
// dispatches.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace jx7 {

class CExSocket;

// The table's columns, as bits of a row's `links`.
enum LinkClass : std::uint8_t {
  kLinkCpUnsecured = 0x01,   // C: a CP link before its handshake
  kLinkCpSecured = 0x02,     // S: the CP link, its security context established
  kLinkAgentSecured = 0x04,  // A: an agent link, its security context established
  kLinkAgentPlain = 0x08,    // P: an agent link without one
  kLinkMessenger = 0x10,     // M: the job messenger's link (never greeted)
};

struct LinkMessageRow {
  char name[9];        // blank-padded to 8 characters
  std::uint8_t links;  // LinkClass bits
};

// Every row, sorted byte-wise by name.
std::span<const LinkMessageRow> linkMessageRows();
// The row of a message name (its 8 characters as they came), or null.
const LinkMessageRow* findLinkMessageRow(std::string_view name);
// The column `link` falls in now.
LinkClass linkClassOf(const CExSocket& link);
// Whether `link` may carry the message named `name` (8 characters); a name
// without a row: false.
bool linkMayCarry(const CExSocket& link, std::string_view name);

}  // namespace jx7
