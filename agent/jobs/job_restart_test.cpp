// The restart information walk and JOB_INF in the test's process: a job
// taken over from its report, one whose report shows no end (its files go),
// blobs that are cut or corrupt, and the job module restarted under a job
// that outlives it.
#include "agent/jobs/job_restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/job_object.h"
#include "agent/base/jx_exception.h"
#include "agent/base/process_builder.h"
#include "agent/core/agent_context.h"
#include "agent/core/context_test_util.h"
#include "agent/jobs/job_module.h"
#include "agent/jobs/jobs_test_util.h"
#include "agent/protocol/packet.h"
#include "platform/job.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/temp_dir.h"

namespace {

using jobstest::le32At;

// The blob as the server keeps it, built here byte by byte.
struct BlobBuilder {
  std::vector<std::uint8_t> body;
  BlobBuilder& item(char type, const std::string& value, const std::string& name) {
    body.push_back(0xFF);
    body.push_back(static_cast<std::uint8_t>(type));
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(value.size() >> (8 * i)));
    body.insert(body.end(), value.begin(), value.end());
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    return *this;
  }
  BlobBuilder& number(const std::string& name, std::int32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
      bytes[i] = static_cast<char>(static_cast<std::uint32_t>(value) >> (8 * i));
    return item('I', bytes, name);
  }
  BlobBuilder& text(const std::string& name, const std::string& value) {
    return item('S', value + std::string(1, '\0'), name);
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out = {'%', '%', 'R', 'I', 1, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), body.begin(), body.end());
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(out.size() >> (8 * i));
    return out;
  }
};

TEST(RestartInfoReader, ReadsWhatTheJobRecordWrites) {
  std::uint8_t header[16] = {'E', 'X', 'A', 'K', 'T', 'J', ' ', ' ', '0', '1'};
  jp::JobRecord record(header, 42, "JOBNAME", "LOGT");
  record.processId = 1234;
  record.jobFile = "/j/f";
  record.useJobObject = true;
  record.resourceFiles = "/c/T/42/a;/c/T/42/b;";
  const std::vector<std::uint8_t> blob = record.restartInfo("/r.txt");
  const jp::RestartInfoReader reader(blob);
  EXPECT_EQ(reader.getInt("pid"), 1234);
  EXPECT_EQ(reader.getInt("id"), 42);
  EXPECT_EQ(reader.getInt("flags"), 1);
  EXPECT_EQ(reader.getInt64("start"), 0);  // no process
  EXPECT_FALSE(reader.has("sid"));
  EXPECT_EQ(reader.getText("name"), "JOBNAME");
  EXPECT_EQ(reader.getText("jclf"), "/j/f");
  EXPECT_EQ(reader.getText("repf"), "/r.txt");
  EXPECT_EQ(reader.getText("rsc"), "/c/T/42/a;/c/T/42/b;");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.getBytes("log").data()), 8),
            "LOGT    ");
  EXPECT_EQ(reader.getBytes("zstart").size(), 16u);
  // A name read as another type is missing.
  EXPECT_EQ(reader.getText("pid"), "");
  EXPECT_EQ(reader.getInt("name"), 0);
  // 179 + the texts' lengths + 36 + the resource text's length + 11.
  EXPECT_EQ(blob.size(), 179u + 7 + 4 + 6 + 36 + 20 + 11);
}

TEST(RestartInfoReader, RefusesBlobsThatDoNotHoldTogether) {
  const std::vector<std::uint8_t> good = BlobBuilder().number("pid", 5).text("name", "J").bytes();
  auto cut = [&](std::size_t n) {
    return std::vector<std::uint8_t>(good.begin(), good.begin() + n);
  };
  std::vector<std::uint8_t> longTotal = good;
  longTotal[8] = static_cast<std::uint8_t>(good.size() + 1);
  std::vector<std::uint8_t> badMark = good;
  badMark[3] = 'X';
  std::vector<std::uint8_t> tooLong = good;
  tooLong[14] = 0xF0;  // pid's length
  std::vector<std::uint8_t> unnamed = BlobBuilder().number("pid", 5).bytes();
  unnamed.back() = 'x';  // the name's NUL
  const std::vector<std::uint8_t> refused[] = {
      {},
      cut(17),
      badMark,
      longTotal,
      tooLong,
      unnamed,
      BlobBuilder().item('I', "abc", "pid").bytes(),     // an integer of 3 bytes
      BlobBuilder().item('6', "abcd", "start").bytes(),  // a 64-bit one of 4
      BlobBuilder().item('S', "abc", "name").bytes(),    // a text without its NUL
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    try {
      jp::RestartInfoReader reader(refused[i]);
      ADD_FAILURE() << "accepted";
    } catch (jx7::JXException& e) {
      EXPECT_EQ(e.code(), 2001100);
    }
  }
  // The walk ends at an item of type 0 and at a byte that is not 0xFF.
  BlobBuilder ended;
  ended.number("pid", 5).item('\0', "", "").number("id", 6);
  EXPECT_FALSE(jp::RestartInfoReader(ended.bytes()).has("id"));
  std::vector<std::uint8_t> stray = BlobBuilder().number("pid", 5).number("id", 6).bytes();
  stray[12 + 14] = 0xFE;
  const jp::RestartInfoReader strayReader(stray);
  EXPECT_EQ(strayReader.getInt("pid"), 5);
  EXPECT_FALSE(strayReader.has("id"));
}

struct RestartQueued {
  std::string name;
  std::vector<std::uint8_t> content;
};

class JobInfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setKeeperProgram(jxtest::binaryDir() + "/platform/jxkeeper");
    ASSERT_NE(fixture_.context, nullptr);
    ASSERT_TRUE(module_.open());
    module_.poster = [this](std::int32_t number) {
      std::lock_guard<std::mutex> guard(postLock_);
      posts_.push_back(number);
      posted_.notify_all();
      return true;
    };
  }
  void TearDown() override { module_.close(0); }

  // JOB_INF for the job with the blob; the answer's "OK" or "NK".
  std::string jobInf(std::int32_t number, const std::vector<std::uint8_t>& blob,
                     std::size_t cutTo = 0) {
    msg::Builder request(msg::JOB_INF::kRow, 1, 7, 99);
    request.setInt(msg::JOB_INF::ah_idnr, number);
    request.setText(msg::JOB_INF::status, "R");
    request.setInt(msg::JOB_INF::cnt, 3);
    if (!blob.empty()) request.append(msg::JOB_INF::restart, blob);
    std::vector<std::uint8_t> input(request.bytes().begin(), request.bytes().end());
    if (cutTo != 0) input.resize(cutTo);
    jx7::MessageContext context;
    jx7::setMessageSender(context, "*SERVER", "JOBCLNT", 4711);
    output_.assign(32768, 0);
    const int length =
        module_.process(context, {static_cast<std::int32_t>(input.size()), input.data()},
                        {static_cast<std::int32_t>(output_.size()), output_.data()});
    if (length != 304 || std::memcmp(output_.data(), "QUITT   ", 8) != 0) return "no QUITT";
    return std::string(output_.begin() + 16, output_.begin() + 18);
  }

  // The ends posted meanwhile, as the loop hands them to the module.
  void deliverPosts() {
    std::vector<std::int32_t> posts;
    {
      std::lock_guard<std::mutex> guard(postLock_);
      posts.swap(posts_);
    }
    for (std::int32_t number : posts) {
      std::int64_t word = number;
      module_.signal(0, &word);
    }
  }
  // Waits (a minute at the most) for a guard's post.
  bool waitForPost() {
    std::unique_lock<std::mutex> guard(postLock_);
    return posted_.wait_for(guard, std::chrono::seconds(60), [this] { return !posts_.empty(); });
  }
  std::size_t postCount() {
    std::lock_guard<std::mutex> guard(postLock_);
    return posts_.size();
  }

  std::vector<RestartQueued> queued() {
    std::vector<RestartQueued> out;
    while (jx7::LogicalPacket* taken = fixture_.context->sendQueue.take()) {
      std::unique_ptr<jx7::LogicalPacket> packet(taken);
      out.push_back({std::string(reinterpret_cast<const char*>(packet->contentBytes()), 8),
                     std::vector<std::uint8_t>(packet->contentBytes(),
                                               packet->contentBytes() + packet->contentSize())});
    }
    return out;
  }

  // A job whose process waits at a FIFO (written to, the job ends), started
  // as a job start starts one and left without a handle: the agent knows it
  // by its record in the job root alone. The FIFO's path.
  // With `blob`: the restart information of the job, as its EXAKTJQU gave it.
  std::string waitingJob(std::int32_t number, std::vector<std::uint8_t>* blob = nullptr) {
    const std::string gate = fixture_.dir.file("gate" + std::to_string(number));
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    sys::JobObject job(tstring(("Global\\JX7_JobObject_" + std::to_string(number)).c_str()));
    sys::ProcessBuilder builder;
    builder.setCommandLine(("read x < " + gate).c_str());
    const sys::Process process = builder.start(job, nullptr);
    if (blob != nullptr) {
      std::string start(8, '\0');
      for (int i = 0; i < 8; ++i) start[i] = static_cast<char>(process.getStartTime() >> (8 * i));
      BlobBuilder b;
      b.number("pid", static_cast<std::int32_t>(process.getId())).number("id", number);
      b.item('6', start, "start").number("flags", 1);
      *blob = b.bytes();
    }
    return gate;
  }
  // The EXSTAJ of a re-attached job's end once its gate is written (empty
  // when none came).
  std::vector<std::uint8_t> endOf(std::int32_t number, const std::string& gate) {
    jxtest::writeFile(gate, "go\n");
    if (!waitForPost()) return {};
    deliverPosts();
    const std::vector<RestartQueued> sent = queued();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1 || le32At(sent[0].content, 16) != static_cast<std::uint32_t>(number)) {
      return {};
    }
    return sent[0].content;
  }
  std::string recordOf(std::int32_t number) {
    return fixture_.dir.file("jobs/Global%5CJX7_JobObject_" + std::to_string(number) + "/reports");
  }

  // EXMLDJ2 as the messenger ("*M4711") sends it: "OK" or "NK" of the answer,
  // whose message number and text are kept in answerNumber_ and answerText_.
  std::string messengerReport(std::vector<std::uint8_t> input) {
    const std::string answer = jobstest::messengerReport(module_, std::move(input), output_);
    answerNumber_ = le32At(output_, 36);
    answerText_.assign(reinterpret_cast<const char*>(output_.data()) + 40, 256);
    answerText_.erase(answerText_.find_last_not_of(' ') + 1);
    return answer;
  }

  std::string fixtureReport(const char* name) {
    return jxtest::sourceDir() + "/agent/jobs/testdata/reports/" + name;
  }

  jxtest::AgentContextFixture fixture_{
      "[GLOBAL]\nlogon=0\njob_root=@DIR@/jobs\n[VARIABLES]\nJX_EX_PATH_CACHE=@DIR@/cache\n"
      "JX_EX_JOB_MD=/opt/jx7/bin/jxjobm\n"};
  jp::JobModule module_;
  std::mutex postLock_;
  std::condition_variable posted_;
  std::vector<std::int32_t> posts_;
  std::vector<std::uint8_t> output_;
  std::uint32_t answerNumber_ = 0;
  std::string answerText_;
};

TEST_F(JobInfTest, AnEndInTheReportIsReportedWithItsCodeAndOutputFiles) {
  // A job whose process is gone (no pid): its report decides.
  const std::string report = fixture_.dir.file("r.txt");
  jxtest::writeFile(report, jxtest::readFile(fixtureReport("ended.txt")) +
                                jxtest::readFile(fixtureReport("abend.txt")));
  BlobBuilder blob;
  blob.number("pid", 0)
      .number("id", 4711)
      .text("name", "NIGHTLY")
      .text("jclf", "")
      .text("repf", report);
  EXPECT_EQ(jobInf(4711, blob.bytes()), "OK");
  deliverPosts();
  const std::vector<RestartQueued> sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<std::uint8_t>& exstaj = sent[0].content;
  EXPECT_EQ(sent[0].name, "EXSTAJ  ");
  EXPECT_EQ(le32At(exstaj, 16), 4711u);
  EXPECT_EQ(exstaj[30], 'E');
  EXPECT_EQ(le32At(exstaj, 32), 0u);  // the first end: ENDED, no code
  EXPECT_EQ(le32At(exstaj, 52), 4u);  // JOB_INF's cnt, counted on
  EXPECT_EQ(std::string(exstaj.begin() + 56, exstaj.begin() + 88),
            "NIGHTLY12THE SECOND STEP, LONGER");
  EXPECT_EQ(le32At(exstaj, 504), 2u);  // two output files
  EXPECT_EQ(module_.endedCount(), 1u);
  // Known now: the next JOB_INF needs no blob.
  EXPECT_EQ(jobInf(4711, {}), "OK");
}

TEST_F(JobInfTest, AnAbnormalEndGivesTheRetCodeDigits) {
  BlobBuilder blob;
  blob.number("pid", 0).number("id", 4711).text("repf", fixtureReport("abend.txt"));
  EXPECT_EQ(jobInf(4711, blob.bytes()), "OK");
  deliverPosts();
  const std::vector<RestartQueued> sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content[30], 'E');
  EXPECT_EQ(le32At(sent[0].content, 32), 12u);
}

TEST_F(JobInfTest, WithoutAnEndTheJobsFilesGo) {
  const std::string cache = fixture_.dir.file("cache");
  ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((cache + "/T").c_str(), 0755), 0);
  jxtest::writeFile(cache + "/T/a.txt", "a");
  jxtest::writeFile(fixture_.dir.file("outside.txt"), "keep");
  jxtest::writeFile(fixture_.dir.file("keep.txt"), "keep");
  // A link in the cache to a file outside: the link goes, the file stays.
  ASSERT_EQ(::symlink(fixture_.dir.file("keep.txt").c_str(), (cache + "/T/link").c_str()), 0);
  // A linked directory on the way is not followed.
  ASSERT_EQ(::symlink(fixture_.dir.path().c_str(), (cache + "/up").c_str()), 0);
  const std::string job = fixture_.dir.file("job9");
  jxtest::writeFile(job + ".BAT", "exit 0\n");
  jxtest::writeFile(job + ".txt", "no end here\n");
  BlobBuilder blob;
  blob.number("pid", 0).number("id", 9).text("jclf", job).text("repf", job + ".txt");
  blob.text("rsc", cache + "/T/a.txt;;" + cache + "/T/link;" + cache + "/up/outside.txt;" +
                       fixture_.dir.file("outside.txt") + ";" + cache + "/T/../../keep.txt;");
  EXPECT_EQ(jobInf(9, blob.bytes()), "NK");
  EXPECT_TRUE(fixture_.logged("2000188 9|"));
  EXPECT_EQ(postCount(), 0u);
  EXPECT_NE(::access((job + ".BAT").c_str(), F_OK), 0);
  EXPECT_NE(::access((cache + "/T/a.txt").c_str(), F_OK), 0);
  struct stat st;
  EXPECT_NE(::lstat((cache + "/T/link").c_str(), &st), 0);
  for (const char* kept : {"outside.txt", "keep.txt"}) {
    EXPECT_EQ(jxtest::readFile(fixture_.dir.file(kept)), "keep") << kept;
  }
  EXPECT_EQ(module_.activeCount() + module_.endedCount(), 0u);
}

TEST_F(JobInfTest, ShortCorruptOrForeignBlobsAreRefused) {
  const std::vector<std::uint8_t> good = BlobBuilder()
                                             .number("pid", 0)
                                             .number("id", 4711)
                                             .text("repf", fixtureReport("abend.txt"))
                                             .bytes();
  std::vector<std::uint8_t> corrupt = good;
  corrupt[14] = 0x7F;  // pid's length
  // The message cut inside its blob: the blob does not lie inside it.
  EXPECT_EQ(jobInf(4711, good, 44 + good.size() - 10), "NK");
  EXPECT_EQ(jobInf(4711, corrupt), "NK");
  EXPECT_TRUE(fixture_.logged("2001100"));
  EXPECT_EQ(jobInf(4711, std::vector<std::uint8_t>(good.begin(), good.begin() + 30)), "NK");
  // A blob of another job.
  EXPECT_EQ(jobInf(4712, good), "NK");
  // 24 bytes or less: only a known job.
  EXPECT_EQ(jobInf(4711, good, 24), "NK");
  EXPECT_EQ(postCount(), 0u);
  EXPECT_EQ(jobInf(4711, good), "OK");
}

// A job started as a job start starts it (its job named after its number):
// its main process exits 7 at once while a child waits on a FIFO. With its
// job object the job is taken over and ends with the child; without, its
// end is the main process's, which the keeper kept.
TEST_F(JobInfTest, AJobWhoseMainProcessEndedIsTakenOverOnlyWithItsJobObject) {
  for (const bool wholeJob : {true, false}) {
    const std::int32_t number = wholeJob ? 301 : 302;
    SCOPED_TRACE(number);
    const std::string gate = fixture_.dir.file("gate" + std::to_string(number));
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::uint32_t pid = 0;
    std::int64_t start = 0;
    {
      sys::JobObject job(tstring(("Global\\JX7_JobObject_" + std::to_string(number)).c_str()));
      sys::ProcessBuilder builder;
      builder.setCommandLine(("(read x < " + gate + ") & exit 7").c_str());
      sys::Process process = builder.start(job, nullptr);
      pid = process.getId();
      start = process.getStartTime();
      ASSERT_TRUE(process.waitFor(60000));
    }  // the job runs on without a handle, as after its agent
    std::string startBytes(8, '\0');
    for (int i = 0; i < 8; ++i) startBytes[i] = static_cast<char>(start >> (8 * i));
    BlobBuilder blob;
    blob.number("pid", static_cast<std::int32_t>(pid)).number("id", number);
    blob.item('6', startBytes, "start").number("flags", wholeJob ? 1 : 0);
    EXPECT_EQ(jobInf(number, blob.bytes()), "OK");
    EXPECT_TRUE(fixture_.logged((wholeJob ? "2000190 " : "2000189 ") + std::to_string(pid) + "|"));
    EXPECT_EQ(postCount(), wholeJob ? 0u : 1u);
    jxtest::writeFile(gate, "go\n");
    ASSERT_TRUE(waitForPost());
    deliverPosts();
    const std::vector<RestartQueued> sent = queued();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(le32At(sent[0].content, 16), static_cast<std::uint32_t>(number));
    EXPECT_EQ(sent[0].content[30], 'E');
    EXPECT_EQ(le32At(sent[0].content, 32), 7u);
  }
}

// After a restart of the agent, before the server's JOB_INF has taken a
// running job over, the agent knows the job by its record in the job root
// alone: the job's messenger reports all the same, and each report is kept
// for the job ("OK"), never refused as one of no job, and counts once
// JOB_INF has made the job's record: its output file, variable and return
// code reach the job's end. A report for a job that no record has, in the
// list or in the job root, is refused with the agent's reason for the
// messenger to print.
TEST_F(JobInfTest, AReportBeforeTheServersJobInfIsKeptForTheJobItTakesOver) {
  const std::int32_t number = 303;
  const std::string gate = fixture_.dir.file("gate303");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::uint32_t pid = 0;
  std::int64_t start = 0;
  {
    sys::JobObject job(tstring("Global\\JX7_JobObject_303"));
    sys::ProcessBuilder builder;
    builder.setCommandLine(("read x < " + gate + "; exit 7").c_str());
    sys::Process process = builder.start(job, nullptr);
    pid = process.getId();
    start = process.getStartTime();
  }  // the job runs on without a handle, as after its agent
  // EXMLDJ2 as the messenger sends it.
  const auto report = [&](std::int32_t job, char status, std::int32_t code, const std::string& file,
                          const std::string& variable) {
    msg::Builder b(msg::EXMLDJ2::kRow, 1, 7, 0);
    b.setInt(msg::EXMLDJ2::ah_idnr, job);
    b.setInt(msg::EXMLDJ2::retcode, code);
    b.setInt(msg::EXMLDJ2::vers_major, 12);
    b.setText(msg::EXMLDJ2::status, std::string(1, status));
    if (!file.empty()) b.setText(msg::EXMLDJ2::fileName, file, '\0');
    if (!variable.empty()) {
      msg::Builder v(msg::STATUS_VALUE::kRow);
      v.setText(msg::STATUS_VALUE::name, variable, '\0');
      v.setText(msg::STATUS_VALUE::value, "42", '\0');
      v.setText(msg::STATUS_VALUE::type, "N");
      b.append(msg::EXMLDJ2::variables, v.bytes());
    }
    return messengerReport(std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end()));
  };
  EXPECT_EQ(report(number, 'O', 0, "/data/out303", ""), "OK");
  EXPECT_EQ(report(number, 'V', 0, "", "RESULT"), "OK");
  EXPECT_EQ(report(number, 'E', 6, "", ""), "OK");
  EXPECT_TRUE(fixture_.logged("2001013 303|E|6|"));
  EXPECT_TRUE(queued().empty());  // the server knows of no such job yet
  // No record anywhere: refused, and the messenger is told why.
  EXPECT_EQ(report(304, 'O', 0, "/data/out304", ""), "NK");
  EXPECT_EQ(answerText_.substr(0, 10), "U02001006 ");
  EXPECT_NE(answerText_.find("304"), std::string::npos) << answerText_;
  EXPECT_EQ(answerNumber_, 2001006u);

  std::string startBytes(8, '\0');
  for (int i = 0; i < 8; ++i) startBytes[i] = static_cast<char>(start >> (8 * i));
  BlobBuilder blob;
  blob.number("pid", static_cast<std::int32_t>(pid)).number("id", number);
  blob.item('6', startBytes, "start").number("flags", 1);
  EXPECT_EQ(jobInf(number, blob.bytes()), "OK");
  EXPECT_TRUE(fixture_.logged("2000190 " + std::to_string(pid) + "|"));
  const std::vector<std::uint8_t> exstaj = endOf(number, gate);
  ASSERT_FALSE(exstaj.empty());
  EXPECT_EQ(exstaj[30], 'E');
  EXPECT_EQ(le32At(exstaj, 32), 6u);  // the messenger's code over the exit code
  // The output file packed at 512 (flag, name, NUL), then the variable.
  EXPECT_EQ(le32At(exstaj, 504), 1u);
  EXPECT_EQ(std::string(exstaj.begin() + 512, exstaj.begin() + 526),
            std::string("\0/data/out303\0", 14));
  EXPECT_EQ(le32At(exstaj, 500), 1u);
  EXPECT_EQ(std::string(exstaj.begin() + 526, exstaj.end()), std::string("RESULT\0"
                                                                         "42\0N",
                                                                         11));
}

// The file may grow to `limit` bytes at most while it lives (a full disk for
// the record's next write).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    signal_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = saved_;
    lower.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, signal_);
  }

 private:
  struct rlimit saved_ {};
  void (*signal_)(int) = SIG_DFL;
};

// A job's record of reports as the layout places its entries, read here:
// each entry's body version, status and identity.
struct RecordEntry {
  int version;
  char status;
  std::uint64_t identity;
  bool operator==(const RecordEntry&) const = default;
};

std::vector<RecordEntry> recordEntries(const std::string& path) {
  const std::string bytes = jxtest::readFile(path);
  const auto le = [&](std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
    return v;
  };
  std::vector<RecordEntry> out;
  std::size_t at = 0;
  while (at + 8 <= bytes.size() && bytes.compare(at, 4, "JXRR") == 0) {
    const std::size_t body = static_cast<std::size_t>(le(at + 4, 4));
    if (at + 8 + body + 16 > bytes.size()) break;
    out.push_back({bytes[at + 8], bytes[at + 9], le(at + 12, 8)});
    at += 8 + body + 16;
  }
  EXPECT_EQ(at, bytes.size()) << path;
  return out;
}

// A report counts once it is in the job's record: its "OK" comes with its
// entry there (read back from the file at once); the same identity sent again
// is answered "OK" and adds none; a report that cannot be written (the file
// may not grow) is answered "NK" 2001326, leaves the record as it was, and
// counts once when it is sent again and can be. For a job the agent lists
// (taken over by JOB_INF from its report) and for one it knows by its record
// in the job root alone (its process runs; no JOB_INF yet).
TEST_F(JobInfTest, AReportCountsOnceAndOnlyWithItsEntryInTheRecord) {
  const std::string gate = waitingJob(306);
  // Job 4711's directory as its start made it (the job ended meanwhile).
  const std::string jobs = fixture_.dir.file("jobs");
  ASSERT_EQ(::mkdir((jobs + "/Global%5CJX7_JobObject_4711").c_str(), 0700), 0);
  BlobBuilder blob;
  blob.number("pid", 0).number("id", 4711).text("repf", fixtureReport("abend.txt"));
  ASSERT_EQ(jobInf(4711, blob.bytes()), "OK");
  // "O" with an identity, as the messenger sends it.
  const auto report = [&](std::int32_t job, std::uint64_t identity) {
    msg::Builder b(msg::EXMLDJ2::kRow, 1, 7, 0);
    b.setInt(msg::EXMLDJ2::ah_idnr, job);
    b.setInt(msg::EXMLDJ2::vers_major, 12);
    b.setText(msg::EXMLDJ2::status, "O");
    b.setText(msg::EXMLDJ2::fileName, "/data/out" + std::to_string(identity), '\0');
    b.setInt(msg::EXMLDJ2::stepListDist, static_cast<std::int32_t>(identity & 0xFFFFFFFFu));
    b.setInt(msg::EXMLDJ2::stepListSize, static_cast<std::int32_t>(identity >> 32));
    return messengerReport(std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end()));
  };
  for (const std::int32_t job : {4711, 306}) {
    SCOPED_TRACE(job);
    const std::string record = jobs + "/Global%5CJX7_JobObject_" + std::to_string(job) + "/reports";
    const std::uint64_t first = 0x0123456789ABCD00u + static_cast<std::uint64_t>(job);
    const std::uint64_t second = first + 0x100000000u;
    ASSERT_EQ(report(job, first), "OK");
    const std::vector<RecordEntry> one = {{1, 'O', first}};
    EXPECT_EQ(recordEntries(record), one);
    EXPECT_EQ(report(job, first), "OK");
    EXPECT_EQ(recordEntries(record), one);
    {
      FileSizeLimit full(jxtest::readFile(record).size());
      EXPECT_EQ(report(job, second), "NK");
    }
    EXPECT_EQ(answerNumber_, 2001326u);
    EXPECT_EQ(answerText_.compare(0, 10, "U02001326 "), 0) << answerText_;
    EXPECT_NE(answerText_.find(std::strerror(EFBIG)), std::string::npos) << answerText_;
    EXPECT_EQ(recordEntries(record), one);
    EXPECT_EQ(report(job, second), "OK");
    const std::vector<RecordEntry> two = {{1, 'O', first}, {1, 'O', second}};
    EXPECT_EQ(recordEntries(record), two);
  }
  jxtest::writeFile(gate, "go\n");
}

// The reports kept for jobs known by their records alone are bounded: a
// job's user who reports on and on before the server's JOB_INF fills no
// more than his share, and what does not fit is refused (the messenger
// then fails its call), never kept without a bound.
TEST_F(JobInfTest, KeptReportsAreBoundedForEachAccount) {
  const std::string gate = waitingJob(305);
  msg::Builder b(msg::EXMLDJ2::kRow, 1, 7, 0);
  b.setInt(msg::EXMLDJ2::ah_idnr, 305);
  b.setInt(msg::EXMLDJ2::vers_major, 12);
  b.setText(msg::EXMLDJ2::status, "R");
  const std::vector<std::uint8_t> input(b.bytes().begin(), b.bytes().end());
  int taken = 0;
  for (int i = 0; i < 300; ++i) {
    if (messengerReport(input) == "OK") ++taken;
  }
  EXPECT_EQ(taken, 256);
  EXPECT_TRUE(fixture_.logged("2000142 EXMLDJ2 for job 305|256 reports wait already|"));
  jxtest::writeFile(gate, "go\n");
}

// EXMLDJ2 of the job as the messenger sends it, with the report's identity:
// an output file for "O", a variable for "V", the restart point "RP" and the
// code for the rest.
std::vector<std::uint8_t> reportOf(std::int32_t job, char status, std::uint64_t identity,
                                   std::uint16_t client = 7, std::int32_t code = 0) {
  msg::Builder b(msg::EXMLDJ2::kRow, 1, client, 0);
  b.setInt(msg::EXMLDJ2::ah_idnr, job);
  b.setInt(msg::EXMLDJ2::vers_major, 12);
  b.setInt(msg::EXMLDJ2::retcode, code);
  b.setText(msg::EXMLDJ2::status, std::string(1, status));
  b.setInt(msg::EXMLDJ2::stepListDist, static_cast<std::int32_t>(identity & 0xFFFFFFFFu));
  b.setInt(msg::EXMLDJ2::stepListSize, static_cast<std::int32_t>(identity >> 32));
  if (status == 'O')
    b.setText(msg::EXMLDJ2::fileName, "/data/out" + std::to_string(identity), '\0');
  if (status == 'V') {
    msg::Builder v(msg::STATUS_VALUE::kRow);
    v.setText(msg::STATUS_VALUE::name, "RESULT", '\0');
    v.setText(msg::STATUS_VALUE::value, std::to_string(identity), '\0');
    v.setText(msg::STATUS_VALUE::type, "N");
    b.append(msg::EXMLDJ2::variables, v.bytes());
  }
  if (status != 'O' && status != 'V') {
    b.setText(msg::EXMLDJ2::infotext, "RP" + std::to_string(identity));
  }
  return std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end());
}

std::vector<std::uint64_t> identitiesIn(const std::string& record) {
  std::vector<std::uint64_t> out;
  for (const RecordEntry& e : recordEntries(record)) out.push_back(e.identity);
  return out;
}

off_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// A job that the agent knows by its record alone has its record read once,
// however large the agent before it let it grow, and kept for its reports:
// each report costs its entry. The record is compacted as the job's own
// is; a report sent again counts once; JOB_INF then takes every report over
// and the record kept for them is let go.
TEST_F(JobInfTest, AHeldJobsRecordIsReadOnceAcrossItsReportsAndCompacted) {
  const std::int32_t number = 310;
  std::vector<std::uint8_t> blob;
  const std::string gate = waitingJob(number, &blob);
  // What the agent before kept: three output files, then many MiB of
  // restart points.
  std::string planted;
  for (std::uint64_t i = 0; i < 3 + 60000; ++i) {
    jp::MessengerReport m;
    m.number = number;
    m.client = 7;
    m.identity = 1000 + i;
    m.status = i < 3 ? 'O' : 'R';
    if (i < 3) m.outFile = jp::OutFile{"/data/old" + std::to_string(i), 0};
    m.info = i >= 3;
    std::snprintf(m.infoText, sizeof m.infoText, "RP%06llu", static_cast<unsigned long long>(i));
    const std::vector<std::uint8_t> entry = jp::encodeReport(m);
    planted.append(entry.begin(), entry.end());
  }
  ASSERT_GT(planted.size(), 4u << 20);
  jxtest::writeFile(recordOf(number), planted);
  jp::HeldRecords& held = module_.heldRecords();
  held.compaction = [](std::function<void()> work) {
    work();
    return true;
  };
  constexpr std::uint64_t kReports = 100;
  for (std::uint64_t i = 0; i < kReports; ++i) {
    const char status = i == 50 ? 'O' : i == 60 ? 'V' : 'R';
    ASSERT_EQ(messengerReport(reportOf(number, status, 100000 + i, 7, static_cast<int>(i))), "OK")
        << i;
  }
  EXPECT_EQ(held.reads(), 1u);
  EXPECT_EQ(held.bytesRead(), planted.size());
  // Compacted meanwhile: what the end needs, far less than was read.
  EXPECT_LT(jxtest::readFile(recordOf(number)).size(), jp::kCompactFrom);
  const std::vector<std::uint64_t> kept = identitiesIn(recordOf(number));
  // Sent again: the planted record's last report, and one of this agent's.
  EXPECT_EQ(messengerReport(reportOf(number, 'R', 1000 + 3 + 59999)), "OK");
  EXPECT_EQ(messengerReport(reportOf(number, 'R', 100000 + 10)), "OK");
  EXPECT_EQ(identitiesIn(recordOf(number)), kept);
  EXPECT_EQ(held.reads(), 1u);

  ASSERT_EQ(jobInf(number, blob), "OK");
  EXPECT_EQ(held.knownCount(), 0u);
  EXPECT_EQ(held.openCount(), 0u);
  const std::vector<std::uint8_t> exstaj = endOf(number, gate);
  ASSERT_FALSE(exstaj.empty());
  EXPECT_EQ(le32At(exstaj, 32), kReports - 1);  // the latest report's code
  EXPECT_EQ(le32At(exstaj, 504), 4u);           // the output files
  EXPECT_EQ(le32At(exstaj, 500), 1u);           // the variable
  const std::string packed(exstaj.begin() + 512, exstaj.end());
  for (const char* name : {"/data/old0", "/data/old2", "/data/out100050", "RESULT"}) {
    EXPECT_NE(packed.find(name), std::string::npos) << name;
  }
}

// A held job's record that is removed or replaced under the agent while it
// keeps it (a sweep, another path), or let go and changed meanwhile, is never
// written through the descriptor it kept: the next report goes into the file
// the job's directory names (read anew), counts, a report sent again counts
// once, or it is refused with its reason. A report that names another
// client than the record's is of no job here and changes nothing.
TEST_F(JobInfTest, AHeldRecordMovedUnderTheAgentIsNeverWrittenThroughItsOldDescriptor) {
  jp::HeldRecords& held = module_.heldRecords();
  held.openAtMost = 1;
  const std::string otherGate = waitingJob(319);
  const auto evict = [&](std::int32_t) {
    EXPECT_EQ(messengerReport(reportOf(319, 'R', 0)), "OK");  // another held job's report
  };
  const auto swept = [&](std::int32_t n) {
    const std::string dir = recordOf(n).substr(0, recordOf(n).rfind('/'));
    EXPECT_EQ(::rename(dir.c_str(), (dir + ".swept").c_str()), 0);
  };
  const std::uint64_t a = 0xA000000000000001u, b = 0xB000000000000002u, c = 0xC000000000000003u;
  struct Case {
    const char* what;
    std::function<void(std::int32_t)> under;  // between the first report and the second
    std::uint16_t client;                     // of the second
    std::string answer;                       // to the second
    std::uint32_t number;                     // of a refusal
    std::size_t reads, resumes;               // by the second
    bool untouched;                           // the first report's file: nothing written to it
    std::vector<std::uint64_t> after;         // the identities the record holds then
    std::uint64_t again;                      // sent again: it counts once
  };
  const std::vector<Case> cases = {
      {"left as it is", [](std::int32_t) {}, 7, "OK", 0, 0, 0, false, {a, b}, a},
      {"removed",
       [&](std::int32_t n) { EXPECT_EQ(::unlink(recordOf(n).c_str()), 0); },
       7,
       "OK",
       0,
       1,
       0,
       true,
       {b},
       b},
      {"replaced by a copy",
       [&](std::int32_t n) {
         jxtest::writeFile(recordOf(n) + ".copy", jxtest::readFile(recordOf(n)));
         EXPECT_EQ(::rename((recordOf(n) + ".copy").c_str(), recordOf(n).c_str()), 0);
       },
       7,
       "OK",
       0,
       1,
       0,
       true,
       {a, b},
       a},
      {"its job's directory swept", swept, 7, "NK", 2001006, 0, 0, true, {a}, 0},
      {"let go", evict, 7, "OK", 0, 0, 1, false, {a, b}, a},
      {"let go, then written by another",
       [&](std::int32_t n) {
         evict(n);
         jp::MessengerReport m;
         m.number = n;
         m.client = 7;
         m.status = 'O';
         m.identity = c;
         m.outFile = jp::OutFile{"/data/other", 0};
         const std::vector<std::uint8_t> entry = jp::encodeReport(m);
         jxtest::writeFile(recordOf(n),
                           jxtest::readFile(recordOf(n)) + std::string(entry.begin(), entry.end()));
       },
       7,
       "OK",
       0,
       1,
       0,
       false,
       {a, c, b},
       c},
      {"another client's report", [](std::int32_t) {}, 8, "NK", 2001006, 0, 0, true, {a}, 0},
  };
  std::int32_t number = 311;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string gate = waitingJob(number);
    const std::string record = recordOf(number);
    ASSERT_EQ(messengerReport(reportOf(number, 'O', a)), "OK");
    const int old = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    const off_t oldSize = sizeOf(old);
    t.under(number);
    const std::size_t reads = held.reads(), resumes = held.resumes();
    EXPECT_EQ(messengerReport(reportOf(number, 'O', b, t.client)), t.answer);
    if (t.number != 0) {
      EXPECT_EQ(answerNumber_, t.number);
    }
    EXPECT_EQ(held.reads() - reads, t.reads);
    EXPECT_EQ(held.resumes() - resumes, t.resumes);
    if (t.what == std::string("its job's directory swept")) {
      const std::string dir = record.substr(0, record.rfind('/'));
      EXPECT_EQ(::rename((dir + ".swept").c_str(), dir.c_str()), 0);
    }
    if (t.untouched) {
      EXPECT_EQ(sizeOf(old), oldSize);
    }
    EXPECT_EQ(identitiesIn(record), t.after);
    if (t.again != 0) {
      EXPECT_EQ(messengerReport(reportOf(number, 'O', t.again)), "OK");
      EXPECT_EQ(identitiesIn(record), t.after);
    }
    ::close(old);
    jxtest::writeFile(gate, "go\n");
    ++number;
  }
  jxtest::writeFile(otherGate, "go\n");
}

// The job root's records of reports this process holds open, as the kernel
// lists its descriptors.
std::size_t recordsHeldOpen(const std::string& root) {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string path(target, static_cast<std::size_t>(length));
      if (path.compare(0, root.size(), root) == 0 && path.find("/reports") != std::string::npos) {
        ++n;
      }
    }
    ::closedir(d);
  }
  return n;
}

// The held records hold at most `openAtMost` descriptors however many jobs
// report in turn; each record is read once all the same, those let go are
// taken up again without a read, and every report counts once. The records
// go with their jobs' ends.
TEST_F(JobInfTest, HeldRecordsHoldAtMostTheirShareOfDescriptors) {
  jp::HeldRecords& held = module_.heldRecords();
  held.openAtMost = 2;
  const std::string root = fixture_.dir.file("jobs");
  std::vector<std::string> gates;
  for (std::int32_t n = 320; n < 324; ++n) gates.push_back(waitingJob(n));
  for (std::uint64_t round = 1; round <= 3; ++round) {
    for (std::int32_t n = 320; n < 324; ++n) {
      ASSERT_EQ(messengerReport(reportOf(n, 'O', round << 32 | static_cast<std::uint64_t>(n))),
                "OK");
      EXPECT_LE(recordsHeldOpen(root), 2u);
      EXPECT_LE(held.openCount(), 2u);
    }
  }
  EXPECT_EQ(held.reads(), 4u);
  EXPECT_EQ(held.resumes(), 8u);
  EXPECT_EQ(held.knownCount(), 4u);
  for (std::int32_t n = 320; n < 324; ++n) {
    EXPECT_EQ(
        messengerReport(reportOf(n, 'O', std::uint64_t{2} << 32 | static_cast<std::uint64_t>(n))),
        "OK");
    EXPECT_EQ(recordEntries(recordOf(n)).size(), 3u) << n;
  }
  // The jobs end: the module's timer lets their records go.
  module_.onTimer(0);
  EXPECT_EQ(held.knownCount(), 4u);
  for (const std::string& gate : gates) jxtest::writeFile(gate, "go\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held.knownCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    module_.onTimer(0);
  }
  EXPECT_EQ(held.knownCount(), 0u);
  EXPECT_EQ(recordsHeldOpen(root), 0u);
}

// The record of a job the agent lists is written only while the job's
// directory names it: one removed under it gives way to a new one that takes
// the next report, never the old file. A report for the job's number that
// names another client is of no job here and leaves the record as it was
// (it is never read as another client's, which would cut it).
TEST_F(JobInfTest, AListedJobsRecordIsWrittenOnlyWhileItsNameHoldsIt) {
  const std::int32_t number = 330;
  std::vector<std::uint8_t> blob;
  const std::string gate = waitingJob(number, &blob);
  ASSERT_EQ(jobInf(number, blob), "OK");  // re-attached: it runs on, listed
  const std::string record = recordOf(number);
  // Before the job's first report too: no record is made for another client.
  EXPECT_EQ(messengerReport(reportOf(number, 'O', 1, 8)), "NK");
  EXPECT_EQ(answerNumber_, 2001006u);
  EXPECT_NE(::access(record.c_str(), F_OK), 0);
  ASSERT_EQ(messengerReport(reportOf(number, 'O', 1)), "OK");
  const int old = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  const off_t oldSize = sizeOf(old);
  EXPECT_EQ(messengerReport(reportOf(number, 'O', 2, 8)), "NK");
  EXPECT_EQ(answerNumber_, 2001006u);
  EXPECT_EQ(identitiesIn(record), std::vector<std::uint64_t>{1});
  ASSERT_EQ(::unlink(record.c_str()), 0);
  EXPECT_EQ(messengerReport(reportOf(number, 'O', 2)), "OK");
  EXPECT_EQ(sizeOf(old), oldSize);
  EXPECT_EQ(identitiesIn(record), std::vector<std::uint64_t>{2});
  EXPECT_EQ(messengerReport(reportOf(number, 'O', 2)), "OK");
  EXPECT_EQ(identitiesIn(record), std::vector<std::uint64_t>{2});
  EXPECT_EQ(module_.heldRecords().knownCount(), 0u);
  ::close(old);
  jxtest::writeFile(gate, "go\n");
}

}  // namespace
