// ft::AgentPartnerLinks, the transfer engine's partner links over the agent
// core's links: the link to the partner that a server's FTXSEND names
// (execFtxConnect; reverse mode hands the request over it), the take-over of
// the link that delivered FTXRECV or a handed-over FTXSEND
// (detachFtxConnection), and what the core calls once a partner link's
// handshake has ended (ftxSetSocketConnected) or the link failed before
// (ftxReplyOnConnect).
//
// Threads: the loop thread only. A socket serves either the loop or one
// session thread, never both: a link handed to a session leaves the loop
// first.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/base/tstring.h"
#include "agent/filetransfer/transfer_context.h"

namespace jx7 {
class CExSocket;
}

namespace ft {

class AgentPartnerLinks : public PartnerLinks {
 public:
  // The links of `engine`; the core's calls reach this engine while the
  // object lives.
  explicit AgentPartnerLinks(TransferContext& engine);
  ~AgentPartnerLinks() override;
  AgentPartnerLinks(const AgentPartnerLinks&) = delete;
  AgentPartnerLinks& operator=(const AgentPartnerLinks&) = delete;

  // execFtxConnect. "*REVERSE" (unless `reverseMark` is 1), a link that
  // cannot be made (no free slot) or started (the host does not resolve, the
  // connect fails at once): QUITT "NK" 11492 through ftxReplyOnConnect,
  // false. No GSS token, or one that cannot be accepted: JXException 2000143.
  bool connect(TransferSession& session, int reverseMark) override;
  // detachFtxConnection: the link that delivered the request being
  // dispatched (never the CP link) becomes the session's data connection;
  // false (11413 logged) when there is none.
  bool detach(TransferSession& session, const tstring& linkName) override;

  // The handshake of the partner link `link` (transferSession set) ended.
  // Reverse mark 1: the session's kept request goes over the link, which
  // stays the core's; the session is discarded. Else the socket leaves the
  // core for the session's connection and the session starts; without a
  // session it is closed.
  void socketConnected(jx7::CExSocket& link);

  // The links the core's calls reach now (the last made; null: none).
  static AgentPartnerLinks* current() noexcept;
  TransferContext& engine() const noexcept { return engine_; }

 private:
  TransferContext& engine_;
};

// Binds a socket that left the core to the session's connection: state 'F',
// the shared driver, the link's security context and partner name, the
// transfer id; `unread` (bytes that came behind the last frame the core
// handled) and `unsent` (what the core had not written yet) go to the
// connection's queues and input. A socket that cannot be attached is logged
// (2000142); the session goes on.
void bindConnection(TransferSession& session, int socket, GSSContext&& security,
                    const tstring& partner, std::vector<std::uint8_t> unread,
                    std::vector<std::uint8_t> unsent);

// The core's calls (loop thread). Without an engine they change nothing;
// ftxSetSocketConnected then closes a link it would have taken over.
void ftxSetSocketConnected(jx7::CExSocket& link);
void ftxReplyOnConnect(std::int32_t id, std::int32_t number, const char* inserts);

}  // namespace ft
