#include "agent/monitor/console_event_module.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/base/memory.h"
#include "agent/core/app_test_util.h"
#include "agent/core/context_test_util.h"
#include "agent/protocol/packet.h"

namespace evmoduletest {

using Bytes = std::vector<std::uint8_t>;
using jx7::ConsoleEventModule;

// A log the test writes into: its reader's descriptor is an eventfd.
struct FakeLog {
  FakeLog() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeLog() { ::close(fd); }
  void add(const std::string& message, int count = 1) {
    {
      std::lock_guard<std::mutex> guard(lock);
      for (int i = 0; i < count; ++i) {
        platform::LogRecord r;
        r.timeUsec = 1700000000000000;
        r.message = message;
        records.push_back(r);
      }
    }
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // The next read finds the log replaced; reopen() answers `code`.
  void replace(int code) {
    {
      std::lock_guard<std::mutex> guard(lock);
      replaced = true;
      reopenCode = code;
    }
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // From now on the log has always more to read and never a record (a
  // writer made it endless).
  void makeEndless() {
    {
      std::lock_guard<std::mutex> guard(lock);
      endless = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  std::mutex lock;
  std::deque<platform::LogRecord> records;
  int fd;
  bool closed = false;
  bool replaced = false;
  int reopenCode = 0;
  bool endless = false;
  std::size_t slices = 0;  // reads that found more to read
};

class FakeReader : public platform::EventLogReader {
 public:
  explicit FakeReader(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  ~FakeReader() override { log_->closed = true; }
  int descriptor() const override { return log_->fd; }
  void acknowledge() override {
    std::uint64_t n;
    (void)!::read(log_->fd, &n, sizeof n);
  }
  platform::LogRead next(platform::LogRecord& record, int*) override {
    std::lock_guard<std::mutex> guard(log_->lock);
    if (log_->replaced) {
      log_->replaced = false;
      return platform::LogRead::kChanged;
    }
    if (log_->endless) {
      ++log_->slices;
      return platform::LogRead::kMore;
    }
    if (log_->records.empty()) return platform::LogRead::kEnd;
    record = log_->records.front();
    log_->records.pop_front();
    return platform::LogRead::kRecord;
  }
  int reopen() override {
    std::lock_guard<std::mutex> guard(log_->lock);
    return log_->reopenCode;
  }

 private:
  std::shared_ptr<FakeLog> log_;
};

// The module with fake sources ("fake:<name>" in [EVENTLOG]), the test's
// thread as the loop (thread signals queue here) and the send queue read back.
class Rig {
 public:
  explicit Rig(const std::string& settings = "", std::size_t pendingBudget = 0)
      : agent("[GLOBAL]\n[EVENTLOG]\nEY=fake:sys\nEC=fake:auth\nEF=fake:frs\nED=\n" + settings) {
    agent.context->agentName = "AGENT1";
    for (const char* name : {"sys", "auth", "frs"}) logs[name] = std::make_shared<FakeLog>();
    ConsoleEventModule::Seams seams;
    seams.poster = [this](jx7::ThreadSignalRecord* record) {
      std::lock_guard<std::mutex> guard(lock_);
      posted_.push_back(record);
      ++postedTotal_;
      wake_.notify_all();
      return true;
    };
    seams.opener = [this](const platform::LogSource& source, int* error) {
      std::unique_lock<std::mutex> guard(lock_);
      openedPaths.push_back(source.path);
      wake_.notify_all();
      wake_.wait(guard, [&] { return !gated; });
      const std::string name = source.path.substr(5);
      if (failWith != 0 || logs.count(name) == 0) {
        *error = failWith != 0 ? failWith : 2;
        return std::unique_ptr<platform::EventLogReader>();
      }
      return std::unique_ptr<platform::EventLogReader>(new FakeReader(logs[name]));
    };
    seams.timeoutMs = 3600 * 1000;  // a record that comes came through its own descriptor
    seams.settleMs = 0;
    if (pendingBudget != 0) seams.pendingBudget = pendingBudget;
    ConsoleEventModule::setSeams(seams);
    EXPECT_TRUE(module.open());
  }
  ~Rig() {
    module.close(0);
    ConsoleEventModule::setSeams({});
    for (jx7::ThreadSignalRecord* r : posted_) sys::heap::release(r);
    while (jx7::LogicalPacket* p = agent.context->sendQueue.take()) delete p;
  }

  // A server request from module "JXSRVEV" on the CP link "CP1".
  void request(const std::string& name, const std::string& code, std::int32_t conversation = 0) {
    Bytes m(name == "EVENTQU " ? 88 : 20, 0);
    std::memcpy(m.data(), name.data(), 8);
    m[8] = '0';
    m[9] = '1';
    m[10] = 7;  // client
    if (m.size() == 20) std::memcpy(m.data() + 18, code.data(), code.size());
    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "*SERVER", "EVJXON", conversation);
    jx7::setMessageSender(context, "CP1", "JXSRVEV", 42);
    context.inputLength = static_cast<std::int32_t>(m.size());
    Bytes out(32768);
    EXPECT_EQ(module.process(context, {static_cast<std::int32_t>(m.size()), m.data()},
                             {static_cast<std::int32_t>(out.size()), out.data()}),
              0);
  }

  // EV_WOPEN of System, then of Security, served until a watcher reads both.
  void openSystemAndSecurity() {
    request("EV_WOPEN", "EY");
    serveUntil("U02001028 ");
    request("EV_WOPEN", "EC");
    serveUntil("U02001030 Security");
    serveUntil("U02001028 ", 2);
  }

  // Waits for `n` thread signals and runs them on this thread, as the main window does.
  void serve(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      jx7::ThreadSignalRecord* record = nullptr;
      {
        std::unique_lock<std::mutex> guard(lock_);
        ASSERT_TRUE(
            wake_.wait_for(guard, std::chrono::seconds(60), [&] { return !posted_.empty(); }))
            << "signal " << i << " of " << n << " never came";
        record = posted_.front();
        posted_.pop_front();
      }
      run(record);
    }
  }
  // Runs what is queued now.
  void serveQueued() {
    std::deque<jx7::ThreadSignalRecord*> queued;
    {
      std::lock_guard<std::mutex> guard(lock_);
      queued.swap(posted_);
    }
    for (jx7::ThreadSignalRecord* r : queued) run(r);
  }
  // Serves signals until the log holds `text` `count` times.
  void serveUntil(const std::string& text, std::size_t count = 1) {
    for (int i = 0; i < 2000 && occurrences(text) < count; ++i) serve(1);
    ASSERT_GE(occurrences(text), count) << text << "\n" << agent.logText();
  }
  std::size_t occurrences(const std::string& text) {
    const std::string log = agent.logText();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }
  std::size_t queuedSignals() {
    std::lock_guard<std::mutex> guard(lock_);
    return posted_.size();
  }
  bool waitOpened(std::size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    return wake_.wait_for(guard, std::chrono::seconds(60), [&] { return openedPaths.size() >= n; });
  }
  void openGate() {
    std::lock_guard<std::mutex> guard(lock_);
    gated = false;
    wake_.notify_all();
  }

  struct Sent {
    Bytes bytes;
    std::string name, to, from;
    std::uint32_t conversation, fromConversation;
  };
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    while (jx7::LogicalPacket* p = agent.context->sendQueue.take()) {
      Sent s;
      s.bytes.assign(p->contentBytes(), p->contentBytes() + p->contentSize());
      s.name = std::string(reinterpret_cast<const char*>(s.bytes.data()), 8);
      s.to = std::string(p->serverName) + "/" + trim(p->routineName, sizeof p->routineName);
      s.from = std::string(p->callBackServerName) + "/" +
               trim(p->callBackRoutineName, sizeof p->callBackRoutineName);
      s.conversation = p->conversationAddr;
      s.fromConversation = p->callBackConversationAddr;
      out.push_back(s);
      delete p;
    }
    return out;
  }
  static std::string trim(const char* field, std::size_t size) {
    std::string s(field, ::strnlen(field, size));
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }

  jxtest::AgentContextFixture agent;
  ConsoleEventModule module;
  std::map<std::string, std::shared_ptr<FakeLog>> logs;
  std::vector<std::string> openedPaths;
  bool gated = false;
  int failWith = 0;

 private:
  void run(jx7::ThreadSignalRecord* record) {
    Bytes input(record->data(), record->data() + record->length);
    Bytes output(32768);
    jx7::MessageContext context;
    record->routine(context, {record->length, input.data()},
                    {static_cast<std::int32_t>(output.size()), output.data()});
    sys::heap::release(record);
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<jx7::ThreadSignalRecord*> posted_;
  std::size_t postedTotal_ = 0;
};

// A QUITT's answer fields, at their offsets.
struct Quitt {
  std::string okay, answered;
  std::int32_t number;
  std::string text;
};
Quitt quittOf(const Bytes& b) {
  EXPECT_EQ(b.size(), 304u);
  Quitt q;
  q.okay = std::string(reinterpret_cast<const char*>(b.data() + 16), 2);
  q.answered = std::string(reinterpret_cast<const char*>(b.data() + 20), 8);
  q.number = static_cast<std::int32_t>(b[36] | b[37] << 8 | b[38] << 16 |
                                       static_cast<std::uint32_t>(b[39]) << 24);
  q.text = Rig::trim(reinterpret_cast<const char*>(b.data() + 40), 256);
  return q;
}
std::int32_t countOf(const Bytes& b) {
  return static_cast<std::int32_t>(b[16] | b[17] << 8 | b[18] << 16 |
                                   static_cast<std::uint32_t>(b[19]) << 24);
}
std::string insertOf(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data() + 188));
}

TEST(ConsoleEvents, TheOpenRunsOffTheLoopAndItsAnswerFollows) {
  Rig rig;
  rig.gated = true;
  rig.request("EV_WOPEN", "EY");
  ASSERT_TRUE(rig.waitOpened(1));
  // The source is still opening: the module has answered nothing and takes
  // further requests.
  EXPECT_TRUE(rig.sent().empty());
  rig.request("EVENTQU ", "", 5);
  rig.request("EV_WOPEN", "EY");  // a second request for the same log
  EXPECT_TRUE(rig.agent.logged("U02001034 5|"));
  EXPECT_EQ(rig.openedPaths, std::vector<std::string>{"fake:sys"});
  rig.openGate();
  rig.serveUntil("U02001028 ");
  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.to, "CP1/JXSRVEV");
    EXPECT_EQ(s.conversation, 42u);
    const Quitt q = quittOf(s.bytes);
    EXPECT_EQ(q.okay, "OK");
    EXPECT_EQ(q.answered, "EV_WOPEN");
  }
  EXPECT_TRUE(rig.agent.logged("U02001030 System"));
}

TEST(ConsoleEvents, RecordsAreNumberedSentKeptAndResent) {
  Rig rig;
  rig.openSystemAndSecurity();
  EXPECT_EQ(rig.sent().size(), 2u);

  // A record of the second log comes by its own wake (the time-out is an hour).
  rig.logs["auth"]->add("first");
  rig.serveUntil("U02001033 1(1)|");
  rig.logs["sys"]->add("second", 2);
  rig.serveUntil("U02001033 3(2)|");
  EXPECT_TRUE(rig.agent.logged("U02001032 Security"));
  EXPECT_TRUE(rig.agent.logged("U02001032 System"));
  const auto records = rig.sent();
  ASSERT_EQ(records.size(), 3u);
  const char* codes[] = {"EC", "EY", "EY"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].name, "EV_WEVNT");
    EXPECT_EQ(countOf(records[i].bytes), static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[i].bytes.data() + 22), 2),
              codes[i]);
    EXPECT_EQ(records[i].to, "*SERVER/JXSRVEV");
    EXPECT_EQ(records[i].conversation, 0u);
    EXPECT_EQ(records[i].from, "AGENT1/EVJXON");
    EXPECT_EQ(records[i].fromConversation, i + 1);
  }
  EXPECT_EQ(insertOf(records[0].bytes), "first");

  // EVENTQU names a record by the receiver id; one that names none changes nothing.
  rig.request("EVENTQU ", "", 2);
  rig.request("EVENTQU ", "", 99);
  EXPECT_EQ(rig.module.pendingSequences(), (std::vector<std::uint32_t>{1, 3}));
  // ADMPSERV: the rest again, unchanged.
  jx7::MessageContext context;
  Bytes admin(16, 0);
  std::memcpy(admin.data(), "ADMPSERV01", 10);
  Bytes out(32768);
  EXPECT_EQ(ConsoleEventModule::EV_Admin(context, {16, admin.data()}, {32768, out.data()}), 1);
  EXPECT_TRUE(rig.agent.logged("U02001039 "));
  const auto again = rig.sent();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].bytes, records[0].bytes);
  EXPECT_EQ(again[1].bytes, records[2].bytes);
  EXPECT_EQ(again[1].fromConversation, 3u);
  // A logon sends them too; other requests are not the routine's.
  rig.module.onConnect();
  EXPECT_EQ(rig.sent().size(), 2u);
  std::memcpy(admin.data(), "SOMETHIN", 8);
  EXPECT_EQ(ConsoleEventModule::EV_Admin(context, {16, admin.data()}, {32768, out.data()}), 0);

  // The module's close: the watcher stops, the logs close, the pending records are dropped.
  rig.module.close(0);
  const std::string log = rig.agent.logText();
  for (const char* line :
       {"U02001029 ", "U02001031 System", "U02001031 Security", "U02001036 1|", "U02001036 3|"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("U02001036 2|"), std::string::npos);
  EXPECT_TRUE(rig.logs["sys"]->closed);
  EXPECT_TRUE(rig.logs["auth"]->closed);
}

TEST(ConsoleEvents, ThePendingListStopsAtItsCap) {
  // Its leading number, also in quotes with a comment, or with text behind it.
  for (const char* setting :
       {"MaxPending=2\n", "MaxPending=\"2\" ; records\n", "MaxPending=2 records\n"}) {
    SCOPED_TRACE(setting);
    Rig rig(setting);
    rig.request("EV_WOPEN", "EY");
    rig.serveUntil("U02001028 ");
    rig.logs["sys"]->add("x", 3);
    rig.serveUntil("U02001033 3(3)|");
    EXPECT_EQ(rig.module.pendingSequences(), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_TRUE(rig.agent.logged("U02001036 1|"));
    EXPECT_FALSE(rig.agent.logged("U02001036 2|"));
  }
}

TEST(ConsoleEvents, ThePendingListKeepsToItsByteBudget) {
  // Room for a few records of the longest kind (the real budget's case,
  // with the agent, is HostileLogs in the end-to-end tests).
  const std::size_t budget = 5 * 32768 + 100;
  Rig rig("", budget);
  rig.request("EV_WOPEN", "EY");
  rig.serveUntil("U02001028 ");
  rig.sent();
  // Lines longer than a message: every record is as long as one may be;
  // shorter ones between them.
  const std::size_t n = 12;
  for (std::size_t i = 0; i < n; ++i) rig.logs["sys"]->add(std::string(i % 3 ? 40000 : 10, 'x'));
  std::vector<std::size_t> sizes;
  while (sizes.size() < n) {
    rig.serve(1);
    for (const auto& s : rig.sent()) sizes.push_back(s.bytes.size());
  }
  ASSERT_TRUE(rig.agent.logged("U02001033 12(12)|"));
  // The newest records that fit the budget are kept; every older one was
  // dropped, oldest first, each logged.
  std::size_t kept = 0;
  std::size_t bytes = 0;
  while (kept < n && bytes + sizes[n - 1 - kept] <= budget) bytes += sizes[n - 1 - kept++];
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, n);
  std::vector<std::uint32_t> expected;
  for (std::size_t i = n - kept + 1; i <= n; ++i) expected.push_back(static_cast<std::uint32_t>(i));
  EXPECT_EQ(rig.module.pendingSequences(), expected);
  EXPECT_EQ(rig.occurrences("U02001036 "), n - kept);
  EXPECT_TRUE(rig.agent.logged("U02001036 " + std::to_string(n - kept) + "|"));
  // A confirmation makes room: a long record after it drops nothing.
  rig.request("EVENTQU ", "", static_cast<std::int32_t>(n));
  rig.logs["sys"]->add(std::string(40000, 'y'));
  rig.serveUntil("U02001033 13(13)|");
  expected.pop_back();
  expected.push_back(13);
  EXPECT_EQ(rig.module.pendingSequences(), expected);
  EXPECT_EQ(rig.occurrences("U02001036 "), n - kept);
}

TEST(ConsoleEvents, ARefusedReplacementIsLoggedWithThePathAndReadingGoesOn) {
  const struct {
    int code;
    const char* line;
  } cases[] = {{platform::kRefusedLink, "U02001240 System|fake:sys|"},
               {platform::kRefusedOwner, "U02001241 System|fake:sys|"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Rig rig;
    rig.request("EV_WOPEN", "EY");
    rig.serveUntil("U02001028 ");
    rig.logs["sys"]->replace(c.code);
    rig.serveUntil(c.line);
    rig.logs["sys"]->add("after");
    rig.serveUntil("U02001033 1(1)|");
    // Still watched: no close and no reopen was logged.
    EXPECT_FALSE(rig.agent.logged("U02001031 "));
    EXPECT_EQ(rig.occurrences("U02001030 "), 1u);
  }
}

TEST(ConsoleEvents, ClosingRestartsTheWatcherForTheOtherLogs) {
  Rig rig;
  rig.request("EV_WOPEN", "EY");
  rig.serveUntil("U02001028 ");
  rig.request("EV_WOPEN", "EC");
  rig.serveUntil("U02001029 ");
  rig.serveUntil("U02001030 Security");
  rig.serveUntil("U02001028 ", 2);
  rig.sent();
  rig.request("EV_WCLOS", "EY");
  rig.serveUntil("U02001031 System");
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(quittOf(sent[0].bytes).okay, "OK");
  EXPECT_EQ(quittOf(sent[0].bytes).answered, "EV_WCLOS");
  EXPECT_TRUE(rig.logs["sys"]->closed);
  EXPECT_FALSE(rig.logs["auth"]->closed);
  rig.serveUntil("U02001028 ", 3);
  // Three watchers started, two stopped: one runs for the log still open.
  EXPECT_EQ(rig.occurrences("U02001028 "), 3u);
  EXPECT_EQ(rig.occurrences("U02001029 "), 2u);
  // The closed log's records are not read any more; the other's are.
  rig.logs["sys"]->add("gone");
  rig.logs["auth"]->add("here");
  rig.serveUntil("U02001033 1(1)|");
  sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(insertOf(sent[0].bytes), "here");
  // Closing a log that is not open answers at once.
  rig.request("EV_WCLOS", "EE");
  sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(quittOf(sent[0].bytes).okay, "OK");
}

// One thread reads every log: a log whose reading has no end (its writer
// made it so) keeps no other log's records back, and the close stops the
// watcher between its slices (else the rig's close would never return).
TEST(ConsoleEvents, ALogWithoutEndKeepsNoOtherLogWaiting) {
  Rig rig;
  rig.openSystemAndSecurity();
  rig.sent();
  rig.logs["sys"]->makeEndless();
  for (int i = 1; i <= 3; ++i) {
    rig.logs["auth"]->add("line " + std::to_string(i));
    rig.serveUntil("U02001033 " + std::to_string(i) + "(" + std::to_string(i) + ")|");
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(insertOf(sent[0].bytes), "line " + std::to_string(i));
  }
  std::lock_guard<std::mutex> guard(rig.logs["sys"]->lock);
  EXPECT_GT(rig.logs["sys"]->slices, 0u);  // read on meanwhile
}

TEST(ConsoleEvents, RequestsThatCannotOpen) {
  Rig rig;
  // A code without a source: answered at once.
  rig.request("EV_WOPEN", "ED");
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  Quitt q = quittOf(sent[0].bytes);
  EXPECT_EQ(q.okay, "NK");
  EXPECT_EQ(q.number, 2001035);
  EXPECT_EQ(q.text, "Directory Service|2|ENOENT: No such file or directory|");
  EXPECT_TRUE(rig.agent.logged("U02001035 Directory Service|2|"));
  EXPECT_TRUE(rig.openedPaths.empty());

  // An unknown code addresses the sixth log.
  rig.request("EV_WOPEN", "QQ");
  rig.serveUntil("U02001030 File Replication Service");
  rig.serveUntil("U02001028 ");
  EXPECT_EQ(rig.openedPaths, std::vector<std::string>{"fake:frs"});
  EXPECT_EQ(quittOf(rig.sent().at(0).bytes).okay, "OK");

  // A source that fails to open: NK with its code; asking again tries again.
  rig.failWith = 5;
  rig.request("EV_WOPEN", "EY");
  rig.serveUntil("U02001035 System|5|");
  sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  q = quittOf(sent[0].bytes);
  EXPECT_EQ(q.okay, "NK");
  EXPECT_EQ(q.number, 2001035);
  EXPECT_EQ(q.text, "System|5|EACCES: Permission denied|");
  rig.failWith = 0;
  rig.request("EV_WOPEN", "EY");
  rig.serveUntil("U02001030 System");
  rig.serveUntil("U02001028 ", 3);
  EXPECT_EQ(quittOf(rig.sent().at(0).bytes).okay, "OK");
}

TEST(ConsoleEvents, ACloseThatOvertakesAnOpen) {
  Rig rig;
  rig.gated = true;
  rig.request("EV_WOPEN", "EY");
  ASSERT_TRUE(rig.waitOpened(1));
  rig.request("EV_WCLOS", "EY");
  rig.openGate();
  // The open went through before the close: both are answered OK.
  rig.serveUntil("U02001031 System");
  for (int i = 0; i < 100 && rig.queuedSignals() > 0; ++i) rig.serve(1);
  rig.serveQueued();
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(quittOf(sent[0].bytes).answered, "EV_WOPEN");
  EXPECT_EQ(quittOf(sent[0].bytes).okay, "OK");
  EXPECT_EQ(quittOf(sent[1].bytes).answered, "EV_WCLOS");
  EXPECT_EQ(quittOf(sent[1].bytes).okay, "OK");
  EXPECT_TRUE(rig.logs["sys"]->closed);
}

TEST(ConsoleEvents, AFloodWaitsForTheLoopAndTheServerLink) {
  Rig rig;
  rig.request("EV_WOPEN", "EY");
  rig.serveUntil("U02001028 ");
  rig.sent();
  rig.logs["sys"]->add("flood", 1000);
  // The watcher stops at 64 records in flight until the loop takes them.
  rig.serve(1);  // 2001032
  std::size_t most = 0;
  std::size_t served = 0;
  while (served < 256) {
    most = std::max(most, rig.queuedSignals());
    rig.serve(1);
    ++served;
  }
  EXPECT_LE(most, 64u);
  // With 256 messages on the send queue (nobody sends them), the records
  // handled keep their place in flight: after 64 more the watcher waits.
  rig.serve(64);
  served += 64;
  EXPECT_EQ(rig.queuedSignals(), 0u);
  EXPECT_EQ(rig.agent.context->sendQueue.size(), 320u);
  rig.module.onTimer(0);  // the queue is still full: nothing changes
  EXPECT_EQ(rig.queuedSignals(), 0u);
  std::size_t sent = rig.sent().size();
  rig.module.onTimer(0);
  while (served < 1000) {
    if (rig.agent.context->sendQueue.size() >= 256) {
      sent += rig.sent().size();
      rig.module.onTimer(0);
    }
    rig.serve(1);
    ++served;
  }
  sent += rig.sent().size();
  EXPECT_EQ(sent, 1000u);
  EXPECT_TRUE(rig.agent.logged("U02001033 1000(1000)|"));
}

TEST(ConsoleEvents, TheAgentRunsItAndItsAdminRoutine) {
  jxtest::AgentAppFixture app;
  app.startAndSettle();
  auto* module = dynamic_cast<ConsoleEventModule*>(jx7::Modules::find("EVJXON"));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->getDescription(), "Console Event");
  EXPECT_EQ(app.frame().adminRoutine, &ConsoleEventModule::EV_Admin);
  jx7::Modules::close(0);
  EXPECT_EQ(app.frame().adminRoutine, nullptr);
}

}  // namespace evmoduletest
