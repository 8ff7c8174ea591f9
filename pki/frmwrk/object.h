// libmvpki's object framework. An object begins with the operation-table
// pointer of its primary interface and a 64-bit reference count (changed
// atomically, at object start + 8), followed by one table pointer per
// further interface and the class's payload. An interface pointer is the
// address of the word holding that interface's table; every table begins
// with the interface's offset in the object, then `release` and `query`
// (shared by all interfaces of the object), then the interface's own
// operations in a fixed slot order. An interface id is the address of a
// global variable holding the interface's name.
//
// Also here: the index and filter iterators over the sorted pointer array
// (array.h), which every collection of the library hands out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

typedef const char* const* Zrpki_IID;

// The interface ids of the framework and of the classes built on it.
extern const char* const zrpki_iid_Key;
extern const char* const zrpki_iid_AsymmetricKey;
extern const char* const zrpki_iid_RsaKey;
extern const char* const zrpki_iid_DsaKey;
extern const char* const zrpki_iid_KeyGen;
extern const char* const zrpki_iid_Collection;
extern const char* const zrpki_iid_Array;
extern const char* const zrpki_iid_Iterator;
extern const char* const zrpki_iid_CertDB;
extern const char* const zrpki_iid_Extension;

typedef void (*Zrpki_ReleaseFn)(int version, void* iface);
typedef void* (*Zrpki_QueryFn)(int version, void* iface, Zrpki_IID iid);

// The first words of every operation table.
struct Zrpki_OpsHeader {
  intptr_t offset;  // read as a signed 32-bit value
  Zrpki_ReleaseFn release;
  Zrpki_QueryFn query;
};

// The first words of every object.
struct Zrpki_ObjectHeader {
  const void* primary;
  int64_t references;
};

// Callbacks of collections and iterators. A compare returns a negative value
// when it fails, and writes through `result` whether the item orders before
// (< 0), equal to (0) or after (> 0) the key.
typedef int (*Zrpki_CompareFn)(int version, void* item, void* key, int* result);
// Takes or drops a reference on an item; frees an iterator's match data.
typedef void (*Zrpki_ItemFn)(int version, void* item);
// An iterator's apply: called with the target and each item; negative fails.
typedef int (*Zrpki_ApplyFn)(int version, void* target, void* item);
typedef void (*Zrpki_ForEachFn)(void* item);
typedef void (*Zrpki_ForEachWithFn)(void* item, void* data);

struct Zrpki_Iterator;
struct Zrpki_IteratorOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;                                                              // 1
  Zrpki_QueryFn query;                                                                  // 2
  int (*next)(int version, Zrpki_Iterator* iterator, void** item);                      // 3
  int (*remove)(int version, Zrpki_Iterator* iterator, void** item);                    // 4
  int (*apply)(int version, Zrpki_Iterator* iterator, void* target, Zrpki_ApplyFn fn);  // 5
  int (*reset)(int version, Zrpki_Iterator* iterator);                                  // 6
  void (*item_callbacks)(int version, Zrpki_Iterator* iterator, Zrpki_ItemFn* add,
                         Zrpki_ItemFn* release);  // 7
};
struct Zrpki_Iterator {
  const Zrpki_IteratorOps* ops;
};

struct Zrpki_Array;

// One more reference on the object behind `iface`; the new count.
int64_t zrpki_iface_addref(int version, void* iface);
// The object's interface `iid` with one more reference, or null (also for a
// null argument). Release it through its own `release`.
void* zrpki_iface_query(int version, void* iface, Zrpki_IID iid);
// Does nothing: the stop of a module with nothing to undo.
void zrpki_nop(int version);
// Returns 0: the start of a module with nothing to set up.
int zrpki_nop_init(void);

// An index iterator from index `first` to `last` inclusive (counting down
// when first > last; a negative index stands for the last item), holding a
// reference on the array. 0, or -1 with a null iterator.
int zrpki_array_iter_create(int version, Zrpki_Array* array, int first, int last,
                            Zrpki_Iterator** iterator);
// An iterator over the items of `inner` for which match(item, data) reports
// equality; holds a reference on `inner`; `data_free` (may be null) frees
// the data with the iterator. 0, or -1 with a null iterator.
int zrpki_filter_iter_create(int version, Zrpki_Iterator* inner, Zrpki_CompareFn match, void* data,
                             Zrpki_ItemFn data_free, Zrpki_Iterator** iterator);

}  // extern "C"

namespace zrpki {

// The object behind an interface pointer.
inline void* objectOf(void* iface) {
  const auto* ops = *static_cast<const Zrpki_OpsHeader* const*>(iface);
  return static_cast<char*>(iface) - static_cast<int32_t>(ops->offset);
}

// Calls the `release` of any interface pointer (null is ignored).
inline void releaseInterface(int version, void* iface) {
  if (iface != nullptr)
    (*static_cast<const Zrpki_OpsHeader* const*>(iface))->release(version, iface);
}

// One interface of a class: its id, its word's offset in the object and its
// operation table.
struct InterfaceEntry {
  Zrpki_IID iid;
  int32_t offset;
  const void* ops;
};

// The framework's `query` for a class whose interfaces are `entries`
// (primary first): with an id, the matching interface pointer of the object
// behind `p` or null; without one, `p` is a new object, whose interface
// words are stored and whose count is set to 1.
void* queryInterfaces(void* p, Zrpki_IID iid, const InterfaceEntry* entries, size_t count);
template <size_t N>
void* queryInterfaces(void* p, Zrpki_IID iid, const InterfaceEntry (&entries)[N]) {
  return queryInterfaces(p, iid, entries, N);
}

// Drops one reference of the object at `object`; true when it was the last.
bool dropReference(void* object);

// The addref and release of an API function (`function` traced under
// `module`) for an interface object; null is ignored.
void addrefTraced(const char* function, const char* module, int version, void* iface);
void releaseTraced(const char* function, const char* module, int version, void* iface);

}  // namespace zrpki
