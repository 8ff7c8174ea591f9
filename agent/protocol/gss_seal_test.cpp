#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/base/buffer.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/gss_test_util.h"

namespace {

using gsstest::KeySource;
using gsstest::raised;
using Status = std::pair<OM_uint32, OM_uint32>;

std::vector<unsigned char> pattern(std::size_t n) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
  return v;
}

class Seal : public ::testing::Test {
 protected:
  void SetUp() override {
    KeySource::install();
    pair.establish();
  }

  // Seals with the initiator, without raising.
  Status wrapRaw(gss_ctx_id_t ctx, int qop, const std::vector<unsigned char>& plain,
                 std::vector<unsigned char>* sealed, int conf = -1) {
    OM_uint32 minor = 0;
    const gss_buffer_desc in{plain.size(), const_cast<unsigned char*>(plain.data())};
    gss_buffer_desc out;
    const OM_uint32 major =
        gss_wrap(&minor, ctx, conf < 0 ? qop != 0 : conf, qop, &in, nullptr, &out);
    if (sealed != nullptr && out.value != nullptr) {
      const auto* b = static_cast<const unsigned char*>(out.value);
      sealed->assign(b, b + out.length);
    }
    gss_release_buffer(nullptr, &out);
    return {major, minor};
  }

  Status unwrapRaw(gss_ctx_id_t ctx, const std::vector<unsigned char>& sealed,
                   std::vector<unsigned char>* plain = nullptr, int* qop = nullptr) {
    OM_uint32 minor = 0;
    const gss_buffer_desc in{sealed.size(), const_cast<unsigned char*>(sealed.data())};
    gss_buffer_desc out;
    int conf = -1, q = -1;
    const OM_uint32 major = gss_unwrap(&minor, ctx, &in, &out, &conf, &q);
    if (major == 0) {
      EXPECT_EQ(conf, q != 0 ? 1 : 0);
      if (qop != nullptr) *qop = q;
      if (plain != nullptr) {
        const auto* b = static_cast<const unsigned char*>(out.value);
        plain->assign(b, b + out.length);
      }
    }
    gss_release_buffer(nullptr, &out);
    return {major, minor};
  }

  gsstest::Pair pair;
};

TEST_F(Seal, SealedSizesAndLengthField) {
  const struct {
    std::size_t plain, sealed;
    std::vector<unsigned char> lengthField;
  } cases[] = {
      {1, 52, {0x32}},   {16, 52, {0x32}},        {17, 68, {0x42}},
      {77, 116, {0x72}}, {93, 133, {0x81, 0x82}}, {65536, 65575, {0x83, 0x01, 0x00, 0x22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::vector<unsigned char> plain = pattern(c.plain);
    GSSBuffer sealed = pair.initiator.wrap(plain.data(), plain.size(), 3);
    ASSERT_EQ(sealed.length(), c.sealed);
    EXPECT_EQ(pair.initiator.getWrappedLength(c.plain, 3), c.sealed);
    EXPECT_EQ(gssSealedLength(c.plain), c.sealed);
    OM_uint32 minor = 1;
    const gss_buffer_desc in{plain.size(), const_cast<unsigned char*>(plain.data())};
    EXPECT_EQ(gss_wrap_in_buffer(&minor, nullptr, 1, 3, &in, nullptr, nullptr), c.sealed);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(sealed.bytes()[0], 0x03);
    EXPECT_EQ(
        std::vector<unsigned char>(sealed.bytes() + 1, sealed.bytes() + 1 + c.lengthField.size()),
        c.lengthField);
    EXPECT_EQ(sealed.bytes()[1 + c.lengthField.size()], 0x03);
    GSSBuffer back = pair.acceptor.unwrap(sealed.bytes(), sealed.length());
    EXPECT_EQ(std::vector<unsigned char>(back.bytes(), back.bytes() + back.length()), plain);
  }
}

TEST_F(Seal, RoundTripEveryQopBothWays) {
  for (int qop = 0; qop <= 6; ++qop) {
    for (std::size_t n : {1u, 16u, 17u, 77u, 93u}) {
      SCOPED_TRACE(testing::Message() << "qop " << qop << " n " << n);
      const std::vector<unsigned char> plain = pattern(n);
      std::vector<unsigned char> sealed, back;
      int q = -1;
      ASSERT_EQ(wrapRaw(pair.initiator.context(), qop, plain, &sealed), Status(0, 0));
      ASSERT_EQ(unwrapRaw(pair.acceptor.context(), sealed, &back, &q), Status(0, 0));
      EXPECT_EQ(back, plain);
      EXPECT_EQ(q, qop);
      ASSERT_EQ(wrapRaw(pair.acceptor.context(), qop, plain, &sealed), Status(0, 0));
      ASSERT_EQ(unwrapRaw(pair.initiator.context(), sealed, &back), Status(0, 0));
      EXPECT_EQ(back, plain);
    }
  }
  // Sequence numbers count from 2 (initiator) and 1 (acceptor).
  EXPECT_EQ(pair.initiator.context()->sendCounter, 1u + 35);
  EXPECT_EQ(pair.acceptor.context()->receiveCounter, 1u + 35);
  EXPECT_EQ(pair.acceptor.context()->sendCounter, 35u);
}

TEST_F(Seal, QopZeroCarriesTheDataInClear) {
  const std::vector<unsigned char> plain = pattern(40);
  std::vector<unsigned char> sealed, back;
  ASSERT_EQ(wrapRaw(pair.initiator.context(), 0, plain, &sealed), Status(0, 0));
  EXPECT_EQ(std::vector<unsigned char>(sealed.begin() + 36, sealed.begin() + 76), plain);
  int qop = -1;
  ASSERT_EQ(unwrapRaw(pair.acceptor.context(), sealed, &back, &qop), Status(0, 0));
  EXPECT_EQ(back, plain);
  EXPECT_EQ(qop, 0);
  // Confidentiality asked for with qop 0 still leaves the data in clear, so
  // that the receiver (which deciphers by the qop byte) reads it right.
  ASSERT_EQ(wrapRaw(pair.initiator.context(), 0, plain, &sealed, 1), Status(0, 0));
  ASSERT_EQ(unwrapRaw(pair.acceptor.context(), sealed, &back), Status(0, 0));
  EXPECT_EQ(back, plain);
  // Any other qop hides it.
  ASSERT_EQ(wrapRaw(pair.initiator.context(), 1, plain, &sealed), Status(0, 0));
  EXPECT_NE(std::vector<unsigned char>(sealed.begin() + 36, sealed.begin() + 76), plain);
}

TEST_F(Seal, SequenceFlagRefusesReplaysAndSkips) {
  const std::vector<unsigned char> plain = pattern(20);
  std::vector<unsigned char> first, second, third;
  ASSERT_EQ(wrapRaw(pair.initiator.context(), 2, plain, &first), Status(0, 0));
  ASSERT_EQ(wrapRaw(pair.initiator.context(), 2, plain, &second), Status(0, 0));
  ASSERT_EQ(wrapRaw(pair.initiator.context(), 2, plain, &third), Status(0, 0));

  gss_ctx_id_t receiver = pair.acceptor.context();
  receiver->flags |= GSS_C_SEQUENCE_FLAG;
  EXPECT_EQ(unwrapRaw(receiver, second), Status(GSS_S_UNSEQ_TOKEN, 1002));
  EXPECT_EQ(unwrapRaw(receiver, first), Status(0, 0));
  EXPECT_EQ(unwrapRaw(receiver, first), Status(GSS_S_DUPLICATE_ELEMENT, 1002));
  EXPECT_EQ(receiver->receiveCounter, 2u);
  EXPECT_EQ(unwrapRaw(receiver, second), Status(0, 0));
  // Without the flag numbers are not checked.
  receiver->flags &= ~GSS_C_SEQUENCE_FLAG;
  EXPECT_EQ(unwrapRaw(receiver, first), Status(0, 0));
  EXPECT_EQ(unwrapRaw(receiver, third), Status(0, 0));
  EXPECT_EQ(receiver->receiveCounter, 5u);
}

TEST_F(Seal, WrongKeyDigestAndReceiverFail) {
  const std::vector<unsigned char> plain = pattern(50);
  std::vector<unsigned char> sealed;
  ASSERT_EQ(wrapRaw(pair.initiator.context(), 4, plain, &sealed), Status(0, 0));
  gss_ctx_id_t receiver = pair.acceptor.context();

  std::vector<unsigned char> digest = sealed;
  digest.back() ^= 0x10;  // the data part is covered by the digest
  EXPECT_EQ(unwrapRaw(receiver, digest), Status(GSS_S_DEFECTIVE_TOKEN, 1006));
  std::vector<unsigned char> plainByte = sealed;
  plainByte[2 + 33] ^= 1;  // the receiver id's last byte is not enciphered
  EXPECT_EQ(unwrapRaw(receiver, plainByte), Status(GSS_S_DEFECTIVE_TOKEN, 1006));

  receiver->sessionKey[0] ^= 1;  // the header no longer deciphers to "CRY1"
  EXPECT_EQ(unwrapRaw(receiver, sealed), Status(GSS_S_DEFECTIVE_TOKEN, 1002));
  receiver->sessionKey[0] ^= 1;

  receiver->ownId ^= 1;
  EXPECT_EQ(unwrapRaw(receiver, sealed), Status(GSS_S_DEFECTIVE_TOKEN, 1002));
  receiver->ownId ^= 1;

  receiver->flags |= GSS_C_CONF_FLAG;
  std::vector<unsigned char> weak;
  ASSERT_EQ(wrapRaw(pair.initiator.context(), 1, plain, &weak), Status(0, 0));
  EXPECT_EQ(unwrapRaw(receiver, weak), Status(GSS_S_BAD_QOP, 1013));
  receiver->flags &= ~GSS_C_CONF_FLAG;

  EXPECT_EQ(receiver->receiveCounter, 1u);  // failed calls change no counter
  EXPECT_EQ(unwrapRaw(receiver, sealed), Status(0, 0));

  EXPECT_EQ(raised([&] { pair.acceptor.unwrap(digest.data(), digest.size()); }),
            Status(GSS_S_DEFECTIVE_TOKEN, 1006));
}

TEST_F(Seal, SealingRefusals) {
  gss_ctx_id_t ctx = pair.initiator.context();
  const std::vector<unsigned char> plain = pattern(10);
  EXPECT_EQ(wrapRaw(ctx, 7, plain, nullptr), Status(GSS_S_BAD_QOP, 1002));
  EXPECT_EQ(wrapRaw(ctx, -1, plain, nullptr), Status(GSS_S_BAD_QOP, 1002));
  EXPECT_EQ(wrapRaw(ctx, 3, {}, nullptr), Status(GSS_S_FAILURE, 1002));
  EXPECT_EQ(wrapRaw(nullptr, 3, plain, nullptr), Status(GSS_S_NO_CONTEXT, 1002));
  ctx->flags |= GSS_C_CONF_FLAG;
  EXPECT_EQ(wrapRaw(ctx, 1, plain, nullptr), Status(GSS_S_BAD_QOP, 1013));
  EXPECT_EQ(raised([&] { pair.initiator.getWrappedLength(10, 0); }), Status(GSS_S_BAD_QOP, 1013));
  ctx->flags &= ~GSS_C_CONF_FLAG;
  ctx->state = GSS_CTX_INITIATED;
  EXPECT_EQ(wrapRaw(ctx, 3, plain, nullptr), Status(GSS_S_NO_CONTEXT, 1002));
  EXPECT_EQ(raised([&] { pair.initiator.getWrappedLength(10, 3); }),
            Status(GSS_S_NO_CONTEXT, 1002));
  ctx->state = GSS_CTX_ESTABLISHED;
  EXPECT_EQ(raised([&] { pair.initiator.getWrappedLength(10, 7); }), Status(GSS_S_BAD_QOP, 1002));
  EXPECT_EQ(raised([&] { pair.initiator.getWrappedLength(0, 3); }), Status(GSS_S_FAILURE, 1002));
  GSSContext none;
  EXPECT_EQ(raised([&] { none.getWrappedLength(10, 3); }), Status(GSS_S_NO_CONTEXT, 1002));
  EXPECT_EQ(raised([&] { none.wrap(plain.data(), plain.size(), 3); }),
            Status(GSS_S_NO_CONTEXT, 1002));
  EXPECT_EQ(ctx->sendCounter, 1u);
}

TEST_F(Seal, InCallerBuffers) {
  std::vector<unsigned char> plainBytes = pattern(17);
  Buffer plain(plainBytes.data(), plainBytes.size());
  plain.setLength(plainBytes.size());
  const std::size_t sealedLength = pair.initiator.getWrappedLength(17, 5);
  ASSERT_EQ(sealedLength, 68u);

  std::vector<unsigned char> room(sealedLength - 1);
  Buffer tooSmall(room.data(), room.size());
  tooSmall.setLength(5);
  EXPECT_EQ(raised([&] { pair.initiator.wrapInBuffer(plain, tooSmall, 5); }),
            Status(GSS_S_FAILURE, 1003));
  EXPECT_EQ(tooSmall.length(), 0u);
  EXPECT_EQ(pair.initiator.context()->sendCounter, 1u);

  std::vector<unsigned char> exact(sealedLength);
  Buffer out(exact.data(), exact.size());
  pair.initiator.wrapInBuffer(plain, out, 5);
  ASSERT_EQ(out.length(), sealedLength);

  OM_uint32 minor = 0;
  const gss_buffer_desc in{out.length(), out.data};
  EXPECT_EQ(gss_unwrap_in_buffer(&minor, nullptr, &in, nullptr, nullptr, nullptr), 32u);
  unsigned char small[31], big[32];
  gss_buffer_desc tight{sizeof small, small};
  int conf = 0, qop = 0;
  EXPECT_EQ(gss_unwrap_in_buffer(&minor, pair.acceptor.context(), &in, &tight, &conf, &qop),
            GSS_S_FAILURE);
  EXPECT_EQ(minor, 1003u);
  gss_buffer_desc fits{sizeof big, big};
  ASSERT_EQ(gss_unwrap_in_buffer(&minor, pair.acceptor.context(), &in, &fits, &conf, &qop), 0u);
  EXPECT_EQ(fits.length, 17u);
  EXPECT_EQ(conf, 1);
  EXPECT_EQ(qop, 5);
  EXPECT_EQ(std::memcmp(big, plainBytes.data(), 17), 0);
  const unsigned char zeros[15] = {};
  EXPECT_EQ(std::memcmp(big + 17, zeros, 15), 0);  // the padding is cleared

  const unsigned char bad[4] = {3, 2, 3, 0};
  const gss_buffer_desc badIn{sizeof bad, const_cast<unsigned char*>(bad)};
  EXPECT_EQ(gss_unwrap_in_buffer(&minor, nullptr, &badIn, nullptr, nullptr, nullptr),
            GSS_S_FAILURE);
  EXPECT_EQ(minor, 1004u);
}

TEST(SealedHeader, OuterCheckCodes) {
  auto check = [](std::vector<unsigned char> b) {
    const gss_buffer_desc in{b.size(), b.data()};
    const unsigned char* inner = nullptr;
    std::size_t L = 0, p = 0;
    return parseSealdMsgHeader(&in, &inner, &L, &p);
  };
  auto body = [](std::initializer_list<int> head, std::size_t length) {
    std::vector<unsigned char> b(length, 0);
    std::size_t i = 0;
    for (int v : head) b[i++] = static_cast<unsigned char>(v);
    return b;
  };
  EXPECT_EQ(check(body({3, 0x32, 3}, 52)), 0);
  EXPECT_EQ(check(body({3, 0x22, 3}, 36)), 0);  // L = 34: an empty data part
  EXPECT_EQ(check(body({3, 0x81, 0x82, 3}, 133)), 0);
  EXPECT_EQ(check(body({3, 0x84, 0, 0, 0, 0x32, 3}, 56)), 0);
  EXPECT_EQ(check(body({4, 0x32, 3}, 52)), -3);
  EXPECT_EQ(check(body({3, 0x32, 4}, 52)), -6);
  EXPECT_EQ(check(body({3, 0x32, 3}, 53)), -8);
  EXPECT_EQ(check(body({3, 0x12, 3}, 20)), -8);  // shorter than the fixed fields
  EXPECT_EQ(check(body({3, 0x02, 3}, 4)), -8);
  EXPECT_EQ(check(body({3, 0x80, 3}, 52)), -8);
  // Every long form is read, leading zero bytes included; the value must match.
  EXPECT_EQ(check(body({3, 0x85, 0, 0, 0, 0, 0x32, 3}, 57)), 0);
  EXPECT_EQ(check(body({3, 0x88, 0, 0, 0, 0, 0, 0, 0, 0x32, 3}, 60)), 0);
  EXPECT_EQ(check(body({3, 0x85, 0, 0, 0, 0, 0x32, 3}, 58)), -8);
  EXPECT_EQ(check(body({3, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0x32, 3}, 61)), -8);  // beyond 64 bits
  EXPECT_EQ(check(body({3, 0x85, 0, 0, 1, 0, 0x32, 3}, 57)), -8);
  std::vector<unsigned char> longest = body({3, 0xff}, 2 + 127 + 0x32);
  longest[2 + 126] = 0x32;
  longest[2 + 127] = 3;
  EXPECT_EQ(check(longest), 0);
  EXPECT_EQ(check(body({3, 0x84, 0xff}, 4)), -8);  // the length bytes run past the end
  EXPECT_EQ(check(body({3, 0}, 2)), -8);
  EXPECT_EQ(check({}), -2);
  EXPECT_EQ(parseSealdMsgHeader(nullptr, nullptr, nullptr, nullptr), -2);

  std::vector<unsigned char> b = body({3, 0x81, 0x82, 3}, 133);
  const gss_buffer_desc in{b.size(), b.data()};
  const unsigned char* inner = nullptr;
  std::size_t L = 0, p = 0;
  ASSERT_EQ(parseSealdMsgHeader(&in, &inner, &L, &p), 0);
  EXPECT_EQ(inner, b.data() + 3);
  EXPECT_EQ(L, 130u);
  EXPECT_EQ(p, 96u);
}

}  // namespace
