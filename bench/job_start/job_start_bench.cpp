// Job start benchmark: a job that runs `/bin/sh -c true` from its creation
// to its closed, removed record (create, start suspended, resume, wait for
// the end, read the status, close), against posix_spawn of the same command
// followed by waitpid, in the same run: interleaved pairs (spawn, job, spawn,
// job, ...), so that a drift of a shared machine's speed hits both alike.
// Prints the medians per start, the median of the pairs' ratios, the CPU
// time of this process and its reaped children per start (the keeper is a
// child and its job's process its child), then the sustained rate of several
// threads starting jobs at once.
//
// Usage: job_start_bench [--runs N] [--threads N] [--no-cgroup]
// Goal: a job start costs at most twice the plain spawn, and at least 200
// jobs start per second.
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/job.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool spawnShell() {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                  nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runJob(const std::string& name) {
  platform::Job job;
  if (platform::Job::create(name, job).code != 0) return false;
  platform::StartRequest r;
  r.program = "/bin/sh";
  r.arguments = {"sh", "-c", "true"};
  platform::SuspendedProcess p;
  if (job.start(r, p).code != 0 || platform::resumeProcess(p).code != 0) return false;
  if (job.wait(false, -1).code != 0) return false;
  platform::JobStatus st;
  return job.status(st).code == 0 && st.exitCode == 0;
}

double cpuSeconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(self.ru_utime) + sec(self.ru_stime) + sec(children.ru_utime) + sec(children.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* what, int runs, double seconds) {
  printf("%-36s %8.3f ms per start %8.0f starts/s\n", what, seconds * 1000 / runs, runs / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300, threads = 4;
  bool cgroup = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--no-cgroup") == 0) {
      cgroup = false;
    } else {
      fprintf(stderr, "usage: %s [--runs N] [--threads N] [--no-cgroup]\n", argv[0]);
      return 2;
    }
  }
  if (runs <= 0 || threads <= 0) return 2;
  // Beside the default job root: /run (a memory file system) for root.
  std::string root = geteuid() == 0 ? "/run/jx7-job-bench.XXXXXX" : "/tmp/jx7-job-bench.XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  platform::setJobRoot(root + "/jobs");
  if (!cgroup) platform::setCgroupRoot("");
  printf("job start benchmark: %d starts each; job root %s; keeper %s; containment: %s\n", runs,
         platform::jobRoot().c_str(), platform::keeperProgram().c_str(),
         platform::cgroupRoot().empty() ? "keeper only" : platform::cgroupRoot().c_str());

  // Warm-up: page cache, the keeper's first load.
  for (int i = 0; i < 10; ++i) {
    if (!spawnShell() || !runJob("warm" + std::to_string(i))) {
      fprintf(stderr, "a start failed\n");
      return 1;
    }
  }

  int failed = 0;
  std::vector<double> spawnTimes, jobTimes, ratios;
  double spawnCpu = 0, jobCpu = 0;
  for (int i = 0; i < runs; ++i) {
    double c0 = cpuSeconds();
    Clock::time_point t0 = Clock::now();
    spawnShell();
    spawnTimes.push_back(secondsSince(t0));
    double c1 = cpuSeconds();
    t0 = Clock::now();
    failed += runJob("job" + std::to_string(i)) ? 0 : 1;
    jobTimes.push_back(secondsSince(t0));
    spawnCpu += c1 - c0;
    jobCpu += cpuSeconds() - c1;
    ratios.push_back(jobTimes.back() / spawnTimes.back());
  }
  double spawn = median(spawnTimes) * runs, jobs = median(jobTimes) * runs;

  std::atomic<int> next{0}, concurrentFailed{0};
  Clock::time_point t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < runs;) {
        if (!runJob("par" + std::to_string(i))) ++concurrentFailed;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  double parallel = secondsSince(t0);

  report("posix_spawn /bin/sh -c true:", runs, spawn);  // medians of the pairs
  report("job start /bin/sh -c true:", runs, jobs);
  printf("%-36s %8.2f (goal: at most 2)\n", "ratio job / posix_spawn (median):", median(ratios));
  printf("%-36s %8.3f ms spawn %8.3f ms job (ratio %.2f)\n",
         "CPU per start (with children):", spawnCpu * 1000 / runs, jobCpu * 1000 / runs,
         jobCpu / spawnCpu);
  std::string label = "jobs from " + std::to_string(threads) + " threads:";
  report(label.c_str(), runs, parallel);
  printf("goals: a job start at most 2 times the spawn, at least 200 starts/s sustained\n");
  if (failed + concurrentFailed > 0)
    fprintf(stderr, "%d starts failed\n", failed + concurrentFailed.load());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return failed + concurrentFailed > 0 ? 1 : 0;
}
