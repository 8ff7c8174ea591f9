// The sorted pointer array behind every collection of libmvpki: untyped item
// pointers, kept in ascending order when the array has compare callbacks
// (sorted lazily, once, when a search finds it unsorted), found by binary
// search, and owning references on its items through add and release
// callbacks when it is an owner. An object of the framework (object.h) with
// two interfaces: Zrpki_Collection (primary, 16 operations) and Zrpki_Array
// (the same 16 and 8 indexed operations). One thread uses an array at a
// time; only its reference count is atomic.
#pragma once

#include "pki/frmwrk/object.h"

extern "C" {

// Slots 1 to 16 of both tables; every operation takes (version, interface).
struct Zrpki_CollectionOps {
  intptr_t offset;
  Zrpki_ReleaseFn release;                                               // 1
  Zrpki_QueryFn query;                                                   // 2
  int (*find)(int version, void* self, void* key, void** item);          // 3: 0 / -1
  int (*iterator)(int version, void* self, Zrpki_Iterator** iterator);   // 4
  int (*is_empty)(int version, void* self);                              // 5
  int (*count)(int version, void* self);                                 // 6
  int (*add)(int version, void* self, void* item);                       // 7
  int (*add_all)(int version, void* self, Zrpki_Iterator* iterator);     // 8
  int (*replace)(int version, void* self, void* item, void** old_item);  // 9
  int (*remove)(int version, void* self, void* key, void** item);        // 10: 1 / 0 / -1
  int (*remove_all)(int version, void* self, Zrpki_Iterator* iterator);  // 11
  int (*clear)(int version, void* self);                                 // 12
  void (*for_each)(int version, void* self, Zrpki_ForEachFn fn);         // 13
  // 14
  void (*for_each_with)(int version, void* self, Zrpki_ForEachWithFn fn, void* data);
  int (*reserve)(int version, void* self, int more);  // 15: capacity / -1
  // 16
  void (*item_callbacks)(int version, void* self, Zrpki_ItemFn* add, Zrpki_ItemFn* release);
};

// The same 16 and the indexed operations, laid out after them.
struct Zrpki_ArrayOps : Zrpki_CollectionOps {
  int (*get)(int version, void* self, int index, void** item);  // 17: 0 / -1 (code 7)
  int (*range_iterator)(int version, void* self, int first, int last,
                        Zrpki_Iterator** iterator);                             // 18
  int (*insert)(int version, void* self, int index, void* item);                // 19: new count
  int (*set)(int version, void* self, int index, void* item, void** old_item);  // 20
  int (*remove_at)(int version, void* self, int index, void** item);            // 21: new count
  int (*swap)(int version, void* self, int first, int second);                  // 22
  int (*index_of)(int version, void* self, void* key);                          // 23: index / -1
  int (*sort)(int version, void* self);                                         // 24
};

struct Zrpki_Collection {
  const Zrpki_CollectionOps* ops;
};
struct Zrpki_Array {
  const Zrpki_ArrayOps* ops;
};

// A new array (count 1): sorted exactly when `item_compare` is given, an
// owner when `owner` is not 0. 0 with its Zrpki_Array interface, or -1 with
// null when memory runs out.
int zrpki_array_create(int version, int owner, Zrpki_CompareFn item_compare,
                       Zrpki_CompareFn key_compare, Zrpki_ItemFn add, Zrpki_ItemFn release,
                       Zrpki_Array** array);

// The sort behind `sort` and the searches: 0, or -1 when a compare failed
// (the items are then in some order).
int zrpki_array_sort_items(int version, void** items, int count, Zrpki_CompareFn compare);

// remove_all's step for one item of another collection: removes an equal
// item from `array` (a Zrpki_Array interface) and releases it when owner;
// an item that is not there is skipped. 0, or -1 when a compare failed.
int zrpki_array_remove_key(int version, void* array, void* item);

// 1 when the array behind the interface owns its items.
int zrpki_array_is_owner(void* array);

}  // extern "C"
