// The file-event engine through the module, on a fixed clock: the table of
// event kinds in timer mode and in thread mode (as a test user of its own),
// scheduling, the wait after a hit, removal, the loop left free while a
// check is held, failures and bad input. Real files are written, grown and
// touched; the wall clock stands a day after their birth, so a file counts
// as changed only when the test sets its time. Requests are written and
// answers read at offsets written out here. Timer-mode checks run on the
// worker threads and come back to the test's loop (jxtest::TestLoop);
// event threads wait through a waiter that the test's clock ends.
#include "agent/monitor/file_event_engine.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/agent_modules.h"
#include "agent/core/kernel_module.h"
#include "agent/monitor/file_event_seams.h"
#include "agent/monitor/monitor_test_util.h"
#include "platform/errors.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/test_user.h"

namespace engtest {

using montest::Bytes;
using montest::get32;
using montest::get64;
using montest::put32;
using montest::Sent;
using montest::text;

// ---------------------------------------------------------------- messages

struct Chk {
  std::int32_t id = 0;
  std::string filename;
  char subdirs = '2', type = '1', op = '1';
  std::uint64_t size = 0;
  std::int16_t hours = 0, minutes = 0;
  char type2 = '0', all = '2';
  std::string login;
  std::string cipher;
};

void put16(Bytes& b, std::size_t at, std::int32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// FH_CHK (568): ah_idnr 16, filename 20 (255), logininfo 275 (200), passw
// 475 (63), incsubdirs 538, type 539, op 540, filler 541, size 544 (8),
// durhour 552, durminute 554, type2 556, considerallfiles 557, filler 558,
// pwd_dist 560, pwd_len 564. The header's 32-bit field carries the id, so
// that every answer names its event.
Bytes fhChk(const Chk& c) {
  Bytes b = montest::header("FH_CHK", 568);
  put32(b, 12, c.id);
  put32(b, 16, c.id);
  montest::putText(b, 20, 255, c.filename);
  montest::putText(b, 275, 200, c.login);
  b[538] = static_cast<std::uint8_t>(c.subdirs);
  b[539] = static_cast<std::uint8_t>(c.type);
  b[540] = static_cast<std::uint8_t>(c.op);
  for (int i = 0; i < 8; ++i) b[544 + i] = static_cast<std::uint8_t>(c.size >> (8 * i));
  put16(b, 552, c.hours);
  put16(b, 554, c.minutes);
  b[556] = static_cast<std::uint8_t>(c.type2);
  b[557] = static_cast<std::uint8_t>(c.all);
  montest::appendVariable(b, 560, 564, c.cipher);
  return b;
}

// FH_CONT (24) and FH_WADEL (20): ah_idnr at 16.
Bytes fhCont(std::int32_t id) {
  Bytes b = montest::header("FH_CONT", 24);
  put32(b, 16, id);
  return b;
}
Bytes fhWadel(std::int32_t id) {
  Bytes b = montest::header("FH_WADEL", 20);
  put32(b, 16, id);
  return b;
}

// FH_HIT (312): header 0 (name 8, version 2, 16-bit, 32-bit), ah_idnr 16,
// count 20, timestamp 24 (year, month, day, hour, minute, second: 16 bits
// each; ns 32 bits), file_name 40 (256), file_size 296 (8), file_count 304,
// result 308, filler 309 (3).
struct Hit {
  std::int32_t headerId = 0, id = 0, count = 0, fileCount = 0;
  std::int32_t stamp[6] = {};
  std::int32_t ns = -1;
  std::string fileName;
  std::int64_t size = -1;
  char result = 0;
  bool fillerZero = false;
};
std::int32_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::int16_t>(b.at(at) | (b.at(at + 1) << 8));
}
Hit hitOf(const Bytes& b) {
  Hit h;
  EXPECT_EQ(b.size(), 312u);
  EXPECT_EQ(text(b, 0, 8), "FH_HIT");
  if (b.size() != 312) return h;
  EXPECT_EQ(text(b, 8, 2), "01");
  EXPECT_EQ(b[10] | (b[11] << 8), 0x0102);
  h.headerId = get32(b, 12);
  h.id = get32(b, 16);
  h.count = get32(b, 20);
  for (int i = 0; i < 6; ++i) h.stamp[i] = get16(b, 24 + 2 * i);
  h.ns = get32(b, 36);
  h.fileName = std::string(reinterpret_cast<const char*>(b.data() + 40), 256);
  while (!h.fileName.empty() && h.fileName.back() == ' ') h.fileName.pop_back();
  h.size = get64(b, 296);
  h.fileCount = get32(b, 304);
  h.result = static_cast<char>(b[308]);
  h.fillerZero = b[309] == 0 && b[310] == 0 && b[311] == 0;
  return h;
}

// A password as the server sends it: ten digits of the cipher's length, then
// AES-256-ECB under the key id's 32-digit text (OpenSSL as the oracle), the
// password NUL-padded to whole blocks.
std::string cipherOf(std::int32_t id, std::string password) {
  password.resize((password.size() + 15) / 16 * 16, '\0');
  char key[40];
  std::snprintf(key, sizeof key, "%032d", id);
  std::string out(password.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<unsigned char*>(key),
                     nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(password.data()),
                    static_cast<int>(password.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  char length[11];
  std::snprintf(length, sizeof length, "%010zu", out.size());
  return length + out;
}

// ---------------------------------------------------------------- time

// The event threads' waiter on the test's clock: a wait ends when the clock
// reaches its end or its condition holds. settled(n) waits until n threads
// wait for a time still to come (their checks are done).
class VirtualWaiter {
 public:
  explicit VirtualWaiter(jxtest::FixedClock& clock) : clock_(clock) {}
  fe::FshWaiter function() {
    return [this](std::int64_t millis, const std::function<bool()>& woken) { wait(millis, woken); };
  }
  void elapse(std::int64_t millis) {
    std::lock_guard<std::mutex> guard(lock_);
    clock_.elapse(millis);
    changed_.notify_all();
  }
  bool settled(std::size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return ahead() == n; });
  }
  std::int64_t longestStep() {
    std::lock_guard<std::mutex> guard(lock_);
    return longest_;
  }

 private:
  std::size_t ahead() const {
    const std::int64_t now = clock_.monotonic.load();
    return static_cast<std::size_t>(
        std::count_if(ends_.begin(), ends_.end(), [now](std::int64_t end) { return end > now; }));
  }
  void wait(std::int64_t millis, const std::function<bool()>& woken) {
    std::unique_lock<std::mutex> guard(lock_);
    longest_ = std::max(longest_, millis);
    const std::int64_t end = clock_.monotonic.load() + millis;
    auto at = ends_.insert(end);
    changed_.notify_all();
    // The engine's flags change without telling this waiter: look again soon.
    while (!woken() && clock_.monotonic.load() < end) {
      changed_.wait_for(guard, std::chrono::milliseconds(2));
    }
    ends_.erase(at);
    changed_.notify_all();
  }

  jxtest::FixedClock& clock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::multiset<std::int64_t> ends_;
  std::int64_t longest_ = 0;
};

// ---------------------------------------------------------------- fixture

// A file-event module at a file-event version on the fixed clock, whose
// worker completions come back to the test's loop.
class Engine {
 public:
  explicit Engine(char version, const std::string& ini = "[GLOBAL]\nlogon=0\n",
                  bool anonymous = true)
      : installed_(clock) {
    // Files made now lie a day back.
    clock.millis = (static_cast<std::int64_t>(std::time(nullptr)) + 86400) * 1000;
    fe::setFshWaiter(waiter.function());
    module = std::make_unique<montest::ModuleFixture>(ini, version, anonymous);
    module->agent.context->workers.setPoster(loop.poster());
  }
  ~Engine() {
    module.reset();
    fe::setFshWaiter({});
  }

  void send(const Bytes& request) { EXPECT_EQ(module->send(request), 0); }
  // Everything queued so far.
  std::vector<Sent> drain() {
    std::vector<Sent> out;
    while (module->queued() > 0) out.push_back(module->next());
    return out;
  }
  // Timer mode: the checks out on the workers come back and are applied
  // (other completions, such as a logon's name lookups, run too).
  void finishChecks() {
    while (fe::fsh_pendingChecks() > 0) loop.run(1);
  }
  // Timer mode: the due events' checks, `n` of them, run and applied.
  void runChecks(std::size_t n) {
    fsh_runEvents(false);
    EXPECT_EQ(fe::fsh_pendingChecks(), n);
    finishChecks();
  }
  // A file's time set to the clock's wall time.
  void touch(const std::string& path) {
    struct utimbuf times {};
    times.actime = times.modtime = static_cast<time_t>(clock.now());
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
  }
  bool waitLogged(const std::string& line) {
    for (int i = 0; i < 6000; ++i) {
      if (module->agent.logged(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until the log holds `count` lines with the text.
  bool waitLines(const std::string& line, std::size_t count) {
    for (int i = 0; i < 6000; ++i) {
      const std::string all = log();
      std::size_t n = 0;
      for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) {
        ++n;
      }
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string log() { return module->agent.logText(); }

  jxtest::FixedClock clock;
  VirtualWaiter waiter{clock};
  jxtest::TestLoop loop;
  std::unique_ptr<montest::ModuleFixture> module;

 private:
  jxtest::InstalledClock installed_;
};

void grow(const std::string& path) {
  const std::string content = jxtest::readFile(path);
  jxtest::writeFile(path, content + "more");
}

// ---------------------------------------------------------------- the table

enum Act { kNothing, kGrowA, kTouchA, kTouchB, kTouchBoth };

// One event on a directory of its own with a.dat (100 bytes), b.dat (300)
// and other.txt (5000), watched as "*.dat": FILESIZE means "> 200",
// FILECOUNT ">= 2". acts[i] happens before check i+2 (check 1 comes with
// the request; the checks are 60 s apart). expect[i]: the file count of a
// hit at check i+1, -1 for none. A plain size check (FILESIZE without
// type2) is answered once: `plain` is its result.
struct Row {
  char type, type2, all;
  std::int16_t minutes;
  Act acts[2];
  int expect[3];
  char plain = 0;
};

const Row kTable[] = {
    // Neither size nor count: stability of the files within 0.
    {'1', '0', '2', 0, {kGrowA, kNothing}, {-1, 1, -1}},
    {'1', '0', '1', 0, {kGrowA, kNothing}, {-1, -1, 2}},
    {'1', '1', '2', 1, {kTouchA, kNothing}, {-1, 1, -1}},
    {'1', '1', '1', 1, {kTouchA, kTouchBoth}, {-1, -1, 2}},
    {'1', '2', '2', 1, {kGrowA, kNothing}, {-1, 1, -1}},
    {'1', '2', '1', 1, {kGrowA, kNothing}, {-1, -1, 2}},
    // FILESIZE > 200: a.dat never meets it.
    {'2', '0', '2', 0, {kNothing, kNothing}, {-1, -1, -1}, 'Y'},
    {'2', '0', '1', 0, {kNothing, kNothing}, {-1, -1, -1}, 'N'},
    {'2', '1', '2', 1, {kTouchA, kTouchB}, {-1, -1, 1}},
    {'2', '1', '1', 1, {kTouchBoth, kTouchBoth}, {-1, -1, -1}},
    {'2', '2', '2', 1, {kNothing, kNothing}, {-1, 1, -1}},
    {'2', '2', '1', 1, {kNothing, kNothing}, {-1, -1, -1}},
    // FILECOUNT >= 2.
    {'3', '0', '2', 0, {kGrowA, kNothing}, {-1, 1, -1}},
    {'3', '0', '1', 0, {kGrowA, kNothing}, {-1, -1, 2}},
    {'3', '1', '2', 1, {kTouchA, kNothing}, {-1, 1, -1}},
    {'3', '1', '1', 1, {kTouchA, kTouchBoth}, {-1, -1, 2}},
    {'3', '2', '2', 1, {kGrowA, kNothing}, {-1, 1, -1}},
    {'3', '2', '1', 1, {kGrowA, kNothing}, {-1, -1, 2}},
};
constexpr std::size_t kRows = sizeof kTable / sizeof kTable[0];

std::string rowName(std::size_t i) {
  const Row& r = kTable[i];
  static const char* types[] = {"none", "FILESIZE", "FILECOUNT"};
  static const char* types2[] = {"none", "CHANGED", "STABLE"};
  return std::string(types[r.type - '1']) + " x " + types2[r.type2 - '0'] + " x " +
         (r.all == '1' ? "ALL" : "ONE");
}

class EventTable {
 public:
  EventTable(Engine& engine, const std::string& top, const std::string& login,
             const std::string& password)
      : e_(engine) {
    ::chmod(top.c_str(), 0755);
    for (std::size_t i = 0; i < kRows; ++i) {
      const std::string dir = top + "/r" + std::to_string(i);
      ::mkdir(dir.c_str(), 0755);
      dirs_.push_back(dir);
      jxtest::writeFile(dir + "/a.dat", std::string(100, 'a'));
      jxtest::writeFile(dir + "/b.dat", std::string(300, 'b'));
      jxtest::writeFile(dir + "/other.txt", std::string(5000, 'o'));
      const Row& r = kTable[i];
      Chk c;
      c.id = id(i);
      c.filename = dir + "/*.dat";
      c.type = r.type;
      c.type2 = r.type2;
      c.all = r.all;
      c.minutes = r.minutes;
      c.op = r.type == '3' ? '3' : '1';
      c.size = r.type == '3' ? 2 : 200;
      c.login = login;
      if (!login.empty()) c.cipher = cipherOf(c.id, password);
      requests_.push_back(fhChk(c));
    }
  }
  static std::int32_t id(std::size_t row) { return static_cast<std::int32_t>(500 + row); }
  static bool plain(std::size_t row) { return kTable[row].plain != 0; }

  void create() {
    for (const Bytes& r : requests_) e_.send(r);
  }
  void act(int step) {
    for (std::size_t i = 0; i < kRows; ++i) {
      switch (kTable[i].acts[step]) {
        case kGrowA:
          grow(dirs_[i] + "/a.dat");
          break;
        case kTouchA:
          e_.touch(dirs_[i] + "/a.dat");
          break;
        case kTouchB:
          e_.touch(dirs_[i] + "/b.dat");
          break;
        case kTouchBoth:
          e_.touch(dirs_[i] + "/a.dat");
          e_.touch(dirs_[i] + "/b.dat");
          break;
        case kNothing:
          break;
      }
    }
  }
  // The rows still checked at check `check` (1-based): not plain, no hit before.
  std::size_t checked(int check) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
      if (plain(i)) continue;
      bool hit = false;
      for (int k = 0; k < check - 1; ++k) hit = hit || kTable[i].expect[k] >= 0;
      if (!hit) ++n;
    }
    return n;
  }
  // The answers of check `check` against the table.
  void verify(int check, const std::vector<Sent>& sent) {
    std::map<std::int32_t, std::vector<const Sent*>> byEvent;
    for (const Sent& s : sent) byEvent[get32(s.bytes, 12)].push_back(&s);
    for (std::size_t i = 0; i < kRows; ++i) {
      SCOPED_TRACE(rowName(i) + ", check " + std::to_string(check));
      const Row& r = kTable[i];
      std::vector<const Sent*> answers = byEvent[id(i)];
      byEvent.erase(id(i));
      if (check == 1 && !plain(i)) {
        // The request's QUITT "OK" first, to the request's conversation.
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.front()->name(), "QUITT");
        EXPECT_EQ(text(answers.front()->bytes, 16, 2), "OK");
        EXPECT_EQ(text(answers.front()->bytes, 20, 8), "FH_CHK");
        EXPECT_EQ(answers.front()->conversation, 31u);
        answers.erase(answers.begin());
      }
      const int expected = plain(i) ? (check == 1 ? 0 : -1) : r.expect[check - 1];
      if (expected < 0) {
        EXPECT_TRUE(answers.empty()) << answers.size() << " answers, first "
                                     << (answers.empty() ? "" : answers.front()->name());
        continue;
      }
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0]->module, "JXSRVTST");
      const Hit h = hitOf(answers[0]->bytes);
      EXPECT_EQ(h.id, id(i));
      EXPECT_EQ(h.headerId, id(i));
      EXPECT_EQ(h.fileName, r.all == '1' ? "*ALL" : "*ONE");
      EXPECT_EQ(h.size, 0);
      EXPECT_TRUE(h.fillerZero);
      if (plain(i)) {
        EXPECT_EQ(h.result, r.plain);
        EXPECT_EQ(h.count, r.plain == 'Y' ? 1 : 0);
        if (r.plain == 'Y') {
          EXPECT_EQ(h.fileCount, 1);
        }
        continue;
      }
      EXPECT_EQ(answers[0]->conversation, 0u);
      EXPECT_EQ(h.result, 'Y');
      EXPECT_EQ(h.count, 1);
      EXPECT_EQ(h.fileCount, expected);
    }
    for (const auto& [event, answers] : byEvent) {
      ADD_FAILURE() << "answers of an unknown event " << event << ": " << answers.size();
    }
  }

 private:
  Engine& e_;
  std::vector<std::string> dirs_;
  std::vector<Bytes> requests_;
};

TEST(FileEventEngineTest, TheTableInTimerMode) {
  Engine e('1');
  jxtest::TempDir dir;
  EventTable table(e, dir.path(), "", "");
  table.create();
  // Every request's first check (the plain ones' too) on the workers.
  EXPECT_EQ(fe::fsh_pendingChecks(), kRows);
  e.finishChecks();
  table.verify(1, e.drain());
  for (int check = 2; check <= 3; ++check) {
    table.act(check - 2);
    e.clock.elapse(60000);
    e.runChecks(table.checked(check));
    table.verify(check, e.drain());
  }
  // Timer mode lists the plain size checks nowhere.
  EXPECT_EQ(fe::fsh_eventCount(), kRows - 2);
  EXPECT_TRUE(e.module->agent.logged("U02000160 500||")) << e.log();
  EXPECT_TRUE(e.module->agent.logged("U02000160 511|FILESIZE + STABLE|"));
  EXPECT_TRUE(e.module->agent.logged("U02000160 514|FILECOUNT + CHANGED|"));
  EXPECT_TRUE(e.module->agent.logged("U02000160 502|CHANGED|"));
}

TEST(FileEventEngineTest, TheTableInThreadModeAsATestUser) {
  if (!jxtest::TestUser::unavailableReason().empty()) {
    GTEST_SKIP() << jxtest::TestUser::unavailableReason();
  }
  jxtest::TestUser user;
  user.create();
  Engine e('2', "[GLOBAL]\nlogon=1\npam_service=" + user.pamService() + "\n", false);
  jxtest::TempDir dir;
  EventTable table(e, dir.path(), user.name(), jxtest::TestUser::kPassword);
  table.create();
  const std::size_t threads = kRows - 2;  // the plain size checks' threads end
  ASSERT_TRUE(e.waiter.settled(threads));
  ASSERT_TRUE(e.waitLines("U02000135 ", 2));
  table.verify(1, e.drain());
  for (int check = 2; check <= 3; ++check) {
    table.act(check - 2);
    e.waiter.elapse(60000);
    ASSERT_TRUE(e.waiter.settled(threads));
    table.verify(check, e.drain());
  }
  // Every wait was one step at the most.
  EXPECT_LE(e.waiter.longestStep(), 2000);
  // The plain size checks' events stay listed until FH_WADEL.
  EXPECT_EQ(fe::fsh_eventCount(), kRows);
  e.send(fhWadel(EventTable::id(6)));
  EXPECT_EQ(fe::fsh_eventCount(), kRows - 1);
  e.module->module.close(0);
  EXPECT_EQ(fe::fsh_eventCount(), 0u);
  EXPECT_EQ(e.drain().size(), 0u);
}

// A wrong password, and a user [USERID] refuses: the thread ends with QUITT "NK".
TEST(FileEventEngineTest, AThreadWhoseUserCannotLogOnAnswersNk) {
  if (!jxtest::TestUser::unavailableReason().empty()) {
    GTEST_SKIP() << jxtest::TestUser::unavailableReason();
  }
  jxtest::TestUser user;
  user.create();
  Engine e('2', "[GLOBAL]\nlogon=1\npam_service=" + user.pamService() + "\n", false);
  jxtest::TempDir dir;
  Chk c;
  c.id = 61;
  c.filename = dir.file("*.x");
  c.type2 = '2';
  c.login = user.name();
  c.cipher = cipherOf(61, "wrong");
  e.send(fhChk(c));
  Sent s = e.module->next();
  EXPECT_EQ(s.name(), "QUITT");
  EXPECT_EQ(text(s.bytes, 16, 2), "NK");
  EXPECT_EQ(get32(s.bytes, 36), 65005);
  EXPECT_EQ(text(s.bytes, 40, 256).rfind("61|" + user.name() + "|1326 - ", 0), 0u)
      << text(s.bytes, 40, 256);
  c.id = 62;
  c.login = "root";
  c.cipher.clear();
  e.send(fhChk(c));
  s = e.module->next();
  EXPECT_EQ(get32(s.bytes, 36), 2001042);
  // No user with [GLOBAL] logon on.
  c.id = 63;
  c.login.clear();
  e.send(fhChk(c));
  s = e.module->next();
  EXPECT_EQ(get32(s.bytes, 36), 2000096);
  ASSERT_TRUE(e.waitLogged("U02000135 "));
  // The ended events stay until FH_WADEL.
  EXPECT_EQ(fe::fsh_eventCount(), 3u);
  EXPECT_EQ(e.drain().size(), 0u);
}

// The user cannot be taken on for a later check (the switch fails for good):
// FH_AQUIT 65005, logged, and the thread ends; the event stays listed until
// FH_WADEL.
TEST(FileEventEngineTest, AThreadWhoseUserSwitchFailsAnswersAndEnds) {
  if (!jxtest::TestUser::unavailableReason().empty()) {
    GTEST_SKIP() << jxtest::TestUser::unavailableReason();
  }
  jxtest::TestUser user;
  user.create();
  Engine e('2', "[GLOBAL]\nlogon=1\npam_service=" + user.pamService() + "\n", false);
  jxtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  jxtest::writeFile(dir.file("a.x"), "x");
  std::atomic<int> switches{0};
  struct Switches {
    explicit Switches(fe::UserSwitchSeam seam) { fe::setUserSwitchSeam(std::move(seam)); }
    ~Switches() { fe::setUserSwitchSeam({}); }
  } seam([&](std::int32_t) { return ++switches > 1 ? platform::ERROR_ACCESS_DENIED : 0; });
  Chk c;
  c.id = 64;
  c.filename = dir.file("*.x");
  c.type2 = '2';
  c.hours = 1;
  c.login = user.name();
  c.cipher = cipherOf(64, jxtest::TestUser::kPassword);
  e.send(fhChk(c));
  ASSERT_TRUE(e.waiter.settled(1));
  // The first check only collects.
  EXPECT_EQ(e.module->next().name(), "QUITT");
  EXPECT_EQ(e.drain().size(), 0u);
  e.waiter.elapse(60000);
  ASSERT_TRUE(e.waitLogged("U02000135 ")) << e.log();
  const std::vector<Sent> sent = e.drain();
  ASSERT_EQ(sent.size(), 1u);
  const montest::Aquit a = montest::aquit(sent[0].bytes);
  EXPECT_EQ(a.number, 65005);
  EXPECT_EQ(a.insert.rfind("64|" + user.name() + "|5 - ", 0), 0u) << a.insert;
  EXPECT_EQ(a.id, 64);
  EXPECT_TRUE(e.module->agent.logged("U00065005 64|" + user.name() + "|5 - ")) << e.log();
  // Nothing more however long.
  e.waiter.elapse(3600000);
  EXPECT_EQ(e.drain().size(), 0u);
  EXPECT_EQ(switches.load(), 2);
  EXPECT_EQ(fe::fsh_eventCount(), 1u);
  e.send(fhWadel(64));
  EXPECT_EQ(fe::fsh_eventCount(), 0u);
  fsh_runEvents(false);
}

// ---------------------------------------------------------------- edges

TEST(FileEventEngineTest, CountsAndWithinTimeZero) {
  Engine e('1');
  jxtest::TempDir dir;
  // FILECOUNT "< 5": holds for 4 files, not for 5.
  for (int n : {4, 5}) {
    const std::string d = dir.file("n" + std::to_string(n));
    ::mkdir(d.c_str(), 0755);
    for (int i = 0; i < n; ++i) jxtest::writeFile(d + "/f" + std::to_string(i), "x");
    Chk c;
    c.id = 10 + n;
    c.filename = d + "/*";
    c.type = '3';
    c.op = '2';
    c.size = 5 | (0xFFFFFFFFull << 32);  // the low 32 bits count
    e.send(fhChk(c));
  }
  // STABLE within 0: unchanged at the second check.
  const std::string s = dir.file("stable");
  jxtest::writeFile(s, "s");
  Chk stable;
  stable.id = 20;
  stable.filename = s;
  stable.type2 = '2';
  e.send(fhChk(stable));
  // CHANGED within 0: only a time at the check's start or later.
  const std::string now = dir.file("now"), before = dir.file("before");
  jxtest::writeFile(now, "n");
  jxtest::writeFile(before, "b");
  e.touch(now);
  e.clock.elapse(-1000);
  e.touch(before);
  e.clock.elapse(1000);
  for (const auto& [id, path] : {std::pair{21, now}, std::pair{22, before}}) {
    Chk c;
    c.id = id;
    c.filename = path;
    c.type2 = '1';
    e.send(fhChk(c));
  }
  EXPECT_EQ(fe::fsh_pendingChecks(), 5u);
  e.finishChecks();
  std::map<std::int32_t, Hit> hits;
  for (const Sent& m : e.drain()) {
    if (m.name() == "FH_HIT") hits[get32(m.bytes, 16)] = hitOf(m.bytes);
  }
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[21].fileName, now);
  EXPECT_EQ(hits[21].size, 1);
  EXPECT_EQ(hits[21].fileCount, 1);
  // The hit's time stamp: the clock's wall time in UTC.
  const time_t wall = static_cast<time_t>(e.clock.now());
  struct tm utc {};
  gmtime_r(&wall, &utc);
  EXPECT_EQ(std::vector<int>(hits[21].stamp, hits[21].stamp + 6),
            (std::vector<int>{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec}));
  EXPECT_EQ(hits[21].ns, 0);

  e.clock.elapse(60000);
  e.runChecks(4);
  hits.clear();
  for (const Sent& m : e.drain()) {
    if (m.name() == "FH_HIT") hits[get32(m.bytes, 16)] = hitOf(m.bytes);
  }
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[14].fileCount, 4);
  EXPECT_EQ(hits.count(15), 0u);
  EXPECT_EQ(hits[20].fileName, s);
  EXPECT_EQ(hits[20].fileCount, 1);
}

// Default interval 60 s, a check of 10 s with 12 events listed: 180 s; one
// of 50 s: 660, capped at 600. The interval is logged when it changes.
TEST(FileEventEngineTest, TheIntervalGrowsWithSlowChecksAndManyEvents) {
  Engine e('1');
  jxtest::TempDir dir;
  for (int i = 0; i < 12; ++i) {
    const std::string d = dir.file("d" + std::to_string(i));
    ::mkdir(d.c_str(), 0755);
    jxtest::writeFile(d + "/f.x", "x");
  }
  const std::string slow = dir.file("d0/");
  std::atomic<std::int64_t> delay{0};
  std::atomic<int> slowListings{0};
  montest::Seams seams({{}, {}, [&](const char* path) {
                          if (std::string(path).rfind(slow, 0) != 0) return;
                          ++slowListings;
                          e.clock.elapse(delay.load());
                        }});
  // Eleven events, then the twelfth, whose first check takes 10 s.
  for (int i = 11; i >= 1; --i) {
    Chk c;
    c.id = 100 + i;
    c.filename = dir.file("d" + std::to_string(i) + "/*.x");
    c.type2 = '2';
    c.hours = 1;  // never stable within a test
    e.send(fhChk(c));
  }
  EXPECT_EQ(fe::fsh_pendingChecks(), 11u);
  e.finishChecks();
  delay = 10000;
  Chk c;
  c.id = 100;
  c.filename = slow + "*.x";
  c.type2 = '2';
  c.hours = 1;
  e.send(fhChk(c));
  EXPECT_EQ(fe::fsh_pendingChecks(), 1u);
  e.finishChecks();
  EXPECT_EQ(fe::fsh_eventCount(), 12u);
  EXPECT_TRUE(
      e.module->agent.logged("Check interval for event has been changed from 60 to 180 sec."))
      << e.log();
  // Not due after 179 s, due after 180 s (the others every 60 s).
  delay = 0;
  for (int i = 1; i <= 2; ++i) {
    e.clock.elapse(60000);
    e.runChecks(11);
  }
  e.clock.elapse(59000);
  e.runChecks(0);
  EXPECT_EQ(slowListings.load(), 1);
  e.clock.elapse(1000);
  delay = 50000;
  e.runChecks(12);
  EXPECT_EQ(slowListings.load(), 2);
  EXPECT_TRUE(
      e.module->agent.logged("Check interval for event has been changed from 180 to 600 sec."))
      << e.log();
  EXPECT_EQ(e.drain().size(), 12u);  // the QUITTs, nothing else
}

// A hit waits: not checked again, sent again (unchanged) after a new logon;
// FH_CONT lets it go on every 600 s.
TEST(FileEventEngineTest, TimerModeHitsWaitAndAreSentAgainAfterALogon) {
  Engine e('1');
  jxtest::TempDir dir;
  for (int id : {31, 32}) {
    const std::string f = dir.file("f" + std::to_string(id));
    jxtest::writeFile(f, "x");
    e.touch(f);
    Chk c;
    c.id = id;
    c.filename = f;
    c.type2 = '1';
    c.minutes = 1;
    e.send(fhChk(c));
  }
  EXPECT_EQ(fe::fsh_pendingChecks(), 2u);
  e.finishChecks();
  std::map<std::int32_t, Bytes> hits;
  for (const Sent& m : e.drain()) {
    if (m.name() == "FH_HIT") hits[get32(m.bytes, 16)] = m.bytes;
  }
  ASSERT_EQ(hits.size(), 2u);
  // Waiting: nothing is checked, however long.
  e.clock.elapse(3600000);
  e.runChecks(0);
  EXPECT_EQ(e.drain().size(), 0u);
  EXPECT_LE(fe::fsh_settings().nextDueSeconds, 60);
  // A new logon: both hits again, byte for byte.
  e.module->logOn('1', true);
  std::map<std::int32_t, Bytes> again;
  for (const Sent& m : e.drain()) again[get32(m.bytes, 16)] = m.bytes;
  EXPECT_EQ(again, hits);

  // FH_CONT: on again, every 600 s.
  e.send(fhCont(31));
  EXPECT_TRUE(
      e.module->agent.logged("Check interval for event has been changed from 60 to 600 sec."))
      << e.log();
  e.clock.elapse(599000);
  e.runChecks(0);
  EXPECT_EQ(e.drain().size(), 0u);
  e.touch(dir.file("f31"));
  e.clock.elapse(1000);
  e.runChecks(1);
  const std::vector<Sent> sent = e.drain();
  ASSERT_EQ(sent.size(), 1u);
  const Hit h = hitOf(sent[0].bytes);
  EXPECT_EQ(h.id, 31);
  EXPECT_EQ(h.count, 2);
  EXPECT_EQ(sent[0].conversation, 0u);
}

TEST(FileEventEngineTest, DuplicatesAndUnknownIds) {
  Engine e('1');
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("a"), "a");
  Chk c;
  c.id = 41;
  c.filename = dir.file("*");
  c.type2 = '2';
  c.hours = 1;
  e.send(fhChk(c));
  EXPECT_EQ(fe::fsh_pendingChecks(), 1u);
  e.finishChecks();
  ASSERT_EQ(e.drain().size(), 1u);
  e.clock.elapse(30000);
  c.filename = dir.file("other");
  e.send(fhChk(c));
  const std::vector<Sent> sent = e.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name(), "QUITT");
  EXPECT_EQ(text(sent[0].bytes, 16, 2), "OK");
  EXPECT_TRUE(e.module->agent.logged("U02000161 41|"));
  // The first event goes on as it was: due 60 s after its first check.
  EXPECT_EQ(fe::fsh_eventCount(), 1u);
  e.runChecks(0);
  e.clock.elapse(30000);
  e.runChecks(1);
  EXPECT_EQ(e.drain().size(), 0u);

  e.send(fhWadel(99));
  EXPECT_TRUE(e.module->agent.logged("U02000165 99|"));
  e.send(fhCont(98));
  EXPECT_TRUE(e.module->agent.logged("U02000164 98|"));
  e.send(fhWadel(41));
  EXPECT_TRUE(e.module->agent.logged("U02000162 41|"));
  EXPECT_EQ(fe::fsh_eventCount(), 0u);
  EXPECT_EQ(e.drain().size(), 0u);
}

TEST(FileEventEngineTest, FailuresAreAnsweredAndTheEventStays) {
  Engine e('1', "[GLOBAL]\nlogon=0\nFileProcessingMaxDepth=1\n");
  jxtest::TempDir dir;
  ::mkdir(dir.file("many").c_str(), 0755);
  for (int i = 0; i < 4; ++i) jxtest::writeFile(dir.file("many/f" + std::to_string(i)), "x");
  ::mkdir(dir.file("deep").c_str(), 0755);
  ::mkdir(dir.file("deep/sub").c_str(), 0755);
  jxtest::writeFile(dir.file("deep/a"), "x");
  ::mkdir(dir.file("empty").c_str(), 0755);
  fe::fsh_settings().fileCountLimit = 3;
  const std::string notFound = platform::errorText(platform::ERROR_FILE_NOT_FOUND);
  const struct {
    std::int32_t id;
    std::string filename;
    char type2;
    std::int32_t number;  // 0: no answer
    std::string insert;
  } cases[] = {
      {51, dir.file("missing"), '2', 2000123,
       "isPathDirectory_d()|" + dir.file("missing") + "|2|" + notFound + "|"},
      {52, dir.path(), '2', 2000125, dir.path() + "|"},
      {53, dir.file("many/*"), '2', 2000121, "53|3|"},
      {55, dir.file("empty/*"), '1', 2000123,
       "checkFileChanged()|" + dir.file("empty/*") + "|2|" + notFound + "|"},
      {56, dir.file("deep/*"), '2', 0, ""},
  };
  for (const auto& c : cases) {
    Chk chk;
    chk.id = c.id;
    chk.filename = c.filename;
    chk.type2 = c.type2;
    chk.hours = 1;
    e.send(fhChk(chk));
  }
  for (int check = 1; check <= 2; ++check) {
    SCOPED_TRACE(check);
    EXPECT_EQ(fe::fsh_pendingChecks(), 5u);
    e.finishChecks();
    std::map<std::int32_t, montest::Aquit> answers;
    for (const Sent& m : e.drain()) {
      if (m.name() == "FH_AQUIT") answers[get32(m.bytes, 532)] = montest::aquit(m.bytes);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      ASSERT_EQ(answers.count(c.id), c.number != 0 ? 1u : 0u);
      if (c.number == 0) continue;
      EXPECT_EQ(answers[c.id].number, c.number);
      EXPECT_EQ(answers[c.id].insert, c.insert);
      EXPECT_EQ(answers[c.id].messageType, "FH_CHK  ");
    }
    e.clock.elapse(60000);
    fsh_runEvents(false);
  }
  EXPECT_EQ(fe::fsh_eventCount(), 5u);
  // The depth limit, logged once for the event.
  const std::string log = e.log();
  EXPECT_NE(log.find("U02000226 56|1|FileProcessingMaxDepth|"), std::string::npos) << log;
  EXPECT_EQ(log.find("U02000226 56|"), log.rfind("U02000226 56|"));
}

// A listing that runs past [GLOBAL] FileProcessingTimeout: 2000227 at every
// check, logged and answered.
TEST(FileEventEngineTest, ATimeoutEndsTheCheck) {
  Engine e('1', "[GLOBAL]\nlogon=0\nFileProcessingTimeout=5\n");
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("a"), "x");
  jxtest::writeFile(dir.file("b"), "x");
  montest::Seams seams({{}, {}, [&](const char* path) {
                          if (std::string(path) == dir.file("b")) e.clock.elapse(5000);
                        }});
  Chk c;
  c.id = 54;
  c.filename = dir.file("*");
  c.type2 = '1';
  e.send(fhChk(c));
  for (int check = 1; check <= 2; ++check) {
    EXPECT_EQ(fe::fsh_pendingChecks(), 1u);
    e.finishChecks();
    std::vector<Sent> sent = e.drain();
    ASSERT_FALSE(sent.empty());
    const montest::Aquit a = montest::aquit(sent.back().bytes);
    EXPECT_EQ(a.number, 2000227);
    EXPECT_EQ(a.insert, "54|5|FileProcessingTimeout|");
    e.clock.elapse(600000);
    fsh_runEvents(false);
  }
  EXPECT_TRUE(e.module->agent.logged("U02000227 54|5|FileProcessingTimeout|")) << e.log();
  EXPECT_EQ(fe::fsh_eventCount(), 1u);
}

// A check held mid-listing on its worker: the loop answers EXQUERY, and the
// event is not started a second time.
TEST(FileEventEngineTest, AHeldCheckLeavesTheLoopFree) {
  Engine e('1');
  jx7::kernelHooks() = {};
  auto* kernel = new jx7::KernelModule();
  ASSERT_TRUE(kernel->open());
  ASSERT_TRUE(jx7::Modules::registerModule(kernel));
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("a.x"), "x");
  montest::Gate gate;
  std::atomic<int> listed{0};
  montest::Seams seams({{}, {}, [&](const char*) {
                          ++listed;
                          gate.hold("LISTING ");
                        }});
  Chk c;
  c.id = 71;
  c.filename = dir.file("*.x");
  c.type2 = '2';
  e.send(fhChk(c));
  ASSERT_TRUE(gate.waitHeld(1));
  EXPECT_EQ(e.module->next().name(), "QUITT");

  msg::Builder query(msg::EXQUERY::kRow);
  Bytes exquery = query.take();
  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "AGENT1", "JXEXVAR", 0);
  jx7::setMessageSender(context, "CP1", "JXSRVTST", 9);
  Bytes output(32768, 0);
  const int n = jx7::Modules::dispatch(
      context, jx7::MessageBuffer{static_cast<std::int32_t>(exquery.size()), exquery.data()},
      jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
  EXPECT_EQ(n, 1228);
  EXPECT_EQ(text(output, 0, 8), "EXINFO");

  // Overdue meanwhile, and the timer runs: still the one check.
  e.clock.elapse(600000);
  fsh_runEvents(false);
  e.module->module.onTimer(e.clock.millisSince1601());
  EXPECT_EQ(listed.load(), 1);
  gate.open();
  EXPECT_EQ(fe::fsh_pendingChecks(), 1u);
  e.finishChecks();
  EXPECT_EQ(listed.load(), 1);
  // Then it is checked again; the held check took 600 s, so the interval
  // is the longest.
  e.clock.elapse(599000);
  e.runChecks(0);
  EXPECT_EQ(listed.load(), 1);
  e.clock.elapse(1000);
  e.runChecks(1);
  EXPECT_EQ(listed.load(), 2);
}

// ---------------------------------------------------------------- thread mode

// After a hit the thread waits: a new logon sends the hit again, FH_CONT
// lets it go on every 600 s; FH_WADEL ends it at once.
TEST(FileEventEngineTest, AThreadWaitsAfterItsHit) {
  Engine e('2');
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("a"), "a");
  Chk c;
  c.id = 81;
  c.filename = dir.file("a");
  e.send(fhChk(c));
  ASSERT_TRUE(e.waiter.settled(1));
  // The first check only collects.
  EXPECT_EQ(e.module->next().name(), "QUITT");
  EXPECT_EQ(e.drain().size(), 0u);
  e.waiter.elapse(60000);
  ASSERT_TRUE(e.waiter.settled(1));
  std::vector<Sent> sent = e.drain();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes first = sent[0].bytes;
  Hit h = hitOf(first);
  EXPECT_EQ(h.fileName, dir.file("a"));
  EXPECT_EQ(h.size, 1);
  EXPECT_EQ(h.count, 1);

  // Waiting: no check however long.
  e.waiter.elapse(3600000);
  ASSERT_TRUE(e.waiter.settled(1));
  EXPECT_EQ(e.drain().size(), 0u);
  // A new logon: the same hit again.
  e.module->logOn('2', true);
  EXPECT_EQ(e.module->next().bytes, first);

  e.send(fhCont(81));
  ASSERT_TRUE(e.waitLogged("Check interval for event has been changed from 60 to 600 sec."));
  ASSERT_TRUE(e.waiter.settled(1));
  e.waiter.elapse(599000);
  ASSERT_TRUE(e.waiter.settled(1));
  EXPECT_EQ(e.drain().size(), 0u);
  e.waiter.elapse(1000);
  ASSERT_TRUE(e.waiter.settled(1));
  sent = e.drain();
  ASSERT_EQ(sent.size(), 1u);
  h = hitOf(sent[0].bytes);
  EXPECT_EQ(h.count, 2);
  EXPECT_LE(e.waiter.longestStep(), 2000);

  // FH_WADEL: off the list at once; the thread ends within its step and the
  // timer run takes it in.
  e.send(fhWadel(81));
  EXPECT_TRUE(e.module->agent.logged("U02000162 81|"));
  EXPECT_EQ(fe::fsh_eventCount(), 0u);
  ASSERT_TRUE(e.waitLogged("U02000135 "));
  fsh_runEvents(false);
}

// FH_WADEL while the thread counts down (600 s): FH_WADEL returns at once
// and the thread ends without the clock moving: its wait is cut short.
TEST(FileEventEngineTest, RemovingAThreadEventEndsItsWait) {
  Engine e('2');
  jxtest::TempDir dir;
  Chk c;
  c.id = 82;
  c.filename = dir.file("*.none");
  c.type2 = '2';
  e.send(fhChk(c));
  ASSERT_TRUE(e.waiter.settled(1));
  EXPECT_EQ(e.module->next().name(), "QUITT");
  EXPECT_EQ(e.module->next().name(), "FH_AQUIT");  // nothing found
  EXPECT_LE(e.waiter.longestStep(), 2000);
  e.send(fhWadel(82));
  EXPECT_EQ(fe::fsh_eventCount(), 0u);
  ASSERT_TRUE(e.waitLines("U02000135 ", 1)) << e.log();
  // The engine's own waiter is woken at once too.
  fe::setFshWaiter({});
  c.id = 83;
  e.send(fhChk(c));
  EXPECT_EQ(e.module->next().name(), "QUITT");
  EXPECT_EQ(e.module->next().name(), "FH_AQUIT");
  e.send(fhWadel(83));
  EXPECT_TRUE(e.module->agent.logged("U02000162 83|"));
  ASSERT_TRUE(e.waitLines("U02000135 ", 2)) << e.log();
  fsh_runEvents(false);
  EXPECT_EQ(e.drain().size(), 0u);
}

// With the server link down a hit waits for it; close still returns.
TEST(FileEventEngineTest, CloseWithTheLinkDownReturns) {
  Engine e('2');
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("a"), "a");
  e.touch(dir.file("a"));
  e.module->agent.context->connected = false;
  Chk c;
  c.id = 84;
  c.filename = dir.file("a");
  c.type2 = '1';
  e.send(fhChk(c));
  EXPECT_EQ(e.module->next().name(), "QUITT");
  ASSERT_TRUE(e.waiter.settled(1));
  e.module->module.close(0);
  EXPECT_EQ(fe::fsh_eventCount(), 0u);
  EXPECT_EQ(e.drain().size(), 0u);
}

// ---------------------------------------------------------------- bad input

// A filename of 255 characters ending in a UTF-8 letter is watched as given;
// so are names ending in UTF-8 letters matched by a pattern.
TEST(FileEventEngineTest, LongAndUtf8NamesAreWatchedAsGiven) {
  Engine e('1');
  jxtest::TempDir dir;
  const std::string letter = "\xc3\xa9";
  std::string name = dir.path() + "/";
  name += std::string(255 - name.size() - letter.size(), 'n') + letter;
  ASSERT_EQ(name.size(), 255u);
  jxtest::writeFile(name, "12345");
  jxtest::writeFile(dir.file("x" + letter), "1");
  jxtest::writeFile(dir.file("plain"), "1");
  Chk c;
  c.id = 91;
  c.filename = name;
  c.type = '2';
  c.op = '3';
  c.size = 5;
  e.send(fhChk(c));
  c.id = 92;
  c.filename = dir.file("*" + letter);
  c.op = '4';
  c.size = 1;
  e.send(fhChk(c));
  EXPECT_EQ(fe::fsh_pendingChecks(), 2u);
  e.finishChecks();
  std::map<std::int32_t, Hit> hits;
  for (const Sent& m : e.drain()) hits[get32(m.bytes, 16)] = hitOf(m.bytes);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[91].fileName, name);
  EXPECT_EQ(hits[91].result, 'Y');
  EXPECT_EQ(hits[91].size, 5);
  EXPECT_EQ(hits[92].fileName, "*ONE");
  EXPECT_EQ(hits[92].result, 'Y');
  EXPECT_EQ(hits[92].fileCount, 1);
}

// Refused before anything is read: a password past the message's end, a
// message shorter than its fixed part, no id.
TEST(FileEventEngineTest, MalformedRequestsAreRefused) {
  Engine e('2');
  jxtest::TempDir dir;
  Chk c;
  c.id = 95;
  c.filename = dir.file("*");
  c.type2 = '2';
  c.login = "someone";
  c.cipher = "0000000016" + std::string(16, 'c');
  Bytes past = fhChk(c);
  put32(past, 564, 200);  // pwd_len beyond the end
  Bytes negative = fhChk(c);
  put32(negative, 560, -8);
  Bytes shorter = fhChk(c);
  shorter.resize(500);
  c.id = 0;
  Bytes noId = fhChk(c);
  for (Bytes* request : {&past, &negative, &shorter, &noId}) {
    e.send(*request);
    const Sent s = e.module->next();
    EXPECT_EQ(s.name(), "QUITT");
    EXPECT_EQ(text(s.bytes, 16, 2), "NK");
    EXPECT_EQ(get32(s.bytes, 36), 2000207);
    EXPECT_EQ(s.module, "JXSRVTST");
  }
  EXPECT_EQ(fe::fsh_eventCount(), 0u);
  EXPECT_TRUE(e.module->agent.logged("U02000207 FH_CHK password")) << e.log();
}

}  // namespace engtest
