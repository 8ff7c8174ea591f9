// The sorted pointer array: the Part's edge cases, the order of releases, and
// a seeded randomized model test against std::vector that also checks every
// reference the callbacks take and drop.
#include "pki/frmwrk/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "pki/frmwrk/frmwrk_test_util.h"

namespace {

using frmwrktest::events;
using frmwrktest::Item;
using frmwrktest::kVersion;
using frmwrktest::TestArray;

TEST(Array, IdentitySearchFindsTheLastItemLikeAnyOther) {
  Item a{1}, b{2}, c{3};
  TestArray array(false, false, false);
  for (Item* item : {&a, &b, &c}) ASSERT_EQ(array->ops->add(kVersion, array.get(), item), 0);
  void* found = nullptr;
  EXPECT_EQ(array->ops->find(kVersion, array.get(), &c, &found), 0);
  EXPECT_EQ(found, &c);
  EXPECT_EQ(array->ops->index_of(kVersion, array.get(), &c), 2);
  Item other{3};  // equal value, other item: identity finds nothing
  EXPECT_EQ(array->ops->find(kVersion, array.get(), &other, &found), -1);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(array->ops->remove(kVersion, array.get(), &c, &found), 1);
  EXPECT_EQ(found, &c);
  EXPECT_EQ(array.values(), (std::vector<int>{1, 2}));

  TestArray one(false, false, false);
  ASSERT_EQ(one->ops->add(kVersion, one.get(), &a), 0);
  EXPECT_EQ(one->ops->find(kVersion, one.get(), &a, &found), 0);
  EXPECT_EQ(found, &a);
}

TEST(Array, AddKeepsOrderInsertClearsItAndTheNextFindSorts) {
  Item i10{10}, i30{30}, i20{20}, i5{5};
  TestArray array(false, true, false);
  ASSERT_EQ(array->ops->add(kVersion, array.get(), &i10), 0);
  ASSERT_EQ(array->ops->add(kVersion, array.get(), &i30), 0);
  ASSERT_EQ(array->ops->add(kVersion, array.get(), &i20), 0);
  EXPECT_EQ(array.values(), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(array->ops->insert(kVersion, array.get(), 0, &i20), 4);
  EXPECT_EQ(array->ops->insert(kVersion, array.get(), 99, &i5), 5);  // appends
  EXPECT_EQ(array.values(), (std::vector<int>{20, 10, 20, 30, 5}));
  void* found = nullptr;
  Item key{30};
  EXPECT_EQ(array->ops->find(kVersion, array.get(), &key, &found), 0);
  EXPECT_EQ(found, &i30);
  EXPECT_EQ(array.values(), (std::vector<int>{5, 10, 20, 20, 30}));
}

TEST(Array, GetAndIndexEdges) {
  Item a{1}, b{2};
  TestArray array(false, true, true);
  ASSERT_EQ(array->ops->add(kVersion, array.get(), &a), 0);
  ASSERT_EQ(array->ops->add(kVersion, array.get(), &b), 0);
  zrpkiex_error_clear(kVersion);
  void* item = nullptr;
  EXPECT_EQ(array->ops->get(kVersion, array.get(), -1, &item), 0);
  EXPECT_EQ(item, &b);
  EXPECT_EQ(b.references, 1);  // get hands out a reference, owner or not
  frmwrktest::releaseItem(kVersion, item);
  EXPECT_EQ(array->ops->get(kVersion, array.get(), 2, &item), -1);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{
                "0x7|zrpki_frmwrk|array.cpp|required item position not found in the array"}));
  zrpkiex_error_clear(kVersion);
  // set, remove_at and swap out of range push nothing.
  EXPECT_EQ(array->ops->set(kVersion, array.get(), 2, &a, &item), -1);
  EXPECT_EQ(array->ops->remove_at(kVersion, array.get(), 5, &item), -1);
  EXPECT_EQ(array->ops->swap(kVersion, array.get(), 0, 2), 1);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
  // swap(-1, 0) exchanges the last and the first.
  EXPECT_EQ(array->ops->swap(kVersion, array.get(), -1, 0), 0);
  EXPECT_EQ(array.values(), (std::vector<int>{2, 1}));
}

TEST(Array, RemovingTheOnlyItemMakesItSortedAgain) {
  Item a{1}, b{2};
  TestArray array(false, true, false);
  ASSERT_EQ(array->ops->insert(kVersion, array.get(), 0, &b), 1);  // clears the flag
  void* item = nullptr;
  EXPECT_EQ(array->ops->remove_at(kVersion, array.get(), 0, &item), 0);
  EXPECT_EQ(item, &b);
  // Sorted again: add searches for its position instead of appending.
  ASSERT_EQ(array->ops->add(kVersion, array.get(), &b), 0);
  ASSERT_EQ(array->ops->add(kVersion, array.get(), &a), 0);
  EXPECT_EQ(array.values(), (std::vector<int>{1, 2}));

  TestArray one(false, true, false);
  ASSERT_EQ(one->ops->add(kVersion, one.get(), &a), 0);
  EXPECT_EQ(one->ops->swap(kVersion, one.get(), 0, 0), 0);  // one item: nothing changes
  EXPECT_EQ(one.values(), (std::vector<int>{1}));
}

TEST(Array, ReleaseGoesBackwardsAndClearForwards) {
  Item items[3] = {{0}, {1}, {2}};
  {
    TestArray array(true, false);
    for (Item& item : items) ASSERT_EQ(array->ops->add(kVersion, array.get(), &item), 0);
    events().clear();
    EXPECT_EQ(array->ops->clear(kVersion, array.get()), 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"-0", "-1", "-2"}));
    EXPECT_EQ(array->ops->count(kVersion, array.get()), 0);
    for (Item& item : items) ASSERT_EQ(array->ops->add(kVersion, array.get(), &item), 0);
    events().clear();
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"-2", "-1", "-0"}));
  for (const Item& item : items) EXPECT_EQ(item.references, 0);
}

TEST(Array, ReserveGrowsBySixteens) {
  TestArray array(false, false, false);
  EXPECT_EQ(array->ops->reserve(kVersion, array.get(), 15), 16);
  TestArray other(false, false, false);
  EXPECT_EQ(other->ops->reserve(kVersion, other.get(), 16), 32);
  EXPECT_EQ(other->ops->reserve(kVersion, other.get(), 3), 32);
}

TEST(Array, AFailingCompareHandsOutNothing) {
  Item a{1}, b{2};
  Zrpki_Array* array = nullptr;
  ASSERT_EQ(zrpki_array_create(kVersion, 0, frmwrktest::failingCompare, frmwrktest::failingCompare,
                               nullptr, nullptr, &array),
            0);
  ASSERT_EQ(array->ops->insert(kVersion, array, 0, &a), 1);
  ASSERT_EQ(array->ops->insert(kVersion, array, 1, &b), 2);
  void* item = &a;
  EXPECT_EQ(array->ops->find(kVersion, array, &a, &item), -1);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(array->ops->remove(kVersion, array, &a, &item), -1);
  EXPECT_EQ(array->ops->index_of(kVersion, array, &a), -1);
  EXPECT_EQ(array->ops->sort(kVersion, array), -1);
  EXPECT_EQ(array->ops->count(kVersion, array), 2);
  array->ops->release(kVersion, array);
}

// Sorting: every permutation of small vectors and a few larger ones with
// many equal values sort into ascending order, by the library's routine.
TEST(Array, SortOrdersEveryInput) {
  std::mt19937 random(7);
  for (int n : {0, 1, 2, 7, 8, 9, 31, 200, 1000}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<Item> items(n);
      for (int i = 0; i < n; ++i) items[i].value = static_cast<int>(random() % (round + 2) * 10);
      if (round == 3)
        std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.value > b.value; });
      std::vector<void*> pointers;
      for (Item& item : items) pointers.push_back(&item);
      ASSERT_EQ(zrpki_array_sort_items(kVersion, pointers.data(), n, frmwrktest::compareItems), 0);
      for (int i = 1; i < n; ++i) {
        ASSERT_LE(static_cast<Item*>(pointers[i - 1])->value,
                  static_cast<Item*>(pointers[i])->value)
            << "n " << n << " round " << round;
      }
      std::sort(pointers.begin(), pointers.end());
      for (int i = 0; i < n; ++i) ASSERT_EQ(pointers[i], &items[i]);  // a permutation
    }
  }
}

// ---- Model test ------------------------------------------------------------------

// The array as the model expects it: its items in order, whether it is
// sorted, and the references every item should hold.
class Model {
 public:
  Model(bool owner, bool sorted) : owner_(owner), compare_(sorted), sorted_(sorted) {}

  std::vector<Item*> items;
  bool owner_;
  bool compare_;
  bool sorted_;

  int expectedReferences(const Item* item) const {
    return owner_ ? static_cast<int>(std::count(items.begin(), items.end(), item)) : 0;
  }
  void emptied() {
    if (items.empty()) sorted_ = compare_;
  }
  void sortBy(const std::vector<Item*>& actual) {
    // The array's own (unstable) order of equal values is taken over.
    std::vector<int> want, got;
    for (Item* item : items) want.push_back(item->value);
    for (Item* item : actual) got.push_back(item->value);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    std::vector<Item*> a = items, b = actual;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    items = actual;
    sorted_ = true;
  }
  // Index of the first item with the value, or of the item itself.
  int find(Item* key) const {
    for (size_t i = 0; i < items.size(); ++i) {
      if (compare_ ? items[i]->value == key->value : items[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
};

enum Op {
  kAdd,
  kInsert,
  kRemove,
  kRemoveAt,
  kGet,
  kFind,
  kIndexOf,
  kSet,
  kReplace,
  kSwap,
  kClear,
  kSort,
  kIterate,
  kAddAll,
  kRemoveAllOther,
  kRemoveAllSelf,
  kOps
};

class ModelRun {
 public:
  ModelRun(bool owner, bool sorted, uint32_t seed)
      : array_(owner, sorted), model_(owner, sorted), random_(seed) {
    for (int i = 0; i < 24; ++i) pool_.push_back(std::make_unique<Item>(Item{i % 8}));
  }

  void step() {
    const int op = static_cast<int>(random_() % kOps);
    Item* item = pool_[random_() % pool_.size()].get();
    const int count = static_cast<int>(model_.items.size());
    const int index = static_cast<int>(random_() % (count + 2)) - 1;  // -1 .. count
    void* out = nullptr;
    auto ops = array_->ops;
    Zrpki_Array* a = array_.get();
    switch (op) {
      case kAdd: {
        ASSERT_EQ(ops->add(kVersion, a, item), 0);
        model_.items.push_back(item);
        if (model_.sorted_) model_.sortBy(array_.items());
        break;
      }
      case kInsert:
        ASSERT_EQ(ops->insert(kVersion, a, index, item), count + 1);
        model_.items.insert(model_.items.begin() + (index >= 0 && index < count ? index : count),
                            item);
        model_.sorted_ = false;
        break;
      case kRemove: {
        if (model_.compare_ && !model_.sorted_) model_.sortBy(sortedCopy());
        const int result = ops->remove(kVersion, a, item, &out);
        const int at = model_.find(item);
        ASSERT_EQ(result, at >= 0 ? 1 : 0);
        if (at >= 0) {
          ASSERT_EQ(static_cast<Item*>(out)->value, item->value);
          adoptRemoval(static_cast<Item*>(out));
          handBack(static_cast<Item*>(out));
        }
        break;
      }
      case kRemoveAt: {
        const int result = ops->remove_at(kVersion, a, index, &out);
        if (count == 0 || index >= count) {
          ASSERT_EQ(result, -1);
          break;
        }
        const int at = index < 0 ? count - 1 : index;
        ASSERT_EQ(result, count - 1);
        ASSERT_EQ(out, model_.items[at]);
        model_.items.erase(model_.items.begin() + at);
        handBack(static_cast<Item*>(out));
        model_.emptied();
        break;
      }
      case kGet: {
        const int result = ops->get(kVersion, a, index, &out);
        if (count == 0 || index >= count) {
          ASSERT_EQ(result, -1);
          zrpkiex_error_clear(kVersion);
          break;
        }
        ASSERT_EQ(out, model_.items[index < 0 ? count - 1 : index]);
        dropHandedOut(static_cast<Item*>(out));
        break;
      }
      case kFind:
      case kIndexOf: {
        if (model_.compare_ && !model_.sorted_) model_.sortBy(sortedCopy());
        const int at = model_.find(item);
        if (op == kFind) {
          ASSERT_EQ(ops->find(kVersion, a, item, &out), at >= 0 ? 0 : -1);
          if (at < 0) break;
          ASSERT_EQ(static_cast<Item*>(out)->value, item->value);
          if (!model_.compare_) {
            ASSERT_EQ(out, item);
          }
          dropHandedOut(static_cast<Item*>(out));
        } else {
          const int result = ops->index_of(kVersion, a, item);
          if (at < 0) {
            ASSERT_EQ(result, -1);
          } else {
            ASSERT_EQ(model_.items[result]->value, item->value);
            if (!model_.compare_) {
              ASSERT_EQ(result, at);
            }
          }
        }
        break;
      }
      case kSet: {
        const int result = ops->set(kVersion, a, index, item, &out);
        if (count == 0 || index >= count) {
          ASSERT_EQ(result, -1);
          break;
        }
        const int at = index < 0 ? count - 1 : index;
        ASSERT_EQ(out, model_.items[at]);
        model_.items[at] = item;
        model_.sorted_ = false;
        handBack(static_cast<Item*>(out));
        break;
      }
      case kReplace: {
        if (model_.compare_ && !model_.sorted_) model_.sortBy(sortedCopy());
        const int result = ops->replace(kVersion, a, item, &out);
        if (model_.find(item) < 0) {
          ASSERT_EQ(result, -1);
          break;
        }
        ASSERT_EQ(result, 0);
        ASSERT_EQ(static_cast<Item*>(out)->value, item->value);
        adoptReplacement(static_cast<Item*>(out), item);
        model_.sorted_ = false;
        handBack(static_cast<Item*>(out));
        break;
      }
      case kSwap: {
        const int other = static_cast<int>(random_() % (count + 1)) - 1;
        const int result = ops->swap(kVersion, a, index, other);
        if (count < 2 || index > count - 1 || other > count - 1) {
          ASSERT_EQ(result, count - 1);
          break;
        }
        std::swap(model_.items[index < 0 ? count - 1 : index],
                  model_.items[other < 0 ? count - 1 : other]);
        model_.sorted_ = false;
        break;
      }
      case kClear:
        ASSERT_EQ(ops->clear(kVersion, a), 0);
        model_.items.clear();
        model_.emptied();
        break;
      case kSort:
        ASSERT_EQ(ops->sort(kVersion, a), 0);
        if (model_.compare_) model_.sortBy(array_.items());
        break;
      case kIterate:
        iterate();
        break;
      case kAddAll:
        addAll();
        break;
      case kRemoveAllOther:
        removeAllOther();
        break;
      case kRemoveAllSelf:
        removeAllSelf(index);
        break;
    }
    check();
  }

  void check() {
    ASSERT_EQ(array_.items(), model_.items);
    ASSERT_EQ(array_->ops->count(kVersion, array_.get()), static_cast<int>(model_.items.size()));
    ASSERT_EQ(array_->ops->is_empty(kVersion, array_.get()), model_.items.empty() ? 1 : 0);
    for (const auto& item : pool_) {
      ASSERT_EQ(item->references, model_.expectedReferences(item.get())) << item->value;
    }
  }

  void finish() {
    array_.release();
    for (const auto& item : pool_) EXPECT_EQ(item->references, 0);
  }

 private:
  // What an item handed back by the array holds: the array's reference in
  // an owner, which the caller now drops.
  void handBack(Item* item) {
    if (model_.owner_) frmwrktest::releaseItem(kVersion, item);
  }
  // What get, find and next hand out: one reference of the add callback.
  void dropHandedOut(Item* item) { frmwrktest::releaseItem(kVersion, item); }

  // The array removed one occurrence of `removed`: which one is its choice
  // among equal items.
  void adoptRemoval(Item* removed) {
    const std::vector<Item*> actual = array_.items();
    for (size_t i = 0; i < model_.items.size(); ++i) {
      if (model_.items[i] != removed) continue;
      std::vector<Item*> without = model_.items;
      without.erase(without.begin() + i);
      if (without == actual) {
        model_.items = actual;
        model_.emptied();
        return;
      }
    }
    FAIL() << "no single removal of the item gives the array's items";
  }

  // The array put `item` in the place of one occurrence of `old`.
  void adoptReplacement(Item* old, Item* item) {
    const std::vector<Item*> actual = array_.items();
    ASSERT_EQ(actual.size(), model_.items.size());
    int changed = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
      if (actual[i] == model_.items[i]) continue;
      ++changed;
      ASSERT_EQ(actual[i], item);
      ASSERT_EQ(model_.items[i], old);
    }
    ASSERT_LE(changed, 1);
    model_.items = actual;
  }

  std::vector<Item*> sortedCopy() {
    // A search sorts an unsorted array first: ask for the order it makes.
    array_->ops->sort(kVersion, array_.get());
    return array_.items();
  }

  void iterate() {
    const int count = static_cast<int>(model_.items.size());
    if (count == 0) return;
    const int first = static_cast<int>(random_() % count),
              last = static_cast<int>(random_() % count);
    Zrpki_Iterator* it = nullptr;
    ASSERT_EQ(array_->ops->range_iterator(kVersion, array_.get(), first, last, &it), 0);
    std::vector<Item*> seen;
    void* item = nullptr;
    while (it->ops->next(kVersion, it, &item) == 1) {
      seen.push_back(static_cast<Item*>(item));
      dropHandedOut(static_cast<Item*>(item));
    }
    std::vector<Item*> want;
    for (int i = first;; i += first <= last ? 1 : -1) {
      want.push_back(model_.items[i]);
      if (i == last) break;
    }
    ASSERT_EQ(seen, want);
    it->ops->release(kVersion, it);
  }

  // Adds the items of another (owning, counting) array.
  void addAll() {
    TestArray source(true, false);
    const int n = static_cast<int>(random_() % 4);
    for (int i = 0; i < n; ++i) {
      Item* item = pool_[random_() % pool_.size()].get();
      ASSERT_EQ(source->ops->add(kVersion, source.get(), item), 0);
    }
    Zrpki_Iterator* it = nullptr;
    ASSERT_EQ(source->ops->iterator(kVersion, source.get(), &it), 0);
    ASSERT_EQ(array_->ops->add_all(kVersion, array_.get(), it), 0);
    it->ops->release(kVersion, it);
    for (Item* item : source.items()) model_.items.push_back(item);
    if (model_.sorted_) model_.sortBy(array_.items());
  }

  // Removes from this array the items another array yields.
  void removeAllOther() {
    TestArray source(true, false);
    std::vector<Item*> yielded;
    const int n = static_cast<int>(random_() % 4);
    for (int i = 0; i < n; ++i) {
      Item* item = pool_[random_() % pool_.size()].get();
      ASSERT_EQ(source->ops->add(kVersion, source.get(), item), 0);
      yielded.push_back(item);
    }
    if (model_.compare_ && !model_.sorted_) model_.sortBy(sortedCopy());
    Zrpki_Iterator* it = nullptr;
    ASSERT_EQ(source->ops->iterator(kVersion, source.get(), &it), 0);
    ASSERT_EQ(array_->ops->remove_all(kVersion, array_.get(), it), 0);
    it->ops->release(kVersion, it);
    // Which of several equal items goes is the array's choice: compare what
    // is left as values (or identities without a compare).
    std::vector<Item*> left = model_.items;
    for (Item* item : yielded) {
      const auto at = std::find_if(left.begin(), left.end(), [&](Item* x) {
        return model_.compare_ ? x->value == item->value : x == item;
      });
      if (at != left.end()) left.erase(at);
    }
    const std::vector<Item*> actual = array_.items();
    ASSERT_EQ(actual.size(), left.size());
    if (model_.compare_) {
      std::vector<int> a, b;
      for (Item* x : actual) a.push_back(x->value);
      for (Item* x : left) b.push_back(x->value);
      ASSERT_EQ(a, b);
    } else {
      ASSERT_EQ(actual, left);
    }
    model_.items = actual;
    model_.emptied();
  }

  // Removes, through an iterator over this array, every item from `index`.
  void removeAllSelf(int index) {
    const int count = static_cast<int>(model_.items.size());
    const int first = index < 0 ? 0 : std::min(index, count);
    Zrpki_Iterator* it = nullptr;
    ASSERT_EQ(array_->ops->range_iterator(kVersion, array_.get(), first, count - 1, &it), 0);
    if (count == 0 || first >= count) {
      it->ops->release(kVersion, it);
      return;
    }
    ASSERT_EQ(array_->ops->remove_all(kVersion, array_.get(), it), 0);
    it->ops->release(kVersion, it);
    model_.items.resize(first);
    model_.emptied();
  }

  TestArray array_;
  Model model_;
  std::mt19937 random_;
  std::vector<std::unique_ptr<Item>> pool_;
};

struct ModelCase {
  bool owner, sorted;
  uint32_t seed;
};
const ModelCase kModelCases[] = {
    {false, false, 1}, {true, false, 2}, {false, true, 3},
    {true, true, 4},   {true, true, 5},  {true, false, 6},
};

TEST(Array, BehavesLikeItsModel) {
  for (const ModelCase& c : kModelCases) {
    SCOPED_TRACE(testing::Message()
                 << "owner " << c.owner << " sorted " << c.sorted << " seed " << c.seed);
    ModelRun run(c.owner, c.sorted, c.seed);
    for (int i = 0; i < 400 && !testing::Test::HasFatalFailure(); ++i) run.step();
    run.finish();
  }
  events().clear();
}

}  // namespace
