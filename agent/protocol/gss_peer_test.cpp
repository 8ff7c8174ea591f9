// The security layer against an independent peer: testdata/gss_peer.py,
// written from the token and sealed-message layouts alone, plays the server
// (initiating) and another agent (accepting).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/gss_test_util.h"
#include "agent/protocol/python_peer_test_util.h"

namespace {

using Bytes = peertest::Bytes;
using gsstest::KeySource;
using gsstest::makeKey;
using gsstest::Name;
using gsstest::raised;
using peertest::hex;
using peertest::unhex;
using Status = std::pair<OM_uint32, OM_uint32>;

std::string hex(const GSSBuffer& b) { return hex(b.bytes(), b.length()); }

using gsstest::bytesOf;

Bytes pattern(std::size_t n, int seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 31 + seed);
  return v;
}

std::string field32(const std::string& text) {
  std::string f = text;
  f.resize(32, '\0');
  return f;
}

OM_uint32 number(const std::string& text) { return static_cast<OM_uint32>(std::stoul(text)); }

class GssPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KeySource::install();
    KeySource::instance().machineKeys["AGENT"] = key;
  }

  const gsstest::Key key = makeKey(0x31);
  const std::string keyHex = hex(key.data(), key.size());
  Name own{"AGENT"};
  peertest::PythonPeer peer{"gss_peer.py"};
};

// The server's side: the peer initiates (with sequence checking), our
// acceptor replies, and sealed messages go both ways for every qop.
TEST_F(GssPeer, PeerInitiatesAgentAccepts) {
  GSSContext holder;
  GSSContext::acquireCredential(&holder.credential(), own.name, GSS_JX7_MECHANISM);
  auto initiated =
      peer.ask("initiate name_key=" + keyHex + " name=" + hex(std::string("SERVER", 7)) +
               " flags=8 plugin=" + hex("srv"));
  const Bytes token = unhex(initiated["token"]);
  ASSERT_EQ(token.size(), 151u);
  int isToken = 0;
  EXPECT_EQ(classifyGssMessage(token.data(), token.size(), &isToken), kGssClassInitialToken);
  EXPECT_EQ(isToken, 1);

  GSSBuffer reply = holder.acceptSecContext(token.data(), token.size());
  ASSERT_EQ(reply.length(), 100u);
  const gss_ctx_rec* ctx = holder.context();
  EXPECT_EQ(ctx->peerId, number(initiated["id"]));
  EXPECT_EQ(bytesOf(ctx->sessionKey, 32), unhex(initiated["session_key"]));
  EXPECT_EQ(ctx->flags, GSS_C_SEQUENCE_FLAG);
  EXPECT_STREQ(static_cast<const char*>(holder.name()->text.value), "SERVER");

  auto checked =
      peer.ask("check_reply reply=" + hex(reply) + " session_key=" + initiated["session_key"]);
  EXPECT_EQ(number(checked["acceptor_id"]), ctx->ownId);
  EXPECT_EQ(unhex(checked["acceptor_random"]), bytesOf(ctx->acceptorRandom, 32));
  EXPECT_EQ(unhex(checked["pi_hash"]), Bytes(16));

  const std::string sessionKey = initiated["session_key"];
  const std::map<std::size_t, std::size_t> sizes = {{1, 52},   {16, 52},  {17, 68},
                                                    {77, 116}, {93, 133}, {65536, 65575}};
  OM_uint32 peerSeq = 1, ourSeq = 0;
  Bytes lastFromPeer;
  for (int qop = 0; qop <= 6; ++qop) {
    for (const auto& [n, sealedSize] : sizes) {
      SCOPED_TRACE(testing::Message() << "qop " << qop << " n " << n);
      const Bytes data = pattern(n, qop);
      auto sealed = peer.ask("seal session_key=" + sessionKey + " qop=" + std::to_string(qop) +
                             " conf=" + (qop != 0 ? "1" : "0") + " data=" + hex(data) + " seq=" +
                             std::to_string(++peerSeq) + " receiver=" + std::to_string(ctx->ownId));
      lastFromPeer = unhex(sealed["sealed"]);
      EXPECT_EQ(lastFromPeer.size(), sealedSize);
      GSSBuffer plain = holder.unwrap(lastFromPeer.data(), lastFromPeer.size());
      EXPECT_EQ(bytesOf(plain), data);

      GSSBuffer ours = holder.wrap(data.data(), data.size(), qop);
      EXPECT_EQ(ours.length(), sealedSize);
      auto opened = peer.ask("unseal session_key=" + sessionKey + " sealed=" + hex(ours));
      EXPECT_EQ(number(opened["qop"]), static_cast<OM_uint32>(qop));
      EXPECT_EQ(number(opened["seq"]), ++ourSeq);
      EXPECT_EQ(number(opened["receiver"]), number(initiated["id"]));
      EXPECT_EQ(unhex(opened["data"]), data);
    }
  }

  // The same message again, and one that skips a number, are refused.
  EXPECT_EQ(raised([&] { holder.unwrap(lastFromPeer.data(), lastFromPeer.size()); }),
            Status(GSS_S_DUPLICATE_ELEMENT, 1002));
  auto skipping = peer.ask("seal session_key=" + sessionKey + " qop=3 conf=1 data=00 seq=" +
                           std::to_string(peerSeq + 2) + " receiver=" + std::to_string(ctx->ownId));
  const Bytes skipped = unhex(skipping["sealed"]);
  EXPECT_EQ(raised([&] { holder.unwrap(skipped.data(), skipped.size()); }),
            Status(GSS_S_UNSEQ_TOKEN, 1002));
  // An empty body in a 16-byte data part is an empty buffer.
  auto empty = peer.ask("seal session_key=" + sessionKey + " qop=3 conf=1 data= seq=" +
                        std::to_string(peerSeq + 1) + " receiver=" + std::to_string(ctx->ownId));
  const Bytes sealedEmpty = unhex(empty["sealed"]);
  ASSERT_EQ(sealedEmpty.size(), 52u);
  GSSBuffer nothing = holder.unwrap(sealedEmpty.data(), sealedEmpty.size());
  EXPECT_EQ(nothing.length(), 0u);
  EXPECT_EQ(nothing.bytes(), nullptr);
}

// Sealed messages the peer builds in forms the agent never sends: a qop
// without a cipher of its own (7 and above) is refused without counting the
// message; length fields in long forms with leading zero bytes are read.
TEST_F(GssPeer, UnusualSealedForms) {
  GSSContext holder;
  GSSContext::acquireCredential(&holder.credential(), own.name, GSS_JX7_MECHANISM);
  auto initiated = peer.ask("initiate name_key=" + keyHex + " name=" + hex(std::string("SRV", 4)) +
                            " flags=8 plugin=" + hex("srv"));
  const Bytes token = unhex(initiated["token"]);
  holder.acceptSecContext(token.data(), token.size());
  const gss_ctx_rec* ctx = holder.context();
  const Bytes data = pattern(40, 7);
  auto seal = [&](int qop, int sequence, int lengthBytes) {
    return unhex(peer.ask("seal session_key=" + initiated["session_key"] +
                          " qop=" + std::to_string(qop) + " conf=1 data=" + hex(data) + " seq=" +
                          std::to_string(sequence) + " receiver=" + std::to_string(ctx->ownId) +
                          " length_bytes=" + std::to_string(lengthBytes))["sealed"]);
  };
  for (const int qop : {7, 8, 255}) {
    SCOPED_TRACE(qop);
    const Bytes sealed = seal(qop, 2, 0);
    EXPECT_EQ(raised([&] { holder.unwrap(sealed.data(), sealed.size()); }),
              Status(GSS_S_BAD_QOP, 1002));
    EXPECT_EQ(ctx->receiveCounter, 1u);
  }
  const struct {
    int lengthBytes;
    unsigned char first;  // the byte after the tag
  } forms[] = {{1, 0x81}, {2, 0x82}, {4, 0x84}, {5, 0x85}, {8, 0x88}, {127, 0xff}};
  int sequence = 1;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.lengthBytes);
    const Bytes sealed = seal(6, ++sequence, form.lengthBytes);
    ASSERT_EQ(sealed.size(), 2u + form.lengthBytes + 82u);
    EXPECT_EQ(sealed[1], form.first);
    EXPECT_EQ(bytesOf(holder.unwrap(sealed.data(), sealed.size())), data);
  }
}

// An agent opening a link: our initiator's token is checked by the peer,
// whose reply establishes our context.
TEST_F(GssPeer, AgentInitiatesPeerAccepts) {
  GSSContext holder;
  GSSContext::acquireCredential(&holder.credential(), own.name, GSS_JX7_MECHANISM);
  GSSBuffer token = holder.initSecContext(nullptr, 0, own.name);
  auto accepted = peer.ask("accept token=" + hex(token) + " name_key=" + keyHex);
  const gss_ctx_rec* ctx = holder.context();
  EXPECT_EQ(unhex(accepted["session_key"]), bytesOf(ctx->sessionKey, 32));
  EXPECT_EQ(number(accepted["initiator_id"]), ctx->ownId);
  EXPECT_EQ(number(accepted["flags"]), 0u);
  EXPECT_EQ(unhex(accepted["name"]), unhex(hex(field32("AGENT"))));
  EXPECT_EQ(unhex(accepted["plugin"]), unhex(hex(field32("jxkeystore"))));

  const Bytes reply = unhex(accepted["reply"]);
  EXPECT_TRUE(holder.initSecContext(reply.data(), reply.size()).empty());
  EXPECT_EQ(ctx->state, GSS_CTX_ESTABLISHED);
  EXPECT_EQ(ctx->peerId, number(accepted["acceptor_id"]));
  EXPECT_EQ(bytesOf(ctx->acceptorRandom, 32), unhex(accepted["acceptor_random"]));

  const std::string sessionKey = accepted["session_key"];
  for (int qop = 0; qop <= 6; ++qop) {
    SCOPED_TRACE(qop);
    const Bytes data = pattern(77, qop);
    GSSBuffer ours = holder.wrap(data.data(), data.size(), qop);
    auto opened = peer.ask("unseal session_key=" + sessionKey + " sealed=" + hex(ours));
    EXPECT_EQ(number(opened["seq"]), static_cast<OM_uint32>(qop + 2));
    EXPECT_EQ(number(opened["receiver"]), number(accepted["acceptor_id"]));
    EXPECT_EQ(unhex(opened["data"]), data);
    auto sealed = peer.ask("seal session_key=" + sessionKey + " qop=" + std::to_string(qop) +
                           " conf=" + (qop != 0 ? "1" : "0") + " data=" + hex(data) + " seq=" +
                           std::to_string(qop + 1) + " receiver=" + std::to_string(ctx->ownId));
    const Bytes fromPeer = unhex(sealed["sealed"]);
    EXPECT_EQ(bytesOf(holder.unwrap(fromPeer.data(), fromPeer.size())), data);
  }
}

// The server delegates a credential for the link to a partner agent: our
// acceptor hands it out, and the link to the partner opens with its token.
TEST_F(GssPeer, DelegatingTokenFromPeer) {
  const gsstest::Key partnerKey = makeKey(0x77);
  KeySource::instance().machineKeys["PARTNER"] = partnerKey;
  GSSContext holder;
  GSSContext::acquireCredential(&holder.credential(), own.name, GSS_JX7_MECHANISM);
  auto initiated = peer.ask("initiate name_key=" + keyHex + " name=" + hex(std::string("SRV", 4)) +
                            " flags=9 delegate_name=" + hex(std::string("PARTNER", 8)) +
                            " delegate_key=" + hex(partnerKey.data(), 32));
  const Bytes token = unhex(initiated["token"]);
  ASSERT_EQ(token.size(), 406u);
  GSSBuffer reply = holder.acceptSecContext(token.data(), token.size());
  peer.ask("check_reply reply=" + hex(reply) + " session_key=" + initiated["session_key"]);

  ASSERT_NE(holder.delegatedCredential(), nullptr);
  const gss_cred_element& d = holder.delegatedCredential()->elements[0];
  EXPECT_EQ(bytesOf(static_cast<unsigned char*>(d.delegatedToken.value), d.delegatedToken.length),
            unhex(initiated["delegated_token"]));
  EXPECT_EQ(bytesOf(static_cast<unsigned char*>(d.delegatedSessionKey.value), 32),
            unhex(initiated["delegated_session_key"]));
  EXPECT_EQ(d.delegatedContextId, number(initiated["delegated_id"]));
  EXPECT_EQ(d.delegatedFlags, GSS_C_SEQUENCE_FLAG);
  EXPECT_STREQ(static_cast<const char*>(d.name->text.value), "PARTNER");

  GSSContext link;
  GSSContext::duplicateCredential(holder.delegatedCredential(), &link.credential());
  GSSBuffer forward = link.initSecContext(nullptr, 0, own.name);
  EXPECT_EQ(bytesOf(forward), unhex(initiated["delegated_token"]));
  Name partnerName("PARTNER");
  GSSContext partner;
  GSSContext::acquireCredential(&partner.credential(), partnerName.name, GSS_JX7_MECHANISM);
  GSSBuffer answer = partner.acceptSecContext(forward.bytes(), forward.length());
  link.initSecContext(answer.bytes(), answer.length());
  EXPECT_EQ(link.context()->state, GSS_CTX_ESTABLISHED);
  EXPECT_EQ(bytesOf(link.context()->sessionKey, 32), unhex(initiated["delegated_session_key"]));
}

}  // namespace
