// Trace objects: stamped text lines and hex dumps into a trace file, or, with
// the ring switched on, into eight in-memory blocks of recent entries that
// are written out on request (after a trigger text was traced, for instance).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/handle_registry.h"
#include "core/log_files.h"
#include "core/trace_output.h"
#include "core/zufile_io.h"
#include "jxcore.h"
#include "platform/errors.h"

namespace jxcore {
namespace {

constexpr int32_t kDefaultRingSize = 67108864;
constexpr int32_t kMinimumRingSize = 33554432;
constexpr std::size_t kMaxTraceFileName = 255;
constexpr std::size_t kMaxTrigger = 255;
constexpr int kBlocks = 8;
constexpr int32_t kAlign = 32;
constexpr int32_t kEntryHead = 112;
constexpr std::size_t kTraceRowBytes = 16;
constexpr std::size_t kTraceLineBuffer = 2048;
// The trace file's dump head: the label's room and the head's width.
constexpr std::size_t kFileLabel = 70;
constexpr std::size_t kFileHeadWidth = 111;
// The write-out's dump head: where the address goes behind the stamp.
constexpr std::size_t kRingHeadWidth = 44;
// The hex part of a trace row: 32 blanks, offset, blank, 4 x (blank + 8 digits).
constexpr std::size_t kTraceRowHexWidth = 77;
constexpr std::size_t kFlushChunk = 65536;

enum EntryType : int32_t { kTextEntry = 1, kDumpEntry = 2 };

// A ring entry: this head, then the dump bytes, then the text and its NUL.
// Entries start at multiples of 32 bytes from their block's start.
struct RingEntry {
  char eyecatcher[8];  // "%RTRACE%"
  char id[16];         // "%.8X" of the entry number
  char stamp[32];      // the line stamp when the entry was made
  RingEntry* next;
  const void* source;  // the dumped address
  unsigned char* dump;
  char* text;
  int32_t size;  // of the whole entry, a multiple of 32
  int32_t type;
  int32_t dumpLength;
  char reserved[12];
};
static_assert(sizeof(RingEntry) == kEntryHead);

struct RingBlock {
  char eyecatcher[4] = {'%', 'R', 'T', 'B'};
  int32_t size = 0;  // usable bytes, a multiple of 32
  int32_t used = 0;
  int32_t count = 0;
  unsigned char* memory = nullptr;  // 32-byte aligned
};

struct Trace {
  char eyecatcher[8] = {'%', 'Z', 'U', 'T', 'R', 'A', 'C', 'E'};
  std::string fileName;
  int fd = -1;
  struct stat written {};  // the file last opened under fileName (st_ino 0: none)
  int32_t keepOpen = 1;
  int32_t lastError = 0;
  int32_t userValue = 0;
  RingEntry* head = nullptr;
  RingEntry* tail = nullptr;
  RingBlock blocks[kBlocks];
  int32_t current = 0;
  char ringSwitch = '0';
  char userChar = 'S';
  std::string trigger;
  int32_t triggerFound = 0;
  int32_t ringSize = kDefaultRingSize;
  uint32_t ringBytes = 0;
  uint32_t ringEntries = 0;
  uint32_t entryId = 0;
  char savedStamp[32] = {};

  ~Trace() {
    freeBlocks();
    if (fd >= 0) ::close(fd);
  }
  void freeBlocks() {
    for (RingBlock& b : blocks) {
      std::free(b.memory);
      b = RingBlock{};
    }
  }
  bool ringOn() const { return ringSwitch == '1'; }
};

Trace* findTrace(int32_t handle) { return findObject<Trace>(kAddrTabTrace, handle, "%ZUTRACE"); }

std::string_view textView(const char* text, int64_t length) {
  if (text == nullptr) return {};
  return length < 0 ? std::string_view(text) : std::string_view(text, length);
}

// ---- The file ----

// Appends to the trace file; never through a link, never into a file that
// is not the program's own: one it makes, or the one it wrote before
// (`which`: kNew right after its name was freed).
bool openFile(Trace& t, OwnFile which = OwnFile::kNewOrEmpty) {
  struct stat st;
  int32_t code = openOwnFile(t.fileName.c_str(), which, &t.fd, &st, nullptr,
                             t.written.st_ino != 0 ? &t.written : nullptr);
  if (code == 0) t.written = st;
  if (code != 0) {
    t.fd = -1;
    t.lastError = code;
  }
  return code == 0;
}

void closeTraceFile(Trace& t) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
}

bool openIfClosed(Trace& t) { return t.fd >= 0 || openFile(t); }

// Writes a block to the file, or only to the send callback in ring mode.
void putBlock(Trace& t, std::string_view block) {
  int fd = t.ringOn() ? -1 : t.fd;
  int32_t error = 0;
  if (!writeBlock(fd, block.data(), block.size(), kTraceOutput, &error)) t.lastError = error;
}

// "TRACE.TXT" in TEMP, or in a directory of the user's own when TEMP is
// unset: the name, or empty (and *error set) when that directory can't be
// trusted.
std::string defaultFileName(int32_t* error) {
  const char* temp = std::getenv("TEMP");
  std::string dir;
  if (temp != nullptr && temp[0] != '\0') {
    dir = temp;
  } else {
    dir = "/tmp/jx7-" + std::to_string(geteuid());
    ::mkdir(dir.c_str(), 0700);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
      *error = platform::ERROR_ACCESS_DENIED;
      return {};
    }
  }
  if (dir.back() != '/') dir += '/';
  return dir + "TRACE.TXT";
}

// ---- Dumps ----

// One hex-dump row as traces write it: 32 blanks, the offset, a blank ("="
// when identical rows follow), the bytes in groups of four, blanks up to 77
// columns, then the characters between "  >" and "<", CR LF.
std::string traceRow(std::size_t offset, const unsigned char* bytes, const bool* readable,
                     std::size_t n, bool folded) {
  char head[48];
  std::snprintf(head, sizeof head, "%32s%.8X%c", "", static_cast<unsigned>(offset),
                folded ? '=' : ' ');
  std::string row = head;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 4 == 0) row += ' ';
    appendHex(row, readable == nullptr || readable[i] ? bytes[i] : 0);
  }
  row.resize(kTraceRowHexWidth, ' ');
  row += "  >";
  for (std::size_t i = 0; i < n; ++i)
    row += dumpCharacter(bytes[i], readable == nullptr || readable[i]);
  row += "<\r\n";
  return row;
}

// Hands the rows of `length` bytes that `read` delivers to `emit`, folding
// identical rows while more than 16 bytes remain behind them. read(offset, n,
// bytes, readable) returns whether all n bytes could be read.
template <typename Read, typename Emit>
void dumpRows(std::size_t length, Read read, Emit emit) {
  unsigned char row[kTraceRowBytes], next[kTraceRowBytes];
  bool readable[kTraceRowBytes];
  for (std::size_t offset = 0; offset < length;) {
    std::size_t n = std::min(kTraceRowBytes, length - offset);
    bool whole = read(offset, n, row, readable);
    std::size_t end = offset + n;
    bool folded = false;
    while (whole && n == kTraceRowBytes && length - end > kTraceRowBytes &&
           read(end, kTraceRowBytes, next, nullptr) &&
           std::memcmp(next, row, kTraceRowBytes) == 0) {
      end += kTraceRowBytes;
      folded = true;
    }
    emit(traceRow(offset, row, readable, n, folded));
    offset = end;
  }
}

// The dump head of the trace file: 9909, the label (at most 70 characters)
// padded to 111 columns, the address and the length.
std::string fileDumpHead(std::string_view label, const void* address, std::size_t length) {
  std::string head = "U00009909 TRACE: (";
  head.append(label.substr(0, kFileLabel)).append(")");
  head.resize(std::max(head.size(), kFileHeadWidth), ' ');
  char tail[32];
  std::snprintf(tail, sizeof tail, " %.6lu\r\n", static_cast<unsigned long>(length));
  return head + pointerText(address) + tail;
}

void writeDump(Trace& t, const char* label, const void* address, std::size_t length) {
  char stamp[kStampSize];
  putBlock(t, {stamp, lineStamp(stamp)});
  putBlock(t, fileDumpHead(textView(label, -1), address, length));
  CallerMemory memory(address, length);
  dumpRows(
      length,
      [&](std::size_t offset, std::size_t n, unsigned char* out, bool* readable) {
        return memory.read(offset, n, out, readable);
      },
      [&](const std::string& row) { putBlock(t, row); });
}

// ---- The ring ----

int32_t roundUp(int64_t n) { return static_cast<int32_t>((n + kAlign - 1) / kAlign * kAlign); }

// Eight empty blocks of blockSize bytes; the ring is on unless the size is 0.
// When memory is short the ring is off and the three lines say so.
bool buildBlocks(Trace& t, int32_t blockSize) {
  t.freeBlocks();
  t.head = t.tail = nullptr;
  t.ringBytes = t.ringEntries = 0;
  t.current = 0;
  t.ringSwitch = blockSize > 0 ? '1' : '0';
  if (blockSize <= 0) return true;
  for (RingBlock& b : t.blocks) {
    b.memory = static_cast<unsigned char*>(std::aligned_alloc(kAlign, blockSize));
    if (b.memory == nullptr) {
      std::printf("Unable to allocate memory for ringtrace block\n");
      std::printf("Requested %d bytes\n", blockSize);
      std::printf("Check you REGION parameter\n");
      std::fflush(stdout);
      t.freeBlocks();
      t.ringSwitch = '0';
      return false;
    }
    b.size = blockSize;
  }
  return true;
}

// The eight blocks hold 8/7 of the ring size.
bool buildRing(Trace& t, int32_t ringSize) {
  return buildBlocks(t, ringSize / 7 / kAlign * kAlign);
}

bool inBlock(const RingBlock& b, const void* p) {
  auto* c = static_cast<const unsigned char*>(p);
  return b.memory != nullptr && c >= b.memory && c < b.memory + b.size;
}

// Room for an entry of `size` bytes: behind the tail, or at the start of the
// next block, whose entries then leave the ring.
unsigned char* makeRoom(Trace& t, int32_t size) {
  RingBlock* b = &t.blocks[t.current];
  if (b->used + size > b->size) {
    t.current = (t.current + 1) % kBlocks;
    b = &t.blocks[t.current];
    while (t.head != nullptr && inBlock(*b, t.head)) t.head = t.head->next;
    if (t.head == nullptr) t.tail = nullptr;
    t.ringBytes -= static_cast<uint32_t>(b->used);
    t.ringEntries -= static_cast<uint32_t>(b->count);
    b->used = b->count = 0;
  }
  return b->memory + b->used;
}

// The text of the truncation note, written into the last 64 bytes of a cut area.
constexpr std::size_t kNoteRoom = 64;
void writeNote(char* area, std::size_t cutLength) {
  std::memset(area, 0, kNoteRoom);
  std::snprintf(area, kNoteRoom, "*** DUMP AREA TRUNCATED TO %d bytes ***",
                static_cast<int>(cutLength));
}

// Adds an entry: the text (a dump's label), and for a dump `dumpLength`
// bytes from `source`. Long dumps and texts are cut so that the entry fits
// its block, and end with the truncation note.
void addEntry(Trace& t, EntryType type, std::string_view text, const void* source,
              std::size_t dumpLength) {
  const int32_t blockSize = t.blocks[t.current].size;
  const std::size_t half = static_cast<std::size_t>(blockSize) / 2;
  std::size_t copy = dumpLength;
  bool dumpCut = false;
  if (type == kDumpEntry && static_cast<int64_t>(dumpLength) >= int64_t{blockSize} - 1024) {
    copy = half;
    dumpCut = true;
  }
  // What is left for the text and its NUL, keeping the entry within its block.
  const std::size_t textRoom =
      std::min(half, static_cast<std::size_t>(blockSize) - kEntryHead - copy) - kAlign;
  std::string cut;
  if (text.size() + 1 > textRoom) {
    std::size_t keep = textRoom - 1;
    cut.assign(text.substr(0, keep - kNoteRoom));
    cut.resize(keep, '\0');
    writeNote(cut.data() + keep - kNoteRoom, keep);
    cut.resize(std::strlen(cut.c_str()));
    text = cut;
  }
  const int32_t size = roundUp(int64_t{kEntryHead} + static_cast<int64_t>(copy + text.size()) + 1);
  auto* e = reinterpret_cast<RingEntry*>(makeRoom(t, size));
  std::memset(e, 0, kEntryHead);
  std::memcpy(e->eyecatcher, "%RTRACE%", 8);
  lineStamp(e->stamp);
  e->source = source;
  e->dump = reinterpret_cast<unsigned char*>(e) + kEntryHead;
  e->text = reinterpret_cast<char*>(e->dump + copy);
  e->size = size;
  e->type = type;
  e->dumpLength = static_cast<int32_t>(copy);
  if (copy > 0) {
    CallerMemory memory(source, copy);
    for (std::size_t at = 0; at < copy; at += 16384) {
      memory.read(at, std::min<std::size_t>(16384, copy - at), e->dump + at);
    }
    if (dumpCut) writeNote(reinterpret_cast<char*>(e->dump + copy - kNoteRoom), copy);
  }
  std::memcpy(e->text, text.data(), text.size());
  e->text[text.size()] = '\0';
  (t.tail != nullptr ? t.tail->next : t.head) = e;
  t.tail = e;
  RingBlock& b = t.blocks[t.current];
  b.used += size;
  ++b.count;
  t.ringBytes += static_cast<uint32_t>(size);
  ++t.ringEntries;
  char id[17];
  std::snprintf(id, sizeof id, "%.8X", ++t.entryId);
  std::memcpy(e->id, id, sizeof e->id);
}

// A run of "*" becomes one "*"; a "?" before a "*" gives way to it; a "?"
// behind a "*" or another "?" is dropped.
std::string simplifyTrigger(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '*') {
      if (!out.empty() && out.back() == '?') out.pop_back();
      if (out.empty() || out.back() != '*') out += '*';
    } else if (c == '?') {
      if (out.empty() || (out.back() != '*' && out.back() != '?')) out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

void checkTrigger(Trace& t, std::string_view text) {
  if (t.trigger.empty() || t.triggerFound != 0) return;
  if (ZUSTRNG_MatchC(text.data(), static_cast<int32_t>(text.size()), t.trigger.data(),
                     static_cast<int32_t>(t.trigger.size()), '*', '?') == 1) {
    t.triggerFound = 1;
  }
}

// Collects the write-out's lines and writes them in large blocks.
class WriteOut {
 public:
  explicit WriteOut(Trace& t) : t_(t) {}
  ~WriteOut() { flush(); }
  // A line (without its line end) and CR LF.
  void line(std::string_view text) {
    buffer_.append(text).append("\r\n");
    if (buffer_.size() >= kFlushChunk) flush();
  }
  void raw(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushChunk) flush();
  }
  void flush() {
    if (buffer_.empty()) return;
    int32_t error = 0;
    if (!writeBlock(t_.fd, buffer_.data(), buffer_.size(), kTraceOutput, &error)) {
      t_.lastError = error;
    }
    buffer_.clear();
  }

 private:
  Trace& t_;
  std::string buffer_;
};

std::string stamped(const char* stamp, std::string_view text) {
  return std::string(stamp).append(" ").append(text);
}

void writeCorrupted(WriteOut& out, const RingEntry* e) {
  char first[17];
  std::memcpy(first, e, 16);
  first[16] = '\0';
  char line[160];
  std::snprintf(line, sizeof line,
                "trc_rt_writeout_all, RingTrace linked-list entry is corrupted, EyeCatcher "
                "'%16.16s' is wrong.",
                first);
  out.line(line);
}

void writeEntry(WriteOut& out, const RingEntry* e) {
  if (e->type != kDumpEntry) {
    out.line(stamped(e->stamp, e->text));
    return;
  }
  std::string head = std::string(e->stamp) + "U00009909 TRACE: (" + e->text + ")";
  head.resize(std::strlen(e->stamp) + kRingHeadWidth, ' ');
  char tail[32];
  std::snprintf(tail, sizeof tail, " %.5d", e->dumpLength);
  out.line(
      head.append("  ").append(pointerText(e->source)).append(tail).substr(0, kTraceLineBuffer));
  dumpRows(
      static_cast<std::size_t>(e->dumpLength),
      [&](std::size_t offset, std::size_t n, unsigned char* bytes, bool* readable) {
        std::memcpy(bytes, e->dump + offset, n);
        if (readable != nullptr) std::fill(readable, readable + n, true);
        return true;
      },
      [&](const std::string& row) { out.raw(row); });
}

void writeRing(Trace& t, const char* text) {
  WriteOut out(t);
  if (std::memcmp(t.head->eyecatcher, "%RTRACE%", 8) != 0) {
    writeCorrupted(out, t.head);
    return;
  }
  const char* stamp = t.head->stamp;
  const std::string dashes = "------------------------------------------";
  const std::string equals(127, '=');
  char number[64];
  out.line(stamped(stamp, "Flush ringtrace:"));
  out.line(stamped(stamp, dashes));
  std::snprintf(number, sizeof number, "Maxsize        : %d", t.ringSize);
  out.line(stamped(stamp, number));
  std::snprintf(number, sizeof number, "Size           : %d", static_cast<int32_t>(t.ringBytes));
  out.line(stamped(stamp, number));
  std::snprintf(number, sizeof number, "Number of items: %d", static_cast<int32_t>(t.ringEntries));
  out.line(stamped(stamp, number));
  out.line(stamped(stamp, dashes));
  out.line(equals);
  for (std::string_view rest = textView(text, -1); !rest.empty();) {
    std::size_t lf = rest.find('\n');
    out.line(stamped(stamp, rest.substr(0, lf)));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  out.line(equals);
  const RingEntry* last = t.head;
  for (const RingEntry* e = t.head; e != nullptr; e = e->next) {
    if (std::memcmp(e->eyecatcher, "%RTRACE%", 8) != 0) {
      writeCorrupted(out, e);
      return;
    }
    writeEntry(out, e);
    last = e;
  }
  std::memcpy(t.savedStamp, last->stamp, sizeof t.savedStamp);
  out.line(stamped(t.savedStamp, "End of ringtrace"));
  out.flush();
  if (t.fd >= 0) ::fdatasync(t.fd);
  t.head = t.tail = nullptr;
  t.ringBytes = t.ringEntries = 0;
  t.current = 0;
  for (RingBlock& b : t.blocks) b.used = b.count = 0;
}

// Copies the source's ring into the target's own blocks, entry for entry.
bool copyRing(Trace& target, const Trace& source) {
  if (!buildBlocks(target, source.blocks[0].size)) return false;
  target.ringSize = source.ringSize;
  for (int i = 0; i < kBlocks; ++i) {
    const RingBlock& from = source.blocks[i];
    RingBlock& to = target.blocks[i];
    std::memcpy(to.memory, from.memory, static_cast<std::size_t>(from.used));
    to.used = from.used;
    to.count = from.count;
  }
  // The same entry in the target's blocks.
  auto translate = [&](const RingEntry* e) -> RingEntry* {
    for (int i = 0; i < kBlocks; ++i) {
      if (inBlock(source.blocks[i], e)) {
        auto offset = reinterpret_cast<const unsigned char*>(e) - source.blocks[i].memory;
        return reinterpret_cast<RingEntry*>(target.blocks[i].memory + offset);
      }
    }
    return nullptr;
  };
  for (const RingEntry* e = source.head; e != nullptr; e = e->next) {
    RingEntry* copy = translate(e);
    copy->next = e->next != nullptr ? translate(e->next) : nullptr;
    copy->dump = reinterpret_cast<unsigned char*>(copy) + kEntryHead;
    copy->text = reinterpret_cast<char*>(copy->dump + copy->dumpLength);
  }
  target.head = source.head != nullptr ? translate(source.head) : nullptr;
  target.tail = source.tail != nullptr ? translate(source.tail) : nullptr;
  target.ringBytes = source.ringBytes;
  target.ringEntries = source.ringEntries;
  target.current = source.current;
  return true;
}

int32_t dumpToTrace(int32_t handle, const char* label, const void* address, std::size_t length) {
  Trace* t = findTrace(handle);
  if (t == nullptr) return 0;
  return guarded<int32_t>(0, [&] {
    t->lastError = 0;
    if (t->ringOn()) {
      addEntry(*t, kDumpEntry, textView(label, -1), address, length);
      if (sendCallbackSet()) writeDump(*t, label, address, length);
    } else {
      if (!openIfClosed(*t)) return 0;
      writeDump(*t, label, address, length);
    }
    flushOutputs(kTraceOutput);
    return 1;
  });
}

}  // namespace

int32_t setTraceRing(int32_t handle, int32_t ringSize) {
  Trace* t = findTrace(handle);
  if (t == nullptr) return 0;
  closeTraceFile(*t);
  t->ringSize = ringSize > 0 ? std::max(ringSize, 14336) : 0;
  buildRing(*t, t->ringSize);
  return 1;
}

NameFollowed followTraceName(int32_t handle, std::string* why) {
  Trace* t = findTrace(handle);
  if (t == nullptr || t->fd < 0) return NameFollowed::kSame;
  return followName(t->fileName, t->fd, why);
}

}  // namespace jxcore

using namespace jxcore;

JXCORE_API int32_t ZUTRACE_Open(const char* name) { return ZUTRACE_OpenEx(name, 1); }

JXCORE_API int32_t ZUTRACE_OpenEx(const char* name, int32_t keepOpen) {
  return guarded<int32_t>(0, [&] {
    std::unique_ptr<Trace> t(new Trace);
    t->fileName.reserve(kMaxTraceFileName);  // later names need no memory
    t->keepOpen = keepOpen;
    if (keepOpen > 0) {
      std::string fileName = substitutePlaceholders(textView(name, -1));
      if (fileName.empty()) {
        fileName = defaultFileName(&t->lastError);
      }
      if (fileName.size() > kMaxTraceFileName) {
        t->lastError = platform::ERROR_FILENAME_EXCED_RANGE;
      } else if (!fileName.empty()) {
        t->fileName = fileName;
        ::unlink(fileName.c_str());
        openFile(*t, OwnFile::kNew);
      }
    }
    return registerObject(kAddrTabTrace, t.release());
  });
}

JXCORE_API int32_t ZUTRACE_Close(int32_t handle) {
  Trace* t = findTrace(handle);
  if (t == nullptr) return 0;
  closeObject(kAddrTabTrace, handle, t);
  return 1;
}

JXCORE_API int32_t ZUTRACE_Text(int32_t handle, const char* text, int16_t length) {
  Trace* t = findTrace(handle);
  if (t == nullptr) return 0;
  return guarded<int32_t>(0, [&] {
    t->lastError = 0;
    std::string_view line = textView(text, length);
    if (t->ringOn()) {
      checkTrigger(*t, line);
      addEntry(*t, kTextEntry, line, nullptr, 0);
      if (!sendCallbackSet()) {
        flushOutputs(kTraceOutput);
        return 1;
      }
    } else if (!openIfClosed(*t)) {
      return 0;
    }
    char stamp[kStampSize];
    putBlock(*t, {stamp, lineStamp(stamp)});
    putBlock(*t, line);
    putBlock(*t, "\r\n");
    flushOutputs(kTraceOutput);
    return 1;
  });
}

JXCORE_API int32_t ZUTRACE_Trace(int32_t handle, const char* label, const void* address,
                                 uint16_t length) {
  return dumpToTrace(handle, label, address, length);
}

JXCORE_API int32_t ZUTRACE_Trace2(int32_t handle, const char* label, const void* address,
                                  int32_t length) {
  return dumpToTrace(handle, label, address, length > 0 ? static_cast<std::size_t>(length) : 0);
}

JXCORE_API int32_t ZUTRACE_ReOpen(int32_t handle, const char* name) {
  Trace* t = findTrace(handle);
  if (t == nullptr) return 0;
  return guarded<int32_t>(0, [&] {
    t->lastError = 0;
    std::string_view newName = textView(name, -1);
    if (newName.size() > kMaxTraceFileName) {
      t->lastError = platform::ERROR_FILENAME_EXCED_RANGE;
      return 1;
    }
    if (t->keepOpen <= 0) {
      t->fileName = newName;
      t->written = {};
      return 1;
    }
    bool wasOpen = t->fd >= 0;
    closeTraceFile(*t);
    std::string to(newName);
    if (int32_t code = renameNoReplace(t->fileName.c_str(), to.c_str()); code != 0) {
      t->lastError = code;
    } else {
      t->fileName = to;
    }
    if (wasOpen) openFile(*t);
    return 1;
  });
}

JXCORE_API int32_t ZUTRACE_GetFileName(int32_t handle, char* buffer) {
  Trace* t = findTrace(handle);
  if (buffer == nullptr) return 0;
  buffer[0] = '\0';
  if (t == nullptr) return 0;
  std::memcpy(buffer, t->fileName.c_str(), t->fileName.size() + 1);
  return static_cast<int32_t>(t->fileName.size());
}

JXCORE_API int32_t ZUTRACE_GetLastError(int32_t handle) {
  Trace* t = findTrace(handle);
  return t != nullptr ? t->lastError : 0;
}

JXCORE_API int32_t ZUTRACE_SetOptions(int32_t handle, const ZUTRACE_Options* options) {
  Trace* t = findTrace(handle);
  if (t == nullptr || options == nullptr) return 0;
  return guarded<int32_t>(0, [&] {
    t->ringSize = options->ringSize < kMinimumRingSize ? kDefaultRingSize : options->ringSize;
    t->userValue = options->userValue;
    t->ringSwitch = options->ringSwitch;
    if (t->ringOn()) {
      closeTraceFile(*t);
      buildRing(*t, t->ringSize);
    }
    t->userChar = options->userChar;
    std::string_view trigger(options->trigger, strnlen(options->trigger, sizeof options->trigger));
    t->trigger = simplifyTrigger(trigger.substr(0, kMaxTrigger));
    return 1;
  });
}

JXCORE_API int32_t ZUTRACE_GetOptions(int32_t handle, ZUTRACE_Options* options) {
  Trace* t = findTrace(handle);
  if (t == nullptr || options == nullptr) return 0;
  std::memset(options, 0, sizeof *options);
  options->ringSize = t->ringSize;
  options->userValue = t->userValue;
  options->ringSwitch = t->ringSwitch;
  options->userChar = t->userChar;
  std::memcpy(options->trigger, t->trigger.c_str(), t->trigger.size() + 1);
  return 1;
}

JXCORE_API int32_t ZUTRACE_TriggerTextFound(int32_t handle) {
  Trace* t = findTrace(handle);
  if (t == nullptr) return 0;
  int32_t found = t->triggerFound;
  t->triggerFound = 0;
  return found;
}

JXCORE_API int32_t ZUTRACE_DumpMemory(int32_t handle, const char* fileName, const char* text) {
  Trace* t = findTrace(handle);
  if (t == nullptr) return 0;
  if (t->fd < 0) {
    std::string_view name = textView(fileName, -1);
    if (!name.empty() && name.size() <= kMaxTraceFileName && name != t->fileName) {
      t->fileName = name;  // within the room reserved at Open
      t->written = {};
    }
    if (!openFile(*t)) return 0;
  }
  if (t->ringSwitch != '0' && t->ringEntries > 0 && t->head != nullptr) {
    guarded<bool>(false, [&] {
      writeRing(*t, text);
      return true;
    });
  }
  closeTraceFile(*t);
  return 0;
}

JXCORE_API int32_t ZUTRACE_CopyMemToClass(int32_t target, int32_t source) {
  Trace* to = findTrace(target);
  Trace* from = findTrace(source);
  if (to == nullptr || from == nullptr || to == from || !from->ringOn()) return 0;
  closeTraceFile(*to);
  copyRing(*to, *from);  // allocates nothing but the blocks
  return 0;
}
