// What a link may do before its peer has proven itself. Every rule of trust
// on the links is here, so that links of new kinds take them over:
// - at the door (accept), the last slots are kept for this host and allowed
//   peers; one sender (a local user by the owner of the peer's socket,
//   another host by its address or IPv6 /64) holds at most
//   kUnprovenLinksPerSender links that have not proven themselves: his next
//   one is closed unread, his flood logged once; and such links of all
//   senders together never take the last slots nor more than their share of
//   the descriptors, so that root's, the agent's own, the server's and the
//   allowed partners' links always come in;
// - a CP link passes only ServerData until its security context is
//   established (the handshake frames and key store commands go their own
//   way in the reception);
// - a link from an address that is neither loopback nor on the allowed list
//   may announce no frame larger than a greeting before its handshake, and
//   plain messages pass from it only after the handshake (admission);
// - a name given in AgentData must not be one that routes elsewhere (nor
//   that of a partner proven on a link this agent opened), and a link holds
//   the name it gave only once its security context is established: what
//   goes to a partner by name leaves by no other link; on a link this agent
//   opened with a delegated credential, the partner greets with the name
//   the credential proves;
// - a frame once begun must be completed within a time;
// - a message passes only over the links its row of the link table names
//   (link_messages.def): the message-based and the agent-to-agent transfer
//   only over the CP link or a link whose security context is established.
// The reception (ex_socket_receive.cpp) asks these at the points named in
// the README ("Trust on a link"); accepting (ex_socket.cpp) asks the door.
//
// Threads: the loop thread only.
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/function_trace.h"
#include "agent/core/link_messages.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"

namespace jx7 {
namespace {

// A CP link ended before the server proved itself, again: the next connect waits.
constexpr std::uint32_t kCpEndedUnproven = 2001353;

Logger& admissionLog() {
  AgentContext* context = AgentContext::instance();
  return context != nullptr ? context->log : agentLog();
}

// A message name for the log: its 8 characters without trailing blanks or
// NULs, anything but printable ASCII shown as '?'.
std::string printableName(const std::uint8_t* bytes, std::size_t length) {
  std::string name(reinterpret_cast<const char*>(bytes), std::min<std::size_t>(length, 8));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
  for (char& c : name) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return name;
}

// What a refused frame carried, for the log: its message's name, else its
// first record's type.
std::string frameContent(const std::uint8_t* frame, std::size_t length) {
  const std::uint8_t* p = frame + kFrameHeaderSize;
  std::size_t left = length - kFrameHeaderSize;
  char text[32];
  std::snprintf(text, sizeof text, "record 0x%02X", left > 0 ? p[0] : 0);
  while (left > 0) {
    const std::uint8_t flag = p[0];
    const std::size_t field = lengthFieldSize(flag);
    if (flag == 0 || left < 1 + field) break;
    std::uint32_t valueLength = 0;
    encodeLength(flag, p + 1, &valueLength);
    const std::uint64_t size = recordSize(flag, valueLength);
    if (size > left) break;
    if ((flag == kAttrUserData || flag == kAttrUserDataLong) && valueLength >= 8) {
      return "message " + printableName(p + 1 + field, 8);
    }
    p += size;
    left -= size;
  }
  return text;
}

bool sameName(const std::string& a, const char* b) {
  return b != nullptr && *b != '\0' && ::strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

bool CExSocket::addressAllowed() const { return addressAllowed(partnerAddress); }

bool CExSocket::addressAllowed(const net::InetAddress& address) {
  if (address.isLoopbackAddress(0)) return true;
  AgentContext* agent = AgentContext::instance();
  return agent != nullptr && agent->isAllowedIPAddress(address);
}

bool CExSocket::unprovenSender(PeerSender& sender) const {
  if (!accepted || !isOpen() || gssState == kGssEstablished || !boundAs.budgeted()) return false;
  sender = boundAs;
  return true;
}

namespace {

// Closes a connection the door refused with a reset: no state of it stays
// behind on this host (no TIME_WAIT per refused connection of a flood).
void closeAtDoor(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Root and the agent's own account own the agent anyway: their links are
// not bounded.
bool unbounded(const DoorPeer& peer, uid_t agentUid) {
  return peer.ownerKnown && (peer.owner == 0 || peer.owner == agentUid);
}

}  // namespace

bool boundedAtDoor(const DoorPeer& peer, uid_t agentUid) {
  return peer.local ? !unbounded(peer, agentUid) : !peer.allowed;
}

int unprovenLimitOf(std::uint64_t softLimit) {
  const std::uint64_t share = softLimit / kUnprovenDescriptorShare;
  return share > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(share);
}

DoorVerdict doorVerdict(const DoorPeer& peer, const DoorRoom& room, int heldBySender,
                        uid_t agentUid) {
  const bool lastSlots = room.freeSlots - 1 < kReservedSlots;
  // The last slots stay for this host's and allowed peers (the job
  // messenger must get through a flood from elsewhere).
  if (lastSlots && !peer.allowed) return DoorVerdict::kReservedSlots;
  if (!boundedAtDoor(peer, agentUid)) return DoorVerdict::kAdmit;
  // One sender's links never keep another's from the door; an owner the
  // kernel did not name is bounded as one user.
  if (heldBySender >= kUnprovenLinksPerSender) return DoorVerdict::kSenderCap;
  // Nor do all senders' together keep root's, the agent's own, the
  // server's and allowed partners' out: they never take the last slots nor
  // more than their share of the descriptors.
  if (lastSlots || room.unproven >= room.unprovenLimit) return DoorVerdict::kUnprovenShare;
  return DoorVerdict::kAdmit;
}

namespace {

// A line of a sender's flood at the door: his, as a notice of the budget of
// peers' lines.
__attribute__((format(printf, 2, 3))) void floodLine(const PeerSender& sender, const char* format,
                                                     ...) {
  char text[320];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Charged by what it writes: the text, the line's prefix (time, thread)
  // and its end.
  const std::size_t bytes =
      std::min<std::size_t>(n > 0 ? static_cast<std::size_t>(n) : 0, sizeof text - 1) + 32;
  AgentContext* context = AgentContext::instance();
  if (context != nullptr && !context->peerBudget.admitNotice(sender, bytes)) return;
  const PeerCause counted{PeerSender{}};  // counted above
  admissionLog().trace("%s", text);
}

}  // namespace

void DoorFloods::refused(const PeerSender& sender, std::uint32_t now) {
  auto o = std::find_if(owners_.begin(), owners_.end(),
                        [&sender](const Owner& x) { return x.sender.sameSender(sender); });
  if (o == owners_.end()) {
    if (owners_.size() >= kFloodOwners) return;  // too many floods at once: refused without a line
    o = owners_.insert(owners_.end(), Owner{sender, now, now, 0});
    floodLine(sender,
              "Flood of connections from %s: %d of its links have not identified themselves, "
              "more are closed at once, until nothing of it comes for %u seconds.",
              sender.text().c_str(), kUnprovenLinksPerSender, kFloodQuietSeconds);
  }
  o->lastSeen = now;
  ++o->refused;
}

void DoorFloods::endQuiet(std::uint32_t now) {
  std::erase_if(owners_, [now](const Owner& o) {
    if (secondsSince(now, o.lastSeen) < kFloodQuietSeconds) return false;
    floodLine(o.sender, "Flood of connections from %s ended after %u seconds: %llu refused.",
              o.sender.text().c_str(), secondsSince(o.lastSeen, o.floodStart),
              static_cast<unsigned long long>(o.refused));
    return true;
  });
}

PeerSender doorSender(const DoorPeer& peer, const net::InetAddress& address, uid_t agentUid) {
  if (!peer.local) return PeerSender::address(address);
  if (unbounded(peer, agentUid)) return PeerSender{};
  return PeerSender::localUser(peer.owner);
}

PeerSender CExSocket::peerSender() const {
  // Proven by the protocol: the server's link, a partner's.
  if (gssState == kGssEstablished) return PeerSender{};
  return unprovenSender();
}

PeerSender CExSocket::unprovenSender() const {
  PeerSender sender;
  if (accepted && localPeer) {
    DoorPeer peer;
    peer.local = true;
    peer.ownerKnown = hasPeerCredentials;
    peer.owner = hasPeerCredentials ? peerCredentials.uid : static_cast<uid_t>(-1);
    sender = doorSender(peer, partnerAddress, ::geteuid());
  } else if (partnerAddress.getFamily() != 0) {
    sender = PeerSender::address(partnerAddress);
  }
  sender.linkSlot = index;
  sender.linkSerial = serial_;
  return sender;
}

void endCausingLinkAfterAnswer() {
  const PeerSender& cause = PeerCause::current();
  if (cause.linkSlot < 0) return;
  CExSocket* link = CExSocket::find(cause.linkSlot, cause.linkSerial);
  // A proven link (the server's: it stays anyway) is answered and goes on.
  if (link != nullptr && link->gssState != kGssEstablished) link->endAfterAnswer();
}

Door::Door(CrsFrame& frame) : frame_(frame) {
  held_.reserve(kSocketTableSize);
  for (int i = frame.firstLinkIndex; i < kSocketTableSize; ++i) {
    const CExSocket* s = frame.sockets[i];
    PeerSender sender;
    if (s == nullptr) {
      ++room_.freeSlots;
    } else if (s->unprovenSender(sender)) {
      held_.push_back(keyOf(sender));
    }
  }
  std::sort(held_.begin(), held_.end());
  sorted_ = held_.size();
  room_.unproven = static_cast<int>(held_.size());
  rlimit limit{};
  room_.unprovenLimit = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                            ? INT_MAX
                            : unprovenLimitOf(static_cast<std::uint64_t>(limit.rlim_cur));
}

Door::Key Door::keyOf(const PeerSender& sender) {
  return Key{static_cast<std::uint64_t>(sender.kind) << 32 | sender.id, sender.prefix};
}

int Door::heldBy(const Key& key) const {
  const auto end = held_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  const auto [from, to] = std::equal_range(held_.begin(), end, key);
  return static_cast<int>((to - from) + std::count(end, held_.end(), key));
}

bool Door::decide(int fd, const net::InetAddress& address, const sys::PeerCredentials* owner) {
  const uid_t agentUid = ::geteuid();
  peer_ = DoorPeer();
  peer_.allowed = CExSocket::addressAllowed(address);
  peer_.ownerKnown = owner != nullptr;
  peer_.owner = owner != nullptr ? owner->uid : static_cast<uid_t>(-1);
  // A peer at an address of this host is local though its owner is not
  // known (no source names it, or its socket closed before the accept):
  // bounded as no one's, never taken for a peer elsewhere.
  peer_.local = peer_.ownerKnown || sys::isAddressOfThisHost(address);
  sender_ = boundedAtDoor(peer_, agentUid) ? doorSender(peer_, address, agentUid) : PeerSender{};
  const int held = sender_.budgeted() ? heldBy(keyOf(sender_)) : 0;
  switch (doorVerdict(peer_, room_, held, agentUid)) {
    case DoorVerdict::kAdmit:
      return true;
    case DoorVerdict::kReservedSlots:
      if (!frame_.reserveRefusing) {
        const PeerCause cause(doorSender(peer_, address, agentUid));
        admissionLog().trace(
            "Connection from %s refused: the last %d links are kept for this host and allowed "
            "addresses.",
            address.toStringAsIpAddressAndPort().c_str(), kReservedSlots);
      }
      frame_.reserveRefusing = true;  // once until a link of its own frees a slot
      break;
    case DoorVerdict::kSenderCap:
      frame_.doorFloods.refused(sender_, frameTick());
      break;
    case DoorVerdict::kUnprovenShare:
      if (!frame_.shareRefusing) {
        const PeerCause cause(sender_);
        admissionLog().trace(
            "Connection from %s refused: %d links that have not proven themselves are open; the "
            "rest of the agent's links and descriptors is kept for root's, its own account's, "
            "the server's and allowed partners' links.",
            address.toStringAsIpAddressAndPort().c_str(), room_.unproven);
      }
      frame_.shareRefusing = true;  // once until a link frees its slot
      break;
  }
  closeAtDoor(fd);
  return false;
}

void Door::admitted() {
  --room_.freeSlots;
  if (!sender_.budgeted()) return;
  held_.push_back(keyOf(sender_));
  ++room_.unproven;
}

void reportPeerOwnerSource(CrsFrame& frame) {
  constexpr std::uint32_t kMsgOwnersFromTable = 2001310;
  constexpr std::uint32_t kMsgOwnersUnknown = 2001311;
  int netlinkError = 0;
  int tableError = 0;
  const unsigned source = frame.peerOwners.usable(netlinkError, tableError);
  if (source == sys::PeerCredentialsReader::kNetlink) return;
  const std::string netlink = sys::PeerCredentialsReader::describeSourceError(netlinkError) + "|";
  const std::string table = std::string(sys::kTableFiles[0]) + " and " + sys::kTableFiles[1] + "|";
  if (source == sys::PeerCredentialsReader::kSocketTable) {
    reportStartupWarning(kMsgOwnersFromTable, netlink + table);
  } else {
    // A table that reads but does not name this agent's own link is no
    // source (another network namespace's /proc).
    const std::string why = sys::PeerCredentialsReader::describeSourceError(tableError);
    reportStartupWarning(kMsgOwnersUnknown, netlink + table + why + "|" +
                                                std::to_string(kUnprovenLinksPerSender) + "|");
  }
}

bool CExSocket::greetingOnly() const {
  return kind != kLinkCp && gssState == kGssExpected && !addressAllowed();
}

std::uint32_t CExSocket::frameLimit() const {
  const CrsFrame* frame = mainWindow();
  if (frame == nullptr) return 0;
  if (kind == kLinkCp && gssState == kGssEstablished) return frame->maxServerMessageSize;
  if (greetingOnly() &&
      (frame->maxMessageSize == 0 || frame->maxMessageSize > kGreetingFrameLimit)) {
    return kGreetingFrameLimit;
  }
  return frame->maxMessageSize;
}

bool CExSocket::refuseOversize(std::uint32_t length) {
  const std::uint32_t limit = frameLimit();
  if (limit == 0 || length <= limit) return false;
  if (limit == kGreetingFrameLimit && greetingOnly()) {
    // Nothing of it is read: the peer has not been admitted.
    admissionLog().log(2000100, (std::string(hostText.c_str()) + "|").c_str());
    admissionLog().trace("A frame of %u bytes announced by %s before admission, connection closed.",
                         length, formatPeerAddress().c_str());
  } else {
    const std::string inserts =
        std::string(nameOrUnknown()) + "|" + formatPeerAddress().c_str() + "|";
    admissionLog().log(1002200, inserts.c_str());
    admissionLog().log(static_cast<std::uint32_t>(kTcpTooLong),
                       (std::to_string(length) + "|").c_str());
  }
  partial.clear();
  closeConnection();
  return true;
}

bool CExSocket::passesBeforeSecured(const std::uint8_t* frame, std::size_t length) {
  if (kind != kLinkCp || gssState == kGssEstablished) return true;
  const std::uint8_t* body = frame + kFrameHeaderSize;
  std::size_t left = length - kFrameHeaderSize;
  // A scrambled body was descrambled by the body check behind its ChiffreKey.
  if (left >= 2 && body[0] == kAttrChiffreKey && 2u + body[1] <= left) {
    left -= 2u + body[1];
    body += 2u + body[1];
  }
  if (left > 0 && body[0] == kAttrServerData) return true;
  Logger& log = admissionLog();
  const std::string what = frameContent(frame, length) + " from " +
                           net::InetAddress::formatHostPort(hostText, port, 0).c_str() + " (" +
                           nameOrUnknown() + ")";
  log.log(2000284, (what + "|").c_str());
  const std::vector<std::uint8_t> masked = maskedFrames(frame, length);
  log.dump("Frame refused before the server link was secured", masked.data(),
           static_cast<unsigned>(masked.size()));
  closeConnection();
  return false;
}

bool CExSocket::reconnectLater(bool secured) {
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return false;
  if (secured) {
    frame->unprovenCpEnds = 0;
    return false;
  }
  // The doubling stops at the interval, the count with it.
  constexpr int kMostDoublings = 20;
  frame->unprovenCpEnds = std::min(frame->unprovenCpEnds + 1, kMostDoublings + 2);
  if (frame->unprovenCpEnds < 2) return false;
  const std::uint32_t interval = static_cast<std::uint32_t>(std::max(frame->connectInterval, 1));
  const std::uint32_t delay = std::min(1u << (frame->unprovenCpEnds - 2), interval);
  // The check timer connects once the interval has passed since this tick.
  frame->lastReconnectTick = frameTick() - (interval - delay) * 1000u;
  const std::string inserts = net::InetAddress::formatHostPort(hostText, port, 0).c_str() +
                              std::string("|") + std::to_string(frame->unprovenCpEnds) + "|" +
                              std::to_string(delay) + "|";
  admissionLog().log(kCpEndedUnproven, inserts.c_str());
  return true;
}

bool CExSocket::admitPlainFrame(const std::uint8_t* frame) {
  if (gssState != kGssExpected || kind == kLinkCp) return true;
  if (std::memcmp(frame + kProtocolOffset, "GSS", kProtocolSize) == 0) return true;
  if (frame[kFrameHeaderSize] == kAttrAgentData) return true;
  // This host's own links (the job messenger's) pass before the first logon
  // has put the local addresses on the list.
  if (!addressAllowed()) {
    admissionLog().log(2000100, (std::string(hostText.c_str()) + "|").c_str());
    closeConnection();
    return false;
  }
  admitted = true;
  return true;
}

bool CExSocket::acceptableName(const std::string& name) {
  CrsFrame* frame = mainWindow();
  const char* claimed = nullptr;
  if (sameName(name, "*SERVER")) {
    claimed = "the server";
  } else if (frame != nullptr && sameName(name, frame->agentName)) {
    claimed = "this agent";
  } else if (frame != nullptr) {
    for (int i = frame->firstLinkIndex; i < kSocketTableSize && claimed == nullptr; ++i) {
      const CExSocket* s = frame->sockets[i];
      if (s == nullptr || s == this || !sameName(name, s->partnerName)) continue;
      if (s->kind == kLinkCp) {
        claimed = "a CP of the server";
      } else if (s->kind == kLinkAgent && s->outbound && s->holdsName()) {
        // That partner's handshake proved it on a link this agent opened;
        // an accepted link proves no name, so it cannot be the same.
        claimed = "a partner proven on a link this agent opened";
      }
    }
  }
  if (claimed == nullptr) return true;
  // Replies to that name would go to this link.
  admissionLog().trace("Connection from %s claims the name '%s' of %s, closed.",
                       net::InetAddress::formatHostPort(hostText, port, 0).c_str(), name.c_str(),
                       claimed);
  shutdownBoth();
  closeConnection();
  return false;
}

std::string CExSocket::provenPartnerName() const {
  if (initiatorCredential != nullptr && initiatorCredential->count != 0) {
    const gss_name_rec* named = initiatorCredential->elements[0].name;
    if (named != nullptr && named->text.value != nullptr) {
      return static_cast<const char*>(named->text.value);
    }
  }
  return partnerName;
}

bool CExSocket::holdsName() const {
  // The handshake proved the peer; a greeting proves nothing.
  return isOpen() && connected && partnerName[0] != '\0' && gssState == kGssEstablished &&
         (kind == kLinkCp || kind == kLinkAgent);
}

std::uint32_t CExSocket::frameSeconds() const {
  const CrsFrame* frame = mainWindow();
  if (kind != kLinkCp) return kAgentFrameSeconds;
  return frame != nullptr && frame->logonTimeout > 0
             ? static_cast<std::uint32_t>(frame->logonTimeout)
             : 0;
}

bool CExSocket::admitMessage(const std::uint8_t* data, std::size_t length) {
  const LinkClass column = linkClassOf(*this);
  const LinkMessageRow* row =
      length >= 8 ? findLinkMessageRow({reinterpret_cast<const char*>(data), 8}) : nullptr;
  if (row == nullptr ? column == kLinkCpSecured : (row->links & column) != 0) return true;
  // Only the name and the peer: the message's bytes never reach the log.
  const std::string inserts = printableName(data, length) + "|" + nameOrUnknown() + "|" +
                              net::InetAddress::formatHostPort(hostText, port, 0).c_str() + "|";
  admissionLog().log(2001200, inserts.c_str());
  closeConnection();
  return false;
}

}  // namespace jx7
