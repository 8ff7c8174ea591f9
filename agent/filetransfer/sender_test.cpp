// The sender thread against a scripted receiver over a protected loopback
// connection: what the stream carries for a tree, the window of unconfirmed
// FTXDATA, the restart pass, a cancel, and what confirmations do to the
// status store (failures on this side stay, erase only what completed).
// The partner reads and writes the session messages with offsets written
// out in runnable_test_util.h.
#include "agent/filetransfer/sender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/filetransfer/runnable_test_util.h"
#include "agent/filetransfer/transfer_session.h"

namespace sendertest {

using ftpeer::Bytes;
using ftpeer::Partner;
using ftpeer::Quit;
using ftpeer::Unit;

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The request's settings the tests change, at their offsets in the message.
struct Settings {
  std::int32_t asyncMax = 4;
  std::int32_t asyncNum = 2;
  char erase = 'N';
  char subdir = 'N';
  char compress = '0';
  char abortOnError = 'N';
  std::int32_t firstId = 0;  // ah_idnr2: the run a restart goes on from
};

Bytes requestBytes(fttx::Request r, const Settings& o) {
  Bytes m = r.bytes();
  ftpeer::put(m, 716, o.asyncMax, 4);
  ftpeer::put(m, 720, o.asyncNum, 4);
  m[606] = static_cast<std::uint8_t>(o.erase);
  m[607] = static_cast<std::uint8_t>(o.subdir);
  m[608] = static_cast<std::uint8_t>(o.compress);
  m[758] = static_cast<std::uint8_t>(o.abortOnError);
  ftpeer::put(m, 20, o.firstId, 4);
  return m;
}

// A sending session on its own thread with the scripted partner.
class Rig {
 public:
  Rig(fttx::Engine& e, const fttx::Request& r, const Settings& o) : engine(e) {
    ftpeer::useRealRunnables(e.module, checker);
    session = std::make_unique<ft::TransferSession>(e.module);
    ftpeer::setTransferEnvironment(*e.context);
    Bytes m = requestBytes(r, o);
    session->openSend(m);
    session->setSavedRequest(m);
    partner = std::make_unique<Partner>(*session);
    session->start();
  }
  ~Rig() {
    partner.reset();
    session->close(30);
  }
  ft::TransferSession& s() { return *session; }

  fttx::Engine& engine;
  ftpeer::Checker checker;
  std::unique_ptr<ft::TransferSession> session;
  std::unique_ptr<Partner> partner;
};

// The partner's side of the transfer, driven message by message: it decodes
// the stream into units and confirms as a receiver would.
struct Script {
  Partner& p;
  std::int32_t id;
  ftpeer::StreamReader stream;
  std::vector<Bytes> quitsSent;
  std::int32_t endNumber = -1;
  int dataMessages = 0;
  int streams = 1;

  Script(Partner& partner, std::int32_t transferId, bool text)
      : p(partner), id(transferId), stream(text) {}

  // Takes FTXRECV and accepts it.
  Bytes accept() {
    auto recv = p.receive();
    EXPECT_TRUE(recv.has_value());
    if (!recv) return {};
    EXPECT_EQ(ftpeer::name(*recv), "FTXRECV ");
    p.send(ftpeer::ftxRecvq(id));
    return *recv;
  }
  // The units of the stream since `from` that need a confirmation: 'C' for
  // every closed file and created directory.
  std::vector<Quit> confirmations(std::size_t from) {
    std::vector<Quit> out;
    std::int32_t oid = 0;
    for (std::size_t i = 0; i < stream.units.size(); ++i) {
      const Unit& u = stream.units[i];
      const int command = u.control & 0xFF;
      if (command == 1 || command == 6) {
        const auto e = ftpeer::controlEntries(u.bytes);
        oid = std::stoi(e.at("OID"));
        if (i >= from && command == 6) out.push_back({oid, 'C', 0, e.at("FNAME"), -1, "", ""});
      }
      if (i >= from && command == 2) out.push_back({oid, 'C', 1, "/target/x", 0, "", ""});
    }
    return out;
  }
  // Runs until FTXEND: confirms every `every` FTXDATA and every sync.
  // `onQuit` may change the records of a confirmation before it goes.
  void run(int every,
           const std::function<void(std::vector<Quit>&, const std::vector<Unit>&)>& onQuit = {}) {
    std::size_t confirmedUnits = 0;
    int pending = 0;
    for (;;) {
      auto m = p.receive();
      ASSERT_TRUE(m.has_value()) << "the sender went quiet";
      const std::string n = ftpeer::name(*m);
      if (n == "FTXDATA ") {
        ++dataMessages;
        ++pending;
        EXPECT_LE(m->size(), 32256u);
        const std::size_t before = stream.units.size();
        stream.feed(m->data() + 20, m->size() - 20);
        bool synced = false;
        for (std::size_t i = before; i < stream.units.size(); ++i) {
          if ((stream.units[i].control & 0xFF) == 3) synced = true;
        }
        if (pending >= every || synced) {
          std::vector<Quit> q = confirmations(confirmedUnits);
          if (onQuit) onQuit(q, stream.units);
          confirmedUnits = stream.units.size();
          Bytes quit = ftpeer::ftxQuit(id, q);
          quitsSent.push_back(quit);
          p.send(quit);
          pending = 0;
        }
      } else if (n == "FTXEND  ") {
        endNumber = static_cast<std::int32_t>(ftpeer::le(*m, 20, 4));
        p.send(ftpeer::ftxEndq(id));
        return;
      } else {
        ADD_FAILURE() << "unexpected " << n;
      }
    }
  }
};

std::string commands(const std::vector<Unit>& units) {
  std::string out;
  for (const Unit& u : units) {
    const int c = u.control & 0xFF;
    out += c == 0   ? "D"
           : c == 1 ? "O"
           : c == 2 ? "C"
           : c == 3 ? "S"
           : c == 5 ? "R"
           : c == 6 ? "M"
                    : "?";
  }
  return out;
}

// The OID the store gave a source file (-1: none).
std::int32_t oidOf(ft::TransferSession& s, const std::string& name) {
  ft::StatusStore& store = s.statusStore();
  for (std::int32_t i = 0; i < store.getRecordCount(); ++i) {
    const ft::StatusRecord r = store.recordAt(i);
    if (r && store.sourceName(r) == name) return r.oid();
  }
  return -1;
}

// Waits for the session thread's end.
void joinSession(ft::TransferSession& s) {
  try {
    s.thread().join(60000);
  } catch (const sys::TimeoutException&) {
    ADD_FAILURE() << "the session thread did not end";
  }
}

std::vector<Bytes> queuedNamed(fttx::Engine& e, const std::string& name,
                               std::vector<Bytes>* all = nullptr) {
  std::vector<Bytes> out;
  for (auto& m : e.takeQueued()) {
    if (all != nullptr) all->push_back(m);
    if (ftpeer::name(m) == name) out.push_back(m);
  }
  return out;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = engine.dir.file("src");
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  }
  fttx::Request request(const std::string& spec, char wildcard) {
    fttx::Request r;
    r.srcFile = spec;
    r.dstFile = "/target/*";
    r.wildcard = wildcard;
    r.subdirstruct = 1;
    return r;
  }
  fttx::Engine engine;
  std::string src;
};

TEST_F(SenderTest, ATreeTravelsAsOpenDataCloseMkdirAndSync) {
  ASSERT_EQ(::mkdir((src + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/sub/empty").c_str(), 0755), 0);
  writeBytes(src + "/a.bin", pattern(70000, 1));
  writeBytes(src + "/empty.bin", "");
  writeBytes(src + "/sub/b.bin", pattern(300, 2));
  Settings o;
  o.subdir = 'Y';
  Rig rig(engine, request(src + "/*", 'Y'), o);
  Script script(*rig.partner, 1000, false);
  const Bytes recv = script.accept();
  // FTXRECV: the request renamed, this side's names ('/', 0) and the source
  // as an absolute text.
  ASSERT_GE(recv.size(), 784u);
  EXPECT_EQ(ftpeer::le(recv, 600, 4), 0);
  const auto srcDist = static_cast<std::size_t>(ftpeer::le(recv, 24, 4));
  const auto srcLen = static_cast<std::size_t>(ftpeer::le(recv, 28, 4));
  EXPECT_EQ(std::string(recv.begin() + srcDist, recv.begin() + srcDist + srcLen), src + "/*");
  script.run(o.asyncNum);
  EXPECT_EQ(script.endNumber, 0);
  joinSession(rig.s());

  // Per file: open, its data (none for the empty one), close; per
  // directory: mkdir; then the sync.
  std::map<std::string, std::string> opened;  // name -> commands after it
  std::string last;
  for (const Unit& u : script.stream.units) {
    const int c = u.control & 0xFF;
    if (c == 1 || c == 6) {
      const auto e = ftpeer::controlEntries(u.bytes);
      last = e.at("FNAME");
      opened[last] = c == 1 ? "O" : "M";
      if (c == 1) {
        EXPECT_EQ(e.count("OID"), 1u);
        EXPECT_EQ(e.count("SIZ"), 1u) << last;
      }
    } else if (c != 3) {
      opened[last] += commands({u});
    }
  }
  const std::string seq = commands(script.stream.units);
  EXPECT_EQ(seq.back(), 'S');
  EXPECT_EQ(opened[src + "/empty.bin"], "OC");
  EXPECT_EQ(opened[src + "/sub/b.bin"], "ODC");
  EXPECT_EQ(opened[src + "/sub"], "M");
  EXPECT_EQ(opened[src + "/sub/empty"], "M");
  EXPECT_EQ(opened[src + "/a.bin"].front(), 'O');
  EXPECT_EQ(opened[src + "/a.bin"].back(), 'C');
  std::string data;
  bool inA = false;
  for (const Unit& u : script.stream.units) {
    const int c = u.control & 0xFF;
    if (c == 1) inA = ftpeer::controlEntries(u.bytes).at("FNAME") == src + "/a.bin";
    if (c == 0 && inA) data += u.bytes;
  }
  EXPECT_EQ(data, pattern(70000, 1));
  for (const Unit& u : script.stream.units) {
    if ((u.control & 0xFF) == 1 && ftpeer::controlEntries(u.bytes).at("FNAME") == src + "/a.bin") {
      EXPECT_EQ(ftpeer::controlEntries(u.bytes).at("SIZ"), "70000");
    }
  }

  // The server heard of the start (3 files, their sizes) and of the end.
  std::vector<Bytes> all;
  const auto sendq = queuedNamed(engine, "FTXSENDQ", &all);
  ASSERT_EQ(sendq.size(), 1u);
  EXPECT_EQ(ftpeer::le(sendq[0], 20, 4), 3);
  EXPECT_EQ(ftpeer::le(sendq[0], 24, 8), 70300);
  EXPECT_EQ(ftpeer::le(sendq[0], 36, 4), 0);
  bool finalSta = false;
  for (const Bytes& m : all) {
    if (ftpeer::name(m) == "FTXSTA  " && m.at(40) == 'F') finalSta = true;
  }
  EXPECT_TRUE(finalSta);
  EXPECT_EQ(rig.s().getState(), 'F');
  EXPECT_TRUE(engine.logged("11408"));
}

// The window: with the partner silent, the sender stops after
// async_quit_max FTXDATA; every FTXQUIT with flag 1 opens it by
// async_quit_num.
TEST(Sender, TheWindowHoldsAtMostAsyncQuitMaxUnconfirmedMessages) {
  struct Case {
    std::int32_t max, num;
  };
  for (const Case c : {Case{1, 1}, Case{4, 2}, Case{16, 4}}) {
    SCOPED_TRACE(c.max);
    fttx::Engine e;
    const std::string file = e.dir.file("big.bin");
    writeBytes(file, pattern(24 * 32236, 3));
    Settings o;
    o.asyncMax = c.max;
    o.asyncNum = c.num;
    fttx::Request r;
    r.id = 1000 + c.max;
    r.srcFile = file;
    Rig rig(e, r, o);
    Script script(*rig.partner, r.id, false);
    script.accept();
    int outstanding = 0;
    bool ended = false;
    auto synced = [&] {
      for (const Unit& u : script.stream.units) {
        if ((u.control & 0xFF) == 3) return true;
      }
      return false;
    };
    for (int round = 0; !ended; ++round) {
      ASSERT_LT(round, 200);
      // The sender fills the window (up to the stream's end) ...
      while (outstanding < c.max && !synced()) {
        auto m = rig.partner->receive();
        ASSERT_TRUE(m.has_value()) << "round " << round;
        ASSERT_EQ(ftpeer::name(*m), "FTXDATA ");
        script.stream.feed(m->data() + 20, m->size() - 20);
        ++outstanding;
      }
      // ... and then waits: nothing more comes without a confirmation.
      if (round < 2 && !synced()) {
        EXPECT_FALSE(rig.partner->receive(300).has_value()) << "round " << round;
      }
      // One confirmation opens the window by async_quit_num.
      rig.partner->send(ftpeer::ftxQuit(r.id, script.confirmations(script.stream.units.size())));
      outstanding = std::max(0, outstanding - c.num);
      if (synced() && outstanding == 0) {
        auto end = rig.partner->receive();
        ASSERT_TRUE(end.has_value());
        ASSERT_EQ(ftpeer::name(*end), "FTXEND  ");
        rig.partner->send(ftpeer::ftxEndq(r.id));
        ended = true;
      }
    }
    joinSession(rig.s());
  }
}

TEST_F(SenderTest, ARestartRequestGivesOneSecondStreamWithThatFileOnly) {
  writeBytes(src + "/a.txt", pattern(5000, 4));
  writeBytes(src + "/b.txt", pattern(6000, 5));
  Settings o;
  o.asyncMax = 1;
  o.asyncNum = 1;
  Rig rig(engine, request(src + "/*", 'Y'), o);
  Script script(*rig.partner, 1000, false);
  script.accept();
  std::int32_t oidA = -1;
  int restarts = 0;
  script.run(1, [&](std::vector<Quit>& q, const std::vector<Unit>& units) {
    for (const Unit& u : units) {
      if ((u.control & 0xFF) == 1 &&
          ftpeer::controlEntries(u.bytes).at("FNAME") == src + "/a.txt") {
        oidA = std::stoi(ftpeer::controlEntries(u.bytes).at("OID"));
      }
    }
    // a.txt is asked again every time: honoured once.
    for (Quit& r : q) {
      if (r.fileId == oidA) {
        r.status = 'R';
        ++restarts;
      }
    }
  });
  EXPECT_EQ(script.endNumber, 0);
  joinSession(rig.s());
  // Two streams: the first with both files, the second with a.txt alone.
  const std::string seq = commands(script.stream.units);
  const std::size_t firstSync = seq.find('S');
  ASSERT_NE(firstSync, std::string::npos);
  EXPECT_EQ(seq.find('S', firstSync + 1), seq.size() - 1);
  std::vector<std::string> second;
  for (std::size_t i = firstSync + 1; i < script.stream.units.size(); ++i) {
    const Unit& u = script.stream.units[i];
    if ((u.control & 0xFF) == 1) second.push_back(ftpeer::controlEntries(u.bytes).at("FNAME"));
  }
  EXPECT_EQ(second, std::vector<std::string>{src + "/a.txt"});
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(rig.s().getState(), 'E');
}

TEST_F(SenderTest, ACancelEndsWithFtxEnd11424) {
  const std::string file = src + "/big.bin";
  writeBytes(file, pattern(20 * 32236, 6));
  Settings o;
  o.asyncMax = 1;
  o.asyncNum = 1;
  fttx::Request r;
  r.srcFile = file;
  Rig rig(engine, r, o);
  Script script(*rig.partner, 1000, false);
  script.accept();
  auto first = rig.partner->receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ftpeer::name(*first), "FTXDATA ");
  rig.s().cancel('C', 0, nullptr);
  auto end = rig.partner->receiveName("FTXEND  ");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(ftpeer::le(*end, 20, 4), 11424);
  rig.partner->send(ftpeer::ftxEndq(1000));
  joinSession(rig.s());
  EXPECT_EQ(rig.s().getState(), 'C');
  EXPECT_TRUE(engine.logged("11427"));
  // The source stays.
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
}

TEST_F(SenderTest, ACancelBeforeThePartnerAnsweredSendsNoData) {
  writeBytes(src + "/a.bin", pattern(1000, 12));
  fttx::Request r;
  r.srcFile = src + "/a.bin";
  Rig rig(engine, r, Settings{});
  ASSERT_TRUE(rig.partner->receiveName("FTXRECV ").has_value());
  rig.s().cancel('C', 0, nullptr);
  auto end = rig.partner->receive();
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(ftpeer::name(*end), "FTXEND  ");
  EXPECT_EQ(ftpeer::le(*end, 20, 4), 11424);
  // The answer crosses the cancel: it starts nothing.
  rig.partner->send(ftpeer::ftxRecvq(1000));
  rig.partner->send(ftpeer::ftxEndq(1000));
  joinSession(rig.s());
  EXPECT_EQ(rig.s().getState(), 'C');
  EXPECT_TRUE(rig.partner->others.empty());
  EXPECT_FALSE(rig.partner->receive(200).has_value());
}

// A file that fails on this side keeps 'E' whatever the partner confirms
// and is never erased; erase removes only files confirmed complete.
TEST_F(SenderTest, AFileThatFailedHereStaysFailedAndIsNeverErased) {
  writeBytes(src + "/a.bin", pattern(10 * 32236, 7));
  writeBytes(src + "/b.bin", pattern(100, 8));
  Settings o;
  o.asyncMax = 1;
  o.asyncNum = 1;
  o.erase = 'Y';
  Rig rig(engine, request(src + "/*", 'Y'), o);
  Script script(*rig.partner, 1000, false);
  script.accept();
  bool swapped = false;
  std::int32_t oidB = -1;
  script.run(1, [&](std::vector<Quit>& q, const std::vector<Unit>&) {
    // The store is built once data flows.
    if (oidB < 0) oidB = oidOf(rig.s(), src + "/b.bin");
    ASSERT_GE(oidB, 0);
    // While a.bin is sent, b.bin becomes a directory: its open fails.
    if (!swapped) {
      ASSERT_EQ(::unlink((src + "/b.bin").c_str()), 0);
      ASSERT_EQ(::mkdir((src + "/b.bin").c_str(), 0755), 0);
      swapped = true;
    }
    // Once a.bin is done (and b.bin failed), the partner claims b.bin
    // complete as well.
    bool closed = false;
    for (const Quit& r : q) closed = closed || r.status == 'C';
    if (closed) q.push_back({oidB, 'C', 100, "", 0, "", ""});
  });
  joinSession(rig.s());
  struct stat st {};
  EXPECT_EQ(::stat((src + "/b.bin").c_str(), &st), 0) << "a failed source is never erased";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(::stat((src + "/a.bin").c_str(), &st), 0) << "a completed source is erased";
  EXPECT_EQ(rig.s().getState(), 'E');
  EXPECT_TRUE(engine.logged("63018"));
}

TEST_F(SenderTest, AbortOnErrorEndsWith63006) {
  writeBytes(src + "/a.bin", pattern(10 * 32236, 9));
  writeBytes(src + "/b.bin", pattern(100, 10));
  writeBytes(src + "/c.bin", pattern(100, 11));
  Settings o;
  o.asyncMax = 1;
  o.asyncNum = 1;
  o.abortOnError = 'Y';
  Rig rig(engine, request(src + "/*", 'Y'), o);
  Script script(*rig.partner, 1000, false);
  script.accept();
  bool swapped = false;
  script.run(1, [&](std::vector<Quit>&, const std::vector<Unit>&) {
    if (!swapped) {
      ASSERT_EQ(::unlink((src + "/b.bin").c_str()), 0);
      ASSERT_EQ(::mkdir((src + "/b.bin").c_str(), 0755), 0);
      swapped = true;
    }
  });
  EXPECT_EQ(script.endNumber, 63006);
  joinSession(rig.s());
  // c.bin never went.
  for (const Unit& u : script.stream.units) {
    if ((u.control & 0xFF) == 1) {
      EXPECT_NE(ftpeer::controlEntries(u.bytes).at("FNAME"), src + "/c.bin");
    }
  }
  EXPECT_EQ(rig.s().getState(), 'E');
  EXPECT_TRUE(engine.logged("63006"));
}

// A source whose read fails with abort_on_error: the stream still ends with
// its sync, so that a receiver that confirms only every async_quit_num
// messages confirms what it has, and FTXEND carries 63006. The source is
// this process's memory file (named without the "self" link): its read at
// offset 0, never mapped, fails with EIO.
TEST_F(SenderTest, AReadFailureWithAbortEndsWithFtxEnd63006WhateverTheWindow) {
  for (const std::int32_t window : {4, 16}) {
    SCOPED_TRACE(window);
    Settings o;
    o.asyncMax = window;
    o.asyncNum = window;
    o.abortOnError = 'Y';
    fttx::Request r;
    r.id = 1000 + window;
    r.srcFile = "/proc/" + std::to_string(::getpid()) + "/mem";
    Rig rig(engine, r, o);
    Script script(*rig.partner, r.id, false);
    script.accept();
    script.run(window);
    EXPECT_EQ(script.endNumber, 63006);
    joinSession(rig.s());
    EXPECT_EQ(commands(script.stream.units), "OS");
    EXPECT_EQ(rig.s().getState(), 'E');
    const std::string id = std::to_string(r.id);
    EXPECT_TRUE(engine.logged("U00063006 " + id + "|"));
    EXPECT_TRUE(engine.logged("U00011409 " + id));
  }
}

// The restart pass sends every file the partner asked again, also the
// last ones of the store; each says so once (63008, in the log and the
// report), after the one 11410 of its first sending.
TEST_F(SenderTest, TheRestartPassSendsEveryFileAnsweredR) {
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    writeBytes(src + "/" + names[i], pattern(40000 + 1000 * i, 20 + static_cast<unsigned>(i)));
  }
  for (const std::size_t restarted : {2u, 3u}) {
    SCOPED_TRACE(restarted);
    fttx::Request r = request(src + "/*", 'Y');
    r.id = 1000 + static_cast<std::int32_t>(restarted);
    Settings o;
    o.asyncMax = 1;
    o.asyncNum = 1;
    Rig rig(engine, r, o);
    Script script(*rig.partner, r.id, false);
    script.accept();
    // The store's last `restarted` records are answered 'R' once.
    std::set<std::int32_t> asked;
    std::vector<std::string> expected;
    script.run(1, [&](std::vector<Quit>& q, const std::vector<Unit>&) {
      ft::StatusStore& store = rig.s().statusStore();
      const std::int32_t count = store.getRecordCount();
      for (Quit& record : q) {
        const ft::StatusRecord found = store.findRecord(record.fileId);
        if (!found || record.status != 'C' || asked.count(record.fileId) != 0) continue;
        for (std::int32_t k = count - static_cast<std::int32_t>(restarted); k < count; ++k) {
          if (store.recordAt(k).oid() != record.fileId) continue;
          record.status = 'R';
          asked.insert(record.fileId);
        }
      }
      if (expected.empty()) {
        for (std::int32_t k = count - static_cast<std::int32_t>(restarted); k < count; ++k) {
          expected.emplace_back(store.sourceName(store.recordAt(k)));
        }
      }
    });
    EXPECT_EQ(script.endNumber, 0);
    joinSession(rig.s());
    const std::string seq = commands(script.stream.units);
    const std::size_t firstSync = seq.find('S');
    ASSERT_NE(firstSync, std::string::npos);
    std::vector<std::string> second;
    for (std::size_t i = firstSync + 1; i < script.stream.units.size(); ++i) {
      const Unit& u = script.stream.units[i];
      if ((u.control & 0xFF) == 1) second.push_back(ftpeer::controlEntries(u.bytes).at("FNAME"));
    }
    EXPECT_EQ(asked.size(), restarted);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(rig.s().getState(), 'F');
    const std::string log = engine.logText();
    const auto count = [&log](const std::string& text) {
      std::size_t n = 0;
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
      }
      return n;
    };
    const std::string id = std::to_string(r.id) + "|";
    int reported = 0;
    for (const fttest::ReportLine& line : fttest::readReportFile(engine.reportPath(r.id)).lines) {
      if (line.number == 63008) ++reported;
    }
    EXPECT_EQ(reported, static_cast<int>(restarted));
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::string path = src + "/" + name;
      const bool again = std::find(expected.begin(), expected.end(), path) != expected.end();
      EXPECT_EQ(count("U00011410 " + id + path + "|"), 1u);
      EXPECT_EQ(count("U00063008 " + id + path + "|"), again ? 1u : 0u);
    }
  }
}

// A connection lost while data flows: every FTXSTA the server gets, the
// sender's last one and each the statistic task sends later, counts as sent
// what the partner confirmed, not what was read.
TEST_F(SenderTest, AfterALostConnectionTheStatisticCarriesTheConfirmedSizes) {
  writeBytes(src + "/a.bin", pattern(100, 30));
  writeBytes(src + "/b.bin", pattern(20 * 32236, 31));
  Settings o;
  o.asyncMax = 2;
  o.asyncNum = 1;
  Rig rig(engine, request(src + "/*", 'Y'), o);
  Script script(*rig.partner, 1000, false);
  script.accept();
  // The first FTXDATA holds a.bin whole: it is confirmed with its size.
  auto first = rig.partner->receive();
  ASSERT_TRUE(first.has_value());
  script.stream.feed(first->data() + 20, first->size() - 20);
  std::vector<Quit> q;
  for (Quit c : script.confirmations(0)) {
    c.filesize = 100;
    q.push_back(c);
  }
  ASSERT_EQ(q.size(), 1u);
  rig.partner->send(ftpeer::ftxQuit(1000, q));
  ASSERT_TRUE(rig.partner->receiveName("FTXDATA ").has_value());
  ASSERT_TRUE(rig.partner->receiveName("FTXDATA ").has_value());
  rig.partner.reset();
  joinSession(rig.s());
  EXPECT_EQ(rig.s().getState(), 'E');
  // More was read than confirmed: the three FTXDATA carried b.bin's start.
  EXPECT_GT(rig.s().statusStore().statistic().get(ft::Statistic::Counter::kSentSize), 100);
  ft::StatisticTask task(rig.s());
  task.run();
  task.run();
  const auto sta = queuedNamed(engine, "FTXSTA  ");
  ASSERT_GE(sta.size(), 3u);
  for (const Bytes& m : sta) {
    EXPECT_LE(ftpeer::le(m, 48, 8), 100) << "sent_size";
  }
  for (std::size_t i = sta.size() - 3; i < sta.size(); ++i) {
    const Bytes& m = sta[i];
    EXPECT_EQ(m.at(40), 'E');
    EXPECT_EQ(ftpeer::le(m, 48, 8), 100) << "sent_size";
    // The file size stays the sources' (only a finished transfer sets it).
    EXPECT_EQ(ftpeer::le(m, 32, 8), 100 + 20 * 32236);
  }
  EXPECT_TRUE(engine.logged("U00011409 1000"));
}

// A transfer id run again from its start (restart '0') over the store an
// earlier run of it left: its statistic counts this run only.
TEST_F(SenderTest, ARunOfTheSameIdFromItsStartCountsOnlyItself) {
  writeBytes(src + "/a.bin", pattern(3000, 40));
  writeBytes(src + "/b.bin", pattern(4000, 41));
  std::map<std::string, std::int64_t> runs[2];
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Rig rig(engine, request(src + "/*", 'Y'), Settings{});
    Script script(*rig.partner, 1000, false);
    script.accept();
    // The first run: b.bin fails at the partner and the store stays.
    script.run(2, [&](std::vector<Quit>& q, const std::vector<Unit>&) {
      for (Quit& r : q) {
        if (run == 0 && r.fileId == oidOf(rig.s(), src + "/b.bin")) {
          r.status = 'E';
          r.mslId = 63024;
        }
      }
    });
    joinSession(rig.s());
    EXPECT_EQ(rig.s().getState(), run == 0 ? 'E' : 'F');
    const auto sta = queuedNamed(engine, "FTXSTA  ");
    ASSERT_FALSE(sta.empty());
    const Bytes& last = sta.back();
    runs[run] = {{"files_sent", ftpeer::le(last, 24, 4)},
                 {"files_successful", ftpeer::le(last, 28, 4)},
                 {"compressed_size", ftpeer::le(last, 56, 8)},
                 {"datastream_size", ftpeer::le(last, 64, 8)}};
  }
  EXPECT_EQ(runs[0]["files_sent"], 2);
  EXPECT_EQ(runs[0]["files_successful"], 1);
  EXPECT_EQ(runs[1]["files_sent"], 2);
  EXPECT_EQ(runs[1]["files_successful"], 2);
  EXPECT_EQ(runs[1]["compressed_size"], runs[0]["compressed_size"]);
  EXPECT_EQ(runs[1]["datastream_size"], runs[0]["datastream_size"]);
}

// A partner that resets the connection before the session's first frame:
// that write fails (ECONNRESET), the session ends as one whose connection
// went (63073; a sender 'E', its FTXSTA and 11409), and the frame that
// could not go is freed (the checked build's leak checker sees every block
// at the exit).
TEST_F(SenderTest, APartnerThatResetsAtOnceEndsTheSessionAndLeavesNothing) {
  writeBytes(src + "/a.bin", "abc");
  ftpeer::Checker checker;
  ftpeer::useRealRunnables(engine.module, checker);
  ftpeer::setTransferEnvironment(*engine.context);
  for (const bool receiving : {false, true}) {
    SCOPED_TRACE(receiving ? "receiving" : "sending");
    fttx::Request r;
    r.id = receiving ? 1101 : 1100;
    r.name = receiving ? "FTXRECV" : "FTXSEND";
    r.srcFile = src + "/a.bin";
    r.dstFile = src + "/a.out";
    Bytes m = requestBytes(r, Settings{});
    ftpeer::put(m, 600, 0, 4);  // the sender's names are '/'-separated
    ft::TransferSession s(engine.module);
    if (receiving) {
      s.openReceive(m);
    } else {
      s.openSend(m);
      s.setSavedRequest(m);
    }
    Partner partner(s);
    partner.reset(s);
    engine.takeQueued();
    s.start();
    joinSession(s);
    const std::string id = std::to_string(r.id);
    EXPECT_TRUE(engine.logged("U00063073 " + id + "|PARTNER|"));
    EXPECT_FALSE(engine.logged("U02000139 "));
    if (receiving) {
      EXPECT_FALSE(s.success.load());
      EXPECT_TRUE(s.finished.load());
    } else {
      EXPECT_EQ(s.getState(), 'E');
      const auto sta = queuedNamed(engine, "FTXSTA  ");
      ASSERT_EQ(sta.size(), 1u);
      EXPECT_EQ(sta[0].at(40), 'E');
      EXPECT_TRUE(engine.logged("U00011409 " + id));
    }
    EXPECT_TRUE(s.close(30));
  }
}

TEST_F(SenderTest, ARefusalOfThePartnerEndsTheTransferWithItsNumber) {
  writeBytes(src + "/a.bin", "abc");
  fttx::Request r;
  r.srcFile = src + "/a.bin";
  Rig rig(engine, r, Settings{});
  auto recv = rig.partner->receive();
  ASSERT_TRUE(recv.has_value());
  rig.partner->send(ftpeer::ftxRecvq(1000, 63020, "1000|/t|"));
  joinSession(rig.s());
  const auto sendq = queuedNamed(engine, "FTXSENDQ");
  ASSERT_EQ(sendq.size(), 1u);
  EXPECT_EQ(ftpeer::le(sendq[0], 36, 4), 63020);
  EXPECT_TRUE(engine.logged("11479"));
  EXPECT_TRUE(rig.s().markedForDelete.load());
}

TEST_F(SenderTest, AMissingSourceIsReportedWithoutAskingThePartner) {
  fttx::Request r;
  r.srcFile = src + "/none.bin";
  Rig rig(engine, r, Settings{});
  joinSession(rig.s());
  const auto sendq = queuedNamed(engine, "FTXSENDQ");
  ASSERT_EQ(sendq.size(), 1u);
  EXPECT_EQ(ftpeer::le(sendq[0], 36, 4), 63016);
  EXPECT_FALSE(rig.partner->receive(200).has_value());
}

// "skipSendQ=" with Y or T (any case) on the sending side keeps the start's
// FTXSENDQ from the server; a refusal is still answered.
TEST_F(SenderTest, SkipSendQSuppressesOnlyTheStartsFtxSendQ) {
  writeBytes(src + "/a.bin", pattern(2000, 50));
  const struct {
    const char* rest;
    std::size_t sendqs;
  } cases[] = {{"1=#skipSendQ=Y#", 0},
               {"1=#x=1;skipSendQ=t#", 0},
               {"1=#skipSendQ=N#", 1},
               {"2=#skipSendQ=Y#", 1},
               {"1=#skipSendQ=#", 1}};
  std::int32_t id = 1100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    fttx::Request r;
    r.id = ++id;
    r.srcFile = src + "/a.bin";
    r.rest = c.rest;
    Rig rig(engine, r, Settings{});
    Script script(*rig.partner, r.id, false);
    script.accept();
    script.run(2);
    EXPECT_EQ(script.endNumber, 0);
    joinSession(rig.s());
    EXPECT_EQ(rig.s().getState(), 'F');
    EXPECT_EQ(queuedNamed(engine, "FTXSENDQ").size(), c.sendqs);
  }
  fttx::Request r;
  r.id = 1199;
  r.srcFile = src + "/none.bin";
  r.rest = "1=#skipSendQ=Y#";
  Rig rig(engine, r, Settings{});
  joinSession(rig.s());
  const auto sendq = queuedNamed(engine, "FTXSENDQ");
  ASSERT_EQ(sendq.size(), 1u);
  EXPECT_EQ(ftpeer::le(sendq[0], 36, 4), 63016);
}

// FTXSENDQ belongs to the server session the transfer started in: after a
// new logon it is dropped, the transfer itself goes on.
TEST_F(SenderTest, ANewServerSessionDropsTheFtxSendQ) {
  writeBytes(src + "/a.bin", pattern(2000, 52));
  for (const std::int32_t refusal : {0, 63020}) {
    SCOPED_TRACE(refusal);
    fttx::Request r;
    r.id = 1200 + (refusal != 0 ? 1 : 0);
    r.srcFile = src + "/a.bin";
    Rig rig(engine, r, Settings{});
    auto recv = rig.partner->receive();
    ASSERT_TRUE(recv.has_value());
    engine.context->sessionId.fetch_add(1);
    rig.partner->send(refusal == 0
                          ? ftpeer::ftxRecvq(r.id)
                          : ftpeer::ftxRecvq(r.id, refusal, std::to_string(r.id) + "|/t|"));
    if (refusal == 0) {
      Script script(*rig.partner, r.id, false);
      script.run(2);
      EXPECT_EQ(script.endNumber, 0);
    }
    joinSession(rig.s());
    if (refusal == 0) {
      EXPECT_EQ(rig.s().getState(), 'F');
    }
    EXPECT_TRUE(queuedNamed(engine, "FTXSENDQ").empty());
  }
}

// An FTXQUIT whose flag says more follow records its confirmations but
// neither opens the window nor lets the sender end; the one with the flag
// does.
TEST_F(SenderTest, AnFtxQuitWithoutItsLastFlagNeitherEndsNorOpensTheWindow) {
  writeBytes(src + "/a.bin", pattern(3000, 51));
  Settings o;
  o.asyncMax = 1;
  o.asyncNum = 1;
  fttx::Request r;
  r.srcFile = src + "/a.bin";
  Rig rig(engine, r, o);
  Script script(*rig.partner, 1000, false);
  script.accept();
  auto data = rig.partner->receive();
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(ftpeer::name(*data), "FTXDATA ");
  script.stream.feed(data->data() + 20, data->size() - 20);
  ASSERT_EQ(commands(script.stream.units), "ODCS");
  // Every confirmation, but not the last FTXQUIT: the sender waits.
  rig.partner->send(ftpeer::ftxQuit(1000, script.confirmations(0), 0));
  EXPECT_FALSE(rig.partner->receive(300).has_value());
  // The last one carries nothing; the file counts as confirmed by the first.
  rig.partner->send(ftpeer::ftxQuit(1000, {}, 1));
  auto end = rig.partner->receive();
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(ftpeer::name(*end), "FTXEND  ");
  EXPECT_EQ(ftpeer::le(*end, 20, 4), 0);
  rig.partner->send(ftpeer::ftxEndq(1000));
  joinSession(rig.s());
  EXPECT_EQ(rig.s().getState(), 'F');
  ft::StatusStore& store = rig.s().statusStore();
  ASSERT_EQ(store.getRecordCount(), 1);
  EXPECT_EQ(store.recordAt(0).status(), 'C');
}

TEST_F(SenderTest, ARestartGoesOnFromTheEarlierRunsStoreWithAReportOfItsOwn) {
  writeBytes(src + "/a.bin", pattern(3000, 6));
  writeBytes(src + "/b.bin", pattern(4000, 7));
  {
    Rig rig(engine, request(src + "/*", 'Y'), Settings{});
    Script script(*rig.partner, 1000, false);
    script.accept();
    // b.bin fails at the partner: the run ends 'E', its store stays.
    script.run(2, [&](std::vector<Quit>& q, const std::vector<Unit>&) {
      for (Quit& r : q) {
        if (r.fileId == oidOf(rig.s(), src + "/b.bin")) {
          r.status = 'E';
          r.mslId = 63024;
        }
      }
    });
    joinSession(rig.s());
    EXPECT_EQ(rig.s().getState(), 'E');
  }
  engine.takeQueued();
  fttx::Request r = request(src + "/*", 'Y');
  r.id = 1001;
  r.restart = '1';
  Settings o;
  o.firstId = 1000;
  Rig rig(engine, r, o);
  Script script(*rig.partner, 1001, false);
  const Bytes recv = script.accept();
  ASSERT_GE(recv.size(), 784u);
  EXPECT_EQ(recv[609], '1');
  script.run(2);
  EXPECT_EQ(script.endNumber, 0);
  joinSession(rig.s());
  // Only what the earlier run did not complete comes again.
  std::vector<std::string> opened;
  for (const Unit& u : script.stream.units) {
    if ((u.control & 0xFF) == 1) opened.push_back(ftpeer::controlEntries(u.bytes).at("FNAME"));
  }
  EXPECT_EQ(opened, std::vector<std::string>{src + "/b.bin"});
  EXPECT_EQ(rig.s().getState(), 'F');
  EXPECT_FALSE(engine.logged("63042"));
  const auto sendq = queuedNamed(engine, "FTXSENDQ");
  ASSERT_EQ(sendq.size(), 1u);
  EXPECT_EQ(ftpeer::le(sendq[0], 36, 4), 0);
}

TEST_F(SenderTest, ARestartUnderTheEarlierRunsOwnIdReopensItsReport) {
  writeBytes(src + "/a.bin", pattern(3000, 8));
  fttx::Request r;
  r.srcFile = src + "/a.bin";
  {
    Rig first(engine, r, Settings{});
    Script script(*first.partner, 1000, false);
    script.accept();
    // The partner could not write the file: store and report stay.
    script.run(2, [](std::vector<Quit>& q, const std::vector<Unit>&) {
      for (Quit& record : q) {
        if (record.status == 'C') record = {record.fileId, 'E', 0, "", 63024, "1000|/t|x|", ""};
      }
    });
    joinSession(first.s());
    EXPECT_EQ(first.s().getState(), 'E');
  }
  engine.takeQueued();
  r.restart = '1';
  Settings o;
  o.firstId = 1000;
  Rig rig(engine, r, o);
  Script script(*rig.partner, 1000, false);
  const Bytes recv = script.accept();
  ASSERT_GE(recv.size(), 784u);
  EXPECT_EQ(recv[609], '1');
  script.run(2);
  EXPECT_EQ(script.endNumber, 0);
  joinSession(rig.s());
  EXPECT_FALSE(engine.logged("63042"));
  std::string data;
  for (const Unit& u : script.stream.units) {
    if ((u.control & 0xFF) == 0) data += u.bytes;
  }
  EXPECT_EQ(data, pattern(3000, 8));
  EXPECT_EQ(rig.s().getState(), 'F');
}

}  // namespace sendertest
