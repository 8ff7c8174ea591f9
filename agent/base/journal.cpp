#include "agent/base/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"

namespace jx7 {
namespace {

std::atomic<Journal*> g_agentJournal{nullptr};
std::atomic<bool> g_agentServiceMode{false};
thread_local int t_quiet = 0;

std::uint64_t causeKey(std::uint32_t number, const char* text, std::size_t length) noexcept {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the number and the text
  for (int shift = 0; shift < 32; shift += 8) {
    hash = (hash ^ ((number >> shift) & 0xFF)) * 1099511628211ull;
  }
  for (std::size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
  }
  return hash == 0 ? 1 : hash;  // 0 marks a free place
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool priorityOfType(char type, Priority* priority) noexcept {
  switch (type) {
    case 'E':
      *priority = Priority::kError;
      return true;
    case 'W':
      *priority = Priority::kWarning;
      return true;
    default:
      return false;
  }
}

Journal::Journal(const sys::Clock& clock, int fd) : clock_(clock), fd_(fd) {}

Journal::~Journal() {
  if (outFd_ >= 0) ::close(outFd_);
}

void Journal::setServiceMode(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  serviceMode_ = on;
  if (this == g_agentJournal.load()) g_agentServiceMode = on;
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
  socket_ = false;
  if (!on) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;  // the journal's stream: sent with MSG_DONTWAIT
  } else if (S_ISFIFO(st.st_mode)) {
    // A description of the pipe of its own, non-blocking, leaves the one the
    // agent shares with others (its jobs' keepers) as it is.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    outFd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
}

bool Journal::serviceMode() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return serviceMode_;
}

unsigned long long Journal::droppedLines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

bool Journal::sendLine(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  // A partly sent line gets one more try for its rest, no wait.
  for (int tries = 0; left > 0 && tries < 2;) {
    ssize_t n;
    if (socket_) {
      n = ::send(fd_, p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::write(outFd_ >= 0 ? outFd_ : fd_, p, left);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && p != line.data()) {
        ++tries;
        continue;
      }
      return p != line.data();
    }
    if (n == 0) return p != line.data();
    p += n;
    left -= static_cast<std::size_t>(n);
    if (left > 0 && (socket_ || outFd_ >= 0)) ++tries;
  }
  return true;
}

bool Journal::emit(Priority priority, const char* text, std::size_t length, bool warningWord) {
  const auto compose = [&](Priority p, const char* t, std::size_t n, bool word) {
    std::string line;
    if (serviceMode_) {
      line += '<';
      line += static_cast<char>('0' + static_cast<int>(p));
      line += '>';
    }
    line += platform::programName();
    line += ": ";
    if (word && p == Priority::kWarning) line += "warning: ";
    const std::size_t at = line.size();
    line.append(t, n);
    for (std::size_t i = at; i < line.size(); ++i) {
      if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
    }
    line += '\n';
    return line;
  };
  if (dropped_ != 0) {
    const std::string said =
        std::to_string(dropped_) + " lines for the journal were lost: standard error was full.";
    if (!sendLine(compose(Priority::kWarning, said.data(), said.size(), true))) {
      ++dropped_;
      return false;
    }
    dropped_ = 0;
  }
  if (sendLine(compose(priority, text, length, warningWord))) return true;
  ++dropped_;
  return false;
}

void Journal::write(Priority priority, const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  emit(priority, text.data(), text.size(), true);
}

Journal::NumberWindow& Journal::windowOf(std::uint32_t number, std::int64_t now) {
  NumberWindow* oldest = &windows_[0];
  for (NumberWindow& w : windows_) {
    if (w.used && w.number == number) return w;
    if (!w.used) {
      oldest = &w;
    } else if (oldest->used && w.start < oldest->start) {
      oldest = &w;
    }
  }
  *oldest = NumberWindow{number, now, 0, 0, true};
  return *oldest;
}

bool Journal::offer(Priority priority, std::uint32_t number, const char* text, std::size_t length) {
  if (t_quiet > 0) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (!serviceMode_) return false;
  const std::uint64_t key = causeKey(number, text, length);
  for (const Cause& known : causes_) {
    if (known.key == key) return false;
  }
  const std::int64_t now = clock_.monotonicMillis();
  NumberWindow& window = windowOf(number, now);
  if (now - window.start >= kWindowMillis) {
    window.start = now;
    window.written = 0;
  }
  if (window.written >= kLinesPerWindow) {
    ++window.held;
    return false;
  }
  std::string line(text, length);
  if (window.held != 0) {
    line += " (" + std::to_string(window.held) + " more lines of this kind were not shown)";
  }
  if (!emit(priority, line.data(), line.size(), true)) return false;
  window.held = 0;
  ++window.written;
  causes_[nextCause_] = Cause{key, number};
  nextCause_ = (nextCause_ + 1) % kCauses;
  reported_ = true;
  return true;
}

void Journal::settle(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Cause& cause : causes_) cause = Cause{};
  nextCause_ = 0;
  for (NumberWindow& w : windows_) w = NumberWindow{};
  if (!reported_ || !serviceMode_) return;
  reported_ = false;
  emit(Priority::kInfo, text.data(), text.size(), false);
}

void Journal::forget(std::uint32_t number) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Cause& cause : causes_) {
    if (cause.key != 0 && cause.number == number) cause = Cause{};
  }
}

JournalQuiet::JournalQuiet() noexcept { ++t_quiet; }
JournalQuiet::~JournalQuiet() { --t_quiet; }

Journal& agentJournal() {
  static Journal* const journal = [] {
    auto* j = new Journal;
    g_agentJournal = j;
    return j;
  }();
  return *journal;
}

bool detectServiceMode() {
  return (isSet("INVOCATION_ID") || isSet("JOURNAL_STREAM")) && ::isatty(2) == 0;
}

bool journalServiceMode() noexcept { return g_agentServiceMode.load(std::memory_order_relaxed); }

}  // namespace jx7
