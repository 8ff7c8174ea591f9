#include "core/block_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace jxcore {
namespace {

TEST(BlockPool, PartsPerPage) {
  EXPECT_EQ(BlockPool(64, 65536).partsPerPage(), 1021);
  EXPECT_EQ(BlockPool(64, 97).partsPerPage(), 1);
  EXPECT_EQ(BlockPool(1, 49).partsPerPage(), 15);  // 32 + 2 + 15 = 49
  EXPECT_EQ(BlockPool(8, 32 + 1 + 64).partsPerPage(), 8);
}

TEST(BlockPool, SizesThatCantWorkThrow) {
  for (auto [part, page] : {std::pair<uint16_t, int32_t>{64, 96}, {1, 33}, {1, 0}, {1, -5}}) {
    try {
      BlockPool pool(part, page);
      ADD_FAILURE() << part << " " << page;
    } catch (const CzuMemmgEx& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.text(), "partsize");
    }
  }
  // A part size of 0 leaves the pool unset, whatever the page size.
  BlockPool unset(0, 10);
  EXPECT_EQ(unset.allocate(1), nullptr);
  EXPECT_EQ(BlockPool().allocate(1), nullptr);
}

TEST(BlockPool, TextsTakeWholeParts) {
  BlockPool pool(64, 65536);
  char* a = static_cast<char*>(pool.allocate(65));  // two parts
  char* b = static_cast<char*>(pool.allocate(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b, a + 128);
  EXPECT_EQ(pool.free(a + 1, 65), 0);  // not the start of a part
  EXPECT_EQ(pool.free(a, 65), 1);
  EXPECT_EQ(pool.free(a, 65), 0);   // its parts are no longer in use
  EXPECT_EQ(pool.free(b, 129), 0);  // three parts from b: the rest are free
  // The first free part serves the next text; two parts don't fit in one.
  EXPECT_EQ(pool.allocate(64), a);
  EXPECT_EQ(pool.allocate(100), b + 64);
  EXPECT_EQ(pool.allocate(1), a + 64);
  int outside = 0;
  EXPECT_EQ(pool.free(&outside, 1), 0);
}

TEST(BlockPool, PagesComeAndGo) {
  BlockPool pool(64, 65536);
  std::vector<void*> parts;
  for (int i = 0; i < 1021; ++i) parts.push_back(pool.allocate(64));
  EXPECT_EQ(pool.pageCount(), 1);
  void* next = pool.allocate(1);
  EXPECT_EQ(pool.pageCount(), 2);
  // A whole page's worth needs an empty page; one part more fits nowhere.
  EXPECT_EQ(pool.allocate(1021 * 64 + 1), nullptr);
  void* whole = pool.allocate(1021 * 64);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(pool.pageCount(), 3);
  for (void* p : parts) EXPECT_EQ(pool.free(p, 64), 1);
  EXPECT_EQ(pool.pageCount(), 2);
  // Freed room is found again, in the page that still has room.
  EXPECT_EQ(pool.free(next, 1), 1);
  EXPECT_EQ(pool.pageCount(), 1);
  void* again = pool.allocate(1);
  EXPECT_EQ(pool.pageCount(), 2);
  EXPECT_EQ(pool.free(whole, 1021 * 64), 1);
  EXPECT_EQ(pool.free(again, 1), 1);
  EXPECT_EQ(pool.pageCount(), 0);
}

TEST(BlockPool, RunsSkipPartsInUse) {
  BlockPool pool(16, 32 + 1 + 8 * 16);  // one page of 8 parts
  ASSERT_EQ(pool.partsPerPage(), 8);
  char* p[8];
  for (char*& q : p) q = static_cast<char*>(pool.allocate(16));
  EXPECT_EQ(pool.free(p[1], 16), 1);
  EXPECT_EQ(pool.free(p[3], 16), 1);
  EXPECT_EQ(pool.free(p[4], 16), 1);
  EXPECT_EQ(pool.free(p[6], 16), 1);
  EXPECT_EQ(pool.allocate(32), p[3]);  // not at p[1]: p[2] is in use
  // Three parts fit nowhere in the first page: a second page serves them.
  char* third = static_cast<char*>(pool.allocate(48));
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(pool.pageCount(), 2);
  EXPECT_EQ(pool.allocate(0), p[1]);  // a size of 0 takes one part
  EXPECT_EQ(pool.allocate(16), p[6]);
  EXPECT_EQ(pool.allocate(16), third + 48);
}

}  // namespace
}  // namespace jxcore
