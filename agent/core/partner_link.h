// Outbound links to other agents that the server asks for: CONNECT of the
// kernel module and the transfer engine's partner links share these steps
// (the server's delegating token, [HOSTS], the link, its connect on the
// resolver thread), and the choice of the link a message to a partner
// leaves by. Loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent/base/trace.h"
#include "agent/core/ex_socket.h"
#include "agent/protocol/gss_context.h"

namespace jx7 {

// Accepts the server's token with the agent's own credential and returns a
// copy of the credential it delegates (the own one when it delegates none),
// for the link's handshake as the initiator. GSSException; nothing is kept
// then.
gss_cred_id_t acceptDelegation(std::span<const std::uint8_t> token);

// The host to reach `partner` at: the value of its [HOSTS] key (any case)
// when that is not empty, else `host`; a replacement is traced.
std::string partnerHost(const std::string& partner, const std::string& host,
                        TraceComponent component);

// What openPartnerLink sets up on a new link before it connects.
struct PartnerLinkSetup {
  std::string partner;
  std::string host;
  int port = 0;
  // Owned by the link from the call on (released with it); null: a plain link.
  gss_cred_id_t credential = nullptr;
  std::int32_t transferSession = 0;
  std::int32_t transferHandle = 0;
  // Server requests the link answers once it is up or has failed (CONNECT).
  std::deque<PendingRequest> pending;
};

// A link in the first free slot (kind 2, marked `outbound`, the partner's
// name, GSS state 1 with the credential for its handshake, else 0),
// connected once the resolver thread has the host's address. Null when no slot is free (the
// credential is released). `failed` runs on the loop thread when the
// connect cannot start (the host does not resolve, the connect fails at
// once; the link's connectError says why); the link is deleted after it.
CExSocket* openPartnerLink(PartnerLinkSetup setup, std::function<void(CExSocket&)> failed);

// The link a message to `partner` may leave by, never chosen by the name
// alone (anybody may greet with a partner's name): only a link that holds
// the name (CExSocket::holdsName: its security context is established) and
// that no transfer session holds. With `openedHere` only one this agent
// opened for the partner counts (its handshake proved that the peer holds
// the partner's key); without, one the partner opened counts too (its peer
// holds a credential the server delegated). The link whose frame is being
// handled comes first (an answer goes back the way its request came), then
// the CP link of that name or one opened here, then one the partner opened.
// Null when there is none.
CExSocket* partnerLinkFor(std::string_view partner, bool openedHere);

// Sends the message (`message`, or the main window's output message when
// null; its length in context.replyLength) to the partner that the context's
// receiver connection names, over partnerLinkFor's link. With `link`, what
// belongs to one link stays on it: a link set there carries the message only
// while it still holds the name (never another link of that name, nor a
// later one: a reconnect is a new link); an unset one gets the link
// partnerLinkFor chose. False, logged as the main window's send logs an
// unknown name (2001015, 2001014), when there is none.
bool sendToPartner(MessageContext& context, std::uint8_t* message, bool openedHere,
                   LinkId* link = nullptr);

}  // namespace jx7
