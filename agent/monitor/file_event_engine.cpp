// The file-event engine (see file_event_engine.h).
//
// State: the event list and everything about listing, scheduling and
// removing lives on the loop thread. An event's check state (match list, run
// counter, last run) belongs to whoever runs its check: its own thread in
// thread mode, the worker thread of a timer-mode check while `checking` is
// set (the loop touches it only after the check's completion). The fields
// both sides touch (running, ended, waiting, next run, intervals) are atomic.
// Events are shared objects: a removed event lives on until its thread was
// joined and its last check came back.
#include "agent/monitor/file_event_engine.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path_walk.h"
#include "agent/base/quitt.h"
#include "agent/base/thread.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/monitor/directory_info.h"
#include "agent/monitor/file_event_seams.h"
#include "agent/monitor/path_listing.h"
#include "agent/monitor/request_user.h"
#include "platform/errors.h"
#include "platform/logon.h"

namespace fe {

FshSettings& fsh_settings() {
  static FshSettings settings;
  return settings;
}

namespace {

// FH_CHK: ah_idnr 16, filename 20 (255), logininfo 275 (200), passw 475 (63),
// incsubdirs 538, type 539, op 540, filler 541, size 544, durhour 552,
// durminute 554, type2 556, considerallfiles 557, filler 558, pwd_dist 560,
// pwd_len 564: 568 bytes, the password behind.
constexpr std::size_t kChkSize = 568;
constexpr std::size_t kChkId = 16;
constexpr std::size_t kChkFilename = 20, kChkFilenameSize = 255;
constexpr std::size_t kChkLogin = 275, kChkLoginSize = 200;
constexpr std::size_t kChkPassw = 475, kChkPasswSize = 63;
constexpr std::size_t kChkSubdirs = 538, kChkType = 539, kChkOp = 540;
constexpr std::size_t kChkSize64 = 544, kChkHours = 552, kChkMinutes = 554;
constexpr std::size_t kChkType2 = 556, kChkAllFiles = 557;
constexpr std::size_t kChkPwdDist = 560, kChkPwdLen = 564;
// FH_CONT and FH_WADEL: ah_idnr at 16.
constexpr std::size_t kIdEnd = 20;
// FH_HIT: ah_idnr 16, count 20, timestamp 24 (six 16-bit fields and a 32-bit
// one), file_name 40 (256), file_size 296, file_count 304, result 308,
// filler 309: 312 bytes.
constexpr std::size_t kHitSize = 312;
constexpr std::size_t kHitName = 40, kHitNameSize = 256;

constexpr std::int64_t kMaxInterval = 600;
constexpr std::int64_t kContinueInterval = 600;
constexpr std::int64_t kFallbackInterval = 60;
// The longest wait of an event thread before it looks at its flags again.
constexpr std::int64_t kStepMillis = 2000;

bool engineTraceOn(char level) { return jx7::traceAt(jx7::kTraceEvent, level); }

void put16(std::uint8_t* p, std::int32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::int64_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::int32_t get32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}
std::int16_t get16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// A field's text: trailing bytes up to 0x20 (as unsigned bytes) cut, a NUL
// ends it.
std::string fieldText(const std::uint8_t* field, std::size_t size) {
  std::size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  while (n > 0 && field[n - 1] <= 0x20) --n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

std::string engineTrimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return text.substr(begin, end - begin);
}

std::int64_t monotonicMillis() { return sys::installedClock().monotonicMillis(); }
std::int64_t monotonicNow() { return monotonicMillis() / 1000; }
std::int64_t wallNow() { return sys::installedClock().now(); }

std::string engineNumber(long long value) { return std::to_string(value); }

const char* operatorName(char op) {
  switch (op) {
    case '1':
      return ">";
    case '2':
      return "<";
    case '3':
      return ">=";
    case '4':
      return "<=";
    case '5':
      return "!=";
    case '6':
      return "==";
    default:
      return "unknown operator";
  }
}

template <class T>
bool holds(T value, char op, T limit) {
  switch (op) {
    case '1':
      return value > limit;
    case '2':
      return value < limit;
    case '3':
      return value >= limit;
    case '4':
      return value <= limit;
    case '5':
      return value != limit;
    case '6':
      return value == limit;
    default:
      if (engineTraceOn('1')) jx7::agentTrace().trace("Compare: %s", operatorName(op));
      return false;
  }
}

// ---------------------------------------------------------------- state

// A file the stability check has seen (keyed by its full path).
struct MatchEntry {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  bool directory = false;
  std::int64_t lastChange = 0;
  std::int64_t stableSeconds = 0;
  std::uint64_t lastSize = 0;
  bool initialised = false;
  std::int32_t seenInRun = 0;
};

struct FileEvent;

class FileEventRunnable : public sys::Runnable {
 public:
  explicit FileEventRunnable(FileEvent* event) : event_(event) {}
  unsigned int run() override;
  bool isStopped() override;
  void stop() override;

 private:
  FileEvent* event_;
};

struct FileEvent {
  // Fixed at creation.
  std::vector<std::uint8_t> request;  // the FH_CHK's fixed part, passw zeroed
  jx7::MessageContext reply{};
  std::int32_t id = 0;
  std::string filename;
  std::string login;
  std::string password;  // thread mode: the enciphered bytes until the logon
  char incsubdirs = ' ', type = ' ', op = ' ', type2 = ' ', allFiles = ' ';
  std::uint64_t size = 0;
  std::int32_t withinSeconds = 0;
  bool threadMode = false;
  bool anonymousAllowed = false;  // EXSTRTQ2 anonymous_fe when the request came
  std::string name;               // "FILESIZE + STABLE", ...

  // Where the check looks (set before the first check).
  std::string path;
  std::string filter;

  // Shared by the loop and the event's thread.
  std::atomic<bool> running{true};
  std::atomic<bool> ended{false};
  std::atomic<bool> waiting{false};
  std::atomic<bool> continued{false};  // thread mode: FH_CONT came
  std::atomic<std::int64_t> nextRun{0};
  std::atomic<std::int64_t> defaultInterval{kFallbackInterval};
  std::atomic<std::int32_t> currentInterval{0};

  // The check's own (see the file's header).
  std::int64_t lastEvaluation = 0;
  std::int64_t lastRun = 0;
  std::int32_t runCounter = 0;
  bool filesExceeded = false;
  bool depthLogged = false;
  // By full path: a check looks up every file it lists.
  std::unordered_map<std::string, MatchEntry> matches;

  // The hit, built at creation, filled at every hit, kept for resending.
  std::array<std::uint8_t, kHitSize> hit{};
  std::int32_t hits = 0;
  std::int32_t hitSession = 0;  // the session the hit was sent in

  // Loop thread only.
  bool checking = false;  // timer mode: a check is out on a worker
  bool removed = false;

  // Thread mode.
  std::unique_ptr<FileEventRunnable> runnable;
  sys::Thread thread;
  bool threadStarted = false;
};

using EventPtr = std::shared_ptr<FileEvent>;

// What a check found; applied by the loop (timer mode) or the event's thread.
struct Outcome {
  bool hit = false;     // an FH_HIT follows
  bool result = false;  // 'Y'
  std::uint64_t size = 0;
  std::string fileName;
  std::int32_t count = 0;
  bool stopped = false;     // the event was removed meanwhile: nothing follows
  bool userFailed = false;  // the user could not be taken on: answered, the thread ends
};

// What the event threads read of the settings, published by the loop.
struct Published {
  std::atomic<std::int32_t> fileCountLimit{10000};
  std::atomic<std::int32_t> maxDepth{0};
  std::atomic<std::int32_t> timeout{0};
  std::atomic<FshSendFunction> send{nullptr};
  std::atomic<std::int32_t> events{0};  // listed
};

struct Engine {
  std::list<EventPtr> events;  // newest first
  // Thread-mode events taken off the list whose threads have not ended yet.
  std::vector<EventPtr> removing;
  // Timer-mode checks out on a worker (plain size checks included).
  std::vector<EventPtr> inflight;
};

Published g_published;
Engine& engine() {
  static Engine e;
  return e;
}

std::mutex g_waiterLock;
FshWaiter g_waiter;
std::mutex g_wakeLock;
std::condition_variable g_wake;

void publish() {
  const FshSettings& s = fsh_settings();
  g_published.fileCountLimit = s.fileCountLimit;
  g_published.maxDepth = s.maxDepth;
  g_published.timeout = s.timeout;
  g_published.send = s.send;
  g_published.events = static_cast<std::int32_t>(engine().events.size());
}

// Wakes the engine's own waiter after a flag changed.
void wakeThreads() {
  { std::lock_guard<std::mutex> guard(g_wakeLock); }
  g_wake.notify_all();
}

void waitStep(std::int64_t millis, const std::function<bool()>& woken) {
  FshWaiter waiter;
  {
    std::lock_guard<std::mutex> guard(g_waiterLock);
    waiter = g_waiter;
  }
  if (waiter) {
    waiter(millis, woken);
    return;
  }
  std::unique_lock<std::mutex> lock(g_wakeLock);
  g_wake.wait_for(lock, std::chrono::milliseconds(millis), woken);
}

jx7::AgentContext* agent() { return jx7::AgentContext::instance(); }
std::int32_t currentSession() {
  const jx7::AgentContext* a = agent();
  return a != nullptr ? a->sessionId.load() : 0;
}
bool serverConnected() {
  const jx7::AgentContext* a = agent();
  return a != nullptr && a->connected.load();
}

// Writes at most 511 characters to the log as a line without a number.
void __write_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void __write_log(const char* format, ...) {
  if (format == nullptr) {
    jx7::agentLog().trace("NULL pointer exception on __write_log(...)");
    return;
  }
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  jx7::agentLog().trace("%s", line);
}

// ---------------------------------------------------------------- sending

void sendEventMessage(FileEvent& e, std::uint8_t* message, std::size_t length) {
  // The FH_CHK's version and numeric fields under the message's own name.
  std::memcpy(message + 8, e.request.data() + 8, 8);
  jx7::MessageContext context = e.reply;
  context.replyLength = static_cast<std::int32_t>(length);
  if (const FshSendFunction send = g_published.send.load()) send(context, message);
}

void sendQuitt(FileEvent& e, const ErrorRecord* error) {
  std::uint8_t quitt[kQuittSize];
  fillQuittReply(quitt, sizeof quitt, error == nullptr, error != nullptr ? error->number : 0,
                 error != nullptr ? error->text : nullptr, QuittData{}, e.request.data());
  if (error != nullptr) jx7::agentLog().log(static_cast<std::uint32_t>(error->number), error->text);
  sendEventMessage(e, quitt, sizeof quitt);
  // The event's later messages go out without the request's conversation.
  e.reply.receiver.conversation = 0;
  e.reply.sender.conversation = 0;
}

void sendFhAquit(FileEvent& e, std::int32_t errorNumber, const std::string& inserts,
                 const char* systemText) {
  if (engineTraceOn('5')) {
    jx7::agentTrace().trace("Sending an error message:");
    jx7::agentTrace().trace("'%.8s'-%d, Error code %d, Error %s, System error %s",
                            reinterpret_cast<const char*>(e.request.data()), e.id, errorNumber,
                            inserts.c_str(), systemText != nullptr ? systemText : "");
  }
  std::vector<std::uint8_t> aquit =
      buildFhAquit(e.request.data(), errorNumber, inserts, systemText != nullptr ? systemText : "",
                   e.id, ReplyHeader::kRequestVersion);
  sendEventMessage(e, aquit.data(), aquit.size());
}

void sendHitBytes(FileEvent& e) {
  std::array<std::uint8_t, kHitSize> copy = e.hit;
  // The session is taken before the send: a logon that comes between the
  // send and the assignment would otherwise pass for the hit's own session,
  // and the hit would never be sent again on it.
  e.hitSession = currentSession();
  sendEventMessage(e, copy.data(), copy.size());
}

void sendHit(FileEvent& e, bool hit, std::uint64_t size, const std::string& fileName,
             std::int32_t fileCount) {
  e.waiting = true;
  e.nextRun = -1;
  std::uint8_t* h = e.hit.data();
  put32(h + 16, e.id);
  if (hit) ++e.hits;
  put32(h + 20, e.hits);
  const std::int64_t now = wallNow();
  const time_t seconds = static_cast<time_t>(now);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  put16(h + 24, utc.tm_year + 1900);
  put16(h + 26, utc.tm_mon + 1);
  put16(h + 28, utc.tm_mday);
  put16(h + 30, utc.tm_hour);
  put16(h + 32, utc.tm_min);
  put16(h + 34, utc.tm_sec);
  put32(h + 36, 0);
  std::string name;
  std::uint64_t shownSize = 0;
  if (!e.filter.empty()) {
    name = e.allFiles == '1' ? "*ALL" : "*ONE";
  } else {
    name = fileName.size() > kHitNameSize - 1 ? fileName.substr(fileName.size() - 255) : fileName;
    shownSize = size;
  }
  std::memset(h + kHitName, ' ', kHitNameSize);
  std::memcpy(h + kHitName, name.data(), name.size());
  put64(h + 296, shownSize);
  put32(h + 304, fileCount);
  h[308] = hit ? 'Y' : 'N';
  h[309] = h[310] = h[311] = 0;
  // A hit is logged: the file that met the condition and its size, or the
  // event's path (a pattern) and how many of its files matched (2000166:
  // a pattern has no size). A plain size check's "N" only at trace level 5.
  if (hit || engineTraceOn('5')) {
    // A file's name is anyone's: no line break or insert bar of it reaches the log.
    std::string path = fileName.empty() ? e.filename : fileName;
    for (char& c : path) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '|') c = '?';
    }
    char when[64];
    std::snprintf(when, sizeof when, "%.4d/%.2d/%.2d-%.2d:%.2d:%.2d|%c|", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  hit ? 'Y' : 'N');
    const bool pattern = !e.filter.empty();
    const std::string inserts = std::to_string(e.id) + "|" + path + "|" +
                                std::to_string(pattern ? fileCount : size) + "|" + when;
    jx7::agentLog().log(pattern ? 2000166 : 2000163, inserts.c_str());
  }
  if (e.threadMode) {
    // Only a logged-on agent can send; the wait ends with the event.
    while (e.running && !serverConnected()) {
      waitStep(kStepMillis, [&e] { return !e.running.load() || serverConnected(); });
    }
    if (!e.running) return;
  }
  sendHitBytes(e);
}

// ---------------------------------------------------------------- scheduling

void scheduleEvent(FileEvent& e) {
  const std::int64_t base = e.defaultInterval.load();
  const double ratio = base > 0
                           ? static_cast<double>(e.lastEvaluation) / static_cast<double>(base) *
                                 static_cast<double>(g_published.events.load())
                           : 0.0;
  // Computed in floating point and truncated: whole multiples of the base.
  std::int64_t interval = ratio >= static_cast<double>(kMaxInterval)
                              ? kMaxInterval
                              : (static_cast<std::int64_t>(ratio) + 1) * base;
  interval = std::min(interval, kMaxInterval);
  e.nextRun = monotonicNow() + interval;
  const std::int32_t old = e.currentInterval.load();
  if (interval != old) {
    __write_log("Check interval for event has been changed from %d to %d sec.", old,
                static_cast<int>(interval));
    if (engineTraceOn('1')) {
      jx7::agentTrace().trace("Check interval for event has been changed from %d to %d sec.", old,
                              static_cast<int>(interval));
    }
    e.currentInterval = static_cast<std::int32_t>(interval);
  }
  if (engineTraceOn('4')) {
    jx7::agentTrace().trace("Event evaluated, next run in %d sec.", static_cast<int>(interval));
  }
}

// ---------------------------------------------------------------- checks

enum class Listed { kDone, kFailed, kStopped };

// The files of the event's directory; failures answered.
Listed listFiles(FileEvent& e, const sys::WalkedDirectory& walked, FileList& files) {
  const std::int32_t limit = g_published.fileCountLimit.load();
  const std::int32_t timeout = g_published.timeout.load();
  const std::int32_t depth = g_published.maxDepth.load();
  ListingLimits limits;
  limits.remaining = limit;
  limits.noLimit = limit == 0;
  limits.deadline = timeout > 0 ? listingNow() + timeout : kNoDeadline;
  limits.running = &e.running;
  bool depthReached = false;
  ErrorRecord error;
  const std::int32_t left = q_PathAsFiles_r(walked, e.path, e.filter, files, e.incsubdirs == '1',
                                            error, limits, depth, &depthReached);
  if (depthReached && !e.depthLogged) {
    e.depthLogged = true;
    jx7::agentLog().log(
        2000226,
        (engineNumber(e.id) + "|" + engineNumber(depth) + "|FileProcessingMaxDepth|").c_str());
  }
  if (left >= 0) return Listed::kDone;
  if (error.number == 2000121) {
    e.filesExceeded = true;
    return Listed::kDone;
  }
  disposeFileList(files);
  if (!e.running) return Listed::kStopped;
  std::string inserts;
  if (error.number == 2000227) {
    inserts = engineNumber(e.id) + "|" + engineNumber(timeout) + "|FileProcessingTimeout|";
  } else {
    inserts = engineNumber(e.id) + "|";
    error.number = 2000120;
  }
  jx7::agentLog().log(static_cast<std::uint32_t>(error.number), inserts.c_str());
  sendFhAquit(e, error.number, inserts, error.text);
  return Listed::kFailed;
}

// Steps common to the checks: the path reached by one walk, then its files
// listed (a directory) or its own attributes taken (a single file). False
// when the check ends here.
bool gatherFiles(FileEvent& e, FileList& files, bool& directory, Outcome& outcome) {
  ErrorRecord error;
  FileEntry entry;
  sys::WalkedDirectory walked;
  if (!reachNamedPath(e.path.c_str(), entry, walked, error)) {
    sendFhAquit(
        e, 2000123,
        "isPathDirectory_d()|" + e.path + "|" + engineNumber(error.number) + "|" + error.text + "|",
        error.text);
    return false;
  }
  directory = walked.isOpen();
  if (directory) {
    if (e.filter.empty()) {
      sendFhAquit(e, 2000125, e.path + "|", nullptr);
      return false;
    }
    const Listed listed = listFiles(e, walked, files);
    outcome.stopped = listed == Listed::kStopped;
    return listed == Listed::kDone;
  }
  files.push_back(std::move(entry));
  return true;
}

// "Nothing to watch": the last system error a search for files leaves.
void sendNothingFound(FileEvent& e, const char* function) {
  char text[256];
  get_sys_error_text_r(platform::ERROR_FILE_NOT_FOUND, text);
  sendFhAquit(e, 2000123,
              std::string(function) + "|" + e.filename + "|" +
                  engineNumber(platform::ERROR_FILE_NOT_FOUND) + "|" + text + "|",
              nullptr);
}

void filesExceeded(FileEvent& e) {
  sendFhAquit(e, 2000121,
              engineNumber(e.id) + "|" + engineNumber(g_published.fileCountLimit.load()) + "|",
              nullptr);
}

std::int32_t countLimit(const FileEvent& e) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(e.size & 0xFFFFFFFFu));
}

Outcome checkFileStable(FileEvent& e) {
  Outcome outcome;
  const std::int64_t now = monotonicNow();
  e.filesExceeded = false;
  ++e.runCounter;
  const bool all = e.allFiles == '1';
  FileList files;
  bool directory = false;
  if (!gatherFiles(e, files, directory, outcome)) return outcome;
  if (e.filesExceeded && all) e.matches.clear();

  std::int32_t n = 0;
  e.matches.reserve(files.size());
  for (FileEntry& f : files) {
    ++n;
    if (e.type == '2' && !holds(f.size, e.op, e.size)) continue;
    // The listing's path moves into a new entry.
    auto [at, added] = e.matches.try_emplace(std::move(f.fullPath));
    MatchEntry& m = at->second;
    m.size = f.size;
    m.modified = f.modified;
    m.seenInRun = e.runCounter;
    if (added) m.directory = f.directory;
  }
  disposeFileList(files);
  std::int32_t stable = 0;
  if (!(e.filesExceeded && all)) {
    // A file no longer listed is gone (or cannot be read).
    std::erase_if(e.matches, [&e](const auto& m) { return m.second.seenInRun != e.runCounter; });
    for (auto& [path, m] : e.matches) {
      if (m.initialised && m.size == m.lastSize) {
        m.stableSeconds += now - e.lastRun;
        if (m.stableSeconds >= e.withinSeconds) ++stable;
      } else {
        m.lastSize = m.size;
        m.stableSeconds = 0;
        m.lastChange = now;
        m.initialised = true;
      }
    }
  }
  const bool condition = e.type != '3' || holds(n, e.op, countLimit(e));
  e.lastRun = now;
  e.lastEvaluation = monotonicNow() - now;
  if (e.filesExceeded) filesExceeded(e);
  if (condition && stable > 0 && (stable == n || !all)) {
    outcome.hit = outcome.result = true;
    outcome.count = stable;
    if (!directory && !e.matches.empty()) {
      outcome.fileName = e.matches.begin()->first;
      outcome.size = e.matches.begin()->second.size;
    }
    return outcome;
  }
  if (n == 0 && stable == 0) sendNothingFound(e, "checkFileStable()");
  return outcome;
}

Outcome checkFileChanged(FileEvent& e) {
  Outcome outcome;
  const std::int64_t start = monotonicNow();
  const std::int64_t now = wallNow();
  e.filesExceeded = false;
  ++e.runCounter;
  const bool all = e.allFiles == '1';
  FileList files;
  bool directory = false;
  if (!gatherFiles(e, files, directory, outcome)) return outcome;

  std::int32_t n = 0, matched = 0;
  for (const FileEntry& f : files) {
    ++n;
    const bool sizeHolds = e.type != '2' || holds(f.size, e.op, e.size);
    const bool changed = now - f.modified <= e.withinSeconds;
    if (sizeHolds && changed) {
      ++matched;
      if (!all && e.type != '3') {
        if (engineTraceOn('4'))
          jx7::agentTrace().trace("Condition on first file match, leave processing.");
        break;
      }
    } else if (all) {
      if (engineTraceOn('4')) {
        jx7::agentTrace().trace("Condition on all files can't match, leave processing.");
      }
      break;
    }
  }
  const bool condition = e.type != '3' || holds(n, e.op, countLimit(e));
  e.lastRun = start;
  e.lastEvaluation = monotonicNow() - start;
  if (e.filesExceeded) filesExceeded(e);
  if (condition && matched > 0 && (matched == n || !all)) {
    outcome.hit = outcome.result = true;
    outcome.count = matched;
    if (!directory) {
      outcome.fileName = files.front().fullPath;
      outcome.size = files.front().size;
    }
    return outcome;
  }
  if (n == 0 && matched == 0) sendNothingFound(e, "checkFileChanged()");
  return outcome;
}

// The plain size check, once: its answer is FH_HIT 'Y' or 'N' (or FH_AQUIT).
Outcome checkFileSize(FileEvent& e) {
  Outcome outcome;
  const bool all = e.allFiles == '1';
  FileList files;
  bool directory = false;
  if (!gatherFiles(e, files, directory, outcome)) return outcome;
  if (!directory) {
    const FileEntry& f = files.front();
    outcome.hit = true;
    outcome.result = holds(f.size, e.op, e.size);
    outcome.count = outcome.result ? 1 : 0;
    outcome.fileName = f.fullPath;
    outcome.size = f.size;
    return outcome;
  }
  std::int32_t n = 0, matched = 0;
  for (const FileEntry& f : files) {
    ++n;
    if (holds(f.size, e.op, e.size)) {
      ++matched;
      if (!all) break;
    } else if (all) {
      break;
    }
  }
  if (e.filesExceeded) {
    filesExceeded(e);
    if (matched == 0 || (all && matched != n)) return outcome;
  }
  outcome.hit = true;
  outcome.result = matched > 0 && (matched == n || !all);
  outcome.count = matched;
  return outcome;
}

bool plainSizeCheck(const FileEvent& e) { return e.type == '2' && e.type2 == '0'; }

Outcome runCheck(FileEvent& e) {
  if (engineTraceOn('1')) {
    jx7::agentTrace().trace("Execute event { id-%d; next run-%lld; wait on quit-%d}.", e.id,
                            static_cast<long long>(e.nextRun.load()), e.waiting.load() ? 1 : 0);
  }
  if (plainSizeCheck(e)) return checkFileSize(e);
  return e.type2 == '1' ? checkFileChanged(e) : checkFileStable(e);
}

// A hit is sent; anything else is checked again later (a plain size check
// is never checked again).
void applyOutcome(FileEvent& e, const Outcome& outcome) {
  if (outcome.stopped || outcome.userFailed || !e.running) return;
  if (outcome.hit) {
    sendHit(e, outcome.result, outcome.size, outcome.fileName, outcome.count);
  } else if (!plainSizeCheck(e)) {
    scheduleEvent(e);
  }
}

// ---------------------------------------------------------------- events

std::string eventName(char type, char type2) {
  std::string name = type == '2' ? "FILESIZE" : type == '3' ? "FILECOUNT" : "";
  const char* second = type2 == '1' ? "CHANGED" : type2 == '2' ? "STABLE" : nullptr;
  if (second != nullptr) name = name.empty() ? second : name + " + " + second;
  return name;
}

// Where the check looks: a pattern in the last component is the filter of
// the directory before it; anything else is watched as it is.
void resolvePath(FileEvent& e) {
  FileEntry entry;
  ErrorRecord error;
  if (materializeFile(entry, e.filename.c_str(), false, error) &&
      entry.namePos != FileEntry::kNoName) {
    const std::string_view name = entry.fileName();
    if (name.find_first_of("*?") != std::string_view::npos) {
      e.filter = std::string(name);
      e.path = entry.fullPath.substr(0, entry.namePos);
    } else {
      e.path = entry.fullPath;
      e.filter.clear();
    }
  } else {
    e.path = e.filename;
  }
  if (engineTraceOn('4')) {
    jx7::agentTrace().trace("Event %d: path '%s', filter '%s'", e.id, e.path.c_str(),
                            e.filter.c_str());
  }
}

EventPtr getEvent(std::int32_t id) {
  for (const EventPtr& e : engine().events) {
    if (e->id == id && !e->ended) return e;
  }
  return nullptr;
}

// The event of a valid FH_CHK (its fields, reply route and hit message).
EventPtr newEvent(const jx7::MessageContext& context, const std::uint8_t* message,
                  std::size_t length, bool threadMode) {
  auto e = std::make_shared<FileEvent>();
  e->request.assign(message, message + kChkSize);
  std::memset(e->request.data() + kChkPassw, 0, kChkPasswSize);
  e->reply = context;
  e->reply.receiver = context.sender;
  jx7::setMessageSender(e->reply, nullptr, nullptr, 0);
  e->id = get32(message + kChkId);
  e->filename = fieldText(message + kChkFilename, kChkFilenameSize);
  e->login = fieldText(message + kChkLogin, kChkLoginSize);
  e->incsubdirs = static_cast<char>(message[kChkSubdirs]);
  e->type = static_cast<char>(message[kChkType]);
  e->op = static_cast<char>(message[kChkOp]);
  e->size = get64(message + kChkSize64);
  e->withinSeconds = get16(message + kChkHours) * 3600 + get16(message + kChkMinutes) * 60;
  e->type2 = static_cast<char>(message[kChkType2]);
  e->allFiles = static_cast<char>(message[kChkAllFiles]);
  e->threadMode = threadMode;
  e->anonymousAllowed = anonymousFileEventsAllowed();
  e->name = eventName(e->type, e->type2);
  const std::int32_t interval = fsh_settings().checkInterval;
  e->defaultInterval = interval > 0 ? interval : kFallbackInterval;
  e->currentInterval = static_cast<std::int32_t>(e->defaultInterval.load());
  std::memcpy(e->hit.data(), "FH_HIT  ", 8);
  if (threadMode) {
    const std::int32_t len = get32(message + kChkPwdLen);
    if (len > 0) {
      const std::int32_t dist = get32(message + kChkPwdDist);
      e->password.assign(reinterpret_cast<const char*>(message) + dist,
                         static_cast<std::size_t>(len));
    }
  }
  (void)length;
  e->nextRun = monotonicNow();
  return e;
}

void logCreated(const FileEvent& e) {
  jx7::agentLog().log(2000160, (engineNumber(e.id) + "|" + e.name + "|").c_str());
}

void startTimerCheck(const EventPtr& e);

void finishTimerCheck(const EventPtr& e, const Outcome& outcome) {
  Engine& en = engine();
  std::erase(en.inflight, e);
  e->checking = false;
  if (e->removed) return;
  applyOutcome(*e, outcome);
  fsh_nextDue();
}

// Runs the event's check on a worker thread; the loop applies its outcome.
void startTimerCheck(const EventPtr& e) {
  jx7::AgentContext* a = agent();
  if (a == nullptr || e->checking) return;
  e->checking = true;
  engine().inflight.push_back(e);
  auto outcome = std::make_shared<Outcome>();
  const bool taken = a->workers.submit(
      [e, outcome] {
        try {
          *outcome = runCheck(*e);
        } catch (const RuntimeException& x) {
          jx7::agentLog().trace("Check of event %d failed: %s", e->id, x.what());
        } catch (const std::exception& x) {
          jx7::agentLog().trace("Check of event %d failed: %s", e->id, x.what());
        }
      },
      [e, outcome] { finishTimerCheck(e, *outcome); });
  if (!taken) {
    e->checking = false;
    std::erase(engine().inflight, e);
  }
}

void createEvent(const jx7::MessageContext& context, const std::uint8_t* message,
                 std::size_t length) {
  const std::int32_t id = get32(message + kChkId);
  if (engineTraceOn('1')) jx7::agentTrace().trace("--> createEvent( %d )", id);
  EventPtr e = newEvent(context, message, length, false);
  if (getEvent(id) != nullptr) {
    jx7::agentLog().log(2000161, (engineNumber(id) + "|").c_str());
    sendQuitt(*e, nullptr);
    return;
  }
  resolvePath(*e);
  if (plainSizeCheck(*e)) {
    // Never listed: its FH_HIT (or FH_AQUIT) is the answer.
    startTimerCheck(e);
    return;
  }
  Engine& en = engine();
  en.events.push_front(e);
  g_published.events = static_cast<std::int32_t>(en.events.size());
  sendQuitt(*e, nullptr);
  logCreated(*e);
  startTimerCheck(e);
  fsh_nextDue();
}

// ---------------------------------------------------------------- threads

// Logs the event's user on (or, where the server allows work without a
// user, keeps the agent's own account). False with the QUITT's error.
bool logonEventUser(FileEvent& e, std::unique_ptr<jx7::OtherUser>& user, ErrorRecord& error) {
  const std::string login = engineTrimmed(e.login);
  try {
    if (runsAsRequestUser(login, e.anonymousAllowed)) {
      user = logOnRequestUser(login, e.password, e.id, true);
      platform::wipe(e.password);
      if (std::optional<jx7::UserContextError> failure = user->change()) {
        setError(error, 65005,
                 (engineNumber(e.id) + "|" + login + "|" + userErrorText(*failure) + "|").c_str());
        return false;
      }
      user->revert();
    }
  } catch (const jx7::JXException& x) {
    platform::wipe(e.password);
    setError(error, x.code() != 0 ? x.code() : 65004, x.code() != 0 ? x.text().c_str() : "");
    return false;
  }
  platform::wipe(e.password);
  return true;
}

// Acts as the event's user for one check; the failure when it cannot.
std::optional<jx7::UserContextError> switchToUser(const FileEvent& e, jx7::OtherUser& user) {
  if (const int code = seamUserSwitch(e.id); code != 0) {
    jx7::UserContextError failure;
    failure.systemError = code;
    failure.number = 11440;
    return failure;
  }
  return user.change();
}

Outcome checkAsUser(FileEvent& e, jx7::OtherUser* user) {
  Outcome outcome;
  if (user != nullptr) {
    if (const std::optional<jx7::UserContextError> failure = switchToUser(e, *user)) {
      // The failure stays with the user: no later check can run either. The
      // server hears it once, as of a logon that fails.
      const std::string text = userErrorText(*failure);
      const std::string inserts =
          engineNumber(e.id) + "|" + engineTrimmed(e.login) + "|" + text + "|";
      jx7::agentLog().log(65005, inserts.c_str());
      sendFhAquit(e, 65005, inserts, text.c_str());
      outcome.userFailed = true;
      return outcome;
    }
  }
  try {
    outcome = runCheck(e);
  } catch (...) {
    if (user != nullptr) user->revert();
    throw;
  }
  if (user != nullptr) user->revert();
  return outcome;
}

unsigned int eventThread(FileEvent& e) {
  const std::string threadId = engineNumber(sys::currentThreadId());
  jx7::agentLog().log(2000134, threadId.c_str());
  auto finish = [&e, &threadId] {
    jx7::agentLog().log(2000135, threadId.c_str());
    e.ended = true;
    return 0u;
  };
  std::unique_ptr<jx7::OtherUser> user;
  ErrorRecord error;
  if (!logonEventUser(e, user, error)) {
    sendQuitt(e, &error);
    return finish();
  }
  resolvePath(e);
  e.nextRun = monotonicNow();
  // Every listed event is acknowledged, as in timer mode; the plain size
  // check's answer is its FH_HIT.
  if (!plainSizeCheck(e)) sendQuitt(e, nullptr);
  logCreated(e);
  if (plainSizeCheck(e)) {
    applyOutcome(e, checkAsUser(e, user.get()));
    return finish();
  }
  e.waiting = false;
  while (e.running) {
    if (e.continued.exchange(false)) {
      e.waiting = false;
      scheduleEvent(e);
      continue;
    }
    if (e.waiting) {
      if (currentSession() != e.hitSession && serverConnected()) {
        if (engineTraceOn('1')) jx7::agentTrace().trace("Resending the hit of event %d.", e.id);
        sendHitBytes(e);
      }
      waitStep(kStepMillis, [&e] {
        return !e.running.load() || e.continued.load() ||
               (currentSession() != e.hitSession && serverConnected());
      });
      continue;
    }
    const std::int64_t left = e.nextRun.load() * 1000 - monotonicMillis();
    if (left > 0) {
      waitStep(std::min(left, kStepMillis),
               [&e] { return !e.running.load() || e.continued.load(); });
      continue;
    }
    const Outcome outcome = checkAsUser(e, user.get());
    if (outcome.userFailed) return finish();
    applyOutcome(e, outcome);
  }
  if (engineTraceOn('1')) jx7::agentTrace().trace("Thread for event %d was canceled.", e.id);
  return finish();
}

unsigned int FileEventRunnable::run() {
  const char* failure = nullptr;
  std::string text;
  try {
    return eventThread(*event_);
  } catch (const RuntimeException& x) {
    text = x.what();
    failure = text.c_str();
  } catch (const std::exception& x) {
    text = x.what();
    failure = text.c_str();
  }
  char inserts[320];
  std::snprintf(inserts, sizeof inserts, "%08X|%s|", sys::currentThreadId(), failure);
  jx7::agentLog().log(2000139, inserts);
  event_->ended = true;
  return sys::Thread::kFailedExitCode;
}

bool FileEventRunnable::isStopped() { return !event_->running.load(); }

void FileEventRunnable::stop() {
  event_->running = false;
  wakeThreads();
}

void createThreadEvent(const jx7::MessageContext& context, const std::uint8_t* message,
                       std::size_t length) {
  const std::int32_t id = get32(message + kChkId);
  if (engineTraceOn('1')) jx7::agentTrace().trace("--> createEvent2( %d )", id);
  EventPtr e = newEvent(context, message, length, true);
  if (getEvent(id) != nullptr) {
    jx7::agentLog().log(2000161, (engineNumber(id) + "|").c_str());
    platform::wipe(e->password);
    sendQuitt(*e, nullptr);
    return;
  }
  Engine& en = engine();
  en.events.push_front(e);
  g_published.events = static_cast<std::int32_t>(en.events.size());
  e->runnable = std::make_unique<FileEventRunnable>(e.get());
  try {
    e->thread.start(e->runnable.get());
    e->threadStarted = true;
  } catch (const sys::IOException& x) {
    e->runnable.reset();
    e->running = false;
    e->ended = true;
    platform::wipe(e->password);
    ErrorRecord error;
    setError(error, 65006, (engineNumber(id) + "|" + x.what()).c_str());
    sendQuitt(*e, &error);
  }
}

// Takes a removed event's thread in; false when it has not ended yet.
bool joinThread(FileEvent& e, int millis) {
  if (!e.threadStarted) return true;
  try {
    e.thread.join(millis);
  } catch (const sys::TimeoutException&) {
    return false;
  } catch (const sys::IOException&) {
    // Nothing to wait for.
  }
  e.threadStarted = false;
  return true;
}

// Takes the event off the list: its thread is told to end (it does within
// one step; the loop never waits for it: the timer run takes it in), the
// outcome of its check on a worker is dropped.
void removeEvent(std::list<EventPtr>::iterator at) {
  Engine& en = engine();
  EventPtr e = *at;
  en.events.erase(at);
  g_published.events = static_cast<std::int32_t>(en.events.size());
  e->removed = true;
  e->running = false;
  wakeThreads();
  // Its memory goes with the last reference: its thread's or its check's.
  if (e->threadMode && !joinThread(*e, 0)) en.removing.push_back(e);
  jx7::agentLog().log(2000162, (engineNumber(e->id) + "|").c_str());
}

void continueEvent(std::int32_t id) {
  EventPtr e = getEvent(id);
  if (e == nullptr) {
    jx7::agentLog().log(2000164, (engineNumber(id) + "|").c_str());
    return;
  }
  if (e->defaultInterval.exchange(kContinueInterval) != kContinueInterval && engineTraceOn('1')) {
    jx7::agentTrace().trace("    ... setting check intervall to 600s.");
  }
  if (e->threadMode) {
    // The thread reschedules itself.
    e->continued = true;
    wakeThreads();
    return;
  }
  e->waiting = false;
  scheduleEvent(*e);
  fsh_nextDue();
}

void deleteEvent(std::int32_t id) {
  Engine& en = engine();
  for (auto it = en.events.begin(); it != en.events.end(); ++it) {
    if ((*it)->id != id) continue;
    if ((*it)->threadMode && engineTraceOn('1')) {
      jx7::agentTrace().trace("Event with RunID=%d: termination triggered", id);
    }
    (*it)->ended = (*it)->ended || (*it)->threadMode;
    removeEvent(it);
    return;
  }
  jx7::agentLog().log(2000165, (engineNumber(id) + "|").c_str());
}

bool engineNamed(const jx7::MessageBuffer& message, const char* name) {
  return std::memcmp(message.data, name, 8) == 0;
}

// An FH_CHK that cannot be read as it stands: QUITT "NK" 2000207.
bool refuseMalformed(const jx7::MessageContext& context, const jx7::MessageBuffer& message) {
  const auto length = static_cast<std::int64_t>(message.length);
  const char* fault = nullptr;
  std::int64_t dist = 0, len = 0;
  if (length < static_cast<std::int64_t>(kChkSize)) {
    fault = "length";
  } else if (get32(message.data + kChkId) <= 0) {
    fault = "ah_idnr";
  } else {
    dist = get32(message.data + kChkPwdDist);
    len = get32(message.data + kChkPwdLen);
    if (len < 0 || (len > 0 && (dist < 0 || dist + len > length))) fault = "password";
  }
  if (fault == nullptr) return false;
  char inserts[128];
  std::snprintf(inserts, sizeof inserts, "FH_CHK %s (a message of %lld bytes)|", fault,
                static_cast<long long>(length));
  jx7::agentLog().log(2000207, inserts);
  std::uint8_t quitt[kQuittSize];
  fillQuittReply(quitt, sizeof quitt, false, 2000207, inserts, QuittData{}, message.data);
  if (length >= 16) std::memcpy(quitt + 8, message.data + 8, 8);
  jx7::MessageContext reply = context;
  reply.receiver = context.sender;
  jx7::setMessageSender(reply, nullptr, nullptr, 0);
  reply.replyLength = static_cast<std::int32_t>(sizeof quitt);
  if (const FshSendFunction send = fsh_settings().send) send(reply, quitt);
  return true;
}

}  // namespace

FshWaiter setFshWaiter(FshWaiter waiter) {
  std::lock_guard<std::mutex> guard(g_waiterLock);
  FshWaiter previous = std::move(g_waiter);
  g_waiter = std::move(waiter);
  return previous;
}

std::size_t fsh_eventCount() { return engine().events.size(); }

std::size_t fsh_pendingChecks() { return engine().inflight.size(); }

}  // namespace fe

bool fsh_init(const char* traceLevel, fe::FshSendFunction send, std::int32_t maxDepth,
              std::int32_t timeout) {
  fe::FshSettings& s = fe::fsh_settings();
  s = fe::FshSettings();
  s.traceLevel = traceLevel;
  s.send = send;
  s.maxDepth = maxDepth;
  s.timeout = timeout < 0 ? 0 : timeout;
  // Events of an earlier opening end first: their threads use them.
  fsh_removeAllEvents();
  fe::engine().inflight.clear();
  fe::publish();
  return true;
}

bool fsh_exec(jx7::MessageContext& context, jx7::MessageBuffer message) {
  if (message.data == nullptr || message.length < static_cast<std::int32_t>(fe::kIdEnd)) {
    return false;
  }
  fe::publish();
  const auto length = static_cast<std::size_t>(message.length);
  if (fe::engineNamed(message, "FH_CHK  ")) {
    if (fe::refuseMalformed(context, message)) return false;
    const jx7::AgentContext* a = fe::agent();
    const bool timerMode = a != nullptr && a->environmentText("fe_version") == "1";
    if (timerMode) {
      fe::createEvent(context, message.data, length);
    } else {
      fe::createThreadEvent(context, message.data, length);
    }
  } else if (fe::engineNamed(message, "FH_CONT ")) {
    fe::continueEvent(fe::get32(message.data + fe::kChkId));
  } else if (fe::engineNamed(message, "FH_WADEL")) {
    fe::deleteEvent(fe::get32(message.data + fe::kChkId));
  }
  return false;
}

void fsh_nextDue() {
  fe::FshSettings& s = fe::fsh_settings();
  std::int64_t due = s.checkInterval;
  const std::int64_t now = fe::monotonicNow();
  for (const fe::EventPtr& e : fe::engine().events) {
    const std::int64_t next = e->nextRun.load();
    if (e->threadMode || next == -1) continue;
    due = std::min(due, next - now);
  }
  s.nextDueSeconds = due;
}

void fsh_runEvents(bool resend) {
  fe::publish();
  // A new logon: the waiting threads send their hits again, the threads
  // waiting for the server link send theirs, at once.
  if (resend) fe::wakeThreads();
  fe::Engine& en = fe::engine();
  // Removed thread-mode events whose threads have ended meanwhile.
  std::erase_if(en.removing, [](const fe::EventPtr& e) { return fe::joinThread(*e, 0); });
  const std::int64_t now = fe::monotonicNow();
  for (auto it = en.events.begin(); it != en.events.end();) {
    const fe::EventPtr e = *it;
    ++it;
    if (e->threadMode) {
      if (e->ended && !e->running) {
        auto at = std::find(en.events.begin(), en.events.end(), e);
        fe::removeEvent(at);
      }
      continue;
    }
    const std::int64_t next = e->nextRun.load();
    if (!e->checking && next != -1 && next <= now && !e->waiting) {
      fe::startTimerCheck(e);
    } else if (resend && e->waiting) {
      if (fe::engineTraceOn('1')) jx7::agentTrace().trace("Resending the hit of event %d.", e->id);
      fe::sendHitBytes(*e);
    }
  }
  fsh_nextDue();
}

void fsh_removeAllEvents() {
  fe::Engine& en = fe::engine();
  for (const fe::EventPtr& e : en.events) {
    e->running = false;
    e->removed = true;
  }
  for (const fe::EventPtr& e : en.inflight) {
    e->running = false;
    e->removed = true;
  }
  fe::wakeThreads();
  while (!en.events.empty()) {
    const fe::EventPtr e = en.events.front();
    en.events.pop_front();
    if (e->threadMode && !fe::joinThread(*e, sys::Thread::kInfinite)) {
      jx7::agentLog().log(2000165, (fe::engineNumber(e->id) + "|").c_str());
    }
    jx7::agentLog().log(2000162, (fe::engineNumber(e->id) + "|").c_str());
  }
  for (const fe::EventPtr& e : en.removing) fe::joinThread(*e, sys::Thread::kInfinite);
  en.removing.clear();
  fe::publish();
}
