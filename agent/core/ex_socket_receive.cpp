// Reading a link: the receive notification. For now the bytes are read and
// counted, and the link's receipt marks (tick, query flag) set; the frame
// reception (frames, checks, handshake, records, dispatch) takes their
// place here.
#include <cstdio>

#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/function_trace.h"

namespace jx7 {

void CExSocket::OnReceive(int error) {
  AgentContext* agent = AgentContext::instance();
  Logger& log = agent != nullptr ? agent->log : agentLog();
  if (error != 0) {
    log.trace(" *DEBUG* nErrorCode=%d", error);
    return;
  }
  CrsFrame* frame = mainWindow();
  if (frame == nullptr || frame->inputArea == nullptr) return;
  connected = true;
  asyncMark = false;
  const platform::IoResult result = frame->loop().receive(
      socketId(), frame->inputArea, static_cast<std::size_t>(frame->inputSize));
  frame->currentReceivingSocket = this;
  long received = result.bytes;
  if (received < 1) {
    log.trace(" *DEBUG* OnReceive Event, Receive-Returncode = %ld (%d)", received, result.error);
    received = 0;
  } else {
    ++receiveCount;
    if (kind == kLinkAgent) {
      tick = frameTick();
      queryFlag = false;
    }
  }
  if (received > 0 && traceAt(kTraceTcpIp, '6')) {
    agentTrace().trace("Received %ld bytes from %s", received, formatPeerAddress().c_str());
  }
}

}  // namespace jx7
