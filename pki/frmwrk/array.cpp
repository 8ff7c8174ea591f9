#include "pki/frmwrk/array.h"

#include <cstring>
#include <utility>

#include "pki/base/error_stack.h"

namespace {

using zrpki::kModFrmwrk;

constexpr uint32_t kSorted = 1;
constexpr uint32_t kOwner = 2;
constexpr int kGrowth = 16;

struct ArrayObject {
  const Zrpki_CollectionOps* collection;
  int64_t references;
  const Zrpki_ArrayOps* array;
  Zrpki_CompareFn itemCompare;
  Zrpki_CompareFn keyCompare;
  Zrpki_ItemFn add;
  Zrpki_ItemFn release;
  int32_t count;
  int32_t capacity;
  void** items;
  uint32_t flags;
};
static_assert(offsetof(ArrayObject, references) == 8);

ArrayObject* arrayOf(void* iface) { return static_cast<ArrayObject*>(zrpki::objectOf(iface)); }
Zrpki_Array* arrayInterface(ArrayObject* a) { return reinterpret_cast<Zrpki_Array*>(&a->array); }
bool owner(const ArrayObject* a) { return (a->flags & kOwner) != 0; }

void takeReference(int version, const ArrayObject* a, void* item) {
  if (owner(a) && a->add != nullptr) a->add(version, item);
}

// The sorted flag of an array that has just become empty.
void emptied(ArrayObject* a) {
  if (a->count == 0 && a->itemCompare != nullptr) a->flags |= kSorted;
}

// Makes room for `more` further items: capacity grows in steps of 16. False
// (and nothing changed) when the vector cannot be reallocated.
bool growBy(int version, ArrayObject* a, int64_t more) {
  const int64_t need = more + a->count - a->capacity;
  if (need <= 0) return true;
  const int64_t capacity = a->capacity + (need / kGrowth) * kGrowth + kGrowth;
  if (capacity > INT32_MAX) {
    ZRPKI_PUSH(version, kModFrmwrk, zrpki::kErrMemory, "array too large");
    return false;
  }
  void* grown = zrpki_mem_realloc(version, a->items, sizeof(void*) * capacity);
  if (grown == nullptr) return false;
  a->items = static_cast<void**>(grown);
  a->capacity = static_cast<int32_t>(capacity);
  return true;
}

void insertAt(ArrayObject* a, int position, void* item) {
  std::memmove(a->items + position + 1, a->items + position, sizeof(void*) * (a->count - position));
  a->items[position] = item;
  ++a->count;
}

void* takeAt(ArrayObject* a, int position) {
  void* item = a->items[position];
  std::memmove(a->items + position, a->items + position + 1,
               sizeof(void*) * (a->count - position - 1));
  --a->count;
  a->items[a->count] = nullptr;
  emptied(a);
  return item;
}

// 1 and the index of an item equal to `key`, 0 and the insertion position,
// or -1 when a compare fails.
int binarySearch(int version, const ArrayObject* a, void* key, Zrpki_CompareFn compare,
                 int* position) {
  int lo = 0, hi = a->count - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    int order = 0;
    if (compare(version, a->items[mid], key, &order) < 0) return -1;
    if (order == 0) {
      *position = mid;
      return 1;
    }
    if (order < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  *position = lo;
  return 0;
}

int sortArray(int version, ArrayObject* a) {
  if (a->itemCompare == nullptr) return 0;
  if (zrpki_array_sort_items(version, a->items, a->count, a->itemCompare) != 0) return -1;
  a->flags |= kSorted;
  return 0;
}

// Finds `key`: by binary search with `compare` (sorting an unsorted array
// first), by identity without one. As binarySearch; the position is only
// meaningful when found.
int locate(int version, ArrayObject* a, void* key, Zrpki_CompareFn compare, int* position) {
  if (compare != nullptr) {
    if ((a->flags & kSorted) == 0 && sortArray(version, a) != 0) return -1;
    return binarySearch(version, a, key, compare, position);
  }
  for (int i = 0; i < a->count; ++i) {
    if (a->items[i] == key) {
      *position = i;
      return 1;
    }
  }
  return 0;
}

// An index as get, set and remove_at take it: negative means the last
// item. -1 when it names none.
int validIndex(const ArrayObject* a, int index) {
  if (a->count <= 0 || index >= a->count) return -1;
  return index < 0 ? a->count - 1 : index;
}

// Stores `item` as add does.
int store(int version, ArrayObject* a, void* item) {
  int position = a->count;
  if ((a->flags & kSorted) != 0 && binarySearch(version, a, item, a->itemCompare, &position) < 0) {
    return -1;
  }
  if (!growBy(version, a, 1)) return -1;
  insertAt(a, position, item);
  takeReference(version, a, item);
  return 0;
}

// ---- Operations ----------------------------------------------------------------

void* arrayQuery(int version, void* self, Zrpki_IID iid);

void arrayRelease(int version, void* self) {
  ArrayObject* a = arrayOf(self);
  if (!zrpki::dropReference(a)) return;
  if (owner(a) && a->release != nullptr) {
    for (int i = a->count - 1; i >= 0; --i) a->release(version, a->items[i]);
  }
  zrpki_mem_free(version, a->items);
  zrpki_mem_free(version, a);
}

int arrayFind(int version, void* self, void* key, void** item) {
  ArrayObject* a = arrayOf(self);
  *item = nullptr;
  int position = 0;
  if (locate(version, a, key, a->keyCompare, &position) != 1) return -1;
  *item = a->items[position];
  if (a->add != nullptr) a->add(version, *item);
  return 0;
}

int arrayIterator(int version, void* self, Zrpki_Iterator** iterator) {
  return zrpki_array_iter_create(version, arrayInterface(arrayOf(self)), 0, -1, iterator);
}

int arrayIsEmpty(int, void* self) { return arrayOf(self)->count == 0 ? 1 : 0; }

int arrayCount(int, void* self) { return arrayOf(self)->count; }

int arrayAdd(int version, void* self, void* item) { return store(version, arrayOf(self), item); }

int arrayAddAll(int version, void* self, Zrpki_Iterator* iterator) {
  ArrayObject* a = arrayOf(self);
  Zrpki_ItemFn add = nullptr, release = nullptr;
  iterator->ops->item_callbacks(version, iterator, &add, &release);
  void* item = nullptr;
  while (iterator->ops->next(version, iterator, &item) == 1) {
    const int stored = store(version, a, item);
    // The reference `next` handed out (only a counting array hands one out).
    if (add != nullptr && release != nullptr) release(version, item);
    if (stored != 0) return -1;
  }
  return 0;
}

int arrayReplace(int version, void* self, void* item, void** oldItem) {
  ArrayObject* a = arrayOf(self);
  *oldItem = nullptr;
  int position = 0;
  if (locate(version, a, item, a->itemCompare, &position) != 1) return -1;
  takeReference(version, a, item);
  *oldItem = a->items[position];
  a->items[position] = item;
  a->flags &= ~kSorted;
  return 0;
}

int arrayRemove(int version, void* self, void* key, void** item) {
  ArrayObject* a = arrayOf(self);
  *item = nullptr;
  int position = 0;
  const int found = locate(version, a, key, a->keyCompare, &position);
  if (found != 1) return found;
  *item = takeAt(a, position);
  return 1;
}

int arrayRemoveAll(int version, void* self, Zrpki_Iterator* iterator) {
  void* target = arrayQuery(version, self, &zrpki_iid_Array);
  return iterator->ops->apply(version, iterator, target, zrpki_array_remove_key) < 0 ? -1 : 0;
}

int arrayClear(int version, void* self) {
  ArrayObject* a = arrayOf(self);
  if (owner(a) && a->release != nullptr) {
    for (int i = 0; i < a->count; ++i) a->release(version, a->items[i]);
  }
  if (a->items != nullptr) std::memset(a->items, 0, sizeof(void*) * a->capacity);
  a->count = 0;
  emptied(a);
  return 0;
}

void arrayForEach(int, void* self, Zrpki_ForEachFn fn) {
  ArrayObject* a = arrayOf(self);
  for (int i = 0; i < a->count; ++i) fn(a->items[i]);
}

void arrayForEachWith(int, void* self, Zrpki_ForEachWithFn fn, void* data) {
  ArrayObject* a = arrayOf(self);
  for (int i = 0; i < a->count; ++i) fn(a->items[i], data);
}

int arrayReserve(int version, void* self, int more) {
  ArrayObject* a = arrayOf(self);
  return growBy(version, a, more) ? a->capacity : -1;
}

void arrayCallbacks(int, void* self, Zrpki_ItemFn* add, Zrpki_ItemFn* release) {
  ArrayObject* a = arrayOf(self);
  *add = a->add;
  *release = a->release;
}

int arrayGet(int version, void* self, int index, void** item) {
  ArrayObject* a = arrayOf(self);
  const int position = validIndex(a, index);
  if (position < 0) {
    *item = nullptr;
    ZRPKI_PUSH(version, kModFrmwrk, zrpki::kErrNotFound,
               "required item position not found in the array");
    return -1;
  }
  *item = a->items[position];
  if (a->add != nullptr) a->add(version, *item);
  return 0;
}

int arrayRangeIterator(int version, void* self, int first, int last, Zrpki_Iterator** iterator) {
  return zrpki_array_iter_create(version, arrayInterface(arrayOf(self)), first, last, iterator);
}

int arrayInsert(int version, void* self, int index, void* item) {
  ArrayObject* a = arrayOf(self);
  a->flags &= ~kSorted;
  if (!growBy(version, a, 1)) return -1;
  insertAt(a, index >= 0 && index < a->count ? index : a->count, item);
  takeReference(version, a, item);
  return a->count;
}

int arraySet(int version, void* self, int index, void* item, void** oldItem) {
  ArrayObject* a = arrayOf(self);
  const int position = validIndex(a, index);
  *oldItem = nullptr;
  if (position < 0) return -1;
  takeReference(version, a, item);
  *oldItem = a->items[position];
  a->items[position] = item;
  a->flags &= ~kSorted;
  return 0;
}

int arrayRemoveAt(int, void* self, int index, void** item) {
  ArrayObject* a = arrayOf(self);
  const int position = validIndex(a, index);
  *item = nullptr;
  if (position < 0) return -1;
  *item = takeAt(a, position);
  return a->count;
}

int arraySwap(int, void* self, int first, int second) {
  ArrayObject* a = arrayOf(self);
  const int last = a->count - 1;
  if (last < 1 || first > last || second > last) return last;
  std::swap(a->items[first < 0 ? last : first], a->items[second < 0 ? last : second]);
  a->flags &= ~kSorted;
  return 0;
}

int arrayIndexOf(int version, void* self, void* key) {
  ArrayObject* a = arrayOf(self);
  int position = 0;
  return locate(version, a, key, a->keyCompare, &position) == 1 ? position : -1;
}

int arraySort(int version, void* self) { return sortArray(version, arrayOf(self)); }

// The 16 operations both tables share, behind the interface's offset.
constexpr Zrpki_CollectionOps collectionTable(intptr_t offset) {
  return {offset,     arrayRelease, arrayQuery,       arrayFind,    arrayIterator, arrayIsEmpty,
          arrayCount, arrayAdd,     arrayAddAll,      arrayReplace, arrayRemove,   arrayRemoveAll,
          arrayClear, arrayForEach, arrayForEachWith, arrayReserve, arrayCallbacks};
}

const Zrpki_CollectionOps kCollectionOps = collectionTable(0);
const Zrpki_ArrayOps kArrayOps = {collectionTable(offsetof(ArrayObject, array)),
                                  arrayGet,
                                  arrayRangeIterator,
                                  arrayInsert,
                                  arraySet,
                                  arrayRemoveAt,
                                  arraySwap,
                                  arrayIndexOf,
                                  arraySort};
const zrpki::InterfaceEntry kArrayInterfaces[] = {
    {&zrpki_iid_Collection, 0, &kCollectionOps},
    {&zrpki_iid_Array, offsetof(ArrayObject, array), &kArrayOps}};

void* arrayQuery(int, void* self, Zrpki_IID iid) {
  return zrpki::queryInterfaces(self, iid, kArrayInterfaces);
}

// ---- Sort ----------------------------------------------------------------------

class Sorter {
 public:
  Sorter(int version, Zrpki_CompareFn compare) : version_(version), compare_(compare) {}

  // The order of `a` against `b`; false when the compare failed.
  bool order(void* a, void* b, int& result) {
    result = 0;
    return compare_(version_, a, b, &result) >= 0;
  }

  bool insertion(void** p, int n) {
    for (int k = 1; k < n; ++k) {
      void* x = p[k];
      int m = k;
      int result = 0;
      bool ok = true;
      while (m > 0 && (ok = order(p[m - 1], x, result)) && result > 0) {
        p[m] = p[m - 1];
        --m;
      }
      p[m] = x;
      if (!ok) return false;
    }
    return true;
  }

  // Median of three to the front, then partitions [0, n) around it. The
  // pivot ends at `pivot`; the sides are [0, pivot) and [rest, n).
  bool partition(void** p, int n, int& pivot, int& rest) {
    std::swap(p[0], p[n / 2]);
    int r = 0;
    if (!order(p[1], p[n - 1], r)) return false;
    if (r > 0) std::swap(p[1], p[n - 1]);
    if (!order(p[0], p[n - 1], r)) return false;
    if (r > 0) std::swap(p[0], p[n - 1]);
    if (!order(p[1], p[0], r)) return false;
    if (r > 0) std::swap(p[1], p[0]);
    int s = 1, e = n - 1;
    for (;;) {
      // The bounds only matter for a compare that contradicts itself.
      while (s < n - 1) {
        if (!order(p[s], p[0], r)) return false;
        if (r >= 0) break;
        ++s;
      }
      while (e > 0) {
        if (!order(p[e], p[0], r)) return false;
        if (r <= 0) break;
        --e;
      }
      if (e < s) break;
      std::swap(p[s], p[e]);
      ++s;
      --e;
    }
    std::swap(p[0], p[e]);
    pivot = e;
    rest = s;
    return true;
  }

 private:
  int version_;
  Zrpki_CompareFn compare_;
};

}  // namespace

extern "C" {

int zrpki_array_create(int version, int owner, Zrpki_CompareFn item_compare,
                       Zrpki_CompareFn key_compare, Zrpki_ItemFn add, Zrpki_ItemFn release,
                       Zrpki_Array** array) {
  *array = nullptr;
  auto* a = static_cast<ArrayObject*>(zrpki_mem_alloc(version, sizeof(ArrayObject)));
  if (a == nullptr) return -1;
  arrayQuery(version, a, nullptr);
  a->itemCompare = item_compare;
  a->keyCompare = key_compare;
  a->add = add;
  a->release = release;
  a->count = 0;
  a->capacity = 0;
  a->items = nullptr;
  a->flags = (item_compare != nullptr ? kSorted : 0) | (owner != 0 ? kOwner : 0);
  *array = arrayInterface(a);
  return 0;
}

int zrpki_array_sort_items(int version, void** items, int count, Zrpki_CompareFn compare) {
  struct Range {
    int begin, end;
  };
  // The larger side waits, the smaller goes on: at most log2(count) ranges.
  Range pending[64];
  int depth = 0;
  Sorter sorter(version, compare);
  Range range{0, count};
  for (;;) {
    const int n = range.end - range.begin;
    void** p = items + range.begin;
    if (n <= 7) {
      if (!sorter.insertion(p, n)) return -1;
      if (depth == 0) return 0;
      range = pending[--depth];
      continue;
    }
    int pivot = 0, rest = 0;
    if (!sorter.partition(p, n, pivot, rest)) return -1;
    Range left{range.begin, range.begin + pivot};
    Range right{range.begin + rest, range.end};
    if (left.end - left.begin > right.end - right.begin) std::swap(left, right);
    pending[depth++] = right;
    range = left;
  }
}

int zrpki_array_remove_key(int version, void* array, void* item) {
  ArrayObject* a = arrayOf(array);
  int position = 0;
  const int found = locate(version, a, item, a->itemCompare, &position);
  if (found < 0) return -1;
  if (found == 0) return 0;
  void* removed = takeAt(a, position);
  if (owner(a) && a->release != nullptr) a->release(version, removed);
  return 0;
}

int zrpki_array_is_owner(void* array) { return owner(arrayOf(array)) ? 1 : 0; }

}  // extern "C"
