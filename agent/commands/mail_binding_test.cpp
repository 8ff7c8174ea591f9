#include "agent/commands/mail_binding.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/base/quitt.h"
#include "agent/commands/commands_test_util.h"
#include "agent/commands/mail_request.h"
#include "agent/core/context_test_util.h"
#include "agent/core/kernel_module.h"
#include "tests/support/temp_dir.h"

namespace {

using cmdtest::SentPacket;
using jxtest::AgentContextFixture;

struct MailItem {
  char type;
  char flag;
  std::string text;
};

// A mail request laid out by hand: SNDMAIL2 (32-bit item lengths, items
// from 288) or SNDMAIL version "02" (16-bit lengths, items from 336).
std::vector<std::uint8_t> mailRequest(bool sndMail2, std::int32_t id,
                                      const std::vector<MailItem>& items,
                                      std::int32_t entriesDelta = 0) {
  const std::size_t dist = sndMail2 ? 288 : 336;
  std::vector<std::uint8_t> bytes(dist, 0);
  std::memcpy(bytes.data(), sndMail2 ? "SNDMAIL201" : "SNDMAIL 02", 10);
  std::memset(bytes.data() + 16, ' ', 255);
  std::memcpy(bytes.data() + 16, "Subject line", 12);
  cmdtest::putLe32(bytes, 272, static_cast<std::uint32_t>(id));
  cmdtest::putLe32(bytes, 276, static_cast<std::uint32_t>(dist));
  cmdtest::putLe32(bytes, 280, static_cast<std::uint32_t>(items.size() + entriesDelta));
  for (const MailItem& item : items) {
    bytes.push_back(static_cast<std::uint8_t>(item.type));
    bytes.push_back(static_cast<std::uint8_t>(item.flag));
    const std::size_t at = bytes.size();
    if (sndMail2) {
      bytes.insert(bytes.end(), 6, 0);
      cmdtest::putLe32(bytes, at + 2, static_cast<std::uint32_t>(item.text.size()));
    } else {
      bytes.push_back(static_cast<std::uint8_t>(item.text.size() & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(item.text.size() >> 8));
    }
    bytes.insert(bytes.end(), item.text.begin(), item.text.end());
  }
  return bytes;
}

// A password field: the hexadecimal text of the server's cipher.
std::string passwordField(std::int32_t id, const std::string& plain) {
  return cmdtest::toHex(cmdtest::encipher(id, plain));
}

std::string logonItem(const std::string& user, const std::string& field) {
  return user + std::string(1, '\0') + field;
}

class MailBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(agent_.context, nullptr);
    agent_.context->setSendWakeup([this] {
      std::lock_guard<std::mutex> guard(lock_);
      ++queued_;
      wake_.notify_all();
    });
    cmd::setSmtpLibrary(JXSMTP_STUB);
    ASSERT_TRUE(cmd::initSmtp()) << agent_.logText();
    stub_ = ::dlopen(JXSMTP_STUB, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(stub_, nullptr);
    lastCall_ = reinterpret_cast<const char* (*)()>(::dlsym(stub_, "jxstub_lastCall"));
    waitOn_ = reinterpret_cast<void (*)(const char*)>(::dlsym(stub_, "jxstub_waitOn"));
    setResult_ =
        reinterpret_cast<void (*)(unsigned, const char*)>(::dlsym(stub_, "jxstub_setResult"));
    ASSERT_TRUE(lastCall_ != nullptr && waitOn_ != nullptr && setResult_ != nullptr);
    setResult_(0, "");
  }
  void TearDown() override {
    cmd::releaseSmtp();
    if (stub_ != nullptr) ::dlclose(stub_);
    agent_.context->setSendWakeup(nullptr);
  }

  // Hands the request to the binding; the immediate reply's length.
  int send(const std::vector<std::uint8_t>& message) {
    input_ = message;
    jx7::setMessageSender(context_, "SERVER-CP", "MAILCLNT", 77);
    jx7::setMessageReceiver(context_, "AGENT", "JXEXVAR", 0);
    reply_.assign(1024, 0xEE);
    return cmd::execSmtpSendMail(
        context_, jx7::MessageBuffer{static_cast<std::int32_t>(input_.size()), input_.data()},
        jx7::MessageBuffer{static_cast<std::int32_t>(reply_.size()), reply_.data()});
  }
  // The answers the worker queued, once `n` have come.
  std::vector<SentPacket> answers(int n) {
    std::unique_lock<std::mutex> guard(lock_);
    EXPECT_TRUE(wake_.wait_for(guard, std::chrono::seconds(60), [&] { return queued_ >= n; }));
    queued_ = 0;
    guard.unlock();
    return cmdtest::takeSent(*agent_.context);
  }
  std::uint32_t replyNumber() const { return cmdtest::le32(reply_.data() + 36); }
  std::string call() const { return lastCall_(); }

  AgentContextFixture agent_;
  void* stub_ = nullptr;
  const char* (*lastCall_)() = nullptr;
  void (*waitOn_)(const char*) = nullptr;
  void (*setResult_)(unsigned, const char*) = nullptr;
  jx7::MessageContext context_;
  std::vector<std::uint8_t> input_, reply_;
  std::mutex lock_;
  std::condition_variable wake_;
  int queued_ = 0;
};

TEST_F(MailBindingTest, AnHtmlMailWithItsAttachmentsReachesTheLibrary) {
  const std::vector<MailItem> items = {
      {'s', ' ', "mail.example"},
      {'F', ' ', "agent@example"},
      {'R', ' ', "a@example;'b;c'"},
      {'A', ' ', "/tmp/one;/tmp/two"},
      {'T', ' ', "<html><body>Hi</body></html>"},
      {'X', ' ',
       "/tmp/three" + std::string(1, '\0') +
           logonItem("fileuser", passwordField(4242, "file-secret"))},
      {'L', ' ', logonItem("smtpuser", passwordField(4242, "smtp-secret"))},
      {'D', ' ', "reply@example"},
      {'I', ' ', "45"},
      {'P', ' ', "1"},
  };
  ASSERT_EQ(send(mailRequest(true, 4242, items)), 0);
  const std::vector<SentPacket> sent = answers(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name(), "QUITT   ");
  EXPECT_EQ(sent[0].quittResult(), "OK");
  EXPECT_EQ(sent[0].quittNumber(), 0u);
  EXPECT_EQ(std::string(sent[0].content.begin() + 20, sent[0].content.begin() + 28), "SNDMAIL2");
  EXPECT_EQ(sent[0].server, "SERVER-CP");
  EXPECT_EQ(sent[0].routine, "MAILCLNT");
  EXPECT_EQ(sent[0].conversation, 77u);
  EXPECT_EQ(call(),
            "function=sendMail4\nserver=mail.example\nsender=agent@example\n"
            "replyTo=reply@example\nto=a@example\nto=b;c\nsubject=Subject line\n"
            "body=<html><body>Hi</body></html>\r\n\n"
            "attachment=/tmp/one||\nattachment=/tmp/two||\n"
            "attachment=/tmp/three|fileuser|file-secret\n"
            "dataBlocks=(null)\nuser=smtpuser\npassword=smtp-secret\ntimeout=45\npriority=2\n"
            "contentType=H\n");
}

TEST_F(MailBindingTest, RequestsRefusedBeforeTheLibrary) {
  const std::string tooLong(64, 'p');
  struct Case {
    const char* what;
    std::vector<MailItem> items;
    std::int32_t entriesDelta;
    std::uint32_t number;
  };
  const std::vector<Case> cases = {
      {"more items than the message holds",
       {{'S', ' ', "m"}, {'F', ' ', "f"}, {'R', ' ', "r"}},
       1,
       7},
      {"a logon password over 63 characters",
       {{'S', ' ', "m"},
        {'F', ' ', "f"},
        {'R', ' ', "r"},
        {'L', ' ', logonItem("u", passwordField(5, tooLong))}},
       0,
       7},
      {"a password field that is no hexadecimal text",
       {{'S', ' ', "m"}, {'F', ' ', "f"}, {'R', ' ', "r"}, {'L', ' ', logonItem("u", "zz00")}},
       0,
       7},
      {"no server", {{'F', ' ', "f"}, {'R', ' ', "r"}}, 0, 50001},
      {"no recipient", {{'S', ' ', "m"}, {'F', ' ', "f"}, {'R', ' ', ";;"}}, 0, 50016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(mailRequest(true, 5, c.items, c.entriesDelta)), static_cast<int>(kQuittSize));
    EXPECT_EQ(std::string(reply_.begin() + 16, reply_.begin() + 18), "NK");
    EXPECT_EQ(replyNumber(), c.number);
    EXPECT_EQ(std::string(context_.receiver.module, 8), "MAILCLNT");
  }
  // An item cut short by the message's end.
  std::vector<std::uint8_t> cut = mailRequest(true, 5, {{'S', ' ', "mail.example"}});
  cut.resize(cut.size() - 3);
  EXPECT_EQ(send(cut), static_cast<int>(kQuittSize));
  EXPECT_EQ(replyNumber(), 7u);
  EXPECT_TRUE(agent_.logged("U00050001")) << agent_.logText();
  EXPECT_TRUE(agent_.logged("U00050016"));
  EXPECT_TRUE(cmdtest::takeSent(*agent_.context).empty());
}

TEST_F(MailBindingTest, TextAndFormChooseTheCall) {
  struct Case {
    bool sndMail2;
    std::vector<MailItem> extra;
    const char* function;
    const char* body;
  };
  const std::vector<Case> cases = {
      {true, {{'T', ' ', "<HTM"}}, "sendMail3", "<HTM\r\n"},
      {true, {{'T', ' ', "<!doctype html>\n"}}, "sendMail4", "<!doctype html>\n"},
      {true, {{'T', 'X', "<html>"}}, "sendMail3", "(null)"},
      {false, {{'T', ' ', "plain"}}, "sendMail3", "plain\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<MailItem> items = {{'S', ' ', "m"}, {'F', ' ', "f"}, {'C', ' ', "\"copy@x\""}};
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(send(mailRequest(c.sndMail2, 9, items)), 0);
    ASSERT_EQ(answers(1).size(), 1u);
    const std::string made = call();
    EXPECT_NE(made.find(std::string("function=") + c.function + "\n"), std::string::npos) << made;
    EXPECT_NE(made.find(std::string("body=") + c.body + "\n"), std::string::npos) << made;
    EXPECT_NE(made.find("cc=copy@x\n"), std::string::npos) << made;
    EXPECT_NE(made.find("timeout=30\npriority=0\n"), std::string::npos) << made;
  }
}

TEST_F(MailBindingTest, TheLibrarysErrorComesBackInTheQuitt) {
  setResult_(50014, "/tmp/none|2|No such file|");
  ASSERT_EQ(send(mailRequest(true, 11, {{'S', ' ', "m"}, {'F', ' ', "f"}, {'R', ' ', "r"}})), 0);
  std::vector<SentPacket> sent = answers(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].quittResult(), "NK");
  EXPECT_EQ(sent[0].quittNumber(), 50014u);
  EXPECT_EQ(sent[0].quittText(), "/tmp/none|2|No such file|");
  EXPECT_FALSE(agent_.logged("U00050001"));
  setResult_(50029, "m|10061|refused|");
  ASSERT_EQ(send(mailRequest(true, 12, {{'S', ' ', "m"}, {'F', ' ', "f"}, {'R', ' ', "r"}})), 0);
  sent = answers(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].quittNumber(), 50029u);
  EXPECT_TRUE(agent_.logged("U00050001"));
}

TEST_F(MailBindingTest, ASendThatWaitsDoesNotStopTheLoop) {
  jxtest::TempDir dir;
  const std::string fifo = dir.file("gate");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  waitOn_(fifo.c_str());
  const std::vector<MailItem> items = {{'S', ' ', "m"}, {'F', ' ', "f"}, {'R', ' ', "r"}};
  // Both requests are taken at once while the first send waits at the gate.
  ASSERT_EQ(send(mailRequest(true, 21, items)), 0);
  ASSERT_EQ(send(mailRequest(true, 22, items)), 0);
  EXPECT_TRUE(cmdtest::takeSent(*agent_.context).empty());
  const int gate = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(::write(gate, "x", 1), 1);
  std::vector<SentPacket> sent = answers(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(call().find("function=sendMail3"), std::string::npos);
  ASSERT_EQ(::write(gate, "x", 1), 1);
  const std::vector<SentPacket> second = answers(1);
  sent.insert(sent.end(), second.begin(), second.end());
  ::close(gate);
  waitOn_("");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].quittResult(), "OK");
  EXPECT_EQ(sent[1].quittResult(), "OK");
}

TEST(MailBindingHooks, WithoutTheLibraryMailIsRefused) {
  AgentContextFixture agent;
  cmd::setSmtpLibrary("/nonexistent/jxsmtp.dll");
  jx7::KernelHooks hooks;
  cmd::installMailHooks(hooks);
  EXPECT_FALSE(hooks.bindMail());
  EXPECT_TRUE(agent.logged("U02004075 jxsmtp.dll|126|")) << agent.logText();
  std::vector<std::uint8_t> request =
      mailRequest(true, 1, {{'S', ' ', "m"}, {'F', ' ', "f"}, {'R', ' ', "r"}});
  std::vector<std::uint8_t> reply(400, 0);
  jx7::MessageContext context;
  EXPECT_EQ(
      hooks.sendMail(context,
                     jx7::MessageBuffer{static_cast<std::int32_t>(request.size()), request.data()},
                     jx7::MessageBuffer{static_cast<std::int32_t>(reply.size()), reply.data()}),
      static_cast<int>(kQuittSize));
  EXPECT_EQ(std::string(reply.begin() + 16, reply.begin() + 18), "NK");
}

// The arguments a send saw, for the wipe check (one send at a time).
const char* seenLogonPassword = nullptr;
const char* seenAttachment = nullptr;
std::size_t seenAttachmentSize = 0;

std::uint32_t recordingSend(const char*, const char*, const char* const*, const char* const*,
                            const char* const*, const char*, const char*,
                            const char* const* attachments, int32_t,
                            const jxsmtp_data_block* const*, const char*, const char* password,
                            int32_t, char* result, const char*) {
  seenLogonPassword = password;
  seenAttachment = attachments[0];
  const char* user = seenAttachment + std::strlen(seenAttachment) + 1;
  const char* secret = user + std::strlen(user) + 1;
  seenAttachmentSize = static_cast<std::size_t>(secret - seenAttachment) + std::strlen(secret);
  EXPECT_STREQ(password, "logon-pw");
  EXPECT_STREQ(secret, "attach-pw");
  result[0] = '\0';
  return 0;
}

TEST(MailRequestTest, PasswordsAreZeroedWhenTheSendReturns) {
  AgentContextFixture agent;
  const std::vector<MailItem> items = {
      {'S', ' ', "m"},
      {'F', ' ', "f"},
      {'R', ' ', "r"},
      {'X', ' ', "/f" + std::string(1, '\0') + logonItem("u", passwordField(3, "attach-pw"))},
      {'L', ' ', logonItem("u", passwordField(3, "logon-pw"))},
  };
  const std::vector<std::uint8_t> message = mailRequest(true, 3, items);
  cmd::MailRequest request;
  ASSERT_EQ(request.parse(message.data(), message.size()), 0);
  cmd::SmtpFunctions smtp;
  smtp.sendMail3 = recordingSend;
  char result[1025] = {};
  ASSERT_EQ(request.send(smtp, result), 0u);
  ASSERT_NE(seenLogonPassword, nullptr);
  for (std::size_t i = 0; i <= cmd::MailRequest::kMaxPassword; ++i)
    EXPECT_EQ(seenLogonPassword[i], 0);
  for (std::size_t i = 0; i < seenAttachmentSize; ++i) EXPECT_EQ(seenAttachment[i], 0) << i;
}

TEST(MailRequestTest, ListsSplitOutsideQuotes) {
  const struct {
    const char* text;
    std::vector<std::string> entries;
  } cases[] = {
      {"a;'b;c'", {"a", "b;c"}},        {"\"x;y\";;z;", {"x;y", "z"}},        {"", {}}, {";;", {}},
      {"'open;quote", {"'open;quote"}}, {"mixed\"q;r\"s", {"mixed\"q;r\"s"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    cmd::splitMailList(c.text, std::strlen(c.text), out);
    EXPECT_EQ(out, c.entries) << c.text;
  }
  // At most 255 data blocks.
  AgentContextFixture agent;
  std::vector<MailItem> items(256, MailItem{'D', ' ', "d"});
  const std::vector<std::uint8_t> message = mailRequest(true, 4, items);
  cmd::MailRequest request;
  ASSERT_EQ(request.parse(message.data(), message.size()), 0);
  EXPECT_EQ(request.dataBlocks().size(), 255u);
}

}  // namespace
