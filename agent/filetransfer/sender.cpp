#include "agent/filetransfer/sender.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/file_attributes.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/filetransfer/act_as_user.h"
#include "agent/filetransfer/control_block.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/sender_context.h"
#include "agent/filetransfer/session_messages.h"
#include "agent/filetransfer/store_io.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/protocol/client_connection.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace ft {
namespace {

namespace F = msg::FTXSNDRCV;

std::string senderStr(const tstring& t) { return std::string(t.c_str(), t.length()); }

std::string asString(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void logSenderNumber(std::int32_t number, const std::string& text) {
  jx7::agentLog().log(static_cast<std::uint32_t>(number), text.c_str());
}

// The compressor's trace goes into the agent's trace.
void traceSenderDump(std::uint64_t, const char* title, const void* data, std::int32_t length) {
  if (length > 0) jx7::agentTrace().dump(title, data, static_cast<unsigned>(length));
}
void traceSenderText(std::uint64_t, const char* text) { jx7::agentTrace().trace("%s", text); }

void putSenderLe(std::vector<std::uint8_t>& m, std::size_t at, std::int64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    m[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  }
}

// Whether the source the request names is there, reached as the reads reach
// it (the calling thread acts as the transfer's user); an IOException for
// anything but its absence, among them a link the walk's rule refuses (1921),
// whatever lies behind it. The source (a single file, or a wildcard's
// directory) is walked into `held`: what that walk checked is what the store
// describes and the reads read.
bool sourceExists(const TransferSession& s, bool* directory, sys::WalkedEntry* held) {
  struct stat st;
  try {
    if (held != nullptr && s.path() != "/") {
      *held = sys::openNamedEntry(s.path(), sys::LinkRule::kProtected);
      if (!held->exists()) return false;
      // A file after a user's link that is not his is not read.
      held->checkRead();
      st = held->attributes();
    } else {
      sys::statNamed(s.path(), st);
    }
  } catch (const sys::IOException& e) {
    if (e.code() == platform::ERROR_FILE_NOT_FOUND || e.code() == platform::ERROR_PATH_NOT_FOUND) {
      return false;
    }
    throw;
  }
  if (directory != nullptr) *directory = S_ISDIR(st.st_mode);
  return true;
}

jx7::LogicalPacket* packetOf(std::span<const std::uint8_t> bytes) {
  auto* packet = new jx7::LogicalPacket();
  packet->setByteContent(bytes.data(), bytes.size(), false);
  return packet;
}

}  // namespace

SenderRunnable::SenderRunnable(TransferSession& session) : TransferRunnable(session) {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  agentSessionId_ = agent != nullptr ? agent->sessionId.load() : -1;
}

SenderRunnable::~SenderRunnable() { closeStream(); }

void SenderRunnable::initiateCancel() { cancelRequested_.exchange(1); }

SenderContext* SenderRunnable::context() const {
  return dynamic_cast<SenderContext*>(session().fileContext.get());
}

SessionContext* SenderRunnable::fileContext() { return session().fileContext.get(); }

std::string SenderRunnable::idText() const { return std::to_string(session().ftId()); }

void SenderRunnable::closeStream() noexcept {
  if (stream_ != nullptr) {
    csClose(stream_);
    stream_ = nullptr;
  }
}

void SenderRunnable::failStart(std::int32_t code) {
  TransferSession& s = session();
  s.markForDelete();
  jx7::agentLog().log(11409, idText().c_str());
  result_ = code;
}

unsigned int SenderRunnable::work() {
  traceFunctionEntry("ft::SenderRunnable::run");
  TransferSession& s = session();
  const msg::View r = s.record();
  asyncMin_ = static_cast<std::int32_t>(r.getInt(F::async_quit_min));
  asyncMax_ = std::max<std::int32_t>(1, static_cast<std::int32_t>(r.getInt(F::async_quit_max)));
  asyncNum_ = std::max<std::int32_t>(1, static_cast<std::int32_t>(r.getInt(F::async_quit_num)));
  traceLevel_[0] = jx7::traceLevel(jx7::kTraceFileTransfer);
  s.setupTcpIpBuffers();
  if (!start()) {
    closeStream();
    return static_cast<unsigned int>(result_);
  }
  jx7::LogicalPacket packet;
  bool sentData = false;
  try {
    while (!isStopped() && !leaveLoop_) {
      if (!connectionUp()) {
        const char state = s.getState();
        if (s.statusStore().isMapped() && s.statusStore().statistic().isSet() &&
            (state == 'R' || state == 'S')) {
          s.setState('E', 0, nullptr);
        }
        break;
      }
      const bool busy = sentData && dataCounter_ < asyncMax_;
      if (checkEvent(packet, busy ? 0 : 100)) {
        try {
          dispatch(packet);
        } catch (const jx7::JXException& e) {
          jx7::agentLog().log(2000141, e.text().c_str());
        }
        if (leaveLoop_) break;
      }
      if (cancelRequested_.load() != 0) {
        if (!endInitiated_) initiateEnd(true);
        cancelRequested_.exchange(0);
        sentData = false;
      } else if (readingStarted_ && !endInitiated_ && dataCounter_ < asyncMax_) {
        sentData = readData(false) > 0;
      } else {
        sentData = false;
      }
    }
  } catch (const sys::IOException& e) {
    jx7::agentLog().log(2000142, inserts({"checkEvent()", e.what()}).c_str());
    result_ = static_cast<std::int32_t>(e.code());
  } catch (const GSSException& e) {
    jx7::agentLog().log(2000140, inserts({e.what()}).c_str());
    result_ = static_cast<std::int32_t>(e.minor());
  } catch (const RuntimeException& e) {
    jx7::agentLog().log(2000142, inserts({"checkEvent()", e.what()}).c_str());
    result_ = -1;
  }
  if (!s.finished.load() && !s.markedForDelete.load()) afterLoop();
  // The stream reads through the context, which the session's end releases.
  closeStream();
  dataBuffer_.clear();
  dataBuffer_.shrink_to_fit();
  if (traceOn('1')) jx7::agentTrace().trace(" <-- %s = %d", "ft::SenderRunnable::run", result_);
  return static_cast<unsigned int>(result_);
}

bool SenderRunnable::start() {
  TransferSession& s = session();
  const std::string id = idText();
  try {
    openStore();
  } catch (const jx7::JXException& e) {
    sendFtxSENDQ(e.code(), e.text().c_str(), false);
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    failStart(e.code());
    return false;
  }
  // The user is logged on here; it acts as the user only around each file
  // operation (ActAsUser).
  if (s.impersonates() && traceOn('2')) {
    jx7::agentTrace().trace(" Switch security context for user '%s'", s.login().c_str());
  }
  try {
    s.logonUser();
  } catch (const jx7::JXException& e) {
    // Stopped while the user was logged on (the agent ends): the stop ended
    // the transfer before it began, not the logon, and the session is left
    // to the close as one that never had a state.
    if (isStopped()) {
      jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
      return false;
    }
    sendFtxSENDQ(e.code(), e.text().c_str(), false);
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    failStart(e.code());
    return false;
  }
  // Stopped while the user was logged on: the transfer never began.
  if (isStopped()) return false;
  // Where the transfer reads, as the user sees it.
  jx7::agentLog().trace("Transfer %d runs as '%s', source '%s'.", s.ftId(),
                        s.impersonates() ? s.login().c_str() : "*OWN", s.path().c_str());
  const bool wildcard = s.requestChar(F::wildcard) == 'Y';
  bool directory = false;
  bool exists;
  try {
    ActAsUser as(s);
    exists = sourceExists(s, &directory, &source_);
  } catch (const sys::IOException& e) {
    // Not to be read (a refused link, no access): the transfer ends here.
    const std::string text = inserts({id, s.path(), e.what()});
    sendFtxSENDQ(63018, text, true);
    logSenderNumber(63018, text);
    failStart(63018);
    return false;
  }
  if (!exists && s.restartMode() == '1' && everythingConfirmed()) {
    // The earlier run had every file confirmed (and erased its sources)
    // before it was stopped: nothing is left to read, the restart ends it.
    exists = true;
  }
  if (!exists) {
    const std::int32_t code = wildcard ? 63044 : 63016;
    sendFtxSENDQ(code, inserts({id, s.path()}), true);
    failStart(code);
    return false;
  }
  if (!wildcard && s.record().getInt(F::src_fs_type) != 5 && directory) {
    sendFtxSENDQ(63017, inserts({id, s.path()}), false);
    failStart(63017);
    return false;
  }
  jx7::ClientConnection* connection = s.connection();
  if (connection == nullptr || connection->state != 'F') {
    // Nothing to send over: the transfer cannot begin.
    sendFtxSENDQ(63025, inserts({id, senderStr(s.partnerName())}), false);
    failStart(63025);
    return false;
  }
  registerConnection(*connection);
  logTransferBegun(s.ftId(), connection->name.c_str());
  if (traceOn('1')) {
    jx7::agentTrace().trace("Sender Session started, with async settings (%d,%d,%d)", asyncMin_,
                            asyncMax_, asyncNum_);
  }
  sendFtxRecv();
  return true;
}

void SenderRunnable::dispatch(const jx7::LogicalPacket& packet) {
  const std::span<const std::uint8_t> message(packet.contentBytes(), packet.contentSize());
  const std::string name = message.size() >= 8 ? asString(message.first(8)) : asString(message);
  if (traceOn('1')) jx7::agentTrace().trace("Processing command '%s'.", name.c_str());
  if (name == "FTXRECVQ") {
    if (!partnerAnswered(message)) leaveLoop_ = true;
  } else if (name == "FTXQUIT ") {
    confirmPackets(message);
  } else if (name == "FTXENDQ ") {
    ended();
    leaveLoop_ = true;
  } else {
    jx7::agentLog().log(2003012, inserts({senderStr(session().partnerName())}).c_str());
    jx7::agentTrace().dump("Data", message.data(), static_cast<unsigned>(message.size()));
  }
  if (traceOn('1')) jx7::agentTrace().trace("Command '%s' completed.", name.c_str());
}

bool SenderRunnable::partnerAnswered(std::span<const std::uint8_t> message) {
  TransferSession& s = session();
  const std::string id = idText();
  const msg::View m = msg::View::message(message, msg::FTXRECVQ::kRow);
  const std::int32_t number = static_cast<std::int32_t>(m.getInt(msg::FTXRECVQ::msl_no));
  if (number != 0) {
    const std::string text = asString(m.bytes(msg::FTXRECVQ::msl_text));
    sendFtxSENDQ(number, text, false);
    jx7::agentLog().log(11479, inserts({id, text}).c_str());
    logSenderNumber(number, text);
    failStart(number);
    return false;
  }
  // A repeated answer, or one that comes after the transfer was cancelled
  // (FTXEND already went; FTXENDQ ends it).
  if (readingStarted_ || s.fileContext != nullptr || endInitiated_) return true;
  StatusStore& store = s.statusStore();
  const char restart = s.requestChar(F::restart);
  const bool wildcard = s.requestChar(F::wildcard) == 'Y';
  s.fileContext = std::make_unique<SenderContext>(s);
  SenderContext& ctx = *context();
  s.setTransferDirectories(s.module().subdirStructures.load() &&
                           (m.getInt(msg::FTXRECVQ::svc_list) & 1) != 0);
  if (!(restart == '1' && (wildcard || store.getRecordCount() > 0))) {
    try {
      bool exists = true;
      {
        ActAsUser as(s);
        const sys::Path path(s.path().c_str());
        const bool recursive = s.requestChar(F::subdir) == 'Y';
        if (wildcard && source_.directory.isOpen()) {
          // The directory as start() walked it: the scan lists what the reads reach.
          exists = source_.exists();
          if (exists && S_ISDIR(source_.attributes().st_mode)) {
            store.build(path, directoryOf(source_), s.mask(), recursive);
          } else if (exists) {
            store.build(path, s.mask(), recursive, true);
          }
        } else if (wildcard) {
          exists = sourceExists(s, nullptr, nullptr);
          if (exists) store.build(path, s.mask(), recursive, true);
        } else if (source_.exists()) {
          // The single source as start() walked it: its size from that walk.
          store.build(path, source_);
        } else {
          store.build(path, s.mask(), false, false);
        }
      }
      if (wildcard && !exists) {
        const std::string text = inserts({id, s.path()});
        sendFtxSENDQ(63044, text, false);
        logSenderNumber(63044, text);
        failStart(63044);
        return false;
      }
      const std::int32_t count = store.getRecordCount();
      ctx.remainingCount = count > 0 ? count : 0;
      store.statistic().initialize(s);
    } catch (const sys::IOException& e) {
      const std::string text = inserts({id, e.what()});
      sendFtxSENDQ(63065, text, true);
      logSenderNumber(63065, text);
      failStart(63065);
      return false;
    } catch (const jx7::JXException& e) {
      jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
      sendFtxSENDQ(e.code(), e.text().c_str(), true);
      failStart(e.code());
      return false;
    }
  }
  // Every read of a single source reads the file start() checked; a
  // wildcard's files are reached below the directory it checked.
  if (!wildcard && source_.directory.isOpen()) {
    ctx.holdSource(std::move(source_));
  } else if (wildcard && source_.exists() && S_ISDIR(source_.attributes().st_mode)) {
    try {
      ctx.holdBase(directoryOf(source_));
    } catch (const sys::IOException& e) {
      // Not held: the reads walk to the directory themselves.
      if (traceOn('1')) jx7::agentTrace().trace("Source directory not held: %s", e.what());
    }
  }
  try {
    store.load();
    const std::int32_t count = store.getRecordCount();
    if (count <= 0) {
      jx7::agentLog().log(restart == '1' ? 63004 : 63072);
      s.setState('F', 0, nullptr);
      sendFtxSENDQ(0, std::string(), false);
      s.scheduleStatistics();
      // Nothing to send: the stream still ends the partner's side cleanly.
      initiateEnd(false);
      return true;
    }
    if (restart == '1') {
      // A run stopped between recording a confirmation and erasing its
      // source left the source behind: the partner has the file complete.
      if (s.requestChar(F::erase) == 'Y') {
        for (std::int32_t i = 0; i < count; ++i) {
          StatusRecord r = store.recordAt(i);
          if (r && r.status() == 'C' && !r.isDirectory()) eraseSource(r, true);
        }
      }
      const std::int32_t open = store.countOpenRecords();
      ctx.remainingCount = open > 0 ? open : ctx.remainingCount;
      if (store.statistic().isSet()) {
        store.statistic().set(Statistic::Counter::kFilesSent, count - open);
      }
      if (traceOn('1')) jx7::agentTrace().trace("Failed entries in StatusStore: %d", open);
    }
    if (ctx.remainingCount <= 0 && restart != '1') ctx.remainingCount = count;
  } catch (const sys::IOException& e) {
    const std::string text = inserts({e.what()});
    sendFtxSENDQ(63047, text, false);
    logSenderNumber(63047, text);
    failStart(63047);
    return false;
  } catch (const jx7::JXException& e) {
    sendFtxSENDQ(e.code(), e.text().c_str(), false);
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    failStart(e.code());
    return false;
  }
  if (!openStream()) {
    // The partner waits for a stream: it gets the end at once.
    initiateEnd(false);
    return true;
  }
  dataBuffer_.assign(kDataMaxSize, 0);
  const std::string a = senderStr(s.attributes());
  const std::size_t skip = a.find("skipSendQ=");
  if (skip != std::string::npos && skip + 10 < a.size() &&
      std::string_view("YyTt").find(a[skip + 10]) != std::string_view::npos) {
    if (traceOn('1')) jx7::agentTrace().trace("FTXSENDQ message will be not send to Server !");
  } else {
    sendFtxSENDQ(0, std::string(), false);
  }
  s.setState('R', 0, nullptr);
  s.scheduleStatistics();
  if (!(endInitiated_ && cancelRequested_.load() == 0)) {
    readingStarted_ = true;
    readData(true);
  }
  return true;
}

bool SenderRunnable::openStream() {
  TransferSession& s = session();
  SenderContext& ctx = *context();
  CompressError error{};
  CompressParams params{};
  streamDone_ = false;
  stream_ = cs4Open(&ctx, ctx.streamOpenCode(), ctx.streamFlags(), &SenderContext::compressRead,
                    nullptr, nullptr, &params, nullptr, &error, 0, traceLevel_, &traceSenderDump,
                    &traceSenderText);
  if (stream_ == nullptr || error.number != 0) {
    closeStream();
    const std::int32_t number = error.number != 0 ? error.number : 1002000;
    sendFtxSENDQ(number, error.text, false);
    logSenderNumber(number, error.text);
    result_ = number;
    s.setState('E', number, error.text);
    return false;
  }
  return true;
}

std::int32_t SenderRunnable::readData(bool force) {
  TransferSession& s = session();
  jx7::ClientConnection* connection = s.connection();
  if (connection == nullptr || connection->state == 'D') {
    if (traceOn('1')) jx7::agentTrace().trace("Session disconnected");
    return 0;
  }
  if (!force && dataCounter_ > asyncMax_) {
    if (traceOn('2')) jx7::agentTrace().trace("Wait for confirmations");
    return 0;
  }
  std::int32_t n = 0;
  if (stream_ != nullptr && !streamDone_) {
    CompressError error{};
    n = csRead(stream_, dataBuffer_.data() + kDataFixedSize,
               static_cast<std::int32_t>(kDataMaxPayload), &error);
    if (error.number != 0) {
      logSenderNumber(error.number, error.text);
      // A stream that fails cannot go on: the transfer ends.
      s.setState('E', error.number, error.text);
      closeStream();
      if (!endInitiated_) initiateEnd(false);
      return 0;
    }
    if (n < 1) streamDone_ = true;
  }
  if (n >= 1) {
    jx7::LogicalPacket packet;
    writeDataHeader(dataBuffer_, SessionIds::of(s));
    packet.setByteContent(dataBuffer_.data(), kDataFixedSize + static_cast<std::size_t>(n), true);
    s.addressToPartner(packet);
    if (s.statusStore().statistic().isSet()) {
      s.statusStore().statistic().add(Statistic::Counter::kCompressedSize, n);
    }
    if (traceOn('2')) jx7::agentTrace().trace("Sending FTXDATA message with %d bytes", n);
    s.send(packet, false);
    ++dataCounter_;
    return n;
  }
  // The stream is complete; the end (or the restart pass) waits until the
  // partner confirmed every FTXDATA, so that its restart requests are in.
  if (!endInitiated_ && dataCounter_ == 0) checkForEnd();
  return 0;
}

void SenderRunnable::checkForEnd() {
  TransferSession& s = session();
  SenderContext* ctx = context();
  if (ctx == nullptr || ctx->restartPassBegun() || ctx->abortNumber() != 0) {
    initiateEnd(false);
    return;
  }
  StatusStore& store = s.statusStore();
  std::int32_t count = 0;
  for (std::int32_t i = 0; i < store.getRecordCount(); ++i) {
    const StatusRecord r = store.recordAt(i);
    if (r && r.status() == 'R') {
      ++count;
      if (traceOn('1')) jx7::agentTrace().trace("Entry %d will be sended later again.", r.oid());
    }
  }
  if (count == 0) {
    initiateEnd(false);
    return;
  }
  ctx->beginRestartPass(count);
  closeStream();
  if (!openStream()) {
    initiateEnd(false);
    return;
  }
  readData(true);
}

void SenderRunnable::initiateEnd(bool cancel) {
  TransferSession& s = session();
  if (traceOn('1')) {
    jx7::agentTrace().trace(" --> %s( %s )", "ft::SenderRunnable::initiateEnd",
                            cancel ? "cancel" : "end");
  }
  std::int32_t number = 0;
  if (cancel) {
    number = kEndCancelled;
    cancelled_ = true;
  } else if (SenderContext* ctx = context(); ctx != nullptr && ctx->abortNumber() != 0) {
    number = ctx->abortNumber();
  }
  try {
    const std::vector<std::uint8_t> body = buildEnd(SessionIds::of(s), number);
    jx7::LogicalPacket packet;
    packet.setByteContent(body.data(), body.size(), false);
    s.addressToPartner(packet);
    s.send(packet, false);
  } catch (const sys::IOException& e) {
    jx7::agentLog().trace("SenderRunnable::initiateEnd() failed.");
    jx7::agentLog().log(2000142, inserts({e.what()}).c_str());
  }
  endInitiated_ = true;
}

void SenderRunnable::ended() {
  TransferSession& s = session();
  StatusStore& store = s.statusStore();
  const std::string id = idText();
  if (SenderContext* ctx = context()) ctx->closeFile();
  s.finished.store(true);
  if (s.markedForDelete.load()) {
    s.setState('C', 0, nullptr);
    if (traceOn('1')) {
      jx7::agentTrace().trace("Session state changed.");
      jx7::agentTrace().trace("Command %s cannot be processed, session already marked for delete.",
                              "FTXENDQ");
    }
    return;
  }
  char state = s.getState();
  if (cancelled_ && state != 'C' && state != 'E') {
    // Cancelled: whatever the records say, the transfer did not finish.
    s.setState('C', 0, nullptr);
    state = s.getState();
  }
  if (state != 'C' && state != 'E' && store.isMapped()) {
    bool all = true;
    for (std::int32_t i = 0; i < store.getRecordCount(); ++i) {
      const StatusRecord r = store.recordAt(i);
      if (r && r.status() != 'C') all = false;
    }
    SenderContext* ctx = context();
    if (ctx != nullptr && ctx->abortNumber() != 0) {
      s.setState('E', ctx->abortNumber(), inserts({id}).c_str());
    } else {
      s.setState(all ? 'F' : 'E', 0, nullptr);
    }
    state = s.getState();
  }
  if (store.isMapped()) {
    if (jx7::LogicalPacket* p = store.newStatisticMessage(state == 'F')) enqueueForServer(p);
  }
  finalNumber(state == 'C' ? 11427 : state == 'F' ? 11408 : 11409, true);
}

void SenderRunnable::afterLoop() {
  TransferSession& s = session();
  StatusStore& store = s.statusStore();
  if (SenderContext* ctx = context()) ctx->closeFile();
  if (traceOn('1')) jx7::agentTrace().trace("ft::SenderRunnable::run - send ftxsta and report");
  const char state = s.getState();
  if (store.isMapped()) {
    if (jx7::LogicalPacket* p = store.newStatisticMessage(state == 'F')) enqueueForServer(p);
  }
  std::int32_t number = 11409;
  if (state == 'C') {
    number = 11427;
  } else if (state == 'F') {
    number = 11408;
  } else if (store.isMapped() && store.statistic().isSet() &&
             store.statistic().errorNumber() == 63049) {
    number = 63049;
  }
  finalNumber(number, false);
}

void SenderRunnable::finalNumber(std::int32_t number, bool reschedule) {
  TransferSession& s = session();
  StatusStore& store = s.statusStore();
  const std::string id = idText();
  jx7::agentLog().log(static_cast<std::uint32_t>(number), id.c_str());
  if (!store.isMapped()) return;
  store.setFinalMessage(number);
  try {
    store.report().write(number, inserts({id}).c_str(), 1);
  } catch (const RuntimeException& e) {
    jx7::agentLog().log(2000142, inserts({"ft::SenderRunnable::run", e.what()}).c_str());
  }
  sendReportBlock(reschedule);
}

void SenderRunnable::sendReportBlock(bool reschedule) {
  TransferSession& s = session();
  Report& report = s.statusStore().report();
  if (!report.hasSavedBlock()) return;
  std::vector<std::uint8_t> content(std::max<std::size_t>(report.contentCapacity(), 32));
  Report::fillBlockHeader(content.data(), s);
  const int n = report.generate(content.data(), content.size(), s.lastReportId(), 0, true);
  if (n > 0) {
    content.resize(static_cast<std::size_t>(n));
    enqueueForServer(packetOf(content));
  } else if (reschedule) {
    report.scheduleNextReport(true);
  }
}

void SenderRunnable::enqueueForServer(jx7::LogicalPacket* packet) {
  addressToServer(*packet);
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) {
    delete packet;
    return;
  }
  agent->enqueuePacket(packet);
}

void SenderRunnable::sendFtxRecv() {
  TransferSession& s = session();
  std::vector<std::uint8_t> m = s.savedRequest();
  const msg::View r = msg::View::message(m, msg::FTXSEND::kRow).record(msg::FTXSEND::ftxsndrcv);
  if (m.size() < TransferSession::kRequestFixedSize || !r.valid()) return;
  // The source as this side resolved it, absolute: the partner finds the
  // part of each name below its base by this text's length.
  std::string source = s.path();
  if (source.empty() || source[0] != '/') {
    source = sys::Path(source.c_str()).toAbsolutePath().c_str();
  }
  if (s.requestChar(F::wildcard) == 'Y') {
    if (source.back() != '/') source += '/';
    source += senderStr(s.mask());
  }
  // The parts behind the fixed bytes, laid out again with the new source.
  struct Part {
    msg::Field dist;
    msg::Field len;
    std::string value;
  };
  std::vector<Part> parts = {
      {F::src_file_dist, F::src_file_len, source},
      {F::dst_file_dist, F::dst_file_len, asString(r.bytes(F::dst_file))},
      {F::src_code_dist, F::src_code_len, asString(r.bytes(F::src_code))},
      {F::dst_code_dist, F::dst_code_len, asString(r.bytes(F::dst_code))},
      {F::gss_dist, F::gss_len, asString(r.bytes(F::gss_token))},
      {F::rest_dist, F::rest_len, asString(r.bytes(F::rest))},
      {F::src_pwd_dist, F::src_pwd_len, asString(r.bytes(F::src_password))},
      {F::dst_pwd_dist, F::dst_pwd_len, asString(r.bytes(F::dst_password))},
  };
  std::vector<std::uint8_t> out(m.begin(), m.begin() + TransferSession::kRequestFixedSize);
  for (const Part& p : parts) {
    const auto dist =
        msg::View::message(out, msg::FTXSEND::kRow).record(msg::FTXSEND::ftxsndrcv).offset(p.dist);
    const auto len =
        msg::View::message(out, msg::FTXSEND::kRow).record(msg::FTXSEND::ftxsndrcv).offset(p.len);
    if (!dist || !len) continue;
    putSenderLe(out, *dist, p.value.empty() ? 0 : static_cast<std::int64_t>(out.size()), 4);
    putSenderLe(out, *len, static_cast<std::int64_t>(p.value.size()), 4);
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  std::fill(m.begin(), m.end(), 0);
  std::memcpy(out.data(), "FTXRECV ", 8);
  const msg::View o = msg::View::message(out, msg::FTXRECV::kRow).record(msg::FTXRECV::ftxsndrcv);
  if (const auto at = o.offset(F::src_fs_type)) putSenderLe(out, *at, kLocalFsType, 4);
  if (const auto at = o.offset(F::restart)) out[*at] = static_cast<std::uint8_t>(s.restartMode());
  jx7::LogicalPacket packet;
  packet.setByteContent(out.data(), out.size(), false);
  std::fill(out.begin(), out.end(), 0);
  s.addressToPartner(packet);
  s.send(packet, true);
}

void SenderRunnable::sendFtxSENDQ(std::int32_t code, const std::string& text, bool removeStore) {
  TransferSession& s = session();
  StatusStore& store = s.statusStore();
  msg::Builder b(msg::FTXSENDQ::kRow, 0, static_cast<std::uint16_t>(s.headerA()), s.headerB());
  b.setInt(msg::FTXSENDQ::ah_idnr, s.ftId());
  if (code == 0) {
    std::int64_t files = 0;
    std::int64_t size = 0;
    if (store.isMapped()) {
      for (std::int32_t i = 0; i < store.getRecordCount(); ++i) {
        const StatusRecord r = store.recordAt(i);
        if (r && r.type() == 'F') {
          ++files;
          size += r.sourceSize();
        }
      }
    }
    b.setInt(msg::FTXSENDQ::files_total, files);
    b.setInt(msg::FTXSENDQ::size_total, size);
  } else {
    b.setInt(msg::FTXSENDQ::msl_no, code);
    if (!text.empty()) {
      b.append(msg::FTXSENDQ::msl_text,
               {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      if (store.isMapped() && store.statistic().isSet()) {
        store.statistic().setError(code, text.c_str());
      }
    }
    if (removeStore) {
      try {
        store.close(false);
        store.remove();
      } catch (...) {
      }
    }
  }
  const auto bytes = b.bytes();
  const std::int64_t svc = s.record().getInt(F::svc_list);
  if (s.linkTakenOver && (svc & 2) != 0 && s.connection() != nullptr) {
    // The request came over the partner's link: the answer goes back that
    // way and the partner passes it on to the server.
    jx7::LogicalPacket packet;
    packet.setByteContent(bytes.data(), bytes.size(), false);
    const auto field = [](const char* text, std::size_t n) {
      std::string v(text, n);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
      return v;
    };
    packet.setServerName(field(s.route.sender.connection, jx7::kConnectionNameSize).c_str());
    packet.setRoutineName(field(s.route.sender.module, jx7::kModuleNameSize).c_str());
    const jx7::AgentContext* agent = jx7::AgentContext::instance();
    packet.setCallBackServerName(agent != nullptr ? agent->agentName.c_str() : "");
    packet.setCallBackRoutineName(kTransferModule);
    packet.conversationAddr = static_cast<std::uint32_t>(s.route.sender.conversation);
    s.send(packet, true);
    return;
  }
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  const std::int32_t now = agent->sessionId.load();
  if (now != agentSessionId_) {
    if (traceOn('1')) {
      jx7::agentTrace().trace(
          "Agent session Id changed from %d to %d, FTXSENDQ for %d will be not "
          "send.",
          agentSessionId_, now, s.ftId());
    }
    return;
  }
  jx7::LogicalPacket* packet = packetOf(bytes);
  addressToServer(*packet);
  packet->conversationAddr = static_cast<std::uint32_t>(s.route.sender.conversation);
  agent->enqueuePacket(packet);
}

void SenderRunnable::openStore() {
  TransferSession& s = session();
  StatusStore& store = s.statusStore();
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) throw jx7::JXException(63042, tstring(inserts({idText()}).c_str()));
  tstring p = StatusStore::findPath(s.ftId());
  char restart = s.restartMode();
  tstring q;
  // A store found not to be this agent's: it stays as it is, logged once.
  tstring refused;
  const auto leave = [&](const tstring& path, const std::string& why) {
    logSenderNumber(63047, inserts({senderStr(path) + ": " + why}));
    refused = path;
  };
  if (restart == '1' || restart == '2') {
    const auto earlierId = static_cast<std::int32_t>(s.record().getInt(F::ah_idnr2));
    q = StatusStore::findPath(earlierId);
    // A store or report of that id where others write the temporary
    // directory (an earlier release kept its stores there) is never
    // continued nor removed: named, and the transfer starts over.
    if (!storeFileExists(q)) {
      for (const tstring& there : StatusStore::findWhereOthersWrite(earlierId)) {
        leave(there, sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES,
                                      "in a directory others may write")
                         .what());
      }
    }
    if (restart == '1' && !storeFileExists(q)) {
      restart = '2';
      s.setRestartMode('2');
    }
  }
  if (restart == '2') {
    if (traceOn('1')) {
      jx7::agentTrace().trace("%s Old StatusStore '%s' will be removed.", "ft::openStore",
                              q.c_str());
    }
    try {
      if (storeFileExists(q)) {
        const std::string why = StatusStore::foreignReason(q, s.sourceSpec());
        if (why.empty()) {
          removeStoreFile(q);
        } else {
          leave(q, sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES, why.c_str()).what());
        }
      }
    } catch (const sys::IOException& e) {
      logSenderNumber(11494, inserts({idText(), senderStr(q), e.what()}));
    }
  }
  try {
    if (restart == '1') {
      // The earlier run's store; the report is this run's, new, and opens
      // with what that store holds. A restart under the earlier run's own
      // id finds that run's report and goes on in it.
      try {
        try {
          store.open(q, s, false, false);
        } catch (const sys::IOException& e) {
          if (e.code() != 80) throw;
          store.open(q, s, false, true);
        }
      } catch (const sys::IOException& e) {
        // A store this agent cannot show it made is never continued: the
        // transfer starts anew, as without the store (it is left where it is).
        if (e.code() != platform::ERROR_ACCESS_DENIED) throw;
        leave(q, e.what());
        restart = '2';
        s.setRestartMode('2');
      }
    }
    if (restart != '1') {
      // Another agent's store under this id's name: this transfer's files
      // go under the default agent's second prefix, the store stays.
      const tstring second = StatusStore::buildAlternatePath(s.ftId());
      if (p == refused && !second.empty()) p = second;
      try {
        store.open(p, s, true, false);
      } catch (const sys::IOException& e) {
        // A store of this id left from an earlier run of the same request.
        if (e.code() != 80) throw;
        try {
          store.open(p, s, false, true);
        } catch (const sys::IOException& notOwn) {
          if (notOwn.code() != platform::ERROR_ACCESS_DENIED || second.empty() || p == second) {
            throw;
          }
          leave(p, notOwn.what());
          p = second;
          store.open(p, s, true, false);
        }
      }
    }
  } catch (const sys::IOException& e) {
    throw jx7::JXException(63042, tstring(inserts({idText(), senderStr(p), e.what()}).c_str()));
  }
}

}  // namespace ft
