#include "agent/base/trace_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/base/crash_log.h"
#include "agent/base/date_time.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_internal.h"
#include "agent/base/memory.h"
#include "agent/base/path.h"
#include "agent/base/signal_safe_text.h"
#include "agent/base/system_time.h"
#include "agent/base/thread.h"
#include "agent/base/vector.h"
#include "platform/event_log.h"
#include "platform/files.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::size_t kDumpHeaderSize = TraceLog::kDumpHeaderSize;
constexpr std::size_t kTitleWidth = 54;

void putLE32(unsigned char* p, std::uint32_t v) noexcept {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

std::uint32_t getLE32(const unsigned char* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The bytes of one hex row: 2 digits per byte, a blank after every fourth
// position, missing bytes as blanks: always 36 characters.
char* formatHexRow(const unsigned char* bytes, std::size_t length, char* out) noexcept {
  for (std::size_t i = 0; i < 16; ++i) {
    if (i < length) {
      *out++ = kHex[bytes[i] >> 4];
      *out++ = kHex[bytes[i] & 0xF];
    } else {
      *out++ = ' ';
      *out++ = ' ';
    }
    if (i % 4 == 3) *out++ = ' ';
  }
  return out;
}

tstring joinPath(const tstring& directory, const tstring& name) {
  tstring path = directory;
  if (path.empty() || path.c_str()[path.length() - 1] != '/') path.append('/');
  return path.append(name);
}

bool isTraceDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// ---- lock ----

TraceLog::Guard::Guard(TraceLog& log) noexcept : lock_(log.lock_) {
  if (crashInProgress()) {
    held_ = lock_.tryEnter(kCrashLockMillis);
  } else {
    lock_.enter();
    held_ = true;
  }
}

TraceLog::Guard::~Guard() {
  if (held_) lock_.leave();
}

// ---- life ----

TraceLog::TraceLog(const sys::Clock& clock) : clock_(clock) {}

TraceLog::~TraceLog() {
  if (!file_.isClosed() || lineBuffer_ != nullptr || memory_ != nullptr) close();
}

bool TraceLog::open(const tstring& name, int options, long long size, int generations,
                    bool showThreadId, const tstring& trigger) {
  {
    Guard guard(*this);
    if (!guard.held()) return false;
    if (!file_.isClosed() || lineBuffer_ != nullptr) close();
    generations_ = generations < 1                 ? 1
                   : generations > kMaxGenerations ? kMaxGenerations
                                                   : generations;
    size_ = size;
    showThreadId_ = showThreadId;
    options_ = options;
    namePattern_ = name;
    lastMovedPath_.clear();
    tstring path;
    try {
      if ((options & kNumberedSet) != 0) {
        const sys::Path absolute = sys::Path(name).toAbsolutePath();
        directory_ = absolute.getParent();
        const tstring namePart = absolute.getFileName().getText();
        // Another program's log is neither moved nor written: the set is not ours.
        const std::int64_t hashes = namePart.find(tstring("##"));
        const tstring current =
            hashes < 0 ? namePart
                       : namePart.substring(0, static_cast<std::size_t>(hashes)) + "00" +
                             namePart.substring(static_cast<std::size_t>(hashes) + 2);
        path = joinPath(directory_.getText(), current);
        if (platform::logFileInUse(path.c_str())) {
          throw sys::IOException::withText(platform::logFileRefusal(EBUSY));
        }
        path.clear();
        fileName_ = nextGenerationName(namePart);
        path = joinPath(directory_.getText(), fileName_);
      } else {
        path = name;
      }
      openFile(path);
    } catch (sys::IOException& e) {
      openFailedPath_ = !path.empty() ? path : !lastMovedPath_.empty() ? lastMovedPath_ : name;
      openFailureReason_ = e.what();
      platform::reportEvent(platform::EventType::kError, 0, 1000, openFailureLine({}).c_str());
      return false;
    }
    openFailedPath_.clear();
    openFailureReason_.clear();
    bytesWritten_ = 0;
    lineBuffer_ = static_cast<char*>(sys::heap::allocateZeroed(kLineSize));
    if (lineBuffer_ == nullptr) throwOutOfMemory(kLineSize);
    formatBuffer_ = static_cast<char*>(sys::heap::allocateZeroed(kLineSize));
    if (formatBuffer_ == nullptr) throwOutOfMemory(kLineSize);
    lineSize_ = kLineSize;
    if ((options & kMemoryTrace) != 0) createMemoryTrace(size);
  }
  Guard guard(*this);
  setTriggerString(trigger, false);
  listener_ = nullptr;
  return true;
}

tstring TraceLog::openFailure(const tstring& setting) {
  Guard guard(*this);
  return openFailureLine(setting);
}

tstring TraceLog::openFailureLine(const tstring& setting) const {
  if (openFailedPath_.empty()) return tstring();
  return tstring("Unable to open Log file '") + openFailedPath_ + "'" +
         (setting.empty() ? tstring() : tstring(" (") + setting + ")") + ", reason: '" +
         openFailureReason_ + "'.";
}

bool TraceLog::reopen() { return open(namePattern_, kNumberedSet, 0, 1, true, tstring()); }

void TraceLog::close() {
  Guard guard(*this);
  if (!guard.held()) return;
  if (memory_ != nullptr) {
    writeLine(" - Memory trace will be written out.");
    memory_->writeTo(*this, true);
    deleteMemoryTrace();
    writeLine(" - Memory trace completed.");
  }
  releaseLineBuffers();
  try {
    file_.close();
  } catch (sys::IOException&) {
    // The handle is gone in any case.
  }
  if (!crashInProgress()) trigger_.clear();
}

bool TraceLog::isOpen() {
  Guard guard(*this);
  return guard.held() && !file_.isClosed();
}

void TraceLog::openFile(const tstring& path) {
  // A rotation's new generation (or the one file of a set without "##") starts empty.
  file_ = openLogDescriptor(path, platform::LogFileOpen::kFresh, -1, nullptr);
  openedPath_ = path;
}

sys::descriptor TraceLog::openLogDescriptor(const tstring& path, platform::LogFileOpen how,
                                            int replacing, long long* size) {
  sys::checkLocalPath(path.c_str());
  // Traces and logs may show what the agent was given: the owner reads them.
  const int fd = platform::openLogFile(path.c_str(), how, 0600, replacing);
  if (fd < 0) {
    const int error = errno;
    if (const char* refusal = platform::logFileRefusal(error)) {
      throw sys::IOException::withText(refusal);
    }
    sys::throwPathError(error, path.c_str());
  }
  sys::descriptor d = sys::fileDescriptor(fd);
  if (how == platform::LogFileOpen::kAppend) {
    struct stat st;
    const long long at = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    d.state.mode = sys::kAppendMode;
    d.state.position = static_cast<std::uint64_t>(at);
    if (size != nullptr) *size = at;
  } else if (size != nullptr) {
    *size = 0;
  }
  return d;
}

bool TraceLog::reopenFile(tstring* refusal) {
  Guard guard(*this);
  if (!guard.held() || file_.isClosed() || openedPath_.empty()) return false;
  // Whoever may write the log's directory may put anything under its name:
  // a link there is not followed, a FIFO or device not waited on, and a file
  // of another user (or another's file under a second name) not written into.
  sys::descriptor fresh;
  long long size = 0;
  try {
    fresh = openLogDescriptor(openedPath_, platform::LogFileOpen::kAppend,
                              static_cast<int>(file_.handle), &size);
  } catch (sys::IOException& e) {
    if (refusal != nullptr) *refusal = e.what();
    return false;
  }
  try {
    file_.close();
  } catch (sys::IOException&) {
    // The handle is gone in any case.
  }
  file_ = fresh;
  bytesWritten_ = size;
  partialLine_ = false;
  return true;
}

tstring TraceLog::filePath() {
  Guard guard(*this);
  return file_.isClosed() ? tstring() : openedPath_;
}

unsigned long long TraceLog::lostLines() {
  Guard guard(*this);
  return lostLines_;
}

void TraceLog::releaseLineBuffers() noexcept {
  lineSize_ = 0;
  // The heap is no place for a signal handler: a crash leaves the buffers.
  if (!crashInProgress()) {
    sys::heap::release(lineBuffer_);
    sys::heap::release(formatBuffer_);
  }
  lineBuffer_ = nullptr;
  formatBuffer_ = nullptr;
}

// ---- lines ----

void TraceLog::blankLineEnds(char* text, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
  }
}

std::size_t TraceLog::formatPrefix(char* out, std::size_t room) {
  const std::size_t length = showThreadId_ ? 29 : 20;
  if (room <= length) return 0;
  char* p = out;
  if (showThreadId_) {
    const std::uint32_t id = sys::currentThreadId();
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(id >> shift) & 0xF];
    *p++ = ' ';
  }
  // No localtime_r while a crash is written: the offset it found last serves.
  const SystemTime time =
      crashInProgress()
          ? systemTimeFromUnixMillis(clock_.nowMillis() + sys::lastUtcOffset() * 1000LL)
          : clock_.localTime();
  p += formatSystemTime(time, p, 19);
  *p++ = ' ';
  return length;
}

int TraceLog::composeLine(const char* text, std::size_t textLength, char* out) {
  const std::size_t prefix = formatPrefix(out, kLineSize);
  if (textLength > kLineSize - prefix - 2) textLength = kLineSize - prefix - 2;
  std::memcpy(out + prefix, text, textLength);
  blankLineEnds(out + prefix, textLength);
  out[prefix + textLength] = '\r';
  out[prefix + textLength + 1] = '\n';
  return static_cast<int>(prefix + textLength + 2);
}

int TraceLog::trace(const char* format, ...) {
  Guard guard(*this);
  if (!guard.held() || lineBuffer_ == nullptr) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(formatBuffer_, lineSize_, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= lineSize_) n = static_cast<int>(lineSize_ - 1);
  const int length = composeLine(formatBuffer_, static_cast<std::size_t>(n), lineBuffer_);
  return afterWrite(write(lineBuffer_, static_cast<unsigned>(length)), false);
}

int TraceLog::write(const char* line, unsigned length) {
  int result;
  if (memory_ != nullptr) {
    if (unsigned char* place = memory_->allocate(length, '1')) std::memcpy(place, line, length);
    result = static_cast<int>(length);
  } else {
    result = writeRaw(line, length);
  }
  return matchesTrigger(line, length) ? -1 : result;
}

int TraceLog::writeLocked(const char* line, int length) {
  Guard guard(*this);
  if (!guard.held() || length < 0) return 0;
  return afterWrite(write(line, static_cast<unsigned>(length)), true);
}

int TraceLog::afterWrite(int result, bool closeNow) {
  if (result == -1) {
    handleTriggerMatch(closeNow);
    return -1;
  }
  if (sizeExceeded()) {
    bytesWritten_ = 0;
    switchFile();
  }
  return result;
}

void TraceLog::writeLine(const char* text) {
  char line[kLineSize];
  const int length = composeLine(text, std::strlen(text), line);
  writeRaw(line, static_cast<std::size_t>(length));
}

int TraceLog::writeRaw(const void* data, std::size_t length) {
  if (file_.isClosed() || length == 0) return 0;
  if (lostLines_ != 0) {
    const unsigned long long lost = lostLines_;
    if (!reportLostLines()) {
      const int err = errno;
      ++lostLines_;
      if (!crashInProgress()) onWriteFailed(err);
      return 0;
    }
    if (!crashInProgress()) onWrittenAgain(lost);
  }
  errno = 0;
  const std::int64_t n = file_.writeOp(file_, const_cast<void*>(data), length, &file_.state);
  if (n < static_cast<std::int64_t>(length)) {
    // A full disk: the line is lost (or its start only written); counted.
    const int err = errno;
    ++lostLines_;
    partialLine_ = n > 0;
    if (!crashInProgress()) onWriteFailed(err);
  }
  if (n <= 0) return 0;
  bytesWritten_ += n;
  return static_cast<int>(n);
}

bool TraceLog::reportLostLines() {
  char line[kLineSize];
  std::size_t length = 0;
  if (partialLine_) {
    line[length++] = '\r';
    line[length++] = '\n';
  }
  length += formatLostLines(line + length, sizeof line - length - 2, lostLines_);
  line[length++] = '\r';
  line[length++] = '\n';
  errno = 0;
  const std::int64_t n = file_.writeOp(file_, line, length, &file_.state);
  if (n < static_cast<std::int64_t>(length)) {
    partialLine_ = partialLine_ || n > 0;
    return false;
  }
  bytesWritten_ += n;
  lostLines_ = 0;
  partialLine_ = false;
  return true;
}

std::size_t TraceLog::formatLostLines(char* out, std::size_t room, unsigned long long count) {
  const std::size_t prefix = formatPrefix(out, room);
  const int n = std::snprintf(out + prefix, room - prefix,
                              "- %llu lines could not be written and are missing here.", count);
  return prefix + (n < 0 ? 0 : std::min(static_cast<std::size_t>(n), room - prefix - 1));
}

void TraceLog::onWriteFailed(int) {}

void TraceLog::onWrittenAgain(unsigned long long) {}

void TraceLog::handleTriggerMatch(bool closeNow) {
  writeLine("- TRACE file will be closed due to the match of the trace trigger string.");
  options_ &= ~kMemoryTrace;
  bytesWritten_ = 0;
  size_ = 0;
  if (listener_ != nullptr) listener_->onTraceClosed();
  if (!closeNow) writeOutMemoryTrace();
  close();
}

bool TraceLog::sizeExceeded() const noexcept {
  return (options_ & kMemoryTrace) == 0 && (options_ & kNumberedSet) != 0 && size_ > 0 &&
         bytesWritten_ > size_;
}

// ---- trigger ----

void TraceLog::setTriggerString(const tstring& text, bool storeOnly) {
  Guard guard(*this);
  trigger_ = text;
  triggerMode_ = text.empty() ? 0 : storeOnly ? kTriggerStoreOnly : kTriggerMatch;
}

void TraceLog::setTraceListener(TraceListener* listener) {
  Guard guard(*this);
  listener_ = listener;
}

// The whole line against the pattern, case-sensitively: '*' any run, '?' one
// character.
bool TraceLog::matchesTrigger(const char* line, std::size_t length) const noexcept {
  if (triggerMode_ != kTriggerMatch) return false;
  return sys::matchesMask(line, length, trigger_.c_str(), trigger_.length(), false);
}

// ---- dumps ----

int TraceLog::dump(const char* title, const void* data, unsigned length) {
  Guard guard(*this);
  if (!guard.held()) return 0;
  // A dump is never matched against the trigger: only the size switch follows.
  return afterWrite(dumpWith("DUMP: ", title, data, length), false);
}

int TraceLog::traceData(const char* title, const void* data, unsigned length) {
  Guard guard(*this);
  if (!guard.held() || file_.isClosed()) return 0;
  return dumpWith("- U00009909 TRACE: ", title, data, length);
}

int TraceLog::dumpWith(const char* text, const char* title, const void* data, unsigned length) {
  char header[kDumpHeaderSize];
  const std::size_t h =
      lineBuffer_ != nullptr ? formatDumpHeader(header, text, title, data, length, length) : 0;
  return writeDump(header, h, data, length);
}

int TraceLog::writeDump(const char* header, std::size_t h, const void* data, unsigned shown) {
  if (memory_ != nullptr) {
    const std::uint64_t payload = static_cast<std::uint64_t>(shown) + h + 8;
    unsigned char* place = payload <= MemoryRing::kBlockSize
                               ? memory_->allocate(static_cast<std::uint32_t>(payload), '2')
                               : nullptr;
    if (place != nullptr) {
      putLE32(place, static_cast<std::uint32_t>(h));
      std::memcpy(place + 4, header, h);
      putLE32(place + 4 + h, shown);
      if (shown > 0) std::memcpy(place + 8 + h, data, shown);
    }
    return static_cast<int>(h);
  }
  return writeRaw(header, h) + writeHexRows(data, shown);
}

std::size_t TraceLog::formatDumpHeader(char* area, const char* text, const char* title,
                                       const void* data, unsigned length, unsigned shown) {
  std::memset(area, 0, kDumpHeaderSize);
  std::size_t pos = formatPrefix(area, kDumpHeaderSize);
  const std::size_t textLength = std::strlen(text);
  std::memcpy(area + pos, text, textLength);
  pos += textLength;
  if (title == nullptr) {
    std::memset(area + pos, ' ', kTitleWidth - 1);
    pos += kTitleWidth - 1;
  } else {
    const std::size_t titleLength = ::strnlen(title, kTitleWidth);
    if (titleLength < kTitleWidth) {
      std::memcpy(area + pos, title, titleLength);
      std::memset(area + pos + titleLength, ' ', kTitleWidth - titleLength);
      pos += kTitleWidth;
    } else {
      std::memcpy(area + pos, title, 49);
      std::memcpy(area + pos + 49, "...", 3);
      pos += 52;
    }
  }
  int n = std::snprintf(area + pos, kDumpHeaderSize - pos, "- 0x%016llX, %.8u\r\n",
                        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(data)),
                        length);
  if (n > 0) pos += static_cast<std::size_t>(n);
  if (shown < length && pos < kDumpHeaderSize) {
    // Aligned with the rows' offsets: how much of the length they show.
    n = std::snprintf(area + pos, kDumpHeaderSize - pos, "%23s%u of %u bytes shown\r\n", "", shown,
                      length);
    if (n > 0) pos += static_cast<std::size_t>(n);
  }
  return pos < kDumpHeaderSize ? pos : kDumpHeaderSize - 1;
}

namespace {

// The dump rows of `length` bytes, each handed to `emit` with its length: 16
// bytes a row (offset, hex, characters); a run of equal rows shows its first
// row, marked '=', and the row that ends it.
template <class Emit>
void forEachHexRow(const unsigned char* bytes, std::size_t length, Emit&& emit) noexcept {
  const std::size_t rows = (length + 15) / 16;
  bool inRun = false;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t offset = r * 16;
    const std::size_t n = length - offset < 16 ? length - offset : 16;
    const bool last = r + 1 == rows;
    const std::size_t nextLength =
        last ? 0 : (length - offset - 16 < 16 ? length - offset - 16 : 16);
    const bool equalsNext =
        !last && nextLength == n && std::memcmp(bytes + offset, bytes + offset + 16, n) == 0;
    char mark = ' ';
    if (!last && inRun) {
      // Inside a run of equal rows: left out; the run ends before a different row.
      inRun = equalsNext;
      continue;
    }
    if (!last && equalsNext) {
      mark = '=';
      inRun = true;
    }
    char row[96];
    char* end = row;
    for (int i = 0; i < 23; ++i) *end++ = ' ';
    for (int shift = 28; shift >= 0; shift -= 4) *end++ = kHex[(offset >> shift) & 0xF];
    *end++ = mark;
    *end++ = ' ';
    *end++ = ' ';
    end = formatHexRow(bytes + offset, n, end);
    *end++ = ' ';
    *end++ = '>';
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = bytes[offset + i];
      *end++ = c < 32 || c > 126 ? '.' : static_cast<char>(c);
    }
    *end++ = '<';
    *end++ = '\r';
    *end++ = '\n';
    emit(row, static_cast<std::size_t>(end - row));
  }
}

}  // namespace

TraceLog::RowsSize TraceLog::hexRowsSize(const void* data, std::size_t length) noexcept {
  RowsSize size;
  forEachHexRow(static_cast<const unsigned char*>(data), length,
                [&](const char*, std::size_t rowLength) {
                  ++size.lines;
                  size.bytes += rowLength;
                });
  return size;
}

int TraceLog::writeHexRows(const void* data, std::size_t length) {
  if (lineBuffer_ == nullptr || length == 0) return 0;
  int written = 0;
  std::size_t gathered = 0;
  forEachHexRow(static_cast<const unsigned char*>(data), length,
                [&](const char* row, std::size_t rowLength) {
                  if (gathered + rowLength > lineSize_) {
                    written += writeRaw(lineBuffer_, gathered);
                    gathered = 0;
                  }
                  std::memcpy(lineBuffer_ + gathered, row, rowLength);
                  gathered += rowLength;
                });
  written += writeRaw(lineBuffer_, gathered);
  return written;
}

void writeHexRowsTo(int fd, const void* data, std::size_t length) noexcept {
  SignalSafeText out;
  forEachHexRow(static_cast<const unsigned char*>(data), length,
                [&](const char* row, std::size_t rowLength) {
                  if (out.length() + rowLength > SignalSafeText::kSize) out.flush(fd);
                  out.text(row, rowLength);
                });
  out.flush(fd);
}

// ---- options and switching ----

bool TraceLog::setOptions(int options, long long size, const tstring& trigger) {
  Guard guard(*this);
  if (!guard.held()) return false;
  options_ = options;
  size_ = size;
  setTriggerString(trigger, false);
  listener_ = nullptr;
  writeOutMemoryTrace();
  if ((options & kMemoryTrace) != 0 && size != 0) createMemoryTrace(size);
  return switchFile();
}

bool TraceLog::switchFile() {
  Guard guard(*this);
  if (!guard.held()) return false;
  if (file_.isClosed()) return true;
  try {
    file_.close();
  } catch (sys::IOException& e) {
    std::printf("Unable to close log file, reason: '%s'.\n", e.what());
  }
  if ((options_ & kNumberedSet) != 0) {
    tstring path;
    lastMovedPath_.clear();
    try {
      const tstring namePart = sys::Path(namePattern_).getFileName().getText();
      fileName_ = nextGenerationName(namePart);
      path = joinPath(directory_.getText(), fileName_);
      // Without "##" the one file is the whole set: it is replaced.
      openFile(path);
    } catch (sys::IOException& e) {
      std::printf("Unable to reopen log file '%s'.\n",
                  (!path.empty() ? path : lastMovedPath_).c_str());
      std::printf("%s\n", e.what());
      std::fflush(stdout);
      return false;
    }
  }
  bytesWritten_ = 0;
  return true;
}

void TraceLog::flush() {
  Guard guard(*this);
  if (!guard.held()) return;
  try {
    file_.flush();
  } catch (sys::IOException&) {
    // A trace that can't be flushed is still written.
  }
}

// ---- the numbered set ----

tstring TraceLog::nextGenerationName(const tstring& namePart) {
  const std::int64_t hashes = namePart.find(tstring("##"));
  if (hashes < 0) return namePart;
  const auto at = static_cast<std::size_t>(hashes);
  const tstring prefix = namePart.substring(0, at);
  const tstring suffix = namePart.substring(at + 2);

  // Generation files are exactly prefix, two digits and suffix.
  SimpleTable<tstring> candidates;
  {
    sys::DirectoryStream entries(directory_, prefix + "*" + suffix);
    while (entries.next()) {
      const sys::Path& entry = entries.current();
      const char* name = entry.c_str() + entry.namePosition();
      const std::size_t length = std::strlen(name);
      if (length != prefix.length() + 2 + suffix.length() ||
          std::memcmp(name, prefix.c_str(), prefix.length()) != 0 || !isTraceDigit(name[at]) ||
          !isTraceDigit(name[at + 1]) ||
          std::memcmp(name + at + 2, suffix.c_str(), suffix.length()) != 0) {
        continue;
      }
      struct stat st;
      if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      candidates.add(tstring(name, length));
    }
  }
  candidates.sort();

  // From the highest number down, so that every move goes to a free name.
  for (std::size_t i = candidates.count(); i-- > 0;) {
    const tstring& name = candidates.at(i);
    const int n = (name.c_str()[at] - '0') * 10 + (name.c_str()[at + 1] - '0');
    lastMovedPath_ = joinPath(directory_.getText(), name);
    const sys::Path file = sys::Path::native(lastMovedPath_.c_str());
    if (n + 1 < generations_) {
      // n + 1 < generations <= 100: always two digits.
      const char number[3] = {static_cast<char>('0' + (n + 1) / 10),
                              static_cast<char>('0' + (n + 1) % 10), '\0'};
      const tstring target = joinPath(directory_.getText(), prefix + number + suffix);
      file.move(sys::Path::native(target.c_str()), sys::Path::kReplaceExisting);
    } else if (file.exists()) {
      file.remove();
    }
  }
  return prefix + "00" + suffix;
}

tstring TraceLog::timestampedFileName() {
  Guard guard(*this);
  sys::Path parent = sys::Path(namePattern_).getParent();
  if (parent.empty()) parent = sys::Path::native(".");
  const std::int64_t millis =
      sys::millisFromFileTime(sys::fileTimeFromUnixMillis(clock_.nowMillis()));
  char name[32];
  std::snprintf(name, sizeof name, "T%lld.log", static_cast<long long>(millis));
  return joinPath(parent.toAbsolutePath().getText(), name);
}

// ---- memory trace ----

void TraceLog::setMemoryTraceLimit(long long bytes) {
  Guard guard(*this);
  memoryLimit_ = bytes > 0 ? bytes : kDefaultMemoryLimit;
}

void TraceLog::createMemoryTrace(long long size) {
  if (size > memoryLimit_) {
    char text[128];
    std::snprintf(text, sizeof text, "- Memory trace of %lld bytes limited to %lld bytes.", size,
                  memoryLimit_);
    writeLine(text);
    size = memoryLimit_;
  }
  // One ring at a time: a ring of the same blocks is emptied and kept, any
  // other goes before the new one is made, so that a replacement never holds
  // two rings of up to the limit each. What the old one held was written out
  // before (setOptions).
  if (memory_ != nullptr && memory_->blockCount() == MemoryRing::blocksFor(size)) {
    memory_->clear();
    return;
  }
  deleteMemoryTrace();
  memory_ = new MemoryRing(size);
}

void TraceLog::deleteMemoryTrace() noexcept {
  if (!crashInProgress()) delete memory_;
  memory_ = nullptr;
}

bool TraceLog::hasMemoryTrace() {
  Guard guard(*this);
  return guard.held() && memory_ != nullptr;
}

void TraceLog::writeOutMemoryTrace() {
  if (memory_ == nullptr) return;
  writeLine(" - Memory trace will be written out.");
  memory_->writeTo(*this, true);
  writeLine("- Memory trace completed.");
  if ((options_ & kMemoryTrace) == 0) {
    deleteMemoryTrace();
    writeLine(" - Memory trace deleted.");
  }
}

bool TraceLog::dumpMemoryTrace(TraceLog* target) {
  if (target == nullptr || !target->isOpen()) return false;
  Guard guard(*this);
  if (!guard.held()) return false;
  Guard targetGuard(*target);
  if (!targetGuard.held()) return false;
  if (memory_ != nullptr) {
    memory_->writeTo(*target, false);
  } else {
    trace("%s", "No memory trace available.");
  }
  return true;
}

bool TraceLog::flushMemoryTrace(const tstring& fileName) {
  Guard guard(*this);
  if (!guard.held() || memory_ == nullptr) return false;
  TraceLog copy(clock_);
  if (!copy.open(fileName, kNumberedSet, 0, 1, true, tstring())) return false;
  {
    Guard copyGuard(copy);
    memory_->writeTo(copy, false);
  }
  copy.close();
  return true;
}

// ---- state ----

int TraceLog::getOptions() {
  Guard guard(*this);
  return options_;
}

long long TraceLog::getSize() {
  Guard guard(*this);
  return size_;
}

long long TraceLog::getBytesWritten() {
  Guard guard(*this);
  return bytesWritten_;
}

int TraceLog::getTriggerMode() {
  Guard guard(*this);
  return triggerMode_;
}

tstring TraceLog::getTriggerString() {
  Guard guard(*this);
  return trigger_;
}

// ---- the ring of blocks ----

std::size_t TraceLog::MemoryRing::blocksFor(long long size) noexcept {
  const long long whole = size > 0 ? size - size % kBlockSize : 0;
  if (whole < 2LL * kBlockSize) return 3;
  return static_cast<std::size_t>(whole / kBlockSize) + 1;
}

TraceLog::MemoryRing::MemoryRing(long long size) : count_(blocksFor(size)) {
  const std::size_t bytes = sys::heap::arrayBytes(count_, sizeof(Block));
  blocks_ = static_cast<Block*>(sys::heap::allocateZeroed(bytes));
  if (blocks_ == nullptr) throwOutOfMemory(bytes);
  for (std::size_t i = 0; i < count_; ++i) {
    blocks_[i].data = static_cast<unsigned char*>(sys::heap::allocateZeroed(kBlockSize));
    if (blocks_[i].data == nullptr) {
      for (std::size_t j = 0; j < i; ++j) sys::heap::release(blocks_[j].data);
      sys::heap::release(blocks_);
      throwOutOfMemory(kBlockSize);
    }
  }
}

void TraceLog::MemoryRing::clear() noexcept {
  for (std::size_t i = 0; i < count_; ++i) blocks_[i].used = 0;
  first_ = 0;
  current_ = 0;
}

TraceLog::MemoryRing::~MemoryRing() {
  for (std::size_t i = 0; i < count_; ++i) sys::heap::release(blocks_[i].data);
  sys::heap::release(blocks_);
}

unsigned char* TraceLog::MemoryRing::allocate(std::uint32_t payload, char type) noexcept {
  const std::uint64_t need = static_cast<std::uint64_t>(payload) + kRecordHead;
  if (need > kBlockSize) return nullptr;
  Block* block = &at(current_);
  if (kBlockSize - block->used < need) {
    if (current_ + 1 < count_) {
      ++current_;
    } else {
      // Every block is full: the oldest is emptied and takes the record.
      at(0).used = 0;
      first_ = (first_ + 1) % count_;
      current_ = count_ - 1;
    }
    block = &at(current_);
    if (kBlockSize - block->used < need) return nullptr;
  }
  const std::uint32_t free = kBlockSize - block->used;
  std::uint64_t length = (need + 7) & ~std::uint64_t{7};
  if (length > free) length = free;
  unsigned char* record = block->data + block->used;
  std::memcpy(record, "REC", 3);
  record[3] = static_cast<unsigned char>(type);
  putLE32(record + 4, payload);
  putLE32(record + 8, static_cast<std::uint32_t>(length));
  block->used += static_cast<std::uint32_t>(length);
  return record + kRecordHead;
}

void TraceLog::MemoryRing::writeTo(TraceLog& target, bool empty) {
  for (std::size_t position = 0; position < count_; ++position) {
    Block& block = at(position);
    std::uint32_t offset = 0;
    while (block.used - offset >= kRecordHead) {
      const unsigned char* record = block.data + offset;
      const std::uint32_t payload = getLE32(record + 4);
      const std::uint32_t length = getLE32(record + 8);
      if (std::memcmp(record, "REC", 3) != 0 || length < kRecordHead ||
          length > block.used - offset || payload > length - kRecordHead) {
        break;
      }
      const unsigned char* data = record + kRecordHead;
      if (record[3] == '1') {
        target.writeRaw(data, payload);
      } else if (record[3] == '2') {
        const std::uint32_t h = getLE32(data);
        if (payload < 8 || h > payload - 8) break;
        const std::uint32_t d = getLE32(data + 4 + h);
        if (d > payload - 8 - h) break;
        target.writeRaw(data + 4, h);
        target.writeHexRows(data + 8 + h, d);
      } else {
        break;
      }
      offset += length;
    }
    if (empty) block.used = 0;
  }
}
