// CExSocket, one TCP link of the agent: a listen socket, the link to one of
// the server's CPs (the CP link), or a link to another agent or a job
// messenger, accepted or opened by this agent. Its notifications (accept,
// connect, receive, send, close) come from the main window's event loop; the
// socket table that holds the links is the main window's (crs_frame.h).
//
// This file declares the link; ex_socket.cpp opens, greets and closes links,
// ex_socket_send.cpp writes frames (the in-place frame writer, sendAll with
// the unsent rest), ex_socket_receive.cpp reads them (frames, checks, the
// security handshake, unsealing, records and dispatch), and
// ex_socket_admission.cpp decides what a link may do before its peer is
// proven (README: "Trust on a link").
//
// Threads: the loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/inet_address.h"
#include "agent/base/peer_log_budget.h"
#include "agent/base/socket.h"
#include "agent/base/tstring.h"
#include "agent/core/link_id.h"
#include "agent/core/message_context.h"
#include "agent/protocol/gss_context.h"
#include "platform/event_loop.h"

namespace jx7 {

class CrsFrame;

// What a link is.
enum SocketKind : std::int32_t {
  kLinkUndecided = 0,  // listen sockets; accepted links until the peer names itself
  kLinkCp = 1,         // a link to a CP of the server
  kLinkAgent = 2,      // another agent, the job messenger, a transfer partner
};

// The security handshake's state on a link.
enum GssState : std::int32_t {
  kGssPlain = 0,        // no handshake
  kGssExpected = 1,     // expected or unfinished
  kGssEstablished = 2,  // security context established
};

// How application frames are protected on a link.
enum Protection : std::int32_t {
  kProtectionUndecided = 0,
  kProtectionPlain = 1,
  kProtectionScrambled = 2,
  kProtectionGss = 3,
};

// A server request that waits for an outbound link (CONNECT): answered by
// quitConnect once the link is up or has failed.
struct PendingRequest {
  char senderModule[kModuleNameSize];
  std::int32_t senderConversation = 0;
  std::uint8_t header[kMessageHeaderSize];
};

// The kernel module's start of the logon, called once the CP link's security
// context is established (exStart).
class LogonStarter {
 public:
  virtual ~LogonStarter() = default;
  virtual void startLogon() = 0;
};

// A CP that a CP's ServerData announced, kept on its link until the logon
// answer (EXSTRTQ2) has come on it; then it goes into [CP_LIST].
struct AnnouncedCp {
  std::uint16_t port = 0;
  tstring host;
};

// What links may do before their peer is proven.
// The largest frame a peer may announce before its link is admitted (a
// remote address not on the allowed list, before the security handshake):
// room for the greeting and the handshake, nothing more is buffered.
inline constexpr std::uint32_t kGreetingFrameLimit = 4096;
// Slots of the socket table that only loopback and allowed peers may take,
// and that no link which has not proven itself takes.
inline constexpr int kReservedSlots = 64;
// Seconds an agent link may take to complete a frame it has begun (a CP
// link takes [TCP/IP] logonTimeout).
inline constexpr std::uint32_t kAgentFrameSeconds = 30;
// Descriptors that accepting leaves free for the agent's own files.
inline constexpr int kDescriptorReserve = 16;
// Links of one sender that have not proven themselves: at most this many at
// once. A sender is a local user (the owner of the peer's socket, which the
// kernel names at accept), another host by its IPv4 address, an IPv6 host by
// its /64. Root's and the agent's own account's links from this host, and
// those of allowed addresses (the server's, its partners'), are not bounded.
inline constexpr int kUnprovenLinksPerSender = 16;
// Links that have not proven themselves, of all senders together, hold at
// most this share of the descriptors (1/n of the soft limit): the rest stays
// for the agent's own work (files, jobs, transfers) and the links of root,
// of its own account, of the server and of allowed partners.
inline constexpr int kUnprovenDescriptorShare = 2;
// Connections taken from the listen queue in one turn of the loop: the
// links' own events are served between two batches.
inline constexpr int kAcceptsPerTurn = 64;
// The listen queue (the kernel takes at most net.core.somaxconn).
inline constexpr int kListenBacklog = 4096;
// A flood of one sender ends when nothing of his came at the door for this
// long.
inline constexpr std::uint32_t kFloodQuietSeconds = 2;

// What accepting knows of a connection before it becomes a link.
struct DoorPeer {
  bool allowed = false;  // a loopback address, or one on the allowed list
  bool local = false;    // a socket of this host: its owner known, or an address of this host
  bool ownerKnown = false;
  uid_t owner = static_cast<uid_t>(-1);  // -1: a local peer whose owner the kernel did not name
};
// What the table holds as a batch of accepts begins, and what the batch took.
struct DoorRoom {
  int freeSlots = 0;      // before the connection takes one
  int unproven = 0;       // bounded links that have not proven themselves, all senders
  int unprovenLimit = 0;  // the most of them the descriptors allow
};
enum class DoorVerdict {
  kAdmit,
  kReservedSlots,  // the last slots are kept for this host and allowed peers
  kSenderCap,      // the sender holds kUnprovenLinksPerSender unproven links already
  kUnprovenShare,  // unproven links hold their share of the slots or the descriptors
};
// The rule of the door: `heldBySender` the unproven links the peer's sender
// holds, `agentUid` the account the agent runs as.
DoorVerdict doorVerdict(const DoorPeer& peer, const DoorRoom& room, int heldBySender,
                        uid_t agentUid);
// The links the door bounds: a local user's but root's and the agent's own
// account's (an owner the kernel did not name is bounded as one user), and
// those of another host whose address is not allowed.
bool boundedAtDoor(const DoorPeer& peer, uid_t agentUid);
// The most unproven links a soft descriptor limit allows (its share).
int unprovenLimitOf(std::uint64_t softLimit);

// What the door logs of one sender's flood: its start once (his first
// connection refused over the cap; each refusal has no line of its own), and
// its end with the count once nothing of his came for kFloodQuietSeconds.
// Both lines are his (the log's budget of peers' lines, as notices: held to
// the cap of all senders, not to his share). At most kFloodOwners senders
// are followed; the loop thread's.
class DoorFloods {
 public:
  static constexpr std::size_t kFloodOwners = 256;
  // His connection was refused over the cap.
  void refused(const PeerSender& sender, std::uint32_t now);
  // Ends, with their lines, the floods that went quiet (the check timer).
  void endQuiet(std::uint32_t now);

 private:
  struct Owner {
    PeerSender sender;
    std::uint32_t floodStart = 0;
    std::uint32_t lastSeen = 0;
    std::uint64_t refused = 0;
  };
  std::vector<Owner> owners_;
};

// Who a connection at the door is to the log's budget of peers' lines: a
// local user by the owner the kernel names (root and the agent's own account
// own the agent anyway: no sender), a peer elsewhere by its address.
PeerSender doorSender(const DoorPeer& peer, const net::InetAddress& address, uid_t agentUid);

// A request of an unproven peer that nobody serves (no module of its name,
// a module that does not know the message): the link whose input is being
// handled (PeerCause) carries nothing more once the answer is out. Nothing
// for a proven link, or outside a link's handling.
void endCausingLinkAfterAnswer();

// One batch of accepts at the door, which sees the table as it was at the
// batch's start plus what the batch admitted.
class Door {
 public:
  explicit Door(CrsFrame& frame);
  // No slot left for another link.
  bool full() const noexcept { return room_.freeSlots <= 0; }
  // Decides on the connection `fd` from `address` whose owner `owner` is
  // (null: the kernel named none): true to admit it (the caller makes the
  // link and calls admitted); else it is refused, closed (a reset: nothing
  // of it stays behind), and the refusal logged once per flood.
  bool decide(int fd, const net::InetAddress& address, const sys::PeerCredentials* owner);
  // The admitted connection took a slot (and, when bounded, its sender's share).
  void admitted();
  // What the last decision knew of its peer, and whom the door bounds it as
  // (kind kNone: not bounded).
  const DoorPeer& peer() const noexcept { return peer_; }
  const PeerSender& sender() const noexcept { return sender_; }

 private:
  // A sender as a sortable key.
  struct Key {
    std::uint64_t high = 0, low = 0;
    auto operator<=>(const Key&) const = default;
  };
  static Key keyOf(const PeerSender& sender);
  int heldBy(const Key& key) const;

  CrsFrame& frame_;
  DoorRoom room_;
  // The senders of the bounded unproven links, one entry per link: those of
  // the table sorted, then those the batch admitted.
  std::vector<Key> held_;
  std::size_t sorted_ = 0;
  DoorPeer peer_;      // of the last decision
  PeerSender sender_;  // of the last decision, kNone when not bounded
};

// Says at start, once, when the owner of a link from this host does not come
// from netlink (2001310: which source names it instead), or from nowhere
// (2001311: what that costs); nothing when netlink names it.
void reportPeerOwnerSource(CrsFrame& frame);

// The greeting record AgentData, a frame of its own.
inline constexpr std::size_t kAgentDataSize = 122;
inline constexpr std::uint8_t kAgentDataFlags = 0xE0;

// The 122 bytes of AgentData: the agent name (blank-padded to 32), the main
// listen port, the flags 0xE0 and the 16-byte peer proof.
void buildAgentData(std::uint8_t out[kAgentDataSize], const char* agentName, std::int32_t port,
                    const std::uint8_t proof[16]);
// The peer proof: the MD5 digest of the 32-byte blank-padded agent name,
// enciphered (AES-256, ECB) under the agent's name key of the key store.
// 0, or the key store's code with 16 zero bytes in `proof`.
int computePeerProof(const char* agentName, std::uint8_t proof[16]);

// The in-place frame writer. In front of the user data: the header, then
// ChiffreKey (scrambled links), RoutineName, ConversationsAddr, UserData or
// UserDataLong; behind it the sender address (ServerNameVar or CallBackInfo).
inline constexpr std::size_t kFrameRoomBefore = 75;  // 48 + 6 + 10 + 6 + 5
inline constexpr std::size_t kFrameRoomAfter = 53;   // CallBackInfo with all three records
struct FrameSpan {
  std::uint8_t* start;
  std::size_t length;
};
// Writes the frame around `length` bytes at `data`: kFrameRoomBefore bytes
// before and kFrameRoomAfter after it must be writable. With `scrambled` the
// ChiffreKey record carries `seed` and everything behind it is scrambled.
FrameSpan writeFrame(std::uint8_t* data, std::size_t length, const MessageContext& context,
                     bool scrambled, std::uint32_t seed);
// The 48-byte header for a body of `bodyLength` bytes; the total length.
std::size_t fillTcpHeader(std::uint8_t* frame, std::size_t bodyLength);

class CExSocket : public platform::SocketHandler {
 public:
  // A link in the first free slot from the first link index up; null when
  // every slot up to 2047 is taken.
  static CExSocket* createSocket();
  // A link in the given slot (below 2048; a link there is deleted first).
  static CExSocket* createSocket(int index);
  // Clears the socket's slot, closes its platform socket and queues the
  // object for deletion (the check timer deletes it); an object that is not
  // in its slot is only logged.
  static void deleteSocket(CExSocket* socket);

  ~CExSocket() override;
  CExSocket(const CExSocket&) = delete;
  CExSocket& operator=(const CExSocket&) = delete;

  // Opens an outbound link to a resolved address, bound to the agent's bind
  // address: true when connected or under way (OnConnect follows). With
  // `synchronous` a failure throws sys::IOException.
  bool myConnect(const net::InetAddress& address, bool fromCpList, bool synchronous);
  // Resolves the host on the resolver thread, then myConnect (not from the
  // CP list, asynchronous); `done` gets the result on the loop thread. The
  // link must outlive the answer or be deleted (the answer is then dropped).
  void connectToHost(const tstring& host, int port, std::function<void(bool started)> done);

  // A link's socket that leaves the loop for a transfer session: the
  // descriptor (open, now its new owner's; -1 when the link had none), the
  // bytes read behind the frame being handled (and an unfinished frame),
  // and what the link had not written yet.
  struct DetachedSocket {
    int fd = -1;
    std::vector<std::uint8_t> unread;
    std::vector<std::uint8_t> unsent;
  };
  // Takes the socket away from the loop; the link then holds none (and its
  // handling of the current read ends). Nothing the partner sent is lost.
  DetachedSocket detachForTransfer();

  // The link is up: marked, options applied.
  void setConnected();
  // Buffer sizes, no-delay and keep-alive from the settings.
  void mySetSockOpt();
  // Sends the AgentData greeting.
  void sendExecutorData();
  // Answers every pending request: QUITT "OK" for 0, else "NK" with the
  // number and the inserts (logged first).
  void quitConnect(std::int32_t number, const char* inserts);
  // The kernel module's logon start (the CP link's handshake ended).
  void exStart();

  // Notifications (the platform's error code).
  void OnAccept(int error);
  void OnConnect(int error);
  void OnReceive(int error);
  void OnSend(int error);
  void OnClose(int error);
  // Closes the platform socket; the object stays.
  void Close();
  // Shuts both directions down (the peer reads the end).
  void shutdownBoth();

  // Creates the platform socket of the address's family, bound to it, with
  // the notifications; listen sockets reuse their address. False with the
  // system's code in *error.
  bool createBound(const net::InetAddress& address, unsigned events, bool listening, int* error);
  // Takes over a listening socket another process bound (the service
  // manager's), with the notifications; the descriptor is the socket's from
  // now on. False with the system's code in *error (the caller closes it).
  bool adoptListening(int fd, unsigned events, int* error);

  // Writes a message as a frame (Part of the frame writer, ex_socket_send.cpp).
  // `data` null: the main window's output message; the force flag lets a
  // message pass on a CP link before the server is ready. True when the
  // frame was taken (written, or its unsent rest kept).
  bool Send(MessageContext& context, std::uint8_t* data, int force);
  // Writes all bytes: what the socket does not take now is kept and written
  // when the link turns writable. The length, or the bytes written before a
  // failure.
  long sendAll(const std::uint8_t* bytes, std::size_t length);
  // A protected frame whose body did not fit behind its header.
  bool sendOtherWay(const std::uint8_t* header, const std::uint8_t* body, std::size_t bodyLength);
  // "Message to" with the body at tcp/ip level '1' and above.
  void traceOutgoing(const std::uint8_t* frame, std::size_t length);

  // Frame reception (ex_socket_receive.cpp). checkMessage runs the frame
  // checker: 1 when the frame passes, else logged, the link closed, 0.
  int checkMessage(std::uint8_t* frame, std::size_t length, std::uint32_t flags);
  // Walks the records of a frame body (its header in front of it): 0 when
  // the rest of the read must be dropped.
  int processMessage(std::uint8_t* body, std::size_t length);
  // Converts and checks the user data in the input area: 1 to dispatch, 0
  // when it was answered and the link stays open, -1 when the link closed.
  int checkUsrData(std::uint8_t* data, std::size_t length);
  // The message being handled is the last this link takes (a module refused
  // it): the answer, if any, still goes out, then the link closes, and what
  // came behind the message is dropped unread. False for the CP link, which
  // stays.
  bool endAfterAnswer();
  bool ending() const noexcept { return ending_; }
  void processExecutorData(const std::uint8_t* value, std::size_t length);
  void processCloseConn(const std::uint8_t* value, std::size_t length);
  void processServerData(const std::uint8_t* value, std::size_t length);
  void processCallBackInfo(const std::uint8_t* value, std::size_t length);
  void processCpServerList(const std::uint8_t* value, std::size_t length);
  // Keeps the start of an unfinished frame on the link (false without
  // memory); later reads append to it. getPartBuf moves the completed frame
  // to the start of the input area: its length, or -1 when there is no
  // room (the link is then closed).
  bool setPartBuf(const std::uint8_t* bytes, std::size_t count);
  long getPartBuf();
  // The header check's flags (0x94, 0x194 on a CP link) and the body
  // check's (0x60, plus 1 or 2 on a CP link).
  std::uint32_t headerFlags() const;
  std::uint32_t bodyFlags() const;

  // Admission (ex_socket_admission.cpp).
  // The peer's address is loopback or on the allowed list.
  bool addressAllowed() const;
  static bool addressAllowed(const net::InetAddress& address);
  // An accepted link that the door bounds (boundedAtDoor) and that has not
  // proven itself (no security context established): `sender` gets whom
  // it counts against.
  bool unprovenSender(PeerSender& sender) const;
  // True until the peer may send more than a greeting: an accepted or
  // outbound link in GSS state 1 whose address is not allowed.
  bool greetingOnly() const;
  // The largest frame this link may receive (0: no limit of its own).
  std::uint32_t frameLimit() const;
  // Refuses a frame whose announced length exceeds the link's limit, before
  // any of it is buffered: logged, link closed, true.
  bool refuseOversize(std::uint32_t length);
  // On a CP link before its security context is established only
  // ServerData passes (handshake frames and key store commands take their
  // own way): false, logged with the frame masked and the link closed, for
  // anything else.
  bool passesBeforeSecured(const std::uint8_t* frame, std::size_t length);
  // A CP link that ends after it received data is followed by the next
  // connect at once, unless it ended before the server proved itself
  // (`secured` false: a refused frame, a fake or broken server) for the
  // second time or more in a row: then the check timer connects after 1,
  // 2, 4 ... seconds, at most the connect interval (logged, 2001353), and
  // this gives true. A secured link ends the row (false).
  bool reconnectLater(bool secured);
  // A plain frame of an accepted link before the handshake: only from a
  // loopback or allowed address unless it is the greeting (2000100, link
  // closed, false).
  bool admitPlainFrame(const std::uint8_t* frame);
  // A name an AgentData may give its link: not the agent's own, not
  // "*SERVER", not a CP's, not that of a partner proven on a link this agent
  // opened (its security context established): logged, link closed, false.
  bool acceptableName(const std::string& name);
  // The name the handshake of a link this agent opens will prove: that of
  // the partner whose delegated credential it holds (the peer must hold
  // that partner's key), else the name it was opened for. The partner's
  // greeting must give it (any case). An accepted link has nothing of the
  // kind: the token a partner presents names this agent only.
  std::string provenPartnerName() const;
  // Who this link's peer is to the log's budget of peers' lines: no sender
  // once the protocol proved it (its security context established) or for
  // root's and the agent's own account's links from this host; else the
  // local user who owns its socket, or its address. Names the link (also
  // when it names no sender).
  PeerSender peerSender() const;
  // The same, whatever the protocol proved: the sender of bytes that prove
  // nothing on a proven link (a frame that did not unseal).
  PeerSender unprovenSender() const;
  // What goes to a partner by name may leave by this link: a CP link or an
  // agent link, up, with a name, whose security context is established. A
  // plain link, or one whose peer has only greeted, holds no name, whatever
  // it claimed and whichever link of that name leaves.
  bool holdsName() const;
  // Seconds this link may take to complete a frame it has begun (0: any).
  std::uint32_t frameSeconds() const;
  // The message (user data, its name first) may come over this link by the
  // link table (link_messages.h); else it is logged with the peer's address
  // (2001200), the link closed, false. A name without a row is left to the
  // conversion on the secured CP link (QUITT 7) and refused elsewhere.
  bool admitMessage(const std::uint8_t* data, std::size_t length);

  void traceCall(const char* text);
  void traceEvent(const char* text, int error);
  // The partner name, else host text and port joined by a colon.
  tstring formatPeerAddress() const;
  // The partner name, padded to 32 for messages, else "*UNKNOWN".
  const char* nameOrUnknown() const { return partnerName[0] != '\0' ? partnerName : "*UNKNOWN"; }

  // Bytes written by sendAll that wait for the link to turn writable.
  std::size_t unsentBytes() const noexcept { return unsent_.size() - unsentStart_; }
  // Waits, at most `timeoutMs`, for the link to take its unsent rest (the
  // shutdown's last frames); true when nothing is left.
  bool drainUnsent(int timeoutMs);
  // The platform socket's descriptor (-1 when closed).
  int descriptor() const;
  bool isOpen() const noexcept { return id_.valid(); }
  platform::SocketId socketId() const noexcept { return id_; }
  bool isListener() const noexcept { return listening_; }
  // The link in `slot` when it is still the one with `serial`, else null.
  static CExSocket* find(int slot, std::uint64_t serial);
  static CExSocket* find(LinkId link) { return find(link.slot, link.serial); }
  std::uint64_t serial() const noexcept { return serial_; }
  // What this link is, whatever name its peer gives.
  LinkId id() const noexcept { return LinkId{index, serial_}; }

  // Fields of the link.
  std::int32_t index;
  std::int32_t kind = kLinkUndecided;
  bool identified = false;
  // The peer's greeting came (AgentData): a second one is refused.
  bool greeted = false;
  // The name the peer gave (or the one this agent called): anybody may greet
  // with any name, so only holdsName() lets something go to it.
  char partnerName[33] = {};
  tstring hostText;
  std::int32_t transferSession = 0;
  std::uint16_t port = 0;
  bool connected = false;
  std::vector<std::uint8_t> partial;  // an unfinished frame between two receipts
  std::uint32_t partialSince = 0;     // tick of its first bytes; 0: none
  std::deque<PendingRequest> pendingRequests;
  std::uint32_t tick = 0;
  std::int64_t pingTime = 0;
  bool asyncMark = false;
  bool queryFlag = false;
  bool fromCpList = false;
  std::int32_t transferHandle = 0;  // the transfer's reverse mark (1: hand the request over)
  // Opened by this agent for its partner (openPartnerLink): once secured, the
  // only kind of link that carries what this agent sends to a partner by
  // name (partnerLinkFor).
  bool outbound = false;
  std::int32_t protection = kProtectionUndecided;
  std::int32_t receiveCount = 0;
  std::int32_t gssState = kGssExpected;
  GSSContext security;
  gss_cred_id_t initiatorCredential = nullptr;
  net::InetAddress partnerAddress;
  // Set when the first frame of an accepted link passed the admission: an
  // accepted link that is neither identified nor admitted within connwait
  // seconds is closed.
  bool admitted = false;
  // The tick of the last progress while an unsent rest waits; the link is
  // closed when the rest stays stuck longer than connwait seconds.
  std::uint32_t stallTick = 0;
  // The owner of the peer's socket, for links from this host (recorded at
  // accept; the job messenger's rule and the door read it).
  sys::PeerCredentials peerCredentials;
  bool hasPeerCredentials = false;
  // Taken from a listen socket; from a socket of this host (its owner
  // known, or an address of this host).
  bool accepted = false;
  bool localPeer = false;
  // Whom the door bounds this accepted link as until it proves itself
  // (kind kNone: not bounded).
  PeerSender boundAs;
  // The kernel module's logon has been started on this link (once per link).
  bool logonStarted = false;
  // The CPs this CP link's ServerData announced, for [CP_LIST] once the
  // logon answer came on it; cleared by Close.
  std::vector<AnnouncedCp> announcedCps;
  // Why the last connect could not start (resolver or system text).
  tstring connectError;

 private:
  // A "GSS" frame while the handshake is expected: 0 when the rest of the
  // read must be dropped.
  int handshakeStep(std::uint8_t* frame, std::size_t length);
  // Unseals the body of a frame in place; its new body length, or -1 (the
  // link is then closed).
  long unwrapBody(std::uint8_t* frame, std::size_t length);
  // A "GSS" frame around `body`, written with one send; a qop of 0 or more
  // marks the initiator's first token ("Q" and the digit).
  void sendGssFrame(const std::uint8_t* body, std::size_t length, int qop);
  // The frames of `total` bytes at the input area's start `area`: each
  // complete one handled in turn, an unfinished rest kept on the link.
  void handleFrames(std::uint8_t* area, std::size_t total);
  // A read that continues the unfinished frame: appended to it, at most
  // what it holds already (the buffer grows with what came, not with what
  // was announced), handled once complete.
  void continuePartial();
  // handleFrames over a read; a read that nothing was written back for while
  // it was handled is acknowledged at once.
  void handleReadFrames(std::uint8_t* area, std::size_t total);
  // Closes the link as the reception does ("CloseConnection", OnClose).
  void closeConnection();
  // A link that ends after its answer: closed once nothing of it is left
  // unsent (else OnSend closes it; the stall check, if it never goes).
  void endIfSent();

  explicit CExSocket(int slot);
  void onSocketEvent(platform::SocketId socket, unsigned event, int error) override;
  // Writes the kept rest; true when nothing is left.
  bool flushUnsent();

  platform::SocketId id_;
  bool listening_ = false;
  // sendAll calls: a read handled without one was not answered at once.
  std::uint64_t framesWritten_ = 0;
  // While a frame is handled: the bytes of the read behind it.
  const std::uint8_t* unreadBegin_ = nullptr;
  std::size_t unreadLength_ = 0;
  std::vector<std::uint8_t> unsent_;
  std::size_t unsentStart_ = 0;
  bool ending_ = false;   // endAfterAnswer
  std::uint64_t serial_;  // unique in the process: late answers find their link by it
};

// Every link that the frame knows; tests and the crash state walk them.
inline constexpr int kSocketTableSize = 2048;

}  // namespace jx7
