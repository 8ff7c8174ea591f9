// Fuzz target for what the file-event requests bring from outside: a search
// text with the lines it is tested against, and the fields of an FH_PINF.
// The input is "<flags byte><search text>\n<lines>"; the flags' bit 0 makes
// the criterion HAS NOT. A plain text must give the same result searched in
// one block as line by line. The whole input is also read as an FH_PINF.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/base/exceptions.h"
#include "agent/monitor/directory_info.h"
#include "agent/monitor/text_search.h"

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
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t stop = content.find('\n', at);
    if (stop == std::string_view::npos) stop = content.size();
    std::string_view line = content.substr(at, stop - at);
    if (!line.empty() && line.back() == '\r' && stop < content.size()) line.remove_suffix(1);
    if (!line.empty()) byLines.scan(line);
    at = stop + 1;
  }
  if (byBlock.plain()) {
    byBlock.scanBlock(content);
    if (byBlock.found() != byLines.found()) std::abort();
  }
  return 0;
}
