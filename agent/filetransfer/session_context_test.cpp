#include "agent/filetransfer/session_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/base/file.h"
#include "agent/base/line_reader.h"
#include "agent/core/context_test_util.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"

namespace session_context_test {

constexpr const char* kEmptyMd5 = "D41D8CD98F00B204E9800998ECF8427E";

std::string hex(const ft::RestartPoint& p) {
  const tstring t = sys::MD5Digest::toHexString(p.digest.data());
  return std::string(t.c_str(), t.length());
}

// Python's hashlib.md5 of the first n bytes of a file, for each n; with
// `lines`, of the file's lines without their ends, joined.
std::vector<std::string> pythonMd5(const std::string& path, const std::vector<std::int64_t>& ns,
                                   bool lines = false) {
  std::ostringstream command;
  command << "/usr/bin/python3 -c 'import hashlib, sys\n"
          << "d = open(sys.argv[1], \"rb\").read()\n"
          << (lines ? "d = b\"\".join(d.splitlines())\n" : "")
          << "for n in sys.argv[2:]: print(hashlib.md5(d[:int(n)]).hexdigest().upper())' " << path;
  for (std::int64_t n : ns) command << ' ' << n;
  FILE* pipe = ::popen(command.str().c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<std::string> out;
  char line[64];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
    out.emplace_back(line, ::strnlen(line, sizeof line) - 1);
  }
  if (pipe != nullptr) {
    EXPECT_EQ(::pclose(pipe), 0);
  }
  EXPECT_EQ(out.size(), ns.size());
  return out;
}

ft::RestartPoint pointOf(std::int64_t position, const std::string& hexDigest) {
  ft::RestartPoint p{position, {}};
  for (std::size_t i = 0; i < 16; ++i) {
    p.digest[i] = static_cast<std::uint8_t>(std::stoi(hexDigest.substr(2 * i, 2), nullptr, 16));
  }
  return p;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class SessionContextTest : public ::testing::Test {
 protected:
  // A file of `size` random bytes.
  std::string makeFile(std::size_t size) {
    const std::string path = dir_.file("data.bin");
    data_ = randomBytes(size, 11);
    jxtest::writeFile(path, data_);
    return path;
  }
  sys::descriptor open(const std::string& path) {
    return sys::openFile(tstring(path.c_str()), sys::OPEN_READ);
  }

  jxtest::TempDir dir_;
  std::string data_;
};

// Points taken while a file goes through are Python's MD5 of its first n
// bytes; two in a row are equal and hashing goes on behind them.
TEST_F(SessionContextTest, RestartPointsAgreeWithPython) {
  const std::string path = makeFile(1572864 + 4321);
  ft::SessionContext c(nullptr, true, {true, 60});
  c.fileSize = static_cast<std::int64_t>(data_.size());
  std::vector<std::int64_t> at;
  std::vector<ft::RestartPoint> points;
  const std::size_t chunk = 40009;  // neither a block nor a power of two
  for (std::size_t from = 0; from < data_.size(); from += chunk) {
    c.updateDigest(data_.data() + from, std::min(chunk, data_.size() - from));
    if (points.size() < 5 || from + chunk >= data_.size()) {
      points.push_back(c.getRestartPoint());
      at.push_back(c.position);
    }
  }
  EXPECT_EQ(c.getRestartPoint(), points.back());  // twice in a row: the same
  const std::vector<std::string> expected = pythonMd5(path, at);
  ASSERT_EQ(expected.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].position, at[i]);
    EXPECT_EQ(hex(points[i]), expected[i]) << at[i];
  }
  EXPECT_EQ(at.back(), static_cast<std::int64_t>(data_.size()));
  EXPECT_EQ(ft::restartPointText(points[0]), "Restart point [40009, " + expected[0] + "]");

  c.resetDigest();
  EXPECT_EQ(c.position, 0);
  EXPECT_EQ(hex(c.getRestartPoint()), kEmptyMd5);
}

// Without digests (not asked for, or a file of at most 1 MiB) every point
// carries the MD5 of no bytes: its check fails beyond 0 and passes at 0.
TEST_F(SessionContextTest, WithoutDigestPointsCarryTheEmptyMd5) {
  const std::string path = makeFile(1048576);
  struct Setting {
    bool useMd5;
    std::int64_t fileSize;
  };
  for (const Setting& s : {Setting{false, 2 * 1048576}, Setting{true, 1048576}}) {
    SCOPED_TRACE(s.useMd5);
    ft::SessionContext c(nullptr, true, {s.useMd5, 60});
    c.fileSize = s.fileSize;
    c.updateDigest(data_.data(), 70000);
    const ft::RestartPoint point = c.getRestartPoint();
    EXPECT_EQ(point.position, 70000);
    EXPECT_EQ(hex(point), kEmptyMd5);

    sys::descriptor f = open(path);
    EXPECT_FALSE(c.checkConsistency(f, &point));
    EXPECT_EQ(c.position, 0);
    EXPECT_EQ(hex(c.getRestartPoint()), kEmptyMd5);
    f.seek(0, sys::FILE_BEGIN);
    const ft::RestartPoint start{0, pointOf(0, kEmptyMd5).digest};
    EXPECT_TRUE(c.checkConsistency(f, &start));
    EXPECT_EQ(c.position, 0);
    EXPECT_EQ(f.tell(), 0);
    f.close();
  }
}

TEST_F(SessionContextTest, ConsistencyCheckPositionsOrResets) {
  const std::string path = makeFile(300000);
  const std::vector<std::int64_t> at = {100000, 32768, 1, 300000,
                                        static_cast<std::int64_t>(data_.size())};
  const std::vector<std::string> md5 = pythonMd5(path, at);
  ASSERT_EQ(md5.size(), at.size());
  ft::SessionContext c(nullptr, true, {true, 60});

  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(at[i]);
    sys::descriptor f = open(path);
    const ft::RestartPoint point = pointOf(at[i], md5[i]);
    ASSERT_TRUE(c.checkConsistency(f, &point));
    EXPECT_EQ(c.position, at[i]);
    EXPECT_EQ(f.tell(), at[i]);
    // Digest and position go on from the point: the rest completes the file.
    c.fileSize = 2 * 1048576;  // as if large: the digest is kept
    std::string rest(data_.size() - static_cast<std::size_t>(at[i]), '\0');
    ASSERT_EQ(io_read(f, rest.data(), rest.size()), static_cast<std::int64_t>(rest.size()));
    c.updateDigest(rest.data(), rest.size());
    EXPECT_EQ(hex(c.getRestartPoint()), md5.back());
    f.close();
  }

  // A digest that differs: false, position 0, the digest afresh.
  sys::descriptor f = open(path);
  ft::RestartPoint wrong = pointOf(at[0], md5[0]);
  wrong.digest[15] ^= 1;
  EXPECT_FALSE(c.checkConsistency(f, &wrong));
  EXPECT_EQ(c.position, 0);
  EXPECT_EQ(hex(c.getRestartPoint()), kEmptyMd5);

  // A point beyond the end of the file: false at once, nothing waited for.
  f.seek(0, sys::FILE_BEGIN);
  const ft::RestartPoint beyond = pointOf(300001, md5[3]);
  EXPECT_FALSE(c.checkConsistency(f, &beyond));
  EXPECT_EQ(c.position, 0);
  // No point, or a position no file has.
  EXPECT_FALSE(c.checkConsistency(f, nullptr));
  const ft::RestartPoint negative = pointOf(-1, kEmptyMd5);
  EXPECT_FALSE(c.checkConsistency(f, &negative));
  f.close();
}

// A pipe whose writer is gone ends like a short file: the check never waits.
TEST_F(SessionContextTest, ConsistencyCheckOfAnEndedPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  sys::descriptor f = sys::fileDescriptor(fds[0]);
  ft::SessionContext c(nullptr, true, {true, 60});
  const ft::RestartPoint point = pointOf(10, kEmptyMd5);
  EXPECT_FALSE(c.checkConsistency(f, &point));
  EXPECT_EQ(c.position, 0);
  f.close();
}

// The text form hashes the lines without their ends, as the sender sends
// them: a CR LF file and an LF file give the same points.
TEST_F(SessionContextTest, LineReaderFormOverCrLfAndLf) {
  const std::string lines[] = {"alpha", "a somewhat longer line of text", "", "delta", "omega"};
  std::string crlf, lf;
  for (const std::string& line : lines) {
    crlf += line + "\r\n";
    lf += line + "\n";
  }
  const std::string crlfPath = dir_.file("crlf.txt"), lfPath = dir_.file("lf.txt");
  jxtest::writeFile(crlfPath, crlf);
  jxtest::writeFile(lfPath, lf);
  const std::vector<std::int64_t> at = {0, 3, 5, 20, 35, 45, 46};  // 45: all of it
  const std::vector<std::string> md5 = pythonMd5(lfPath, at, true);
  ASSERT_EQ(md5, pythonMd5(crlfPath, at, true));

  for (const std::string& path : {crlfPath, lfPath}) {
    for (std::size_t buffer : {8u, 32768u}) {  // a small buffer hands lines in pieces
      for (std::size_t i = 0; i < at.size(); ++i) {
        SCOPED_TRACE(path + " " + std::to_string(buffer) + " " + std::to_string(at[i]));
        ft::SessionContext c(nullptr, true, {true, 60});
        LineNumberReader reader;
        reader.open(tstring(path.c_str()), buffer, false);
        const ft::RestartPoint point = pointOf(at[i], md5[i]);
        // 46 lies beyond the 45 bytes of text: the reader runs out first.
        EXPECT_EQ(c.checkConsistency(reader, &point), at[i] <= 45);
        EXPECT_EQ(c.position, at[i] <= 45 ? at[i] : 0);
        reader.close();
      }
    }
  }

  ft::SessionContext c(nullptr, true, {true, 60});
  LineNumberReader reader;
  reader.open(tstring(lfPath.c_str()), 64, false);
  ft::RestartPoint wrong = pointOf(20, md5[3]);
  wrong.digest[0] ^= 0x80;
  EXPECT_FALSE(c.checkConsistency(reader, &wrong));
  EXPECT_EQ(c.position, 0);
  EXPECT_EQ(hex(c.getRestartPoint()), kEmptyMd5);
  EXPECT_FALSE(c.checkConsistency(reader, nullptr));
  reader.close();
}

// Samples fall due every ft_rst_timer seconds of the monotonic clock, as the
// server's logon answer sets them.
TEST(SessionContextTimer, DueAtSixtySecondsOnAFixedClock) {
  jxtest::AgentContextFixture agent;
  msg::Builder answer(msg::EXSTRTQ2::kRow);
  answer.setText(msg::EXSTRTQ2::ft_use_md5, "Y");
  answer.setInt(msg::EXSTRTQ2::ft_rst_timer, 60);
  const std::span<const std::uint8_t> bytes = answer.bytes();
  std::memcpy(agent.context->environment, bytes.data(),
              std::min(bytes.size(), sizeof agent.context->environment));
  const ft::DigestSettings settings = ft::DigestSettings::fromAgent();
  EXPECT_TRUE(settings.useMd5);
  EXPECT_EQ(settings.restartTimerSeconds, 60);

  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  ft::SessionContext c(nullptr, true, settings);
  EXPECT_FALSE(c.checkDigestTimer());  // 0 s: the clock starts
  clock.elapse(59000);
  EXPECT_FALSE(c.checkDigestTimer());
  EXPECT_FALSE(c.sampleDue);
  clock.elapse(1000);
  EXPECT_TRUE(c.checkDigestTimer());  // 60 s
  EXPECT_TRUE(c.sampleDue);
  c.sampleDue = false;
  // The next sample counts from this one; a wall clock set forward does nothing.
  clock.advance(3600 * 1000);
  clock.elapse(59999);
  EXPECT_FALSE(c.checkDigestTimer());
  EXPECT_FALSE(c.sampleDue);
  clock.elapse(1);
  EXPECT_TRUE(c.checkDigestTimer());
}

TEST(SessionContextTimer, SettingsOfAnAnswerWithoutDigests) {
  jxtest::AgentContextFixture agent;
  msg::Builder answer(msg::EXSTRTQ2::kRow);
  answer.setText(msg::EXSTRTQ2::ft_use_md5, "N");
  answer.setInt(msg::EXSTRTQ2::ft_rst_timer, 5);
  std::memcpy(agent.context->environment, answer.bytes().data(),
              std::min(answer.bytes().size(), sizeof agent.context->environment));
  const ft::DigestSettings settings = ft::DigestSettings::fromAgent();
  EXPECT_FALSE(settings.useMd5);
  EXPECT_EQ(settings.restartTimerSeconds, 5);

  ft::SessionContext c(nullptr, false, settings);
  EXPECT_EQ(c.localFsType, 0);
  EXPECT_FALSE(c.canContinue);
  EXPECT_TRUE(c.nextFilePending);
  EXPECT_TRUE(c.file.isClosed());
  EXPECT_NE(c.file.readOp, nullptr);  // a file's operations, ready for setFile's copy
}

}  // namespace session_context_test
