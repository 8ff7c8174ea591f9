#include "agent/core/kernel_module.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/logger.h"
#include "agent/base/quitt.h"
#include "agent/base/system_info.h"
#include "agent/base/version.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/app_test_util.h"
#include "agent/core/context_test_util.h"
#include "agent/core/crs_frame.h"
#include "agent/core/time_zone_test_util.h"
#include "agent/protocol/packet.h"
#include "agent/protocol/python_peer_test_util.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fixed_clock.h"

namespace kernel_test {

using Bytes = std::vector<std::uint8_t>;

std::string le16(int v) {
  return std::string{static_cast<char>(v & 255), static_cast<char>((v >> 8) & 255)};
}
std::string le32(std::int64_t v) {
  return le16(static_cast<int>(v)) + le16(static_cast<int>(v >> 16));
}
std::string padded(const std::string& text, std::size_t width, char pad = ' ') {
  std::string out = text.substr(0, width);
  out.resize(width, pad);
  return out;
}
std::string zeros(std::size_t n) { return std::string(n, '\0'); }
std::string at(const Bytes& m, std::size_t offset, std::size_t n) {
  if (offset + n > m.size()) return "<past the end>";
  return std::string(reinterpret_cast<const char*>(m.data()) + offset, n);
}
std::int32_t int32At(const Bytes& m, std::size_t offset) {
  std::int32_t v = 0;
  std::memcpy(&v, m.data() + offset, sizeof v);
  return v;
}

// The variables behind offset 1120, read as key NUL value NUL.
std::vector<std::pair<std::string, std::string>> variablesOf(const Bytes& m) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t p = 1120;
  while (p < m.size()) {
    const char* key = reinterpret_cast<const char*>(m.data()) + p;
    const std::size_t keyLength = ::strnlen(key, m.size() - p);
    const std::size_t valueAt = p + keyLength + 1;
    const char* value = reinterpret_cast<const char*>(m.data()) + valueAt;
    const std::size_t valueLength = ::strnlen(value, m.size() - valueAt);
    out.emplace_back(std::string(key, keyLength), std::string(value, valueLength));
    p = valueAt + valueLength + 1;
  }
  return out;
}

// A packet the kernel queued: its message and where it goes.
struct Sent {
  std::string name;
  Bytes bytes;
  std::string receiver;  // module
  std::string sender;    // module, empty without
};

using ScopedZone = jxtest::ScopedTimeZone;

// The server's logon answer as the kernel reads it.
struct Answer {
  std::int32_t ahIdnr = 5;
  const char* repType = "LOGTYP";
  std::int32_t blksize = 200;
  std::int32_t report = 60;
  std::int32_t keepAlive = 120;
  const char* logToDb = "Y";
};
Bytes exstrtq2(const Answer& a) {
  msg::Builder b(msg::EXSTRTQ2::kRow);
  b.setText(msg::EXSTRTQ2::system_name, "SYS1");
  b.setText(msg::EXSTRTQ2::rep_type, a.repType);
  b.setText(msg::EXSTRTQ2::log_to_db, a.logToDb);
  b.setInt(msg::EXSTRTQ2::ah_idnr, a.ahIdnr);
  b.setInt(msg::EXSTRTQ2::blksize, a.blksize);
  b.setInt(msg::EXSTRTQ2::report, a.report);
  b.setInt(msg::EXSTRTQ2::keep_alive, a.keepAlive);
  return b.take();
}

// A module that records its connect calls.
class ConnectCounter : public jx7::StubModule {
 public:
  using StubModule::StubModule;
  void onConnect() override { ++connects; }
  int connects = 0;
};

// A kernel opened and registered on a context of its own (no main window),
// on a fixed clock.
class KernelFixture {
 public:
  explicit KernelFixture(const std::string& ini = "[GLOBAL]\n") : fixture(ini) {
    // The hooks are the process's: an earlier test's module list may have filled them.
    jx7::kernelHooks() = {};
    jx7::AgentContext& agent = *fixture.context;
    agent.agentName = "TESTAGENT";
    agent.startTime = clock.millis / 1000;
    agent.port = 2300;
    kernel = new jx7::KernelModule();
    EXPECT_TRUE(kernel->open());
    EXPECT_TRUE(jx7::Modules::registerModule(kernel));
  }

  jx7::AgentContext& agent() { return *fixture.context; }

  // Hands a message to the kernel; the reply in `reply`.
  int process(Bytes message, jx7::MessageContext& context, Bytes* reply = nullptr) {
    Bytes output(32768, 0);
    context.inputLength = static_cast<std::int32_t>(message.size());
    const int n = kernel->process(
        context, jx7::MessageBuffer{static_cast<std::int32_t>(message.size()), message.data()},
        jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
    if (reply != nullptr) reply->assign(output.begin(), output.begin() + std::max(n, 0));
    return n;
  }
  int process(Bytes message, Bytes* reply = nullptr) {
    jx7::MessageContext context = fromServer();
    return process(std::move(message), context, reply);
  }
  static jx7::MessageContext fromServer(const char* senderModule = "JXVAREXR") {
    jx7::MessageContext c;
    jx7::setMessageReceiver(c, "CPSERVER", "JXEXVAR", 0);
    jx7::setMessageSender(c, "CPSERVER", senderModule, 9);
    return c;
  }
  void logOn(const Answer& answer = {}) { process(exstrtq2(answer)); }

  // Takes what the kernel queued.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    while (jx7::LogicalPacket* p = agent().sendQueue.take()) {
      const jx7::LogicalContent content = p->getContent();
      Sent s;
      s.bytes.assign(content.data, content.data + content.length);
      s.name = padded(at(s.bytes, 0, 8), 8);
      s.receiver = std::string(p->routineName, 8);
      s.sender = p->callBackRoutineName[0] != '\0' ? std::string(p->callBackRoutineName, 8) : "";
      delete p;
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<Sent> sentNamed(const char* name) {
    std::vector<Sent> out;
    for (Sent& s : sent()) {
      if (s.name == padded(name, 8)) out.push_back(std::move(s));
    }
    return out;
  }
  // Log lines of about 100 bytes each.
  void logLines(int n) {
    for (int i = 0; i < n; ++i) agent().log.trace("line %04d %s", i, std::string(80, 'x').c_str());
  }

  jxtest::FixedClock clock;
  jxtest::InstalledClock installed{clock};
  jxtest::AgentContextFixture fixture;
  jx7::KernelModule* kernel = nullptr;
};

// ---- EXSTART2

TEST(KernelExStart2, FixedPartAtItsOffsets) {
  ScopedZone zone("UTC0");
  KernelFixture k(
      "[GLOBAL]\nsw_vers=6.1\n[VARIABLES]\nJX_EX_IP_ADDR=10.1.2.3\n"
      "JX_EX_PATH_BACKUP=@DIR@/b\nJX_EX_PATH_CACHE=@DIR@/c\n");
  const Bytes m = k.kernel->buildExStart2();
  const std::string processor = sys::getSystemProperty(2).c_str();
  // 2024-03-05 14:07:09 UTC, the fixed clock's time.
  const std::string stamp = le16(2024) + le16(3) + le16(5) + le16(14) + le16(7) + le16(9) + le32(0);
  const struct {
    std::size_t offset;
    std::string bytes;
  } table[] = {
      {0, "EXSTART201" + zeros(6)},
      {16, padded("TESTAGENT", 32)},
      {48, padded(processor, 32)},
      {80, padded("Linux", 32)},
      {112, padded("6.1", 32)},
      {144, le16(12) + le16(2) + le16(0)},
      {150, padded("+build.1034", 256)},
      {406, std::string(256, ' ') + zeros(2)},
      {664, std::string("\0C", 2)},
      {666, padded(std::to_string(::getpid()), 10)},
      {676, "N" + zeros(3)},
      {680, le32(0) + zeros(8)},
      {692, le32(28574)},
      {696, stamp + stamp},
      {728, le16(0) + le16(0)},
      {732, padded("10.1.2.3", 64)},
      {796, le32(2300)},
      {800, padded("JX_CODE", 200)},
      {1000, padded("UNIX", 32)},
      {1032, le32(5) + le32(1120) + le32(sys::getProcessorCount()) + zeros(20) + "    "},
      {1068, zeros(52)},
  };
  ASSERT_GT(m.size(), 1120u);
  for (const auto& row : table) {
    EXPECT_EQ(at(m, row.offset, row.bytes.size()), row.bytes) << "offset " << row.offset;
  }
  EXPECT_EQ(processor.rfind("x86/", 0), 0u);
  const auto vars = variablesOf(m);
  ASSERT_EQ(vars.size(), 5u);
  EXPECT_EQ(vars[0],
            (std::pair<std::string, std::string>{"JX_EX_PATH_BACKUP", k.fixture.dir.file("b/")}));
  EXPECT_EQ(vars[1],
            (std::pair<std::string, std::string>{"JX_EX_PATH_CACHE", k.fixture.dir.file("c/")}));
  EXPECT_TRUE(k.fixture.logged("U02000020 " + processor + "|"));
}

TEST(KernelExStart2, EmptySectionGivesTheFiveDefaultsInOrder) {
  KernelFixture k("[GLOBAL]\n[VARIABLES]\n");
  const Bytes m = k.kernel->buildExStart2();
  EXPECT_EQ(int32At(m, 1032), 5);
  const auto vars = variablesOf(m);
  ASSERT_EQ(vars.size(), 5u);
  const char* keys[] = {"JX_EX_PATH_BACKUP", "JX_EX_PATH_CACHE", "JX_AGENT_SW", "JX_AGENT_HW",
                        "JX_AGENT_PLATFORM"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(vars[i].first, keys[i]);
  EXPECT_EQ(vars[0].second.front(), '/');
  EXPECT_TRUE(vars[0].second.ends_with("Backup")) << vars[0].second;
  EXPECT_TRUE(vars[1].second.ends_with("Resources")) << vars[1].second;
  EXPECT_EQ(vars[2].second, "UNIX");
  EXPECT_EQ(vars[3].second, "X64");
  EXPECT_EQ(vars[4].second, "UNIX");
  EXPECT_EQ(
      m.size(), 1120u + [&] {
        std::size_t n = 0;
        for (const auto& v : vars) n += v.first.size() + v.second.size() + 2;
        return n;
      }());
  EXPECT_FALSE(k.fixture.logged("U02000252 "));
}

TEST(KernelExStart2, VariablesAsConfigured) {
  struct Case {
    const char* name;
    std::string section;
    std::vector<std::pair<std::string, std::string>> first;  // the leading variables
    std::size_t count;
    const char* logLine;  // null: none expected
  };
  const Case cases[] = {
      {"lower-case keys verbatim; jx_host_code also fills codename",
       "jx_ex_path_bin=rel/bin\njx_host_code=ABC\n",
       {{"jx_ex_path_bin", "rel/bin"}, {"jx_host_code", "ABC"}},
       7,
       nullptr},
      {"a path gets its '/'",
       "JX_EX_PATH_TEMP=@DIR@/t\n",
       {{"JX_EX_PATH_TEMP", "@DIR@/t/"}},
       6,
       nullptr},
      {"a job messenger path with a blank is quoted",
       "JX_EX_JOB_MD=@DIR@/a b/jxjobmsg\nJX_EX_JOB_MD=@DIR@/jxjobmsg\n",
       {{"JX_EX_JOB_MD", "\"@DIR@/a b/jxjobmsg\""}, {"JX_EX_JOB_MD", "@DIR@/jxjobmsg"}},
       7,
       nullptr},
      {"JX_AGENT_HW alone comes first, the other defaults follow",
       "JX_AGENT_HW=POWER9\n",
       {{"JX_AGENT_HW", "POWER9"}},
       5,
       "U02000252 UNIX|POWER9|UNIX|"},
      {"fixed elements are no variables",
       "JX_EX_IP_ADDR=1.2.3.4\nJX_HOST_JCL_VAR=JCL\n",
       {},
       5,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelFixture k("[GLOBAL]\n[VARIABLES]\n" + c.section);
    const Bytes m = k.kernel->buildExStart2();
    const auto vars = variablesOf(m);
    EXPECT_EQ(vars.size(), c.count);
    EXPECT_EQ(int32At(m, 1032), static_cast<std::int32_t>(c.count));
    for (std::size_t i = 0; i < c.first.size() && i < vars.size(); ++i) {
      std::string value = c.first[i].second;
      if (const std::size_t p = value.find("@DIR@"); p != std::string::npos) {
        value.replace(p, 5, k.fixture.dir.path());
      }
      EXPECT_EQ(vars[i].first, c.first[i].first);
      EXPECT_EQ(vars[i].second, value);
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(k.fixture.logged(c.logLine)) << k.fixture.logText();
    }
    if (c.section.starts_with("jx_ex_path_bin")) {
      EXPECT_EQ(at(m, 800, 3), "ABC");
      EXPECT_FALSE(::access(k.fixture.dir.file("rel").c_str(), F_OK) == 0);
    }
    if (c.section.starts_with("JX_EX_IP_ADDR")) {
      EXPECT_EQ(at(m, 1000, 4), "JCL ");
    }
  }
}

TEST(KernelExStart2, VariablesEndStrictlyBelow32256) {
  // Three entries of 8004 bytes end at 25132; a fourth of 7123 bytes ends
  // at 32255 and fits, one byte more does not.
  const std::string big(8000, 'v');
  for (const std::size_t last : {std::size_t{7119}, std::size_t{7120}}) {
    SCOPED_TRACE(last);
    KernelFixture k("[GLOBAL]\n[VARIABLES]\nV1=" + big + "\nV2=" + big + "\nV3=" + big +
                    "\nV4=" + std::string(last, 'w') + "\nV5=x\n");
    const Bytes m = k.kernel->buildExStart2();
    const bool fits = last == 7119;
    EXPECT_EQ(m.size(), fits ? 32255u : 25132u);
    EXPECT_EQ(int32At(m, 1032), fits ? 4 : 3);
    EXPECT_EQ(variablesOf(m).size(), fits ? 4u : 3u);
    EXPECT_TRUE(k.fixture.logged(fits ? "no more space for V5=x." : "no more space for V4="));
    EXPECT_EQ(k.fixture.logText().find("no more space for JX_"), std::string::npos);
  }
}

TEST(KernelExStart2, TimeZoneOnBothSidesOfUtc) {
  struct Case {
    const char* zone;
    int month;  // of 2024, the 15th at noon UTC
    int hours;
    int minutes;
    char daylight;
  };
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 1, 5, 0, 'N'},
      {"EST5EDT,M3.2.0,M11.1.0", 7, 4, 0, 'Y'},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1, -1, 0, 'N'},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 7, -2, 0, 'Y'},
      {"IST-5:30", 7, -5, -30, 'N'},
      {"NST3:30NDT,M3.2.0,M11.1.0", 1, 3, 30, 'N'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " month " + std::to_string(c.month));
    ScopedZone zone(c.zone);
    KernelFixture k;
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = c.month - 1;
    t.tm_mday = 15;
    t.tm_hour = 12;
    k.agent().startTime = ::timegm(&t);
    const Bytes m = k.kernel->buildExStart2();
    EXPECT_EQ(at(m, 728, 4), le16(c.hours) + le16(c.minutes));
    EXPECT_EQ(at(m, 676, 1), std::string(1, c.daylight));
    EXPECT_EQ(at(m, 696, 4), le16(2024) + le16(c.month));
  }
}

TEST(KernelExStart2, FirstLogonColdThenWarmWithTheLastAnswersDestination) {
  KernelFixture k;
  auto* counter = new ConnectCounter("COUNTER", "");
  ASSERT_TRUE(jx7::Modules::registerModule(counter));
  k.kernel->start();
  EXPECT_TRUE(k.kernel->logonPending());
  auto first = k.sentNamed("EXSTART2");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].receiver, "JXVAREXR");
  EXPECT_EQ(first[0].sender, "JXEXVAR ");
  EXPECT_EQ(at(first[0].bytes, 665, 1), "C");
  EXPECT_TRUE(k.agent().connected.load());

  k.logOn({.ahIdnr = 77, .repType = "AGENTLOG"});
  EXPECT_FALSE(k.kernel->logonPending());
  EXPECT_EQ(counter->connects, 1);
  EXPECT_EQ(k.kernel->reportInterval(), 60000);
  EXPECT_EQ(k.kernel->keepAliveInterval(), 120000);
  EXPECT_EQ(k.kernel->getTimerInterval(), 60);  // min(report, keep-alive) / 1000, as ms

  k.kernel->start();
  auto second = k.sentNamed("EXSTART2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(at(second[0].bytes, 665, 1), "W");
  EXPECT_EQ(at(second[0].bytes, 680, 12), le32(77) + "AGENTLOG");
  std::string log = k.fixture.logText();
  std::size_t n = 0;
  for (std::size_t p = log.find("U02000020 "); p != std::string::npos;
       p = log.find("U02000020 ", p + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u);
}

// ---- QUITT

TEST(KernelQuitt, OnlyTheLogonsAnswerEndsTheAgentWith68) {
  struct Case {
    const char* name;
    bool pending;
    const char* answered;
    bool stops;
  };
  const Case cases[] = {
      {"refusal of EXSTART2", true, "EXSTART2", true},
      {"a QUITT naming no message", true, "", true},
      {"a QUITT answering another message", true, "TRCSET", false},
      {"after the logon", false, "EXSTART2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelFixture k;
    int exitCode = -1;
    k.agent().requestShutdown = [&](int code) { exitCode = code; };
    if (c.pending) k.kernel->start();
    Bytes quitt(304, 0);
    const std::size_t n =
        fillQuitt(quitt.data(), quitt.size(), false, 1234567, "  not welcome  ", {});
    quitt.resize(n);
    std::memcpy(quitt.data() + 20, padded(c.answered, 8).data(), 8);
    EXPECT_EQ(k.process(quitt), 0);
    EXPECT_TRUE(k.fixture.logged("U01234567 not welcome|")) << k.fixture.logText();
    EXPECT_EQ(exitCode, c.stops ? 68 : -1);
    k.agent().requestShutdown = nullptr;
  }
}

// ---- requests

TEST(KernelRequests, ExQueryIsAnsweredWithExInfo) {
  KernelFixture k;
  msg::Builder b(msg::EXQUERY::kRow);
  b.record(msg::EXQUERY::srvtime).setInt(msg::TIMESTAMP::jjjj, 2023);
  b.setInt(msg::EXQUERY::ping1, 1111);
  b.setInt(msg::EXQUERY::ping2, 2222);
  Bytes reply;
  jx7::MessageContext context = KernelFixture::fromServer("JXPEER");
  ASSERT_EQ(k.process(b.take(), context, &reply), 1228);
  EXPECT_EQ(at(reply, 0, 10), "EXINFO  01");
  EXPECT_EQ(at(reply, 16, 2), le16(2023));  // srvtime copied
  EXPECT_EQ(at(reply, 32, 2), le16(2024));  // extime now
  EXPECT_EQ(at(reply, 48, 8), le32(1111) + le32(2222));
  EXPECT_EQ(at(reply, 56, 12), zeros(12));  // ftcount, jobcount, connectcount
  const msg::View info = msg::View::message(reply);
  EXPECT_EQ(info.getInt(msg::EXINFO::sysflag), 1);
  EXPECT_EQ(info.getInt(msg::EXINFO::pcount), sys::getProcessorCount());
  EXPECT_EQ(std::string(context.receiver.module, 8), "JXPEER  ");  // routed back
  EXPECT_EQ(std::string(context.sender.module, 8), std::string(8, ' '));
}

TEST(KernelRequests, TraceGetAndSet) {
  KernelFixture k("[GLOBAL]\n[TRACE]\nfile=@DIR@/trace##.txt\n");
  struct Case {
    int maxSize;
    const char* memory;
    const char* trigger;
    long long bytes;
    const char* triggerHex;
  };
  const Case cases[] = {
      {10, "1", "ERROR", 33554432, "0x2a4552524f522a"},
      {40, "1", "*ERROR*", 41943040, "0x2a4552524f522a"},
      {20, "0", "", 20971520, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSize);
    msg::Builder b(msg::TRCSET::kRow);
    b.setText(msg::TRCSET::flags, "1000000000000000");
    b.setInt(msg::TRCSET::max_size, c.maxSize);
    b.setText(msg::TRCSET::mem_trace, c.memory);
    const std::string trigger = c.trigger;
    b.append(msg::TRCSET::trigger,
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(trigger.data()),
                                           trigger.size()));
    Bytes reply;
    const int n = k.process(b.take(), &reply);
    ASSERT_EQ(n, 304);
    EXPECT_EQ(at(reply, 16, 2), "OK");
    EXPECT_EQ(int32At(reply, 36), 2000046);
    EXPECT_EQ(at(reply, 40, 10), "TESTAGENT|");
    EXPECT_TRUE(k.fixture.logged("U02000048 1000000000000000|" + std::to_string(c.bytes) + "|1|R|" +
                                 c.triggerHex + "|"))
        << k.fixture.logText();
  }
  // From a sender without a module: applied, not answered.
  msg::Builder quiet(msg::TRCSET::kRow);
  quiet.setText(msg::TRCSET::flags, "2000000000000000");
  jx7::MessageContext context = KernelFixture::fromServer("");
  EXPECT_EQ(k.process(quiet.take(), context), 0);
  EXPECT_EQ(k.agent().traceLevels.get(0), '2');

  msg::Builder get(msg::TRCGET::kRow);
  Bytes reply;
  const int n = k.process(get.take(), &reply);
  ASSERT_GT(n, 304);
  EXPECT_EQ(at(reply, 16, 2), "OK");
  EXPECT_EQ(at(reply, 20, 8), "TRCGET  ");
  EXPECT_EQ(at(reply, 40, 16), "2000000000000000");
  EXPECT_EQ(int32At(reply, 296), 304);
  const std::string content = at(reply, 304, static_cast<std::size_t>(int32At(reply, 300)));
  EXPECT_EQ(n, 304 + static_cast<int>(content.size()));
  // Size in MB, memory ring, 'S', the trigger: each NUL-terminated.
  std::vector<std::string> parts;
  for (std::size_t p = 0; p < content.size();) {
    const std::size_t end = content.find('\0', p);
    ASSERT_NE(end, std::string::npos) << "unterminated text";
    parts.push_back(content.substr(p, end - p));
    p = end + 1;
  }
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_FALSE(parts[0].empty());
  EXPECT_TRUE(parts[1] == "0" || parts[1] == "1");
  EXPECT_EQ(parts[2], "S");
}

TEST(KernelRequests, ChangeLogAnswersAndSwitchesTheFile) {
  KernelFixture k;
  k.logOn({.ahIdnr = 5});
  k.sent();
  msg::Builder b(msg::CHGLOG::kRow, 0, 3, 44);
  b.setText(msg::CHGLOG::rtyp, "NEWTYPE");
  b.setInt(msg::CHGLOG::ah_idnr, 99);
  Bytes reply;
  ASSERT_EQ(k.process(b.take(), &reply), 80);
  EXPECT_EQ(at(reply, 0, 16), "CHGLOGQU01" + le16(3) + le32(44));
  EXPECT_EQ(at(reply, 16, 8), le32(5) + le32(99));
  EXPECT_EQ(at(reply, 24, 2), le16(2024));
  EXPECT_EQ(k.agent().environmentInt("ah_idnr"), 99);
  EXPECT_EQ(k.agent().environmentText("rep_type"), "NEWTYPE");
  EXPECT_FALSE(k.kernel->switchingLog());
  // The lines before the switch went to the old destination, forced.
  const auto writes = k.sentNamed("WRITE");
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(at(writes[0].bytes, 16, 12), "LOGTYP  " + le32(5));
  // The new file starts with the agent's identification, forwarded to the new destination.
  ASSERT_GT(k.kernel->sendServerReport(true), 0);
  const auto next = k.sentNamed("WRITE");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(at(next[0].bytes, 16, 12), "NEWTYPE " + le32(99));
  const std::string content = at(next[0].bytes, 60, next[0].bytes.size() - 60);
  EXPECT_NE(content.find("U02000000 TESTAGENT|12.2.0+build.1034|" +
                         std::to_string(jx7::buildEpoch()) + "|"),
            std::string::npos)
      << content;
}

TEST(KernelRequests, ConnectToItselfIsRefused) {
  KernelFixture k;
  msg::Builder b(msg::CONNECT::kRow);
  b.setText(msg::CONNECT::name, "TESTAGENT");
  b.setText(msg::CONNECT::ipaddr, "10.0.0.1");
  b.setInt(msg::CONNECT::port, 2300);
  Bytes reply;
  ASSERT_EQ(k.process(b.take(), &reply), 304);
  EXPECT_EQ(at(reply, 16, 2), "NK");
  EXPECT_EQ(int32At(reply, 36), 2000063);
  EXPECT_EQ(at(reply, 40, 30), "TESTAGENT|10.0.0.1:2300|*SAME|");
  EXPECT_TRUE(k.fixture.logged("U02000063 TESTAGENT|10.0.0.1:2300|*SAME|"));
}

TEST(KernelRequests, HooksReceiveBinDataAndMail) {
  KernelFixture k;
  Bytes bin(64, 0);
  std::memcpy(bin.data(), "BIN_DATA01", 10);
  EXPECT_EQ(k.process(bin), 0);  // no hook: dropped
  EXPECT_TRUE(k.fixture.logged("BIN_DATA for conversation 0 dropped"));
  Bytes mail(400, 0);
  std::memcpy(mail.data(), "SNDMAIL202", 10);
  Bytes reply;
  ASSERT_EQ(k.process(mail, &reply), 304);  // unbound: refused
  EXPECT_EQ(at(reply, 16, 2), "NK");
  std::memcpy(mail.data(), "SNDMAIL 01", 10);  // another version: unknown
  ASSERT_EQ(k.process(mail, &reply), 304);
  EXPECT_TRUE(k.fixture.logged("U02000049 JXEXVAR |SNDMAIL |"));

  int binCalls = 0;
  jx7::kernelHooks().binData = [&](jx7::MessageContext&, jx7::MessageBuffer, jx7::MessageBuffer) {
    ++binCalls;
    return 0;
  };
  EXPECT_EQ(k.process(bin), 0);
  EXPECT_EQ(binCalls, 1);
  jx7::kernelHooks() = {};
}

// ---- report, switch

TEST(KernelReport, AtMostSixWritesPerCallEachWithinTheBlockSize) {
  KernelFixture k;
  k.logOn({.ahIdnr = 5, .blksize = 512});
  k.sent();
  k.logLines(60);  // about 6 KB: 12 blocks
  k.clock.elapse(60000);
  k.kernel->onTimer(jx7::wallMillis1601());
  auto writes = k.sentNamed("WRITE");
  ASSERT_EQ(writes.size(), 6u);
  for (const Sent& w : writes) {
    EXPECT_EQ(w.receiver, "JXREPRTR");
    EXPECT_EQ(at(w.bytes, 0, 10), "WRITE   01");
    EXPECT_EQ(at(w.bytes, 16, 12), "LOGTYP  " + le32(5));
    EXPECT_EQ(int32At(w.bytes, 48), 512);
    EXPECT_EQ(int32At(w.bytes, 52), 60);
    const std::int32_t length = int32At(w.bytes, 56);
    EXPECT_LE(length, 512);
    EXPECT_EQ(w.bytes.size(), 60u + static_cast<std::size_t>(length));
    EXPECT_EQ(at(w.bytes, w.bytes.size() - 2, 2), "\r\n");
  }
  // Nothing more before the next report time, then the rest.
  k.kernel->onTimer(jx7::wallMillis1601());
  EXPECT_TRUE(k.sentNamed("WRITE").empty());
  k.clock.elapse(60000);
  k.kernel->onTimer(jx7::wallMillis1601());
  const auto more = k.sentNamed("WRITE");
  EXPECT_GE(more.size(), 5u);
  EXPECT_LE(more.size(), 6u);
}

TEST(KernelReport, NoWriteWithoutDestinationOrWhileChgLogRWaits) {
  KernelFixture k;
  k.logLines(5);
  k.agent().connected = true;
  k.clock.elapse(60000);
  k.kernel->onTimer(jx7::wallMillis1601());
  EXPECT_TRUE(k.sentNamed("WRITE").empty());  // before the first answer: blksize 0
  k.logOn({.ahIdnr = 0, .repType = ""});
  k.clock.elapse(60000);
  k.kernel->onTimer(jx7::wallMillis1601());
  EXPECT_TRUE(k.sentNamed("WRITE").empty());  // no destination

  k.logOn({.ahIdnr = 5});
  k.kernel->sendChgLogR();
  auto sent = k.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().name, "CHGLOGR ");
  EXPECT_EQ(sent.back().bytes.size(), 24u);
  EXPECT_EQ(at(sent.back().bytes, 16, 4), le32(5));
  EXPECT_TRUE(k.kernel->chgLogPending());
  k.logLines(20);
  k.clock.elapse(60000);
  k.kernel->onTimer(jx7::wallMillis1601());
  EXPECT_TRUE(k.sentNamed("WRITE").empty());

  msg::Builder answer(msg::CHGLOGQU::kRow);
  answer.setInt(msg::CHGLOGQU::ah_idnr_new, 6);
  k.process(answer.take());
  EXPECT_FALSE(k.kernel->chgLogPending());
  k.clock.elapse(60000);
  k.kernel->onTimer(jx7::wallMillis1601());
  const auto writes = k.sentNamed("WRITE");
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(int32At(writes[0].bytes, 24), 6);
}

TEST(KernelReport, SizeSwitchOnlyNotesOnTheLoggingThreadThenChgLogR) {
  KernelFixture k;
  k.logOn({.ahIdnr = 5, .blksize = 30000});
  k.sent();
  k.agent().log.setSwitchSize(4000);
  std::thread writer([&] { k.logLines(60); });
  writer.join();
  // The logging thread only noted the switch: nothing was sent or switched.
  EXPECT_TRUE(k.sent().empty());
  k.kernel->onTimer(jx7::wallMillis1601());
  const auto sent = k.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front().name, "WRITE   ");  // the lines before the switch
  EXPECT_EQ(sent.back().name, "CHGLOGR ");
  EXPECT_TRUE(k.kernel->chgLogPending());
  k.kernel->onTimer(jx7::wallMillis1601());  // a second noted switch is not run twice
  EXPECT_TRUE(k.sentNamed("CHGLOGR").empty());
}

TEST(KernelReport, CloseSendsTheLastLinesThenExStop) {
  KernelFixture k;
  k.logOn({.ahIdnr = 5, .blksize = 1000});
  k.sent();
  k.logLines(30);
  jx7::Modules::close(0);
  const auto sent = k.sent();
  ASSERT_GE(sent.size(), 4u);
  std::size_t lines = 0;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].name, "WRITE   ");
    const std::string content = at(sent[i].bytes, 60, sent[i].bytes.size() - 60);
    for (std::size_t p = content.find("line "); p != std::string::npos;
         p = content.find("line ", p + 1)) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 30u);
  EXPECT_EQ(sent.back().name, "EXSTOP  ");
  EXPECT_EQ(sent.back().bytes.size(), 80u);
  EXPECT_EQ(at(sent.back().bytes, 16, 32), padded("TESTAGENT", 32));
}

// ---- in a started agent, on loopback links

// A started agent whose first accepted link stands in for the CP link,
// logged on with `answer`.
class LinkedKernel {
 public:
  explicit LinkedKernel(const jxtest::AgentAppFixture::Settings& settings = {},
                        const Answer& answer = {})
      : agent(settings) {
    agent.startAndSettle();
    kernel = dynamic_cast<jx7::KernelModule*>(jx7::Modules::find("JXEXVAR "));
    EXPECT_NE(kernel, nullptr);
    cp = agent.acceptClient();
    jxtest::readBytes(cp, 122);  // the greeting
    link = agent.links().at(0);
    link->kind = jx7::kLinkCp;
    link->identified = link->admitted = true;
    link->tick = 0;  // its connect cycle has ended
    std::strcpy(link->partnerName, "CPSERVER");
    agent.frame().server->index = link->index;
    agent.frame().server->state = jx7::SRV_STATE_CONNECTED;
    Bytes message = exstrtq2(answer);
    jx7::MessageContext context = KernelFixture::fromServer();
    Bytes output(32768);
    kernel->process(context,
                    jx7::MessageBuffer{static_cast<std::int32_t>(message.size()), message.data()},
                    jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
  }
  ~LinkedKernel() { ::close(cp); }
  LinkedKernel(const LinkedKernel&) = delete;
  LinkedKernel& operator=(const LinkedKernel&) = delete;

  // The name of the message in the next frame on `fd` (its last 16-byte
  // header is where the frame writer puts the message, in front of the
  // sender records), or empty at the link's end.
  static std::string nextMessage(int fd) {
    const std::string frame = jxtest::readFrame(fd);
    if (frame.size() <= 48) return std::string();
    for (const char* name :
         {"SRVQUERY01", "EXQUERY 01", "WRITE   01", "EXSTOP  01", "CHGLOGR 01"}) {
      if (frame.find(name) != std::string::npos) return std::string(name, 8);
    }
    return "other";
  }

  jxtest::AgentAppFixture agent;
  jx7::KernelModule* kernel = nullptr;
  int cp = -1;
  jx7::CExSocket* link = nullptr;
};

// The next message other than the log's WRITEs.
std::string nextOtherThanWrite(int fd) {
  std::string name;
  do {
    name = LinkedKernel::nextMessage(fd);
  } while (name == "WRITE   ");
  return name;
}

TEST(KernelKeepAlive, UnansweredPingClosesTheCpLinkAnsweredOneDoesNot) {
  // No reconnect cycle meanwhile: it would take the server slot.
  LinkedKernel k({{"TCP/IP", "connect", "100000"}, {"TCP/IP", "logonTimeout", "100000"}},
                 {.keepAlive = 120});
  EXPECT_EQ(k.kernel->keepAliveInterval(), 120000);
  EXPECT_EQ(k.kernel->getTimerInterval(), 60);
  const auto tick = [&](std::int64_t ms) { k.agent.elapse(ms); };
  tick(60000);
  EXPECT_EQ(k.link->pingTime, 0);
  tick(60000);
  EXPECT_NE(k.link->pingTime, 0);
  EXPECT_EQ(nextOtherThanWrite(k.cp), "SRVQUERY");
  // The answer 90 seconds later clears it: 1 minute 30 seconds.
  k.agent.clock.elapse(90000);
  msg::Builder info(msg::SRVINFO::kRow);
  Bytes message = info.take();
  jx7::MessageContext context = KernelFixture::fromServer();
  Bytes output(1024);
  k.kernel->process(context,
                    jx7::MessageBuffer{static_cast<std::int32_t>(message.size()), message.data()},
                    jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
  EXPECT_TRUE(k.agent.logged("U02000035 CPSERVER|1|30|")) << k.agent.logText();
  EXPECT_EQ(k.link->pingTime, 0);
  tick(30000);
  EXPECT_EQ(nextOtherThanWrite(k.cp), "SRVQUERY");  // asked again
  // Unanswered for a whole keep-alive interval: closed.
  tick(120000);
  EXPECT_TRUE(k.agent.logged("U02000036 CPSERVER|2|0|")) << k.agent.logText();
  while (!LinkedKernel::nextMessage(k.cp).empty()) {
  }
  EXPECT_TRUE(jxtest::linkEnded(k.cp));
}

TEST(KernelKeepAlive, AgentLinksAreQueriedOnThemselvesAndTheSilentOneClosed) {
  LinkedKernel k;
  const int answering = k.agent.acceptClient();
  const int silent = k.agent.acceptClient();
  jxtest::readBytes(answering, 122);
  jxtest::readBytes(silent, 122);
  std::vector<jx7::CExSocket*> links = k.agent.links();
  ASSERT_EQ(links.size(), 3u);
  for (jx7::CExSocket* l : {links[1], links[2]}) {
    l->kind = jx7::kLinkAgent;
    l->identified = l->admitted = true;
    std::strcpy(l->partnerName, "TWIN");  // one name for both
  }
  k.kernel->checkAgentConnections();
  EXPECT_EQ(LinkedKernel::nextMessage(answering), "EXQUERY ");
  EXPECT_EQ(LinkedKernel::nextMessage(silent), "EXQUERY ");
  // Anything received clears the query.
  ASSERT_EQ(::send(answering, "00000100", 8, 0), 8);
  ASSERT_TRUE(k.agent.runUntil([&] { return !links[1]->queryFlag; }));
  k.kernel->checkAgentConnections();
  EXPECT_TRUE(k.agent.logged("U02000043 TWIN|")) << k.agent.logText();
  EXPECT_EQ(k.agent.links(), (std::vector<jx7::CExSocket*>{links[0], links[1]}));
  EXPECT_EQ(LinkedKernel::nextMessage(answering), "EXQUERY ");  // asked again
  EXPECT_TRUE(jxtest::linkEnded(silent));
  ::close(answering);
  ::close(silent);
}

// An agent "TESTAGENT" whose key store holds a name key the test knows, for
// the tokens of CONNECT (made by the independent peer gss_peer.py).
class KeyedAgent {
 public:
  static constexpr const char* kNameKey =
      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

  explicit KeyedAgent(jxtest::AgentAppFixture::Settings settings) : agent(with(settings), seams()) {
    keystore::resetSelection();
    directory_ = agent.dir.path();
    jxtest::writeFile(agent.dir.file("libjxkeystore.so"), "the key store plug-in");
    jxtest::writeFile(agent.dir.file("initial.pkg"),
                      peertest::initialPackage("TESTAGENT", kNameKey));
    agent.startAndSettle();
  }

  // The server's token that delegates `partner` to this agent.
  static std::string token(const std::string& partner) {
    peertest::PythonPeer gss("gss_peer.py");
    const peertest::Bytes b =
        peertest::unhex(gss.ask("initiate name_key=" + std::string(kNameKey) +
                                " name=" + peertest::hex(std::string("TESTAGENT")) +
                                " flags=9 delegate_name=" + peertest::hex(partner) +
                                " delegate_key=" + std::string(64, 'c'))["token"]);
    return std::string(b.begin(), b.end());
  }

  // CONNECT to `name` at host:port with the token (none when empty): the
  // reply's bytes (empty: none now).
  Bytes connect(const std::string& name, const std::string& host, int port,
                const std::string& token) {
    msg::Builder b(msg::CONNECT::kRow);
    b.setText(msg::CONNECT::name, name);
    b.setText(msg::CONNECT::ipaddr, host);
    b.setInt(msg::CONNECT::port, port);
    const std::size_t base = b.bytes().size();
    if (!token.empty()) {
      b.setInt(msg::CONNECT::gss_dist, static_cast<std::int64_t>(base));
      b.setInt(msg::CONNECT::gss_len, static_cast<std::int64_t>(token.size()));
    }
    Bytes message = b.take();
    message.insert(message.end(), token.begin(), token.end());
    jx7::MessageContext context = KernelFixture::fromServer();
    Bytes output(1024);
    auto* kernel = dynamic_cast<jx7::KernelModule*>(jx7::Modules::find("JXEXVAR "));
    const int n = kernel->process(
        context, jx7::MessageBuffer{static_cast<std::int32_t>(message.size()), message.data()},
        jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
    output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return output;
  }

  jxtest::AgentAppFixture agent;

 private:
  static jxtest::AgentAppFixture::Settings with(jxtest::AgentAppFixture::Settings settings) {
    settings.emplace_back("AUTHORIZATION", "InitialPackage", "@DIR@/initial.pkg");
    return settings;
  }
  jx7::StartupSeams seams() {
    jx7::StartupSeams s = jxtest::AgentAppFixture::quietSeams();
    s.startContext = [this](jx7::AgentContext& context, jx7::StartFailure* failure) {
      context.keyStoreSettings.agentDirectory = directory_.c_str();
      return context.configure(failure);
    };
    return s;
  }

  std::string directory_;
};

TEST(KernelConnect, NameResolvedOffTheLoopWithTheHostsOverride) {
  net::ServerSocket peer;
  peer.bind(net::InetAddress("127.0.0.1", 0));
  const int port = sys::getLocalAddress(peer.getSocket()).getPort();
  KeyedAgent k({{"HOSTS", "PEERAGENT", "127.0.0.1"}});
  EXPECT_TRUE(
      k.connect("PEERAGENT", "no-such-host.invalid", port, KeyedAgent::token("PEERAGENT")).empty());
  EXPECT_TRUE(k.agent.logged("U02000013 PEERAGENT|"));
  jx7::CExSocket* link = nullptr;
  ASSERT_TRUE(k.agent.runUntil([&] {
    for (jx7::CExSocket* l : k.agent.links()) {
      if (std::string(l->partnerName) == "PEERAGENT" && l->connected) link = l;
    }
    return link != nullptr;
  }));
  EXPECT_EQ(link->kind, jx7::kLinkAgent);
  EXPECT_TRUE(link->outbound);
  // Its handshake comes, with the credential the token delegated.
  EXPECT_EQ(link->gssState, jx7::kGssExpected);
  EXPECT_NE(link->initiatorCredential, nullptr);
  // The [HOSTS] address was used: the link reached this listener.
  const int accepted = peer.accept();
  EXPECT_GE(accepted, 0);
  ::close(accepted);
}

TEST(KernelConnect, NoLinkWithoutAnAcceptableTokenAndNoneTakenByItsName) {
  KeyedAgent k({});
  // A stranger's link that greeted as the partner is no link to it.
  const int stranger = k.agent.acceptClient();
  jx7::CExSocket* named = k.agent.links().at(0);
  named->kind = jx7::kLinkAgent;
  named->identified = true;
  std::strcpy(named->partnerName, "PEERAGENT");
  std::string bad = KeyedAgent::token("PEERAGENT");
  bad[40] ^= 1;
  const int port = jxtest::reservePort();
  const std::string where = "PEERAGENT (127.0.0.1:" + std::to_string(port) + "): ";
  for (const std::string& token : {std::string(), bad}) {
    SCOPED_TRACE(token.empty() ? "no token" : "a token that cannot be accepted");
    const Bytes reply = k.connect("PEERAGENT", "127.0.0.1", port, token);
    ASSERT_EQ(reply.size(), 304u);
    EXPECT_EQ(at(reply, 16, 2), "NK");
    EXPECT_EQ(int32At(reply, 36), 2000143);
    EXPECT_EQ(at(reply, 40, where.size()), where);
    EXPECT_TRUE(k.agent.logged("U02000143 " + where));
  }
  EXPECT_EQ(k.agent.links(), std::vector<jx7::CExSocket*>{named});
  EXPECT_FALSE(k.agent.logged("U02000013 "));
  // With a token, a link of its own is opened beside the stranger's.
  EXPECT_TRUE(k.connect("PEERAGENT", "127.0.0.1", port, KeyedAgent::token("PEERAGENT")).empty());
  EXPECT_TRUE(k.agent.logged("U02000013 PEERAGENT|"));
  EXPECT_EQ(k.agent.links().size(), 2u);
  ::close(stranger);
}

// ---- names: what goes to a partner by name leaves only by a proven link

// A frame written from the layout: eight length digits, the eyecatcher, the
// version, the protocol and 24 blanks; `qop` >= 0 marks an initiator's first
// handshake token ("Q" and the digit).
std::string frameOf(const std::string& body, const char* protocol, int qop = -1) {
  char length[9];
  std::snprintf(length, sizeof length, "%08zu", 48 + body.size());
  std::string header = std::string(length) + "JX7:global001" + protocol + std::string(24, ' ');
  if (qop >= 0) header.replace(24, 2, "Q" + std::to_string(qop));
  return header + body;
}

// AgentData: record 4 of 72 bytes: the name (32, blank-padded), the port
// (4, little-endian), the flags, 3 zero bytes, the proof (16), 16 zero bytes.
std::string greetingFrame(const std::string& name, std::uint8_t flags) {
  return frameOf(std::string("\x04\x48", 2) + padded(name, 32) + le32(4711) +
                     std::string(1, static_cast<char>(flags)) + zeros(35),
                 "NAT");
}

void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Whatever the agent has written to `fd` and nobody read yet.
std::string unread(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A peer of the agent's listen port from the address `source`, accepted and
// its greeting read.
int peerFrom(jxtest::AgentAppFixture& agent, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(agent.port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const timeval wait{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  socklen_t size = sizeof from;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &size);
  const int port = ntohs(from.sin_port);
  EXPECT_TRUE(agent.runUntil([&] { return agent.linkFrom(port) != nullptr; }));
  EXPECT_EQ(jxtest::readFrame(fd).size(), 122u);  // the agent's greeting
  return fd;
}

TEST(KernelNames, OnlyTheLinkThatProvedItselfHoldsAPartnersName) {
  KeyedAgent k({});
  jxtest::AgentAppFixture& agent = k.agent;
  peertest::PythonPeer gss("gss_peer.py");
  const auto linkOf = [&](int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return agent.linkFrom(ntohs(local.sin_port));
  };
  // A greeting and no handshake: from an address that is not allowed (the
  // greeting alone is admitted), or from this host, plain.
  const auto stranger = [&](const char* source) {
    const int fd = peerFrom(agent, source);
    sendAll(fd, greetingFrame("PEERAGENT", 0x80));
    EXPECT_TRUE(agent.runUntil([&] {
      const jx7::CExSocket* l = linkOf(fd);
      return l != nullptr && l->kind == jx7::kLinkAgent;
    }));
    return fd;
  };
  // The partner greets and opens the security context as the initiator (its
  // token made under the agent's name key by gss_peer.py).
  struct Partner {
    int fd;
    std::string sessionKey;
    std::string id;
  };
  const auto partner = [&] {
    const int fd = peerFrom(agent, "127.0.0.1");
    sendAll(fd, greetingFrame("PEERAGENT", 0xE0));
    auto opened = gss.ask("initiate name_key=" + std::string(KeyedAgent::kNameKey) +
                          " name=" + peertest::hex(std::string("TESTAGENT")) + " flags=8");
    const peertest::Bytes token = peertest::unhex(opened["token"]);
    sendAll(fd, frameOf(std::string(token.begin(), token.end()), "GSS", 3));
    // The agent runs on this thread: its answer comes while the loop is served.
    EXPECT_TRUE(agent.runUntil([&] {
      pollfd ready{fd, POLLIN, 0};
      return ::poll(&ready, 1, 0) == 1;
    }));
    const std::string answer = jxtest::readFrame(fd);
    EXPECT_EQ(answer.size() > 48 ? answer.substr(21, 3) : answer, "GSS") << agent.logText();
    EXPECT_TRUE(agent.runUntil([&] {
      const jx7::CExSocket* l = linkOf(fd);
      return l != nullptr && l->gssState == jx7::kGssEstablished;
    }));
    return Partner{fd, opened["session_key"], opened["id"]};
  };
  std::uint8_t message[16] = {};
  jx7::MessageHeader(message).setName("EXINFO");
  const auto sendByName = [&] {
    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "PEERAGENT", "JXEXVAR", 0);
    jx7::setMessageSender(context, nullptr, nullptr, 0);
    context.replyLength = sizeof message;
    return agent.frame().SendMsg(context, message, 0);
  };
  const struct Case {
    const char* what;
    bool strangerFirst;
    const char* strangerAddress;
    bool closedByServer;  // CLOSE_CONN, else the partner ends its link
  } cases[] = {
      {"a stranger not allowed greets first", true, "127.0.0.2", true},
      {"a local stranger greets first", true, "127.0.0.1", false},
      {"a stranger greets second", false, "127.0.0.2", false},
      {"a local stranger greets second", false, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int strangerFd = c.strangerFirst ? stranger(c.strangerAddress) : -1;
    const Partner p = partner();
    if (!c.strangerFirst) strangerFd = stranger(c.strangerAddress);
    jx7::CExSocket* strangerLink = linkOf(strangerFd);
    ASSERT_NE(strangerLink, nullptr);
    ASSERT_NE(linkOf(p.fd), nullptr);
    EXPECT_STREQ(strangerLink->partnerName, "PEERAGENT");
    EXPECT_FALSE(strangerLink->holdsName());
    EXPECT_TRUE(linkOf(p.fd)->holdsName());
    // By name: the partner's link, sealed for it; not a byte to the stranger.
    EXPECT_EQ(sendByName(), 1);
    const std::string frame = jxtest::readFrame(p.fd);
    ASSERT_GT(frame.size(), 48u);
    auto opened = gss.ask("unseal session_key=" + p.sessionKey +
                          " sealed=" + peertest::hex(frame.substr(48)));
    EXPECT_EQ(opened["receiver"], p.id);
    EXPECT_NE(opened["data"].find(peertest::hex(std::string("EXINFO"))), std::string::npos);
    // The partner's link goes; the stranger's stays and inherits nothing.
    if (c.closedByServer) {
      // CLOSE_CONN closes the link that holds the name, not the first claimant.
      const std::string name = "PEERAGENT";
      strangerLink->processCloseConn(reinterpret_cast<const std::uint8_t*>(name.data()),
                                     name.size());
      EXPECT_TRUE(jxtest::linkEnded(p.fd));
    } else {
      ::shutdown(p.fd, SHUT_RDWR);
    }
    ASSERT_TRUE(agent.runUntil([&] { return agent.links().size() == 1; }));
    EXPECT_EQ(agent.links().at(0), strangerLink);
    EXPECT_FALSE(strangerLink->holdsName());
    const int refused = agent.count("U02001014 PEERAGENT|");
    EXPECT_EQ(sendByName(), 0);
    EXPECT_EQ(agent.count("U02001014 PEERAGENT|"), refused + 1);
    EXPECT_EQ(unread(strangerFd), "");
    ::close(p.fd);
    ::close(strangerFd);
    ASSERT_TRUE(agent.runUntil([&] { return agent.links().empty(); }));
  }
}

// A link this agent opens with a delegated credential: its handshake proves
// the peer holds the key of the partner the credential names, so the
// peer's greeting must give that name, not merely the one CONNECT named.
TEST(KernelNames, APartnerGreetsWithTheNameItsCredentialProves) {
  KeyedAgent k({});
  net::ServerSocket peer;
  peer.bind(net::InetAddress("127.0.0.1", 0));  // held: nobody else takes the port
  const int port = sys::getLocalAddress(peer.getSocket()).getPort();
  for (const char* delegated : {"OTHERAGENT", "PEERAGENT"}) {
    SCOPED_TRACE(delegated);
    const bool same = std::string(delegated) == "PEERAGENT";
    EXPECT_TRUE(k.connect("PEERAGENT", "127.0.0.1", port, KeyedAgent::token(delegated)).empty());
    ASSERT_TRUE(k.agent.runUntil([&] {
      const std::vector<jx7::CExSocket*> links = k.agent.links();
      return links.size() == 1 && links[0]->connected;
    }));
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);
    const timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto readable = [&] {
      return k.agent.runUntil([&] {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
      });
    };
    // The partner greets first.
    sendAll(fd, greetingFrame("PEERAGENT", 0xE0));
    ASSERT_TRUE(readable());
    if (same) {
      // The agent greets back and begins the handshake with its first token.
      EXPECT_EQ(jxtest::readFrame(fd).substr(21, 3), "NAT");
      ASSERT_TRUE(readable());
      EXPECT_EQ(jxtest::readFrame(fd).substr(21, 3), "GSS");
    } else {
      EXPECT_TRUE(jxtest::linkEnded(fd));
      EXPECT_TRUE(k.agent.logged("U02000061 OTHERAGENT|PEERAGENT|")) << k.agent.logText();
    }
    ::close(fd);
    ASSERT_TRUE(k.agent.runUntil([&] { return k.agent.links().empty(); }));
  }
}

TEST(KernelStop, OrderlyStopSendsTheLastLinesThenExStop) {
  LinkedKernel k({}, {.blksize = 4000});
  for (int i = 0; i < 20; ++i) k.agent.context().log.trace("last line %d", i);
  k.agent.frame().RequestShutdown(0);
  ASSERT_TRUE(k.agent.runUntil([&] { return k.agent.frame().destroyed(); }));
  std::vector<std::string> names;
  for (std::string name; !(name = LinkedKernel::nextMessage(k.cp)).empty();) names.push_back(name);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "WRITE   ");
  EXPECT_EQ(names.back(), "EXSTOP  ");
}

TEST(KernelSwitch, ObserverPostsToTheLoopWhichSendsChgLogR) {
  LinkedKernel k({}, {.blksize = 4000});
  std::thread logger([&] { k.kernel->onLogSwitch(); });
  logger.join();
  EXPECT_FALSE(k.kernel->chgLogPending());
  ASSERT_TRUE(k.agent.runUntil([&] { return k.kernel->chgLogPending(); }));
  EXPECT_EQ(nextOtherThanWrite(k.cp), "CHGLOGR ");
}

}  // namespace kernel_test
