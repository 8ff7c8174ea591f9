// Crash points of a file's last steps: the receiver's close, move into place
// and confirmation, and the sender's record of a confirmation with the erase
// of its source, each killed at every system call. After each kill the
// source may be gone only when the destination is complete under its final
// name (md5sum), the status store left behind opens, and a restart (a new
// pair of sessions with restart '1' over the same store) completes the rest:
// the destination complete, no temporary file left, the source erased when
// the request asks for it. An append written into a target that was there,
// killed at every system call of its writing, resumes over exactly what
// the receiver's record proves, or is refused with the target as found.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/filetransfer/file_context_test_util.h"
#include "agent/filetransfer/runnable_test_util.h"
#include "agent/filetransfer/sender.h"
#include "agent/filetransfer/status_store.h"
#include "tests/support/killed_writer.h"

namespace crashpoints {

using ftpeer::Bytes;
using ftpeer::tempNames;

constexpr std::int32_t kFirst = 3100;    // the transfer killed
constexpr std::int32_t kRestart = 3101;  // the one continuing it
// Over 1 MiB, so that digests and restart points are kept; a small file
// goes whole again.
constexpr std::size_t kLarge = (1 << 20) + 300000;
constexpr std::size_t kSmall = 70000;
constexpr std::size_t kPoint = 1 << 20;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rnd());
  return s;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The MD5 of the first `n` bytes as a restart point.
ft::RestartPoint pointAt(const std::string& dir, const std::string& content, std::size_t n) {
  jxtest::writeFile(dir + "/prefix", content.substr(0, n));
  const std::string md5 = fctx::md5sum(dir + "/prefix");
  ft::RestartPoint p{static_cast<std::int64_t>(n), {}};
  for (int i = 0; i < 16; ++i) {
    p.digest[i] = static_cast<std::uint8_t>(std::stoi(md5.substr(2 * i, 2), nullptr, 16));
  }
  return p;
}

struct Options {
  char erase = 'N';
  char override = 'Y';
};

// A sender that handles one FTXQUIT body by itself, as its loop does.
class Confirming : public ft::SenderRunnable {
 public:
  using ft::SenderRunnable::SenderRunnable;
  void confirm(const Bytes& body) { confirmPackets(body); }
};

// One engine with the real sender and receiver threads, a source file and a
// destination directory.
class CrashPoints {
 public:
  explicit CrashPoints(std::size_t size) {
    ftpeer::useRealRunnables(engine.module, checker);
    ftpeer::setTransferEnvironment(*engine.context, true);
    src = engine.dir.file("src.bin");
    dstDir = engine.dir.file("dst");
    dst = dstDir + "/dst.bin";
    EXPECT_EQ(::mkdir(dstDir.c_str(), 0755), 0);
    content = randomBytes(size, 5);
    writeSource();
    sourceMd5 = fctx::md5sum(src);
    if (size > kPoint) point = pointAt(engine.dir.file(""), content, kPoint);
  }

  void writeSource() { jxtest::writeFile(src, content); }

  fctx::Transfer transfer(std::int32_t id, char restart, const Options& o) const {
    fctx::Transfer t;
    t.request.id = id;
    t.request.srcFile = src;
    t.request.dstFile = dst;
    t.request.restart = restart;
    t.chars[fctx::kErase] = o.erase;
    t.chars[fctx::kOverride] = o.override;
    if (restart == '1') t.id2 = kFirst;
    return t;
  }

  // Everything of an earlier round gone: store, report, destination,
  // temporary files; the source as it was.
  void reset() {
    for (std::int32_t id : {kFirst, kRestart}) {
      ::unlink(engine.storePath(id).c_str());
      ::unlink(engine.reportPath(id).c_str());
    }
    ::unlink(dst.c_str());
    for (const std::string& t : tempNames(dstDir)) ::unlink((dstDir + "/" + t).c_str());
    writeSource();
  }

  // The first transfer's store: the file sent, not yet confirmed; with
  // `withPoint` both sides' restart points at 1 MiB, as the confirmations
  // of the first run stored them.
  std::unique_ptr<ft::TransferSession> firstStore(const Options& o, bool withPoint) {
    auto s = fctx::sender(engine, transfer(kFirst, '0', o));
    ft::StatusRecord r = s->statusStore().recordAt(0);
    r.setStatus('A');
    if (withPoint) {
      r.setSourceRestart(point);
      r.setDestinationRestart(point);
    }
    s->statusStore().flush();
    return s;
  }

  // What the store left behind says of the file: its status, or 0 when it
  // does not open as a store (a failure of the test).
  char storedStatus() {
    ft::StatusStore shell;
    char status = 0;
    try {
      shell.open(tstring(engine.storePath(kFirst).c_str()));
      shell.load();
      if (shell.getRecordCount() == 1) status = shell.recordAt(0).status();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the store does not open: " << e.what();
    }
    shell.close(false);
    return status;
  }

  // The restart: a sending and a receiving session continuing kFirst, run
  // to their end through the real threads.
  void restart(const Options& o) {
    fctx::Transfer t = transfer(kRestart, '1', o);
    Bytes send = t.bytes();
    Bytes recv = send;
    std::memcpy(recv.data(), "FTXRECV ", 8);
    ftpeer::put(recv, 600, 0, 4);
    auto sender = std::make_unique<ft::TransferSession>(engine.module);
    sender->openSend(send);
    sender->setSavedRequest(send);
    auto receiver = std::make_unique<ft::TransferSession>(engine.module);
    receiver->openReceive(recv);
    ftpeer::Link link(*sender, *receiver);
    receiver->start();
    sender->start();
    ASSERT_TRUE(ftpeer::ended(*sender, 60000));
    ASSERT_TRUE(ftpeer::ended(*receiver, 60000));
    EXPECT_EQ(sender->getState(), 'F') << engine.logText();
    sender->close(30);
    receiver->close(30);
  }

  // The restart's outcome: the destination complete, nothing temporary
  // left, the source erased when asked.
  void expectCompleted(const Options& o) {
    ASSERT_TRUE(exists(dst));
    EXPECT_EQ(fctx::md5sum(dst), sourceMd5);
    EXPECT_TRUE(tempNames(dstDir).empty());
    EXPECT_EQ(exists(src), o.erase != 'Y');
  }

  // A source is gone only when its destination is complete.
  void expectSourceOnlyGoneWhenComplete() {
    if (exists(src)) return;
    ASSERT_TRUE(exists(dst)) << "the source is gone, the destination is not there";
    EXPECT_EQ(fctx::md5sum(dst), sourceMd5);
  }

  fttx::Engine engine;
  ftpeer::Checker checker;
  std::string src, dstDir, dst, content, sourceMd5;
  ft::RestartPoint point;
};

struct ReceiverCase {
  const char* name;
  Options options;
  bool withPoint;  // a large file with restart points, else a small one
};

class ReceiverClose : public ::testing::TestWithParam<ReceiverCase> {};

// The receiver has written the whole file under its temporary name; the
// close unit moves it into place and confirms it. Killed anywhere there, the
// sender never saw 'C': the restart sends the file again (from the restart
// point when there is one) and finds the temporary file or the target.
TEST_P(ReceiverClose, KilledAtEachCallTheRestartCompletesTheFile) {
  const ReceiverCase c = GetParam();
  CrashPoints t(c.withPoint ? kLarge : kSmall);
  const std::size_t size = t.content.size();
  std::unique_ptr<ft::TransferSession> receiving;
  std::unique_ptr<ft::ReceiverContext> context;
  int temporaryOnly = 0;
  int moved = 0;
  const int rounds = jxtest::killAtEachSystemCall(
      [&] {
        t.reset();
        std::int32_t oid = 0;
        {
          auto first = t.firstStore(c.options, c.withPoint);
          oid = first->statusStore().recordAt(0).oid();
        }
        receiving = fctx::receiver(t.engine, t.transfer(kFirst, '0', c.options));
        context = std::make_unique<ft::ReceiverContext>(*receiving);
        CompressError error{};
        const std::string open = fctx::block(
            {{"OID", std::to_string(oid)}, {"FNAME", t.src}, {"SIZ", std::to_string(size)}});
        ft::ReceiverContext::compressWrite(context.get(),
                                           reinterpret_cast<const std::uint8_t*>(open.data()),
                                           static_cast<std::int32_t>(open.size()), 0, 1, &error);
        ASSERT_TRUE(context->isFileOpen());
        for (std::size_t at = 0; at < size; at += 65536) {
          const std::size_t n = std::min<std::size_t>(65536, size - at);
          ft::ReceiverContext::compressWrite(
              context.get(), reinterpret_cast<const std::uint8_t*>(t.content.data() + at),
              static_cast<std::int32_t>(n), 0, 0, &error);
        }
      },
      [&] {
        jx7::setAgentLog(nullptr);
        CompressError error{};
        ft::ReceiverContext::compressWrite(context.get(), nullptr, 0, 0, 2, &error);
        const auto confirmed = fctx::confirmations(*context);
        return confirmed.size() == 1 && confirmed[0].status == 'C';
      },
      [&](bool killed) {
        // This process's copy of the context only closes its descriptor.
        context.reset();
        receiving.reset();
        if (exists(t.dst)) {
          ++moved;
          EXPECT_EQ(fctx::md5sum(t.dst), t.sourceMd5) << "a target that is not complete";
        } else {
          ++temporaryOnly;
          EXPECT_EQ(tempNames(t.dstDir).size(), 1u);
        }
        EXPECT_TRUE(exists(t.src));
        EXPECT_NE(t.storedStatus(), 'C');
        if (!killed) return;
        t.restart(c.options);
        t.expectCompleted(c.options);
      });
  if (rounds < 0) GTEST_SKIP() << "tracing is not permitted here";
  EXPECT_GT(temporaryOnly, 0);
  EXPECT_GT(moved, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverClose,
    ::testing::Values(ReceiverCase{"eraseFromRestartPoint", {'Y', 'Y'}, true},
                      ReceiverCase{"keepWholeFileAgain", {'N', 'Y'}, false},
                      ReceiverCase{"noOverrideWholeFileAgain", {'N', 'N'}, false},
                      ReceiverCase{"noOverrideFromRestartPoint", {'Y', 'N'}, true}),
    [](const ::testing::TestParamInfo<ReceiverCase>& info) { return info.param.name; });

// The partner confirmed the file 'C' (it is complete under its final name);
// the sender records that in its store and erases the source. Killed
// anywhere there, the restart erases a source the store holds as confirmed,
// or sends the file again.
TEST(SenderConfirm, KilledAtEachCallTheRestartErasesTheConfirmedSource) {
  const Options o{'Y', 'Y'};
  CrashPoints t(kSmall);
  std::unique_ptr<ft::TransferSession> sending;
  std::unique_ptr<Confirming> sender;
  Bytes quit;
  int confirmedWithSource = 0;
  const int rounds = jxtest::killAtEachSystemCall(
      [&] {
        t.reset();
        jxtest::writeFile(t.dst, t.content);  // what the partner completed
        sending = t.firstStore(o, false);
        sender = std::make_unique<Confirming>(*sending);
        const ft::StatusRecord r = sending->statusStore().recordAt(0);
        ftpeer::Quit confirmed;
        confirmed.fileId = r.oid();
        confirmed.status = 'C';
        confirmed.filesize = static_cast<std::int64_t>(t.content.size());
        confirmed.name = t.dst;
        quit = ftpeer::ftxQuit(kFirst, {confirmed});
      },
      [&] {
        jx7::setAgentLog(nullptr);
        sender->confirm(quit);
        return true;
      },
      [&](bool killed) {
        sender.reset();
        sending.reset();
        t.expectSourceOnlyGoneWhenComplete();
        const char status = t.storedStatus();
        if (status == 'C' && exists(t.src)) ++confirmedWithSource;
        if (!killed) {
          EXPECT_EQ(status, 'C');
          EXPECT_FALSE(exists(t.src));
          return;
        }
        t.restart(o);
        t.expectCompleted(o);
      });
  if (rounds < 0) GTEST_SKIP() << "tracing is not permitted here";
  EXPECT_GT(confirmedWithSource, 0);
}

// An append to a file that was there, its receiver killed at every system
// call while it writes (blocks of 16 KiB, each recorded before it is
// written), then resumed as the sender resumes a begun append without a
// point (a point at 0 matching no bytes): the resume cuts what the record
// proves was appended and takes the file whole, so that the target ends as
// its own bytes and the file once; only where the receiver left no record
// of its appending (killed before it kept one, or after the file was done
// and its record gone) is the resume refused (11489), the target then
// holding its own bytes or its own and the file whole, as found.
TEST(ReceiverAppend, KilledAtEachCallTheResumeTakesOnlyWhatTheRecordProves) {
  CrashPoints t(kSmall);
  const std::string own = "the target's own bytes;\n";
  const Options o{'N', 'A'};
  const std::size_t size = t.content.size();
  std::unique_ptr<ft::TransferSession> receiving;
  std::unique_ptr<ft::ReceiverContext> context;
  std::int32_t oid = 0;
  int resumed = 0;
  int refused = 0;
  const auto send = [&](ft::ReceiverContext& r, const std::string& bytes, std::int32_t control) {
    CompressError error{};
    ft::ReceiverContext::compressWrite(&r, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       static_cast<std::int32_t>(bytes.size()), 0, control, &error);
  };
  const auto open = [&](ft::ReceiverContext& r, const char* point) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"OID", std::to_string(oid)}, {"FNAME", t.src}, {"SIZ", std::to_string(size)}};
    if (point != nullptr) entries.push_back({"RST", point});
    send(r, fctx::block(entries), 1);
  };
  const int rounds = jxtest::killAtEachSystemCall(
      [&] {
        t.reset();
        jxtest::writeFile(t.dst, own);
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(t.engine.dir.path())) {
          if (entry.path().extension() == ".made") std::filesystem::remove(entry.path());
        }
        {
          auto first = t.firstStore(o, false);
          oid = first->statusStore().recordAt(0).oid();
        }
        receiving = fctx::receiver(t.engine, t.transfer(kFirst, '0', o));
        context = std::make_unique<ft::ReceiverContext>(*receiving);
      },
      [&] {
        jx7::setAgentLog(nullptr);
        open(*context, nullptr);
        for (std::size_t at = 0; at < size; at += 16384) {
          send(*context, t.content.substr(at, 16384), 0);
        }
        send(*context, std::string(), 2);
        const auto confirmed = fctx::confirmations(*context);
        return !confirmed.empty() && confirmed.back().status == 'C';
      },
      [&](bool killed) {
        context.reset();
        receiving.reset();
        const std::string held = jxtest::readFile(t.dst);
        if (!killed) {
          EXPECT_TRUE(held == own + t.content);
          return;
        }
        auto again = fctx::receiver(t.engine, t.transfer(kRestart, '1', o));
        ft::ReceiverContext r(*again);
        open(r, "000000000000000000000000000000000000000000000000");
        if (!r.isFileOpen()) {
          ++refused;
          const auto confirmed = fctx::confirmations(r);
          ASSERT_FALSE(confirmed.empty());
          EXPECT_EQ(confirmed.back().mslId, 11489);
          EXPECT_TRUE(jxtest::readFile(t.dst) == held);
          EXPECT_TRUE(held == own || held == own + t.content) << held.size();
          return;
        }
        ++resumed;
        for (std::size_t at = 0; at < size; at += 65536) send(r, t.content.substr(at, 65536), 0);
        send(r, std::string(), 2);
        EXPECT_EQ(fctx::confirmations(r).back().status, 'C');
        EXPECT_TRUE(jxtest::readFile(t.dst) == own + t.content) << held.size();
      });
  if (rounds < 0) GTEST_SKIP() << "tracing is not permitted here";
  EXPECT_GT(resumed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace crashpoints
