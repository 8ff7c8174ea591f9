#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jxcore.h"

namespace {

// A store of 10-byte records in 100-byte blocks: 6 records per block.
class FixedStore : public ::testing::Test {
 protected:
  void SetUp() override { h_ = ZUMEMSQ_Open(10, 100); }
  void TearDown() override { EXPECT_EQ(ZUMEMSQ_Close(h_), 0); }

  // Puts records "r00", "r01", ... padded with blanks to 10 bytes.
  void fill(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(ZUMEMSQ_Put(h_, rec(i).data()), 0);
  }
  static std::string rec(int i) {
    std::string r = "r" + std::to_string(100 + i).substr(1);
    r.resize(10, ' ');
    return r;
  }
  std::vector<std::string> all() {
    std::vector<std::string> out;
    char buf[10];
    for (int i = 0; ZUMEMSQ_Get(h_, i, buf) == 0; ++i) out.emplace_back(buf, 10);
    EXPECT_EQ(static_cast<int32_t>(out.size()), ZUMEMSQ_GetRecCount(h_));
    return out;
  }
  // Whether records i and i + 1 sit next to each other in one block.
  bool adjacent(int i) {
    auto* a = static_cast<char*>(ZUMEMSQ_GetAddr(h_, i));
    auto* b = static_cast<char*>(ZUMEMSQ_GetAddr(h_, i + 1));
    return a + 10 == b;
  }

  int32_t h_ = 0;
};

TEST_F(FixedStore, SeventhRecordOpensASecondBlock) {
  fill(7);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(adjacent(i)) << i;
  EXPECT_FALSE(adjacent(5));
  char buf[10];
  ASSERT_EQ(ZUMEMSQ_Get(h_, 6, buf), 0);
  EXPECT_EQ(std::string(buf, 10), rec(6));
  EXPECT_EQ(ZUMEMSQ_Get(h_, 7, buf), 1);
  EXPECT_EQ(ZUMEMSQ_Get(h_, -1, buf), 1001105);
  EXPECT_EQ(ZUMEMSQ_GetAddr(h_, 7), nullptr);
  EXPECT_EQ(ZUMEMSQ_GetAddr(h_, -1), nullptr);
  int16_t length = 0;
  uint32_t block = 0;
  EXPECT_EQ(ZUMEMSQ_GetInfo(h_, &length, &block), 0);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(block, 100u);
}

TEST_F(FixedStore, GetsBackwardsAndForwardsThroughTheCursor) {
  fill(20);
  char buf[10];
  for (int i : {19, 3, 12, 13, 0, 18, 6, 5}) {
    ASSERT_EQ(ZUMEMSQ_Get(h_, i, buf), 0);
    EXPECT_EQ(std::string(buf, 10), rec(i));
  }
}

TEST_F(FixedStore, UpdateReplacesInPlace) {
  fill(8);
  std::string r = "updated!!!";
  EXPECT_EQ(ZUMEMSQ_Update(h_, 7, r.data()), 0);
  EXPECT_EQ(ZUMEMSQ_Update(h_, 8, r.data()), 1);
  EXPECT_EQ(ZUMEMSQ_Update(h_, -2, r.data()), 1001105);
  EXPECT_EQ(all()[7], r);
}

TEST_F(FixedStore, DeleteOfFiveFromIndexFourSpansTwoBlocks) {
  fill(12);
  EXPECT_EQ(ZUMEMSQ_Delete(h_, 4, 5), 0);
  std::vector<std::string> want;
  for (int i : {0, 1, 2, 3, 9, 10, 11}) want.push_back(rec(i));
  EXPECT_EQ(all(), want);
  // Two left in the first block's tail went, three at the second's head.
  EXPECT_TRUE(adjacent(2));
  EXPECT_FALSE(adjacent(3));
  EXPECT_TRUE(adjacent(4));
  EXPECT_TRUE(adjacent(5));
}

TEST_F(FixedStore, DeleteMatchesAModelForEveryRange) {
  for (int index = -1; index <= 19; ++index) {
    for (int count = -1; count <= 20; ++count) {
      ASSERT_EQ(ZUMEMSQ_Delete(h_, 0, ZUMEMSQ_GetRecCount(h_) + 1),
                ZUMEMSQ_GetRecCount(h_) ? 0 : 1);
      fill(18);
      std::vector<std::string> model;
      for (int i = 0; i < 18; ++i) model.push_back(rec(i));
      int32_t want = index < 0 ? 1001105 : count <= 0 || index >= 18 ? 1 : 0;
      ASSERT_EQ(ZUMEMSQ_Delete(h_, index, count), want) << index << " " << count;
      if (want == 0) {
        model.erase(model.begin() + index, model.begin() + std::min(18, index + count));
      }
      ASSERT_EQ(all(), model) << index << " " << count;
      // The store stays usable: appending goes behind the rest.
      ASSERT_EQ(ZUMEMSQ_Put(h_, rec(50).data()), 0);
      model.push_back(rec(50));
      ASSERT_EQ(all(), model) << index << " " << count;
    }
  }
}

TEST(FixedStoreOpen, SizesFollowTheRecordLength) {
  struct Case {
    uint16_t length;
    int32_t block;
    int16_t wantLength;
    uint32_t wantBlock;
  } cases[] = {{0, 100, 68, 100},
               {0, 20, 256, 288},
               {0, 32, 256, 288},
               {10, 5, 10, 42},
               {5336, 65536, 5336, 65536}};
  for (const Case& c : cases) {
    int32_t h = ZUMEMSQ_Open(c.length, c.block);
    ASSERT_NE(h, 0);
    int16_t length;
    uint32_t block;
    EXPECT_EQ(ZUMEMSQ_GetInfo(h, &length, &block), 0);
    EXPECT_EQ(length, c.wantLength);
    EXPECT_EQ(block, c.wantBlock);
    EXPECT_EQ(ZUMEMSQ_Close(h), 0);
  }
  // A whole block as one record would not fit the record length.
  EXPECT_EQ(ZUMEMSQ_Open(0, 70000), 0);
}

TEST(FixedStoreHandles, BadHandlesFail) {
  int32_t h = ZUMEMSQ_Open(4, 0);
  int32_t other = ZUMEMSV_Open(0);
  char buf[4] = {};
  for (int32_t bad : {0, other, h + 1}) {
    EXPECT_EQ(ZUMEMSQ_Put(bad, buf), 1001103);
    EXPECT_EQ(ZUMEMSQ_Get(bad, 0, buf), 1001103);
    EXPECT_EQ(ZUMEMSQ_Sort(bad, 0, 4, 1, 0), 1001103);
    EXPECT_EQ(ZUMEMSQ_GetRecCount(bad), 0);
    EXPECT_EQ(ZUMEMSQ_GetAddr(bad, 0), nullptr);
    EXPECT_EQ(ZUMEMSQ_Close(bad), 1001103);
  }
  EXPECT_EQ(ZUMEMSQ_Close(h), 0);
  EXPECT_EQ(ZUMEMSQ_Close(h), 1001103);
  EXPECT_EQ(ZUMEMSV_Close(other), 0);
}

// ---- Sorting

// Records of 8 bytes: a 4-byte key area and a 4-byte sequence number.
class SortStore : public ::testing::Test {
 protected:
  void SetUp() override { h_ = ZUMEMSQ_Open(8, 64); }
  void TearDown() override { EXPECT_EQ(ZUMEMSQ_Close(h_), 0); }

  void put(const void* key, size_t n) {
    char r[8] = {};
    std::memcpy(r, key, n);
    std::memcpy(r + 4, &seq_, 4);
    ++seq_;
    ASSERT_EQ(ZUMEMSQ_Put(h_, r), 0);
  }
  template <typename T>
  std::vector<T> keys() {
    std::vector<T> out;
    for (int i = 0; i < ZUMEMSQ_GetRecCount(h_); ++i) {
      T v;
      std::memcpy(&v, ZUMEMSQ_GetAddr(h_, i), sizeof v);
      out.push_back(v);
    }
    return out;
  }
  std::vector<int32_t> sequence() {
    std::vector<int32_t> out;
    for (int i = 0; i < ZUMEMSQ_GetRecCount(h_); ++i) {
      int32_t v;
      std::memcpy(&v, static_cast<char*>(ZUMEMSQ_GetAddr(h_, i)) + 4, 4);
      out.push_back(v);
    }
    return out;
  }

  int32_t h_ = 0;
  int32_t seq_ = 0;
};

TEST_F(SortStore, SignedAndUnsignedTwoByteKeys) {
  for (int16_t v : {1, -1, 0, 32767, -32768}) put(&v, 2);
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 2, 1, 2), 0);
  EXPECT_EQ(keys<int16_t>(), (std::vector<int16_t>{-32768, -1, 0, 1, 32767}));
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 2, 1, 3), 0);
  EXPECT_EQ(keys<uint16_t>(), (std::vector<uint16_t>{0, 1, 32767, 32768, 65535}));
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 2, 0, 3), 0);
  EXPECT_EQ(keys<uint16_t>(), (std::vector<uint16_t>{65535, 32768, 32767, 1, 0}));
}

TEST_F(SortStore, SignedAndUnsignedFourByteKeys) {
  for (int32_t v : {70000, -70000, 0, INT32_MIN, INT32_MAX, -1}) put(&v, 4);
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 4, 1, 2), 0);
  EXPECT_EQ(keys<int32_t>(), (std::vector<int32_t>{INT32_MIN, -70000, -1, 0, 70000, INT32_MAX}));
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 4, 1, 3), 0);
  EXPECT_EQ(keys<int32_t>(), (std::vector<int32_t>{0, 70000, INT32_MAX, INT32_MIN, -70000, -1}));
}

TEST_F(SortStore, EqualKeysKeepTheirOrderBothWays) {
  for (char k : std::string("bacabcab")) put(&k, 1);
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 1, 1, 0), 0);
  EXPECT_EQ(sequence(), (std::vector<int32_t>{1, 3, 6, 0, 4, 7, 2, 5}));
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 1, 0, 0), 0);
  // Descending from the ascending order: the a's, b's and c's stay as they were.
  EXPECT_EQ(sequence(), (std::vector<int32_t>{2, 5, 0, 4, 7, 1, 3, 6}));
}

TEST_F(SortStore, CaseFoldingByType) {
  for (const char* k : {"b", "_", "A", "a", "B"}) put(k, 1);
  // Upper-cased, '_' (0x5F) sorts behind the letters; lower-cased, before.
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 1, 1, 1), 0);
  EXPECT_EQ(sequence(), (std::vector<int32_t>{2, 3, 0, 4, 1}));
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 1, 1, 5), 0);
  EXPECT_EQ(sequence(), (std::vector<int32_t>{1, 2, 3, 0, 4}));
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 1, 1, 0), 0);
  EXPECT_EQ(sequence(), (std::vector<int32_t>{2, 4, 1, 3, 0}));
}

TEST_F(SortStore, MultiSortTakesTheFirstKeyThatDiffers) {
  // Key bytes: a letter and a signed 16-bit number behind it at offset 2.
  struct K {
    char letter, pad;
    int16_t number;
  };
  for (K k : {K{'x', 0, 5}, K{'y', 0, -3}, K{'x', 0, -7}, K{'y', 0, 9}, K{'x', 0, 5}}) {
    put(&k, 4);
  }
  ZUMEMSQ_SortKey keys[] = {{0, 1, 0, 0}, {2, 2, 1, 2}};
  ASSERT_EQ(ZUMEMSQ_MultiSort(h_, 2, keys), 0);
  EXPECT_EQ(sequence(), (std::vector<int32_t>{1, 3, 2, 0, 4}));
}

TEST_F(SortStore, KeyToTheEndOfTheRecord) {
  // Equal in the key area, different in the sequence number behind it.
  for (int i = 0; i < 4; ++i) put("k", 1);
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 0, 65535, 0, 0), 0);
  EXPECT_EQ(sequence(), (std::vector<int32_t>{3, 2, 1, 0}));
  ASSERT_EQ(ZUMEMSQ_Sort(h_, 8, 65535, 1, 0), 0);  // empty key: unchanged
  EXPECT_EQ(sequence(), (std::vector<int32_t>{3, 2, 1, 0}));
}

TEST_F(SortStore, KeysAreCheckedBeforeSorting) {
  for (int16_t v : {3, 1, 2}) put(&v, 2);
  struct Case {
    uint16_t offset, length;
    int32_t type, want;
  } cases[] = {
      {9, 0, 0, 1001101},     {8, 0, 0, 0},       {0, 3, 2, 1001102}, {0, 3, 3, 1001102},
      {0, 65535, 2, 1001102}, {6, 4, 0, 1001102}, {6, 4, 7, 1001102}, {6, 4, 4, 0},
      {6, 65535, 1, 0},       {4, 4, 3, 0},       {9, 4, 4, 1001101},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZUMEMSQ_Sort(h_, c.offset, c.length, 1, c.type), c.want)
        << c.offset << " " << c.length << " " << c.type;
  }
  EXPECT_EQ(sequence(), (std::vector<int32_t>{0, 1, 2}));
  // The second key is wrong: nothing is sorted.
  ZUMEMSQ_SortKey keys[] = {{0, 2, 1, 2}, {0, 3, 1, 3}};
  EXPECT_EQ(ZUMEMSQ_MultiSort(h_, 2, keys), 1001102);
  EXPECT_EQ(sequence(), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(ZUMEMSQ_MultiSort(h_, 1, keys), 0);
  EXPECT_EQ(sequence(), (std::vector<int32_t>{1, 2, 0}));
}

TEST(FixedStoreSort, EmptyStoreAndLargeStore) {
  int32_t h = ZUMEMSQ_Open(8, 4096);
  EXPECT_EQ(ZUMEMSQ_Sort(h, 0, 4, 1, 3), 0);
  std::mt19937 random(7);
  const int n = 20000;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t r[2] = {static_cast<uint32_t>(random() % 1000), static_cast<uint32_t>(i)};
    ASSERT_EQ(ZUMEMSQ_Put(h, r), 0);
  }
  ASSERT_EQ(ZUMEMSQ_Sort(h, 0, 4, 1, 3), 0);
  uint32_t prev[2] = {0, 0};
  for (int i = 0; i < n; ++i) {
    uint32_t r[2];
    ASSERT_EQ(ZUMEMSQ_Get(h, i, r), 0);
    ASSERT_TRUE(r[0] > prev[0] || (r[0] == prev[0] && (i == 0 || r[1] > prev[1]))) << i;
    std::memcpy(prev, r, sizeof r);
  }
  EXPECT_EQ(ZUMEMSQ_Close(h), 0);
}

}  // namespace
