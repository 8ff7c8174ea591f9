// Fuzz target for the kernel's socket table (/proc/net/tcp and tcp6): each
// line of the input is parsed on its own (what is taken holds two ends of
// one family, a state of one byte and a uid that names someone), and the
// whole reader reads the input as the table (tcp up to the first NUL byte,
// tcp6 behind it), handed over whole and in pieces of several sizes, twice:
// it keeps exactly the whole lines of a connected socket with the port at
// either end that a reading of its own takes, the same whatever the pieces,
// and the read before stays findable as it was.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "agent/base/socket_table.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The input's files handed over `piece` bytes at a time (0: all there is).
class Fed final : public sys::TableInput {
 public:
  Fed(std::string_view tcp, std::string_view tcp6, std::size_t piece)
      : files_{tcp, tcp6}, piece_(piece) {}
  int open(std::size_t file) override {
    open_ = files_[file];
    return 0;
  }
  long read(char* buffer, std::size_t room) override {
    std::size_t n = std::min(room, open_.size());
    if (piece_ != 0) n = std::min(n, piece_);
    if (n == 0) return 0;
    std::memcpy(buffer, open_.data(), n);
    open_.remove_prefix(n);
    return static_cast<long>(n);
  }
  void close() override {}

 private:
  std::string_view files_[2];
  std::string_view open_;
  std::size_t piece_;
};

bool same(const sys::TableSocket& a, const sys::TableSocket& b) {
  return a.local == b.local && a.remote == b.remote && a.state == b.state && a.uid == b.uid &&
         a.inode == b.inode;
}

// The lines of `file` that end in a line end, parsed; `taken` those the
// reader keeps for `port`.
void linesOf(std::string_view file, std::uint16_t port, std::vector<sys::TableSocket>& parsed,
             std::vector<sys::TableSocket>& taken) {
  for (;;) {
    const std::size_t end = file.find('\n');
    if (end == std::string_view::npos) return;
    sys::TableSocket s;
    if (sys::parseTableLine(file.substr(0, end), s)) {
      check(end <= sys::kMaxTableLine);
      check(s.local.family == s.remote.family);
      check(s.local.family == AF_INET || s.local.family == AF_INET6);
      check(s.state <= 0xFF && s.uid != static_cast<uid_t>(-1));
      if (s.local.family == AF_INET) {
        static const unsigned char zero[12] = {};
        check(std::memcmp(s.local.address + 4, zero, sizeof zero) == 0);
      }
      parsed.push_back(s);
      if (sys::isConnectedTcpState(s.state) && (s.local.port == port || s.remote.port == port) &&
          taken.size() < sys::SocketTable::kMaxKept) {
        taken.push_back(s);
      }
    }
    file.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = std::min(input.find('\0'), input.size());
  const std::string_view tcp = input.substr(0, nul);
  const std::string_view tcp6 = nul < input.size() ? input.substr(nul + 1) : std::string_view();
  // The port of the first line's local end, so that its links are kept.
  std::uint16_t port = 0;
  {
    std::vector<sys::TableSocket> parsed, taken;
    linesOf(tcp, 0, parsed, taken);
    linesOf(tcp6, 0, parsed, taken);
    if (!parsed.empty()) port = parsed.front().local.port;
  }
  std::vector<sys::TableSocket> parsed, taken;
  linesOf(tcp, port, parsed, taken);
  linesOf(tcp6, port, parsed, taken);

  // What the whole input read at once finds for each line's ends.
  std::vector<const sys::TableSocket*> found;
  sys::SocketTable whole;
  Fed all(tcp, tcp6, 0);
  check(whole.read(port, all) == 0);
  check(whole.port() == port);
  for (const sys::TableSocket& s : parsed) {
    const sys::TableSocket* f = whole.find(s.local, s.remote);
    found.push_back(f);
    const bool kept = std::any_of(taken.begin(), taken.end(), [&s](const sys::TableSocket& t) {
      return t.local == s.local && t.remote == s.remote;
    });
    check((f != nullptr) == kept);
    if (f != nullptr) {
      check(std::any_of(taken.begin(), taken.end(),
                        [f](const sys::TableSocket& t) { return same(t, *f); }));
    }
  }

  // In pieces, the same; read again, the first read is the one before.
  for (const std::size_t piece : {1, 3, 149, 4096}) {
    if (piece >= input.size()) break;
    sys::SocketTable table;
    Fed first(tcp, tcp6, piece);
    Fed second(tcp, tcp6, piece + 1);
    check(table.read(port, first) == 0);
    check(table.read(port, second) == 0);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      const sys::TableSocket* now = table.find(parsed[i].local, parsed[i].remote);
      const sys::TableSocket* before = table.findBefore(parsed[i].local, parsed[i].remote);
      check((now != nullptr) == (found[i] != nullptr));
      check((before != nullptr) == (found[i] != nullptr));
      if (found[i] != nullptr) check(same(*now, *found[i]) && same(*before, *found[i]));
    }
  }
  return 0;
}
