// Test support of the status store, statistic and report: a transfer
// session of the test's own (the answers it gives are fields the test sets;
// its state changes are recorded and applied as a session applies them), an
// agent context whose temporary directory is the test's, and readers of the
// store and report files written from their layouts (offsets written out
// here, not taken from the code under test).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/timer.h"
#include "agent/core/context_test_util.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_session.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"

namespace fttest {

class FakeSession : public ft::StoreSession {
 public:
  explicit FakeSession(const sys::Clock& clock = sys::installedClock()) : timer(clock) {}
  ~FakeSession() override {
    try {
      store.close(false);
    } catch (...) {
    }
  }

  std::int32_t ftId() const override { return id; }
  std::int32_t headerA() const override { return a; }
  std::int32_t headerB() const override { return b; }
  const tstring& sourceSpec() const override { return spec; }
  char restartMode() const override { return restart; }
  bool transfersText() const override { return text; }
  bool transfersDirectories() const override { return directories; }
  bool reportSuppressed() const override { return suppressed.load(); }
  bool isMarkedForDelete() const override { return marked.load(); }
  bool isFinished() const override { return finished.load(); }
  bool isRunnableActive() const override { return active.load(); }
  std::int32_t lastReportId() const override { return lastId.load(); }
  bool markFailureLogged() override { return !failureLogged.exchange(true); }
  void setState(char state, std::int32_t number, const char* inserts) override {
    states.push_back(std::string(1, state) + "/" + std::to_string(number) + "/" +
                     (inserts != nullptr ? inserts : ""));
    if (!store.statistic().isSet()) return;
    store.statistic().setState(state, number, inserts);
    if (state != 'R') store.report().scheduleNextReport(true);
  }
  ft::StatusStore& statusStore() override { return store; }
  Timer& moduleTimer() override { return timer; }

  std::int32_t id = 1000;
  std::int32_t a = 0;
  std::int32_t b = 0;
  tstring spec = "/src/*.txt";
  char restart = '0';
  bool text = false;
  bool directories = false;
  std::atomic<bool> suppressed{false};
  std::atomic<bool> marked{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> active{true};
  std::atomic<std::int32_t> lastId{0};
  std::atomic<bool> failureLogged{false};
  std::vector<std::string> states;
  Timer timer;
  ft::StatusStore store;
};

// An agent context for the store's code: its temporary directory in the
// fixture's, the given report interval, connected to the server.
class StoreContext : public jxtest::AgentContextFixture {
 public:
  explicit StoreContext(int reportSeconds = 60, int statisticSeconds = 30) {
    tempDir = dir.file("tmp");
    std::string command = "mkdir -p " + tempDir;
    EXPECT_EQ(std::system(command.c_str()), 0);
    context->tempPath = tstring(tempDir.c_str());
    context->connected = true;
    msg::Builder environment(msg::EXSTRTQ2::kRow);
    environment.setInt(msg::EXSTRTQ2::ft_report_time, reportSeconds);
    environment.setInt(msg::EXSTRTQ2::ft_stat_timer, statisticSeconds);
    const auto bytes = environment.bytes();
    std::memcpy(context->environment, bytes.data(),
                std::min(bytes.size(), sizeof context->environment));
  }
  std::string storePath(std::int32_t id) const { return ft::StatusStore::buildPath(id).c_str(); }
  std::string reportPath(std::int32_t id) const {
    return ft::StatusStore::buildReportPath(id).c_str();
  }
  // The packets queued for the server, taken off the queue.
  std::vector<std::vector<std::uint8_t>> takeQueued() {
    std::vector<std::vector<std::uint8_t>> queued;
    while (jx7::LogicalPacket* p = context->sendQueue.take()) {
      queued.emplace_back(p->contentBytes(), p->contentBytes() + p->contentSize());
      delete p;
    }
    return queued;
  }

  std::string tempDir;
};

// Little-endian fields of a byte string.
inline std::int64_t le(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
  }
  if (width < 8 && (v >> (8 * width - 1)) != 0) v |= ~0ULL << (8 * width);
  return static_cast<std::int64_t>(v);
}
inline std::int64_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
  return le(std::string(bytes.begin(), bytes.end()), at, width);
}

// One line of a report file or of an FTXWRITE: message number and text.
struct ReportLine {
  std::int32_t number;
  std::string text;
};

// The report file as its layout gives it: the header's fields and the lines.
struct ReportFile {
  std::int64_t magic = 0, version = 0, id = 0, dataLength = 0, dataOffset = 0, count = 0,
               status = 0;
  std::vector<ReportLine> lines;
};

inline ReportFile readReportFile(const std::string& path) {
  const std::string bytes = jxtest::readFile(path);
  ReportFile f;
  f.magic = le(bytes, 0, 4) & 0xFFFFFFFF;
  f.version = le(bytes, 4, 4);
  f.id = le(bytes, 8, 4);
  f.dataLength = le(bytes, 16, 4);
  f.dataOffset = le(bytes, 20, 4);
  f.count = le(bytes, 24, 4);
  f.status = le(bytes, 28, 4);
  std::size_t at = 32;
  for (std::int64_t i = 0; i < f.count; ++i) {
    const auto length = static_cast<std::size_t>(le(bytes, at, 4));
    const std::size_t record = at + 4;
    const auto text = static_cast<std::size_t>(le(bytes, record + 24, 4));
    EXPECT_EQ(length, 32 + text);
    f.lines.push_back(
        {static_cast<std::int32_t>(le(bytes, record + 16, 4)), bytes.substr(record + 32, text)});
    at += 4 + length;
  }
  return f;
}

// The lines of an FTXWRITE body, each text found at its msl_dist.
inline std::vector<ReportLine> blockLines(const std::vector<std::uint8_t>& block) {
  std::vector<ReportLine> lines;
  const std::int64_t count = le(block, 28, 4);
  std::size_t at = 32;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto dist = static_cast<std::size_t>(le(block, at + 20, 4));
    const auto length = static_cast<std::size_t>(le(block, at + 24, 4));
    EXPECT_EQ(dist, at + 32);
    lines.push_back({static_cast<std::int32_t>(le(block, at + 16, 4)),
                     std::string(block.begin() + static_cast<std::ptrdiff_t>(dist),
                                 block.begin() + static_cast<std::ptrdiff_t>(dist + length))});
    at += 32 + length;
  }
  EXPECT_EQ(at, block.size());
  return lines;
}

}  // namespace fttest
