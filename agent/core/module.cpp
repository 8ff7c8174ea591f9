#include "agent/core/module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/base/buffer.h"
#include "agent/base/exceptions.h"
#include "agent/base/fields.h"
#include "agent/base/logger.h"
#include "agent/base/quitt.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/ex_socket.h"
#include "agent/core/function_trace.h"
#include "agent/protocol/packet.h"

namespace jx7 {
namespace {

// Module's message names are kept as the 8 bytes of a 64-bit number.
std::uint64_t nameKey(const char* name8) {
  std::uint64_t key;
  std::memcpy(&key, name8, sizeof key);
  return key;
}

// The first 8 characters of a text (up to its NUL), blank-padded.
void padName(char out[kModuleNameSize], const char* text) {
  const char* t = text != nullptr ? text : "";
  padToField(t, out, kModuleNameSize, ::strnlen(t, kModuleNameSize));
}

// The request's message name for inserts: 8 bytes, blanks for what is missing.
void messageNameOf(char out[kModuleNameSize], MessageBuffer input) {
  std::memset(out, ' ', kModuleNameSize);
  if (input.data != nullptr && input.length > 0) {
    std::memcpy(out, input.data,
                std::min<std::size_t>(kModuleNameSize, static_cast<std::size_t>(input.length)));
  }
}

// The request's 16-byte header; a shorter message is completed with zeros.
struct RequestHeader {
  std::uint8_t bytes[kMessageHeaderSize] = {};
  explicit RequestHeader(MessageBuffer input) {
    std::memset(bytes, ' ', kModuleNameSize);
    if (input.data != nullptr && input.length > 0) {
      std::memcpy(
          bytes, input.data,
          std::min<std::size_t>(kMessageHeaderSize, static_cast<std::size_t>(input.length)));
    }
  }
};

std::size_t inputLength(MessageBuffer input) {
  return input.data != nullptr && input.length > 0 ? static_cast<std::size_t>(input.length) : 0;
}

std::size_t outputRoom(MessageBuffer output) {
  return output.data != nullptr && output.length > 0 ? static_cast<std::size_t>(output.length) : 0;
}

Vector<Module*>& registry() {
  static Vector<Module*> modules;
  return modules;
}

// The QUITT of a refused request while an update is pending: "NK" 65 with the
// agent's name, the request number as its content.
int refuseForUpdate(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  const std::int32_t id = messageIdOf(input.data, inputLength(input));
  char content[16];
  const int n = std::snprintf(content, sizeof content, "%d", id);
  const AgentContext* agent = AgentContext::instance();
  const RequestHeader header(input);
  const std::size_t length = fillQuittReply(
      output.data, outputRoom(output), false, 65, agent != nullptr ? agent->agentName.c_str() : "",
      QuittData{static_cast<std::uint32_t>(n), content}, header.bytes);
  swapMessageRoute(context);
  return static_cast<int>(length);
}

}  // namespace

Module::Module(const char* name, const char* description)
    : lastTimerCall_(monotonicMillis()),
      description_(description != nullptr && description[0] != '\0' ? description : name) {
  padName(name_, name);
  name_[kModuleNameSize] = '\0';
}

int Module::process(LogicalPacket& packet) {
  MessageContext context;
  setMessageReceiver(context, packet.serverName, nullptr, 0);
  std::memcpy(context.receiver.module, packet.routineName, kModuleNameSize);
  context.receiver.conversation = static_cast<std::int32_t>(packet.conversationAddr);
  setMessageSender(context, packet.callBackServerName, nullptr, 0);
  std::memcpy(context.sender.module, packet.callBackRoutineName, kModuleNameSize);
  context.sender.conversation = static_cast<std::int32_t>(packet.callBackConversationAddr);
  const LogicalContent content = packet.getContent();
  context.inputLength = static_cast<std::int32_t>(content.length);
  // Nobody sends the reply of this form: it is built and dropped.
  Buffer reply;
  return process(context, MessageBuffer{context.inputLength, content.data},
                 MessageBuffer{static_cast<std::int32_t>(reply.size), reply.bytes()});
}

int Module::unknownMessage(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  FunctionTrace trace("jx7::Module::unknownMessage");
  char message[kModuleNameSize];
  messageNameOf(message, input);
  char inserts[32];
  std::snprintf(inserts, sizeof inserts, "%.8s|%.8s|", name_, message);
  agentLog().log(2000049, inserts);
  // Refused: an unproven peer's link carries nothing more after the answer.
  endCausingLinkAfterAnswer();
  if (context.sender.module[0] == ' ') return 0;
  const RequestHeader header(input);
  const std::size_t length =
      fillQuittReply(output.data, outputRoom(output), false, 7, nullptr, QuittData{}, header.bytes);
  swapMessageRoute(context);
  return static_cast<int>(length);
}

void Module::addressToServer(LogicalPacket& packet, const char* receiver,
                             std::int32_t conversation) {
  char name[kModuleNameSize + 1] = {};
  std::memcpy(name, receiver, ::strnlen(receiver, kModuleNameSize));
  packet.setRoutineName(name);
  packet.setServerName("*SERVER");
  if (conversation == 0) return;
  packet.setCallBackRoutineName(name_);
  const AgentContext* agent = AgentContext::instance();
  packet.setCallBackServerName(agent != nullptr ? agent->agentName.c_str() : "");
  packet.callBackConversationAddr = static_cast<std::uint32_t>(conversation);
}

bool Module::isRefused(const std::uint8_t* message, std::size_t length) const {
  if (message == nullptr || length < kModuleNameSize) return false;
  const std::uint64_t key = nameKey(reinterpret_cast<const char*>(message));
  for (const std::uint64_t name : messageNames_) {
    if (name == key) return true;
  }
  return false;
}

void Module::addMessageName(const char* name) {
  char padded[kModuleNameSize];
  padName(padded, name);
  messageNames_.push_back(nameKey(padded));
}

bool Modules::registerModule(Module* module) {
  FunctionTrace trace("jx7::Modules::registerModule");
  if (module == nullptr) return false;
  for (Module* m : registry()) {
    if (m == module || std::memcmp(m->name_, module->name_, kModuleNameSize) == 0) {
      if (traceAt(kTraceTcpIp, '1')) {
        agentTrace().trace("Module '%.8s' already registered.", module->name_);
      }
      return false;
    }
  }
  registry().add(module);
  if (traceAt(kTraceTcpIp, '2')) agentTrace().trace("Module '%.8s' registered.", module->name_);
  return true;
}

int Modules::dispatch(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  FunctionTrace trace("jx7::Modules::dispatch");
  char receiver[kModuleNameSize + 1] = {};
  padName(receiver, std::string(context.receiver.module, kModuleNameSize).c_str());
  Module* module = find(receiver);
  if (module == nullptr) {
    if (std::memcmp(receiver, "GETFILE ", kModuleNameSize) == 0) return 0;
    char inserts[16];
    std::snprintf(inserts, sizeof inserts, "%.8s|", receiver);
    agentLog().log(2000033, inserts);
    endCausingLinkAfterAnswer();
    const std::size_t length = fillQuitt(output.data, outputRoom(output), false, 7, nullptr, {});
    swapMessageRoute(context);
    return static_cast<int>(length);
  }
  if (traceAt(kTraceTcpIp, '4')) agentTrace().trace("Dispatching message for '%s'", receiver);
  const AgentContext* agent = AgentContext::instance();
  if (agent != nullptr && agent->updatePending.load() &&
      module->isRefused(input.data, inputLength(input))) {
    return refuseForUpdate(context, input, output);
  }
  const std::int64_t started = monotonicMillis();
  const int result = module->process(context, input, output);
  const std::int64_t elapsed = monotonicMillis() - started;
  if (elapsed > 10000) {
    char message[kModuleNameSize];
    messageNameOf(message, input);
    char inserts[64];
    int n = std::snprintf(inserts, sizeof inserts, "%.8s|%.8s|%d.%03d|", receiver, message,
                          static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000));
    const std::int32_t id = messageIdOf(input.data, inputLength(input));
    if (id >= 1) {
      std::snprintf(inserts + n, sizeof inserts - static_cast<std::size_t>(n), "%d|", id);
    } else {
      std::snprintf(inserts + n, sizeof inserts - static_cast<std::size_t>(n), "-|");
    }
    agentLog().log(2000082, inserts);
  }
  return result;
}

void Modules::checkTimers() {
  const std::int64_t now = monotonicMillis();
  const std::int64_t wallNow = wallMillis1601();
  for (Module* m : registry()) {
    if (m->timerInterval_ == Module::kNoTimer || now - m->lastTimerCall_ < m->timerInterval_) {
      continue;
    }
    m->onTimer(wallNow);
    m->lastTimerCall_ = now;
  }
}

void Modules::connect() {
  for (Module* m : registry()) m->onConnect();
}

void Modules::disconnect() {
  for (Module* m : registry()) m->onDisconnect();
}

void Modules::close(int reason) {
  FunctionTrace trace("jx7::Modules::close");
  Vector<Module*>& modules = registry();
  while (modules.count() > 0) {
    Module* m = modules.at(modules.count() - 1);
    modules.resize(modules.count() - 1);
    m->close(reason);
    delete m;
  }
}

std::size_t Modules::count() noexcept { return registry().count(); }

Module* Modules::at(std::size_t index) {
  Vector<Module*>& modules = registry();
  if (index >= modules.count()) throw OutOfBoundsException(index, modules.count());
  return modules.at(index);
}

Module* Modules::find(const char* name) {
  char padded[kModuleNameSize];
  padName(padded, name);
  for (Module* m : registry()) {
    if (std::memcmp(m->name_, padded, kModuleNameSize) == 0) return m;
  }
  return nullptr;
}

}  // namespace jx7
