// Test support of the report module: its requests written byte by byte at
// the offsets of the message layouts (independently of msg::Builder), its
// replies read the same way, and a module fixture over an agent context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/context_test_util.h"
#include "agent/core/message_context.h"
#include "agent/protocol/packet.h"
#include "agent/reports/report_module.h"

namespace reptest {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::size_t at, std::int64_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::int64_t get32(const std::uint8_t* p, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[at + i];
  return static_cast<std::int32_t>(v);
}
inline std::int64_t get64(const std::uint8_t* p, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[at + i];
  return static_cast<std::int64_t>(v);
}
inline void putText(Bytes& b, std::size_t at, std::size_t width, const std::string& text) {
  std::memset(b.data() + at, ' ', width);
  std::memcpy(b.data() + at, text.data(), std::min(width, text.size()));
}
// The 16-byte header: name, version "01", client 7, user id 99.
inline Bytes message(const char* name, std::size_t size) {
  Bytes b(size, 0);
  putText(b, 0, 8, name);
  b[8] = '0';
  b[9] = '1';
  b[10] = 7;
  put32(b, 12, 99);
  return b;
}
// Appends a placed element and writes its offset and length fields.
inline void place(Bytes& b, std::size_t distAt, std::size_t lenAt, const std::string& data) {
  if (data.empty()) return;
  put32(b, distAt, static_cast<std::int64_t>(b.size()));
  put32(b, lenAt, static_cast<std::int64_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

struct RepGet {
  std::int32_t id = 4711;
  std::string file;
  std::int32_t repBlk = 0;
  std::int32_t blockSize = 100;
  std::string login;
  char erase = '0';
  std::int32_t maxRecords = 0;
  std::int32_t maxBlock = 0;
  std::string match;
  std::string code;
  std::string password;

  Bytes bytes() const {
    Bytes b = message("REP_GET ", 608);
    put32(b, 16, id);
    putText(b, 20, 256, file);
    put32(b, 276, 815);  // rep_ah_idnr
    put32(b, 280, 816);  // rep_rh_idnr
    putText(b, 284, 8, "REP");
    put32(b, 292, repBlk);
    put32(b, 296, blockSize);
    putText(b, 300, 200, login);
    b[563] = static_cast<std::uint8_t>(erase);
    put32(b, 564, maxRecords);
    put32(b, 568, maxBlock);
    place(b, 572, 576, match);
    place(b, 580, 584, code);
    place(b, 600, 604, password);
    return b;
  }
};

inline Bytes repQuit(std::int32_t id, std::int32_t repBlk, std::int32_t msgnr = 0,
                     const std::string& insert = "") {
  Bytes b = message("REP_QUIT", 304);
  put32(b, 16, id);
  put32(b, 20, 815);
  put32(b, 24, 816);
  putText(b, 28, 8, "REP");
  put32(b, 36, repBlk);
  put32(b, 40, msgnr);
  putText(b, 44, 256, insert);
  return b;
}

struct PrcWrite {
  std::int32_t id = 77;
  std::string file;
  std::string text;
  std::string code;
  std::string attributes;
  char mode = 'O';
  std::string login;
  std::string password;

  Bytes bytes() const {
    Bytes b = message("PRCWRITE", 328);
    put32(b, 16, id);
    b[52] = static_cast<std::uint8_t>(mode);
    putText(b, 56, 200, login);
    place(b, 20, 24, file);
    place(b, 28, 32, text);
    place(b, 36, 40, code);
    place(b, 44, 48, attributes);
    place(b, 320, 324, password);
    return b;
  }
};

// A reply as the server reads it.
struct Reply {
  Bytes bytes;
  jx7::MessageContext context;

  std::string name() const { return std::string(bytes.begin(), bytes.begin() + 8); }
  std::int64_t at32(std::size_t at) const { return get32(bytes.data(), at); }
  std::int64_t at64(std::size_t at) const { return get64(bytes.data(), at); }
  // REP_DATA
  std::string data() const {
    return std::string(bytes.begin() + at32(64), bytes.begin() + at32(64) + at32(68));
  }
  // REP_END: msgnr, msg_insert without trailing blanks, totals.
  std::int64_t endNumber() const { return at32(36); }
  std::string endInsert() const {
    std::string s(bytes.begin() + 40, bytes.begin() + 296);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  // QUITT: "OK"/"NK" and msgnr.
  std::string quitt() const { return std::string(bytes.begin() + 16, bytes.begin() + 18); }
  std::int64_t quittNumber() const { return at32(36); }
  std::string route(bool receiver) const {
    const jx7::MessageRoute& r = receiver ? context.receiver : context.sender;
    std::string s(r.connection, jx7::kConnectionNameSize);
    s = s.substr(0, s.find_last_not_of(' ') + 1);
    return s + "/" + std::string(r.module, jx7::kModuleNameSize);
  }
};

// A report module on an agent context; its requests come from the server
// (conversation 31) and its replies are read back.
class ModuleFixture {
 public:
  explicit ModuleFixture(const std::string& ini = "[GLOBAL]\n") : agent(ini) {
    module.open();
    agent.context->workers.setPoster(loop.poster());
    agent.context->agentName = "AGENT1";
  }
  ~ModuleFixture() {
    agent.context->workers.stop();
    drainQueue();
  }

  // Hands the request to the module; the immediate reply (empty: none).
  Reply send(const Bytes& request) {
    Bytes input = request;
    Reply reply;
    jx7::setMessageReceiver(reply.context, "AGENT1", "JXREPEX", 0);
    jx7::setMessageSender(reply.context, "*SERVER", "JPEXEC", 31);
    reply.context.inputLength = static_cast<std::int32_t>(input.size());
    reply.bytes.assign(32768, 0xEE);
    const int n = module.process(
        reply.context, jx7::MessageBuffer{static_cast<std::int32_t>(input.size()), input.data()},
        jx7::MessageBuffer{32768, reply.bytes.data()});
    reply.bytes.resize(static_cast<std::size_t>(n));
    return reply;
  }
  // Runs the next completion of a worker thread and takes the reply it queued.
  Reply queued() {
    loop.run(1);
    Reply reply;
    jx7::LogicalPacket* packet = agent.context->sendQueue.take();
    if (packet == nullptr) return reply;
    std::unique_ptr<jx7::LogicalPacket> owned(packet);
    const jx7::LogicalContent content = packet->getContent();
    reply.bytes.assign(content.data, content.data + content.length);
    jx7::setMessageReceiver(reply.context, packet->serverName, nullptr,
                            static_cast<std::int32_t>(packet->conversationAddr));
    std::memcpy(reply.context.receiver.module, packet->routineName, jx7::kModuleNameSize);
    jx7::setMessageSender(reply.context, packet->callBackServerName, nullptr,
                          static_cast<std::int32_t>(packet->callBackConversationAddr));
    std::memcpy(reply.context.sender.module, packet->callBackRoutineName, jx7::kModuleNameSize);
    for (char& c : reply.context.sender.module) {
      if (c == '\0') c = ' ';
    }
    return reply;
  }
  void drainQueue() {
    while (jx7::LogicalPacket* p = agent.context->sendQueue.take()) delete p;
  }

  jxtest::AgentContextFixture agent;
  jxtest::TestLoop loop;
  rep::ReportModule module;
};

}  // namespace reptest
