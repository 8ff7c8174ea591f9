#include "agent/core/storages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/core/context_test_util.h"
#include "agent/protocol/packet.h"

namespace {

// What the events of a test were told, in order ("<key>:data", ...).
struct StorageCalls {
  std::vector<std::string> calls;
};

class RecordingStorageEvent : public jx7::StorageTaskEvent {
 public:
  // `store`: onData stores; `fail`: onData throws an I/O error.
  RecordingStorageEvent(StorageCalls& calls, std::int32_t key, bool store = true, bool fail = false)
      : calls_(calls), store_(store), fail_(fail) {
    this->key = key;
  }
  void onFinish() override { note("finish"); }
  bool onData(const msg::View&) override {
    note("data");
    if (fail_) throw sys::IOException(112, 28, "write");
    return store_;
  }
  void onCancel() override { note("cancel"); }
  void onError(const jx7::JXException& e) override { note("error " + std::to_string(e.code())); }

 private:
  void note(const std::string& what) { calls_.calls.push_back(std::to_string(key) + ":" + what); }
  StorageCalls& calls_;
  bool store_;
  bool fail_;
};

// BIN_DATA as the server sends it, written at the message's own offsets.
std::vector<std::uint8_t> binData(std::time_t stamp, const std::string& content) {
  std::vector<std::uint8_t> m(456 + content.size(), 0);
  std::memcpy(m.data(), "BIN_DATA01", 10);
  std::tm utc{};
  ::localtime_r(&stamp, &utc);
  const std::int16_t parts[6] = {
      static_cast<std::int16_t>(utc.tm_year + 1900), static_cast<std::int16_t>(utc.tm_mon + 1),
      static_cast<std::int16_t>(utc.tm_mday),        static_cast<std::int16_t>(utc.tm_hour),
      static_cast<std::int16_t>(utc.tm_min),         static_cast<std::int16_t>(utc.tm_sec)};
  for (int i = 0; i < 6; ++i) {
    m[224 + 2 * i] = static_cast<std::uint8_t>(parts[i]);
    m[225 + 2 * i] = static_cast<std::uint8_t>(parts[i] >> 8);
  }
  const auto put32 = [&m](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(240, 456);
  put32(244, static_cast<std::uint32_t>(content.size()));
  put32(248, 4711);
  m[452] = 'B';
  std::memcpy(m.data() + 456, content.data(), content.size());
  return m;
}

jx7::BinTab tab(char cacheType, const std::string& file = "res.bin") {
  jx7::BinTab t;
  t.objectName = "JOBS.A";
  t.resourceName = "RES.X";
  t.fileName = file;
  t.cacheType = cacheType;
  return t;
}

class StoragesTest : public ::testing::Test {
 protected:
  ~StoragesTest() override {
    jx7::Storages::clear();
    drainQueue();
  }
  // BIN_GETs queued since the last call: {client, conversation id}.
  std::vector<std::pair<int, std::uint32_t>> drainQueue() {
    std::vector<std::pair<int, std::uint32_t>> sent;
    if (agent_.context == nullptr) return sent;
    while (jx7::LogicalPacket* p = agent_.context->sendQueue.take()) {
      const std::uint8_t* b = p->bytes();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 10), "BIN_GET 01");
      sent.emplace_back(b[10] | (b[11] << 8), p->callBackConversationAddr);
      delete p;
    }
    return sent;
  }
  tstring cache() const { return tstring(agent_.dir.file("cache").c_str()); }

  jxtest::AgentContextFixture agent_;
  StorageCalls calls_;
};

TEST(ResourceIdTest, VectorsAndTheRuleForAZeroRegister) {
  struct Case {
    std::int32_t requestor, client;
    const char *object, *resource;
    char type;
    std::uint32_t id;
  };
  // Computed bit by bit from the CRC-32/BZIP2 definition, outside this code.
  const Case cases[] = {
      {1, 100, "JOBS.A", "RES.X", 'C', 0xa1db5387u},
      {2, 100, "JOBS.A", "RES.X", 'C', 0xa1db5387u},  // client cache: the requestor is 0
      {1, 100, "JOBS.A", "RES.X", 'T', 0xc78f5724u},
      {2, 100, "JOBS.A", "RES.X", 'T', 0x9b88c75eu},
      {4711, 0, "", "", 'T', 0x823f6771u},
      {0, 0, "OBJ", "", 'C', 0xe5bbc29bu},
      {-1, 5, "O", "R", 'T', 0xffffffffu},          // register 0 after the requestor
      {1, -867735269, "O", "R", 'T', 0xffffffffu},  // register 0 after the client
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jx7::resourceId(c.requestor, c.client, c.object, c.resource, c.type), c.id)
        << c.requestor << " " << c.client << " " << c.type;
  }
}

TEST_F(StoragesTest, TwoRequestorsShareOneClientCacheDownload) {
  jx7::StorageResource* a = jx7::Storages::openResource(100, 1, cache(), tab('C'));
  jx7::StorageResource* b = jx7::Storages::openResource(100, 2, cache(), tab('C'));
  ASSERT_EQ(a, b);
  EXPECT_EQ(a->path.getText(), tstring((agent_.dir.file("cache") + "/res.bin").c_str()));
  EXPECT_EQ(a->getDirectory().getText(), cache());
  EXPECT_EQ(jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 1), a), a->id);
  EXPECT_EQ(jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 2), b), a->id);
  const auto sent = drainQueue();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(100, a->id));
  EXPECT_TRUE(agent_.logged("U02000246 100:JOBS.A/RES.X|" + std::to_string(a->id) + "|"));

  const auto data = binData(std::time(nullptr), "content");
  jx7::Storages::processData(a->id, data);
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"1:data", "1:finish", "2:finish"}));
  EXPECT_EQ(a->lockCount, 2);
  EXPECT_TRUE(jx7::Storages::tasks.empty());
  a->close();
  EXPECT_EQ(jx7::Storages::resources.size(), 1u);
  a->close();
  EXPECT_TRUE(jx7::Storages::resources.empty());
}

TEST_F(StoragesTest, TaskCacheEntriesAreSeparate) {
  jx7::StorageResource* a = jx7::Storages::openResource(100, 1, cache(), tab('T'));
  jx7::StorageResource* b = jx7::Storages::openResource(100, 2, cache(), tab('T'));
  ASSERT_NE(a, b);
  EXPECT_NE(a->id, b->id);
  jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 1), a);
  jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 2), b);
  EXPECT_EQ(drainQueue().size(), 2u);
  EXPECT_EQ(jx7::Storages::tasks.size(), 2u);
  EXPECT_TRUE(a->taskCache);
}

TEST_F(StoragesTest, ANewVersionArrivingWhileLockedIsFetchedAfterTheLastClose) {
  jx7::StorageResource* r = jx7::Storages::openResource(100, 1, cache(), tab('C'));
  jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 1), r);
  ASSERT_EQ(drainQueue().size(), 1u);
  // Another user takes the cached file meanwhile.
  r->lock();
  jx7::Storages::processData(r->id, binData(std::time(nullptr) - 3600, "new"));
  EXPECT_TRUE(calls_.calls.empty());
  EXPECT_TRUE(jx7::Storages::tasks.empty());
  ASSERT_NE(r->waitingTask, nullptr);
  EXPECT_TRUE(drainQueue().empty());
  r->close();
  EXPECT_EQ(r->waitingTask, nullptr);
  ASSERT_EQ(drainQueue().size(), 1u);
  ASSERT_EQ(jx7::Storages::tasks.size(), 1u);
  jx7::Storages::processData(r->id, binData(std::time(nullptr) - 3600, "new"));
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"1:data", "1:finish"}));
  EXPECT_EQ(r->lockCount, 1);
}

TEST_F(StoragesTest, CancellingTheOnlyEventRemovesTaskAndRecord) {
  jx7::StorageResource* r = jx7::Storages::openResource(100, 1, cache(), tab('T'));
  const std::uint32_t id = jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 7), r);
  drainQueue();
  jx7::Storages::findTask(id)->cancel(7);
  EXPECT_TRUE(jx7::Storages::tasks.empty());
  EXPECT_TRUE(jx7::Storages::resources.empty());
  jx7::Storages::processData(id, binData(std::time(nullptr), "late"));
  EXPECT_TRUE(agent_.logged("U02000245 " + std::to_string(id) + "|"));
  EXPECT_TRUE(calls_.calls.empty());
}

TEST_F(StoragesTest, CancellingLeavesTheLocksOfOthers) {
  jx7::StorageResource* r = jx7::Storages::openResource(100, 1, cache(), tab('C'));
  r->lock();  // a user of the cached file
  jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 7), r);
  ASSERT_NE(r->waitingTask, nullptr);
  jx7::Storages::removeRequestor(7);
  EXPECT_EQ(r->waitingTask, nullptr);
  jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 8), r);
  r->waitingTask->cancel(8);
  EXPECT_EQ(r->waitingTask, nullptr);
  EXPECT_EQ(r->lockCount, 1);
  ASSERT_EQ(jx7::Storages::resources.size(), 1u);
  EXPECT_TRUE(drainQueue().empty());
  r->close();
  EXPECT_TRUE(jx7::Storages::resources.empty());
}

TEST_F(StoragesTest, AfterAFailedDownloadEveryEventGetsTheErrorAndOneFinish) {
  jx7::StorageResource* r = jx7::Storages::openResource(100, 1, cache(), tab('C'));
  jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 1, true, true), r);
  jx7::StorageResource* same = jx7::Storages::openResource(100, 2, cache(), tab('C'));
  jx7::Storages::startNewTask(new RecordingStorageEvent(calls_, 2), same);
  jx7::Storages::processData(r->id, binData(std::time(nullptr), "x"));
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"1:data", "1:error 2000254", "1:finish",
                                                    "2:error 2000254", "2:finish"}));
  EXPECT_EQ(r->lockCount, 0);
  EXPECT_TRUE(agent_.logged("U02000254 " + std::to_string(r->id) + "|"));
}

TEST_F(StoragesTest, FileNamesStayBelowTheirDirectory) {
  struct Case {
    const char* name;
    const char* confined;  // empty: refused
  };
  const Case cases[] = {
      {"a.bin", "a.bin"},
      {"sub/a.bin", "sub/a.bin"},
      {"sub\\a.bin", "sub/a.bin"},
      {"../a.bin", ""},
      {"sub/../../a", ""},
      {"..\\a.bin", ""},
      {"/etc/passwd", ""},
      {"\\etc\\passwd", ""},
      {"C:\\x.exe", ""},
      {"", ""},
      {"./a", ""},
      {"sub/", ""},
      {"sub//a", "sub/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(jx7::confinedName(c.name), c.confined) << c.name;
  EXPECT_THROW(jx7::Storages::openResource(100, 1, cache(), tab('T', "../x")), jx7::JXException);
}

TEST_F(StoragesTest, WritingNeverFollowsALinkOnTheWay) {
  const std::string base = agent_.dir.file("base");
  const std::string outside = agent_.dir.file("outside");
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (base + "/link").c_str()), 0);
  const std::uint8_t bytes[] = {'o', 'k'};
  jx7::writeConfinedFile(tstring(base.c_str()), "new/dir/file", bytes, 0640);
  EXPECT_EQ(jxtest::readFile(base + "/new/dir/file"), "ok");
  struct stat st;
  ASSERT_EQ(::stat((base + "/new/dir/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THROW(jx7::writeConfinedFile(tstring(base.c_str()), "link/file", bytes, 0644),
               sys::IOException);
  EXPECT_THROW(jx7::createConfinedFile(tstring(base.c_str()), "link/file", 0644), sys::IOException);
  EXPECT_THROW(jx7::writeConfinedFile(tstring(base.c_str()), "../file", bytes, 0644),
               sys::IOException);
  EXPECT_NE(::access((outside + "/file").c_str(), F_OK), 0);
  // A FIFO is refused at once (nothing reads it); so is a name too long.
  ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0644), 0);
  EXPECT_THROW(jx7::createConfinedFile(tstring(base.c_str()), "fifo", 0644), sys::IOException);
  EXPECT_THROW(jx7::writeConfinedFile(tstring(base.c_str()), std::string(300, 'n'), bytes, 0644),
               sys::IOException);
  const int fd = jx7::createConfinedFile(tstring(base.c_str()), "new/dir/file", 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(jxtest::readFile(base + "/new/dir/file"), "");
}

}  // namespace
