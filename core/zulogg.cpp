// Logs: stamped lines of numbered messages (texts from a message library)
// and free texts in a log file, mirrored to a trace, an attached second
// output and a message stack; hex dumps; and the rotation of numbered
// generations of log files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/handle_registry.h"
#include "core/log_files.h"
#include "core/trace_output.h"
#include "core/zufile_io.h"
#include "jxcore.h"

namespace jxcore {
namespace {

constexpr std::size_t kLineSize = 4096;
constexpr uint32_t kLostWrites = 9905;
constexpr uint32_t kUnreadable = 9906;
constexpr uint32_t kDumpHead = 9907;
constexpr std::size_t kDumpInserts = 128;
constexpr std::size_t kLogRowBytes = 16;
// A dump row: ten blanks, the offset, a blank, 4 x (blank + 8 digits).
constexpr std::size_t kLogRowHexWidth = 55;
constexpr int kMaxGenerationDigits = 7;

struct Log {
  char eyecatcher[4] = {'%', 'L', 'O', 'G'};
  int fd = -1;           // -1: writes nowhere
  bool console = false;  // fd is the standard output, never closed
  std::string fileName;
  int32_t trace = 0;
  int32_t library = 0;
  int attached = -1;  // -1: none
  int32_t useStack = 0;
  uint32_t stackTotal = 0;
  ZULOGG_Message* head = nullptr;  // the oldest line
  ZULOGG_Message* tail = nullptr;
  uint32_t lostWrites = 0;
  char line[kLineSize] = {};

  ~Log() {
    while (head != nullptr) {
      ZULOGG_Message* next = head->next;
      std::free(head);
      head = next;
    }
    if (fd >= 0 && !console) ::close(fd);
  }
};

Log* findLog(int32_t handle) { return findObject<Log>(kAddrTabLog, handle, "%LOG"); }

// ---- The message stack ----

ZULOGG_Message* newMessage(std::string_view a, std::string_view b = {}) {
  auto* m =
      static_cast<ZULOGG_Message*>(std::malloc(sizeof(ZULOGG_Message) + a.size() + b.size() + 1));
  if (m == nullptr) return nullptr;
  m->next = nullptr;
  std::memcpy(m->text, a.data(), a.size());
  std::memcpy(m->text + a.size(), b.data(), b.size());
  m->text[a.size() + b.size()] = '\0';
  return m;
}

void append(Log& log, ZULOGG_Message* m) {
  m->next = nullptr;
  (log.tail != nullptr ? log.tail->next : log.head) = m;
  log.tail = m;
}

void addToTotal(Log& log, std::size_t length) {
  uint64_t sum = uint64_t{log.stackTotal} + length;
  log.stackTotal = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

void takeFromTotal(Log& log, std::size_t length) {
  log.stackTotal = length >= log.stackTotal ? 0 : log.stackTotal - static_cast<uint32_t>(length);
}

// Stacks a copy of the line when the stack is switched on; a line that gets
// no memory is skipped.
void stack(Log& log, std::string_view stamp, std::string_view text) {
  if (log.useStack == 0) return;
  if (ZULOGG_Message* m = newMessage(stamp, text)) {
    append(log, m);
    addToTotal(log, stamp.size() + text.size());
  }
}

// ---- Lines ----

void writeAttached(Log& log, std::string_view block, bool dropOnFailure) {
  if (log.attached < 0) return;
  if (writeAll(log.attached, block.data(), block.size()) != 0 && dropOnFailure) log.attached = -1;
}

int32_t message(Log& log, uint32_t number, int16_t insertsLength, const char* inserts);

// Reports lines lost earlier before the next line; the count is cleared once
// the report reached the file.
void reportLostWrites(Log& log, uint32_t number) {
  if (log.lostWrites == 0 || number == kLostWrites) return;
  char inserts[16];
  std::snprintf(inserts, sizeof inserts, "%u|", log.lostWrites);
  if (message(log, kLostWrites, -1, inserts) > 0) log.lostWrites = 0;
}

int32_t message(Log& log, uint32_t number, int16_t insertsLength, const char* inserts) {
  reportLostWrites(log, number);
  const std::size_t stamp = lineStamp(log.line);
  char info[4] = {};
  // Stamp, text, CR LF and the NUL fit the line buffer.
  const auto room = static_cast<int16_t>(kLineSize - stamp - 2);
  const auto length = static_cast<std::size_t>(
      ZUHELP_Msg(log.library, number, insertsLength, inserts, room, log.line + stamp, info));
  if (number != kLostWrites) stack(log, {log.line, stamp}, {log.line + stamp, length});
  if (log.trace != 0) ZUTRACE_Text(log.trace, log.line + stamp, -1);
  std::memcpy(log.line + stamp + length, "\r\n", 3);
  const std::string_view line(log.line, stamp + length + 2);
  int32_t result = 0;
  if (log.fd >= 0) {
    if (writeBlock(log.fd, line.data(), line.size(), kLogOutput)) {
      result = 1;
    } else if (number != kLostWrites) {
      ++log.lostWrites;
    }
  }
  writeAttached(log, line, true);
  flushOutputs(kLogOutput);
  return result;
}

int32_t text(Log& log, const char* text, int16_t length) {
  reportLostWrites(log, 0);
  std::string_view t;
  if (text != nullptr) t = length < 0 ? std::string_view(text) : std::string_view(text, length);
  char stampText[kStampSize];
  const std::string_view stamp(stampText, lineStamp(stampText));
  stack(log, stamp, t);
  int32_t result = 0;
  if (log.fd >= 0) {
    writeBlock(log.fd, stamp.data(), stamp.size(), kLogOutput);
    bool whole = writeBlock(log.fd, t.data(), t.size(), kLogOutput);
    writeBlock(log.fd, "\r\n", 2, kLogOutput);
    if (whole) {
      result = 1;
    } else {
      ++log.lostWrites;
    }
  }
  if (log.trace != 0)
    ZUTRACE_Text(log.trace, text != nullptr ? text : "", text != nullptr ? length : -1);
  if (log.attached >= 0) {
    writeAttached(log, stamp, true);
    writeAttached(log, t, false);
    writeAttached(log, "\r\n", false);
  }
  flushOutputs(kLogOutput);
  return result;
}

// ---- Dumps ----

// One dump row as logs write it: ten blanks, the offset, a blank ("=" when
// identical rows follow), the bytes in groups of four, blanks up to 55
// columns, then the characters between "  >" and "<".
std::string dumpRow(std::size_t offset, const unsigned char* bytes, const bool* readable,
                    std::size_t n, bool folded) {
  char head[32];
  std::snprintf(head, sizeof head, "%10s%.8lX%c", "", static_cast<unsigned long>(offset),
                folded ? '=' : ' ');
  std::string row = head;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 4 == 0) row += ' ';
    appendHex(row, readable[i] ? bytes[i] : 0);
  }
  row.resize(kLogRowHexWidth, ' ');
  row += "  >";
  for (std::size_t i = 0; i < n; ++i) row += dumpCharacter(bytes[i], readable[i]);
  return row + "<";
}

int32_t dumpToLog(Log& log, const char* label, const void* address, int32_t length) {
  std::string suffix(1, '|');  // not "|" + ...: a false -Wrestrict of g++ 12
  suffix.append(pointerText(address)).append("|").append(std::to_string(length)).append("|");
  std::string inserts = label != nullptr ? label : "";
  if (inserts.size() + suffix.size() >= kDumpInserts)
    inserts.resize(kDumpInserts - 1 - suffix.size());
  message(log, kDumpHead, -1, (inserts + suffix).c_str());
  const auto size = static_cast<std::size_t>(length);
  CallerMemory memory(address, size);
  unsigned char row[kLogRowBytes], next[kLogRowBytes];
  bool readable[kLogRowBytes];
  int32_t result = 0;
  for (std::size_t offset = 0; offset < size;) {
    std::size_t n = std::min(kLogRowBytes, size - offset);
    bool whole = memory.read(offset, n, row, readable);
    std::size_t end = offset + n;
    bool folded = false;
    while (whole && size - end >= kLogRowBytes && memory.read(end, kLogRowBytes, next) &&
           std::memcmp(next, row, kLogRowBytes) == 0) {
      end += kLogRowBytes;
      folded = true;
    }
    std::string r = dumpRow(offset, row, readable, n, folded);
    result = text(log, r.c_str(), static_cast<int16_t>(r.size()));
    offset = end;
  }
  if (const void* fault = memory.firstFault()) {
    char inserts[16];
    std::snprintf(inserts, sizeof inserts, "%.8x|",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(fault)));
    message(log, kUnreadable, -1, inserts);
  }
  return result;
}

// ---- Generations ----

bool readable(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The length of the run of '#' at `at`, at most 7.
std::size_t hashRun(std::string_view name, std::size_t at) {
  std::size_t d = 0;
  while (at + d < name.size() && name[at + d] == '#' && d < kMaxGenerationDigits) ++d;
  return d;
}

int32_t reorg(char* callerName, int32_t generations) {
  const std::string name = substitutePlaceholders(callerName);
  std::string pid(1, '.');  // not "." + ...: a false -Wrestrict of g++ 12
  pid.append(std::to_string(static_cast<unsigned long>(getpid())));
  const std::size_t at = name.find("##");
  if (at == std::string::npos) {
    if (name == "CON:" || name == "DUMMY:") return 1;
    return readable(name + pid) ? 0 : 1;
  }
  const std::size_t digits = hashRun(name, at);
  auto generation = [&](int64_t g) {
    char number[16];
    std::snprintf(number, sizeof number, "%.*lld", static_cast<int>(digits),
                  static_cast<long long>(g));
    return std::string(name).replace(at, digits, number);
  };
  // The caller's name names generation 0 from here on (its placeholders stay).
  std::string_view caller(callerName);
  if (std::size_t callerAt = caller.find("##"); callerAt != std::string_view::npos) {
    std::memset(callerName + callerAt, '0', hashRun(caller, callerAt));
  }
  if (readable(generation(0) + pid)) return 0;
  int64_t limit = 1;
  for (std::size_t i = 0; i < digits; ++i) limit *= 10;
  const int64_t n = std::clamp<int64_t>(static_cast<int16_t>(generations), 0, limit - 1);
  ::unlink(generation(n).c_str());
  for (int64_t g = n; g >= 1; --g)
    renameNoReplace(generation(g - 1).c_str(), generation(g).c_str());
  return 1;
}

// A log created anew: what the name held goes (a link as a link), and only
// a file made now is written, so nothing that was there is emptied or
// written through the name.
int32_t createAnew(const std::string& name, int& fd, std::string* why) {
  ::unlink(name.c_str());
  struct stat st;
  return openOwnFile(name.c_str(), OwnFile::kNew, &fd, &st, why);
}

int32_t reopen(Log& log, const char* newName) {
  if (log.fd < 0) return 0;
  struct stat written {};
  if (log.console) {
    log.console = false;
    log.fileName.clear();
  } else {
    ::fstat(log.fd, &written);
    ::close(log.fd);
  }
  log.fd = -1;
  const std::string to = newName != nullptr ? newName : "";
  int32_t code;
  struct stat st;
  if (renameNoReplace(log.fileName.c_str(), to.c_str()) == 0) {
    code = openOwnFile(to.c_str(), OwnFile::kNewOrEmpty, &log.fd, &st, nullptr, &written);
    log.fileName = to;
  } else {
    code = createAnew(to, log.fd, nullptr);
  }
  if (code != 0) {
    log.fd = -1;
    log.fileName.clear();
  }
  return 0;
}

}  // namespace

int32_t openLog(const char* name, int32_t trace, int32_t library, std::string* why) {
  return guarded<int32_t>(0, [&] {
    std::unique_ptr<Log> log(new Log);
    log->trace = trace;
    log->library = library;
    if (name != nullptr) {
      log->fileName = substitutePlaceholders(name);
      if (log->fileName == "CON:") {
        log->fd = STDOUT_FILENO;
        log->console = true;
      } else if (log->fileName != "DUMMY:") {
        if (createAnew(log->fileName, log->fd, why) != 0) return 0;
      }
    }
    return registerObject(kAddrTabLog, log.release());
  });
}

NameFollowed followLogName(int32_t handle, std::string* why) {
  Log* log = findLog(handle);
  if (log == nullptr || log->fd < 0 || log->console) return NameFollowed::kSame;
  return followName(log->fileName, log->fd, why);
}

}  // namespace jxcore

using namespace jxcore;

JXCORE_API int32_t ZULOGG_Open(const char* name, int32_t trace, int32_t library) {
  return openLog(name, trace, library, nullptr);
}

JXCORE_API int32_t ZULOGG_Close(int32_t handle) { return ZULOGG_CloseEx(handle, 1); }

JXCORE_API int32_t ZULOGG_CloseEx(int32_t handle, int32_t) {
  Log* log = findLog(handle);
  if (log == nullptr) return 0;
  closeObject(kAddrTabLog, handle, log);
  return 1;
}

JXCORE_API int32_t ZULOGG_Msg(int32_t handle, uint32_t number, int16_t insertsLength,
                              const char* inserts) {
  Log* log = findLog(handle);
  return log != nullptr ? message(*log, number, insertsLength, inserts) : 0;
}

JXCORE_API int32_t ZULOGG_Text(int32_t handle, const char* text, int16_t length) {
  Log* log = findLog(handle);
  return log != nullptr ? jxcore::text(*log, text, length) : 0;
}

JXCORE_API int32_t ZULOGG_Attach(int32_t handle, int32_t fd) {
  Log* log = findLog(handle);
  if (log == nullptr || log->attached >= 0) return 0;
  log->attached = fd;
  return 1;
}

JXCORE_API int32_t ZULOGG_Attach2(int32_t handle, int32_t fd) { return ZULOGG_Attach(handle, fd); }

JXCORE_API int32_t ZULOGG_UseMsg(int32_t handle, int32_t flag) {
  Log* log = findLog(handle);
  if (log == nullptr) return 0;
  log->useStack = flag;
  return 1;
}

JXCORE_API int32_t ZULOGG_Trace(int32_t handle, int32_t trace) {
  Log* log = findLog(handle);
  if (log == nullptr) return 0;
  log->trace = trace;
  return 1;
}

JXCORE_API ZULOGG_Message* ZULOGG_GetMsg(int32_t handle) {
  Log* log = findLog(handle);
  if (log == nullptr || log->head == nullptr) return nullptr;
  ZULOGG_Message* m = log->head;
  log->head = m->next;
  if (log->head == nullptr) log->tail = nullptr;
  m->next = nullptr;
  return m;
}

JXCORE_API int32_t ZULOGG_PutMsg(int32_t handle, ZULOGG_Message* message) {
  Log* log = findLog(handle);
  if (log == nullptr || message == nullptr) return 0;
  message->next = log->head;
  log->head = message;
  if (log->tail == nullptr) log->tail = message;
  return 1;
}

JXCORE_API int32_t ZULOGG_AppendMsg(int32_t handle, ZULOGG_Message* message) {
  Log* log = findLog(handle);
  if (log == nullptr || message == nullptr) return 0;
  const char* t = message->text;
  // Eight digits: the line begins with a stamp (all_of stops at the NUL).
  if (!std::all_of(t, t + 8, [](char c) { return isDigit(c); })) {
    char stampText[kStampSize];
    if (ZULOGG_Message* copy = newMessage({stampText, lineStamp(stampText)}, t)) {
      std::free(message);
      message = copy;
    }
  }
  append(*log, message);
  return 1;
}

JXCORE_API int32_t ZULOGG_FreeMsg(int32_t handle, ZULOGG_Message* message) {
  Log* log = findLog(handle);
  if (log == nullptr || message == nullptr) return 0;
  takeFromTotal(*log, std::strlen(message->text));
  std::free(message);
  return 1;
}

JXCORE_API int32_t ZULOGG_GetMsgStack(int32_t handle, char* buffer, int32_t size) {
  Log* log = findLog(handle);
  if (log == nullptr || log->head == nullptr) return 0;
  const bool copying = buffer != nullptr && size > 0;
  if (copying) buffer[0] = '\0';
  int64_t sum = 0;
  std::size_t at = 0;
  for (const ZULOGG_Message* m = log->head; m != nullptr; m = m->next) {
    if (m != log->head) {
      if (copying && at > 0 && size - sum > 1) buffer[at++] = '\n';
      ++sum;
    }
    const std::size_t length = std::strlen(m->text);
    sum += static_cast<int64_t>(length);
    if (copying && sum < size) {
      std::memcpy(buffer + at, m->text, length);
      at += length;
    }
  }
  if (copying) buffer[at] = '\0';
  return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

JXCORE_API uint32_t ZULOGG_GetMsgStackSize(int32_t handle) {
  Log* log = findLog(handle);
  return log != nullptr ? log->stackTotal : 0;
}

JXCORE_API int32_t ZULOGG_Dump(int32_t handle, const char* label, const void* address,
                               int32_t length) {
  Log* log = findLog(handle);
  if (log == nullptr || length <= 0) return 0;
  return guarded<int32_t>(0, [&] { return dumpToLog(*log, label, address, length); });
}

JXCORE_API int32_t ZULOGG_Reorg(char* name, int32_t generations) {
  if (name == nullptr || name[0] == '\0') return 1;
  return guarded<int32_t>(0, [&] { return reorg(name, generations); });
}

JXCORE_API int32_t ZULOGG_ReOpen(int32_t handle, const char* name) {
  Log* log = findLog(handle);
  if (log == nullptr) return 0;
  return guarded<int32_t>(0, [&] { return reopen(*log, name); });
}
