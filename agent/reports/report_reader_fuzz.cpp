// Fuzz target for the report file reader: the input gives the block size,
// the room of a last-lines block, a pattern and a record limit, and the rest
// is the file. Read block by block, the blocks together must be exactly the
// file's lines that pass the filter and the limit, each followed by CR LF;
// no block may pass its size, and the last-lines form must stay in its room.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/path.h"
#include "agent/reports/fuzz_work_file.h"
#include "agent/reports/report_entry.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace {

using repfuzz::check;

// The file's lines as the reader cuts them: LF or CR LF ends a line, a lone
// CR is text, a last line without a line end counts when it is not empty.
std::vector<std::string> linesOf(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t lf; (lf = content.find('\n', from)) != std::string::npos; from = lf + 1) {
    std::size_t end = lf;
    if (end > from && content[end - 1] == '\r') --end;
    lines.push_back(content.substr(from, end - from));
  }
  if (from < content.size()) lines.push_back(content.substr(from));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const int blockSize = 2 + data[0];
  const int room = data[1];
  const int maxRecords = data[2] & 7;
  const std::size_t patternLength = std::min<std::size_t>(data[3] & 7, size - 5);
  const std::string pattern(reinterpret_cast<const char*>(data + 5), patternLength);
  const std::string content(reinterpret_cast<const char*>(data + 5 + patternLength),
                            size - 5 - patternLength);
  const std::string& path = repfuzz::fuzzWorkFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(content.data(), 1, content.size(), f) == content.size());
  std::fclose(f);

  msg::Builder b(msg::REP_GET::kRow);
  b.setInt(msg::REP_GET::ah_idnr, 1);
  b.setInt(msg::REP_GET::blksize, blockSize);
  b.setInt(msg::REP_GET::maxrecords, maxRecords);
  if (!pattern.empty()) {
    b.append(msg::REP_GET::match,
             {reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size()});
  }
  const std::vector<std::uint8_t> request = b.take();
  const msg::View view = msg::View::message(request, msg::REP_GET::kRow);

  std::string upper = pattern;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (upper == "*") upper.clear();
  std::string expected;
  int taken = 0;
  for (const std::string& line : linesOf(content)) {
    if (!upper.empty() &&
        !sys::matchesMask(line.data(), line.size(), upper.data(), upper.size(), true)) {
      continue;
    }
    if (maxRecords != 0 && taken > maxRecords) break;
    expected += line + "\r\n";
    ++taken;
  }

  rep::ReportEntry entry;
  entry.open(tstring(path.c_str()), view, nullptr);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(blockSize) + 16, 0xA5);
  std::string got;
  for (std::size_t calls = 0;; ++calls) {
    check(calls <= content.size() + 2);
    const int n = entry.readRepFile(block.data(), blockSize, 0);
    check(n >= 0 && n <= blockSize);
    check(block[static_cast<std::size_t>(blockSize)] == 0xA5);
    if (n == 0) break;
    got.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n));
  }
  check(got == expected);
  entry.close();

  rep::ReportEntry tail;
  tail.open(tstring(path.c_str()), view, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(room) + 16, 0xA5);
  const int n = tail.readRepFileLast(out.data(), room);
  check(n >= 0 && n <= room);
  check(out[static_cast<std::size_t>(room)] == 0xA5);
  if (n > 0) check(out[static_cast<std::size_t>(n) - 2] == '\r' && out[n - 1] == '\n');
  return 0;
}
