// The compaction of a job's record of reports (jp::ReportRecord): the loop
// thread plans what the job's end needs, a worker writes it into a new file
// of the job's directory and flushes it, and the loop thread, at the next
// report, adds the entries written since, renames the new file over the
// record while that name still holds the file it appends to, and goes on
// with the new one. A kill leaves the record as it was or the new one whole;
// a new file that was not renamed goes with the job's other files
// ("reports.tmp-..."), or at once when the compaction fails or is dropped.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/base/logger.h"
#include "agent/core/agent_context.h"
#include "agent/jobs/report_record.h"

namespace jp {
namespace {

constexpr const char* kRecordName = "reports";
// What the worker writes at once.
constexpr std::size_t kWriteSlice = 1u << 20;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name in `dir` holds the file open as `fd`.
bool nameHolds(int dir, int fd) {
  struct stat named {
  }, held{};
  return ::fstatat(dir, kRecordName, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
         ::fstat(fd, &held) == 0 && sameFile(named, held);
}

int readAll(int fd, std::uint8_t* data, std::size_t size, std::uint64_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the entry was there when it was planned
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int writeAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

// What the loop thread hands the worker, and what the worker hands back once
// `done` is set; whoever lets go of it last removes a file that was not
// renamed.
struct ReportRecord::Compaction {
  // An entry to write: copied, with the value of the variable's latest
  // entry, or without its variable (kept for its code or text alone).
  struct Piece {
    std::uint64_t at = 0;
    std::uint32_t size = 0;
    std::uint32_t written = 0;  // its size in the new file
    std::uint64_t valueAt = 0;  // merge: the latest entry of the variable
    std::uint32_t valueSize = 0;
    enum Kind : std::uint8_t { kCopy, kMerge, kStrip } kind = kCopy;
  };

  ~Compaction() {
    discard();
    if (dir >= 0) ::close(dir);
    if (source >= 0) ::close(source);
  }
  // The new file goes, unless it is the record now.
  void discard() noexcept {
    if (target >= 0) ::close(target);
    target = -1;
    if (made && !renamed) ::unlinkat(dir, name.c_str(), 0);
    made = false;
  }

  // The worker's part: the new file, written and flushed.
  void write();
  int makeTarget();
  int piece(const Piece& p, std::vector<std::uint8_t>& out) const;

  std::int32_t number = 0;
  std::uint16_t client = 0;
  std::string directory;
  int source = -1;  // the record, as the loop thread appends to it
  std::vector<Piece> pieces;
  std::vector<Entry> entries;             // the pieces' entries in the new file, but their places
  std::vector<std::uint64_t> identities;  // left out, oldest first
  std::size_t planned = 0;                // the entries planned, in the record
  std::size_t planEnd = 0;                // and where they end
  std::atomic<bool> dropped{false};

  // The worker's results.
  std::atomic<bool> done{false};
  int error = 0;
  int dir = -1;
  int target = -1;
  std::string name;
  bool made = false;
  bool renamed = false;     // by the loop thread
  std::size_t head = 0;     // the identities' entries
  std::size_t written = 0;  // the new file's length
};

int ReportRecord::Compaction::makeTarget() {
  dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errno;
  struct stat st {};
  if (::fstat(dir, &st) != 0) return errno;
  if (st.st_uid != ::geteuid()) return EACCES;
  // The job's directory still names the record this compaction read.
  if (!nameHolds(dir, source)) return ESTALE;
  // A name no one holds, made here by this call; it goes with the job's
  // files should a kill leave it.
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int tries = 0; tries < 8 && target < 0; ++tries) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return EIO;
    name = std::string(kRecordName) + ".tmp-";
    for (unsigned char byte : random) {
      name += kDigits[byte >> 4];
      name += kDigits[byte & 15];
    }
    target = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0 && errno != EEXIST) return errno;
  }
  if (target < 0) return EEXIST;
  made = true;
  // Private as the record is: a default entry of the directory gives nothing.
  if (::fstat(target, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return EACCES;
  if ((st.st_mode & 077) != 0 && ::fchmod(target, 0600) != 0) return errno;
  return 0;
}

// The entry of a piece, read back from the record and checked, as the new
// file holds it.
int ReportRecord::Compaction::piece(const Piece& p, std::vector<std::uint8_t>& out) const {
  const auto read = [&](std::uint64_t at, std::uint32_t size, MessengerReport& report) {
    std::vector<std::uint8_t> bytes(size);
    if (const int err = readAll(source, bytes.data(), size, at); err != 0) return err;
    RecordedReports one = readReports(bytes, number, client);
    if (one.reports.size() != 1 || one.end != size) return EIO;
    report = std::move(one.reports.front());
    return 0;
  };
  MessengerReport report;
  if (const int err = read(p.at, p.size, report); err != 0) return err;
  if (p.kind == Piece::kMerge) {
    MessengerReport latest;
    if (const int err = read(p.valueAt, p.valueSize, latest); err != 0) return err;
    if (!report.variable || !latest.variable) return EIO;
    report.variable->value = std::move(latest.variable->value);
  } else if (p.kind == Piece::kStrip) {
    report.variable.reset();
  }
  const std::vector<std::uint8_t> entry = encodeReport(report);
  if (entry.size() != p.written) return EIO;
  out.insert(out.end(), entry.begin(), entry.end());
  return 0;
}

void ReportRecord::Compaction::write() {
  error = makeTarget();
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; error == 0 && i < identities.size(); i += kIdentitiesPerEntry) {
    const std::size_t n = std::min(kIdentitiesPerEntry, identities.size() - i);
    const std::vector<std::uint8_t> entry =
        encodeIdentities({identities.data() + i, n}, number, client);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  head = out.size();
  for (const Piece& p : pieces) {
    if (error != 0) break;
    if (dropped.load(std::memory_order_relaxed)) error = ECANCELED;
    if (error == 0) error = piece(p, out);
    if (error == 0 && out.size() >= kWriteSlice) {
      error = writeAll(target, out.data(), out.size(), written);
      written += out.size();
      out.clear();
    }
  }
  if (error == 0) error = writeAll(target, out.data(), out.size(), written);
  written += out.size();
  if (error == 0 && ::fdatasync(target) != 0) error = errno;
  done.store(true, std::memory_order_release);
}

CompactionRunner agentWorkers() {
  return [](std::function<void()> work) {
    jx7::AgentContext* agent = jx7::AgentContext::instance();
    return agent != nullptr && agent->workers.submit(std::move(work), nullptr);
  };
}

void ReportRecord::dropCompaction() noexcept {
  if (pending_ != nullptr) pending_->dropped.store(true, std::memory_order_relaxed);
  pending_.reset();
}

void ReportRecord::compactIfDue(bool full) {
  if (pending_ != nullptr && pending_->done.load(std::memory_order_acquire)) finishCompaction();
  // Once what replaced reports left passes half of the file: each
  // compaction follows at least as many bytes of reports as it writes.
  if (pending_ != nullptr || !compaction || (end_ < retryAt_ && !full) || end_ < compactFrom ||
      end_ < 2 * liveEstimate()) {
    return;
  }
  startCompaction();
  if (pending_ != nullptr && pending_->done.load(std::memory_order_acquire)) finishCompaction();
}

void ReportRecord::startCompaction() {
  auto c = std::make_shared<Compaction>();
  c->number = number_;
  c->client = client_;
  c->directory = directory_;
  c->planned = entries_.size();
  c->planEnd = end_;
  c->source = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (c->source < 0) {
    retryAt_ = end_ + std::max(compactFrom, liveEstimate());
    return;
  }
  // What the end needs, in the order of the reports: every output file; each
  // variable in its first entry with the value of its latest; the latest
  // return code, text and restart point. The identities of the reports left
  // out join those kept of earlier compactions.
  std::vector<std::uint64_t> left(recent_.begin(), recent_.end());
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if ((e.roles & ~kLastRole) == 0) {
      if (e.identity != 0) left.push_back(e.identity);
      continue;
    }
    Compaction::Piece p;
    p.at = e.at;
    p.size = e.size;
    Entry kept = e;
    if ((e.roles & kFirstRole) != 0 && slots_[e.slot].last != i) {
      const Entry& latest = entries_[slots_[e.slot].last];
      p.kind = Compaction::Piece::kMerge;
      p.valueAt = latest.at;
      p.valueSize = latest.size;
      kept.size = e.size - e.valueLength + latest.valueLength;
      kept.variableBytes =
          static_cast<std::uint16_t>(e.variableBytes - e.valueLength + latest.valueLength);
      kept.valueLength = latest.valueLength;
    } else if (e.slot != kNone && (e.roles & kFirstRole) == 0) {
      p.kind = Compaction::Piece::kStrip;
      kept.size = e.size - e.variableBytes;
      kept.slot = kNone;
      kept.valueLength = kept.variableBytes = 0;
    }
    p.written = kept.size;
    c->pieces.push_back(p);
    c->entries.push_back(kept);
  }
  const std::size_t from = left.size() - std::min(left.size(), kRecentIdentities);
  c->identities.assign(left.begin() + static_cast<std::ptrdiff_t>(from), left.end());
  if (!compaction([c] { c->write(); })) {
    retryAt_ = end_ + std::max(compactFrom, liveEstimate());
    return;
  }
  pending_ = std::move(c);
}

void ReportRecord::finishCompaction() {
  const std::shared_ptr<Compaction> c = std::move(pending_);
  pending_.reset();
  int error = c->error;
  // The reports that counted meanwhile follow what was written.
  const std::size_t tail = end_ - c->planEnd;
  std::vector<std::uint8_t> bytes(std::min(tail, kWriteSlice));
  for (std::size_t done = 0; error == 0 && done < tail; done += bytes.size()) {
    const std::size_t n = std::min(bytes.size(), tail - done);
    error = readAll(fd_, bytes.data(), n, c->planEnd + done);
    if (error == 0) error = writeAll(c->target, bytes.data(), n, c->written + done);
  }
  // Over the record only while its name still holds the file appended to.
  if (error == 0 && !nameHolds(c->dir, fd_)) error = ESTALE;
  if (error == 0 && ::renameat(c->dir, c->name.c_str(), c->dir, kRecordName) != 0) error = errno;
  if (error != 0) {
    char inserts[96];
    std::snprintf(inserts, sizeof inserts, "%d|%s|", number_, std::strerror(error));
    jx7::agentLog().log(2001327, inserts);
    retryAt_ = end_ + std::max(compactFrom, liveEstimate());
    c->discard();
    return;
  }
  c->renamed = true;
  const bool moved = nameHolds(c->dir, c->target);
  ::close(fd_);
  fd_ = c->target;
  c->target = -1;
  std::vector<Entry> next = std::move(c->entries);
  std::uint64_t at = c->head;
  for (Entry& e : next) {
    e.at = at;
    at += e.size;
  }
  for (std::size_t i = c->planned; i < entries_.size(); ++i) {
    next.push_back(entries_[i]);
    next.back().at = entries_[i].at - c->planEnd + c->written;
  }
  entries_ = std::move(next);
  recent_.assign(c->identities.begin(), c->identities.end());
  end_ = c->written + tail;
  retryAt_ = 0;
  reindex();
  ++compactions_;
  if (!moved) {
    // The name holds another file than the one written: the next report
    // opens the record again (and refuses what is no record of the agent's).
    char inserts[96];
    std::snprintf(inserts, sizeof inserts, "%d|%s|", number_, std::strerror(ESTALE));
    jx7::agentLog().log(2001327, inserts);
    close();
  }
}

}  // namespace jp
