// Where the sync unit of a sender's stream becomes visible to the receiver:
// the sender's stream, cut at every byte, fed to a fresh decoder and a
// receiver context. The receiver closes its stream at the sync, so every
// byte of the stream must have been consumed by then; otherwise the rest,
// arriving in the next data message, would open a new stream of garbage.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/filetransfer/file_context_test_util.h"

namespace ftsyncsplit {
namespace {

using fctx::Transfer;

// Lines of numbers: text that the coder shrinks, but not to nothing.
std::string textLines(std::size_t lines, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string s;
  for (std::size_t i = 0; i < lines; ++i) s += "line " + std::to_string(rnd()) + "\n";
  return s;
}

struct Case {
  const char* name;
  char compress;
  char type;
};

Transfer wildcard(const std::string& src, const std::string& dst, const Case& c, std::int32_t id) {
  Transfer t;
  t.request.id = id;
  t.request.srcFile = src + "/*";
  t.request.dstFile = dst + "/*";
  t.request.wildcard = 'Y';
  t.request.type = c.type;
  t.request.subdirstruct = 1;
  t.chars[fctx::kSubdir] = 'Y';
  t.chars[fctx::kOverride] = 'Y';
  t.chars[fctx::kCompress] = c.compress;
  return t;
}

// The stream's prefix of `k` bytes fed into a fresh receiver in one write.
struct Prefix {
  bool synchronised = false;
  std::int32_t writeError = 0;
  std::int32_t closeError = 0;
};

Prefix feedPrefix(fttx::Engine& e, const Transfer& t, const std::string& stream, std::size_t k) {
  auto session = fctx::receiver(e, t);
  ft::ReceiverContext r(*session);
  static const char level = '0';
  CompressError d{};
  DecompressStream* ds = dcs4Open(&r, r.streamFlags(), &ft::ReceiverContext::compressWrite, &d, 1,
                                  &level, &fctx::noDump, &fctx::noText);
  EXPECT_NE(ds, nullptr);
  r.state = ft::ReceiverContext::kStreamOpen;
  Prefix p;
  p.writeError = dcsWrite(ds, reinterpret_cast<const std::uint8_t*>(stream.data()),
                          static_cast<std::int32_t>(k), &d);
  p.synchronised = r.state == ft::ReceiverContext::kSynchronised;
  CompressError c{};
  p.closeError = dcsClose(ds, &c);
  if (r.isFileOpen()) r.closeFile(true);
  return p;
}

// The sender's stream for the files below `src`, as it goes out in data
// messages, and the smallest prefix from `from` on that brings the sync.
struct Scan {
  std::size_t length = 0;
  std::size_t first = 0;  // 0: no prefix from `from` on brought it
};

Scan scan(fctx::Agent& e, const std::string& src, const Case& c, std::int32_t id,
          std::size_t tail) {
  const std::string dst = e.dir.file("dst" + std::to_string(id));
  const Transfer t = wildcard(src, dst, c, id);
  auto sender = fctx::sender(e, t);
  ft::SenderContext s(*sender);
  s.remainingCount = sender->statusStore().getRecordCount();
  const std::string stream = fctx::pipe(s, nullptr);
  Scan out;
  out.length = stream.size();
  const std::size_t from = stream.size() > tail ? stream.size() - tail : 1;
  for (std::size_t k = from; k <= stream.size(); ++k) {
    // Each cut into an empty target: what an earlier cut left there would
    // send the receiver down the path of a leftover temporary (its proof
    // read back) at every file, work the cut does not need.
    std::filesystem::remove_all(dst);
    const Prefix p = feedPrefix(e, t, stream, k);
    EXPECT_EQ(p.writeError, 0) << "k=" << k;
    if (p.synchronised) {
      out.first = k;
      // Everything was consumed: the close finds nothing pending.
      EXPECT_EQ(p.closeError, 0) << "k=" << k;
      break;
    }
  }
  return out;
}

const Case kCases[] = {
    {"stored binary", '0', 'B'},
    {"compressed binary", '1', 'B'},
    {"stored text", '0', 'T'},
    {"compressed text", '1', 'T'},
};

// Every cut of a short stream of a few small files (one empty).
TEST(StreamSyncSplit, EveryCutOfAShortStreamBringsTheSyncOnlyWithTheLastByte) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  jxtest::writeFile(src + "/a.txt", textLines(40, 1));
  jxtest::writeFile(src + "/b.txt", "");
  jxtest::writeFile(src + "/c.txt", textLines(3, 2));
  std::int32_t id = 7100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scan r = scan(e, src, c, id++, SIZE_MAX);
    EXPECT_EQ(r.first, r.length) << "stream of " << r.length << " bytes";
  }
}

// A stream of several data messages and several coder blocks: the cuts near
// its end (a prefix that brings the sync brings it for every longer one).
TEST(StreamSyncSplit, TheCutsNearTheEndOfALongStreamBringTheSyncOnlyWithTheLastByte) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  jxtest::writeFile(src + "/a.txt", textLines(12000, 3));
  jxtest::writeFile(src + "/b.txt", textLines(7, 4));
  std::int32_t id = 7200;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scan r = scan(e, src, c, id++, 24);
    EXPECT_GT(r.length, std::size_t{32236});
    EXPECT_EQ(r.first, r.length) << "stream of " << r.length << " bytes";
  }
}

}  // namespace
}  // namespace ftsyncsplit
