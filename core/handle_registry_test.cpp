#include "core/handle_registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace jxcore {
namespace {

// Each test releases what it registered, so every test starts without a
// table, as a fresh process does.
class HandleRegistry : public ::testing::Test {
 protected:
  int32_t add(int32_t type = kAddrTabLog) {
    int32_t h = AddrTab_Register(type, &objects_[live_.size() % 4]);
    live_.push_back({type, h});
    return h;
  }
  void release(int32_t h) {
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->second == h) {
        EXPECT_EQ(AddrTab_Release(it->first, h), h);
        live_.erase(it);
        return;
      }
    }
    FAIL() << "not live: " << h;
  }
  void TearDown() override {
    for (auto [type, h] : live_) EXPECT_EQ(AddrTab_Release(type, h), h);
  }
  static int32_t slot(int32_t h) { return static_cast<int32_t>(static_cast<uint32_t>(h) >> 8); }

  int objects_[4] = {};
  std::vector<std::pair<int32_t, int32_t>> live_;
};

TEST_F(HandleRegistry, FirstHandlesAndLookup) {
  EXPECT_EQ(add(kAddrTabTrace), 0x101);
  EXPECT_EQ(add(kAddrTabHelp), 0x202);
  EXPECT_EQ(AddrTab_Lookup(kAddrTabTrace, 0x101), &objects_[0]);
  EXPECT_EQ(AddrTab_Lookup(kAddrTabHelp, 0x202), &objects_[1]);
  // Another family's type, a wrong sequence byte, slot 0, a slot beyond the table.
  EXPECT_EQ(AddrTab_Lookup(kAddrTabHelp, 0x101), nullptr);
  EXPECT_EQ(AddrTab_Lookup(kAddrTabTrace, 0x102), nullptr);
  EXPECT_EQ(AddrTab_Lookup(kAddrTabTrace, 0x01), nullptr);
  EXPECT_EQ(AddrTab_Lookup(kAddrTabTrace, 0), nullptr);
  EXPECT_EQ(AddrTab_Lookup(kAddrTabTrace, 101 << 8 | 1), nullptr);
  EXPECT_EQ(AddrTab_Release(kAddrTabHelp, 0x101), 0);
  // Only the low 16 bits of the type code count.
  EXPECT_EQ(AddrTab_Lookup(kAddrTabTrace + 0x10000, 0x101), &objects_[0]);
}

TEST_F(HandleRegistry, NoTableRejectsEverything) {
  EXPECT_EQ(AddrTab_Lookup(kAddrTabLog, 0x101), nullptr);
  EXPECT_EQ(AddrTab_Release(kAddrTabLog, 0x101), 0);
}

TEST_F(HandleRegistry, GrowsAt101KeepingLiveHandles) {
  std::vector<int32_t> first;
  for (int i = 0; i < 100; ++i) first.push_back(add());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(slot(first[i]), i + 1);
  int32_t h101 = add();
  EXPECT_EQ(slot(h101), 101);
  for (int32_t h : first) EXPECT_NE(AddrTab_Lookup(kAddrTabLog, h), nullptr);
  // The grown table hands out 102 to 200 in sequence, then grows again.
  for (int i = 102; i <= 201; ++i) EXPECT_EQ(slot(add()), i);
}

TEST_F(HandleRegistry, ReusesReleasedSlotAndRejectsStaleHandle) {
  std::vector<int32_t> h;
  for (int i = 0; i < 10; ++i) h.push_back(add());
  int32_t old5 = h[4];
  release(old5);
  int32_t new5 = add();
  EXPECT_EQ(slot(new5), 5);
  EXPECT_NE(new5, old5);
  EXPECT_EQ(AddrTab_Lookup(kAddrTabLog, old5), nullptr);
  EXPECT_EQ(AddrTab_Release(kAddrTabLog, old5), 0);
  EXPECT_NE(AddrTab_Lookup(kAddrTabLog, new5), nullptr);
}

TEST_F(HandleRegistry, HighWaterSlotIsTakenAgain) {
  std::vector<int32_t> h;
  for (int i = 0; i < 5; ++i) h.push_back(add());
  release(h[4]);
  EXPECT_EQ(slot(add()), 5);
  EXPECT_EQ(slot(add()), 6);
}

TEST_F(HandleRegistry, ForgottenSlotIsFoundByTheScan) {
  std::vector<int32_t> h;
  for (int i = 0; i < 100; ++i) h.push_back(add());
  release(h[2]);  // slot 3, then forgotten
  release(h[6]);  // slot 7 is the one remembered
  EXPECT_EQ(slot(add()), 7);
  EXPECT_EQ(slot(add()), 3);
  EXPECT_EQ(slot(add()), 101);  // full again: grows
}

TEST_F(HandleRegistry, LowByteZeroHandleWorks) {
  // Keep one handle live and cycle another slot until the counter reaches 256.
  add();
  for (int i = 2; i < 256; ++i) release(add());
  int32_t h = add();
  EXPECT_EQ(h, 2 << 8);
  EXPECT_EQ(AddrTab_Lookup(kAddrTabLog, h), &objects_[1]);
  EXPECT_EQ(AddrTab_Release(kAddrTabLog, h + 1), 0);
  release(h);
  EXPECT_EQ(add(), 2 << 8 | 1);  // counter 257
}

TEST_F(HandleRegistry, LastReleaseFreesTheTable) {
  int32_t a = add();
  int32_t b = add();
  add();
  release(b);
  release(a);
  release(live_.front().second);
  EXPECT_EQ(add(), 0x101);  // sequence counter started again
  // A handle kept past the close of everything names the new object.
  EXPECT_EQ(AddrTab_Lookup(kAddrTabLog, a), &objects_[0]);
}

}  // namespace
}  // namespace jxcore
