#include "agent/reports/report_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/base/code_table.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace rep {
namespace {

using jx7::agentTrace;
using jx7::kTraceTcpIp;
using jx7::traceAt;

inline constexpr std::size_t kReaderBuffer = 8192;
inline constexpr std::uint8_t kCrLf[2] = {'\r', '\n'};

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

void upperCaseInPlace(tstring& text) {
  std::string upper(text.c_str(), text.length());
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  text.assign(upper.data(), upper.size());
}

}  // namespace

ReportEntry::ReportEntry() {
  for (int i = 0; i < 256; ++i) codeTable[i] = static_cast<unsigned char>(i);
}

ReportEntry::~ReportEntry() {
  close();
  if (principal_ != nullptr) principal_->release();
  if (heldDirectory_ >= 0) ::close(heldDirectory_);
}

void ReportEntry::holdDirectory(int directory) noexcept {
  if (heldDirectory_ >= 0) ::close(heldDirectory_);
  heldDirectory_ = directory;
}

void ReportEntry::open(const tstring& fileName, const msg::View& request,
                       const sys::UserPrincipal* user) {
  jx7::FunctionTrace trace("rep::ReportEntry::open");
  namespace f = msg::REP_GET;
  path.assign(fileName);
  id = static_cast<std::int32_t>(request.getInt(f::ah_idnr));
  transferred = 0;
  records = 0;
  const std::int64_t requested = request.getInt(f::blksize);
  // A block size without room for a line end, or beyond the reader's buffer,
  // is the largest one: a block that holds nothing would end the transfer.
  blockSize = requested < 2 || requested > kMaxBlockSize ? kMaxBlockSize
                                                         : static_cast<std::int32_t>(requested);
  const std::span<const std::uint8_t> eraseFlag = request.bytes(f::erase);
  erase = !eraseFlag.empty() && eraseFlag[0] == '1';
  maxRecords = static_cast<std::int32_t>(std::max<std::int64_t>(0, request.getInt(f::maxrecords)));
  maxBlock = static_cast<std::int32_t>(request.getInt(f::maxblk));
  crlfPending = false;

  int flags = sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING;
  if (heldDirectory_ >= 0) {
    const std::string text(fileName.c_str(), fileName.length());
    heldName_ = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    impersonated = false;
    const int fd =
        ::openat(heldDirectory_, heldName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat held;
    if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      const int error = fd < 0 ? errno : EINVAL;
      if (fd >= 0) ::close(fd);
      throw sys::IOException(platform::codeFromErrno(error), error, "open");
    }
    file_ = sys::fileDescriptor(fd);
  } else if (user != nullptr) {
    impersonated = true;
    principal_ = std::make_unique<sys::UserPrincipal>(*user);
    sys::Impersonation as(*principal_, nullptr, 0, nullptr);
    file_ = sys::openFile(path.getText(), flags);
    as.revert();
  } else {
    // The agent reads files the jobs' users can write: a link there must not
    // lead it elsewhere.
    impersonated = false;
    file_ = sys::openFile(path.getText(), flags | sys::OPEN_NO_FOLLOW);
  }
  struct stat st;
  if (::fstat(static_cast<int>(file_.handle), &st) != 0) {
    const int error = errno;
    file_.close();
    throw sys::IOException(platform::codeFromErrno(error), error, "fstat");
  }
  fileSize = st.st_size;
  reader_.attach(file_, kReaderBuffer);
  reader_.passHoles();  // whoever wrote the file set its size
  consumed_ = 0;

  const std::span<const std::uint8_t> match = request.bytes(f::match);
  pattern.assign(reinterpret_cast<const char*>(match.data()), match.size());
  upperCaseInPlace(pattern);
  if (pattern.length() == 1 && pattern.c_str()[0] == '*') pattern.clear();

  const std::span<const std::uint8_t> code = request.bytes(f::code);
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (request.getInt(f::code_dist) != 0 && request.getInt(f::code_len) == 512 &&
      code.size() == jx7::kCodeTableSize) {
    jx7::decodeTable(codeTable, code.data(), code.size(), false);
  } else if (agent != nullptr) {
    std::memcpy(codeTable, agent->reportCodeTable, sizeof codeTable);
  }
  maxRecordsReached = false;
  clearPending();
  if (traceAt(kTraceTcpIp, '4')) {
    agentTrace().trace(
        "Report opened: [ BlockSize Requested-%d, BlockSize Used-%d, MaxRecords-%d, MaxBlock-%d ]",
        static_cast<int>(requested), blockSize, maxRecords, maxBlock);
  }
}

bool ReportEntry::matches(const char* text, std::size_t length) const {
  return sys::matchesMask(text, length, pattern.c_str(), pattern.length(), true);
}

void ReportEntry::translateInto(std::uint8_t* to, const char* from, std::size_t length) const {
  for (std::size_t i = 0; i < length; ++i) to[i] = codeTable[static_cast<unsigned char>(from[i])];
}

void ReportEntry::dropPending(std::size_t count) {
  pendingStart_ += count;
  if (pendingStart_ >= pending_.size()) clearPending();
}

void ReportEntry::clearPending() noexcept {
  pending_.clear();
  pendingStart_ = 0;
}

int ReportEntry::readLine(const char*& text, std::int32_t& length) {
  LineSegment s = reader_.nextLine(nullptr);
  if (s.reader == nullptr) return 0;
  consumed_ += s.consumed;
  if (s.complete) {
    text = s.data;
    length = s.length;
    return 1;
  }
  clearPending();
  for (;;) {
    pending_.insert(pending_.end(), s.data, s.data + s.length);
    if (s.complete) break;
    s = reader_.nextLine(nullptr);
    if (s.reader == nullptr) break;  // a last line without a line end
    consumed_ += s.consumed;
  }
  text = pending_.data();
  length = static_cast<std::int32_t>(pending_.size());
  return 2;
}

int ReportEntry::readRepFile(std::uint8_t* output, int a, int skip) {
  jx7::FunctionTrace trace("rep::ReportEntry::readRepFile");
  if (a < 1 || !isOpen()) return 0;
  int n = 0;
  int c = 0;
  auto place = [&](const void* bytes, std::size_t count) {
    std::memcpy(output + n, bytes, count);
    n += static_cast<int>(count);
  };
  while (n < a) {
    if (pendingSize() > 0) {
      // The rest of a line that an earlier block began.
      const auto e = static_cast<int>(pendingSize());
      if (a - n >= e + 2) {
        place(pendingData(), static_cast<std::size_t>(e));
        place(kCrLf, 2);
        clearPending();
      } else if (n > 0) {
        break;
      } else {
        const int k = std::min(e, a);
        place(pendingData(), static_cast<std::size_t>(k));
        dropPending(static_cast<std::size_t>(k));
        if (pendingSize() == 0) {
          if (a - n >= 2) {
            place(kCrLf, 2);
          } else {
            crlfPending = true;
          }
        }
      }
      continue;
    }
    if (crlfPending) {
      // An owed line end goes before any further line, so it opens the next
      // block when this one has no room for it.
      if (a - n < 2) break;
      place(kCrLf, 2);
      crlfPending = false;
    }
    if (skip == 0 && maxRecords != 0 && records + c > maxRecords) {
      maxRecordsReached = true;
      if (traceAt(kTraceTcpIp, '1')) {
        agentTrace().trace("Record limit %d reached for report %d.", maxRecords, id);
      }
      break;
    }
    const char* text = nullptr;
    std::int32_t h = 0;
    const int kind = readLine(text, h);
    if (kind == 0) break;
    if (!pattern.empty() && !matches(text, static_cast<std::size_t>(h))) {
      if (kind == 2) clearPending();
      continue;
    }
    ++c;
    if (kind == 2 && !pending_.empty()) {
      translateInto(reinterpret_cast<std::uint8_t*>(pending_.data()), pending_.data(),
                    pending_.size());
      continue;  // placed by the pending branch: whole, or from the start of an empty block
    }
    if (a - n >= h + 2) {
      translateInto(output + n, text, static_cast<std::size_t>(h));
      n += h;
      place(kCrLf, 2);
      continue;
    }
    clearPending();
    int taken = 0;
    if (n == 0) {
      taken = std::min(a, h);
      translateInto(output, text, static_cast<std::size_t>(taken));
      n = taken;
    }
    if (h > taken) {
      pending_.resize(static_cast<std::size_t>(h - taken));
      translateInto(reinterpret_cast<std::uint8_t*>(pending_.data()), text + taken,
                    static_cast<std::size_t>(h - taken));
    } else {
      crlfPending = true;
    }
    break;
  }
  records += c;
  if (traceAt(kTraceTcpIp, '1')) {
    agentTrace().trace("<-- %s( ... ) = %d", "rep::ReportEntry::readRepFile", c);
  }
  return n;
}

int ReportEntry::readRepFileLast(std::uint8_t* output, int a) {
  jx7::FunctionTrace trace("rep::ReportEntry::readRepFileLast");
  if (!isOpen() || a < 1) return 0;
  const std::int64_t p = std::max<std::int64_t>(0, consumed_);
  const std::int64_t k = std::min<std::int64_t>(a, fileSize - p);
  if (k <= 0) return 0;
  const std::int64_t m = std::min<std::int64_t>(k + 2, fileSize);
  std::vector<char> tail(static_cast<std::size_t>(m));
  std::int64_t got = 0;
  while (got < m) {
    const ssize_t r = ::pread(static_cast<int>(file_.handle), tail.data() + got,
                              static_cast<std::size_t>(m - got), fileSize - m + got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int error = errno;
      throw sys::IOException(platform::codeFromErrno(error), error, "io_read");
    }
    if (r == 0) break;  // the file shrank
    got += r;
  }
  const char* buf = tail.data();
  const auto held = static_cast<std::size_t>(got);

  // The lines before the last line end, from the last one backwards; the
  // first line of the buffer has no line end before it and is never taken.
  std::size_t lastEnd = held;  // where the text of the last complete line ends
  {
    std::size_t i = held;
    while (i > 0 && !isLineEnd(buf[i - 1])) --i;
    if (i > 0) {
      lastEnd = i - 1;
      if (buf[lastEnd] == '\n' && lastEnd > 0 && buf[lastEnd - 1] == '\r') --lastEnd;
    }
  }
  std::size_t free = static_cast<std::size_t>(a);
  std::size_t lineEnd = lastEnd;  // the text of the line under the scan ends here
  const bool anyEnd = lastEnd < held;
  while (anyEnd && free > 0) {
    std::size_t start = lineEnd;
    while (start > 0 && !isLineEnd(buf[start - 1])) --start;
    if (start == 0) break;  // the buffer's first line
    const std::size_t length = lineEnd - start;
    if (length + 2 > free) break;
    if (pattern.empty() || matches(buf + start, length)) {
      free -= 2;
      std::memcpy(output + free, kCrLf, 2);
      free -= length;
      translateInto(output + free, buf + start, length);
    }
    // The line end before this line: "\r\n" counts once.
    lineEnd = start - 1;
    if (buf[lineEnd] == '\n' && lineEnd > 0 && buf[lineEnd - 1] == '\r') --lineEnd;
  }
  const std::size_t collected = static_cast<std::size_t>(a) - free;
  if (collected > 0) {
    std::memmove(output, output + free, collected);
    return static_cast<int>(collected);
  }
  // No whole line fits: the end of the tail's text, at most its last held - 4
  // bytes (none for a tail under 4 bytes), and CR LF.
  const std::size_t window = held > 4 ? held - 4 : 0;
  const std::size_t length = std::min(lastEnd, window);
  const char* text = buf + lastEnd - length;
  if (length + 2 > static_cast<std::size_t>(a)) return 0;  // not even the line end fits
  if (!pattern.empty() && !matches(text, length)) return 0;
  translateInto(output, text, length);
  std::memcpy(output + length, kCrLf, 2);
  return static_cast<int>(length + 2);
}

void ReportEntry::close() {
  if (isOpen()) {
    reader_.close();
    try {
      io_close(file_);
    } catch (sys::IOException& e) {
      if (traceAt(kTraceTcpIp, '1')) {
        agentTrace().trace("Unable to close file handle for File '%s', reason '%s'.", path.c_str(),
                           e.what());
      }
    }
  }
  clearPending();
  pending_.shrink_to_fit();
}

void ReportEntry::deleteFile() {
  jx7::FunctionTrace trace("rep::ReportEntry::deleteFile");
  if (!erase) return;
  close();
  std::unique_ptr<sys::Impersonation> user;
  if (impersonated && principal_ != nullptr) {
    user = std::make_unique<sys::Impersonation>(*principal_, nullptr, 0, nullptr);
  }
  try {
    if (heldDirectory_ >= 0) {
      if (::unlinkat(heldDirectory_, heldName_.c_str(), 0) != 0 && errno != ENOENT) {
        throw sys::IOException(platform::codeFromErrno(errno), errno, "unlink");
      }
    } else {
      path.remove();
    }
  } catch (sys::IOException& e) {
    jx7::agentLog().trace("Could not remove file '%s', reason '%s'.\n", path.c_str(), e.what());
    throw;  // the impersonation ends on the way out
  }
  if (user != nullptr) user->revert();
  if (traceAt(kTraceTcpIp, '1')) agentTrace().trace("Report file '%s' deleted.", path.c_str());
}

}  // namespace rep
