// File-event engine benchmark:
// - one check of a tree of 100,000 files ("*.log" through all levels) in
//   timer mode, from FH_CHK until its result is back on the loop, against
//   `find DIR -name '*.log' -printf '%s %T@\n'` (the same facts: every
//   file's size and time); a stability check (it also keeps every file's
//   reference size) and a count of changed files;
// - the loop while such a check runs on its worker: the time the kernel
//   module takes to answer EXQUERY (dispatched over and over on this thread,
//   the agent's loop thread here) during the check against idle.
// The candidates take turns in each round. Prints medians and the median of
// the rounds' ratios ours / find (below 1: ours is faster).
//
// Usage: file_event_engine_bench [--rounds N] [--dir D] [--files N]
//                                 [--loop-cpu L --worker-cpu W]
//   (defaults 7 rounds, a new directory under /tmp, 100000 files)
// Run it in a release build (-DJX_BENCH=ON), pinned to one core
// (taskset -c N), with the page cache warm (the warm-up round reads it).
// With --loop-cpu and --worker-cpu the loop (this program's main thread)
// and the worker threads are pinned apart, so EXQUERY's times during a
// check show the loop's own work rather than its turns on a shared core.
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/kernel_module.h"
#include "agent/core/message_context.h"
#include "agent/core/module.h"
#include "agent/monitor/file_event_engine.h"
#include "agent/monitor/file_event_module.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace {

using Clock = std::chrono::steady_clock;

int gRounds = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double seconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == -1) {
    std::fprintf(stderr, "cannot run: %s\n", command.c_str());
    std::exit(1);
  }
}

// The loop of this program: the worker threads' completions wait here.
class Loop {
 public:
  jx7::LoopPoster poster() {
    return [this](std::function<void()> done) {
      std::lock_guard<std::mutex> guard(lock_);
      posted_.push_back(std::move(done));
      wake_.notify_all();
    };
  }
  // Runs what was posted; true when anything ran.
  bool runPosted() {
    std::deque<std::function<void()>> posted;
    {
      std::lock_guard<std::mutex> guard(lock_);
      posted.swap(posted_);
    }
    for (auto& done : posted) done();
    return !posted.empty();
  }
  void waitPosted() {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait(guard, [this] { return !posted_.empty(); });
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
};

std::atomic<int> gSent{0};
int countSent(const jx7::MessageContext&, const std::uint8_t*) {
  ++gSent;
  return 0;
}

// Files of a few hundred bytes in directories of 200, two levels deep.
std::string makeTree(const std::string& base, int files) {
  const std::string top = base + "/tree";
  std::filesystem::create_directories(top);
  std::mt19937 random(7);
  int made = 0;
  for (int a = 0; made < files; ++a) {
    const std::string da = top + "/d" + std::to_string(a);
    ::mkdir(da.c_str(), 0755);
    for (int b = 0; b < 10 && made < files; ++b) {
      const std::string db = da + "/sub" + std::to_string(b);
      ::mkdir(db.c_str(), 0755);
      for (int f = 0; f < 200 && made < files; ++f, ++made) {
        const std::string file = db + "/file" + std::to_string(f) + (f % 10 ? ".log" : ".txt");
        FILE* out = std::fopen(file.c_str(), "w");
        if (out == nullptr) {
          std::perror(file.c_str());
          std::exit(1);
        }
        std::fclose(out);
        if (::truncate(file.c_str(), static_cast<off_t>(random() % 4096)) != 0) std::exit(1);
      }
    }
  }
  return top;
}

// FH_CHK at its layout: ah_idnr 16, filename 20, incsubdirs 538, type 539,
// op 540, size 544, durhour 552, type2 556, considerallfiles 557.
std::vector<std::uint8_t> fhChk(std::int32_t id, const std::string& pattern, char type,
                                char type2) {
  std::vector<std::uint8_t> b(568, 0);
  std::memcpy(b.data(), "FH_CHK  01", 10);
  std::memcpy(b.data() + 16, &id, 4);
  std::memset(b.data() + 20, ' ', 455);
  std::memcpy(b.data() + 20, pattern.data(), std::min<std::size_t>(255, pattern.size()));
  b[538] = '1';
  b[539] = static_cast<std::uint8_t>(type);
  b[540] = '3';
  b[544] = 1;
  b[552] = 1;  // within an hour
  b[556] = static_cast<std::uint8_t>(type2);
  b[557] = '2';
  return b;
}

std::vector<std::uint8_t> fhWadel(std::int32_t id) {
  std::vector<std::uint8_t> b(20, 0);
  std::memcpy(b.data(), "FH_WADEL01", 10);
  std::memcpy(b.data() + 16, &id, 4);
  return b;
}

void exec(std::vector<std::uint8_t> message) {
  jx7::MessageContext context;
  jx7::setMessageSender(context, "CP1", "JXSRVTST", 31);
  fsh_exec(context, jx7::MessageBuffer{static_cast<std::int32_t>(message.size()), message.data()});
}

// One EXQUERY through the module registry; its seconds.
double exquery() {
  static std::vector<std::uint8_t> query = msg::Builder(msg::EXQUERY::kRow).take();
  static std::vector<std::uint8_t> output(32768);
  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "AGENT1", "JXEXVAR", 0);
  jx7::setMessageSender(context, "CP1", "JXSRVTST", 9);
  return seconds([&] {
    jx7::Modules::dispatch(
        context, jx7::MessageBuffer{static_cast<std::int32_t>(query.size()), query.data()},
        jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
  });
}

// Pins this thread to `loop` and every other thread of the process (the
// workers) to `worker`; workers started later inherit the loop's core, so
// it is called again before each measured phase.
void pinThreads(int loop, int worker) {
  if (loop < 0 || worker < 0) return;
  const auto pin = [](pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(tid, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      std::exit(1);
    }
  };
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pin(self, loop);
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* d = ::readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(d->d_name));
    if (tid > 0 && tid != self) pin(tid, worker);
  }
  ::closedir(tasks);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int files = 100000;
  int loopCpu = -1, workerCpu = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") gRounds = std::atoi(argv[i + 1]);
    if (option == "--dir") dir = argv[i + 1];
    if (option == "--files") files = std::atoi(argv[i + 1]);
    if (option == "--loop-cpu") loopCpu = std::atoi(argv[i + 1]);
    if (option == "--worker-cpu") workerCpu = std::atoi(argv[i + 1]);
  }
  const bool own = dir.empty();
  if (own) {
    char pattern[] = "/tmp/fe-engine-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    dir = pattern;
  }
  const std::string ini = dir + "/agent.ini";
  // The context ends its start when the message file is missing: the bench
  // names one of its own (the default lies beside the program).
  FILE* out = std::fopen(ini.c_str(), "w");
  std::fprintf(out, "[GLOBAL]\nlogging=%s/agent.log\nhelplib=%s/none.msl\nlogon=0\n", dir.c_str(),
               dir.c_str());
  std::fclose(out);
  out = std::fopen((dir + "/none.msl").c_str(), "w");
  std::fprintf(out, "00000001EIunused\n");
  std::fclose(out);
  jx7::AgentContext* agent = jx7::AgentContext::newInstance(ini.c_str());
  if (agent == nullptr) {
    std::fprintf(stderr, "the agent context did not start: see %s/agent.log\n", dir.c_str());
    return 1;
  }
  agent->agentName = "AGENT1";
  Loop loop;
  agent->workers.setPoster(loop.poster());
  jx7::kernelHooks() = {};
  auto* kernel = new jx7::KernelModule();
  if (!kernel->open() || !jx7::Modules::registerModule(kernel)) return 1;
  // Timer mode, no file-count limit.
  msg::Builder answer(msg::EXSTRTQ2::kRow, 2);
  answer.setText(msg::EXSTRTQ2::system_name, "SYS1");
  answer.setInt(msg::EXSTRTQ2::check_interval, 60);
  answer.setInt(msg::EXSTRTQ2::max_file_count, 0);
  answer.setText(msg::EXSTRTQ2::fe_version, "1");
  const std::vector<std::uint8_t> environment = answer.take();
  agent->setEnvironment(environment.data(), environment.size());
  fsh_init(jx7::agentTraceLevels().text() + jx7::kTraceEvent, countSent, 0, 0);
  fe::fsh_settings().fileCountLimit = 0;

  const std::string tree = makeTree(dir, files);
  std::printf("tree %s: %d files\n", tree.c_str(), files);
  std::int32_t id = 1;
  std::vector<double> during, idle;
  // One check of a new event, from its FH_CHK until its result came back
  // to the loop; with `probe`, EXQUERY is answered every millisecond meanwhile.
  auto check = [&](char type, char type2, bool probe) {
    const std::int32_t event = id++;
    exec(fhChk(event, tree + "/*.log", type, type2));
    while (fe::fsh_pendingChecks() > 0) {
      if (probe) {
        during.push_back(exquery());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        loop.waitPosted();
      }
      loop.runPosted();
    }
    exec(fhWadel(event));
  };
  struct Candidate {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Candidate> candidates = {
      {"check STABLE", [&] { check('1', '2', false); }},
      {"check FILECOUNT + CHANGED", [&] { check('3', '1', false); }},
      {"find -name -printf '%s %T@'",
       [&] { shell("find " + tree + " -name '*.log' -printf '%s %T@\\n'"); }},
  };
  for (const Candidate& c : candidates) c.run();  // warm-up: the page cache
  pinThreads(loopCpu, workerCpu);
  std::vector<std::vector<double>> rounds;
  for (int r = 0; r < gRounds; ++r) {
    std::vector<double>& times = rounds.emplace_back();
    for (const Candidate& c : candidates) times.push_back(seconds(c.run));
  }
  std::printf("one check of %d files\n", files);
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    std::vector<double> v, ratio;
    for (const auto& r : rounds) {
      v.push_back(r[c]);
      ratio.push_back(r[c] / r.back());
    }
    std::printf("  %-30s %8.3f s", candidates[c].name, median(v));
    if (c + 1 < candidates.size()) std::printf("   / find %.2f", median(ratio));
    std::printf("\n");
  }
  pinThreads(loopCpu, workerCpu);
  for (int r = 0; r < 3; ++r) check('1', '2', true);
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(exquery());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("EXQUERY answered on the loop (%zu during checks, %zu idle)\n", during.size(),
              idle.size());
  for (const auto& [name, v] : {std::pair{"during a check", &during}, std::pair{"idle", &idle}}) {
    std::printf("  %-16s median %8.1f us   p99 %8.1f us   max %8.1f us\n", name, median(*v) * 1e6,
                percentile(*v, 0.99) * 1e6, *std::max_element(v->begin(), v->end()) * 1e6);
  }
  std::printf("  (messages sent by the engine: %d)\n", gSent.load());
  fsh_removeAllEvents();
  jx7::Modules::close(0);
  agent->workers.stop();
  while (jx7::LogicalPacket* p = agent->sendQueue.take()) delete p;
  jx7::AgentContext::deleteInstance();
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
