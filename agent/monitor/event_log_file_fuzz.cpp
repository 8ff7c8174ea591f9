// Fuzz target of the event-log watcher's file reader
// (platform::EventLogReader on a log file): a writer appends to the log in
// pieces that cut lines anywhere, cuts the file to nothing, rotates it (the
// old name moved away, a new file made at once or only with the next
// write), and the reader reads between the writes, as the watcher does
// after a wake. Every whole line written after the reader opened must come
// out exactly once and in order (cut to the reader's 40,000 bytes, its CR
// before the LF dropped), as parseLogLine reads it; what was not yet a
// whole line when the file was cut or moved away never comes out.
//
// A cut may also come between two reads while the writer goes on (the log
// grows past the read position before the reader looks again). The reader
// then either sees the cut and goes on at the log's end as it finds it, or,
// where the bytes before its position are what it read there, reads on:
// either way only whole lines written after the cut come out, in order, and
// none twice; the line that runs across the read position, whether it ends
// before the next read or later, may come out whole or not at all (the
// reader may have been passing over the line it held there, which the bytes
// written anew continue).
//
// The writer may also grow the log by a hole (zeros that are never written,
// up to a terabyte), which reads as zeros: a line keeps them like any other
// byte, however the reader passes over them. And a read may stop after a
// few slices or records, as the watcher ends a log's turn, and go on later
// after more writes.
//
// Input: the first byte picks what the log holds when the reader opens it
// (nothing, whole lines, a line not ended yet), then ops, each a byte whose
// low 3 bits pick it: 0 append the next n + 1 bytes (n the byte after);
// 1 append a line of 1,000 * n bytes (n the byte after) and its LF; 2 read
// (with bit 3: grow the log by a hole of 2^(n % 41) + n bytes; else with
// bit 4: read n + 1 times at most; n the byte after); 3 cut the file to
// nothing (with bit 3, without the reads before and after it); 4 rotate
// (rename, new file at once); 5 move the file away (the next append makes
// the new one); 6 append "x\r\n"; 7 read. The reader reads everything at
// the end. The log lies in the private /tmp (fuzz_sandbox.h).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/event_log_reader.h"
#include "tests/support/fuzz_sandbox.h"

namespace event_log_file_fuzz {

constexpr std::size_t kMaxLine = 40000;  // what the reader keeps of a line

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "event log file reader: %s\n", what);
    std::abort();
  }
}

struct Harness {
  std::string dir = jxtest::fuzzDirectory("event_log_file_fuzz");
};

// A whole line written after a cut the reader has not seen yet, and where
// in the log it begins and ends.
struct LineAfterCut {
  std::string text;
  off_t begin = 0;
  off_t end = 0;
};

// A whole line the reader owes; one that may also not come out at all.
struct Expected {
  std::string text;
  bool optional = false;
};

class Run {
 public:
  explicit Run(const std::string& dir) : log_(dir + "/log"), old_(dir + "/log.1") {
    ::unlink(log_.c_str());
    ::unlink(old_.c_str());
  }

  void start(std::uint8_t first) {
    static const char* const kBefore[] = {"", "earlier line\n", "earlier line\nnot ended"};
    append(kBefore[first % 3], false);
    const std::string_view before = kBefore[first % 3];
    begun_ = static_cast<off_t>(before.rfind('\n') + 1);
    int error = 0;
    reader_ = platform::EventLogReader::open({platform::LogSource::Kind::kFile, log_, 0}, &error);
    check(reader_ != nullptr, "the log does not open");
    // What the log held is not read, nor the rest of a line not ended yet.
    pending_.clear();
    passing_ = !fileEndsLine();
    readTo_ = logSize();
  }

  void append(std::string_view bytes, bool counted = true) {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    check(fd >= 0, "open for writing");
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
    ::close(fd);
    if (!counted) return;
    off_t at = logSize() - static_cast<off_t>(bytes.size());
    for (const char c : bytes) {
      ++at;
      if (c != '\n') {
        if (!passing_ && pending_.size() < kMaxLine) pending_ += c;
        continue;
      }
      if (!passing_) {
        std::string_view line(pending_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (unseenCut_) {
          afterCut_.push_back(LineAfterCut{std::string(line), begun_, at});
        } else {
          expected_.push_back(Expected{std::string(line), pendingOptional_});
        }
      }
      passing_ = false;
      pendingOptional_ = false;
      pending_.clear();
      begun_ = at;
    }
  }

  // Grows the log by a hole of `size` bytes: zeros that were never written.
  void hole(off_t size) {
    const off_t before = logSize();
    if (::truncate(log_.c_str(), before + size) != 0) return;  // none there, or too large
    if (!passing_ && pending_.size() < kMaxLine) {
      pending_.append(static_cast<std::size_t>(
                          std::min<off_t>(size, static_cast<off_t>(kMaxLine - pending_.size()))),
                      '\0');
    }
  }

  // Reads what there is, as the watcher does after a wake; with `most`, at
  // most that many times (the watcher's turn ended), to go on later.
  void read(int most = 0) {
    // A read that takes everything settles what an unseen cut did.
    if (unseenCut_) most = 0;
    partial_ = false;
    reader_->acknowledge();
    std::vector<std::string> afterCut;  // what came out after an unseen cut
    bool changed = false;
    for (int rounds = 0;; ++rounds) {
      check(rounds < 100000, "the reader does not come to an end");
      if (most > 0 && rounds == most) {
        partial_ = true;
        return;
      }
      platform::LogRecord record;
      int error = 0;
      const platform::LogRead got = reader_->next(record, &error);
      if (got == platform::LogRead::kEnd) break;
      check(got != platform::LogRead::kFailed, "a read failed");
      check(got != platform::LogRead::kPassed, "a file line passed over");
      if (got == platform::LogRead::kMore) continue;
      if (got == platform::LogRead::kChanged) {
        // A log moved away and not yet back fails the reopen: the reader
        // reads on in the old file and says when the new one comes.
        changed = true;
        const int reopened = reader_->reopen();
        if (reopened == 0) waiting_ = false;
        if (reopened == platform::ERROR_FILE_NOT_FOUND) waiting_ = true;
        continue;
      }
      if (unseenCut_) {
        afterCut.push_back(record.message);
        continue;
      }
      if (!expected_.empty() && expected_.front().optional &&
          !same(record, expected_.front().text)) {
        expected_.pop_front();
      }
      check(!expected_.empty(), "a line that was not written");
      check(same(record, expected_.front().text), "a line other than the next one written");
      expected_.pop_front();
    }
    if (unseenCut_) settleCut(afterCut, changed);
    if (!waiting_) readTo_ = logSize();
  }

  // The file cut to nothing between two reads, while the writer goes on:
  // what was written and not read is gone, and so is a line begun. A reader
  // that waits for a file under the name reads the one there from its start
  // when it comes (the cut is no news to it).
  void cutUnseen() {
    // Where a read that stopped early stands is not known here: it reads on first.
    if (partial_) read();
    if (::truncate(log_.c_str(), 0) != 0) return;
    expected_.clear();
    afterCut_.clear();
    dropPending();
    unseenCut_ = !waiting_;
  }

  // The file cut to nothing: what was read is gone, and so is a line begun.
  void cut() {
    read();
    check(::truncate(log_.c_str(), 0) == 0 || errno == ENOENT, "truncate");
    dropPending();
    read();
  }

  void rotate(bool makeNew) {
    read();
    if (::rename(log_.c_str(), old_.c_str()) != 0) return;
    dropPending();
    if (makeNew) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      check(fd >= 0, "a new log");
      ::close(fd);
    }
    read();
  }

  void finish() {
    read();
    if (!expected_.empty() && expected_.front().optional) expected_.pop_front();
    check(expected_.empty(), "a whole line did not come out");
  }

 private:
  // The first read after an unseen cut. Either the reader saw the cut and
  // went on at the log's end (nothing came out; a line begun there is passed
  // over), or the bytes before its position were what it had read there and
  // it read on from there: then exactly the lines that end past that
  // position came out, the line begun goes on.
  void settleCut(const std::vector<std::string>& got, bool changed) {
    unseenCut_ = false;
    if (changed) {
      check(got.empty(), "a line came out after an unseen cut, before the reader saw it");
      pending_.clear();
      passing_ = !fileEndsLine();
    } else {
      std::size_t next = 0;
      for (const LineAfterCut& line : afterCut_) {
        if (line.end <= readTo_) continue;
        if (line.begin < readTo_ && (next == got.size() || !sameMessage(got[next], line.text))) {
          continue;  // across the read position: may not come out
        }
        check(next < got.size(), "a line after an unseen cut did not come out");
        check(sameMessage(got[next++], line.text), "a line after an unseen cut out of order");
      }
      check(next == got.size(), "a line after an unseen cut that was not written after it");
      // A line begun before the read position and not ended yet: the same.
      pendingOptional_ = !passing_ && begun_ < readTo_ && logSize() > begun_;
    }
    afterCut_.clear();
  }

  off_t logSize() const {
    struct stat st;
    return ::stat(log_.c_str(), &st) == 0 ? st.st_size : 0;
  }
  bool fileEndsLine() const {
    const int fd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat st;
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0) ::pread(fd, &last, 1, st.st_size - 1);
    ::close(fd);
    return last == '\n';
  }
  // The file is new or cut to nothing: the next line begins at its start.
  void dropPending() {
    pending_.clear();
    passing_ = false;
    pendingOptional_ = false;
    begun_ = 0;
  }
  static platform::LogRecord parsed(const std::string& line) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    platform::LogRecord want;
    platform::parseLogLine(line, now.tv_sec * 1000000LL + now.tv_nsec / 1000, want);
    return want;
  }
  static bool same(const platform::LogRecord& record, const std::string& line) {
    const platform::LogRecord want = parsed(line);
    return record.message == want.message && record.identifier == want.identifier &&
           record.host == want.host && record.priority == want.priority &&
           record.facility == want.facility;
  }
  static bool sameMessage(const std::string& message, const std::string& line) {
    return parsed(line).message == message;
  }

  std::string log_, old_;
  std::unique_ptr<platform::EventLogReader> reader_;
  std::deque<Expected> expected_;
  std::string pending_;           // the line begun (up to what the reader keeps)
  bool passing_ = false;          // the rest of a line begun before the reader opened
  bool pendingOptional_ = false;  // the line begun may not come out (see settleCut)
  off_t begun_ = 0;               // where in the log the line begun began
  bool waiting_ = false;          // the reader waits for a file under the name
  off_t readTo_ = 0;              // where the reader stands in the log (its size at the last read)
  bool unseenCut_ = false;        // cut since the last read, which has not seen it yet
  bool partial_ = false;          // the last read stopped before the end
  std::deque<LineAfterCut> afterCut_;  // the whole lines written since then
};

}  // namespace event_log_file_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace event_log_file_fuzz;
  if (size < 1 || size > 8192) return 0;
  static Harness harness;
  Run run(harness.dir);
  run.start(data[0]);
  std::size_t at = 1;
  while (at < size) {
    const std::uint8_t op = data[at++];
    switch (op & 7) {
      case 0: {
        const std::size_t want = at < size ? data[at++] + 1u : 0;
        const std::size_t n = std::min(want, size - at);
        run.append({reinterpret_cast<const char*>(data + at), n});
        at += n;
        break;
      }
      case 1: {
        const std::size_t n = at < size ? data[at++] * 1000u : 0;
        std::string line(n, static_cast<char>('a' + (op >> 3) % 26));
        line += '\n';
        run.append(line);
        break;
      }
      case 3:
        if ((op & 8) != 0) {
          run.cutUnseen();
        } else {
          run.cut();
        }
        break;
      case 4:
      case 5:
        run.rotate((op & 7) == 4);
        break;
      case 6:
        run.append("x\r\n");
        break;
      case 2:
        if ((op & 8) != 0) {
          const std::uint8_t n = at < size ? data[at++] : 0;
          run.hole((off_t{1} << (n % 41)) + n);
        } else if ((op & 16) != 0) {
          run.read((at < size ? data[at++] : 0) + 1);
        } else {
          run.read();
        }
        break;
      default:
        run.read();
        break;
    }
  }
  run.finish();
  return 0;
}
