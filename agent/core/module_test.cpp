#include "agent/core/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/context_test_util.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fixed_clock.h"

namespace {

using namespace jx7;

class TestModule : public Module {
 public:
  explicit TestModule(const char* name, std::vector<std::string>* closed = nullptr)
      : Module(name, ""), closed_(closed) {}
  bool open() override { return true; }
  int process(MessageContext& context, MessageBuffer input, MessageBuffer output) override {
    ++calls;
    if (handler) return handler(context, input, output);
    return Module::process(context, input, output);
  }
  void onTimer(std::int64_t now) override { timerCalls.push_back(now); }
  void close(int reason) override {
    if (closed_ != nullptr) closed_->push_back(std::string(getName()) + std::to_string(reason));
  }

  int calls = 0;
  std::vector<std::int64_t> timerCalls;
  std::function<int(MessageContext&, MessageBuffer, MessageBuffer)> handler;

 private:
  std::vector<std::string>* closed_;
};

// An EXAKTJ request with its number, as the frame reception hands it over.
std::vector<std::uint8_t> request(std::int32_t id, const char* name = "EXAKTJ") {
  const std::optional<msg::Row> row = msg::findRow(name);
  EXPECT_TRUE(row.has_value());
  msg::Builder b(*row, 0, 0x1234, 0x01020304);
  b.setInt(*msg::findField(*row, "ah_idnr"), id);
  return b.take();
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(agent_.context, nullptr);
    agent_.context->agentName = "AGENT7";
    setMessageReceiver(context_, "*SERVER", "JPAKTJ_R", 11);
    setMessageSender(context_, "CP1", "JXSRVJOB", 22);
  }
  int dispatch(std::vector<std::uint8_t>& message) {
    context_.inputLength = static_cast<std::int32_t>(message.size());
    std::memset(out_, 0xEE, sizeof out_);
    return Modules::dispatch(
        context_, MessageBuffer{static_cast<std::int32_t>(message.size()), message.data()},
        MessageBuffer{static_cast<std::int32_t>(sizeof out_), out_});
  }
  std::string text(std::size_t at, std::size_t n) const {
    return std::string(reinterpret_cast<const char*>(out_) + at, n);
  }
  std::int32_t int32(std::size_t at) const {
    return static_cast<std::int32_t>(out_[at] | out_[at + 1] << 8 | out_[at + 2] << 16 |
                                     static_cast<std::uint32_t>(out_[at + 3]) << 24);
  }
  void expectSwapped(const char* receiver = "JPAKTJ_R") {
    EXPECT_EQ(std::string(context_.receiver.connection, 32), "CP1" + std::string(29, ' '));
    EXPECT_EQ(std::string(context_.receiver.module, 8), "JXSRVJOB");
    EXPECT_EQ(context_.receiver.conversation, 22);
    EXPECT_EQ(std::string(context_.sender.module, 8), receiver);
    EXPECT_EQ(context_.sender.conversation, 11);
  }

  jxtest::AgentContextFixture agent_;
  MessageContext context_;
  std::uint8_t out_[33000];
};

TEST_F(DispatchTest, ReachesTheNamedModuleOnly) {
  auto* job = new TestModule("JPAKTJ_R");
  job->handler = [](MessageContext&, MessageBuffer, MessageBuffer) { return 99; };
  ASSERT_TRUE(Modules::registerModule(job));
  auto message = request(4711);
  EXPECT_EQ(dispatch(message), 99);
  EXPECT_EQ(job->calls, 1);

  // The same name without its last two characters, blank-padded: no module.
  setMessageReceiver(context_, "*SERVER", "JPAKTJ", 11);
  EXPECT_EQ(dispatch(message), 304);
  EXPECT_EQ(job->calls, 1);
}

TEST_F(DispatchTest, UnknownModuleGetsQuittSeven) {
  setMessageReceiver(context_, "*SERVER", "NOSUCH", 11);
  auto message = request(4711);
  ASSERT_EQ(dispatch(message), 304);
  EXPECT_EQ(text(0, 10), "QUITT   01");
  EXPECT_EQ(std::vector<std::uint8_t>(out_ + 10, out_ + 16), std::vector<std::uint8_t>(6, 0));
  EXPECT_EQ(text(16, 2), "NK");
  EXPECT_EQ(text(20, 8), std::string(8, ' '));
  EXPECT_EQ(int32(36), 7);
  EXPECT_EQ(text(40, 256), std::string(256, ' '));
  EXPECT_EQ(int32(296), 0);
  EXPECT_EQ(int32(300), 0);
  EXPECT_EQ(out_[304], 0xEE);
  expectSwapped("NOSUCH  ");
  EXPECT_TRUE(agent_.logged("U02000033 NOSUCH  |"));

  // GETFILE gets no answer and no log line.
  setMessageReceiver(context_, "*SERVER", "GETFILE", 11);
  EXPECT_EQ(dispatch(message), 0);
  EXPECT_FALSE(agent_.logged("GETFILE"));
}

TEST_F(DispatchTest, UnknownMessageGetsQuittSevenUnlessNoAnswerIsWanted) {
  ASSERT_TRUE(Modules::registerModule(new TestModule("JPAKTJ_R")));
  auto message = request(4711, "JOB_CAN");
  ASSERT_EQ(dispatch(message), 304);
  EXPECT_EQ(text(0, 10), "QUITT   01");
  EXPECT_EQ(std::vector<std::uint8_t>(out_ + 10, out_ + 16),
            std::vector<std::uint8_t>(message.begin() + 10, message.begin() + 16));
  EXPECT_EQ(text(16, 2), "NK");
  EXPECT_EQ(text(20, 8), "JOB_CAN ");
  EXPECT_EQ(int32(36), 7);
  expectSwapped();
  EXPECT_TRUE(agent_.logged("U02000049 JPAKTJ_R|JOB_CAN |"));

  // A blank sender module: no answer, the routes stay, the line is logged.
  setMessageReceiver(context_, "*SERVER", "JPAKTJ_R", 11);
  setMessageSender(context_, "CP1", nullptr, 0);
  const MessageContext before = context_;
  EXPECT_EQ(dispatch(message), 0);
  EXPECT_EQ(std::memcmp(&before, &context_, sizeof before), 0);
  const std::string log = agent_.logText();
  EXPECT_NE(log.find("U02000049 JPAKTJ_R|JOB_CAN |"), log.rfind("U02000049 JPAKTJ_R|JOB_CAN |"));
}

TEST_F(DispatchTest, RefusedNameWhileAnUpdateIsPending) {
  auto* job = new TestModule("JPAKTJ_R");
  job->addMessageName("EXAKTJ");
  job->handler = [](MessageContext&, MessageBuffer, MessageBuffer) { return 1; };
  ASSERT_TRUE(Modules::registerModule(job));
  auto message = request(4711);
  auto other = request(5, "JOB_CAN");
  agent_.context->updatePending = true;
  ASSERT_EQ(dispatch(message), 304 + 4);
  EXPECT_EQ(job->calls, 0);
  EXPECT_EQ(text(0, 10), "QUITT   01");
  EXPECT_EQ(text(16, 2), "NK");
  EXPECT_EQ(text(20, 8), "EXAKTJ  ");
  EXPECT_EQ(int32(36), 65);
  EXPECT_EQ(text(40, 256), "AGENT7" + std::string(250, ' '));
  EXPECT_EQ(int32(296), 304);
  EXPECT_EQ(int32(300), 4);
  EXPECT_EQ(text(304, 4), "4711");
  expectSwapped();
  // Names the module did not list still reach it.
  setMessageReceiver(context_, "*SERVER", "JPAKTJ_R", 11);
  EXPECT_EQ(dispatch(other), 1);
  agent_.context->updatePending = false;
  EXPECT_EQ(dispatch(message), 1);
  EXPECT_EQ(job->calls, 2);
}

TEST_F(DispatchTest, DuplicateRegistrationIsIgnored) {
  std::vector<std::string> closed;
  auto* first = new TestModule("JXEXVAR", &closed);
  auto* second = new TestModule("JXEXVAR ", &closed);
  auto* third = new TestModule("EXECCMD", &closed);
  EXPECT_TRUE(Modules::registerModule(first));
  EXPECT_FALSE(Modules::registerModule(first));
  EXPECT_FALSE(Modules::registerModule(second));
  EXPECT_TRUE(Modules::registerModule(third));
  EXPECT_EQ(Modules::count(), 2u);
  EXPECT_EQ(Modules::at(0), first);
  EXPECT_EQ(Modules::find("EXECCMD"), third);
  EXPECT_THROW(Modules::at(2), OutOfBoundsException);
  delete second;
  // Closed last registered first, and deleted.
  Modules::close(3);
  EXPECT_EQ(closed, (std::vector<std::string>{"EXECCMD 3", "JXEXVAR 3"}));
  EXPECT_EQ(Modules::count(), 0u);
}

TEST_F(DispatchTest, SlowHandlerIsLoggedAndStillAnswered) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  auto* job = new TestModule("JPAKTJ_R");
  job->handler = [&clock](MessageContext&, MessageBuffer, MessageBuffer) {
    clock.elapse(12345);
    return 77;
  };
  ASSERT_TRUE(Modules::registerModule(job));
  auto message = request(4711);
  EXPECT_EQ(dispatch(message), 77);
  EXPECT_TRUE(agent_.logged("U02000082 JPAKTJ_R|EXAKTJ  |12.345|4711|"));

  // Without a request number: a minus sign. At exactly 10 s: nothing.
  auto unnumbered = request(0);
  EXPECT_EQ(dispatch(unnumbered), 77);
  EXPECT_TRUE(agent_.logged("U02000082 JPAKTJ_R|EXAKTJ  |12.345|-|"));
  job->handler = [&clock](MessageContext&, MessageBuffer, MessageBuffer) {
    clock.elapse(10000);
    clock.advance(-3600000);  // a step of the wall clock does not count
    return 1;
  };
  EXPECT_EQ(dispatch(message), 1);
  EXPECT_FALSE(agent_.logged("|10.000|"));
}

TEST_F(DispatchTest, ModuleTimersRunOnTheMonotonicClock) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  auto* timed = new TestModule("TIMED");
  auto* idle = new TestModule("IDLE");
  timed->setTimerInterval(2000);
  ASSERT_TRUE(Modules::registerModule(timed));
  ASSERT_TRUE(Modules::registerModule(idle));
  clock.elapse(1999);
  Modules::checkTimers();
  EXPECT_TRUE(timed->timerCalls.empty());
  clock.elapse(1);
  Modules::checkTimers();
  ASSERT_EQ(timed->timerCalls.size(), 1u);
  EXPECT_EQ(timed->timerCalls[0], clock.millisSince1601());  // wall time since 1601
  // A wall clock set forward fires nothing; the interval counts from the last call.
  clock.advance(86400000);
  Modules::checkTimers();
  clock.elapse(1999);
  Modules::checkTimers();
  EXPECT_EQ(timed->timerCalls.size(), 1u);
  clock.elapse(1);
  Modules::checkTimers();
  EXPECT_EQ(timed->timerCalls.size(), 2u);
  EXPECT_TRUE(idle->timerCalls.empty());
}

TEST(MessageRouteTest, Operations) {
  MessageContext c;
  setMessageReceiver(c, "*SERVER", "JPAKTJ_R", 5);
  setMessageSender(c, "A_PARTNER_NAME_LONGER_THAN_32_CHARACTERS", "MODULE_NAME", 9);
  EXPECT_EQ(std::string(c.receiver.connection, 32), "*SERVER" + std::string(25, ' '));
  EXPECT_EQ(std::string(c.sender.connection, 32), "A_PARTNER_NAME_LONGER_THAN_32_CH");
  EXPECT_EQ(std::string(c.sender.module, 8), "MODULE_N");
  const MessageContext before = c;
  swapMessageRoute(c);
  EXPECT_EQ(std::string(c.receiver.module, 8), "MODULE_N");
  EXPECT_EQ(c.receiver.conversation, 9);
  EXPECT_EQ(c.sender.conversation, 5);
  swapMessageRoute(c);
  EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);

  exReplyToSender(c);
  EXPECT_EQ(std::string(c.receiver.module, 8), "MODULE_N");
  EXPECT_EQ(c.receiver.conversation, 9);
  EXPECT_EQ(std::string(c.sender.connection, 32), std::string(32, ' '));
  EXPECT_EQ(std::string(c.sender.module, 8), std::string(8, ' '));
  EXPECT_EQ(c.sender.conversation, 0);

  exSetSender(c, nullptr, nullptr, 3);
  EXPECT_EQ(std::string(c.sender.module, 8), std::string(8, ' '));
  exSetReceiver(c, "X", nullptr, 0);
  EXPECT_EQ(std::string(c.receiver.connection, 2), "X ");
  EXPECT_EQ(std::string(c.receiver.module, 8), std::string(8, ' '));
}

// The offsets at which the request numbers lie, as the protocol fixes them.
TEST(MessageIdTest, ElementsAtTheirOffsets) {
  const struct {
    const char* name;
    std::size_t offset;
  } cases[] = {
      {"ANMELD  ", 552}, {"ANMELD2 ", 1068}, {"CHGLOG  ", 24},  {"ESTOP   ", 24},
      {"EXMLDJ  ", 24},  {"WRITE   ", 24},   {"CHGLOGQU", 20},  {"CHNGLOG ", 48},
      {"EXSTART ", 164}, {"EXSTART2", 680},  {"EXSTARTQ", 64},  {"EXSTRTQ2", 644},
      {"FH_AQUIT", 532}, {"FH_DEL  ", 536},  {"FH_PINF ", 536}, {"SNDMAIL ", 272},
      {"SNDMAIL2", 272}, {"BIN_DATA", 248},  {"BIN_GET ", 416}, {"EV_EVENT", 16},
      {"EXAKTJ  ", 16},  {"FT_DATA ", 16},   {"FT_RECV ", 16},  {"FTXSEND ", 16},
      {"REP_GET ", 16},  {"EX_CLEAN", 16},   {"EV_S3EVT", 16},  {"JOB_INF ", 16},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> m(4096, 0);
    std::memcpy(m.data(), c.name, 8);
    std::memcpy(m.data() + 8, "01", 2);
    m[c.offset] = 0x39;
    m[c.offset + 1] = 0x30;
    EXPECT_EQ(messageIdOf(m.data(), m.size()), 0x3039) << c.name;
  }
  std::vector<std::uint8_t> m(64, 0);
  std::memcpy(m.data(), "QUITT   01", 10);
  EXPECT_EQ(messageIdOf(m.data(), m.size()), 0);
}

// A message shorter than its element's offset reads as 0, and nothing is
// read past it (the bytes lie at the end of a heap block of their own size).
TEST(MessageIdTest, ShortMessagesReadNothingBeyondTheirEnd) {
  for (std::size_t length : {0, 8, 15, 16, 17, 20, 600, 683, 684}) {
    auto* m = new std::uint8_t[length == 0 ? 1 : length];
    std::memset(m, 0x11, length);
    if (length >= 10) std::memcpy(m, "EXSTART201", 10);
    const std::int32_t id = messageIdOf(m, length);
    EXPECT_EQ(id, length == 684 ? 0x11111111 : 0) << length;
    delete[] m;
  }
}

}  // namespace
