// jxcore's process-wide handle registry: the stateful families (traces,
// message libraries, logs, record stores) hand their callers a 32-bit handle
// instead of a pointer. A handle is the slot number times 256 plus the low
// byte of a sequence counter, so a handle whose slot was reused is rejected.
// The table exists from the first registration to the last release. All three
// operations take one lock, so families may be used from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jxcore {

// The families' type codes; a handle only ever names an object of its type.
enum AddrTabType : int16_t {
  kAddrTabTrace = 1,
  kAddrTabHelp = 2,
  kAddrTabLog = 3,
  kAddrTabMemsq = 4,
  kAddrTabMemsv = 5,
};

// Registers the object (owned by the family) and returns its handle, or 0
// when memory for the table can't be had.
int32_t AddrTab_Register(int32_t typeCode, void* object);

// The object of a live handle of that type; null otherwise (only the low 16
// bits of the type code and the low 8 bits of the handle are compared).
void* AddrTab_Lookup(int32_t typeCode, int32_t handle);

// Clears the handle's slot and returns the handle; 0 when AddrTab_Lookup
// would reject it. A family's Close looks up, destroys, then releases.
int32_t AddrTab_Release(int32_t typeCode, int32_t handle);

// What the families do with their objects, which begin with an eyecatcher.

// The object of a live handle of the type whose eyecatcher reads as given;
// null otherwise.
template <typename T, std::size_t N>
T* findObject(AddrTabType type, int32_t handle, const char (&eyecatcher)[N]) {
  auto* object = static_cast<T*>(AddrTab_Lookup(type, handle));
  return object != nullptr && std::memcmp(object->eyecatcher, eyecatcher, N - 1) == 0 ? object
                                                                                      : nullptr;
}

// Registers a new object; 0 (and the object deleted) when it can't be.
template <typename T>
int32_t registerObject(AddrTabType type, T* object) {
  if (object == nullptr) return 0;
  int32_t handle = AddrTab_Register(type, object);
  if (handle == 0) delete object;
  return handle;
}

// Wipes the eyecatcher, deletes the object and releases its handle.
template <typename T>
void closeObject(AddrTabType type, int32_t handle, T* object) {
  std::memset(object->eyecatcher, 0, sizeof object->eyecatcher);
  delete object;
  AddrTab_Release(type, handle);
}

}  // namespace jxcore
