#include "pki/frmwrk/object.h"

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/frmwrk/array.h"

extern "C" {

const char* const zrpki_iid_Key = "Zrpki_Key";
const char* const zrpki_iid_AsymmetricKey = "Zrpki_AsymmetricKey";
const char* const zrpki_iid_RsaKey = "RsaKey";
const char* const zrpki_iid_DsaKey = "DsaKey";
const char* const zrpki_iid_KeyGen = "Zrpki_KeyGen";
const char* const zrpki_iid_Collection = "Collection";
const char* const zrpki_iid_Array = "Array";
const char* const zrpki_iid_Iterator = "Iterator";
const char* const zrpki_iid_CertDB = "Zrpki_CertDB";
const char* const zrpki_iid_Extension = "Zrpki_Extension";

}  // extern "C"

static_assert(offsetof(Zrpki_ObjectHeader, references) == 8);
static_assert(offsetof(Zrpki_OpsHeader, release) == sizeof(void*));
static_assert(offsetof(Zrpki_IteratorOps, item_callbacks) == 7 * sizeof(void*));

namespace zrpki {

void* queryInterfaces(void* p, Zrpki_IID iid, const InterfaceEntry* entries, size_t count) {
  if (iid != nullptr) {
    char* object = static_cast<char*>(objectOf(p));
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].iid == iid) return object + entries[i].offset;
    }
    return nullptr;
  }
  char* object = static_cast<char*>(p);
  for (size_t i = 0; i < count; ++i) {
    *reinterpret_cast<const void**>(object + entries[i].offset) = entries[i].ops;
  }
  __atomic_store_n(&static_cast<Zrpki_ObjectHeader*>(p)->references, 1, __ATOMIC_RELEASE);
  return nullptr;
}

bool dropReference(void* object) {
  return zrpkiex_atomic_dec(0, &static_cast<Zrpki_ObjectHeader*>(object)->references) == 0;
}

void addrefTraced(const char* function, const char* module, int version, void* iface) {
  Trace trace(function, module, version, iface);
  if (iface != nullptr) zrpki_iface_addref(version, iface);
  trace.retVoid();
}

void releaseTraced(const char* function, const char* module, int version, void* iface) {
  Trace trace(function, module, version, iface);
  releaseInterface(version, iface);
  trace.retVoid();
}

}  // namespace zrpki

namespace {

using zrpki::kModFrmwrk;

// ---- Index iterator ----------------------------------------------------------

struct IndexIterator {
  const Zrpki_IteratorOps* ops;
  int64_t references;
  Zrpki_Array* array;  // one reference held
  int32_t first;
  int32_t end;  // exclusive, in the direction of travel
  int32_t current;
};

IndexIterator* indexIterator(void* iface) {
  return static_cast<IndexIterator*>(zrpki::objectOf(iface));
}
bool countsDown(const IndexIterator* it) { return it->first > it->end; }

void indexRelease(int version, void* iface) {
  IndexIterator* it = indexIterator(iface);
  if (!zrpki::dropReference(it)) return;
  zrpki::releaseInterface(version, it->array);
  zrpki_mem_free(version, it);
}

void* indexQuery(int version, void* iface, Zrpki_IID iid);

int indexNext(int version, Zrpki_Iterator* iface, void** item) {
  IndexIterator* it = indexIterator(iface);
  *item = nullptr;
  if (it->current == it->end) return 0;
  const int index = it->current;
  it->current += countsDown(it) ? -1 : 1;
  if (it->array->ops->get(version, it->array, index, item) == 0) return 1;
  // The array shrank under the walk: the end, quietly.
  if (zrpkiex_error_code(version) == zrpki::kErrNotFound) {
    zrpkiex_error_clear(version);
    return 0;
  }
  return -1;
}

int indexRemove(int version, Zrpki_Iterator* iface, void** item) {
  IndexIterator* it = indexIterator(iface);
  // Nothing returned since the start or the last removal: nothing to remove
  // (the index before the first would name another item).
  if (it->current == it->first ||
      (countsDown(it) ? it->current < it->end : it->current > it->end)) {
    *item = nullptr;
    return -1;
  }
  if (countsDown(it)) {
    --it->first;
    return it->array->ops->remove_at(version, it->array, it->current + 1, item);
  }
  --it->end;
  --it->current;
  return it->array->ops->remove_at(version, it->array, it->current, item);
}

// The array's callbacks when it counts references on its items (add and
// release both given), else nulls.
Zrpki_ItemFn countingRelease(int version, Zrpki_Iterator* iface) {
  Zrpki_ItemFn add = nullptr, release = nullptr;
  iface->ops->item_callbacks(version, iface, &add, &release);
  return add != nullptr ? release : nullptr;
}

int indexApply(int version, Zrpki_Iterator* iface, void* target, Zrpki_ApplyFn fn) {
  IndexIterator* it = indexIterator(iface);
  // Every item `next` hands out comes with a reference, dropped here once
  // the item has been dealt with.
  const Zrpki_ItemFn release = countingRelease(version, iface);
  void* item = nullptr;
  int next;
  if (target == it->array) {
    // Removes every remaining item; an owner's own reference goes with it.
    const bool owner = release != nullptr && zrpki_array_is_owner(it->array);
    bool failed = false;
    while ((next = indexNext(version, iface, &item)) == 1) {
      void* removed = nullptr;
      if (indexRemove(version, iface, &removed) < 0) failed = true;
      if (release != nullptr) release(version, item);
      if (owner && removed != nullptr) release(version, removed);
    }
    return failed ? -1 : next;
  }
  int result = 0;
  while ((next = indexNext(version, iface, &item)) == 1) {
    if (fn(version, target, item) < 0) result = -1;
    if (release != nullptr) release(version, item);
  }
  return next < 0 ? -1 : result;
}

int indexReset(int, Zrpki_Iterator* iface) {
  IndexIterator* it = indexIterator(iface);
  it->current = it->first;
  return 1;
}

void indexCallbacks(int version, Zrpki_Iterator* iface, Zrpki_ItemFn* add, Zrpki_ItemFn* release) {
  IndexIterator* it = indexIterator(iface);
  it->array->ops->item_callbacks(version, it->array, add, release);
}

const Zrpki_IteratorOps kIndexOps = {0,           indexRelease, indexQuery, indexNext,
                                     indexRemove, indexApply,   indexReset, indexCallbacks};
const zrpki::InterfaceEntry kIndexInterfaces[] = {{&zrpki_iid_Iterator, 0, &kIndexOps}};

void* indexQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kIndexInterfaces);
}

// ---- Filter iterator ---------------------------------------------------------

struct FilterIterator {
  const Zrpki_IteratorOps* ops;
  int64_t references;
  Zrpki_Iterator* inner;  // one reference held
  Zrpki_ItemFn release;   // of the inner iterator's array
  Zrpki_CompareFn match;
  void* data;
  Zrpki_ItemFn dataFree;
};

FilterIterator* filterIterator(void* iface) {
  return static_cast<FilterIterator*>(zrpki::objectOf(iface));
}

void filterRelease(int version, void* iface) {
  FilterIterator* it = filterIterator(iface);
  if (!zrpki::dropReference(it)) return;
  if (it->dataFree != nullptr) it->dataFree(version, it->data);
  zrpki::releaseInterface(version, it->inner);
  zrpki_mem_free(version, it);
}

void* filterQuery(int version, void* iface, Zrpki_IID iid);

int filterNext(int version, Zrpki_Iterator* iface, void** item) {
  FilterIterator* it = filterIterator(iface);
  int result;
  while ((result = it->inner->ops->next(version, it->inner, item)) == 1) {
    int order = 1;
    if (it->match(version, *item, it->data, &order) < 0) return -1;
    if (order == 0) return result;
    if (it->release != nullptr) it->release(version, *item);
  }
  return result;
}

int filterRemove(int version, Zrpki_Iterator* iface, void** item) {
  FilterIterator* it = filterIterator(iface);
  return it->inner->ops->remove(version, it->inner, item);
}

int filterApply(int version, Zrpki_Iterator* iface, void* target, Zrpki_ApplyFn fn) {
  FilterIterator* it = filterIterator(iface);
  return it->inner->ops->apply(version, it->inner, target, fn);
}

int filterReset(int version, Zrpki_Iterator* iface) {
  FilterIterator* it = filterIterator(iface);
  return it->inner->ops->reset(version, it->inner);
}

void filterCallbacks(int version, Zrpki_Iterator* iface, Zrpki_ItemFn* add, Zrpki_ItemFn* release) {
  FilterIterator* it = filterIterator(iface);
  it->inner->ops->item_callbacks(version, it->inner, add, release);
}

const Zrpki_IteratorOps kFilterOps = {0,           filterRelease,  filterQuery,
                                      filterNext,  filterRemove,   filterApply,
                                      filterReset, filterCallbacks};
const zrpki::InterfaceEntry kFilterInterfaces[] = {{&zrpki_iid_Iterator, 0, &kFilterOps}};

void* filterQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kFilterInterfaces);
}

}  // namespace

extern "C" {

int64_t zrpki_iface_addref(int, void* iface) {
  return zrpkiex_atomic_inc(0,
                            &static_cast<Zrpki_ObjectHeader*>(zrpki::objectOf(iface))->references);
}

void* zrpki_iface_query(int version, void* iface, Zrpki_IID iid) {
  if (iface == nullptr || iid == nullptr) return nullptr;
  void* found = (*static_cast<const Zrpki_OpsHeader* const*>(iface))->query(version, iface, iid);
  if (found != nullptr) zrpki_iface_addref(version, found);
  return found;
}

void zrpki_nop(int) {}

int zrpki_nop_init(void) { return 0; }

int zrpki_array_iter_create(int version, Zrpki_Array* array, int first, int last,
                            Zrpki_Iterator** iterator) {
  *iterator = nullptr;
  auto* it = static_cast<IndexIterator*>(zrpki_mem_alloc(version, sizeof(IndexIterator)));
  if (it == nullptr) return -1;
  indexQuery(version, it, nullptr);
  const int count = array->ops->count(version, array);
  it->first = first < 0 ? count - 1 : first;
  if (last < 0) last = count - 1;
  it->end = last >= it->first ? last + 1 : last - 1;
  it->current = it->first;
  zrpki_iface_addref(version, array);
  it->array = array;
  *iterator = reinterpret_cast<Zrpki_Iterator*>(it);
  return 0;
}

int zrpki_filter_iter_create(int version, Zrpki_Iterator* inner, Zrpki_CompareFn match, void* data,
                             Zrpki_ItemFn data_free, Zrpki_Iterator** iterator) {
  *iterator = nullptr;
  auto* it = static_cast<FilterIterator*>(zrpki_mem_alloc(version, sizeof(FilterIterator)));
  if (it == nullptr) return -1;
  filterQuery(version, it, nullptr);
  zrpki_iface_addref(version, inner);
  it->inner = inner;
  Zrpki_ItemFn add = nullptr;
  it->release = nullptr;
  inner->ops->item_callbacks(version, inner, &add, &it->release);
  it->match = match;
  it->data = data;
  it->dataFree = data_free;
  *iterator = reinterpret_cast<Zrpki_Iterator*>(it);
  return 0;
}

}  // extern "C"
