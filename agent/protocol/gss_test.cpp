#include "agent/protocol/gss.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/base/md5.h"
#include "agent/protocol/aes_cipher.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/gss_test_util.h"

namespace {

using gsstest::importName;
using gsstest::KeySource;
using gsstest::makeKey;
using gsstest::Name;
using gsstest::raised;
using Status = std::pair<OM_uint32, OM_uint32>;  // major, minor

class Gss : public ::testing::Test {
 protected:
  void SetUp() override { KeySource::install(); }
};

using gsstest::bytesOf;

TEST(GSSExceptionText, FormatByMajorWithMinorText) {
  const struct {
    OM_uint32 major, minor;
    const char* text;
  } cases[] = {
      {0xd0000, 1003,
       "General failure, unspecified at GSS-API level (851968), reason: 'Out of memory' (1003)"},
      {0, 1009,
       "General failure, unspecified at GSS-API level (0), reason: 'Accept failed' (1009)"},
      {0x90000, 1006, "Defective token, reason: 'Hash failed' (1006)"},
      {0xb0000, 1016, "Expired credentials, reason: Wrong byteorder used (1016)"},
      {0x110000, 1002, "Duplicate credential element requested, reason: 'Wrong parameter' (1002)"},
      {0x10000, 0, "Unsupported mechanism requested, reason: 'unknow' (0)"},
      {0xe0000, 1017, "Unsupported QOP value, reason: 'unknow' (1017)"},
  };
  for (const auto& c : cases) {
    GSSException e(c.major, c.minor);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.major(), c.major);
    EXPECT_EQ(e.minor(), c.minor);
    const GSSException copy(e);
    EXPECT_STREQ(copy.what(), c.text);
  }
}

TEST_F(Gss, CallbacksNeedTheVersionInLittleEndianOrder) {
  const unsigned char wrong[4] = {0, 0, 0, 1};
  gss_callbacks empty;
  EXPECT_EQ(gss_setCallbacks(&empty, wrong), 1016u);
  // The table stays: a machine key can still be had.
  KeySource::instance().machineKeys["AGENT"] = makeKey(1);
  Name name("AGENT");
  gss_cred_id_t cred = nullptr;
  OM_uint32 minor = 0;
  EXPECT_EQ(gss_acquire_cred(&minor, name.name, nullptr, GSS_C_BOTH, &cred, nullptr), 0u);
  EXPECT_EQ(std::memcmp(cred->elements[0].nameKey, makeKey(1).data(), kGssKeySize), 0);
  gss_release_cred(&minor, &cred);
  EXPECT_EQ(cred, nullptr);
}

TEST_F(Gss, NamesIdentifiersAndSets) {
  Name name("AGENT");
  ASSERT_NE(name.name, nullptr);
  EXPECT_TRUE(gssOidEqual(name.name->mechanism, GSS_JX7_MECHANISM));
  EXPECT_TRUE(gssOidEqual(name.name->type, GSS_C_NT_MACHINE_UID_NAME));
  EXPECT_EQ(name.name->text.length, 6u);
  EXPECT_STREQ(static_cast<const char*>(name.name->text.value), "AGENT");
  // The identifiers are compared byte for byte: the mechanism begins 2a, not 2b.
  const unsigned char mech[] = {0x2a, 0x06, 0x01, 0x04, 0x01, 0x81, 0xf2, 0x51, 0x01, 0x03};
  EXPECT_EQ(GSS_JX7_MECHANISM->length, sizeof mech);
  EXPECT_EQ(std::memcmp(GSS_JX7_MECHANISM->elements, mech, sizeof mech), 0);
  EXPECT_FALSE(gssOidEqual(GSS_C_NT_USER_NAME, GSS_C_NT_MACHINE_UID_NAME));

  OM_uint32 minor = 0;
  gss_name_t copy = nullptr;
  ASSERT_EQ(gss_duplicate_name(&minor, name.name, &copy), 0u);
  EXPECT_TRUE(gssOidEqual(copy->type, name.name->type));
  EXPECT_NE(copy->text.value, name.name->text.value);
  EXPECT_EQ(gss_release_name(&minor, &copy), 0u);
  EXPECT_EQ(gss_release_name(&minor, &copy), GSS_S_FAILURE);
  EXPECT_EQ(minor, 1002u);

  gss_buffer_desc none{0, nullptr};
  EXPECT_EQ(gss_import_name(&minor, &none, GSS_C_NT_USER_NAME, &copy), GSS_S_BAD_NAME);
  EXPECT_EQ(minor, 1002u);

  gss_OID_set set = nullptr;
  int present = 1;
  ASSERT_EQ(gss_add_oid_set_member(&minor, GSS_C_NT_USER_NAME, &set), 0u);
  ASSERT_EQ(gss_add_oid_set_member(&minor, GSS_JX7_MECHANISM, &set), 0u);
  ASSERT_EQ(gss_add_oid_set_member(&minor, GSS_C_NT_USER_NAME, &set), 0u);
  EXPECT_EQ(set->count, 2u);
  gss_test_oid_set_member(&minor, GSS_JX7_MECHANISM, set, &present);
  EXPECT_EQ(present, 1);
  gss_test_oid_set_member(&minor, GSS_C_NT_ANONYMOUS, set, &present);
  EXPECT_EQ(present, 0);
  gss_release_oid_set(&minor, &set);
}

TEST_F(Gss, AcquireCredentialRefusals) {
  KeySource::instance().machineKeys["AGENT"] = makeKey(1);
  Name machine("AGENT");
  Name unknown("NOBODY");
  Name service("svc@host", GSS_C_NT_HOSTBASED_SERVICE);
  gss_name_t empty = importName("", GSS_C_NT_MACHINE_UID_NAME, false);
  gss_name_rec noMechanism;
  gss_OID_set otherMechs = nullptr;
  OM_uint32 minor = 0;
  gss_add_oid_set_member(&minor, GSS_C_NT_USER_NAME, &otherMechs);

  gss_cred_id_t cred = nullptr;
  const struct {
    const gss_name_rec* name;
    const gss_OID_set_desc* mechs;
    int usage;
    gss_cred_id_t* out;
    Status expected;
  } cases[] = {
      {machine.name, nullptr, 0, nullptr, {GSS_S_FAILURE, 0}},
      {nullptr, nullptr, 0, &cred, {GSS_S_NO_CRED, 0}},
      {&noMechanism, nullptr, 0, &cred, {GSS_S_FAILURE, 0}},
      {service.name, nullptr, 0, &cred, {GSS_S_BAD_NAMETYPE, 0}},
      {empty, nullptr, 0, &cred, {GSS_S_BAD_NAME, 0}},
      {machine.name, otherMechs, 0, &cred, {GSS_S_BAD_MECH, 0}},
      {unknown.name, nullptr, 0, &cred, {GSS_S_NO_CRED, 1004}},
      {machine.name, nullptr, 3, &cred, {GSS_S_FAILURE, 1002}},
  };
  for (const auto& c : cases) {
    minor = 77;
    const OM_uint32 major = gss_acquire_cred(&minor, c.name, c.mechs, c.usage, c.out, nullptr);
    EXPECT_EQ(Status(major, minor), c.expected);
    EXPECT_EQ(cred, nullptr);
  }
  gss_release_oid_set(&minor, &otherMechs);
  gss_release_name(&minor, &empty);

  // An empty slot: the key store has not registered.
  const unsigned char version[4] = {1, 0, 0, 0};
  gss_callbacks none;
  gss_setCallbacks(&none, version);
  EXPECT_EQ(gss_acquire_cred(&minor, machine.name, nullptr, 0, &cred, nullptr), GSS_S_FAILURE);
  EXPECT_EQ(minor, 1010u);
  EXPECT_EQ(raised([&] { GSSContext::acquireCredential(&cred, machine.name, GSS_JX7_MECHANISM); }),
            Status(GSS_S_FAILURE, 1010));
}

TEST_F(Gss, UserNamesSplitIntoThreeFields) {
  KeySource::instance().userKeys["a|b|c/d"] = makeKey(5);
  Name user("/a/b/c/d", GSS_C_NT_USER_NAME);
  Name shortUser("/a", GSS_C_NT_USER_NAME);
  gss_cred_id_t cred = nullptr;
  OM_uint32 minor = 0;
  OM_uint32 time = 0;
  ASSERT_EQ(gss_acquire_cred(&minor, user.name, nullptr, GSS_C_ACCEPT, &cred, &time), 0u);
  EXPECT_EQ(time, 0xffffffffu);
  EXPECT_EQ(cred->count, 1u);
  EXPECT_EQ(cred->elements[0].usage, GSS_C_ACCEPT);
  EXPECT_EQ(std::memcmp(cred->elements[0].nameKey, makeKey(5).data(), kGssKeySize), 0);
  gss_release_cred(&minor, &cred);
  EXPECT_EQ(gss_acquire_cred(&minor, shortUser.name, nullptr, 0, &cred, nullptr), GSS_S_NO_CRED);
  EXPECT_EQ(KeySource::instance().userFieldsSeen, (std::vector<std::string>{"a|b|c/d", "a||"}));
}

TEST_F(Gss, DuplicateCredentialLeavesTheDelegatedIdToTheWrapper) {
  KeySource::instance().machineKeys["AGENT"] = makeKey(1);
  Name name("AGENT");
  gss_cred_id_t cred = nullptr, plain = nullptr, wrapped = nullptr;
  GSSContext::acquireCredential(&cred, name.name, nullptr);
  cred->elements[0].delegatedContextId = 0x1234;
  cred->elements[0].delegatedFlags = 8;
  OM_uint32 minor = 0;
  ASSERT_EQ(gss_duplicate_cred(&minor, cred, &plain), 0u);
  EXPECT_EQ(plain->elements[0].delegatedContextId, 0u);
  EXPECT_EQ(plain->elements[0].delegatedFlags, 0u);
  EXPECT_EQ(std::memcmp(plain->elements[0].nameKey, makeKey(1).data(), kGssKeySize), 0);
  GSSContext::duplicateCredential(cred, &wrapped);
  EXPECT_EQ(wrapped->elements[0].delegatedContextId, 0x1234u);
  EXPECT_EQ(wrapped->elements[0].delegatedFlags, 0u);
  GSSContext::releaseCredential(&cred);
  GSSContext::releaseCredential(&plain);
  GSSContext::releaseCredential(&wrapped);
  EXPECT_EQ(wrapped, nullptr);
  EXPECT_EQ(gss_release_cred(&minor, &wrapped), GSS_S_NO_CRED);
}

TEST_F(Gss, HandshakeEstablishesBothSides) {
  gsstest::Pair pair;
  pair.establish();
  const gss_ctx_rec* i = pair.initiator.context();
  const gss_ctx_rec* a = pair.acceptor.context();
  ASSERT_NE(i, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(i->state, GSS_CTX_ESTABLISHED);
  EXPECT_EQ(a->state, GSS_CTX_ACCEPTED);
  EXPECT_EQ(i->peerId, a->ownId);
  EXPECT_EQ(a->peerId, i->ownId);
  EXPECT_EQ(std::memcmp(i->sessionKey, a->sessionKey, kGssKeySize), 0);
  EXPECT_EQ(std::memcmp(i->acceptorRandom, a->acceptorRandom, kGssKeySize), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->peerName)), "AGENT");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(i->peerName)), "AGENT");
  EXPECT_EQ(i->sendCounter, 1u);
  EXPECT_EQ(i->receiveCounter, 0u);
  EXPECT_EQ(a->sendCounter, 0u);
  EXPECT_EQ(a->receiveCounter, 1u);
  // The acceptor's holder keeps the initiator's name.
  ASSERT_NE(pair.acceptor.name(), nullptr);
  EXPECT_STREQ(static_cast<const char*>(pair.acceptor.name()->text.value), "AGENT");
  EXPECT_EQ(pair.acceptor.name()->text.length, 6u);
  EXPECT_TRUE(gssOidEqual(pair.acceptor.name()->type, GSS_JX7_MECHANISM));

  pair.initiator.release();
  EXPECT_EQ(pair.initiator.context(), nullptr);
  EXPECT_EQ(pair.initiator.credential(), nullptr);
}

// The initial token's layout: plain framing, the digest over the once-
// enciphered fields, and the block 18-145 enciphered under the name key.
TEST_F(Gss, InitialTokenLayout) {
  KeySource::instance().machineKeys["AGENT"] = makeKey(1);
  Name own("AGENT");
  GSSContext holder;
  GSSContext::acquireCredential(&holder.credential(), own.name, GSS_JX7_MECHANISM);
  GSSBuffer token = holder.initSecContext(nullptr, 0, own.name);
  ASSERT_EQ(token.length(), 151u);
  std::vector<unsigned char> t = bytesOf(token);
  const unsigned char head[18] = {0x60, 0x81, 0x94, 0x06, 0x0b, 0x2b, 0x06, 0x01, 0x04,
                                  0x01, 0x81, 0xf5, 0x3e, 0x01, 0x03, 0x00, 0x03, 0x85};
  EXPECT_EQ(std::memcmp(t.data(), head, 18), 0);
  const gsstest::Key key = makeKey(1);
  ASSERT_EQ(DecryptBuffer(key.data(), 32, t.data() + 18, 128, nullptr), 0);
  unsigned char digest[16];
  MD5Buffer(t.data() + 34, 117, digest);
  EXPECT_EQ(std::memcmp(digest, t.data() + 18, 16), 0);
  EXPECT_EQ(std::memcmp(t.data() + 34, "CRY1\x01", 5), 0);
  EXPECT_EQ(std::memcmp(t.data() + 43, "\0\0\0\1\0\0\0\0\0\0\0\0", 12), 0);
  ASSERT_EQ(DecryptBuffer(key.data(), 32, t.data() + 55, 64, nullptr), 0);
  EXPECT_EQ(std::memcmp(t.data() + 55, "AGENT\0", 6), 0);
  EXPECT_EQ(std::memcmp(t.data() + 87, holder.context()->sessionKey, 32), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 119)), "jxkeystore");
  const gss_ctx_rec* ctx = holder.context();
  EXPECT_EQ((static_cast<OM_uint32>(t[39]) << 24 | t[40] << 16 | t[41] << 8 | t[42]), ctx->ownId);
  EXPECT_EQ(ctx->state, GSS_CTX_INITIATED);
}

TEST_F(Gss, WrongNameKeyFailsAcceptanceWithMinor1009) {
  gsstest::Pair pair;
  GSSBuffer token = pair.start(makeKey(2));
  EXPECT_EQ(raised([&] { pair.acceptor.acceptSecContext(token.bytes(), token.length()); }),
            Status(0, 1009));
  EXPECT_EQ(pair.acceptor.context(), nullptr);
  EXPECT_EQ(pair.acceptor.name(), nullptr);

  OM_uint32 minor = 0;
  gss_ctx_id_t ctx = nullptr;
  gss_buffer_desc in{token.length(), token.bytes()}, out;
  EXPECT_EQ(gss_accept_sec_context(&minor, &ctx, pair.acceptor.credential(), &in, nullptr, nullptr,
                                   &out, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(minor, 1009u);
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(Gss, AcceptorRefusesDefectiveInitialTokens) {
  gsstest::Pair pair;
  GSSBuffer token = pair.start();
  const std::vector<unsigned char> good = bytesOf(token);

  std::vector<unsigned char> longer = good;
  longer.push_back(0);
  std::vector<unsigned char> digest = good;  // byte 150 is plain but covered by the digest
  digest[150] ^= 1;
  std::vector<unsigned char> variant = good;  // says 406 bytes, has 151
  variant[15] = 1;
  std::vector<unsigned char> framing = good;
  framing[2] = 0x95;
  const struct {
    std::vector<unsigned char> token;
    Status expected;
  } cases[] = {
      {std::vector<unsigned char>(good.begin(), good.end() - 1), {GSS_S_DEFECTIVE_TOKEN, 1002}},
      {longer, {GSS_S_DEFECTIVE_TOKEN, 1002}},
      {digest, {GSS_S_DEFECTIVE_TOKEN, 1006}},
      {variant, {GSS_S_DEFECTIVE_TOKEN, 1002}},
      {framing, {GSS_S_DEFECTIVE_TOKEN, 1002}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raised([&] { pair.acceptor.acceptSecContext(c.token.data(), c.token.size()); }),
              c.expected);
    EXPECT_EQ(pair.acceptor.context(), nullptr);
  }
  // No credential at all.
  GSSContext bare;
  EXPECT_EQ(raised([&] { bare.acceptSecContext(good.data(), good.size()); }),
            Status(GSS_S_NO_CRED, 1002));
  // An accepted holder cannot accept again.
  pair.acceptor.acceptSecContext(good.data(), good.size());
  EXPECT_EQ(raised([&] { pair.acceptor.acceptSecContext(good.data(), good.size()); }),
            Status(GSS_S_NO_CONTEXT, 1002));
}

TEST_F(Gss, UserNameAcceptorTriesTheSecondKey) {
  KeySource::instance().machineKeys["AGENT"] = makeKey(1);
  KeySource::instance().userKeys["srv|x|"] = makeKey(9);       // the first key: wrong
  KeySource::instance().anonymousKeys["srv|x|"] = makeKey(1);  // the second try: right
  gsstest::Pair pair;
  Name user("/srv/x", GSS_C_NT_USER_NAME);
  GSSContext::acquireCredential(&pair.initiator.credential(), pair.ownName.name, nullptr);
  GSSContext::acquireCredential(&pair.acceptor.credential(), user.name, nullptr);
  GSSBuffer token = pair.initiator.initSecContext(nullptr, 0, pair.ownName.name);
  GSSBuffer reply = pair.acceptor.acceptSecContext(token.bytes(), token.length());
  pair.initiator.initSecContext(reply.bytes(), reply.length());
  EXPECT_EQ(pair.initiator.context()->state, GSS_CTX_ESTABLISHED);

  // Without a matching second key the acceptance fails as for a wrong key.
  KeySource::instance().anonymousKeys.clear();
  GSSContext second;
  GSSContext::acquireCredential(&second.credential(), user.name, nullptr);
  EXPECT_EQ(raised([&] { second.acceptSecContext(token.bytes(), token.length()); }),
            Status(0, 1009));
}

TEST_F(Gss, ReplyTokenChecks) {
  gsstest::Pair pair;
  GSSBuffer token = pair.start();
  GSSBuffer reply = pair.acceptor.acceptSecContext(token.bytes(), token.length());
  const std::vector<unsigned char> good = bytesOf(reply);
  ASSERT_EQ(good.size(), 100u);
  EXPECT_EQ(good[0], 0x03);
  EXPECT_EQ(good[1], 0x62);
  EXPECT_EQ(good[2], 0);

  std::vector<unsigned char> digest = good;  // byte 99 is plain but covered by the digest
  digest[99] ^= 1;
  std::vector<unsigned char> header = good;
  header[1] = 0x63;
  std::vector<unsigned char> shorter(good.begin(), good.end() - 1);
  EXPECT_EQ(raised([&] { pair.initiator.initSecContext(digest.data(), 100); }),
            Status(GSS_S_DEFECTIVE_TOKEN, 1006));
  EXPECT_EQ(raised([&] { pair.initiator.initSecContext(header.data(), 100); }),
            Status(GSS_S_DEFECTIVE_TOKEN, 1002));
  EXPECT_EQ(raised([&] { pair.initiator.initSecContext(shorter.data(), 99); }),
            Status(GSS_S_FAILURE, 1002));
  KeySource::instance().checkPiHashResult = 5016;
  EXPECT_EQ(raised([&] { pair.initiator.initSecContext(good.data(), 100); }),
            Status(GSS_S_FAILURE, 1015));
  KeySource::instance().checkPiHashResult = 1;
  EXPECT_EQ(raised([&] { pair.initiator.initSecContext(good.data(), 100); }),
            Status(GSS_S_FAILURE, 1014));
  KeySource::instance().checkPiHashResult = 0;
  EXPECT_EQ(pair.initiator.context()->state, GSS_CTX_INITIATED);

  // A failure status is examined before the digest; the context is rejected
  // and may then accept an initial token itself.
  std::vector<unsigned char> rejected = digest;
  rejected[2] = 255;
  EXPECT_EQ(raised([&] { pair.initiator.initSecContext(rejected.data(), 100); }),
            Status(GSS_S_DEFECTIVE_TOKEN, 1009));
  EXPECT_EQ(pair.initiator.context()->state, GSS_CTX_REJECTED);
  EXPECT_EQ(raised([&] { pair.initiator.initSecContext(good.data(), 100); }),
            Status(GSS_S_UNAVAILABLE, 1002));
  GSSContext other;
  GSSContext::acquireCredential(&other.credential(), pair.serverName.name, nullptr);
  GSSBuffer again = other.initSecContext(nullptr, 0, pair.serverName.name);
  GSSBuffer answer = pair.initiator.acceptSecContext(again.bytes(), again.length());
  EXPECT_EQ(pair.initiator.context()->state, GSS_CTX_ACCEPTED);
  other.initSecContext(answer.bytes(), answer.length());
  EXPECT_EQ(other.context()->state, GSS_CTX_ESTABLISHED);
}

TEST_F(Gss, FirstInitiatorStepRefusals) {
  KeySource::instance().machineKeys["AGENT"] = makeKey(1);
  Name own("AGENT");
  gss_name_rec noMechanism;
  GSSContext holder;
  GSSContext::acquireCredential(&holder.credential(), own.name, nullptr);
  EXPECT_EQ(raised([&] { holder.initSecContext(nullptr, 0, own.name, GSS_C_NT_USER_NAME); }),
            Status(GSS_S_BAD_MECH, 0));
  EXPECT_EQ(raised([&] { holder.initSecContext(nullptr, 0, &noMechanism); }),
            Status(GSS_S_BAD_NAME, 0));
  EXPECT_EQ(raised([&] { holder.initSecContext(nullptr, 0, nullptr); }), Status(GSS_S_BAD_NAME, 0));
  const unsigned char reply[100] = {};
  EXPECT_EQ(raised([&] { holder.initSecContext(reply, sizeof reply); }),
            Status(GSS_S_UNAVAILABLE, 1002));
  // A failing step raises and hands out no token and no context.
  KeySource::instance().sessionKeyResult = 5011;
  EXPECT_EQ(raised([&] { holder.initSecContext(nullptr, 0, own.name); }),
            Status(GSS_S_FAILURE, 1005));
  EXPECT_EQ(holder.context(), nullptr);
  KeySource::instance().sessionKeyResult = 0;
  // Without a credential of its own the holder acquires one for its name.
  GSSContext bare;
  GSSBuffer token = bare.initSecContext(nullptr, 0, own.name);
  EXPECT_EQ(token.length(), 151u);
  EXPECT_EQ(raised([&] { bare.initSecContext(nullptr, 0, own.name); }),
            Status(GSS_S_UNAVAILABLE, 1002));
  // An unknown own name: the credential cannot be had.
  Name stranger("STRANGER");
  GSSContext third;
  EXPECT_EQ(raised([&] { third.initSecContext(nullptr, 0, stranger.name); }),
            Status(GSS_S_BAD_NAMETYPE, 1004));
}

// Delegation: an initiator appends a credential token for another name; the
// acceptor hands it out as a delegated credential, whose token then opens a
// context with a third party that knows that name's key.
TEST_F(Gss, DelegatedCredentialOpensASecondLink) {
  KeySource::instance().machineKeys["SERVER"] = makeKey(1);  // the server and agent A
  KeySource::instance().machineKeys["AGENTB"] = makeKey(7);  // agent B alone
  Name server("SERVER");
  Name agentA("AGENTA");
  Name agentB("AGENTB");
  KeySource::instance().machineKeys["AGENTA"] = makeKey(1);

  OM_uint32 minor = 0;
  gss_cred_id_t forB = nullptr;
  ASSERT_EQ(gss_acquire_cred(&minor, agentB.name, nullptr, 0, &forB, nullptr), 0u);
  gss_ctx_id_t serverCtx = nullptr;
  gss_buffer_desc token;
  ASSERT_EQ(gss_init_sec_context(&minor, forB, &serverCtx, agentA.name,
                                 GSS_C_DELEG_FLAG | GSS_C_SEQUENCE_FLAG, &token),
            GSS_S_CONTINUE_NEEDED);
  ASSERT_EQ(minor, 0u);
  ASSERT_EQ(token.length, 406u);
  int isToken = 0;
  EXPECT_EQ(classifyGssMessage(token.value, token.length, &isToken), 0);

  GSSContext agentSide;
  GSSContext::acquireCredential(&agentSide.credential(), agentA.name, nullptr);
  GSSBuffer reply = agentSide.acceptSecContext(token.value, token.length);
  gss_release_buffer(&minor, &token);
  EXPECT_EQ(agentSide.context()->flags, GSS_C_DELEG_FLAG | GSS_C_SEQUENCE_FLAG);
  ASSERT_NE(agentSide.delegatedCredential(), nullptr);
  const gss_cred_element& d = agentSide.delegatedCredential()->elements[0];
  EXPECT_EQ(d.delegatedToken.length, 151u);
  EXPECT_EQ(d.delegatedSessionKey.length, 32u);
  EXPECT_EQ(d.delegatedFlags, GSS_C_SEQUENCE_FLAG);
  EXPECT_STREQ(static_cast<const char*>(d.name->text.value), "AGENTB");
  gss_buffer_desc replyIn{reply.length(), reply.bytes()};
  ASSERT_EQ(gss_process_reply_token(&minor, serverCtx, &replyIn), 0u);
  gss_delete_sec_context(&minor, &serverCtx);

  // Agent A opens the link to B with a copy of the delegated credential.
  GSSContext link;
  GSSContext::duplicateCredential(agentSide.delegatedCredential(), &link.credential());
  GSSBuffer forward = link.initSecContext(nullptr, 0, agentA.name);
  EXPECT_EQ(std::memcmp(forward.bytes(), d.delegatedToken.value, 151), 0);
  EXPECT_EQ(link.context()->ownId, d.delegatedContextId);
  EXPECT_EQ(link.context()->flags, 0u);  // the delegated flags are not copied
  // The copy's delegated token is used up: a second start acquires afresh.
  EXPECT_EQ(link.credential()->elements[0].delegatedToken.length, 0u);

  GSSContext agentB_;
  GSSContext::acquireCredential(&agentB_.credential(), agentB.name, nullptr);
  GSSBuffer bReply = agentB_.acceptSecContext(forward.bytes(), forward.length());
  link.initSecContext(bReply.bytes(), bReply.length());
  EXPECT_EQ(link.context()->state, GSS_CTX_ESTABLISHED);
  EXPECT_EQ(std::memcmp(link.context()->sessionKey, agentB_.context()->sessionKey, 32), 0);
  EXPECT_EQ(std::memcmp(link.context()->sessionKey, d.delegatedSessionKey.value, 32), 0);
  GSSBuffer sealed = link.wrap("hello", 5, 3);
  GSSBuffer plain = agentB_.unwrap(sealed.bytes(), sealed.length());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.bytes()), plain.length()), "hello");
  gss_release_cred(&minor, &forB);
}

TEST(GssClassifier, ClassTable) {
  auto body = [](std::initializer_list<int> head, std::size_t length) {
    std::vector<unsigned char> b(length, 0x55);
    std::size_t i = 0;
    for (int v : head) b[i++] = static_cast<unsigned char>(v);
    return b;
  };
  std::vector<unsigned char> reply = body({3, 0x62}, 100);
  reply[23] = 2;
  std::vector<unsigned char> cred = body({3, 0xb2}, 180);
  cred[23] = 4;
  const std::initializer_list<int> initial = {0x60, 0x81, 0x94, 0x06, 0x0b, 0x2b, 0x06, 0x01, 0x04,
                                              0x01, 0x81, 0xf5, 0x3e, 0x01, 0x03, 0x00, 0x03, 0x85};
  const struct {
    std::vector<unsigned char> body;
    int cls;
    int isToken;
  } cases[] = {
      {body({1, 2, 3, 4}, 4), 0, 0},
      {body(initial, 151), 1, 1},
      {reply, 2, 1},
      {cred, 4, 1},
      {body({3, 0x32, 3}, 52), 3, 1},         // a sealed message's outer header
      {body({3, 0x81, 0x82, 3}, 133), 3, 1},  // with a long length form
      {body({3, 0x30, 3}, 50), 0, 0},         // L modulo 16 is not 2
      {body({3, 0x12, 3}, 20), 0, 0},         // too short for a sealed header
      {body({3, 0x71}, 115), 17, 0},          // answer package
      {body({3, 0x81, 0xb1}, 180), 16, 0},    // start package
      {body({3, 0x81, 0xb1}, 179), 0, 0},     // one byte short
      {body({3, 3}, 5), 18, 0},
      {body({3, 4}, 6), 19, 0},
      {body({3, 5}, 7), 21, 0},
      {body({3, 19}, 21), 20, 0},
      {body({3, 0x71}, 116), 0, 0},        // announced length differs
      {body({3, 0x82, 0, 20}, 23), 0, 0},  // 0x82: no length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    int isToken = 9;
    EXPECT_EQ(classifyGssMessage(c.body.data(), c.body.size(), &isToken), c.cls);
    EXPECT_EQ(isToken, c.isToken);
  }
  int isToken = 0;
  EXPECT_EQ(classifyGssMessage(nullptr, 10, &isToken), 5);
  EXPECT_EQ(classifyGssMessage("abc", 0, &isToken), 5);
  EXPECT_EQ(classifyGssMessage("abc", 3, nullptr), 5);
}

TEST(GssQop, AnnouncedInTheFrameHeader) {
  auto header = [](const char* fromByte24) {
    std::string h(48, ' ');
    h.replace(24, std::strlen(fromByte24), fromByte24);
    return h;
  };
  EXPECT_EQ(GSSContext::readQualityOfProtection(header("Q3").data(), 48), 3);
  EXPECT_EQ(GSSContext::readQualityOfProtection(header("Q6x").data(), 48), 6);
  EXPECT_EQ(GSSContext::readQualityOfProtection(header("Q").data(), 48), 0);
  EXPECT_EQ(GSSContext::readQualityOfProtection(header("Q5").data(), 25), 0);
  EXPECT_EQ(raised([&] { GSSContext::readQualityOfProtection(header("Q7").data(), 48); }),
            Status(GSS_S_BAD_QOP, 1002));
  EXPECT_EQ(raised([&] {
              GSSContext::readQualityOfProtection(header("Q99999999999999999999999").data(), 48);
            }),
            Status(GSS_S_BAD_QOP, 1002));
}

}  // namespace
