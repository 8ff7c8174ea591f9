// FTModule's dispatch and life (open, close, the timer's status round), the
// helpers both sides of a transfer share (replies, the lists, holding
// messages for an item whose piece runs, running pieces), cancel and stop,
// the directory listings and their QUITT. The source side is in
// ft_module_send.cpp, the destination side in ft_module_receive.cpp.
#include "agent/filetransfer/ft_module.h"

#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <span>
#include <utility>

#include "agent/base/agent_settings.h"
#include "agent/base/code_table.h"
#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/core/partner_link.h"
#include "agent/filetransfer/ft_module_detail.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "platform/profile.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "shared-c/msgconv.h"

namespace jx7 {
namespace module_detail {

constexpr char kModuleName[] = "JXFTEX";
constexpr std::size_t kLinkInsertWidth = 240;
// A flood of messages that match no transfer of their link ends once this
// long passes without one.
constexpr std::int64_t kUnmatchedQuietMs = 1000;

bool tracing(char level) { return traceAt(kTraceFileTransfer, level); }

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::span<const std::uint8_t> bytesOf(const MessageBuffer& b) {
  return std::span<const std::uint8_t>(b.data,
                                       b.length > 0 ? static_cast<std::size_t>(b.length) : 0);
}

std::string name8(const std::uint8_t* message) {
  return ftmsg::trimmed(std::string_view(reinterpret_cast<const char*>(message), 8));
}

std::string partnerInserts(const FT_Area& a) {
  return idInsert(a.requestNumber()) + a.peer.substr(0, kLinkInsertWidth) + "|";
}

std::string routeText(const char* field, std::size_t size) {
  return ftmsg::trimmed(std::string_view(field, size));
}

std::string localPath(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

void logNumber(std::int32_t number, const std::string& inserts) {
  agentLog().log(static_cast<std::uint32_t>(number), inserts.c_str());
}

std::string idInsert(std::int32_t id) { return std::to_string(id) + "|"; }

char resumeMark(int flags) {
  return (flags & kFlagResume) != 0 ? '2' : (flags & kFlagRestartRecords) != 0 ? '1' : 0;
}

bool takeRestartRecords(FT_Area& a, const ftmsg::TransferRequest& r) {
  a.flags = a.version == 1 ? 0 : (r.flag & kFlagRestartRecords);
  if (r.restartBad) return false;
  if (r.own) {
    a.restartContent.assign(r.cont.begin(), r.cont.end());
    a.file.recordPath = r.own->path;
    a.records = r.own->records;
    a.file.tempId = r.own->tempId;
    a.restartFlags = r.own->flags & ftmsg::kMoveOutstanding;
    a.file.lastLineUnterminated = (r.own->flags & ftmsg::kLastLineUnterminated) != 0;
    a.file.tempFile = (r.own->flags & ftmsg::kTemporaryFile) != 0;
    a.flags |= kFlagResume | kFlagRestartRecords;
  }
  a.file.resuming = (a.flags & kFlagResume) != 0;
  return true;
}

FtError takeCodeTable(FT_Area& a, std::span<const std::uint8_t> code, bool receive) {
  if (code.size() == kCodeTableSize) {
    try {
      decodeTable(a.file.codeTable.data(), code.data(), code.size(), receive);
    } catch (const JXException& e) {
      return FtError{0, e.code(), std::string(e.text().c_str(), e.text().length())};
    }
  } else if (const AgentContext* agent = AgentContext::instance(); agent != nullptr) {
    std::memcpy(a.file.codeTable.data(), receive ? agent->jobCodeTable : agent->reportCodeTable,
                kCodeMapSize);
  }
  return {};
}

ftmsg::Options takeName(FT_Area& a, std::string name, const ftmsg::TransferRequest& r, bool receive,
                        const std::string& temporaryDirectory) {
  ftmsg::Options options;
  if (r.hasRest) {
    if (CrsFrame* frame = mainWindow(); frame != nullptr && traceAt(kTraceTcpIp, '1')) {
      frame->TraceData("FT RESTFELD", r.rest.data(), r.rest.size());
    }
    options = receive ? r.destinationOptions : r.sourceOptions;
  } else {
    ftmsg::takeNameOption(name, receive, options);
  }
  a.file.workingPath = substituteJxTemp(name, temporaryDirectory);
  a.file.finalPath = name;
  a.file.absolutePath = exIsAbsolutePath(a.file.workingPath.c_str());
  return options;
}

void put32(std::uint8_t* p, std::int64_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::int64_t testDataSize(const std::string& name) {
  const std::string component = lastComponent(name);
  const std::string prefix = "jx7_testdata_";
  if (component.size() <= prefix.size() || component.compare(0, prefix.size(), prefix) != 0) {
    return -1;
  }
  std::int64_t v = 0;
  for (std::size_t i = prefix.size(); i < component.size(); ++i) {
    const char c = component[i];
    if (c < '0' || c > '9' || v > (std::int64_t{1} << 40)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace module_detail

using namespace module_detail;

class FTModule::Iterator : public Module::TaskIterator {
 public:
  explicit Iterator(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
  bool hasNext() override { return next_ < ids_.size(); }
  std::int64_t next() override { return next_ < ids_.size() ? ids_[next_++] : 0; }

 private:
  std::vector<std::int64_t> ids_;
  std::size_t next_ = 0;
};

FTModule::FTModule() : Module(kModuleName, "File Transfer") {
  sendToLink = [](MessageContext& context, std::vector<std::uint8_t>& message, LinkId* link) {
    CrsFrame* frame = mainWindow();
    if (frame == nullptr) return false;
    context.replyLength = static_cast<std::int32_t>(message.size());
    if (std::memcmp(context.receiver.connection, "*SERVER ", 8) == 0) {
      return frame->SendMsg(context, message.data(), 0) == 1;
    }
    // A partner agent is reached over a proven link, never by its name alone
    // (anybody may greet with it): what the source sends goes to the
    // destination the request named only over a link this agent opened for
    // it and secured; answers go back over a secured link of the agent that
    // asked (its request could come over no other). Once a transfer runs on
    // a link, everything of it stays there.
    const bool toDestination = std::memcmp(message.data(), "FT_RECV ", 8) == 0 ||
                               std::memcmp(message.data(), "FT_DATA ", 8) == 0 ||
                               std::memcmp(message.data(), "FT_END  ", 8) == 0;
    return sendToPartner(context, message.data(), toDestination, link);
  };
  enqueue = [](LogicalPacket* packet) {
    AgentContext* agent = AgentContext::instance();
    if (agent == nullptr) {
      delete packet;
      return;
    }
    agent->enqueuePacket(packet);
  };
  arrivalLink = []() -> std::string {
    CrsFrame* frame = mainWindow();
    const CExSocket* link = frame != nullptr ? frame->currentSocket : nullptr;
    if (link == nullptr) return std::string();
    std::string name = link->partnerName;
    if (name.empty()) name = link->formatPeerAddress().c_str();
    return name.substr(0, kLinkInsertWidth);
  };
  arrivalLinkId = []() -> LinkId {
    CrsFrame* frame = mainWindow();
    const CExSocket* link = frame != nullptr ? frame->currentSocket : nullptr;
    return link != nullptr ? link->id() : LinkId{};
  };
  linkStands = [](LinkId id) {
    const CExSocket* link = CExSocket::find(id);
    return link != nullptr && link->holdsName();
  };
}

FTModule::~FTModule() { close(0); }

void FTModule::readSettings(bool testKeysOnly) {
  const AgentContext* agent = AgentContext::instance();
  const std::string ini = agent != nullptr ? agent->iniPath.c_str() : "";
  const auto text = [&](const char* section, const char* key, const char* fallback) {
    return platform::getProfileString(ini, section, key, fallback);
  };
  const auto flag = [&](const char* section, const char* key, bool fallback) {
    return platform::getProfileBool(ini, section, key, fallback);
  };
  const auto number = [&](const char* section, const char* key, const char* fallback) {
    return static_cast<std::int32_t>(
        std::strtol(text(section, key, fallback).c_str(), nullptr, 10));
  };
  settings_.readError = number("TEST", "FT_READERROR", "0");
  settings_.compressStrong = number("TEST", "COMPRESS_STRONG", "257");
  if (testKeysOnly) return;
  settings_.iniPath = ini;
  if (agent != nullptr) {
    settings_.compressStrongMB =
        static_cast<std::int32_t>(numberSetting(agent->ini, Setting::kFtCompressStrong));
    settings_.tempFile = switchSetting(agent->ini, Setting::kFtTempFile);
  }
  settings_.readAgain = flag("TEST", "ReadAgain", false);
  settings_.dontDecompress = flag("TEST", "dontdecompress", false);
  settings_.performanceTest = flag("TEST", "FT_Performance_Test", false);
  settings_.gate = text("TEST", "FT_TestGate", "");
  // Switches for tests change what a transfer does: say so.
  const struct {
    bool on;
    const char* what;
  } switches[] = {
      {settings_.readAgain, "ReadAgain"},
      {settings_.readError != 0, "FT_READERROR"},
      {settings_.compressStrong != 257, "COMPRESS_STRONG"},
      {settings_.dontDecompress, "dontdecompress"},
      {settings_.performanceTest, "FT_Performance_Test"},
      {!settings_.gate.empty(), "FT_TestGate"},
  };
  for (const auto& s : switches) {
    if (s.on) agentLog().trace("Warning: [TEST] %s is set: file transfers run for tests.", s.what);
  }
}

bool FTModule::open() {
  FunctionTrace scope("FTModule::open", kTraceFileTransfer);
  close(0);
  alive_->closing = false;
  readSettings(false);
  exReadHomeDirSettings();
  exReadHomeDirSettings();
  if (settings_.performanceTest) {
    testData_ = std::make_shared<std::vector<std::uint8_t>>(32768);
    std::size_t filled = 0;
    while (filled < testData_->size()) {
      const ssize_t n = ::getrandom(testData_->data() + filled, testData_->size() - filled, 0);
      if (n > 0) filled += static_cast<std::size_t>(n);
    }
  }
  setTimerInterval(1000);
  roundInterval_ = 1000;
  lastRound_ = monotonicMillis();
  partnerTimeout_ = 0;
  addMessageName("FT_RECV ");
  addMessageName("FT_SEND ");
  addMessageName("FT_DIR  ");
  return true;
}

void FTModule::onConnect() {
  const AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return;
  anonymous_ = agent->environmentText("anonymous_ft") == "Y";
  const std::int64_t seconds = agent->environmentInt("ft_con_timeout");
  // The timer looks at the waiting transfers every second; the status
  // round keeps its own interval.
  setTimerInterval(1000);
  roundInterval_ = seconds > 0 ? seconds * 1000 : 1000;
  lastRound_ = monotonicMillis();
  partnerTimeout_ = seconds > 0 ? seconds * 1000 : 0;
}

void FTModule::onTimer(std::int64_t now) {
  (void)now;
  expireWaiting();
  const std::int64_t at = monotonicMillis();
  if (unloggedUnmatched_ > 0 && lastUnmatched_ && at - *lastUnmatched_ >= kUnmatchedQuietMs) {
    logNumber(2000097, std::to_string(unloggedUnmatched_) + "|");
    unloggedUnmatched_ = 0;
  }
  if (at - lastRound_ < roundInterval_) return;
  lastRound_ = at;
  const AgentContext* agent = AgentContext::instance();
  if (agent != nullptr && agent->connected.load()) statusRound();
}

void FTModule::expireWaiting() {
  if (partnerTimeout_ <= 0) return;
  const std::int64_t now = monotonicMillis();
  for (const AreaPtr& area : std::list<AreaPtr>(transfers_)) {
    const FT_Area& a = *area;
    if (a.gone || a.busy || a.waitingSince == 0 || now - a.waitingSince < partnerTimeout_) {
      continue;
    }
    partnerLost(area);
  }
}

void FTModule::partnerLost(const AreaPtr& area) {
  FT_Area& a = *area;
  a.waitingSince = 0;
  const std::int32_t id = a.requestNumber();
  const std::string inserts = partnerInserts(a);
  logNumber(63025, inserts);
  if (a.kind == 0) {
    // Ends as if the destination had answered so: the requester learns it.
    a.lastLoggedError = 63025;
    std::vector<std::uint8_t> quit = ftmsg::buildQuit(
        a.requestHeader(), static_cast<std::uint32_t>(id), 0, 63025, inserts, 0, {});
    endTransfer(area, MessageBuffer{static_cast<std::int32_t>(quit.size()), quit.data()});
    return;
  }
  // Nothing the source sends is taken any more; what was written goes
  // (restart records keep it), then the transfer has ended.
  runPiece(
      area, [area] { area->discardDestination(); },
      [this, area, id] {
        logNumber(11409, idInsert(id));
        remove(area);
      });
}

void FTModule::statusRound() {
  if (!transfers_.empty()) agentLog().log(11417);
  const std::int64_t now = nowSeconds();
  const std::list<AreaPtr> all = transfers_;
  for (const AreaPtr& area : all) {
    if (area->kind == 0 && area->nextStatusTime < now) sendStatus(*area, {});
  }
  if (homeDirCacheMinutes() != 0) exPurgeHomeDirCache();
}

void FTModule::close(int reason) {
  (void)reason;
  alive_->closing = true;
  for (const AreaPtr& area : std::list<AreaPtr>(transfers_)) {
    logNumber(11409, idInsert(area->requestNumber()));
    remove(area);
  }
  for (const ListingPtr& listing : std::list<ListingPtr>(listings_)) removeListing(listing);
  testData_.reset();
  clearHomeDirCache();
}

bool FTModule::isBusy() { return !transfers_.empty() || !listings_.empty(); }

void FTModule::signal(std::uint64_t value, std::int64_t* word) {
  // The compression library's trace hook does nothing: nothing to hand on.
  (void)value;
  (void)word;
}

Module::TaskIterator* FTModule::newTaskIterator() {
  std::vector<std::int64_t> ids;
  for (const AreaPtr& a : transfers_) ids.push_back(a->requestNumber());
  for (const ListingPtr& l : listings_) ids.push_back(l->requestNumber());
  return new Iterator(std::move(ids));
}

int FTModule::process(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  FunctionTrace trace("FTModule::process", kTraceFileTransfer);
  if (input.data == nullptr || input.length < static_cast<std::int32_t>(ftmsg::kHeaderSize)) {
    return unknownMessage(context, input, output);
  }
  const std::string_view name(reinterpret_cast<const char*>(input.data), 8);
  int length;
  if (name == "FT_SEND " || name == "FT_SEND2") {
    length = execSend(context, input, output);
  } else if (name == "FT_RECV " || name == "FT-RECV2") {
    length = execRecv(context, input, output);
  } else if (name == "FT_DATA ") {
    length = execData(context, input, output);
  } else if (name == "FT_END  ") {
    length = execEnd(context, input, output);
  } else if (name == "FT_QUIT ") {
    length = execQuit(context, input, output);
  } else if (name == "FT_STA  ") {
    statusRound();
    length = 0;
  } else if (name == "FT_CAN  ") {
    length = execCancel(context, input, output);
  } else if (name == "FT_STOP ") {
    length = execStop(context, input);
  } else if (name == "FT_DIR  ") {
    length = execDir(context, input, output);
  } else if (name == "QUITT   ") {
    length = execQuitt(context, input, output);
  } else {
    return unknownMessage(context, input, output);
  }
  if (length > 0) traceOutput(output.data, static_cast<std::size_t>(length));
  return length;
}

// ------------------------------------------------------------------ helpers

std::string FTModule::temporaryDirectory() const {
  // Settled by the context's start, after the modules opened.
  const AgentContext* agent = AgentContext::instance();
  return agent != nullptr ? agent->tempPath.c_str() : "";
}

std::string FTModule::linkName() {
  if (replayLink_) return replayLink_->name;
  return arrivalLink ? arrivalLink() : std::string();
}

LinkId FTModule::linkId() {
  if (replayLink_) return replayLink_->id;
  return arrivalLinkId ? arrivalLinkId() : LinkId{};
}

bool FTModule::fromItsLink(const FT_Area& area) {
  return area.link == linkId() && area.peer == linkName();
}

void FTModule::logUnmatched(const std::string& inserts) {
  const std::int64_t now = monotonicMillis();
  const bool quiet = !lastUnmatched_ || now - *lastUnmatched_ >= kUnmatchedQuietMs;
  lastUnmatched_ = now;
  if (quiet && unloggedUnmatched_ == 0) {
    logNumber(2000095, inserts);
  } else {
    ++unloggedUnmatched_;
  }
}

void FTModule::traceOutput(const std::uint8_t* message, std::size_t length) {
  if (message == nullptr || length < ftmsg::kHeaderSize) return;
  if (traceLevel(kTraceTcpIp) <= '2' && tracing('8')) {
    const std::vector<std::uint8_t> masked = msgMaskedCopy(message, length);
    agentTrace().dump("Output-Message", masked.data(), static_cast<unsigned>(masked.size()));
  } else if (traceLevel(kTraceTcpIp) == '0' && tracing('5')) {
    agentTrace().trace("sending %s", name8(message).c_str());
  }
}

void FTModule::dumpArea(const FT_Area& a) {
  if (!tracing('9')) return;
  // The item's fields, never its password or restart content.
  agentTrace().trace(
      "FT Work-Area %.4s: id %d number %d kind %u state %u/%u peer '%s' type %c flags %d "
      "working '%s' final '%s' restart %lld size %lld bytes %lld records %lld compressed %lld "
      "compress_id %d temp %d/%d",
      a.eyecatcher, a.requestNumber(), a.number, a.kind, a.state, a.previousState, a.peer.c_str(),
      a.type, a.flags, a.file.workingPath.c_str(), a.file.finalPath.c_str(),
      static_cast<long long>(a.file.restartPosition), static_cast<long long>(a.fileSize),
      static_cast<long long>(a.bytesTransferred), static_cast<long long>(a.records),
      static_cast<long long>(a.compressedTotal), a.compressionId, a.file.tempFile ? 1 : 0,
      a.file.tempId);
}

int FTModule::reply(MessageContext& context, MessageBuffer output,
                    const std::vector<std::uint8_t>& message) {
  exReplyToSender(context);
  // The answer goes back over the link the message came by.
  const std::string link = linkName();
  const bool toPartner =
      !link.empty() && std::memcmp(context.receiver.connection, "*SERVER", 7) != 0;
  if (toPartner) {
    char module[kModuleNameSize + 1] = {};
    std::memcpy(module, context.receiver.module, kModuleNameSize);
    setMessageReceiver(context, link.c_str(), module, context.receiver.conversation);
  }
  // A partner's answer leaves here over the link it answers, not by the
  // core's routing of its name.
  if (toPartner || output.data == nullptr ||
      message.size() > static_cast<std::size_t>(output.length)) {
    std::vector<std::uint8_t> copy = message;
    traceOutput(copy.data(), copy.size());
    LinkId arrival = linkId();
    sendToLink(context, copy, &arrival);
    return 0;
  }
  std::memcpy(output.data, message.data(), message.size());
  return static_cast<int>(message.size());
}

bool FTModule::sendToPeer(const std::string& peer, std::int32_t conversation,
                          std::int32_t senderNumber, std::vector<std::uint8_t> message,
                          LinkId* link) {
  MessageContext c;
  setMessageReceiver(c, peer.c_str(), kModuleName, conversation);
  const AgentContext* agent = AgentContext::instance();
  if (senderNumber != 0 && agent != nullptr) {
    setMessageSender(c, agent->agentName.c_str(), kModuleName, senderNumber);
  } else {
    setMessageSender(c, nullptr, nullptr, 0);
  }
  traceOutput(message.data(), message.size());
  return sendToLink(c, message, link);
}

void FTModule::sendToRequester(const MessageRoute& route, std::int32_t conversation,
                               const std::vector<std::uint8_t>& message,
                               std::int32_t senderNumber) {
  auto* packet = new LogicalPacket;
  packet->setByteContent(message.data(), message.size(), false);
  packet->setServerName(routeText(route.connection, kConnectionNameSize).c_str());
  packet->setRoutineName(routeText(route.module, kModuleNameSize).c_str());
  packet->conversationAddr = static_cast<std::uint32_t>(conversation);
  const AgentContext* agent = AgentContext::instance();
  if (senderNumber != 0 && agent != nullptr) {
    packet->setCallBackServerName(agent->agentName.c_str());
    packet->setCallBackRoutineName(kModuleName);
    packet->callBackConversationAddr = static_cast<std::uint32_t>(senderNumber);
  }
  traceOutput(message.data(), message.size());
  enqueue(packet);
}

std::int32_t FTModule::nextNumber() {
  for (;;) {
    transferCounter_ = transferCounter_ == 0x7FFFFFFF ? 1 : transferCounter_ + 1;
    if (!findByNumber(transferCounter_)) return transferCounter_;
  }
}

std::int32_t FTModule::nextListingNumber() {
  for (;;) {
    listingCounter_ = listingCounter_ == 0x7FFFFFFF ? 1 : listingCounter_ + 1;
    if (!findListing(listingCounter_)) return listingCounter_;
  }
}

FTModule::AreaPtr FTModule::findByNumber(std::int32_t number) {
  for (const AreaPtr& a : transfers_) {
    if (a->number == number) return a;
  }
  return nullptr;
}

FTModule::AreaPtr FTModule::findByKey(std::int32_t transferId, std::uint16_t client) {
  WorkList* found =
      transferAnchor_ != nullptr ? transferAnchor_->find(transferId, client) : nullptr;
  for (const AreaPtr& a : transfers_) {
    if (a.get() == found) return a;
  }
  return nullptr;
}

FTModule::ListingPtr FTModule::findListing(std::int32_t number) {
  for (const ListingPtr& l : listings_) {
    if (l->number == number) return l;
  }
  return nullptr;
}

void FTModule::remove(const AreaPtr& area) {
  if (area->gone) return;
  area->gone = true;
  area->stopping = true;
  area->unlink();
  transfers_.remove(area);
}

void FTModule::removeListing(const ListingPtr& listing) {
  if (listing->gone) return;
  listing->gone = true;
  listing->unlink();
  listings_.remove(listing);
}

bool FTModule::hold(const AreaPtr& area, MessageContext& context, MessageBuffer input) {
  if (area->held.size() >= kMaxHeld) {
    agentTrace().trace("FT %d: a %.8s dropped, the transfer is busy.", area->requestNumber(),
                       reinterpret_cast<const char*>(input.data));
    return false;
  }
  area->held.push_back(
      FT_Area::Held{std::vector<std::uint8_t>(input.data, input.data + input.length), context,
                    linkName(), linkId()});
  area->answerWaiting = true;
  return true;
}

void FTModule::runHeld(const AreaPtr& area) {
  while (!area->held.empty() && !area->busy && !area->gone) {
    FT_Area::Held next = std::move(area->held.front());
    area->held.pop_front();
    replayLink_ = Arrival{next.link, next.linkId};
    std::vector<std::uint8_t> output(kMessageAreaSize);
    const int length =
        process(next.context,
                MessageBuffer{static_cast<std::int32_t>(next.message.size()), next.message.data()},
                MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
    replayLink_.reset();
    if (length > 0) {
      output.resize(static_cast<std::size_t>(length));
      sendToLink(next.context, output, &next.linkId);
    }
  }
}

bool FTModule::runPiece(const AreaPtr& area, std::function<void()> work,
                        std::function<void()> done) {
  AgentContext* agent = AgentContext::instance();
  area->busy = true;
  const std::weak_ptr<Alive> alive = alive_;
  // A piece reports its own failures; an exception out of one ends the transfer.
  auto thrown = std::make_shared<FtError>();
  auto guarded = [area, thrown, work = std::move(work)] {
    const auto failed = [&](std::int32_t number, const std::string& text) {
      *thrown = FtError{0, number, ftmsg::ownInsert(area->file.workingPath + "|" + text)};
    };
    try {
      work();
    } catch (const std::bad_alloc&) {
      failed(11406, "");
    } catch (const OutOfMemoryException&) {
      failed(11406, "");
    } catch (const RuntimeException& e) {
      failed(11433, e.what());
    } catch (const std::exception& e) {
      failed(11433, e.what());
    } catch (...) {
      failed(11433, "");
    }
  };
  auto completion = [this, alive, area, thrown, done = std::move(done)] {
    if (alive.expired()) return;
    area->busy = false;
    if (area->gone) return;
    if (*thrown) {
      pieceFailed(area, *thrown);
      return;
    }
    done();
    runHeld(area);
  };
  const bool taken =
      agent != nullptr && agent->workers.submit(std::move(guarded), std::move(completion));
  if (!taken) {
    area->busy = false;
    agentTrace().trace("FT %d not served: the agent is ending.", area->requestNumber());
    remove(area);
  }
  return taken;
}

FTModule::AreaPtr FTModule::startItem(MessageContext& context, MessageBuffer input,
                                      MessageBuffer output, std::int32_t transferId,
                                      const std::string& fileName, bool fromPartner, int* answer) {
  *answer = 0;
  AreaPtr area = findByKey(transferId, ftmsg::clientOf(input.data));
  if (area != nullptr && fromPartner &&
      !(area->kind == 1 && (fromItsLink(*area) || !linkStands(area->link)))) {
    // Only the transfer's own partner starts it over, or anybody once its
    // link has gone (a source that came back after a crash).
    *answer = unmatched(context, input, output, "FT_RECV");
    return nullptr;
  }
  if (area != nullptr && area->busy) {
    hold(area, context, input);
    return nullptr;
  }
  std::int32_t number = 0;
  if (area != nullptr) {
    // The same transfer asked again: its item starts over under its number.
    number = area->number;
    remove(area);
  } else if (transfers_.size() >= kMaxTransfers) {
    char inserts[ftmsg::kInsertSize + 1] = {};
    exFormatFileError(fileName.c_str(), inserts, static_cast<int>(ftmsg::kInsertSize),
                      platform::ERROR_TOO_MANY_OPEN_FILES);
    *answer = refuse(context, input, output, transferId, FtError{0, 11402, inserts});
    return nullptr;
  } else {
    number = nextNumber();
  }
  area = std::make_shared<FT_Area>(&transferAnchor_, input.data, transferId, number);
  transfers_.push_back(area);
  return area;
}

int FTModule::refuse(MessageContext& context, MessageBuffer input, MessageBuffer output,
                     std::int32_t transferId, const FtError& error) {
  logNumber(error.number, error.inserts);
  return reply(context, output,
               ftmsg::buildQuit(input.data, static_cast<std::uint32_t>(transferId), 0, error.number,
                                error.inserts, 0, {}));
}

void FTModule::pieceFailed(const AreaPtr& area, const FtError& error) {
  FT_Area& a = *area;
  logNumber(error.number, error.inserts);
  logNumber(11409, idInsert(a.requestNumber()));
  const std::vector<std::uint8_t> quit =
      ftmsg::buildQuit(a.requestHeader(), static_cast<std::uint32_t>(a.requestNumber()), 0,
                       error.number, error.inserts, 0, a.counters());
  if (a.kind == 0) {
    sendToRequester(a.requester, a.requester.conversation, quit);
  } else {
    sendToPeer(a.peer, a.peerRoute.conversation, 0, quit, &a.link);
  }
  remove(area);
}

int FTModule::unmatched(MessageContext& context, MessageBuffer input, MessageBuffer output,
                        const char* name) {
  const std::string inserts = std::string(name) + "|" + linkName() + "|";
  logUnmatched(inserts);
  const auto id = static_cast<std::uint32_t>(
      msg::View::message(bytesOf(input), msg::FT_DATA::kRow).getInt(msg::FT_DATA::i4transid));
  return reply(context, output, ftmsg::buildQuit(input.data, id, 0, 2000095, inserts, 0, {}));
}

// ----------------------------------------------------------- cancel and stop

int FTModule::execCancel(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  const auto id = static_cast<std::int32_t>(
      msg::View::message(bytesOf(input), msg::FT_CAN::kRow).getInt(msg::FT_CAN::ah_idnr));
  const std::string insert = idInsert(id);
  logNumber(11424, insert);
  const AreaPtr area = findByKey(id, ftmsg::clientOf(input.data));
  bool ok = false;
  std::int32_t number = 11426;
  if (area != nullptr && area->state == kStateEndSent) {
    number = 11475;
  } else if (area != nullptr) {
    area->state = kStateCancel;
    number = 11425;
    ok = true;
  }
  exReplyToSender(context);
  logNumber(number, insert);
  if (output.data == nullptr || output.length < 304) return 0;
  return static_cast<int>(exFillQuitt(output.data, static_cast<std::size_t>(output.length),
                                      input.data, ok, number, insert.c_str()));
}

int FTModule::execStop(MessageContext& context, MessageBuffer input) {
  (void)context;
  namespace S = msg::FT_STOP;
  const msg::View v = msg::View::message(bytesOf(input), S::kRow);
  const auto id = static_cast<std::int32_t>(v.getInt(S::i4transid));
  if (id != 0) return 0;  // what a stop of one transfer would do is not settled
  std::string cpeer(32, ' ');
  if (const std::span<const std::uint8_t> b = v.bytes(S::cpeer); b.size() == 32) {
    cpeer.assign(b.begin(), b.end());
  }
  const std::string peer = ftmsg::trimmed(cpeer);
  for (const AreaPtr& area : std::list<AreaPtr>(transfers_)) {
    if (area->peer != peer) continue;
    FT_Area& a = *area;
    const std::vector<std::uint8_t> quit = ftmsg::buildQuit(
        a.requestHeader(), static_cast<std::uint32_t>(a.requestNumber()), 0, 11416, cpeer, 0, {});
    logNumber(11416, cpeer);
    logNumber(11409, idInsert(a.requestNumber()));
    if (a.kind == 0 && routeText(a.requester.connection, kConnectionNameSize) != peer) {
      sendToRequester(a.requester, a.requester.conversation, quit);
    }
    remove(area);
  }
  return 0;
}

// ------------------------------------------------------------------ listings

int FTModule::execDir(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  (void)output;
  namespace D = msg::FT_DIR;
  const std::span<const std::uint8_t> message = bytesOf(input);
  const msg::View v = msg::View::message(message, D::kRow);
  const auto id = static_cast<std::int32_t>(v.getInt(D::ah_idnr));
  auto listing =
      std::make_shared<FT_DIR_AREA>(&listingAnchor_, input.data, id, nextListingNumber());
  listings_.push_back(listing);
  listing->requester = context.sender;
  const std::string filename = localPath(ftmsg::trimmed(v.text(D::filename)).substr(0, 255));
  const std::span<const std::uint8_t> folder = v.bytes(D::folder);
  const char recursive = folder.empty() ? ' ' : static_cast<char>(folder[0]);
  const std::string login = ftmsg::trimmed(v.text(D::logininfo));
  const std::span<const std::uint8_t> password =
      ftmsg::partOf(message, v.getInt(D::pwd_dist), v.getInt(D::pwd_len));
  const std::vector<std::uint8_t> cipher(password.begin(), password.end());
  auto error = std::make_shared<FtError>();
  const bool anonymous = anonymous_;
  const std::string gate = settings_.gate;
  AgentContext* agent = AgentContext::instance();
  const std::weak_ptr<Alive> alive = alive_;
  listing->busy = true;
  const bool taken = agent != nullptr &&
                     agent->workers.submit(
                         [listing, error, filename, recursive, login, cipher, anonymous, gate] {
                           try {
                             *error =
                                 listing->list(filename, recursive, login, cipher, anonymous, gate);
                           } catch (const std::bad_alloc&) {
                             listing->files.clear();
                             *error = FtError{0, 11406, ""};
                           } catch (...) {
                             listing->files.clear();
                             *error = FtError{0, 11436, ftmsg::ownInsert(filename)};
                           }
                         },
                         [this, alive, listing, error] {
                           if (alive.expired()) return;
                           listing->busy = false;
                           if (!listing->gone) listed(listing, *error);
                         });
  if (!taken) removeListing(listing);
  return 0;
}

void FTModule::listed(const ListingPtr& listing, const FtError& error) {
  if (error || listing->files.empty()) {
    if (error) logNumber(error.number, error.inserts);
    sendToRequester(listing->requester, listing->requester.conversation,
                    ftmsg::buildQuit(listing->requestHeader(),
                                     static_cast<std::uint32_t>(listing->requestNumber()), 0,
                                     error.number, error.inserts, 0, {}));
    removeListing(listing);
    return;
  }
  sendToRequester(listing->requester, 0, listing->nextFile(), listing->number);
}

int FTModule::execQuitt(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  namespace Q = msg::QUITT;
  const std::span<const std::uint8_t> message = bytesOf(input);
  const msg::View v = msg::View::message(message, Q::kRow);
  const ListingPtr listing = findListing(context.receiver.conversation);
  if (listing == nullptr || listing->busy) {
    const std::string inserts = "QUITT|" + linkName() + "|";
    logNumber(2000095, inserts);
    const std::vector<std::uint8_t> meld = ftmsg::buildMeld(input.data, 2000095, inserts);
    setMessageReceiver(context, "*SERVER", "JXMAIN_R", 0);
    setMessageSender(context, nullptr, nullptr, 0);
    if (output.data == nullptr || meld.size() > static_cast<std::size_t>(output.length)) return 0;
    std::memcpy(output.data, meld.data(), meld.size());
    return static_cast<int>(meld.size());
  }
  const auto id = static_cast<std::uint32_t>(listing->requestNumber());
  if (ftmsg::trimmed(v.text(Q::quitt)) == "NK") {
    const std::span<const std::uint8_t> insert = v.bytes(Q::msg_insert);
    sendToRequester(listing->requester, listing->requester.conversation,
                    ftmsg::buildQuit(listing->requestHeader(), id, 0,
                                     static_cast<std::int32_t>(v.getInt(Q::msgnr)),
                                     std::string(insert.begin(), insert.end()), 0, {}));
    removeListing(listing);
    return 0;
  }
  if (!listing->files.empty()) {
    sendToRequester(listing->requester, 0, listing->nextFile(), listing->number);
    return 0;
  }
  sendToRequester(listing->requester, listing->requester.conversation,
                  ftmsg::buildQuit(listing->requestHeader(), id, 0, 0, "", 0, {}));
  removeListing(listing);
  return 0;
}

Module* newFTModule() { return new FTModule; }

}  // namespace jx7
