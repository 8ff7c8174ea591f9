#include "agent/base/tstring.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "agent/base/exceptions.h"
#include "agent/base/fields.h"
#include "agent/base/memory.h"
#include "platform/profile.h"

namespace {

using Refs = std::atomic_ref<std::int32_t>;

// White space of the ini reader: every byte up to 0x20.
bool isWhite(char c) { return static_cast<unsigned char>(c) <= 0x20; }

char foldTextChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `text` points into the storage of `s` (which a change may move).
bool pointsInto(const tstring& s, const char* text) {
  auto p = reinterpret_cast<std::uintptr_t>(text);
  auto begin = reinterpret_cast<std::uintptr_t>(s.c_str());
  return p >= begin && p < begin + s.capacity();
}

// Writes the decimal text of `value` so that it ends at `end`; returns its start.
char* decimal(char* end, long long value) {
  unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return p;
}

// Adds two sizes; a sum that does not fit cannot be allocated.
std::size_t sizeSum(std::size_t a, std::size_t b) {
  std::size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) throwOutOfMemory(static_cast<std::size_t>(-1));
  return sum;
}

}  // namespace

tstring::Block* tstring::newBlock(std::size_t bytes) {
  void* p = sys::heap::allocate(sizeSum(sizeof(Block), bytes));
  if (p == nullptr) throwOutOfMemory(bytes);
  return new (p) Block{1};
}

void tstring::unref(Block* block) noexcept {
  // An unshareable block has exactly one owner.
  if (ownedAlone(block) || Refs(block->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    sys::heap::release(block);
  }
}

bool tstring::ownedAlone(Block* block) noexcept {
  const std::int32_t refs = Refs(block->refs).load(std::memory_order_acquire);
  return refs == 1 || refs == kUnshareable;
}

// A block that handed out a writable reference is not shared: the copy gets
// storage of its own, so that a write through the reference reaches one string.
tstring::Block* tstring::share(Block* block, std::size_t capacity, std::size_t length) {
  if (Refs(block->refs).load(std::memory_order_acquire) == kUnshareable) {
    Block* copy = newBlock(capacity);
    std::memcpy(copy->data(), block->data(), length + 1);
    return copy;
  }
  Refs(block->refs).fetch_add(1, std::memory_order_relaxed);
  return block;
}

tstring::tstring(const char* text) : tstring() { assign(text); }

tstring::tstring(const char* text, std::size_t length) : tstring() { assign(text, length); }

tstring::tstring(const tstring& other) : capacity_(other.capacity_), length_(other.length_) {
  if (other.isInline()) {
    std::memcpy(inline_, other.inline_, kInline);
  } else {
    block_ = share(other.block_, other.capacity_, other.length_);
  }
}

tstring::tstring(tstring&& other) noexcept : capacity_(other.capacity_), length_(other.length_) {
  std::memcpy(inline_, other.inline_, kInline);  // the characters or the block pointer
  other.capacity_ = kInline;
  other.length_ = 0;
  other.inline_[0] = '\0';
}

tstring& tstring::operator=(const tstring& other) {
  if (this == &other) return *this;
  if (other.length_ <= kInline) return assign(other.c_str(), other.length_);
  Block* block = share(other.block_, other.capacity_, other.length_);
  release();
  capacity_ = other.capacity_;
  length_ = other.length_;
  block_ = block;
  return *this;
}

tstring& tstring::operator=(tstring&& other) noexcept {
  if (this != &other) {
    release();
    capacity_ = other.capacity_;
    length_ = other.length_;
    std::memcpy(inline_, other.inline_, kInline);
    other.capacity_ = kInline;
    other.length_ = 0;
    other.inline_[0] = '\0';
  }
  return *this;
}

void tstring::release() noexcept {
  if (!isInline()) unref(block_);
  capacity_ = kInline;
  length_ = 0;
  inline_[0] = '\0';
}

void tstring::detach() {
  if (isInline() || ownedAlone(block_)) return;
  Block* copy = newBlock(capacity_);
  std::memcpy(copy->data(), block_->data(), length_ + 1);
  unref(block_);
  block_ = copy;
}

// Storage grows only here. Requests are rounded up to multiples of 8; a block
// of its own never shrinks; a shared block is left for new storage of exactly
// the request (inline when it fits), the text cut to fit.
void tstring::reserve(std::size_t n) {
  if (n == 0) {
    release();
    return;
  }
  n = sizeSum(n, 7) & ~static_cast<std::size_t>(7);
  if (isInline()) {
    if (n <= kInline) return;
    Block* block = newBlock(n);
    std::memcpy(block->data(), inline_, length_ + 1);
    block_ = block;
    capacity_ = n;
  } else if (ownedAlone(block_)) {
    if (n <= capacity_) return;
    void* p = sys::heap::reallocate(block_, sizeSum(sizeof(Block), n));
    if (p == nullptr) throwOutOfMemory(n);
    block_ = static_cast<Block*>(p);
    Refs(block_->refs)
        .store(1, std::memory_order_relaxed);  // references into the old storage are void
    capacity_ = n;
  } else {
    Block* shared = block_;
    std::size_t keep = length_ < n - 1 ? length_ : n - 1;
    if (n <= kInline) {
      std::memcpy(inline_, shared->data(), keep);
      inline_[keep] = '\0';
      capacity_ = kInline;
    } else {
      Block* block = newBlock(n);
      std::memcpy(block->data(), shared->data(), keep);
      block->data()[keep] = '\0';
      block_ = block;
      capacity_ = n;
    }
    length_ = keep;
    unref(shared);
  }
}

tstring& tstring::assign(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) {
    clear();
    return *this;
  }
  if (pointsInto(*this, text)) return *this = tstring(text, length);
  reserve(sizeSum(length, 1));
  char* d = data();
  std::memcpy(d, text, length);
  d[length] = '\0';
  length_ = length;
  return *this;
}

tstring& tstring::assign(const char* text) {
  return assign(text, text == nullptr ? 0 : std::strlen(text));
}

void tstring::clear() {
  detach();
  length_ = 0;
  data()[0] = '\0';
}

char& tstring::operator[](std::size_t pos) {
  if (pos > length_) throw OutOfBoundsException(pos, length_);
  detach();
  if (!isInline())
    Refs(block_->refs).store(kUnshareable, std::memory_order_relaxed);  // see share()
  return data()[pos];
}

unsigned char tstring::at(std::size_t pos) const {
  if (pos > length_) throw OutOfBoundsException(pos, length_);
  return static_cast<unsigned char>(c_str()[pos]);
}

void tstring::appendBytes(const char* text, std::size_t count) {
  if (count == 0) return;
  if (pointsInto(*this, text)) {
    tstring copy(text, count);
    appendBytes(copy.c_str(), count);
    return;
  }
  detach();
  reserve(sizeSum(length_, sizeSum(count, 1)));
  char* d = data();
  std::memcpy(d + length_, text, count);
  length_ += count;
  d[length_] = '\0';
}

tstring& tstring::append(const char* text) {
  if (text != nullptr) appendBytes(text, std::strlen(text));
  return *this;
}

tstring& tstring::append(const char* text, std::size_t count) {
  if (text != nullptr) appendBytes(text, ::strnlen(text, count));
  return *this;
}

tstring& tstring::append(const tstring& other) {
  appendBytes(other.c_str(), other.length_);
  return *this;
}

tstring& tstring::append(char c) {
  detach();
  reserve(sizeSum(length_, 2));
  char* d = data();
  d[length_++] = c;
  d[length_] = '\0';
  return *this;
}

tstring& tstring::insert(std::size_t pos, const char* text, std::size_t count) {
  if (pos > length_) throw OutOfBoundsException(pos, length_);
  if (text == nullptr || count == 0) return *this;
  if (pointsInto(*this, text)) {
    tstring copy(text, count);
    return insert(pos, copy.c_str(), count);
  }
  detach();
  reserve(sizeSum(length_, sizeSum(count, 1)));
  char* d = data();
  std::memmove(d + pos + count, d + pos, length_ - pos + 1);
  std::memcpy(d + pos, text, count);
  length_ += count;
  return *this;
}

tstring& tstring::appendInsert(int value) { return appendInsert(static_cast<long long>(value)); }

tstring& tstring::appendInsert(long long value) {
  char buf[24];
  char* end = buf + sizeof buf;
  *--end = '|';
  char* start = decimal(end, value);
  appendBytes(start, static_cast<std::size_t>(buf + sizeof buf - start));
  return *this;
}

tstring tstring::operator+(const char* text) const {
  tstring result(*this);
  if (text != nullptr) result.append(text, std::strlen(text));
  return result;
}

tstring tstring::operator+(const tstring& other) const {
  tstring result(*this);
  result.append(other.c_str(), other.length_);
  return result;
}

std::int64_t tstring::find(char c, std::size_t start) const noexcept {
  if (start > length_) return -1;
  const char* s = c_str();
  const void* hit = std::memchr(s + start, c, length_ - start);
  return hit == nullptr ? -1 : static_cast<const char*>(hit) - s;
}

std::int64_t tstring::find(const tstring& needle, std::size_t start) const noexcept {
  if (start > length_ || needle.length_ > length_ || needle.length_ == 0) return -1;
  if (needle.length_ == 1) return find(needle.c_str()[0], start);
  const char* s = c_str();
  const void* hit = ::memmem(s + start, length_ - start, needle.c_str(), needle.length_);
  return hit == nullptr ? -1 : static_cast<const char*>(hit) - s;
}

std::int64_t tstring::rfind(char c) const noexcept {
  const char* s = c_str();
  const void* hit = ::memrchr(s, c, length_ + 1);
  return hit == nullptr ? -1 : static_cast<const char*>(hit) - s;
}

std::int64_t tstring::rfind(const tstring& needle, std::size_t start) const noexcept {
  if (start > length_ || needle.length_ > length_) return -1;
  const char* s = c_str();
  std::size_t pos = length_ - needle.length_;
  if (start < pos) pos = start;
  for (;;) {
    if (std::memcmp(s + pos, needle.c_str(), needle.length_) == 0) {
      return static_cast<std::int64_t>(pos);
    }
    if (pos == 0) return -1;
    --pos;
  }
}

int tstring::compare(const tstring& other) const noexcept {
  std::size_t n = length_ < other.length_ ? length_ : other.length_;
  int r = std::memcmp(c_str(), other.c_str(), n);
  if (r != 0) return r < 0 ? -1 : 1;
  if (length_ == other.length_) return 0;
  return length_ < other.length_ ? -1 : 1;
}

int tstring::compareIgnoreCase(const char* text, std::size_t length) const noexcept {
  if (text == nullptr) length = 0;
  const char* s = c_str();
  std::size_t n = length_ < length ? length_ : length;
  for (std::size_t i = 0; i < n; ++i) {
    char a = foldTextChar(s[i]);
    char b = foldTextChar(text[i]);
    // Ordered by the folded characters, as signed bytes.
    if (a != b) return static_cast<signed char>(a) < static_cast<signed char>(b) ? -1 : 1;
  }
  if (length_ == length) return 0;
  return length_ > length ? 1 : -1;
}

bool tstring::equals(const char* text) const noexcept {
  return std::strcmp(c_str(), text == nullptr ? "" : text) == 0;
}

tstring& tstring::toUpperCase() {
  detach();
  for (char* p = data(); *p != '\0'; ++p) *p = foldTextChar(*p);
  return *this;
}

tstring& tstring::toLowerCase() {
  detach();
  for (char* p = data(); *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return *this;
}

tstring& tstring::toBackslashes() {
  detach();
  for (char* p = data(); *p != '\0'; ++p) {
    if (*p == '/') *p = '\\';
  }
  return *this;
}

tstring& tstring::trimRight() {
  const char* s = c_str();
  std::size_t n = length_;
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  if (n != length_) {
    detach();
    length_ = n;
    data()[n] = '\0';
  }
  return *this;
}

tstring& tstring::trimLeft() {
  const char* s = c_str();
  std::size_t n = 0;
  while (n < length_ && s[n] == ' ') ++n;
  if (n != 0) {
    detach();
    char* d = data();
    std::memmove(d, d + n, length_ - n + 1);
    length_ -= n;
  }
  return *this;
}

tstring tstring::substring(std::size_t begin, std::size_t end) const {
  if (begin > length_) throw OutOfBoundsException(begin, length_);
  if (end < begin || end > length_) throw OutOfBoundsException(end - begin, length_);
  return tstring(c_str() + begin, end - begin);
}

int tstring::toInt() const noexcept {
  // Computed unsigned so that overflow wraps instead of being undefined.
  std::uint32_t value = 0;
  for (const char* p = c_str(); *p >= '0' && *p <= '9'; ++p) {
    value = value * 10u + static_cast<std::uint32_t>(*p - '0');
  }
  return static_cast<int>(value);
}

tstring& tstring::stripLeft() {
  std::size_t begin = 0;
  while (begin < length_ && isWhite(c_str()[begin])) ++begin;
  if (begin != 0) *this = substring(begin);
  return *this;
}

tstring& tstring::stripRight() {
  std::size_t end = length_;
  while (end > 0 && isWhite(c_str()[end - 1])) --end;
  if (end != length_) *this = substring(0, end);
  return *this;
}

bool tstring::toBoolean(bool defaultValue) const {
  // NULs of a fixed field end the word like blanks.
  std::string_view word(c_str(), length_);
  while (!word.empty() && word.back() == '\0') word.remove_suffix(1);
  while (!word.empty() && word.front() == '\0') word.remove_prefix(1);
  bool value = defaultValue;
  return platform::parseSwitch(word, value) ? value : defaultValue;
}

void tstring::padToField(char* field, std::size_t width) const {
  ::padToField(c_str(), field, width, length());
}

tstring tstring::valueOf(long long value) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* start = decimal(end, value);
  return tstring(start, static_cast<std::size_t>(end - start));
}

tstring tstring::valueOf(int value, int radix) {
  char buf[34];
  return tstring(formatInteger(buf, value, radix));
}

char* formatInteger(char* out, int value, int radix) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (radix < 2 || radix > 36) radix = 10;
  // The absolute value of each remainder, not of the value, so that the most
  // negative number converts too.
  char* p = out;
  int v = value;
  do {
    int r = v % radix;
    *p++ = kDigits[r < 0 ? -r : r];
    v /= radix;
  } while (v != 0);
  if (value < 0) *p++ = '-';
  *p = '\0';
  for (char *a = out, *b = p - 1; a < b; ++a, --b) {
    char t = *a;
    *a = *b;
    *b = t;
  }
  return out;
}
