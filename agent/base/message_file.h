// jx7::MessageFile, the agent's reader of the message library file: numbered
// message texts in up to three of the languages D, E and F, one message per
// line ("<number><language><type><text>", the number zero-filled to the digit
// count of the first line). It loads the whole file at start, finds a number
// with a fall-back through the configured languages, and formats a log
// line's message part with its "|"-separated inserts ("&nn" one insert,
// "$nn" that insert and all behind it, "???" for a missing one). Loaded once
// before the agent's threads start, read-only afterwards: no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/buffer.h"
#include "agent/base/table.h"
#include "agent/base/tstring.h"

namespace jx7 {

class MessageFile {
 public:
  static constexpr int kFull = 1;     // the file's contents stay in memory
  static constexpr int kPartial = 2;  // only the texts of the loaded languages stay
  static constexpr int kLanguages = 3;

  struct Message {
    // Where format() writes: `room` bytes at `data`.
    struct Area {
      std::size_t room;
      char* data;
    };

    std::uint32_t number = 0xFFFFFFFFu;  // -1 in an empty slot
    char language = static_cast<char>(0xFF);
    char type = 0;
    std::int64_t textLength = 0;
    const char* text = nullptr;  // null: no text for the number

    // "U", the number in 8 digits and a blank, then the text with its inserts
    // (without a text: the inserts as they are); the length written.
    // insertsLength -1 means up to the terminating zero (also 0 without a text).
    long long format(Area area, const char* inserts, long long insertsLength) const;
  };

  MessageFile() = default;
  ~MessageFile();
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  // Reads and indexes the file. languages: up to three of "D", "E", "F" in
  // order of preference; cacheMode kFull or kPartial. Failures throw
  // sys::IOException ("Invalid key length detected." for 32 or more digits).
  void load(const tstring& fileName, const char* languages, int cacheMode);

  // The message of the first language table that has the number; otherwise
  // one with that number and no text.
  Message find(std::uint32_t number) const;

  // True once load() succeeded (in either cache mode).
  bool isLoaded() const noexcept { return loaded_; }
  // Bytes of the file contents held (0 after a partial load).
  std::size_t contentsSize() const noexcept { return contents_.size; }
  int digitCount() const noexcept { return digits_; }

  // The text with its insert markers replaced; never reads past textLength
  // or insertsLength (-1: up to the NUL) and writes at most `capacity` bytes.
  // Returns the bytes written.
  static std::size_t substituteInserts(char* output, std::size_t capacity, const char* text,
                                       std::size_t textLength, const char* inserts,
                                       long long insertsLength);

 private:
  void clear() noexcept;

  Buffer contents_{nullptr, 0};
  Table<Message>* tables_[kLanguages] = {};
  char languages_[kLanguages] = {};
  char* partialTexts_ = nullptr;
  int digits_ = 0;
  bool loaded_ = false;
};

}  // namespace jx7
