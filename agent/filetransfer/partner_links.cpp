#include "agent/filetransfer/partner_links.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/socket.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/partner_link.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/transfer_driver.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/gss_context.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace ft {
namespace {

namespace F = msg::FTXSNDRCV;

AgentPartnerLinks* g_links = nullptr;  // the links the core's calls reach

// The whole frames at the start of `bytes` (by their 8-digit lengths, as the
// driver cuts them) go to the input queue, the rest into the input buffer.
// `frameLimit`: the driver's largest frame (0: none).
void carryUnread(jx7::Connection& connection, std::vector<std::uint8_t>& bytes,
                 std::uint32_t frameLimit) {
  std::size_t at = 0;
  std::size_t pending = 0;  // the length the unfinished frame announces
  while (bytes.size() - at >= jx7::kFrameHeaderSize) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint8_t c = bytes[at + i];
      if (c < '0' || c > '9') {
        length = 0;
        break;
      }
      length = length * 10 + (c - '0');
    }
    // Not a frame the driver would take: left for it to refuse.
    if (length < jx7::kFrameHeaderSize) break;
    if (length > bytes.size() - at) {
      // Room is made only for a frame the driver takes.
      if (frameLimit == 0 || length <= frameLimit) pending = length;
      break;
    }
    void* block = std::malloc(length);
    if (block == nullptr) break;
    std::memcpy(block, bytes.data() + at, length);
    connection.inputQueue.put({static_cast<std::int64_t>(length), block});
    at += length;
  }
  if (at < bytes.size()) {
    // The session's loop keeps a buffer of this size or more; an unfinished
    // frame gets room for the whole of it (a buffer it filled exactly would
    // look like one without a frame). The driver refuses one over its limit.
    const std::size_t rest = bytes.size() - at;
    const std::size_t room = std::max<std::size_t>({32768, rest, pending});
    if (connection.input.size < room) connection.input.resize(room);
    connection.input.put(bytes.data() + at, rest, connection.input.length());
  }
  explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace

AgentPartnerLinks::AgentPartnerLinks(TransferContext& engine) : engine_(engine) { g_links = this; }

AgentPartnerLinks::~AgentPartnerLinks() {
  if (g_links == this) g_links = nullptr;
}

AgentPartnerLinks* AgentPartnerLinks::current() noexcept { return g_links; }

bool AgentPartnerLinks::connect(TransferSession& session, int reverseMark) {
  const msg::View r = session.record();
  const std::int32_t ftId = session.ftId();
  const std::string id = std::to_string(ftId);
  const auto rest = r.bytes(F::rest);
  if (reverseMark != 1 && r.getInt(F::rest_dist) >= 1 && r.getInt(F::rest_len) >= 1 &&
      isReverse({reinterpret_cast<const char*>(rest.data()), rest.size()})) {
    const std::string text = inserts({id, "*NONAME", "Attribute '*REVERSE' is set."});
    engine_.ftxReplyOnConnect(ftId, 11492, tstring(text.c_str()));
    jx7::agentLog().log(11492, text.c_str());
    return false;
  }
  const auto token = r.bytes(F::gss_token);
  if (r.getInt(F::gss_dist) == 0 || r.getInt(F::gss_len) == 0 || token.empty()) {
    jx7::agentLog().log(2000143, "GSS packet is empty|");
    throw jx7::JXException(2000143, "GSS packet is empty|");
  }
  gss_cred_id_t credential = nullptr;
  try {
    credential = jx7::acceptDelegation(token);
  } catch (const GSSException& e) {
    const std::string text = inserts({e.what()});
    jx7::agentLog().log(2000143, text.c_str());
    throw jx7::JXException(2000143, tstring(text.c_str()));
  }
  const std::string partner = trimmed(r.text(F::connect_name));
  const std::string host =
      jx7::partnerHost(partner, trimmed(r.text(F::connect_ip)), jx7::kTraceFileTransfer);
  const int port = static_cast<int>(r.getInt(F::connect_port) & 0xFFFF);
  jx7::agentLog().log(63013, inserts({host, std::to_string(port)}).c_str());
  if (traceOn('1')) {
    jx7::agentTrace().trace("Establish connection with partner '%s (%s)'", partner.c_str(),
                            host.c_str());
  }
  // A connect that cannot start answers the server; the session goes.
  auto answered = std::make_shared<bool>(false);
  TransferContext& engine = engine_;
  jx7::PartnerLinkSetup setup;
  setup.partner = partner;
  setup.host = host;
  setup.port = port;
  setup.credential = credential;
  setup.transferSession = ftId;
  setup.transferHandle = reverseMark;
  jx7::CExSocket* link =
      jx7::openPartnerLink(std::move(setup), [&engine, answered, ftId, partner](jx7::CExSocket& l) {
        *answered = true;
        l.transferSession = 0;
        const std::string reason =
            l.connectError.empty() ? "connect failed" : l.connectError.c_str();
        const std::string text = inserts({std::to_string(ftId), partner, reason});
        jx7::agentLog().log(11492, text.c_str());
        engine.ftxReplyOnConnect(ftId, 11492, tstring(text.c_str()));
      });
  if (link == nullptr) {
    const std::string text = inserts({id, partner, "no free link slot"});
    jx7::agentLog().log(11492, text.c_str());
    engine_.ftxReplyOnConnect(ftId, 11492, tstring(text.c_str()));
    return false;
  }
  if (*answered) return false;
  jx7::agentLog().log(2000013, inserts({partner}).c_str());
  return true;
}

bool AgentPartnerLinks::detach(TransferSession& session, const tstring& linkName) {
  const std::string name = trimmed(linkName.c_str());
  if (traceOn('1')) jx7::agentTrace().trace("Detaching connection for partner '%s'.", name.c_str());
  jx7::CrsFrame* frame = jx7::mainWindow();
  jx7::CExSocket* link = frame != nullptr ? frame->currentSocket : nullptr;
  // The server's own link is never a data connection.
  if (link == nullptr || !link->isOpen() || link->kind == jx7::kLinkCp) {
    jx7::agentLog().log(11413, inserts({std::to_string(session.ftId()), name}).c_str());
    return false;
  }
  session.link = link->id();
  jx7::CExSocket::DetachedSocket socket = link->detachForTransfer();
  GSSContext security = std::move(link->security);
  const tstring partner(link->partnerName);
  link->transferSession = 0;
  link->transferHandle = 0;
  jx7::CExSocket::deleteSocket(link);
  bindConnection(session, socket.fd, std::move(security), partner, std::move(socket.unread),
                 std::move(socket.unsent));
  return true;
}

void AgentPartnerLinks::socketConnected(jx7::CExSocket& link) {
  const std::int32_t id = link.transferSession;
  TransferSession* session = engine_.findSessionElement(id);
  if (link.transferHandle == 1) {
    // This agent made the link to hand the server's request to the partner,
    // which answers over it: the link stays the core's.
    link.transferHandle = 0;
    link.transferSession = 0;
    if (session == nullptr) return;
    if (traceOn('1')) {
      jx7::agentTrace().trace("Reverse connection established, session will be deleted.");
    }
    std::vector<std::uint8_t> request = session->savedRequest();
    // The partner's FTXSENDQ counts only when it comes back this way.
    engine_.bindPendingSendQuitInfo(id, link.id());
    jx7::MessageContext route = session->route;
    route.replyLength = static_cast<std::int32_t>(request.size());
    if (!link.Send(route, request.data(), 0)) {
      jx7::agentLog().trace("FTXSEND of transfer %d could not be handed to %s.", id,
                            link.partnerName);
    }
    explicit_bzero(request.data(), request.size());
    session->end();
    engine_.deleteDeadSession(session);
    return;
  }
  if (session != nullptr) session->link = link.id();
  jx7::CExSocket::DetachedSocket socket = link.detachForTransfer();
  GSSContext security = std::move(link.security);
  const tstring partner(link.partnerName);
  link.transferSession = 0;
  jx7::CExSocket::deleteSocket(&link);
  if (session == nullptr || session->connection() == nullptr || session->runnable() != nullptr) {
    // Nobody takes it: the partner learns of it by the close.
    if (traceOn('1')) {
      jx7::agentTrace().trace("No session %d for the link to %s, link closed.", id,
                              partner.c_str());
    }
    if (socket.fd >= 0) {
      ::shutdown(socket.fd, SHUT_RDWR);
      ::close(socket.fd);
    }
    return;
  }
  bindConnection(*session, socket.fd, std::move(security), partner, std::move(socket.unread),
                 std::move(socket.unsent));
  const std::string text = std::to_string(id);
  try {
    session->start();
  } catch (const sys::IOException& e) {
    jx7::agentLog().log(11479, inserts({text, e.what()}).c_str());
  } catch (const jx7::JXException& e) {
    jx7::agentLog().log(11479, inserts({text}).c_str());
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
  }
}

void bindConnection(TransferSession& session, int socket, GSSContext&& security,
                    const tstring& partner, std::vector<std::uint8_t> unread,
                    std::vector<std::uint8_t> unsent) {
  jx7::ClientConnection* connection = session.connection();
  if (connection == nullptr) {
    if (socket >= 0) ::close(socket);
    return;
  }
  connection->state = 'F';
  connection->driver = &session.module().driver();
  try {
    connection->attachSocket(sys::socketDescriptor(socket));
  } catch (const sys::IOException& e) {
    jx7::agentLog().log(2000142, inserts({"ft::ftxSetSocketConnected", e.what()}).c_str());
  }
  connection->gssContext = std::move(security);
  connection->name = partner;
  connection->transferId = session.ftId();
  if (!unsent.empty()) {
    void* block = std::malloc(unsent.size());
    if (block != nullptr) {
      std::memcpy(block, unsent.data(), unsent.size());
      connection->outputQueue.put({static_cast<std::int64_t>(unsent.size()), block});
    }
  }
  if (!unread.empty()) carryUnread(*connection, unread, session.module().driver().frameLimit());
}

void ftxSetSocketConnected(jx7::CExSocket& link) {
  if (AgentPartnerLinks* links = AgentPartnerLinks::current()) {
    links->socketConnected(link);
    return;
  }
  // No engine takes partner links: the link is of no use.
  link.transferSession = 0;
  link.transferHandle = 0;
  link.OnClose(0);
}

void ftxReplyOnConnect(std::int32_t id, std::int32_t number, const char* text) {
  AgentPartnerLinks* links = AgentPartnerLinks::current();
  if (links == nullptr) return;
  TransferContext* engine = &links->engine();
  // Only a session that still waits for its link (no thread yet, not
  // receiving) is answered: a link the dispatcher marked for a reply
  // names no such session.
  TransferSession* session = engine->findSession(id);
  if (session == nullptr || session->receiving || session->runnable() != nullptr) return;
  engine->ftxReplyOnConnect(id, number, tstring(text != nullptr ? text : ""));
}

}  // namespace ft
