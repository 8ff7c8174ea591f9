// The key schedules a context keeps between messages, checked against the
// independent peer testdata/gss_peer.py (written from the sealed-message
// layout alone): a context whose session key changes seals and unseals under
// the new key only, two contexts never share a schedule, sealing and
// unsealing of one context run on two threads at once, and sealing or
// unsealing in place gives the bytes the peer expects.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/gss_test_util.h"
#include "agent/protocol/python_peer_test_util.h"

namespace gss_schedules_test {

using gsstest::bytesOf;
using gsstest::KeySource;
using gsstest::raised;
using peertest::Bytes;
using peertest::hex;
using peertest::unhex;

Bytes pattern(std::size_t n, int seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 13 + seed);
  return v;
}

OM_uint32 number(const std::string& text) { return static_cast<OM_uint32>(std::stoul(text)); }

class Schedules : public ::testing::Test {
 protected:
  void SetUp() override { KeySource::install(); }

  // An established pair; its contexts' session key.
  static std::string established(gsstest::Pair& pair) {
    pair.establish();
    return hex(pair.initiator.context()->sessionKey, kGssKeySize);
  }

  // The peer's sealing of `data` for `ctx` (the receiver) under `key`.
  Bytes peerSeal(const std::string& key, int qop, const Bytes& data, OM_uint32 sequence,
                 const gss_ctx_rec* ctx) {
    return unhex(peer.ask("seal session_key=" + key + " qop=" + std::to_string(qop) +
                          " conf=" + (qop != 0 ? "1" : "0") + " data=" + hex(data) +
                          " seq=" + std::to_string(sequence) +
                          " receiver=" + std::to_string(ctx->ownId))["sealed"]);
  }

  // The peer opens `sealed` under `key` (its digest checked).
  std::map<std::string, std::string> peerUnseal(const std::string& key, const Bytes& sealed) {
    return peer.ask("unseal session_key=" + key + " sealed=" + hex(sealed));
  }

  peertest::PythonPeer peer{"gss_peer.py"};
};

// Every qop's schedule (16, 24 and 32 key bytes, the header's 32) is made,
// then the session key changes: what the context seals opens under the new
// key, what it unseals must have been sealed under the new key.
TEST_F(Schedules, AContextWhoseKeyChangesSealsAndUnsealsUnderTheNewKey) {
  gsstest::Pair pair;
  const std::string oldKey = established(pair);
  gss_ctx_id_t ctx = pair.initiator.context();
  OM_uint32 fromPeer = ctx->receiveCounter;
  for (int qop = 0; qop <= 6; ++qop) {
    const Bytes data = pattern(40, qop);
    GSSBuffer sealed = pair.initiator.wrap(data.data(), data.size(), qop);
    EXPECT_EQ(unhex(peerUnseal(oldKey, bytesOf(sealed))["data"]), data);
    const Bytes in = peerSeal(oldKey, qop, data, ++fromPeer, ctx);
    EXPECT_EQ(bytesOf(pair.initiator.unwrap(in.data(), in.size())), data);
  }

  for (unsigned char& b : ctx->sessionKey) b = static_cast<unsigned char>(b ^ 0x5a);
  const std::string newKey = hex(ctx->sessionKey, kGssKeySize);
  for (int qop = 0; qop <= 6; ++qop) {
    SCOPED_TRACE(qop);
    const Bytes data = pattern(40, qop + 100);
    GSSBuffer sealed = pair.initiator.wrap(data.data(), data.size(), qop);
    auto opened = peerUnseal(newKey, bytesOf(sealed));
    EXPECT_EQ(unhex(opened["data"]), data);

    const Bytes stale = peerSeal(oldKey, qop, data, fromPeer + 1, ctx);
    EXPECT_EQ(raised([&] { pair.initiator.unwrap(stale.data(), stale.size()); }).first,
              GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(ctx->receiveCounter, fromPeer);
    const Bytes fresh = peerSeal(newKey, qop, data, ++fromPeer, ctx);
    EXPECT_EQ(bytesOf(pair.initiator.unwrap(fresh.data(), fresh.size())), data);
  }
}

// Two links' contexts, used in turns: each seals and unseals under its own
// session key.
TEST_F(Schedules, TwoContextsKeepTheirOwnKeys) {
  gsstest::Pair first, second;
  const std::string firstKey = established(first);
  established(second);
  // The test's key source hands out one session key: the second link's
  // differs on both its sides.
  for (gss_ctx_id_t ctx : {second.initiator.context(), second.acceptor.context()}) {
    for (unsigned char& b : ctx->sessionKey) b = static_cast<unsigned char>(b + 0x31);
  }
  const std::string secondKey = hex(second.acceptor.context()->sessionKey, kGssKeySize);
  ASSERT_NE(firstKey, secondKey);
  OM_uint32 toFirst = first.acceptor.context()->receiveCounter;
  OM_uint32 toSecond = second.acceptor.context()->receiveCounter;
  for (int round = 0; round < 3; ++round) {
    for (const int qop : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " qop " << qop);
      const Bytes data = pattern(33, round * 10 + qop);
      GSSBuffer a = first.acceptor.wrap(data.data(), data.size(), qop);
      GSSBuffer b = second.acceptor.wrap(data.data(), data.size(), qop);
      EXPECT_EQ(unhex(peerUnseal(firstKey, bytesOf(a))["data"]), data);
      EXPECT_EQ(unhex(peerUnseal(secondKey, bytesOf(b))["data"]), data);

      const Bytes toA = peerSeal(firstKey, qop, data, ++toFirst, first.acceptor.context());
      const Bytes toB = peerSeal(secondKey, qop, data, ++toSecond, second.acceptor.context());
      EXPECT_EQ(bytesOf(first.acceptor.unwrap(toA.data(), toA.size())), data);
      EXPECT_EQ(bytesOf(second.acceptor.unwrap(toB.data(), toB.size())), data);
      // Crossed over, a message fails its digest and counts nothing.
      const Bytes crossed = peerSeal(firstKey, qop, data, toSecond + 1, second.acceptor.context());
      EXPECT_EQ(raised([&] { second.acceptor.unwrap(crossed.data(), crossed.size()); }).first,
                GSS_S_DEFECTIVE_TOKEN);
      EXPECT_EQ(second.acceptor.context()->receiveCounter, toSecond);
    }
  }
}

// One thread seals while another unseals on the same context (a link whose
// sender and receiver run apart); every message comes out whole and in
// order, and the peer opens what was sealed.
TEST_F(Schedules, SealingAndUnsealingOfOneContextRunOnTwoThreads) {
  gsstest::Pair pair;
  const std::string key = established(pair);
  constexpr int kMessages = 300;
  std::vector<GSSBuffer> incoming;
  std::vector<Bytes> incomingData;
  for (int i = 0; i < kMessages; ++i) {
    incomingData.push_back(pattern(20 + i % 50, i));
    incoming.push_back(
        pair.acceptor.wrap(incomingData.back().data(), incomingData.back().size(), 1 + i % 3));
  }
  std::vector<GSSBuffer> outgoing(kMessages);
  std::vector<Bytes> unsealed(kMessages);
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      const Bytes data = pattern(30 + i % 40, i + 7);
      outgoing[i] = pair.initiator.wrap(data.data(), data.size(), 1 + i % 3);
    }
  });
  std::thread receiver([&] {
    for (int i = 0; i < kMessages; ++i) {
      unsealed[i] = bytesOf(pair.initiator.unwrap(incoming[i].bytes(), incoming[i].length()));
    }
  });
  sender.join();
  receiver.join();
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(unsealed[i], incomingData[i]);
    const Bytes data = pattern(30 + i % 40, i + 7);
    EXPECT_EQ(bytesOf(pair.acceptor.unwrap(outgoing[i].bytes(), outgoing[i].length())), data);
  }
  for (const int i : {0, kMessages / 2, kMessages - 1}) {
    auto opened = peerUnseal(key, bytesOf(outgoing[i]));
    EXPECT_EQ(unhex(opened["data"]), pattern(30 + i % 40, i + 7));
    EXPECT_EQ(number(opened["seq"]), static_cast<OM_uint32>(i + 2));
  }
}

// A link seals a frame's body where it lies and unseals a received one over
// itself: the output buffer holds the input.
TEST_F(Schedules, SealingAndUnsealingInPlace) {
  gsstest::Pair pair;
  const std::string key = established(pair);
  gss_ctx_id_t ctx = pair.acceptor.context();
  OM_uint32 fromPeer = ctx->receiveCounter;
  for (const int qop : {0, 1, 3}) {
    for (const std::size_t n : {1u, 16u, 17u, 200u, 1300u}) {
      SCOPED_TRACE(testing::Message() << "qop " << qop << " n " << n);
      const Bytes data = pattern(n, qop + static_cast<int>(n));
      Bytes area(gssSealedLength(n) + 8, 0xee);
      std::memcpy(area.data(), data.data(), n);
      OM_uint32 minor = 0;
      const gss_buffer_desc in{n, area.data()};
      gss_buffer_desc out{area.size(), area.data()};
      ASSERT_EQ(gss_wrap_in_buffer(&minor, ctx, qop != 0, qop, &in, nullptr, &out), 0u);
      ASSERT_EQ(out.length, gssSealedLength(n));
      const Bytes sealed(area.begin(), area.begin() + static_cast<long>(out.length));
      auto opened = peerUnseal(key, sealed);
      EXPECT_EQ(unhex(opened["data"]), data);

      Bytes received = peerSeal(key, qop, data, ++fromPeer, ctx);
      const gss_buffer_desc sealedIn{received.size(), received.data()};
      gss_buffer_desc plain{received.size(), received.data()};
      ASSERT_EQ(gss_unwrap_in_buffer(&minor, ctx, &sealedIn, &plain, nullptr, nullptr), 0u);
      ASSERT_EQ(plain.length, n);
      EXPECT_EQ(Bytes(received.begin(), received.begin() + static_cast<long>(n)), data);
    }
  }
}

}  // namespace gss_schedules_test
