#include "agent/filetransfer/transfer_context.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "agent/base/agent_settings.h"
#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/ini_file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/executor_routines.h"
#include "agent/core/link_messages.h"
#include "agent/core/message_context.h"
#include "agent/core/transfer_link_hooks.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/housekeeping.h"
#include "agent/filetransfer/partner_links.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/transfer_report.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace ft {
namespace {

namespace F = msg::FTXSNDRCV;

std::string agentName() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  return agent != nullptr ? std::string(agent->agentName.c_str()) : std::string();
}

std::span<const std::uint8_t> received(jx7::MessageBuffer input) {
  return {input.data, static_cast<std::size_t>(std::max(input.length, 0))};
}

std::int32_t idOf(jx7::MessageBuffer input, msg::Row row, msg::Field field) {
  return static_cast<std::int32_t>(msg::View::message(received(input), row).getInt(field));
}

// The sessions that the close had to give up on: their threads may still
// reach them and the engine, so neither is ever freed.
std::vector<TransferSession*>& abandoned() {
  static std::vector<TransferSession*> sessions;
  return sessions;
}

TransferContext*& engineSlot() {
  static TransferContext* engine = nullptr;
  return engine;
}

// Whether the link that delivered the request may carry it, by the link
// table (the CP link, or a link whose handshake has proven its peer).
bool deliveringLinkTrusted(std::string_view name) {
  jx7::CrsFrame* frame = jx7::mainWindow();
  const jx7::CExSocket* link = frame != nullptr ? frame->currentSocket : nullptr;
  return link != nullptr && jx7::linkMayCarry(*link, name);
}

jx7::LinkId deliveringLinkId() {
  jx7::CrsFrame* frame = jx7::mainWindow();
  const jx7::CExSocket* link = frame != nullptr ? frame->currentSocket : nullptr;
  return link != nullptr ? link->id() : jx7::LinkId{};
}

std::string deliveringLinkName(const jx7::MessageContext& context) {
  return trimmed(std::string_view(context.sender.connection, jx7::kConnectionNameSize));
}

// A QUITT answering `request` (its header), written into `output`; its length.
int quitt(jx7::MessageBuffer output, const std::uint8_t* header, bool ok, std::int32_t number,
          const char* text) {
  return static_cast<int>(jx7::exFillQuitt(output.data, static_cast<std::size_t>(output.length),
                                           header, ok, number, text));
}

}  // namespace

// --- DefaultThreadHandler ------------------------------------------------------

void DefaultThreadHandler::uncaughtException(const sys::Thread& thread,
                                             RuntimeException& exception) {
  char text[RuntimeException::kTextSize + 32];
  std::snprintf(text, sizeof text, "%.8X|%s|", thread.getId(), exception.what());
  jx7::agentLog().log(2000139, text);
}

// --- the module -----------------------------------------------------------------

TransferContext::TransferContext() : jx7::Module("JXFTXEX", "File Transfer") {}

TransferContext::~TransferContext() {
  // Sessions are released by the close; what is left here was never started.
  for (TransferSession* session : sessions_) delete session;
}

TransferContext& TransferContext::getInstance() {
  TransferContext*& engine = engineSlot();
  if (engine == nullptr) {
    engine = new TransferContext();
    engine->engine_ = true;
    engine->readSettings();
  }
  return *engine;
}

TransferContext* TransferContext::existingInstance() noexcept { return engineSlot(); }

void TransferContext::releaseInstance() {
  TransferContext*& engine = engineSlot();
  delete engine;
  engine = nullptr;
}

void TransferContext::readSettings() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  tempFile = jx7::switchSetting(agent->ini, jx7::Setting::kFtTempFile);
  textBuffer =
      static_cast<std::int32_t>(jx7::numberSetting(agent->ini, jx7::Setting::kFtTextBuffer));
  omitUserHome = jx7::switchSetting(agent->ini, jx7::Setting::kFtOmitUserHome);
}

bool TransferContext::open() {
  registered_ = true;
  TransferContext& engine = getInstance();
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent != nullptr) {
    engine.suppressReport.store(jx7::switchSetting(agent->ini, jx7::Setting::kFtSuppressReport));
  }
  setTimerInterval(1000);
  addMessageName("FTXRECV ");
  addMessageName("FTXSEND ");
  // The core reaches the engine's partner links through these.
  jx7::setTransferLinkHooks({&ft::ftxSetSocketConnected, &ft::ftxReplyOnConnect});
  return true;
}

int TransferContext::process(jx7::MessageContext& context, jx7::MessageBuffer input,
                             jx7::MessageBuffer output) {
  return engine().ftxExec(context, input, output);
}

void TransferContext::onConnect() {
  engine().timer.runDueTasks();
  engine().scheduleDaily();
}

void TransferContext::scheduleDaily() { scheduleHousekeeping(timer); }

void TransferContext::onTimer(std::int64_t) {
  engine().timer.runDueTasks();
  engine().reapSessions();
}

void TransferContext::close(int) {
  if (!registered_) {
    ftxClose();
    return;
  }
  jx7::setTransferLinkHooks({});
  TransferContext* engine = existingInstance();
  if (engine == nullptr) return;
  engine->ftxClose();
  if (abandoned().empty()) releaseInstance();
}

bool TransferContext::isBusy() { return !engine().sessions_.empty(); }

jx7::Module::TaskIterator* TransferContext::newTaskIterator() {
  class Iterator : public TaskIterator {
   public:
    explicit Iterator(const std::vector<TransferSession*>& sessions) {
      for (const TransferSession* s : sessions) ids_.push_back(s->ftId());
    }
    bool hasNext() override { return next_ < ids_.size(); }
    std::int64_t next() override { return ids_.at(next_++); }

   private:
    std::vector<std::int32_t> ids_;
    std::size_t next_ = 0;
  };
  return new Iterator(engine().sessions_);
}

TransferDriver& TransferContext::driver() {
  if (driver_ == nullptr) {
    std::uint32_t limit = 500000;
    if (const jx7::CrsFrame* frame = jx7::mainWindow()) {
      limit = frame->maxMessageSize;
    } else if (const jx7::AgentContext* agent = jx7::AgentContext::instance()) {
      limit = static_cast<std::uint32_t>(jx7::numberSetting(agent->ini, jx7::Setting::kMaxMsgSize));
    }
    driver_ = std::make_unique<TransferDriver>(limit);
  }
  return *driver_;
}

PartnerLinks& TransferContext::partnerLinks() {
  if (links != nullptr) return *links;
  if (agentLinks_ == nullptr) agentLinks_ = std::make_unique<AgentPartnerLinks>(*this);
  return *agentLinks_;
}

bool TransferContext::requestLinkTrusted(std::string_view name) const {
  return linkTrusted ? linkTrusted() : deliveringLinkTrusted(name);
}

// --- sessions -------------------------------------------------------------------

TransferSession* TransferContext::findSession(std::int32_t id) const {
  for (TransferSession* s : sessions_) {
    if (s->ftId() == id && !s->markedForDelete.load()) return s;
  }
  return nullptr;
}

void TransferContext::appendSession(TransferSession* session, const jx7::MessageContext& context) {
  session->route = context;
  sessions_.push_back(session);
}

void TransferContext::unlist(TransferSession* session) {
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

void TransferContext::destroy(TransferSession* session) { delete session; }

void TransferContext::deleteDeadSession(TransferSession* session) {
  if (session == nullptr) return;
  const bool listed = std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
  // The loop never waits for a thread: one that still runs is left to the
  // timer, which frees the session once it has ended.
  if (!session->close(0)) {
    session->markForDelete();
    if (!listed) sessions_.push_back(session);
    return;
  }
  if (listed) unlist(session);
  if (session == dispatching_) dispatching_ = nullptr;
  destroy(session);
}

void TransferContext::reapSessions() {
  const std::vector<TransferSession*> walk = sessions_;
  for (TransferSession* s : walk) {
    if (!s->markedForDelete.load() && !(s->receiving && s->finished.load())) continue;
    if (s->receiving && !s->endLogged) {
      jx7::agentLog().log(s->success.load() ? 11408 : 11409, std::to_string(s->ftId()).c_str());
      s->endLogged = true;
    }
    if (s->close(0)) {
      unlist(s);
      destroy(s);
    }
  }
}

void TransferContext::sessionEnded() {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  agent->workers.post([this, alive = std::weak_ptr<const bool>(alive_)] {
    if (!alive.expired()) reapSessions();
  });
}

void TransferContext::putPendingSendQuitInfo(std::int32_t id, std::int32_t agentSessionId) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  pendingSendQuit_.push_back({id, agentSessionId, {}});
  if (traceOn('1')) {
    jx7::agentTrace().trace("Pending SENDQ information {%d, %d } added to context", id,
                            agentSessionId);
  }
}

void TransferContext::bindPendingSendQuitInfo(std::int32_t id, jx7::LinkId link) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  for (PendingSendQuit& pending : pendingSendQuit_) {
    if (pending.id == id && !pending.link) pending.link = link;
  }
}

std::optional<std::int32_t> TransferContext::takePendingSendQuitInfo(std::int32_t id,
                                                                     jx7::LinkId from) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  for (auto it = pendingSendQuit_.begin(); it != pendingSendQuit_.end(); ++it) {
    if (it->id == id && it->link && it->link == from) {
      const std::int32_t session = it->agentSessionId;
      pendingSendQuit_.erase(it);
      return session;
    }
  }
  return std::nullopt;
}

void TransferContext::ftxReplyOnConnect(std::int32_t id, std::int32_t number, const tstring& text) {
  traceFunctionEntry("ftxReplyOnConnect");
  if (sessions_.empty()) {
    if (traceOn('1')) jx7::agentTrace().trace(" <-- %s, no session", "ftxReplyOnConnect");
    return;
  }
  TransferSession* session = findSession(id);
  if (session == nullptr) return;
  std::uint8_t header[jx7::kMessageHeaderSize] = {};
  jx7::MessageHeader(header).setName("FTXSEND", static_cast<std::uint16_t>(session->headerA()),
                                     session->headerB());
  std::uint8_t body[304 + 256];
  const std::size_t n =
      jx7::exFillQuitt(body, sizeof body, header, number == 0, number, text.c_str());
  auto* packet = new jx7::LogicalPacket();
  packet->setByteContent(body, n, false);
  ft::addressToServer(*packet);
  packet->conversationAddr = static_cast<std::uint32_t>(session->route.sender.conversation);
  if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    agent->enqueuePacket(packet);
  } else {
    delete packet;
  }
  session->end();
  // Released here, once, unless the dispatcher that made it releases it.
  if (session == dispatching_) {
    unlist(session);
    return;
  }
  deleteDeadSession(session);
}

// --- the dispatcher ---------------------------------------------------------------

int TransferContext::ftxExec(jx7::MessageContext& context, jx7::MessageBuffer input,
                             jx7::MessageBuffer output) {
  traceFunctionEntry("ftx_exec");
  if (input.data == nullptr || input.length < static_cast<int>(jx7::kMessageHeaderSize)) return 0;
  const std::string name(reinterpret_cast<const char*>(input.data), 8);
  if (traceOn('4')) {
    jx7::agentTrace().trace(" --> %s( '%.8s', { c_acv = %d, b_acv = %d } )", "ftx_exec",
                            name.c_str(), context.sender.conversation,
                            context.receiver.conversation);
  }
  if (name == "FTXSEND ") return ftxSend(context, input, output);
  if (name == "FTXRECV ") return ftxRecv(context, input, output);
  if (name == "FTXREPG ") return ftxReportRequest(context, input, output);
  if (name == "FTXCANC ") return ftxCancel(input);
  if (name == "FTXDEL  ") return ftxDelete(input);
  if (name == "FTXINF  ") return ftxInformation(context, input, output);
  if (name == "FTXSENDQ") return ftxSendQuit(context, input, output);
  return 0;
}

int TransferContext::ftxSend(jx7::MessageContext& context, jx7::MessageBuffer input,
                             jx7::MessageBuffer output) {
  std::span<std::uint8_t> message(input.data, static_cast<std::size_t>(input.length));
  const msg::View r =
      msg::View::message(message, msg::FTXSEND::kRow).record(msg::FTXSEND::ftxsndrcv);
  // The sender's FTXSENDQ will carry the request's route.
  if (const auto at = r.offset(F::svc_list); at && *at + 2 <= message.size()) {
    message[*at] |= 2;
  }
  const std::int32_t id = static_cast<std::int32_t>(r.getInt(F::ah_idnr));
  const std::string idText = std::to_string(id);
  TransferSession* listed = findSession(id);
  if (listed != nullptr && listed->hasEnded() && requestLinkTrusted("FTXSEND ")) {
    // An ended transfer holds its id no longer (unless the server asked for
    // its information): its session gives way as FTXDEL would drop it, the
    // store kept as its end left it.
    if (traceOn('1')) jx7::agentTrace().trace("Ended session %d makes way for a new one.", id);
    deleteDeadSession(listed);
    listed = nullptr;
  }
  if (listed != nullptr) {
    const std::string text = inserts({idText});
    jx7::agentLog().log(63048, text.c_str());
    return createFtxSENDQ(output, context, message, 63048, text.c_str(), text.size());
  }
  if (!requestLinkTrusted("FTXSEND ")) {
    const std::string text = inserts({idText, deliveringLinkName(context)});
    jx7::agentLog().log(11413, text.c_str());
    return createFtxSENDQ(output, context, message, 11413, text.c_str(), text.size());
  }
  try {
    TransferSession* session = new TransferSession(*this);
    dispatching_ = session;
    if (trimmed(r.text(F::dst_host)) != agentName()) {
      const bool kept = processFtxSend(session, context, input);
      if (!kept && dispatching_ != nullptr) deleteDeadSession(session);
      dispatching_ = nullptr;
      return 0;
    }
    // This agent is the destination of a reverse-mode transfer.
    processFtxSendForward(session, context, input);
    dispatching_ = nullptr;
    return 0;
  } catch (const sys::IOException& e) {
    const std::string text = inserts({idText, e.what()});
    jx7::agentLog().log(11479, text.c_str());
    const int n = createFtxSENDQ(output, context, message, 11479, text.c_str(), text.size());
    deleteDeadSession(dispatching_);
    dispatching_ = nullptr;
    return n;
  } catch (const jx7::JXException& e) {
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    const int n =
        createFtxSENDQ(output, context, message, e.code(), e.text().c_str(), e.text().length());
    deleteDeadSession(dispatching_);
    dispatching_ = nullptr;
    return n;
  }
}

bool TransferContext::processFtxSend(TransferSession* session, jx7::MessageContext& context,
                                     jx7::MessageBuffer input) {
  std::span<std::uint8_t> message(input.data, static_cast<std::size_t>(input.length));
  session->openSend(message);
  appendSession(session, context);
  session->setSavedRequest(message);
  const tstring partner = session->connection()->name;
  if (std::string(partner.c_str()) == agentName()) {
    // The partner opened the link and hands the request over it.
    const auto rest = session->record().bytes(F::rest);
    if (!isReverse({reinterpret_cast<const char*>(rest.data()), rest.size()}) ||
        !partnerLinks().detach(*session, tstring(deliveringLinkName(context).c_str()))) {
      throw jx7::JXException(11413, tstring(inserts({partner.c_str()}).c_str()));
    }
    session->linkTakenOver = true;
    const std::string id = std::to_string(session->ftId());
    try {
      session->start();
    } catch (const sys::IOException& e) {
      jx7::agentLog().log(11479, inserts({id, e.what()}).c_str());
    } catch (const jx7::JXException& e) {
      jx7::agentLog().log(11479, inserts({id}).c_str());
      jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    }
    return true;
  }
  return partnerLinks().connect(*session, 0);
}

void TransferContext::processFtxSendForward(TransferSession* session, jx7::MessageContext& context,
                                            jx7::MessageBuffer input) {
  session->openForward(received(input));
  appendSession(session, context);
  const std::string partner = session->connection()->name.c_str();
  jx7::agentLog().log(63013, inserts({partner, partner}).c_str());
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  putPendingSendQuitInfo(session->ftId(), agent != nullptr ? agent->sessionId.load() : 0);
  if (!partnerLinks().connect(*session, 1) && dispatching_ != nullptr) {
    deleteDeadSession(session);
  }
}

int TransferContext::ftxRecv(jx7::MessageContext& context, jx7::MessageBuffer input,
                             jx7::MessageBuffer output) {
  const auto message = received(input);
  const std::int32_t id = static_cast<std::int32_t>(msg::View::message(message, msg::FTXRECV::kRow)
                                                        .record(msg::FTXRECV::ftxsndrcv)
                                                        .getInt(F::ah_idnr));
  const std::string idText = std::to_string(id);
  if (!requestLinkTrusted("FTXRECV ")) {
    const std::string text = inserts({idText, deliveringLinkName(context)});
    jx7::agentLog().log(11413, text.c_str());
    return createFtxRECVQ(output, context, message, 11413, text.c_str(), text.size());
  }
  TransferSession* session = nullptr;
  int n = 0;
  try {
    session = new TransferSession(*this);
    session->openReceive(message);
    session->route = context;
    if (!partnerLinks().detach(*session, tstring(deliveringLinkName(context).c_str()))) {
      throw jx7::JXException(11413,
                             tstring(inserts({session->connection()->name.c_str()}).c_str()));
    }
    appendSession(session, context);
    if (traceOn('1')) jx7::agentTrace().trace("Registering new FT Session (%d).", id);
    session->start();
    return 0;
  } catch (const jx7::JXException& e) {
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    n = createFtxRECVQ(output, context, message, e.code(), e.text().c_str(), e.text().length());
  } catch (const sys::IOException& e) {
    jx7::agentLog().log(11479, inserts({idText, e.what()}).c_str());
    const std::string reason = e.what();
    n = createFtxRECVQ(output, context, message, 11479, reason.c_str(), reason.size());
  }
  // The refusal goes back over the link that delivered the request.
  if (jx7::CrsFrame* frame = jx7::mainWindow()) {
    if (frame->currentSocket != nullptr) frame->currentSocket->transferSession = id;
  }
  const std::string run = "*RUN" + idText;
  std::memset(context.receiver.connection, ' ', jx7::kConnectionNameSize);
  std::memcpy(context.receiver.connection, run.data(),
              std::min(run.size(), jx7::kConnectionNameSize));
  deleteDeadSession(session);
  return n;
}

int TransferContext::ftxReportRequest(jx7::MessageContext& context, jx7::MessageBuffer input,
                                      jx7::MessageBuffer output) {
  const msg::View m = msg::View::message(received(input), msg::FTXREPG::kRow);
  const std::int32_t id = static_cast<std::int32_t>(m.getInt(msg::FTXREPG::ah_idnr));
  const std::int32_t blockSize = static_cast<std::int32_t>(m.getInt(msg::FTXREPG::block_size));
  const std::int32_t lastId = static_cast<std::int32_t>(m.getInt(msg::FTXREPG::last_id));
  if (traceOn('1')) {
    jx7::agentTrace().trace("Obtain report for FT Session (%d), max size %d", id, blockSize);
  }
  TransferSession* session = findSession(id);
  if (session == nullptr || output.length < 32) return 0;
  const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(output.length),
                                                  static_cast<std::size_t>(std::max(blockSize, 0)));
  std::memset(output.data, 0, limit);
  session->setLastReportId(lastId);
  StatusStore& store = session->statusStore();
  if (!store.isMapped()) {
    // Nothing to send now: the report goes by its task.
    store.report().scheduleNextReport(false);
    return 0;
  }
  Report::fillBlockHeader(output.data, *session);
  const int n = blockSize <= 0 ? 0
                               : store.report().generate(output.data, limit, lastId, blockSize,
                                                         session->getState() != 'R');
  if (n < 1) {
    store.report().scheduleNextReport(false);
    return n < 0 ? 0 : n;
  }
  context.replyLength = n;
  jx7::exReplyToSender(context);
  if (traceOn('1')) jx7::agentTrace().trace(" <-- %s = %d", "FTXREPG", n);
  return n;
}

int TransferContext::ftxCancel(jx7::MessageBuffer input) {
  const std::int32_t id = idOf(input, msg::FTXCANC::kRow, msg::FTXCANC::ah_idnr);
  if (TransferSession* session = findSession(id)) {
    jx7::agentLog().log(11424, std::to_string(id).c_str());
    session->cancel('C', 0, nullptr);
  }
  return 0;
}

int TransferContext::ftxDelete(jx7::MessageBuffer input) {
  const std::int32_t id = idOf(input, msg::FTXDEL::kRow, msg::FTXDEL::ah_idnr);
  TransferSession* session = findSessionElement(id);
  if (session == nullptr) return 0;
  if (session->runnable() != nullptr && session->runnable()->isRunning()) {
    if (traceOn('1')) jx7::agentTrace().trace("Session %d is marked for delete.", id);
    session->markForDelete();
  } else {
    deleteDeadSession(session);
  }
  return 0;
}

int TransferContext::ftxInformation(jx7::MessageContext& context, jx7::MessageBuffer input,
                                    jx7::MessageBuffer output) {
  if (output.length < 304) return 0;
  std::memset(output.data, 0, 304);
  const std::int32_t id = idOf(input, msg::FTXINF::kRow, msg::FTXINF::ah_idnr);
  int n = 0;
  TransferSession* fresh = nullptr;
  if (TransferSession* listed = findSessionElement(id)) {
    listed->holdForInformation();
    n = quitt(output, input.data, true, 0, nullptr);
  } else {
    try {
      fresh = new TransferSession(*this);
      fresh->route = context;
      fresh->openInformation(received(input));
      appendSession(fresh, context);
      n = quitt(output, input.data, true, 0, nullptr);
    } catch (const jx7::JXException& e) {
      delete fresh;
      fresh = nullptr;
      n = quitt(output, input.data, false, e.code(), e.text().c_str());
    } catch (const sys::IOException& e) {
      delete fresh;
      fresh = nullptr;
      n = quitt(output, input.data, false, 63047, e.what());
    }
  }
  context.replyLength = n;
  jx7::exReplyToSender(context);
  if (fresh != nullptr) {
    jx7::LogicalPacket* statistic =
        fresh->statusStore().newStatisticMessage(fresh->getState() == 'F');
    if (statistic != nullptr) {
      if (jx7::AgentContext* agent = jx7::AgentContext::instance()) {
        agent->enqueuePacket(statistic);
      } else {
        delete statistic;
      }
    }
  }
  return n;
}

int TransferContext::ftxSendQuit(jx7::MessageContext& context, jx7::MessageBuffer input,
                                 jx7::MessageBuffer output) {
  const msg::View m = msg::View::message(received(input), msg::FTXSENDQ::kRow);
  const std::int32_t id = static_cast<std::int32_t>(m.getInt(msg::FTXSENDQ::ah_idnr));
  // Only over the link the request was handed over by: any other holder of
  // a delegated token could answer for the partner.
  const std::optional<std::int32_t> pending =
      takePendingSendQuitInfo(id, deliveringLink ? deliveringLink() : deliveringLinkId());
  if (!pending) return 0;
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  const std::int32_t current = agent != nullptr ? agent->sessionId.load() : 0;
  if (*pending != current) {
    if (traceOn('1')) {
      jx7::agentTrace().trace("Session ID for FT%d changed (%d != %d), FTXSENDQ will be ignored.",
                              id, *pending, current);
    }
    return 0;
  }
  if (traceOn('1')) jx7::agentTrace().trace("Forwarding FTXSENDQ FT%d.", id);
  // Only what the message holds: its text must lie within what came.
  const std::int64_t textLength = std::max<std::int64_t>(m.getInt(msg::FTXSENDQ::msl_len), 0);
  const std::size_t length = std::min<std::size_t>(
      48 + static_cast<std::size_t>(std::min<std::int64_t>(textLength, 1 << 20)),
      static_cast<std::size_t>(input.length));
  if (length > static_cast<std::size_t>(output.length)) return 0;
  std::memcpy(output.data, input.data, length);
  context.replyLength = static_cast<int>(length);
  jx7::exReplyToSender(context);
  return static_cast<int>(length);
}

// --- shutdown ------------------------------------------------------------------------

void TransferContext::ftxClose() {
  traceFunctionEntry("ftx_close");
  for (TransferSession* s : sessions_) {
    const std::string id = std::to_string(s->ftId());
    if (!s->receiving) {
      const char state = s->getState();
      if (state == 'S') {
        jx7::agentLog().log(63051, id.c_str());
        if (s->runnable() != nullptr) s->runnable()->stop();
      } else if (state != 'C' && state != 'E' && state != 'F') {
        jx7::agentLog().log(63051, id.c_str());
        s->cancel('E', 63049, id.c_str());
      }
    } else if (!s->finished.load()) {
      jx7::agentLog().log(63051, id.c_str());
      s->success.store(false);
      s->cancel('E', 63049, id.c_str());
    }
  }
  jx7::agentLog().trace("Waiting for File Transfer threads ...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCloseWaitSeconds);
  while (!sessions_.empty()) {
    TransferSession* s = sessions_.front();
    sessions_.erase(sessions_.begin());
    const std::string id = std::to_string(s->ftId());
    const std::uint32_t thread = s->thread().getId();
    if (thread != 0) {
      if (traceOn('1')) jx7::agentTrace().trace("Before join for thread %u", thread);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      try {
        s->thread().join(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        jx7::agentLog().log(2000135, (std::to_string(thread) + "|").c_str());
        if (traceOn('1')) jx7::agentTrace().trace("After join for thread %u", thread);
      } catch (const sys::TimeoutException&) {
        if (traceOn('1')) jx7::agentTrace().trace("Timeout for thread %u", thread);
        char text[160];
        std::snprintf(text, sizeof text,
                      "ft::TransferContext::close|the thread %u of transfer %d did not end and "
                      "is abandoned|",
                      thread, s->ftId());
        jx7::agentLog().log(2000142, text);
        abandoned().push_back(s);
        continue;
      } catch (const sys::IOException& e) {
        jx7::agentLog().trace("Unable to wait for Thread %u, reason '%s'.", thread, e.what());
      }
    }
    if (!s->receiving) {
      try {
        StatusStore& store = s->statusStore();
        if (s->getState() != 'S') {
          const bool finished = s->getState() == 'F';
          const tstring path = store.path();
          store.close(false);
          if (finished) {
            if (traceOn('1')) {
              jx7::agentTrace().trace("Status Store %s will be removed.", path.c_str());
            }
            store.remove();
          }
        } else {
          jx7::agentLog().log(63049, id.c_str());
        }
      } catch (...) {
      }
    } else if (!s->endLogged) {
      std::uint32_t number = 11409;
      if (s->finished.load() && s->success.load()) {
        number = 11408;
      } else if (s->getState() == 'C') {
        number = 11427;
      } else if (s->cancelMessage.load() == 63049) {
        number = 63049;
      }
      jx7::agentLog().log(number, id.c_str());
      s->endLogged = true;
    }
    destroy(s);
  }
  DeleteStatusStoreTask::releaseInstance(timer);
}

// --- replies -----------------------------------------------------------------------

int createFtxSENDQ(jx7::MessageBuffer output, jx7::MessageContext& context,
                   std::span<const std::uint8_t> request, std::int32_t number, const char* text,
                   std::size_t length) {
  constexpr std::size_t kFixed = 48;
  if (output.length < static_cast<int>(kFixed) || request.size() < jx7::kMessageHeaderSize) {
    return 0;
  }
  length = std::min(length, static_cast<std::size_t>(output.length) - kFixed);
  std::memset(output.data, 0, kFixed);
  std::memcpy(output.data, request.data(), jx7::kMessageHeaderSize);
  std::memcpy(output.data, "FTXSENDQ", 8);
  const std::int32_t id = static_cast<std::int32_t>(msg::View::message(request, msg::FTXSEND::kRow)
                                                        .record(msg::FTXSEND::ftxsndrcv)
                                                        .getInt(F::ah_idnr));
  auto put32 = [&](std::size_t at, std::int32_t v) { std::memcpy(output.data + at, &v, 4); };
  put32(16, id);
  put32(36, number);
  put32(40, static_cast<std::int32_t>(kFixed));
  put32(44, static_cast<std::int32_t>(length));
  if (length > 0) std::memcpy(output.data + kFixed, text, length);
  const int n = static_cast<int>(kFixed + length);
  context.replyLength = n;
  jx7::exReplyToSender(context);
  return n;
}

int createFtxRECVQ(jx7::MessageBuffer output, jx7::MessageContext& context,
                   std::span<const std::uint8_t> request, std::int32_t number, const char* text,
                   std::size_t length) {
  constexpr std::size_t kFixed = 36;
  if (output.length < static_cast<int>(kFixed) || request.size() < jx7::kMessageHeaderSize) {
    return 0;
  }
  if (length == 0 && text != nullptr) length = std::strlen(text);
  length = std::min(length, static_cast<std::size_t>(output.length) - kFixed);
  std::memset(output.data, 0, kFixed);
  std::memcpy(output.data, request.data(), jx7::kMessageHeaderSize);
  std::memcpy(output.data, "FTXRECVQ", 8);
  const std::int32_t id = static_cast<std::int32_t>(msg::View::message(request, msg::FTXRECV::kRow)
                                                        .record(msg::FTXRECV::ftxsndrcv)
                                                        .getInt(F::ah_idnr));
  auto put32 = [&](std::size_t at, std::int32_t v) { std::memcpy(output.data + at, &v, 4); };
  put32(16, id);
  output.data[20] = 'Y';
  put32(24, number);
  put32(28, length > 0 ? static_cast<std::int32_t>(kFixed) : 0);
  put32(32, static_cast<std::int32_t>(length));
  if (length > 0) std::memcpy(output.data + kFixed, text, length);
  const int n = static_cast<int>(kFixed + length);
  context.replyLength = n;
  jx7::exReplyToSender(context);
  return n;
}

jx7::Module* newTransferModule() { return new TransferContext(); }

}  // namespace ft
