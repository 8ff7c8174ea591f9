#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "jxcore.h"

namespace {

void* pointer(uintptr_t i) { return reinterpret_cast<void*>(i + 1); }

class PointerStack : public ::testing::Test {
 protected:
  void SetUp() override { ZUSTACK_Free(); }
  void TearDown() override { ZUSTACK_Free(); }
  static ZUSTACK_InfoRecord info() {
    ZUSTACK_InfoRecord r;
    std::memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(ZUSTACK_Info(&r), r.ringCapacity);
    for (int32_t v : r.reserved) EXPECT_EQ(v, 0);
    return r;
  }
};

TEST_F(PointerStack, SixHundredPushes) {
  int32_t fill = 0;
  for (uintptr_t i = 0; i < 600; ++i) fill = ZUSTACK_Add(pointer(i));
  EXPECT_EQ(fill, 512);
  ZUSTACK_InfoRecord r = info();
  EXPECT_EQ(r.depth, 600);
  EXPECT_EQ(r.capacity, 512);
  EXPECT_EQ(r.ringCapacity, 512);
  EXPECT_EQ(r.ringFill, 512);
  EXPECT_EQ(r.ringNext, 88);
  for (uintptr_t i = 0; i < 512; ++i) ASSERT_EQ(r.stack[i], pointer(i));
  // The ring holds the last 512: 88..599, the oldest at the next position.
  for (uintptr_t k = 0; k < 512; ++k) ASSERT_EQ(r.ring[(88 + k) % 512], pointer(88 + k));
}

TEST_F(PointerStack, PopsAndFree) {
  EXPECT_EQ(ZUSTACK_Rmv(), 0);
  EXPECT_EQ(info().ringCapacity, 0);
  EXPECT_EQ(ZUSTACK_Add(pointer(1)), 1);
  EXPECT_EQ(ZUSTACK_Add(pointer(2)), 2);
  EXPECT_EQ(ZUSTACK_Rmv(), 1);
  EXPECT_EQ(ZUSTACK_Add(pointer(3)), 3);
  ZUSTACK_InfoRecord r = info();
  EXPECT_EQ(r.depth, 2);
  EXPECT_EQ(r.stack[1], pointer(3));
  EXPECT_EQ(r.ringNext, 3);
  EXPECT_EQ(ZUSTACK_Rmv(), 1);
  EXPECT_EQ(ZUSTACK_Rmv(), 0);
  EXPECT_EQ(ZUSTACK_Rmv(), 0);
  ZUSTACK_Free();
  r = info();
  EXPECT_EQ(r.stack, nullptr);
  EXPECT_EQ(r.ring, nullptr);
  EXPECT_EQ(r.depth + r.capacity + r.ringFill + r.ringNext + r.ringCapacity, 0);
}

}  // namespace
