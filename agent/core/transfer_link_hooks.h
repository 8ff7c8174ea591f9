// What the core calls on a transfer's partner links (links with
// transferSession set): the transfer module fills these while it is open,
// so that the core needs nothing of the module itself. Loop thread only.
#pragma once

#include <cstdint>

namespace jx7 {

class CExSocket;

struct TransferLinkHooks {
  // The handshake of the partner link `link` ended: the transfer takes the
  // link over, or closes it when nothing waits for it.
  void (*socketConnected)(CExSocket& link) = nullptr;
  // The partner link of transfer `id` failed or closed before its session
  // took it: the transfer answers its request with `number` and `inserts`.
  void (*replyOnConnect)(std::int32_t id, std::int32_t number, const char* inserts) = nullptr;
};

// Set by the transfer module when it opens; cleared ({}) when it closes.
void setTransferLinkHooks(const TransferLinkHooks& hooks) noexcept;
const TransferLinkHooks& transferLinkHooks() noexcept;

// The core's calls. Without a transfer module a partner link is of no use:
// an established one is closed, and there is nobody to answer.
void transferLinkConnected(CExSocket& link);
void transferLinkFailed(std::int32_t id, std::int32_t number, const char* inserts);

}  // namespace jx7
