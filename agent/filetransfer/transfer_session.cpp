#include "agent/filetransfer/transfer_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "agent/base/agent_settings.h"
#include "agent/base/crash_log.h"
#include "agent/base/ebcdic.h"
#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/principal.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/ex_socket.h"
#include "agent/core/other_user.h"
#include "agent/core/socket_buffer.h"
#include "agent/filetransfer/logon_exception_suppressor.h"
#include "agent/filetransfer/path_mask.h"
#include "agent/filetransfer/receiver.h"
#include "agent/filetransfer/sender.h"
#include "agent/filetransfer/session_context.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_driver.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"

namespace ft {
namespace {

namespace F = msg::FTXSNDRCV;

bool sessionTraceOn(char level) { return jx7::traceLevel(jx7::kTraceFileTransfer) >= level; }

tstring sessionInserts(std::initializer_list<std::string> values) {
  std::string text;
  for (const std::string& v : values) text += v + "|";
  return tstring(text.c_str());
}

std::string sessionStr(const tstring& t) { return std::string(t.c_str(), t.length()); }

std::string sessionTrimmed(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\0')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\0')) --e;
  return std::string(text.substr(b, e - b));
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An enciphered password whole: its bytes may hold 0.
tstring cipherText(std::span<const std::uint8_t> bytes) {
  return tstring(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Wipes bytes that may hold enciphered passwords and tokens.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

jx7::AgentContext& agent() {
  jx7::AgentContext* context = jx7::AgentContext::instance();
  if (context == nullptr) throw sys::IOException(platform::ERROR_INVALID_HANDLE);
  return *context;
}

bool anonymousAllowed() {
  jx7::AgentContext* context = jx7::AgentContext::instance();
  if (context == nullptr) return false;
  return context->environmentText("anonymous_ft") == "Y" && !context->logon;
}

// [TCP/IP] SendBufferSize or RecvBufferSize (the default, not given, without
// an agent).
jx7::SettingReading sessionBufferSetting(jx7::Setting id) {
  jx7::AgentContext* context = jx7::AgentContext::instance();
  if (context == nullptr) return jx7::readSettingText(jx7::settingKey(id), {});
  return jx7::readSetting(context->ini, id);
}

}  // namespace

tstring extractSideAttributes(std::string_view rest, int side) {
  const char marker[3] = {static_cast<char>('0' + side), '=', '\0'};
  const std::size_t at = rest.find(marker);
  if (at == std::string_view::npos || at + 2 >= rest.size()) return tstring();
  const char quote = rest[at + 2];
  const std::size_t begin = at + 3;
  const std::size_t end = rest.find(quote, begin);
  if (end == std::string_view::npos || end == begin) return tstring();
  const std::string value(rest.substr(begin, end - begin));
  return tstring(value.c_str());
}

bool isReverse(std::string_view rest) {
  const std::size_t star = rest.find('*');
  return star != std::string_view::npos && rest.substr(star, 8) == "*REVERSE";
}

// --- SessionRunnable -------------------------------------------------------

unsigned int SessionRunnable::run() {
  // The session ends whatever the work did; an exception still reaches the
  // thread's handler afterwards.
  auto finish = [this] {
    try {
      session_.end();
      if (session_.receiving) session_.setFinished();
      releaseConnection();
    } catch (const RuntimeException& e) {
      jx7::agentLog().log(2000142, sessionInserts({"ft::SessionRunnable::run", e.what()}).c_str());
    }
    running_.store(false);
    // The session lives until this thread is joined, which the reap does.
    session_.module().sessionEnded();
  };
  unsigned int code = 0;
  try {
    code = work();
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return code;
}

void SessionRunnable::releaseConnection() { session_.closeConnection(); }

void SessionRunnable::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopRequested_.store(true);
  }
  wake_.notify_all();
}

bool SessionRunnable::waitStop(int milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  auto asked = [this] { return stopRequested_.load(); };
  if (milliseconds < 0) {
    wake_.wait(guard, asked);
  } else {
    wake_.wait_for(guard, std::chrono::milliseconds(milliseconds), asked);
  }
  return stopRequested_.load();
}

// --- TransferSession --------------------------------------------------------

TransferSession::TransferSession(TransferContext& module)
    : module_(module), connection_(std::make_unique<jx7::ClientConnection>()) {
  connection_->owner = this;
  std::memcpy(translationTable_, os400::identityTable(), sizeof translationTable_);
}

TransferSession::~TransferSession() {
  // A thread still running keeps its runnable (and this session) alive: the
  // module never deletes such a session.
  fileContext.reset();
  if (statisticTask_ != nullptr) {
    statisticTask_->cancel();
    module_.timer.cancel(statisticTask_.get());
  }
  try {
    store_.close(false);
  } catch (...) {
  }
  runnable_.reset();
  if (connection_ != nullptr) {
    try {
      connection_->close();
    } catch (...) {
    }
  }
  wipe(request_);
  wipe(savedRequest_);
}

msg::View TransferSession::record() const {
  const msg::View message = msg::View::message(request_);
  if (!message.valid()) return msg::View();
  if (message.row() == msg::FTXSEND::kRow) return message.record(msg::FTXSEND::ftxsndrcv);
  if (message.row() == msg::FTXRECV::kRow) return message.record(msg::FTXRECV::ftxsndrcv);
  return msg::View();
}

char TransferSession::requestChar(msg::Field field) const {
  const auto bytes = record().bytes(field);
  return bytes.empty() ? '\0' : static_cast<char>(bytes[0]);
}

char TransferSession::restartMode() const { return requestChar(F::restart); }

void TransferSession::setRestartMode(char mode) {
  const auto at = record().offset(F::restart);
  if (at && *at < request_.size()) request_[*at] = static_cast<std::uint8_t>(mode);
}
bool TransferSession::transfersText() const { return requestChar(F::type) == 'T'; }
bool TransferSession::reportSuppressed() const { return module_.suppressReport.load(); }
Timer& TransferSession::moduleTimer() { return module_.timer; }

void TransferSession::setRequestInt(msg::Field field, std::int64_t value, std::size_t width,
                                    std::span<std::uint8_t> message) {
  const auto at = record().offset(field);
  if (!at || *at + width > request_.size() || *at + width > message.size()) return;
  for (std::size_t i = 0; i < width; ++i) {
    const auto byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    request_[*at + i] = byte;
    message[*at + i] = byte;
  }
}

void TransferSession::openCommon(std::span<const std::uint8_t> message) {
  if (message.size() < kRequestFixedSize) {
    throw jx7::JXException(1002200, sessionInserts({"FTXSNDRCV", std::to_string(message.size())}));
  }
  request_.assign(message.begin(), message.end());
  const msg::View r = record();
  if (!r.valid()) throw jx7::JXException(1002200, sessionInserts({"FTXSNDRCV"}));
  id_ = static_cast<std::int32_t>(r.getInt(F::ah_idnr));
  // Claimed before any thread opens them: a housekeeping walk running now
  // deletes neither this id's store nor the one a restart continues.
  claims_.releaseAll();
  claims_.hold(id_);
  if (restartMode() == '1' || restartMode() == '2') {
    claims_.hold(static_cast<std::int32_t>(r.getInt(F::ah_idnr2)));
  }
  jx7::MessageHeader header(request_.data());
  headerA_ = header.client();
  headerB_ = header.userId();
  sourceSpec_ = tstring(std::string(asText(r.bytes(F::src_file))).c_str());
  destSpec_ = tstring(std::string(asText(r.bytes(F::dst_file))).c_str());
}

void TransferSession::readSideAttributes(int side) {
  const auto rest = record().bytes(F::rest);
  if (rest.empty()) return;
  attributes_ = extractSideAttributes(asText(rest), side);
  if (attributes_.length() == 0) return;
  const std::string_view a(attributes_.c_str(), attributes_.length());
  std::int64_t value = -1;
  if (a.find("JX_subdirstruct=Y") != std::string_view::npos) {
    value = 1;
  } else if (a.find("JX_subdirstruct=N") != std::string_view::npos) {
    value = 0;
  }
  if (value >= 0) {
    const auto at = record().offset(F::subdirstruct);
    if (at && *at < request_.size()) request_[*at] = static_cast<std::uint8_t>(value);
  }
}

void TransferSession::readCodePage(bool sending) {
  const msg::View r = record();
  auto apply = [&](std::span<const std::uint8_t> code, bool invert) {
    if (code.size() >= 512) {
      agent().decodeTable(translationTable_, code.data(), code.size(), invert);
      codeKind_ = kCodeTable;
      return;
    }
    const std::string_view name = asText(code);
    if (name == "UTF-8") {
      codeKind_ = kCodeUtf8;
    } else if (name == "UCS-2BE") {
      codeKind_ = kCodeUcs2Be;
    } else if (name == "UCS-2LE") {
      codeKind_ = kCodeUcs2Le;
    } else {
      throw jx7::JXException(11497, sessionInserts({std::string(name)}));
    }
  };
  // A part counts only with both its position and its length.
  auto present = [&](msg::Field dist, msg::Field len) {
    return r.getInt(dist) != 0 && r.getInt(len) != 0;
  };
  codeKind_ = kCodeTable;
  if (sending) {
    if (present(F::src_code_dist, F::src_code_len)) apply(r.bytes(F::src_code), false);
    return;
  }
  const bool dstGiven = r.getInt(F::dst_code_dist) != 0 || r.getInt(F::dst_code_len) != 0;
  if (dstGiven) {
    if (present(F::dst_code_dist, F::dst_code_len)) apply(r.bytes(F::dst_code), true);
    return;
  }
  if (r.getInt(F::src_code_dist) != 0 && r.getInt(F::src_code_len) != 0 &&
      r.getInt(F::src_code_len) < 512) {
    apply(r.bytes(F::src_code), false);
  }
}

void TransferSession::loadUser() {
  const msg::View r = record();
  login_ = tstring(sessionTrimmed(r.text(receiving ? F::dst_logininfo : F::src_logininfo)).c_str());
  // A named user is always logged on; only a request without one runs as
  // the agent, where anonymous transfers are allowed.
  impersonate_ = login_.length() > 0 || !anonymousAllowed();
}

void TransferSession::openSend(std::span<std::uint8_t> message) {
  traceFunctionEntry("ft::TransferSession::open");
  receiving = false;
  openCommon(message);
  msg::View r = record();
  if (r.getInt(F::subdirstruct) == 1 && module_.subdirStructures.load()) {
    setRequestInt(F::svc_list, r.getInt(F::svc_list) | 1, 2, message);
  }
  setRequestInt(F::can_continue, 'Y', 1, message);
  loadUser();
  if (login_.length() == 0 && impersonate_) throw jx7::JXException(2000096, "");
  passwordText_ = cipherText(r.bytes(F::src_password));

  // The source: with a wildcard a directory and a mask, '\' read as '/'.
  std::string p(sourceSpec_.c_str(), sourceSpec_.length());
  const bool wild = p.find_first_of("*?") != std::string::npos;
  const std::string id = std::to_string(id_);
  if (requestChar(F::wildcard) == 'Y') {
    if (!wild) throw jx7::JXException(11496, sessionInserts({id, id}));
    std::replace(p.begin(), p.end(), '\\', '/');
    const std::size_t slash = p.rfind('/');
    mask_ = tstring((slash == std::string::npos ? p : p.substr(slash + 1)).c_str());
    p = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  } else {
    if (wild) throw jx7::JXException(63043, sessionInserts({id, id}));
    std::replace(p.begin(), p.end(), '\\', '/');
  }
  if (p.empty()) {
    path_.assign(1, '.');  // not = ".": a false -Wrestrict of g++ 12
  } else {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    path_ = p;
    // A relative source lies under the user's home: resolved by the session
    // thread, where the user's account may be looked up.
    pathRelative_ = p[0] != '/';
  }
  // This agent's names are '/'-separated.
  setRequestInt(F::src_fs_type, kLocalFsType, 4, message);

  connection_->name = tstring(sessionTrimmed(r.text(F::connect_name)).c_str());
  connection_->driver = &module_.driver();
  readCodePage(true);
  readSideAttributes(1);
  if (attributes_.length() > 0) {
    const std::string_view a(attributes_.c_str(), attributes_.length());
    const std::size_t x = a.find("xlate=");
    if (x != std::string_view::npos) {
      std::string_view table = a.substr(x + 6);
      table = table.substr(0, table.find(';'));
      if (!table.empty()) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "Transfer %d: translation table '%.*s' not used, reason "
                      "'system translation tables are not supported on this platform'.",
                      id_, static_cast<int>(std::min<std::size_t>(table.size(), 256)),
                      table.data());
        jx7::agentLog().trace("%s", line);
      }
    }
  }
  // The write-backs of this open reach the request the module keeps.
  if (message.size() == request_.size()) {
    const auto at = record().offset(F::subdirstruct);
    if (at) message[*at] = request_[*at];
  }
}

void TransferSession::openReceive(std::span<const std::uint8_t> message) {
  traceFunctionEntry("ft::TransferSession::open");
  receiving = true;
  openCommon(message);
  const msg::View r = record();
  loadUser();
  if (login_.length() == 0 && impersonate_) throw jx7::JXException(2000096, "");
  passwordText_ = cipherText(r.bytes(F::dst_password));
  readSideAttributes(2);
  readCodePage(false);
  if (sessionTraceOn('1')) {
    jx7::agentTrace().trace("Session (%d) registered for user '%s'.", id_,
                            impersonate_ ? login_.c_str() : "*OWN");
  }
}

void TransferSession::openInformation(std::span<const std::uint8_t> message) {
  traceFunctionEntry("ft::TransferSession::open");
  receiving = false;
  request_.assign(message.begin(), message.end());
  const msg::View m = msg::View::message(request_, msg::FTXINF::kRow);
  id_ = static_cast<std::int32_t>(m.getInt(msg::FTXINF::ah_idnr));
  heldForInformation_ = true;
  claims_.releaseAll();
  claims_.hold(id_);
  if (request_.size() >= jx7::kMessageHeaderSize) {
    jx7::MessageHeader header(request_.data());
    headerA_ = header.client();
    headerB_ = header.userId();
  }
  const tstring path = StatusStore::findPath(id_);
  path_ = sessionStr(path);
  if (sessionTraceOn('1')) {
    jx7::agentTrace().trace("Opening status store for FT(%d): %s", id_, path.c_str());
  }
  try {
    store_.open(path, *this, false, true);
  } catch (const sys::IOException& e) {
    // Another agent's transfer is neither answered nor touched: said once here.
    if (e.code() == platform::ERROR_ACCESS_DENIED) {
      jx7::agentLog().log(63047, sessionInserts({sessionStr(path) + ": " + e.what()}).c_str());
    }
    throw;
  }
  // The open rebuilt the statistic as 'S'; a final state of the file stays.
  const char held = store_.storedState();
  if (held == 'F' || held == 'C' || held == 'E') {
    Statistic& statistic = store_.statistic();
    const std::vector<std::uint8_t> kept = statistic.toMessage();
    const auto text = msg::View::message(kept, msg::FTXSTA::kRow).bytes(msg::FTXSTA::msl_text);
    const std::string insert = sessionTrimmed(asText(text));
    statistic.setState(held, statistic.errorNumber(), insert.empty() ? nullptr : insert.c_str());
  } else if (store_.statistic().isSet()) {
    setState('E', 0, nullptr);
  }
  scheduleStatistics();
}

void TransferSession::openForward(std::span<const std::uint8_t> message) {
  receiving = false;
  openCommon(message);
  setSavedRequest(message);
  passwordText_ = cipherText(record().bytes(F::src_password));
  connection_->name = tstring(sessionTrimmed(record().text(F::connect_name)).c_str());
}

void TransferSession::setSavedRequest(std::span<const std::uint8_t> message) {
  wipe(savedRequest_);
  savedRequest_.assign(message.begin(), message.end());
}

void TransferSession::start() {
  traceFunctionEntry("ft::TransferSession::start");
  SessionRunnable* made = module_.newRunnable ? module_.newRunnable(*this) : nullptr;
  if (made == nullptr) {
    made = receiving ? static_cast<SessionRunnable*>(new ReceiverRunnable(*this))
                     : static_cast<SessionRunnable*>(new SenderRunnable(*this));
  }
  runnable_.reset(made);
  runnable_->setRunning(true);
  thread_.setUncaughtExceptionHandler(&module_.threadHandler);
  try {
    thread_.start(runnable_.get());
  } catch (...) {
    runnable_.reset();
    throw;
  }
  jx7::agentLog().log(
      2000229, sessionInserts({std::to_string(id_), std::to_string(thread_.getId())}).c_str());
}

void TransferSession::cancel(char state, std::int32_t number, const char* text) {
  traceFunctionEntry("ft::TransferSession::cancel");
  if (receiving) {
    if (runnable_ != nullptr) {
      cancelMessage.store(number);
      runnable_->stop();
    }
    return;
  }
  if (runnable_ == nullptr || !runnable_->isRunning()) {
    if (sessionTraceOn('1')) {
      jx7::agentTrace().trace("Session %d no more active - status %c.", id_, getState());
    }
    return;
  }
  setState(state, number, text);
  if (number == 63049) {
    runnable_->stop();
  } else {
    runnable_->initiateCancel();
  }
}

void TransferSession::markForDelete() {
  // A receiving session marked before it finished did not succeed: cleared
  // before the mark, which lets the loop's reap log its end at once.
  if (receiving && !finished.load()) success.store(false);
  // Marked first: a thread that ends on the cancel sees the mark.
  markedForDelete.store(true);
  if (!receiving && runnable_ != nullptr) runnable_->initiateCancel();
}

void TransferSession::setFinished() {
  finished.store(true);
  if (sessionTraceOn('1')) jx7::agentTrace().trace("Session finished.");
}

void TransferSession::end() {
  traceFunctionEntry("ft::TransferSession::end");
  if (connection_ != nullptr && connection_->state == 'F') {
    if (receiving) {
      setFinished();
    } else {
      const char state = getState();
      if (state == 'R' || state == 'S') {
        if (!markedForDelete.load()) {
          markForDelete();
          return;
        }
        setState('F', 0, nullptr);
      }
    }
  }
  wipe(savedRequest_);
  fileContext.reset();
  user_.reset();
}

void TransferSession::scheduleStatistics() {
  if (statisticTask_ != nullptr) return;
  statisticTask_ = std::make_unique<StatisticTask>(*this);
  jx7::AgentContext* context = jx7::AgentContext::instance();
  const int seconds =
      context != nullptr ? static_cast<int>(context->environmentInt("ft_stat_timer")) : 0;
  module_.timer.schedulePeriodic(statisticTask_.get(), seconds > 0 ? seconds : 60);
}

bool TransferSession::close(int seconds) {
  traceFunctionEntry("ft::TransferSession::close");
  if (thread_.getId() != 0) {
    try {
      thread_.join(seconds * 1000);
      jx7::agentLog().log(
          2000230, sessionInserts({std::to_string(id_), std::to_string(thread_.getId())}).c_str());
    } catch (const sys::TimeoutException& e) {
      // A runnable whose thread still runs is never released. Once its body
      // has stopped running the thread no longer touches the store, which
      // goes now: a new session of the id must find it closed.
      if (runnable_ != nullptr && !runnable_->isRunning()) releaseStore();
      if (seconds <= 1) return false;
      jx7::agentLog().log(2000142,
                          sessionInserts({"ft::TransferSession::close", e.what()}).c_str());
      return false;
    } catch (const sys::IOException& e) {
      jx7::agentLog().log(2000142,
                          sessionInserts({"ft::TransferSession::close", e.what()}).c_str());
    }
  }
  cancelStatistics();
  runnable_.reset();
  releaseStore();
  return true;
}

bool TransferSession::hasEnded() const noexcept {
  return !receiving && !heldForInformation_ && runnable_ != nullptr && !runnable_->isRunning();
}

void TransferSession::holdForInformation() noexcept {
  if (hasEnded()) heldForInformation_ = true;
}

void TransferSession::cancelStatistics() {
  if (statisticTask_ == nullptr) return;
  statisticTask_->cancel();
  module_.timer.cancel(statisticTask_.get());
  statisticTask_.reset();
}

void TransferSession::releaseStore() {
  cancelStatistics();
  try {
    if (store_.isMapped() && getState() == 'F') {
      if (sessionTraceOn('1')) {
        jx7::agentTrace().trace("Status Store %s will be removed.", store_.path().c_str());
      }
      store_.close(false);
      store_.remove();
    } else {
      store_.close(false);
    }
  } catch (const RuntimeException& e) {
    jx7::agentLog().log(63012, sessionInserts({std::to_string(id_), e.what()}).c_str());
  }
}

void TransferSession::closeConnection() {
  if (connection_ == nullptr) return;
  connectionGone_.store(true);
  connection_->close();
}

tstring TransferSession::partnerName() const {
  if (connection_ == nullptr || connectionGone_.load()) return tstring("*NONAME");
  return connection_->name;
}

void TransferSession::addressToPartner(jx7::LogicalPacket& packet) const {
  const jx7::AgentContext* context = jx7::AgentContext::instance();
  packet.setServerName(connection_ != nullptr ? connection_->name.c_str() : "*NONAME");
  packet.setCallBackServerName(context != nullptr ? context->agentName.c_str() : "");
  packet.setRoutineName(kTransferModule);
  packet.setCallBackRoutineName(kTransferModule);
}

void TransferSession::send(jx7::LogicalPacket& packet, bool immediate) {
  traceFunctionEntry("ft::TransferSession::send");
  if (sessionTraceOn('1')) {
    jx7::agentTrace().trace(" --> %s( ... [%s,%.8s] )", "ft::TransferSession::send",
                            packet.getServerName().c_str(), packet.routineName);
  }
  if (connection_ == nullptr) return;
  jx7::AgentContext& context = agent();
  // The message is checked and converted at every trace level: one that
  // fails is logged, never sent.
  if (packet.contentKind == jx7::kAttrUserData || packet.contentKind == jx7::kAttrUserDataLong) {
    try {
      packet.getContent().adaptForNetwork(&context.conversion);
    } catch (const jx7::JXException& e) {
      jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
      return;
    }
  } else if (sessionTraceOn('1')) {
    jx7::agentTrace().trace("Message '0x%X' will be send to '%s'.", packet.contentKind,
                            packet.getServerName().c_str());
  }
  // The frame is built and sealed in place in the block that is queued: the
  // plain body never lies in a second buffer, and sealing makes no copies.
  // The block is this call's until the queue takes it: every way out before
  // (a failed build or seal, a write that throws) wipes and frees it.
  const std::size_t length = packet.getLength();
  const std::size_t bodyRoom = length > jx7::kFrameHeaderSize ? length - jx7::kFrameHeaderSize : 0;
  const std::size_t room =
      jx7::kFrameHeaderSize + std::max(bodyRoom, bodyRoom != 0 ? gssSealedLength(bodyRoom) : 0);
  const auto wipeAndFree = [room](std::uint8_t* block) {
    explicit_bzero(block, room);
    std::free(block);
  };
  std::unique_ptr<std::uint8_t, decltype(wipeAndFree)> frame(
      static_cast<std::uint8_t*>(std::malloc(room)), wipeAndFree);
  if (frame == nullptr) throw OutOfMemoryException();
  const std::size_t n = packet.toBytes(frame.get(), room, &context.conversion);
  if (sessionTraceOn('6')) {
    const std::vector<std::uint8_t> shown = jx7::maskedFrames(frame.get(), n);
    jx7::agentTrace().dump("Message", shown.data(), static_cast<unsigned>(shown.size()));
  }
  const std::size_t body = n > jx7::kFrameHeaderSize ? n - jx7::kFrameHeaderSize : 0;
  std::size_t total = 0;
  try {
    const std::size_t sealed = connection_->gssContext.wrapInPlace(
        frame.get() + jx7::kFrameHeaderSize, body, room - jx7::kFrameHeaderSize,
        connection_->gssContext.qualityOfProtection());
    total = jx7::kFrameHeaderSize + sealed;
    jx7::fillTcpHeader(frame.get(), sealed);
  } catch (const GSSException& e) {
    // Not sealed: the plain body does not stay behind in freed memory.
    frame.reset();
    jx7::agentLog().log(2000143, sessionInserts({e.what()}).c_str());
    connection_->state = 'D';
    return;
  }
  // Frames already queued go first: an immediate frame never overtakes them.
  if (immediate && connection_->outputQueue.empty()) {
    std::size_t written = 0;
    try {
      written = static_cast<std::size_t>(connection_->send(frame.get(), total));
    } catch (const sys::IOPendingException&) {
    } catch (const sys::IOException& e) {
      // The socket failed (the partner reset it, or it is gone): the
      // connection is down, as when the selector loop finds it so.
      if (sessionTraceOn('1')) {
        jx7::agentTrace().trace("I/O error on connection %s: '%s'.", connection_->name.c_str(),
                                e.what());
      }
      TransferDriver::connectionDisconnected(*connection_);
      connection_->state = 'D';
      return;
    }
    if (written >= total) return;
    std::memmove(frame.get(), frame.get() + written, total - written);
    total -= written;
  }
  connection_->outputQueue.put({static_cast<std::int64_t>(total), frame.get()});
  frame.release();
}

void TransferSession::setupTcpIpBuffers() {
  traceFunctionEntry("ft::TransferSession::setupTcpIpBuffers");
  if (connection_ == nullptr) return;
  const int socket = static_cast<int>(connection_->channel.handle);
  struct Side {
    jx7::Setting key;
    const char* adjusted;
    const char* adjusting;
    const char* failed;
    int option;
    Buffer* buffer;
  };
  const Side sides[] = {
      {jx7::Setting::kSendBufferSize, "I/O SendBufferSize adjusted from %d to %d.",
       "Adjusting Send-buffer size for Socket '%d', from %d to %d.",
       "Unable to setup SendBuffer for socket %d, reason: '%s'.", SO_SNDBUF, &connection_->output},
      {jx7::Setting::kRecvBufferSize, "I/O RecvBufferSize adjusted from %d to %d.",
       "Adjusting ReceiveBuffer size for Socket '%d', from %d to %d.",
       "Unable to setup ReceiveBuffer for socket %d, reason: '%s'.", SO_RCVBUF,
       &connection_->input},
  };
  for (const Side& side : sides) {
    // Within 32768 to 1 GiB (agent_settings.def); missing: 32768. Raised
    // to 32768: said in the trace.
    const jx7::SettingReading setting = sessionBufferSetting(side.key);
    const std::int64_t value = setting.value;
    if ((!setting.given || setting.read < value) && sessionTraceOn('1')) {
      const long long from = setting.given ? std::max<long long>(setting.read, INT_MIN) : 0;
      jx7::agentTrace().trace(side.adjusted, static_cast<int>(from), static_cast<int>(value));
    }
    // An input buffer that already holds bytes (carried over at a link's
    // take-over) never shrinks: they would be cut.
    if (side.option == SO_RCVBUF &&
        (side.buffer->length() == 0 || side.buffer->size < static_cast<std::size_t>(value))) {
      side.buffer->resize(static_cast<std::size_t>(value));
    }
    if (socket >= 0) {
      int current = 0;
      socklen_t size = sizeof current;
      if (getsockopt(socket, SOL_SOCKET, side.option, &current, &size) != 0) {
        jx7::agentLog().trace(side.failed, socket, std::strerror(errno));
      } else if (current / 2 < value) {
        // Linux reports twice the size asked for (its bookkeeping included).
        if (sessionTraceOn('1')) {
          jx7::agentTrace().trace(side.adjusting, socket, current / 2, static_cast<int>(value));
        }
        try {
          jx7::setSocketBuffer(socket, side.key, static_cast<int>(value));
        } catch (const sys::IOException& e) {
          jx7::agentLog().trace(side.failed, socket, e.what());
        }
      }
    }
    if (side.option == SO_SNDBUF) side.buffer->resize(static_cast<std::size_t>(value));
  }
}

void TransferSession::setTransferDirectories(bool enable) {
  const bool was = subdirInEffect.load();
  const bool now = requestChar(F::subdirstruct) == 1 && enable;
  subdirInEffect.store(now);
  if (was && !now) {
    const std::string partner = connection_ != nullptr ? sessionStr(connection_->name) : "???";
    const tstring text = sessionInserts({partner});
    try {
      if (store_.isMapped()) store_.report().write(63057, text.c_str(), 0);
    } catch (const RuntimeException&) {
    }
    jx7::agentLog().log(63057, text.c_str());
  }
}

char TransferSession::getState() {
  if (!store_.isMapped() || !store_.statistic().isSet()) return 'S';
  return store_.statistic().state();
}

void TransferSession::setState(char state, std::int32_t number, const char* text) {
  if (!store_.isMapped() || !store_.statistic().isSet()) return;
  if (sessionTraceOn('1')) {
    jx7::agentTrace().trace("Status for session FT(%d) changed from %c to %c.", id_, getState(),
                            state);
  }
  store_.statistic().setState(state, number, text);
  if (state != 'R') store_.report().scheduleNextReport(true);
}

void TransferSession::getPassword(jx7::SecretText& out) const {
  out.clear();
  if (login_.length() == 0 || passwordText_.length() == 0) return;
  agent().decryptPassword(out, passwordText_, static_cast<std::uint32_t>(id_));
}

void TransferSession::logonUser() {
  traceFunctionEntry("ft::TransferSession::logonUser");
  jx7::AgentContext& context = agent();
  if (!impersonate_) {
    user_ = std::make_unique<jx7::OtherUser>("", "", false);
  } else {
    // JXException 2000096 (no user), 2001042 (refused by [USERID]).
    context.checkUserId(login_, false);
    // The logon answers an unknown user as it answers a wrong password; the
    // account databases tell them apart: a user they do not know is 63032.
    try {
      sys::UserPrincipal(login_).getHomeDirectory();
    } catch (const sys::IOException& e) {
      if (sessionTraceOn('1')) {
        jx7::agentTrace().trace("Unable to find user '%s', reason '%s'.", login_.c_str(), e.what());
      }
      // The reason in this host's words, not the account lookup's of another system.
      const std::string reason = e.code() == platform::ERROR_NONE_MAPPED
                                     ? std::string("no such user on this host")
                                     : std::string(e.what());
      throw jx7::JXException(63032,
                             sessionInserts({std::to_string(id_), sessionStr(login_), reason}));
    }
    jx7::SecretText password;
    getPassword(password);
    const int flags =
        sys::kLogonLoadProfile | (module_.omitUserHome ? sys::kLogonNoProfilePath : 0);
    LogonExceptionSuppressor suppressor;
    platform::LogonFailure stale;
    platform::takeLogonFailure(stale);
    user_ = std::make_unique<jx7::OtherUser>(login_.c_str(), password.c_str(), false, flags,
                                             &suppressor);
    password.clear();
    if (const auto& error = user_->error()) {
      if (sessionTraceOn('1')) {
        jx7::agentTrace().trace("Unable to log user '%s' on, reason '%s'.", login_.c_str(),
                                error->inserts);
      }
      // One insert: what PAM said (the words of every other logon on this
      // host), else the system's text of the code.
      platform::LogonFailure pam;
      const std::string reason = platform::takeLogonFailure(pam)
                                     ? pam.text + " (" + pam.call + ")"
                                     : platform::describe(error->systemError);
      user_.reset();
      throw jx7::JXException(63031,
                             sessionInserts({std::to_string(id_), sessionStr(login_), reason}));
    }
  }
  if (pathRelative_) {
    path_ = user_->resolve(path_);
    pathRelative_ = false;
  }
}

void TransferSession::refuse(std::int32_t number, const tstring& text) {
  jx7::agentLog().log(static_cast<std::uint32_t>(number), text.c_str());
  const std::string_view insert(text.c_str(), text.length());
  if (!receiving) {
    msg::Builder b(msg::FTXSENDQ::kRow, 0, static_cast<std::uint16_t>(headerA_), headerB_);
    b.setInt(msg::FTXSENDQ::ah_idnr, id_);
    b.setInt(msg::FTXSENDQ::msl_no, number);
    b.append(msg::FTXSENDQ::msl_text,
             {reinterpret_cast<const std::uint8_t*>(insert.data()), insert.size()});
    auto* packet = new jx7::LogicalPacket();
    const auto bytes = b.bytes();
    packet->setByteContent(bytes.data(), bytes.size(), false);
    // The reply goes back the way the request came (svc_list bit 1).
    ft::addressToServer(*packet);
    packet->conversationAddr = static_cast<std::uint32_t>(route.sender.conversation);
    agent().enqueuePacket(packet);
    markForDelete();
    return;
  }
  msg::Builder b(msg::FTXRECVQ::kRow, 0, static_cast<std::uint16_t>(headerA_), headerB_);
  b.setInt(msg::FTXRECVQ::ah_idnr, id_);
  b.setText(msg::FTXRECVQ::can_continue, "Y");
  b.setInt(msg::FTXRECVQ::svc_list, module_.subdirStructures.load() ? 1 : 0);
  b.setInt(msg::FTXRECVQ::msl_no, number);
  b.append(msg::FTXRECVQ::msl_text,
           {reinterpret_cast<const std::uint8_t*>(insert.data()), insert.size()});
  if (connection_ != nullptr && connection_->state == 'F') {
    jx7::LogicalPacket packet;
    const auto bytes = b.bytes();
    packet.setByteContent(bytes.data(), bytes.size(), false);
    addressToPartner(packet);
    send(packet, true);
  }
  markForDelete();
}

void TransferSession::connectionLost() {
  // Runs on the session thread: only the flags are touched.
  if (receiving && !finished.load() && !linkTakenOver) markForDelete();
}

}  // namespace ft
