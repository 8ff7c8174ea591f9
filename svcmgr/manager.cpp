#include "svcmgr/manager.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "agent/base/clock.h"
#include "jxcore.h"

namespace svcmgr {

void CaptureReader::feed(const char* data, std::size_t size, std::uint16_t limit) {
  if (size == 0 || data[0] == '\0') return;
  const char* end = data + size;
  while (data < end) {
    const char* lf =
        static_cast<const char*>(memchr(data, '\n', static_cast<std::size_t>(end - data)));
    const char* stop = lf != nullptr ? lf : end;
    // Held text grows only up to the longest line; then it is a line.
    while (data < stop) {
      std::size_t room = kLongestLine - partial_.size();
      std::size_t take = std::min(room, static_cast<std::size_t>(stop - data));
      partial_.append(data, take);
      data += take;
      if (partial_.size() == kLongestLine) add(std::move(partial_), limit);
    }
    if (lf == nullptr) break;
    add(std::move(partial_), limit);
    data = lf + 1;
  }
}

void CaptureReader::add(std::string line, std::uint16_t limit) {
  partial_.clear();
  lines_.push_back(std::move(line));
  while (lines_.size() > limit) lines_.pop_front();
}

void CaptureReader::clear() noexcept {
  lines_.clear();
  partial_.clear();
}

std::vector<std::string> StderrLines::feed(const char* data, std::size_t size, std::int64_t nowMs) {
  std::vector<std::string> out;
  const char* end = data + size;
  while (data < end) {
    const char* lf =
        static_cast<const char*>(memchr(data, '\n', static_cast<std::size_t>(end - data)));
    const char* stop = lf != nullptr ? lf : end;
    if (!cut_) {
      // A byte beyond the longest line: it may be the CR of the line's end.
      std::size_t take =
          std::min(kLineMax + 1 - partial_.size(), static_cast<std::size_t>(stop - data));
      partial_.append(data, take);
      if (take < static_cast<std::size_t>(stop - data)) cut_ = true;
    }
    if (lf == nullptr) break;
    pass(out, nowMs);
    data = lf + 1;
  }
  return out;
}

std::vector<std::string> StderrLines::finish(std::int64_t nowMs) {
  std::vector<std::string> out;
  if (!partial_.empty() || cut_) pass(out, nowMs);
  noteDropped(out);
  return out;
}

void StderrLines::noteDropped(std::vector<std::string>& out) {
  if (dropped_ == 0) return;
  std::string note(1, '(');  // not "(" + ...: a false -Wrestrict of g++ 12
  note += std::to_string(dropped_);
  note += " more lines not passed on: over ";
  note += std::to_string(kLinesPerSecond);
  note += " a second)";
  out.push_back(std::move(note));
  dropped_ = 0;
}

void StderrLines::pass(std::vector<std::string>& out, std::int64_t nowMs) {
  std::string line = std::move(partial_);
  bool cut = cut_;
  partial_.clear();
  cut_ = false;
  if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kLineMax) {
    line.resize(kLineMax);
    cut = true;
  }
  if (windowStart_ < 0 || nowMs - windowStart_ >= 1000 || nowMs < windowStart_) {
    windowStart_ = nowMs;
    passedInWindow_ = 0;
    noteDropped(out);
  }
  if (passedInWindow_ >= kLinesPerSecond) {
    ++dropped_;
    return;
  }
  ++passedInWindow_;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  if (cut) line += " [cut]";
  out.push_back(std::move(line));
}

void StderrLines::clear() noexcept {
  partial_.clear();
  cut_ = false;
  windowStart_ = -1;
  passedInWindow_ = 0;
  dropped_ = 0;
}

std::string PriorityText(Priority priority) {
  // Appended, not "<" + ...: a false -Wrestrict of g++ 12.
  std::string text(1, '<');
  text.push_back(static_cast<char>('0' + static_cast<int>(priority)));
  text.push_back('>');
  return text;
}

void JournalStream::write(const std::string& line) {
  if (dropped_ > 0) {
    std::string note = PriorityText(Priority::kWarning);
    note.append("jxsvcmgr: ")
        .append(std::to_string(dropped_))
        .append(" lines for standard error were dropped: it took no more.");
    if (!put(std::move(note))) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
  }
  if (!put(line)) ++dropped_;
}

bool JournalStream::put(std::string line) {
  if (line.size() > kLineMax - 1) line.resize(kLineMax - 1);
  line.push_back('\n');
  if (isSocket_ < 0) {
    struct stat st {};
    isSocket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode) ? 1 : 0;
  }
  ssize_t n;
  if (isSocket_ == 1) {
    do {
      n = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  } else {
    // Room for one PIPE_BUF write means a pipe takes the line whole without
    // waiting; a regular file always has room.
    static_assert(kLineMax <= PIPE_BUF);
    pollfd p{fd_, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1 || (p.revents & POLLOUT) == 0) return false;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
  }
  // A part written stays written; what the journal got of it is its end.
  return n > 0;
}

void RequestLogBudget::refill(Bucket& b, std::int64_t nowMs) {
  if (nowMs > b.atMs) {
    b.creditMs = std::min<std::int64_t>(b.creditMs + (nowMs - b.atMs), kBurst * kRefillMs);
  }
  b.atMs = nowMs;
}

std::string RequestLogBudget::note(Bucket& b) {
  std::string text = std::to_string(b.suppressed) + " request" + (b.suppressed == 1 ? "" : "s") +
                     " of " + b.peer + " wrote nothing into the log: over " +
                     std::to_string(kBurst) + " at once, or more than one a second.";
  b.suppressed = 0;
  return text;
}

RequestLogBudget::Bucket& RequestLogBudget::bucketOf(const std::string& peer, std::int64_t nowMs) {
  for (Bucket& b : buckets_) {
    if (b.peer == peer) return b;
  }
  if (buckets_.size() >= kPeers) {
    // A peer whose account is settled gives its place.
    auto settled = std::find_if(buckets_.begin(), buckets_.end(), [nowMs](Bucket& b) {
      refill(b, nowMs);
      return b.suppressed == 0 && b.creditMs == kBurst * kRefillMs;
    });
    if (settled == buckets_.end()) return others_;
    buckets_.erase(settled);
  }
  buckets_.push_back(Bucket{peer, kBurst * kRefillMs, nowMs, 0});
  return buckets_.back();
}

bool RequestLogBudget::take(const std::string& peer, std::int64_t nowMs, std::string& noteOut) {
  Bucket& b = bucketOf(peer, nowMs);
  refill(b, nowMs);
  if (b.creditMs < kRefillMs) {
    ++b.suppressed;
    return false;
  }
  b.creditMs -= kRefillMs;
  noteOut = b.suppressed > 0 ? note(b) : std::string();
  return true;
}

std::vector<std::string> RequestLogBudget::notes(std::int64_t nowMs, bool all) {
  std::vector<std::string> out;
  auto consider = [&](Bucket& b) {
    if (b.suppressed == 0) return;
    refill(b, nowMs);
    if (!all && b.creditMs < kRefillMs) return;
    if (!all) b.creditMs -= kRefillMs;
    out.push_back(note(b));
  };
  for (Bucket& b : buckets_) consider(b);
  consider(others_);
  return out;
}

RequestLogScope::RequestLogScope(Manager& m, const std::string& peer, bool privileged)
    : m_(m), gate_{peer, privileged, true}, outer_(m.requestGate) {
  m_.requestGate = &gate_;
}

RequestLogScope::~RequestLogScope() { m_.requestGate = outer_; }

std::size_t PriorityPrefix(const std::string& line, char& level) {
  if (line.size() < 3 || line[0] != '<' || line[1] < '0' || line[1] > '7' || line[2] != '>') {
    return 0;
  }
  level = line[1];
  return 3;
}

SvcProcessEntry* SvcProcessList::find(const std::string& name) const noexcept {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!(*it)->deleted() && (*it)->name == name) return it->get();
  }
  return nullptr;
}

SvcProcessEntry& SvcProcessList::add(std::unique_ptr<SvcProcessEntry> entry) {
  entries.push_back(std::move(entry));
  return *entries.back();
}

Manager::~Manager() {
  for (auto& e : list.entries) {
    if (e->pidfd >= 0) ::close(e->pidfd);
    if (e->captureReadEnd >= 0) ::close(e->captureReadEnd);
    if (e->stderrReadEnd >= 0) ::close(e->stderrReadEnd);
  }
}

std::string Manager::installSection() const {
  return installName.empty() ? std::string("GLOBAL") : "Destination " + installName;
}

bool Manager::requestMayLog() const {
  RequestLogGate* gate = requestGate;
  if (gate == nullptr) return true;
  if (!gate->decided) {
    gate->decided = true;
    std::string note;
    gate->open = requestLog.take(gate->peer, sys::installedClock().monotonicMillis(), note);
    if (!note.empty()) ZULOGG_Text(log, note.c_str(), -1);
  }
  return gate->open;
}

void Manager::logRequestNotes(bool all) {
  for (const std::string& note : requestLog.notes(sys::installedClock().monotonicMillis(), all)) {
    logText(note);
  }
}

void Manager::logMsg(std::uint32_t number, const std::string& text) const {
  if (requestMayLog()) ZULOGG_Msg(log, number, -1, text.c_str());
}

void Manager::logText(const std::string& text) const {
  if (requestMayLog()) ZULOGG_Text(log, text.c_str(), -1);
}

std::string Manager::messageText(std::uint32_t number, const std::string& text) const {
  char line[1024] = {};
  int32_t n = ZUHELP_Msg(library, number, -1, text.c_str(), static_cast<std::int16_t>(sizeof line),
                         line, nullptr);
  return std::string(line, static_cast<std::size_t>(std::max<int32_t>(n, 0)));
}

void Manager::reportMsg(std::uint32_t number, const std::string& text, Priority priority) const {
  logMsg(number, text);
  if (journal) toJournal(messageText(number, text), priority);
}

void Manager::reportText(const std::string& text, Priority priority) const {
  logText(text);
  toJournal(text, priority);
}

void Manager::toJournal(const std::string& text, Priority priority, const char* program) const {
  if (!journal || !requestMayLog()) return;
  // One line a write, so that lines of the manager and of its programs never
  // mix; a line that finds no room is lost, never the run.
  journalStream.write(PriorityText(priority).append(program).append(": ").append(text));
}

void Manager::relayToJournal(const std::string& program, const std::string& line) const {
  if (!journal) return;
  char level = 0;
  std::size_t prefix = PriorityPrefix(line, level);
  std::string out = prefix > 0 ? std::string{'<', level, '>'} : std::string();
  journalStream.write(out.append(program).append(": ").append(line, prefix));
}

void Manager::traceText(const std::string& text) const {
  if (trace != 0) ZUTRACE_Text(trace, text.c_str(), -1);
}

void Manager::fileNotOpened(const char* what, const std::string& path, int err) {
  logMsg(22028, inserts({path, std::to_string(err)}));
  if (err == ENOENT) {
    // The run goes on as with an empty file; the admin hears of it.
    reportText(std::string("The ") + what + " " + path + " is missing (" + strerror(err) +
                   "): it counts as empty.",
               Priority::kWarning);
    return;
  }
  logText(strerror(err));
  logMsg(kUnreadableFileMessage, inserts({what, path, strerror(err)}));
  refusals.push_back(std::string("jxsvcmgr: cannot read the ") + what + " " + path + ": " +
                     strerror(err) + "; the service manager does not start.");
}

bool ReadRunFile(const std::string& path, std::string& text, int& err) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  struct stat st {};
  err = ::fstat(fd, &st) != 0  ? errno
        : S_ISDIR(st.st_mode)  ? EISDIR
        : !S_ISREG(st.st_mode) ? EINVAL
                               : 0;
  char chunk[65536];
  while (err == 0) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err == 0;
}

std::string inserts(std::initializer_list<std::string> values) {
  std::string out;
  for (const std::string& v : values) out.append(v).push_back('|');
  return out;
}

std::string executablePath(const Manager& m) {
  if (!m.executablePath.empty()) return m.executablePath;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("jxsvcmgr");
}

std::string executableDirectory(const Manager& m) {
  if (!m.ownDirectory.empty()) return m.ownDirectory;
  std::string exe = executablePath(m);
  std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

bool replaceAll(std::string& text, const std::string& from, const std::string& to) {
  bool replaced = false;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
    replaced = true;
  }
  return replaced;
}

bool ExpandOwnDirectory(std::string& text, const Manager& m) {
  return replaceAll(text, "*OWN", executableDirectory(m));
}

bool CollapseOwnDirectory(std::string& text, const Manager& m) {
  std::string own = executableDirectory(m);
  // The root directory alone would match every path.
  if (own.empty() || own == "/") return false;
  return replaceAll(text, own, "*OWN");
}

std::string replaceExtension(const std::string& path, const char* extension) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::string base = dot != std::string::npos && dot >= start ? path.substr(0, dot) : path;
  return base + "." + extension;
}

}  // namespace svcmgr
