// File-event benchmark, in the same run against the tools a user would pick:
// - directory information (FH_PINF) over a tree of 100,000 entries, both
//   versions' counts (version 1's as the agent, version 2's on its thread
//   body), against `find DIR -printf '%s\n'` and `du -s DIR`;
// - the file scan's text search (FSCAN) over 1 GiB of text, a text that
//   does not occur (every line read) and one on the last line, against
//   `grep -F -q` and `grep -F -c` (and `rg -F -j1` where it is installed).
// The candidates take turns in each round, so that load on the machine falls
// on all of them; the tools run as processes (their start is part of what a
// user waits for). Prints the median seconds and the median of the rounds'
// ratios ours / tool (below 1: ours is faster).
//
// Usage: file_event_bench [--rounds N] [--dir D] [--entries N] [--mib M]
//   (defaults 7 rounds, a new directory under /tmp, 100000 entries, 1024 MiB)
// Run it in a release build (-DJX_BENCH=ON), pinned to one core
// (taskset -c N), with the page cache warm: the first round reads the files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/message_context.h"
#include "agent/monitor/dir_info_thread.h"
#include "agent/monitor/directory_info.h"
#include "agent/monitor/text_search.h"
#include "agent/protocol/packet.h"

namespace {

using Clock = std::chrono::steady_clock;

int gRounds = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a command line through /bin/sh, its output to /dev/null.
void shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc == -1) {
    std::fprintf(stderr, "cannot run: %s\n", command.c_str());
    std::exit(1);
  }
}

bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Candidate {
  std::string name;
  std::function<void()> run;
};

// Every candidate once per round, in turn; prints medians and ratios to the
// anchors (the candidates from `firstAnchor` on).
void compare(const char* title, const std::vector<Candidate>& candidates, std::size_t firstAnchor) {
  std::vector<std::vector<double>> rounds;
  for (const Candidate& c : candidates) c.run();  // warm-up: the page cache
  for (int r = 0; r < gRounds; ++r) {
    std::vector<double>& times = rounds.emplace_back();
    for (const Candidate& c : candidates) times.push_back(seconds(c.run));
  }
  std::printf("%s\n", title);
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r[c]);
    std::printf("  %-34s %8.3f s", candidates[c].name.c_str(), median(v));
    if (c < firstAnchor) {
      for (std::size_t a = firstAnchor; a < candidates.size(); ++a) {
        std::vector<double> ratio;
        for (const auto& r : rounds) ratio.push_back(r[c] / r[a]);
        std::printf("   / %s %.2f", candidates[a].name.c_str(), median(ratio));
      }
    }
    std::printf("\n");
  }
}

// A tree of about `entries` entries: directories of 200 entries, three
// levels deep, files of a few hundred bytes (sparse: only their sizes count).
std::string makeTree(const std::string& base, int entries) {
  const std::string top = base + "/tree";
  std::filesystem::create_directories(top);
  std::mt19937 random(7);
  int made = 0;
  for (int a = 0; made < entries; ++a) {
    const std::string da = top + "/d" + std::to_string(a);
    ::mkdir(da.c_str(), 0755);
    ++made;
    for (int b = 0; b < 10 && made < entries; ++b) {
      const std::string db = da + "/sub" + std::to_string(b);
      ::mkdir(db.c_str(), 0755);
      ++made;
      for (int f = 0; f < 200 && made < entries; ++f, ++made) {
        const std::string file = db + "/file" + std::to_string(f) + ".log";
        if (::truncate(file.c_str(), 0) != 0) {
          FILE* out = std::fopen(file.c_str(), "w");
          if (out == nullptr) {
            std::perror(file.c_str());
            std::exit(1);
          }
          std::fclose(out);
        }
        if (::truncate(file.c_str(), static_cast<off_t>(random() % 4096)) != 0) std::exit(1);
      }
    }
  }
  return top;
}

// `mib` MiB of text lines (words of a small alphabet), "needle" on the last line.
std::string makeText(const std::string& base, int mib) {
  const std::string path = base + "/text.txt";
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::mt19937 random(11);
  const char* words[] = {"alpha",   "beta", "gamma", "delta",  "epsilon", "zeta",   "eta",
                         "theta",   "iota", "kappa", "lambda", "mu",      "nu",     "xi",
                         "omicron", "pi",   "rho",   "sigma",  "tau",     "upsilon"};
  const std::uint64_t target = static_cast<std::uint64_t>(mib) << 20;
  std::uint64_t written = 0;
  std::string line;
  while (written < target) {
    line.clear();
    const int n = 6 + static_cast<int>(random() % 10);
    for (int i = 0; i < n; ++i) {
      if (i > 0) line += ' ';
      line += words[random() % 20];
    }
    line += '\n';
    std::fputs(line.c_str(), out);
    written += line.size();
  }
  std::fputs("the needle is here\n", out);
  std::fclose(out);
  return path;
}

std::vector<std::uint8_t> pinfRequest(const std::string& path) {
  std::vector<std::uint8_t> b(552, 0);
  std::memcpy(b.data(), "FH_PINF 01", 10);
  std::memset(b.data() + 16, ' ', 200);
  std::memset(b.data() + 280, ' ', 256);
  std::memcpy(b.data() + 280, path.data(), std::min<std::size_t>(256, path.size()));
  b[536] = 1;
  b[540] = 1;
  return b;
}

bool search(const std::string& file, const char* text) {
  out::FileStringFinder finder(1);
  out::StringCriteria c;
  c.setString(text);
  finder.addElement(c, tstring(file.c_str()));
  return finder.evaluate(out::Combination::kAnd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int entries = 100000;
  int mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") gRounds = std::atoi(argv[i + 1]);
    if (option == "--dir") dir = argv[i + 1];
    if (option == "--entries") entries = std::atoi(argv[i + 1]);
    if (option == "--mib") mib = std::atoi(argv[i + 1]);
  }
  const bool own = dir.empty();
  if (own) {
    char pattern[] = "/tmp/fe-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    dir = pattern;
  }
  // An agent context of its own: version 2's body asks it about the user.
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
  agent->logon = false;

  const std::string tree = makeTree(dir, entries);
  std::printf("tree %s: %d entries\n", tree.c_str(), entries);
  const std::vector<std::uint8_t> request = pinfRequest(tree);
  jx7::MessageContext context;
  std::int32_t files = 0;
  compare("directory information",
          {{"FH_PINF version 1",
            [&] {
              const auto answer =
                  fe::countDirectoryInfo(request.data(), request.size(), fe::CountLimits{});
              std::memcpy(&files, answer.data() + 40, 4);
            }},
           {"FH_PINF version 2",
            [&] {
              fe::FhPinf2Entry entry(context, request.data(), request.size(), {0, 0, true});
              entry.run();
              while (jx7::LogicalPacket* p = agent->sendQueue.take()) delete p;
            }},
           {"find -printf '%s\\n'", [&] { shell("find " + tree + " -printf '%s\\n'"); }},
           {"du -s", [&] { shell("du -s " + tree); }}},
          2);
  std::printf("  (files counted: %d)\n", files);

  const std::string text = makeText(dir, mib);
  std::printf("text %s: %d MiB\n", text.c_str(), mib);
  for (const char* needle : {"absent words", "needle"}) {
    std::vector<Candidate> candidates = {
        {std::string("FSCAN \"") + needle + "\"", [&] { search(text, needle); }},
        {"grep -F -q", [&] { shell(std::string("grep -F -q '") + needle + "' " + text); }},
        {"grep -F -c", [&] { shell(std::string("grep -F -c '") + needle + "' " + text); }},
    };
    if (installed("rg")) {
      candidates.push_back(
          {"rg -F -j1", [&] { shell(std::string("rg -F -j1 -q '") + needle + "' " + text); }});
    }
    compare((std::string("text search, ") + needle).c_str(), candidates, 1);
  }
  jx7::AgentContext::deleteInstance();
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
