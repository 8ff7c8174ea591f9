#include "agent/files/get_file_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/context_test_util.h"
#include "agent/core/other_user.h"
#include "agent/files/files_test_util.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/test_user.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using filestest::buildRequests;
using filestest::hexOf;
using filestest::readReplies;
using filestest::RequestSpec;

constexpr std::int32_t kAhIdnr = 1000;
constexpr std::int32_t kServerConversation = 31;

// A message the module put on the send queue.
struct Sent {
  std::string text;
  std::string to;  // "connection/module"
  std::uint32_t conversation = 0;
  std::string from;
  std::uint32_t fromConversation = 0;
};

std::string fieldText(const char* field, std::size_t size) {
  std::string s(field, ::strnlen(field, size));
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

void putLe32(Bytes& b, std::size_t at, std::int64_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putField(Bytes& b, std::size_t at, std::size_t width, const std::string& text) {
  std::memset(b.data() + at, ' ', width);
  std::memcpy(b.data() + at, text.data(), std::min(width, text.size()));
}

// RES_DATA at its offsets: type, name, content_dist, content_len and the
// login record (login text at 0, the password's digits and cipher at 200).
// `lengthDigits` overrides the password's length field.
Bytes resData(const std::string& login, const std::string& password,
              const std::string& lengthDigits = "") {
  Bytes b(248, 0);
  putField(b, 0, 8, "RES_DATA");
  b[8] = '0';
  b[9] = '1';
  putField(b, 16, 8, "LOGIN");
  putField(b, 24, 200, "LOGIN.OBJECT");
  Bytes content(200, 0);
  std::memcpy(content.data(), login.data(), login.size());
  std::string secret = password;
  if (!lengthDigits.empty()) secret = lengthDigits + password.substr(10);
  content.insert(content.end(), secret.begin(), secret.end());
  putLe32(b, 240, 248);
  putLe32(b, 244, static_cast<std::int64_t>(content.size()));
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

Bytes quittNk(std::int32_t number, const std::string& insert) {
  Bytes b(304, 0);
  putField(b, 0, 8, "QUITT");
  putField(b, 16, 2, "NK");
  putField(b, 20, 8, "RES_GET");
  putLe32(b, 36, number);
  putField(b, 40, 256, insert);
  return b;
}

// A password as the server sends it (ten digits of the cipher's length, the
// cipher): AES-256-ECB under the ah_idnr's 32 digits, by the openssl CLI.
const char* kCipherScript = R"PY(
import sys, subprocess
key, plain = sys.stdin.read().split()
data = bytes.fromhex(plain)
data = data.ljust((len(data) + 15) // 16 * 16, b'\0')
out = subprocess.run(['openssl', 'enc', '-aes-256-ecb', '-nopad', '-K', key], input=data,
                     capture_output=True, check=True).stdout
print('%010d' % len(out) + out.hex())
)PY";

std::string serverCipher(const std::string& plain) {
  char key[40];
  std::snprintf(key, sizeof key, "%032d", kAhIdnr);
  const std::vector<std::string> out =
      filestest::runPython(kCipherScript, filestest::hex(key) + " " + filestest::hex(plain));
  EXPECT_EQ(out.size(), 1u);
  if (out.empty() || out[0].size() < 10) return std::string();
  std::string cipher = out[0].substr(0, 10);
  for (std::size_t i = 10; i + 1 < out[0].size(); i += 2) {
    cipher += static_cast<char>(std::stoi(out[0].substr(i, 2), nullptr, 16));
  }
  return cipher;
}

// The module on an agent context; requests come from the server's "JXFILE"
// on the CP link, and the queued messages are read back.
class GetFileRig {
 public:
  explicit GetFileRig(bool anonymous, const std::string& ini = "[GLOBAL]\n") : agent(ini) {
    agent.context->workers.setPoster(loop.poster());
    agent.context->agentName = "AGENT1";
    agent.context->logon = !anonymous;
    msg::Builder environment(msg::EXSTRTQ2::kRow);
    environment.setText(msg::EXSTRTQ2::anonymous_job, anonymous ? "Y" : "N");
    environment.setInt(msg::EXSTRTQ2::ah_idnr, kAhIdnr);
    const auto bytes = environment.bytes();
    std::memcpy(agent.context->environment, bytes.data(),
                std::min(bytes.size(), sizeof agent.context->environment));
    EXPECT_TRUE(module.open());
  }
  ~GetFileRig() {
    agent.context->workers.stop();
    while (jx7::LogicalPacket* p = agent.context->sendQueue.take()) delete p;
  }

  // A request message from the server; no immediate reply.
  void request(const std::string& message) {
    Bytes input(message.begin(), message.end());
    deliver(input, "CP1", "JXFILE", kServerConversation, 0);
  }
  // RES_DATA or QUITT, addressed to the conversation `key`.
  void answer(Bytes input, std::uint32_t key) {
    deliver(input, "CP1", "JXVAREXR", 0, static_cast<std::int32_t>(key));
  }
  // The next message on the send queue (none: empty text).
  Sent take() {
    Sent sent;
    jx7::LogicalPacket* packet = agent.context->sendQueue.take();
    if (packet == nullptr) return sent;
    std::unique_ptr<jx7::LogicalPacket> owned(packet);
    const jx7::LogicalContent content = packet->getContent();
    sent.text.assign(reinterpret_cast<const char*>(content.data), content.length);
    sent.to = fieldText(packet->serverName, 32) + "/" + fieldText(packet->routineName, 8);
    sent.conversation = packet->conversationAddr;
    sent.from =
        fieldText(packet->callBackServerName, 32) + "/" + fieldText(packet->callBackRoutineName, 8);
    sent.fromConversation = packet->callBackConversationAddr;
    return sent;
  }
  // Runs the next completion of a worker thread, then takes its message.
  Sent next() {
    loop.run(1);
    return take();
  }
  // The replies' texts read by Python, without the request id.
  static std::vector<std::string> read(const std::vector<Sent>& sent) {
    std::vector<std::string> texts;
    for (const Sent& s : sent) texts.push_back(s.text);
    std::vector<std::string> out;
    for (const std::string& line : readReplies(texts))
      out.push_back(line.substr(line.find('\t') + 1));
    return out;
  }

  jxtest::AgentContextFixture agent;
  jxtest::TestLoop loop;
  jx7::GetFileModule module;

 private:
  void deliver(Bytes& input, const char* connection, const char* module_, std::int32_t senderId,
               std::int32_t receiverId) {
    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "AGENT1", "GETFILE", receiverId);
    jx7::setMessageSender(context, connection, module_, senderId);
    Bytes output(32768, 0xEE);
    EXPECT_EQ(
        module.process(context,
                       jx7::MessageBuffer{static_cast<std::int32_t>(input.size()), input.data()},
                       jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()}),
        0);
  }
};

using GetFileModuleTest = filestest::FilesTest;

// Anonymous: block by block through the send queue, addressed back to the
// requesting module; the request ends with its last block.
TEST_F(GetFileModuleTest, AnonymousBlocksThroughTheQueue) {
  GetFileRig rig(true);
  const std::string name = file("ten", "0123456789");
  const auto built =
      buildRequests({{"r1", name, 4, 0, 0}, {"r1", name, 4, 0, 4}, {"r1", name, 4, 0, 8}});
  std::vector<Sent> sent;
  for (const auto& b : built) {
    rig.request(b.message);
    EXPECT_TRUE(rig.module.isBusy());
    sent.push_back(rig.next());
  }
  EXPECT_EQ(sent[0].to, "*SERVER/JXFILE");
  EXPECT_EQ(sent[0].conversation, 0u);
  EXPECT_EQ(sent[0].from, "CP1/JXFILE");
  EXPECT_EQ(sent[0].fromConversation, static_cast<std::uint32_t>(kServerConversation));
  const std::vector<std::string> read = GetFileRig::read(sent);
  EXPECT_EQ(read, (std::vector<std::string>{"data\t6\t4\t4\t" + hexOf("0123"),
                                            "data\t2\t8\t4\t" + hexOf("4567"),
                                            "data\t0\t10\t2\t" + hexOf("89")}));
  EXPECT_EQ(rig.module.count(), 0u);
  EXPECT_TRUE(rig.agent.logged("U02000256 " + name + "|"));
  EXPECT_TRUE(rig.agent.logged("U02000257 " + name + "|"));

  // Refusals: a FIFO without waiting, and a second message at another position.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  const auto more =
      buildRequests({{"fifo", dir_.file("fifo"), 4}, {"r2", name, 4}, {"r2", name, 4, 0, 2}});
  rig.request(more[0].message);
  const Sent fifo = rig.next();
  EXPECT_EQ(fifo.conversation, more[0].key);
  rig.request(more[1].message);
  rig.next();
  rig.request(more[2].message);
  const Sent moved = rig.take();  // refused on the loop thread
  EXPECT_EQ(
      GetFileRig::read({fifo, moved}),
      (std::vector<std::string>{"error\t11402\t" + dir_.file("fifo") + "|5|EACCES: Permission denied|",
                                "error\t2001056\t2|4|"}));
  EXPECT_EQ(rig.module.count(), 0u);
  EXPECT_TRUE(rig.agent.logged("U02000258 " + name + "|"));
}

// A request needing a logon asks for its login object: RES_GET at its
// offsets, routed to the server's JXVAREXR with the request's key as
// conversation. The server's QUITT "NK" ends it with its number and insert;
// a RES_DATA whose password length runs past the message is format error 8.
TEST_F(GetFileModuleTest, LoginObjectRequestedAndRefused) {
  GetFileRig rig(false);
  const std::string name = file("f", "abc");
  const auto built = buildRequests({{"q1", name, 4}, {"q2", name, 4}, {"q3", name, 4}});
  rig.request(built[0].message);
  const Sent get = rig.take();
  ASSERT_EQ(get.text.size(), 432u);
  const auto* b = reinterpret_cast<const std::uint8_t*>(get.text.data());
  EXPECT_EQ(get.text.substr(0, 10), "RES_GET 01");
  EXPECT_EQ(b[10] | b[11] << 8, 1);                                 // client
  EXPECT_EQ(b[12] | b[13] << 8 | b[14] << 16 | b[15] << 24, 4711);  // useridnr
  EXPECT_EQ(b[16] | b[17] << 8, 1);
  EXPECT_EQ(get.text.substr(18, 8), "LOGIN   ");
  EXPECT_EQ(get.text.substr(26, 200), "LOGIN.OBJECT" + std::string(188, ' '));
  EXPECT_EQ(b[232] | b[233] << 8 | b[234] << 16 | b[235] << 24, kAhIdnr);
  EXPECT_EQ(get.to, "*SERVER/JXVAREXR");
  EXPECT_EQ(get.conversation, 0u);
  EXPECT_EQ(get.from, "AGENT1/GETFILE");
  EXPECT_EQ(get.fromConversation, built[0].key);

  // Another key, and a QUITT for another message: ignored. A message of
  // the request before its login object came opens nothing: it is held.
  rig.answer(quittNk(2000096, "x|"), built[0].key + 1);
  Bytes other = quittNk(2000096, "x|");
  std::memcpy(other.data() + 20, "EXSTART2", 8);
  rig.answer(other, built[0].key);
  rig.request(built[0].message);
  EXPECT_EQ(rig.take().text, "");
  rig.answer(quittNk(2000096, "no such object|"), built[0].key);
  const Sent refused = rig.take();
  EXPECT_EQ(refused.to, "*SERVER/JXFILE");
  EXPECT_EQ(refused.conversation, built[0].key);
  EXPECT_EQ(refused.from, "CP1/JXFILE");
  // Once the request is gone, the held message starts a new one.
  EXPECT_EQ(rig.take().text.substr(0, 8), "RES_GET ");
  EXPECT_EQ(rig.module.count(), 1u);
  rig.answer(quittNk(2000096, "again|"), built[0].key);
  EXPECT_EQ(rig.take().conversation, built[0].key);

  rig.request(built[1].message);
  ASSERT_EQ(rig.take().text.size(), 432u);
  rig.answer(resData("user", "0000000016" + std::string(16, 'x'), "0000000099"), built[1].key);
  const Sent outside = rig.take();
  EXPECT_EQ(GetFileRig::read({refused, outside}),
            (std::vector<std::string>{"error\t2000096\tno such object|", "error\t2001055\t8|"}));
  EXPECT_EQ(rig.module.count(), 0u);

  // Waiting for its login object, a request expires like any idle one.
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  rig.request(built[2].message);
  ASSERT_EQ(rig.take().text.size(), 432u);
  clock.elapse(jx7::GetFileModule::kIdleMillis);
  rig.module.onTimer(0);
  EXPECT_EQ(rig.module.count(), 0u);
  rig.answer(resData("user", "0000000000"), built[2].key);
  EXPECT_EQ(rig.take().text, "");
}

// Idle for 30 s, a request is dropped without a reply; the same id then
// starts a new request, which fails the position check.
TEST_F(GetFileModuleTest, IdleRequestsExpire) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  GetFileRig rig(true);
  const std::string name = file("ten", "0123456789");
  const auto built = buildRequests({{"idle", name, 4}, {"idle", name, 4, 0, 4}});
  rig.request(built[0].message);
  rig.next();
  clock.elapse(jx7::GetFileModule::kIdleMillis - 1);
  rig.module.onTimer(0);
  EXPECT_EQ(rig.module.count(), 1u);
  std::unique_ptr<jx7::Module::TaskIterator> tasks(rig.module.newTaskIterator());
  ASSERT_TRUE(tasks->hasNext());
  EXPECT_EQ(tasks->next(), static_cast<std::int64_t>(built[0].key));
  clock.elapse(1);
  rig.module.onTimer(0);
  EXPECT_EQ(rig.module.count(), 0u);
  EXPECT_FALSE(rig.module.isBusy());
  EXPECT_EQ(rig.take().text, "");
  rig.request(built[1].message);
  EXPECT_EQ(GetFileRig::read({rig.take()}), std::vector<std::string>{"error\t2001056\t4|0|"});
}

// Open requests are capped: one more is refused with 11402 and the system's
// "too many open files"; a finished one makes room again.
TEST_F(GetFileModuleTest, OpenRequestsAreCapped) {
  GetFileRig rig(true);
  const std::string name = file("two", "01");
  std::vector<RequestSpec> specs;
  for (std::size_t i = 0; i <= jx7::GetFileModule::kMaxOpenRequests; ++i) {
    specs.push_back({"cap" + std::to_string(i), name, 1});
  }
  specs.push_back({"cap0", name, 1, 0, 1});
  const auto built = buildRequests(specs);
  for (std::size_t i = 0; i < jx7::GetFileModule::kMaxOpenRequests; ++i) {
    rig.request(built[i].message);
    rig.next();
  }
  EXPECT_EQ(rig.module.count(), jx7::GetFileModule::kMaxOpenRequests);
  rig.request(built[jx7::GetFileModule::kMaxOpenRequests].message);
  const Sent refused = rig.take();
  rig.request(built.back().message);  // cap0's last block
  const Sent last = rig.next();
  EXPECT_EQ(
      GetFileRig::read({refused, last}),
      (std::vector<std::string>{"error\t11402\t" + name + "|4|EMFILE: Too many open files|",
                                "data\t0\t2\t1\t" + hexOf("1")}));
  EXPECT_EQ(rig.module.count(), jx7::GetFileModule::kMaxOpenRequests - 1);
  rig.request(built[jx7::GetFileModule::kMaxOpenRequests].message);
  rig.next();
  EXPECT_EQ(rig.module.count(), jx7::GetFileModule::kMaxOpenRequests);
}

// As the test user: RES_DATA's login record logs the user on (off the loop
// thread), a relative name resolves under the user's home and a file only
// the user may read is served; a file the user may not read is refused.
class GetFileModuleAsUser : public jxtest::UserTestBase {
 protected:
  // Each test's user has a home of its own: no directory cached before.
  void SetUp() override {
    jx7::clearHomeDirCache();
    UserTestBase::SetUp();
  }
  void TearDown() override {
    jx7::setOtherUserSeams({});
    jx7::clearHomeDirCache();
    UserTestBase::TearDown();
  }
  std::string ini() const { return "[GLOBAL]\npam_service=" + user_.pamService() + "\n"; }
  std::string privateFile(const std::string& path, uid_t owner, const std::string& content) {
    jxtest::writeFile(path, content);
    EXPECT_EQ(::chown(path.c_str(), owner, user_.gid()), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }
};

TEST_F(GetFileModuleAsUser, ServesTheUsersFiles) {
  GetFileRig rig(false, ini());
  const std::string cwd = jxtest::processWorkingDirectory();
  privateFile(user_.home() + "/mine.txt", user_.uid(), "only mine");
  const std::string roots = privateFile(user_.home() + "/roots.txt", 0, "root's");
  const auto built = buildRequests({{"u1", "mine.txt", 100}, {"u2", roots, 100}});
  const std::string password = serverCipher(jxtest::TestUser::kPassword);
  std::vector<Sent> replies;
  for (const auto& b : built) {
    rig.request(b.message);
    ASSERT_EQ(rig.take().text.size(), 432u);
    rig.answer(resData(user_.name(), password), b.key);
    EXPECT_EQ(rig.take().text, "");  // the logon runs on a worker thread
    replies.push_back(rig.next());
  }
  EXPECT_EQ(GetFileRig::read(replies),
            (std::vector<std::string>{"data\t0\t9\t9\t" + hexOf("only mine"),
                                      "error\t11402\t" + roots + "|5|EACCES: Permission denied|"}));
  EXPECT_EQ(jxtest::processWorkingDirectory(), cwd);
  EXPECT_EQ(rig.module.count(), 0u);
}

// An unreachable account source (1355) is retried on the worker thread; the
// loop thread answers other requests meanwhile.
TEST_F(GetFileModuleAsUser, LookupRetriedOffTheLoop) {
  GetFileRig rig(false, ini());
  std::mutex lock;
  std::condition_variable wake;
  bool waiting = false, released = false;
  int lookups = 0;
  jx7::setOtherUserSeams({[&](sys::UserPrincipal&, tstring& out) {
                            if (lookups++ == 0) throw sys::IOException(1355, "lookup");
                            out = user_.home().c_str();
                          },
                          [&](std::int64_t) {
                            std::unique_lock<std::mutex> guard(lock);
                            waiting = true;
                            wake.notify_all();
                            wake.wait(guard, [&] { return released; });
                          }});
  privateFile(user_.home() + "/mine.txt", user_.uid(), "mine");
  const auto built = buildRequests({{"slow", "mine.txt", 100}, {"other", "mine.txt", 100}});
  rig.request(built[0].message);
  ASSERT_EQ(rig.take().text.size(), 432u);
  rig.answer(resData(user_.name(), serverCipher(jxtest::TestUser::kPassword)), built[0].key);
  bool retried;
  {
    std::unique_lock<std::mutex> guard(lock);
    retried = wake.wait_for(guard, std::chrono::seconds(60), [&] { return waiting; });
  }
  rig.request(built[1].message);  // answered while the lookup waits
  EXPECT_EQ(rig.take().fromConversation, built[1].key);
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
  }
  wake.notify_all();
  ASSERT_TRUE(retried);
  EXPECT_EQ(GetFileRig::read({rig.next()}),
            std::vector<std::string>{"data\t0\t4\t4\t" + hexOf("mine")});
  EXPECT_EQ(lookups, 2);
}

}  // namespace
