// The message table MSGTAB: the layout of every binary message and of every
// structure that messages embed, generated at build time from msgtab.layouts
// and sorted by name. The converter (msgconv.h) walks these descriptions;
// modules read and write fields through msg_view.h, never at fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Element types.
enum MsgType : uint8_t {
  kMsgSignedInteger = 1,
  kMsgUnsignedInteger = 2,
  kMsgStringPadded = 3,
  kMsgStringSized = 4,
  kMsgAsciiString = 5,
  kMsgBinary = 6,
  kMsgBinarySized = 7,
  kMsgStruct = 8,
  kMsgConst = 9,
  kMsgUnion = 10,
  kMsgZonedDecimal = 11,
  kMsgFiller = 98,
  kMsgArray = 99,
};

// Element flags.
enum MsgFlag : uint8_t {
  kMsgNoTouch = 0x01,     // integer not converted; text neither checked nor traced
  kMsgDataPart = 0x02,    // data part placed through rel (no effect on conversion)
  kMsgToNul = 0x04,       // text runs to a NUL within the rest of the message
  kMsgDisplaced = 0x20,   // structure walked at its placed offset; position returns
  kMsgRecordAddr = 0x40,  // displacement-recording mode (no effect on conversion)
};

// One element of a row. A negative size, dim or rel -k refers to the value of
// the earlier element with id k.
struct MsgElement {
  const char* name;
  const char* structName;  // kMsgStruct: the row describing it (any case); else nullptr
  const char* check;       // check expression, or nullptr
  int32_t id;              // unique within the row, rising in element order
  int32_t size;            // byte length (or -k); not the length of a structure
  int32_t dim;             // 0 once, n > 0 fixed count, -k: count from element k
  int32_t rel;             // 0 at the current position, -k: at the message offset in k
  int32_t reserved;
  uint8_t type;        // MsgType
  uint8_t minVersion;  // processed only when the message version is at least this
  uint8_t flags;       // MsgFlag bits
};

struct MsgDefinition {
  int32_t count;
  const MsgElement* elements;
};

struct MsgTabEntry {
  const char* name;  // upper case, without padding
  MsgDefinition definition;
  int32_t size;    // declared size; informational, the converter does not use it
  bool isMessage;  // false: a structure that messages embed
};

extern const MsgTabEntry MSGTAB[];
extern const std::size_t MSGTAB_COUNT;

// A table to walk: MSGTAB, or a small table built by a test. Rows must be
// sorted by name (byte-wise).
struct MsgTable {
  const MsgTabEntry* rows;
  std::size_t count;
};

inline MsgTable msgtabDefault() { return {MSGTAB, MSGTAB_COUNT}; }

// The row whose name equals `name` with blanks trimmed at both ends and a-z
// upper-cased (a NUL ends the name); nullptr when there is none.
const MsgTabEntry* msgtabFind(const MsgTable& table, std::string_view name);

// "Signed Integer", "String Padded", ... and "Unknown" for other values.
const char* msgTypeName(int type);
