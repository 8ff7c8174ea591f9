#include "agent/core/transfer_link_hooks.h"

#include "agent/core/ex_socket.h"

namespace jx7 {
namespace {

TransferLinkHooks g_hooks;

}  // namespace

void setTransferLinkHooks(const TransferLinkHooks& hooks) noexcept { g_hooks = hooks; }

const TransferLinkHooks& transferLinkHooks() noexcept { return g_hooks; }

void transferLinkConnected(CExSocket& link) {
  if (g_hooks.socketConnected != nullptr) {
    g_hooks.socketConnected(link);
    return;
  }
  link.transferSession = 0;
  link.transferHandle = 0;
  link.OnClose(0);
}

void transferLinkFailed(std::int32_t id, std::int32_t number, const char* inserts) {
  if (g_hooks.replyOnConnect != nullptr) g_hooks.replyOnConnect(id, number, inserts);
}

}  // namespace jx7
