#include "platform/event_log_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/support/temp_dir.h"

namespace evreadertest {

using platform::EventLogReader;
using platform::LogRead;
using platform::LogRecord;
using platform::LogSource;

constexpr std::int64_t kUsec = 1000000;
const char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";

// UTC seconds of a civil time, written out without the code under test.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&t));
}

// Sets TZ for the scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

struct LineCase {
  const char* line;
  bool parsed;
  std::int64_t usec;
  const char* host;
  const char* identifier;
  const char* message;
};

TEST(LogLines, BothFormsAndTheRest) {
  // The local zone of the traditional form: nine hours east, no DST.
  ZoneScope zone("JST-9");
  const std::int64_t now = utc(2024, 1, 1, 0, 10, 0) * kUsec;  // 09:10 local
  const LineCase cases[] = {
      {"2024-01-15T10:20:30.123456+01:00 host1 sshd[42]: Accepted key", true,
       utc(2024, 1, 15, 9, 20, 30) * kUsec + 123456, "host1", "sshd", "Accepted key"},
      {"2024-01-15T10:20:30.5Z box kernel: [ 1.0] cpu", true,
       utc(2024, 1, 15, 10, 20, 30) * kUsec + 500000, "box", "kernel", "[ 1.0] cpu"},
      {"2024-02-29T23:00:00-05:30 box notag message here", true, utc(2024, 3, 1, 4, 30, 0) * kUsec,
       "box", "", "notag message here"},
      {"2024-01-15T10:20:30+00:00 box app:", true, utc(2024, 1, 15, 10, 20, 30) * kUsec, "box",
       "app", ""},
      {"2024-01-15T10:20:30+00:00 lonely", true, utc(2024, 1, 15, 10, 20, 30) * kUsec, "lonely", "",
       ""},
      // Traditional: the year that puts the time least far ahead of now.
      {"Dec 31 23:59:00 h1 cron[7]: run", true, utc(2023, 12, 31, 14, 59, 0) * kUsec, "h1", "cron",
       "run"},
      {"Jan  1 09:30:00 h1 su: late by a little", true, utc(2024, 1, 1, 0, 30, 0) * kUsec, "h1",
       "su", "late by a little"},
      {"Jan 11 09:30:00 h1 su: ten days ahead", true, utc(2023, 1, 11, 0, 30, 0) * kUsec, "h1",
       "su", "ten days ahead"},
      // Neither form: the whole line, timed now.
      {"plain text line", false, now, "", "", "plain text line"},
      {"2024-13-01T10:20:30Z box app: month 13", false, now, "", "", nullptr},
      {"2024-01-15T10:20:30 box app: no zone", false, now, "", "", nullptr},
      {"2024-01-15T10:20:30Zbox app: no blank", false, now, "", "", nullptr},
      {"Foo  1 09:30:00 h1 su: month", false, now, "", "", nullptr},
      {"Jan 32 09:30:00 h1 su: day", false, now, "", "", nullptr},
      {"Jan  1 24:30:00 h1 su: hour", false, now, "", "", nullptr},
      {"", false, now, "", "", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    LogRecord record;
    record.host = "stale";
    EXPECT_EQ(platform::parseLogLine(c.line, now, record), c.parsed);
    EXPECT_EQ(record.timeUsec, c.usec);
    EXPECT_EQ(record.host, c.host);
    EXPECT_EQ(record.identifier, c.identifier);
    EXPECT_EQ(record.message, c.message != nullptr ? c.message : c.line);
    EXPECT_EQ(record.priority, -1);
    EXPECT_EQ(record.facility, -1);
  }
}

TEST(LogLines, JournalFields) {
  LogRecord r;
  for (const char* field : {"_COMM=bash", "SYSLOG_IDENTIFIER=sshd", "_COMM=later", "PRIORITY=3",
                            "SYSLOG_FACILITY=10", "_UID=1000", "_HOSTNAME=box", "MESSAGE=a=b",
                            "_SOURCE_REALTIME_TIMESTAMP=1700000000123456", "OTHER=1", "broken"}) {
    platform::takeJournalField(field, r);
  }
  EXPECT_EQ(r.identifier, "sshd");
  EXPECT_EQ(r.priority, 3);
  EXPECT_EQ(r.facility, 10);
  EXPECT_EQ(r.uid, 1000);
  EXPECT_EQ(r.host, "box");
  EXPECT_EQ(r.message, "a=b");
  EXPECT_EQ(r.timeUsec, 1700000000123456);
  // Values that are no numbers of their range change nothing.
  for (const char* field :
       {"PRIORITY=8", "PRIORITY=x", "SYSLOG_FACILITY=24", "SYSLOG_FACILITY=-1", "_UID=", "_UID=12a",
        "_UID=4294967295", "_SOURCE_REALTIME_TIMESTAMP=0"}) {
    platform::takeJournalField(field, r);
  }
  EXPECT_EQ(r.priority, 3);
  EXPECT_EQ(r.facility, 10);
  EXPECT_EQ(r.uid, 1000);
  EXPECT_EQ(r.timeUsec, 1700000000123456);
}

// --- Readers ------------------------------------------------------------------

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

bool readable(int fd, int ms = 30000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// The messages read until the end (or a change, which ends the list with
// "<changed>"); `calls` counts the reads it took. A reader that has not come
// to an end after `most` reads ends the list with "<endless>".
std::vector<std::string> drain(EventLogReader& reader, int* calls = nullptr, int most = 1 << 30) {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    if (calls != nullptr) *calls = n;
    if (n > most) {
      out.push_back("<endless>");
      return out;
    }
    LogRecord r;
    int error = 0;
    const LogRead got = reader.next(r, &error);
    if (got == LogRead::kRecord) {
      out.push_back(r.message);
    } else if (got == LogRead::kPassed || got == LogRead::kMore) {
      continue;
    } else {
      if (got == LogRead::kChanged) out.push_back("<changed>");
      if (got == LogRead::kFailed) out.push_back("<failed " + std::to_string(error) + ">");
      return out;
    }
  }
}

std::unique_ptr<EventLogReader> openFile(const std::string& path, int* error) {
  LogSource source;
  source.kind = LogSource::Kind::kFile;
  source.path = path;
  return EventLogReader::open(source, error);
}

using Lines = std::vector<std::string>;

// Waits for the reader's wake, then reads what came (drain's `calls` and `most`).
Lines afterWake(EventLogReader& reader, int* calls = nullptr, int most = 1 << 30) {
  EXPECT_TRUE(readable(reader.descriptor()));
  reader.acknowledge();
  return drain(reader, calls, most);
}

// A log in a directory of its own, holding `before`, open in a reader.
struct OpenLog {
  explicit OpenLog(const std::string& before) : path(dir.file("app.log")) {
    append(path, before);
    int error = 0;
    reader = openFile(path, &error);
    EXPECT_NE(reader, nullptr) << error;
  }
  jxtest::TempDir dir;
  std::string path;
  std::unique_ptr<EventLogReader> reader;
};

TEST(FileLogReader, StartsAtTheEndAndReadsWholeLines) {
  jxtest::TempDir dir;
  const std::string path = dir.file("app.log");
  append(path, "old1\nold2\npart");
  int error = -1;
  auto reader = openFile(path, &error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(drain(*reader), Lines{});
  append(path, "ial\nnew1\r\nnew");
  ASSERT_TRUE(readable(reader->descriptor()));
  reader->acknowledge();
  // The end of the line that was there at the start is no new line; an
  // unfinished line waits for its end.
  EXPECT_EQ(drain(*reader), Lines{"new1"});
  append(path, "2\n" + std::string(100000, 'x') + "\nafter\n");
  ASSERT_TRUE(readable(reader->descriptor()));
  reader->acknowledge();
  const Lines got = drain(*reader);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "new2");
  EXPECT_EQ(got[1], std::string(40000, 'x'));  // a long line keeps its beginning
  EXPECT_EQ(got[2], "after");
}

TEST(FileLogReader, CutAndReplacedFilesGoOnWithoutOldLines) {
  jxtest::TempDir dir;
  const std::string path = dir.file("sys.log");
  append(path, "a\n");
  int error = 0;
  auto reader = openFile(path, &error);
  ASSERT_NE(reader, nullptr) << error;

  // Cut: reopened at its end.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  ASSERT_TRUE(readable(reader->descriptor()));
  reader->acknowledge();
  EXPECT_EQ(drain(*reader), Lines{"<changed>"});
  EXPECT_EQ(reader->reopen(), 0);
  append(path, "b\n");
  EXPECT_EQ(drain(*reader), Lines{"b"});

  // Replaced by a file that is there when the change is seen: at its end,
  // after the old file's last lines.
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  append(path + ".1", "c\n");
  append(path, "old in new\n");
  ASSERT_TRUE(readable(reader->descriptor()));
  reader->acknowledge();
  EXPECT_EQ(drain(*reader), (Lines{"c", "<changed>"}));
  EXPECT_EQ(reader->reopen(), 0);
  append(path, "d\n");
  ASSERT_TRUE(readable(reader->descriptor()));
  reader->acknowledge();
  EXPECT_EQ(drain(*reader), Lines{"d"});

  // Removed, then written again: the old file is read while the name has
  // none; a file that comes later is new from its first line.
  ASSERT_EQ(::rename(path.c_str(), (path + ".2").c_str()), 0);
  ASSERT_TRUE(readable(reader->descriptor()));
  reader->acknowledge();
  EXPECT_EQ(drain(*reader), Lines{"<changed>"});
  EXPECT_EQ(reader->reopen(), platform::ERROR_FILE_NOT_FOUND);
  append(path + ".2", "late\n");
  ASSERT_TRUE(readable(reader->descriptor()));
  reader->acknowledge();
  EXPECT_EQ(drain(*reader), Lines{"late"});
  append(path, "first\n");
  ASSERT_TRUE(readable(reader->descriptor()));
  reader->acknowledge();
  EXPECT_EQ(drain(*reader), Lines{"<changed>"});
  EXPECT_EQ(reader->reopen(), 0);
  EXPECT_EQ(drain(*reader), Lines{"first"});
}

// A log cut and written past the read position between two reads (a
// rotation by copy and truncation while the writer goes on): the cut is seen
// however far the log grew, and no piece of a line, nor a line begun before
// the cut and ended by what came after it, comes out.
TEST(FileLogReader, ACutIsSeenHoweverFarTheLogGrew) {
  struct Case {
    const char* name;
    std::string read;   // whole lines, read before the cut
    std::string begun;  // a line begun when the reader read last
    std::string after;  // the log after the cut, longer than what was read
  };
  const std::string tail(80, 'y');
  const Case cases[] = {
      {"whole lines", "line A\n", "", "after the cut: line A is long enough\n"},
      {"the same byte before the position", "line A\n", "", "xxxxxx\nafter the cut\n"},
      {"a line begun", "line A\n", "line B beg", "after the cut: line B begun ends here\n"},
      {"a long line begun whose last bytes come again", "A\n", "old start " + tail,
       "A\nnew start " + tail + " ended\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLog log("");
    ASSERT_NE(log.reader, nullptr);
    const std::string& path = log.path;
    EventLogReader* reader = log.reader.get();
    append(path, c.read + c.begun);
    Lines read;
    for (std::size_t from = 0, end; (end = c.read.find('\n', from)) != std::string::npos;
         from = end + 1) {
      read.push_back(c.read.substr(from, end - from));
    }
    EXPECT_EQ(afterWake(*reader), read);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    append(path, c.after);
    ASSERT_GT(c.after.size(), c.read.size() + c.begun.size());
    EXPECT_EQ(afterWake(*reader), Lines{"<changed>"});
    // Reopened at its end: what comes from now on.
    EXPECT_EQ(reader->reopen(), 0);
    append(path, "next\n");
    EXPECT_EQ(afterWake(*reader), Lines{"next"});
  }
}

// Whoever writes a log sets how long it is. A read takes a slice of it at
// most (kMore between slices), and what comes out is what reading every byte
// gives: a hole reads as zeros, of which a line keeps its first 40,000 bytes
// like of any other byte.
TEST(FileLogReader, LongLinesAndHolesComeOutAsIfEveryByteWasRead) {
  struct Piece {
    std::string text;  // written
    off_t hole;        // or, without text, a hole of that many bytes
  };
  const std::string zeros(40000, '\0');
  const struct {
    const char* what;
    std::vector<Piece> pieces;
    Lines want;
    int callsAtLeast;  // reads it takes
  } cases[] = {
      {"a hole within what a line keeps",
       {{"abc", 0}, {"", 5000}, {"def\nnext\n", 0}},
       {"abc" + std::string(5000, '\0') + "def", "next"},
       3},
      {"a hole beyond it",
       {{"abc", 0}, {"", 200000}, {"def\nnext\n", 0}},
       {"abc" + zeros.substr(3), "next"},
       3},
      {"holes between pieces of a long line",
       {{std::string(50000, 'x'), 0}, {"", 70000}, {"yy", 0}, {"", 9000}, {"z\nnext\n", 0}},
       {std::string(40000, 'x'), "next"},
       3},
      // Without slices: two records and the end.
      {"a line longer than three slices",
       {{std::string(3 << 20, 'x') + "\nnext\n", 0}},
       {std::string(40000, 'x'), "next"},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenLog log("before\n");
    ASSERT_NE(log.reader, nullptr);
    for (const Piece& piece : c.pieces) {
      if (piece.text.empty()) {
        std::string why;
        ASSERT_TRUE(jxtest::growSparse(log.path, piece.hole, "", &why)) << why;
      } else {
        append(log.path, piece.text);
      }
    }
    int calls = 0;
    EXPECT_EQ(afterWake(*log.reader, &calls), c.want);
    EXPECT_GE(calls, c.callsAtLeast);
  }
}

// A hole of terabytes costs a few reads, not the hours reading it would
// take; the line it lies in comes out as its first 40,000 bytes, zeros.
TEST(FileLogReader, ATerabyteHoleIsPassedOverUnread) {
  OpenLog log("before\n");
  ASSERT_NE(log.reader, nullptr);
  std::string why;
  if (!jxtest::growSparse(log.path, jxtest::kHugeHole, "", &why)) GTEST_SKIP() << why;
  // Nothing after the hole yet; then a line ends it, and one more follows.
  int calls = 0;
  EXPECT_EQ(afterWake(*log.reader, &calls, 100), Lines{});
  EXPECT_LT(calls, 10);
  append(log.path, "his line\nnext\n");
  EXPECT_EQ(afterWake(*log.reader, &calls, 100), (Lines{std::string(40000, '\0'), "next"}));
  EXPECT_LT(calls, 10);
  // Again in the middle of a line, past what it keeps.
  append(log.path, std::string(50000, 'y'));
  ASSERT_TRUE(jxtest::growSparse(log.path, 1LL << 39, "z\nlast\n", &why)) << why;
  EXPECT_EQ(afterWake(*log.reader, &calls, 100), (Lines{std::string(40000, 'y'), "last"}));
  EXPECT_LT(calls, 10);
}

// What whoever owns the log's directory may put under its name: a link to
// a file only root reads, a file of another owner, a FIFO. None is read and
// none is reported twice; the old file is read on, and a file of the
// first file's owner is taken again.
TEST(FileLogReader, ReplacementsThatAreNotTaken) {
  jxtest::TempDir dir;
  const std::string path = dir.file("app.log");
  const std::string secret = dir.file("secret");
  append(path, "a\n");
  append(secret, "root:secret-hash\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  int error = 0;
  auto reader = openFile(path, &error);
  ASSERT_NE(reader, nullptr) << error;

  // The log moved away: nothing under the name yet.
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  EXPECT_EQ(afterWake(*reader), Lines{"<changed>"});
  EXPECT_EQ(reader->reopen(), platform::ERROR_FILE_NOT_FOUND);

  // Each replacement comes in under another name and is renamed over the log's.
  const std::string next = dir.file("next");
  struct Case {
    const char* what;
    std::function<bool()> make;  // makes `next`
    int refusal;
  };
  const Case cases[] = {
      {"link", [&] { return ::symlink(secret.c_str(), next.c_str()) == 0; },
       platform::kRefusedLink},
      {"dangling link", [&] { return ::symlink(dir.file("none").c_str(), next.c_str()) == 0; },
       platform::kRefusedLink},
      {"fifo", [&] { return ::mkfifo(next.c_str(), 0644) == 0; }, platform::ERROR_INVALID_FUNCTION},
      {"another owner's file",
       [&] {
         append(next, "forged\n");
         return ::geteuid() != 0 || ::chown(next.c_str(), 65534, 65534) == 0;
       },
       platform::kRefusedOwner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusal == platform::kRefusedOwner && ::geteuid() != 0) continue;  // chown needs root
    ASSERT_TRUE(c.make());
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    EXPECT_EQ(afterWake(*reader), Lines{"<changed>"});
    EXPECT_EQ(reader->reopen(), c.refusal);
    // Writes to what was refused change nothing; the old file is read on.
    if (c.refusal != platform::ERROR_INVALID_FUNCTION) append(path, "more\n");
    append(path + ".1", std::string("old after ") + c.what + "\n");
    EXPECT_EQ(afterWake(*reader), Lines{std::string("old after ") + c.what});
  }

  // A file of the owner's is read from its first line.
  append(next, "first\n");
  ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
  EXPECT_EQ(afterWake(*reader), Lines{"<changed>"});
  EXPECT_EQ(reader->reopen(), 0);
  EXPECT_EQ(drain(*reader), Lines{"first"});
}

// The name is taken as it is at the first open too: a link there is
// refused. A name in a directory the agent's walk reached
// ("/proc/self/fd/<n>/<name>") watches that very directory: the file's
// rotation there is followed after the descriptor that named it is closed.
TEST(FileLogReader, TheFirstOpenTakesTheNameAsItIs) {
  jxtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  const std::string file = dir.file("real/app.log");
  append(file, "a\n");
  ASSERT_EQ(::symlink(file.c_str(), dir.file("app.log").c_str()), 0);
  int error = 0;
  EXPECT_EQ(openFile(dir.file("app.log"), &error), nullptr);
  EXPECT_EQ(error, platform::ERROR_CANT_RESOLVE_FILENAME);
  const int walked = ::open(dir.file("real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(walked, 0);
  auto reader = openFile("/proc/self/fd/" + std::to_string(walked) + "/app.log", &error);
  ::close(walked);
  ASSERT_NE(reader, nullptr) << error;
  append(file, "b\n");
  EXPECT_EQ(afterWake(*reader), Lines{"b"});
  ASSERT_EQ(::rename(file.c_str(), (file + ".1").c_str()), 0);
  EXPECT_EQ(afterWake(*reader), Lines{"<changed>"});
  EXPECT_EQ(reader->reopen(), platform::ERROR_FILE_NOT_FOUND);
  append(file, "c\n");
  EXPECT_EQ(afterWake(*reader), Lines{"<changed>"});
  EXPECT_EQ(reader->reopen(), 0);
  EXPECT_EQ(drain(*reader), Lines{"c"});
}

// What a path walk reached is handed over: the first open reads the very
// file it checked, whatever the name holds by then, and later reopens look
// the name up in the directory it held.
TEST(FileLogReader, TheFirstOpenReadsTheFileHandedOver) {
  jxtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  const std::string file = dir.file("real/app.log");
  const std::string other = dir.file("real/other.log");
  append(file, "a\n");
  append(other, "o\n");
  const int directory = ::open(dir.file("real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int checked = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_GE(checked, 0);
  // The name is swapped after the check.
  ASSERT_EQ(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
  LogSource source;
  source.path = "app.log";
  source.directory = directory;
  source.file = checked;
  int error = 0;
  auto reader = EventLogReader::open(source, &error);
  ASSERT_NE(reader, nullptr) << error;
  // A directory handed over as the file is refused by its type.
  source.file = directory;
  EXPECT_EQ(EventLogReader::open(source, &error), nullptr);
  EXPECT_EQ(error, platform::ERROR_DIRECTORY);
  ::close(directory);
  ::close(checked);
  append(other, "b\n");  // the checked file, now named other.log
  append(file, "not this\n");
  // Read on at its end; then the name, which holds another file, is a replacement.
  EXPECT_EQ(afterWake(*reader), (Lines{"b", "<changed>"}));
  EXPECT_EQ(reader->reopen(), 0);
  append(file, "c\n");
  EXPECT_EQ(afterWake(*reader), Lines{"c"});
}

TEST(FileLogReader, OnlyRegularFilesOpen) {
  jxtest::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {dir.file("fifo"), platform::ERROR_INVALID_FUNCTION},
      {dir.path(), platform::ERROR_DIRECTORY},
      {dir.file("missing"), platform::ERROR_FILE_NOT_FOUND},
      {dir.file("no/such"), platform::ERROR_PATH_NOT_FOUND},
      {"", platform::ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int error = 0;
    EXPECT_EQ(openFile(c.path, &error), nullptr);
    EXPECT_EQ(error, c.code);
  }
}

// --- The journal, from files that systemd-journal-remote writes ---------------

struct Entry {
  std::string message;
  int facility;  // -1: none
  int priority;
};

// Export-format input for systemd-journal-remote: one entry per item, the
// time from `usec` on.
std::string exportText(const std::vector<Entry>& entries, std::int64_t usec) {
  std::string out;
  for (const Entry& e : entries) {
    out += "__REALTIME_TIMESTAMP=" + std::to_string(usec) + "\n";
    out += "__MONOTONIC_TIMESTAMP=" + std::to_string(usec) + "\n";
    out += "_BOOT_ID=00112233445566778899aabbccddeeff\n";
    out += "MESSAGE=" + e.message + "\n";
    if (e.facility >= 0) out += "SYSLOG_FACILITY=" + std::to_string(e.facility) + "\n";
    out += "PRIORITY=" + std::to_string(e.priority) + "\n_HOSTNAME=jhost\nSYSLOG_IDENTIFIER=t\n\n";
    ++usec;
  }
  return out;
}

void writeJournal(const std::string& file, const std::vector<Entry>& entries) {
  static std::int64_t next = static_cast<std::int64_t>(::time(nullptr)) * kUsec;
  const std::string command = std::string(kJournalRemote) + " -o " + file + " - 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  const std::string text = exportText(entries, next);
  next += static_cast<std::int64_t>(entries.size()) + 1;
  std::fwrite(text.data(), 1, text.size(), pipe);
  ASSERT_EQ(::pclose(pipe), 0);
}

std::unique_ptr<EventLogReader> openJournal(const std::string& directory, std::uint32_t set) {
  LogSource source;
  source.kind = LogSource::Kind::kJournal;
  source.path = directory;
  source.facilities = set;
  int error = 0;
  auto reader = EventLogReader::open(source, &error);
  EXPECT_NE(reader, nullptr) << error;
  return reader;
}

// Reads until `n` messages came (waking on the descriptor).
Lines awaitMessages(EventLogReader& reader, std::size_t n) {
  Lines got;
  for (int wakes = 0; got.size() < n && wakes < 20; ++wakes) {
    for (const std::string& m : drain(reader)) got.push_back(m);
    if (got.size() >= n || !readable(reader.descriptor())) break;
    reader.acknowledge();
  }
  return got;
}

TEST(JournalLogReader, ReadsNewEntriesOfItsFacilities) {
  if (::access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << kJournalRemote << " is missing";
  jxtest::TempDir dir;
  const std::string file = dir.file("remote.journal");
  writeJournal(file, {{"before", 4, 6}});
  const std::uint32_t auth = (1u << 4) | (1u << 10);
  auto security = openJournal(dir.path(), auth);
  auto others = openJournal(dir.path(), platform::kAllFacilities & ~auth);
  ASSERT_TRUE(security && others);
  EXPECT_EQ(drain(*security), Lines{});
  EXPECT_EQ(drain(*others), Lines{});
  writeJournal(file, {{"auth", 4, 3}, {"user", 1, 6}, {"none", -1, 5}, {"authpriv", 10, 7}});
  EXPECT_EQ(awaitMessages(*security, 2), (Lines{"auth", "authpriv"}));
  EXPECT_EQ(awaitMessages(*others, 2), (Lines{"user", "none"}));
}

TEST(JournalLogReader, AnEmptyJournalIsReadFromItsFirstEntry) {
  if (::access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << kJournalRemote << " is missing";
  jxtest::TempDir dir;
  auto reader = openJournal(dir.path(), platform::kAllFacilities);
  ASSERT_TRUE(reader);
  writeJournal(dir.file("new.journal"), {{"one", 1, 6}, {"two", 1, 6}, {"three", -1, 6}});
  const Lines got = awaitMessages(*reader, 3);
  EXPECT_EQ(got, (Lines{"one", "two", "three"}));
  LogRecord r;
  int error = 0;
  EXPECT_EQ(reader->next(r, &error), LogRead::kEnd);
}

TEST(JournalLogReader, TheSystemsJournalOpensOnlyWithFiles) {
  LogSource source;
  source.kind = LogSource::Kind::kJournal;
  int error = 0;
  auto reader = EventLogReader::open(source, &error);
  const bool files =
      ::access("/run/log/journal", F_OK) == 0 || ::access("/var/log/journal", F_OK) == 0;
  if (reader == nullptr) {
    EXPECT_EQ(error,
              ::geteuid() == 0 ? platform::ERROR_FILE_NOT_FOUND : platform::ERROR_ACCESS_DENIED);
  } else {
    EXPECT_TRUE(files);  // a journal that runs has its directory
  }
}

TEST(JournalLogReader, AMissingDirectoryIsRefused) {
  jxtest::TempDir dir;
  LogSource source;
  source.kind = LogSource::Kind::kJournal;
  source.path = dir.file("none");
  int error = 0;
  EXPECT_EQ(EventLogReader::open(source, &error), nullptr);
  EXPECT_NE(error, 0);
}

}  // namespace evreadertest
