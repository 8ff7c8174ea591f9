// The fixed-length record store: records of one length in a chain of
// equal-sized blocks, with a read cursor that makes sequential access cheap,
// and a stable sort on caller-given key fields.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "core/ascii.h"
#include "core/block_chain.h"
#include "jxcore.h"

namespace {

constexpr int32_t kMsqOk = 0;
constexpr int32_t kMsqNoRecord = 1;
constexpr int32_t kMsqNoMemory = 1001100;
constexpr int32_t kKeyOffset = 1001101;
constexpr int32_t kKeyLength = 1001102;
constexpr int32_t kMsqBadHandle = 1001103;
constexpr int32_t kNegativeIndex = 1001105;
// A key of this length reaches to the end of the record.
constexpr uint16_t kToEnd = 65535;

// A block's 32-byte head; the records follow it.
struct MsqBlock {
  char eyecatcher[4];  // "%MSQ"
  MsqBlock* next;
  MsqBlock* prev;
  int32_t count;
};
constexpr int32_t kMsqHead = 32;
static_assert(sizeof(MsqBlock) <= kMsqHead);

struct MsqStore {
  char eyecatcher[4];  // "%MSQ"
  int32_t blockSize;
  uint16_t recordLength;
  int32_t count = 0;
  int32_t perBlock;
  MsqBlock* first = nullptr;
  MsqBlock* last = nullptr;
  // Read cursor: a block and the index of its first record.
  MsqBlock* cursor = nullptr;
  int32_t cursorFirst = 0;
};

char* records(MsqBlock* b) { return reinterpret_cast<char*>(b) + kMsqHead; }
char* slot(const MsqStore& s, MsqBlock* b, int32_t i) {
  return records(b) + int64_t{i} * s.recordLength;
}

MsqStore* findMsq(int32_t handle) {
  return jxcore::findObject<MsqStore>(jxcore::kAddrTabMemsq, handle, "%MSQ");
}

// The record at `index`, found from the cursor when it lies at or behind it;
// the cursor moves along. Null when the index is at or past the end.
char* locateMsq(MsqStore& s, int32_t index, MsqBlock** block = nullptr,
                int32_t* inBlock = nullptr) {
  if (index < 0 || index >= s.count) return nullptr;
  if (s.cursor == nullptr || index < s.cursorFirst) {
    s.cursor = s.first;
    s.cursorFirst = 0;
  }
  while (index - s.cursorFirst >= s.cursor->count) {
    s.cursorFirst += s.cursor->count;
    s.cursor = s.cursor->next;
  }
  int32_t i = index - s.cursorFirst;
  if (block != nullptr) *block = s.cursor;
  if (inBlock != nullptr) *inBlock = i;
  return slot(s, s.cursor, i);
}

// ---- Sorting

// Compares byte by byte after ASCII case folding, bytes as unsigned values.
template <char (*Fold)(char)>
int compareFolded(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int d = static_cast<unsigned char>(Fold(a[i])) - static_cast<unsigned char>(Fold(b[i]));
    if (d != 0) return d;
  }
  return 0;
}

template <typename T>
int compareNumber(const char* a, const char* b) {
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

int32_t validate(const ZUMEMSQ_SortKey& k, uint16_t recordLength) {
  if (k.offset > recordLength) return kKeyOffset;
  if ((k.type == 2 || k.type == 3) && k.length != 2 && k.length != 4) return kKeyLength;
  if (k.type != 4 && k.length != kToEnd && k.offset + k.length > recordLength) return kKeyLength;
  return kMsqOk;
}

// Negative, 0 or positive as record a sorts before, with or behind b on the key.
int compareKey(const char* a, const char* b, const ZUMEMSQ_SortKey& k, uint16_t recordLength) {
  size_t n = k.length == kToEnd ? recordLength - k.offset : k.length;
  a += k.offset;
  b += k.offset;
  switch (k.type) {
    case 0:
      return n == 0 ? 0 : std::memcmp(a, b, n);
    case 1:
      return compareFolded<jxcore::toUpper>(a, b, n);
    case 5:
      return compareFolded<jxcore::toLower>(a, b, n);
    case 2:
      return n == 2 ? compareNumber<int16_t>(a, b) : compareNumber<int32_t>(a, b);
    case 3:
      return n == 2 ? compareNumber<uint16_t>(a, b) : compareNumber<uint32_t>(a, b);
    default:
      return 0;
  }
}

// Sorts the whole store on the keys, stably: records equal on every key keep
// their order. The order is settled on an index array, then the records are
// moved along the permutation's cycles with one record of scratch space.
int32_t sortStore(MsqStore& s, const ZUMEMSQ_SortKey* keys, uint16_t keyCount) {
  for (uint16_t i = 0; i < keyCount; ++i) {
    if (int32_t code = validate(keys[i], s.recordLength); code != kMsqOk) return code;
  }
  if (s.count < 2 || keyCount == 0) return kMsqOk;
  std::vector<char*> at;
  std::vector<int32_t> order;
  std::vector<char> scratch;
  try {
    at.reserve(static_cast<size_t>(s.count));
    order.resize(static_cast<size_t>(s.count));
    scratch.resize(s.recordLength);
  } catch (const std::bad_alloc&) {
    return kMsqNoMemory;
  }
  for (MsqBlock* b = s.first; b != nullptr; b = b->next) {
    for (int32_t i = 0; i < b->count; ++i) at.push_back(slot(s, b, i));
  }
  std::iota(order.begin(), order.end(), 0);
  const uint16_t length = s.recordLength;
  std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
    for (uint16_t i = 0; i < keyCount; ++i) {
      int c = compareKey(at[x], at[y], keys[i], length);
      if (c != 0) return keys[i].ascending != 0 ? c < 0 : c > 0;
    }
    return false;
  });
  // Position j receives the record that was at order[j]; a placed position
  // is marked by order[j] = j.
  for (int32_t j = 0; j < s.count; ++j) {
    if (order[j] == j) continue;
    std::memcpy(scratch.data(), at[j], length);
    int32_t k = j;
    while (order[k] != j) {
      int32_t from = order[k];
      std::memcpy(at[k], at[from], length);
      order[k] = k;
      k = from;
    }
    std::memcpy(at[k], scratch.data(), length);
    order[k] = k;
  }
  return kMsqOk;
}

}  // namespace

JXCORE_API int32_t ZUMEMSQ_Open(uint16_t recordLength, int32_t blockSize) {
  if (recordLength == 0) {
    // The whole block as one record, as far as a record length can say.
    if (blockSize > kMsqHead && blockSize - kMsqHead > 65535) return 0;
    recordLength = blockSize > kMsqHead ? static_cast<uint16_t>(blockSize - kMsqHead) : 256;
  }
  if (blockSize < recordLength + kMsqHead) blockSize = recordLength + kMsqHead;
  auto* s = new (std::nothrow) MsqStore;
  if (s != nullptr) {
    std::memcpy(s->eyecatcher, "%MSQ", 4);
    s->blockSize = blockSize;
    s->recordLength = recordLength;
    s->perBlock = (blockSize - kMsqHead) / recordLength;
  }
  return jxcore::registerObject(jxcore::kAddrTabMemsq, s);
}

JXCORE_API int32_t ZUMEMSQ_Close(int32_t handle) {
  MsqStore* s = findMsq(handle);
  if (s == nullptr) return kMsqBadHandle;
  jxcore::closeStore(jxcore::kAddrTabMemsq, handle, s);
  return kMsqOk;
}

JXCORE_API int32_t ZUMEMSQ_Put(int32_t handle, const void* record) {
  MsqStore* s = findMsq(handle);
  if (s == nullptr) return kMsqBadHandle;
  if (s->count == INT32_MAX) return kMsqNoMemory;
  if (s->last == nullptr || s->last->count == s->perBlock) {
    auto* b = static_cast<MsqBlock*>(std::malloc(static_cast<size_t>(s->blockSize)));
    if (b == nullptr) return kMsqNoMemory;
    std::memcpy(b->eyecatcher, "%MSQ", 4);
    b->count = 0;
    jxcore::appendBlock(*s, b);
  }
  std::memcpy(slot(*s, s->last, s->last->count), record, s->recordLength);
  ++s->last->count;
  ++s->count;
  return kMsqOk;
}

JXCORE_API int32_t ZUMEMSQ_Get(int32_t handle, int32_t index, void* buffer) {
  MsqStore* s = findMsq(handle);
  if (s == nullptr) return kMsqBadHandle;
  if (index < 0) return kNegativeIndex;
  const char* r = locateMsq(*s, index);
  if (r == nullptr) return kMsqNoRecord;
  std::memcpy(buffer, r, s->recordLength);
  return kMsqOk;
}

JXCORE_API int32_t ZUMEMSQ_Update(int32_t handle, int32_t index, const void* record) {
  MsqStore* s = findMsq(handle);
  if (s == nullptr) return kMsqBadHandle;
  if (index < 0) return kNegativeIndex;
  char* r = locateMsq(*s, index);
  if (r == nullptr) return kMsqNoRecord;
  std::memmove(r, record, s->recordLength);
  return kMsqOk;
}

JXCORE_API void* ZUMEMSQ_GetAddr(int32_t handle, int32_t index) {
  MsqStore* s = findMsq(handle);
  return s != nullptr ? locateMsq(*s, index) : nullptr;
}

JXCORE_API int32_t ZUMEMSQ_Delete(int32_t handle, int32_t index, int32_t count) {
  MsqStore* s = findMsq(handle);
  if (s == nullptr) return kMsqBadHandle;
  if (index < 0) return kNegativeIndex;
  if (count <= 0 || index >= s->count) return kMsqNoRecord;
  count = std::min(count, s->count - index);
  MsqBlock* b;
  int32_t i;
  locateMsq(*s, index, &b, &i);
  s->cursor = nullptr;
  s->count -= count;
  while (count > 0) {
    int32_t behind = b->count - i;
    if (count < behind) {
      // Records of this block remain behind the run: move them down.
      std::memmove(slot(*s, b, i), slot(*s, b, i + count),
                   static_cast<size_t>(behind - count) * s->recordLength);
      b->count -= count;
      break;
    }
    count -= behind;
    b->count = i;
    MsqBlock* next = b->next;
    if (b->count == 0) jxcore::unlinkBlock(*s, b);
    b = next;
    i = 0;
  }
  return kMsqOk;
}

JXCORE_API int32_t ZUMEMSQ_GetRecCount(int32_t handle) {
  MsqStore* s = findMsq(handle);
  return s != nullptr ? s->count : 0;
}

JXCORE_API int32_t ZUMEMSQ_GetInfo(int32_t handle, int16_t* recordLength, uint32_t* blockSize) {
  MsqStore* s = findMsq(handle);
  if (s == nullptr) return kMsqBadHandle;
  if (recordLength != nullptr) *recordLength = static_cast<int16_t>(s->recordLength);
  if (blockSize != nullptr) *blockSize = static_cast<uint32_t>(s->blockSize);
  return kMsqOk;
}

JXCORE_API int32_t ZUMEMSQ_Sort(int32_t handle, uint16_t keyOffset, uint16_t keyLength,
                                int32_t ascending, int32_t type) {
  MsqStore* s = findMsq(handle);
  if (s == nullptr) return kMsqBadHandle;
  ZUMEMSQ_SortKey key{keyOffset, keyLength, ascending, type};
  return sortStore(*s, &key, 1);
}

JXCORE_API int32_t ZUMEMSQ_MultiSort(int32_t handle, uint16_t keyCount,
                                     const ZUMEMSQ_SortKey* keys) {
  MsqStore* s = findMsq(handle);
  if (s == nullptr) return kMsqBadHandle;
  if (keys == nullptr && keyCount > 0) return kKeyLength;
  return sortStore(*s, keys, keyCount);
}
