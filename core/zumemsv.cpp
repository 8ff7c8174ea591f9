// The variable-length record store: records of any length, each behind a
// 4-byte little-endian length, packed into a chain of blocks, with a read
// cursor for sequential access, and its text, memory, file and hex-dump forms.
// Every size is computed in 64 bits: a record that would overflow a block or
// the 32-bit size of the memory form is refused.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/block_chain.h"
#include "core/zufile_io.h"
#include "jxcore.h"

namespace {

constexpr int32_t kMsvOk = 0;
constexpr int32_t kMsvNoRecord = 1;
constexpr int32_t kTooLong = 3;
constexpr int32_t kMsvNoMemory = 1001000;
constexpr int32_t kMsvBadHandle = 1001002;
constexpr int32_t kBadMemoryForm = 1001004;
constexpr int32_t kDefaultBlockSize = 4096;
constexpr int32_t kMsvHead = 32;
constexpr uint32_t kPrefix = 4;

// A block's 32-byte head; the records follow it.
struct MsvBlock {
  MsvBlock* next;
  MsvBlock* prev;
  int32_t size;   // bytes allocated, head included
  int32_t used;   // bytes used, head included
  int32_t count;  // records in the block
};
static_assert(sizeof(MsvBlock) <= kMsvHead);

struct MsvStore {
  char eyecatcher[4];  // "%MSV"
  int32_t count = 0;
  uint32_t total = 0;  // sum of the record lengths
  int32_t blockSize;
  MsvBlock* first = nullptr;
  MsvBlock* last = nullptr;
  // Read cursor on record `index` (-1 = none), the `inBlock`th of `block`.
  MsvBlock* block = nullptr;
  unsigned char* rec = nullptr;
  int32_t index = -1;
  int32_t inBlock = 0;
};

// A record's place: its block, its length prefix and its index in the block.
struct Place {
  MsvBlock* block = nullptr;
  unsigned char* rec = nullptr;
  int32_t inBlock = 0;
};

unsigned char* begin(MsvBlock* b) { return reinterpret_cast<unsigned char*>(b) + kMsvHead; }
unsigned char* end(MsvBlock* b) { return reinterpret_cast<unsigned char*>(b) + b->used; }

uint32_t loadLength(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void storeLength(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
unsigned char* following(unsigned char* rec) { return rec + kPrefix + loadLength(rec); }

MsvStore* findMsv(int32_t handle) {
  return jxcore::findObject<MsvStore>(jxcore::kAddrTabMemsv, handle, "%MSV");
}

void clearCursor(MsvStore& s) { s.index = -1; }

// Steps to the next record (staying put behind the last one).
void advance(Place& p) {
  if (++p.inBlock < p.block->count) {
    p.rec = following(p.rec);
  } else if (p.block->next != nullptr) {
    p = {p.block->next, begin(p.block->next), 0};
  }
}

// Record `index`: the cursor's record or the one after it at once, else by
// walking from the first block. The cursor is not moved.
bool locateMsv(MsvStore& s, int32_t index, Place* p) {
  if (index < 0 || index >= s.count) return false;
  if (s.index >= 0 && index == s.index) {
    *p = {s.block, s.rec, s.inBlock};
    return true;
  }
  if (s.index >= 0 && index == s.index + 1) {
    *p = {s.block, s.rec, s.inBlock};
    advance(*p);
    return true;
  }
  MsvBlock* b = s.first;
  int32_t i = index;
  while (i >= b->count) {
    i -= b->count;
    b = b->next;
  }
  unsigned char* r = begin(b);
  for (int32_t k = 0; k < i; ++k) r = following(r);
  *p = {b, r, i};
  return true;
}

void moveCursor(MsvStore& s, int32_t index, const Place& p) {
  s.block = p.block;
  s.rec = p.rec;
  s.inBlock = p.inBlock;
  s.index = index;
}

// Whether a store of `count` records totalling `total` bytes still has a
// memory form whose size fits 32 bits.
bool fits(int64_t count, int64_t total) {
  return count <= INT32_MAX && total + count * kPrefix <= UINT32_MAX;
}

int32_t putRecord(MsvStore& s, const void* data, uint32_t length) {
  if (!fits(int64_t{s.count} + 1, int64_t{s.total} + length)) return kMsvNoMemory;
  const int64_t need = int64_t{length} + kPrefix;
  if (s.last == nullptr || s.last->size - s.last->used < need) {
    int64_t size = need + kMsvHead > s.blockSize ? need + kMsvHead : s.blockSize;
    if (size > INT32_MAX) return kMsvNoMemory;
    auto* b = static_cast<MsvBlock*>(std::malloc(static_cast<size_t>(size)));
    if (b == nullptr) return kMsvNoMemory;
    *b = MsvBlock{nullptr, nullptr, static_cast<int32_t>(size), kMsvHead, 0};
    jxcore::appendBlock(s, b);
  }
  unsigned char* r = end(s.last);
  storeLength(r, length);
  if (length > 0) std::memcpy(r + kPrefix, data, length);
  s.last->used += static_cast<int32_t>(need);
  ++s.last->count;
  ++s.count;
  s.total += length;
  return kMsvOk;
}

// Copies record `index` into the buffer; the cursor moves only on success.
int32_t get(int32_t handle, int32_t index, void* buffer, uint32_t capacity, uint32_t* length) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  Place p;
  if (!locateMsv(*s, index, &p)) return kMsvNoRecord;
  uint32_t n = loadLength(p.rec);
  if (n > capacity) {
    if (capacity > 0) std::memcpy(buffer, p.rec + kPrefix, capacity);
    *length = capacity;
    return kTooLong;
  }
  if (n > 0) std::memcpy(buffer, p.rec + kPrefix, n);
  *length = n;
  moveCursor(*s, index, p);
  return kMsvOk;
}

// Get and Get2: without a place for the length, or without a buffer for a
// capacity, nothing is read and the result is the family's failure value.
template <typename Length>
int32_t getInto(int32_t handle, int32_t index, void* buffer, uint32_t capacity, Length* length) {
  if (length == nullptr || (buffer == nullptr && capacity != 0)) return kMsvBadHandle;
  uint32_t n = 0;
  int32_t code = get(handle, index, buffer, capacity, &n);
  if (code == kMsvOk || code == kTooLong) *length = static_cast<Length>(n);
  return code;
}

unsigned char* getAddr(int32_t handle, int32_t index, uint32_t* length) {
  *length = 0;
  MsvStore* s = findMsv(handle);
  Place p;
  if (s == nullptr || !locateMsv(*s, index, &p)) return nullptr;
  *length = loadLength(p.rec);
  moveCursor(*s, index, p);
  return p.rec + kPrefix;
}

// Grows block b by `more` bytes; it may move, and its neighbours follow.
MsvBlock* enlarge(MsvStore& s, MsvBlock* b, int64_t more) {
  int64_t size = int64_t{b->size} + more;
  if (size > INT32_MAX) return nullptr;
  auto* grown = static_cast<MsvBlock*>(std::realloc(b, static_cast<size_t>(size)));
  if (grown == nullptr) return nullptr;
  grown->size = static_cast<int32_t>(size);
  (grown->prev != nullptr ? grown->prev->next : s.first) = grown;
  (grown->next != nullptr ? grown->next->prev : s.last) = grown;
  return grown;
}

// Hex dump rows: "%.8x  " offset, hex bytes in groups of four, padded to a
// full row, "  >", the bytes with '.' for control characters, "<".
int32_t traceToMsv(MsvStore& s, const unsigned char* data, int32_t length, int32_t width) {
  const int32_t w = width <= 0 ? 16 : std::min(width, 64);
  const int32_t hexWidth = 2 * w + (w - 1) / 4;
  char row[8 + 2 + (2 * 64 + 15) + 2 + 1 + 64 + 1 + 1];
  static const char kHex[] = "0123456789abcdef";
  int32_t offset = 0;
  while (offset < length) {
    const int32_t n = std::min(w, length - offset);
    const unsigned char* bytes = data + offset;
    int len = std::snprintf(row, sizeof row, "%.8x  ", static_cast<unsigned>(offset));
    int hexStart = len;
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0 && i % 4 == 0) row[len++] = ' ';
      row[len++] = kHex[bytes[i] >> 4];
      row[len++] = kHex[bytes[i] & 15];
    }
    while (len < hexStart + hexWidth + 2) row[len++] = ' ';
    row[len++] = '>';
    for (int32_t i = 0; i < n; ++i) {
      row[len++] = bytes[i] < 0x20 || bytes[i] == 0x7F ? '.' : static_cast<char>(bytes[i]);
    }
    row[len++] = '<';
    // Full rows equal to this one are left out; '=' behind the offset says so.
    int32_t next = offset + n;
    while (n == w && length - next >= w && std::memcmp(bytes, data + next, w) == 0) {
      next += w;
      row[8] = '=';
    }
    if (int32_t code = putRecord(s, row, static_cast<uint32_t>(len)); code != kMsvOk) return code;
    offset = next;
  }
  return kMsvOk;
}

// Writes the records, each with CR LF, through a 64 KB buffer.
int32_t writeRecords(MsvStore& s, int fd, char* buffer) {
  constexpr uint32_t kBufferSize = 65536;
  uint32_t filled = 0;
  auto flush = [&] {
    int32_t code = jxcore::writeAll(fd, buffer, filled);
    filled = 0;
    return code;
  };
  for (MsvBlock* b = s.first; b != nullptr; b = b->next) {
    for (unsigned char* r = begin(b); r != end(b); r = following(r)) {
      uint32_t n = loadLength(r);
      if (n > kBufferSize) {
        int32_t code = flush();
        return code != 0 ? code : kTooLong;
      }
      int32_t code = filled + n > kBufferSize ? flush() : 0;
      if (code == 0) {
        if (n > 0) std::memcpy(buffer + filled, r + kPrefix, n);
        filled += n;
        code = filled + 2 > kBufferSize ? flush() : 0;
      }
      if (code != 0) return code;
      buffer[filled++] = '\r';
      buffer[filled++] = '\n';
    }
  }
  return flush();
}

}  // namespace

JXCORE_API int32_t ZUMEMSV_Open(int32_t blockSize) {
  auto* s = new (std::nothrow) MsvStore;
  if (s != nullptr) {
    std::memcpy(s->eyecatcher, "%MSV", 4);
    s->blockSize = blockSize <= kMsvHead ? kDefaultBlockSize : blockSize;
  }
  return jxcore::registerObject(jxcore::kAddrTabMemsv, s);
}

JXCORE_API int32_t ZUMEMSV_Close(int32_t handle) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  jxcore::closeStore(jxcore::kAddrTabMemsv, handle, s);
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_Put(int32_t handle, const void* data, uint32_t length) {
  MsvStore* s = findMsv(handle);
  return s != nullptr ? putRecord(*s, data, length) : kMsvBadHandle;
}

JXCORE_API int32_t ZUMEMSV_Get(int32_t handle, int32_t index, void* buffer, uint16_t capacity,
                               uint16_t* length) {
  return getInto(handle, index, buffer, capacity, length);
}

JXCORE_API int32_t ZUMEMSV_Get2(int32_t handle, int32_t index, void* buffer, uint32_t capacity,
                                uint32_t* length) {
  return getInto(handle, index, buffer, capacity, length);
}

JXCORE_API void* ZUMEMSV_GetAddr(int32_t handle, int32_t index, int16_t* length) {
  uint32_t n;
  unsigned char* p = getAddr(handle, index, &n);
  if (length != nullptr) *length = static_cast<int16_t>(static_cast<uint16_t>(std::min(n, 65535u)));
  return p;
}

JXCORE_API void* ZUMEMSV_GetAddr2(int32_t handle, int32_t index, uint32_t* length) {
  uint32_t n;
  unsigned char* p = getAddr(handle, index, &n);
  if (length != nullptr) *length = n;
  return p;
}

JXCORE_API int32_t ZUMEMSV_Update(int32_t handle, int32_t index, const void* data,
                                  uint32_t length) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  Place p;
  if (!locateMsv(*s, index, &p)) return kMsvNoRecord;
  const uint32_t old = loadLength(p.rec);
  const int64_t total = int64_t{s->total} - old + length;
  if (!fits(s->count, total)) return kMsvNoMemory;
  MsvBlock* b = p.block;
  const int64_t diff = int64_t{length} - old;
  if (diff > b->size - b->used) {
    const auto at = p.rec - begin(b);
    b = enlarge(*s, b, diff - (b->size - b->used));
    if (b == nullptr) return kMsvNoMemory;
    p.rec = begin(b) + at;
  }
  unsigned char* rest = p.rec + kPrefix + old;
  std::memmove(rest + diff, rest, static_cast<size_t>(end(b) - rest));
  storeLength(p.rec, length);
  if (length > 0) std::memmove(p.rec + kPrefix, data, length);
  b->used += static_cast<int32_t>(diff);
  s->total = static_cast<uint32_t>(total);
  clearCursor(*s);
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_Delete(int32_t handle, int32_t index) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  Place p;
  if (!locateMsv(*s, index, &p)) return kMsvNoRecord;
  const uint32_t n = loadLength(p.rec);
  unsigned char* rest = following(p.rec);
  std::memmove(p.rec, rest, static_cast<size_t>(end(p.block) - rest));
  p.block->used -= static_cast<int32_t>(n + kPrefix);
  --s->count;
  s->total -= n;
  if (--p.block->count == 0) jxcore::unlinkBlock(*s, p.block);
  clearCursor(*s);
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_GetInfo(int32_t handle, int16_t* blockSize) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  if (blockSize != nullptr) *blockSize = static_cast<int16_t>(s->blockSize);
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_GetInfo2(int32_t handle, int32_t* blockSize) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  if (blockSize != nullptr) *blockSize = s->blockSize;
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_GetInformation(int32_t handle, ZUMEMSV_Information* information) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  if (information == nullptr) return kMsvOk;
  // Only the fields that lie within the size the caller states are written.
  const int32_t size = information->size;
  auto within = [size](size_t offset, size_t width) {
    return size >= 0 && offset + width <= static_cast<size_t>(size);
  };
  if (within(offsetof(ZUMEMSV_Information, recordCount), 4)) information->recordCount = s->count;
  if (within(offsetof(ZUMEMSV_Information, byteTotal), 8)) information->byteTotal = s->total;
  if (within(offsetof(ZUMEMSV_Information, reserved), 4)) information->reserved = 0;
  return kMsvOk;
}

JXCORE_API char* ZUMEMSV_MsvToText(int32_t handle, int32_t first, int32_t end, int32_t* length) {
  if (length != nullptr) *length = 0;
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return nullptr;
  if (end < 0 || end > s->count) end = s->count;
  if (first < 0 || first >= end) return nullptr;
  Place p;
  locateMsv(*s, first, &p);
  int64_t size = 0;
  Place q = p;
  for (int32_t i = first; i < end; ++i, advance(q)) size += loadLength(q.rec) + 2;
  if (size + 1 > INT32_MAX) return nullptr;
  auto* text = static_cast<char*>(std::calloc(static_cast<size_t>(size + 1), 1));
  if (text == nullptr) return nullptr;
  char* out = text;
  for (int32_t i = first; i < end; ++i) {
    uint32_t n = loadLength(p.rec);
    if (n > 0) std::memcpy(out, p.rec + kPrefix, n);
    out += n;
    *out++ = '\r';
    *out++ = '\n';
    advance(p);
  }
  if (length != nullptr) *length = static_cast<int32_t>(size);
  return text;
}

JXCORE_API int32_t ZUMEMSV_ReleaseMemory(int32_t handle, char* text) {
  if (findMsv(handle) == nullptr) return kMsvBadHandle;
  std::free(text);
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_TextToMsv(int32_t handle, const char* text, int32_t /*ignored*/) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  if (text == nullptr) return kMsvOk;
  const char* p = text;
  while (*p != '\0') {
    const char* lf = std::strchr(p, '\n');
    size_t n = lf != nullptr ? static_cast<size_t>(lf - p) : std::strlen(p);
    size_t keep = lf != nullptr && n > 0 && p[n - 1] == '\r' ? n - 1 : n;
    if (keep > UINT32_MAX) return kMsvNoMemory;
    if (int32_t code = putRecord(*s, p, static_cast<uint32_t>(keep)); code != kMsvOk) return code;
    if (lf == nullptr) break;
    p = lf + 1;
  }
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_MsvToMemSize(int32_t handle, uint32_t* size) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  if (size != nullptr) *size = s->total + static_cast<uint32_t>(s->count) * kPrefix;
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_MsvToMem(int32_t handle, void* buffer, uint32_t* size) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  const uint32_t need = s->total + static_cast<uint32_t>(s->count) * kPrefix;
  if (size == nullptr || *size < need || (buffer == nullptr && need > 0)) return kBadMemoryForm;
  auto* out = static_cast<unsigned char*>(buffer);
  for (MsvBlock* b = s->first; b != nullptr; b = b->next) {
    // A block's records are already in the memory form.
    const auto n = static_cast<size_t>(b->used - kMsvHead);
    std::memcpy(out, begin(b), n);
    out += n;
  }
  *size = need;
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_MemToMsv(int32_t handle, const void* memory, uint32_t size) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  auto* p = static_cast<const unsigned char*>(memory);
  uint32_t left = size;
  while (left > 0) {
    if (left < kPrefix) return kBadMemoryForm;
    uint32_t n = loadLength(p);
    if (n > left - kPrefix) return kBadMemoryForm;
    if (int32_t code = putRecord(*s, p + kPrefix, n); code != kMsvOk) return code;
    p += kPrefix + n;
    left -= kPrefix + n;
  }
  return kMsvOk;
}

JXCORE_API int32_t ZUMEMSV_WriteFile(int32_t handle, const char* fileName, int32_t mode,
                                     char* errorText) {
  jxcore::setErrorText(errorText, 0);
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  int fd;
  if (int32_t code = jxcore::openForWrite(fileName, mode, &fd); code != 0) {
    return jxcore::fail(errorText, code);
  }
  auto* buffer = static_cast<char*>(std::malloc(65536));
  int32_t code = buffer != nullptr ? writeRecords(*s, fd, buffer) : kMsvNoMemory;
  std::free(buffer);
  int32_t closed = jxcore::closeFile(fd);
  if (code == kTooLong || code == kMsvNoMemory) return code;
  return jxcore::fail(errorText, code != 0 ? code : closed);
}

JXCORE_API int32_t ZUMEMSV_TraceToMsv(int32_t handle, const void* data, int32_t length,
                                      int32_t width) {
  MsvStore* s = findMsv(handle);
  if (s == nullptr) return kMsvBadHandle;
  if (length <= 0) return kMsvOk;
  return traceToMsv(*s, static_cast<const unsigned char*>(data), length, width);
}
