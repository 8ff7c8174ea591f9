// The job module in the test's process: an anonymous job started through
// the worker threads (the test runs the loop's completions), its guard, and
// an end whose post is lost and that the module's timer reports.
#include "agent/jobs/job_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/context_test_util.h"
#include "agent/jobs/jobs_test_util.h"
#include "agent/protocol/packet.h"
#include "platform/job.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

using jobstest::le32At;

struct Sent {
  std::string routine;
  std::vector<std::uint8_t> content;
};

std::vector<Sent> takeQueued(jx7::AgentContext& context) {
  std::vector<Sent> out;
  while (jx7::LogicalPacket* taken = context.sendQueue.take()) {
    std::unique_ptr<jx7::LogicalPacket> packet(taken);
    out.push_back({std::string(packet->routineName, 8),
                   std::vector<std::uint8_t>(packet->contentBytes(),
                                             packet->contentBytes() + packet->contentSize())});
  }
  return out;
}

// A FIFO a job's process waits on; the test lets it go (a failed test too).
class Gate {
 public:
  explicit Gate(std::string path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
  ~Gate() {
    // Only when a job still waits on it.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  }
  // Waits for the job's side, then lets it go.
  void release() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A whole small file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the process has ended (it may be left unreaped): false after
// a minute.
bool waitEnded(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 60000) == 1;
  ::close(fd);
  return ended;
}

// What a job left in its record: its directory, its cgroup ("" without one)
// and its keeper's process id.
struct JobTraces {
  std::string directory;
  std::string cgroup;
  pid_t keeper = -1;
};

class JobModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setKeeperProgram(jxtest::binaryDir() + "/platform/jxkeeper");
    ASSERT_NE(fixture_.context, nullptr);
    fixture_.context->workers.setPoster(loop_.poster());
    // The server allows anonymous jobs and [GLOBAL] logon is off.
    msg::Builder environment(msg::EXSTRTQ2::kRow, 2);
    environment.setText(msg::EXSTRTQ2::anonymous_job, "Y");
    const std::span<const std::uint8_t> bytes = environment.bytes();
    fixture_.context->setEnvironment(bytes.data(), bytes.size());
    fixture_.context->logon = false;
    ASSERT_TRUE(module_.open());
  }
  void TearDown() override {
    module_.close(0);
    fixture_.context->workers.stop();
  }

  // An EXAKTJ for a command-line job.
  int send(std::int32_t number, const std::string& command, const std::string& login = "") {
    msg::Builder request(msg::EXAKTJ::kRow, 2, 7, 99);
    request.setInt(msg::EXAKTJ::ah_idnr, number);
    request.setText(msg::EXAKTJ::name, "UNITJOB");
    request.setText(msg::EXAKTJ::jobfile, fixture_.dir.file("job"));
    request.setText(msg::EXAKTJ::jobreport, fixture_.dir.file("job.txt"));
    request.setText(msg::EXAKTJ::logininfo, login);
    const std::string rest = "2 |1|5 #" + command + "#";
    request.append(msg::EXAKTJ::rest,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                                 rest.size()));
    std::vector<std::uint8_t> input(request.bytes().begin(), request.bytes().end());
    jx7::MessageContext context;
    jx7::setMessageSender(context, "*SERVER", "JOBCLNT", 4711);
    output_.assign(32768, 0);
    return module_.process(context, {static_cast<std::int32_t>(input.size()), input.data()},
                           {static_cast<std::int32_t>(output_.size()), output_.data()});
  }

  // Runs the loop's completions until the start's has run (the context
  // posts others of its own).
  void runStart() {
    while (module_.preparedCount() != 0 && !HasFatalFailure()) loop_.run(1);
  }

  // A job control request ("JOB_CAN 01", "JOB_DEL 01") for the job: the
  // handler's reply length.
  int control(const char* name, std::uint8_t number) {
    std::uint8_t request[20] = {};
    std::memcpy(request, name, 10);
    request[10] = 7;  // the client of the job's EXAKTJ
    request[16] = number;
    jx7::MessageContext context;
    jx7::setMessageSender(context, "*SERVER", "JOBCLNT", 4711);
    output_.assign(32768, 0);
    return module_.process(context, {sizeof request, request},
                           {static_cast<std::int32_t>(output_.size()), output_.data()});
  }

  // JOB_CAN of the job: "OK"/"NK" of the QUITT and its number.
  std::pair<std::string, std::uint32_t> cancel(std::uint8_t number) {
    const int length = control("JOB_CAN 01", number);
    return {length == 304 ? std::string(output_.begin() + 16, output_.begin() + 18)
                          : std::string("no QUITT"),
            le32At(output_, 36)};
  }

  // JOB_DEL of the job: no reply.
  void remove(std::uint8_t number) { EXPECT_EQ(control("JOB_DEL 01", number), 0); }

  // The ends reach the module through the loop, as the agent's posts do.
  void postEndsThroughTheLoop() {
    module_.poster = [this](std::int32_t number) {
      loop_.poster()([this, number] {
        std::int64_t word = number;
        module_.signal(0, &word);
      });
      return true;
    };
  }

  // The record of a job under the job root: directory, cgroup, keeper.
  JobTraces tracesOf(std::int32_t number) {
    JobTraces t;
    t.directory = fixture_.dir.file("jobs/Global%5CJX7_JobObject_" + std::to_string(number));
    t.cgroup = readFile(t.directory + "/cgroup");
    if (!t.cgroup.empty() && t.cgroup.back() == '\n') t.cgroup.pop_back();
    const std::string status = readFile(t.directory + "/status");
    const std::size_t at = status.find("keeper=");
    if (at != std::string::npos) t.keeper = std::atoi(status.c_str() + at + 7);
    return t;
  }

  jxtest::AgentContextFixture fixture_{"[GLOBAL]\nlogon=0\njob_root=@DIR@/jobs\n"};
  jxtest::TestLoop loop_;
  jp::JobModule module_;
  std::vector<std::uint8_t> output_;
};

TEST_F(JobModuleTest, AnEndWhosePostIsLostIsReportedByTheTimer) {
  std::mutex lock;
  std::condition_variable posted;
  int posts = 0;
  module_.poster = [&](std::int32_t) {
    std::lock_guard<std::mutex> guard(lock);
    ++posts;
    posted.notify_all();
    return false;  // the post fails
  };
  ASSERT_EQ(send(31, "exit 9"), 0);  // the answer comes later
  EXPECT_EQ(module_.preparedCount(), 1u);
  EXPECT_TRUE(module_.isBusy());
  runStart();
  EXPECT_EQ(module_.preparedCount(), 0u);
  EXPECT_EQ(module_.activeCount(), 1u);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(posted.wait_for(guard, std::chrono::seconds(60), [&] { return posts == 1; }));
  }
  EXPECT_EQ(module_.activeCount(), 1u);  // nothing came to the loop
  module_.onTimer(0);
  EXPECT_EQ(module_.activeCount(), 0u);
  EXPECT_EQ(module_.endedCount(), 1u);
  EXPECT_FALSE(module_.isBusy());

  // The end, then the timer's job table check repeats it (cnt 2).
  const std::vector<Sent> sent = takeQueued(*fixture_.context);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].content.size(), 512u);
  EXPECT_EQ(std::string(sent[2].content.begin(), sent[2].content.begin() + 8), "EXSTAJ  ");
  EXPECT_EQ(le32At(sent[2].content, 52), 2u);
  EXPECT_EQ(std::string(sent[0].content.begin(), sent[0].content.begin() + 8), "EXAKTJQU");
  EXPECT_EQ(sent[0].routine, "JOBCLNT ");
  const std::vector<std::uint8_t>& exstaj = sent[1].content;
  EXPECT_EQ(sent[1].routine, "JPEXEC_R");
  ASSERT_EQ(exstaj.size(), 512u);
  EXPECT_EQ(std::string(exstaj.begin(), exstaj.begin() + 10), "EXSTAJ  04");
  EXPECT_EQ(le32At(exstaj, 16), 31u);
  EXPECT_EQ(exstaj[30], 'E');
  EXPECT_EQ(le32At(exstaj, 32), 9u);
  EXPECT_EQ(le32At(exstaj, 52), 1u);
  EXPECT_EQ(le32At(exstaj, 496), 512u);  // statusv_dist
  EXPECT_EQ(le32At(exstaj, 500), 0u);
  EXPECT_EQ(le32At(exstaj, 504), 0u);
  EXPECT_EQ(le32At(exstaj, 508), 512u);
  // A second EXSTAJ of the same job counts on.
  module_.sendExstaj(*module_.findEnded(31));
  const std::vector<Sent> again = takeQueued(*fixture_.context);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(le32At(again[0].content, 52), 3u);
}

// JOB_CAN while the kill's end has not been processed yet: the job still
// runs, so it is killed again and both answers are "OK" 2001023; the end
// then reports 'V', and JOB_CAN after it is 2001022.
TEST_F(JobModuleTest, ASecondCancelWhileTheJobIsBeingKilledKillsAgain) {
  std::mutex lock;
  std::condition_variable posted;
  int posts = 0;
  module_.poster = [&](std::int32_t) {
    std::lock_guard<std::mutex> guard(lock);
    ++posts;
    posted.notify_all();
    return false;  // the end waits for the timer
  };
  ASSERT_EQ(send(34, "exec sleep 100"), 0);
  runStart();
  ASSERT_EQ(module_.activeCount(), 1u);
  auto cancel = [&]() {
    std::uint8_t request[20] = {};
    std::memcpy(request, "JOB_CAN 01", 10);
    request[10] = 7;  // the client of the job's EXAKTJ
    request[16] = 34;
    jx7::MessageContext context;
    jx7::setMessageSender(context, "*SERVER", "JOBCLNT", 4711);
    output_.assign(32768, 0);
    const int length = module_.process(context, {sizeof request, request},
                                       {static_cast<std::int32_t>(output_.size()), output_.data()});
    return std::make_pair(length == 304 ? std::string(output_.begin() + 16, output_.begin() + 18)
                                        : std::string("no QUITT"),
                          le32At(output_, 36));
  };
  EXPECT_EQ(cancel(), std::make_pair(std::string("OK"), 2001023u));
  EXPECT_EQ(cancel(), std::make_pair(std::string("OK"), 2001023u));
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(posted.wait_for(guard, std::chrono::seconds(60), [&] { return posts == 1; }));
  }
  module_.onTimer(0);
  ASSERT_EQ(module_.endedCount(), 1u);
  EXPECT_EQ(module_.findEnded(34)->status, 'V');
  EXPECT_EQ(cancel(), std::make_pair(std::string("NK"), 2001022u));
}

// The start lets its process run and waits for the exec on the pool thread:
// while that is held the module still answers on the loop thread, a start
// let go answers EXAKTJQU once its program runs, and one cancelled meanwhile
// never runs its program and ends 'V'.
TEST_F(JobModuleTest, AStartWaitsForItsProgramOffTheLoopThread) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled while held" : "let go");
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, released = false, ended = false;
    std::thread::id holder;
    module_.poster = [&](std::int32_t) {
      std::lock_guard<std::mutex> guard(lock);
      ended = true;
      changed.notify_all();
      return false;  // the timer reports the end
    };
    module_.beforeResume = [&](std::int32_t) {
      std::unique_lock<std::mutex> guard(lock);
      held = true;
      holder = std::this_thread::get_id();
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    };
    const std::uint8_t number = cancelled ? 36 : 35;
    const std::string marker = fixture_.dir.file("ran" + std::to_string(number));
    ASSERT_EQ(send(number, ": > " + marker), 0);
    {
      std::unique_lock<std::mutex> guard(lock);
      ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return held; }));
    }
    EXPECT_NE(holder, std::this_thread::get_id());
    EXPECT_EQ(module_.preparedCount(), 1u);
    EXPECT_EQ(cancel(99), std::make_pair(std::string("NK"), 2001021u));  // answered meanwhile
    if (cancelled) {
      EXPECT_EQ(cancel(number), std::make_pair(std::string("OK"), 2001023u));
    }
    EXPECT_TRUE(takeQueued(*fixture_.context).empty());  // nothing before the outcome
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
      changed.notify_all();
    }
    runStart();
    const std::vector<Sent> sent = takeQueued(*fixture_.context);
    ASSERT_EQ(sent.size(), 1u);
    if (cancelled) {
      EXPECT_EQ(sent[0].routine, "JPEXEC_R");
      EXPECT_EQ(std::string(sent[0].content.begin(), sent[0].content.begin() + 8), "EXSTAJ  ");
      EXPECT_EQ(sent[0].content.at(30), 'V');
      EXPECT_FALSE(std::filesystem::exists(marker));
    } else {
      EXPECT_EQ(std::string(sent[0].content.begin(), sent[0].content.begin() + 8), "EXAKTJQU");
      {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return ended; }));
      }
      module_.onTimer(0);
      ASSERT_NE(module_.findEnded(number), nullptr);
      EXPECT_EQ(module_.findEnded(number)->status, 'E');
      EXPECT_TRUE(std::filesystem::exists(marker));
      takeQueued(*fixture_.context);
    }
  }
  module_.beforeResume = nullptr;
}

// One job starts and ends while another is held in its start (registered
// with the job watcher, its process not let run yet): each start answers
// before its end, and each end carries its own exit code.
TEST_F(JobModuleTest, AJobEndsWhileAnotherStarts) {
  // The ends reach the module through the loop, as the agent's posts do.
  module_.poster = [this](std::int32_t number) {
    loop_.poster()([this, number] {
      std::int64_t word = number;
      module_.signal(0, &word);
    });
    return true;
  };
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, released = false;
  module_.beforeResume = [&](std::int32_t number) {
    if (number != 41) return;
    std::unique_lock<std::mutex> guard(lock);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  };
  ASSERT_EQ(send(41, "exit 3"), 0);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return held; }));
  }
  ASSERT_EQ(send(42, "exit 4"), 0);
  while (module_.findEnded(42) == nullptr && !HasFatalFailure()) loop_.run(1);
  EXPECT_EQ(module_.preparedCount(), 1u);  // 41 still starts
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  while (module_.findEnded(41) == nullptr && !HasFatalFailure()) loop_.run(1);
  module_.beforeResume = nullptr;
  const std::vector<Sent> sent = takeQueued(*fixture_.context);
  ASSERT_EQ(sent.size(), 4u);
  const std::uint32_t order[] = {42, 42, 41, 41};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string name(sent[i].content.begin(), sent[i].content.begin() + 8);
    EXPECT_EQ(name, i % 2 == 0 ? "EXAKTJQU" : "EXSTAJ  ") << i;
    if (i % 2 == 1) {
      EXPECT_EQ(le32At(sent[i].content, 16), order[i]) << i;
      EXPECT_EQ(sent[i].content.at(30), 'E') << i;
      EXPECT_EQ(le32At(sent[i].content, 32), order[i] == 42 ? 4u : 3u) << i;
    }
  }
  EXPECT_FALSE(module_.isBusy());
}

// A job reports through its messenger as soon as its process runs, which
// can be before the start's completion has answered EXAKTJ: such a report
// counts (answered "OK", kept in the record), and its EXSTAJ follows the
// start's answer. Before the process may run, a report is one of no job.
TEST_F(JobModuleTest, AReportBeforeTheStartsAnswerCounts) {
  postEndsThroughTheLoop();
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, released = false;
  module_.beforeResume = [&](std::int32_t) {
    std::unique_lock<std::mutex> guard(lock);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  };
  // EXMLDJ2 as the messenger sends it: "OK" or "NK" of the answer.
  const auto report = [&](char status, const std::string& file, const std::string& text) {
    msg::Builder b(msg::EXMLDJ2::kRow, 1, 7, 0);
    b.setInt(msg::EXMLDJ2::ah_idnr, 45);
    b.setInt(msg::EXMLDJ2::vers_major, 12);
    b.setText(msg::EXMLDJ2::status, std::string(1, status));
    if (!text.empty()) b.setText(msg::EXMLDJ2::infotext, text, ' ');
    if (!file.empty()) b.setText(msg::EXMLDJ2::fileName, file, '\0');
    return jobstest::messengerReport(
        module_, std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end()), output_);
  };
  Gate running(fixture_.dir.file("running45"));
  Gate gate(fixture_.dir.file("gate45"));
  ASSERT_EQ(send(45, "echo up > " + running.path() + "; read x < " + gate.path()), 0);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return held; }));
  }
  EXPECT_EQ(report('O', "/data/early", ""), "NK");
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  // The job runs; the loop has not run the start's completion.
  const int fd = ::open(running.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60000), 1);
  ::close(fd);
  ASSERT_EQ(module_.preparedCount(), 1u);
  EXPECT_EQ(report('O', "/data/out45", ""), "OK");
  EXPECT_EQ(report(' ', "", "STEP45"), "OK");
  EXPECT_TRUE(takeQueued(*fixture_.context).empty());  // the server hears of it after the answer
  runStart();
  std::vector<Sent> sent = takeQueued(*fixture_.context);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::string(sent[0].content.begin(), sent[0].content.begin() + 8), "EXAKTJQU");
  for (int end = 0; end < 2; ++end) {
    SCOPED_TRACE(end != 0 ? "the end" : "the report's EXSTAJ");
    const std::vector<std::uint8_t>& exstaj = sent.back().content;
    EXPECT_EQ(std::string(exstaj.begin(), exstaj.begin() + 8), "EXSTAJ  ");
    EXPECT_EQ(exstaj.at(30), end != 0 ? 'E' : 'R');
    EXPECT_EQ(std::string(exstaj.begin() + 56, exstaj.begin() + 62), "STEP45");
    EXPECT_EQ(le32At(exstaj, 504), 1u);
    EXPECT_EQ(std::string(exstaj.begin() + 513, exstaj.begin() + 524), "/data/out45");
    if (end == 0) {
      gate.release();
      while (module_.findEnded(45) == nullptr && !HasFatalFailure()) loop_.run(1);
      sent = takeQueued(*fixture_.context);
      ASSERT_EQ(sent.size(), 1u);
    }
  }
  module_.beforeResume = nullptr;
}

// A job's keeper waits for the job's last process: here one that waits on a
// gate, left behind by a job that ended, or the job's own process. JOB_DEL of
// such a job is done at once, and the next job starts and ends while that
// keeper still waits; once it could end, nothing of the deleted job is left:
// its record, its cgroup and its keeper (reaped) are gone, and no EXSTAJ
// ever came for it.
TEST_F(JobModuleTest, AJobDeletedWhileItsKeeperWaitsHoldsNothingBackAndLeavesNothing) {
  postEndsThroughTheLoop();
  // Jobs are closed off the loop and may be after this test's body: what the
  // seam touches lives as long as the seam.
  struct Closed {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::int32_t> numbers;
  };
  const auto state = std::make_shared<Closed>();
  std::mutex& lock = state->lock;
  std::condition_variable& changed = state->changed;
  std::vector<std::int32_t>& closed = state->numbers;
  module_.afterClose = [state](std::int32_t number) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->numbers.push_back(number);
    state->changed.notify_all();
  };
  for (const bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "deleted after its end" : "deleted while it runs");
    const std::uint8_t number = ended ? 51 : 53;
    Gate gate(fixture_.dir.file("gate" + std::to_string(number)));
    const std::string wait = "read x < " + gate.path();
    ASSERT_EQ(send(number, ended ? wait + " & exit 0" : wait), 0);
    runStart();
    if (ended) {
      while (module_.findEnded(number) == nullptr && !HasFatalFailure()) loop_.run(1);
    }
    ASSERT_EQ(takeQueued(*fixture_.context).size(), ended ? 2u : 1u);
    const JobTraces job = tracesOf(number);
    ASSERT_GT(job.keeper, 0);
    ASSERT_EQ(::kill(job.keeper, 0), 0);

    remove(number);
    EXPECT_EQ(module_.activeCount() + module_.endedCount(), 0u);
    ASSERT_EQ(send(number + 1, "exit 7"), 0);
    runStart();
    while (module_.findEnded(number + 1) == nullptr && !HasFatalFailure()) loop_.run(1);
    const std::vector<Sent> sent = takeQueued(*fixture_.context);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::string(sent[0].content.begin(), sent[0].content.begin() + 8), "EXAKTJQU");
    EXPECT_EQ(le32At(sent[1].content, 16), number + 1u);
    EXPECT_EQ(le32At(sent[1].content, 32), 7u);
    // All of that while the deleted job's keeper still waits.
    EXPECT_EQ(::kill(job.keeper, 0), 0);
    EXPECT_TRUE(std::filesystem::exists(job.directory));

    gate.release();
    {
      std::unique_lock<std::mutex> guard(lock);
      ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] {
        return std::find(closed.begin(), closed.end(), number) != closed.end();
      }));
    }
    EXPECT_FALSE(std::filesystem::exists(job.directory));
    if (!job.cgroup.empty()) {
      EXPECT_FALSE(std::filesystem::exists(job.cgroup)) << job.cgroup;
    }
    EXPECT_EQ(::kill(job.keeper, 0), -1);
    EXPECT_EQ(errno, ESRCH);  // reaped, not left a zombie
    remove(number + 1);
    EXPECT_TRUE(takeQueued(*fixture_.context).empty());
  }
}

// The module stops while a deleted job's keeper still waits: the stop does
// not wait for it, and that keeper removes the job itself at its end.
TEST_F(JobModuleTest, ADeletedJobWhoseKeeperOutlivesTheModuleIsRemovedByItsKeeper) {
  postEndsThroughTheLoop();
  Gate gate(fixture_.dir.file("gate55"));
  ASSERT_EQ(send(55, "read x < " + gate.path() + " & exit 0"), 0);
  runStart();
  while (module_.findEnded(55) == nullptr && !HasFatalFailure()) loop_.run(1);
  const JobTraces job = tracesOf(55);
  remove(55);
  module_.close(0);
  EXPECT_EQ(::kill(job.keeper, 0), 0);
  // The mark comes with the last handle of the job, which a guard thread
  // still ending after the close (a loaded machine) may drop later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(job.directory + "/seen") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(job.directory + "/seen"));
  gate.release();
  ASSERT_TRUE(waitEnded(job.keeper));
  EXPECT_FALSE(std::filesystem::exists(job.directory));
  if (!job.cgroup.empty()) {
    EXPECT_FALSE(std::filesystem::exists(job.cgroup)) << job.cgroup;
  }
}

// A job of the agent's own account (no logon) is no user's job: the plain
// keeper runs it, without a PAM session, in a copy of the agent's
// environment.
TEST_F(JobModuleTest, AJobOfTheAgentsOwnAccountHasNoSessionKeeper) {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  module_.poster = [&](std::int32_t) {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    changed.notify_all();
    return false;
  };
  const std::string out = fixture_.dir.file("keeper.txt");
  ::setenv("JX_UNIT_MARK", "agent-env", 1);
  ASSERT_EQ(send(37, "readlink /proc/$PPID/exe > " + out + "; echo \"$JX_UNIT_MARK\" >> " + out),
            0);
  runStart();
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return ended; }));
  }
  ::unsetenv("JX_UNIT_MARK");
  module_.onTimer(0);
  takeQueued(*fixture_.context);
  std::FILE* f = std::fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char keeper[4096] = {}, mark[64] = {};
  ASSERT_NE(std::fgets(keeper, sizeof keeper, f), nullptr);
  ASSERT_NE(std::fgets(mark, sizeof mark, f), nullptr);
  std::fclose(f);
  EXPECT_EQ(std::filesystem::path(std::string(keeper, std::strcspn(keeper, "\n"))).filename(),
            "jxkeeper");
  EXPECT_STREQ(mark, "agent-env\n");
}

// While an update is pending the agent refuses the messages the module
// listed: a new job, but not the control of running ones.
TEST_F(JobModuleTest, OnlyANewJobIsRefusedWhileAnUpdateIsPending) {
  const struct {
    const char* name;
    bool refused;
  } cases[] = {{"EXAKTJ  ", true},
               {"JOB_CAN ", false},
               {"JOB_DEL ", false},
               {"EXCHKJ  ", false},
               {"EXMLDJ2 ", false}};
  for (const auto& c : cases) {
    std::uint8_t header[20] = {};
    std::memcpy(header, c.name, 8);
    EXPECT_EQ(module_.isRefused(header, sizeof header), c.refused) << c.name;
  }
}

TEST_F(JobModuleTest, ASessionChangeDropsTheAnswerButNotTheJob) {
  module_.poster = [](std::int32_t) { return false; };
  ASSERT_EQ(send(32, "exit 0"), 0);
  fixture_.context->changeSessionId();
  runStart();
  EXPECT_EQ(module_.activeCount(), 1u);
  EXPECT_TRUE(takeQueued(*fixture_.context).empty());
}

TEST_F(JobModuleTest, AUserJobOnAnAgentThatIsNotRootIsRefusedAtOnce) {
  fixture_.context->logon = true;  // a user job
  auto refusal = [&]() -> std::string {
    if (send(33, "exit 0", "someone") != 304) return "no immediate answer";
    if (std::memcmp(output_.data(), "QUITT   ", 8) != 0) return "no QUITT";
    const std::string inserts(output_.begin() + 40, output_.begin() + 296);
    if (le32At(output_, 36) != 2001000 || inserts.rfind("UNITJOB|1314|", 0) != 0) {
      return "refused with " + std::to_string(le32At(output_, 36)) + " " + inserts;
    }
    return "";
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(refusal(), "");
    return;
  }
  // As root: this test again, in a copy of this program started as another
  // user (a fork of this threaded process could not run the module safely).
  const jxtest::TempDir dir;
  const std::string copy =
      jxtest::runnableCopy(std::filesystem::read_symlink("/proc/self/exe").string(), dir);
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* const argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>(filter.c_str()),
                        nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      ::execv(copy.c_str(), argv);
    }
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(JobSettings, ReadAtOpen) {
  jxtest::AgentContextFixture fixture(
      "[GLOBAL]\njob_root=@DIR@/jobs\nWBT=abcdefghijklmnopqrst\nwbtexe=/opt/wbt\njobdelete=N\n"
      "useJobObject=y\njobshell=/bin/bash\n[VARIABLES]\nJX_EX_PATH_BIN=bin\n"
      "JX_EX_JOB_MD=jxjobm\n");
  // Relative paths are taken from the agent's directory, not the working one.
  fixture.context->baseDirectory = fixture.dir.path().c_str();
  jp::JobModule module;
  ASSERT_TRUE(module.open());
  const jp::JobSettings& s = module.settings();
  EXPECT_STREQ(s.winBatchExtension.c_str(), ".abcdefghijklmn");  // 14 after the dot
  EXPECT_STREQ(s.winBatchProgram.c_str(), "/opt/wbt");           // ECPEXE's default
  EXPECT_FALSE(s.deleteJobFiles);
  EXPECT_TRUE(s.useJobObject);
  EXPECT_STREQ(s.shell.c_str(), "/bin/bash");
  const std::string here = fixture.dir.path();
  EXPECT_EQ(std::string(s.programDirectory.c_str()), here + "/bin/");
  EXPECT_EQ(std::string(s.messengerPath.c_str()), here + "/jxjobm");  // paths keep their case
  const std::string parent = here.substr(0, here.rfind('/'));
  EXPECT_EQ(std::string(s.cacheRoot.c_str()), parent + "/Resources");  // made when needed
  EXPECT_EQ(s.keepDays, 7);
  module.close(0);
}

// The switches and the days as the start's check reads them: in quotes, with
// a comment, read in part.
TEST(JobSettings, ValuesActAsTheyRead) {
  const struct {
    const char* global;
    bool deleteJobFiles, useJobObject;
    long keepDays;
  } cases[] = {
      {"jobdelete=\"0\" ; keep them\nuseJobObject=on ; always\njob_keep_days=3 ; days\n", false,
       true, 3},
      {"jobdelete=2\nuseJobObject=Yes please\njob_keep_days=0x7\n", false, true, 0},
      {"jobdelete=true\nuseJobObject=2\njob_keep_days=a week\n", true, false, 7},
      {"job_keep_days=-1\n", true, false, 0},
  };
  for (const auto& c : cases) {
    jxtest::AgentContextFixture fixture(std::string("[GLOBAL]\njob_root=@DIR@/jobs\n") + c.global);
    jp::JobModule module;
    ASSERT_TRUE(module.open()) << c.global;
    EXPECT_EQ(module.settings().deleteJobFiles, c.deleteJobFiles) << c.global;
    EXPECT_EQ(module.settings().useJobObject, c.useJobObject) << c.global;
    EXPECT_EQ(module.settings().keepDays, c.keepDays) << c.global;
    module.close(0);
  }
}

}  // namespace
