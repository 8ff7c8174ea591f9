// Debug memory: an allocator that, in debug mode, puts guard bytes and a
// trailer behind every block (its size, its owner's tag and texts) and keeps
// all such blocks on one list, newest first, for leak hunting and for finding
// writes past a block's end. Without debug mode it is the plain heap; blocks
// listed earlier are still found and unlisted when they are freed or resized.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "jxcore.h"

namespace {

constexpr unsigned char kGuardByte = 0xFD;
constexpr char kEyecatcher[8] = {'%', '%', 'M', 'E', 'M', '-', 'E', 'N'};

// The trailer's fixed part, 64 bytes behind the guard. It starts on a
// multiple of 4 only, so it is always copied in and out, never used in place.
struct Trailer {
  char eyecatcher[8];
  unsigned char* next;  // older trailer
  unsigned char* prev;  // newer trailer
  void* start;          // the caller's block
  uint64_t size;        // as requested
  int32_t tag;
  char* owner;  // texts behind the trailer, or null
  char* note;
};
constexpr size_t kTrailer = 64;
static_assert(sizeof(Trailer) == kTrailer);

std::atomic<int32_t> gAttribute{0};
// Recursive: a ZUMEM_Check callback may allocate, or free the block it is given.
std::recursive_mutex gMemLock;
unsigned char* gNewest = nullptr;  // guarded by gMemLock

bool debugMode() { return (gAttribute.load() & 3) != 0; }

// 4 guard bytes behind a size that is a multiple of 4, else up to the next.
size_t guard(uint64_t size) { return size % 4 == 0 ? 4 : 8 - size % 4; }

Trailer loadTrailer(const unsigned char* at) {
  Trailer t;
  std::memcpy(&t, at, sizeof t);
  return t;
}
void storeTrailer(unsigned char* at, const Trailer& t) { std::memcpy(at, &t, sizeof t); }

void setNext(unsigned char* at, unsigned char* next) {
  std::memcpy(at + offsetof(Trailer, next), &next, sizeof next);
}
void setPrev(unsigned char* at, unsigned char* prev) {
  std::memcpy(at + offsetof(Trailer, prev), &prev, sizeof prev);
}

size_t textSize(const char* text) { return text != nullptr ? std::strlen(text) + 1 : 0; }

// The bytes a listed block of `size` needs with texts of `texts` bytes; 0 on
// overflow.
size_t listedSize(size_t size, size_t texts) {
  size_t extra = guard(size) + kTrailer + texts;
  return size > SIZE_MAX - extra ? 0 : size + extra;
}

// Writes guard, trailer and texts behind the block's `size` bytes, linked
// between `next` and `prev` (their own links are left alone); returns the
// trailer.
unsigned char* writeTrailer(void* block, size_t size, int32_t tag, const char* owner,
                            size_t ownerSize, const char* note, size_t noteSize,
                            unsigned char* next, unsigned char* prev) {
  auto* base = static_cast<unsigned char*>(block);
  std::memset(base + size, kGuardByte, guard(size));
  unsigned char* at = base + size + guard(size);
  char* texts = reinterpret_cast<char*>(at + kTrailer);
  Trailer t{};
  std::memcpy(t.eyecatcher, kEyecatcher, sizeof kEyecatcher);
  t.next = next;
  t.prev = prev;
  t.start = block;
  t.size = size;
  t.tag = tag;
  if (ownerSize > 0) {
    std::memmove(texts, owner, ownerSize);
    t.owner = texts;
  }
  if (noteSize > 0) {
    std::memmove(texts + ownerSize, note, noteSize);
    t.note = texts + ownerSize;
  }
  storeTrailer(at, t);
  return at;
}

// Lists a new block at the head of the list.
void list(void* block, size_t size, int32_t tag, const char* owner, size_t ownerSize,
          const char* note, size_t noteSize) {
  unsigned char* at =
      writeTrailer(block, size, tag, owner, ownerSize, note, noteSize, gNewest, nullptr);
  if (gNewest != nullptr) setPrev(gNewest, at);
  gNewest = at;
}

// The trailer of a listed block, or null.
unsigned char* findBlock(const void* block) {
  for (unsigned char* at = gNewest; at != nullptr; at = loadTrailer(at).next) {
    if (loadTrailer(at).start == block) return at;
  }
  return nullptr;
}

void unlink(const Trailer& t) {
  if (t.prev != nullptr) {
    setNext(t.prev, t.next);
  } else {
    gNewest = t.next;
  }
  if (t.next != nullptr) setPrev(t.next, t.prev);
}

// Resizes a listed block; its trailer and texts move behind the new size and
// keep their tag and texts. Null (the block unchanged) when memory is short.
void* resizeListed(unsigned char* at, size_t size) {
  Trailer t = loadTrailer(at);
  const size_t ownerSize = textSize(t.owner);
  const size_t noteSize = textSize(t.note);
  const size_t total = listedSize(size, ownerSize + noteSize);
  // The texts are copied aside: a smaller block cuts them off.
  char* texts = static_cast<char*>(std::malloc(ownerSize + noteSize + 1));
  if (total == 0 || texts == nullptr) {
    std::free(texts);
    return nullptr;
  }
  if (ownerSize > 0) std::memcpy(texts, t.owner, ownerSize);
  if (noteSize > 0) std::memcpy(texts + ownerSize, t.note, noteSize);
  auto* grown = static_cast<unsigned char*>(std::realloc(t.start, total));
  if (grown == nullptr) {
    std::free(texts);
    return nullptr;
  }
  // Listed again in its old place: its neighbours link to the new trailer.
  unsigned char* newAt = writeTrailer(grown, size, t.tag, texts, ownerSize, texts + ownerSize,
                                      noteSize, t.next, t.prev);
  std::free(texts);
  if (t.prev != nullptr) {
    setNext(t.prev, newAt);
  } else {
    gNewest = newAt;
  }
  if (t.next != nullptr) setPrev(t.next, newAt);
  return grown;
}

bool guardIntact(const unsigned char* block, uint64_t size) {
  for (size_t i = 0; i < guard(size); ++i) {
    if (block[size + i] != kGuardByte) return false;
  }
  return true;
}

}  // namespace

JXCORE_API int32_t ZUMEM_SetAttr(int32_t attribute) { return gAttribute.exchange(attribute); }

JXCORE_API int32_t ZUMEM_GetAttr(void) { return gAttribute.load(); }

JXCORE_API void* ZUMEM_Alloc(size_t size, int32_t tag, const char* owner, const char* note) {
  if (!debugMode()) return std::malloc(size);
  const size_t ownerSize = textSize(owner);
  const size_t noteSize = textSize(note);
  const size_t total = listedSize(size, ownerSize + noteSize);
  void* block = total != 0 ? std::malloc(total) : nullptr;
  if (block == nullptr) return nullptr;
  std::lock_guard lock(gMemLock);
  list(block, size, tag, owner, ownerSize, note, noteSize);
  return block;
}

JXCORE_API int32_t ZUMEM_Free(void* block) {
  if (block == nullptr) return 0;
  bool listed = false;
  {
    std::lock_guard lock(gMemLock);
    if (unsigned char* at = gNewest != nullptr ? findBlock(block) : nullptr) {
      unlink(loadTrailer(at));
      listed = true;
    }
  }
  std::free(block);
  return listed || !debugMode() ? 0 : -1;
}

JXCORE_API void* ZUMEM_Realloc(void* block, size_t size, int32_t tag, const char* owner,
                               const char* note) {
  if (block == nullptr) return ZUMEM_Alloc(size, tag, owner, note);
  std::lock_guard lock(gMemLock);
  if (unsigned char* at = gNewest != nullptr ? findBlock(block) : nullptr)
    return resizeListed(at, size);
  if (!debugMode()) return std::realloc(block, size > 0 ? size : 1);
  // A block from before debug mode: resized and listed as new.
  const size_t ownerSize = textSize(owner);
  const size_t noteSize = textSize(note);
  const size_t total = listedSize(size, ownerSize + noteSize);
  void* grown = total != 0 ? std::realloc(block, total) : nullptr;
  if (grown != nullptr) list(grown, size, tag, owner, ownerSize, note, noteSize);
  return grown;
}

JXCORE_API int32_t ZUMEM_Check(const char* owner, const void* /*unused*/, void* user,
                               ZUMEM_CheckCallback callback) {
  if (callback == nullptr) return 0;
  std::lock_guard lock(gMemLock);
  for (unsigned char* at = gNewest; at != nullptr;) {
    Trailer t = loadTrailer(at);
    auto* start = static_cast<unsigned char*>(t.start);
    // A trailer that is not where its block says, or lost its eyecatcher, was
    // overwritten: its links can't be trusted, so the walk ends there.
    if (std::memcmp(t.eyecatcher, kEyecatcher, sizeof kEyecatcher) != 0 ||
        reinterpret_cast<uintptr_t>(start) + t.size + guard(t.size) !=
            reinterpret_cast<uintptr_t>(at)) {
      ZUMEM_Block damaged{nullptr, 0};
      callback(user, ZUMEM_TRAILER_DAMAGED, &damaged);
      break;
    }
    if (owner == nullptr || t.owner == nullptr || std::strcmp(t.owner, owner) == 0) {
      ZUMEM_Block b{t.start, t.size};
      callback(user, guardIntact(start, t.size) ? 0 : ZUMEM_GUARD_DAMAGED, &b);
    }
    at = t.next;
  }
  return 0;
}
