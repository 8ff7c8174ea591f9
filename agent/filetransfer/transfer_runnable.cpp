#include "agent/filetransfer/transfer_runnable.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/base/agent_settings.h"
#include "agent/base/clock.h"
#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/selector.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/filetransfer/session_context.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_driver.h"
#include "agent/protocol/frame_checker.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"

namespace ft {
namespace {

constexpr std::uint32_t kFrameFlags = kTcpCheckHeader | kTcpAcceptNat | kTcpAcceptGss;  // 0x94
constexpr std::uint32_t kMessageFlags = kTcpCheckRecords | kTcpUnscramble;              // 0x60
constexpr std::size_t kDefaultBuffer = 32768;

bool runnableTcpTraceAt(char level) { return jx7::traceLevel(jx7::kTraceTcpIp) >= level; }
bool ftTraceAt(char level) { return jx7::traceLevel(jx7::kTraceFileTransfer) >= level; }

std::int64_t monotonicNow() { return sys::installedClock().monotonicMillis(); }

// A dump of link bytes: masked, as every dump of frames is.
void dumpFrame(const char* title, const std::uint8_t* bytes, std::size_t length) {
  const std::vector<std::uint8_t> shown = jx7::maskedFrames(bytes, length);
  jx7::agentTrace().dump(title, shown.data(), static_cast<unsigned>(shown.size()));
}

// [TCP/IP] SendBufferSize or RecvBufferSize as the one reading gives it
// (32768 when absent, at least 32768).
std::size_t runnableBufferSetting(jx7::Setting id) {
  jx7::AgentContext* context = jx7::AgentContext::instance();
  if (context == nullptr) return kDefaultBuffer;
  return static_cast<std::size_t>(jx7::numberSetting(context->ini, id));
}

struct FreeBlock {
  void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

TransferRunnable::TransferRunnable(TransferSession& session) : SessionRunnable(session) {
  if (const jx7::AgentContext* context = jx7::AgentContext::instance()) {
    timeoutSeconds_ = context->environmentInt("ft_con_timeout");
  }
  if (const jx7::CrsFrame* frame = jx7::mainWindow()) checker_ = frame->frameChecker;
  frameLimit_ = session.module().driver().frameLimit();
}

TransferRunnable::~TransferRunnable() {
  if (!decoded_.empty()) explicit_bzero(decoded_.data(), decoded_.size());
}

void TransferRunnable::registerConnection(jx7::Connection& connection) {
  traceFunctionEntry("ft::TransferRunnable::registerConnection");
  connection_ = &connection;
  bool registered = false;
  try {
    selector_ = std::make_unique<sys::Selector>();
    key_ = selector_->registerChannel(connection.channel);
    registered = true;
    connection.selector = selector_.get();
  } catch (const RuntimeException& e) {
    if (registered) selector_->unregister(connection.channel);
    selector_.reset();
    connection_ = nullptr;
    jx7::agentLog().trace("Unable to initialize Queue for Session %d", connection.transferId);
    const std::string inserts =
        std::string("ft::TransferRunnable::registerConnection|") + e.what() + "|";
    throw jx7::JXException(2000142, inserts.c_str());
  }
  // The loop waits in the selector, never in a read or write.
  const int handle = static_cast<int>(connection.channel.handle);
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
  // Frames queued before the thread started (an answer sent at the
  // session's start) stay queued: the loop writes them first.
  if (connection.input.size == 0)
    connection.input.resize(runnableBufferSetting(jx7::Setting::kRecvBufferSize));
  if (connection.output.size == 0)
    connection.output.resize(runnableBufferSetting(jx7::Setting::kSendBufferSize));
  if (ftTraceAt('4')) {
    jx7::agentTrace().trace("New Connection '%s'-[%d] registered.", connection.name.c_str(),
                            handle);
  }
}

bool TransferRunnable::connectionUp() const noexcept {
  return connection_ != nullptr && connection_->state == 'F';
}

void TransferRunnable::checkTcpEvent(int milliseconds) {
  traceFunctionEntry("ft::TransferRunnable::checkTcpEvent");
  if (connection_ == nullptr || selector_ == nullptr) {
    jx7::agentLog().trace("Unable to perform checkTcpEvent() for '%d', on NULL connection.",
                          session().ftId());
    return;
  }
  jx7::Connection& c = *connection_;
  if (c.state != 'F' || c.channel.isClosed()) return;
  const std::uint32_t interest = c.outputQueue.empty()
                                     ? sys::SelectionKey::OP_READ
                                     : sys::SelectionKey::OP_READ | sys::SelectionKey::OP_WRITE;
  if (key_.interestOps() != interest) key_.interestOps(interest);
  if (selector_->select(milliseconds) <= 0) return;
  const std::uint32_t ready = selector_->readyOps(c.channel);
  jx7::ConnectionDriver* driver = c.driver;
  if (driver == nullptr) return;
  try {
    if ((ready & sys::SelectionKey::OP_READ) != 0) {
      try {
        if (driver->connectionCanRead(c) > 0) {
          lastActivity_ = monotonicNow();
          clockStarted_ = true;
        }
      } catch (const sys::IOPendingException&) {
      }
    }
    if ((ready & sys::SelectionKey::OP_WRITE) != 0 && c.state == 'F' && !c.outputQueue.empty()) {
      const std::size_t framesBefore = c.outputQueue.size();
      const std::int64_t headBefore = c.outputQueue.first()->length;
      std::int64_t written = 0;
      try {
        written = driver->connectionCanWrite(c);
      } catch (const sys::IOPendingException&) {
        // The socket took what it could; the rest waits for the next turn.
        const jx7::DataBlock* head = c.outputQueue.first();
        if (c.outputQueue.size() != framesBefore || head == nullptr || head->length != headBefore) {
          written = 1;
        }
      }
      if (written > 0) {
        lastActivity_ = monotonicNow();
        clockStarted_ = true;
      }
    }
  } catch (const sys::IOException& e) {
    // The socket failed under the driver: the partner is gone.
    if (runnableTcpTraceAt('1')) {
      jx7::agentTrace().trace("I/O error on connection %s: '%s'.", c.name.c_str(), e.what());
    }
    TransferDriver::connectionDisconnected(c);
    driver->connectionClosed(c);
  }
}

bool TransferRunnable::checkDisconnectTimer(std::int64_t nowMillis) {
  if (!clockStarted_) {
    clockStarted_ = true;
    lastActivity_ = nowMillis;
    return false;
  }
  if (nowMillis - lastActivity_ < timeoutSeconds_ * 1000) return false;
  lastActivity_ = nowMillis;
  if (ftTraceAt('1')) {
    jx7::agentTrace().trace(" %s =true", "ft::TransferRunnable::checkDisconnectTimer");
  }
  const std::string inserts =
      std::to_string(session().ftId()) + "|" + connection_->name.c_str() + "|";
  jx7::agentLog().log(63025, inserts.c_str());
  failSession(63025, inserts.c_str());
  closeConnection();
  return true;
}

bool TransferRunnable::checkEvent(jx7::LogicalPacket& packet, int milliseconds) {
  traceFunctionEntry("ft::TransferRunnable::checkEvent");
  if (connection_ == nullptr) return false;
  // A connection that went down may still hold whole frames it received
  // before: they are handled, nothing more is waited for.
  if (connection_->state != 'F' && connection_->inputQueue.empty()) return false;
  // A whole frame already queued is handed out without waiting: the partner
  // may have sent its last frame in the same read (FTXQUIT and FTXENDQ).
  if (connection_->state == 'F') {
    checkTcpEvent(connection_->inputQueue.empty() ? milliseconds : 0);
  }
  std::unique_ptr<void, FreeBlock> owned;
  std::size_t length = 0;
  if (!connection_->inputQueue.empty()) {
    const jx7::DataBlock block = connection_->inputQueue.get();
    owned.reset(block.data);
    length = static_cast<std::size_t>(block.length);
  }
  const std::int64_t now = monotonicNow();
  // A frame taken is traffic: the clock runs only while nothing comes.
  if (owned == nullptr && connection_->state == 'F' && checkDisconnectTimer(now)) return false;
  if (!session().receiving) {
    if (SessionContext* context = fileContext()) context->checkDigestTimer(now);
  }
  if (owned == nullptr) return false;
  auto* frame = static_cast<std::uint8_t*>(owned.get());
  if (runnableTcpTraceAt('2')) {
    jx7::agentTrace().trace("Check & parse new message (%d bytes).", static_cast<int>(length));
  }
  const std::string partner = connection_->name.c_str();
  char text[kTcpTextSize] = {};
  try {
    const std::int32_t result = TCP_Chk(checker_, frame, length, kFrameFlags, text);
    if (result != kTcpOk) {
      const std::string where = partner + "|" + connection_->peerAddressText().c_str() + "|";
      jx7::agentLog().log(1002200, where.c_str());
      jx7::agentLog().log(static_cast<std::uint32_t>(result), text);
      failSession(result, (std::string(text) + "|").c_str());
      closeConnection();
      return false;
    }
    const std::size_t plain = unwrapFrame(frame, length);
    owned.reset();
    if (plain == 0) {
      jx7::agentTrace().trace("Empty message received from %s, dropped.", partner.c_str());
      return false;
    }
    const std::size_t total = jx7::kFrameHeaderSize + plain;
    if (runnableTcpTraceAt('6')) dumpFrame("Decoded Message", decoded_.data(), total);
    std::memset(text, 0, sizeof text);
    const std::int32_t checked = TCP_Chk(checker_, decoded_.data(), total, kMessageFlags, text);
    if (checked != kTcpOk) {
      jx7::agentLog().log(1002200, (partner + "|" + partner + "|").c_str());
      jx7::agentLog().log(static_cast<std::uint32_t>(checked), text);
      failSession(checked, (std::string(text) + "|").c_str());
      closeConnection();
      return false;
    }
    jx7::AgentContext* context = jx7::AgentContext::instance();
    try {
      jx7::PhysicalPacket::parseInternal(packet, decoded_.data(), total,
                                         context != nullptr ? &context->conversion : nullptr);
    } catch (const jx7::JXException& e) {
      // One message the table refuses: dropped, the connection goes on.
      jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
      const std::vector<std::uint8_t> shown = jx7::maskedFrames(decoded_.data(), total);
      jx7::agentLog().dump("Invalid message", shown.data(), static_cast<unsigned>(shown.size()));
      return false;
    }
    packet.setServerName(partner.c_str());
    return true;
  } catch (const GSSException& e) {
    const std::string inserts = std::string(e.what()) + "|";
    jx7::agentLog().log(2000143, inserts.c_str());
    failSession(2000143, inserts.c_str());
    closeConnection();
    return false;
  } catch (const jx7::JXException& e) {
    jx7::agentLog().log(static_cast<std::uint32_t>(e.code()), e.text().c_str());
    return false;
  }
}

std::size_t TransferRunnable::unwrapFrame(const std::uint8_t* frame, std::size_t length) {
  gss_ctx_id_t context = connection_->gssContext.context();
  if (context == nullptr) throw GSSException(GSS_S_FAILURE, GSSJX_NULL_OUTPUT);
  if (length <= jx7::kFrameHeaderSize) throw GSSException(GSS_S_FAILURE, GSSJX_GLOBAL_ERROR);
  const gss_buffer_desc input{length - jx7::kFrameHeaderSize,
                              const_cast<std::uint8_t*>(frame + jx7::kFrameHeaderSize)};
  // The room the protection header announces (the padded body): the layer
  // never writes more than that, and it is bounded by the largest frame.
  OM_uint32 minor = 0;
  const OM_uint32 room = gss_unwrap_in_buffer(&minor, context, &input, nullptr, nullptr, nullptr);
  if (minor != 0) throw GSSException(GSS_S_FAILURE, minor);
  const std::size_t total = jx7::kFrameHeaderSize + room;
  if (frameLimit_ != 0 && total > frameLimit_) {
    jx7::agentTrace().trace("Unsealed message of %zu bytes exceeds the limit of %u bytes.", total,
                            frameLimit_);
    throw GSSException(GSS_S_FAILURE, GSSJX_NO_MEMORY);
  }
  // The last message's plain bytes do not stay behind.
  if (decodedLength_ > 0) explicit_bzero(decoded_.data(), decodedLength_);
  decodedLength_ = 0;
  if (decoded_.size() < total) decoded_.resize(total);
  gss_buffer_desc output{room, decoded_.data() + jx7::kFrameHeaderSize};
  decodedLength_ = total;
  const OM_uint32 major = gss_unwrap_in_buffer(&minor, context, &input, &output, nullptr, nullptr);
  if (major != GSS_S_COMPLETE || minor != 0) throw GSSException(major, minor);
  if (output.length > room) {
    jx7::agentTrace().trace(
        "ATTENTION memory overflow at GSSContext::unwrapInBuffer() - expected size %d, unwrapped "
        "size %d.",
        static_cast<int>(room), static_cast<int>(output.length));
    throw GSSException(GSS_S_FAILURE, GSSJX_NO_MEMORY);
  }
  std::memcpy(decoded_.data(), frame, jx7::kFrameHeaderSize);
  jx7::PacketHeader(decoded_.data())
      .setLength(static_cast<std::uint32_t>(jx7::kFrameHeaderSize + output.length));
  return output.length;
}

void TransferRunnable::failSession(std::int32_t number, const char* inserts) {
  TransferSession& s = session();
  if (s.receiving) {
    if (!s.isFinished()) {
      // Unsuccessful before finished: the loop's reap logs a finished session.
      s.success.store(false);
      s.setFinished();
    }
    return;
  }
  s.setState('E', number, inserts);
}

void TransferRunnable::closeConnection() {
  if (connection_ == nullptr) return;
  if (selector_ != nullptr && !connection_->channel.isClosed()) {
    selector_->unregister(connection_->channel);
  }
  if (static_cast<jx7::Connection*>(session().connection()) == connection_) {
    session().closeConnection();
  } else {
    connection_->close();
  }
}

void TransferRunnable::removeConnection() {
  traceFunctionEntry("ft::TransferRunnable::removeConnection");
  if (connection_ == nullptr) {
    // Never registered: the session's connection is closed all the same.
    SessionRunnable::releaseConnection();
  } else {
    closeConnection();
    connection_->selector = nullptr;
  }
  if (selector_ != nullptr) selector_->close();
  stop();
}

}  // namespace ft
