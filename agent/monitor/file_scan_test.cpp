// FSCAN as the agent (logon off, anonymous_fe "Y"): the answer FSCANQU read
// at its layout's offsets, the conditions, the criterion that is refused
// and the log lines of a request.
#include "agent/monitor/file_scan.h"

#include <string>
#include <vector>

#include "agent/monitor/monitor_test_util.h"

namespace filescantest {

using montest::Criterion;
using montest::Fscanqu;

class FileScanTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir.file(name);
    jxtest::writeFile(path, content);
    return path;
  }
  Fscanqu scan(std::int32_t id, char condition, const std::vector<Criterion>& criteria) {
    const montest::Sent sent = f.ask(montest::fscan(id, condition, criteria));
    EXPECT_EQ(sent.module, "JXSRVTST");
    const Fscanqu q = montest::fscanqu(sent.bytes);
    EXPECT_EQ(q.id, id);
    return q;
  }

  jxtest::TempDir dir;
  montest::ModuleFixture f;
};

TEST_F(FileScanTest, ConditionsOverCriteria) {
  const std::string one = file("one.txt", "first line\nsecond\n");
  const std::string two = file("two.txt", "other\n");
  const struct {
    char condition;
    std::vector<Criterion> criteria;
    std::int32_t retcode;
  } cases[] = {
      // Only the second criterion holds.
      {'O', {{one, "absent", 'C'}, {two, "other", 'C'}}, 1},
      {'A', {{one, "absent", 'C'}, {two, "other", 'C'}}, 0},
      {'A', {{one, "first", 'C'}, {two, "absent", 'N'}}, 1},
      {'A', {{"  " + one + "  ", "  second  ", 'C'}}, 1},  // both fields trimmed
      {'X', {{one, "second", 'N'}, {two, "x", 'C'}}, 0},   // any other condition is OR
  };
  std::int32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    const Fscanqu q = scan(++id, c.condition, c.criteria);
    EXPECT_EQ(q.retcode, c.retcode);
    EXPECT_EQ(q.number, 0);
    EXPECT_EQ(q.insert, "");
    EXPECT_TRUE(f.agent.logged("U02001060 " + std::to_string(id) + "|"));
    EXPECT_TRUE(f.agent.logged("U02001061 " + std::to_string(id) + "|"));
  }
}

TEST_F(FileScanTest, TheSecondOfThreeRefusedEndsTheRequest) {
  const std::string one = file("one.txt", "x\n");
  const std::string pattern = dir.file("*.none");
  // Read, the third would fail otherwise (a directory that does not exist).
  const Fscanqu q =
      scan(7, 'A', {{one, "x", 'C'}, {pattern, "x", 'C'}, {dir.file("missing/*.txt"), "x", 'C'}});
  EXPECT_EQ(q.retcode, 2);
  EXPECT_EQ(q.number, 2001054);
  EXPECT_EQ(q.insert, pattern);
  EXPECT_TRUE(f.agent.logged("U02001054 " + pattern)) << f.agent.logText();
  EXPECT_TRUE(f.agent.logged("U02001062 7|"));
  EXPECT_FALSE(f.agent.logged("U02001061 7|"));
  EXPECT_FALSE(f.agent.logged("U02001050 "));
  // The same third criterion alone: a system error.
  const Fscanqu third = scan(8, 'A', {{dir.file("missing/*.txt"), "x", 'C'}});
  EXPECT_EQ(third.retcode, 2);
  EXPECT_EQ(third.number, 2001050);
  EXPECT_EQ(third.insert, "2 - ENOENT: No such file or directory|");
  EXPECT_TRUE(f.agent.logged("U02001062 8|"));
}

TEST_F(FileScanTest, CriteriaOutsideTheMessageAreRefused) {
  const std::string one = file("one.txt", "x\n");
  montest::Bytes request = montest::fscan(9, 'A', {{one, "x", 'C'}});
  montest::put32(request, 284, 3);  // three declared, one there
  const Fscanqu q = montest::fscanqu(f.ask(request).bytes);
  EXPECT_EQ(q.retcode, 2);
  EXPECT_EQ(q.number, 2001050);
}

}  // namespace filescantest
