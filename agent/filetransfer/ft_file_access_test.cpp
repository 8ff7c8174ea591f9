#include "agent/filetransfer/ft_file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "agent/core/context_test_util.h"
#include "agent/filetransfer/ft_directory.h"
#include "agent/filetransfer/held_file.h"
#include "platform/event_log.h"
#include "tests/support/temp_dir.h"

namespace ftfiletest {

// Seven letters A-Z of a value, most significant first (written out here).
std::string b26(std::uint32_t v) {
  std::string s(7, 'A');
  for (int i = 6; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>('A' + v % 26);
    v /= 26;
  }
  return s;
}

struct Record {
  std::string text;
  std::int32_t lineEnds;
  bool operator==(const Record&) const = default;
};

// Reads every text record of a file's content (lines, or fixed records of
// `recordLength`) through the identity code table.
struct Read {
  std::vector<Record> records;
  jx7::FtError error;
  bool lastLineUnterminated = false;
  std::int32_t ctrlZ = 0;
};

Read readAll(const jxtest::TempDir& dir, const std::string& content,
             std::int32_t recordLength = 0) {
  const std::string path = dir.file("in.txt");
  jxtest::writeFile(path, content);
  jx7::FtFile f;
  f.workingPath = path;
  f.recordLength = recordLength;
  std::iota(f.codeTable.begin(), f.codeTable.end(), 0);
  Read out;
  out.error = f.myOpenFile(false, jx7::FtDisposition::kOpenExisting, false);
  if (out.error) return out;
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    std::int32_t lineEnds = 0;
    const std::int32_t n =
        f.readRecord(buffer.data(), static_cast<std::int32_t>(buffer.size()), &lineEnds, out.error);
    if (n < 0) break;
    out.records.push_back(
        {std::string(reinterpret_cast<char*>(buffer.data()), static_cast<std::size_t>(n)),
         lineEnds});
  }
  out.lastLineUnterminated = f.lastLineUnterminated;
  out.ctrlZ = f.ctrlZ;
  return out;
}

}  // namespace ftfiletest

namespace jx7 {
namespace {

using ftfiletest::readAll;
using ftfiletest::Record;

TEST(FtFileAccessTest, TextRecordsOfLines) {
  jxtest::TempDir dir;
  const std::string longest(31744, 'm');
  const struct {
    const char* what;
    std::string content;
    std::vector<Record> records;
    bool unterminated;
    std::int32_t ctrlZ;
  } cases[] = {
      {"lines", "a\nbb\r\n", {{"a", 1}, {"bb", 2}}, false, 0},
      {"last line without its end", "a\r\nb", {{"a", 2}, {"b", 0}}, true, 0},
      {"empty file", "", {}, true, 0},
      {"an empty line", "\n\n", {{"", 1}, {"", 1}}, false, 0},
      {"a lone CR stays, one at the end goes", "a\rb\n\r", {{"a\rb", 1}}, false, 0},
      {"Ctrl-Z at the end", "x\ny\x1a", {{"x", 1}, {"y", 0}}, true, 1},
      {"only Ctrl-Z after the last line", "x\n\x1a", {{"x", 1}}, true, 1},
      {"the longest line", longest + "\n", {{longest, 1}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ftfiletest::Read r = readAll(dir, c.content);
    EXPECT_FALSE(r.error) << r.error.number;
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.lastLineUnterminated, c.unterminated);
    EXPECT_EQ(r.ctrlZ, c.ctrlZ);
  }
  // One byte more fails with 11420.
  const ftfiletest::Read r = readAll(dir, longest + "m\n");
  EXPECT_EQ((std::tuple(r.error.number, r.error.inserts)), (std::tuple(11420, "31744|")));
}

TEST(FtFileAccessTest, FixedRecords) {
  jxtest::TempDir dir;
  ftfiletest::Read r = readAll(dir, "abcdefg\x1a", 3);
  EXPECT_EQ(r.records, (std::vector<Record>{{"abc", 0}, {"def", 0}, {"g", 0}}));
  EXPECT_EQ(r.ctrlZ, 1);
  r = readAll(dir, "abc", 40000);
  EXPECT_EQ(r.error.number, 11420);
}

TEST(FtFileAccessTest, WrittenRecordsAndLineEnds) {
  jxtest::TempDir dir;
  for (int mode : {kLineEndCrLf, kLineEndLf, kLineEndNone}) {
    SCOPED_TRACE(mode);
    FtFile f;
    f.workingPath = dir.file("out" + std::to_string(mode));
    f.receiveSide = true;
    f.lineEndMode = mode;
    std::iota(f.codeTable.begin(), f.codeTable.end(), 0);
    f.codeTable['a'] = 'A';  // the table applies to every byte written
    ASSERT_FALSE(f.myOpenFile(true, FtDisposition::kCreateNew, false));
    FtError e;
    for (const char* r : {"ab", "", "c"}) {
      f.writeRecord(reinterpret_cast<const std::uint8_t*>(r), std::strlen(r), e);
    }
    f.writeLineEnd(e);
    const std::vector<std::uint8_t> tooLong(31745, 'x');
    f.writeRecord(tooLong.data(), tooLong.size(), e);
    EXPECT_EQ(e.number, 11420);
    f.close();
    const char* ends[] = {"\r\n", "\n", ""};
    const std::string end = ends[mode];
    EXPECT_EQ(jxtest::readFile(f.workingPath), "Ab" + end + end + "c" + end);
  }
}

TEST(FtFileAccessTest, NamesAndDirectories) {
  EXPECT_EQ(substituteJxTemp("<jxtemp>x/y", "/t/"), "/t/x/y");
  EXPECT_EQ(substituteJxTemp("<JXTEMP>y", "/t/"), "/t/y");
  EXPECT_EQ(substituteJxTemp("a<JXTEMP>y", "/t/"), "a<JXTEMP>y");
  EXPECT_EQ(temporaryPath("/d/e/final.txt", 4711), "/d/e/T" + ftfiletest::b26(4711));
  EXPECT_EQ(temporaryPath("/d/e/final.txt", -1), "/d/e/T" + ftfiletest::b26(0xFFFFFFFFu));
  EXPECT_EQ(temporaryPath("final", 0), "TAAAAAAA");

  EXPECT_EQ(upperCaseName("ab\xc3\xa4\xc3\xb6\xc3\xbcz\xe4\xc3\xa9"),
            "AB\xc3\x84\xc3\x96\xc3\x9cZ\xe4\xc3\xa9");
}

// Agents of one installation may write transfers of one number into one
// directory: the temporary name carries the agent's prefix, after its ini
// file; the agent of the ini file named after the program keeps the plain name.
TEST(FtFileAccessTest, TemporaryNamesCarryTheAgentsOwnPrefix) {
  jxtest::AgentContextFixture agent;
  agent.context->iniPath = tstring(agent.dir.file("agent2.ini").c_str());
  EXPECT_EQ(temporaryPath("/d/e/final.txt", 4711), "/d/e/agent2_T" + ftfiletest::b26(4711));
  agent.context->iniPath =
      tstring(agent.dir.file(std::string(platform::programName()) + ".ini").c_str());
  EXPECT_EQ(temporaryPath("/d/e/final.txt", 4711), "/d/e/T" + ftfiletest::b26(4711));
}

TEST(FtFileAccessTest, FoldersAreMadeAndNoLinkAtTheNameIsWrittenThrough) {
  jxtest::TempDir dir;
  {
    FtFile f;
    f.workingPath = dir.file("a/b/c/file");
    EXPECT_EQ(f.myOpenFile(true, FtDisposition::kCreateNew, false).code, 3);
    ASSERT_FALSE(f.myOpenFile(true, FtDisposition::kCreateNew, true));
    struct stat st;
    EXPECT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // A link at a destination's name, even one of the agent's own.
  jxtest::writeFile(dir.file("kept"), "kept");
  ASSERT_EQ(::symlink(dir.file("kept").c_str(), dir.file("link").c_str()), 0);
  for (const FtDisposition d : {FtDisposition::kCreateAlways, FtDisposition::kOpenAlways}) {
    FtFile f;
    f.workingPath = dir.file("link");
    const FtError error = f.myOpenFile(true, d, false);
    EXPECT_EQ(error.number, 11402);
    EXPECT_EQ(error.code, 1921);
  }
  EXPECT_EQ(jxtest::readFile(dir.file("kept")), "kept");
  // A source named by the request is followed where the link's owner may.
  FtFile source;
  source.workingPath = dir.file("link");
  EXPECT_FALSE(source.myOpenFile(false, FtDisposition::kOpenExisting, false));
  EXPECT_EQ(source.fileSize(), 4);
}

TEST(FtFileAccessTest, DiscardKeepsWhatWasThere) {
  jxtest::TempDir dir;
  // An append cut back to where it began.
  jxtest::writeFile(dir.file("append"), "old");
  {
    FtFile f;
    f.workingPath = dir.file("append");
    f.receiveSide = true;
    ASSERT_FALSE(f.myOpenFile(true, FtDisposition::kOpenAlways, false));
    ASSERT_FALSE(f.positionForResume('2'));
    FtError e;
    f.writeBlock(reinterpret_cast<const std::uint8_t*>("new"), 3, e);
    f.closeDestination(true);
  }
  EXPECT_EQ(jxtest::readFile(dir.file("append")), "old");
  // A file overwritten in place is not deleted; one this transfer made is.
  jxtest::writeFile(dir.file("there"), "old");
  for (const char* name : {"there", "made"}) {
    FtFile f;
    f.workingPath = dir.file(name);
    f.receiveSide = true;
    ASSERT_FALSE(f.myOpenFile(true, FtDisposition::kCreateAlways, false));
    f.closeDestination(true);
  }
  EXPECT_EQ(::access(dir.file("there").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("made").c_str(), F_OK), 0);
}

TEST(FtFileAccessTest, TheMoveAndTheDiscardActOnTheFileWritten) {
  jxtest::TempDir dir;
  const std::string final = dir.file("final");
  const std::string temp = dir.file("T" + ftfiletest::b26(4711));
  const FtLogin agent{"", "", true};
  const auto open = [&](FtFile& f) {
    f.workingPath = final;
    f.receiveSide = true;
    f.tempId = 4711;
    ASSERT_FALSE(f.openAsUser(true, FtDisposition::kCreateAlways, false, agent, true, true));
    ASSERT_TRUE(f.tempFile);
    FtError e;
    f.writeBlock(reinterpret_cast<const std::uint8_t*>("new"), 3, e);
    ASSERT_FALSE(e);
  };
  // Someone puts another file in the place of the temporary file: it is
  // neither moved nor given the replaced file's mode, nor deleted.
  jxtest::writeFile(final, "old");
  ASSERT_EQ(::chmod(final.c_str(), 0640), 0);
  {
    FtFile f;
    open(f);
    ASSERT_EQ(::rename(temp.c_str(), dir.file("aside").c_str()), 0);
    jxtest::writeFile(temp, "other");
    ASSERT_EQ(::chmod(temp.c_str(), 0604), 0);
    std::string inserts;
    EXPECT_EQ(f.moveToFinal(false, true, true, inserts), 11471);
    f.closeDestination(true);
  }
  struct stat st;
  EXPECT_EQ(jxtest::readFile(final), "old");
  EXPECT_EQ(jxtest::readFile(temp), "other");
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  ASSERT_EQ(::unlink(temp.c_str()), 0);
  // Left alone, the file written replaces the final one with its mode.
  {
    FtFile f;
    open(f);
    std::string inserts;
    EXPECT_EQ(f.moveToFinal(false, true, true, inserts), 0) << inserts;
    f.closeDestination(false);
  }
  EXPECT_EQ(jxtest::readFile(final), "new");
  ASSERT_EQ(::stat(final.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(::access(temp.c_str(), F_OK), 0);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The mark the destination puts on what it makes (the attribute's name and
// the id in decimal, written out here); false where the file system keeps no
// extended attributes.
bool markAsMade(const std::string& path, const std::string& id) {
  return ::setxattr(path.c_str(), "user.jx7.made", id.data(), id.size(), 0) == 0;
}

// An agent whose records of what it made lie in a directory of the test's:
// its ini file is agent.ini, so temporary names carry "agent_".
struct Records {
  Records() { agent.context->tempPath = tstring(agent.dir.file("tmp").c_str()); }
  jxtest::AgentContextFixture agent;
};

// Every file a destination makes is its writer's alone while it is written
// (0600, its owner); it gets its final mode only when it is done: a new file
// 0666 less the umask, through the move or, written in place, at its end.
TEST(FtFileAccessTest, WhatTheDestinationMakesIsPrivateUntilItIsDone) {
  jxtest::TempDir dir;
  const mode_t mask = ::umask(022);
  const FtLogin agent{"", "", true};
  for (const bool temporary : {true, false}) {
    SCOPED_TRACE(temporary);
    const std::string final = dir.file(temporary ? "viatemp" : "inplace");
    FtFile f;
    f.workingPath = final;
    f.receiveSide = true;
    f.tempId = 4711;
    ASSERT_FALSE(f.openAsUser(true, FtDisposition::kCreateNew, false, agent, temporary, false));
    const std::string written = temporary ? dir.file("T" + ftfiletest::b26(4711)) : final;
    EXPECT_EQ(modeOf(written), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    FtError e;
    f.writeBlock(reinterpret_cast<const std::uint8_t*>("new"), 3, e);
    if (temporary) {
      std::string inserts;
      EXPECT_EQ(f.moveToFinal(false, true, false, inserts), 0) << inserts;
    } else {
      f.settleInPlace(e);
      EXPECT_FALSE(e);
    }
    f.closeDestination(false);
    EXPECT_EQ(jxtest::readFile(final), "new");
    EXPECT_EQ(modeOf(final), 0644u);
  }
  // Written in place and resumed: the file an earlier run of the transfer
  // made (the agent's record of it) gets the mode when done; another private
  // file of the writer's in its place, even with the mark, is not continued
  // (11446: it cannot resume) and stays as it was, named (11499).
  const Records records;
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier);
    const std::string final = dir.file("resumed");
    if (earlier) {
      FtFile f;
      f.workingPath = final;
      f.receiveSide = true;
      f.tempId = 4711;
      ASSERT_FALSE(f.openAsUser(true, FtDisposition::kCreateNew, false, agent, false, false));
      FtError e;
      f.writeBlock(reinterpret_cast<const std::uint8_t*>("01234"), 5, e);
      f.closeDestination(false);
    } else {
      jxtest::writeFile(final, "01234");
      ASSERT_EQ(::chmod(final.c_str(), 0600), 0);
      markAsMade(final, "4711");
    }
    ASSERT_EQ(modeOf(final), 0600u);
    FtFile f;
    f.workingPath = final;
    f.receiveSide = true;
    f.resuming = true;
    f.tempId = 4711;
    f.recordPath = final;
    f.restartPosition = 5;
    ASSERT_FALSE(f.openAsUser(true, FtDisposition::kOpenAlways, false, agent, false, false));
    if (!earlier) {
      EXPECT_EQ(f.positionForResume('0').number, 11446);
      // Marked as this transfer's: named for an administrator.
      const std::string log = jxtest::readFile(records.agent.dir.file("agent.log"));
      EXPECT_NE(log.find("00011499 " + final + "|no record of it|"), std::string::npos) << log;
      f.closeDestination(false);
      EXPECT_EQ(jxtest::readFile(final), "01234");
      EXPECT_EQ(modeOf(final), 0600u);
      ::unlink(final.c_str());
      continue;
    }
    ASSERT_FALSE(f.positionForResume('0'));
    FtError e;
    f.writeBlock(reinterpret_cast<const std::uint8_t*>("56"), 2, e);
    f.settleInPlace(e);
    EXPECT_FALSE(e);
    f.closeDestination(false);
    EXPECT_EQ(jxtest::readFile(final), "0123456");
    EXPECT_EQ(modeOf(final), 0644u);
    ::unlink(final.c_str());
  }
  ::umask(mask);
}

// A resume goes on in its temporary file only when the agent's record
// proves it the very file an earlier run of the transfer made (its owner,
// one link, mode 0600, and the mark of its transfer where the file system
// keeps one). Anything else is never written, moved or removed: the file
// starts over (11498, and the restart position lies beyond the new file's
// end: 11446) in a new temporary file under another name, which the record
// keeps.
TEST(FtFileAccessTest, AResumeGoesOnOnlyInATemporaryFileTheWriterMade) {
  jxtest::TempDir dir;
  const Records records;
  const FtLogin agent{"", "", true};
  const std::string final = dir.file("final");
  const std::string temp = temporaryPath(final, 4711);
  const auto prepare = [&](FtFile& f) {
    f.workingPath = final;
    f.receiveSide = true;
    f.tempId = 4711;
    f.recordPath = final;
  };
  // An earlier run: its temporary file with "01234extra", kept.
  const auto earlierRun = [&] {
    FtFile f;
    prepare(f);
    EXPECT_FALSE(f.openAsUser(true, FtDisposition::kCreateNew, false, agent, true, false));
    FtError e;
    f.writeBlock(reinterpret_cast<const std::uint8_t*>("01234extra"), 10, e);
    f.closeDestination(false);
    EXPECT_EQ(f.workingPath, temp);
  };
  const auto resume = [&](FtFile& f) {
    prepare(f);
    f.resuming = true;
    f.tempFile = true;
    f.restartPosition = 5;
    EXPECT_FALSE(f.openAsUser(true, FtDisposition::kOpenExisting, false, agent, true, false));
    return f.positionForResume(0);
  };
  // The writer's own: continued at the point, and again after that.
  earlierRun();
  for (int i = 0; i < 2; ++i) {
    FtFile f;
    EXPECT_FALSE(resume(f));
    EXPECT_EQ(f.offset(), 5);
    EXPECT_EQ(f.workingPath, temp);
  }
  EXPECT_EQ(jxtest::readFile(temp), "01234");
  ::unlink(temp.c_str());
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool secondLink;
    // How the file came there: 'r' made and recorded, 'n' no record of it,
    // 'o' another file renamed over the one made.
    char how;
    const char* mark;
    const char* why;
  };
  const bool root = ::geteuid() == 0;
  jxtest::writeFile(dir.file("probe"), "");
  const bool marks = markAsMade(dir.file("probe"), "0");
  ::unlink(dir.file("probe").c_str());
  std::vector<Case> cases = {
      {"readable by others", 0644, ::geteuid(), false, 'r', nullptr, "mode 0644"},
      {"a second name", 0600, ::geteuid(), true, 'r', nullptr, "2 links"},
      // The writer's other private file, with the right mark even.
      {"without a record", 0600, ::geteuid(), false, 'n', "4711", "no record of it"},
      {"renamed over the one made", 0600, ::geteuid(), false, 'o', "4711",
       "another file than the one made"}};
  if (root) {
    cases.push_back(
        {"another owner's", 0600, 65534, false, 'r', nullptr, "owned by 65534, not by 0"});
  }
  // The writer's file of another transfer, moved into its place.
  if (marks) {
    cases.push_back({"made for another transfer", 0600, ::geteuid(), false, 'r', "17",
                     "not made for this transfer"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(temp.c_str());
    ::unlink(dir.file("second").c_str());
    // Nothing of the case before: no record of what it made.
    ft::forgetMade(sys::openNamedDirectory(dir.path()), temp.substr(temp.rfind('/') + 1));
    if (c.how == 'n') {
      jxtest::writeFile(temp, "01234extra");
    } else {
      earlierRun();
    }
    if (c.how == 'o') {
      jxtest::writeFile(dir.file("other"), "01234extra");
      ASSERT_EQ(::rename(dir.file("other").c_str(), temp.c_str()), 0);
    }
    if (c.mark != nullptr) markAsMade(temp, c.mark);
    ASSERT_EQ(::chmod(temp.c_str(), c.mode), 0);
    if (c.owner != ::geteuid()) {
      ASSERT_EQ(::chown(temp.c_str(), c.owner, c.owner), 0);
    }
    if (c.secondLink) {
      ASSERT_EQ(::link(temp.c_str(), dir.file("second").c_str()), 0);
    }
    const int kept = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    FtFile f;
    const FtError e = resume(f);
    EXPECT_EQ(e.number, 11446);
    EXPECT_EQ(f.tempId, 4711);
    EXPECT_NE(jxtest::readFile(records.agent.dir.file("agent.log"))
                  .find("00011498 " + temp + "|" + c.why + "|"),
              std::string::npos);
    // Another name, no one's to guess, private.
    const std::string fresh = f.workingPath;
    EXPECT_NE(fresh, temp);
    EXPECT_EQ(fresh.rfind(dir.file("agent_T"), 0), 0u) << fresh;
    EXPECT_EQ(modeOf(fresh), 0600u);
    struct stat was {
    }, now{}, there{};
    ASSERT_EQ(::fstat(kept, &was), 0);
    ASSERT_EQ(::stat(fresh.c_str(), &now), 0);
    EXPECT_NE(was.st_ino, now.st_ino);
    // Left under its name, as it was.
    ASSERT_EQ(::stat(temp.c_str(), &there), 0);
    EXPECT_EQ(there.st_ino, was.st_ino);
    f.closeDestination(true);
    ::unlink(fresh.c_str());
    char bytes[16] = {};
    EXPECT_EQ(::pread(kept, bytes, sizeof bytes, 0), 10);
    EXPECT_EQ(std::string(bytes), "01234extra");
    ::close(kept);
  }
  ::unlink(temp.c_str());
  ::unlink(dir.file("second").c_str());
}

// A file that was there, written in place (appended to, `ov` "2", or
// overwritten without temporary files, "1"), resumes after exactly the bytes the agent's record of
// what it wrote proves: the file's own (an append's) and those written,
// whatever its own bytes are by now, also where it stopped after a block
// written since its last save (recorded before it was written). Bytes the
// record does not prove, no record, or bytes after those it counts (its
// owner's, added after a kill), cannot resume (11446): an append is never
// continued after other bytes nor cut over them (the transfer ends, the
// file as it was); an overwrite starts over from its start. The source's offsets follow the
// destination's: the restart position is the file's offset.
TEST(FtFileAccessTest, AFileWrittenInPlaceResumesAfterTheBytesItsRecordProves) {
  jxtest::TempDir dir;
  const Records records;
  const FtLogin agent{"", "", true};
  const std::string own = "the file's own bytes;";
  const std::string first = "written by the earlier run;";
  const std::string rest = "and the rest.";
  struct Case {
    const char* what;
    char ov;
    // Between the runs: 'n' nothing, 'w' a byte written changed, 'o' a byte
    // of the file's own changed, 'r' the agent's record gone, 'p' a restart
    // position before the file's own end, 'u' a block written after the
    // last save, 'd' bytes added after that block (the owner's).
    char change;
    bool resumes;
  };
  const Case cases[] = {
      {"append", '2', 'n', true},
      {"append, its own bytes changed", '2', 'o', true},
      {"append, a byte written changed", '2', 'w', false},
      {"append, no record", '2', 'r', false},
      {"append, a position inside its own bytes", '2', 'p', false},
      {"append, a block after the last save", '2', 'u', true},
      {"append, bytes added after the stop", '2', 'd', false},
      {"overwrite", '1', 'n', true},
      {"overwrite, a block after the last save", '1', 'u', true},
      {"overwrite, bytes added after the stop", '1', 'd', false},
      {"overwrite, a byte written changed", '1', 'w', false},
      {"overwrite, no record", '1', 'r', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string final = dir.file("target");
    jxtest::writeFile(final, own);
    const auto prepare = [&](FtFile& f) {
      f.workingPath = final;
      f.receiveSide = true;
      f.tempId = 4711;
      f.recordPath = final;
    };
    std::int64_t position = 0;
    {
      FtFile f;
      prepare(f);
      ASSERT_FALSE(f.openAsUser(
          true, c.ov == '2' ? FtDisposition::kOpenAlways : FtDisposition::kCreateAlways, false,
          agent, false, c.ov == '1'));
      ASSERT_FALSE(f.positionForResume(c.ov));
      FtError e;
      f.writeBlock(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), e);
      ASSERT_FALSE(e);
      f.checkpoint();
      position = f.offset();
      if (c.change == 'u' || c.change == 'd') {
        f.writeBlock(reinterpret_cast<const std::uint8_t*>("unconfirmed"), 11, e);
      }
      // Stopped there: the file stays as it is, its record as last saved.
    }
    const std::string base = c.ov == '2' ? own : "";
    if (c.change == 'd') jxtest::writeFile(final, jxtest::readFile(final) + "his bytes");
    std::string held = jxtest::readFile(final);
    ASSERT_EQ(held, base + first + (c.change == 'u' || c.change == 'd' ? "unconfirmed" : "") +
                        (c.change == 'd' ? "his bytes" : ""));
    std::string kept = base;
    if (c.change == 'w' || c.change == 'o') {
      const std::size_t at = c.change == 'w' ? base.size() + 3 : 3;
      held[at] = static_cast<char>(held[at] ^ 1);
      if (c.change == 'o') kept[at] = held[at];
      jxtest::writeFile(final, held);
    }
    if (c.change == 'r') {
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(records.agent.dir.path())) {
        if (entry.path().extension() == ".made") std::filesystem::remove(entry.path());
      }
    }
    if (c.change == 'p') position = 5;
    FtFile f;
    prepare(f);
    f.resuming = true;
    f.restartPosition = position;
    ASSERT_FALSE(f.openAsUser(true, FtDisposition::kOpenAlways, false, agent, false, c.ov == '1'));
    const FtError e = f.positionForResume(c.ov);
    EXPECT_EQ(e.number, c.resumes ? 0 : 11446);
    if (!c.resumes) {
      EXPECT_EQ(e.inserts, std::to_string(position) + "|" + final + "|");
      if (c.ov == '2') {
        f.closeDestination(false);
        EXPECT_TRUE(jxtest::readFile(final) == held);
        continue;
      }
      // An overwrite starts over from its start (as the transfer does).
      f.restartPosition = 0;
      ASSERT_FALSE(f.positionForResume(c.ov));
      kept.clear();
    }
    FtError w;
    const std::string more = c.resumes ? rest : first + rest;
    f.writeBlock(reinterpret_cast<const std::uint8_t*>(more.data()), more.size(), w);
    f.settleInPlace(w);
    EXPECT_FALSE(w);
    f.closeDestination(false);
    EXPECT_TRUE(jxtest::readFile(final) == kept + first + rest) << jxtest::readFile(final);
  }
}

// A resume reads back what the earlier run wrote, as its record counts it:
// the same inode with another byte (what a reused inode number shows where
// no birth time tells files apart) is not continued and stays, named for an
// administrator (11499); one that grew after its last save goes on, cut at
// the point; the writer's own file that holds less than the point asks for
// goes, and the file starts over under its name.
TEST(FtFileAccessTest, AResumeReadsBackTheBytesWritten) {
  jxtest::TempDir dir;
  const Records records;
  const FtLogin agent{"", "", true};
  const std::string final = dir.file("final");
  const std::string temp = temporaryPath(final, 4711);
  const auto prepare = [&](FtFile& f) {
    f.workingPath = final;
    f.receiveSide = true;
    f.tempId = 4711;
    f.recordPath = final;
  };
  struct Case {
    const char* what;
    const char* change;  // written over the file after the earlier run, at `at`
    off_t at;
    std::int64_t point;
    const char* why;  // empty: continued
    bool stays;
  };
  const Case cases[] = {
      {"a byte altered", "#", 7, 5, "other bytes than written", true},
      {"grown after the save", "more", 10, 5, "", true},
      {"less than the point", "", 0, 20, "written up to 10 only", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(temp.c_str());
    {
      FtFile f;
      prepare(f);
      ASSERT_FALSE(f.openAsUser(true, FtDisposition::kCreateNew, false, agent, true, false));
      FtError e;
      f.writeBlock(reinterpret_cast<const std::uint8_t*>("01234extra"), 10, e);
      f.closeDestination(false);
    }
    if (*c.change != '\0') {
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_EQ(::pwrite(fd, c.change, std::strlen(c.change), c.at),
                static_cast<ssize_t>(std::strlen(c.change)));
      ::close(fd);
    }
    const std::string before = jxtest::readFile(temp);
    struct stat was {};
    ASSERT_EQ(::stat(temp.c_str(), &was), 0);
    FtFile f;
    prepare(f);
    f.resuming = true;
    f.tempFile = true;
    f.restartPosition = c.point;
    ASSERT_FALSE(f.openAsUser(true, FtDisposition::kOpenExisting, false, agent, true, false));
    const FtError e = f.positionForResume(0);
    const std::string log = jxtest::readFile(records.agent.dir.file("agent.log"));
    if (*c.why == '\0') {
      EXPECT_FALSE(e);
      EXPECT_EQ(f.workingPath, temp);
      EXPECT_EQ(f.offset(), c.point);
      EXPECT_EQ(jxtest::readFile(temp), "01234");
      f.closeDestination(false);
      continue;
    }
    EXPECT_EQ(e.number, 11446);
    EXPECT_NE(log.find("00011498 " + temp + "|" + c.why + "|"), std::string::npos) << log;
    EXPECT_EQ(log.find("00011499 " + temp + "|" + c.why + "|") != std::string::npos, c.stays)
        << log;
    // A new file (the transfer then starts it over from 0).
    EXPECT_EQ(f.fileSize(), 0);
    f.restartPosition = 0;
    if (c.stays) {
      // Left as it was, the new file under another name.
      EXPECT_NE(f.workingPath, temp);
      struct stat now {};
      ASSERT_EQ(::stat(temp.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, was.st_ino);
      EXPECT_EQ(jxtest::readFile(temp), before);
      f.closeDestination(true);
    } else {
      // Gone: the file starts over under the transfer's own name.
      EXPECT_EQ(f.workingPath, temp);
      f.closeDestination(true);
      EXPECT_NE(::access(temp.c_str(), F_OK), 0);
    }
  }
}

// A temporary name that holds a file already (planted by a user before the
// transfer, or another agent's temporary file) is never written or removed:
// the new file takes another name, and the transfer goes on; a leftover the
// agent's record shows this transfer made is removed first.
TEST(FtFileAccessTest, ATakenTemporaryNameCostsAnotherName) {
  jxtest::TempDir dir;
  const Records records;
  const FtLogin agent{"", "", true};
  const std::string final = dir.file("final");
  const std::string temp = temporaryPath(final, 4711);
  // One transfer's file: written, then moved into place ('m'), kept ('k')
  // or discarded ('d'); the name it was written under.
  const auto transfer = [&](bool overwrite, char end) {
    FtFile f;
    f.workingPath = final;
    f.receiveSide = true;
    f.tempId = 4711;
    EXPECT_FALSE(f.openAsUser(true,
                              overwrite ? FtDisposition::kCreateAlways : FtDisposition::kCreateNew,
                              false, agent, true, overwrite));
    FtError e;
    f.writeBlock(reinterpret_cast<const std::uint8_t*>("new"), 3, e);
    std::string inserts;
    if (end == 'm') {
      EXPECT_EQ(f.moveToFinal(false, true, overwrite, inserts), 0) << inserts;
    }
    f.closeDestination(end == 'd');
    return f.workingPath;
  };
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    if (overwrite) jxtest::writeFile(final, "old");
    jxtest::writeFile(temp, "planted");
    const std::string written = transfer(overwrite, 'm');
    EXPECT_NE(written, temp);
    EXPECT_EQ(written.rfind(dir.file("agent_T"), 0), 0u) << written;
    EXPECT_EQ(jxtest::readFile(final), "new");
    EXPECT_EQ(jxtest::readFile(temp), "planted");
    ::unlink(final.c_str());
  }
  // This transfer's own leftover (an earlier run's, not continued) goes.
  ::unlink(temp.c_str());
  EXPECT_EQ(transfer(false, 'k'), temp);
  EXPECT_EQ(transfer(false, 'd'), temp);
  EXPECT_NE(::access(temp.c_str(), F_OK), 0);
}

TEST(FtFileAccessTest, ResumeChecks) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("src"), "0123456789");
  const auto open = [&](const std::string& recordPath, std::int64_t position) {
    FtFile f;
    f.workingPath = dir.file("src");
    f.resuming = true;
    f.recordPath = recordPath;
    f.restartPosition = position;
    FtError e = f.myOpenFile(false, FtDisposition::kOpenExisting, false);
    if (!e) e = f.positionForResume(0);
    return std::tuple(e.number, e ? std::string() : std::to_string(f.offset()));
  };
  EXPECT_EQ(open(dir.file("src"), 4), std::tuple(0, std::string("4")));
  EXPECT_EQ(open(dir.file("src"), 10), std::tuple(0, std::string("10")));
  EXPECT_EQ(std::get<0>(open(dir.file("src"), 11)), 11446);
  EXPECT_EQ(std::get<0>(open(dir.file("other"), 4)), 11448);
}

}  // namespace
}  // namespace jx7
