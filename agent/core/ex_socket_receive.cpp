// Reading a link: the receive notification collects whole frames in the
// main window's input area (an unfinished one waits in the link's partial
// buffer), has the frame checker check each header and body, runs the
// security handshake of "GSS" frames, unseals protected bodies, admits or
// refuses accepted links, walks the records and hands the user data,
// converted to host layout, to the main window's work operation.
//
// Every dump of frames or messages goes through the packet layer's masking.
//
// Threads: the loop thread only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/journal.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/transfer_link_hooks.h"
#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/key_store.h"
#include "agent/protocol/packet.h"
#include "shared-c/msgconv.h"

namespace jx7 {
namespace {

constexpr std::uint32_t kHeaderCheck = kTcpCheckHeader | kTcpAcceptNat | kTcpAcceptGss;
constexpr std::uint32_t kBodyCheck = kTcpCheckRecords | kTcpUnscramble;
// The message number of a name the message table does not know.
constexpr std::int32_t kUnknownMessageName = 1002413;
// A greeting on a link whose peer has greeted already.
constexpr std::uint32_t kSecondGreeting = 2001352;
// A SysShutDown value longer than this carries a message number and text.
constexpr std::size_t kShutdownMessageAfter = 295;

Logger& receiveLog() {
  AgentContext* context = AgentContext::instance();
  return context != nullptr ? context->log : agentLog();
}

// The frame length of a header's eight digits; false when they are not digits.
bool frameLength(const std::uint8_t* header, std::uint32_t* length) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kFrameLengthDigits; ++i) {
    if (header[i] < '0' || header[i] > '9') return false;
    value = value * 10 + (header[i] - '0');
  }
  *length = value;
  return true;
}

// The eight digits of a frame's length (a body is never longer than its
// sealed form, whose length had eight digits).
void writeFrameLength(std::uint8_t* header, std::size_t length) {
  for (std::size_t i = kFrameLengthDigits; i-- > 0; length /= 10) {
    header[i] = static_cast<std::uint8_t>('0' + length % 10);
  }
}

bool isProtocol(const std::uint8_t* header, const char* protocol) {
  return std::memcmp(header + kProtocolOffset, protocol, kProtocolSize) == 0;
}

// A name field: up to `size` characters, ending at a NUL, trailing blanks off.
std::string nameField(const std::uint8_t* value, std::size_t size) {
  std::size_t n = 0;
  while (n < size && value[n] != '\0') ++n;
  while (n > 0 && value[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(value), n);
}

// The sender's connection from a ServerNameVar (inside CallBackInfo, or the
// job messenger's, which stands alone): over a blank-filled field. The
// messenger's name ("*M...") names its link while it has none, so that the
// answer to its report goes back that way.
void takeSenderConnection(CExSocket& link, MessageContext& context, const std::uint8_t* name,
                          std::size_t n) {
  std::memset(context.sender.connection, ' ', kConnectionNameSize);
  std::memcpy(context.sender.connection, name, n < kConnectionNameSize ? n : kConnectionNameSize);
  if (link.partnerName[0] == '\0' && n >= 2 && name[0] == '*' && name[1] == 'M') {
    const std::string text = nameField(name, n < kConnectionNameSize ? n : kConnectionNameSize);
    std::snprintf(link.partnerName, sizeof link.partnerName, "%s", text.c_str());
  }
}

// A dump of link bytes, masked.
void dumpFrames(ITrace& target, const char* title, const std::uint8_t* bytes, std::size_t length,
                std::size_t from = 0) {
  const std::vector<std::uint8_t> masked = maskedFrames(bytes, length);
  target.dump(title, masked.data() + from, static_cast<unsigned>(length - from));
}

}  // namespace

std::uint32_t CExSocket::headerFlags() const {
  return kind == kLinkCp ? kHeaderCheck | kTcpNoSizeLimit : kHeaderCheck;
}

std::uint32_t CExSocket::bodyFlags() const {
  if (kind != kLinkCp) return kBodyCheck;
  return kBodyCheck | (partnerName[0] != '\0' ? kTcpTrusted : kTcpServerData);
}

void CExSocket::closeConnection() {
  traceCall("CloseConnection");
  OnClose(0);
}

bool CExSocket::endAfterAnswer() {
  if (kind == kLinkCp || !isOpen()) return false;
  ending_ = true;
  return true;
}

void CExSocket::endIfSent() {
  if (isOpen() && unsentBytes() == 0) closeConnection();
}

int CExSocket::checkMessage(std::uint8_t* bytes, std::size_t length, std::uint32_t flags) {
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return 0;
  if (traceAt(kTraceTcpIp, '8')) agentTrace().trace("calling TCP_Chk iFlag = 0x%x", flags);
  char text[kTcpTextSize] = {};
  const std::int32_t result = TCP_Chk(frame->frameChecker, bytes, length, flags, text);
  if (result == kTcpOk) {
    if (traceAt(kTraceTcpIp, '8')) agentTrace().trace("TCP_Chk returned 0");
    return 1;
  }
  std::string inserts = partnerName[0] != '\0' ? std::string(partnerName) + "|" : "*UNKNOWN|";
  inserts += hostText.empty() ? std::string("*UNKNOWN|")
                              : std::string(hostText.c_str()) + ":" + std::to_string(port) + "|";
  receiveLog().log(1002200, inserts.c_str());
  receiveLog().log(static_cast<std::uint32_t>(result), text);
  closeConnection();
  return 0;
}

bool CExSocket::setPartBuf(const std::uint8_t* bytes, std::size_t count) {
  if (traceAt(kTraceTcpIp, '5')) {
    agentTrace().trace("--> %s(%p,%d)", "setPartBuf", static_cast<const void*>(bytes),
                       static_cast<int>(count));
  }
  try {
    partial.assign(bytes, bytes + count);
  } catch (std::bad_alloc&) {
    std::vector<std::uint8_t>().swap(partial);
    partialSince = 0;
    return false;
  }
  partialSince = frameTick();
  return true;
}

long CExSocket::getPartBuf() {
  if (partial.empty()) return 0;
  CrsFrame* frame = mainWindow();
  const std::size_t count = partial.size();
  // The frame's length passed refuseOversize when its header came.
  if (count > static_cast<std::size_t>(frame->inputSize)) {
    frame->setInputSize(static_cast<std::int32_t>(count));
  }
  if (frame->inputArea == nullptr || count > static_cast<std::size_t>(frame->inputSize)) {
    receiveLog().trace("No room for a frame of %s, connection closed.",
                       formatPeerAddress().c_str());
    closeConnection();
    return -1;
  }
  std::memcpy(frame->inputArea, partial.data(), count);
  // Released, not kept: a link holds memory only while a frame comes.
  std::vector<std::uint8_t>().swap(partial);
  partialSince = 0;
  return static_cast<long>(count);
}

void CExSocket::OnReceive(int error) {
  Logger& log = receiveLog();
  if (error != 0) {
    log.trace(" *DEBUG* nErrorCode=%d", error);
    return;
  }
  CrsFrame* frame = mainWindow();
  AgentContext* agent = AgentContext::instance();
  if (frame == nullptr || frame->inputArea == nullptr || agent == nullptr || !isOpen()) return;
  // Nothing more is read of a link that ends after its answer.
  if (ending_) return;
  connected = true;
  asyncMark = false;
  frame->currentReceivingSocket = this;
  if (!partial.empty()) {
    continuePartial();
    return;
  }
  std::uint8_t* area = frame->inputArea;
  frame->inputPicture.clear();
  const platform::IoResult result =
      frame->loop().receive(socketId(), area, static_cast<std::size_t>(frame->inputSize));
  long received = result.bytes;
  if (received < 1) {
    log.trace(" *DEBUG* OnReceive Event, Receive-Returncode = %ld (%d)", received, result.error);
    return;  // nothing came; at the end the close notification follows
  }
  ++receiveCount;
  if (kind == kLinkAgent) {
    tick = frameTick();
    queryFlag = false;
  }
  const std::size_t total = static_cast<std::size_t>(received);
  if (traceAt(kTraceTcpIp, '6')) {
    char title[160];
    std::snprintf(title, sizeof title, "Received %ld bytes from %s", received,
                  formatPeerAddress().c_str());
    if (traceAt(kTraceTcpIp, '8')) {
      dumpFrames(agentTrace(), title, area, total);
    } else {
      agentTrace().trace("%s", title);
    }
  }
  if (!checkMessage(area, total, headerFlags())) {
    log.trace("Invalid Message Header");
    dumpFrames(log, "Invalid Message Header", area, total);
    return;
  }
  handleReadFrames(area, total);
}

void CExSocket::handleReadFrames(std::uint8_t* area, std::size_t total) {
  const std::uint64_t written = framesWritten_;
  const platform::SocketId id = id_;
  handleFrames(area, total);
  if (framesWritten_ != written || id_ != id) return;
  // Nothing went back on the link, so no answer carries the acknowledgement:
  // the kernel would delay it (40 ms), and a peer that sends by Nagle's rule
  // holds its next request until then (a server's JOB_DEL, then the next
  // EXAKTJ). A socket that is not TCP refuses the option, harmlessly.
  const int fd = descriptor();
  const int one = 1;
  if (fd >= 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void CExSocket::continuePartial() {
  CrsFrame* frame = mainWindow();
  Logger& log = receiveLog();
  const std::size_t have = partial.size();
  std::uint32_t length = 0;
  const bool headerKnown = have >= kFrameHeaderSize;
  if (headerKnown && (!frameLength(partial.data(), &length) || length <= have)) {
    log.trace("Invalid data on socket: '%s'", formatPeerAddress().c_str());
    closeConnection();
    return;
  }
  const std::size_t want = headerKnown ? length - have : kFrameHeaderSize - have;
  // At most what is held already: memory follows what came.
  const std::size_t chunk = std::min(want, std::max<std::size_t>(have, kGreetingFrameLimit));
  try {
    partial.resize(have + chunk);
  } catch (std::bad_alloc&) {
    log.trace("Unable to keep %zu bytes of %s, connection closed.", have + chunk,
              formatPeerAddress().c_str());
    closeConnection();
    return;
  }
  const platform::IoResult result = frame->loop().receive(socketId(), partial.data() + have, chunk);
  const std::size_t received = result.bytes > 0 ? static_cast<std::size_t>(result.bytes) : 0;
  partial.resize(have + received);
  if (received == 0) {
    log.trace(" *DEBUG* OnReceive Event, Receive-Returncode = %ld (%d)", result.bytes,
              result.error);
    return;
  }
  ++receiveCount;
  if (kind == kLinkAgent) {
    tick = frameTick();
    queryFlag = false;
  }
  if (traceAt(kTraceTcpIp, '6')) {
    agentTrace().trace("Received %zu bytes from %s (%zu of a frame)", received,
                       formatPeerAddress().c_str(), partial.size());
  }
  if (!headerKnown) {
    if (partial.size() < kFrameHeaderSize) return;
    // The header is whole: the frame is checked and its length judged
    // before any more of it is read. A refusal closes the link, which
    // releases its partial frame: the dump shows what was held.
    std::vector<std::uint8_t> held;
    held.swap(partial);
    if (!checkMessage(held.data(), held.size(), headerFlags())) {
      log.trace("Invalid Message Header");
      dumpFrames(log, "Invalid Message Header", held.data(), held.size());
      return;
    }
    held.swap(partial);
    frameLength(partial.data(), &length);
    if (refuseOversize(length)) return;
  }
  if (partial.size() < length) return;
  frame->inputPicture.clear();
  const long count = getPartBuf();
  if (count > 0) handleReadFrames(frame->inputArea, static_cast<std::size_t>(count));
}

void CExSocket::handleFrames(std::uint8_t* area, std::size_t total) {
  CrsFrame* frame = mainWindow();
  Logger& log = receiveLog();
  // Whatever handling a frame starts, a link closed or reopened meanwhile
  // (or a moved input area) ends the walk over this read.
  const platform::SocketId id = id_;
  const auto stillHere = [&] { return id_ == id && frame->inputArea == area; };
  struct ClearUnread {
    CExSocket& link;
    ~ClearUnread() {
      link.unreadBegin_ = nullptr;
      link.unreadLength_ = 0;
    }
  } clearUnread{*this};
  std::size_t at = 0;
  // A whole header is enough to refuse a frame by its length.
  while (total - at >= kFrameHeaderSize) {
    std::uint8_t* current = area + at;
    if (at > 0 && !checkMessage(current, total - at, headerFlags())) {
      log.trace("Invalid Message Header");
      dumpFrames(log, "Invalid Message Header", current, total - at);
      return;
    }
    std::uint32_t length = 0;
    frameLength(current, &length);
    if (refuseOversize(length)) return;
    if (total - at < length) break;
    // A frame behind the one that proved the peer is no longer a stranger's.
    const PeerCause cause(peerSender());
    // What came behind this frame, for a transfer session that takes the
    // link over while the frame is handled.
    unreadBegin_ = current + length;
    unreadLength_ = total - at - length;
    if (isProtocol(current, "GSS") && gssState == kGssExpected) {
      // Frames behind the handshake frame are handled under its outcome.
      if (handshakeStep(current, length) == 0 || !stillHere()) return;
      at += length;
      continue;
    }
    std::size_t bodyLength = length - kFrameHeaderSize;
    if (gssState == kGssEstablished && (kind == kLinkCp || identified)) {
      const long plain = unwrapBody(current, length);
      if (plain < 0) return;
      if (plain == 0) {
        log.trace("Empty message received from %s, dropped.", formatPeerAddress().c_str());
        at += length;
        continue;
      }
      bodyLength = static_cast<std::size_t>(plain);
    }
    if (!admitPlainFrame(current)) return;
    if (!checkMessage(current, kFrameHeaderSize + bodyLength, bodyFlags())) {
      log.trace("Invalid Message Body");
      dumpFrames(log, "Invalid Message Body", current, kFrameHeaderSize + bodyLength);
      return;
    }
    if (!passesBeforeSecured(current, kFrameHeaderSize + bodyLength)) return;
    if (processMessage(current + kFrameHeaderSize, bodyLength) == 0 || !stillHere()) return;
    at += length;
  }
  if (at < total && !setPartBuf(area + at, total - at)) {
    log.trace("Unable to keep %zu bytes of %s, connection closed.", total - at,
              formatPeerAddress().c_str());
    closeConnection();
  }
}

void CExSocket::sendGssFrame(const std::uint8_t* body, std::size_t length, int qop) {
  CrsFrame* frame = mainWindow();
  std::vector<std::uint8_t> bytes(kFrameHeaderSize + length);
  fillTcpHeader(bytes.data(), length);
  std::memcpy(bytes.data() + kProtocolOffset, "GSS", kProtocolSize);
  if (qop >= 0) {
    // The initiator's first token names the protection it asks for.
    bytes[24] = 'Q';
    bytes[25] = static_cast<std::uint8_t>('0' + qop % 10);
  }
  if (length > 0) std::memcpy(bytes.data() + kFrameHeaderSize, body, length);
  // One send: a handshake frame is small, and what a send leaves is traced.
  const platform::IoResult result = frame->loop().send(id_, bytes.data(), bytes.size());
  if (traceAt(kTraceTcpIp, '6')) {
    char title[160];
    std::snprintf(title, sizeof title, "Sended %ld of %zu to %s ", result.bytes, bytes.size(),
                  formatPeerAddress().c_str());
    dumpFrames(agentTrace(), title, bytes.data(), bytes.size());
  } else if (traceAt(kTraceTcpIp, '1')) {
    agentTrace().trace("Sent %ld bytes to %s", result.bytes, formatPeerAddress().c_str());
  }
}

int CExSocket::handshakeStep(std::uint8_t* frameBytes, std::size_t length) {
  CrsFrame* frame = mainWindow();
  AgentContext* agent = AgentContext::instance();
  Logger& log = receiveLog();
  const std::uint8_t* token = frameBytes + kFrameHeaderSize;
  const std::size_t tokenLength = length - kFrameHeaderSize;
  // A failure on the CP link ends the agent; any other link is closed.
  const auto fail = [&] {
    if (kind == kLinkCp) {
      frame->RequestShutdown(1);
    } else {
      closeConnection();
    }
    return 0;
  };
  int messageClass = kGssClassUnknown;
  int isToken = 0;
  if (kind == kLinkCp || (kind == kLinkAgent && security.context() == nullptr)) {
    try {
      messageClass = classifyGssMessage(token, tokenLength, &isToken);
    } catch (KeyStoreException& e) {
      log.trace("Unable to classify message, reason - '%s'.", e.what());
      const std::string inserts =
          std::string(nameOrUnknown()) + "|" +
          (hostText.empty() ? std::string("*UNKNOWN")
                            : std::string(hostText.c_str()) + ":" + std::to_string(port)) +
          "|";
      log.log(1002200, inserts.c_str());
      return fail();
    }
    if (isToken != 0) {
      try {
        GSSContext::acquireCredential(&security.credential(), agent->gssName, GSS_JX7_MECHANISM);
        GSSBuffer reply = security.acceptSecContext(token, tokenLength);
        // The protection the initiator asked for is this link's alone: a
        // partner's handshake never changes how the server link seals.
        const int qop = GSSContext::readQualityOfProtection(frameBytes, kFrameHeaderSize);
        security.setQualityOfProtection(qop);
        // The server's choice is what this agent asks of the partners it links to.
        if (kind == kLinkCp) agent->protectionLevel = qop;
        sendGssFrame(reply.bytes(), reply.length(), -1);
      } catch (GSSException& e) {
        char inserts[64];
        std::snprintf(inserts, sizeof inserts, "%u|%u|", static_cast<unsigned>(e.major()),
                      static_cast<unsigned>(e.minor()));
        {
          JournalQuiet quiet;  // the run's failure line says it (reportEndAfterError)
          log.log(2000099, inserts);
        }
        log.trace("%s", e.what());
        return fail();
      }
      gssState = kGssEstablished;
      // Proven: what follows is the server's or the partner's own.
      const PeerCause proven(peerSender());
      if (kind == kLinkCp) reconnectLater(true);
      if (kind == kLinkCp && frame->logonFlag == 0 && !logonStarted) {
        logonStarted = true;
        exStart();
      }
      return 1;
    }
  }
  if (kind == kLinkAgent && security.context() != nullptr) {
    try {
      security.initSecContext(token, tokenLength);
    } catch (GSSException& e) {
      log.trace("Unable to initialize GSS Context");
      log.log(2000143, (std::string(e.what()) + "|").c_str());
      closeConnection();
      return 0;
    }
    gssState = kGssEstablished;
    identified = true;
    const PeerCause proven(peerSender());
    if (transferSession == 0) {
      quitConnect(0, nullptr);
    } else {
      // The transfer engine's partner link: its session takes it over (the
      // socket then leaves this link), or the kept request goes over it.
      if (traceAt(kTraceTcpIp, '1')) {
        log.trace("Transfer session %d: partner link %s established.", transferSession,
                  formatPeerAddress().c_str());
      }
      transferLinkConnected(*this);
    }
    return 1;
  }
  // A key store command: only the CP link, before it is protected, may
  // carry one; anywhere else it is refused and the link closed.
  const keystore::CommandLink link =
      kind == kLinkCp ? keystore::CommandLink::kServerLink : keystore::CommandLink::kOtherLink;
  try {
    if (agent->keyStore == nullptr) throw KeyStoreException(kBufferWrongParameter);
    const auto answer = agent->keyStore->processCommand(messageClass, token, tokenLength, link);
    sendGssFrame(answer.data(), answer.size(), -1);
  } catch (KeyStoreException& e) {
    log.trace("Keystore Command failed.");
    log.log(2000366, (std::string(e.what()) + "|").c_str());
    // The peer has proven nothing: its refused command ends its link, not
    // the agent (a CP link goes on to the next CP).
    closeConnection();
    return 0;
  }
  return 1;
}

long CExSocket::unwrapBody(std::uint8_t* frameBytes, std::size_t length) {
  Logger& log = receiveLog();
  try {
    // The body replaces the sealed bytes where they lie.
    const std::size_t plain =
        security.unwrapInPlace(frameBytes + kFrameHeaderSize, length - kFrameHeaderSize);
    writeFrameLength(frameBytes, kFrameHeaderSize + plain);
    return static_cast<long>(plain);
  } catch (GSSException& e) {
    // Anyone on the way may have put these bytes there: they are a
    // stranger's, and so are their lines and their dump.
    const PeerCause unproven(unprovenSender());
    const std::string who = partnerName[0] != '\0' ? partnerName
                            : !hostText.empty()    ? hostText.c_str()
                                                   : "?";
    char inserts[128];
    std::snprintf(inserts, sizeof inserts, "%s|%u|%u|", who.c_str(),
                  static_cast<unsigned>(e.major()), static_cast<unsigned>(e.minor()));
    log.log(2000098, inserts);
    log.log(2000143, (std::string(e.what()) + "|").c_str());
    log.trace("GSS state: %d", gssState);
    log.trace("QOP\t\t: %d", security.qualityOfProtection());
    log.trace("Invalid message recieved");
    dumpFrames(log, "Invalid message recieved", frameBytes, length);
    closeConnection();
    return -1;
  }
}

int CExSocket::processMessage(std::uint8_t* body, std::size_t length) {
  CrsFrame* frame = mainWindow();
  MessageContext& context = frame->messageContext;
  frame->currentSocket = this;
  setMessageReceiver(context, partnerName, nullptr, 0);
  setMessageSender(context, nullptr, nullptr, 0);
  context.inputLength = 0;
  const std::uint8_t* p = body;
  std::size_t left = length;
  if (left >= 2 && p[0] == kAttrChiffreKey) {
    if (protection == kProtectionGss) return 0;
    protection = kProtectionScrambled;
    const std::size_t size = 2u + p[1];
    if (size > left) return 0;
    p += size;
    left -= size;
  }
  if (traceAt(kTraceTcpIp, '1')) {
    const std::size_t shown = traceAt(kTraceTcpIp, '3') || length < 32 ? length : 32;
    const std::string title = std::string("Message from ") + formatPeerAddress().c_str();
    dumpFrames(agentTrace(), title.c_str(), body - kFrameHeaderSize, kFrameHeaderSize + shown,
               kFrameHeaderSize);
  }
  while (left > 0) {
    const std::uint8_t flag = p[0];
    const std::size_t field = lengthFieldSize(flag);
    if (left < 1 + field) break;
    std::uint32_t valueLength = 0;
    encodeLength(flag, p + 1, &valueLength);
    const std::uint64_t size = recordSize(flag, valueLength);
    if (size > left) break;
    const std::uint8_t* value = p + 1 + field;
    switch (flag) {
      case kAttrRoutineName:
        std::memset(context.receiver.module, ' ', kModuleNameSize);
        std::memcpy(context.receiver.module, value,
                    valueLength < kModuleNameSize ? valueLength : kModuleNameSize);
        break;
      case kAttrConversationsAddr:
        if (valueLength >= 4)
          context.receiver.conversation = static_cast<std::int32_t>(load32(value));
        break;
      case kAttrAgentData:
        processExecutorData(value, valueLength);
        return 1;
      case kAttrCloseConn:
        processCloseConn(value, valueLength);
        return 1;
      case kAttrServerData:
        processServerData(value, valueLength);
        return 1;
      case kAttrCpServerList:
        processCpServerList(value, valueLength);
        return 1;
      case kAttrSysShutDown:
        if (traceAt(kTraceTcpIp, '1')) agentTrace().trace("processShutdown");
        if (valueLength > kShutdownMessageAfter && load32(value + 36) != 0) {
          receiveLog().log(
              load32(value + 36), reinterpret_cast<const char*>(value + 40),
              static_cast<long long>(::strnlen(reinterpret_cast<const char*>(value + 40),
                                               valueLength - 40 < 256 ? valueLength - 40 : 256)));
        }
        frame->RequestShutdown(0);
        return 1;
      case kAttrCallBackInfo:
        processCallBackInfo(value, valueLength);
        break;
      case kAttrServerNameVar:
        // A sender's connection alone, as the job messenger names itself
        // ("*M..."): its report is answered. Other names come in CallBackInfo.
        if (valueLength >= 2 && value[0] == '*' && value[1] == 'M') {
          takeSenderConnection(*this, context, value, valueLength);
        }
        break;
      case kAttrUserData:
      case kAttrUserDataLong:
        std::memmove(frame->inputArea, value, valueLength);
        context.inputLength = static_cast<std::int32_t>(valueLength);
        frame->inputPicture.take(frame->inputArea, 0, valueLength);
        break;
      default:
        break;
    }
    p += size;
    left -= size;
  }
  if (context.inputLength == 0) return 1;  // nothing to hand on
  // The link table decides whether this link may carry the message, before
  // the conversion and before any module sees it.
  if (!admitMessage(frame->inputArea, static_cast<std::size_t>(context.inputLength))) return 0;
  const int checked = checkUsrData(frame->inputArea, static_cast<std::size_t>(context.inputLength));
  if (checked < 0) return 0;
  // An answered message leaves the frames behind it to be handled.
  if (checked == 0) return 1;
  AgentContext* agent = AgentContext::instance();
  const std::int32_t session = agent != nullptr ? agent->sessionId.load() : 0;
  frame->LetsWork();
  if (ending_) {
    endIfSent();
    return 0;  // what came behind the message is dropped
  }
  // The logon answer (a new session) came on this CP link: the CPs that its
  // ServerData announced before the handshake are the server's own.
  if (kind == kLinkCp && !announcedCps.empty() && agent != nullptr &&
      agent->sessionId.load() != session) {
    frame->cpList.writeAnnouncedCps(*this);
  }
  return 1;
}

int CExSocket::checkUsrData(std::uint8_t* data, std::size_t length) {
  CrsFrame* frame = mainWindow();
  AgentContext* agent = AgentContext::instance();
  Logger& log = receiveLog();
  MsgConvError error;
  const int result = ToHOST(data, length, &agent->conversion, kMsgConvInPlace, &error);
  if (traceAt(kTraceTcpIp, '8')) {
    agentTrace().trace("ToHOST returned %d", result);
    agentTrace().trace("error.warning_list.length = %d", static_cast<int>(error.warnings.size()));
  }
  const MessageContext& context = frame->messageContext;
  if (traceAt(kTraceTcpIp, '1')) {
    const bool header = length >= kMessageHeaderSize;
    agentTrace().trace(
        "%.8s Rcv  %.8s frm %.32s %.8s b-acv: %.8X c-acv: %.8X, Client: %d UserID: %d",
        context.receiver.module, header ? reinterpret_cast<const char*>(data) : "        ",
        context.receiver.connection, context.receiver.module,
        static_cast<unsigned>(context.receiver.conversation),
        static_cast<unsigned>(context.sender.conversation), header ? load16(data + 10) : 0,
        header ? static_cast<std::int32_t>(load32(data + 12)) : 0);
  }
  if (result == kMsgConvFailed)
    log.log(static_cast<std::uint32_t>(error.number), error.insert.c_str());
  for (const MsgConvWarning& w : error.warnings) {
    log.log(static_cast<std::uint32_t>(w.number), w.insert.c_str());
  }
  if (result != kMsgConvFailed) {
    if (traceAt(kTraceTcpIp, '8')) {
      const std::vector<std::uint8_t> masked = msgMaskedCopy(data, length);
      agentTrace().dump("After ToHost", masked.data(), static_cast<unsigned>(length));
    }
    return 1;
  }
  if (kind == kLinkCp) {
    char name[256];
    AgentContext::msgconvErrorAction(agent, name, sizeof name);
  }
  if (error.number == kUnknownMessageName && kind == kLinkCp && length >= kMessageHeaderSize) {
    // Answered through the queue; the link stays open.
    auto* packet = new LogicalPacket;
    std::uint8_t quitt[304];
    const std::size_t n = exFillQuitt(quitt, sizeof quitt, data, false, 7, nullptr);
    packet->setByteContent(quitt, n, false);
    char module[kModuleNameSize + 1] = {};
    std::memcpy(module, context.sender.module, kModuleNameSize);
    packet->setServerName(
        nameField(reinterpret_cast<const std::uint8_t*>(context.sender.connection),
                  kConnectionNameSize)
            .c_str());
    packet->setRoutineName(module);
    packet->conversationAddr = static_cast<std::uint32_t>(context.sender.conversation);
    agent->enqueuePacket(packet);
    return 0;
  }
  closeConnection();
  return -1;
}

void CExSocket::processExecutorData(const std::uint8_t* value, std::size_t length) {
  traceCall("processExecutorData");
  AgentContext* agent = AgentContext::instance();
  Logger& log = receiveLog();
  const std::string name = nameField(value, length < kConnectionNameSize ? length : 32);
  const std::uint8_t flags = length > 36 ? value[36] : 0;
  if (greeted) {
    // A peer greets once: another greeting on the open link (a second name,
    // another proof) is refused, and the link ends.
    const std::string inserts = std::string(nameOrUnknown()) + "|" +
                                net::InetAddress::formatHostPort(hostText, port, 0).c_str() + "|";
    log.log(kSecondGreeting, inserts.c_str());
    shutdownBoth();
    closeConnection();
    return;
  }
  greeted = true;
  if (partnerName[0] == '\0') {
    if (!acceptableName(name)) return;
    // Let in beside other links of that name (a partner opens a link per
    // transfer, a CONNECT link may stand beside them): the name is only
    // claimed here; the link holds it once its handshake has ended.
    std::snprintf(partnerName, sizeof partnerName, "%s", name.c_str());
    kind = kLinkAgent;
    identified = true;
  } else {
    const std::string proven = provenPartnerName();
    if (name != partnerName || ::strcasecmp(name.c_str(), proven.c_str()) != 0) {
      const std::string inserts =
          (name != partnerName ? std::string(partnerName) : proven) + "|" + name + "|";
      quitConnect(2000061, inserts.c_str());
      shutdownBoth();
      closeConnection();
      return;
    }
    if (gssState == kGssPlain) {
      if ((flags & 0x20) != 0) {
        quitConnect(2003077, (std::string(partnerName) + "|").c_str());
        shutdownBoth();
        closeConnection();
        return;
      }
      quitConnect(0, nullptr);
    }
    sendExecutorData();
  }
  log.log(2000006, (std::string(partnerName) + "|").c_str());
  if (length > 36) {
    if ((flags & 0x80) != 0) protection = kProtectionPlain;
    if ((flags & 0x20) != 0) protection = kProtectionGss;
  }
  if (gssState == kGssExpected && kind == kLinkAgent && initiatorCredential != nullptr) {
    try {
      GSSContext::duplicateCredential(initiatorCredential, &security.credential());
      GSSBuffer token = security.initSecContext(nullptr, 0, agent->gssName);
      security.setQualityOfProtection(agent->protectionLevel);
      sendGssFrame(token.bytes(), token.length(), agent->protectionLevel);
    } catch (GSSException& e) {
      log.trace("Unable to initialize security context.");
      log.log(2000143, (std::string(e.what()) + "|").c_str());
    }
    GSSContext::releaseCredential(&initiatorCredential);
  }
}

void CExSocket::processCloseConn(const std::uint8_t* value, std::size_t length) {
  traceCall("processCloseConn");
  CrsFrame* frame = mainWindow();
  const std::string name = nameField(value, length);
  receiveLog().log(2000060, (name + "|").c_str());
  // The link that holds the name, else the first that claims it.
  CExSocket* named = nullptr;
  for (int i = frame->firstLinkIndex; i < kSocketTableSize; ++i) {
    CExSocket* s = frame->sockets[i];
    if (s == nullptr || s->kind != kLinkAgent || name != s->partnerName) continue;
    if (s->holdsName()) {
      named = s;
      break;
    }
    if (named == nullptr) named = s;
  }
  if (named == nullptr) return;
  named->shutdownBoth();
  named->closeConnection();
}

void CExSocket::processCallBackInfo(const std::uint8_t* value, std::size_t length) {
  MessageContext& context = mainWindow()->messageContext;
  std::size_t at = 0;
  while (at + 2 <= length) {
    const std::uint8_t type = value[at];
    const std::size_t n = value[at + 1];
    const std::uint8_t* inner = value + at + 2;
    if (at + 2 + n > length) break;
    if (type == kAttrRoutineName) {
      std::memset(context.sender.module, ' ', kModuleNameSize);
      std::memcpy(context.sender.module, inner, n < kModuleNameSize ? n : kModuleNameSize);
    } else if (type == kAttrConversationsAddr && n >= 4) {
      context.sender.conversation = static_cast<std::int32_t>(load32(inner));
    } else if (type == kAttrServerNameVar) {
      takeSenderConnection(*this, context, inner, n);
    }
    at += 2 + n;
  }
}

}  // namespace jx7
