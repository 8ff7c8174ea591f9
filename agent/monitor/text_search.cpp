#include "agent/monitor/text_search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "agent/base/descriptor.h"
#include "agent/base/exceptions.h"
#include "agent/base/fields.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/jx_exception.h"
#include "agent/base/line_reader.h"
#include "agent/base/logger.h"
#include "agent/base/path_walk.h"
#include "agent/base/string_tokenizer.h"
#include "agent/base/trace.h"
#include "agent/core/function_trace.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace out {
namespace {

bool searchTraceOn(char level) { return jx7::traceAt(jx7::kTraceEvent, level); }

// The whole line against the mask: '*' any run, '?' one character, bytes exact.
bool matchesWhole(std::string_view line, std::string_view mask) {
  return sys::matchesMask(line.data(), line.size(), mask.data(), mask.size(), false);
}

// The line up to its first (or last) CR, else its first (or last) LF.
std::string_view cutAt(std::string_view line, bool first) {
  std::size_t at = first ? line.find('\r') : line.rfind('\r');
  if (at == std::string_view::npos) at = first ? line.find('\n') : line.rfind('\n');
  return at == std::string_view::npos ? line : line.substr(0, at);
}

const char* kindName(const StringCriteria& c) { return c.hasNot() ? "HAS NOT" : "HAS"; }
const char* modeName(Combination mode) { return mode == Combination::kOr ? "OR" : "AND"; }

std::string errorText(const sys::IOException& e) { return e.what(); }

}  // namespace

// ---------------------------------------------------------------- criteria

void StringCriteria::setString(const tstring& text) {
  text_ = text;
  pieces_.clear();
  found_ = false;
  current_ = 0;
  if (text_.find('*') >= 0) {
    for (const tstring& piece : StringTokenizer(text_, "*")) {
      pieces_.push_back({std::string(piece.c_str(), piece.length()), piece.find('?') >= 0});
    }
    if (searchTraceOn('4')) {
      jx7::agentTrace().trace("Search string (%s) analysed - %d elements.", text_.c_str(),
                              static_cast<int>(pieces_.size()));
    }
  }
  if (text_.find('?') >= 0) {
    text_ = tstring("*") + text_ + "*";
    wildcard_ = true;
  }
}

void StringCriteria::reset() noexcept {
  found_ = false;
  current_ = 0;
}

bool StringCriteria::plain() const noexcept {
  if (!pieces_.empty() || wildcard_ || text_.empty()) return false;
  const std::string_view text(text_.c_str(), text_.length());
  return text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos;
}

void StringCriteria::scanBlock(std::string_view block) {
  if (block.size() < text_.length()) return;
  if (::memmem(block.data(), block.size(), text_.c_str(), text_.length()) != nullptr) found_ = true;
}

bool StringCriteria::sameAs(const StringCriteria& other) const noexcept {
  return hasNot_ == other.hasNot_ && text_.length() == other.text_.length() &&
         std::memcmp(text_.c_str(), other.text_.c_str(), text_.length()) == 0;
}

StringCriteria& StringCriteria::scan(std::string_view line) {
  if (!pieces_.empty()) {
    std::size_t position = 0;
    while (current_ < pieces_.size()) {
      const Piece& piece = pieces_[current_];
      if (piece.wildcard) {
        if (!matchesWhole(cutAt(line, true), piece.text)) break;
        position = line.size() + 1;  // the next piece waits for a later line
      } else {
        if (position > line.size()) break;
        const std::size_t at = line.find(piece.text, position);
        if (at == std::string_view::npos) break;
        position = at + piece.text.size() + 1;
        if (searchTraceOn('6'))
          jx7::agentTrace().trace("Element found on position %d.", static_cast<int>(at));
      }
      ++current_;
    }
    if (current_ == pieces_.size()) found_ = true;
  } else if (wildcard_) {
    if (matchesWhole(cutAt(line, false), std::string_view(text_.c_str(), text_.length()))) {
      found_ = true;
    }
  } else if (line.find(std::string_view(text_.c_str(), text_.length())) != std::string_view::npos) {
    found_ = true;
  }
  return *this;
}

// ---------------------------------------------------------------- files

bool SearchElement::test(std::string_view line, Combination mode) {
  bool any = false;
  for (StringCriteria* criterion : criteria_) {
    if (criterion->scan(line).found()) any = true;
  }
  return any && settle(mode);
}

bool SearchElement::settle(Combination mode) {
  for (const StringCriteria* c : criteria_) {
    if (!c->found()) continue;
    if (searchTraceOn('4')) {
      jx7::agentTrace().trace("Test if element \"%s\" meet the conditions (%s), (%s).",
                              c->getText().c_str(), kindName(*c), modeName(mode));
    }
    if (mode == Combination::kAnd) {
      if (c->hasNot()) {
        decided_ = true;
        return false;
      }
      if (criteria_.size() == 1) {
        decided_ = true;
        return true;
      }
    } else if (!c->hasNot()) {
      decided_ = true;
      return true;
    }
  }
  return false;
}

bool SearchElement::testFinal(Combination mode) const {
  if (mode == Combination::kAnd) {
    for (const StringCriteria* c : criteria_) {
      if (c->found() == c->hasNot()) return false;
    }
    return true;
  }
  for (const StringCriteria* c : criteria_) {
    if (c->found() != c->hasNot()) return true;
  }
  return false;
}

void SearchElement::reset() noexcept {
  decided_ = false;
  for (StringCriteria* c : criteria_) c->reset();
}

namespace {

// Each directory below the listed one is reached from it by the walk: never
// through a link, and after a user's link only into his own directories.
void collectBelow(const sys::WalkedDirectory& directory, const sys::Path& shown,
                  const tstring& mask, std::vector<sys::Path>& list) {
  sys::DirectoryStream listing(directory, shown, tstring());
  while (listing.next()) {
    const sys::Path& entry = listing.current();
    const sys::BasicFileAttributes attributes(listing);
    if (attributes.isDirectory()) {
      if (searchTraceOn('4'))
        jx7::agentTrace().trace("Check directory '%s' for files ...", entry.c_str());
      const sys::WalkedDirectory below =
          sys::openBelow(directory, entry.c_str() + entry.namePosition(), sys::LinkRule::kNone);
      collectBelow(below, entry, mask, list);
    } else if (matchWildcard(entry, mask)) {
      list.push_back(entry);
    }
  }
}

// The element's file: below the directory its pattern named under the rule
// of the acting identity, a file the request names as named.
sys::WalkedEntry reach(const SearchElement& element) {
  const tstring& text = element.path().getText();
  const std::string_view path(text.c_str(), text.length());
  std::string_view relative;
  if (element.base != nullptr && element.baseLength < path.size() &&
      sys::pathBelow(path, path.substr(0, element.baseLength), relative) && !relative.empty()) {
    return sys::openEntryBelow(*element.base, relative, sys::treeLinkRule());
  }
  return sys::openNamedEntry(path, sys::LinkRule::kProtected);
}

}  // namespace

std::shared_ptr<const sys::WalkedDirectory> collectFiles(const sys::Path& path, const tstring& mask,
                                                         std::vector<sys::Path>& list) {
  sys::checkLocalPath(path.c_str());
  std::string_view named(path.c_str(), path.getText().length());
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  // One walk: what a refused link names is never looked at, and what the
  // walk checked is what is listed.
  std::shared_ptr<const sys::WalkedDirectory> directory;
  if (named == "/") {
    directory = std::make_shared<const sys::WalkedDirectory>(sys::openNamedDirectory(named));
  } else {
    const sys::WalkedEntry entry = sys::openNamedEntry(named, sys::LinkRule::kProtected);
    if (!entry.exists()) throw sys::IOException(platform::ERROR_FILE_NOT_FOUND, ENOENT, nullptr);
    if (!S_ISDIR(entry.attributes().st_mode)) {
      if (matchWildcard(path, mask)) list.push_back(path);
      return nullptr;
    }
    directory = std::make_shared<const sys::WalkedDirectory>(entry.openDirectory());
  }
  if (searchTraceOn('4'))
    jx7::agentTrace().trace("Check directory '%s' for files ...", path.c_str());
  collectBelow(*directory, path, mask, list);
  return directory;
}

// ---------------------------------------------------------------- finder

void FileStringFinder::addElement(const StringCriteria& criterion, const tstring& pattern) {
  std::vector<sys::Path> paths;
  std::size_t baseLength = 0;
  std::shared_ptr<const sys::WalkedDirectory> base;
  if (pattern.find('*') >= 0 || pattern.find('?') >= 0) {
    sys::Path directory;
    tstring mask;
    splitPathMask(pattern, directory, mask);
    if (searchTraceOn('4')) {
      jx7::agentTrace().trace("Resolve path %s.", pattern.c_str());
      jx7::agentTrace().trace("Collect files for pattern '%s :: %s.", directory.c_str(),
                              mask.c_str());
    }
    base = collectFiles(directory, mask, paths);
    baseLength = directory.getText().length();
  } else {
    paths.emplace_back(pattern);
  }
  if (paths.empty()) throw jx7::JXException(2001054, pattern);

  StringCriteria* shared = nullptr;
  for (StringCriteria& c : criteria_) {
    if (c.sameAs(criterion)) {
      shared = &c;
      if (searchTraceOn('4')) {
        jx7::agentTrace().trace("Duplicate string criteria %s found.", c.getText().c_str());
      }
      break;
    }
  }
  if (shared == nullptr) {
    criteria_.push_back(criterion);
    shared = &criteria_.back();
    if (searchTraceOn('4')) {
      jx7::agentTrace().trace("Adding string criteria %s.", shared->getText().c_str());
    }
  }

  auto byText = [](const SearchElement* e, const tstring& text) {
    return e->path().getText().compare(text) < 0;
  };
  for (const sys::Path& path : paths) {
    const auto at = std::lower_bound(byName_.begin(), byName_.end(), path.getText(), byText);
    if (at != byName_.end() && (*at)->path().getText().compare(path.getText()) == 0) {
      (*at)->criteria().push_back(shared);
      continue;
    }
    elements_.emplace_back(requestId_, path);
    if (base != nullptr && path.getText().length() > baseLength) {
      elements_.back().baseLength = baseLength;
      elements_.back().base = base;
    }
    elements_.back().criteria().push_back(shared);
    byName_.insert(at, &elements_.back());
    if (searchTraceOn('4')) {
      jx7::agentTrace().trace("Adding new file %s for criteria %s", path.c_str(),
                              shared->getText().c_str());
    }
  }
}

bool FileStringFinder::evaluate(Combination mode, const std::atomic<bool>* stop) {
  std::vector<SearchElement*> bySize = byName_;
  if (bySize.size() > 1) {
    // The sizes of the very files the walks checked; each is read later
    // only while its name still holds the file sized (the descriptors of
    // all of them are not held meanwhile: a pattern may find many files).
    for (SearchElement* e : bySize) {
      const sys::WalkedEntry entry = reach(*e);
      if (!entry.exists()) {
        throw sys::IOException(platform::codeFromErrnoForPath(ENOENT, e->path().c_str()), ENOENT,
                               nullptr);
      }
      const struct stat& st = entry.attributes();
      e->size = st.st_size;
      e->sized = true;
      e->device = st.st_dev;
      e->inode = st.st_ino;
    }
    std::stable_sort(
        bySize.begin(), bySize.end(),
        [](const SearchElement* a, const SearchElement* b) { return a->size < b->size; });
  }
  if (searchTraceOn('4')) {
    jx7::agentTrace().trace("Table dump { ");
    for (SearchElement* e : bySize) {
      std::string line =
          std::string("\tFile: ") + e->path().c_str() + "; Criteria (" + modeName(mode) + "): ";
      for (std::size_t i = 0; i < e->criteria().size(); ++i) {
        const StringCriteria* c = e->criteria()[i];
        if (i > 0) line += ", ";
        line += c->hasNot() ? "(HAS_NOT)-\"" : "(HAS)-\"";
        line += c->getText().c_str();
        line += "\"";
      }
      jx7::agentTrace().trace("%s", line.c_str());
    }
    jx7::agentTrace().trace("}");
  }
  for (SearchElement* e : bySize) {
    const bool meets = evaluateFile(*e, mode, stop);
    if (mode == Combination::kOr && meets) {
      if (searchTraceOn('4'))
        jx7::agentTrace().trace("File meet the conditions, returns with true.");
      return true;
    }
    if (mode == Combination::kAnd && !meets) {
      if (searchTraceOn('4')) {
        jx7::agentTrace().trace("File doesn't meet the conditions, returns with false.");
      }
      return false;
    }
  }
  return mode == Combination::kAnd;
}

bool FileStringFinder::evaluateFile(SearchElement& element, Combination mode,
                                    const std::atomic<bool>* stop) {
  element.reset();
  const sys::Path& path = element.path();
  tstring absolute = path.getText();
  try {
    absolute = path.toAbsolutePath().getText();
  } catch (const sys::IOException&) {
    // The log line shows the path as given.
  }
  jx7::agentLog().log(
      2001063, (std::string(absolute.c_str()) + "|" + std::to_string(requestId_) + "|").c_str());

  sys::descriptor file;
  try {
    const sys::WalkedEntry entry = reach(element);
    if (element.sized && entry.exists() &&
        (entry.attributes().st_dev != element.device ||
         entry.attributes().st_ino != element.inode)) {
      // Not the file sized (and ordered by its size) a moment ago.
      throw sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES, "name changed");
    }
    // A FIFO or device would block the reader or never end: regular files only.
    file = sys::openFile(entry, sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING);
  } catch (const sys::IOException& e) {
    throw jx7::JXException(
        2001052, (std::string(path.getFileName().c_str()) + "|" + errorText(e) + "|").c_str());
  }
  if (std::all_of(element.criteria().begin(), element.criteria().end(),
                  [](const StringCriteria* c) { return c->plain(); })) {
    try {
      const bool meets = searchBlocks(element, file, mode, stop);
      file.close();
      return meets;
    } catch (const sys::IOException& e) {
      file.close();
      throw jx7::JXException(2001053, (std::string(path.c_str()) + "|" + errorText(e)).c_str());
    } catch (...) {
      file.close();
      throw;
    }
  }
  LineNumberReader reader;
  std::string joined;  // a line that came in pieces
  bool meets = false;
  bool settled = false;
  try {
    reader.attach(file, kReadBuffer);
    reader.passHoles();
    if (searchTraceOn('4')) {
      jx7::agentTrace().trace("File will be read sequentialy, size %d.",
                              static_cast<int>(element.size));
    }
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        throw jx7::JXException(65009, (std::to_string(requestId_) + "|").c_str());
      }
      const LineSegment s = reader.nextLine(nullptr);
      const bool atEnd = s.reader == nullptr;
      std::string_view line;
      if (atEnd) {
        if (joined.empty()) break;
        line = joined;  // the last line had no line end
      } else if (s.complete && joined.empty()) {
        line = std::string_view(s.data, static_cast<std::size_t>(s.length));
      } else {
        joined.append(s.data, static_cast<std::size_t>(s.length));
        if (!s.complete && joined.size() < kMaxLine) continue;
        line = joined;
      }
      if (!line.empty()) {
        meets = element.test(line, mode);
        if (searchTraceOn('6')) {
          jx7::agentTrace().trace("Line %d, length %d scanned with result %s.", reader.lineNumber(),
                                  static_cast<int>(line.size()), meets ? "true" : "false");
        }
      }
      joined.clear();
      if (element.decided()) {
        settled = true;
        break;
      }
      if (atEnd) break;
    }
  } catch (const sys::IOException& e) {
    reader.close();
    file.close();
    throw jx7::JXException(2001053, (std::string(path.c_str()) + "|" + errorText(e)).c_str());
  } catch (...) {
    reader.close();
    file.close();
    throw;
  }
  reader.close();
  file.close();
  return settled ? meets : element.testFinal(mode);
}

bool FileStringFinder::searchBlocks(SearchElement& element, sys::descriptor& file, Combination mode,
                                    const std::atomic<bool>* stop) {
  std::size_t longest = 0;
  for (const StringCriteria* c : element.criteria()) {
    longest = std::max(longest, c->getText().length());
  }
  // A text may begin in one block and end in the next: the last bytes of a
  // block come again before the next one.
  const std::size_t overlap = longest - 1;
  std::vector<char> buffer(kBlock + overlap);
  std::size_t kept = 0;
  const int fd = static_cast<int>(file.handle);
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      throw jx7::JXException(65009, (std::to_string(requestId_) + "|").c_str());
    }
    // A hole holds zeros, and no text holds a zero: a hole is passed over
    // unread (no text spans it), and a read ends where the next one begins.
    std::size_t want = kBlock;
    const auto at = static_cast<off_t>(file.tell());  // the descriptor's own position
    const off_t data = platform::dataFrom(fd, at);
    if (data > at) {
      file.seek(data, sys::FILE_BEGIN);
      kept = 0;
    }
    if (const off_t end = platform::dataEnd(fd, data); end > data) {
      want = static_cast<std::size_t>(std::min<off_t>(end - data, kBlock));
    }
    const std::int64_t n = io_read(file, buffer.data() + kept, want);
    if (n <= 0) break;
    const std::size_t filled = kept + static_cast<std::size_t>(n);
    const std::string_view block(buffer.data(), filled);
    for (StringCriteria* c : element.criteria()) {
      if (!c->found()) c->scanBlock(block);
    }
    const bool meets = element.settle(mode);
    if (element.decided()) return meets;
    kept = std::min(overlap, filled);
    std::memmove(buffer.data(), buffer.data() + filled - kept, kept);
  }
  return element.testFinal(mode);
}

}  // namespace out
