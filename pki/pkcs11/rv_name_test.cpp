// Names of Cryptoki return values: the values as the standard numbers them
// (written here as plain numbers), vendor values and unknown ones, and
// vendor texts named on several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pki/pkcs11/p11_objects.h"

namespace {

struct RvCase {
  unsigned long value;
  const char* name;
};

const RvCase kRvCases[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA4, "CKR_PIN_LOCKED"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x80000000, "CKR_VENDOR_DEFINED+0"},
    {0x80000005, "CKR_VENDOR_DEFINED+5"},
    {0xFFFFFFFF, "CKR_VENDOR_DEFINED+2147483647"},
    {0x130, "*** unknown CK_RV (CKR_*) value ***"},
    {0x12F, "*** unknown CK_RV (CKR_*) value ***"},  // CKR_DOMAIN_PARAMS_INVALID: not named
    {0x7FFFFFFF, "*** unknown CK_RV (CKR_*) value ***"},
};

TEST(P11RvName, NamesTheStandardValues) {
  for (const RvCase& c : kRvCases) EXPECT_STREQ(zrpki_p11_rv_name(c.value), c.name) << c.value;
}

TEST(P11RvName, VendorTextsOfThreadsDoNotMix) {
  constexpr int kThreads = 8;
  std::vector<int> mixed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mixed] {
      const std::string want = "CKR_VENDOR_DEFINED+" + std::to_string(1000 + t);
      for (int i = 0; i < 2000; ++i) {
        const char* name = zrpki_p11_rv_name(0x80000000UL + 1000 + t);
        if (want != name) ++mixed[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mixed[t], 0) << t;
}

}  // namespace
