// mvpki_lib_get_interface: libmvpki's whole interface as a table of
// function pointers in the caller's memory. A slot whose function is not
// built yet is written null, which callers take as "not available".
#include "mvpki_interface.h"
#include "mvpki_interface_table.inc"

extern "C" __attribute__((visibility("default"))) int mvpki_lib_get_interface(int version,
                                                                              void** table) {
  if (table == nullptr || version > MVPKI_API_VERSION) return -1;
  // The slots of later interface versions only for callers that announce
  // one; the first gate's slots for any version, 0 and negative ones too.
  auto reaches = [version](int slot) {
    const int gate = mvpki_slot_gate(slot);
    return gate == 0 || gate <= version;
  };
  for (int slot = 0; slot < MVPKI_INTERFACE_SLOTS; ++slot) {
    if (reaches(slot)) table[slot] = nullptr;
  }
  for (const InterfaceEntry& entry : kInterfaceEntries) {
    if (reaches(entry.slot)) table[entry.slot] = entry.function;
  }
  return 0;
}
