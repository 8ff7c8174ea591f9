// Status store benchmark: the build of a transfer's status store over a
// directory tree of 100,000 files (scan, records, names, the report lines
// and the per-file log lines of a real agent context) against
// `find <tree> -printf '%s %T@ %p\n'`, which reads the same attributes and
// writes a line per file, in the same run, the page cache warm for both.
// The candidates take turns; prints the median wall and CPU seconds (user
// and system; the CPU time holds steadier on a busy machine) and the medians
// of the rounds' ratios find / store (above 1: the store is faster).
//
// Usage: status_store_bench [--files N] [--rounds N] [--dir PATH] [--no-log]
// Goal: the store's build is at least as fast as find (ratio >= 1).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/base/timer.h"
#include "agent/core/agent_context.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_session.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Session : public ft::StoreSession {
 public:
  std::int32_t ftId() const override { return id; }
  std::int32_t headerA() const override { return 0; }
  std::int32_t headerB() const override { return 0; }
  const tstring& sourceSpec() const override { return spec; }
  char restartMode() const override { return '0'; }
  bool transfersText() const override { return false; }
  bool transfersDirectories() const override { return true; }
  bool reportSuppressed() const override { return false; }
  bool isMarkedForDelete() const override { return false; }
  bool isFinished() const override { return false; }
  bool isRunnableActive() const override { return true; }
  std::int32_t lastReportId() const override { return 0; }
  bool markFailureLogged() override { return false; }
  void setState(char, std::int32_t, const char*) override {}
  ft::StatusStore& statusStore() override { return store; }
  Timer& moduleTimer() override { return timer; }

  std::int32_t id = 1;
  tstring spec = "/bench/*";
  Timer timer;
  ft::StatusStore store;
};

struct Times {
  double wall;
  double cpu;
};

double cpuSeconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 100 directories of files with short contents, in two levels.
void makeTree(const std::string& root, int files) {
  std::filesystem::create_directories(root);
  const int perDirectory = 1000;
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / perDirectory / 10) + "/e" +
                            std::to_string(i / perDirectory);
    if (i % perDirectory == 0) std::filesystem::create_directories(dir);
    const std::string path = dir + "/file" + std::to_string(i) + ".dat";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
    std::fprintf(f, "%d\n", i);
    std::fclose(f);
  }
}

Times runFind(const std::string& root, const std::string& out) {
  const auto start = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(root.c_str()),
                  const_cast<char*>("-printf"), const_cast<char*>("%s %T@ %p\\n"), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) std::exit(1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds(usage)};
}

int gStoreId = 0;

Times runStore(const std::string& root, const std::string& temp, std::int32_t& records) {
  Session session;
  session.id = ++gStoreId;
  const tstring path = ft::StatusStore::buildPath(session.id);
  struct rusage before {};
  struct rusage after {};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  session.store.open(path, session, true, false);
  session.store.build(sys::Path(root.c_str()), "", true, true);
  session.store.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  records = session.store.getRecordCount();
  session.store.close(false);
  session.store.remove();
  return {seconds, cpuSeconds(after) - cpuSeconds(before)};
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  int rounds = 7;
  bool log = true;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    if (a == "--no-log") log = false;
  }
  bool own = false;
  if (dir.empty()) {
    char name[] = "/tmp/status_store_bench.XXXXXX";
    if (::mkdtemp(name) == nullptr) return 1;
    dir = name;
    own = true;
  }
  const std::string root = dir + "/tree";
  const std::string temp = dir + "/temp";
  std::filesystem::create_directories(temp);
  if (!std::filesystem::exists(root)) makeTree(root, files);

  // A real context: its log takes a line per file found.
  const std::string ini = dir + "/agent.ini";
  {
    std::FILE* f = std::fopen(ini.c_str(), "w");
    std::fprintf(f, "[GLOBAL]\nlogging=%s\nhelplib=%s/none.msl\n",
                 log ? (dir + "/agent.log").c_str() : "/dev/null", dir.c_str());
    std::fclose(f);
    f = std::fopen((dir + "/none.msl").c_str(), "w");
    std::fprintf(f, "00000001EIunused\n");
    std::fclose(f);
  }
  jx7::AgentContext* context = jx7::AgentContext::newInstance(ini.c_str());
  if (context == nullptr) return 1;
  context->tempPath = temp.c_str();

  const std::string findOut = dir + "/find.out";
  std::int32_t records = 0;
  runFind(root, findOut);
  runStore(root, temp, records);
  std::vector<double> store, find, ratio, storeCpu, findCpu, ratioCpu;
  for (int r = 0; r < rounds; ++r) {
    const Times f = runFind(root, findOut);
    const Times s = runStore(root, temp, records);
    find.push_back(f.wall);
    store.push_back(s.wall);
    ratio.push_back(f.wall / s.wall);
    findCpu.push_back(f.cpu);
    storeCpu.push_back(s.cpu);
    ratioCpu.push_back(f.cpu / s.cpu);
  }
  std::printf("tree: %d files, %d records (files and directories)%s\n", files, records,
              log ? "" : ", log to /dev/null");
  std::printf("                  wall      cpu\n");
  std::printf("find -printf:     %.3f s   %.3f s\n", median(find), median(findCpu));
  std::printf("status store:     %.3f s   %.3f s\n", median(store), median(storeCpu));
  std::printf("ratio find/store: %.2f      %.2f  (goal >= 1)\n", median(ratio), median(ratioCpu));
  jx7::AgentContext::deleteInstance();
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
