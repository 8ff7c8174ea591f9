// The journal through libsystemd's sd_journal, log files through read() and
// inotify, and the two syslog line forms.
#include "platform/event_log_reader.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"

namespace platform {
namespace {

// Bytes kept of one file line; the rest of a longer line is passed over (a
// message is cut to fit its message anyway).
constexpr std::size_t kMaxLine = 40000;
constexpr std::size_t kChunk = 65536;
// What one call of next() reads of a file at most before it hands back kMore
// (a hole passed over counts as a chunk): the writer of the file never sets
// how long the caller waits to serve its other sources or to stop.
constexpr std::size_t kSlice = 16 * kChunk;
// What a read takes again of the bytes before its position, to see that they
// are still there: the line begun (up to what is kept of a line, and the line
// end before it), at least kRecheck bytes.
constexpr std::size_t kRecheck = 64;
constexpr std::size_t kRecheckMost = kMaxLine + 1;
constexpr std::int64_t kUsec = 1000000;

// --- Line forms ---------------------------------------------------------------

bool digits(std::string_view s, std::size_t at, std::size_t n, int* value) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool validTime(int month, int day, int hour, int minute, int second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 60;
}

// "host tag[pid]: message" behind a time stamp and its blank.
void takeHostAndTag(std::string_view rest, LogRecord& record) {
  const std::size_t hostEnd = rest.find(' ');
  record.host = std::string(rest.substr(0, hostEnd));
  if (hostEnd == std::string_view::npos) {
    record.message.clear();
    return;
  }
  rest.remove_prefix(hostEnd + 1);
  const std::size_t tagEnd = rest.find(' ');
  const std::string_view tag = rest.substr(0, tagEnd);
  if (tag.size() < 2 || tag.back() != ':') {
    record.identifier.clear();
    record.message = std::string(rest);
    return;
  }
  std::string_view name = tag.substr(0, tag.size() - 1);
  if (name.back() == ']') {
    const std::size_t open = name.rfind('[');
    if (open != std::string_view::npos) name = name.substr(0, open);
  }
  record.identifier = std::string(name);
  record.message =
      tagEnd == std::string_view::npos ? std::string() : std::string(rest.substr(tagEnd + 1));
}

// "2024-01-15T10:20:30[.123456](Z|+01:00) ": the time and the length taken.
bool rfc3339(std::string_view s, std::int64_t* usec, std::size_t* length) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &hour) || s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' ||
      !digits(s, 17, 2, &second) || !validTime(month, day, hour, minute, second)) {
    return false;
  }
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < s.size() && s[at] == '.') {
    std::int64_t scale = kUsec;
    ++at;
    const std::size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (scale > 1) {
        scale /= 10;
        fraction += (s[at] - '0') * scale;
      }
      ++at;
    }
    if (at == first) return false;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, &oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return false;
  }
  if (at >= s.size() || s[at] != ' ') return false;
  const std::int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  *usec = seconds * kUsec + fraction;
  *length = at + 1;
  return true;
}

// "Mmm dd hh:mm:ss " in local time; the year as parseLogLine says.
bool traditional(std::string_view s, std::int64_t nowUsec, std::int64_t* usec) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (s.size() < 16 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':' || s[15] != ' ') {
    return false;
  }
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    if (s.substr(0, 3) == std::string_view(kMonths + 3 * m, 3)) month = m + 1;
  }
  int day, hour, minute, second;
  if (s[4] == ' ') {
    if (!digits(s, 5, 1, &day)) return false;
  } else if (!digits(s, 4, 2, &day)) {
    return false;
  }
  if (month == 0 || !digits(s, 7, 2, &hour) || !digits(s, 10, 2, &minute) ||
      !digits(s, 13, 2, &second) || !validTime(month, day, hour, minute, second)) {
    return false;
  }
  const time_t now = static_cast<time_t>(nowUsec / kUsec);
  tm local{};
  localtime_r(&now, &local);
  const std::int64_t latest = nowUsec / kUsec + 86400;
  std::int64_t best = 0;
  bool found = false;
  for (int year = local.tm_year + 1; year >= local.tm_year - 1; --year) {
    tm t{};
    t.tm_year = year;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    if (when != static_cast<time_t>(-1) && when <= latest) {
      best = when;
      found = true;
      break;
    }
  }
  if (!found) return false;
  *usec = best * kUsec;
  return true;
}

bool number(std::string_view text, std::int64_t* value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// --- Log files ----------------------------------------------------------------

class FileReader final : public EventLogReader {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)), chunk_(kRecheckMost + kChunk) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
    if (inotify_ >= 0) ::close(inotify_);
    if (directory_ >= 0) ::close(directory_);
  }

  // `directory` and `file`: what a path walk reached (LogSource), or -1.
  int start(int directory, int file) {
    // The name is taken as it is, at every reopen: a link there is refused.
    // The agent hands over what its path walk reached: the directory, which
    // is watched from then on, and the file it checked, which is the one
    // first read, whatever the name holds by now.
    std::string path = path_;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string holder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty()) name_.assign(1, '.');  // not = ".": a false -Wrestrict of g++ 12
    // Names are looked up in the directory opened here, so a directory
    // renamed or replaced on the way later changes nothing.
    directory_ = directory >= 0 ? ::fcntl(directory, F_DUPFD_CLOEXEC, 0)
                                : ::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) return codeFromErrnoForPath(errno, path_.c_str());
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return codeFromErrno(errno);
    const std::string self = "/proc/self/fd/" + std::to_string(directory_);
    if (::inotify_add_watch(inotify_, self.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR) < 0) {
      return codeFromErrnoForPath(errno, path_.c_str());
    }
    return openFile(true, file);
  }

  int descriptor() const override { return inotify_; }

  void acknowledge() override {
    alignas(inotify_event) char events[4096];
    while (::read(inotify_, events, sizeof events) > 0) {
    }
    // A file cut below what was read: the next read reports it.
    struct stat st;
    if (fd_ >= 0 && !waiting_ && ::fstat(fd_, &st) == 0 && st.st_size < position_) cut_ = true;
  }

  LogRead next(LogRecord& record, int* error) override {
    if (cut_) return LogRead::kChanged;
    std::size_t budget = kSlice;
    for (;;) {
      while (start_ < end_) {
        const char* from = chunk_.data() + start_;
        const std::size_t available = end_ - start_;
        const auto* newline = static_cast<const char*>(std::memchr(from, '\n', available));
        const std::size_t n =
            newline != nullptr ? static_cast<std::size_t>(newline - from) : available;
        if (!passing_) line_.append(from, std::min(n, kMaxLine - line_.size()));
        start_ += newline != nullptr ? n + 1 : n;
        if (newline == nullptr) break;
        if (passing_) {
          passing_ = false;
          line_.clear();
          continue;
        }
        std::string_view line(line_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        record = LogRecord();
        parseLogLine(line, nowUsec(), record);
        line_.clear();
        return LogRead::kRecord;
      }
      if (budget == 0) return LogRead::kMore;
      // Of a line that keeps nothing more, only its end is looked for: a
      // hole (zeros, no line end) is passed over unread, and what is read
      // stops where the next one begins.
      std::size_t want = kChunk;
      off_t hole = 0;
      if (passing_ || line_.size() >= kMaxLine) {
        const off_t data = dataFrom(fd_, position_);
        if (data > position_) {
          hole = data - position_;
          want = 0;
        } else if (const off_t end = dataEnd(fd_, position_); end > position_) {
          want = static_cast<std::size_t>(std::min<off_t>(end - position_, kChunk));
        }
      }
      // The bytes before the position are read again with the new ones: a
      // file cut and written anew since the last read shows there, however
      // far it grew (its size alone tells only a file still shorter).
      const std::size_t again = recent_.size();
      const ssize_t got =
          ::pread(fd_, chunk_.data(), again + want, position_ - static_cast<off_t>(again));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        if (errno == EAGAIN) return LogRead::kEnd;
        *error = codeFromErrno(errno);
        return LogRead::kFailed;
      }
      const std::size_t have = static_cast<std::size_t>(got);
      if (have < again || std::memcmp(chunk_.data(), recent_.data(), again) != 0) {
        cut_ = true;
        return LogRead::kChanged;
      }
      if (hole > 0) {
        std::string before = recent_;
        before.append(static_cast<std::size_t>(std::min<off_t>(hole, kRecheckMost)), '\0');
        keepRecent(before.data(), before.size());
        position_ += hole;
        budget -= std::min(budget, kChunk);
        continue;
      }
      if (have > again) {
        position_ += static_cast<off_t>(have - again);
        start_ = again;
        end_ = have;
        keepRecent(chunk_.data(), have);
        budget -= std::min(budget, have - again);
        continue;
      }
      // At the end of what the file holds: was it replaced, cut or removed?
      // The name itself is looked at: a link there is a replacement too.
      struct stat st;
      if (::fstatat(directory_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (waiting_) return LogRead::kEnd;
        return LogRead::kChanged;
      }
      if (st.st_dev != device_ || st.st_ino != inode_) {
        return refused_.matches(st) ? LogRead::kEnd : LogRead::kChanged;
      }
      if (waiting_) {
        waiting_ = false;  // the file came back under its name
        return LogRead::kEnd;
      }
      if (st.st_size < position_) return LogRead::kChanged;
      return LogRead::kEnd;
    }
  }

  int reopen() override {
    const int code = openFile(!waiting_);
    if (code == 0) {
      waiting_ = false;
      return 0;
    }
    // Gone: the old file is still read for what its writers add, and
    // whatever file comes under the name is new from its first line.
    if (code == ERROR_FILE_NOT_FOUND) waiting_ = true;
    if (cut_) {
      // Not taken: the reading goes on in the old file, from its end.
      struct stat st;
      if (::fstat(fd_, &st) == 0) startAt(st.st_size);
      cut_ = false;
    }
    return code;
  }

 private:
  // What was found under the name and not taken: not looked at again while
  // the name holds it (its writes change nothing). The type and owner tell a
  // new file on a reused inode.
  struct Identity {
    bool set = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    void take(const struct stat& st) {
      set = true;
      device = st.st_dev;
      inode = st.st_ino;
      mode = st.st_mode;
      owner = st.st_uid;
    }
    bool matches(const struct stat& st) const {
      return set && st.st_dev == device && st.st_ino == inode && st.st_mode == mode &&
             st.st_uid == owner;
    }
  };

  // Keeps what the next read takes again of `bytes` (`n` of them, ending at
  // the position): from the line end before the line begun, at least
  // kRecheck bytes, at most kRecheckMost.
  void keepRecent(const char* bytes, std::size_t n) {
    std::size_t keep = std::min(n, kRecheckMost);
    const void* end = ::memrchr(bytes + n - keep, '\n', keep);
    if (end != nullptr) {
      keep = std::min(
          keep,
          std::max(kRecheck, n - static_cast<std::size_t>(static_cast<const char*>(end) - bytes)));
    }
    recent_.assign(bytes + n - keep, keep);
  }

  // Reading goes on at `at` of the file: a line begun before it is passed
  // over, and the bytes before it are kept for the next read's check.
  void startAt(off_t at) {
    position_ = at;
    start_ = end_ = 0;
    line_.clear();
    recent_.clear();
    passing_ = false;
    if (at <= 0) return;
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(at, kRecheckMost));
    const ssize_t got = ::pread(fd_, chunk_.data(), want, at - static_cast<off_t>(want));
    if (got != static_cast<ssize_t>(want)) return;  // cut meanwhile: the next read tells
    passing_ = chunk_[want - 1] != '\n';
    keepRecent(chunk_.data(), want);
  }

  static std::int64_t nowUsec() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kUsec + now.tv_nsec / 1000;
  }

  // Opens what the name holds now, or the file `given` (a descriptor of the
  // file a path walk checked). Whoever owns the directory may put anything
  // there: the name is taken without following a link, and only a regular
  // file of the first file's owner is read (a FIFO or device is never even
  // opened for reading).
  int openFile(bool atEnd, int given = -1) {
    const int handle = given >= 0
                           ? ::fcntl(given, F_DUPFD_CLOEXEC, 0)
                           : ::openat(directory_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) return codeFromErrno(errno);
    struct stat st;
    if (::fstat(handle, &st) != 0) {
      const int code = codeFromErrno(errno);
      ::close(handle);
      return code;
    }
    int code = 0;
    if (opened_ && S_ISLNK(st.st_mode)) {
      code = kRefusedLink;
    } else if (opened_ && st.st_uid != owner_) {
      code = kRefusedOwner;
    } else if (!S_ISREG(st.st_mode)) {
      code = S_ISLNK(st.st_mode)   ? ERROR_CANT_RESOLVE_FILENAME
             : S_ISDIR(st.st_mode) ? ERROR_DIRECTORY
                                   : ERROR_INVALID_FUNCTION;
    }
    if (code != 0) {
      ::close(handle);
      refused_.take(st);
      return code;
    }
    // The very file looked at, opened for reading through its handle.
    const std::string handlePath = "/proc/self/fd/" + std::to_string(handle);
    const int fd = ::open(handlePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    ::close(handle);
    if (fd < 0) {
      refused_.take(st);
      return codeFromErrno(errno);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int watch = ::inotify_add_watch(inotify_, self.c_str(),
                                          IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    if (watch < 0) {
      const int code = codeFromErrno(errno);
      ::close(fd);
      return code;
    }
    if (fd_ >= 0) {
      if (fileWatch_ >= 0 && fileWatch_ != watch) ::inotify_rm_watch(inotify_, fileWatch_);
      ::close(fd_);
    }
    if (!opened_) owner_ = st.st_uid;
    opened_ = true;
    refused_ = Identity();
    fd_ = fd;
    fileWatch_ = watch;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    // The end of a line that was there at the start is no new line.
    startAt(atEnd ? st.st_size : 0);
    cut_ = false;
    return 0;
  }

  std::string path_;    // as configured
  std::string name_;    // the file's name in directory_
  int directory_ = -1;  // the file's directory (O_PATH)
  int inotify_ = -1;
  int fileWatch_ = -1;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool opened_ = false;  // a file was opened: owner_ holds
  uid_t owner_ = 0;      // the owner of the file first opened
  Identity refused_;     // the replacement refused last
  off_t position_ = 0;   // of the bytes read from fd_
  std::string recent_;   // the bytes before position_ that the next read checks
  std::vector<char> chunk_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string line_;      // the line read so far (at most kMaxLine bytes)
  bool passing_ = false;  // the rest of this line is not read
  bool waiting_ = false;  // the name had no file when reopened
  bool cut_ = false;      // the file was seen shorter than what was read
};

// --- The journal --------------------------------------------------------------

class JournalReader final : public EventLogReader {
 public:
  explicit JournalReader(std::uint32_t facilities) : facilities_(facilities) {}
  ~JournalReader() override {
    if (journal_ != nullptr) sd_journal_close(journal_);
  }

  int start(const std::string& directory) {
    int r = directory.empty() ? sd_journal_open(&journal_, SD_JOURNAL_LOCAL_ONLY)
                              : sd_journal_open_directory(&journal_, directory.c_str(), 0);
    if (r < 0) {
      journal_ = nullptr;
      return directory.empty() ? codeFromErrno(-r) : codeFromErrnoForPath(-r, directory.c_str());
    }
    // The system's journal opens even when none of its files can be read:
    // that would be a log that never has a record. Root reads every file, so
    // for others it is most likely their rights (the systemd-journal group).
    if (directory.empty() && sd_journal_has_runtime_files(journal_) <= 0 &&
        sd_journal_has_persistent_files(journal_) <= 0) {
      return ::geteuid() == 0 ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    // A wanted set of facilities narrows the journal's own index walk; the
    // entries without one are picked out while reading.
    if ((facilities_ & kNoFacility) == 0) {
      for (int f = 0; f < 24 && r >= 0; ++f) {
        if ((facilities_ & (1u << f)) == 0) continue;
        const std::string match = "SYSLOG_FACILITY=" + std::to_string(f);
        r = sd_journal_add_match(journal_, match.data(), match.size());
      }
      if (r < 0) return codeFromErrno(-r);
    }
    if ((r = sd_journal_seek_tail(journal_)) < 0) return codeFromErrno(-r);
    // Behind the last entry; an empty journal is read from its first entry
    // whenever one comes (its tail would otherwise skip to a new file's last).
    r = sd_journal_previous(journal_);
    if (r < 0) return codeFromErrno(-r);
    if (r == 0 && (r = sd_journal_seek_head(journal_)) < 0) return codeFromErrno(-r);
    fd_ = sd_journal_get_fd(journal_);
    if (fd_ < 0) return codeFromErrno(-fd_);
    return 0;
  }

  int descriptor() const override { return fd_; }

  void acknowledge() override {
    // Journal files added or removed (SD_JOURNAL_INVALIDATE) are the
    // journal's own rotation: the reading goes on where it was.
    (void)sd_journal_process(journal_);
  }

  LogRead next(LogRecord& record, int* error) override {
    const int r = sd_journal_next(journal_);
    if (r < 0) {
      *error = codeFromErrno(-r);
      return LogRead::kFailed;
    }
    if (r == 0) return LogRead::kEnd;
    record = LogRecord();
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(journal_, &usec) >= 0) {
      record.timeUsec = static_cast<std::int64_t>(usec);
    }
    static const char* const kFields[] = {
        "_COMM", "SYSLOG_IDENTIFIER", "PRIORITY", "SYSLOG_FACILITY",
        "_UID",  "_HOSTNAME",         "MESSAGE",  "_SOURCE_REALTIME_TIMESTAMP"};
    for (const char* name : kFields) {
      const void* data = nullptr;
      std::size_t length = 0;
      if (sd_journal_get_data(journal_, name, &data, &length) >= 0) {
        takeJournalField(std::string_view(static_cast<const char*>(data), length), record);
      }
    }
    const std::uint32_t bit = record.facility < 0 ? kNoFacility : 1u << record.facility;
    return (facilities_ & bit) != 0 ? LogRead::kRecord : LogRead::kPassed;
  }

  // The journal is never replaced underneath: its files rotate within it.
  int reopen() override { return 0; }

 private:
  std::uint32_t facilities_;
  sd_journal* journal_ = nullptr;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<EventLogReader> EventLogReader::open(const LogSource& source, int* error) {
  int code = 0;
  std::unique_ptr<EventLogReader> reader;
  if (source.kind == LogSource::Kind::kJournal) {
    auto journal = std::make_unique<JournalReader>(source.facilities);
    code = journal->start(source.path);
    reader = std::move(journal);
  } else if (source.path.empty()) {
    code = ERROR_FILE_NOT_FOUND;
  } else {
    auto file = std::make_unique<FileReader>(source.path);
    code = file->start(source.directory, source.file);
    reader = std::move(file);
  }
  if (code != 0) {
    *error = code;
    return nullptr;
  }
  *error = 0;
  return reader;
}

bool parseLogLine(std::string_view line, std::int64_t nowUsec, LogRecord& record) {
  std::int64_t usec = 0;
  std::size_t length = 0;
  if (rfc3339(line, &usec, &length)) {
    record.timeUsec = usec;
    takeHostAndTag(line.substr(length), record);
    return true;
  }
  if (traditional(line, nowUsec, &usec)) {
    record.timeUsec = usec;
    takeHostAndTag(line.substr(16), record);
    return true;
  }
  record.timeUsec = nowUsec;
  record.host.clear();
  record.identifier.clear();
  record.message = std::string(line);
  return false;
}

void takeJournalField(std::string_view field, LogRecord& record) {
  const std::size_t equals = field.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view name = field.substr(0, equals);
  const std::string_view value = field.substr(equals + 1);
  std::int64_t n = 0;
  if (name == "MESSAGE") {
    record.message = std::string(value);
  } else if (name == "SYSLOG_IDENTIFIER") {
    record.identifier = std::string(value);
  } else if (name == "_COMM") {
    if (record.identifier.empty()) record.identifier = std::string(value);
  } else if (name == "_HOSTNAME") {
    record.host = std::string(value);
  } else if (name == "PRIORITY") {
    if (number(value, &n) && n >= 0 && n <= 7) record.priority = static_cast<int>(n);
  } else if (name == "SYSLOG_FACILITY") {
    if (number(value, &n) && n >= 0 && n <= 23) record.facility = static_cast<int>(n);
  } else if (name == "_UID") {
    if (number(value, &n) && n >= 0 && n <= 0xFFFFFFFE) record.uid = n;
  } else if (name == "_SOURCE_REALTIME_TIMESTAMP") {
    if (number(value, &n) && n > 0) record.timeUsec = n;
  }
}

}  // namespace platform
