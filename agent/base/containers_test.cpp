#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/list.h"
#include "agent/base/sync_list.h"
#include "agent/base/table.h"
#include "agent/base/tstring.h"
#include "agent/base/vector.h"

namespace {

// An 8-character name whose empty value is 8 blanks, like message names.
struct Name {
  char c[8];
  Name() { std::memset(c, ' ', sizeof c); }
  explicit Name(const char* s) : Name() {
    std::memcpy(c, s, std::min<std::size_t>(8, std::strlen(s)));
  }
  std::string text() const { return std::string(c, 8); }
};

TEST(Vector, GrowthByTheIncrementKeepsOrder) {
  Vector<int> v;
  for (int i = 0; i < 8; ++i) v.add(i * 10);
  EXPECT_EQ(v.capacity(), 8u);
  v.add(80);
  EXPECT_EQ(v.capacity(), 16u);
  ASSERT_EQ(v.count(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(v.at(i), i * 10);

  Vector<Name> names;
  names.setIncrement(1);
  names.add(Name("QUITT"));
  names.add(Name("EXSTART2"));
  EXPECT_EQ(names.capacity(), 2u);
  EXPECT_EQ(names.at(0).text(), "QUITT   ");
  EXPECT_EQ(names.at(1).text(), "EXSTART2");
}

TEST(Vector, ObjectsSurviveGrowthSharingTheirText) {
  Vector<tstring> v;
  std::vector<const char*> texts;
  for (int i = 0; i < 50; ++i) {
    v.add(tstring((std::string(30, 'a' + i % 26) + std::to_string(i)).c_str()));
    texts.push_back(v.at(i).c_str());
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(std::string(v.at(i).c_str()), std::string(30, 'a' + i % 26) + std::to_string(i));
    EXPECT_EQ(v.at(i).c_str(), texts[i]) << "the block moved with its string";
  }
  Vector<tstring> copy(v);
  copy.at(0).append("!");
  EXPECT_EQ(v.at(0).length(), 31u);
}

TEST(Vector, ResizeMakesEmptySlotsAndShrinkingKeepsTheFront) {
  Vector<Name> names;
  names.resize(3);
  EXPECT_EQ(names.capacity(), 3u);
  EXPECT_EQ(names.count(), 0u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(names.at(i).text(), "        ");

  Vector<tstring> v;
  for (const char* s : {"a", "b", "c", "d"}) v.add(tstring(s));
  v.resize(2);
  EXPECT_EQ(v.capacity(), 2u);
  EXPECT_EQ(v.count(), 2u);
  EXPECT_STREQ(v.at(1).c_str(), "b");
  v.add(tstring("e"));  // grows again from a consistent state
  EXPECT_EQ(v.count(), 3u);
  EXPECT_STREQ(v.at(2).c_str(), "e");
}

TEST(Vector, AccessBeyondTheCapacityThrowsWithIndexAndCapacity) {
  Vector<void*> v;
  v.add(nullptr);
  EXPECT_NO_THROW(v.at(7));  // within the capacity of 8
  try {
    v.at(8);
    FAIL();
  } catch (OutOfBoundsException& e) {
    EXPECT_EQ(e.index(), 8u);
    EXPECT_EQ(e.limit(), 8u);
  }
  EXPECT_THROW(v.add(3, nullptr), OutOfBoundsException);
}

TEST(VectorDeathTest, AStorageSizeBeyond64BitsIsAnAllocationFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Vector<std::uint64_t> v;
  EXPECT_DEATH(v.resize(static_cast<std::size_t>(-1) / 4),
               "Unable to allocate memory 18446744073709551615bbytes\\.");
}

TEST(Vector, AddAtAnIndexInserts) {
  Vector<int> v;
  v.add(1);
  v.add(3);
  v.add(1, 2);
  v.add(0, 0);
  EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{0, 1, 2, 3}));
}

TEST(SimpleTable, SortsNamesWithPrefixesFirst) {
  SimpleTable<tstring> files;
  for (const char* f : {"trace.log.10", "trace.log", "trace.log.2", "a", "trace.log.1"}) {
    files.add(tstring(f));
  }
  files.sort();
  std::vector<std::string> got;
  for (const tstring& f : files) got.push_back(f.c_str());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "trace.log", "trace.log.1", "trace.log.10",
                                           "trace.log.2"}));
}

TEST(SimpleTable, RandomAndSortedInputAgreeWithStdSort) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 2u, 3u, 17u, 1000u}) {
    SimpleTable<tstring> table;
    std::vector<std::string> model;
    for (std::size_t i = 0; i < n; ++i) {
      std::string s = std::to_string(rng() % 300);
      table.add(tstring(s.c_str()));
      model.push_back(s);
    }
    table.sort();
    std::sort(model.begin(), model.end());
    std::vector<std::string> got;
    for (const tstring& f : table) got.push_back(f.c_str());
    EXPECT_EQ(got, model) << n;
  }
  SimpleTable<int> sorted;
  for (int i = 0; i < 3000; ++i) sorted.add(i);
  sorted.sort();
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
}

TEST(Table, The513thElementOpensASecondChunk) {
  Table<int> table;
  std::vector<int*> addresses;
  for (int i = 0; i < 513; ++i) addresses.push_back(table.add(i * 3));
  EXPECT_EQ(table.chunkCount(), 2u);
  ASSERT_EQ(table.size(), 513u);
  for (int i = 0; i < 513; ++i) {
    EXPECT_EQ(table.at(i), addresses[i]) << "elements never move";
    EXPECT_EQ(*table.at(i), i * 3);
  }
  EXPECT_THROW(table.at(513), OutOfBoundsException);
}

template <class T>
std::vector<T> toVector(List<T>& list) {
  std::vector<T> out;
  for (auto it = list.begin(); it != list.end(); ++it) out.push_back(*it);
  return out;
}

TEST(List, KeepsOrderAndRemovesAfterAPosition) {
  List<int> list;
  EXPECT_EQ(list.begin(), list.end());
  list.append(1);
  list.eraseAfter(list.beforeBegin());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());

  for (int i = 1; i <= 5; ++i) list.append(i);
  auto second = list.begin();
  ++second;
  list.eraseAfter(second);                          // removes 3
  auto last = list.eraseAfter(list.beforeBegin());  // removes 1
  EXPECT_EQ(*last, 2);
  list.append(6);  // the last node follows removals
  std::vector<int> got = toVector(list);
  EXPECT_EQ(got, (std::vector<int>{2, 4, 5, 6}));
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(*list.end(), 0);  // the end position reads as an empty value

  List<int> copy;
  copy.append(99);
  copy = list;
  EXPECT_EQ(toVector(copy), got);
  copy = copy;
  EXPECT_EQ(copy.size(), 4u);
}

TEST(List, RemovingTheLastNodeKeepsAppendsAtTheEnd) {
  List<tstring> list;
  list.append(tstring("a"));
  list.append(tstring("b"));
  list.eraseAfter(list.begin());
  list.append(tstring("c"));
  std::vector<std::string> got;
  for (const tstring& s : list) got.push_back(s.c_str());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
}

TEST(List, Distance) {
  List<int> list;
  for (int i = 0; i < 4; ++i) list.append(i);
  auto third = list.begin();
  ++ ++third;
  EXPECT_EQ(List<int>::distance(list.begin(), third), 2u);
  EXPECT_EQ(List<int>::distance(list.begin(), list.end()), 4u);
  try {
    List<int>::distance(third, list.begin());
    FAIL();
  } catch (RuntimeException& e) {
    EXPECT_STREQ(e.what(), "start and end do not point to the same list or start is after end");
  }
}

TEST(SyncList, PutAndTakeFromTwoThreadsLoseNothing) {
  constexpr int kItems = 100000;
  std::vector<int> items(kItems);
  SyncList<int*> queue;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      items[i] = i;
      queue.put(&items[i]);
    }
  });
  std::vector<int> taken;
  taken.reserve(kItems);
  while (static_cast<int>(taken.size()) < kItems) {
    if (int* p = queue.take()) {
      taken.push_back(*p);
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(taken[i], i);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.take(), nullptr);
}

TEST(SyncList, ClearLeavesTheObjectsAlone) {
  SyncList<tstring*> queue;
  tstring a("a"), b("b");
  queue.put(&a);
  queue.put(&b);
  EXPECT_EQ(queue.size(), 2u);
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_STREQ(a.c_str(), "a");
  queue.put(&b);
  EXPECT_EQ(queue.take(), &b);
}

}  // namespace
