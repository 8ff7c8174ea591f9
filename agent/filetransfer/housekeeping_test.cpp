#include "agent/filetransfer/housekeeping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "agent/base/fd_guard.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_test_util.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_session.h"
#include "agent/filetransfer/transfer_test_util.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fixed_clock.h"

namespace housekeeping_test {

constexpr std::int64_t kDay = 86400;

// 2024-03-15 12:00:00, taken as local time by the fixed clock.
constexpr std::int64_t kMarch15Noon = 1710504000;

void writeFile(const std::string& path, const std::string& text = "x") {
  std::ofstream(path) << text;
  ASSERT_TRUE(::access(path.c_str(), F_OK) == 0) << path;
}

void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

// The entry's (not a link target's) last-write time.
void setModified(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An agent context with the logon answer's housekeeping fields, a backup
// directory and a fixed clock installed.
class Housekeeping : public fttest::StoreContext {
 public:
  explicit Housekeeping(int lifeDays = 3, int backupDays = 7) {
    clock.millis = kMarch15Noon * 1000;
    backupDir = dir.file("backup");
    makeDir(backupDir);
    context->backupPath = tstring(backupDir.c_str());
    namespace Q2 = msg::EXSTRTQ2;
    msg::Builder environment(Q2::kRow);
    environment.setInt(Q2::ft_rst_life, lifeDays);
    environment.setInt(Q2::rb_rt_time, backupDays);
    msg::Writer stores = environment.record(Q2::ft_rst_check);
    stores.setInt(msg::ABS_TIME::hh, 14);
    stores.setInt(msg::ABS_TIME::mm, 30);
    stores.setInt(msg::ABS_TIME::ss, 0);
    msg::Writer backups = environment.record(Q2::rb_rt_check);
    backups.setInt(msg::ABS_TIME2::abs2_hh, 2);
    backups.setInt(msg::ABS_TIME2::abs2_mm, 0);
    backups.setInt(msg::ABS_TIME2::abs2_ss, 5);
    const auto bytes = environment.bytes();
    std::memset(context->environment, 0, sizeof context->environment);
    std::memcpy(context->environment, bytes.data(),
                std::min(bytes.size(), sizeof context->environment));
  }
  ~Housekeeping() {
    ft::DeleteStatusStoreTask::walkHook = nullptr;
    ft::BkCleanupTask::walkHook = nullptr;
  }

  std::string temp(const std::string& name) const { return tempDir + "/" + name; }
  // A name of the context's agent ("agent.ini": "agent_" in front).
  std::string own(const std::string& name) const { return context->ownFilePrefix().c_str() + name; }
  std::string backup(const std::string& relative) const { return backupDir + "/" + relative; }
  // A file in the temporary directory written `age` seconds before now.
  void old(const std::string& name, std::int64_t age) {
    writeFile(temp(name));
    setModified(temp(name), clock.now() - age);
  }

  jxtest::FixedClock clock;
  jxtest::InstalledClock installed{clock};
  std::string backupDir;
};

TEST(HousekeepingNames, OnlyTheNamingsOwnSpellingsAreStoresOrReports) {
  const struct {
    const char* name;
    std::optional<std::int32_t> id;
  } cases[] = {
      {"FT1.sts", 1},        {"O1.ftx", 1},    {"FTP.sts", 25},     {"O10.ftx", 26},
      {"FTPP.sts", 675},     {"FT-1.sts", -1}, {"FT0.sts", 0},      {"x.sts", {}},
      {"notes.ftx", {}},     {"ft1.sts", {}},  {"FT1.STS", {}},     {"FT01.sts", {}},
      {"FT-0.sts", {}},      {"FTQ.sts", {}},  {"FT.sts", {}},      {"O.ftx", {}},
      {"O1.sts", {}},        {"FT1.ftx", {}},  {"FT1.sts.bak", {}}, {"FT1 .sts", {}},
      {"FTPPPPPPP.sts", {}}, {"FT-.sts", {}},  {"OQ1.ftx", {}},     {"1.sts", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ft::housekeepingFileId(c.name, ""), c.id) << c.name;
  }
}

// Agents of one installation share the temporary directory: each takes only
// the names of its own prefix (none for the default agent).
TEST(HousekeepingNames, EachAgentTakesOnlyTheNamesOfItsOwnPrefix) {
  const struct {
    const char* name;
    const char* prefix;
    std::optional<std::int32_t> id;
  } cases[] = {
      {"agent2_FT7.sts", "agent2_", 7},
      {"agent2_O7.ftx", "agent2_", 7},
      {"agent2_FT-1.sts", "agent2_", -1},
      {"FT7.sts", "agent2_", {}},
      {"O7.ftx", "agent2_", {}},
      {"agent2_FT7.sts", "", {}},
      {"agent2_O7.ftx", "", {}},
      {"agent3_FT7.sts", "agent2_", {}},
      {"agent2_FT7.sts", "agent_", {}},
      {"agent2_agent2_FT7.sts", "agent2_", {}},
      {"agent2_FT07.sts", "agent2_", {}},
      {"Agent2_FT7.sts", "agent2_", {}},
      {"FT_FT7.sts", "", {}},
      {"O_O7.ftx", "", {}},
      {"FT_FT7.sts", "FT_", 7},
      {"agent2_", "agent2_", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ft::housekeepingFileId(c.name, c.prefix), c.id) << c.prefix << " " << c.name;
  }
}

TEST(HousekeepingDates, CutoffAndTimeOfDay) {
  const struct {
    std::uint16_t y, m, d;
    int days;
    const char* cutoff;
  } cutoffs[] = {{2024, 3, 15, 7, "20240308"}, {2024, 3, 1, 1, "20240229"},
                 {2023, 3, 1, 1, "20230228"},  {2024, 1, 1, 1, "20231231"},
                 {2024, 3, 15, 0, "20240315"}, {2024, 12, 31, 366, "20231231"}};
  for (const auto& c : cutoffs) {
    SystemTime t;
    t.year = c.y;
    t.month = c.m;
    t.day = c.d;
    t.hour = 23;
    EXPECT_EQ(ft::backupCutoff(t, c.days), c.cutoff) << c.y << "-" << c.m << "-" << c.d;
  }
  SystemTime now;
  now.hour = 14;
  now.minute = 7;
  now.second = 9;
  EXPECT_EQ(ft::secondsUntilTimeOfDay(now, 14, 30, 0), 1371);  // still ahead: today
  EXPECT_EQ(ft::secondsUntilTimeOfDay(now, 14, 7, 10), 1);
  EXPECT_EQ(ft::secondsUntilTimeOfDay(now, 14, 7, 9), 86400);  // now: tomorrow
  EXPECT_EQ(ft::secondsUntilTimeOfDay(now, 2, 0, 0), 86400 - 43629);
}

TEST(HousekeepingStores, OldStoresAndReportsGoOthersStay) {
  Housekeeping h;
  const std::int64_t life = 3 * kDay;
  h.old("FT1.sts", life);       // exactly the life: deleted
  h.old("O1.ftx", life + 100);  // deleted
  h.old("FT2.sts", life - 1);   // written a second later: kept
  h.old("O2.ftx", 10);          // kept
  h.old("FT3.sts", 30 * kDay);  // its session is listed: kept
  h.old("O3.ftx", 30 * kDay);   // kept
  h.old("x.sts", 30 * kDay);    // no name of the naming
  h.old("notes.ftx", 30 * kDay);
  h.old("FT01.sts", 30 * kDay);
  h.old("FT-B.sts", life);  // a negative id: deleted
  // A link is removed as a link; what it points to stays.
  writeFile(h.dir.file("target"));
  setModified(h.dir.file("target"), h.clock.now() - 30 * kDay);
  ASSERT_EQ(::symlink(h.dir.file("target").c_str(), h.temp("FT4.sts").c_str()), 0);
  setModified(h.temp("FT4.sts"), h.clock.now() - life);
  makeDir(h.temp("FT5.sts"));  // a directory of the name: never a store
  setModified(h.temp("FT5.sts"), h.clock.now() - 30 * kDay);

  ft::StoreCleanup cleanup{tstring(h.tempDir.c_str()), h.clock.now(), life, {3}, ""};
  EXPECT_EQ(ft::deleteOldStatusStores(cleanup), 4u);
  for (const char* gone : {"FT1.sts", "O1.ftx", "FT-B.sts", "FT4.sts"}) {
    EXPECT_FALSE(exists(h.temp(gone))) << gone;
  }
  for (const char* kept :
       {"FT2.sts", "O2.ftx", "FT3.sts", "O3.ftx", "x.sts", "notes.ftx", "FT01.sts", "FT5.sts"}) {
    EXPECT_TRUE(exists(h.temp(kept))) << kept;
  }
  EXPECT_TRUE(exists(h.dir.file("target")));
  EXPECT_FALSE(h.logged("U00011494"));

  // The next day's run takes the one written a second later.
  cleanup.now += kDay;
  EXPECT_EQ(ft::deleteOldStatusStores(cleanup), 1u);
  EXPECT_FALSE(exists(h.temp("FT2.sts")));
}

// Three agents of one installation keep their old stores and reports in one
// directory: each walk takes its own agent's alone, the default agent's (no
// prefix) as the second agent's.
TEST(HousekeepingStores, EachAgentsWalkDeletesItsOwnStoresOnly) {
  const std::vector<std::string> prefixes = {"", "agent2_", "agent3_"};
  for (const std::string& walker : {std::string(), std::string("agent2_")}) {
    Housekeeping h;
    for (const std::string& prefix : prefixes) {
      for (const char* name : {"FT7.sts", "O7.ftx", "FT-B.sts", "O1CC.ftx"}) {
        h.old(prefix + name, 30 * kDay);
      }
    }
    const ft::StoreCleanup cleanup{
        tstring(h.tempDir.c_str()), h.clock.now(), 3 * kDay, {}, tstring(walker.c_str())};
    EXPECT_EQ(ft::deleteOldStatusStores(cleanup), 4u) << walker;
    for (const std::string& prefix : prefixes) {
      for (const char* name : {"FT7.sts", "O7.ftx", "FT-B.sts", "O1CC.ftx"}) {
        EXPECT_EQ(exists(h.temp(prefix + name)), prefix != walker)
            << walker << ": " << prefix << name;
      }
    }
  }
}

// The default agent's walk takes the names of both its prefixes; among
// them a file that records another agent as its owner (the word at 24 of a
// store, at 12 of a report: an agent of another installation sharing the
// directory names its files alike) stays for that agent. What records this
// agent, or none as earlier releases left their files, goes.
TEST(HousekeepingStores, AFileRecordingAnotherOwnerStays) {
  Housekeeping h;
  const auto marked = [&](const std::string& name, std::uint32_t owner) {
    std::string bytes(32, '\0');
    const std::size_t at = name.ends_with(".ftx") ? 12 : 24;
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(owner >> (8 * i));
    writeFile(h.temp(name), bytes);
    setModified(h.temp(name), h.clock.now() - 30 * kDay);
  };
  constexpr std::uint32_t kMine = 0x1234ABCD;
  constexpr std::uint32_t kTheirs = 0x0BADF00D;
  marked("FT7.sts", kTheirs);
  marked("O7.ftx", kTheirs);
  marked("jxagent_FT11.sts", kTheirs);
  marked("agent2_FT12.sts", kMine);
  marked("FT8.sts", kMine);
  marked("O8.ftx", kMine);
  marked("FT9.sts", 0);
  marked("jxagent_FT10.sts", kMine);
  marked("jxagent_O10.ftx", 0);
  ft::StoreCleanup cleanup{tstring(h.tempDir.c_str()), h.clock.now(), 3 * kDay, {}, ""};
  cleanup.alternatePrefix = "jxagent_";
  cleanup.owner = kMine;
  EXPECT_EQ(ft::deleteOldStatusStores(cleanup), 5u);
  for (const char* kept : {"FT7.sts", "O7.ftx", "jxagent_FT11.sts", "agent2_FT12.sts"}) {
    EXPECT_TRUE(exists(h.temp(kept))) << kept;
  }
  for (const char* gone : {"FT8.sts", "O8.ftx", "FT9.sts", "jxagent_FT10.sts", "jxagent_O10.ftx"}) {
    EXPECT_FALSE(exists(h.temp(gone))) << gone;
  }
  EXPECT_FALSE(h.logged("U00011494")) << h.logText();
}

// The agent's records of what its transfers made ("<prefix>made/" in the
// temporary directory) of files no later run went on with age as its
// stores do: those last written at least the life ago go with the walk;
// younger ones, files there that are no records, and another agent's
// records stay.
TEST(HousekeepingStores, RecordsOfFilesNeverContinuedGoAsOldStoresDo) {
  Housekeeping h;
  const std::string records = h.temp(h.own("made"));
  const std::string target = h.dir.file("target");
  makeDir(target);
  const sys::WalkedDirectory directory = sys::openNamedDirectory(target);
  std::set<std::string> seen;
  // Records what the agent made at `name`; the file that holds the record.
  const auto record = [&](const std::string& name) {
    writeFile(target + "/" + name);
    const sys::FdGuard fd(::open((target + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(ft::recordMade(directory, name, name, fd.get()));
    std::string made;
    for (sys::DirectoryStream listing{sys::Path(records.c_str())}; listing.next();) {
      const std::string file = listing.current().c_str();
      if (seen.insert(file).second) made = file;
    }
    EXPECT_FALSE(made.empty()) << name;
    return made;
  };
  const std::int64_t life = 3 * kDay;
  const struct {
    const char* name;
    std::int64_t age;
    bool kept;
  } cases[] = {
      {"T1", 30 * kDay, false},
      {"7_1.tmp", life, false},
      {"7_2.tmp", life - 1, true},
      {"T2", 0, true},
  };
  for (const auto& c : cases) setModified(record(c.name), h.clock.now() - c.age);
  // Half written once and left; a file of another name; another agent's.
  const std::string left = records + "/0123456789abcdef0123456789abcdef.made.new";
  const std::string notes = records + "/notes.made";
  const std::string others = h.temp("agent2_made");
  makeDir(others);
  const std::string theirs = others + "/00000000000000000000000000000000.made";
  for (const std::string& path : {left, notes, theirs}) {
    writeFile(path);
    setModified(path, h.clock.now() - 30 * kDay);
  }

  ft::StoreCleanup cleanup{
      tstring(h.tempDir.c_str()), h.clock.now(), life, {}, h.context->ownFilePrefix()};
  EXPECT_EQ(ft::deleteOldStatusStores(cleanup), 0u);  // records are not stores
  for (const auto& c : cases) {
    EXPECT_EQ(ft::recordedName(directory, c.name), c.kept ? c.name : "") << c.name;
  }
  EXPECT_FALSE(exists(left));
  EXPECT_TRUE(exists(notes));
  EXPECT_TRUE(exists(theirs));
  EXPECT_FALSE(h.logged("U00011494")) << h.logText();

  // An agent that never recorded anything: nothing to walk, nothing made.
  const ft::StoreCleanup none{tstring(h.tempDir.c_str()), h.clock.now(), life, {}, "agent3_"};
  EXPECT_EQ(ft::deleteOldStatusStores(none), 0u);
  EXPECT_FALSE(exists(h.temp("agent3_made")));
  EXPECT_FALSE(h.logged("U00011494")) << h.logText();
}

TEST(HousekeepingStores, AnUndeletableFileIsLoggedAndTheRunGoesOn) {
  Housekeeping h;
  for (int id = 1; id <= 6; ++id) h.old("FT" + std::to_string(id) + ".sts", 5 * kDay);
  // A read-only file is refused (5), wherever the listing meets it.
  ASSERT_EQ(::chmod(h.temp("FT3.sts").c_str(), 0400), 0);
  ft::StoreCleanup cleanup{tstring(h.tempDir.c_str()), h.clock.now(), 3 * kDay, {}, ""};
  EXPECT_EQ(ft::deleteOldStatusStores(cleanup), 5u);
  EXPECT_TRUE(exists(h.temp("FT3.sts")));
  for (int id : {1, 2, 4, 5, 6}) EXPECT_FALSE(exists(h.temp("FT" + std::to_string(id) + ".sts")));
  EXPECT_TRUE(h.logged("U00011494 0|" + h.temp("FT3.sts") + "|5 ")) << h.logText();
}

TEST(HousekeepingStores, LifeZeroTakesEveryStoreNotInUse) {
  Housekeeping h(0);
  h.old("FT1.sts", 0);
  h.old("O7.ftx", 0);
  h.old("FT7.sts", 0);
  ft::StoreCleanup cleanup{tstring(h.tempDir.c_str()), h.clock.now(), 0, {7}, ""};
  EXPECT_EQ(ft::deleteOldStatusStores(cleanup), 1u);
  EXPECT_TRUE(exists(h.temp("O7.ftx")));
  EXPECT_TRUE(exists(h.temp("FT7.sts")));
}

// The task collects its settings on the calling (loop) thread and deletes on
// a worker: the caller is back while the walk is held, and a second run
// meanwhile does nothing. It walks for its agent ("agent.ini": the prefix
// "agent_"), never taking another's.
TEST(HousekeepingStores, TheTaskWalksOnAWorkerOneRunAtATime) {
  Housekeeping h(3);
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    h.old(h.own("FT" + std::string(ft::StatusStore::base26(1000 + i).c_str()) + ".sts"), 4 * kDay);
  }
  h.old(h.own("FT1.sts"), 2 * kDay);
  h.old("FT5.sts", 4 * kDay);  // the default agent's, beside this one's: not this walk's
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<pid_t> walker;
  ft::DeleteStatusStoreTask::walkHook = [&] {
    walker.set_value(::gettid());
    released.wait();
  };
  ft::WalkState& walks = ft::DeleteStatusStoreTask::walks();
  const std::uint64_t before = walks.finished();
  ft::DeleteStatusStoreTask& task = ft::DeleteStatusStoreTask::getInstance();
  task.run();
  EXPECT_NE(walker.get_future().get(), ::gettid());
  EXPECT_TRUE(walks.running());
  task.run();  // the walk before has not ended: nothing
  EXPECT_TRUE(
      exists(h.temp(h.own("FT" + std::string(ft::StatusStore::base26(1000).c_str()) + ".sts"))));
  release.set_value();
  ASSERT_TRUE(walks.waitFinished(before + 1, std::chrono::seconds(60)));
  EXPECT_FALSE(walks.running());
  EXPECT_EQ(walks.finished(), before + 1);
  std::set<std::string> left;
  sys::DirectoryStream listing{sys::Path(tstring(h.tempDir.c_str()))};
  while (listing.next()) left.insert(listing.current().getFileName().c_str());
  EXPECT_EQ(left, (std::set<std::string>{h.own("FT1.sts"), "FT5.sts"}));
}

// A new session that continues an old store (restart '1' with ah_idnr2)
// while a walk runs: the walk's list of sessions was taken before, yet the
// store and report it reopens stay; once the session is gone they go.
TEST(HousekeepingStores, AStoreASessionContinuesMeanwhileStays) {
  fttx::Engine engine;  // sessions run as the agent
  jxtest::FixedClock clock;
  clock.millis = kMarch15Noon * 1000;
  jxtest::InstalledClock installed{clock};
  msg::Builder environment(msg::EXSTRTQ2::kRow);
  environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
  environment.setInt(msg::EXSTRTQ2::ft_rst_life, 3);
  const auto answer = environment.bytes();
  std::memset(engine.context->environment, 0, sizeof engine.context->environment);
  std::memcpy(engine.context->environment, answer.data(),
              std::min(answer.size(), sizeof engine.context->environment));
  const std::int32_t old = 4711;
  const std::string store = engine.storePath(old);
  const std::string report = engine.reportPath(old);
  for (const std::string& path : {store, report}) {
    writeFile(path);
    setModified(path, clock.now() - 4 * kDay);
  }
  std::promise<void> reached;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  ft::DeleteStatusStoreTask::walkHook = [&] {
    reached.set_value();
    going.wait();
  };
  ft::WalkState& walks = ft::DeleteStatusStoreTask::walks();
  const std::uint64_t before = walks.finished();
  ft::DeleteStatusStoreTask& task = ft::DeleteStatusStoreTask::getInstance();
  task.run();  // no session is listed yet
  reached.get_future().get();
  // Meanwhile the loop takes a request that continues the old transfer.
  fttx::Request request;
  request.id = 4800;
  request.restart = '1';
  std::vector<std::uint8_t> bytes = request.bytes();
  fttx::put(bytes, 20, old, 4);  // ah_idnr2
  auto session = std::make_unique<ft::TransferSession>(engine.module);
  try {
    session->openSend(bytes);
  } catch (const RuntimeException& e) {
    ADD_FAILURE() << e.what();  // the walk must still be let go
  }
  go.set_value();
  ASSERT_TRUE(walks.waitFinished(before + 1, std::chrono::seconds(60)));
  ft::DeleteStatusStoreTask::walkHook = nullptr;
  EXPECT_TRUE(exists(store));
  EXPECT_TRUE(exists(report));

  session.reset();
  task.run();
  ASSERT_TRUE(walks.waitFinished(before + 2, std::chrono::seconds(60)));
  EXPECT_FALSE(exists(store));
  EXPECT_FALSE(exists(report));
}

// A negative number of days from the logon answer would take everything: no run.
TEST(HousekeepingStores, NegativeDaysRunNothing) {
  Housekeeping h(-1, -1);
  h.old("FT1.sts", 30 * kDay);
  makeDir(h.backup("1"));
  makeDir(h.backup("1/20240101"));
  const std::uint64_t stores = ft::DeleteStatusStoreTask::walks().finished();
  const std::uint64_t backups = ft::BkCleanupTask::walks().finished();
  ft::DeleteStatusStoreTask::getInstance().run();
  ft::BkCleanupTask::getInstance().run();
  EXPECT_FALSE(ft::DeleteStatusStoreTask::walks().running());
  EXPECT_FALSE(ft::BkCleanupTask::walks().running());
  EXPECT_EQ(ft::DeleteStatusStoreTask::walks().finished(), stores);
  EXPECT_EQ(ft::BkCleanupTask::walks().finished(), backups);
  EXPECT_TRUE(exists(h.temp("FT1.sts")));
  EXPECT_TRUE(exists(h.backup("1/20240101")));
}

// Backups below the backup directory of the fixture, on 15 March 2024 with
// rb_rt_time 7: the cutoff is 8 March.
TEST(HousekeepingBackups, DatedDirectoriesUpToTheCutoffGo) {
  Housekeeping h;
  for (const char* d :
       {"1", "1/20240308", "1/20240308/sub", "1/20240309", "1/2024030", "1/2024-03-01",
        "1/20240101", "12a", "12a/20240101", "2", "2/20240201", "4", "5", "5/20240101x"}) {
    makeDir(h.backup(d));
  }
  writeFile(h.backup("1/20240308/sub/file"));
  writeFile(h.backup("1/20240309/file"));
  writeFile(h.backup("4/20240101"));  // a file of a dated name
  // A link in a dated directory goes as a link; its target stays.
  makeDir(h.dir.file("elsewhere"));
  writeFile(h.dir.file("elsewhere/keep"));
  ASSERT_EQ(::symlink(h.dir.file("elsewhere").c_str(), h.backup("2/20240201/link").c_str()), 0);
  // A numbered link to a directory is not entered.
  makeDir(h.dir.file("linked"));
  makeDir(h.dir.file("linked/20240101"));
  ASSERT_EQ(::symlink(h.dir.file("linked").c_str(), h.backup("3").c_str()), 0);

  ft::BackupCleanup cleanup{tstring(h.backupDir.c_str()), "20240308"};
  EXPECT_EQ(ft::deleteOldBackups(cleanup), 3u);
  for (const char* gone : {"1/20240308", "1/20240101", "2/20240201"}) {
    EXPECT_FALSE(exists(h.backup(gone))) << gone;
  }
  for (const char* kept : {"1/20240309/file", "1/2024030", "1/2024-03-01", "12a/20240101",
                           "4/20240101", "5/20240101x", "2", "3"}) {
    EXPECT_TRUE(exists(h.backup(kept))) << kept;
  }
  EXPECT_TRUE(exists(h.dir.file("elsewhere/keep")));
  EXPECT_TRUE(exists(h.dir.file("linked/20240101")));
  EXPECT_FALSE(h.logged("U00063054"));
}

TEST(HousekeepingBackups, AFailureIsLoggedAndTheOthersAreStillCleaned) {
  Housekeeping h;
  for (const char* d : {"1", "1/20240301", "1/20240302", "2", "2/20240301"}) makeDir(h.backup(d));
  writeFile(h.backup("1/20240301/readonly"));
  ASSERT_EQ(::chmod(h.backup("1/20240301/readonly").c_str(), 0400), 0);
  ft::BackupCleanup cleanup{tstring(h.backupDir.c_str()), "20240308"};
  EXPECT_EQ(ft::deleteOldBackups(cleanup), 2u);
  EXPECT_TRUE(exists(h.backup("1/20240301/readonly")));
  EXPECT_FALSE(exists(h.backup("1/20240302")));
  EXPECT_FALSE(exists(h.backup("2/20240301")));
  EXPECT_TRUE(h.logged("U00063054 5 ")) << h.logText();
}

TEST(HousekeepingBackups, TheTaskTakesTheCutoffFromTheClockAndRunsOnAWorker) {
  Housekeeping h(3, 7);
  for (const char* d : {"9", "9/20240308", "9/20240309"}) makeDir(h.backup(d));
  std::promise<pid_t> walker;
  ft::BkCleanupTask::walkHook = [&] { walker.set_value(::gettid()); };
  ft::WalkState& walks = ft::BkCleanupTask::walks();
  const std::uint64_t before = walks.finished();
  ft::BkCleanupTask::getInstance().run();
  EXPECT_NE(walker.get_future().get(), ::gettid());
  ASSERT_TRUE(walks.waitFinished(before + 1, std::chrono::seconds(60)));
  EXPECT_FALSE(exists(h.backup("9/20240308")));
  EXPECT_TRUE(exists(h.backup("9/20240309")));
}

// The module's connect puts both tasks on its timer at the next time of day
// of the logon answer (the fixed clock says 12:00:00 local), listed once
// however often the agent connects; the close takes the delete task off, the
// backup task stays.
TEST(HousekeepingSchedule, ConnectSchedulesTodayOrTomorrowOnce) {
  Housekeeping h;
  ft::TransferContext module;
  for (int connect = 0; connect < 2; ++connect) {
    const std::int64_t before = ::time(nullptr);
    module.onConnect();
    const std::int64_t after = ::time(nullptr);
    ft::DeleteStatusStoreTask& stores = ft::DeleteStatusStoreTask::getInstance();
    ft::BkCleanupTask& backups = ft::BkCleanupTask::getInstance();
    // 14:30:00 is still ahead today; 02:00:05 comes tomorrow.
    EXPECT_GE(stores.nextRun(), before + 9000);
    EXPECT_LE(stores.nextRun(), after + 9000);
    EXPECT_GE(backups.nextRun(), before + 50405);
    EXPECT_LE(backups.nextRun(), after + 50405);
    EXPECT_EQ(stores.period(), 86400);
    EXPECT_EQ(backups.period(), 86400);
  }
  ft::DeleteStatusStoreTask& stores = ft::DeleteStatusStoreTask::getInstance();
  ft::BkCleanupTask& backups = ft::BkCleanupTask::getInstance();
  EXPECT_TRUE(module.timer.cancel(&stores));
  EXPECT_FALSE(module.timer.cancel(&stores));  // it was listed once
  EXPECT_TRUE(module.timer.cancel(&backups));
  EXPECT_FALSE(module.timer.cancel(&backups));

  module.onConnect();
  module.ftxClose();
  EXPECT_TRUE(module.timer.cancel(&backups));  // the backup task stays
  // The delete task went with the close: the next one is new, unscheduled.
  EXPECT_EQ(ft::DeleteStatusStoreTask::getInstance().nextRun(), -1);
}

}  // namespace housekeeping_test
