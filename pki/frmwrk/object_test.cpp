// The object framework: interface pointers, query and references, and the
// index and filter iterators.
#include "pki/frmwrk/object.h"

#include <gtest/gtest.h>

#include "pki/frmwrk/frmwrk_test_util.h"

namespace {

using frmwrktest::events;
using frmwrktest::Item;
using frmwrktest::kVersion;
using frmwrktest::TestArray;

int64_t referencesOf(void* iface) {
  return static_cast<Zrpki_ObjectHeader*>(zrpki::objectOf(iface))->references;
}

TEST(Objects, QueryAddsAReferenceOnlyForAKnownInterface) {
  TestArray array(false, false);
  void* collection = zrpki_iface_query(kVersion, array.get(), &zrpki_iid_Collection);
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(zrpki::objectOf(collection), collection);  // the primary interface is the object
  EXPECT_EQ(zrpki::objectOf(array.get()), collection);
  EXPECT_EQ(referencesOf(array.get()), 2);
  EXPECT_EQ(zrpki_iface_query(kVersion, array.get(), &zrpki_iid_Iterator), nullptr);
  const char* const lookalike = "Array";  // ids compare by address, not text
  EXPECT_EQ(zrpki_iface_query(kVersion, array.get(), &lookalike), nullptr);
  EXPECT_EQ(zrpki_iface_query(kVersion, nullptr, &zrpki_iid_Array), nullptr);
  EXPECT_EQ(zrpki_iface_query(kVersion, array.get(), nullptr), nullptr);
  EXPECT_EQ(referencesOf(array.get()), 2);
  // Slot 2 directly: the pointer without a reference.
  auto* header = *static_cast<const Zrpki_OpsHeader* const*>(collection);
  EXPECT_EQ(header->query(kVersion, collection, &zrpki_iid_Array), array.get());
  EXPECT_EQ(referencesOf(array.get()), 2);
  EXPECT_EQ(zrpki_iface_addref(kVersion, collection), 3);
  zrpki::releaseInterface(kVersion, collection);
  zrpki::releaseInterface(kVersion, collection);
  EXPECT_EQ(referencesOf(array.get()), 1);
}

TEST(Objects, ReleasingAnyInterfaceFreesTheObjectAtZero) {
  Item item{5};
  TestArray array(true, false);
  ASSERT_EQ(array->ops->add(kVersion, array.get(), &item), 0);
  void* collection = zrpki_iface_query(kVersion, array.get(), &zrpki_iid_Collection);
  array.release();  // through the Array interface: one reference left
  EXPECT_EQ(item.references, 1);
  zrpki::releaseInterface(kVersion, collection);  // through the Collection interface
  EXPECT_EQ(item.references, 0);
}

// A fixture of items 0..n-1 in an owning array with callbacks.
class Iterators : public ::testing::Test {
 protected:
  void fill(int n) {
    items_.resize(n);
    for (int i = 0; i < n; ++i) {
      items_[i].value = i;
      ASSERT_EQ(array_->ops->add(kVersion, array_.get(), &items_[i]), 0);
    }
  }
  // Walks the iterator to its end; every item it hands out is released.
  std::vector<int> walk(Zrpki_Iterator* it) {
    std::vector<int> seen;
    void* item = nullptr;
    int result;
    while ((result = it->ops->next(kVersion, it, &item)) == 1) {
      seen.push_back(static_cast<Item*>(item)->value);
      frmwrktest::releaseItem(kVersion, item);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(item, nullptr);
    return seen;
  }
  Zrpki_Iterator* range(int first, int last) {
    Zrpki_Iterator* it = nullptr;
    EXPECT_EQ(zrpki_array_iter_create(kVersion, array_.get(), first, last, &it), 0);
    return it;
  }
  void TearDown() override {
    array_.release();
    for (const Item& item : items_) EXPECT_EQ(item.references, 0) << item.value;
  }

  std::vector<Item> items_;
  TestArray array_{true, false};
};

struct RangeCase {
  int first, last;
  std::vector<int> want;
};
const RangeCase kRangeCases[] = {
    {0, -1, {0, 1, 2, 3, 4}}, {3, 1, {3, 2, 1}}, {-1, 0, {4, 3, 2, 1, 0}}, {2, 2, {2}},
    {1, 3, {1, 2, 3}},        {4, -1, {4}},
};

TEST_F(Iterators, WalkForwardAndBackward) {
  fill(5);
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    Zrpki_Iterator* it = range(c.first, c.last);
    EXPECT_EQ(walk(it), c.want);
    EXPECT_EQ(it->ops->reset(kVersion, it), 1);
    EXPECT_EQ(walk(it), c.want);
    it->ops->release(kVersion, it);
  }
}

TEST_F(Iterators, AnEmptyArrayEndsAtOnceAndClearsTheErrorStack) {
  zrpkiex_error_push_msg(kVersion, "zrpki_test", "t.cpp", 1, 99, "older entry");
  Zrpki_Iterator* it = nullptr;
  ASSERT_EQ(array_->ops->iterator(kVersion, array_.get(), &it), 0);
  EXPECT_EQ(walk(it), std::vector<int>{});
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  it->ops->release(kVersion, it);
}

TEST_F(Iterators, TheIteratorKeepsItsArrayAlive) {
  fill(2);
  Zrpki_Iterator* it = range(0, -1);
  array_.release();
  EXPECT_EQ(items_[0].references, 1);
  EXPECT_EQ(walk(it), (std::vector<int>{0, 1}));
  it->ops->release(kVersion, it);
  EXPECT_EQ(items_[0].references, 0);
}

TEST_F(Iterators, RemovingDuringAWalkNeitherSkipsNorRepeats) {
  fill(6);
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    const int count = array_->ops->count(kVersion, array_.get());
    Zrpki_Iterator* it = forward ? range(0, -1) : range(-1, 0);
    std::vector<int> seen, kept;
    void* item = nullptr;
    while (it->ops->next(kVersion, it, &item) == 1) {
      const int value = static_cast<Item*>(item)->value;
      seen.push_back(value);
      frmwrktest::releaseItem(kVersion, item);
      if (value % 2 == (forward ? 0 : 1)) {
        void* removed = nullptr;
        EXPECT_GE(it->ops->remove(kVersion, it, &removed), 0);
        EXPECT_EQ(removed, &items_[value]);
        frmwrktest::releaseItem(kVersion, removed);  // the array's reference
      } else {
        kept.push_back(value);
      }
    }
    EXPECT_EQ(static_cast<int>(seen.size()), count);
    // reset starts over on the items that are left.
    EXPECT_EQ(it->ops->reset(kVersion, it), 1);
    EXPECT_EQ(walk(it), kept);
    it->ops->release(kVersion, it);
  }
  EXPECT_EQ(array_->ops->count(kVersion, array_.get()), 0);
}

TEST_F(Iterators, RemovePastTheEndFailsQuietly) {
  fill(1);
  Zrpki_Iterator* it = range(0, -1);
  void* removed = &items_[0];
  EXPECT_EQ(walk(it), std::vector<int>{0});
  EXPECT_EQ(it->ops->remove(kVersion, it, &removed), 0);  // the item `next` gave last
  frmwrktest::releaseItem(kVersion, removed);
  EXPECT_EQ(it->ops->remove(kVersion, it, &removed), -1);
  EXPECT_EQ(removed, nullptr);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  it->ops->release(kVersion, it);
}

TEST_F(Iterators, ApplyCallsTheFunctionOnEveryItem) {
  fill(4);
  Zrpki_Iterator* it = range(0, -1);
  std::vector<int> seen;
  EXPECT_EQ(it->ops->apply(kVersion, it, &seen,
                           [](int, void* target, void* item) {
                             auto& out = *static_cast<std::vector<int>*>(target);
                             out.push_back(static_cast<Item*>(item)->value);
                             return out.size() == 2 ? -1 : 0;  // a failure, and on
                           }),
            -1);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  it->ops->release(kVersion, it);
  EXPECT_EQ(array_->ops->count(kVersion, array_.get()), 4);
}

int matchEven(int, void* item, void* data, int* result) {
  ++*static_cast<int*>(data);
  *result = static_cast<Item*>(item)->value % 2;
  return 0;
}
int matchNone(int, void*, void*, int* result) {
  *result = 1;
  return 0;
}
int matchFails(int, void*, void*, int*) { return -1; }
void freeData(int, void* data) { *static_cast<int*>(data) = -100; }

TEST_F(Iterators, FilterYieldsTheMatchingItems) {
  fill(5);
  int calls = 0;
  Zrpki_Iterator* inner = range(0, -1);
  Zrpki_Iterator* filter = nullptr;
  ASSERT_EQ(zrpki_filter_iter_create(kVersion, inner, matchEven, &calls, freeData, &filter), 0);
  zrpki::releaseInterface(kVersion, inner);  // the filter holds its own reference
  EXPECT_EQ(walk(filter), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(filter->ops->reset(kVersion, filter), 1);
  EXPECT_EQ(walk(filter), (std::vector<int>{0, 2, 4}));
  filter->ops->release(kVersion, filter);
  EXPECT_EQ(calls, -100);  // the data went with the filter
}

TEST_F(Iterators, AFilterThatNeverMatchesEndsAtOnceHavingReleasedAll) {
  fill(3);
  Zrpki_Iterator* inner = range(0, -1);
  Zrpki_Iterator* filter = nullptr;
  ASSERT_EQ(zrpki_filter_iter_create(kVersion, inner, matchNone, nullptr, nullptr, &filter), 0);
  zrpki::releaseInterface(kVersion, inner);
  events().clear();
  EXPECT_EQ(walk(filter), std::vector<int>{});
  EXPECT_EQ(events(), (std::vector<std::string>{"+0", "-0", "+1", "-1", "+2", "-2"}));
  filter->ops->release(kVersion, filter);

  inner = range(0, -1);
  ASSERT_EQ(zrpki_filter_iter_create(kVersion, inner, matchFails, nullptr, nullptr, &filter), 0);
  zrpki::releaseInterface(kVersion, inner);
  void* item = nullptr;
  EXPECT_EQ(filter->ops->next(kVersion, filter, &item), -1);
  frmwrktest::releaseItem(kVersion, item);
  filter->ops->release(kVersion, filter);
}

}  // namespace
