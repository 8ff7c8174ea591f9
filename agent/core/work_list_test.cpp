#include "agent/core/work_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/base/trace_test_util.h"
#include "agent/core/context_test_util.h"

namespace {

using namespace jx7;

struct Header {
  std::uint8_t bytes[kRequestHeaderSize];
  explicit Header(std::uint16_t client, const char* name = "EXAKTJ  ") {
    std::memcpy(bytes, name, 8);
    std::memcpy(bytes + 8, "01", 2);
    bytes[10] = static_cast<std::uint8_t>(client);
    bytes[11] = static_cast<std::uint8_t>(client >> 8);
    bytes[12] = 0x44;
    bytes[13] = 0x33;
    bytes[14] = 0x22;
    bytes[15] = 0x11;
  }
};

class Job : public JP_Area {
 public:
  using JP_Area::JP_Area;
  std::int32_t jobNumber() const override { return 77; }
};

TEST(WorkListTest, UnlinkAndAppend) {
  WorkList* head = nullptr;
  {
    WorkArea only(&head, Header(1).bytes, 1);
    EXPECT_EQ(head, &only);
    EXPECT_EQ(only.previous(), &only);
    EXPECT_EQ(head->count(), 1);
  }
  EXPECT_EQ(head, nullptr);

  auto* a = new WorkArea(&head, Header(1).bytes, 1);
  auto* b = new WorkArea(&head, Header(1).bytes, 2);
  auto* c = new WorkArea(&head, Header(1).bytes, 3);
  EXPECT_EQ(head->count(), 3);
  EXPECT_EQ(a->previous(), c);
  delete c;  // the last of three
  EXPECT_EQ(a->previous(), b);
  EXPECT_EQ(b->next(), nullptr);
  auto* d = new WorkArea(&head, Header(1).bytes, 4);
  EXPECT_EQ(b->next(), d);
  EXPECT_EQ(d->previous(), b);
  EXPECT_EQ(a->previous(), d);
  delete b;  // a middle item
  EXPECT_EQ(a->next(), d);
  EXPECT_EQ(d->previous(), a);
  delete a;  // the first item: the head moves on and takes the last link
  EXPECT_EQ(head, d);
  EXPECT_EQ(d->previous(), d);
  EXPECT_EQ(head->count(), 1);
  delete d;
  EXPECT_EQ(head, nullptr);

  WorkArea loose(nullptr, Header(1).bytes, 9);  // in no list: unlink does nothing
  loose.unlink();
  EXPECT_EQ(loose.anchor(), nullptr);
}

TEST(WorkListTest, FindByNumberAndClient) {
  WorkList* head = nullptr;
  WorkArea a(&head, Header(1).bytes, 10);
  WorkArea b(&head, Header(2).bytes, 10);
  WorkArea c(&head, Header(2).bytes, 11);
  EXPECT_EQ(head->find(10, 2), &b);
  EXPECT_EQ(head->find(11, 1), nullptr);
  EXPECT_EQ(head->find(10, 1), &a);
  EXPECT_EQ(b.find(10, 1), nullptr);  // from this item on
  EXPECT_EQ(a.userId(), 0x11223344);
  EXPECT_EQ(b.client(), 2);
}

TEST(WorkListTest, JobStatusRules) {
  const struct {
    std::int32_t before;
    char status;
    std::int32_t value;
    std::int32_t after;
  } cases[] = {
      {0, 'A', 0, 123}, {0, 'A', 5, 5}, {123, 'A', 5, 123}, {9, 'E', 4, 0}, {0, 'E', 0, 0},
      {3, 'V', 0, 3},   {3, 'V', 8, 8}, {3, 'R', 8, 3},     {3, 'W', 8, 3},
  };
  for (const auto& c : cases) {
    Job job(Header(1).bytes, 1, "JOB", "name");
    job.returnCode = c.before;
    job.setStatus(c.status, c.value);
    EXPECT_EQ(job.status, c.status);
    EXPECT_EQ(job.returnCode, c.after) << c.status << c.before << "/" << c.value;
  }

  Job job(Header(1).bytes, 1, "JOB", "name");
  EXPECT_EQ(job.lastRunningStatus, 'W');
  job.setStatus('W', 0);
  EXPECT_TRUE(job.isRunning());
  job.finish();  // still running: nothing
  EXPECT_EQ(job.status, 'W');
  job.setStatus('R', 0);
  EXPECT_EQ(job.lastRunningStatus, 'R');
  job.setStatus('A', 0);
  EXPECT_TRUE(job.isEnded());
  EXPECT_FALSE(job.isRunning());
  job.setStatus('A', 5);
  EXPECT_EQ(job.returnCode, 123);
  job.finish();
  EXPECT_EQ(job.status, 'R');
  EXPECT_EQ(std::string(job.lastMessageName, 8), "EXAKTJ  ");
  EXPECT_EQ(job.anchor(), nullptr);
}

TEST(WorkListTest, StatusIsTracedAtJclThree) {
  jxtest::RecordingTrace trace;
  TraceLevels levels;
  ITrace* previousTrace = setAgentTrace(&trace);
  TraceLevels* previousLevels = setAgentTraceLevels(&levels);
  Job job(Header(1).bytes, 1, "JOB", "name");
  levels.set(kTraceJcl, '2');
  job.setStatus('R', 0);
  levels.set(kTraceJcl, '3');
  job.setStatus('A', 0);
  setAgentTrace(previousTrace);
  setAgentTraceLevels(previousLevels);
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"job 77 status = A, retCode = 123"}));
}

TEST(WorkListTest, JobIdentity) {
  WorkList* head = nullptr;
  const std::string longName(250, 'j');
  Job attached(&head, Header(0x0102).bytes, 4711, "LOGTYPE12", longName.c_str());
  EXPECT_EQ(head, &attached);
  const JobID& id = *attached.jobId;
  EXPECT_EQ(std::string(id.name), std::string(200, 'j'));
  EXPECT_EQ(std::string(id.type, 8), "LOGTYPE1");
  EXPECT_EQ(id.client, 0x0102);
  EXPECT_EQ(id.userId, 0x11223344);
  EXPECT_EQ(id.requestNumber, 4711);
  EXPECT_EQ(id.requestNumber2, 4711);

  JobID blanks(1, 2, 3, "T", "night run   ");
  EXPECT_STREQ(blanks.name, "night run");
  EXPECT_EQ(std::string(blanks.type, 8), "T       ");
  char insert[256];
  char* end = blanks.formatInsert(insert);
  EXPECT_STREQ(insert, "night run|3|");
  EXPECT_EQ(end, insert + std::strlen(insert));

  jxtest::AgentContextFixture agent;
  blanks.log(2000008);
  blanks.reportValue(2000009, -4, true);
  blanks.reportValue64(2000010, 5000000000LL, true);
  blanks.reportMessage(2000011, "x|", false);
  blanks.reportMessage(0, "a plain line", true);
  const std::string log = agent.logText();
  EXPECT_NE(log.find("U02000008 night run|3|"), std::string::npos);
  EXPECT_NE(log.find("U02000009 -4|"), std::string::npos);
  EXPECT_NE(log.find("U02000010 5000000000|"), std::string::npos);
  EXPECT_EQ(log.find("U02000011"), std::string::npos);
  EXPECT_NE(log.find("a plain line"), std::string::npos);
}

}  // namespace
