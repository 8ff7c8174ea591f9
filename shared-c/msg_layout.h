// The declared layout of every row per message version, generated beside
// MSGTAB: where each element sits when every element takes its declared size.
// Internal to the message table; modules use msg_view.h.
#pragma once

#include <cstdint>

namespace msg::detail {

inline constexpr int kRowCount = 179;
inline constexpr int kVersionSlots = 5;  // versions 0..4; later ones use slot 4

inline constexpr int16_t kAbsent = -1;   // not part of the message at that version
inline constexpr int16_t kUnfixed = -2;  // placed, or after a variable-length element

struct RowLayout {
  uint16_t firstElement;             // index of the row's first element in kOffsets
  uint8_t newestVersion;             // the highest minimum version of its elements, at least 1
  int16_t fixedSize[kVersionSlots];  // bytes after the header; -1 when variable
};

extern const RowLayout kRowLayouts[];  // by MSGTAB index

inline constexpr uint16_t kNoRow = 0xFFFF;
// For every element (in kOffsets order): the row of a "Struct" element, else kNoRow.
extern const uint16_t kStructRow[];
// Offset of each element from the start of its row (for a message, from the
// first header byte), by version slot; kAbsent or kUnfixed.
extern const int16_t kOffsets[][kVersionSlots];

inline int versionSlot(int version) {
  return version < 0 ? 0 : version >= kVersionSlots ? kVersionSlots - 1 : version;
}

}  // namespace msg::detail
