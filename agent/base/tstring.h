// tstring, the agent's text type: a byte string with a 16-byte inline buffer
// for texts of up to 15 characters and a shared, reference-counted heap block
// for longer ones that copies share until one of them changes (copy on write).
// Also the number texts (formatInteger) that go with it.
#pragma once

#include <cstddef>
#include <cstdint>

class tstring {
 public:
  // Capacity of the inline buffer, the terminating NUL included.
  static constexpr std::size_t kInline = 16;

  tstring() noexcept {}
  tstring(const char* text);  // NOLINT: converts like a C string; null is empty
  tstring(const char* text, std::size_t length);
  tstring(const tstring& other);
  tstring(tstring&& other) noexcept;
  ~tstring() { release(); }

  tstring& operator=(const tstring& other);
  tstring& operator=(tstring&& other) noexcept;
  tstring& operator=(const char* text) { return assign(text); }

  // Null or empty makes the string empty (capacity kept).
  tstring& assign(const char* text, std::size_t length);
  tstring& assign(const char* text);
  // Grows the storage to at least n bytes (see tstring.cpp); 0 frees it.
  void reserve(std::size_t n);
  void clear();

  const char* c_str() const noexcept { return isInline() ? inline_ : block_->data(); }
  std::size_t length() const noexcept { return length_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return length_ == 0; }

  // Writable access; position length() is the NUL. Beyond: OutOfBoundsException.
  // The reference reaches this string alone: copies made while it is valid
  // (until the storage changes) get storage of their own.
  char& operator[](std::size_t pos);
  // Read access with the same bound.
  unsigned char at(std::size_t pos) const;

  tstring& append(const char* text);
  // Up to `count` characters or the text's first NUL, whichever comes first.
  tstring& append(const char* text, std::size_t count);
  // All length() bytes of the other string, NULs included; may be this string.
  tstring& append(const tstring& other);
  tstring& append(char c);
  tstring& insert(std::size_t pos, const char* text, std::size_t count);
  // The decimal text of the number, then the insert separator "|".
  tstring& appendInsert(int value);
  tstring& appendInsert(long long value);

  tstring operator+(const char* text) const;
  tstring operator+(const tstring& other) const;

  // Searches give a position or -1.
  std::int64_t find(char c, std::size_t start = 0) const noexcept;
  // -1 also for an empty needle.
  std::int64_t find(const tstring& needle, std::size_t start = 0) const noexcept;
  // Searches from the terminating NUL down, so rfind('\0') is length().
  std::int64_t rfind(char c) const noexcept;
  // Last position at or before `start`; -1 when start > length().
  std::int64_t rfind(const tstring& needle, std::size_t start) const noexcept;

  // -1, 0 or 1: bytes compared unsigned, then the shorter is smaller.
  int compare(const tstring& other) const noexcept;
  // ASCII letters folded; -1, 0 or 1.
  int compareIgnoreCase(const char* text, std::size_t length) const noexcept;
  int compareIgnoreCase(const tstring& other) const noexcept {
    return compareIgnoreCase(other.c_str(), other.length());
  }
  // The C text (up to the first NUL) equals `text`; null counts as "".
  bool equals(const char* text) const noexcept;

  tstring& toUpperCase();
  tstring& toLowerCase();
  tstring& toBackslashes();
  // Trailing blanks and NULs go; tabs are no blanks.
  tstring& trimRight();
  // Leading blanks go, stopping at a NUL.
  tstring& trimLeft();

  // [begin, end); positions beyond the string throw OutOfBoundsException.
  tstring substring(std::size_t begin, std::size_t end) const;
  tstring substring(std::size_t begin) const { return substring(begin, length_); }

  // The leading decimal digits as a signed 32-bit number (wrapping); no sign
  // or blank is accepted, so "-5" gives 0.
  int toInt() const noexcept;

  // White space of the ini reader: every byte up to 0x20, read unsigned
  // (blanks, tabs, line ends, control characters); other bytes are kept.
  tstring& stripLeft();
  tstring& stripRight();
  // The ini reader's switch, trimmed of blanks and NULs, read by
  // platform::parseSwitch: 1/0, y/n, yes/no, on/off, true/false, j, ja/nein
  // in any case. Anything else gives the default.
  bool toBoolean(bool defaultValue) const;
  // Copies the text into a field of `width` bytes, cut or blank-padded; no NUL.
  void padToField(char* field, std::size_t width) const;

  static tstring valueOf(long long value);
  // Radix 2 to 36, digits "0-9a-z", "-" for negatives.
  static tstring valueOf(int value, int radix);

 private:
  struct Block;

  bool isInline() const noexcept { return capacity_ <= kInline; }
  char* data() noexcept { return isInline() ? inline_ : block_->data(); }
  void detach();
  void release() noexcept;
  void appendBytes(const char* text, std::size_t count);
  static Block* newBlock(std::size_t bytes);
  static void unref(Block* block) noexcept;
  static bool ownedAlone(Block* block) noexcept;
  static Block* share(Block* block, std::size_t capacity, std::size_t length);

  std::size_t capacity_ = kInline;
  std::size_t length_ = 0;
  union {
    char inline_[kInline] = {};
    Block* block_;
  };

  // The count of a block with a single owner that handed out a writable reference.
  static constexpr std::int32_t kUnshareable = -1;

  // The shared heap block: a count and the data area right behind it.
  struct alignas(8) Block {
    std::int32_t refs;  // atomic: strings cross threads through queues; or kUnshareable
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
};

inline bool operator==(const tstring& a, const tstring& b) noexcept { return a.compare(b) == 0; }
inline bool operator==(const tstring& a, const char* b) noexcept { return a.equals(b); }

// Writes the text of `value` in `radix` (2-36; other radixes give 10) with a
// NUL into `out`, which holds at least 34 bytes; returns `out`.
char* formatInteger(char* out, int value, int radix);
