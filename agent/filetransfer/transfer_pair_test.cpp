// A sending and a receiving session of one engine joined by a protected
// loopback connection move a tree: the target must be byte-identical
// (md5sum over both trees as the oracle), files travel under
// "<id in base 26>_<OID>.tmp" names (behind "agent_", the prefix of the
// agent of agent.ini) while they are written, and none is left afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/filetransfer/runnable_test_util.h"
#include "agent/filetransfer/transfer_session.h"

namespace pairtest {

using ftpeer::Bytes;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char b[4096];
  while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
  ::pclose(p);
  return out;
}
// "md5  relative-path" of every file below `dir`, sorted; and the
// directories.
std::string treeDigest(const std::string& dir) {
  return run("cd '" + dir + "' && find . -type f -print0 | sort -z | xargs -0 -r md5sum; find . " +
             "-type d | sort");
}

void writeBytes(const std::string& path, std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(path, std::ios::binary) << s;
}

using ftpeer::ended;
using ftpeer::Link;
using ftpeer::tempNames;

// A sending session of the FTXSEND and a receiving one of its FTXRECV (the
// sender's names '/'-separated), joined by a link and started.
struct Sessions {
  Sessions(fttx::Engine& engine, Bytes send) {
    Bytes recv = send;
    std::memcpy(recv.data(), "FTXRECV ", 8);
    ftpeer::put(recv, 600, 0, 4);
    sender = std::make_unique<ft::TransferSession>(engine.module);
    sender->openSend(send);
    sender->setSavedRequest(send);
    receiver = std::make_unique<ft::TransferSession>(engine.module);
    receiver->openReceive(recv);
    link = std::make_unique<Link>(*sender, *receiver);
    receiver->start();
    sender->start();
  }
  std::unique_ptr<ft::TransferSession> sender;
  std::unique_ptr<ft::TransferSession> receiver;
  std::unique_ptr<Link> link;
};

struct Case {
  char compress;
  std::int32_t asyncMax;
  std::int32_t asyncNum;
};

class TransferPair : public ::testing::TestWithParam<Case> {};

TEST_P(TransferPair, ATreeArrivesByteIdenticalThroughTemporaryNames) {
  const Case c = GetParam();
  fttx::Engine engine;
  ftpeer::Checker checker;
  ftpeer::useRealRunnables(engine.module, checker);
  ftpeer::setTransferEnvironment(*engine.context);
  const std::string src = engine.dir.file("src");
  const std::string dst = engine.dir.file("dst");
  for (const std::string& d : {src, dst, src + "/sub", src + "/sub/deeper", src + "/empty"}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  }
  writeBytes(src + "/large.bin", 6 * 1024 * 1024 + 17, 1);
  writeBytes(src + "/empty.bin", 0, 2);
  for (int i = 0; i < 40; ++i) {
    writeBytes(src + (i % 2 ? "/sub/" : "/sub/deeper/") + "f" + std::to_string(i),
               static_cast<std::size_t>(i * 977), static_cast<unsigned>(i + 3));
  }
  fttx::Request r;
  r.srcFile = src + "/*";
  r.dstFile = dst + "/*";
  r.wildcard = 'Y';
  r.subdirstruct = 1;
  Bytes send = r.bytes();
  ftpeer::put(send, 716, c.asyncMax, 4);
  ftpeer::put(send, 720, c.asyncNum, 4);
  send[607] = 'Y';  // subdir
  send[608] = static_cast<std::uint8_t>(c.compress);
  Sessions sessions(engine, send);
  ft::TransferSession* sender = sessions.sender.get();
  ft::TransferSession* receiver = sessions.receiver.get();
  // The large file is written under its temporary name beside its target.
  const std::regex temporary("agent_1CC_[0-9]+\\.tmp");
  bool sawTemporary = false;
  for (int i = 0; !ended(*sender, 2); ++i) {
    ASSERT_LT(i, 60000) << "the transfer did not end";
    for (const std::string& n : tempNames(dst)) {
      EXPECT_TRUE(std::regex_match(n, temporary)) << n;
      sawTemporary = true;
    }
  }
  ASSERT_TRUE(ended(*receiver, 60000));
  EXPECT_TRUE(sawTemporary);
  EXPECT_TRUE(tempNames(dst).empty());
  EXPECT_TRUE(tempNames(dst + "/sub").empty());
  EXPECT_EQ(treeDigest(dst), treeDigest(src));
  EXPECT_EQ(sender->getState(), 'F');
  EXPECT_TRUE(receiver->success.load());
  EXPECT_TRUE(engine.logged("11408"));
  sender->close(30);
  receiver->close(30);
}

// Text: the sender sends lines without their ends, the receiver writes its
// own ("nl=" of its side's options; CR LF by default); a last line without
// an end stays without one.
TEST(TransferPairText, LinesArriveWithTheLineEndsOfTheReceiversOptions) {
  const std::string lines = "one\ntwo\n\n" + std::string(70000, 'l') + "\nlast without end";
  std::string crlf;
  for (char ch : lines) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  struct Case {
    std::string rest;
    std::string expected;
  };
  for (const Case& c : {Case{"2=#nl=lf#", lines}, Case{"", crlf}, Case{"2='nl=none'", ""}}) {
    SCOPED_TRACE(c.rest);
    fttx::Engine engine;
    ftpeer::Checker checker;
    ftpeer::useRealRunnables(engine.module, checker);
    ftpeer::setTransferEnvironment(*engine.context);
    const std::string src = engine.dir.file("a.txt");
    const std::string dst = engine.dir.file("b.txt");
    std::ofstream(src, std::ios::binary) << lines;
    fttx::Request r;
    r.srcFile = src;
    r.dstFile = dst;
    r.type = 'T';
    r.rest = c.rest;
    Sessions sessions(engine, r.bytes());
    ft::TransferSession* sender = sessions.sender.get();
    ft::TransferSession* receiver = sessions.receiver.get();
    ASSERT_TRUE(ended(*sender, 60000));
    ASSERT_TRUE(ended(*receiver, 60000));
    std::ifstream in(dst, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string expected = c.expected;
    if (c.rest.find("none") != std::string::npos) {
      for (char ch : lines) {
        if (ch != '\n') expected += ch;
      }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sender->getState(), 'F');
    sender->close(30);
    receiver->close(30);
  }
}

// A read failure with abort_on_error against a receiver that confirms only
// every async_quit_num messages or at a sync: both sides end at once, the
// sender 'E' with 63006, nothing under the target's name.
TEST(TransferPairFailure, AReadFailureWithAbortEndsBothSides) {
  fttx::Engine engine;
  ftpeer::Checker checker;
  ftpeer::useRealRunnables(engine.module, checker);
  ftpeer::setTransferEnvironment(*engine.context);
  const std::string dst = engine.dir.file("copy.bin");
  fttx::Request r;
  // This process's memory: its first read fails with EIO (offset 0 is never
  // mapped); named without the "self" link.
  r.srcFile = "/proc/" + std::to_string(::getpid()) + "/mem";
  r.dstFile = dst;
  Bytes send = r.bytes();
  ftpeer::put(send, 716, 4, 4);
  ftpeer::put(send, 720, 4, 4);
  send[758] = 'Y';  // abort_on_error
  Sessions sessions(engine, send);
  ft::TransferSession* sender = sessions.sender.get();
  ft::TransferSession* receiver = sessions.receiver.get();
  ASSERT_TRUE(ended(*sender, 60000));
  ASSERT_TRUE(ended(*receiver, 60000));
  EXPECT_EQ(sender->getState(), 'E');
  EXPECT_TRUE(engine.logged("U00063006 1000|"));
  EXPECT_FALSE(engine.logged("U00063025"));
  EXPECT_TRUE(receiver->finished.load());
  EXPECT_FALSE(receiver->success.load());
  struct stat st {};
  EXPECT_NE(::stat(dst.c_str(), &st), 0);
  sender->close(30);
  receiver->close(30);
}

INSTANTIATE_TEST_SUITE_P(Windows, TransferPair,
                         ::testing::Values(Case{'0', 1, 1}, Case{'1', 4, 2}, Case{'1', 16, 4}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string("compress") + info.param.compress + "_window" +
                                  std::to_string(info.param.asyncMax);
                         });

}  // namespace pairtest
