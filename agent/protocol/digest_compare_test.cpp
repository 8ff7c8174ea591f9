// Received digests are compared in time that does not depend on where they
// differ: every digest check of the security layer and the key packages goes
// through CRYPTO_memcmp, which this test executable wraps to count its calls
// (-Wl,--wrap=CRYPTO_memcmp, see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "agent/base/md5.h"
#include "agent/protocol/gss_test_util.h"
#include "agent/protocol/key_packages.h"

extern "C" int __real_CRYPTO_memcmp(const void* a, const void* b, std::size_t n);

namespace {
std::atomic<int> g_constantTimeCompares{0};
}  // namespace

extern "C" int __wrap_CRYPTO_memcmp(const void* a, const void* b, std::size_t n) {
  ++g_constantTimeCompares;
  return __real_CRYPTO_memcmp(a, b, n);
}

namespace {

// The compares that `step` makes in constant time.
template <class F>
int comparesIn(F step) {
  const int before = g_constantTimeCompares;
  step();
  return g_constantTimeCompares - before;
}

TEST(DigestCompare, TokensSealedMessagesAndStartPackagesCompareInConstantTime) {
  gsstest::KeySource::install();
  gsstest::Pair pair;
  GSSBuffer token = pair.start();
  GSSBuffer reply;
  EXPECT_EQ(
      comparesIn([&] { reply = pair.acceptor.acceptSecContext(token.bytes(), token.length()); }),
      1);
  EXPECT_EQ(comparesIn([&] { pair.initiator.initSecContext(reply.bytes(), reply.length()); }), 1);

  const unsigned char plain[20] = {1, 2, 3};
  GSSBuffer sealed = pair.initiator.wrap(plain, sizeof plain, 3);
  EXPECT_EQ(comparesIn([&] { pair.acceptor.unwrap(sealed.bytes(), sealed.length()); }), 1);

  std::vector<unsigned char> start(keystore::kStartPackageSize, 0);
  start[0] = 0x03;
  start[1] = 0x81;
  start[2] = 0xb1;
  MD5Buffer(start.data() + 20, start.size() - 20, start.data() + 4);
  keystore::StartPackage parts;
  EXPECT_EQ(comparesIn([&] {
              EXPECT_EQ(keystore::splitStartPackage(start.data(), start.size(), &parts), 0);
            }),
            1);
}

}  // namespace
