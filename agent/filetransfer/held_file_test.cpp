#include "agent/filetransfer/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/base/fd_guard.h"
#include "agent/base/journal.h"
#include "agent/base/md5.h"
#include "agent/core/context_test_util.h"
#include "agent/filetransfer/file_context_test_util.h"
#include "agent/filetransfer/made_record_text.h"
#include "agent/filetransfer/written_bytes.h"
#include "platform/event_log.h"
#include "tests/support/temp_dir.h"

namespace heldfiletest {
namespace {

// Poly1305 under a key: RFC 8439's example (2.5.2) as the standard gives
// it; a copy goes on where the original stood; every digest made or reset
// takes a fresh key of its own.
TEST(WrittenDigest, TagsTheBytesUnderItsKeyAndGoesOnAfterACopy) {
  const ft::WrittenDigest::Key key = {0x85, 0xd6, 0xbe, 0x78, 0x57, 0x55, 0x6d, 0x33,
                                      0x7f, 0x44, 0x52, 0xfe, 0x42, 0xd5, 0x06, 0xa8,
                                      0x01, 0x03, 0x80, 0x8a, 0xfb, 0x0d, 0xb2, 0xfd,
                                      0x4a, 0xbf, 0xf6, 0xaf, 0x41, 0x49, 0xf5, 0x1b};
  ft::WrittenDigest d(key);
  d.add("Cryptographic Forum", 19);
  const ft::WrittenDigest at19 = d;
  d.add(" Research Group", 15);
  EXPECT_EQ(d.length(), 34);
  EXPECT_EQ(d.hex(), "a8061dc1305136c6c22b8baf0c0127a9");
  EXPECT_EQ(d.hex(), "a8061dc1305136c6c22b8baf0c0127a9");
  ft::WrittenDigest again = at19;
  EXPECT_EQ(again.key(), key);
  again.add(" Research Group", 15);
  EXPECT_EQ(again.hex(), d.hex());

  ft::WrittenDigest fresh, other;
  EXPECT_NE(fresh.key(), key);
  EXPECT_NE(fresh.key(), other.key());
  fresh.add("Cryptographic Forum Research Group", 34);
  other.add("Cryptographic Forum Research Group", 34);
  EXPECT_NE(fresh.hex(), other.hex());
  const ft::WrittenDigest::Key before = fresh.key();
  fresh.reset();
  EXPECT_EQ(fresh.length(), 0);
  EXPECT_NE(fresh.key(), before);
}

// Where libcrypto offers no Poly1305 (a library held to FIPS algorithms:
// here every fetch asks for "fips=yes", which the default provider never
// offers), a digest is made all the same, without a tag: the writer goes
// on, and whatever asks for the tag learns that there is none, so no record
// claims one. In a child of its own, which reads that configuration first.
TEST(WrittenDigestDeathTest, WithoutPoly1305TheWriterGoesOnAndNoTagIsClaimed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("openssl.cnf"),
                    "openssl_conf = init\n[init]\nalg_section = algorithms\n"
                    "[algorithms]\ndefault_properties = fips=yes\n");
  EXPECT_EXIT(
      {
        ::setenv("OPENSSL_CONF", dir.file("openssl.cnf").c_str(), 1);
        bool ok = true;
        ft::WrittenDigest d;
        ok = ok && !d.usable();
        const ft::WrittenDigest copy = d;
        ok = ok && !copy.usable();
        try {
          d.add("x", 1);
          ok = false;
        } catch (const RuntimeException&) {
        }
        try {
          d.hex();
          ok = false;
        } catch (const RuntimeException&) {
        }
        ft::WrittenBytes written;
        written.reset();
        written.add("bytes", 5);
        ok = ok && written.length() == 5;
        try {
          written.digest().hex();
          ok = false;
        } catch (const RuntimeException&) {
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An agent whose records lie in its temporary directory, and a directory of
// files a transfer makes.
struct Made {
  Made() {
    agent.context->tempPath = tstring(agent.dir.file("tmp").c_str());
    ::mkdir(agent.dir.file("tmp").c_str(), 0700);
  }
  sys::WalkedDirectory directory() const { return sys::openNamedDirectory(dir.path()); }
  sys::WalkedEntry entry(const std::string& name) const { return ft::entryIn(directory(), name); }
  // Transfer 7's file `name` of the bytes `data`, recorded as written
  // (MadeRecord, saved once the bytes are there) and marked.
  void write(const std::string& name, const std::string& data) {
    const std::string path = dir.file(name);
    ::unlink(path.c_str());
    const sys::FdGuard fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ft::kPrivateMode));
    ASSERT_GE(fd.get(), 0);
    ft::MadeRecord record;
    ft::WrittenDigest written;
    ASSERT_TRUE(record.start(directory(), name, name, fd.get(), written));
    ft::markMade(fd.get(), 7);
    ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    written.add(data.data(), data.size());
    ASSERT_TRUE(record.save(written));
  }
  // The record's file for `name`, by the layout: the MD5 of "<device of the
  // directory>:<its inode>:<name>" in hexadecimal, ".made", in
  // "<temporary directory>/<prefix>made".
  std::string recordFile(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(dir.path().c_str(), &st), 0);
    const std::string key = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                            std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" + name;
    unsigned char digest[16];
    MD5Buffer(key.data(), key.size(), digest);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return agent.dir.file("tmp") + "/" + agent.context->ownFilePrefix().c_str() + "made/" + hex +
           ".made";
  }

  jxtest::AgentContextFixture agent;
  jxtest::TempDir dir;
};

void appendFile(const std::string& path, const std::string& bytes) {
  jxtest::writeFile(path, jxtest::readFile(path) + bytes);
}

// The bytes' SHA-256 as a record of the previous release holds it (Python's
// hashlib through a file).
std::string sha256Of(const std::string& data) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("data"), data);
  return fctx::sha256Prefixes(dir.file("data"), {static_cast<std::int64_t>(data.size())}).at(0);
}

// The oracle's Poly1305 of `data` under the key of 64 hexadecimal digits.
std::string tagOf(const std::string& data, const std::string& key) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("data"), data);
  return fctx::poly1305Prefixes(dir.file("data"), key, {static_cast<std::int64_t>(data.size())})
      .at(0);
}

std::string keyOf(const ft::WrittenDigest& d) {
  return fctx::hexOf(std::string(d.key().begin(), d.key().end()));
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Writes the first `count` of `lines` (all by default) as a record's text.
void writeLines(const std::string& file, const std::vector<std::string>& lines,
                std::size_t count = std::string::npos) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < count; ++i) text += lines[i] + "\n";
  jxtest::writeFile(file, text);
}

// Rewrites a record as the previous release kept it: "jx7-made 2", the
// same identity, then the count of bytes and their SHA-256.
void asPreviousRelease(const std::string& file, const std::string& data) {
  std::vector<std::string> lines = linesOf(jxtest::readFile(file));
  ASSERT_EQ(lines.size(), 10u);
  std::string text = "jx7-made 2\n";
  for (std::size_t i = 1; i < 7; ++i) text += lines[i] + "\n";
  text += std::to_string(data.size()) + "\n" + sha256Of(data) + "\n";
  jxtest::writeFile(file, text);
}

// What the record holds, read by its layout: the version, the key, the
// name, device, inode, owner, birth time, then the count of bytes, their
// Poly1305 tag and its key (random, the record's own), each in
// hexadecimal. The record is the agent's alone: 0600 in a 0700 directory.
TEST(MadeRecord, HoldsTheCountAndTheTagOfTheBytesWrittenWithItsKey) {
  Made m;
  const std::string data = "the bytes a transfer wrote";
  m.write("T1", data);
  const std::vector<std::string> lines = linesOf(jxtest::readFile(m.recordFile("T1")));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "jx7-made 3");
  EXPECT_EQ(lines[2], "T1");
  struct stat st {};
  ASSERT_EQ(::stat(m.dir.file("T1").c_str(), &st), 0);
  EXPECT_EQ(lines[4], std::to_string(st.st_ino));
  EXPECT_EQ(lines[5], std::to_string(st.st_uid));
  EXPECT_EQ(lines[7], std::to_string(data.size()));
  ASSERT_EQ(lines[9].size(), 64u);
  EXPECT_EQ(lines[8], tagOf(data, lines[9]));
  ASSERT_EQ(::stat(m.recordFile("T1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string records = m.recordFile("T1").substr(0, m.recordFile("T1").rfind('/'));
  ASSERT_EQ(::stat(records.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The same bytes written again: another key, another tag.
  m.write("T2", data);
  const std::vector<std::string> again = linesOf(jxtest::readFile(m.recordFile("T2")));
  ASSERT_EQ(again.size(), 10u);
  EXPECT_NE(again[9], lines[9]);
  EXPECT_NE(again[8], lines[8]);
  // A store's record proves identity alone.
  const sys::FdGuard fd(::open(m.dir.file("T1").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ft::recordMade(m.directory(), "S1", "T1", fd.get()));
  const std::vector<std::string> store = linesOf(jxtest::readFile(m.recordFile("S1")));
  ASSERT_EQ(store.size(), 10u);
  EXPECT_EQ(store[7], "-");
  EXPECT_EQ(store[8], "-");
  EXPECT_EQ(store[9], "-");
}

// A file found at a transfer's name is its own only when its bytes, read
// back, are the bytes written: the same inode with other contents (what a
// reused inode number shows where no birth time tells files apart), a file
// cut short or one altered is refused; one that grew after the last save
// is proven up to it and no further (a resume there cuts the rest off; a
// move, which takes the file whole, refuses it: its size is not the count);
// holes read as the zeros written. The tag proves them only under its own
// key. The previous release's record (the bytes' SHA-256) proves them as
// well, and a resume goes on from it under a fresh key; the record of the
// release before it, or one by identity alone, proves no contents (a store,
// which is rewritten in place, still goes by them).
TEST(MadeRecord, AFileProvesItselfByTheBytesWritten) {
  Made m;
  // 200 KiB with a run of zeros across several slices of the read-back.
  std::string data(200 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i < 40000 || i >= 180000) data[i] = static_cast<char>('a' + i * 7 % 26);
  }
  struct Case {
    const char* what;
    // What happens to the file or its record after the transfer wrote it.
    void (*change)(Made& m, const std::string& path, const std::string& data);
    const char* why;
    std::int64_t size;  // the file's size as read (-1: as written; 0: not read)
  };
  const Case cases[] = {
      {"as written", [](Made&, const std::string&, const std::string&) {}, "", -1},
      {"grown after the save",
       [](Made&, const std::string& path, const std::string&) { appendFile(path, "more"); }, "",
       200 * 1024 + 4},
      {"the zeros a hole",
       [](Made&, const std::string& path, const std::string&) {
         const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
         ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 65536, 65536);
         ::close(fd);
       },
       "", -1},
      {"cut short by a byte",
       [](Made&, const std::string& path, const std::string& data) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(data.size() - 1)), 0);
       },
       "shorter than written", 200 * 1024 - 1},
      {"a byte altered",
       [](Made&, const std::string& path, const std::string&) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ::pwrite(fd, "#", 1, 150000);
         ::close(fd);
       },
       "other bytes than written", -1},
      {"the same inode, another's bytes",
       [](Made&, const std::string& path, const std::string& data) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         const std::string other(data.size(), 's');
         ::write(fd, other.data(), other.size());
         ::close(fd);
       },
       "other bytes than written", -1},
      {"a record of the release before the previous one",
       [](Made& m, const std::string&, const std::string&) {
         // "jx7-made 1": the same lines without the count and the digest.
         const std::string file = m.recordFile("T1");
         std::vector<std::string> lines = linesOf(jxtest::readFile(file));
         lines[0] = "jx7-made 1";
         writeLines(file, lines, 7);
       },
       "no record of its contents", 0},
      {"the previous release's record: the count and the SHA-256",
       [](Made& m, const std::string&, const std::string& data) {
         asPreviousRelease(m.recordFile("T1"), data);
       },
       "", -1},
      {"the previous release's record, a byte altered",
       [](Made& m, const std::string& path, const std::string& data) {
         asPreviousRelease(m.recordFile("T1"), data);
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ::pwrite(fd, "#", 1, 150000);
         ::close(fd);
       },
       "other bytes than written", -1},
      {"a tag under another key",
       [](Made& m, const std::string&, const std::string&) {
         const std::string file = m.recordFile("T1");
         std::vector<std::string> lines = linesOf(jxtest::readFile(file));
         lines[9][0] = lines[9][0] == '0' ? '1' : '0';
         writeLines(file, lines);
       },
       "other bytes than written", -1},
      {"a record by identity alone",
       [](Made& m, const std::string& path, const std::string&) {
         const sys::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
         ft::recordMade(m.directory(), "T1", "T1", fd.get());
       },
       "no record of its contents", 0},
      {"a record cut in its key",
       [](Made& m, const std::string&, const std::string&) {
         const std::string file = m.recordFile("T1");
         const std::string text = jxtest::readFile(file);
         jxtest::writeFile(file, text.substr(0, text.size() - 10));
       },
       "no record of it", 0},
      {"a save cut off before it shortened the record",
       [](Made& m, const std::string&, const std::string&) {
         appendFile(m.recordFile("T1"), "999999\nffff\n");
       },
       "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.write("T1", data);
    const std::string path = m.dir.file("T1");
    c.change(m, path, data);
    const ft::MadeProof proof = ft::proveMade(m.entry("T1"), "T1", 7, 70000);
    EXPECT_EQ(proof.why, c.why);
    EXPECT_EQ(ft::notMade(m.entry("T1"), "T1", 7), c.why);
    EXPECT_EQ(proof.size, c.size < 0 ? static_cast<std::int64_t>(data.size()) : c.size);
    if (*c.why == '\0') {
      EXPECT_EQ(proof.length, static_cast<std::int64_t>(data.size()));
      // The tag a resume at 70000 goes on from, under a key of its own.
      EXPECT_EQ(proof.resumed.length(), 70000);
      EXPECT_EQ(proof.resumed.hex(), tagOf(data.substr(0, 70000), keyOf(proof.resumed)));
      const std::vector<std::string> lines = linesOf(jxtest::readFile(m.recordFile("T1")));
      if (lines.size() == 10u) {
        EXPECT_NE(keyOf(proof.resumed), lines[9]);
      }
    }
    // A store goes by identity, whatever the record says of contents.
    const std::string store = ft::notMade(m.entry("T1"), "T1");
    EXPECT_EQ(store, std::string(c.what) == "a record cut in its key" ? "no record of it" : "");
  }
}

// Bytes written into a file a transfer did not make (a user's file appended
// to): the record, read by its layout, holds the offset they begin at before
// their count, Poly1305 tag and its key (the record's own); the proof reads
// back those bytes only, whatever the file's own bytes before them are, and
// refuses other bytes there, a tag under another key, a count of nothing
// for bytes beyond the base, another file at the name, and a record of the
// other kind (either way round).
TEST(MadeRecord, BytesWrittenIntoAFileAreProvenFromTheirBase) {
  Made m;
  const std::string own = "his own bytes;";
  const std::string data = "appended by a transfer";
  const std::string path = m.dir.file("log");
  jxtest::writeFile(path, own);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string key = ft::writtenInto("T9");
  {
    const sys::FdGuard fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ft::MadeRecord record;
    ft::WrittenDigest written;
    ASSERT_TRUE(record.startInto(m.directory(), key, "log", fd.get(),
                                 static_cast<std::int64_t>(own.size()), written));
    ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    written.add(data.data(), data.size());
    ASSERT_TRUE(record.save(written));
  }
  const std::vector<std::string> lines = linesOf(jxtest::readFile(m.recordFile(key)));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "jx7-made 4");
  EXPECT_EQ(lines[11], "-");
  EXPECT_EQ(lines[12], "-");
  EXPECT_EQ(lines[1].substr(lines[1].size() - key.size()), key);
  EXPECT_EQ(lines[2], "log");
  EXPECT_EQ(lines[7], std::to_string(own.size()));
  EXPECT_EQ(lines[8], std::to_string(data.size()));
  ASSERT_EQ(lines[10].size(), 64u);
  EXPECT_EQ(lines[9], tagOf(data, lines[10]));
  EXPECT_EQ(ft::writtenBase(m.directory(), key), static_cast<std::int64_t>(own.size()));
  EXPECT_EQ(ft::writtenBase(m.directory(), "T9"), -1);

  ft::MadeProof proof = ft::proveWritten(m.entry("log"), key, 8);
  EXPECT_EQ(proof.why, "");
  EXPECT_EQ(proof.base, static_cast<std::int64_t>(own.size()));
  EXPECT_EQ(proof.length, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(proof.resumed.length(), 8);
  EXPECT_EQ(proof.resumed.hex(), tagOf(data.substr(0, 8), keyOf(proof.resumed)));
  EXPECT_NE(keyOf(proof.resumed), lines[10]);
  // Not a file made: neither proof takes the other's record.
  EXPECT_EQ(ft::notMade(m.entry("log"), key, 7), "mode 0644");
  ASSERT_EQ(::chmod(path.c_str(), ft::kPrivateMode), 0);
  EXPECT_EQ(ft::notMade(m.entry("log"), key, 7), "no record of it");
  m.write("T1", data);
  EXPECT_EQ(ft::proveWritten(m.entry("T1"), "T1").why, ft::kNoRecordOfIt);

  // His own bytes are his: changed, the bytes written still prove. Bytes
  // after them came since (his, added after a kill): the file is not the
  // one recorded any more, and the proof, which only reads, leaves it so.
  jxtest::writeFile(path, "HIS own bytes;" + data);
  EXPECT_EQ(ft::proveWritten(m.entry("log"), key).why, "");
  jxtest::writeFile(path, "HIS own bytes;" + data + "and more");
  EXPECT_EQ(ft::proveWritten(m.entry("log"), key, 8).why, "longer than written");
  EXPECT_EQ(jxtest::readFile(path), "HIS own bytes;" + data + "and more");
  jxtest::writeFile(path, own + "Appended by a transfer");
  EXPECT_EQ(ft::proveWritten(m.entry("log"), key).why, "other bytes than written");
  jxtest::writeFile(path, own + data.substr(0, 5));
  EXPECT_EQ(ft::proveWritten(m.entry("log"), key).why, "shorter than written");
  jxtest::writeFile(path, own + data);
  {
    // The same bytes, the tag under another key.
    const std::string file = m.recordFile(key);
    const std::string text = jxtest::readFile(file);
    std::vector<std::string> changed = linesOf(text);
    changed[10][5] = changed[10][5] == '0' ? '1' : '0';
    std::string other;
    for (const std::string& line : changed) other += line + "\n";
    jxtest::writeFile(file, other);
    EXPECT_EQ(ft::proveWritten(m.entry("log"), key).why, "other bytes than written");
    jxtest::writeFile(file, text);
    EXPECT_EQ(ft::proveWritten(m.entry("log"), key).why, "");
  }

  // Another file renamed to the name.
  jxtest::writeFile(m.dir.file("other"), own + data);
  ASSERT_EQ(::rename(m.dir.file("other").c_str(), path.c_str()), 0);
  EXPECT_EQ(ft::proveWritten(m.entry("log"), key).why, "another file than the one made");

  // Recorded with nothing written, then written to without a save.
  {
    const sys::FdGuard fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ft::MadeRecord record;
    ASSERT_TRUE(record.startInto(m.directory(), key, "log", fd.get(),
                                 static_cast<std::int64_t>(own.size() + data.size()),
                                 ft::WrittenDigest()));
    EXPECT_EQ(ft::proveWritten(m.entry("log"), key).why, "");
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  }
  EXPECT_EQ(ft::proveWritten(m.entry("log"), key).why, "longer than written");
}

// A record is the proof's input: its numbers are read as the agent writes
// them (decimal digits, no sign, space, leading zero or other base, within
// their type) and a record holding anything else is none. Each case beside
// the record as written, which reads.
TEST(MadeRecordText, ReadsNumbersOnlyAsTheAgentWritesThem) {
  const std::string key = "2049:12:T7/into";
  const std::string tag(32, 'a'), hexKey(64, '0');
  // "jx7-made 4": key, name, device, inode, owner, birth, base, count, tag, key.
  const auto text = [&](std::size_t line, const std::string& value) {
    std::vector<std::string> lines = {
        "jx7-made 4", key,  "log", "2049", "12", "0", "1700000000.000000001",
        "100",        "22", tag,   hexKey, "-",  "-"};
    lines[line] = value;
    std::string t;
    for (const std::string& l : lines) t += l + "\n";
    return t;
  };
  ft::made::Record record;
  ASSERT_TRUE(ft::made::parseRecord(text(3, "2049"), key, record));
  EXPECT_EQ(record.id.device, 2049u);
  EXPECT_EQ(record.id.bornSeconds, 1700000000);
  EXPECT_EQ(record.id.bornNanoseconds, 1u);
  EXPECT_EQ(record.base, 100);
  EXPECT_EQ(record.length, 22);
  EXPECT_TRUE(record.into);
  struct Case {
    std::size_t line;
    const char* value;
    bool read;
  };
  const Case cases[] = {
      {3, " +2049junk", false},
      {3, "+2049", false},
      {3, " 2049", false},
      {3, "2049 ", false},
      {3, "2049junk", false},
      {3, "0x10", false},
      {3, "010", false},
      {3, "-1", false},
      {3, "", false},
      {3, "18446744073709551615", true},
      {3, "18446744073709551616", false},
      {4, "-1", false},
      {5, "0", true},
      {5, "00", false},
      {6, "-", true},
      {6, "-5.000000000", true},
      {6, "-0.000000000", false},
      {6, "1.5", false},
      {6, "1.0000000001", false},
      {6, "1.00000000x", false},
      {6, "+1.000000000", false},
      {6, ".000000000", false},
      {7, "-1", false},
      {7, "0x10", false},
      {7, " +2049junk", false},
      {7, "0", true},
      {7, "999999999999999999", true},
      {7, "1000000000000000000", false},
      {8, "-1", false},
      {8, "0x10", false},
      {8, "+22", false},
      {8, "022", false},
      {8, "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + ": '" + c.value + "'");
    ft::made::Record read;
    EXPECT_EQ(ft::made::parseRecord(text(c.line, c.value), key, read), c.read);
  }
  // The count and key of a record by identity alone, and another key.
  ft::made::Record other;
  EXPECT_FALSE(ft::made::parseRecord(text(3, "2049"), "2049:12:T8/into", other));
}

// Bytes written into a file are recorded before each write beside what the
// file holds (read by the layout: the count and tag of the write under way
// after the key): a writer stopped before the write, after it, or after
// several leaves a file the record proves, each by its own tag; a write cut
// short, or the owner's bytes added after a write, leave one it does not.
TEST(MadeRecord, BytesRecordedBeforeEachWriteProveTheFileWhereverItStopped) {
  Made m;
  const std::string own = "his own bytes;";
  const std::string one = "the first write;", two = "and the second.";
  const std::string path = m.dir.file("log");
  const std::string key = ft::writtenInto("T9");
  struct Case {
    const char* what;
    int writes;        // writes done of the two
    bool ahead;        // the second recorded as under way
    const char* more;  // bytes after them
    const char* why;
    std::size_t proven;
  };
  const Case cases[] = {
      {"stopped before its first write", 0, false, "", "", 0},
      {"stopped after the first write", 1, false, "", "", one.size()},
      {"stopped before the second write", 1, true, "", "", one.size()},
      {"stopped after the second write", 2, true, "", "", one.size() + two.size()},
      {"the second write cut short", 1, true, "and t", "longer than written", 0},
      {"his bytes after the second write", 2, true, "his", "longer than written", 0},
      {"his bytes before the second write", 1, true, "his", "longer than written", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jxtest::writeFile(path, own);
    {
      const sys::FdGuard fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ft::MadeRecord record;
      ft::WrittenBytes written;
      written.reset();
      ASSERT_TRUE(record.startInto(m.directory(), key, "log", fd.get(),
                                   static_cast<std::int64_t>(own.size()), written.digest()));
      const std::string* writes[] = {&one, &two};
      for (int i = 0; i < 2; ++i) {
        if (i == 1 && !c.ahead) break;
        written.add(writes[i]->data(), writes[i]->size());
        ASSERT_TRUE(record.saveAhead(written));
        if (i >= c.writes) break;
        ASSERT_EQ(::write(fd.get(), writes[i]->data(), writes[i]->size()),
                  static_cast<ssize_t>(writes[i]->size()));
      }
      if (*c.more != '\0') {
        ASSERT_GT(::write(fd.get(), c.more, std::strlen(c.more)), 0);
      }
    }
    const std::vector<std::string> lines = linesOf(jxtest::readFile(m.recordFile(key)));
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[11],
              c.ahead ? std::to_string(one.size() + two.size()) : std::to_string(one.size()));
    const std::string held = jxtest::readFile(path);
    const ft::MadeProof proof = ft::proveWritten(m.entry("log"), key);
    EXPECT_EQ(proof.why, c.why);
    if (*c.why == '\0') {
      EXPECT_EQ(proof.length, static_cast<std::int64_t>(c.proven));
      EXPECT_EQ(
          lines[c.proven == one.size() + two.size() || (c.proven == one.size() && !c.ahead) ? 12
                                                                                            : 9],
          tagOf(held.substr(own.size()), lines[10]));
    }
    EXPECT_EQ(jxtest::readFile(path), held);
  }
}

// A record whose directory a cleaner removed while its file is written
// (its state directory's contents gone) is kept anew at the next save, and
// the file proves itself by it.
TEST(MadeRecord, ARecordWhoseDirectoryWasRemovedIsKeptAnewAtItsNextSave) {
  Made m;
  const std::string path = m.dir.file("T5");
  const sys::FdGuard fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ft::kPrivateMode));
  ASSERT_GE(fd.get(), 0);
  ft::MadeRecord record;
  ft::WrittenDigest written;
  ASSERT_TRUE(record.start(m.directory(), "T5", "T5", fd.get(), written));
  ft::markMade(fd.get(), 7);
  const std::string file = m.recordFile("T5");
  const std::string records = file.substr(0, file.rfind('/'));
  ASSERT_GT(std::filesystem::remove_all(records), 0u);
  ASSERT_NE(::access(file.c_str(), F_OK), 0);
  const std::string data = "written after the cleaning";
  ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  written.add(data.data(), data.size());
  ASSERT_TRUE(record.save(written));
  ASSERT_EQ(::access(file.c_str(), F_OK), 0);
  EXPECT_EQ(linesOf(jxtest::readFile(file))[7], std::to_string(data.size()));
  EXPECT_EQ(ft::notMade(m.entry("T5"), "T5", 7), "");
  // Saves go on into the record kept anew.
  written.add("!", 1);
  ASSERT_EQ(::write(fd.get(), "!", 1), 1);
  ASSERT_TRUE(record.save(written));
  EXPECT_EQ(linesOf(jxtest::readFile(file))[7], std::to_string(data.size() + 1));
}

// Another file at the name, the name recorded for another, no record, a
// count of nothing for a file with bytes, and a proof asked to stop.
TEST(MadeRecord, WhatIdentityAndTheCountRefuse) {
  Made m;
  m.write("T1", "written");
  jxtest::writeFile(m.dir.file("other"), "written");
  ASSERT_EQ(::chmod(m.dir.file("other").c_str(), ft::kPrivateMode), 0);
  ASSERT_EQ(::rename(m.dir.file("other").c_str(), m.dir.file("T1").c_str()), 0);
  EXPECT_EQ(ft::notMade(m.entry("T1"), "T1", 7), "another file than the one made");
  EXPECT_EQ(ft::notMade(m.entry("T1"), "T2", 7), "no record of it");

  // Recorded as made with nothing written, then written to without a save.
  {
    const sys::FdGuard fd(::open(m.dir.file("T3").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                 ft::kPrivateMode));
    ft::MadeRecord record;
    ASSERT_TRUE(record.start(m.directory(), "T3", "T3", fd.get(), ft::WrittenDigest()));
    ft::markMade(fd.get(), 7);
    EXPECT_EQ(ft::notMade(m.entry("T3"), "T3", 7), "");
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  }
  EXPECT_EQ(ft::notMade(m.entry("T3"), "T3", 7), "none of its bytes recorded");

  m.write("T4", std::string(300000, 'q'));
  int asked = 0;
  try {
    ft::proveMade(m.entry("T4"), "T4", 7, 0, [&] { return ++asked > 2; });
    ADD_FAILURE() << "not stopped";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 995);
  }
  EXPECT_EQ(asked, 3);
}

// A file that looks like the writer's but is not proven is named once in
// the log with its path (11499), however often it is met; another's file is
// not named.
TEST(MadeRecord, AnUnprovenFileOfTheWritersIsNamedOnce) {
  Made m;
  jxtest::writeFile(m.dir.file("T9"), "an earlier release's");
  ASSERT_EQ(::chmod(m.dir.file("T9").c_str(), ft::kPrivateMode), 0);
  for (int i = 0; i < 3; ++i) {
    ft::nameLeftInPlace(m.dir.file("T9"), m.entry("T9"), "no record of it");
  }
  const std::string line = "U00011499 " + m.dir.file("T9") + "|no record of it|";
  const std::string log = m.agent.logText();
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));
  ASSERT_EQ(::chmod(m.dir.file("T9").c_str(), 0644), 0);
  jxtest::writeFile(m.dir.file("T8"), "his");
  ASSERT_EQ(::chmod(m.dir.file("T8").c_str(), 0644), 0);
  ft::nameLeftInPlace(m.dir.file("T8"), m.entry("T8"), "mode 0644");
  EXPECT_EQ(m.agent.logText().find(m.dir.file("T8")), std::string::npos);
}

// Where an administrator looks for what is his to do: under systemd the
// journal has the line too, a warning in the words of the message file.
TEST(MadeRecord, AnUnprovenFileOfTheWritersReachesTheJournal) {
  jxtest::AgentContextFixture agent(
      "[GLOBAL]\nlogging=@DIR@/agent.log\nhelplib=" + jxtest::sourceDir() + "/agent/core/JX.msl\n");
  ASSERT_NE(agent.context, nullptr);
  jxtest::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  const sys::FdGuard readEnd(out[0]), writeEnd(out[1]);
  jx7::Journal journal(sys::systemClock(), out[1]);
  journal.setServiceMode(true);
  agent.context->log.setJournal(&journal);
  const std::string path = dir.file("T9");
  jxtest::writeFile(path, "an earlier release's");
  ASSERT_EQ(::chmod(path.c_str(), ft::kPrivateMode), 0);
  ft::nameLeftInPlace(path, ft::entryIn(sys::openNamedDirectory(dir.path()), "T9"),
                      "no record of it");
  agent.context->log.setJournal(&jx7::agentJournal());
  char text[4096];
  const ssize_t n = ::read(out[0], text, sizeof text);
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0),
            "<4>" + std::string(platform::programName()) +
                ": warning: U00011499 The temporary file " + path +
                " stays where it is: the agent cannot show that it made it (no record of it); an "
                "administrator may remove it.\n");
}

}  // namespace
}  // namespace heldfiletest
