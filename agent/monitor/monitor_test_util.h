// Test support of the file-event module: its requests written and its
// answers read at the offsets of the messages' layouts (written out here,
// not taken from the message table), a started module on an agent context
// of its own whose queued answers the test waits for, and a gate that holds
// a request's work until the test opens it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/base/agent_settings.h"
#include "agent/core/agent_context.h"
#include "agent/core/context_test_util.h"
#include "agent/core/message_context.h"
#include "agent/core/settings.h"
#include "agent/monitor/file_event_module.h"
#include "agent/monitor/file_event_seams.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/temp_dir.h"

namespace montest {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::size_t at, std::int32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}
inline std::int32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return static_cast<std::int32_t>(v);
}
inline std::int64_t get64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return static_cast<std::int64_t>(v);
}
inline void putText(Bytes& b, std::size_t at, std::size_t size, const std::string& text) {
  std::memset(b.data() + at, ' ', size);
  std::memcpy(b.data() + at, text.data(), std::min(size, text.size()));
}
// A field's text without trailing blanks and NULs.
inline std::string text(const Bytes& b, std::size_t at, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), size);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}
// A message header: name, "01", client 0x0102, user id 4711.
inline Bytes header(const char* name, std::size_t size) {
  Bytes b(size, 0);
  putText(b, 0, 8, name);
  b[8] = '0';
  b[9] = '1';
  b[10] = 0x02;
  b[11] = 0x01;
  put32(b, 12, 4711);
  return b;
}
// The variable part at the end, its offset and length at the given fields.
inline void appendVariable(Bytes& b, std::size_t distAt, std::size_t lenAt, const std::string& v) {
  if (v.empty()) return;
  put32(b, distAt, static_cast<std::int32_t>(b.size()));
  put32(b, lenAt, static_cast<std::int32_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
}

// FH_PINF (552): logininfo 16 (200), passw 216 (63), unused 279, path 280
// (256), ah_idnr 536, inclSubDir 540 (1), filler 541, pwd_dist 544, pwd_len 548.
inline Bytes fhPinf(const std::string& path, std::int32_t id, bool subdirectories,
                    const std::string& login = "", const std::string& cipher = "") {
  Bytes b = header("FH_PINF", 552);
  putText(b, 16, 200, login);
  putText(b, 280, 256, path);
  put32(b, 536, id);
  b[540] = subdirectories ? 1 : 0;
  appendVariable(b, 544, 548, cipher);
  return b;
}

// FH_DEL (548): filename 16 (256), logininfo 272 (200), passw 472 (63),
// filler 535, ah_idnr 536, pwd_dist 540, pwd_len 544.
inline Bytes fhDel(const std::string& path, std::int32_t id, const std::string& login = "",
                   const std::string& cipher = "") {
  Bytes b = header("FH_DEL", 548);
  putText(b, 16, 256, path);
  putText(b, 272, 200, login);
  put32(b, 536, id);
  appendVariable(b, 540, 544, cipher);
  return b;
}

struct Criterion {
  std::string file;
  std::string chars;
  char type = 'C';
};

// FSCAN (312): ah_idnr 16, logininfo 20 (200), passw 220 (63), condition
// 283, cont_entries 284, cont_dist 288, code_dist 292, code_len 296, filler
// 300, pwd_dist 304, pwd_len 308; FSC_CONT (520): filename 0 (256), chars
// 256 (256), type 512, filler 513 (7).
inline Bytes fscan(std::int32_t id, char condition, const std::vector<Criterion>& criteria,
                   const std::string& login = "", const std::string& cipher = "") {
  Bytes b = header("FSCAN", 312);
  put32(b, 16, id);
  putText(b, 20, 200, login);
  b[283] = static_cast<std::uint8_t>(condition);
  put32(b, 284, static_cast<std::int32_t>(criteria.size()));
  put32(b, 288, 312);
  for (const Criterion& c : criteria) {
    Bytes record(520, 0);
    putText(record, 0, 256, c.file);
    putText(record, 256, 256, c.chars);
    record[512] = static_cast<std::uint8_t>(c.type);
    b.insert(b.end(), record.begin(), record.end());
  }
  appendVariable(b, 304, 308, cipher);
  return b;
}

// FH_APINF (336): header, then totaldiscspc 16, useddiscspc 24, freediscspc
// 32, anz_files 40, anz_folders 44, sizeoffiles 48, usedszeofiles 56,
// relablesize 64, bytesperunit 72, filler 76, filename 80 (256).
struct Apinf {
  std::int64_t total = 0, used = 0, free = 0;
  std::int32_t files = 0, folders = 0;
  std::int64_t size = 0, usedSize = 0, relable = 0;
  std::int32_t bytesPerUnit = 0;
};
inline Apinf apinf(const Bytes& b) {
  EXPECT_EQ(b.size(), 336u);
  EXPECT_EQ(text(b, 0, 8), "FH_APINF");
  Apinf a;
  if (b.size() < 336) return a;
  a.total = get64(b, 16);
  a.used = get64(b, 24);
  a.free = get64(b, 32);
  a.files = get32(b, 40);
  a.folders = get32(b, 44);
  a.size = get64(b, 48);
  a.usedSize = get64(b, 56);
  a.relable = get64(b, 64);
  a.bytesPerUnit = get32(b, 72);
  return a;
}

// FH_AQUIT (544): err_Nr 16, err_Ins 20 (256), err_SysTxt 276 (256),
// ah_idnr 532, msg_type 536 (8).
struct Aquit {
  std::int32_t number = -1;
  std::string insert, systemText, messageType;
  std::int32_t id = 0;
};
inline Aquit aquit(const Bytes& b) {
  EXPECT_EQ(b.size(), 544u);
  EXPECT_EQ(text(b, 0, 8), "FH_AQUIT") << text(b, 0, 8);
  Aquit a;
  if (b.size() < 544) return a;
  a.number = get32(b, 16);
  a.insert = text(b, 20, 256);
  a.systemText = text(b, 276, 256);
  a.id = get32(b, 532);
  a.messageType = std::string(reinterpret_cast<const char*>(b.data() + 536), 8);
  return a;
}

// FSCANQU (288): ah_idnr 16, retcode 20, filler 24, msgnr 28, msg_insert 32 (256).
struct Fscanqu {
  std::int32_t id = 0, retcode = -1, number = -1;
  std::string insert;
};
inline Fscanqu fscanqu(const Bytes& b) {
  EXPECT_EQ(b.size(), 288u);
  EXPECT_EQ(text(b, 0, 10), "FSCANQU 01");
  Fscanqu q;
  if (b.size() < 288) return q;
  q.id = get32(b, 16);
  q.retcode = get32(b, 20);
  q.number = get32(b, 28);
  q.insert = text(b, 32, 256);
  return q;
}

// A queued answer and its route.
struct Sent {
  Bytes bytes;
  std::string connection;
  std::string module;
  std::uint32_t conversation = 0;
  std::string name() const { return text(bytes, 0, 8); }
};

// Holds the work of chosen requests (FileEventSeams::beforeWork) until the
// test opens the gate.
class Gate {
 public:
  // Holds the requests whose names begin with one of `names` (all when empty).
  explicit Gate(std::set<std::string> names = {}) : names_(std::move(names)) {}
  ~Gate() { open(); }
  void hold(const char* request) {
    const std::string name = text(Bytes(request, request + 8), 0, 8);
    if (!names_.empty() && names_.count(name) == 0) return;
    std::unique_lock<std::mutex> guard(lock_);
    ++held_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  bool waitHeld(int n) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return held_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::set<std::string> names_;
  std::mutex lock_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// Installs seams for a scope.
class Seams {
 public:
  explicit Seams(fe::FileEventSeams seams) { fe::setFileEventSeams(std::move(seams)); }
  ~Seams() { fe::setFileEventSeams({}); }
  Seams(const Seams&) = delete;
  Seams& operator=(const Seams&) = delete;
};

// The logon answer with the file-event version and anonymous_fe.
inline Bytes exstrtq2(char version, bool anonymous) {
  msg::Builder b(msg::EXSTRTQ2::kRow, 2);
  b.setText(msg::EXSTRTQ2::system_name, "SYS1");
  b.setInt(msg::EXSTRTQ2::check_interval, 60);
  b.setInt(msg::EXSTRTQ2::max_file_count, 500);
  b.setText(msg::EXSTRTQ2::fe_version, std::string(1, version));
  b.setText(msg::EXSTRTQ2::anonymous_fe, anonymous ? "Y" : "N");
  return b.take();
}

// An opened file-event module on an agent context of its own ([GLOBAL] logon
// off unless the ini says otherwise) after a logon answer.
class ModuleFixture {
 public:
  explicit ModuleFixture(const std::string& ini = "[GLOBAL]\nlogon=0\n", char version = '2',
                         bool anonymous = true)
      : agent(ini) {
    agent.context->agentName = "AGENT1";
    // What start() reads.
    agent.context->logon = jx7::switchSetting(agent.context->ini, jx7::Setting::kLogon);
    agent.context->setSendWakeup([this] {
      std::lock_guard<std::mutex> guard(lock_);
      changed_.notify_all();
    });
    EXPECT_TRUE(module.open());
    logOn(version, anonymous);
  }
  ~ModuleFixture() {
    module.close(0);
    agent.context->workers.stop();
    while (jx7::LogicalPacket* p = agent.context->sendQueue.take()) delete p;
    agent.context->setSendWakeup({});
  }
  void logOn(char version, bool anonymous) {
    const Bytes answer = exstrtq2(version, anonymous);
    agent.context->setEnvironment(answer.data(), answer.size());
    module.onConnect();
  }

  // Hands the request to the module as the server's "JXSRVTST" with
  // conversation 31 on the link "CP1"; the immediate answer's length.
  int send(Bytes request, Bytes* immediate = nullptr) {
    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "AGENT1", "JXFHEX", 0);
    jx7::setMessageSender(context, "CP1", "JXSRVTST", 31);
    context.inputLength = static_cast<std::int32_t>(request.size());
    Bytes output(32768, 0);
    const int n = module.process(
        context, jx7::MessageBuffer{static_cast<std::int32_t>(request.size()), request.data()},
        jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
    if (immediate != nullptr) immediate->assign(output.begin(), output.begin() + std::max(n, 0));
    return n;
  }
  // The next queued answer (a minute at the most).
  Sent next() {
    Sent s;
    jx7::LogicalPacket* packet = nullptr;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait_for(guard, std::chrono::seconds(60), [&] {
        packet = agent.context->sendQueue.take();
        return packet != nullptr;
      });
    }
    EXPECT_NE(packet, nullptr) << "no answer was queued";
    if (packet == nullptr) return s;
    std::unique_ptr<jx7::LogicalPacket> owned(packet);
    const jx7::LogicalContent content = packet->getContent();
    s.bytes.assign(content.data, content.data + content.length);
    s.connection = packet->serverName;
    s.module = std::string(packet->routineName, 8);
    s.conversation = packet->conversationAddr;
    return s;
  }
  // Sends the request and takes the answer it queues.
  Sent ask(Bytes request) {
    EXPECT_EQ(send(std::move(request)), 0);
    return next();
  }
  std::size_t queued() { return agent.context->sendQueue.size(); }

  jxtest::AgentContextFixture agent;
  fe::FileEventModule module;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

}  // namespace montest
