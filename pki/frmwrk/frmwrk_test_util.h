// Test items for the object framework's collections: integers with a
// reference count, callbacks that count and record every add and release,
// and a compare by value.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki/frmwrk/array.h"
#include "pki/zrpki_test_util.h"

namespace frmwrktest {

using zrpkitest::kVersion;

struct Item {
  int value;
  int references = 0;
};

// Every callback call, in order: "+v" for an add, "-v" for a release.
inline std::vector<std::string>& events() {
  static std::vector<std::string> recorded;
  return recorded;
}

inline void addItem(int, void* item) {
  ++static_cast<Item*>(item)->references;
  events().push_back("+" + std::to_string(static_cast<Item*>(item)->value));
}

inline void releaseItem(int, void* item) {
  --static_cast<Item*>(item)->references;
  events().push_back("-" + std::to_string(static_cast<Item*>(item)->value));
}

inline int compareItems(int, void* item, void* key, int* result) {
  const int a = static_cast<Item*>(item)->value, b = static_cast<Item*>(key)->value;
  *result = a < b ? -1 : (a > b ? 1 : 0);
  return 0;
}

inline int failingCompare(int, void*, void*, int* result) {
  *result = 0;
  return -1;
}

// An array of items; released by the destructor.
class TestArray {
 public:
  TestArray(bool owner, bool sorted, bool callbacks = true) {
    EXPECT_EQ(zrpki_array_create(kVersion, owner ? 1 : 0, sorted ? compareItems : nullptr,
                                 sorted ? compareItems : nullptr, callbacks ? addItem : nullptr,
                                 callbacks ? releaseItem : nullptr, &array_),
              0);
  }
  ~TestArray() { release(); }
  void release() {
    if (array_ != nullptr) array_->ops->release(kVersion, array_);
    array_ = nullptr;
  }
  Zrpki_Array* operator->() const { return array_; }
  Zrpki_Array* get() const { return array_; }

  // The items in index order, without any callback.
  std::vector<Item*> items() const {
    std::vector<Item*> out;
    array_->ops->for_each_with(
        kVersion, array_,
        [](void* item, void* data) {
          static_cast<std::vector<Item*>*>(data)->push_back(static_cast<Item*>(item));
        },
        &out);
    return out;
  }
  std::vector<int> values() const {
    std::vector<int> out;
    for (Item* item : items()) out.push_back(item->value);
    return out;
  }

 private:
  Zrpki_Array* array_ = nullptr;
};

}  // namespace frmwrktest
