// Fuzz target for what the file-event requests bring from outside: a search
// text with the lines it is tested against, and the fields of an FH_PINF.
// The input is "<flags byte><search text>\n<lines>"; the flags' bit 0 makes
// the criterion HAS NOT, bit 1 combines by OR (else AND), bit 2 names the
// files by a pattern (else the first file by its name), bit 3 counts
// subdirectories. A plain text must give the same result searched in one
// block as line by line. The whole input is also read as an FH_PINF.
//
// The file side: the lines become two files in a private directory (the
// whole as "sub/a.txt", the first half as "b.txt"); the finder's evaluation
// of them must agree with the criterion scanned over each file's lines in
// memory, and the directory's count must find the files with their sizes.
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/monitor/directory_info.h"
#include "agent/monitor/text_search.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Scans the content line by line as the reader cuts lines (LF or CR LF ends
// one; a lone CR is text; empty lines are skipped).
void scanLines(out::StringCriteria& c, std::string_view content) {
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t stop = content.find('\n', at);
    if (stop == std::string_view::npos) stop = content.size();
    std::string_view line = content.substr(at, stop - at);
    if (!line.empty() && line.back() == '\r' && stop < content.size()) line.remove_suffix(1);
    if (!line.empty()) c.scan(line);
    at = stop + 1;
  }
}

// Whether a file of this content meets the criterion.
bool meetsByLines(const out::StringCriteria& parsed, std::string_view content) {
  out::StringCriteria c = parsed;
  c.reset();
  scanLines(c, content);
  return c.found() != c.hasNot();
}

const std::string& workDirectory() {
  static const std::string dir = jxtest::fuzzDirectory("text_search_fuzz");
  return dir;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::int64_t le(const std::vector<std::uint8_t>& m, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(m[at + i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}

// The file side of one input.
void searchFiles(std::uint8_t flags, const out::StringCriteria& criterion,
                 std::string_view content) {
  const std::string& dir = workDirectory();
  std::filesystem::remove_all(dir + "/sub");
  std::filesystem::create_directory(dir + "/sub");
  const std::string_view half = content.substr(0, content.size() / 2);
  writeFile(dir + "/sub/a.txt", content);
  writeFile(dir + "/b.txt", half);

  const bool byOr = (flags & 2) != 0;
  const bool pattern = (flags & 4) != 0;
  std::vector<std::string_view> files{content};
  if (pattern) files.push_back(half);
  bool expected = !byOr;
  for (std::string_view f : files) {
    const bool meets = meetsByLines(criterion, f);
    expected = byOr ? expected || meets : expected && meets;
  }
  out::FileStringFinder finder(7);
  try {
    finder.addElement(criterion, tstring((dir + (pattern ? "/*.txt" : "/sub/a.txt")).c_str()));
    check(finder.files().size() == files.size());
    check(finder.evaluate(byOr ? out::Combination::kOr : out::Combination::kAnd) == expected);
  } catch (const jx7::JXException&) {
    std::abort();
  } catch (const sys::IOException&) {
    std::abort();
  }

  // FH_PINF at its offsets: path at 280, ah_idnr at 536, inclSubDir at 540.
  std::vector<std::uint8_t> request(552, ' ');
  std::memcpy(request.data(), "FH_PINF 01", 10);
  std::memset(request.data() + 10, 0, 6);
  std::memcpy(request.data() + 280, dir.data(), dir.size());
  std::memset(request.data() + 536, 0, 16);
  request[536] = 7;
  const bool subdirectories = (flags & 8) != 0;
  request[540] = subdirectories ? 1 : 0;
  const std::vector<std::uint8_t> answer =
      fe::countDirectoryInfo(request.data(), request.size(), fe::CountLimits{});
  check(answer.size() == fe::kFhApinfSize && std::memcmp(answer.data(), "FH_APINF", 8) == 0);
  check(le(answer, 40, 4) == (subdirectories ? 2 : 1));
  check(le(answer, 48, 8) ==
        static_cast<std::int64_t>(half.size() + (subdirectories ? content.size() : 0)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fe::readPinfRequest(data, size);
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t end = rest.find('\n');
  const std::string_view text = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
  const std::string_view content =
      end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

  out::StringCriteria byLines((data[0] & 1) != 0);
  byLines.setString(tstring(text.data(), text.size()));
  out::StringCriteria byBlock = byLines;
  const out::StringCriteria parsed = byLines;
  scanLines(byLines, content);
  if (byBlock.plain()) {
    byBlock.scanBlock(content);
    if (byBlock.found() != byLines.found()) std::abort();
  }
  searchFiles(data[0], parsed, content);
  return 0;
}
