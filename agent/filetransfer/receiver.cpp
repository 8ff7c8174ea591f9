#include "agent/filetransfer/receiver.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/receiver_context.h"
#include "agent/filetransfer/session_messages.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/protocol/client_connection.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace ft {
namespace {

namespace F = msg::FTXSNDRCV;

std::string receiverStr(const tstring& t) { return std::string(t.c_str(), t.length()); }

void putReceiverLe(std::uint8_t* at, std::int64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  }
}

void traceReceiverDump(std::uint64_t, const char* title, const void* data, std::int32_t length) {
  if (length > 0) jx7::agentTrace().dump(title, data, static_cast<unsigned>(length));
}
void traceReceiverText(std::uint64_t, const char* text) { jx7::agentTrace().trace("%s", text); }

}  // namespace

ReceiverRunnable::ReceiverRunnable(TransferSession& session) : TransferRunnable(session) {}

ReceiverRunnable::~ReceiverRunnable() { closeStream(false); }

ReceiverContext* ReceiverRunnable::context() const {
  return dynamic_cast<ReceiverContext*>(session().fileContext.get());
}

bool ReceiverRunnable::openStream(CompressError& error) {
  ReceiverContext* ctx = context();
  error = CompressError{};
  stream_ = dcs4Open(ctx, ctx->streamFlags(), &ReceiverContext::compressWrite, &error, 1,
                     traceLevel_, &traceReceiverDump, &traceReceiverText);
  if (stream_ != nullptr && error.number == 0) return true;
  closeStream(false);
  if (error.number == 0) error.number = 1002000;
  return false;
}

void ReceiverRunnable::closeStream(bool report) noexcept {
  if (stream_ == nullptr) return;
  CompressError error{};
  dcsClose(stream_, &error);
  stream_ = nullptr;
  if (error.number == 0) return;
  if (report) {
    jx7::agentLog().log(
        2000142, inserts({"ft::ReceiverRunnable::run", "Unable to close compress module for '" +
                                                           std::to_string(session().ftId()) + "'."})
                     .c_str());
    jx7::agentLog().log(static_cast<std::uint32_t>(error.number), error.text);
  } else if (traceOn('1')) {
    jx7::agentTrace().trace("dcsClose: %d %s", error.number, error.text);
  }
}

unsigned int ReceiverRunnable::work() {
  traceFunctionEntry("ft::ReceiverRunnable::run");
  TransferSession& s = session();
  const std::string id = std::to_string(s.ftId());
  const msg::View r = s.record();
  asyncMin_ = static_cast<std::int32_t>(r.getInt(F::async_quit_min));
  asyncMax_ = std::max<std::int32_t>(1, static_cast<std::int32_t>(r.getInt(F::async_quit_max)));
  asyncNum_ = std::max<std::int32_t>(1, static_cast<std::int32_t>(r.getInt(F::async_quit_num)));
  traceLevel_[0] = jx7::traceLevel(jx7::kTraceFileTransfer);
  jx7::ClientConnection* connection = s.connection();
  if (connection == nullptr || connection->state != 'F') {
    s.success.store(false);
    return 0;
  }
  s.setupTcpIpBuffers();
  logTransferBegun(s.ftId(), connection->name.c_str());
  if (traceOn('2')) {
    jx7::agentTrace().trace("Receiver Session started, async settings(%d,%d,%d).", asyncMin_,
                            asyncMax_, asyncNum_);
  }
  registerConnection(*connection);
  if (s.impersonates() && traceOn('2')) {
    jx7::agentTrace().trace(" Switch security context for user '%s'", s.login().c_str());
  }
  try {
    s.logonUser();
  } catch (const jx7::JXException& e) {
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    sendFtxSendRECVQ(e.code(), receiverStr(e.text()));
    s.success.store(false);
    // The refusal leaves before the end is torn down.
    for (int i = 0; i < 50 && connectionUp() && !connection->outputQueue.empty(); ++i) {
      jx7::LogicalPacket ignored;
      checkEvent(ignored, 100);
    }
    return static_cast<unsigned int>(e.code());
  }
  s.fileContext = std::make_unique<ReceiverContext>(s);
  CompressError error{};
  if (!openStream(error)) {
    jx7::agentLog().log(2000142, inserts({"ft::ReceiverRunnable::run",
                                          "Unable to open compress module for '" + id + "'."})
                                     .c_str());
    sendFtxSendRECVQ(error.number, error.text);
    s.success.store(false);
    return static_cast<unsigned int>(error.number);
  }
  sendFtxSendRECVQ(0, std::string());

  jx7::LogicalPacket packet;
  try {
    for (;;) {
      if (isStopped()) break;
      if (!connectionUp()) {
        if (!s.finished.load()) {
          s.success.store(false);
          s.setFinished();
        }
        break;
      }
      if (checkEvent(packet, 100)) {
        const std::span<const std::uint8_t> message(packet.contentBytes(), packet.contentSize());
        const std::string name(reinterpret_cast<const char*>(message.data()),
                               std::min<std::size_t>(8, message.size()));
        if (traceOn('1')) jx7::agentTrace().trace("Processing command '%s'.", name.c_str());
        bool leave = false;
        try {
          if (name == "FTXDATA ") {
            leave = !dataArrived(message);
          } else if (name == "FTXEND  ") {
            endArrived(message);
          } else if (name == "FTXSENDQ") {
            forwardSendQuit(packet);
          } else {
            jx7::agentLog().log(2003012, inserts({receiverStr(s.partnerName())}).c_str());
            jx7::agentLog().dump("Data", message.data(), static_cast<unsigned>(message.size()));
          }
        } catch (const jx7::JXException& e) {
          jx7::agentLog().log(2000141, e.text().c_str());
        }
        if (traceOn('1')) jx7::agentTrace().trace("Command '%s' completed.", name.c_str());
        if (leave) break;
      }
      sendConfirmations(false);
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
  if (ReceiverContext* ctx = context(); ctx != nullptr && ctx->isFileOpen()) ctx->closeFile(true);
  closeStream(false);
  if (traceOn('1')) jx7::agentTrace().trace(" <-- %s = %d", "ft::ReceiverRunnable::run", result_);
  return static_cast<unsigned int>(result_);
}

bool ReceiverRunnable::dataArrived(std::span<const std::uint8_t> message) {
  TransferSession& s = session();
  ReceiverContext& ctx = *context();
  const std::string id = std::to_string(s.ftId());
  const std::optional<DataMessage> data = readData(message);
  if (!data) {
    jx7::agentLog().log(2003012, inserts({receiverStr(s.partnerName())}).c_str());
    return true;
  }
  if (stream_ == nullptr) {
    CompressError error{};
    if (!openStream(error)) {
      jx7::agentLog().log(2000142, inserts({"ft::ReceiverRunnable::run",
                                            "Unable to reopen compress module for '" + id + "'."})
                                       .c_str());
      jx7::agentLog().log(static_cast<std::uint32_t>(error.number), error.text);
      s.success.store(false);
      return false;
    }
    ctx.state = ReceiverContext::kStreamOpen;
  }
  ++notConfirmed_;
  if (traceOn('2')) jx7::agentTrace().trace("Not confirmed %d", notConfirmed_);
  CompressError error{};
  dcsWrite(stream_, data->payload.data(), static_cast<std::int32_t>(data->payload.size()), &error);
  if (error.number != 0) {
    jx7::agentLog().log(
        2000142,
        inserts({"ft::ReceiverRunnable::run", "Error in dcsWrite() for '" + id + "'."}).c_str());
    jx7::agentLog().log(static_cast<std::uint32_t>(error.number), error.text);
    s.success.store(false);
    // What is open stays under its temporary name.
    if (ctx.isFileOpen()) ctx.closeFile(true);
    sendConfirmations(false);
    return false;
  }
  sendConfirmations(false);
  if (ctx.state == ReceiverContext::kSynchronised) closeStream(true);
  return true;
}

void ReceiverRunnable::endArrived(std::span<const std::uint8_t> message) {
  TransferSession& s = session();
  ReceiverContext* ctx = context();
  const std::optional<EndMessage> end = readEnd(message);
  const std::int32_t number = end ? end->number : -1;
  // A file still open at the end never reached its close: it stays where it
  // was written, whatever the sender's number.
  if (ctx != nullptr && ctx->isFileOpen()) ctx->closeFile(true);
  if (number != 0) s.success.store(false);
  // The sender's store learns the last results before the end.
  sendConfirmations(true);
  const std::vector<std::uint8_t> body = buildEndQ(SessionIds::of(s));
  jx7::LogicalPacket packet;
  packet.setByteContent(body.data(), body.size(), false);
  s.addressToPartner(packet);
  s.setFinished();
  s.send(packet, false);
}

void ReceiverRunnable::forwardSendQuit(const jx7::LogicalPacket& packet) {
  const std::span<const std::uint8_t> message(packet.contentBytes(), packet.contentSize());
  const msg::View m = msg::View::message(message, msg::FTXSENDQ::kRow);
  const std::int32_t id = static_cast<std::int32_t>(m.getInt(msg::FTXSENDQ::ah_idnr));
  // Only the answer to the request handed over by this session's link.
  const std::optional<std::int32_t> pending =
      session().module().takePendingSendQuitInfo(id, session().link);
  if (!pending) return;
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  const std::int32_t current = agent != nullptr ? agent->sessionId.load() : 0;
  if (*pending != current || agent == nullptr) {
    if (traceOn('1')) {
      jx7::agentTrace().trace("Session ID for FT%d changed (%d != %d), FTXSENDQ will be ignored.",
                              id, *pending, current);
    }
    return;
  }
  if (traceOn('1')) jx7::agentTrace().trace("Forwarding FTXSENDQ FT%d.", id);
  const std::int64_t text = std::max<std::int64_t>(m.getInt(msg::FTXSENDQ::msl_len), 0);
  const std::size_t length =
      std::min<std::size_t>(message.size(), 48 + static_cast<std::size_t>(text));
  auto* out = new jx7::LogicalPacket();
  static_cast<jx7::MessageAddressInfo&>(*out) = static_cast<const jx7::MessageAddressInfo&>(packet);
  out->swapAddresses();
  out->setByteContent(message.data(), length, false);
  agent->enqueuePacket(out);
}

void ReceiverRunnable::sendConfirmations(bool force) {
  TransferSession& s = session();
  ReceiverContext* ctx = context();
  if (ctx == nullptr) return;
  const std::int32_t due = std::min(asyncNum_, asyncMax_);
  if (notConfirmed_ < due) {
    if (ctx->syncFlag) {
      ctx->syncFlag = false;
    } else if (!force) {
      return;
    }
  }
  if (traceOn('1')) jx7::agentTrace().trace(" --> %s()", "ft::ReceiverRunnable::sendConfirmations");
  ConfirmationsContent& confirmations = ctx->confirmations;
  confirmations.sync();
  const SessionIds ids = SessionIds::of(s);
  for (;;) {
    const std::size_t size =
        std::min<std::size_t>(confirmations.storedBytes() + kQuitFixedSize, kDataMaxSize);
    if (traceOn('1')) {
      jx7::agentTrace().trace("Create FTXQUIT - %d entries, %d bytes",
                              static_cast<int>(confirmations.count()), static_cast<int>(size));
    }
    std::vector<std::uint8_t> body(size, 0);
    jx7::MessageHeader(body.data()).setName("FTXQUIT", ids.headerA, ids.headerB);
    putReceiverLe(body.data() + 16, ids.transferId, 4);
    std::int32_t flag = 1;
    std::int32_t count = 0;
    std::size_t position = kQuitFixedSize;
    while (confirmations.count() > 0) {
      const std::size_t length = confirmations.frontLength();
      if (position + length > size) {
        flag = 0;
        if (traceOn('1')) jx7::agentTrace().trace("FTXQUIT will be continued.");
        break;
      }
      const DataConfirmation c =
          confirmations.take(body.data() + position, static_cast<std::int32_t>(position));
      // A directory that existed (-1) is no failure.
      if (c.mslId != 0 && c.mslId != -1) s.success.store(false);
      if (traceOn('1')) {
        jx7::agentTrace().trace("Adding new Quit record { Num-%d, Id-%d, Sts-%c }, Size-%d", count,
                                c.fileId, c.status, static_cast<int>(length));
      }
      ++count;
      position += length;
    }
    body.resize(position);
    putReceiverLe(body.data() + 20, count, 4);
    putReceiverLe(body.data() + 24, flag, 4);
    jx7::LogicalPacket packet;
    packet.setByteContent(body.data(), body.size(), false);
    s.addressToPartner(packet);
    s.send(packet, false);
    notConfirmed_ = std::max<std::int32_t>(0, notConfirmed_ - asyncNum_);
    if (flag == 1) break;
  }
  if (traceOn('1')) {
    jx7::agentTrace().trace(" <-- %s, Not confirmed %d", "ft::ReceiverRunnable::sendConfirmations",
                            notConfirmed_);
  }
}

void ReceiverRunnable::sendFtxSendRECVQ(std::int32_t number, const std::string& text) {
  TransferSession& s = session();
  if (traceOn('1')) {
    jx7::agentTrace().trace(" --> %s( %d, %s )", "ft::ReceiverRunnable::sendFtxSendRECVQ", number,
                            text.c_str());
  }
  msg::Builder b(msg::FTXRECVQ::kRow, 0, static_cast<std::uint16_t>(s.headerA()), s.headerB());
  b.setInt(msg::FTXRECVQ::ah_idnr, s.ftId());
  b.setText(msg::FTXRECVQ::can_continue, "Y");
  b.setInt(msg::FTXRECVQ::svc_list, number == 0 || s.module().subdirStructures.load() ? 1 : 0);
  b.setInt(msg::FTXRECVQ::msl_no, number);
  if (number != 0 && !text.empty()) {
    b.append(msg::FTXRECVQ::msl_text,
             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  const auto bytes = b.bytes();
  jx7::LogicalPacket packet;
  packet.setByteContent(bytes.data(), bytes.size(), false);
  s.addressToPartner(packet);
  s.send(packet, true);
}

}  // namespace ft
