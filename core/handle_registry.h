// jxcore's process-wide handle registry: the stateful families (traces,
// message libraries, logs, record stores) hand their callers a 32-bit handle
// instead of a pointer. A handle is the slot number times 256 plus the low
// byte of a sequence counter, so a handle whose slot was reused is rejected.
// The table exists from the first registration to the last release. All three
// operations take one lock, so families may be used from several threads.
#pragma once

#include <cstdint>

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

}  // namespace jxcore
