// Test helpers: messages built byte by byte at the offsets the layouts
// state, and a sender's message for any row of the table.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared-c/msg_view.h"
#include "shared-c/msgtab.h"

// A message with its header, zero-filled, written at explicit offsets.
struct Msg {
  std::vector<uint8_t> b;
  Msg(const char* name, std::size_t size, const char* version = "01") : b(size, 0) {
    std::memset(b.data(), ' ', 8);
    std::memcpy(b.data(), name, std::strlen(name));
    std::memcpy(b.data() + 8, version, 2);
  }
  Msg& put(std::size_t at, int64_t v, int n) {
    for (int i = 0; i < n; ++i)
      b.at(at + i) = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    return *this;
  }
  Msg& i32(std::size_t at, int64_t v) { return put(at, v, 4); }
  Msg& i16(std::size_t at, int64_t v) { return put(at, v, 2); }
  Msg& text(std::size_t at, const std::string& s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
  msg::View view(msg::Layout layout = msg::Layout::kDeclared) const {
    return msg::View::message(b, layout);
  }
};

// A message of the row's newest version that a sender would produce and the
// converter walks end to end: every fixed field holds a value its check
// accepts, every count is 2, every length 3 (or what a check demands), and
// variable data lies where its offset field points, in the order a sender
// appends it.
std::vector<uint8_t> synthesizeMessage(const MsgTabEntry& row);
