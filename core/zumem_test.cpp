#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "jxcore.h"

namespace {

struct Seen {
  void* start;
  uint64_t size;
  int32_t status;
};

void collect(void* user, int32_t status, const ZUMEM_Block* block) {
  static_cast<std::vector<Seen>*>(user)->push_back({block->start, block->size, status});
}

std::vector<Seen> check(const char* owner = nullptr) {
  std::vector<Seen> seen;
  EXPECT_EQ(ZUMEM_Check(owner, nullptr, &seen, collect), 0);
  return seen;
}

std::vector<void*> starts(const std::vector<Seen>& seen) {
  std::vector<void*> out;
  for (const Seen& s : seen) out.push_back(s.start);
  return out;
}

// Reads a field of the trailer behind a listed block, by its byte offset.
template <typename T>
T trailerField(const void* block, size_t size, size_t offset) {
  size_t guard = size % 4 == 0 ? 4 : 8 - size % 4;
  T v;
  std::memcpy(&v, static_cast<const char*>(block) + size + guard + offset, sizeof v);
  return v;
}

class DebugMemory : public ::testing::Test {
 protected:
  void SetUp() override { ZUMEM_SetAttr(1); }
  void TearDown() override {
    ZUMEM_SetAttr(0);
    EXPECT_TRUE(check().empty()) << "blocks left on the list";
  }
};

TEST_F(DebugMemory, GuardBytesAndTrailerLayout) {
  for (size_t size : {5u, 6u, 7u, 8u, 0u}) {
    auto* p = static_cast<unsigned char*>(ZUMEM_Alloc(size, 42, "owner", "a note"));
    ASSERT_NE(p, nullptr);
    const size_t guard = std::map<size_t, size_t>{{5, 7}, {6, 6}, {7, 5}, {8, 4}, {0, 4}}[size];
    for (size_t i = 0; i < guard; ++i) EXPECT_EQ(p[size + i], 0xFD) << size;
    const unsigned char* trailer = p + size + guard;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(trailer), 8), "%%MEM-EN");
    EXPECT_EQ(trailerField<void*>(p, size, 24), p);
    EXPECT_EQ(trailerField<uint64_t>(p, size, 32), size);
    EXPECT_EQ(trailerField<int32_t>(p, size, 40), 42);
    const char* owner = trailerField<const char*>(p, size, 48);
    const char* note = trailerField<const char*>(p, size, 56);
    EXPECT_EQ(owner, reinterpret_cast<const char*>(trailer + 64));
    EXPECT_STREQ(owner, "owner");
    EXPECT_STREQ(note, "a note");
    EXPECT_EQ(ZUMEM_Free(p), 0);
  }
}

TEST_F(DebugMemory, ListNewestFirstAndOwnerFilter) {
  void* x = ZUMEM_Alloc(10, 1, "X", nullptr);
  void* none = ZUMEM_Alloc(20, 2, nullptr, "n");
  void* y = ZUMEM_Alloc(30, 3, "Y", nullptr);
  void* x2 = ZUMEM_Alloc(40, 4, "X", "");
  std::vector<Seen> all = check();
  EXPECT_EQ(starts(all), (std::vector<void*>{x2, y, none, x}));
  EXPECT_EQ(all[1].size, 30u);
  EXPECT_EQ(starts(check("X")), (std::vector<void*>{x2, none, x}));
  EXPECT_EQ(starts(check("Z")), (std::vector<void*>{none}));
  EXPECT_EQ(ZUMEM_Free(none), 0);
  EXPECT_EQ(starts(check()), (std::vector<void*>{x2, y, x}));
  for (void* p : {x, y, x2}) EXPECT_EQ(ZUMEM_Free(p), 0);
}

TEST_F(DebugMemory, DamagedGuardIsReported) {
  auto* a = static_cast<char*>(ZUMEM_Alloc(6, 0, "A", nullptr));
  auto* b = static_cast<char*>(ZUMEM_Alloc(8, 0, "B", nullptr));
  std::memcpy(a, "123456", 7);  // one byte too many
  std::vector<Seen> seen = check();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 0);
  EXPECT_EQ(seen[1].status, ZUMEM_GUARD_DAMAGED);
  EXPECT_EQ(seen[1].start, a);
  // Written past the guard into the trailer: the walk stops there.
  std::memset(b + 8, 0, 6);
  seen = check();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, ZUMEM_TRAILER_DAMAGED);
  std::memcpy(b + 8, "\xFD\xFD\xFD\xFD%%", 6);
  EXPECT_EQ(check().size(), 2u);
  EXPECT_EQ(ZUMEM_Free(a), 0);
  EXPECT_EQ(ZUMEM_Free(b), 0);
}

TEST_F(DebugMemory, ReallocKeepsTagTextsAndPlace) {
  auto* a = static_cast<char*>(ZUMEM_Alloc(8, 1, "A", "first"));
  auto* b = static_cast<char*>(ZUMEM_Alloc(8, 2, "B", "second"));
  auto* c = static_cast<char*>(ZUMEM_Alloc(8, 3, "C", nullptr));
  std::memcpy(b, "bbbbbbbb", 8);
  auto* grown = static_cast<char*>(ZUMEM_Realloc(b, 5000, 9, "other", "other"));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string(grown, 8), "bbbbbbbb");
  EXPECT_EQ(starts(check()), (std::vector<void*>{c, grown, a}));
  EXPECT_EQ(trailerField<int32_t>(grown, 5000, 40), 2);
  EXPECT_STREQ(trailerField<const char*>(grown, 5000, 48), "B");
  EXPECT_STREQ(trailerField<const char*>(grown, 5000, 56), "second");
  auto* shrunk = static_cast<char*>(ZUMEM_Realloc(grown, 3, 0, nullptr, nullptr));
  EXPECT_EQ(std::string(shrunk, 3), "bbb");
  EXPECT_EQ(check()[1].size, 3u);
  EXPECT_STREQ(trailerField<const char*>(shrunk, 3, 56), "second");
  // The newest block resized stays the list's head.
  auto* c2 = static_cast<char*>(ZUMEM_Realloc(c, 100, 0, nullptr, nullptr));
  EXPECT_EQ(starts(check()), (std::vector<void*>{c2, shrunk, a}));
  EXPECT_EQ(starts(check("B")), (std::vector<void*>{shrunk}));
  for (void* p : {static_cast<void*>(a), static_cast<void*>(shrunk), static_cast<void*>(c2)}) {
    EXPECT_EQ(ZUMEM_Free(p), 0);
  }
}

TEST_F(DebugMemory, SwitchingModesLeavesNoDanglingEntry) {
  EXPECT_EQ(ZUMEM_SetAttr(0), 1);
  void* plain = ZUMEM_Alloc(16, 0, "P", nullptr);
  EXPECT_EQ(ZUMEM_SetAttr(2), 0);
  EXPECT_EQ(ZUMEM_GetAttr(), 2);
  EXPECT_TRUE(check().empty());
  void* listed = ZUMEM_Alloc(16, 5, "L", nullptr);
  // A block from before debug mode is listed when it is resized.
  plain = ZUMEM_Realloc(plain, 32, 6, "P", nullptr);
  EXPECT_EQ(starts(check()), (std::vector<void*>{plain, listed}));
  EXPECT_EQ(trailerField<int32_t>(plain, 32, 40), 6);
  ZUMEM_SetAttr(0);
  // Without debug mode a listed block is still found: resized in its place,
  // freed off the list.
  void* moved = ZUMEM_Realloc(listed, 64, 0, nullptr, nullptr);
  EXPECT_EQ(starts(check()), (std::vector<void*>{plain, moved}));
  EXPECT_EQ(ZUMEM_Free(moved), 0);
  EXPECT_EQ(ZUMEM_Free(plain), 0);
  EXPECT_TRUE(check().empty());
  // In debug mode a block that was never listed is reported, and freed.
  void* unlisted = ZUMEM_Alloc(8, 0, nullptr, nullptr);
  ZUMEM_SetAttr(1);
  EXPECT_EQ(ZUMEM_Free(unlisted), -1);
  EXPECT_EQ(ZUMEM_Free(nullptr), 0);
}

}  // namespace
