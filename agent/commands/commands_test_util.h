// Test support of the command module and the mail binding: little-endian
// field helpers, passwords enciphered as the server sends them, and the
// packets the agent put on its send queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/packet.h"

namespace cmdtest {

inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void putLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The cipher of a password under a key id: ten digits of the cipher's length,
// then the cipher (AES under the key id's 32-digit text, NUL-padded to blocks).
inline std::string encipher(std::int32_t keyId, std::string plain) {
  char key[40];
  std::snprintf(key, sizeof key, "%032d", keyId);
  plain.resize((plain.size() / 16 + 1) * 16, '\0');
  std::vector<unsigned char> data(plain.begin(), plain.end());
  EXPECT_EQ(
      EncryptBuffer(reinterpret_cast<const unsigned char*>(key), 32, data.data(), data.size()), 0);
  char length[11];
  std::snprintf(length, sizeof length, "%010zu", data.size());
  return length + std::string(data.begin(), data.end());
}

inline std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A packet the agent queued for the server.
struct SentPacket {
  std::vector<std::uint8_t> content;
  std::string server;   // the connection name
  std::string routine;  // 8 characters
  std::uint32_t conversation = 0;

  std::string name() const { return std::string(content.begin(), content.begin() + 8); }
  std::string quittResult() const {
    return std::string(content.begin() + 16, content.begin() + 18);
  }
  std::uint32_t quittNumber() const { return le32(content.data() + 36); }
  std::string quittText() const {
    std::string text(content.begin() + 40, content.begin() + 296);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
};

// Takes the packets on the context's send queue, oldest first.
inline std::vector<SentPacket> takeSent(jx7::AgentContext& context) {
  std::vector<SentPacket> out;
  while (jx7::LogicalPacket* taken = context.sendQueue.take()) {
    std::unique_ptr<jx7::LogicalPacket> packet(taken);
    SentPacket sent;
    sent.content.assign(packet->contentBytes(), packet->contentBytes() + packet->contentSize());
    sent.server = packet->serverName;
    sent.routine.assign(packet->routineName, 8);
    sent.conversation = packet->conversationAddr;
    out.push_back(std::move(sent));
  }
  return out;
}

}  // namespace cmdtest
