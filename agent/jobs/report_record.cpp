#include "agent/jobs/report_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/base/md5.h"
#include "platform/job.h"

namespace jp {
namespace {

constexpr std::uint8_t kMagic[4] = {'J', 'X', 'R', 'R'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kIdentityVersion = 2;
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

// A text's length as an entry keeps it: at most `max` bytes, up to its first NUL.
std::size_t textLength(const std::string& text, std::size_t max) {
  std::size_t n = 0;
  while (n < text.size() && n < max && text[n] != '\0') ++n;
  return n;
}

// The text with its length first.
void putText(std::vector<std::uint8_t>& out, const std::string& text, std::size_t max) {
  const std::size_t n = textLength(text, max);
  put(out, n, 2);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// Magic and length before the body that follows them in `out`, the digest after it.
void seal(std::vector<std::uint8_t>& out) {
  const std::size_t body = out.size() - 8;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(body >> (8 * i));
  unsigned char digest[16];
  MD5Buffer(out.data(), out.size(), digest);
  out.insert(out.end(), digest, digest + sizeof digest);
}

std::vector<std::uint8_t> entryHead() {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  put(out, 0, 4);  // the body's length, set by seal()
  return out;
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

// The identities in the body, when it is one of the job's identities' entries.
bool decodeIdentities(std::span<const std::uint8_t> body, std::int32_t number, std::uint16_t client,
                      std::vector<std::uint64_t>& out) {
  if (body.size() < 12 || body[0] != kIdentityVersion || body[1] != 0 || body[2] != 0 ||
      body[3] != 0 ||
      static_cast<std::int32_t>(static_cast<std::uint32_t>(get(&body[4], 4))) != number ||
      get(&body[8], 2) != client) {
    return false;
  }
  const std::size_t count = static_cast<std::size_t>(get(&body[10], 2));
  if (count == 0 || count > kIdentitiesPerEntry || body.size() != 12 + 8 * count) return false;
  const std::size_t first = out.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t identity = get(&body[12 + 8 * i], 8);
    if (identity == 0) {
      out.resize(first);
      return false;
    }
    out.push_back(identity);
  }
  return true;
}

// The job and client the record's first entry names, when its frame and
// digest hold.
struct JobOfEntry {
  std::int32_t number;
  std::uint16_t client;
};
std::optional<JobOfEntry> firstEntry(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kReportEntryFrame + kIdentityMinBody ||
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  const std::size_t body = static_cast<std::size_t>(get(bytes.data() + 4, 4));
  if (body < kIdentityMinBody || body > kReportMaxBody || body + kReportEntryFrame > bytes.size()) {
    return std::nullopt;
  }
  unsigned char digest[16];
  MD5Buffer(bytes.data(), 8 + body, digest);
  if (std::memcmp(digest, bytes.data() + 8 + body, sizeof digest) != 0) return std::nullopt;
  const std::uint8_t* fields = bytes.data() + 8;
  // A report's job at 12, its client at 16; identities' at 4 and 8.
  const std::size_t at = fields[0] == kVersion ? 12 : fields[0] == kIdentityVersion ? 4 : 0;
  if (at == 0) return std::nullopt;
  return JobOfEntry{static_cast<std::int32_t>(static_cast<std::uint32_t>(get(fields + at, 4))),
                    static_cast<std::uint16_t>(get(fields + at + 4, 2))};
}

}  // namespace

std::size_t encodedSize(const MessengerReport& m) {
  std::size_t size = kReportEntryFrame + kReportMinBody;
  if (m.outFile) size += 2 + textLength(m.outFile->name, kFileNameMax);
  if (m.variable) {
    size += 2 + textLength(m.variable->name, kVariableNameMax) + 2 +
            textLength(m.variable->value, kVariableValueMax) + 1;
  }
  return size;
}

std::vector<std::uint8_t> encodeReport(const MessengerReport& m) {
  std::vector<std::uint8_t> out = entryHead();
  out.reserve(encodedSize(m));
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
  seal(out);
  return out;
}

std::vector<std::uint8_t> encodeIdentities(std::span<const std::uint64_t> identities,
                                           std::int32_t number, std::uint16_t client) {
  std::vector<std::uint8_t> out = entryHead();
  put(out, kIdentityVersion, 1);
  put(out, 0, 3);
  put(out, static_cast<std::uint32_t>(number), 4);
  put(out, client, 2);
  put(out, identities.size(), 2);
  for (const std::uint64_t identity : identities) put(out, identity, 8);
  seal(out);
  return out;
}

RecordedReports readReports(std::span<const std::uint8_t> bytes, std::int32_t number,
                            std::uint16_t client) {
  RecordedReports read;
  std::size_t at = 0;
  while (bytes.size() - at >= kReportEntryFrame + kIdentityMinBody) {
    const std::uint8_t* entry = bytes.data() + at;
    const std::size_t body = static_cast<std::size_t>(get(entry + 4, 4));
    if (std::memcmp(entry, kMagic, sizeof kMagic) != 0 || body < kIdentityMinBody ||
        body > kReportMaxBody || body + kReportEntryFrame > bytes.size() - at) {
      break;
    }
    unsigned char digest[16];
    MD5Buffer(entry, 8 + body, digest);
    if (std::memcmp(digest, entry + 8 + body, sizeof digest) != 0) break;
    const std::span<const std::uint8_t> fields(entry + 8, body);
    if (fields[0] == kIdentityVersion) {
      if (!decodeIdentities(fields, number, client, read.identities)) break;
    } else {
      std::optional<MessengerReport> report = decodeBody(fields, number, client);
      if (!report) break;
      read.reports.push_back(std::move(*report));
      read.offsets.push_back(at);
    }
    at += body + kReportEntryFrame;
  }
  read.end = at;
  read.cut = at != bytes.size();
  return read;
}

ReportRecord::ReportRecord() = default;

ReportRecord::~ReportRecord() { close(); }

void ReportRecord::close() noexcept {
  dropCompaction();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  released_.reset();
  end_ = 0;
  entries_.clear();
  slots_.clear();
  slotOf_.clear();
  lastCode_ = lastText_ = lastPoint_ = kNone;
  outBytes_ = variableBytes_ = 0;
  recent_.clear();
  identities_.clear();
  retryAt_ = 0;
}

int ReportRecord::openFile(std::int32_t number, bool create, int& fd, std::string& directory) {
  char name[48];
  std::snprintf(name, sizeof name, "Global\\JX7_JobObject_%d", number);
  platform::Job job;
  platform::SystemError e = platform::Job::openForReading(name, job);
  if (e.code == 0) e = job.openReportRecord(create, fd);
  if (e.code != 0) return e.sysErrno != 0 ? e.sysErrno : EACCES;
  directory = job.directory();
  return 0;
}

int ReportRecord::open(std::int32_t number, std::uint16_t client, bool create,
                       std::vector<MessengerReport>* read) {
  close();
  if (const int err = openFile(number, create, fd_, directory_); err != 0) return err;
  number_ = number;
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
  if (clientOfRecord) {
    if (const std::optional<JobOfEntry> first = firstEntry({bytes.data(), got})) {
      if (first->number != number) {
        close();
        return EACCES;
      }
      client = first->client;
    }
  }
  client_ = client;
  RecordedReports recorded = readReports({bytes.data(), got}, number, client);
  // A cut entry is no report: the next one is written in its place.
  if ((recorded.cut || static_cast<std::size_t>(st.st_size) != got) &&
      ::ftruncate(fd_, static_cast<off_t>(recorded.end)) != 0) {
    const int err = errno;
    close();
    return err;
  }
  end_ = recorded.end;
  const std::size_t left = recorded.identities.size();
  recent_.assign(recorded.identities.begin() +
                     static_cast<std::ptrdiff_t>(left - std::min(left, kRecentIdentities)),
                 recorded.identities.end());
  entries_.reserve(recorded.reports.size());
  for (std::size_t i = 0; i < recorded.reports.size(); ++i) {
    entries_.push_back(entryOf(recorded.reports[i], recorded.offsets[i]));
  }
  reindex();
  if (read != nullptr) *read = std::move(recorded.reports);
  return 0;
}

ReportRecord::Entry ReportRecord::entryOf(const MessengerReport& report, std::size_t at) {
  Entry e;
  e.at = at;
  e.size = static_cast<std::uint32_t>(encodedSize(report));
  e.identity = report.identity;
  if (report.status == 'O') {
    if (report.outFile) e.kind = kAddsFile;
    return e;
  }
  e.kind = kSetsCode;
  if (report.info) {
    e.kind |= kSetsText;
    if (report.status != 'E' && report.status != 'A') e.kind |= kSetsPoint;
  }
  if (report.variable) {
    const std::string& name = report.variable->name;
    const std::string key(name, 0, textLength(name, kVariableNameMax));
    const auto [slot, made] = slotOf_.try_emplace(key, static_cast<std::uint32_t>(slots_.size()));
    if (made) slots_.emplace_back();
    e.slot = slot->second;
    e.valueLength =
        static_cast<std::uint16_t>(textLength(report.variable->value, kVariableValueMax));
    e.variableBytes = static_cast<std::uint16_t>(2 + key.size() + 2 + e.valueLength + 1);
  }
  return e;
}

void ReportRecord::take(std::uint32_t& holder, std::uint32_t index, std::uint8_t role) {
  if (holder != kNone) entries_[holder].roles &= static_cast<std::uint8_t>(~role);
  holder = index;
  entries_[index].roles |= role;
}

void ReportRecord::note(std::uint32_t index) {
  Entry& e = entries_[index];
  e.roles = 0;
  if ((e.kind & kAddsFile) != 0) {
    e.roles = kFileRole;
    outBytes_ += e.size;
  }
  if ((e.kind & kSetsCode) != 0) take(lastCode_, index, kCodeRole);
  if ((e.kind & kSetsText) != 0) take(lastText_, index, kTextRole);
  if ((e.kind & kSetsPoint) != 0) take(lastPoint_, index, kPointRole);
  if (e.slot == kNone) return;
  Slot& slot = slots_[e.slot];
  if (slot.at == kNone) {
    // Its first report: the variable's type and place, and its value.
    slot.at = slot.last = index;
    e.roles |= kFirstRole | kLastRole;
    variableBytes_ += e.size;
    return;
  }
  // What the end needs of the variable: its first entry with this value.
  Entry& last = entries_[slot.last];
  variableBytes_ -= last.valueLength;
  variableBytes_ += e.valueLength;
  last.roles &= static_cast<std::uint8_t>(~kLastRole);
  slot.last = index;
  e.roles |= kLastRole;
}

void ReportRecord::reindex() {
  for (Slot& slot : slots_) slot = Slot{};
  lastCode_ = lastText_ = lastPoint_ = kNone;
  outBytes_ = variableBytes_ = 0;
  identities_.clear();
  identities_.insert(recent_.begin(), recent_.end());
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    note(i);
    if (entries_[i].identity != 0) identities_.insert(entries_[i].identity);
  }
}

std::size_t ReportRecord::liveEstimate() const noexcept {
  // Besides the files and variables: the latest return code's, text's and
  // restart point's entries, and the identities of the reports left out.
  std::size_t size = kept();
  for (const std::uint32_t holder : {lastCode_, lastText_, lastPoint_}) {
    if (holder != kNone) size += entries_[holder].size;
  }
  const std::size_t left = std::min(kRecentIdentities, recent_.size() + entries_.size());
  const std::size_t entries = (left + kIdentitiesPerEntry - 1) / kIdentitiesPerEntry;
  return size + entries * (kReportEntryFrame + 12) + 8 * left;
}

bool ReportRecord::current() const {
  struct stat named {
  }, held{};
  return fd_ >= 0 &&
         ::fstatat(AT_FDCWD, (directory_ + "/reports").c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(named.st_mode) && ::fstat(fd_, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

namespace {

// The file's last bytes (fewer in a shorter file, the rest zero).
bool lastBytes(int fd, off_t size, std::uint8_t (&out)[16]) {
  std::memset(out, 0, sizeof out);
  const off_t n = std::min<off_t>(size, sizeof out);
  return n == 0 || ::pread(fd, out, static_cast<std::size_t>(n), size - n) == n;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void ReportRecord::release() noexcept {
  if (fd_ < 0) return;
  dropCompaction();
  Released kept;
  struct stat st {};
  const bool known = ::fstat(fd_, &st) == 0 && lastBytes(fd_, st.st_size, kept.last);
  ::close(fd_);
  fd_ = -1;
  if (!known) {
    close();
    return;
  }
  kept.device = st.st_dev;
  kept.inode = st.st_ino;
  kept.size = st.st_size;
  kept.modified = st.st_mtim;
  kept.changed = st.st_ctim;
  released_ = kept;
}

int ReportRecord::resume() {
  if (fd_ >= 0) return 0;
  if (!released_) return EBADF;
  const Released kept = *released_;
  int fd = -1;
  std::string directory;
  int err = openFile(number_, false, fd, directory);
  struct stat st {};
  std::uint8_t last[16];
  // The inode number alone proves nothing (a freed one is handed out again
  // at once): the file is the one let go only as it was left.
  if (err == 0 &&
      (directory != directory_ || ::fstat(fd, &st) != 0 || st.st_dev != kept.device ||
       st.st_ino != kept.inode || st.st_size != kept.size || !sameTime(st.st_mtim, kept.modified) ||
       !sameTime(st.st_ctim, kept.changed) || !lastBytes(fd, st.st_size, last) ||
       std::memcmp(last, kept.last, sizeof last) != 0)) {
    err = ESTALE;
  }
  if (err != 0) {
    if (fd >= 0) ::close(fd);
    close();
    return err;
  }
  fd_ = fd;
  released_.reset();
  return 0;
}

int ReportRecord::append(const MessengerReport& report) {
  if (fd_ < 0) return EBADF;
  // Never into a file that a sweep or another record's move took from the
  // job's directory: what is written there counts nowhere.
  if (!current()) {
    dropCompaction();
    return ESTALE;
  }
  const std::vector<std::uint8_t> entry = encodeReport(report);
  // What the job's end needs grows by a new output file or variable, or a
  // longer value.
  std::size_t grows = 0;
  if (report.status == 'O') {
    if (report.outFile) grows = entry.size();
  } else if (report.variable) {
    const std::string& name = report.variable->name;
    const auto slot = slotOf_.find(std::string(name, 0, textLength(name, kVariableNameMax)));
    const std::size_t value = textLength(report.variable->value, kVariableValueMax);
    if (slot == slotOf_.end() || slots_[slot->second].last == kNone) {
      grows = entry.size();
    } else if (const Entry& last = entries_[slots_[slot->second].last]; value > last.valueLength) {
      grows = value - last.valueLength;
    }
  }
  if (grows != 0 && kept() + grows > kMaxReportKept) return kReportKeptFull;
  // A full file waits for no one: its compaction first, when one can run.
  if (end_ + entry.size() > kMaxReportRecord) compactIfDue(true);
  if (end_ + entry.size() > kMaxReportRecord) return kReportRecordFull;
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
  entries_.push_back(entryOf(report, end_));
  end_ += entry.size();
  note(static_cast<std::uint32_t>(entries_.size() - 1));
  if (report.identity != 0) identities_.insert(report.identity);
  compactIfDue();
  return 0;
}

}  // namespace jp
