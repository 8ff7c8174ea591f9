// The receiver thread against a scripted sender over a protected loopback
// connection: the answer to the request, files and directories written from
// the stream, when confirmations go out (the window, synchronisations, more
// than one FTXQUIT), and what an end, a cancel or a lost connection leave.
// The partner builds the stream with the compressor (its format is the
// library's) and reads FTXQUIT with offsets written out in
// runnable_test_util.h.
#include "agent/filetransfer/receiver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/filetransfer/runnable_test_util.h"
#include "agent/filetransfer/transfer_session.h"

namespace receivertest {

using ftpeer::Bytes;
using ftpeer::Partner;
using ftpeer::Quit;
using ftpeer::Unit;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

Unit open(std::int32_t oid, const std::string& name, std::int64_t size) {
  return {1, ftpeer::controlBlock(
                 {{"OID", std::to_string(oid)}, {"FNAME", name}, {"SIZ", std::to_string(size)}})};
}
Unit mkdirUnit(std::int32_t oid, const std::string& name) {
  return {6, ftpeer::controlBlock({{"OID", std::to_string(oid)}, {"FNAME", name}})};
}
Unit data(const std::string& bytes) { return {0, bytes}; }
Unit closeUnit() { return {2, ""}; }
Unit sync() { return {3, ""}; }

// A receiving session on its own thread; the scripted sender has read its
// FTXRECVQ.
class Rig {
 public:
  Rig(fttx::Engine& e, fttx::Request r, std::int32_t asyncMax, std::int32_t asyncNum) {
    ftpeer::useRealRunnables(e.module, checker);
    r.name = "FTXRECV";
    ftpeer::setTransferEnvironment(*e.context);
    session = std::make_unique<ft::TransferSession>(e.module);
    Bytes m = r.bytes();
    ftpeer::put(m, 716, asyncMax, 4);
    ftpeer::put(m, 720, asyncNum, 4);
    ftpeer::put(m, 600, 0, 4);  // the sender's names are '/'-separated
    session->openReceive(m);
    partner = std::make_unique<Partner>(*session);
    session->start();
    auto answer = partner->receive();
    EXPECT_TRUE(answer.has_value());
    if (answer) recvq = *answer;
  }
  ~Rig() {
    partner.reset();
    join();
  }
  void join() {
    try {
      session->thread().join(60000);
    } catch (const sys::TimeoutException&) {
      ADD_FAILURE() << "the session thread did not end";
    }
  }
  // The stream as FTXDATA messages of at most `piece` payload bytes.
  void sendStream(const std::vector<Unit>& units, bool compress = false,
                  std::size_t piece = 32236) {
    const Bytes stream = ftpeer::compressUnits(units, false, compress);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      partner->send(ftpeer::ftxData(1000, stream.data() + at, n));
    }
  }
  std::vector<Quit> nextQuit(std::int32_t* flag = nullptr) {
    auto m = partner->receiveName("FTXQUIT ");
    EXPECT_TRUE(m.has_value());
    if (!m) return {};
    EXPECT_LE(m->size(), 32256u);
    if (flag != nullptr) *flag = static_cast<std::int32_t>(ftpeer::le(*m, 24, 4));
    return ftpeer::quitRecords(*m);
  }
  // FTXEND with the number; true when FTXENDQ came.
  bool end(std::int32_t number) {
    partner->send(ftpeer::ftxEnd(1000, number));
    auto m = partner->receiveName("FTXENDQ ");
    return m.has_value() && ftpeer::le(*m, 16, 4) == 1000;
  }

  ftpeer::Checker checker;
  std::unique_ptr<ft::TransferSession> session;
  std::unique_ptr<Partner> partner;
  Bytes recvq;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = engine.dir.file("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  }
  fttx::Request request() {
    fttx::Request r;
    r.srcFile = "/data/in/*";
    r.dstFile = out + "/*";
    r.wildcard = 'Y';
    r.subdirstruct = 1;
    return r;
  }
  fttx::Engine engine;
  std::string out;
};

TEST_F(ReceiverTest, FilesAndDirectoriesOfTheStreamAreWrittenAndConfirmed) {
  Rig rig(engine, request(), 4, 2);
  // FTXRECVQ: accepted, can continue, the id.
  ASSERT_EQ(ftpeer::name(rig.recvq), "FTXRECVQ");
  EXPECT_EQ(ftpeer::le(rig.recvq, 16, 4), 1000);
  EXPECT_EQ(rig.recvq.at(20), 'Y');
  EXPECT_EQ(ftpeer::le(rig.recvq, 24, 4), 0);
  rig.sendStream({open(1, "/data/in/a.txt", 5), data("hello"), closeUnit(),
                  mkdirUnit(2, "/data/in/sub"), open(3, "/data/in/sub/b.bin", 0), closeUnit(),
                  sync()});
  const std::vector<Quit> q = rig.nextQuit();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].fileId, 1);
  EXPECT_EQ(q[0].status, 'C');
  EXPECT_EQ(q[0].filesize, 5);
  EXPECT_EQ(q[0].name, out + "/a.txt");
  EXPECT_EQ(q[1].fileId, 2);
  EXPECT_EQ(q[1].status, 'C');
  EXPECT_EQ(q[1].name, out + "/sub");
  EXPECT_EQ(q[2].fileId, 3);
  EXPECT_EQ(q[2].status, 'C');
  EXPECT_EQ(q[2].filesize, 0);
  EXPECT_TRUE(rig.end(0));
  EXPECT_EQ(readAll(out + "/a.txt"), "hello");
  EXPECT_TRUE(exists(out + "/sub/b.bin"));
  EXPECT_EQ(listing(out), (std::vector<std::string>{"a.txt", "sub"}));
  rig.partner.reset();
  rig.join();
  EXPECT_TRUE(rig.session->success.load());
  EXPECT_TRUE(rig.session->finished.load());
}

// With async_quit_num 3 the first two FTXDATA get no answer, the third one
// FTXQUIT; a synchronisation is answered at once.
TEST_F(ReceiverTest, ConfirmationsGoAfterEveryAsyncQuitNumMessagesAndAfterASync) {
  Rig rig(engine, request(), 3, 3);
  const std::string body = pattern(12000);
  const Bytes stream = ftpeer::compressUnits(
      {open(1, "/data/in/a.bin", 12000), data(body.substr(0, 4000)), data(body.substr(4000, 4000)),
       data(body.substr(8000)), closeUnit(), sync()},
      false, false);
  // Three slices before the last 64 bytes (which hold the close and the sync).
  const std::size_t tail = 64;
  const std::size_t third = (stream.size() - tail) / 3;
  const std::size_t cuts[] = {0, third, 2 * third, stream.size() - tail, stream.size()};
  for (int i = 0; i < 4; ++i) {
    rig.partner->send(ftpeer::ftxData(1000, stream.data() + cuts[i], cuts[i + 1] - cuts[i]));
    if (i < 2) {
      EXPECT_FALSE(rig.partner->receive(300).has_value()) << "no answer after FTXDATA " << i + 1;
    } else {
      std::int32_t flag = 0;
      const std::vector<Quit> q = rig.nextQuit(&flag);
      EXPECT_EQ(flag, 1);
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].fileId, 1);
      EXPECT_EQ(q[0].status, i == 2 ? 'A' : 'C');
    }
  }
  EXPECT_TRUE(rig.end(0));
  EXPECT_EQ(readAll(out + "/a.bin"), body);
}

// Confirmations of more than 32224 bytes go in several FTXQUIT at once, all
// but the last with flag 0.
TEST_F(ReceiverTest, ManyConfirmationsAreSplitOverSeveralQuitMessages) {
  Rig rig(engine, request(), 1000, 1000);
  std::vector<Unit> units;
  const std::string longName(120, 'n');
  for (int i = 1; i <= 250; ++i) {
    units.push_back(open(i, "/data/in/" + longName + std::to_string(i), 1));
    units.push_back(data("x"));
    units.push_back(closeUnit());
  }
  units.push_back(sync());
  rig.sendStream(units, true);
  std::vector<std::int32_t> flags;
  std::size_t records = 0;
  std::vector<bool> seen(251, false);
  do {
    std::int32_t flag = -1;
    const std::vector<Quit> q = rig.nextQuit(&flag);
    flags.push_back(flag);
    records += q.size();
    for (const Quit& r : q) {
      ASSERT_GE(r.fileId, 1);
      ASSERT_LE(r.fileId, 250);
      EXPECT_FALSE(seen[static_cast<std::size_t>(r.fileId)]) << "one record per file";
      seen[static_cast<std::size_t>(r.fileId)] = true;
      EXPECT_EQ(r.status, 'C');
    }
  } while (flags.back() == 0);
  EXPECT_GE(flags.size(), 2u);
  EXPECT_EQ(records, 250u);
  EXPECT_TRUE(rig.end(0));
  EXPECT_EQ(listing(out).size(), 250u);
}

// A file still open at the end stays under its temporary name, whatever the
// sender's number; a cancel also clears success.
TEST_F(ReceiverTest, AFileOpenAtTheEndStaysUnderItsTemporaryName) {
  for (const std::int32_t number : {11424, 0}) {
    SCOPED_TRACE(number);
    fttx::Request r = request();
    const std::string target = "f" + std::to_string(number);
    Rig rig(engine, r, 4, 2);
    rig.sendStream({open(7, "/data/in/" + target, 100), data(std::string(40, 'x'))});
    EXPECT_TRUE(rig.end(number));
    rig.partner.reset();
    rig.join();
    // 1000 in base 26 (0-9, A-P): 1CC; behind the prefix of the agent of agent.ini.
    EXPECT_EQ(readAll(out + "/agent_1CC_7.tmp"), std::string(40, 'x'));
    EXPECT_FALSE(exists(out + "/" + target));
    EXPECT_EQ(rig.session->success.load(), number == 0);
    ASSERT_EQ(::unlink((out + "/agent_1CC_7.tmp").c_str()), 0);
  }
}

TEST_F(ReceiverTest, ALostConnectionEndsTheSessionUnsuccessful) {
  Rig rig(engine, request(), 4, 2);
  rig.sendStream({open(3, "/data/in/c.bin", 100), data(std::string(10, 'y'))});
  rig.partner.reset();
  rig.join();
  EXPECT_TRUE(rig.session->finished.load());
  EXPECT_FALSE(rig.session->success.load());
  EXPECT_FALSE(exists(out + "/c.bin"));
  EXPECT_TRUE(exists(out + "/agent_1CC_3.tmp"));
}

// The driver of the session's connection, holding the session thread once
// it has seen the partner close, until the test releases it.
class HoldingDriver : public ft::TransferDriver {
 public:
  std::int64_t connectionCanRead(jx7::Connection& c) override {
    const std::int64_t n = ft::TransferDriver::connectionCanRead(c);
    if (c.state == 'D') {
      std::unique_lock<std::mutex> g(lock_);
      closed_ = true;
      changed_.notify_all();
      changed_.wait(g, [this] { return released_; });
    }
    return n;
  }
  bool waitClosed() {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(20), [this] { return closed_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool released_ = false;
};

// The module's links for FTXRECV: the delivering link is the scripted
// partner's connection, served by the holding driver.
class TakingLinks : public ft::PartnerLinks {
 public:
  explicit TakingLinks(HoldingDriver& driver) : driver_(driver) {}
  bool connect(ft::TransferSession&, int) override { return false; }
  bool detach(ft::TransferSession& session, const tstring&) override {
    partner = std::make_unique<Partner>(session);
    session.connection()->driver = &driver_;
    return true;
  }
  std::unique_ptr<Partner> partner;

 private:
  HoldingDriver& driver_;
};

// The partner closes: the session is marked for delete on its thread before
// its loop turns again; the module's reap in between never takes it for a
// success (11408).
TEST(ReceiverReap, APartnersCloseIsNeverReapedAsSuccess) {
  HoldingDriver driver;
  TakingLinks links(driver);
  fttx::Engine engine;
  struct Release {
    HoldingDriver& d;
    ~Release() { d.release(); }
  } release{driver};
  ftpeer::Checker checker;
  ftpeer::useRealRunnables(engine.module, checker);
  ftpeer::setTransferEnvironment(*engine.context);
  engine.module.links = &links;
  fttx::Request r;
  r.name = "FTXRECV";
  r.dstFile = engine.dir.file("target");
  Bytes m = r.bytes();
  ftpeer::put(m, 600, 0, 4);
  EXPECT_TRUE(engine.dispatch(m).empty());
  ASSERT_NE(links.partner, nullptr);
  const auto answer = links.partner->receive();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(ftpeer::name(*answer), "FTXRECVQ");
  links.partner.reset();
  ASSERT_TRUE(driver.waitClosed());
  ASSERT_EQ(engine.module.sessions().size(), 1u);
  ft::TransferSession* s = engine.module.sessions().front();
  EXPECT_TRUE(s->markedForDelete.load());
  // The loop's once-a-second reap while the thread is held.
  engine.module.reapSessions();
  driver.release();
  EXPECT_TRUE(ftpeer::ended(*s, 20000));
  engine.module.reapSessions();
  EXPECT_TRUE(engine.module.sessions().empty());
  EXPECT_FALSE(engine.logged("U00011408 1000"));
  EXPECT_TRUE(engine.logged("U00011409 1000"));
  engine.module.links = &engine.links;
}

TEST_F(ReceiverTest, AnExistingDirectoryIsConfirmedCompleteWithoutFailingTheSession) {
  ASSERT_EQ(::mkdir((out + "/sub").c_str(), 0755), 0);
  Rig rig(engine, request(), 4, 2);
  rig.sendStream({mkdirUnit(2, "/data/in/sub"), sync()});
  const std::vector<Quit> q = rig.nextQuit();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].status, 'C');
  EXPECT_EQ(q[0].mslId, -1);
  EXPECT_TRUE(rig.end(0));
  rig.partner.reset();
  rig.join();
  EXPECT_TRUE(rig.session->success.load());
}

TEST_F(ReceiverTest, ANameOutsideTheSourceBaseIsRefusedAndNothingIsWrittenOutside) {
  Rig rig(engine, request(), 4, 2);
  rig.sendStream({open(1, "/data/in/../../escape.txt", 3), data("bad"), closeUnit(),
                  open(2, "/elsewhere/x.txt", 3), data("bad"), closeUnit(), sync()});
  const std::vector<Quit> q = rig.nextQuit();
  ASSERT_EQ(q.size(), 2u);
  for (const Quit& r : q) {
    EXPECT_EQ(r.status, 'E');
    EXPECT_EQ(r.mslId, 63009);
  }
  EXPECT_TRUE(rig.end(0));
  EXPECT_TRUE(listing(out).empty());
  EXPECT_FALSE(exists(engine.dir.file("escape.txt")));
}

}  // namespace receivertest
