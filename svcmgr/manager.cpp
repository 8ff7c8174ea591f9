#include "svcmgr/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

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
      std::size_t take =
          std::min(kLineMax - partial_.size(), static_cast<std::size_t>(stop - data));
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
  if (!line.empty() && line.back() == '\r') line.pop_back();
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

void Manager::logMsg(std::uint32_t number, const std::string& text) const {
  ZULOGG_Msg(log, number, -1, text.c_str());
}

void Manager::logText(const std::string& text) const { ZULOGG_Text(log, text.c_str(), -1); }

void Manager::reportMsg(std::uint32_t number, const std::string& text) const {
  logMsg(number, text);
  if (!journal) return;
  char line[1024] = {};
  int32_t n = ZUHELP_Msg(library, number, -1, text.c_str(), static_cast<std::int16_t>(sizeof line),
                         line, nullptr);
  toJournal(std::string(line, static_cast<std::size_t>(std::max<int32_t>(n, 0))));
}

void Manager::reportText(const std::string& text) const {
  logText(text);
  toJournal(text);
}

void Manager::toJournal(const std::string& text, const char* program) const {
  if (!journal) return;
  std::string line = std::string(program) + ": " + text + "\n";
  // One write per line, so that lines of the manager and of its programs
  // never mix; a failed write loses the line, never the run.
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void Manager::traceText(const std::string& text) const {
  if (trace != 0) ZUTRACE_Text(trace, text.c_str(), -1);
}

void Manager::fileNotOpened(const char* what, const std::string& path, int err) {
  logMsg(22028, inserts({path, std::to_string(err)}));
  logText(strerror(err));
  if (err == ENOENT) return;
  logMsg(kUnreadableFileMessage, inserts({what, path, strerror(err)}));
  refusals.push_back(std::string("jxsvcmgr: cannot read the ") + what + " " + path + ": " +
                     strerror(err) + "; the service manager does not start.");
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
