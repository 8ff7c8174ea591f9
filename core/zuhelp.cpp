// Message libraries: the numbered message texts of a message library file,
// looked up by number and language, and the finished messages made of them
// with the caller's inserts. The index holds each line's place in the file,
// or the line itself in a block pool when it is kept in memory.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "core/block_pool.h"
#include "core/handle_registry.h"
#include "core/trace_output.h"
#include "core/zufile_io.h"
#include "jxcore.h"

namespace jxcore {
namespace {

constexpr std::size_t kMaxHelpFileName = 127;
constexpr std::size_t kMaxHelpInserts = 1024;
constexpr std::size_t kMaxText = 1024;
constexpr std::size_t kHelpLineBuffer = 4096;
constexpr std::size_t kReadBlock = 65536;
constexpr int16_t kNestedOutput = 1025;
constexpr int kDefaultDigits = 8;
constexpr int kMaxDigits = 9;
// The text pool: 64-byte parts in 64 KB pages.
constexpr uint16_t kPoolPart = 64;
constexpr int32_t kPoolPage = 65536;

struct Entry {
  uint32_t number;
  char language;
  char type;
  bool inMemory;
  int32_t length;    // in the file: bytes before LF (CR included); in memory: line + NUL
  int32_t capacity;  // in memory: the pool block's size
  int64_t offset;    // in the file
  char* line;        // in memory: number, letters and text, NUL-terminated
};

struct Library {
  char eyecatcher[4] = {'%', 'H', 'L', 'P'};
  uint32_t lastNumber = 0;
  std::string lastInserts;
  std::string fileName;
  char primary = 'D';
  char secondary = 'D';
  int fd = -1;
  int16_t flags = 0;
  int digits = 0;  // 0 while no line told it
  std::vector<Entry> index;
  std::unique_ptr<BlockPool> pool;

  ~Library() {
    if (fd >= 0) ::close(fd);
  }
  int lineDigits() const { return digits > 0 ? digits : kDefaultDigits; }
};

Library* findLibrary(int32_t handle) { return findObject<Library>(kAddrTabHelp, handle, "%HLP"); }

bool createPool(Library& lib) {
  if (lib.pool) return true;
  lib.pool.reset(new (std::nothrow) BlockPool(kPoolPart, kPoolPage));
  return lib.pool != nullptr;
}

bool isKeptType(char type) { return type == 'C' || type == 'Q'; }

// ---- Loading ----

// A line of the file (without LF and CR) at its offset; `length` counts its
// bytes but the LF. Lines that are no message (too short, no number) are
// skipped.
void addLine(Library& lib, std::string_view line, int64_t offset, int64_t length) {
  if (lib.digits == 0) {
    int n = 0;
    while (n < kMaxDigits && n < static_cast<int>(line.size()) && isDigit(line[n])) ++n;
    if (n == 0) return;
    lib.digits = n;
  }
  const auto d = static_cast<std::size_t>(lib.digits);
  if (line.size() < d + 2) return;
  uint32_t number = 0;
  for (std::size_t i = 0; i < d; ++i) {
    if (!isDigit(line[i])) return;
    number = number * 10 + static_cast<uint32_t>(line[i] - '0');
  }
  const char type = line[d + 1];
  const int mode = lib.flags & 3;
  if (isKeptType(type) && (lib.flags & ZUHELP_DROP_CQ) != 0) return;
  Entry e{
      number, line[d], type,   false, static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)),
      0,      offset,  nullptr};
  bool keep = mode == ZUHELP_KEEP_ALL || (mode == ZUHELP_KEEP_CQ && isKeptType(type));
  if (keep && lib.pool) {
    // A line the pool can't take stays in the file.
    if (auto* p = static_cast<char*>(lib.pool->allocate(line.size() + 1))) {
      std::memcpy(p, line.data(), line.size());
      p[line.size()] = '\0';
      e = Entry{number,
                line[d],
                type,
                true,
                static_cast<int32_t>(line.size() + 1),
                static_cast<int32_t>(line.size() + 1),
                0,
                p};
    }
  }
  lib.index.push_back(e);
}

// Reads the file line by line into the index; false when reading fails.
bool loadLibrary(Library& lib) {
  std::vector<char> block(kReadBlock);
  std::string line;  // the line's bytes but CR, at most the line buffer
  int64_t lineStart = 0, lineLength = 0, offset = 0;
  for (;;) {
    ssize_t n = readSome(lib.fd, block.data(), block.size());
    if (n < 0) return false;
    for (ssize_t i = 0; i < n; ++i, ++offset) {
      char c = block[static_cast<std::size_t>(i)];
      if (c == '\n') {
        addLine(lib, line, lineStart, lineLength);
        line.clear();
        lineStart = offset + 1;
        lineLength = 0;
        continue;
      }
      ++lineLength;
      if (c != '\r' && line.size() < kHelpLineBuffer) line += c;
    }
    if (static_cast<std::size_t>(n) < block.size()) break;
  }
  if (lineLength > 0) addLine(lib, line, lineStart, lineLength);
  return true;
}

// ---- Lookup ----

// The first entry of the number (the index is sorted by number); none: end.
std::size_t firstOf(const Library& lib, uint32_t number) {
  std::size_t lo = 0, hi = lib.index.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (lib.index[mid].number < number) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < lib.index.size() && lib.index[lo].number == number ? lo : lib.index.size();
}

// The entry in the first language that has the number: the wanted one, the
// secondary one, "D", else the number's first entry.
const Entry* lookup(const Library& lib, uint32_t number, char language, char secondary) {
  std::size_t first = firstOf(lib, number);
  if (first == lib.index.size()) return nullptr;
  std::size_t end = first;
  while (end < lib.index.size() && lib.index[end].number == number) ++end;
  for (char wanted : {language, secondary, 'D'}) {
    for (std::size_t i = first; i < end; ++i) {
      if (lib.index[i].language == wanted) return &lib.index[i];
    }
  }
  return &lib.index[first];
}

// The entry's line (number, letters, text) as far as `limit` bytes; a line
// in the file is read at its offset, a final CR dropped, and is empty when it
// can't be read.
std::string lineOf(const Library& lib, const Entry& e, std::size_t limit) {
  if (e.inMemory) return std::string(e.line, std::min<std::size_t>(e.length - 1, limit));
  std::string line(std::min<std::size_t>(static_cast<std::size_t>(e.length), limit), '\0');
  ssize_t n = lib.fd < 0 ? -1 : ::pread(lib.fd, line.data(), line.size(), e.offset);
  line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!line.empty() && line.size() == static_cast<std::size_t>(e.length) && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

std::string entryText(const Library& lib, const Entry& e) {
  std::string line = lineOf(lib, e, kHelpLineBuffer);
  const auto skip = static_cast<std::size_t>(lib.lineDigits()) + 2;
  if (line.size() <= skip) return {};
  return line.substr(skip, kMaxText);
}

// ---- Composing ----

std::vector<std::string_view> splitInserts(std::string_view inserts) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    std::size_t bar = inserts.find('|', at);
    out.push_back(inserts.substr(at, bar == std::string_view::npos ? bar : bar - at));
    if (bar == std::string_view::npos) return out;
    at = bar + 1;
  }
}

// The number of two digits at `at`, or -1.
int twoDigits(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || !isDigit(text[at]) || !isDigit(text[at + 1])) return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// The text with its markers replaced, at most `limit` characters: each "&nn"
// in turn; a "$nn" or "$-nn" only where no "&" follows it.
std::string placeInserts(std::string_view text, const std::vector<std::string_view>& inserts,
                         std::size_t limit) {
  auto insert = [&](int nn) -> std::string_view {
    return nn >= 1 && static_cast<std::size_t>(nn) <= inserts.size() ? inserts[nn - 1]
                                                                     : std::string_view();
  };
  std::string out;
  for (std::size_t at = 0; at < text.size() && out.size() < limit;) {
    std::size_t amp = text.find('&', at);
    if (amp != std::string_view::npos) {
      out.append(text.substr(at, amp - at));
      int nn = twoDigits(text, amp + 1);
      out.append(nn < 0 ? "&" : insert(nn));
      at = nn < 0 ? amp + 1 : amp + 3;
      continue;
    }
    std::size_t dollar = text.find('$', at);
    out.append(text.substr(at, dollar == std::string_view::npos ? dollar : dollar - at));
    if (dollar == std::string_view::npos) break;
    bool minus = dollar + 1 < text.size() && text[dollar + 1] == '-';
    int nn = twoDigits(text, dollar + 1 + (minus ? 1 : 0));
    if (nn < 0) {
      out += '$';
      at = dollar + 1;
      continue;
    }
    std::string joined;
    for (std::size_t i = static_cast<std::size_t>(nn); nn >= 1 && i <= inserts.size(); ++i) {
      if (i > static_cast<std::size_t>(nn)) joined += '|';
      joined.append(inserts[i - 1]);
      if (joined.size() > limit) break;
    }
    if (minus && !joined.empty() && joined.back() == '|') joined.pop_back();
    out.append(joined);
    at = dollar + (minus ? 4 : 3);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Copies the message, cut to the output's size and the line buffer.
int32_t deliver(const std::string& message, int16_t outputSize, char* output) {
  std::size_t n = std::min<std::size_t>(message.size(), kHelpLineBuffer - 1);
  n = std::min<std::size_t>(n, static_cast<std::size_t>(outputSize) - 1);
  std::memcpy(output, message.data(), n);
  output[n] = '\0';
  return static_cast<int32_t>(n);
}

std::string_view insertsOf(const char* inserts, int16_t length) {
  if (inserts == nullptr) return {};
  if (length < 0) return inserts;
  return {inserts, strnlen(inserts, static_cast<std::size_t>(length))};
}

int32_t compose(Library& lib, uint32_t number, int16_t insertsLength, const char* insertsText,
                int16_t outputSize, char* output, char* info, char language, char secondary);

// True when the inserts hold "##" followed by a digit.
bool hasNestedMessage(std::string_view inserts) {
  for (std::size_t at = inserts.find("##"); at != std::string_view::npos;
       at = inserts.find("##", at + 1)) {
    if (at + 2 < inserts.size() && isDigit(inserts[at + 2])) return true;
  }
  return false;
}

// The inserts with each insert "##nnn" replaced by the finished message nnn
// (composed in the same languages) and a bar.
std::string nestMessages(Library& lib, std::string_view inserts, char language, char secondary) {
  std::string rebuilt;
  std::vector<std::string_view> pieces = splitInserts(inserts);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.substr(0, 2) != "##") {
      rebuilt.append(piece);
      if (i + 1 < pieces.size()) rebuilt += '|';
      continue;
    }
    uint32_t nested = 0;
    for (std::size_t k = 2; k < piece.size() && isDigit(piece[k]); ++k) {
      nested = nested * 10 + static_cast<uint32_t>(piece[k] - '0');
    }
    char text[kNestedOutput];
    char info[4];
    int32_t n = compose(lib, nested, 0, "", kNestedOutput, text, info, language, secondary);
    rebuilt.append(text, static_cast<std::size_t>(n)).append("|");
  }
  return rebuilt.substr(0, kMaxHelpInserts);
}

int32_t compose(Library& lib, uint32_t number, int16_t insertsLength, const char* insertsText,
                int16_t outputSize, char* output, char* info, char language, char secondary) {
  std::string_view given = insertsOf(insertsText, insertsLength);
  lib.lastNumber = number;
  lib.lastInserts.assign(given.substr(0, kMaxHelpInserts));
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "U%.8u ", number);
  if (outputSize <= 0 || output == nullptr) return 0;
  std::string inserts = lib.lastInserts;
  if (insertsLength >= 0) {
    while (!inserts.empty() && inserts.back() == ' ') inserts.pop_back();
  }
  if (hasNestedMessage(inserts)) {
    inserts = nestMessages(lib, inserts, language, secondary);
  }
  const Entry* e = lookup(lib, number, language != 0 ? language : lib.primary,
                          secondary != 0 ? secondary : lib.secondary);
  std::string text = e != nullptr ? entryText(lib, *e) : std::string();
  if (text.empty()) {
    return deliver(std::string(prefix) + "??? \"" + inserts + "\"", outputSize, output);
  }
  std::replace(text.begin(), text.end(), '\\', '\n');
  std::string message = prefix;
  if (info != nullptr) {
    info[0] = e->type;
    info[1] = info[2] = info[3] = 0;
    if (e->type == 'C' || e->type == 'D') message.clear();
  }
  message += placeInserts(text, splitInserts(inserts), kHelpLineBuffer);
  return deliver(message, outputSize, output);
}

// The answer for a handle that names no library.
int32_t unknownLibrary(uint32_t number, int16_t insertsLength, const char* inserts,
                       int16_t outputSize, char* output) {
  if (outputSize <= 0 || output == nullptr) return 0;
  std::string text(1, 'U');  // not "U" + ...: a false -Wrestrict of g++ 12
  text.append(std::to_string(number)).append(" ???");
  if (insertsLength < 0 && inserts != nullptr) text.append(" (").append(inserts).append(")");
  const auto size = static_cast<std::size_t>(outputSize);
  if (text.size() >= size) std::memset(output, 0, size);
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(output, text.data(), n);
  output[n] = '\0';
  return static_cast<int32_t>(n);
}

// The line of an inserted text in the file's format.
std::string formatLine(const Library& lib, uint32_t number, char language, char type,
                       std::string_view text) {
  char head[16];
  std::snprintf(head, sizeof head, "%.*u%c%c", lib.lineDigits(), number, language, type);
  std::string line = head;
  for (char c : text) {
    if (c == '\n') {
      line += '\\';
    } else if (c != '\r') {
      line += c;
    }
  }
  return line;
}

// Puts the line into a new pool block; null when the pool can't take it.
char* poolCopy(Library& lib, const std::string& line) {
  auto* p = static_cast<char*>(lib.pool->allocate(line.size() + 1));
  if (p != nullptr) std::memcpy(p, line.c_str(), line.size() + 1);
  return p;
}

int32_t insert(Library& lib, uint32_t number, char language, char type, const char* text) {
  if (lib.digits == 0) lib.digits = kDefaultDigits;
  uint64_t limit = 1;
  for (int i = 0; i < lib.digits; ++i) limit *= 10;
  if (number >= limit) return 0;
  for (char c : {language, type}) {
    if (c == '\0' || c == '\r' || c == '\n') return 0;
  }
  if (!createPool(lib)) return 0;
  const std::string line =
      formatLine(lib, number, language, type, text != nullptr ? text : std::string_view());
  const auto size = static_cast<int32_t>(std::min<std::size_t>(line.size() + 1, INT32_MAX));
  std::size_t first = firstOf(lib, number);
  for (std::size_t i = first; i < lib.index.size() && lib.index[i].number == number; ++i) {
    Entry& e = lib.index[i];
    if (e.language != language) continue;
    if (e.inMemory && size <= e.capacity) {
      std::memcpy(e.line, line.c_str(), line.size() + 1);
      e.length = size;
    } else {
      char* p = poolCopy(lib, line);
      if (p == nullptr) return 0;
      if (e.inMemory) lib.pool->free(e.line, static_cast<std::size_t>(e.capacity));
      e.line = p;
      e.inMemory = true;
      e.length = e.capacity = size;
    }
    e.type = type;
    return 1;
  }
  // A new entry before the first of a higher number, or of the same number
  // and a higher language letter.
  auto at = std::find_if(lib.index.begin(), lib.index.end(), [&](const Entry& e) {
    return e.number > number || (e.number == number && e.language > language);
  });
  const auto position = at - lib.index.begin();
  lib.index.reserve(lib.index.size() + 1);  // so that the insert can't fail
  char* p = poolCopy(lib, line);
  if (p == nullptr) return 0;
  lib.index.insert(lib.index.begin() + position,
                   Entry{number, language, type, true, size, size, 0, p});
  return 1;
}

}  // namespace
}  // namespace jxcore

using namespace jxcore;

JXCORE_API int32_t ZUHELP_Open(const char* name, int16_t flags) {
  if (name == nullptr || std::strlen(name) > kMaxHelpFileName) return 0;
  return guarded<int32_t>(0, [&] {
    std::unique_ptr<Library> lib(new Library);
    lib->flags = flags;
    lib->fileName = name;
    const int mode = flags & 3;
    if ((mode == ZUHELP_KEEP_CQ || mode == ZUHELP_KEEP_ALL) && !createPool(*lib)) lib->flags = 0;
    struct stat st;
    if (openForRead(name, &lib->fd, &st) != 0) {
      lib->fd = -1;
      return 0;
    }
    if (!loadLibrary(*lib)) return 0;
    // Kept whole in memory, the file is no longer needed; a line the pool
    // could not take is still read from it.
    if ((lib->flags & 3) == ZUHELP_KEEP_ALL &&
        std::all_of(lib->index.begin(), lib->index.end(),
                    [](const Entry& e) { return e.inMemory; })) {
      ::close(lib->fd);
      lib->fd = -1;
    }
    return registerObject(kAddrTabHelp, lib.release());
  });
}

JXCORE_API int32_t ZUHELP_Close(int32_t handle) {
  Library* lib = findLibrary(handle);
  if (lib == nullptr) return 0;
  closeObject(kAddrTabHelp, handle, lib);
  return 1;
}

JXCORE_API int32_t ZUHELP_MsgLang(int32_t handle, uint32_t number, int16_t insertsLength,
                                  const char* inserts, int16_t outputSize, char* output, char* info,
                                  char primary, char secondary) {
  Library* lib = findLibrary(handle);
  return guarded<int32_t>(0, [&] {
    if (lib == nullptr) return unknownLibrary(number, insertsLength, inserts, outputSize, output);
    return compose(*lib, number, insertsLength, inserts, outputSize, output, info, primary,
                   secondary);
  });
}

JXCORE_API int32_t ZUHELP_Msg(int32_t handle, uint32_t number, int16_t insertsLength,
                              const char* inserts, int16_t outputSize, char* output, char* info) {
  return ZUHELP_MsgLang(handle, number, insertsLength, inserts, outputSize, output, info, 0, 0);
}

JXCORE_API void ZUHELP_SetLang(int32_t handle, char primary, char secondary) {
  if (Library* lib = findLibrary(handle)) {
    lib->primary = toUpper(primary);
    lib->secondary = toUpper(secondary);
  }
}

JXCORE_API void ZUHELP_GetLang(int32_t handle, char* primary, char* secondary) {
  Library* lib = findLibrary(handle);
  if (lib == nullptr) return;
  if (primary != nullptr) *primary = lib->primary;
  if (secondary != nullptr) *secondary = lib->secondary;
}

JXCORE_API int32_t ZUHELP_GetLastMsg(int32_t handle, int32_t* number, char* text) {
  Library* lib = findLibrary(handle);
  if (lib == nullptr) return 0;
  if (number != nullptr) *number = static_cast<int32_t>(lib->lastNumber);
  if (text != nullptr) std::memcpy(text, lib->lastInserts.c_str(), lib->lastInserts.size() + 1);
  return 1;
}

JXCORE_API int32_t ZUHELP_Insert(int32_t handle, uint32_t number, char language, char type,
                                 const char* text) {
  Library* lib = findLibrary(handle);
  if (lib == nullptr) return 0;
  return guarded<int32_t>(0, [&] { return insert(*lib, number, language, type, text); });
}

JXCORE_API int32_t ZUHELP_ExportSize(int32_t handle, int32_t* size) {
  Library* lib = findLibrary(handle);
  if (lib == nullptr) return 0;
  int64_t total = 0;
  for (const Entry& e : lib->index) total += int64_t{e.length} + 2;
  if (size != nullptr) *size = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
  return 1;
}

JXCORE_API int32_t ZUHELP_Export(int32_t handle, char* buffer, uint32_t* length) {
  Library* lib = findLibrary(handle);
  if (lib == nullptr || length == nullptr || (buffer == nullptr && *length > 0)) return 0;
  return guarded<int32_t>(0, [&] {
    const std::size_t room = *length;
    std::size_t written = 0;
    int32_t result = 1;
    for (const Entry& e : lib->index) {
      std::string line = lineOf(*lib, e, static_cast<std::size_t>(e.length));
      if (room - written < line.size() + 2) {
        result = 0;
        break;
      }
      std::memcpy(buffer + written, line.data(), line.size());
      std::memcpy(buffer + written + line.size(), "\r\n", 2);
      written += line.size() + 2;
    }
    *length = static_cast<uint32_t>(written);
    return result;
  });
}
