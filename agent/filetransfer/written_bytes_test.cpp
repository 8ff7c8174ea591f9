// The tag of the bytes written: at every point that asks for it (a restart
// point, an orderly stop, a move) it covers exactly the bytes written so
// far, in their order, whatever the sizes of the writes; Poly1305 written
// out in Python from its definition, under the key the tag names, over the
// file's first bytes is the oracle. A stopped file gives no tag, and the
// next file starts clean under a key of its own.
#include "agent/filetransfer/written_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/filetransfer/file_context_test_util.h"
#include "tests/support/temp_dir.h"

namespace writtenbytestest {
namespace {

std::string keyOf(const ft::WrittenDigest& d) {
  return fctx::hexOf(std::string(d.key().begin(), d.key().end()));
}

// A file written chunk by chunk, each chunk added as written, and the
// tag taken at points.
struct Writer {
  Writer()
      : fd(::open(dir.file("written").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd.get(), 0);
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    written.add(bytes.data(), bytes.size());
  }
  void point() {
    at.push_back(written.length());
    tags.push_back(written.digest().hex());
    key = keyOf(written.digest());
  }
  // The tags taken against the oracle's, under the key they were taken with.
  void check() { EXPECT_EQ(tags, fctx::poly1305Prefixes(dir.file("written"), key, at)); }

  jxtest::TempDir dir;
  sys::FdGuard fd;
  ft::WrittenBytes written;
  std::vector<std::int64_t> at;
  std::vector<std::string> tags;
  std::string key;
};

std::string bytesOf(std::mt19937& random, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t word = random();
    std::memcpy(s.data() + i, &word, std::min<std::size_t>(4, n - i));
  }
  return s;
}

TEST(WrittenBytes, EveryPointHasTheTagOfTheBytesWrittenBeforeIt) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // the writes, in turn
    std::size_t every;               // a point after so many writes
    std::size_t total;               // bytes in all (about)
  };
  const Case cases[] = {
      {"frames of an agent-to-agent transfer", {32236}, 37, 3 << 20},
      {"a point after every block (restart records)", {32256}, 1, 1 << 20},
      {"single bytes and sizes beside the runs libcrypto takes whole",
       {1, 7, 15, 16, 17, 255, 256, 257, 4095, 33, 3, 511},
       5,
       256 << 10},
      {"no point but the last", {65536, 100}, 1u << 30, 3 << 20},
  };
  std::mt19937 random(20261217);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Writer w;
    w.point();  // nothing written yet
    std::size_t done = 0;
    for (std::size_t i = 0; done < c.total; ++i) {
      const std::string chunk = bytesOf(random, c.sizes[i % c.sizes.size()]);
      w.write(chunk);
      done += chunk.size();
      if ((i + 1) % c.every == 0) w.point();
    }
    w.point();
    EXPECT_EQ(w.at.back(), static_cast<std::int64_t>(done));
    w.check();
  }
}

// A stopped file gives no tag until the next file starts (no record of
// the stopped file claims a tag); the next file, under a key of its own,
// and one resumed from a tag read back, are tagged whole again.
TEST(WrittenBytes, AStoppedFileGivesNoTagAndTheNextFileStartsClean) {
  std::mt19937 random(7);
  ft::WrittenBytes written;
  const std::string start = bytesOf(random, 300000);
  written.add(start.data(), start.size());
  const std::string stoppedKey = keyOf(written.digest());
  written.stop();
  EXPECT_EQ(written.length(), static_cast<std::int64_t>(start.size()));
  EXPECT_THROW(written.digest(), RuntimeException);
  written.add(start.data(), 10);
  EXPECT_THROW(written.digest(), RuntimeException);
  written.reset();
  EXPECT_EQ(written.length(), 0);
  EXPECT_NE(keyOf(written.digest()), stoppedKey);

  Writer w;
  w.written.add(start.data(), start.size());  // an earlier file's bytes
  w.written.stop();
  w.written.reset();
  EXPECT_EQ(w.written.length(), 0);
  w.point();
  w.write(bytesOf(random, 5 * 32236 + 17));
  w.point();
  w.check();

  // A resume: the tag of the file's first bytes as a proof reads them
  // back, then the writes that go on from there.
  Writer resumed;
  const std::string first = bytesOf(random, 2 * 32236 + 5);
  ASSERT_EQ(::write(resumed.fd.get(), first.data(), first.size()),
            static_cast<ssize_t>(first.size()));
  ft::WrittenDigest readBack;
  readBack.add(first.data(), first.size());
  const std::string stale = bytesOf(random, 70000);
  resumed.written.add(stale.data(), stale.size());  // dropped by the reset
  resumed.written.reset(readBack);
  for (int i = 0; i < 40; ++i) {
    resumed.write(bytesOf(random, 32236));
    if (i % 9 == 0) resumed.point();
  }
  resumed.point();
  resumed.check();
}

}  // namespace
}  // namespace writtenbytestest
