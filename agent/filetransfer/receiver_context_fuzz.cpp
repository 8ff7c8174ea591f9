// Fuzz target: the units a partner's stream decodes to, carried out by the
// receiver's file context. The first byte chooses the request (wildcard,
// text, override, temporary files, restart); then units follow as a control
// word byte, a 16-bit little-endian length and the bytes. Whatever comes,
// nothing is created outside the destination directory, and every
// confirmation taken out fits its record limit and reads back inside itself.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/filetransfer/receiver_context.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_session.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fuzz_sandbox.h"

namespace receiver_fuzz {

void check(bool condition) {
  if (!condition) std::abort();
}

void writeAll(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size());
  std::fclose(f);
}

const std::string& workDirectory() {
  static const std::string dir = [] {
    const std::string d = jxtest::fuzzDirectory("receiver_context_fuzz");
    writeAll(d + "/none.msl", "00000001EIunused\n");
    writeAll(d + "/agent.ini",
             "[GLOBAL]\nlogging=" + d + "/agent.log\nhelplib=" + d + "/none.msl\n");
    jx7::AgentContext* context = jx7::AgentContext::newInstance((d + "/agent.ini").c_str());
    check(context != nullptr);
    // The agent's own files (its records of what it made) in a directory of
    // their own: the work directory shows what the transfer made.
    std::filesystem::create_directory(d + "/temp");
    context->tempPath = tstring((d + "/temp").c_str());
    // Transfers without a user: the session runs as the agent.
    context->logon = false;
    msg::Builder environment(msg::EXSTRTQ2::kRow);
    environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
    const auto bytes = environment.bytes();
    context->setEnvironment(bytes.data(), bytes.size());
    std::filesystem::create_directory(d + "/out");
    return d;
  }();
  return dir;
}

void put(std::vector<std::uint8_t>& m, std::size_t at, std::int64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// FTXRECV written from the record's layout: header, FTXSNDRCV at 16, parts.
std::vector<std::uint8_t> request(std::uint8_t choice, const std::string& dst) {
  std::vector<std::uint8_t> m(784, 0);
  const std::string name = "FTXRECV 01";
  for (std::size_t i = 0; i < name.size(); ++i) m[i] = static_cast<std::uint8_t>(name[i]);
  put(m, 16, 12345, 4);
  put(m, 20, 777, 4);
  for (std::size_t at : {40u, 304u, 568u, 612u, 644u}) m[at] = ' ';
  m[604] = (choice & 2) != 0 ? 'T' : 'B';
  m[605] = "NYAN"[(choice >> 2) & 3];
  m[606] = 'N';
  m[607] = 'Y';
  m[608] = '0';
  m[609] = (choice & 16) != 0 ? '1' : '0';
  m[610] = (choice & 1) != 0 ? 'Y' : 'N';
  m[611] = 'Y';
  const std::string connect = "PARTNER";
  for (std::size_t i = 0; i < connect.size(); ++i)
    m[612 + i] = static_cast<std::uint8_t>(connect[i]);
  m[644] = '1';
  put(m, 708, 5555, 4);
  put(m, 716, 4, 4);
  put(m, 720, 2, 4);
  m[758] = 'N';
  m[759] = 'Y';
  m[760] = 1;
  auto part = [&](std::size_t dist, const std::string& value) {
    put(m, dist, static_cast<std::int64_t>(m.size()), 4);
    put(m, dist + 4, static_cast<std::int64_t>(value.size()), 4);
    m.insert(m.end(), value.begin(), value.end());
  };
  part(24, "/src/*");
  part(32, dst + "/*");
  part(740, std::string(200, 'g'));
  part(748, "2=#nl=lf;HIDDEN=Y#");
  return m;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

}  // namespace receiver_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace receiver_fuzz;
  if (size < 1) return 0;
  const std::string& work = workDirectory();
  const std::string dst = work + "/out/dst";
  std::filesystem::remove_all(work + "/out");
  std::filesystem::create_directory(work + "/out");
  std::filesystem::create_directory(dst);
  const std::set<std::string> before = entries(work);
  {
    ft::TransferContext module;
    module.tempFile = (data[0] & 32) == 0;
    module.textBuffer = 64;
    ft::TransferSession session(module);
    try {
      session.openReceive(request(data[0], dst));
    } catch (...) {
      std::abort();
    }
    ft::ReceiverContext context(session);
    std::size_t at = 1;
    while (at + 3 <= size) {
      const std::int32_t control = data[at] == 0x80 ? 0x100 : data[at] & 0x0F;
      const std::size_t length = data[at + 1] | static_cast<std::size_t>(data[at + 2]) << 8;
      at += 3;
      const std::size_t n = std::min(length, size - at);
      CompressError error{};
      ft::ReceiverContext::compressWrite(&context, data + at, static_cast<std::int32_t>(n), 0,
                                         control, &error);
      at += n;
    }
    context.confirmations.sync();
    while (context.confirmations.count() > 0) {
      const std::size_t length = context.confirmations.frontLength();
      check(length >= ft::DataConfirmation::kFixedSize &&
            length <= ft::ConfirmationsContent::kMaxRecord);
      std::vector<std::uint8_t> wire(length);
      context.confirmations.take(wire.data(), 0);
      // Every part's position and length stay inside the record.
      for (std::size_t field : {16u, 28u, 36u}) {
        const auto dist = static_cast<std::size_t>(wire[field] | wire[field + 1] << 8 |
                                                   wire[field + 2] << 16 | wire[field + 3] << 24);
        const auto len = static_cast<std::size_t>(wire[field + 4] | wire[field + 5] << 8 |
                                                  wire[field + 6] << 16 | wire[field + 7] << 24);
        check(len == 0 || (dist >= ft::DataConfirmation::kFixedSize && dist + len <= length));
      }
    }
  }
  // Nothing beside the destination: the work directory and /out unchanged.
  std::set<std::string> after = entries(work);
  after.erase(work + "/agent.log");
  std::set<std::string> expected = before;
  expected.erase(work + "/agent.log");
  check(after == expected);
  check(entries(work + "/out") == std::set<std::string>{dst});
  return 0;
}
