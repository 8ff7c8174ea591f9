// Directory information (FH_PINF) of both file-event versions on fixture
// trees: counts, path forms, links, the depth limit, the timeout on a fixed
// clock, volume figures against statvfs and the failures' answers. The
// requests and answers are written and read at the layouts' offsets
// (monitor_test_util.h).
#include "agent/monitor/directory_info.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/monitor/monitor_test_util.h"
#include "platform/thread_identity.h"
#include "tests/support/fixed_clock.h"

namespace dirinfotest {

using montest::Apinf;
using montest::Aquit;
using montest::Bytes;

void makeFile(const std::string& path, std::size_t size) {
  jxtest::writeFile(path, std::string(size, 'x'));
}

// root/ a.log(3) b.txt(10) empty.txt(0) emptydir/ sub/c.log(5)
// sub/deep/d.log(7) sub/deep/deeper/e.txt(1), and a "System Volume
// Information" directory at two levels, with files that must never count.
class Tree {
 public:
  Tree() {
    ::chmod(dir.path().c_str(), 0755);
    for (const char* d :
         {"root", "root/emptydir", "root/sub", "root/sub/deep", "root/sub/deep/deeper",
          "root/System Volume Information", "root/sub/System Volume Information"}) {
      ::mkdir(dir.file(d).c_str(), 0755);
    }
    makeFile(dir.file("root/a.log"), 3);
    makeFile(dir.file("root/b.txt"), 10);
    makeFile(dir.file("root/empty.txt"), 0);
    makeFile(dir.file("root/sub/c.log"), 5);
    makeFile(dir.file("root/sub/deep/d.log"), 7);
    makeFile(dir.file("root/sub/deep/deeper/e.txt"), 1);
    makeFile(dir.file("root/System Volume Information/hidden.log"), 100);
    makeFile(dir.file("root/sub/System Volume Information/x"), 9);
  }
  std::string root() const { return dir.file("root"); }

  jxtest::TempDir dir;
};

struct Count {
  std::int32_t files;
  std::int32_t folders;
  std::int64_t bytes;
};

Apinf countV1(const std::string& path, bool subdirectories, fe::CountLimits limits = {}) {
  const Bytes request = montest::fhPinf(path, 77, subdirectories);
  return montest::apinf(fe::countDirectoryInfo(request.data(), request.size(), limits));
}

struct PathCase {
  const char* name;
  std::string path;  // below the tree's directory
  bool subdirectories;
  Count v1;
  Count v2;  // usedszeofiles for the bytes
};

TEST(DirectoryInfoTest, CountsOfBothVersionsByPathForm) {
  Tree tree;
  montest::ModuleFixture v2;
  const std::vector<PathCase> cases = {
      {"directory with subdirectories", "root", true, {6, 4, 26}, {6, 4, 26}},
      {"directory alone", "root", false, {3, 2, 13}, {3, 3, 13}},
      {"trailing slash", "root/", true, {6, 4, 26}, {6, 4, 26}},
      {"backslashes", "root\\sub\\", true, {3, 2, 13}, {3, 2, 13}},
      {"a file alone", "root/a.log", false, {1, 2, 3}, {1, 0, 3}},
      {"a file sought below its directory", "root/a.log", true, {1, 4, 3}, {1, 4, 3}},
      {"a pattern in other case", "root/*.LOG", false, {1, 2, 3}, {1, 2, 3}},
      {"a pattern below", "root/*.LOG", true, {3, 4, 15}, {3, 4, 15}},
      {"a '?' pattern", "root/?.txt", true, {2, 4, 11}, {2, 4, 11}},
      {"a missing file alone", "root/none.log", false, {0, 0, 0}, {0, 0, 0}},
      {"a missing file sought below its directory", "root/none.log", true, {0, 4, 0}, {0, 0, 0}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree.dir.path() + "/" + c.path;
    const Apinf one = countV1(path, c.subdirectories);
    EXPECT_EQ(one.files, c.v1.files);
    EXPECT_EQ(one.folders, c.v1.folders);
    EXPECT_EQ(one.size, c.v1.bytes);
    EXPECT_EQ(one.usedSize, c.v1.bytes);
    EXPECT_EQ(one.bytesPerUnit, 1);
    EXPECT_EQ(one.relable, 0);
    EXPECT_GT(one.total, 0);

    const montest::Sent sent = v2.ask(montest::fhPinf(path, 78, c.subdirectories));
    if (std::string(c.name) == "a missing file sought below its directory") {
      // Version 2 lists the missing path itself.
      const Aquit a = montest::aquit(sent.bytes);
      EXPECT_EQ(a.number, 11700);
      EXPECT_EQ(a.insert, path);
      EXPECT_TRUE(v2.agent.logged("U00065011 78|" + path + "|")) << v2.agent.logText();
      continue;
    }
    const Apinf two = montest::apinf(sent.bytes);
    EXPECT_EQ(two.files, c.v2.files);
    EXPECT_EQ(two.folders, c.v2.folders);
    EXPECT_EQ(two.size, 0);
    EXPECT_EQ(two.usedSize, c.v2.bytes);
    EXPECT_EQ(two.bytesPerUnit, 1);
  }
}

TEST(DirectoryInfoTest, AnswersGoToTheSenderWithTheHeadersTheyTake) {
  Tree tree;
  montest::ModuleFixture v2;
  const montest::Sent sent = v2.ask(montest::fhPinf(tree.root(), 79, true));
  EXPECT_EQ(sent.connection, "CP1");
  EXPECT_EQ(sent.module, "JXSRVTST");
  EXPECT_EQ(sent.conversation, 31u);
  // Version 2 keeps the request's header but the name.
  EXPECT_EQ(Bytes(sent.bytes.begin(), sent.bytes.begin() + 16), [] {
    Bytes h = montest::header("FH_APINF", 16);
    return h;
  }());
  EXPECT_TRUE(v2.agent.logged("U02000234 ")) << v2.agent.logText();
  // The thread logs its end after its answer went: wait for it.
  bool ended = false;
  for (int i = 0; i < 6000 && !(ended = v2.agent.logged("U02000135 ")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << v2.agent.logText();

  // Version 1: "01" and the numeric fields.
  Bytes request = montest::fhPinf(tree.root() + "/nothing/below", 80, false);
  request[9] = '3';
  const Aquit a = montest::aquit(fe::countDirectoryInfo(request.data(), request.size(), {}));
  EXPECT_EQ(a.number, 11700);
  EXPECT_EQ(a.insert, tree.root() + "/nothing/below|");
  EXPECT_EQ(a.id, 80);
  EXPECT_EQ(a.messageType, "FH_PINF ");
  EXPECT_EQ(a.systemText.rfind("3 - ", 0), 0u) << a.systemText;
}

TEST(DirectoryInfoTest, LinksAreFilesOfTheirOwnSizeAndNeverEntered) {
  Tree tree;
  const std::string dir = tree.dir.file("links");
  ::mkdir(dir.c_str(), 0755);
  makeFile(dir + "/f", 4);
  ASSERT_EQ(::symlink("f", (dir + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(tree.root().c_str(), (dir + "/to-tree").c_str()), 0);
  ASSERT_EQ(::symlink(".", (dir + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir + "/dangling").c_str()), 0);
  const std::int64_t bytes = 4 + 1 + static_cast<std::int64_t>(tree.root().size()) + 1 + 7;
  const Apinf one = countV1(dir, true);
  EXPECT_EQ(one.files, 5);
  EXPECT_EQ(one.folders, 0);
  EXPECT_EQ(one.size, bytes);
  montest::ModuleFixture v2;
  const Apinf two = montest::apinf(v2.ask(montest::fhPinf(dir, 81, true)).bytes);
  EXPECT_EQ(two.files, 5);
  EXPECT_EQ(two.folders, 0);
  EXPECT_EQ(two.usedSize, bytes);
  // A link named by the request is a file too.
  const Apinf named = montest::apinf(v2.ask(montest::fhPinf(dir + "/to-tree", 82, false)).bytes);
  EXPECT_EQ(named.files, 1);
  EXPECT_EQ(named.usedSize, static_cast<std::int64_t>(tree.root().size()));
}

TEST(DirectoryInfoTest, VolumeFiguresAreStatvfsOfTheNearestExistingDirectory) {
  Tree tree;
  struct statvfs before, after;
  ASSERT_EQ(::statvfs(tree.root().c_str(), &before), 0);
  const Apinf one = countV1(tree.root() + "/none.log", false);
  montest::ModuleFixture v2;
  const Apinf two =
      montest::apinf(v2.ask(montest::fhPinf(tree.root() + "/no/such/dir", 83, false)).bytes);
  ASSERT_EQ(::statvfs(tree.root().c_str(), &after), 0);
  const auto unit = static_cast<std::int64_t>(before.f_frsize);
  // Other tests write meanwhile: the free figure lies within what statvfs saw around it.
  const std::int64_t slack = 64 << 20;
  const std::int64_t low = std::min(before.f_bfree, after.f_bfree) * unit - slack;
  const std::int64_t high = std::max(before.f_bfree, after.f_bfree) * unit + slack;
  for (const Apinf& a : {one, two}) {
    EXPECT_EQ(a.total, static_cast<std::int64_t>(before.f_blocks) * unit);
    EXPECT_GE(a.free, low);
    EXPECT_LE(a.free, high);
    EXPECT_EQ(a.used, a.total - a.free);
  }
}

TEST(DirectoryInfoTest, DriveLetterAndUncPathsAreRefused) {
  montest::ModuleFixture v2;
  for (const char* path : {"C:\\data", "\\\\server\\share\\x"}) {
    SCOPED_TRACE(path);
    const Bytes request = montest::fhPinf(path, 84, false);
    const Aquit one = montest::aquit(fe::countDirectoryInfo(request.data(), request.size(), {}));
    EXPECT_EQ(one.number, 11700);
    EXPECT_EQ(one.systemText.rfind("3 - ", 0), 0u) << one.systemText;
    const Aquit two = montest::aquit(v2.ask(montest::fhPinf(path, 84, false)).bytes);
    EXPECT_EQ(two.number, 11700);
  }
  EXPECT_TRUE(v2.agent.logged("U02001040 statvfs|3|")) << v2.agent.logText();
  EXPECT_TRUE(v2.agent.logged("U00065008 84|")) << v2.agent.logText();
}

struct DepthCase {
  int version;
  bool subdirectories;
  Count expected;
  bool logged;  // 2000226
};

TEST(DirectoryInfoTest, DepthLimitKeepsSubdirectoriesOutAndIsLoggedOnce) {
  Tree tree;
  const std::vector<DepthCase> cases = {
      {1, true, {3, 0, 13}, true},
      {1, false, {3, 0, 13}, true},
      {2, true, {3, 2, 13}, true},
      {2, false, {3, 3, 13}, false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.subdirectories ? " with" : " without"));
    montest::ModuleFixture f("[GLOBAL]\nlogon=0\nFileProcessingMaxDepth=1\n",
                             c.version == 1 ? '1' : '2');
    EXPECT_EQ(f.module.maxDepth(), 1);
    const Apinf a = montest::apinf(f.ask(montest::fhPinf(tree.root(), 90, c.subdirectories)).bytes);
    EXPECT_EQ(a.files, c.expected.files);
    EXPECT_EQ(a.folders, c.expected.folders);
    EXPECT_EQ(a.usedSize, c.expected.bytes);
    const std::string log = f.agent.logText();
    const std::string line = "U02000226 90|1|FileProcessingMaxDepth|";
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, c.logged ? 1u : 0u) << log;
  }
  // Two levels: the second level's directories are counted by version 2 only.
  montest::ModuleFixture v2("[GLOBAL]\nlogon=0\nFileProcessingMaxDepth=2\n");
  const Apinf a = montest::apinf(v2.ask(montest::fhPinf(tree.root(), 91, true)).bytes);
  EXPECT_EQ(a.files, 4);
  EXPECT_EQ(a.folders, 3);
  const Apinf b = countV1(tree.root(), true, {2, 0, nullptr});
  EXPECT_EQ(b.files, 4);
  EXPECT_EQ(b.folders, 2);
}

// Whole numbers (the start refuses others, agent_context_test.cpp); -1 stands for 0.
// Each read by its leading digits, as the start's check reads them (it warns
// of the rest); below 0 is no limit.
TEST(DirectoryInfoTest, SettingsAreReadByTheirLeadingDigits) {
  const struct {
    const char* depth;
    const char* timeout;
    std::int32_t expectedDepth;
    std::int32_t expectedTimeout;
  } cases[] = {{"12", "-1", 12, 0},        {"-1", "", 0, 0},
               {"", "30", 0, 30},          {"12ab", "5 # c", 12, 5},
               {"abc", "\"7\" ; s", 0, 7}, {"-2x", "9999999999", 0, INT32_MAX}};
  for (const auto& c : cases) {
    montest::ModuleFixture f(std::string("[GLOBAL]\nlogon=0\nFileProcessingMaxDepth=") + c.depth +
                             "\nFileProcessingTimeout=" + c.timeout + "\n");
    EXPECT_EQ(f.module.maxDepth(), c.expectedDepth) << c.depth;
    EXPECT_EQ(f.module.timeout(), c.expectedTimeout) << c.timeout;
  }
}

TEST(DirectoryInfoTest, TimeoutOnAFixedClockAnswers2000227) {
  Tree tree;
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  // Every entry a count looks at takes 11 seconds of the fixed clock.
  montest::Seams seams({{}, [&clock](const char*) { clock.elapse(11000); }, {}});
  for (char version : {'1', '2'}) {
    SCOPED_TRACE(version);
    montest::ModuleFixture f("[GLOBAL]\nlogon=0\nFileProcessingTimeout=20\n", version);
    const Aquit a = montest::aquit(f.ask(montest::fhPinf(tree.root(), 92, true)).bytes);
    EXPECT_EQ(a.number, 2000227);
    EXPECT_EQ(a.insert, "92|20|FileProcessingTimeout|");
    EXPECT_EQ(a.id, 92);
    EXPECT_EQ(a.messageType, "FH_PINF ");
    EXPECT_EQ(f.agent.logged("U02000227 92|20|FileProcessingTimeout|"), version == '1');
  }
  // Without a timeout the same count ends.
  montest::ModuleFixture f("[GLOBAL]\nlogon=0\n", '1');
  EXPECT_EQ(montest::apinf(f.ask(montest::fhPinf(tree.root(), 93, true)).bytes).files, 6);
}

// Version 1 counts as the agent; a directory the agent may not list ends the
// count with 11700, its pattern in the system text, and 11707 logged.
TEST(DirectoryInfoTest, ADirectoryThatCannotBeListed) {
  Tree tree;
  const std::string closed = tree.root() + "/sub/closed";
  ::mkdir(closed.c_str(), 0700);
  jxtest::AgentContextFixture agent;
  // The count runs as nobody on this thread when the test runs as root.
  const bool switched = ::geteuid() == 0;
  if (switched) {
    ASSERT_EQ(platform::setThreadIdentity({65534, 65534, {}}).code, 0);
  }
  const Bytes request = montest::fhPinf(tree.root(), 94, true);
  const Bytes answer = fe::countDirectoryInfo(request.data(), request.size(), {});
  if (switched) platform::revertThreadIdentity();
  const Aquit a = montest::aquit(answer);
  EXPECT_EQ(a.number, 11700);
  EXPECT_EQ(a.insert, tree.root() + "|");
  EXPECT_EQ(a.systemText, "5 - EACCES: Permission denied (" + closed + "/*)");
  EXPECT_TRUE(agent.logged("U00011707 " + closed + "/*|94|")) << agent.logText();
}

}  // namespace dirinfotest
