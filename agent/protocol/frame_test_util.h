// Test helpers: frames written byte by byte from the wire format alone (the
// code under test is not used), and a conversion context that keeps what it
// is told.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared-c/msgconv.h"

namespace jxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame: "dddddddd" "JX7:global" "001", the protocol, 24 blanks, then
// records. done() writes the length digits (the real length unless given).
class FrameBuilder {
 public:
  explicit FrameBuilder(const char* protocol = "NAT") {
    std::string h = std::string("00000000JX7:global001") + protocol + std::string(24, ' ');
    b_.assign(h.begin(), h.end());
  }
  FrameBuilder& raw(std::initializer_list<int> bytes) {
    for (int v : bytes) b_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  FrameBuilder& raw(std::string_view bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  FrameBuilder& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // flag, 1-byte length, value
  FrameBuilder& rec1(int flag, std::string_view value) {
    return raw({flag, static_cast<int>(value.size())}).raw(value);
  }
  // flag, 2-byte little-endian length, value
  FrameBuilder& rec2(int flag, std::string_view value) {
    return raw({flag}).le(value.size(), 2).raw(value);
  }
  FrameBuilder& rec4(int flag, std::string_view value) {
    return raw({flag}).le(value.size(), 4).raw(value);
  }
  // flag, 7 ASCII digits, value
  FrameBuilder& rec7(int flag, std::string_view value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07zu", value.size());
    return raw({flag}).raw(std::string_view(digits, 7)).raw(value);
  }
  std::size_t size() const { return b_.size(); }
  Bytes done(long length = -1) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08ld",
                  length < 0 ? static_cast<long>(b_.size()) : length);
    std::memcpy(b_.data(), digits, 8);
    return b_;
  }

 private:
  Bytes b_;
};

// A binary message: 8-byte name, version "01", client, user id, body.
inline std::string message(const char* name, uint16_t client = 0, uint32_t userId = 0,
                           std::string_view body = {}) {
  std::string m(16, '\0');
  std::memset(m.data(), ' ', 8);
  std::memcpy(m.data(), name, std::strlen(name));
  m[8] = '0';
  m[9] = '1';
  m[10] = static_cast<char>(client);
  m[11] = static_cast<char>(client >> 8);
  for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<char>(userId >> (8 * i));
  m.append(body);
  return m;
}

// A conversion context at a trace level that records traces, dump titles and
// reported errors.
struct RecordingContext {
  MsgConvContext context;
  char level[2] = {'0', '\0'};
  std::vector<std::string> traces;
  std::vector<std::string> dumps;
  std::vector<std::pair<int32_t, std::string>> errors;

  explicit RecordingContext(char traceLevel = '0') {
    level[0] = traceLevel;
    msgconvInit(
        &context, level, [](void* u, const char* text) { self(u)->traces.emplace_back(text); },
        [](void* u, const char* title, const void* bytes, std::size_t n) {
          // Touch every byte so that a dump past the frame shows under ASan.
          uint8_t sum = 0;
          for (std::size_t i = 0; i < n; ++i) sum ^= static_cast<const uint8_t*>(bytes)[i];
          asm volatile("" : : "r"(sum));
          self(u)->dumps.emplace_back(title);
        },
        [](void* u, int32_t number, const char* insert) {
          self(u)->errors.emplace_back(number, insert);
        },
        nullptr, this, false);
  }
  RecordingContext(const RecordingContext&) = delete;
  const MsgConvContext* operator->() const { return &context; }
  const MsgConvContext* get() const { return &context; }

 private:
  static RecordingContext* self(void* u) { return static_cast<RecordingContext*>(u); }
};

}  // namespace jxtest
