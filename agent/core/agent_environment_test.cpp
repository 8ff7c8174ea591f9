#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "agent/base/ebcdic.h"
#include "agent/core/agent_context.h"
#include "agent/core/context_test_util.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace {

using namespace jx7;
namespace Q2 = msg::EXSTRTQ2;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Connected : public Module {
 public:
  Connected() : Module("CONNTEST", "") {}
  bool open() override { return true; }
  void onConnect() override { ++connects; }
  int connects = 0;
};

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(agent_.context, nullptr);
    agent_.context->workers.setPoster(loop_.poster());
    connected_ = new Connected;
    Modules::registerModule(connected_);
  }
  // A logon answer; `edit` fills it further.
  std::vector<std::uint8_t> answer(const std::string& ipList, int version = 0,
                                   const std::function<void(msg::Builder&)>& edit = {}) {
    msg::Builder b(Q2::kRow, version);
    b.setText(Q2::system_name, "  SYS1");
    b.setInt(Q2::report, 70000);
    b.setInt(Q2::keep_alive, 600);
    b.setInt(Q2::job_check, 30);
    b.setInt(Q2::cmd_timeout, 45);
    b.setText(Q2::fe_version, "X");
    b.setText(Q2::anonymous_job, "Y");
    b.setText(Q2::anonymous_ft, "N");
    if (version != 1) {
      b.setInt(Q2::chglog_size, 4096);
      b.setInt(Q2::chglog_intvl, 3);
    }
    if (edit) edit(b);
    if (!ipList.empty()) b.append(Q2::ip_list, bytesOf(ipList));
    return b.take();
  }
  void apply(const std::vector<std::uint8_t>& message) {
    agent_.context->setEnvironment(message.data(), message.size());
  }
  bool allowed(const char* text) {
    return agent_.context->isAllowedIPAddress(net::InetAddress(text, 0));
  }
  std::size_t count(const std::string& text) {
    const std::string log = agent_.logText();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  jxtest::AgentContextFixture agent_{"[GLOBAL]\nname=A1\nlogon=0\n"};
  jxtest::TestLoop loop_;
  Connected* connected_ = nullptr;
};

TEST_F(EnvironmentTest, AppliesTheAnswer) {
  AgentContext& c = *agent_.context;
  c.start();
  c.sendQueue.put(new LogicalPacket);  // dropped with the old session
  const auto message = answer("10.1.2.3;;10.4.5.6");
  apply(message);
  loop_.run(1);  // this host's addresses

  EXPECT_EQ(std::memcmp(c.environment + 16, "  SYS1", 6), 0);  // kept as received
  EXPECT_STREQ(c.systemName.c_str(), "SYS1");
  EXPECT_EQ(c.environmentInt("ft_report_time"), 4464);  // the low 16 bits of report
  EXPECT_EQ(c.environmentText("fe_version"), "2");
  EXPECT_EQ(c.environmentInt("chglog_size"), 4096);
  EXPECT_EQ(changeLogBytes(4096), 4294967296LL);
  EXPECT_EQ(c.sessionId.load(), 1);
  EXPECT_TRUE(c.connected.load());
  EXPECT_EQ(c.sendQueue.size(), 0u);
  EXPECT_EQ(connected_->connects, 1);

  EXPECT_TRUE(allowed("10.1.2.3"));
  EXPECT_TRUE(allowed("10.4.5.6"));
  EXPECT_TRUE(allowed("127.0.0.1"));
  EXPECT_FALSE(allowed("10.7.7.7"));
  EXPECT_EQ(count("U02000146 10.1.2.3|"), 0u);  // numeric text, no inserts separator
  EXPECT_EQ(count("U02000146 10.1.2.3"), 1u);
  EXPECT_EQ(count("U02000146 10.4.5.6"), 1u);
  EXPECT_EQ(count("U02000017 600|Server|"), 1u);
  EXPECT_EQ(count("U02000017 4464|File Transfer Report|"), 1u);
  EXPECT_EQ(count("U02000017 30|Jobs|"), 1u);
  EXPECT_EQ(count("U02001093 Command|45|"), 1u);
  EXPECT_EQ(count("U02000231 Job/Command|"), 1u);
  EXPECT_EQ(count("U02000231 FT|"), 0u);

  // The same list again: nothing new is logged. Another list replaces the server's part.
  apply(message);
  loop_.run(1);
  EXPECT_EQ(count("U02000146 10.1.2.3"), 1u);
  EXPECT_EQ(c.sessionId.load(), 2);
  EXPECT_EQ(connected_->connects, 2);
  apply(answer("10.9.9.9"));
  loop_.run(1);
  EXPECT_FALSE(allowed("10.1.2.3"));
  EXPECT_TRUE(allowed("10.9.9.9"));
  EXPECT_TRUE(allowed("127.0.0.1"));
  // Back again: allowed again, not logged again.
  apply(message);
  loop_.run(1);
  EXPECT_TRUE(allowed("10.1.2.3"));
  EXPECT_EQ(count("U02000146 10.1.2.3"), 1u);
}

// [GLOBAL] file_event_version by its leading number: 0 or none keeps the
// server's version, 1 gives 1, any other number 2.
TEST_F(EnvironmentTest, TheFileEventVersionReadsItsLeadingNumber) {
  AgentContext& c = *agent_.context;
  c.ini.findSection("GLOBAL")->setProperty("file_event_version", "");
  IniEntry& setting = *c.ini.findSection("GLOBAL")->findEntryToChange("file_event_version");
  const auto serverSaysOne = [](msg::Builder& b) { b.setText(Q2::fe_version, "1"); };
  const struct {
    const char* value;
    const char* version;
  } cases[] = {{"abc", "1"}, {"0", "1"}, {"7", "2"}, {"2x", "2"}, {"1 # c", "1"}, {"", "1"}};
  for (const auto& k : cases) {
    setting.setValue(k.value);
    apply(answer("", 0, serverSaysOne));
    loop_.run(1);
    EXPECT_EQ(c.environmentText("fe_version"), k.version) << k.value;
  }
}

TEST_F(EnvironmentTest, CodeTables) {
  AgentContext& c = *agent_.context;
  unsigned char table[512];
  for (int i = 0; i < 256; ++i) {
    table[i] = static_cast<unsigned char>(i + 1);
    table[256 + i] = 1;
  }
  const auto withCode = [&table](std::size_t length) {
    return [&table, length](msg::Builder& b) {
      b.append(Q2::code, std::span<const std::uint8_t>(table, length));
    };
  };
  apply(answer("", 0, withCode(256)));
  loop_.run(1);
  EXPECT_EQ(std::memcmp(c.jobCodeTable, os400::identityTable(), 256), 0);
  EXPECT_EQ(std::memcmp(c.reportCodeTable, os400::identityTable(), 256), 0);
  apply(answer("", 0, withCode(512)));
  loop_.run(1);
  EXPECT_EQ(c.jobCodeTable[6], 5);     // inverted: the target back to its code
  EXPECT_EQ(c.reportCodeTable[5], 6);  // the code to its target
}

TEST_F(EnvironmentTest, VersionOneKeepsWhatArrived) {
  AgentContext& c = *agent_.context;
  std::vector<std::uint8_t> v1 = answer("10.1.1.1;10.1.1.2", 1);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(v1.data()) + 8, 2), "01");
  ASSERT_EQ(v1.size(), 1084u + 17);  // the address list follows the fixed part
  std::memset(c.environment, 0x55, sizeof c.environment);
  apply(v1);
  loop_.run(1);
  // The version-1 fixed part ends at 1084; behind it the copy is zero.
  EXPECT_EQ(std::memcmp(c.environment, v1.data(), 16 + 32), 0);  // header and system_name
  for (std::size_t i = 1084; i < kEnvironmentSize; ++i) EXPECT_EQ(c.environment[i], 0) << i;
  EXPECT_EQ(c.environmentInt("chglog_size"), 0);
  EXPECT_TRUE(allowed("10.1.1.1"));
}

TEST_F(EnvironmentTest, AddressListOutsideTheMessageIsRefused) {
  auto message = answer("", 0, [](msg::Builder& b) {
    b.setInt(Q2::ip_dist, 5000);
    b.setInt(Q2::ip_len, 9);
  });
  apply(message);
  loop_.run(1);
  EXPECT_NE(agent_.logText().find("lies outside the message"), std::string::npos);
  EXPECT_EQ(agent_.context->serverAddresses.count(), 0u);
}

// Names are resolved on the resolver thread and added when the answer is
// run on the loop; an answer for an older logon is dropped.
TEST_F(EnvironmentTest, NamesAreResolvedOffTheLoop) {
  apply(answer("localhost;no.such.name.invalid"));
  loop_.run(3);
  EXPECT_TRUE(agent_.context->isAllowedIPAddress(net::InetAddress::getByName("localhost", 0)));
  EXPECT_NE(agent_.logText().find("Unable to obtain address for no.such.name.invalid, reason"),
            std::string::npos);
  const std::size_t before = agent_.context->serverAddresses.count();
  EXPECT_GE(before, 1u);

  apply(answer("localhost"));
  apply(answer("10.2.2.2"));
  loop_.run(3);  // two answers for this host, one for "localhost" of the older logon
  EXPECT_EQ(agent_.context->serverAddresses.count(), 1u);
  EXPECT_TRUE(allowed("10.2.2.2"));
}

}  // namespace
