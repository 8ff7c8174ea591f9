#include "agent/jobs/report_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/base/md5.h"
#include "platform/job.h"

namespace jp {
namespace {

constexpr std::uint8_t kMagic[4] = {'J', 'X', 'R', 'R'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kInfo = 1, kOwnText = 2, kOutFile = 4, kVariable = 8;
constexpr std::size_t kFileNameMax = 511;
constexpr std::size_t kVariableNameMax = 199;
constexpr std::size_t kVariableValueMax = 1023;

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get(const std::uint8_t* in, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

// A text of at most `max` bytes, up to its first NUL, with its length first.
void putText(std::vector<std::uint8_t>& out, const std::string& text, std::size_t max) {
  std::size_t n = 0;
  while (n < text.size() && n < max && text[n] != '\0') ++n;
  put(out, n, 2);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// Reads the body's fields in order; every read stays inside it.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}
  bool ok() const noexcept { return ok_; }
  bool done() const noexcept { return ok_ && at_ == body_.size(); }
  std::uint64_t number(int size) {
    if (!take(static_cast<std::size_t>(size))) return 0;
    return get(body_.data() + at_ - static_cast<std::size_t>(size), size);
  }
  const std::uint8_t* bytes(std::size_t n) { return take(n) ? body_.data() + at_ - n : nullptr; }
  std::string text(std::size_t max) {
    const std::size_t n = static_cast<std::size_t>(number(2));
    if (!ok_ || n > max) {
      ok_ = false;
      return std::string();
    }
    const std::uint8_t* p = bytes(n);
    if (p == nullptr || std::memchr(p, 0, n) != nullptr) {
      ok_ = false;
      return std::string();
    }
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  bool take(std::size_t n) {
    if (!ok_ || n > body_.size() - at_) return ok_ = false;
    at_ += n;
    return true;
  }
  std::span<const std::uint8_t> body_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The report in the body, when it is one of the job's.
std::optional<MessengerReport> decodeBody(std::span<const std::uint8_t> body, std::int32_t number,
                                          std::uint16_t client) {
  BodyReader r(body);
  MessengerReport m;
  const auto version = r.number(1);
  m.status = static_cast<char>(r.number(1));
  const auto flags = static_cast<std::uint8_t>(r.number(1));
  const auto login = static_cast<std::uint8_t>(r.number(1));
  m.identity = r.number(8);
  m.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.number(4)));
  m.client = static_cast<std::uint16_t>(r.number(2));
  m.retCode = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.number(4)));
  if (const std::uint8_t* info = r.bytes(sizeof m.infoText)) {
    std::memcpy(m.infoText, info, sizeof m.infoText);
  }
  if (!r.ok() || version != kVersion || (flags & ~(kInfo | kOwnText | kOutFile | kVariable)) != 0 ||
      login > 1 || m.number != number || m.client != client) {
    return std::nullopt;
  }
  m.info = (flags & kInfo) != 0;
  m.ownText = (flags & kOwnText) != 0;
  if ((flags & kOutFile) != 0) {
    m.outFile = OutFile{r.text(kFileNameMax), login};
  } else if (login != 0) {
    return std::nullopt;
  }
  if ((flags & kVariable) != 0) {
    JobVariable v;
    v.name = r.text(kVariableNameMax);
    v.value = r.text(kVariableValueMax);
    v.type = static_cast<char>(r.number(1));
    m.variable = std::move(v);
  }
  if (!r.done()) return std::nullopt;
  return m;
}

}  // namespace

std::vector<std::uint8_t> encodeReport(const MessengerReport& m) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  put(out, 0, 4);  // the body's length, set below
  const std::uint8_t flags =
      static_cast<std::uint8_t>((m.info ? kInfo : 0) | (m.ownText ? kOwnText : 0) |
                                (m.outFile ? kOutFile : 0) | (m.variable ? kVariable : 0));
  put(out, kVersion, 1);
  put(out, static_cast<std::uint8_t>(m.status), 1);
  put(out, flags, 1);
  put(out, m.outFile && m.outFile->login != 0 ? 1 : 0, 1);
  put(out, m.identity, 8);
  put(out, static_cast<std::uint32_t>(m.number), 4);
  put(out, m.client, 2);
  put(out, static_cast<std::uint32_t>(m.retCode), 4);
  out.insert(out.end(), m.infoText, m.infoText + sizeof m.infoText);
  if (m.outFile) putText(out, m.outFile->name, kFileNameMax);
  if (m.variable) {
    putText(out, m.variable->name, kVariableNameMax);
    putText(out, m.variable->value, kVariableValueMax);
    put(out, static_cast<std::uint8_t>(m.variable->type), 1);
  }
  const std::size_t body = out.size() - 8;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(body >> (8 * i));
  unsigned char digest[16];
  MD5Buffer(out.data(), out.size(), digest);
  out.insert(out.end(), digest, digest + sizeof digest);
  return out;
}

RecordedReports readReports(std::span<const std::uint8_t> bytes, std::int32_t number,
                            std::uint16_t client) {
  RecordedReports read;
  std::size_t at = 0;
  while (bytes.size() - at >= kReportEntryFrame + kReportMinBody) {
    const std::uint8_t* entry = bytes.data() + at;
    const std::size_t body = static_cast<std::size_t>(get(entry + 4, 4));
    if (std::memcmp(entry, kMagic, sizeof kMagic) != 0 || body < kReportMinBody ||
        body > kReportMaxBody || body + kReportEntryFrame > bytes.size() - at) {
      break;
    }
    unsigned char digest[16];
    MD5Buffer(entry, 8 + body, digest);
    if (std::memcmp(digest, entry + 8 + body, sizeof digest) != 0) break;
    std::optional<MessengerReport> report = decodeBody({entry + 8, body}, number, client);
    if (!report) break;
    read.reports.push_back(std::move(*report));
    at += body + kReportEntryFrame;
  }
  read.end = at;
  read.cut = at != bytes.size();
  return read;
}

void ReportRecord::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  end_ = 0;
  identities_.clear();
}

int ReportRecord::open(std::int32_t number, std::uint16_t client, bool create,
                       std::vector<MessengerReport>* read) {
  close();
  char name[48];
  std::snprintf(name, sizeof name, "Global\\JX7_JobObject_%d", number);
  platform::Job job;
  platform::SystemError e = platform::Job::openForReading(name, job);
  if (e.code == 0) e = job.openReportRecord(create, fd_);
  if (e.code != 0) return e.sysErrno != 0 ? e.sysErrno : EACCES;
  // Never larger than what this code writes: what lies beyond is no entry.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    close();
    return err;
  }
  std::vector<std::uint8_t> bytes(
      std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxReportRecord));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close();
      return err;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  RecordedReports recorded = readReports({bytes.data(), got}, number, client);
  // A cut entry is no report: the next one is written in its place.
  if ((recorded.cut || static_cast<std::size_t>(st.st_size) != got) &&
      ::ftruncate(fd_, static_cast<off_t>(recorded.end)) != 0) {
    const int err = errno;
    close();
    return err;
  }
  end_ = recorded.end;
  for (const MessengerReport& m : recorded.reports) {
    if (m.identity != 0) identities_.insert(m.identity);
  }
  if (read != nullptr) *read = std::move(recorded.reports);
  return 0;
}

int ReportRecord::append(const MessengerReport& report) {
  if (fd_ < 0) return EBADF;
  const std::vector<std::uint8_t> entry = encodeReport(report);
  if (end_ + entry.size() > kMaxReportRecord) return EFBIG;
  std::size_t done = 0;
  int err = 0;
  while (done < entry.size()) {
    const ssize_t n =
        ::pwrite(fd_, entry.data() + done, entry.size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err != 0) {
    // What a full disk let through is no entry: gone again, or passed over
    // by the next read should the cut fail too.
    if (done != 0 && ::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
      // The next write lands at end_ all the same.
    }
    return err;
  }
  end_ += entry.size();
  if (report.identity != 0) identities_.insert(report.identity);
  return 0;
}

}  // namespace jp
