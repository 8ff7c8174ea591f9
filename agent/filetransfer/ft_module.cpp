#include "agent/filetransfer/ft_module.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <span>
#include <utility>

#include "agent/base/code_table.h"
#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/core/partner_link.h"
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

bool tracing(char level) { return traceAt(kTraceFileTransfer, level); }

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::span<const std::uint8_t> bytesOf(const MessageBuffer& b) {
  return std::span<const std::uint8_t>(b.data,
                                       b.length > 0 ? static_cast<std::size_t>(b.length) : 0);
}

std::string name8(const std::uint8_t* message) {
  return ftmsg::trimmed(std::string_view(reinterpret_cast<const char*>(message), 8));
}

std::string routeText(const char* field, std::size_t size) {
  return ftmsg::trimmed(std::string_view(field, size));
}

// A peer's path: '\' becomes '/'.
std::string localPath(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

void logNumber(std::int32_t number, const std::string& inserts) {
  agentLog().log(static_cast<std::uint32_t>(number), inserts.c_str());
}

std::string idInsert(std::int32_t id) { return std::to_string(id) + "|"; }

// The placed part of a message, when it lies inside; empty otherwise.
std::span<const std::uint8_t> partOf(std::span<const std::uint8_t> message, std::int64_t dist,
                                     std::int64_t len) {
  if (dist == 0 || len == 0 || !ftmsg::partInside(dist, len, message.size())) return {};
  return message.subspan(static_cast<std::size_t>(dist), static_cast<std::size_t>(len));
}

// The fields of FT_SEND, FT_SEND2, FT_RECV and FT-RECV2 (one layout).
struct SendFields {
  std::int32_t transferId = 0;
  std::string srcFile, srcLogin, dstHost, dstFile, dstLogin;
  char type = ' ', ov = ' ', erase = ' ', folder = ' ', compress = ' ', flag = ' ';
  std::int64_t restDist = 0, restLen = 0, srcCodeDist = 0, srcCodeLen = 0;
  std::int64_t dstCodeDist = 0, dstCodeLen = 0, contDist = 0, contLen = 0;
  std::int64_t srcPwdDist = 0, srcPwdLen = 0, dstPwdDist = 0, dstPwdLen = 0;
  std::optional<std::size_t> contDistAt, contLenAt;
};

char charOf(const msg::View& v, msg::Field f) {
  const std::span<const std::uint8_t> b = v.bytes(f);
  return b.empty() ? ' ' : static_cast<char>(b[0]);
}

SendFields readSend(std::span<const std::uint8_t> message) {
  namespace U = msg::FT_SENDU;
  SendFields f;
  const msg::View s = msg::View::message(message, msg::FT_SEND::kRow).record(msg::FT_SEND::ft_send);
  f.transferId = static_cast<std::int32_t>(s.getInt(U::ah_idnr));
  f.srcFile = ftmsg::trimmed(s.text(U::src_file));
  f.srcLogin = ftmsg::trimmed(s.text(U::src_logininfo));
  f.dstHost = ftmsg::trimmed(s.text(U::dst_host));
  f.dstFile = ftmsg::trimmed(s.text(U::dst_file));
  f.dstLogin = ftmsg::trimmed(s.text(U::dst_logininfo));
  f.type = charOf(s, U::type);
  f.ov = charOf(s, U::ov);
  f.erase = charOf(s, U::erase);
  f.folder = charOf(s, U::folder);
  f.compress = charOf(s, U::compress);
  f.flag = charOf(s, U::flag);
  f.restDist = s.getInt(U::rest_dist);
  f.restLen = s.getInt(U::rest_len);
  f.srcCodeDist = s.getInt(U::src_code_dist);
  f.srcCodeLen = s.getInt(U::src_code_len);
  f.dstCodeDist = s.getInt(U::dst_code_dist);
  f.dstCodeLen = s.getInt(U::dst_code_len);
  f.contDist = s.getInt(U::cont_dist);
  f.contLen = s.getInt(U::cont_len);
  f.srcPwdDist = s.getInt(U::src_pwd_dist);
  f.srcPwdLen = s.getInt(U::src_pwd_len);
  f.dstPwdDist = s.getInt(U::dst_pwd_dist);
  f.dstPwdLen = s.getInt(U::dst_pwd_len);
  f.contDistAt = s.offset(U::cont_dist);
  f.contLenAt = s.offset(U::cont_len);
  return f;
}

// What an FT_QUIT says of resuming: '2' resumed, '1' restart records kept.
char resumeMark(int flags) {
  return (flags & kFlagResume) != 0 ? '2' : (flags & kFlagRestartRecords) != 0 ? '1' : 0;
}

// Takes the restart records a version-02 request brings back, its own record
// first, into the item; false when they lie outside the message or the own
// record does not read. `own` and `ownSize` get that record.
bool takeRestartRecords(FT_Area& a, std::span<const std::uint8_t> message, const SendFields& f,
                        std::optional<ftmsg::RestartRecord>& own, std::size_t& ownSize) {
  a.flags = a.version == 1 ? 0 : (f.flag & kFlagRestartRecords);
  if (a.version != 1 && f.contDist != 0 && f.contLen != 0) {
    if (!ftmsg::partInside(f.contDist, f.contLen, message.size())) return false;
    a.restartContent.assign(message.begin() + f.contDist, message.begin() + f.contDist + f.contLen);
    own = ftmsg::readRestartRecord(a.restartContent, &ownSize);
    if (!own) return false;
    a.file.recordPath = own->path;
    a.records = own->records;
    a.file.tempId = own->tempId;
    a.restartFlags = own->flags & ftmsg::kMoveOutstanding;
    a.file.lastLineUnterminated = (own->flags & ftmsg::kLastLineUnterminated) != 0;
    a.file.tempFile = (own->flags & ftmsg::kTemporaryFile) != 0;
    a.flags |= kFlagResume | kFlagRestartRecords;
  }
  a.file.resuming = (a.flags & kFlagResume) != 0;
  return true;
}

// The code table the request brings for this side, else the agent's default
// (the report table when sending, the job table when receiving).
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

// The options of the request's rest part, else of the name's own option;
// the file's working and final paths from the name without it.
ftmsg::Options takeName(FT_Area& a, std::string name, std::span<const std::uint8_t> message,
                        const SendFields& f, bool receive, const std::string& temporaryDirectory) {
  ftmsg::Options options;
  if (f.restLen != 0) {
    const std::span<const std::uint8_t> rest = partOf(message, f.restDist, f.restLen);
    if (CrsFrame* frame = mainWindow(); frame != nullptr && traceAt(kTraceTcpIp, '1')) {
      frame->TraceData("FT RESTFELD", rest.data(), rest.size());
    }
    ftmsg::readOptionItems(rest, receive ? '2' : '1', options);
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

// The last path component of a name.
std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "jx7_testdata_<digits>": the digits' value, or -1.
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
  sendToLink = [](MessageContext& context, std::vector<std::uint8_t>& message) {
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
    // asked (its request could come over no other).
    const bool toDestination = std::memcmp(message.data(), "FT_RECV ", 8) == 0 ||
                               std::memcmp(message.data(), "FT_DATA ", 8) == 0 ||
                               std::memcmp(message.data(), "FT_END  ", 8) == 0;
    return sendToPartner(context, message.data(), toDestination);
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
}

FTModule::~FTModule() { close(0); }

void FTModule::readSettings(bool testKeysOnly) {
  const AgentContext* agent = AgentContext::instance();
  const std::string ini = agent != nullptr ? agent->iniPath.c_str() : "";
  const auto text = [&](const char* section, const char* key, const char* fallback) {
    return platform::getProfileString(ini, section, key, fallback);
  };
  const auto flag = [&](const char* section, const char* key, const char* fallback) {
    const std::string v = text(section, key, fallback);
    return !v.empty() && std::strchr("1YyJj", v[0]) != nullptr;
  };
  const auto number = [&](const char* section, const char* key, const char* fallback) {
    return static_cast<std::int32_t>(
        std::strtol(text(section, key, fallback).c_str(), nullptr, 10));
  };
  settings_.readError = number("TEST", "FT_READERROR", "0");
  settings_.compressStrong = number("TEST", "COMPRESS_STRONG", "257");
  if (testKeysOnly) return;
  settings_.iniPath = ini;
  settings_.compressStrongMB = number("GLOBAL", "ft_compress_strong", "10");
  settings_.tempFile = flag("GLOBAL", "ft_temp_file", "1");
  settings_.readAgain = flag("TEST", "ReadAgain", "0");
  settings_.dontDecompress = flag("TEST", "dontdecompress", "0");
  settings_.performanceTest = flag("TEST", "FT_Performance_Test", "");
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
  setTimerInterval(seconds > 0 ? seconds * 1000 : 1000);
}

void FTModule::onTimer(std::int64_t now) {
  (void)now;
  const AgentContext* agent = AgentContext::instance();
  if (agent != nullptr && agent->connected.load()) statusRound();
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
  if (replayLink_) return *replayLink_;
  return arrivalLink ? arrivalLink() : std::string();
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
  // A partner's answer leaves here over the link sendToLink chooses, not by
  // the core's routing of its name.
  if (toPartner || output.data == nullptr ||
      message.size() > static_cast<std::size_t>(output.length)) {
    std::vector<std::uint8_t> copy = message;
    traceOutput(copy.data(), copy.size());
    sendToLink(context, copy);
    return 0;
  }
  std::memcpy(output.data, message.data(), message.size());
  return static_cast<int>(message.size());
}

bool FTModule::sendToPeer(const std::string& peer, std::int32_t conversation,
                          std::int32_t senderNumber, std::vector<std::uint8_t> message) {
  MessageContext c;
  setMessageReceiver(c, peer.c_str(), kModuleName, conversation);
  const AgentContext* agent = AgentContext::instance();
  if (senderNumber != 0 && agent != nullptr) {
    setMessageSender(c, agent->agentName.c_str(), kModuleName, senderNumber);
  } else {
    setMessageSender(c, nullptr, nullptr, 0);
  }
  traceOutput(message.data(), message.size());
  return sendToLink(c, message);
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
  area->held.push_back(FT_Area::Held{
      std::vector<std::uint8_t>(input.data, input.data + input.length), context, linkName()});
  area->answerWaiting = true;
  return true;
}

void FTModule::runHeld(const AreaPtr& area) {
  while (!area->held.empty() && !area->busy && !area->gone) {
    FT_Area::Held next = std::move(area->held.front());
    area->held.pop_front();
    replayLink_ = next.link;
    std::vector<std::uint8_t> output(kMessageAreaSize);
    const int length =
        process(next.context,
                MessageBuffer{static_cast<std::int32_t>(next.message.size()), next.message.data()},
                MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
    replayLink_.reset();
    if (length > 0) {
      output.resize(static_cast<std::size_t>(length));
      sendToLink(next.context, output);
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
                                      const std::string& fileName, int* answer) {
  *answer = 0;
  AreaPtr area = findByKey(transferId, ftmsg::clientOf(input.data));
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
    sendToPeer(a.peer, a.peerRoute.conversation, 0, quit);
  }
  remove(area);
}

// --------------------------------------------------------------- the source

int FTModule::execSend(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  FunctionTrace scope("FT_Exec_Send", kTraceFileTransfer);
  const std::span<const std::uint8_t> message = bytesOf(input);
  const SendFields f = readSend(message);
  int answer = 0;
  const AreaPtr area = startItem(context, input, output, f.transferId, f.srcFile, &answer);
  if (area == nullptr) return answer;
  FT_Area& a = *area;
  a.request.assign(message.begin(), message.end());
  a.nextStatusTime = nowSeconds();
  a.kind = 0;
  a.peer = f.dstHost;
  a.requester = context.sender;
  a.version = ftmsg::versionOf(input.data);
  a.type = f.type;

  if (settings_.readAgain) readSettings(true);
  // Performance test mode.
  const std::int64_t testMB = settings_.performanceTest ? testDataSize(localPath(f.srcFile)) : -1;
  if (testMB >= 0 && testData_ != nullptr &&
      lastComponent(localPath(f.dstFile)) == "jx7_testdata_receive") {
    a.testMode = true;
    a.file.testMode = true;
    a.file.testSize = testMB * 1048576;
    a.testData = testData_;
    a.file.testData = testData_->data();
  }

  const auto fail = [&](const FtError& error) {
    remove(area);
    return refuse(context, input, output, f.transferId, error);
  };

  std::optional<ftmsg::RestartRecord> own;
  if (!takeRestartRecords(a, message, f, own, a.ownRecordSize)) {
    return fail(FtError{0, 2000084, "FT_SEND|" + linkName().substr(0, 256) + "|STP|"});
  }
  if (own) a.file.restartPosition = own->position;

  if (const FtError error = takeCodeTable(a, partOf(message, f.srcCodeDist, f.srcCodeLen), false)) {
    return fail(error);
  }

  exTraceCurrentDirectory("FT_Exec_Send");
  logNumber(11407, idInsert(f.transferId) + f.dstHost + "|");

  std::string name = localPath(f.srcFile);
  if (a.testMode) {
    const std::size_t slash = name.rfind('/');
    name =
        (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + "jx7_testdata";
  }
  const ftmsg::Options options = takeName(a, name, message, f, false, temporaryDirectory());
  a.file.recordLength = options.recordLength.value_or(0);
  logNumber(11410, idInsert(f.transferId) + a.file.workingPath + "|");

  std::vector<std::uint8_t> cipher;
  if (!f.srcLogin.empty()) {
    a.login = f.srcLogin;
    const std::span<const std::uint8_t> password = partOf(message, f.srcPwdDist, f.srcPwdLen);
    cipher.assign(password.begin(), password.end());
  }
  a.erase = f.erase;
  a.compress = f.compress;

  const MessageRoute replyTo = context.sender;
  auto error = std::make_shared<FtError>();
  const FtSettings settings = settings_;
  const bool anonymous = anonymous_;
  runPiece(
      area,
      [area, error, settings, cipher, anonymous] {
        *error = area->openSource(settings, cipher, anonymous);
      },
      [this, area, error, replyTo] { sourceOpened(area, *error, replyTo); });
  return 0;
}

void FTModule::sourceOpened(const AreaPtr& area, const FtError& error,
                            const MessageRoute& replyTo) {
  FT_Area& a = *area;
  const auto id = static_cast<std::uint32_t>(a.requestNumber());
  if (error) {
    logNumber(error.number, error.inserts);
    sendToRequester(replyTo, replyTo.conversation,
                    ftmsg::buildQuit(a.requestHeader(), id, 0, error.number, error.inserts, 0, {}));
    remove(area);
    return;
  }
  if (a.state == kStateCancel) {
    // Cancelled while the source opened: the destination never hears of it.
    a.previousState = kStateCancel;
    std::vector<std::uint8_t> cancelled =
        ftmsg::buildQuit(a.requestHeader(), id, 0, 11427, idInsert(a.requestNumber()), 0, {});
    endTransfer(area, MessageBuffer{static_cast<std::int32_t>(cancelled.size()), cancelled.data()});
    return;
  }
  a.state = kStateForwarded;
  a.bytesTransferred = 0;
  a.sent = a.readProgress();
  std::vector<std::uint8_t> forward;
  if ((a.flags & kFlagResume) != 0 && (a.restartFlags & ftmsg::kMoveOutstanding) != 0) {
    // Only the destination's final move was left: FT_END with its record.
    a.previousState = kStateForwarded;
    a.state = kStateEndSent;
    const std::span<const std::uint8_t> theirs =
        std::span<const std::uint8_t>(a.restartContent).subspan(a.ownRecordSize);
    forward = ftmsg::buildEnd(a.requestHeader(), id, a.file.lastLineUnterminated ? '0' : '1', 0, "",
                              theirs);
  } else {
    forward = a.request;
    std::memcpy(forward.data(), "FT_RECV ", 8);
    if ((a.flags & kFlagResume) != 0) {
      // Only the destination's record travels on.
      const SendFields f = readSend(forward);
      if (f.contDistAt && f.contLenAt && *f.contLenAt + 4 <= forward.size()) {
        put32(forward.data() + *f.contDistAt,
              f.contDist + static_cast<std::int64_t>(a.ownRecordSize));
        put32(forward.data() + *f.contLenAt,
              f.contLen - static_cast<std::int64_t>(a.ownRecordSize));
      }
    }
  }
  if (sendToPeer(a.peer, 0, a.number, std::move(forward))) {
    dumpArea(a);
    return;
  }
  std::string host = a.peer.substr(0, kConnectionNameSize);
  host.resize(kConnectionNameSize, ' ');
  sendToRequester(a.requester, a.requester.conversation,
                  ftmsg::buildQuit(a.requestHeader(), id, 0, 11413, host, 0, {}));
  logNumber(11413, host);
  logNumber(11409, idInsert(a.requestNumber()));
  remove(area);
}

int FTModule::execQuit(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  namespace Q = msg::FT_QUIT;
  const std::span<const std::uint8_t> message = bytesOf(input);
  const msg::View v = msg::View::message(message, Q::kRow);
  const std::string link = linkName();
  AreaPtr area = findByNumber(context.receiver.conversation);
  if (area != nullptr && (area->kind != 0 || area->peer != link)) area = nullptr;
  if (area == nullptr) {
    const std::string inserts = "FT_QUIT|" + link + "|";
    const auto id = static_cast<std::int32_t>(v.getInt(Q::ah_idnr));
    for (const AreaPtr& a : transfers_) {
      if (a->kind == 0 && a->requestNumber() == id && a->peer == link && !a->busy) {
        // The destination of that transfer lost it: it ends here.
        std::vector<std::uint8_t> failed = ftmsg::buildQuit(
            input.data, static_cast<std::uint32_t>(id), 0, 2000095, inserts, 0, {});
        endTransfer(a, MessageBuffer{static_cast<std::int32_t>(failed.size()), failed.data()});
        return 0;
      }
    }
    logNumber(2000095, inserts);
    const std::vector<std::uint8_t> quit =
        ftmsg::buildQuit(input.data, static_cast<std::uint32_t>(id), 0, 2000095, inserts, 0, {});
    setMessageReceiver(context, "*SERVER", "JPEXEC_R", 0);
    setMessageSender(context, nullptr, nullptr, 0);
    if (output.data == nullptr || quit.size() > static_cast<std::size_t>(output.length)) return 0;
    std::memcpy(output.data, quit.data(), quit.size());
    return static_cast<int>(quit.size());
  }
  if (area->busy) {
    hold(area, context, input);
    return 0;
  }
  FT_Area& a = *area;
  dumpArea(a);
  std::int32_t number = static_cast<std::int32_t>(v.getInt(Q::msgnr));
  bool fromZero = false;
  // A destination that cannot resume goes on from 0 under its number; one
  // that kept no item (acv 0) has nothing to take the data: that ends it.
  if ((number == 11476 || number == 11446) && v.getInt(Q::acv) != 0) {
    logNumber(number, ftmsg::trimmed(v.text(Q::msg_insert)));
    number = 0;
    fromZero = true;
  }
  if (number != 0 || a.state == kStateEndSent) {
    endTransfer(area, input);
    return 0;
  }
  a.peerNumber = static_cast<std::int32_t>(v.getInt(Q::acv));
  if (a.state == kStateForwarded) {
    if (a.flags != 0) {
      const int old = a.flags;
      const std::span<const std::uint8_t> resume = v.bytes(Q::flagResume);
      const char answer = resume.empty() ? 0 : static_cast<char>(resume[0]);
      a.flags = answer == '2' ? kFlagResume : answer == '1' ? kFlagRestartRecords : 0;
      if ((a.flags & kFlagResume) != 0) {
        exLogNumber(11445, static_cast<std::int32_t>(a.file.restartPosition));
        a.flags |= kFlagRestartRecords;
      } else if ((old & kFlagResume) != 0) {
        fromZero = true;
      }
    }
    a.state = kStateFlowing;
  }
  if (nowSeconds() >= a.nextStatusTime) {
    std::span<const std::uint8_t> stp;
    if (ftmsg::versionOf(input.data) == 2) {
      stp = partOf(message, v.getInt(Q::stp_dist), v.getInt(Q::stp_len));
    }
    sendStatus(a, stp);
  }
  prepareBlock(area, fromZero);
  return 0;
}

void FTModule::prepareBlock(const AreaPtr& area, bool fromZero) {
  FT_Area& a = *area;
  if (a.state == kStateCancel) {
    endAsCancelled(a, a.sent.lastLineUnterminated);
    return;
  }
  if (!fromZero && !a.prepared.empty() && !a.prepared.front().end) {
    // Read while the last block was on its way: the answer costs no piece.
    sendPrepared(a);
    if (!a.endRead && a.prepared.size() <= FT_Area::kReadAhead / 2) readAhead(area, false, false);
    return;
  }
  // Nothing read yet, or the end of the data: a piece reads and answers
  // (the end too, so that a cancel meanwhile still ends with 11427).
  readAhead(area, fromZero, true);
}

void FTModule::readAhead(const AreaPtr& area, bool fromZero, bool answer) {
  FT_Area& a = *area;
  const std::size_t blocks = FT_Area::kReadAhead - (fromZero ? 0 : a.prepared.size());
  std::int64_t compressedSent = a.sent.compressed;
  if (fromZero) a.sent = FT_Area::Progress{0, 0, compressedSent, 0, false};
  a.answerWaiting = !a.held.empty();
  const FtSettings settings = settings_;
  runPiece(
      area,
      [area, settings, fromZero, blocks, compressedSent] {
        if (fromZero) {
          const FtError error = area->restartFromZero(settings, compressedSent);
          if (error) {
            FT_Area::Prepared end;
            end.end = true;
            end.error = error;
            end.after = area->readProgress();
            end.message = ftmsg::buildEnd(area->requestHeader(),
                                          static_cast<std::uint32_t>(area->requestNumber()), '1',
                                          error.number, error.inserts);
            area->prepared.push_back(std::move(end));
            area->endRead = true;
            return;
          }
        }
        area->readAhead(settings, blocks);
      },
      [this, area, answer] {
        if (answer) sendNext(area);
      });
}

void FTModule::sendPrepared(FT_Area& a) {
  FT_Area::Prepared block = std::move(a.prepared.front());
  a.prepared.pop_front();
  a.sent = block.after;
  sendToPeer(a.peer, a.peerNumber, a.number, std::move(block.message));
}

void FTModule::endAsCancelled(FT_Area& a, bool lastLineUnterminated) {
  a.previousState = kStateCancel;
  a.state = kStateEndSent;
  a.prepared.clear();
  sendToPeer(a.peer, a.peerNumber, a.number,
             ftmsg::buildEnd(a.requestHeader(), static_cast<std::uint32_t>(a.requestNumber()),
                             lastLineUnterminated ? '0' : '1', 11427, idInsert(a.requestNumber())));
}

void FTModule::sendNext(const AreaPtr& area) {
  FT_Area& a = *area;
  if (a.prepared.empty()) return;  // a read-ahead always leaves a block or the end
  if (!a.prepared.front().end) {
    sendPrepared(a);
    return;
  }
  FT_Area::Prepared end = std::move(a.prepared.front());
  a.prepared.pop_front();
  a.sent = end.after;
  if (end.error) {
    logNumber(end.error.number, end.error.inserts);
    a.lastLoggedError = end.error.number;
  }
  if (a.state == kStateCancel) {
    // Cancelled while the end was read: the end carries the cancel.
    endAsCancelled(a, end.after.lastLineUnterminated);
    return;
  }
  a.previousState = a.state;
  a.state = kStateEndSent;
  sendToPeer(a.peer, a.peerNumber, a.number, std::move(end.message));
}

void FTModule::endTransfer(const AreaPtr& area, const MessageBuffer& quit) {
  namespace Q = msg::FT_QUIT;
  FT_Area& a = *area;
  const std::span<const std::uint8_t> message = bytesOf(quit);
  const msg::View v = msg::View::message(message, Q::kRow);
  FtError failure;
  failure.number = static_cast<std::int32_t>(v.getInt(Q::msgnr));
  if ((failure.number == 11476 || failure.number == 11446) && v.getInt(Q::acv) != 0) {
    failure.number = 0;
  }
  const std::span<const std::uint8_t> insert = v.bytes(Q::msg_insert);
  failure.inserts.assign(insert.begin(), insert.end());
  // The destination's restart records of a failed transfer go back with the result.
  std::vector<std::uint8_t> peerStp;
  bool stpOutside = false;
  if (ftmsg::versionOf(quit.data) == 2) {
    const std::int64_t dist = v.getInt(Q::stp_dist);
    const std::int64_t len = v.getInt(Q::stp_len);
    if (dist != 0 && len != 0) {
      if (ftmsg::partInside(dist, len, message.size())) {
        peerStp.assign(message.begin() + dist, message.begin() + dist + len);
      } else {
        stpOutside = true;
      }
    }
  }
  if (stpOutside && failure && (a.flags & kFlagRestartRecords) != 0) {
    failure = FtError{0, 2000084, "FT_QUIT|" + linkName().substr(0, 256) + "|STP|"};
    logNumber(failure.number, failure.inserts);
    a.flags = 0;
    peerStp.clear();
  }
  const bool success = !failure && a.state == kStateEndSent;
  // Ending: a cancel from now on comes too late.
  a.state = kStateEndSent;
  auto deleteFailure = std::make_shared<FtError>();
  runPiece(
      area,
      [area, deleteFailure, success, gate = settings_.gate] {
        passTestGate(gate);
        *deleteFailure = area->endSource(success);
      },
      [this, area, failure, deleteFailure, peerStp = std::move(peerStp)]() mutable {
        sourceEnded(area, failure, *deleteFailure, std::move(peerStp));
      });
}

void FTModule::sourceEnded(const AreaPtr& area, const FtError& failure,
                           const FtError& deleteFailure, std::vector<std::uint8_t> peerStp) {
  FT_Area& a = *area;
  const std::int32_t id = a.requestNumber();
  if (failure) {
    if (failure.number != a.lastLoggedError) {
      logNumber(failure.number, ftmsg::trimmed(failure.inserts));
    }
    logNumber(11409, idInsert(id));
  } else if (deleteFailure) {
    logNumber(deleteFailure.number, deleteFailure.inserts);
    logNumber(11409, idInsert(id));
  } else {
    logNumber(11408, idInsert(id));
  }
  std::int32_t number = 0;
  std::string inserts;
  if (a.previousState == kStateCancel) {
    number = 1850;
  } else if (failure) {
    number = failure.number;
    inserts = failure.inserts;
  } else if (deleteFailure) {
    number = deleteFailure.number;
    inserts = deleteFailure.inserts;
  }
  std::vector<std::uint8_t> stp;
  if ((a.flags & kFlagRestartRecords) != 0 && failure && !peerStp.empty()) {
    if (failure.number == 11471) a.restartFlags |= ftmsg::kMoveOutstanding;
    a.appendOwnRecord(stp);
    stp.insert(stp.end(), peerStp.begin(), peerStp.end());
  }
  const ftmsg::Counters c = a.counters();
  if (tracing('3')) {
    tracePrintf("transfered bytes: %lld", static_cast<long long>(c.bytes));
    tracePrintf("         records: %lld", static_cast<long long>(c.records));
    tracePrintf("      compressed: %lld", static_cast<long long>(c.compressed));
  }
  sendToRequester(a.requester, a.requester.conversation,
                  ftmsg::buildQuit(a.requestHeader(), static_cast<std::uint32_t>(id), 0, number,
                                   inserts, resumeMark(a.flags), c, stp));
  remove(area);
}

void FTModule::sendStatus(FT_Area& a, std::span<const std::uint8_t> stp) {
  a.statusCount += 1;
  const ftmsg::Counters c = a.counters();
  if (tracing('4')) {
    tracePrintf("FT_STA %d: %lld bytes, %lld records, %lld compressed", a.statusCount,
                static_cast<long long>(c.bytes), static_cast<long long>(c.records),
                static_cast<long long>(c.compressed));
  }
  std::vector<std::uint8_t> restart;
  if (!stp.empty() && !a.busy && a.version == 2) {
    a.appendOwnRecord(restart);
    restart.insert(restart.end(), stp.begin(), stp.end());
  }
  sendToRequester(a.requester, 0,
                  ftmsg::buildSta(a.requestHeader(), a.requestNumber(), a.statusCount, c, restart));
  a.nextStatusTime = nowSeconds();
}

// ---------------------------------------------------------- the destination

int FTModule::execRecv(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  FunctionTrace scope("FT_Exec_Recv", kTraceFileTransfer);
  const std::span<const std::uint8_t> message = bytesOf(input);
  const SendFields f = readSend(message);
  int answer = 0;
  const AreaPtr area = startItem(context, input, output, f.transferId, f.dstFile, &answer);
  if (area == nullptr) return answer;
  FT_Area& a = *area;
  a.kind = 1;
  a.type = f.type;
  a.version = ftmsg::versionOf(input.data);
  a.nextStatusTime = nowSeconds();
  // The partner is the link the request came over; its answers go there.
  a.peer = linkName();
  if (a.peer.empty()) a.peer = routeText(context.sender.connection, kConnectionNameSize);
  a.peerRoute = context.sender;

  const auto fail = [&](const FtError& error) {
    remove(area);
    return refuse(context, input, output, f.transferId, error);
  };

  std::optional<ftmsg::RestartRecord> own;
  std::size_t ownSize = 0;
  if (!takeRestartRecords(a, message, f, own, ownSize)) {
    return fail(FtError{0, 2000084, "FT_RECV|" + a.peer.substr(0, 256) + "|STP|"});
  }
  if (own) {
    // The destination keeps its offset doubled, the low bit saying whether
    // the next block starts a record.
    a.file.restartPosition = own->position / 2;
    a.file.nextRecordFirst = (own->position & 1) != 0;
  }
  a.file.receiveSide = true;

  exTraceCurrentDirectory("FT_Exec_Recv");
  logNumber(11407, idInsert(f.transferId) + a.peer + "|");

  if (const FtError error = takeCodeTable(a, partOf(message, f.dstCodeDist, f.dstCodeLen), true)) {
    return fail(error);
  }

  const ftmsg::Options options =
      takeName(a, localPath(f.dstFile), message, f, true, temporaryDirectory());
  a.file.lineEndMode = options.lineEnd.value_or(kLineEndCrLf);
  logNumber(11411, idInsert(f.transferId) + a.file.workingPath + "|");

  std::vector<std::uint8_t> cipher;
  if (!f.dstLogin.empty()) {
    a.login = f.dstLogin;
    a.destinationLogin = f.dstLogin.substr(0, 200);
    const std::span<const std::uint8_t> password = partOf(message, f.dstPwdDist, f.dstPwdLen);
    a.destinationPassword.assign(password.begin(), password.end());
    cipher = a.destinationPassword;
  }
  a.erase = f.erase;
  a.ov = f.ov;
  a.folder = f.folder;
  a.compress = f.compress;
  a.overwrite = f.ov == '1';
  const std::int64_t testMB = settings_.performanceTest ? testDataSize(localPath(f.srcFile)) : -1;
  if (testMB >= 0 && lastComponent(a.file.finalPath) == "jx7_testdata_receive") {
    a.testMode = true;
    a.file.testMode = true;
    a.file.testSize = testMB * 1048576;
  }

  auto error = std::make_shared<FtError>();
  const FtSettings settings = settings_;
  const bool anonymous = anonymous_;
  runPiece(
      area,
      [area, error, settings, cipher, anonymous] {
        *error = area->openDestination(settings, cipher, anonymous);
        if (*error) area->discardDestination();
      },
      [this, area, error] { destinationOpened(area, *error); });
  return 0;
}

void FTModule::destinationOpened(const AreaPtr& area, const FtError& error) {
  FT_Area& a = *area;
  const auto id = static_cast<std::uint32_t>(a.requestNumber());
  if (error) {
    logNumber(error.number, error.inserts);
    sendToPeer(a.peer, a.peerRoute.conversation, 0,
               ftmsg::buildQuit(a.requestHeader(), id, 0, error.number, error.inserts, 0, {}));
    remove(area);
    return;
  }
  // A file that could not resume starts over: the answer says why.
  if (a.startedOver) logNumber(a.startedOver.number, a.startedOver.inserts);
  answerSource(a, static_cast<std::uint32_t>(a.number), a.startedOver, true);
  dumpArea(a);
}

void FTModule::answerSource(const FT_Area& a, std::uint32_t acv, const FtError& error,
                            bool withRecord) {
  std::vector<std::uint8_t> stp;
  if (withRecord && (a.flags & kFlagRestartRecords) != 0) a.appendOwnRecord(stp);
  sendToPeer(a.peer, a.peerRoute.conversation, 0,
             ftmsg::buildQuit(a.requestHeader(), static_cast<std::uint32_t>(a.requestNumber()), acv,
                              error.number, error.inserts, resumeMark(a.flags), {}, stp));
}

int FTModule::execData(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  AreaPtr area = findByNumber(context.receiver.conversation);
  if (area != nullptr && (area->kind != 1 || area->peer != linkName())) area = nullptr;
  if (area == nullptr) return unmatched(context, input, output, "FT_DATA", false);
  if (area->busy) {
    hold(area, context, input);
    return 0;
  }
  dumpArea(*area);
  const std::size_t length = static_cast<std::size_t>(input.length);
  auto data = std::make_shared<std::vector<std::uint8_t>>(
      input.data + std::min(length, ftmsg::kDataOffset), input.data + length);
  auto error = std::make_shared<FtError>();
  const FtSettings settings = settings_;
  runPiece(
      area,
      [area, error, settings, data] {
        *error = area->writeData(settings, data->data(), data->size());
        if (*error) area->discardDestination();
      },
      [this, area, error] { dataWritten(area, *error); });
  return 0;
}

void FTModule::dataWritten(const AreaPtr& area, const FtError& error) {
  FT_Area& a = *area;
  answerSource(a, static_cast<std::uint32_t>(a.number), error, !error);
  if (error) {
    logNumber(error.number, error.inserts);
    logNumber(11409, idInsert(a.requestNumber()));
    remove(area);
  }
}

int FTModule::execEnd(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  namespace E = msg::FT_END;
  const std::span<const std::uint8_t> message = bytesOf(input);
  const msg::View v = msg::View::message(message, E::kRow);
  const auto transferId = static_cast<std::uint32_t>(v.getInt(E::i4transid));
  const std::int64_t stpDist = v.getInt(E::stp_dist);
  const std::int64_t stpLen = v.getInt(E::stp_len);
  if (ftmsg::versionOf(input.data) == 2 && stpDist != 0 && stpLen != 0) {
    // The final move of an earlier transfer, from its destination's record.
    const std::string link = linkName();
    std::optional<ftmsg::RestartRecord> record;
    if (ftmsg::partInside(stpDist, stpLen, message.size())) {
      record = ftmsg::readRestartRecord(
          message.subspan(static_cast<std::size_t>(stpDist), static_cast<std::size_t>(stpLen)));
    }
    if (!record) {
      const std::string inserts = "FT_END|" + link.substr(0, 256) + "|STP|";
      logNumber(2000084, inserts);
      return reply(context, output,
                   ftmsg::buildQuit(input.data, transferId, 0, 2000084, inserts, '2', {}));
    }
    if (retriesRunning_ >= kMaxRetries) {
      // A flood of retries waits for nobody: the move is refused as busy.
      const std::string inserts = ftmsg::ownInsert(record->path.substr(0, 100) + "|" +
                                                   platform::describe(platform::ERROR_BUSY));
      logNumber(11471, inserts);
      return reply(context, output,
                   ftmsg::buildQuit(input.data, transferId, 0, 11471, inserts, '2', {}));
    }
    MessageRoute route = context.sender;
    const std::string peer = link.empty() ? routeText(route.connection, kConnectionNameSize) : link;
    auto header = std::make_shared<std::vector<std::uint8_t>>(message.begin(), message.end());
    auto result = std::make_shared<RetriedMove>();
    AgentContext* agent = AgentContext::instance();
    const FtSettings settings = settings_;
    const bool anonymous = anonymous_;
    const std::weak_ptr<Alive> alive = alive_;
    ++retriesRunning_;
    const bool taken =
        agent != nullptr &&
        agent->workers.submit(
            [record = *record, result, settings, anonymous] {
              try {
                *result = retryFinalMove(record, anonymous, settings);
              } catch (const std::exception& e) {
                result->number = 11471;
                result->inserts = ftmsg::ownInsert(e.what());
              } catch (...) {
                result->number = 11471;
                result->inserts = ftmsg::ownInsert(record.path);
              }
            },
            [this, alive, header, result, peer, route, transferId, stpDist, stpLen] {
              if (alive.expired()) return;
              --retriesRunning_;
              std::span<const std::uint8_t> stp;
              if (result->number == 11471) {
                stp = std::span<const std::uint8_t>(*header).subspan(
                    static_cast<std::size_t>(stpDist), static_cast<std::size_t>(stpLen));
              }
              sendToPeer(peer, route.conversation, 0,
                         ftmsg::buildQuit(header->data(), transferId, 0, result->number,
                                          result->inserts, '2', {}, stp));
            });
    if (!taken) --retriesRunning_;
    return 0;
  }
  AreaPtr area = findByNumber(context.receiver.conversation);
  if (area != nullptr && (area->kind != 1 || area->peer != linkName())) area = nullptr;
  if (area == nullptr) return unmatched(context, input, output, "FT_END", false);
  if (area->busy) {
    hold(area, context, input);
    return 0;
  }
  FT_Area& a = *area;
  dumpArea(a);
  const auto returnCode = static_cast<std::int32_t>(v.getInt(E::i4retcode));
  const std::span<const std::uint8_t> text = v.bytes(E::crettext);
  const std::string returnText(text.begin(), text.end());
  if (returnCode != 0) logNumber(returnCode, ftmsg::trimmed(returnText));
  const std::span<const std::uint8_t> delimiter = v.bytes(E::cRecDelim);
  const char recordDelimiter = delimiter.empty() ? '1' : static_cast<char>(delimiter[0]);
  auto error = std::make_shared<FtError>();
  const bool anonymous = anonymous_;
  runPiece(
      area,
      [area, error, returnCode, recordDelimiter, anonymous] {
        *error = area->finishDestination(returnCode, recordDelimiter, anonymous);
      },
      [this, area, error, returnCode, returnText] {
        destinationFinished(area, *error, returnCode, returnText);
      });
  return 0;
}

void FTModule::destinationFinished(const AreaPtr& area, const FtError& error,
                                   std::int32_t returnCode, const std::string& returnText) {
  FT_Area& a = *area;
  const std::string& inserts =
      returnCode != 0 && error.number == returnCode ? returnText : error.inserts;
  answerSource(a, 0, FtError{0, error.number, inserts}, error.number == 11471);
  logNumber(error.number == 0 ? 11408 : 11409, idInsert(a.requestNumber()));
  remove(area);
}

int FTModule::unmatched(MessageContext& context, MessageBuffer input, MessageBuffer output,
                        const char* name, bool toServer) {
  (void)toServer;
  const std::string inserts = std::string(name) + "|" + linkName() + "|";
  logNumber(2000095, inserts);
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
      partOf(message, v.getInt(D::pwd_dist), v.getInt(D::pwd_len));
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
