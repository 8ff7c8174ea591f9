// The RC4 stream cipher over a caller-owned state, and the run-length coder
// with its own stream format (0x80, the escape byte, then literal bytes and
// 4-byte run items).
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "jxcore.h"

namespace {

constexpr uint8_t kStreamMark = 0x80;
constexpr uint8_t kPreferredEscape = '^';
constexpr size_t kMaxRun = 65535;
// A run of this many bytes or more is cheaper as a run item.
constexpr size_t kMinRunItem = 5;
constexpr size_t kRunItemSize = 4;
constexpr int64_t kMaxResult = std::numeric_limits<int32_t>::max();

bool overlaps(const void* a, size_t aSize, const void* b, size_t bSize) {
  auto x = reinterpret_cast<uintptr_t>(a);
  auto y = reinterpret_cast<uintptr_t>(b);
  return x < y + bSize && y < x + aSize;
}

// Calls f(byte, length) for each run of equal bytes, cut at kMaxRun.
template <typename F>
void forEachRun(const uint8_t* data, size_t size, F f) {
  size_t at = 0;
  while (at < size) {
    size_t end = at + 1;
    while (end < size && data[end] == data[at] && end - at < kMaxRun) ++end;
    f(data[at], end - at);
    at = end;
  }
}

// The size of the items under the escape byte.
int64_t itemsSize(const uint8_t* data, size_t size, uint8_t escape) {
  int64_t total = 0;
  forEachRun(data, size, [&](uint8_t byte, size_t run) {
    total += byte == escape || run >= kMinRunItem ? kRunItemSize : run;
  });
  return total;
}

void writeItems(const uint8_t* data, size_t size, uint8_t escape, uint8_t* out) {
  *out++ = kStreamMark;
  *out++ = escape;
  forEachRun(data, size, [&](uint8_t byte, size_t run) {
    if (byte == escape || run >= kMinRunItem) {
      *out++ = escape;
      *out++ = byte;
      *out++ = static_cast<uint8_t>(run >> 8);
      *out++ = static_cast<uint8_t>(run);
    } else {
      memset(out, byte, run);
      out += run;
    }
  });
}

// The decoded length of the items, or -1 when an item is cut or the total
// does not fit a 32-bit result.
int64_t decodedSize(const uint8_t* items, size_t size, uint8_t escape) {
  int64_t total = 0;
  for (size_t at = 0; at < size;) {
    if (items[at] == escape) {
      if (size - at < kRunItemSize) return -1;
      total += (items[at + 2] << 8) | items[at + 3];
      at += kRunItemSize;
    } else {
      ++total;
      ++at;
    }
    if (total > kMaxResult) return -1;
  }
  return total;
}

void decodeItems(const uint8_t* items, size_t size, uint8_t escape, uint8_t* out) {
  for (size_t at = 0; at < size;) {
    if (items[at] == escape) {
      size_t count = (items[at + 2] << 8) | items[at + 3];
      memset(out, items[at + 1], count);
      out += count;
      at += kRunItemSize;
    } else {
      *out++ = items[at++];
    }
  }
}

}  // namespace

JXCORE_API int32_t ZUSTRNG_RC4Keygen(const void* key, int32_t keyLength, RC4STATE* state) {
  if (state == nullptr) return 0;
  memset(state, 0, sizeof *state);
  if (key == nullptr || keyLength <= 0) return 0;
  auto* k = static_cast<const uint8_t*>(key);
  for (int i = 0; i < 256; ++i) state->s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + state->s[i] + k[i % keyLength]);
    std::swap(state->s[i], state->s[j]);
  }
  return 0;
}

JXCORE_API void ZUSTRNG_RC4Code(void* data, int32_t length, RC4STATE* state) {
  if (data == nullptr || state == nullptr || length <= 0) return;
  auto* d = static_cast<uint8_t*>(data);
  uint8_t i = state->i;
  uint8_t j = state->j;
  uint8_t* s = state->s;
  for (int32_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    d[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  state->i = i;
  state->j = j;
}

JXCORE_API int32_t ZUSTRNG_Compress(int32_t /*unused*/, const void* source, int32_t length,
                                    void* destination, int32_t capacity) {
  if (length < 0 || (source == nullptr && length > 0)) return -1;
  auto* src = static_cast<const uint8_t*>(source);
  size_t size = static_cast<size_t>(length);

  // '^' unless a byte value that does not occur gives a strictly shorter stream.
  bool present[256] = {};
  for (size_t i = 0; i < size; ++i) present[src[i]] = true;
  uint8_t escape = kPreferredEscape;
  int64_t items = itemsSize(src, size, escape);
  if (present[kPreferredEscape]) {
    for (int v = 255; v >= 0; --v) {
      if (present[v]) continue;
      int64_t other = itemsSize(src, size, static_cast<uint8_t>(v));
      if (other < items) {
        escape = static_cast<uint8_t>(v);
        items = other;
      }
      break;
    }
  }

  int64_t needed = 2 + items;
  if (needed > kMaxResult) return -1;
  if (needed > capacity) return static_cast<int32_t>(needed);
  if (destination == nullptr) return -1;
  auto n = static_cast<size_t>(needed);
  if (!overlaps(src, size, destination, n)) {
    writeItems(src, size, escape, static_cast<uint8_t*>(destination));
    return static_cast<int32_t>(needed);
  }
  std::unique_ptr<uint8_t[]> temp(new (std::nothrow) uint8_t[n]);
  if (!temp) return -1;
  writeItems(src, size, escape, temp.get());
  memcpy(destination, temp.get(), n);
  return static_cast<int32_t>(needed);
}

JXCORE_API int32_t ZUSTRNG_Decompress(const void* source, int32_t length, void* destination,
                                      int32_t capacity) {
  if (length < 0 || (source == nullptr && length > 0)) return -1;
  if (length == 0) return 0;
  auto* src = static_cast<const uint8_t*>(source);
  size_t size = static_cast<size_t>(length);
  if (src[0] < kStreamMark) {
    // Not compressed: the bytes as they are.
    if (length > capacity) return length;
    if (destination == nullptr) return -1;
    memmove(destination, src, size);
    return length;
  }
  if (size <= 2) return 0;
  uint8_t escape = src[1];
  int64_t total = decodedSize(src + 2, size - 2, escape);
  if (total < 0) return -1;
  if (total > capacity) return static_cast<int32_t>(total);
  if (destination == nullptr) return -1;
  if (!overlaps(src, size, destination, static_cast<size_t>(total))) {
    decodeItems(src + 2, size - 2, escape, static_cast<uint8_t*>(destination));
    return static_cast<int32_t>(total);
  }
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]);
  if (!copy) return -2;
  memcpy(copy.get(), src, size);
  decodeItems(copy.get() + 2, size - 2, escape, static_cast<uint8_t*>(destination));
  return static_cast<int32_t>(total);
}
