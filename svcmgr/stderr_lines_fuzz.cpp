// Fuzz target of the line reader that relays what a managed program writes
// to its standard error (StderrLines): a program's writes as the manager
// reads them, in chunks, at times it picks. The input is a run of steps
// "<op><n><n bytes>": op % 4 is 0 a chunk, 1 a line without end (the chunk,
// its line feeds taken out, fed 4 * <the byte after it> times: a program
// that writes one endless line), 2 the pipe's end (the program ended; a
// new program follows), 3 a chunk read a second later; op / 4 is the
// milliseconds the clock moves on before the step.
//
// What holds, against a reading of the bytes of its own: every line is
// passed on once, in order, or counted in a "(N more lines not passed on:
// ...)" line before the next one passed on (or at the end), and no line is
// lost or made up; a line passed on is the program's line without its line
// end, control bytes as blanks, and one longer than kLineMax is cut there
// and ends in " [cut]"; nothing passed on holds a control byte; an endless
// line costs no more memory than kLineMax takes.
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "svcmgr/process_entry.h"

// The sanitizers' count of the heap, where they are linked in.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using svcmgr::StderrLines;

// Bytes on the heap now.
std::size_t heapBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  return mallinfo2().uordblks;
}

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "stderr relay: %s%s%.300s\n", what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

// The program's lines as passed on, read from its bytes: a line is what
// stands before a line feed ("\r\n" ends one too), or the text left at the
// pipe's end. Only what a line passed on shows is kept of a long one.
class Expected {
 public:
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t lf = bytes.find('\n');
      const std::string_view part = bytes.substr(0, lf);
      if (!part.empty()) {
        held_.append(part.substr(
            0, StderrLines::kLineMax + 1 - std::min(held_.size(), StderrLines::kLineMax + 1)));
        last_ = part.back();
        length_ += part.size();
      }
      if (lf == std::string_view::npos) break;
      endLine();
      bytes.remove_prefix(lf + 1);
    }
  }
  void finish() {
    if (length_ > 0) endLine();
  }
  std::deque<std::string>& lines() { return lines_; }

 private:
  void endLine() {
    std::size_t length = length_;
    if (length > 0 && last_ == '\r') --length;  // the line end's, not the line's
    std::string line = held_.substr(0, std::min(length, StderrLines::kLineMax));
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    if (length > StderrLines::kLineMax) line += " [cut]";
    lines_.push_back(std::move(line));
    held_.clear();
    length_ = 0;
  }

  std::string held_;  // the line's first kLineMax + 1 bytes
  std::size_t length_ = 0;
  char last_ = 0;
  std::deque<std::string> lines_;
};

// "(N more lines not passed on: over 100 a second)": N, else 0.
std::uint64_t droppedCount(const std::string& line) {
  const std::string tail = " more lines not passed on: over " +
                           std::to_string(StderrLines::kLinesPerSecond) + " a second)";
  if (line.size() <= tail.size() + 1 || line[0] != '(' ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return 0;
  }
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < line.size() - tail.size(); ++i) {
    if (line[i] < '0' || line[i] > '9' || n > UINT64_MAX / 10) return 0;
    n = n * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return n;
}

// The program's lines passed on so far against those it wrote: a line
// passed on is the next one written; a count of lines not passed on skips
// that many, and the next line is passed on (the count goes before it) but
// at the pipe's end. A line of the program's may read like a count: both
// readings are tried.
class Relay {
 public:
  void check(const std::vector<std::string>& passed) {
    for (const std::string& line : passed) {
      for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) fail("a control byte passed on");
      }
    }
    std::deque<std::string>& written = expected_.lines();
    const std::size_t taken = match(passed, 0, 0, false);
    if (taken == kNoMatch) {
      fail("the lines passed on are not those written",
           passed.empty() ? std::string() : passed.front());
    }
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  // At the pipe's end every line is accounted for.
  void end() {
    if (!expected_.lines().empty()) {
      fail("a line neither passed on nor counted", expected_.lines().front());
    }
  }
  Expected& expected() { return expected_; }

 private:
  static constexpr std::size_t kNoMatch = SIZE_MAX;

  // The lines written that passed[i...] account for, from written[first]
  // on; kNoMatch when they cannot.
  std::size_t match(const std::vector<std::string>& passed, std::size_t i, std::size_t first,
                    bool afterCount) {
    const std::deque<std::string>& written = expected_.lines();
    if (i == passed.size()) return first;
    if (first < written.size() && written[first] == passed[i]) {
      const std::size_t taken = match(passed, i + 1, first + 1, false);
      if (taken != kNoMatch) return taken;
    }
    const std::uint64_t n = droppedCount(passed[i]);
    if (n == 0 || afterCount || n > written.size() - first) return kNoMatch;
    return match(passed, i + 1, first + static_cast<std::size_t>(n), true);
  }

  Expected expected_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StderrLines reader;
  Relay relay;
  std::int64_t now = 1000;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::uint8_t op = data[at];
    const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
    std::string chunk(reinterpret_cast<const char*>(data + at + 2), n);
    at += 2 + n;
    now += op / 4;
    switch (op % 4) {
      case 3:
        now += 1000;
        [[fallthrough]];
      case 0:
        relay.expected().feed(chunk);
        relay.check(reader.feed(chunk.data(), chunk.size(), now));
        break;
      case 1: {
        const std::size_t times = 4 * (at < size ? data[at++] : 1);
        for (char& c : chunk) {
          if (c == '\n') c = ' ';
        }
        if (chunk.empty()) break;
        const std::size_t before = heapBytes();
        for (std::size_t i = 0; i < times; ++i) {
          if (!reader.feed(chunk.data(), chunk.size(), now).empty()) fail("a line without its end");
          relay.expected().feed(chunk);
        }
        // The start of the line held, by the reader and by the reading here.
        const std::size_t after = heapBytes();
        if (after > before && after - before > 4 * StderrLines::kLineMax + 4096) {
          fail("an endless line is held", std::to_string(after - before) + " bytes");
        }
        break;
      }
      default:
        relay.expected().finish();
        relay.check(reader.finish(now));
        relay.end();
        reader.clear();
        break;
    }
  }
  relay.expected().finish();
  relay.check(reader.finish(now));
  relay.end();
  return 0;
}
