#include "agent/core/ex_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/journal.h"
#include "agent/base/md5.h"
#include "agent/base/socket.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/module.h"
#include "agent/core/socket_buffer.h"
#include "agent/core/transfer_link_hooks.h"
#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/key_store.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "platform/logon.h"

namespace jx7 {
namespace {

std::atomic<std::uint64_t> g_serial{0};
// Close handlings in progress (one may start another).
int g_closing = 0;

Logger& linkLog() {
  AgentContext* context = AgentContext::instance();
  return context != nullptr ? context->log : agentLog();
}

// The link settings of the ini file, read once per window.
const CrsFrame::SocketSettings& socketSettings(CrsFrame& frame) {
  CrsFrame::SocketSettings& s = frame.socketSettings;
  if (s.loaded) return s;
  s.loaded = true;
  const std::string ini = frame.iniPath.c_str();
  s.chiffre = readSetting(ini, Setting::kChiffre).value != 0;
  // Missing: 1 MiB; written: 32768 to 1 GiB.
  const auto size = [&ini](Setting id) {
    const SettingReading r = readSetting(ini, id);
    return r.given ? r.value : 1048576LL;
  };
  s.sendBufferSize = static_cast<std::int32_t>(size(Setting::kSendBufferSize));
  s.receiveBufferSize = static_cast<std::int32_t>(size(Setting::kRecvBufferSize));
  return s;
}

// True when one more link would leave fewer than kDescriptorReserve
// descriptors free: the agent keeps those for its own files (the key store
// read of each greeting, a log switch, a job start), which would fail at the
// limit. The lowest free descriptor (a dup of `any`) tells how many are in
// use below it.
bool descriptorsShort(int any) {
  rlimit limit{};
  if (any < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return false;
  }
  const int lowest = ::fcntl(any, F_DUPFD_CLOEXEC, 0);
  if (lowest < 0) return errno == EMFILE;
  ::close(lowest);
  return static_cast<rlim_t>(lowest) + kDescriptorReserve >= limit.rlim_cur;
}

// "code|text|" of a system error.
std::string errorInsert(int code) {
  char text[300];
  exFormatErrorInsert(text, sizeof text, static_cast<std::uint32_t>(code));
  return text;
}

// The system's text of an error, without the insert's bar.
std::string errorReason(int code) {
  char text[300];
  formatSystemErrorText(text, sizeof text, code);
  std::string reason = text;
  if (!reason.empty() && reason.back() == '|') reason.pop_back();
  return reason;
}

}  // namespace

void buildAgentData(std::uint8_t out[kAgentDataSize], const char* agentName, std::int32_t port,
                    const std::uint8_t proof[16]) {
  PacketHeader header(out);
  header.init();
  header.setLength(kAgentDataSize);
  std::uint8_t* value = out + kFrameHeaderSize;
  value[0] = kAttrAgentData;
  value[1] = 72;
  std::memset(value + 2, ' ', kConnectionNameSize);
  std::memcpy(value + 2, agentName, ::strnlen(agentName, kConnectionNameSize));
  store32(value + 34, static_cast<std::uint32_t>(port));
  value[38] = kAgentDataFlags;
  std::memset(value + 39, 0, 3);
  std::memcpy(value + 42, proof, 16);
  std::memset(value + 58, 0, 16);
}

int computePeerProof(const char* agentName, std::uint8_t proof[16]) {
  std::memset(proof, 0, 16);
  if (agentName == nullptr || agentName[0] == '\0') return kBufferWrongParameter;
  unsigned char padded[kConnectionNameSize];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, agentName, ::strnlen(agentName, kConnectionNameSize));
  unsigned char digest[16];
  MD5Buffer(padded, sizeof padded, digest);
  unsigned char key[64];
  std::size_t keyLength = sizeof key;
  int code = keystore::getMachineKey(agentName, 0, key, &keyLength);
  if (code == 0) code = EncryptBuffer(key, keyLength, digest, sizeof digest);
  platform::wipe(key, sizeof key);
  if (code == 0) std::memcpy(proof, digest, 16);
  return code;
}

CExSocket::CExSocket(int slot) : index(slot), serial_(++g_serial) {}

CExSocket::~CExSocket() {
  if (id_.valid()) {
    if (CrsFrame* frame = mainWindow()) frame->loop().closeSocket(id_);
  }
  if (initiatorCredential != nullptr) GSSContext::releaseCredential(&initiatorCredential);
  index = -1;
}

CExSocket* CExSocket::createSocket() {
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return nullptr;
  for (int i = frame->firstLinkIndex; i < kSocketTableSize; ++i) {
    if (frame->sockets[i] == nullptr) return createSocket(i);
  }
  return nullptr;
}

CExSocket* CExSocket::createSocket(int slot) {
  CrsFrame* frame = mainWindow();
  if (frame == nullptr || slot < 0 || slot >= kSocketTableSize) return nullptr;
  if (frame->sockets[slot] != nullptr) deleteSocket(frame->sockets[slot]);
  auto* socket = new CExSocket(slot);
  frame->sockets[slot] = socket;
  socketSettings(*frame);
  return socket;
}

CExSocket* CExSocket::find(int slot, std::uint64_t serial) {
  CrsFrame* frame = mainWindow();
  if (frame == nullptr || slot < 0 || slot >= kSocketTableSize) return nullptr;
  CExSocket* socket = frame->sockets[slot];
  return socket != nullptr && socket->serial_ == serial ? socket : nullptr;
}

void CExSocket::deleteSocket(CExSocket* socket) {
  CrsFrame* frame = mainWindow();
  if (socket == nullptr || frame == nullptr) return;
  if (socket->index < 0 || socket->index >= kSocketTableSize ||
      frame->sockets[socket->index] != socket) {
    linkLog().trace("Agent tries to delete invalid socket, [%p, %d, %.32s]",
                    static_cast<void*>(socket), socket->index, socket->partnerName);
    return;
  }
  frame->sockets[socket->index] = nullptr;
  const bool hadSocket = socket->id_.valid();
  if (hadSocket) {
    socket->shutdownBoth();
    frame->loop().closeSocket(socket->id_);
    socket->id_ = {};
  }
  frame->deletionList.push_back(socket);
  // A listener that stopped at the full table, or for want of descriptors,
  // accepts again: a slot and a descriptor are free now. (A spare that
  // never held a socket frees nothing.)
  if (!hadSocket && !frame->acceptStarved) return;
  frame->reserveRefusing = false;
  frame->shareRefusing = false;
  if (frame->acceptStarved || frame->acceptPaused) frame->resumeAccepting();
}

CExSocket::DetachedSocket CExSocket::detachForTransfer() {
  traceCall("detachForTransfer");
  DetachedSocket out;
  if (unreadBegin_ != nullptr && unreadLength_ > 0) {
    out.unread.assign(unreadBegin_, unreadBegin_ + unreadLength_);
  }
  unreadBegin_ = nullptr;
  unreadLength_ = 0;
  out.unread.insert(out.unread.end(), partial.begin(), partial.end());
  std::vector<std::uint8_t>().swap(partial);
  partialSince = 0;
  if (unsentStart_ < unsent_.size()) {
    out.unsent.assign(unsent_.begin() + static_cast<std::ptrdiff_t>(unsentStart_), unsent_.end());
  }
  unsent_.clear();
  unsentStart_ = 0;
  CrsFrame* frame = mainWindow();
  if (frame != nullptr && id_.valid()) out.fd = frame->loop().detachSocket(id_);
  id_ = {};
  connected = false;
  return out;
}

int CExSocket::descriptor() const {
  CrsFrame* frame = mainWindow();
  return frame != nullptr && id_.valid() ? frame->loop().descriptor(id_) : -1;
}

bool CExSocket::createBound(const net::InetAddress& address, unsigned events, bool listening,
                            int* error) {
  CrsFrame* frame = mainWindow();
  const net::InetAddress local(address);  // normalised: the socket takes its family
  const int fd = ::socket(local.getFamily(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = platform::lastError(platform::ErrorContext::kSocket).code;
    return false;
  }
  if (local.getFamily() == AF_INET6) {
    try {
      net::applyIPv6Only(fd);
    } catch (sys::IOException& e) {
      linkLog().trace("Unable to set dualstack for socket %d, reason: '%s'.", fd, e.what());
    }
  }
  const int on = 1;
  if (listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, local.sockAddr(), local.sockAddrLength()) != 0) {
    *error = platform::lastError(platform::ErrorContext::kSocket).code;
    ::close(fd);
    return false;
  }
  const platform::SocketId id = frame->loop().addSocket(fd, *this, events, error);
  if (!id.valid()) {
    ::close(fd);
    return false;
  }
  id_ = id;
  listening_ = listening;
  return true;
}

bool CExSocket::adoptListening(int fd, unsigned events, int* error) {
  const platform::SocketId id = mainWindow()->loop().addSocket(fd, *this, events, error);
  if (!id.valid()) return false;
  id_ = id;
  listening_ = true;
  return true;
}

bool CExSocket::myConnect(const net::InetAddress& address, bool cpList, bool synchronous) {
  traceCall("myConnect");
  CrsFrame* frame = mainWindow();
  const net::InetAddress target(address);
  if (kind == kLinkCp) {
    char inserts[128];
    std::snprintf(inserts, sizeof inserts, "%s|%d|", target.toStringAsIpAddress().c_str(),
                  target.getPort());
    linkLog().log(2000011, inserts);
    partnerName[0] = '\0';
  }
  if (id_.valid()) Close();  // a link that is used again (the server slot's)
  receiveCount = 0;
  partnerAddress = target;
  hostText = target.getHostString();
  port = static_cast<std::uint16_t>(target.getPort());
  fromCpList = cpList;
  tick = frameTick();

  const net::InetAddress local = frame->bindAddress.getFamily() != 0
                                     ? frame->bindAddress
                                     : net::InetAddress::anyAddress(target.getFamily());
  int error = 0;
  if (!createBound(local, platform::kFdAllEvents, false, &error)) {
    if (traceAt(kTraceTcpIp, '1'))
      agentTrace().trace("Unable to create socket, reason: %d.", error);
    connectError = errorReason(error).c_str();
    return false;
  }
  error = frame->loop().connect(id_, target.sockAddr(), target.sockAddrLength());
  if (error == 0) {
    traceCall("synchron Connect");
    setConnected();
    return true;
  }
  if (error == platform::WSAEWOULDBLOCK) return true;
  tick = 0;
  Close();
  if (synchronous) throw sys::IOException(error, 0, nullptr);
  char insert[512];
  exFormatFileError("Connect", insert, sizeof insert - 1, static_cast<std::uint32_t>(error));
  linkLog().log(2001040, insert);
  connectError = errorReason(error).c_str();
  if (kind == kLinkCp) {
    linkLog().log(2000012,
                  (std::string(target.toStringAsIpAddressAndPort().c_str()) + "|").c_str());
  }
  return false;
}

void CExSocket::connectToHost(const tstring& host, int hostPort,
                              std::function<void(bool started)> done) {
  AgentContext* context = AgentContext::instance();
  const int slot = index;
  const std::uint64_t serial = serial_;
  connectError = "";
  const bool queued =
      context != nullptr &&
      context->workers.resolveName(host, [slot, serial, hostPort, done](ResolvedName& answer) {
        CExSocket* link = find(slot, serial);
        if (link == nullptr) return;  // gone meanwhile
        if (answer.addresses.count() == 0) {
          linkLog().trace(Priority::kWarning, "Unable to obtain address for '%s', reason '%s'.",
                          answer.host.c_str(), answer.error.c_str());
          link->connectError = answer.error;
          if (done) done(false);
          return;
        }
        net::InetAddress address = answer.addresses.at(0);
        address.setPort(hostPort);
        address.setHostName(answer.host);
        const bool started = link->myConnect(address, false, false);
        if (done) done(started);
      });
  if (!queued && done) done(false);
}

void CExSocket::setConnected() {
  connected = true;
  if (partnerName[0] == '\0') tick = frameTick();
  try {
    sys::setSocketOption(descriptor(), SO_KEEPALIVE, 1);
  } catch (sys::IOException&) {
    // Options are best effort; the link works without.
  }
  mySetSockOpt();
}

void CExSocket::mySetSockOpt() {
  CrsFrame* frame = mainWindow();
  AgentContext* context = AgentContext::instance();
  const int fd = descriptor();
  if (frame == nullptr || fd < 0) return;
  const CrsFrame::SocketSettings& settings = socketSettings(*frame);
  try {
    if (settings.receiveBufferSize != 0) {
      setSocketBuffer(fd, Setting::kRecvBufferSize, settings.receiveBufferSize);
    }
    if (settings.sendBufferSize != 0) {
      setSocketBuffer(fd, Setting::kSendBufferSize, settings.sendBufferSize);
    }
    if (traceAt(kTraceTcpIp, '5')) {
      agentTrace().trace("         Receive-buffer size = %d bytes ( id = %d )",
                         sys::getSocketOption(fd, SO_RCVBUF), index);
      agentTrace().trace("         Send-buffer size = %d bytes ( id = %d )",
                         sys::getSocketOption(fd, SO_SNDBUF), index);
    }
  } catch (sys::IOException& e) {
    linkLog().trace("Unable to set the buffer sizes of Socket %d, reason- '%s'", fd, e.what());
  }
  if (context != nullptr && context->tcpNoDelay) {
    if (traceAt(kTraceTcpIp, '1'))
      agentTrace().trace("Disabling Nagle Algorithm for Socket %d.", fd);
    try {
      sys::setTcpOption(fd, TCP_NODELAY, 1);
    } catch (sys::IOException& e) {
      linkLog().trace("Unable to disable nagle algorithm for Socket %d, reason- '%s'", fd,
                      e.what());
    }
  }
  if (context != nullptr && context->tcpKeepAlive != 0) {
    if (traceAt(kTraceTcpIp, '1')) {
      agentTrace().trace("Enabling keep-alive packets for Socket %d.", fd);
    }
    try {
      sys::setSocketOption(fd, SO_KEEPALIVE, 1);
    } catch (sys::IOException& e) {
      linkLog().trace("Unable to enable keep-alive packets for Socket %d, reason- '%s'", fd,
                      e.what());
    }
  }
}

void CExSocket::sendExecutorData() {
  traceCall("sendExecutorData");
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return;
  std::uint8_t proof[16];
  const int code = computePeerProof(frame->agentName, proof);
  if (code != 0) linkLog().trace("Get Key failed, reason: '%s'.", keystore::codeText(code));
  const CExSocket* listener = frame->sockets[0];
  const AgentContext* context = AgentContext::instance();
  const std::int32_t listenPort = listener != nullptr  ? listener->port
                                  : context != nullptr ? context->port
                                                       : 0;
  std::uint8_t greeting[kAgentDataSize];
  buildAgentData(greeting, frame->agentName, listenPort, proof);
  traceOutgoing(greeting, sizeof greeting);
  sendAll(greeting, sizeof greeting);
}

void CExSocket::quitConnect(std::int32_t number, const char* inserts) {
  traceEvent("quitConnect", number);
  if (number != 0) linkLog().log(static_cast<std::uint32_t>(number), inserts);
  CrsFrame* frame = mainWindow();
  while (!pendingRequests.empty()) {
    const PendingRequest request = pendingRequests.front();
    pendingRequests.pop_front();
    if (frame == nullptr || frame->outputMessage == nullptr) continue;
    const std::size_t length =
        exFillQuitt(frame->outputMessage, static_cast<std::size_t>(frame->outputSize),
                    request.header, number == 0, number, number == 0 ? nullptr : inserts);
    char module[kModuleNameSize + 1] = {};
    std::memcpy(module, request.senderModule, kModuleNameSize);
    MessageContext context;
    setMessageReceiver(context, "*SERVER", module, request.senderConversation);
    setMessageSender(context, nullptr, nullptr, 0);
    context.replyLength = static_cast<std::int32_t>(length);
    frame->SendMsg(context, nullptr, 0);
  }
}

void CExSocket::exStart() {
  traceCall("exStart");
  Module* module = Modules::find("JXEXVAR ");
  if (module == nullptr) {
    linkLog().trace("Unable to find 'JXEXVAR' module.");
    return;
  }
  if (auto* kernel = dynamic_cast<LogonStarter*>(module)) {
    kernel->startLogon();
  } else if (traceAt(kTraceTcpIp, '1')) {
    agentTrace().trace("Module 'JXEXVAR' does not start a logon.");
  }
}

void CExSocket::OnAccept(int error) {
  traceEvent("OnAccept", error);
  CrsFrame* frame = mainWindow();
  if (error != 0 || frame == nullptr) return;
  int accepted = 0;
  // Out of descriptors the connection stays pending and the listener would
  // report it at every turn: accepting waits until a link closes or a second
  // has passed, and the shortage is logged once.
  const auto shortage = [frame](int code) {
    if (!frame->acceptShortage) {
      char insert[512];
      exFormatFileError("CAsyncSocket::Accept", insert, sizeof insert - 1,
                        static_cast<std::uint32_t>(code));
      linkLog().log(2001040, insert);
    }
    frame->acceptShortage = true;
    frame->pauseAccepting();
  };
  // Each batch sees the table once: its free slots and the unproven links
  // of each local user. A batch is bounded, so that a flood in the listen
  // queue never keeps the links' own events waiting; the listener reports
  // the rest at the next turn.
  Door door(*frame);
  // Where the peers' owners come from /proc, a read of the table answers
  // what waits in the queue; a link that came after the read needs one of
  // its own: the batch ends after its second.
  const std::uint32_t tableReads = frame->peerOwners.tableReads();
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    if (frame->peerOwners.tableReads() - tableReads >= sys::kTableReadsPerBatch) break;
    if (descriptorsShort(descriptor())) {
      shortage(platform::ERROR_TOO_MANY_OPEN_FILES);
      break;
    }
    if (door.full()) {
      // The rest waits in the listen queue until a slot is free.
      frame->acceptStarved = true;
      break;
    }
    const platform::AcceptResult result = frame->loop().accept(id_);
    if (result.fd < 0) {
      const bool outOfDescriptors = result.error == platform::ERROR_TOO_MANY_OPEN_FILES ||
                                    result.error == platform::WSAEMFILE;
      if (result.error != platform::WSAEWOULDBLOCK && !outOfDescriptors) {
        char insert[512];
        exFormatFileError("CAsyncSocket::Accept", insert, sizeof insert - 1,
                          static_cast<std::uint32_t>(result.error));
        linkLog().log(2001040, insert);
      }
      if (outOfDescriptors) {
        shortage(result.error);
      } else if (result.error == platform::WSAEWOULDBLOCK) {
        frame->acceptShortage = false;  // nothing waits any more: the shortage is over
      }
      if (traceAt(kTraceTcpIp, '5')) {
        agentTrace().trace("Accepted %d connections, err = %d", accepted, result.error);
      }
      break;
    }
    // Who knocks, before anything is spent on the connection: its address
    // and, for a socket of this host, its owner (the job messenger's rule
    // and the door's bound per local user read it; asked first, also of a
    // peer already gone, see sys::PeerCredentialsReader::read).
    sys::PeerCredentials owner;
    const bool ownerKnown = frame->peerOwners.read(result.fd, owner);
    net::InetAddress address;
    try {
      address = sys::getRemoteAddress(result.fd);
    } catch (sys::IOException&) {
      ::close(result.fd);  // a peer already gone: nothing to serve
      continue;
    }
    if (!door.decide(result.fd, address, ownerKnown ? &owner : nullptr)) continue;
    CExSocket* link = createSocket();
    int addError = 0;
    const platform::SocketId id =
        link != nullptr
            ? frame->loop().addSocket(result.fd, *link, platform::kFdAllEvents, &addError)
            : platform::SocketId{};
    if (!id.valid()) {
      ::close(result.fd);
      if (link != nullptr) deleteSocket(link);
      continue;
    }
    door.admitted();
    link->id_ = id;
    link->connected = true;
    link->accepted = true;
    link->partnerAddress = address;
    link->hasPeerCredentials = ownerKnown;
    link->peerCredentials = owner;
    link->localPeer = door.peer().local;
    link->boundAs = door.sender();
    if (link->hasPeerCredentials && traceAt(kTraceTcpIp, '1')) {
      agentTrace().trace("Connection %d, peer credentials: uid %d gid %d pid %d", result.fd,
                         static_cast<int>(link->peerCredentials.uid),
                         static_cast<int>(link->peerCredentials.gid),
                         static_cast<int>(link->peerCredentials.pid));
    }
    link->hostText = link->partnerAddress.toStringAsIpAddress();
    link->port = static_cast<std::uint16_t>(link->partnerAddress.getPort());
    // Its lines are its peer's (the log's budget of peers' lines).
    const PeerCause cause(link->peerSender());
    char inserts[160];
    std::snprintf(inserts, sizeof inserts, "%d|%s|", result.fd,
                  link->partnerAddress.toStringAsIpAddressAndPort().c_str());
    linkLog().log(2002039, inserts);
    link->sendExecutorData();
    link->mySetSockOpt();
    link->tick = frameTick();
    ++accepted;
  }
}

void CExSocket::OnConnect(int error) {
  traceEvent("OnConnect", error);
  if (error == 0) {
    setConnected();
    return;
  }
  CrsFrame* frame = mainWindow();
  const std::string peer = std::string(formatPeerAddress().c_str()) + "|";
  linkLog().log(kind == kLinkCp ? 2000012 : 2000014, peer.c_str());
  char text[300];
  formatSystemErrorText(text, sizeof text, error);
  const std::size_t n = std::strlen(text);
  if (n > 0 && text[n - 1] == '|') text[n - 1] = '\0';
  linkLog().trace("         Connect-Error: %s", text);
  Close();
  if (kind == kLinkAgent) {
    const std::string inserts = std::string(partnerName) + "|" +
                                net::InetAddress::formatHostPort(hostText, port, 0).c_str() + "|" +
                                errorInsert(error);
    if (transferSession != 0) {
      // The transfer engine answers the server's request of this link.
      linkLog().log(2000063, inserts.c_str());
      const std::int32_t session = transferSession;
      transferSession = 0;
      transferLinkFailed(session, 2000063, inserts.c_str());
    } else {
      quitConnect(2000063, inserts.c_str());
    }
    deleteSocket(this);
  } else if (kind == kLinkCp && frame != nullptr) {
    if (!frame->cpList.connectToNextCp(nullptr)) frame->cpList.checkCpConnections();
  }
}

void CExSocket::OnSend(int error) {
  traceEvent("OnSend", error);
  if (!flushUnsent()) return;
  if (ending_) {
    endIfSent();
    return;
  }
  // The send queue waits while the server link holds a rest.
  CrsFrame* frame = mainWindow();
  AgentContext* context = AgentContext::instance();
  if (frame != nullptr && context != nullptr && frame->serverLink() == this &&
      context->sendQueue.size() > 0) {
    frame->OnSendFromQueue();
  }
}

void CExSocket::OnClose(int error) {
  struct Counted {
    Counted() { ++g_closing; }
    ~Counted() { --g_closing; }
  } counted;
  traceEvent("OnClose", error);
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return;
  const bool secured = gssState == kGssEstablished;
  frame->cpList.traceCpList("OnClose");
  asyncMark = false;
  const bool serverConnected =
      frame->server != nullptr && frame->server->state == SRV_STATE_CONNECTED;
  if (error != 0) {
    linkLog().log(2000042, errorInsert(error).c_str());
    if (kind == kLinkCp && serverConnected) {
      frame->lastReconnectTick -= static_cast<std::uint32_t>(frame->connectInterval) * 1000u;
    }
  }
  const std::string name = std::string(partnerName) + "|";
  if (kind == kLinkCp && serverConnected) {
    linkLog().log(2000010, name.c_str());
  } else if (kind == kLinkAgent) {
    if (transferSession == 0) linkLog().log(2000007, name.c_str());
    if (!pendingRequests.empty()) {
      char inserts[80];
      std::snprintf(inserts, sizeof inserts, "%s|%u|", partnerName,
                    tick != 0 ? secondsSince(frameTick(), tick) : 0u);
      quitConnect(2000064, inserts);
    }
  }
  if (transferSession != 0) {
    // A partner link of a transfer that closes before its session took it.
    const std::int32_t session = transferSession;
    transferSession = 0;
    if (error == 0) {
      char inserts[80];
      std::snprintf(inserts, sizeof inserts, "%d|%s|", session, partnerName);
      linkLog().log(63073, inserts);
      transferLinkFailed(session, 63073, inserts);
    } else {
      const std::string inserts = std::string(partnerName) + "|" +
                                  net::InetAddress::formatHostPort(hostText, port, 0).c_str() +
                                  "|" + errorInsert(error);
      transferLinkFailed(session, 2000063, inserts.c_str());
    }
  }
  if (kind == kLinkCp) Modules::disconnect();
  // The next server link logs on again, whatever state this one reached.
  if (kind == kLinkCp && frame->serverLink() == this) frame->logonFlag = 0;
  logonStarted = false;
  std::vector<std::uint8_t>().swap(partial);
  partialSince = 0;
  Close();
  gssState = kGssExpected;
  security.release();
  if (kind == kLinkCp) {
    if (frame->server != nullptr && frame->server->state == SRV_STATE_CONNECTED) {
      if (receiveCount > 0 && g_closing == 1 && !reconnectLater(secured)) {
        frame->cpList.connectToCp();
      } else {
        frame->setServerState(SRV_STATE_NOTCONNECTED);
      }
      frame->logonFlag = 0;
    } else {
      frame->cpList.checkCpConnections();
    }
  } else {
    deleteSocket(this);
  }
}

void CExSocket::Close() {
  traceCall("Close");
  if (id_.valid()) {
    if (CrsFrame* frame = mainWindow()) frame->loop().closeSocket(id_);
    id_ = {};
  }
  unsent_.clear();
  unsentStart_ = 0;
  ending_ = false;
  announcedCps.clear();
  identified = false;
  greeted = false;
  connected = false;
  tick = 0;
  if (gssState == kGssEstablished) gssState = kGssExpected;
}

void CExSocket::shutdownBoth() {
  // Never a listener: a shutdown ends it for every process that shares it
  // (the service manager holds the agent's across its restarts), and a
  // close alone ends this process's part.
  if (listening_) return;
  const int fd = descriptor();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void CExSocket::onSocketEvent(platform::SocketId, unsigned event, int error) {
  // What the agent logs while it handles its peer's input, or the link's
  // end, is the peer's (the log's budget of peers' lines). Accepting names
  // each connection's peer itself; a connect this agent made is its own.
  const PeerCause cause(
      event == platform::kFdAccept || event == platform::kFdConnect ? PeerSender{} : peerSender());
  switch (event) {
    case platform::kFdAccept:
      OnAccept(error);
      break;
    case platform::kFdConnect:
      OnConnect(error);
      break;
    case platform::kFdRead:
      OnReceive(error);
      break;
    case platform::kFdWrite:
      OnSend(error);
      break;
    case platform::kFdClose:
      OnClose(error);
      break;
    default:
      break;
  }
}

tstring CExSocket::formatPeerAddress() const {
  if (partnerName[0] != '\0') return tstring(partnerName);
  return net::InetAddress::formatHostPort(hostText, port, 0);
}

void CExSocket::traceCall(const char* text) {
  if (!traceAt(kTraceTcpIp, '5')) return;
  agentTrace().trace("         called: CExSocket::%s on socket %s ( id = %d )", text,
                     formatPeerAddress().c_str(), index);
}

void CExSocket::traceEvent(const char* text, int error) {
  if (!traceAt(kTraceTcpIp, '5')) return;
  agentTrace().trace("         event: CExSocket::%s ( %d ) on socket %s ( id = %d )", text, error,
                     formatPeerAddress().c_str(), index);
}

}  // namespace jx7
