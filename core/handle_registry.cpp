#include "core/handle_registry.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace jxcore {
namespace {

struct Slot {
  int16_t type = 0;  // 0 = empty
  uint8_t sequence = 0;
  void* object = nullptr;
};

struct AddrTab {
  char eyecatcher[8];  // "%ADDRTAB": written for memory dumps, never checked
  int32_t capacity = 0;
  int32_t count = 0;
  int32_t highWater = 0;     // highest slot handed out in sequence
  int32_t lastReleased = 0;  // 0 = none
  uint32_t sequence = 0;     // advanced on every registration, never 0 after
  std::vector<Slot> slots;   // slot n lives at index n - 1
};

constexpr int32_t kInitialSlots = 100;
// The slot number fills bits 8-31 of a handle.
constexpr int32_t kMaxSlots = 0xFFFFFF;

std::mutex gRegistryLock;
AddrTab* gAddrTab = nullptr;  // guarded by gRegistryLock

// The slot a handle names when it is live for that type, else null.
Slot* findSlot(int32_t typeCode, int32_t handle) {
  auto type = static_cast<int16_t>(typeCode);
  if (gAddrTab == nullptr || type == 0) return nullptr;
  uint32_t slot = static_cast<uint32_t>(handle) >> 8;
  if (slot == 0 || slot > static_cast<uint32_t>(gAddrTab->capacity)) return nullptr;
  Slot& s = gAddrTab->slots[slot - 1];
  if (s.type != type || s.sequence != static_cast<uint8_t>(handle)) return nullptr;
  return &s;
}

// Picks the slot for a new registration, creating or growing the table;
// 0 when memory is short (the table is then unchanged).
int32_t takeSlot() {
  if (gAddrTab == nullptr) {
    auto* table = new (std::nothrow) AddrTab;
    if (table == nullptr) return 0;
    try {
      table->slots.resize(kInitialSlots);
    } catch (const std::bad_alloc&) {
      delete table;
      return 0;
    }
    std::memcpy(table->eyecatcher, "%ADDRTAB", 8);
    table->capacity = kInitialSlots;
    table->highWater = 1;
    gAddrTab = table;
    return 1;
  }
  AddrTab& t = *gAddrTab;
  if (t.count == t.capacity) {
    if (t.capacity >= kMaxSlots) return 0;
    int32_t grown = t.capacity > kMaxSlots / 2 ? kMaxSlots : t.capacity * 2;
    try {
      t.slots.resize(grown);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    t.highWater = t.capacity + 1;
    t.capacity = grown;
    return t.highWater;
  }
  if (t.lastReleased != 0) {
    int32_t slot = t.lastReleased;
    t.lastReleased = 0;
    return slot;
  }
  if (t.highWater < t.capacity) return ++t.highWater;
  // Slots released before the last one were forgotten: find the lowest.
  for (int32_t i = 0; i < t.capacity; ++i) {
    if (t.slots[i].type == 0) return i + 1;
  }
  return 0;  // unreachable: count < capacity means a slot is empty
}

}  // namespace

int32_t AddrTab_Register(int32_t typeCode, void* object) {
  auto type = static_cast<int16_t>(typeCode);
  if (type == 0) return 0;
  std::lock_guard lock(gRegistryLock);
  int32_t slot = takeSlot();
  if (slot == 0) return 0;
  AddrTab& t = *gAddrTab;
  t.sequence = t.sequence == std::numeric_limits<uint32_t>::max() ? 1 : t.sequence + 1;
  ++t.count;
  auto sequence = static_cast<uint8_t>(t.sequence);
  t.slots[slot - 1] = Slot{type, sequence, object};
  return static_cast<int32_t>(static_cast<uint32_t>(slot) << 8 | sequence);
}

void* AddrTab_Lookup(int32_t typeCode, int32_t handle) {
  std::lock_guard lock(gRegistryLock);
  Slot* s = findSlot(typeCode, handle);
  return s != nullptr ? s->object : nullptr;
}

int32_t AddrTab_Release(int32_t typeCode, int32_t handle) {
  std::lock_guard lock(gRegistryLock);
  Slot* s = findSlot(typeCode, handle);
  if (s == nullptr) return 0;
  *s = Slot{};
  AddrTab& t = *gAddrTab;
  int32_t slot = static_cast<int32_t>(static_cast<uint32_t>(handle) >> 8);
  if (--t.count == 0) {
    delete gAddrTab;
    gAddrTab = nullptr;  // the next registration starts again at 0x101
  } else if (slot == t.highWater) {
    --t.highWater;
  } else {
    t.lastReleased = slot;
  }
  return handle;
}

}  // namespace jxcore
