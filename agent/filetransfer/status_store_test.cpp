#include "agent/filetransfer/status_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/filetransfer/session_context.h"
#include "agent/filetransfer/store_test_util.h"
#include "platform/event_log.h"
#include "tests/support/killed_writer.h"
#include "tests/support/temp_dir.h"

namespace status_store_test {

using fttest::FakeSession;
using fttest::le;
using fttest::StoreContext;

// The layout's own writer of the stores the builds should make: one line of
// tab-separated fields per store, one run of the writer for all of them,
// each recording the agent's name as its owner.
struct GoldenRequest {
  std::string out;
  const FakeSession* session;
  std::string source, mode, mask;
  bool recursive, directories;
  // The agent recorded as its owner: empty for the test's agent; none at
  // all, as earlier releases wrote their stores, with `earlier`.
  std::string owner = std::string();
  bool earlier = false;
};

void writeGolden(const std::vector<GoldenRequest>& requests) {
  const std::string command = "/usr/bin/python3 " + jxtest::sourceDir() +
                              "/agent/filetransfer/testdata/status_store_golden.py";
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  ASSERT_NE(agent, nullptr);
  const std::string name(agent->agentName.c_str(), agent->agentName.length());
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  for (const GoldenRequest& r : requests) {
    const FakeSession& s = *r.session;
    const std::string owner = r.earlier ? "" : "\t" + (r.owner.empty() ? name : r.owner);
    const std::string line = r.out + "\t" + std::to_string(s.id) + "\t" + std::to_string(s.a) +
                             "\t" + std::to_string(s.b) + "\t" + s.spec.c_str() + "\t" + r.source +
                             "\t" + r.mode + "\t" + r.mask + "\t" + (r.recursive ? "1" : "0") +
                             "\t" + (r.directories ? "1" : "0") + owner + "\n";
    std::fputs(line.c_str(), pipe);
  }
  EXPECT_EQ(::pclose(pipe), 0);
}

std::string golden(const StoreContext& agent, const FakeSession& s, const std::string& source,
                   const std::string& mode, const std::string& mask, bool recursive,
                   bool directories) {
  const std::string out = agent.dir.file("golden.sts");
  writeGolden({{out, &s, source, mode, mask, recursive, directories}});
  return jxtest::readFile(out);
}

// The fixture tree: files in two levels, names that differ in case, a link
// to a file, a link to a directory, a FIFO.
std::string makeTree(const jxtest::TempDir& dir) {
  const std::string root = dir.file("src");
  EXPECT_EQ(std::system(("mkdir -p " + root + "/sub/deeper " + root + "/empty").c_str()), 0);
  jxtest::writeFile(root + "/a.txt", "aaa");
  jxtest::writeFile(root + "/B.Txt", "bbbbb");
  jxtest::writeFile(root + "/abc", "1234567");
  jxtest::writeFile(root + "/ac", "1");
  jxtest::writeFile(root + "/sub/c.txt", "ccccccccccc");
  jxtest::writeFile(root + "/sub/deeper/d.txt", "ddddddddddddd");
  EXPECT_EQ(::symlink((root + "/sub/c.txt").c_str(), (root + "/link.txt").c_str()), 0);
  EXPECT_EQ(::symlink((root + "/sub").c_str(), (root + "/linkdir").c_str()), 0);
  EXPECT_EQ(::mkfifo((root + "/pipe.txt").c_str(), 0600), 0);
  return root;
}

TEST(StatusStoreTest, NamesInBase26) {
  struct Case {
    std::int32_t id;
    const char* store;
    const char* report;
  };
  const Case cases[] = {
      {1000, "d/FT1CC.sts", "d/O1CC.ftx"},
      {26, "d/FT10.sts", "d/O10.ftx"},
      {9, "d/FT9.sts", "d/O9.ftx"},
      {25, "d/FTP.sts", "d/OP.ftx"},
      {0, "d/FT0.sts", "d/O0.ftx"},
      {-1000, "d/FT-1CC.sts", "d/O-1CC.ftx"},
      {INT_MIN, "d/FT-6OJ8IOO.sts", "d/O-6OJ8IOO.ftx"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ft::StatusStore::buildPath("d", c.id, "").c_str(), c.store);
    EXPECT_STREQ(ft::StatusStore::buildReportPath("d", c.id, "").c_str(), c.report);
  }
  // The directory is used as given; a prefix goes in front of the name.
  EXPECT_STREQ(ft::StatusStore::buildPath("../Temp/", 27, "").c_str(), "../Temp//FT11.sts");
  EXPECT_STREQ(ft::StatusStore::buildPath("d", 1000, "agent2_").c_str(), "d/agent2_FT1CC.sts");
  EXPECT_STREQ(ft::StatusStore::buildReportPath("d", 1000, "agent2_").c_str(), "d/agent2_O1CC.ftx");
}

// Agents of one installation share its temporary directory: each names its
// stores and reports after its ini file, as its log; the agent of the ini
// file named after the program (jxagent.ini) keeps the names it always had.
TEST(StatusStoreTest, EachAgentNamesItsStoresAfterItsIniFile) {
  {
    StoreContext agent;
    const std::string program = platform::programName();
    const struct {
      std::string ini;
      std::string prefix;
    } cases[] = {
        {agent.dir.file(program + ".ini"), ""},
        {"/elsewhere/" + program + ".ini", ""},
        {agent.dir.file("agent2.ini"), "agent2_"},
        {agent.dir.file("east.agent.ini"), "east.agent_"},
        {agent.dir.file(program), ""},
        {agent.dir.file("agent2"), "agent2_"},
    };
    for (const auto& c : cases) {
      agent.context->iniPath = tstring(c.ini.c_str());
      EXPECT_EQ(agent.storePath(7), agent.tempDir + "/" + c.prefix + "FT7.sts") << c.ini;
      EXPECT_EQ(agent.reportPath(-1000), agent.tempDir + "/" + c.prefix + "O-1CC.ftx") << c.ini;
    }
  }
  // Without an agent: the default directory, no prefix.
  EXPECT_STREQ(ft::StatusStore::buildPath(27).c_str(), "../Temp//FT11.sts");
}

TEST(StatusStoreTest, BuildEqualsTheLayoutsStore) {
  StoreContext agent;
  const std::string root = makeTree(agent.dir);
  struct Case {
    const char* mask;
    bool recursive;
    bool directories;
  };
  const Case cases[] = {
      {"", false, false},     {"*", true, false},    {"*", true, true},       {"*.txt", true, true},
      {"*.TXT", true, false}, {"a?c", false, false}, {"nothing", true, true},
  };
  // Every store first, then the layout's writer once for all of them.
  std::vector<std::unique_ptr<FakeSession>> sessions;
  std::vector<GoldenRequest> requests;
  std::int32_t id = 100;
  for (const Case& c : cases) {
    auto s = std::make_unique<FakeSession>();
    s->id = ++id;
    s->a = 7;
    s->b = 123456;
    s->directories = c.directories;
    s->store.open(agent.storePath(s->id).c_str(), *s, true, false);
    s->store.build(sys::Path(root.c_str()), c.mask, c.recursive, true);
    s->store.close();
    requests.push_back({agent.dir.file("golden" + std::to_string(s->id)), s.get(), root, "scan",
                        c.mask, c.recursive, c.directories});
    sessions.push_back(std::move(s));
  }
  writeGolden(requests);
  for (std::size_t k = 0; k < requests.size(); ++k) {
    const Case& c = cases[k];
    const FakeSession& s = *sessions[k];
    SCOPED_TRACE(std::string("mask '") + c.mask + "' recursive " + std::to_string(c.recursive) +
                 " directories " + std::to_string(c.directories));
    const std::string expected = jxtest::readFile(requests[k].out);
    EXPECT_EQ(jxtest::readFile(agent.storePath(s.id)), expected);
    // What the report says of it: the source, each name, the counts.
    const fttest::ReportFile report = fttest::readReportFile(agent.reportPath(s.id));
    ASSERT_GE(report.lines.size(), 2u);
    EXPECT_EQ(report.lines[0].number, 11124);
    EXPECT_EQ(report.lines[0].text, "/src/*.txt|");
    const std::int64_t count = le(expected, 2200, 4);
    std::int64_t directories = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      const std::size_t record = 2208 + 160 * static_cast<std::size_t>(i);
      const bool directory = le(expected, record + 128, 4) == 'D';
      directories += directory ? 1 : 0;
      const std::string name =
          expected.substr(static_cast<std::size_t>(le(expected, record + 136, 4)),
                          static_cast<std::size_t>(le(expected, record + 132, 4)) - 1);
      ASSERT_LT(static_cast<std::size_t>(1 + i), report.lines.size());
      EXPECT_EQ(report.lines[1 + i].number, directory ? 63060 : 11125);
      EXPECT_EQ(report.lines[1 + i].text, name + "|");
    }
    std::vector<fttest::ReportLine> tail(report.lines.begin() + 1 + count, report.lines.end());
    ASSERT_EQ(tail.size(), c.directories ? 2u : 1u);
    EXPECT_EQ(tail[0].number, 11126);
    EXPECT_EQ(tail[0].text, std::to_string(count - directories) + "|");
    if (c.directories) {
      EXPECT_EQ(tail[1].number, 63061);
      EXPECT_EQ(tail[1].text, std::to_string(directories) + "|");
    }
  }
  EXPECT_TRUE(agent.logged("U00011493 101|" + root + "/a.txt|")) << agent.logText();
}

TEST(StatusStoreTest, SingleSourceAndLoadExtendsTheStore) {
  StoreContext agent;
  const std::string root = makeTree(agent.dir);
  // A link to a file is taken as that file.
  const std::string source = root + "/link.txt";
  FakeSession s;
  s.spec = std::string(1500, 'x').c_str();  // cut to 1023 characters and a NUL
  const std::string path = agent.storePath(s.id);
  s.store.open(path.c_str(), s, true, false);
  s.store.build(sys::Path(source.c_str()), "", false, false);
  s.store.close();
  const std::string built = jxtest::readFile(path);
  EXPECT_EQ(built, golden(agent, s, source, "one", "", false, false));
  EXPECT_EQ(le(built, 2208 + 136, 4), 2368);
  EXPECT_EQ(built.substr(28, 1024), std::string(1023, 'x') + '\0');

  // Load maps data length + 2208 bytes: the file grows with zeros, and the
  // next name goes to that end.
  s.store.open(path.c_str(), s, false, true);
  s.store.load();
  ASSERT_EQ(s.store.getRecordCount(), 1);
  const ft::StatusRecord r = s.store.findRecord(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.sourceSize(), 11);
  EXPECT_EQ(s.store.sourceName(r), source);
  s.store.writeDestinationName(r, "target", 0);
  s.store.close();
  const std::string loaded = jxtest::readFile(path);
  const std::size_t end = built.size() + 2208;
  ASSERT_EQ(loaded.size(), end + 6);
  EXPECT_EQ(loaded.substr(built.size(), 2208), std::string(2208, '\0'));
  EXPECT_EQ(loaded.substr(end), "target");
  EXPECT_EQ(le(loaded, 2208 + 140, 4), 6);
  EXPECT_EQ(le(loaded, 2208 + 144, 4), static_cast<std::int64_t>(end));
}

TEST(StatusStoreTest, ReloadInASecondProcessChangesRecordsInPlaceAndAppendsNames) {
  StoreContext agent;
  const std::string root = makeTree(agent.dir);
  FakeSession s;
  const std::string path = agent.storePath(s.id);
  s.store.open(path.c_str(), s, true, false);
  s.store.build(sys::Path(root.c_str()), "*.txt", true, true);
  s.store.load();
  s.store.close();
  const std::string before = jxtest::readFile(path);
  const std::int64_t dataLength = le(before, 16, 4);
  // a.txt, sub/c.txt, sub/deeper/d.txt; not B.Txt, not the FIFO, and not
  // link.txt: the agent follows no link below the source.
  ASSERT_EQ(le(before, 2200, 4), 3);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeSession second;
    second.store.open(path.c_str(), second, false, true);
    second.store.load();
    const ft::StatusRecord r = second.store.findRecord(1);
    r.setStatus('C');
    r.setDestinationSize(11);
    ft::RestartPoint point{0x0102030405060708, {}};
    for (int i = 0; i < 16; ++i) point.digest[i] = static_cast<std::uint8_t>(0xA0 + i);
    r.setSourceRestart(point);
    second.store.writeDestinationName(r, "first-name", 0);
    second.store.writeDestinationName(r, "second-name", 0);  // the first stays
    second.store.writeMessageInsert(r, "old|", 0);
    second.store.writeMessageInsert(r, "newer|", 0);  // a new copy
    second.store.close();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string after = jxtest::readFile(path);
  const std::size_t end = static_cast<std::size_t>(dataLength) + 2208;
  ASSERT_EQ(after.size(), end + 10 + 4 + 6);
  // Everything built stays as it was, but the one record.
  const std::size_t record = 2208 + 160;
  EXPECT_EQ(after.substr(0, record), before.substr(0, record));
  EXPECT_EQ(after.substr(record + 160, static_cast<std::size_t>(dataLength) - record - 160),
            before.substr(record + 160, static_cast<std::size_t>(dataLength) - record - 160));
  EXPECT_EQ(le(after, record + 4, 4), 'C');
  EXPECT_EQ(le(after, record + 8, 1), 24);
  EXPECT_EQ(le(after, record + 16, 8), 0x0102030405060708);
  EXPECT_EQ(static_cast<unsigned char>(after[record + 24]), 0xA0);
  EXPECT_EQ(le(after, record + 96, 8), 11);
  EXPECT_EQ(after.substr(end), "first-nameold|newer|");
  EXPECT_EQ(le(after, record + 140, 4), 10);
  EXPECT_EQ(le(after, record + 144, 4), static_cast<std::int64_t>(end));
  EXPECT_EQ(le(after, record + 148, 4), 6);
  EXPECT_EQ(le(after, record + 152, 4), static_cast<std::int64_t>(end + 14));

  // Read back: a small capacity gives exactly that many bytes, no NUL.
  ft::StatusStore shell;
  shell.open(path.c_str());
  shell.load();
  char name[16];
  std::memset(name, '#', sizeof name);
  EXPECT_EQ(shell.readDestinationName(shell.findRecord(1), name, 5), 5);
  EXPECT_EQ(std::string(name, 6), "first#");
  EXPECT_EQ(shell.readMessageInsert(shell.findRecord(1), name, sizeof name), 6);
  EXPECT_EQ(std::string(name, 6), "newer|");
  EXPECT_EQ(shell.readDestinationName(shell.findRecord(0), name, sizeof name), 0);
  EXPECT_EQ(shell.countOpenRecords(), 2);
  shell.close(false);
  EXPECT_EQ(jxtest::readFile(path), after);
}

TEST(StatusStoreTest, RecordLookupByOidAndPartnerRestartPoints) {
  StoreContext agent;
  const std::string root = makeTree(agent.dir);
  FakeSession s;
  const std::string path = agent.storePath(s.id);
  s.store.open(path.c_str(), s, true, false);
  s.store.build(sys::Path(root.c_str()), "", true, true);
  s.store.load();
  const std::int32_t count = s.store.getRecordCount();
  ASSERT_EQ(count, 6);  // the links left out: the agent follows none below the source
  for (std::int32_t oid = 0; oid < count; ++oid) EXPECT_EQ(s.store.findRecord(oid).oid(), oid);
  EXPECT_FALSE(s.store.findRecord(count));
  EXPECT_FALSE(s.store.recordAt(-1));

  const ft::StatusRecord r = s.store.findRecord(2);
  std::uint8_t slot[24];
  for (int i = 0; i < 24; ++i) slot[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_TRUE(s.store.storePartnerRestartPoint(r, slot, 24));
  EXPECT_EQ(r.destinationRestart().position, 0x0807060504030201);
  EXPECT_EQ(r.destinationRestart().digest[15], 24);
  EXPECT_TRUE(r.hasDestinationRestart());
  EXPECT_EQ(ft::restartPointText(r.destinationRestart()),
            "Restart point [578437695752307201, 090A0B0C0D0E0F101112131415161718]");
  // Any other length is no restart point of ours: the slot stays.
  EXPECT_FALSE(s.store.storePartnerRestartPoint(r, slot, 20));
  EXPECT_FALSE(s.store.storePartnerRestartPoint(r, slot, 32));
  EXPECT_TRUE(r.hasDestinationRestart());
  EXPECT_TRUE(s.store.storePartnerRestartPoint(r, nullptr, 0));
  EXPECT_FALSE(r.hasDestinationRestart());
  EXPECT_EQ(r.destinationRestart().position, 0);
  s.store.close();
}

// A create that fails halfway leaves nothing of its own behind (so the
// transfer can be tried again) and never touches what was there.
TEST(StatusStoreTest, FailedCreateLeavesNothingBehind) {
  StoreContext agent;
  FakeSession s;
  const std::string path = agent.storePath(s.id);
  jxtest::writeFile(agent.reportPath(s.id), "someone's");
  try {
    s.store.open(path.c_str(), s, true, false);
    ADD_FAILURE() << "created over an existing report";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 80);
  }
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(jxtest::readFile(agent.reportPath(s.id)), "someone's");
  EXPECT_FALSE(s.store.isMapped());
  // A store that is there is not created again, nor removed.
  ::unlink(agent.reportPath(s.id).c_str());
  jxtest::writeFile(path, "old");
  EXPECT_THROW(s.store.open(path.c_str(), s, true, false), sys::IOException);
  EXPECT_EQ(jxtest::readFile(path), "old");
  // A link where the store goes is not followed.
  ::unlink(path.c_str());
  const std::string elsewhere = agent.dir.file("elsewhere");
  jxtest::writeFile(elsewhere, "mine");
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  EXPECT_THROW(s.store.open(path.c_str(), s, true, false), sys::IOException);
  EXPECT_THROW(s.store.open(path.c_str(), s, false, false), sys::IOException);
  EXPECT_EQ(jxtest::readFile(elsewhere), "mine");
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// The code of the session's open of its existing store, 0 when it opens.
int reopened(FakeSession& s, const std::string& path) {
  try {
    s.store.open(path.c_str(), s, false, true);
    s.store.close();
    return 0;
  } catch (const sys::IOException& e) {
    return e.code();
  }
}

// A store (or report) that is there is written again only when this agent
// can show it made it: its own, one link, mode 0600 (or one an earlier
// release made, which nobody else could write). Anything else is refused
// with 5 before a byte of it is read or written; the shell's read-only open
// still reads it.
TEST(StatusStoreTest, AStoreIsContinuedOnlyWhenThisAgentMadeIt) {
  StoreContext agent;
  FakeSession s;
  const std::string path = agent.storePath(s.id);
  s.store.open(path.c_str(), s, true, false);
  s.store.close();
  const std::string made = jxtest::readFile(path);
  const auto reopenCode = [&] { return reopened(s, path); };
  EXPECT_EQ(reopenCode(), 0);
  // An earlier release's store, readable by others but writable by this
  // agent alone, is continued and private from then on.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(reopenCode(), 0);
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  EXPECT_EQ(reopenCode(), 5);
  ft::StatusStore shell;
  EXPECT_NO_THROW(shell.open(path.c_str()));
  shell.close(false);
  EXPECT_EQ(modeOf(path), 0664u);  // the shell only reads
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string second = agent.dir.file("second");
  ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
  EXPECT_EQ(reopenCode(), 5);
  ASSERT_EQ(::unlink(second.c_str()), 0);
  ASSERT_EQ(::chmod(agent.reportPath(s.id).c_str(), 0606), 0);
  EXPECT_EQ(reopenCode(), 5);
  ASSERT_EQ(::chmod(agent.reportPath(s.id).c_str(), 0600), 0);
  EXPECT_EQ(reopenCode(), 0);
  EXPECT_EQ(jxtest::readFile(path).substr(0, 64), made.substr(0, 64));
}

// Where others may write the directory (root's sticky /tmp, a group's,
// another user's), any name may be someone's plant, or another of the
// agent's private files its owner renamed there: no store or report is
// made or continued there (5, "in a directory others may write"), not even
// one the agent made while the directory was its own, and what lies there
// stays exactly as it is. The agent's stores go to its state directory
// (agent/core/state_directory.h), which is its own wherever the temporary
// directory is shared.
TEST(StatusStoreTest, WhereOthersWriteNoStoreIsMadeOrContinued) {
  StoreContext agent;
  FakeSession s;
  const std::string path = agent.storePath(s.id);
  s.store.open(path.c_str(), s, true, false);
  s.store.close();
  EXPECT_EQ(reopened(s, path), 0);
  const std::string bytes = jxtest::readFile(path);
  struct stat was {};
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  FakeSession t;
  t.id = s.id + 1;
  std::string next = agent.storePath(t.id);
  const auto created = [&t, &next]() -> std::string {
    try {
      t.store.open(next.c_str(), t, true, false);
      t.store.close();
      return "";
    } catch (const sys::IOException& e) {
      return std::to_string(e.code()) + " " + e.source();
    }
  };
  struct Mode {
    mode_t mode;
    uid_t owner;
  };
  for (const Mode m : {Mode{01777, 0}, Mode{0770, 0}, Mode{0700, 54321}}) {
    SCOPED_TRACE(m.mode);
    ASSERT_EQ(::chown(agent.tempDir.c_str(), m.owner, 0), 0);
    ASSERT_EQ(::chmod(agent.tempDir.c_str(), m.mode), 0);
    EXPECT_EQ(reopened(s, path), 5);
    EXPECT_EQ(created(), "5 in a directory others may write");
    struct stat st;
    EXPECT_NE(::lstat(next.c_str(), &st), 0);
    EXPECT_NE(::lstat(agent.reportPath(t.id).c_str(), &st), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(jxtest::readFile(path), bytes);
    EXPECT_EQ(std::make_tuple(st.st_ino, st.st_mode, st.st_uid),
              std::make_tuple(was.st_ino, was.st_mode, was.st_uid));
    // The shell only reads: that it may.
    ft::StatusStore shell;
    EXPECT_NO_THROW(shell.open(path.c_str()));
    shell.close(false);
  }
  // The state directory settled at start takes this agent's stores.
  const std::string state = agent.dir.file("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  agent.context->statePath = tstring(state.c_str());
  next = ft::StatusStore::buildPath(t.id).c_str();
  EXPECT_EQ(next, state + "/agent_FT" + ft::StatusStore::base26(t.id).c_str() + ".sts");
  EXPECT_EQ(created(), "");
  EXPECT_EQ(reopened(t, next), 0);
}

// Agents of one installation share its temporary directory, and the
// default agent's names are the ones every agent used before agents had
// prefixes. A store is taken only by the agent it belongs to: the owner its
// header records (written here by the layout's writer from a name), or, in
// an earlier release's store under the earlier naming, which records none,
// the request's source. FTXINF, which names no source, does not take such
// a store: nothing else in it tells its agent. A refused store is left
// exactly as it was (5 and the reason, before a byte, its mode or its times
// change, though an earlier release left it readable by others); only a
// request that continues a store marks it as this agent's and makes it
// private.
TEST(StatusStoreTest, AStoreIsTakenOnlyByTheAgentItBelongsTo) {
  StoreContext agent;
  agent.context->agentName = "DEFAULT";
  const std::string program = platform::programName();
  const std::string root = makeTree(agent.dir);
  const std::string mine = root + "/a.txt";
  const std::string theirs = root + "/abc";
  struct Case {
    std::string ini;
    const char* owner;          // null: none recorded
    std::string stored, asked;  // the store's source and the request's ("": FTXINF)
    const char* refusal;        // "": taken
  };
  const std::string second = "agent2";
  const std::vector<Case> cases = {
      {program, nullptr, mine, mine, ""},
      {program, nullptr, theirs, mine, "earlier release, other source"},
      {program, nullptr, theirs, "", "earlier release, no source"},
      {program, "DEFAULT", theirs, mine, ""},
      {program, "DEFAULT", theirs, "", ""},
      {program, "SECOND", mine, mine, "another agent's store"},
      {program, "SECOND", mine, "", "another agent's store"},
      {second, nullptr, theirs, mine, ""},
      {second, nullptr, theirs, "", ""},
      {second, "SECOND", mine, mine, "another agent's store"},
  };
  // The stores as the layout writes them, and one recording this agent.
  std::vector<std::unique_ptr<FakeSession>> sessions;
  std::vector<GoldenRequest> requests;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    agent.context->iniPath = tstring(agent.dir.file(c.ini + ".ini").c_str());
    auto s = std::make_unique<FakeSession>();
    s->id = 300 + static_cast<std::int32_t>(k);
    s->spec = tstring(c.stored.c_str());
    GoldenRequest r{agent.storePath(s->id), s.get(), c.stored, "one", "", false, false};
    r.owner = c.owner != nullptr ? c.owner : "";
    r.earlier = c.owner == nullptr;
    requests.push_back(r);
    sessions.push_back(std::move(s));
  }
  FakeSession reference;
  requests.push_back({agent.dir.file("reference.sts"), &reference, mine, "one", "", false, false});
  writeGolden(requests);
  const std::string ownMark = jxtest::readFile(requests.back().out).substr(24, 4);

  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.ini + " owner " + (c.owner != nullptr ? c.owner : "none") + " stored " +
                 c.stored + " asked '" + c.asked + "'");
    agent.context->iniPath = tstring(agent.dir.file(c.ini + ".ini").c_str());
    FakeSession& s = *sessions[k];
    s.spec = tstring(c.asked.c_str());
    const std::string path = agent.storePath(s.id);
    // As an earlier release made its stores: readable by others.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    const std::string before = jxtest::readFile(path);
    std::string refusal;
    try {
      s.store.open(path.c_str(), s, false, false);
      s.store.close();
    } catch (const sys::IOException& e) {
      EXPECT_EQ(e.code(), 5);
      refusal = e.source();
    }
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_FALSE(s.store.isMapped());
    const std::string after = jxtest::readFile(path);
    struct stat is {};
    ASSERT_EQ(::stat(path.c_str(), &is), 0);
    if (*c.refusal != '\0') {
      EXPECT_EQ(after, before);
      EXPECT_EQ(is.st_mode, was.st_mode);
      EXPECT_EQ(is.st_uid, was.st_uid);
      EXPECT_EQ(is.st_nlink, was.st_nlink);
      EXPECT_EQ(is.st_ino, was.st_ino);
      EXPECT_EQ(std::make_pair(is.st_mtim.tv_sec, is.st_mtim.tv_nsec),
                std::make_pair(was.st_mtim.tv_sec, was.st_mtim.tv_nsec));
      EXPECT_EQ(std::make_pair(is.st_ctim.tv_sec, is.st_ctim.tv_nsec),
                std::make_pair(was.st_ctim.tv_sec, was.st_ctim.tv_nsec));
      struct stat st;
      EXPECT_NE(::stat(agent.reportPath(s.id).c_str(), &st), 0);
      continue;
    }
    EXPECT_EQ(is.st_mode & 07777, 0600u);
    // Only the owner word changes, and only where the request showed it.
    EXPECT_EQ(after.substr(24, 4), c.owner != nullptr ? before.substr(24, 4)
                                   : c.asked.empty()  ? before.substr(24, 4)
                                                      : ownMark);
    EXPECT_EQ(after.substr(0, 24), before.substr(0, 24));
    EXPECT_EQ(after.substr(28, 1028), before.substr(28, 1028));
  }
}

// The default agent's store of a transfer whose name of the earlier naming
// holds another's goes under its second prefix, the program's name and '_'
// (which no agent of the installation has, the agent of <program>.ini being
// the default one); its report lies beside it. An agent with a prefix of
// its own has no second one.
TEST(StatusStoreTest, TheDefaultAgentsSecondNamesAndTheReportBesideTheStore) {
  StoreContext agent;
  agent.context->agentName = "DEFAULT";
  const std::string program = platform::programName();
  const std::string temp = agent.tempDir + "/";
  agent.context->iniPath = tstring(agent.dir.file(program + ".ini").c_str());
  EXPECT_EQ(std::string(ft::StatusStore::alternatePrefix().c_str()), program + "_");
  const std::string second = temp + program + "_FT7.sts";
  EXPECT_EQ(std::string(ft::StatusStore::buildAlternatePath(7).c_str()), second);
  EXPECT_EQ(std::string(ft::StatusStore::findPath(7).c_str()), temp + "FT7.sts");

  FakeSession s;
  s.id = 7;
  s.store.open(second.c_str(), s, true, false);
  s.store.close();
  EXPECT_EQ(std::string(ft::StatusStore::findPath(7).c_str()), second);
  const std::string report = temp + program + "_O7.ftx";
  struct stat st;
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_NE(::stat((temp + "O7.ftx").c_str(), &st), 0);
  // Both record the agent that made them, as the layout's writer does.
  const FakeSession reference;
  const std::string golden = agent.dir.file("reference.sts");
  jxtest::writeFile(agent.dir.file("source"), "x");
  writeGolden({{golden, &reference, agent.dir.file("source"), "one", "", false, false}});
  const std::string mark = jxtest::readFile(golden).substr(24, 4);
  EXPECT_EQ(jxtest::readFile(second).substr(24, 4), mark);
  EXPECT_EQ(jxtest::readFile(report).substr(12, 4), mark);
  s.store.remove();
  EXPECT_NE(::stat(second.c_str(), &st), 0);
  EXPECT_NE(::stat(report.c_str(), &st), 0);

  agent.context->iniPath = tstring(agent.dir.file("agent2.ini").c_str());
  EXPECT_TRUE(ft::StatusStore::alternatePrefix().empty());
  EXPECT_TRUE(ft::StatusStore::buildAlternatePath(7).empty());
  EXPECT_EQ(std::string(ft::StatusStore::findPath(7).c_str()), temp + "agent2_FT7.sts");

  const struct {
    const char* store;
    std::int32_t id;
    std::string report;
  } beside[] = {
      {"d/agent2_FT7.sts", 9, "d/agent2_O9.ftx"}, {"../Temp//FTP.sts", 1000, "../Temp//O1CC.ftx"},
      {"d/x_FTFT-B.sts", 7, "d/x_FTO7.ftx"},      {"golden.sts", 7, temp + "agent2_O7.ftx"},
      {"d/notes.txt", 7, temp + "agent2_O7.ftx"},
  };
  for (const auto& b : beside) {
    EXPECT_EQ(std::string(ft::StatusStore::reportPathBeside(b.store, b.id).c_str()), b.report)
        << b.store;
  }
}

// Damaged stores and reports: each read as the session's open and as the
// shell's, with the number the damage gives.
TEST(StatusStoreTest, DamagedFilesGiveTheirNumbers) {
  StoreContext agent;
  const std::string root = makeTree(agent.dir);
  FakeSession s;
  const std::string path = agent.storePath(s.id);
  s.store.open(path.c_str(), s, true, false);
  s.store.build(sys::Path(root.c_str()), "*.txt", true, true);
  s.store.load();
  const ft::StatusRecord r0 = s.store.findRecord(0);
  s.store.writeDestinationName(r0, "dest", 0);
  s.store.writeMessageInsert(r0, "insert|", 0);
  s.store.close();
  const std::string good = jxtest::readFile(path);
  const std::string goodReport = jxtest::readFile(agent.reportPath(s.id));
  const auto put32 = [](std::string bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
    return bytes;
  };
  const std::int64_t dataLength = le(good, 16, 4);
  const std::size_t r = 2208;
  struct Case {
    const char* what;
    std::string store;
    std::string report;
    std::int32_t number;
    std::string inserts;
  };
  const std::string p = path;
  const std::string rp = agent.reportPath(s.id);
  const Case cases[] = {
      {"sound", good, goodReport, 0, ""},
      {"bad magic", put32(good, 0, 0xCAFEBABF), goodReport, 63010, p + "|"},
      {"version 2", put32(good, 8, 2), goodReport, 63011, p + "|2|3|"},
      {"truncated", good.substr(0, 1000), goodReport, 63010, p + "|"},
      {"empty", "", goodReport, 63010, p + "|"},
      {"records past the data", put32(good, 2200, 100), goodReport, 63010, p + "|"},
      {"negative count", put32(good, 2200, 0xFFFFFFFF), goodReport, 63010, p + "|"},
      {"data past the file", put32(good, 16, static_cast<std::uint32_t>(good.size() + 1)),
       goodReport, 63010, p + "|"},
      {"name past the data", put32(good, r + 160 + 136, static_cast<std::uint32_t>(dataLength)),
       goodReport, 63010, p + "|"},
      {"destination name past the end",
       put32(good, r + 140, static_cast<std::uint32_t>(good.size())), goodReport, 63010, p + "|"},
      {"insert past the end", put32(good, r + 152, 0x7FFFFFF0), goodReport, 63010, p + "|"},
      {"report magic", good, put32(goodReport, 0, 1), 63075, "1000|" + rp + "|"},
      {"report version 2", good, put32(goodReport, 4, 2), 63075, "1000|" + rp + "|3|2|"},
      {"report truncated", good, goodReport.substr(0, 20), 63075, "1000|" + rp + "|"},
      {"report line past the data", good, put32(goodReport, 32, 5000), 63075, "1000|" + rp + "|"},
      {"report count past the data", good, put32(goodReport, 24, 1000), 63075, "1000|" + rp + "|"},
      {"report data past the file", good, put32(goodReport, 16, 1u << 30), 63075,
       "1000|" + rp + "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jxtest::writeFile(path, c.store);
    jxtest::writeFile(rp, c.report);
    FakeSession again;
    std::int32_t number = 0;
    std::string text;
    try {
      again.store.open(path.c_str(), again, false, true);
      again.store.load();
      EXPECT_EQ(again.store.getRecordCount(), 3);
      again.store.close();
    } catch (const jx7::JXException& e) {
      number = e.code();
      text = e.text().c_str();
    }
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(text, c.inserts);
    EXPECT_FALSE(again.store.isMapped());
    // The shell's open reads the store alone and changes nothing.
    if (c.number == 63075) continue;
    jxtest::writeFile(path, c.store);
    ft::StatusStore shell;
    number = 0;
    try {
      shell.open(path.c_str());
      shell.load();
    } catch (const jx7::JXException& e) {
      number = e.code();
    } catch (const sys::IOException& e) {
      number = c.store.empty() ? 63010 : -1;  // an empty file cannot be mapped
    }
    EXPECT_EQ(number, c.number);
    shell.close(false);
    EXPECT_EQ(jxtest::readFile(path), c.store);
  }
}

// A build killed at each of its system calls leaves a store that loads
// whole (as built or without records) or gives the damage numbers, and a
// report that loads or gives 63075.
TEST(StatusStoreTest, BuildKilledAtEachSystemCall) {
  StoreContext agent;
  const std::string root = agent.dir.file("few");
  ASSERT_EQ(std::system(("mkdir -p " + root).c_str()), 0);
  jxtest::writeFile(root + "/one", "1");
  jxtest::writeFile(root + "/two", "22");
  const auto build = [&](std::int32_t id) {
    FakeSession s;
    s.id = id;
    s.store.open(agent.storePath(id).c_str(), s, true, false);
    s.store.build(sys::Path(root.c_str()), "", false, true);
    s.store.close(false);
  };
  // Once before: what the process sets up on first use (time zone, the
  // sanitizers' type checks) is not done again in every child.
  build(999);
  const std::string path = agent.storePath(1000);
  const std::string reportPath = agent.reportPath(1000);
  int whole = 0;
  int empty = 0;
  int damaged = 0;
  const int rounds = jxtest::killAtEachSystemCall(
      [&] {
        ::unlink(path.c_str());
        ::unlink(reportPath.c_str());
      },
      [&] {
        // The store's own calls only: the child writes no log.
        jx7::setAgentLog(nullptr);
        build(1000);
        return true;
      },
      [&](bool killed) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return;
        ft::StatusStore shell;
        try {
          shell.open(path.c_str());
          shell.load();
          const std::int32_t count = shell.getRecordCount();
          if (count == 0) {
            ++empty;
          } else {
            ++whole;
            ASSERT_EQ(count, 2);
            std::vector<std::string> names;
            for (std::int32_t i = 0; i < count; ++i) {
              names.emplace_back(shell.sourceName(shell.findRecord(i)));
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{root + "/one", root + "/two"}));
          }
        } catch (const jx7::JXException& e) {
          EXPECT_TRUE(e.code() == 63010 || e.code() == 63011) << e.code();
          ++damaged;
        } catch (const sys::IOException&) {
          EXPECT_EQ(st.st_size, 0);  // nothing to map yet
          ++damaged;
        }
        if (!killed) {
          EXPECT_EQ(shell.getRecordCount(), 2);
        }
        shell.close(false);
        if (::stat(reportPath.c_str(), &st) != 0) return;
        FakeSession reader;
        ft::ReportStore report;
        try {
          report.load(reader);
        } catch (const jx7::JXException& e) {
          EXPECT_EQ(e.code(), 63075);
        }
      });
  if (rounds < 0) GTEST_SKIP() << "tracing is not permitted here";
  EXPECT_GT(whole, 0);
  EXPECT_GT(empty, 0);
  EXPECT_GT(damaged, 0);
}

}  // namespace status_store_test
