// The link table's rows and its lookup. Threads: any (the rows are constant).
#include "agent/core/link_messages.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "agent/core/ex_socket.h"

namespace jx7 {
namespace {

// The row's letters as LinkClass bits.
constexpr std::uint8_t linksOf(const char* letters) {
  std::uint8_t bits = 0;
  for (const char* c = letters; *c != '\0'; ++c) {
    switch (*c) {
      case 'C':
        bits |= kLinkCpUnsecured;
        break;
      case 'S':
        bits |= kLinkCpSecured;
        break;
      case 'A':
        bits |= kLinkAgentSecured;
        break;
      case 'P':
        bits |= kLinkAgentPlain;
        break;
      case 'M':
        bits |= kLinkMessenger;
        break;
      default:
        throw "a link letter other than C, S, A, P, M";  // refused at compile time
    }
  }
  return bits;
}

constexpr LinkMessageRow kRows[] = {
#define JX_LINK_MESSAGE(name, links) {name, linksOf(links)},
#include "agent/core/link_messages.def"
#undef JX_LINK_MESSAGE
};

constexpr bool sortedAndPadded() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (std::char_traits<char>::length(kRows[i].name) != 8) return false;
    if (i > 0 && std::char_traits<char>::compare(kRows[i - 1].name, kRows[i].name, 8) >= 0) {
      return false;
    }
  }
  return true;
}
static_assert(sortedAndPadded(), "link_messages.def: names of 8 characters, sorted, once each");

}  // namespace

std::span<const LinkMessageRow> linkMessageRows() { return kRows; }

const LinkMessageRow* findLinkMessageRow(std::string_view name) {
  if (name.size() != 8) return nullptr;
  const auto* end = std::end(kRows);
  const auto* row = std::lower_bound(std::begin(kRows), end, name,
                                     [](const LinkMessageRow& r, std::string_view n) {
                                       return std::memcmp(r.name, n.data(), 8) < 0;
                                     });
  return row != end && std::memcmp(row->name, name.data(), 8) == 0 ? row : nullptr;
}

LinkClass linkClassOf(const CExSocket& link) {
  if (link.kind == kLinkCp) {
    return link.gssState == kGssEstablished ? kLinkCpSecured : kLinkCpUnsecured;
  }
  if (link.gssState == kGssEstablished) return kLinkAgentSecured;
  // A peer that never greeted (no AgentData): the job messenger.
  return link.kind == kLinkAgent ? kLinkAgentPlain : kLinkMessenger;
}

bool linkMayCarry(const CExSocket& link, std::string_view name) {
  const LinkMessageRow* row = findLinkMessageRow(name);
  return row != nullptr && (row->links & linkClassOf(link)) != 0;
}

}  // namespace jx7
