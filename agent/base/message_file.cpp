#include "agent/base/message_file.h"

#include <sys/stat.h>

#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/memory.h"

namespace jx7 {
namespace {

constexpr int kMaxDigits = 31;
constexpr char kMissingInsert[] = "???";

bool isMessageDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isLineEnd(char c) noexcept { return c == '\r' || c == '\n'; }

// Copies up to `count` bytes while room is left; returns the bytes copied.
std::size_t copyCut(char* out, std::size_t room, const char* from, std::size_t count) noexcept {
  const std::size_t n = count < room ? count : room;
  if (n > 0) std::memcpy(out, from, n);
  return n;
}

// Writes "U" and the last 8 digits of the number, or 9 blanks for -1, then a blank.
void writeHead(char* out, std::uint32_t number) noexcept {
  if (number == 0xFFFFFFFFu) {
    std::memset(out, ' ', 10);
    return;
  }
  out[0] = 'U';
  std::uint32_t n = number % 100000000u;
  for (int i = 8; i >= 1; --i) {
    out[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out[9] = ' ';
}

}  // namespace

MessageFile::~MessageFile() { clear(); }

void MessageFile::clear() noexcept {
  for (auto*& table : tables_) {
    delete table;
    table = nullptr;
  }
  sys::heap::release(partialTexts_);
  partialTexts_ = nullptr;
  contents_.resize(0);
  loaded_ = false;
  digits_ = 0;
}

void MessageFile::load(const tstring& fileName, const char* languages, int cacheMode) {
  clear();
  {
    sys::descriptor file = sys::openFile(fileName, sys::OPEN_READ);
    try {
      struct stat st;
      if (::fstat(static_cast<int>(file.handle), &st) != 0) {
        sys::setLastErrorFromErrno();
        sys::throwIOError();
      }
      contents_.resize(static_cast<std::size_t>(st.st_size));
      std::size_t got = 0;
      while (got < contents_.size) {
        const std::int64_t n = io_read(file, contents_.bytes() + got, contents_.size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // A file that shrank meanwhile is read as far as it goes.
      contents_.size = got;
    } catch (...) {
      file.close();
      throw;
    }
    file.close();
  }

  for (int i = 0; i < kLanguages; ++i) {
    const char letter = languages != nullptr && std::strlen(languages) > static_cast<size_t>(i)
                            ? languages[i]
                            : '\0';
    languages_[i] = letter;
    if (letter == 'D' || letter == 'E' || letter == 'F') tables_[i] = new Table<Message>;
  }

  const char* data = reinterpret_cast<const char*>(contents_.bytes());
  const std::size_t size = contents_.size;
  std::size_t digits = 0;
  while (digits < size && isMessageDigit(data[digits])) {
    if (++digits > kMaxDigits) {
      throw sys::IOException::withText("Invalid key length detected.");
    }
  }
  digits_ = static_cast<int>(digits);

  std::size_t textBytes = 0;
  std::size_t pos = 0;
  while (pos < size) {
    if (isLineEnd(data[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < size && !isLineEnd(data[pos])) ++pos;
    const std::size_t length = pos - start;
    // Too short for a number, a language and a type: no message line.
    if (length < digits + 2) continue;
    const char* line = data + start;
    Message message;
    message.number = 0;
    for (std::size_t i = 0; i < digits && isMessageDigit(line[i]); ++i) {
      message.number = message.number * 10 + static_cast<std::uint32_t>(line[i] - '0');
    }
    message.language = line[digits];
    message.type = line[digits + 1];
    message.text = line + digits + 2;
    message.textLength = static_cast<std::int64_t>(length - digits - 2);
    for (int i = 0; i < kLanguages; ++i) {
      if (tables_[i] != nullptr && languages_[i] == message.language) {
        tables_[i]->add(message);
        textBytes += static_cast<std::size_t>(message.textLength);
        break;
      }
    }
  }

  if (cacheMode == kPartial) {
    partialTexts_ = static_cast<char*>(sys::heap::allocateZeroed(textBytes + 1));
    if (partialTexts_ == nullptr) throwOutOfMemory(textBytes + 1);
    char* out = partialTexts_;
    for (const char letter : {'D', 'E', 'F'}) {
      for (int i = 0; i < kLanguages; ++i) {
        if (tables_[i] == nullptr || languages_[i] != letter) continue;
        for (std::size_t k = 0; k < tables_[i]->size(); ++k) {
          Message* message = tables_[i]->at(k);
          const auto n = static_cast<std::size_t>(message->textLength);
          std::memcpy(out, message->text, n);
          message->text = out;
          out += n;
        }
      }
    }
    contents_.resize(0);
  }
  loaded_ = true;
}

MessageFile::Message MessageFile::find(std::uint32_t number) const {
  for (Table<Message>* table : tables_) {
    if (table == nullptr) continue;
    std::size_t low = 0;
    std::size_t high = table->size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const Message* message = table->at(middle);
      if (number < message->number) {
        high = middle;
      } else if (number > message->number) {
        low = middle + 1;
      } else {
        return *message;
      }
    }
  }
  Message none;
  none.number = number;
  return none;
}

long long MessageFile::Message::format(Area area, const char* inserts,
                                       long long insertsLength) const {
  if (area.room < 10) return 0;
  writeHead(area.data, number);
  char* out = area.data + 10;
  const std::size_t room = area.room - 10;
  if (text != nullptr) {
    const auto length = static_cast<std::size_t>(textLength);
    if (inserts != nullptr) {
      const std::size_t capacity = area.room > 19 ? area.room - 19 : 0;
      return 10 + static_cast<long long>(
                      substituteInserts(out, capacity, text, length, inserts, insertsLength));
    }
    return 10 + static_cast<long long>(copyCut(out, room, text, length));
  }
  if (inserts == nullptr) return 10;
  std::size_t length = insertsLength <= 0 ? std::strlen(inserts)
                                          : ::strnlen(inserts, static_cast<size_t>(insertsLength));
  if (length + 10 > (area.room > 11 ? area.room - 11 : 0)) {
    const std::size_t limit = area.room > 21 ? area.room - 21 : 0;
    if (length > limit) length = limit;
  }
  return 10 + static_cast<long long>(copyCut(out, room, inserts, length));
}

std::size_t MessageFile::substituteInserts(char* output, std::size_t capacity, const char* text,
                                           std::size_t textLength, const char* inserts,
                                           long long insertsLength) {
  const std::size_t insertsSize = inserts == nullptr ? 0
                                  : insertsLength < 0
                                      ? std::strlen(inserts)
                                      : ::strnlen(inserts, static_cast<std::size_t>(insertsLength));
  std::size_t written = 0;
  std::size_t t = 0;
  while (t < textLength && written < capacity) {
    const char c = text[t];
    if ((c != '&' && c != '$') || t + 1 >= textLength) {
      output[written++] = c;
      ++t;
      continue;
    }
    int k = 0;
    std::size_t digitsRead = 0;
    while (digitsRead < 2 && t + 1 + digitsRead < textLength &&
           isMessageDigit(text[t + 1 + digitsRead])) {
      k = k * 10 + (text[t + 1 + digitsRead] - '0');
      ++digitsRead;
    }
    if (k == 0) {
      output[written++] = c;
      ++t;
      continue;
    }
    // Insert k begins behind the (k-1)-th bar and ends at the next one.
    std::size_t begin = 0;
    int bars = 0;
    while (bars < k - 1 && begin < insertsSize) {
      if (inserts[begin++] == '|') ++bars;
    }
    const char* copy = kMissingInsert;
    std::size_t copyLength = 3;
    if (bars == k - 1) {
      std::size_t end = begin;
      if (c == '&') {
        while (end < insertsSize && inserts[end] != '|') ++end;
      } else {
        end = insertsSize;
      }
      copy = inserts + begin;
      copyLength = end - begin;
    }
    written += copyCut(output + written, capacity - written, copy, copyLength);
    // The marker takes the sign and the two characters behind it.
    t += textLength - t < 3 ? textLength - t : 3;
  }
  return written;
}

}  // namespace jx7
