#include "agent/protocol/frame_checker.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "agent/protocol/frame_format.h"
#include "shared-c/msgtab.h"

using jx7::kFrameHeaderSize;

struct TcpMsgHandle {
  using Name = std::array<char, 8>;

  char magic[8];
  std::uint32_t flags;
  std::uint32_t maxLength;
  TcpTranslate translate;
  std::vector<Name> names;
};

namespace {

constexpr char kMagic[8] = {'%', 'T', 'c', 'p', 'M', 's', 'g', '%'};
constexpr std::size_t kInitialNames = 8;

// The scrambler's keystream: a 32-bit shift register (taps 32, 22, 2, 1,
// a maximal-length sequence) seeded from the key, stepped once per table
// byte. Both ends of a link must use these same values.
constexpr std::uint32_t kScrambleSeed = 0x5A3C96E1;  // mixed into the key; never leaves 0
constexpr int kScrambleTapShifts[] = {0, 10, 30, 31};
constexpr std::size_t kScrambleMinTable = 128;  // the table is 128 + (key >> 25) bytes
constexpr int kScrambleLengthShift = 25;

bool validHandle(const TcpMsgHandle* h) {
  return h != nullptr && std::memcmp(h->magic, kMagic, sizeof kMagic) == 0;
}

bool isFrameDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

__attribute__((format(printf, 2, 3))) void setInsert(char* text, const char* format, ...) {
  if (text == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, kTcpTextSize, format, args);
  va_end(args);
}

// The insert of a name: its bytes up to the first blank (at most 8), then "|".
std::int32_t nameError(std::int32_t number, const char* name, char* text) {
  const std::size_t n = std::find(name, name + 8, ' ') - name;
  setInsert(text, "%.*s|", static_cast<int>(n), name);
  return number;
}

std::int32_t headerError(const char* field, char* text) {
  setInsert(text, "%s|", field);
  return kTcpBadHeader;
}

std::int32_t recordError(std::int32_t number, std::size_t offset, std::uint8_t flag, char* text) {
  setInsert(text, "%ld|%.2x|", static_cast<long>(offset), flag);
  return number;
}

std::int32_t lengthError(std::size_t offset, std::uint8_t flag, std::uint32_t length, char* text) {
  setInsert(text, "%ld|%.2x|%u|", static_cast<long>(offset), flag, length);
  return kTcpBadLength;
}

// Copies n bytes and translates the copy; the frame itself is not changed.
void translated(const TcpMsgHandle& h, const std::uint8_t* from, std::size_t n, std::uint8_t* to) {
  std::memcpy(to, from, n);
  if (h.translate) h.translate(to, n);
}

// The length field at `at` (lengthFieldSize(flag) bytes, readable); a
// 7-digit field must be all digits.
bool readLength(const TcpMsgHandle& h, std::uint8_t flag, const std::uint8_t* at,
                std::uint32_t* length) {
  if (flag == 0) {  // invalid, but read here as a 1-byte length like its neighbours
    *length = at[0];
    return true;
  }
  if (jx7::lengthFieldSize(flag) != 7) {
    jx7::encodeLength(flag, at, length);
    return true;
  }
  std::uint8_t digits[7];
  translated(h, at, 7, digits);
  if (!std::all_of(digits, digits + 7, isFrameDigit)) return false;
  return jx7::encodeLength(flag, digits, length) == 7;
}

// What a record's length must be, and whether a restricted link refuses it.
struct RecordRule {
  std::uint8_t flag;
  std::uint32_t minLength;
  std::uint32_t maxLength;
  const char* refusedAs;     // a control record, refused on restricted links
  std::uint32_t acceptedBy;  // the call flag that admits it there
};

constexpr std::uint32_t kAny = 0xFFFFFFFF;
constexpr RecordRule kRules[] = {
    {jx7::kAttrRoutineName, 0, 8, nullptr, 0},
    {jx7::kAttrConversationsAddr, 4, 4, nullptr, 0},
    {jx7::kAttrServerNameVar, 0, 32, nullptr, 0},
    {jx7::kAttrAgentData, 37, kAny, nullptr, 0},
    {jx7::kAttrDefineAddr, 52, kAny, "DefineAddr", kTcpTrusted},
    {jx7::kAttrChiffreKey, 4, 4, nullptr, 0},
    {jx7::kAttrCloseConn, 1, 32, "CloseConnection", kTcpTrusted},
    {jx7::kAttrSwitchMode, 1, 3, nullptr, 0},
    {jx7::kAttrChangeMode, 1, 3, nullptr, 0},
    {jx7::kAttrProcessCrashMsg, 20, kAny, nullptr, 0},
    {jx7::kAttrServerData2, 12, kAny, nullptr, 0},
    {jx7::kAttrPwpReply, 32, kAny, nullptr, 0},
    {jx7::kAttrSrvUtcTime, 32, kAny, nullptr, 0},
    {jx7::kAttrServerData, 76, kAny, "ServerData", kTcpServerData},
    {jx7::kAttrClientData, 440, kAny, nullptr, 0},
    {jx7::kAttrCpServerList, 0, kAny, "CpList", kTcpTrusted},
    {jx7::kAttrSysShutDown, 0, kAny, "SysShutdown", kTcpTrusted},
    {jx7::kAttrUserData, 8, kAny, nullptr, 0},
    {jx7::kAttrUserDataLong, 8, kAny, nullptr, 0},
};

const RecordRule* ruleFor(std::uint8_t flag) {
  for (const RecordRule& r : kRules) {
    if (r.flag == flag) return &r;
  }
  return nullptr;
}

bool lengthFits(const RecordRule& rule, std::uint32_t length) {
  return length >= rule.minLength && length <= rule.maxLength;
}

// The records of a CallBackInfo group: only RoutineName, ConversationsAddr
// and ServerNameVar, each inside the group.
std::int32_t checkCallBackGroup(const TcpMsgHandle& h, const std::uint8_t* frame, std::size_t at,
                                std::size_t groupLength, char* text) {
  const std::size_t end = at + groupLength;
  while (at < end) {
    const std::uint8_t flag = frame[at];
    const std::size_t left = end - at;
    const std::size_t field = jx7::lengthFieldSize(flag);
    std::uint32_t length = 0;
    if (left < 2 || left < field + 1 || !readLength(h, flag, frame + at + 1, &length)) {
      return recordError(kTcpCutShort, at, flag, text);
    }
    if (flag != jx7::kAttrRoutineName && flag != jx7::kAttrConversationsAddr &&
        flag != jx7::kAttrServerNameVar) {
      return recordError(kTcpBadCallBack, at, flag, text);
    }
    if (!lengthFits(*ruleFor(flag), length)) return lengthError(at, flag, length, text);
    const std::uint64_t size = jx7::recordSize(flag, length);
    if (size > left) return recordError(kTcpCutShort, at, flag, text);
    at += size;
  }
  return kTcpOk;
}

// Step 1: the header. Returns true with `rc` when the check ends here.
bool checkHeader(const TcpMsgHandle& h, const std::uint8_t* frame, std::size_t len,
                 std::uint32_t flags, char* text, std::int32_t* rc) {
  std::uint8_t head[kFrameHeaderSize];
  const std::size_t n = std::min(len, kFrameHeaderSize);
  translated(h, frame, n, head);

  const std::size_t digits = std::min(n, jx7::kFrameLengthDigits);
  if (!std::all_of(head, head + digits, isFrameDigit))
    return *rc = headerError("Length", text), true;
  if (n >= jx7::kFrameLengthDigits) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < jx7::kFrameLengthDigits; ++i) length = length * 10 + head[i] - '0';
    if (length <= kFrameHeaderSize) return *rc = headerError("Length", text), true;
    const bool trusted = (h.flags & kTcpRestricted) && (flags & kTcpTrusted);
    if (!trusted && h.maxLength != 0 && !(flags & kTcpNoSizeLimit) && length > h.maxLength) {
      setInsert(text, "%d|", static_cast<int>(length));
      return *rc = kTcpTooLong, true;
    }
  }
  if (n > 17 &&
      std::memcmp(head + jx7::kEyeCatcherOffset, jx7::kEyeCatcher, jx7::kEyeCatcherSize) != 0) {
    return *rc = headerError("EyeCatcher", text), true;
  }
  if (n > 20 && std::memcmp(head + jx7::kHeaderVersionOffset, jx7::kHeaderVersion, 3) != 0) {
    return *rc = headerError("Version", text), true;
  }
  *rc = kTcpOk;
  if (n < 24) return true;
  const char* protocol = reinterpret_cast<const char*>(head + jx7::kProtocolOffset);
  struct Accepted {
    const char* name;
    std::uint32_t flag;
  };
  for (const Accepted& a : {Accepted{"NAT", kTcpAcceptNat}, Accepted{"XML", kTcpAcceptXml},
                            Accepted{"GSS", kTcpAcceptGss}, Accepted{"IPC", kTcpAcceptIpc}}) {
    if (std::memcmp(protocol, a.name, jx7::kProtocolSize) == 0 && (flags & a.flag)) {
      return a.flag != kTcpAcceptNat;  // only NAT frames have records to check
    }
  }
  return *rc = headerError("Protocol", text), true;
}

}  // namespace

TcpMsgHandle* TCP_Create(std::uint32_t flags, std::uint32_t maxLength, TcpTranslate translate) {
  auto* h = new (std::nothrow) TcpMsgHandle{{}, flags, maxLength, translate, {}};
  if (h == nullptr) return nullptr;
  try {
    h->names.reserve(kInitialNames);
  } catch (const std::bad_alloc&) {
    delete h;
    return nullptr;
  }
  std::memcpy(h->magic, kMagic, sizeof kMagic);
  return h;
}

std::int32_t TCP_Allow(TcpMsgHandle* handle, const char* name, const MsgTable* table, char* text) {
  if (text) std::memset(text, 0, kTcpTextSize);
  if (!validHandle(handle)) return kTcpBadHandle;
  TcpMsgHandle::Name padded;
  padded.fill(' ');
  std::memcpy(padded.data(), name, strnlen(name, padded.size()));
  if (table != nullptr) {
    const bool found =
        std::any_of(table->rows, table->rows + table->count, [&](const MsgTabEntry& row) {
          TcpMsgHandle::Name rowName;
          rowName.fill(' ');
          const std::size_t n = std::strlen(row.name);
          if (n > rowName.size()) return false;
          std::memcpy(rowName.data(), row.name, n);
          return rowName == padded;
        });
    if (!found) return nameError(kTcpUnknownMessage, padded.data(), text);
  }
  try {
    handle->names.push_back(padded);  // the capacity doubles when full
  } catch (const std::bad_alloc&) {
    return kTcpNoMemory;
  }
  return kTcpOk;
}

std::int32_t TCP_Chk(TcpMsgHandle* handle, std::uint8_t* frame, std::size_t len,
                     std::uint32_t flags, char* text) {
  if (text) std::memset(text, 0, kTcpTextSize);
  if (!validHandle(handle)) return kTcpBadHandle;
  // No bytes at all hold no frame, not even the start of one.
  if (frame == nullptr || len == 0) return headerError("Length", text);
  const TcpMsgHandle& h = *handle;
  std::int32_t rc = kTcpOk;
  if ((flags & kTcpCheckHeader) && checkHeader(h, frame, len, flags, text, &rc)) return rc;
  if (!(flags & kTcpCheckRecords) || len <= kFrameHeaderSize) return kTcpOk;

  std::uint8_t digits[jx7::kFrameLengthDigits];
  translated(h, frame, sizeof digits, digits);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < sizeof digits && isFrameDigit(digits[i]); ++i) {
    total = total * 10 + digits[i] - '0';
  }
  const bool restricted = h.flags & kTcpRestricted;
  // left: bytes available; remaining: bytes the header announces.
  std::int64_t left = static_cast<std::int64_t>(len - kFrameHeaderSize);
  std::int64_t remaining = total - static_cast<std::int64_t>(kFrameHeaderSize);
  std::size_t at = kFrameHeaderSize;
  while (left > 0 && remaining > 0) {
    const std::uint8_t flag = frame[at];
    if (remaining < 2) return recordError(kTcpCutShort, at, flag, text);
    if (left <= 1) return kTcpOk;
    const auto field = static_cast<std::int64_t>(jx7::lengthFieldSize(flag));
    if (remaining < field + 1) return recordError(kTcpCutShort, at, flag, text);
    if (left < field + 1) return kTcpOk;
    std::uint32_t length = 0;
    if (!readLength(h, flag, frame + at + 1, &length)) {
      return recordError(kTcpCutShort, at, flag, text);
    }
    const auto size = static_cast<std::int64_t>(jx7::recordSize(flag, length));
    if (remaining < size) return lengthError(at, flag, length, text);
    if (left < size) return kTcpOk;

    const std::uint8_t* value = frame + at + 1 + field;
    if (const RecordRule* rule = ruleFor(flag)) {
      if (!lengthFits(*rule, length)) return lengthError(at, flag, length, text);
      if (rule->refusedAs && restricted && !(flags & rule->acceptedBy)) {
        setInsert(text, "%ld|%.2x|%s|", static_cast<long>(at), flag, rule->refusedAs);
        return kTcpRefused;
      }
    }
    if (flag == jx7::kAttrChiffreKey && (flags & kTcpUnscramble)) {
      if (left < remaining) return kTcpOk;  // the whole body first
      scrambleFrameBody(jx7::load32(value), frame + at + size,
                        static_cast<std::size_t>(remaining - size));
    } else if (flag == jx7::kAttrCallBackInfo) {
      rc = checkCallBackGroup(h, frame, at + 1 + field, length, text);
      if (rc != kTcpOk) return rc;
    } else if ((flag == jx7::kAttrUserData || flag == jx7::kAttrUserDataLong) && restricted &&
               !(flags & kTcpTrusted) && !h.names.empty()) {
      TcpMsgHandle::Name name;
      translated(h, value, name.size(), reinterpret_cast<std::uint8_t*>(name.data()));
      if (std::find(h.names.begin(), h.names.end(), name) == h.names.end()) {
        return nameError(kTcpNotAllowed, name.data(), text);
      }
    }
    at += size;
    left -= size;
    remaining -= size;
  }
  return kTcpOk;
}

std::int32_t TCP_Free(TcpMsgHandle* handle) {
  if (!validHandle(handle)) return kTcpBadHandle;
  std::memset(handle->magic, 0, sizeof handle->magic);
  delete handle;
  return kTcpOk;
}

void scrambleFrameBody(std::uint32_t key, std::uint8_t* bytes, std::size_t length) {
  std::uint32_t state = key ^ kScrambleSeed;
  if (state == 0) state = kScrambleSeed;
  std::uint8_t table[256];
  const std::size_t tableSize = kScrambleMinTable + (key >> kScrambleLengthShift);
  for (std::size_t i = 0; i < tableSize; ++i) {
    std::uint32_t feedback = 0;
    for (int shift : kScrambleTapShifts) feedback ^= state >> shift;
    state = (state >> 1) | (feedback << 31);
    table[i] = static_cast<std::uint8_t>(state % 255 + 1);  // never 0
  }
  for (std::size_t i = 0; i < length; ++i) bytes[i] ^= table[i % tableSize];
}
