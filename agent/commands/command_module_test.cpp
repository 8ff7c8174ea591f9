#include "agent/commands/command_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/base/message_file.h"
#include "agent/base/quitt.h"
#include "agent/commands/commands_test_util.h"
#include "agent/core/context_test_util.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

using cmdtest::le32;
using cmdtest::SentPacket;
using jxtest::AgentContextFixture;

// What a test waits for: the ids the watchers posted, and the starts.
class Events {
 public:
  void post(std::int32_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    completed_.push_back(id);
    wake_.notify_all();
  }
  void started() {
    std::lock_guard<std::mutex> guard(lock_);
    ++starts_;
    wake_.notify_all();
  }
  // The next completed id (a minute at the most), or 0.
  std::int32_t nextCompletion() {
    std::unique_lock<std::mutex> guard(lock_);
    if (!wake_.wait_for(guard, std::chrono::seconds(60), [&] { return !completed_.empty(); })) {
      return 0;
    }
    const std::int32_t id = completed_.front();
    completed_.pop_front();
    return id;
  }
  bool waitForStarts(int n) {
    std::unique_lock<std::mutex> guard(lock_);
    return wake_.wait_for(guard, std::chrono::seconds(60), [&] { return starts_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::int32_t> completed_;
  int starts_ = 0;
};

// Accepts every user and password (a logon with an empty password).
class AcceptingAuthenticator : public platform::Authenticator {
 public:
  int authenticate(const char*, const char*, platform::LogonKind) override { return 0; }
};

std::vector<std::uint8_t> commandRequest(std::int32_t id, const std::string& command,
                                         const std::string& report, const std::string& login,
                                         const std::string& password, std::int32_t maxRows) {
  msg::Builder request(msg::EXREQCMD::kRow, 1, 0x1234, 0x01020304);
  request.setInt(msg::EXREQCMD::ah_idnr, id);
  request.setInt(msg::EXREQCMD::max_rows, maxRows);
  request.setText(msg::EXREQCMD::jobreport, report);
  request.setText(msg::EXREQCMD::logininfo, login);
  if (!command.empty()) {
    request.append(msg::EXREQCMD::jcl,
                   std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
  }
  if (!password.empty()) {
    request.append(msg::EXREQCMD::password,
                   std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  }
  return request.take();
}

class CommandModuleTest : public jxtest::UserTestBase {
 protected:
  void SetUp() override {
    jxtest::UserTestBase::SetUp();
    if (IsSkipped()) return;
    user_.create();
    agent_ = std::make_unique<AgentContextFixture>("[GLOBAL]\npam_service=" + user_.pamService() +
                                                   "\njob_root=@DIR@/jobs\n");
    ASSERT_NE(agent_->context, nullptr);
    platform::setKeeperProgram(jxtest::binaryDir() + "/platform/jxkeeper");
    setTimeout(3600);
    // Reports go where the user may write.
    ASSERT_EQ(::chmod(agent_->dir.path().c_str(), 0755), 0);
    reports_ = agent_->dir.file("reports");
    ASSERT_EQ(::mkdir(reports_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(reports_.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_TRUE(module_.open());
    cmd::JobContext& jobs = module_.jobContext();
    jobs.poster = [this](std::int32_t id) { events_.post(id); };
    jobs.afterStart = [this](cmd::CommandJob&) { events_.started(); };
  }
  void TearDown() override {
    if (agent_ != nullptr) module_.close(0);
    agent_.reset();
    jxtest::UserTestBase::TearDown();
  }

  void setTimeout(std::int32_t seconds, const char* anonymous = "N") {
    msg::Builder environment(msg::EXSTRTQ2::kRow);
    environment.setInt(msg::EXSTRTQ2::cmd_timeout, seconds);
    environment.setText(msg::EXSTRTQ2::anonymous_job, anonymous);
    const auto bytes = environment.bytes();
    std::memcpy(agent_->context->environment, bytes.data(),
                std::min(bytes.size(), sizeof agent_->context->environment));
  }

  std::string password(std::int32_t id) {
    return cmdtest::encipher(id, jxtest::TestUser::kPassword);
  }

  // Hands EXREQCMD to the module; the immediate reply's length.
  int request(const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> input = message;
    jx7::setMessageSender(context_, "SERVER-CP", "CMDCLNT", 4711);
    jx7::setMessageReceiver(context_, "AGENT", "EXECCMD", 0);
    reply_.assign(32768, 0xEE);
    return module_.process(
        context_, jx7::MessageBuffer{static_cast<std::int32_t>(input.size()), input.data()},
        jx7::MessageBuffer{static_cast<std::int32_t>(reply_.size()), reply_.data()});
  }
  int run(std::int32_t id, const std::string& command, std::int32_t maxRows = 100) {
    return request(commandRequest(id, command, report(id), user_.name(), password(id), maxRows));
  }
  void cancel(std::int32_t id) {
    msg::Builder message(msg::EXREQCAN::kRow);
    message.setInt(msg::EXREQCAN::ah_idnr, id);
    std::vector<std::uint8_t> input = message.take();
    EXPECT_EQ(
        module_.process(context_,
                        jx7::MessageBuffer{static_cast<std::int32_t>(input.size()), input.data()},
                        jx7::MessageBuffer{0, nullptr}),
        0);
  }
  // Waits for the command's end, lets the module remove it, and returns what it sent.
  SentPacket answer(std::int32_t id) {
    std::int32_t done = events_.nextCompletion();
    EXPECT_EQ(done, id);
    std::int64_t word = done;
    module_.signal(0, &word);
    std::vector<SentPacket> sent = cmdtest::takeSent(*agent_->context);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? SentPacket() : sent.front();
  }
  std::string report(std::int32_t id) { return reports_ + "/cmd" + std::to_string(id) + ".txt"; }

  std::unique_ptr<AgentContextFixture> agent_;
  cmd::CommandModule module_;
  Events events_;
  std::string reports_;
  jx7::MessageContext context_;
  std::vector<std::uint8_t> reply_;
};

TEST_F(CommandModuleTest, OutputComesBackAsExResCmdToTheRequester) {
  ASSERT_EQ(run(501, "echo a; echo b"), 0);
  EXPECT_TRUE(module_.isBusy());
  const SentPacket sent = answer(501);
  ASSERT_EQ(sent.name(), "EXRESCMD") << sent.quittNumber() << " " << sent.quittText();
  ASSERT_EQ(sent.content.size(), 38u);
  EXPECT_EQ(std::string(sent.content.begin() + 8, sent.content.begin() + 10), "01");
  EXPECT_EQ(sent.content[10] | (sent.content[11] << 8), 0x1234);
  EXPECT_EQ(le32(sent.content.data() + 12), 0x01020304u);
  EXPECT_EQ(le32(sent.content.data() + 16), 501u);
  EXPECT_EQ(le32(sent.content.data() + 20), 32u);
  EXPECT_EQ(le32(sent.content.data() + 24), 6u);
  EXPECT_EQ(std::string(sent.content.begin() + 32, sent.content.end()), "a\r\nb\r\n");
  EXPECT_EQ(sent.server, "SERVER-CP");
  EXPECT_EQ(sent.routine, "CMDCLNT ");
  EXPECT_EQ(sent.conversation, 4711u);
  EXPECT_FALSE(module_.isBusy());
  EXPECT_NE(::access(report(501).c_str(), F_OK), 0) << "the report file stays";
  EXPECT_TRUE(agent_->logged("U02000169 501|")) << agent_->logText();
}

// One row of the outcomes that come back as QUITT "NK".
struct QuittCase {
  const char* command;
  std::int32_t maxRows;
  std::uint32_t number;
  const char* insertStart;
};

TEST_F(CommandModuleTest, FailuresComeBackAsQuitt) {
  const QuittCase cases[] = {
      {"exit 7", 100, 2000172, "601|7|exit 7|"},
      {"exit 102", 100, 2001091, "602|exit 102|"},  // as if cancelled
  };
  std::int32_t id = 601;
  for (const QuittCase& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(run(id, c.command, c.maxRows), 0);
    const SentPacket sent = answer(id);
    EXPECT_EQ(sent.name(), "QUITT   ");
    EXPECT_EQ(std::string(sent.content.begin() + 8, sent.content.begin() + 10), "01");
    EXPECT_EQ(sent.quittResult(), "NK");
    EXPECT_EQ(std::string(sent.content.begin() + 20, sent.content.begin() + 28), "EXREQCMD");
    EXPECT_EQ(sent.quittNumber(), c.number);
    EXPECT_EQ(sent.quittText(), c.insertStart);
    EXPECT_EQ(le32(sent.content.data() + kQuittDataOffset), 0u);
    ++id;
  }
}

TEST_F(CommandModuleTest, RowAndByteLimitsCutTheOutput) {
  ASSERT_EQ(run(701, "printf 'one\\ntwo\\nthree\\n'", 1), 0);
  SentPacket sent = answer(701);
  EXPECT_EQ(std::string(sent.content.begin() + 32, sent.content.end()), "one\r\n");
  EXPECT_TRUE(agent_->logged("U02000181 701|1|")) << agent_->logText();

  // A report of exactly max_rows lines reaches the limit too.
  ASSERT_EQ(run(702, "echo x", 1), 0);
  sent = answer(702);
  EXPECT_EQ(std::string(sent.content.begin() + 32, sent.content.end()), "x\r\n");
  EXPECT_TRUE(agent_->logged("U02000181 702|1|"));

  // Whole lines within the byte cap.
  module_.jobContext().reportByteLimit = 12;
  ASSERT_EQ(run(703, "echo 1234; echo 5678; echo 9", 100), 0);
  sent = answer(703);
  EXPECT_EQ(std::string(sent.content.begin() + 32, sent.content.end()), "1234\r\n5678\r\n");
  EXPECT_TRUE(agent_->logged("U02000181 703|2|"));
  // A line longer than the cap gives nothing of it.
  ASSERT_EQ(run(704, "printf '%0100d\\n' 0", 100), 0);
  sent = answer(704);
  EXPECT_EQ(le32(sent.content.data() + 24), 0u);
  EXPECT_EQ(sent.content.size(), 32u);
}

TEST_F(CommandModuleTest, CancelEndsTheCommandOnce) {
  ASSERT_EQ(run(801, "sleep 100"), 0);
  ASSERT_TRUE(events_.waitForStarts(1));
  cancel(801);
  cancel(801);
  EXPECT_TRUE(agent_->logged("U02000176 801|sleep 100|"));
  EXPECT_TRUE(agent_->logged("U02000178 801|sleep 100|")) << agent_->logText();
  const SentPacket sent = answer(801);
  EXPECT_EQ(sent.quittNumber(), 2001091u);
  EXPECT_EQ(sent.quittText(), "801|sleep 100|");
  EXPECT_NE(::access(report(801).c_str(), F_OK), 0);
  cancel(801);  // gone
  EXPECT_TRUE(agent_->logged("U02000185 801|"));
}

TEST_F(CommandModuleTest, TheTimerCancelsAnExpiredCommand) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  setTimeout(1);
  ASSERT_EQ(run(901, "sleep 100"), 0);
  ASSERT_TRUE(events_.waitForStarts(1));
  module_.onTimer(0);
  EXPECT_FALSE(agent_->logged("U02000176 901|"));
  clock.elapse(1000);
  module_.onTimer(0);
  EXPECT_TRUE(agent_->logged("U02000176 901|sleep 100|"));
  module_.onTimer(0);  // at most once
  const SentPacket sent = answer(901);
  EXPECT_EQ(sent.quittNumber(), 2001091u);
  const std::string log = agent_->logText();
  EXPECT_EQ(log.find("U02000176 901|"), log.rfind("U02000176 901|"));
}

// A command without a password (a user logged on without one, or an
// anonymous command) is never ended by the timer; EXREQCAN still ends it.
TEST_F(CommandModuleTest, ACommandWithoutAPasswordOutlivesTheTimeout) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  AcceptingAuthenticator accepting;
  platform::Authenticator& previous = platform::authenticator();
  platform::setAuthenticator(&accepting);
  setTimeout(1);
  ASSERT_EQ(request(commandRequest(921, "sleep 100", report(921), user_.name(), "", 10)), 0);
  // Anonymous: [GLOBAL] logon off and the server's anonymous_job 'Y'.
  agent_->context->logon = false;
  setTimeout(1, "Y");
  ASSERT_EQ(request(commandRequest(922, "sleep 100", report(922), "", "", 10)), 0);
  ASSERT_TRUE(events_.waitForStarts(2));
  platform::setAuthenticator(&previous);
  for (int tick = 0; tick < 3; ++tick) {
    clock.elapse(5000);
    module_.onTimer(0);
  }
  EXPECT_FALSE(agent_->logged("U02000176 ")) << agent_->logText();
  EXPECT_TRUE(module_.isBusy());
  cancel(921);
  EXPECT_EQ(answer(921).quittNumber(), 2001091u);
  cancel(922);
  EXPECT_EQ(answer(922).quittNumber(), 2001091u);
  EXPECT_FALSE(module_.isBusy());
}

// A command without a user runs as the agent: under the plain keeper, with
// no session of the agent's account.
TEST_F(CommandModuleTest, AnAnonymousCommandHasNoSessionKeeper) {
  agent_->context->logon = false;
  setTimeout(3600, "Y");
  ASSERT_EQ(request(commandRequest(931, "readlink /proc/$PPID/exe", report(931), "", "", 10)), 0);
  const SentPacket sent = answer(931);
  ASSERT_EQ(sent.name(), "EXRESCMD") << sent.quittNumber() << " " << sent.quittText();
  ASSERT_GT(sent.content.size(), 32u);
  const std::string keeper(sent.content.begin() + 32, sent.content.end());
  EXPECT_EQ(std::filesystem::path(keeper.substr(0, keeper.find_first_of("\r\n"))).filename(),
            "jxkeeper");
}

TEST_F(CommandModuleTest, RequestsRefusedAtOnce) {
  // No command text.
  int length = request(commandRequest(951, "", report(951), user_.name(), password(951), 10));
  ASSERT_EQ(length, static_cast<int>(kQuittSize));
  EXPECT_EQ(std::string(reply_.begin(), reply_.begin() + 8), "QUITT   ");
  EXPECT_EQ(std::string(reply_.begin() + 16, reply_.begin() + 18), "NK");
  EXPECT_EQ(le32(reply_.data() + 36), 2000191u);
  EXPECT_EQ(std::string(reply_.begin() + 40, reply_.begin() + 44), "951|");
  EXPECT_EQ(std::string(context_.receiver.module, 8), "CMDCLNT ");
  EXPECT_FALSE(module_.isBusy());
  // No login.
  length = request(commandRequest(952, "echo a", report(952), "   ", "", 10));
  ASSERT_EQ(length, static_cast<int>(kQuittSize));
  EXPECT_EQ(le32(reply_.data() + 36), 2000184u);
  EXPECT_EQ(std::string(reply_.begin() + 40, reply_.begin() + 51), "952|echo a|");
  EXPECT_FALSE(module_.isBusy());
  EXPECT_TRUE(cmdtest::takeSent(*agent_->context).empty());
}

TEST_F(CommandModuleTest, StartFailuresComeThroughTheQueue) {
  // A wrong password: the logon on the watcher fails.
  ASSERT_EQ(request(commandRequest(961, "echo a", report(961), user_.name(),
                                   cmdtest::encipher(961, "wrong"), 10)),
            0);
  SentPacket sent = answer(961);
  EXPECT_EQ(sent.quittNumber(), 2001087u);
  EXPECT_EQ(sent.quittText().rfind("961|" + user_.name() + "|", 0), 0u) << sent.quittText();
  // A report where the user may not write; an existing file there stays.
  const std::string foreign = agent_->dir.file("root-owned.txt");
  jxtest::writeFile(foreign, "keep");
  ASSERT_EQ(request(commandRequest(962, "echo a", foreign, user_.name(), password(962), 10)), 0);
  sent = answer(962);
  EXPECT_EQ(sent.quittNumber(), 2000174u);
  EXPECT_EQ(jxtest::readFile(foreign), "keep");
}

TEST_F(CommandModuleTest, ALoggedOnUserRunsTheCommandEvenWithAnEmptyPassword) {
  AcceptingAuthenticator accepting;
  platform::Authenticator& previous = platform::authenticator();
  platform::setAuthenticator(&accepting);
  ASSERT_EQ(request(commandRequest(971, "id -un", report(971), user_.name(), "", 10)), 0);
  const SentPacket sent = answer(971);
  platform::setAuthenticator(&previous);
  EXPECT_EQ(std::string(sent.content.begin() + 32, sent.content.end()), user_.name() + "\r\n");
}

TEST_F(CommandModuleTest, AReportSwappedForALinkIsNotFollowed) {
  const std::string secret = agent_->dir.file("secret.txt");
  jxtest::writeFile(secret, "top secret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string rep = report(981);
  ASSERT_EQ(run(981, "echo mine; rm -f " + rep + "; ln -s " + secret + " " + rep), 0);
  const SentPacket sent = answer(981);
  EXPECT_EQ(std::string(sent.content.begin() + 32, sent.content.end()), "mine\r\n");
  EXPECT_EQ(jxtest::readFile(secret), "top secret\n");
}

TEST_F(CommandModuleTest, ShutdownAbandonsAWatcherThatDoesNotEnd) {
  std::mutex lock;
  std::condition_variable wake;
  bool release = false;
  cmd::JobContext& jobs = module_.jobContext();
  jobs.closeBound = 50;
  jobs.afterEnd = [&](cmd::CommandJob&) {
    std::unique_lock<std::mutex> guard(lock);
    wake.wait(guard, [&] { return release; });
  };
  ASSERT_EQ(run(991, "true"), 0);
  ASSERT_TRUE(events_.waitForStarts(1));
  module_.close(0);
  EXPECT_TRUE(agent_->logged("U02000173 991|"));
  EXPECT_TRUE(agent_->logged("the watcher of command 991 did not end")) << agent_->logText();
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  wake.notify_all();
  EXPECT_EQ(events_.nextCompletion(), 991);  // it ends on its own, later
  cmdtest::takeSent(*agent_->context);
}

TEST(CommandModuleBasics, OpenListsTheRefusedRequestAndTheTimer) {
  AgentContextFixture agent;
  cmd::CommandModule module;
  ASSERT_TRUE(module.open());
  EXPECT_STREQ(module.getName(), "EXECCMD ");
  EXPECT_EQ(module.getTimerInterval(), 2000);
  EXPECT_TRUE(module.isRefused(reinterpret_cast<const std::uint8_t*>("EXREQCMD01......"), 16));
  EXPECT_FALSE(module.isRefused(reinterpret_cast<const std::uint8_t*>("EXREQCAN01......"), 16));
  EXPECT_FALSE(module.isBusy());
  std::unique_ptr<jx7::Module::TaskIterator> tasks(module.newTaskIterator());
  EXPECT_FALSE(tasks->hasNext());
  module.close(0);
}

}  // namespace

namespace {

// Every number the command module and the mail binding log has its text.
TEST(CommandMessagesTest, JxMslHasTheirTexts) {
  jx7::MessageFile messages;
  messages.load((jxtest::sourceDir() + "/agent/core/JX.msl").c_str(), "E", jx7::MessageFile::kFull);
  for (std::uint32_t number :
       {50001u,   50016u,   2000135u, 2000139u, 2000142u, 2000169u, 2000170u, 2000171u,
        2000172u, 2000173u, 2000174u, 2000175u, 2000176u, 2000177u, 2000178u, 2000179u,
        2000180u, 2000181u, 2000182u, 2000183u, 2000184u, 2000185u, 2000191u, 2001087u,
        2001088u, 2001091u, 2004074u, 2004075u, 2004078u}) {
    EXPECT_NE(messages.find(number).text, nullptr) << number;
  }
}

}  // namespace
