// jp::ReportRecord and its entries: bytes checked at the offsets the layout
// gives (written out here), records cut at every length and garbled at every
// byte, a record read back and written on after a cut entry, and names
// planted where the record goes.
#include "agent/jobs/report_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/md5.h"
#include "platform/job.h"
#include "tests/support/killed_writer.h"
#include "tests/support/temp_dir.h"

namespace {

jp::MessengerReport outFileReport(std::uint64_t identity, const std::string& name) {
  jp::MessengerReport m;
  m.number = 4711;
  m.client = 7;
  m.status = 'O';
  m.identity = identity;
  m.outFile = jp::OutFile{name, 1};
  return m;
}

jp::MessengerReport endReport(std::uint64_t identity, std::int32_t code) {
  jp::MessengerReport m;
  m.number = 4711;
  m.client = 7;
  m.status = 'E';
  m.retCode = code;
  m.identity = identity;
  m.info = true;
  m.ownText = true;
  std::memcpy(m.infoText, "RP000001the step that ended    ", 32);
  return m;
}

jp::MessengerReport variableReport(std::uint64_t identity) {
  jp::MessengerReport m;
  m.number = 4711;
  m.client = 7;
  m.status = 'V';
  m.identity = identity;
  m.variable = jp::JobVariable{"RESULT", std::string(1023, 'v'), 'N'};
  return m;
}

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
  return v;
}

void expectSame(const jp::MessengerReport& a, const jp::MessengerReport& b) {
  EXPECT_EQ(a.number, b.number);
  EXPECT_EQ(a.client, b.client);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.retCode, b.retCode);
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(a.info, b.info);
  EXPECT_EQ(a.ownText, b.ownText);
  EXPECT_EQ(std::memcmp(a.infoText, b.infoText, sizeof a.infoText), 0);
  ASSERT_EQ(a.outFile.has_value(), b.outFile.has_value());
  if (a.outFile) {
    EXPECT_EQ(a.outFile->name, b.outFile->name);
    EXPECT_EQ(a.outFile->login, b.outFile->login);
  }
  ASSERT_EQ(a.variable.has_value(), b.variable.has_value());
  if (a.variable) {
    EXPECT_EQ(a.variable->name, b.variable->name);
    EXPECT_EQ(a.variable->value, b.variable->value);
    EXPECT_EQ(a.variable->type, b.variable->type);
  }
}

TEST(ReportEntry, BytesAsTheLayoutPlacesThem) {
  const std::vector<std::uint8_t> e = jp::encodeReport(outFileReport(0x0102030405060708, "/o/x"));
  ASSERT_EQ(e.size(), 8u + 54 + 2 + 4 + 16);
  EXPECT_EQ(std::string(e.begin(), e.begin() + 4), "JXRR");
  EXPECT_EQ(le(e, 4, 4), 60u);  // the body
  EXPECT_EQ(e[8], 1);           // version
  EXPECT_EQ(e[9], 'O');
  EXPECT_EQ(e[10], 4);  // an output file
  EXPECT_EQ(e[11], 1);  // its login flag
  EXPECT_EQ(le(e, 12, 8), 0x0102030405060708u);
  EXPECT_EQ(le(e, 20, 4), 4711u);
  EXPECT_EQ(le(e, 24, 2), 7u);
  EXPECT_EQ(le(e, 26, 4), 0u);
  EXPECT_EQ(std::string(e.begin() + 30, e.begin() + 62), std::string(32, '\0'));
  EXPECT_EQ(le(e, 62, 2), 4u);
  EXPECT_EQ(std::string(e.begin() + 64, e.begin() + 68), "/o/x");
  unsigned char digest[16];
  MD5Buffer(e.data(), 68, digest);
  EXPECT_EQ(std::memcmp(digest, e.data() + 68, 16), 0);

  const std::vector<std::uint8_t> v = jp::encodeReport(variableReport(9));
  EXPECT_EQ(v[10], 8);
  EXPECT_EQ(le(v, 62, 2), 6u);
  EXPECT_EQ(std::string(v.begin() + 64, v.begin() + 70), "RESULT");
  EXPECT_EQ(le(v, 70, 2), 1023u);
  EXPECT_EQ(v.at(72 + 1023), 'N');
  EXPECT_EQ(v.size(), 8u + 54 + 2 + 6 + 2 + 1023 + 1 + 16);

  const std::vector<std::uint8_t> end = jp::encodeReport(endReport(5, -3));
  EXPECT_EQ(end[10], 3);  // the info text, the messenger's own
  EXPECT_EQ(le(end, 26, 4), 0xFFFFFFFDu);
  EXPECT_EQ(std::string(end.begin() + 30, end.begin() + 38), "RP000001");
}

// Entries written by a writer of their own from the layout (Python's struct
// and hashlib), the fuzz target's seeds: a job's number and client, then the
// record.
TEST(ReportEntry, ReadsWhatAWriterOfItsOwnWrote) {
  const std::string seed =
      jxtest::readFile(jxtest::sourceDir() + "/agent/jobs/testdata/fuzz/report_record_fuzz/three");
  const std::vector<std::uint8_t> file(seed.begin() + 6, seed.end());
  const jp::RecordedReports read = jp::readReports(file, 4711, 7);
  ASSERT_EQ(read.reports.size(), 3u);
  EXPECT_FALSE(read.cut);
  const jp::MessengerReport& o = read.reports[0];
  EXPECT_EQ(o.status, 'O');
  EXPECT_EQ(o.identity, 1u);
  ASSERT_TRUE(o.outFile);
  EXPECT_EQ(o.outFile->name, "/data/out");
  EXPECT_EQ(o.outFile->login, 1);
  const jp::MessengerReport& v = read.reports[1];
  ASSERT_TRUE(v.variable);
  EXPECT_EQ(v.variable->name, "RESULT");
  EXPECT_EQ(v.variable->value, "42");
  EXPECT_EQ(v.variable->type, 'N');
  const jp::MessengerReport& e = read.reports[2];
  EXPECT_EQ(e.status, 'E');
  EXPECT_EQ(e.retCode, 5);
  EXPECT_EQ(e.identity, 3u);
  EXPECT_TRUE(e.info);
  EXPECT_TRUE(e.ownText);
  EXPECT_EQ(std::string(e.infoText, 15), "RP000001the end");
  // Written again by the code, byte for byte.
  std::vector<std::uint8_t> again;
  for (const jp::MessengerReport& m : read.reports) {
    const std::vector<std::uint8_t> entry = jp::encodeReport(m);
    again.insert(again.end(), entry.begin(), entry.end());
  }
  EXPECT_EQ(again, file);
}

std::vector<std::uint8_t> threeEntries(std::vector<std::size_t>* ends = nullptr) {
  std::vector<std::uint8_t> file;
  for (const jp::MessengerReport& m :
       {outFileReport(1, "/data/one"), variableReport(2), endReport(3, 12)}) {
    const std::vector<std::uint8_t> e = jp::encodeReport(m);
    file.insert(file.end(), e.begin(), e.end());
    if (ends != nullptr) ends->push_back(file.size());
  }
  return file;
}

TEST(ReportEntry, ARecordCutAnywhereGivesItsWholeEntries) {
  std::vector<std::size_t> ends;
  const std::vector<std::uint8_t> file = threeEntries(&ends);
  const jp::MessengerReport expected[] = {outFileReport(1, "/data/one"), variableReport(2),
                                          endReport(3, 12)};
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE(cut);
    const jp::RecordedReports read = jp::readReports({file.data(), cut}, 4711, 7);
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_EQ(read.reports.size(), whole);
    EXPECT_EQ(read.end, whole == 0 ? 0 : ends[whole - 1]);
    EXPECT_EQ(read.cut, read.end != cut);
    for (std::size_t i = 0; i < whole; ++i) expectSame(read.reports[i], expected[i]);
  }
}

TEST(ReportEntry, AGarbledByteEndsTheReadThere) {
  std::vector<std::size_t> ends;
  const std::vector<std::uint8_t> file = threeEntries(&ends);
  // Every byte of the second entry: the first stands, nothing after it.
  for (std::size_t at = ends[0]; at < ends[1]; ++at) {
    SCOPED_TRACE(at);
    std::vector<std::uint8_t> garbled = file;
    garbled[at] ^= 0x5A;
    const jp::RecordedReports read = jp::readReports(garbled, 4711, 7);
    ASSERT_EQ(read.reports.size(), 1u);
    EXPECT_EQ(read.end, ends[0]);
    EXPECT_TRUE(read.cut);
  }
  // Another job's entries, or another client's: none of this job's.
  EXPECT_TRUE(jp::readReports(file, 4712, 7).reports.empty());
  EXPECT_TRUE(jp::readReports(file, 4711, 8).reports.empty());
  // Zeros, as a hole or a file cut by the file system: no entry.
  const std::vector<std::uint8_t> zeros(4096, 0);
  EXPECT_EQ(jp::readReports(zeros, 4711, 7).end, 0u);
}

// Fields that no writer makes, each in an entry whose digest holds.
TEST(ReportEntry, FieldsThatDoNotHoldAreNoEntry) {
  const auto resealed = [](std::vector<std::uint8_t> e) {
    const std::size_t body = static_cast<std::size_t>(le(e, 4, 4));
    MD5Buffer(e.data(), 8 + body, e.data() + 8 + body);
    return e;
  };
  const std::vector<std::uint8_t> good = jp::encodeReport(outFileReport(1, "/o/x"));
  ASSERT_EQ(jp::readReports(resealed(good), 4711, 7).reports.size(), 1u);
  struct Change {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  const Change changes[] = {
      {"version", 8, 2},        {"unknown flag", 10, 4 | 16}, {"login flag 2", 11, 2},
      {"name too long", 62, 5}, {"NUL in the name", 65, 0},   {"no output file", 10, 0},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> e = good;
    e[c.at] = c.value;
    EXPECT_TRUE(jp::readReports(resealed(e), 4711, 7).reports.empty());
  }
  // A body longer than any entry's.
  std::vector<std::uint8_t> e = good;
  e[4] = static_cast<std::uint8_t>(jp::kReportMaxBody + 1);
  e[5] = static_cast<std::uint8_t>((jp::kReportMaxBody + 1) >> 8);
  EXPECT_TRUE(jp::readReports(e, 4711, 7).reports.empty());
}

// A job root of the test's own with the directory of job 4711, as a job's
// start makes it.
class ReportRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::jobRoot();
    root_ = tmp_.file("jobs");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    dir_ = root_ + "/Global%5CJX7_JobObject_4711";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    platform::setJobRoot(root_);
  }
  void TearDown() override { platform::setJobRoot(saved_); }
  std::string file() const { return dir_ + "/reports"; }
  std::vector<std::uint8_t> bytes() const {
    const std::string text = jxtest::readFile(file());
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  // The names in the job's directory.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    return out;
  }
  // A compaction's files there.
  std::size_t tempFiles() const {
    const std::vector<std::string> all = names();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& n) {
      return n.compare(0, 12, "reports.tmp-") == 0;
    }));
  }

  jxtest::TempDir tmp_;
  std::string saved_, root_, dir_;
};

TEST_F(ReportRecordTest, ReportsReadBackWithTheirIdentitiesAfterACutEntry) {
  {
    jp::ReportRecord record;
    EXPECT_EQ(record.open(4711, 7, false), ENOENT);  // none made
    ASSERT_EQ(record.open(4711, 7, true), 0);
    EXPECT_EQ(record.append(outFileReport(11, "/data/a")), 0);
    EXPECT_EQ(record.append(endReport(0, 4)), 0);  // without an identity
    EXPECT_TRUE(record.counted(11));
    EXPECT_FALSE(record.counted(0));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const std::size_t whole = bytes().size();
  // A crash cut the next write: half an entry follows.
  const std::vector<std::uint8_t> half = jp::encodeReport(variableReport(12));
  {
    const int fd = ::open(file().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, half.data(), half.size() / 2), static_cast<ssize_t>(half.size() / 2));
    ::close(fd);
  }
  jp::ReportRecord again;
  std::vector<jp::MessengerReport> read;
  ASSERT_EQ(again.open(4711, 7, false, &read), 0);
  ASSERT_EQ(read.size(), 2u);
  expectSame(read[0], outFileReport(11, "/data/a"));
  expectSame(read[1], endReport(0, 4));
  EXPECT_TRUE(again.counted(11));
  EXPECT_FALSE(again.counted(12));
  EXPECT_EQ(bytes().size(), whole);  // the cut entry is gone
  ASSERT_EQ(again.append(variableReport(12)), 0);
  jp::ReportRecord third;
  ASSERT_EQ(third.open(4711, 7, false, &read), 0);
  ASSERT_EQ(read.size(), 3u);
  expectSame(read[2], variableReport(12));
  EXPECT_TRUE(third.counted(12));
}

// The job's end as its reports make it, by the messenger's rules as written
// here: each output file in order; each variable once, in the order of its
// first report, with its first type and its latest value; the latest return
// code; the info text from its ninth character by the latest report that gave
// it whole, its restart point (the first eight) by the latest that was no end.
struct End {
  std::vector<std::pair<std::string, int>> files;
  std::vector<jp::JobVariable> variables;
  std::int32_t code = -1;
  std::string text = std::string(32, '#');   // as no report gave it
  std::map<std::string, std::size_t> named;  // in `variables`

  void apply(const jp::MessengerReport& m) {
    if (m.status == 'O') {
      if (m.outFile) files.emplace_back(m.outFile->name, m.outFile->login);
      return;
    }
    if (m.variable) {
      const auto [same, added] = named.try_emplace(m.variable->name, variables.size());
      if (added) {
        variables.push_back(*m.variable);
      } else {
        variables[same->second].value = m.variable->value;
      }
    }
    code = m.retCode;
    if (m.info) {
      const std::size_t from = m.status == 'E' || m.status == 'A' ? 8 : 0;
      text.replace(from, 32 - from, m.infoText + from, 32 - from);
    }
  }
  bool operator==(const End& o) const {
    if (files != o.files || code != o.code || text != o.text ||
        variables.size() != o.variables.size()) {
      return false;
    }
    for (std::size_t i = 0; i < variables.size(); ++i) {
      const jp::JobVariable &a = variables[i], &b = o.variables[i];
      if (a.name != b.name || a.value != b.value || a.type != b.type) return false;
    }
    return true;
  }
  std::string describe() const {
    return std::to_string(files.size()) + " files, " + std::to_string(variables.size()) +
           " variables, code " + std::to_string(code) + ", text '" + text + "'";
  }
};

End endOf(const std::vector<jp::MessengerReport>& reports) {
  End end;
  for (const jp::MessengerReport& m : reports) end.apply(m);
  return end;
}

// Report i of a job that reports on and on (identity i + 1): restart points
// and variables mostly (a few names, values of changing lengths, another
// type now and then), ends, texts given whole or not, and now and then an
// output file.
jp::MessengerReport nthReport(std::uint64_t i) {
  jp::MessengerReport m;
  m.number = 4711;
  m.client = 7;
  m.identity = i + 1;
  const std::uint64_t h = (i * 2654435761u) >> 7;
  const char* kinds = "OVVVVVEARRRRRR R";
  m.status = kinds[h % 16];
  if (m.status == 'O') {
    m.outFile = jp::OutFile{"/data/out" + std::to_string(i), static_cast<std::uint8_t>(i % 2)};
    return m;
  }
  m.retCode = static_cast<std::int32_t>(h % 97) - 20;
  m.info = h % 11 != 0;
  m.ownText = m.info && m.status != 'V';
  char text[40];
  std::snprintf(text, sizeof text, "RP%06llu step %llu of the job      ",
                static_cast<unsigned long long>(i), static_cast<unsigned long long>(h % 1000));
  std::memcpy(m.infoText, text, sizeof m.infoText);
  if (m.status == 'V') {
    m.variable = jp::JobVariable{"VAR" + std::to_string(h % 37),
                                 std::string(h % 300, static_cast<char>('a' + i % 26)),
                                 static_cast<char>('A' + h % 5)};
  }
  return m;
}

jp::CompactionRunner atOnce() {
  return [](std::function<void()> work) {
    work();
    return true;
  };
}

// A compaction kept in `held` until the test runs it.
jp::CompactionRunner heldIn(std::function<void()>& held) {
  return [&held](std::function<void()> work) {
    held = std::move(work);
    return true;
  };
}

// A record that reports grow on and on stays as small as what its end needs
// (and the reports that replaced ones left since its last compaction): read
// back after each compaction, and at the end, it makes the end that every
// report made. Output files keep their identities for good, the latest
// reports theirs; a restart point long replaced is forgotten.
TEST_F(ReportRecordTest, ALongJobsRecordKeepsWhatItsEndNeeds) {
  jp::ReportRecord record;
  record.compaction = atOnce();
  ASSERT_EQ(record.open(4711, 7, true), 0);
  std::vector<jp::MessengerReport> all;
  std::size_t checked = 0;
  constexpr std::size_t kReports = 30000;
  for (std::uint64_t i = 0; i < kReports; ++i) {
    all.push_back(nthReport(i));
    ASSERT_EQ(record.append(all.back()), 0) << i;
    // At most twice what a compaction writes (the identities of left-out
    // reports and three entries besides the files and variables).
    const std::size_t written = record.kept() + 3 * 1819 + 32 * 36 + 8 * jp::kRecentIdentities;
    ASSERT_LE(record.size(), std::max(jp::kCompactFrom, 2 * written) + 1819) << i;
    if (record.compactions() == checked) continue;
    checked = record.compactions();
    jp::ReportRecord again;
    std::vector<jp::MessengerReport> read;
    ASSERT_EQ(again.open(4711, 7, false, &read), 0);
    const End expected = endOf(all), got = endOf(read);
    ASSERT_TRUE(got == expected) << i << ": " << got.describe() << " for " << expected.describe();
  }
  EXPECT_GE(checked, 10u);
  jp::ReportRecord again;
  std::vector<jp::MessengerReport> read;
  ASSERT_EQ(again.open(4711, 7, false, &read), 0);
  EXPECT_TRUE(endOf(read) == endOf(all)) << endOf(read).describe();
  EXPECT_LT(read.size(), kReports / 4);
  for (const jp::MessengerReport& m : all) {
    if (m.status == 'O') {
      EXPECT_TRUE(again.counted(m.identity)) << m.identity;
    }
  }
  for (std::uint64_t i = kReports - 4000; i < kReports; ++i) {
    EXPECT_TRUE(again.counted(i + 1)) << i;
  }
  const auto first = std::find_if(all.begin(), all.end(), [](const jp::MessengerReport& m) {
    return m.status != 'O' && !m.variable;
  });
  ASSERT_NE(first, all.end());
  EXPECT_FALSE(again.counted(first->identity));
}

// A report that counts while a compaction's file is written on its worker
// is in the record that replaces the old one; the compaction waits for a
// report to be finished.
TEST_F(ReportRecordTest, AReportThatCountsWhileACompactionIsWrittenIsInTheNewRecord) {
  jp::ReportRecord record;
  std::function<void()> held;
  record.compaction = heldIn(held);
  ASSERT_EQ(record.open(4711, 7, true), 0);
  std::vector<jp::MessengerReport> all;
  for (std::uint64_t i = 0; !held; ++i) {
    all.push_back(nthReport(i));
    ASSERT_EQ(record.append(all.back()), 0);
  }
  const auto more = [&](std::uint64_t identity) {
    jp::MessengerReport m = nthReport(identity);
    m.identity = 1000000 + identity;
    all.push_back(m);
    return record.append(m);
  };
  for (std::uint64_t i = 0; i < 16; ++i) ASSERT_EQ(more(i), 0);
  EXPECT_EQ(record.compactions(), 0u);
  std::thread worker(std::move(held));
  worker.join();
  ASSERT_EQ(more(16), 0);
  EXPECT_EQ(record.compactions(), 1u);
  EXPECT_LT(record.size(), jp::kCompactFrom);
  for (std::uint64_t i = 0; i <= 16; ++i) EXPECT_TRUE(record.counted(1000000 + i));
  jp::ReportRecord again;
  std::vector<jp::MessengerReport> read;
  ASSERT_EQ(again.open(4711, 7, false, &read), 0);
  EXPECT_TRUE(endOf(read) == endOf(all)) << endOf(read).describe();
  EXPECT_EQ(tempFiles(), 0u);
}

// The new record goes over the old one only while the job's directory still
// names the file the record appends to: another file there stays as it is,
// the compaction's file goes, and the report is not written into the file
// that is no longer the record.
TEST_F(ReportRecordTest, ACompactionReplacesNoOtherFileThanTheRecord) {
  jp::ReportRecord record;
  std::function<void()> held;
  record.compaction = heldIn(held);
  ASSERT_EQ(record.open(4711, 7, true), 0);
  for (std::uint64_t i = 0; !held; ++i) ASSERT_EQ(record.append(nthReport(i)), 0);
  held();
  held = nullptr;
  EXPECT_EQ(tempFiles(), 1u);
  const std::string copy = jxtest::readFile(file());
  ASSERT_EQ(::rename(file().c_str(), (dir_ + "/moved").c_str()), 0);
  jxtest::writeFile(file(), copy);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_EQ(record.append(nthReport(1000000)), ESTALE);
  EXPECT_EQ(record.compactions(), 0u);
  EXPECT_EQ(jxtest::readFile(file()), copy);
  EXPECT_EQ(jxtest::readFile(dir_ + "/moved"), copy);
  EXPECT_EQ(tempFiles(), 0u);
}

// A kill at any point of a compaction leaves the record as it was or the new
// one whole: read back, it makes the end the reports before the last one
// made, or with the last one too (then counted); the output files' reports
// are counted in either. A compaction's file left behind is private.
TEST_F(ReportRecordTest, AKillDuringACompactionLeavesTheOldRecordOrTheNewWhole) {
  // A small record (few files and variables: few entries to write, few calls
  // to stop at) that one more report makes due.
  constexpr std::size_t kFrom = 8192;
  std::vector<jp::MessengerReport> before;
  {
    jp::ReportRecord record;
    record.compaction = nullptr;
    ASSERT_EQ(record.open(4711, 7, true), 0);
    for (std::uint64_t i = 0; record.size() < kFrom; ++i) {
      jp::MessengerReport m = nthReport(i);
      if (m.status == 'O' && i > 20) continue;
      if (m.variable) {
        m.variable->name = "VAR" + std::to_string(i % 3);
        m.variable->value.resize(m.variable->value.size() % 40);
      }
      before.push_back(m);
      ASSERT_EQ(record.append(m), 0);
    }
  }
  const std::string prepared = jxtest::readFile(file());
  jp::MessengerReport last = nthReport(7);
  last.identity = 424242;
  std::vector<jp::MessengerReport> after = before;
  after.push_back(last);
  const End old = endOf(before), next = endOf(after);
  ASSERT_FALSE(old == next);
  const int rounds = jxtest::killAtEachSystemCall(
      [&] {
        for (const std::string& name : names()) ::unlink((dir_ + "/" + name).c_str());
        jxtest::writeFile(file(), prepared);
        ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
      },
      [&] {
        jp::ReportRecord record;
        record.compaction = atOnce();
        record.compactFrom = kFrom;
        return record.open(4711, 7, false) == 0 && record.append(last) == 0 &&
               record.compactions() == 1;
      },
      [&](bool killed) {
        jp::ReportRecord record;
        record.compaction = nullptr;
        std::vector<jp::MessengerReport> read;
        ASSERT_EQ(record.open(4711, 7, false, &read), 0);
        const End end = endOf(read);
        EXPECT_TRUE(end == old || end == next) << end.describe();
        EXPECT_EQ(record.counted(last.identity), end == next);
        for (const jp::MessengerReport& m : before) {
          if (m.status == 'O') {
            EXPECT_TRUE(record.counted(m.identity));
          }
        }
        EXPECT_LE(tempFiles(), killed ? 1u : 0u);
        for (const std::string& name : names()) {
          struct stat st {};
          ASSERT_EQ(::lstat((dir_ + "/" + name).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        }
        if (!killed) {
          EXPECT_TRUE(end == next);
          EXPECT_LT(record.size(), kFrom);
        }
      });
  if (rounds < 0) GTEST_SKIP() << "tracing is not permitted here";
  EXPECT_GT(rounds, 40);
}

// What the end needs is bounded: new variables of the largest values are
// taken up to the bound exactly and refused beyond it, before the record
// changes, as a new output file is; reports that replace what the end has
// (a variable's value, a restart point) are still taken.
TEST_F(ReportRecordTest, WhatTheEndNeedsIsBoundedAndRefusedBeforeItIsKept) {
  jp::ReportRecord record;
  record.compaction = atOnce();
  ASSERT_EQ(record.open(4711, 7, true), 0);
  const auto variable = [](std::uint64_t i, char fill) {
    jp::MessengerReport m = variableReport(i + 1);
    char name[8];
    std::snprintf(name, sizeof name, "V%05llu", static_cast<unsigned long long>(i));
    m.variable->name = name;
    m.variable->value.assign(1023, fill);
    return m;
  };
  const std::size_t entry = jp::encodeReport(variable(0, 'v')).size();
  ASSERT_EQ(entry, 24u + 54 + 2 + 6 + 2 + 1023 + 1);
  std::uint64_t taken = 0;
  int error = 0;
  while ((error = record.append(variable(taken, 'v'))) == 0) ++taken;
  EXPECT_EQ(error, jp::kReportKeptFull);
  EXPECT_EQ(taken, jp::kMaxReportKept / entry);
  EXPECT_EQ(record.kept(), taken * entry);
  const std::size_t size = record.size();
  EXPECT_FALSE(record.counted(taken + 1));
  EXPECT_LT(jp::kMaxReportKept - record.kept(), 560u);
  EXPECT_EQ(record.append(outFileReport(900000, "/data/" + std::string(500, 'f'))),
            jp::kReportKeptFull);
  EXPECT_EQ(record.size(), size);
  EXPECT_EQ(bytes().size(), size);
  EXPECT_EQ(record.append(variable(5, 'w')), 0);
  EXPECT_EQ(record.append(endReport(900001, 3)), 0);
  jp::ReportRecord again;
  std::vector<jp::MessengerReport> read;
  ASSERT_EQ(again.open(4711, 7, false, &read), 0);
  const End end = endOf(read);
  ASSERT_EQ(end.variables.size(), taken);
  EXPECT_EQ(end.variables[5].value, std::string(1023, 'w'));
  EXPECT_EQ(end.code, 3);
}

// The file is bounded too, while no compaction can run: the reports beyond
// its bound are refused, and taken again once the record is compacted.
TEST_F(ReportRecordTest, ARecordThatCannotBeCompactedIsBoundedAndTakesReportsOnceItIs) {
  jp::ReportRecord record;
  record.compaction = [](std::function<void()>) { return false; };
  ASSERT_EQ(record.open(4711, 7, true), 0);
  std::uint64_t identity = 0;
  int error = 0;
  while ((error = record.append(variableReport(++identity))) == 0) {
    ASSERT_LE(record.size(), jp::kMaxReportRecord);
  }
  EXPECT_EQ(error, jp::kReportRecordFull);
  EXPECT_GT(record.size() + jp::encodeReport(variableReport(1)).size(), jp::kMaxReportRecord);
  EXPECT_FALSE(record.counted(identity));
  EXPECT_EQ(bytes().size(), record.size());
  record.compaction = atOnce();
  EXPECT_EQ(record.append(variableReport(identity)), 0);
  EXPECT_EQ(record.compactions(), 1u);
  EXPECT_LT(record.size(), jp::kCompactFrom);
  EXPECT_TRUE(record.counted(identity));
}
// Only the agent writes in a job's directory; a name there that is no file
// of its own is not its record, whatever it holds.
TEST_F(ReportRecordTest, APlantedNameIsNoRecord) {
  const std::string other = tmp_.file("other");
  {
    jp::ReportRecord record;
    ASSERT_EQ(record.open(4711, 7, true), 0);
    ASSERT_EQ(record.append(outFileReport(1, "/data/a")), 0);
  }
  ASSERT_EQ(::rename(file().c_str(), other.c_str()), 0);
  struct Plant {
    const char* what;
    bool needsRoot;
    std::function<void()> make;
  };
  const Plant plants[] = {
      {"a link to a record", false,
       [&] { ASSERT_EQ(::symlink(other.c_str(), file().c_str()), 0); }},
      {"a second name of a record", false,
       [&] { ASSERT_EQ(::link(other.c_str(), file().c_str()), 0); }},
      {"a directory", false, [&] { ASSERT_EQ(::mkdir(file().c_str(), 0700), 0); }},
      {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"another user's file", true,
       [&] {
         jxtest::writeFile(file(), jxtest::readFile(other));
         ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
       }},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    if (p.needsRoot && ::geteuid() != 0) continue;
    p.make();
    jp::ReportRecord record;
    std::vector<jp::MessengerReport> read;
    EXPECT_NE(record.open(4711, 7, true, &read), 0);
    EXPECT_TRUE(read.empty());
    EXPECT_FALSE(record.isOpen());
    if (::rmdir(file().c_str()) != 0) {
      ASSERT_EQ(::unlink(file().c_str()), 0);
    }
  }
  // No job directory: nothing to keep it in.
  jp::ReportRecord none;
  EXPECT_EQ(none.open(4712, 7, true), ENOENT);
}

// A record let go keeps what it read and is taken up again without a read
// only as it was left: a change to the file or to its name (an entry added,
// a copy in its place, a byte rewritten with its times set back, a link, its
// removal, its job's directory moved away) has it closed, to be read anew,
// with nothing written anywhere.
TEST_F(ReportRecordTest, ARecordLetGoIsTakenUpAgainOnlyAsItWasLeft) {
  const std::string aside = tmp_.file("aside");
  const auto appendBytes = [&](const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(file().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    bool same;
  };
  const Change changes[] = {
      {"none", [] {}, true},
      {"an entry added", [&] { appendBytes(jp::encodeReport(outFileReport(99, "/data/x"))); },
       false},
      {"a copy in its place",
       [&] {
         jxtest::writeFile(aside, jxtest::readFile(file()));
         ASSERT_EQ(::rename(aside.c_str(), file().c_str()), 0);
       },
       false},
      {"its last byte rewritten, its times set back",
       [&] {
         const int fd = ::open(file().c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         struct stat st {};
         ASSERT_EQ(::fstat(fd, &st), 0);
         std::uint8_t last = 0;
         ASSERT_EQ(::pread(fd, &last, 1, st.st_size - 1), 1);
         last ^= 1;
         ASSERT_EQ(::pwrite(fd, &last, 1, st.st_size - 1), 1);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       false},
      {"a link to it in its place",
       [&] {
         ASSERT_EQ(::rename(file().c_str(), aside.c_str()), 0);
         ASSERT_EQ(::symlink(aside.c_str(), file().c_str()), 0);
       },
       false},
      {"removed", [&] { ASSERT_EQ(::unlink(file().c_str()), 0); }, false},
      {"its job's directory moved away",
       [&] { ASSERT_EQ(::rename(dir_.c_str(), (dir_ + ".moved").c_str()), 0); }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    ::unlink(file().c_str());
    ::unlink(aside.c_str());
    jp::ReportRecord record;
    ASSERT_EQ(record.open(4711, 7, true), 0);
    ASSERT_EQ(record.append(outFileReport(11, "/data/a")), 0);
    record.release();
    EXPECT_FALSE(record.isOpen());
    EXPECT_TRUE(record.released());
    EXPECT_TRUE(record.counted(11));
    c.make();
    const std::string before = ::access(file().c_str(), F_OK) == 0 ? jxtest::readFile(file()) : "";
    if (c.same) {
      ASSERT_EQ(record.resume(), 0);
      EXPECT_TRUE(record.isOpen());
      EXPECT_TRUE(record.counted(11));
      ASSERT_EQ(record.append(outFileReport(12, "/data/b")), 0);
      const std::vector<std::uint8_t> entry = jp::encodeReport(outFileReport(12, "/data/b"));
      EXPECT_EQ(jxtest::readFile(file()), before + std::string(entry.begin(), entry.end()));
      continue;
    }
    EXPECT_NE(record.resume(), 0);
    EXPECT_FALSE(record.isOpen());
    EXPECT_FALSE(record.released());
    EXPECT_FALSE(record.counted(11));  // read anew by the next open
    EXPECT_EQ(record.append(outFileReport(12, "/data/b")), EBADF);
    if (!before.empty()) {
      EXPECT_EQ(jxtest::readFile(file()), before);
    }
    if (::access((dir_ + ".moved").c_str(), F_OK) == 0) {
      ASSERT_EQ(::rename((dir_ + ".moved").c_str(), dir_.c_str()), 0);
    }
  }
}

// A job known by its record alone names its client only in the reports it
// sends: its record is read as the client's its first entry names, never
// cut to another's; a record without entries takes the report's. The job's
// own record (the server named its client) is read as that client's.
TEST_F(ReportRecordTest, AHeldRecordIsReadAsItsFirstEntrysClients) {
  {
    jp::ReportRecord record;
    record.clientOfRecord = true;
    ASSERT_EQ(record.open(4711, 9, true), 0);
    EXPECT_EQ(record.client(), 9u);  // none named yet
  }
  {
    jp::ReportRecord record;
    ASSERT_EQ(record.open(4711, 7, true), 0);
    ASSERT_EQ(record.append(outFileReport(11, "/data/a")), 0);
  }
  const std::vector<std::uint8_t> written = bytes();
  jp::ReportRecord held;
  held.clientOfRecord = true;
  std::vector<jp::MessengerReport> read;
  ASSERT_EQ(held.open(4711, 9, true, &read), 0);
  EXPECT_EQ(held.client(), 7u);
  EXPECT_TRUE(held.counted(11));
  EXPECT_EQ(read.size(), 1u);
  EXPECT_EQ(bytes(), written);
  held.close();
  // Another job's entry first: no record of this job, left as it is.
  jp::MessengerReport other = outFileReport(12, "/data/b");
  other.number = 4712;
  const std::vector<std::uint8_t> foreign = jp::encodeReport(other);
  jxtest::writeFile(file(), std::string(foreign.begin(), foreign.end()));
  EXPECT_EQ(held.open(4711, 7, true), EACCES);
  EXPECT_EQ(bytes(), foreign);
  // The server's word: the job's own record is read as its client's.
  jxtest::writeFile(file(), std::string(written.begin(), written.end()));
  jp::ReportRecord own;
  ASSERT_EQ(own.open(4711, 9, true, &read), 0);
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(own.client(), 9u);
}

}  // namespace
