#include "agent/core/partner_link.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "agent/base/exceptions.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/function_trace.h"
#include "platform/profile.h"

namespace jx7 {
namespace {

std::string partnerTrimmed(const std::string& text) {
  const std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  const std::size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

}  // namespace

gss_cred_id_t acceptDelegation(std::span<const std::uint8_t> token) {
  AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) throw GSSException(GSS_S_FAILURE, 0);
  GSSContext acceptor;
  GSSContext::acquireCredential(&acceptor.credential(), agent->gssName, GSS_JX7_MECHANISM);
  // The answer token goes nowhere: only the credential counts.
  acceptor.acceptSecContext(token.data(), token.size());
  const gss_cred_id_t source = acceptor.delegatedCredential() != nullptr
                                   ? acceptor.delegatedCredential()
                                   : acceptor.credential();
  gss_cred_id_t copy = nullptr;
  GSSContext::duplicateCredential(source, &copy);
  return copy;
}

std::string partnerHost(const std::string& partner, const std::string& host,
                        TraceComponent component) {
  const AgentContext* agent = AgentContext::instance();
  if (agent == nullptr || partner.empty()) return host;
  const std::string value = partnerTrimmed(
      platform::getProfileString(agent->iniPath.c_str(), "HOSTS", partner.c_str(), ""));
  if (value.empty()) return host;
  if (traceAt(component, '1')) {
    agentTrace().trace("Connection data for %s has been replaced with HOST info old - %s, new %s.",
                       partner.c_str(), host.c_str(), value.c_str());
  }
  return value;
}

CExSocket* openPartnerLink(PartnerLinkSetup setup, std::function<void(CExSocket&)> failed) {
  CExSocket* link = CExSocket::createSocket();
  if (link == nullptr) {
    if (setup.credential != nullptr) GSSContext::releaseCredential(&setup.credential);
    return nullptr;
  }
  link->kind = kLinkAgent;
  link->outbound = true;
  std::snprintf(link->partnerName, sizeof link->partnerName, "%s", setup.partner.c_str());
  link->gssState = setup.credential != nullptr ? kGssExpected : kGssPlain;
  link->initiatorCredential = setup.credential;
  link->transferSession = setup.transferSession;
  link->transferHandle = setup.transferHandle;
  link->tick = frameTick();
  link->pendingRequests = std::move(setup.pending);
  // The name is resolved on the resolver thread; the loop goes on.
  link->connectToHost(setup.host.c_str(), setup.port, [link, failed](bool started) {
    if (started) return;
    if (failed) failed(*link);
    CExSocket::deleteSocket(link);
  });
  return link;
}

CExSocket* partnerLinkFor(std::string_view partner, bool openedHere) {
  CrsFrame* frame = mainWindow();
  if (frame == nullptr || partner.empty()) return nullptr;
  const auto counts = [&](const CExSocket* s) {
    if (s == nullptr || !s->holdsName() || partner != s->partnerName) return false;
    if (s->kind == kLinkCp) return true;
    return s->transferSession == 0 && (s->outbound || !openedHere);
  };
  // An answer leaves by the link its request came on: a partner that asks
  // over one of several links hears on that one.
  if (counts(frame->currentSocket)) return frame->currentSocket;
  CExSocket* accepted = nullptr;
  for (int i = frame->firstLinkIndex; i < kSocketTableSize; ++i) {
    CExSocket* s = frame->sockets[i];
    if (!counts(s)) continue;
    if (s->kind == kLinkCp || s->outbound) return s;
    if (accepted == nullptr) accepted = s;
  }
  return accepted;
}

bool sendToPartner(MessageContext& context, std::uint8_t* message, bool openedHere, LinkId* bound) {
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return false;
  std::string_view name(context.receiver.connection,
                        ::strnlen(context.receiver.connection, kConnectionNameSize));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  CExSocket* link = nullptr;
  if (bound != nullptr && *bound) {
    link = CExSocket::find(*bound);
    if (link != nullptr && (!link->holdsName() || name != link->partnerName)) link = nullptr;
  } else {
    link = partnerLinkFor(name, openedHere);
    if (bound != nullptr && link != nullptr) *bound = link->id();
  }
  if (link == nullptr) {
    frame->LogMsg(2001015, nullptr);
    frame->LogMsg(2001014, (std::string(name) + "|").c_str());
    return false;
  }
  if (traceAt(kTraceTcpIp, '1')) {
    agentTrace().trace("%.8s Send to partner %.*s over %s", context.sender.module,
                       static_cast<int>(name.size()), name.data(),
                       link->formatPeerAddress().c_str());
  }
  link->Send(context, message, 0);
  return true;
}

}  // namespace jx7
