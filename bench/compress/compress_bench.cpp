// Compression benchmark: every method and preset of the library through the
// stream interface, against zlib levels 1, 6 and 9 in the same run, and lz4 -1
// and zstd -1/-3/-19 through their own command-line benchmarks, on the same
// corpus: source text, logs, CSV records and a binary. A second table gives
// strong compression's open time (the trials of presets 300 to 307 on the
// sample) per preset.
//
// Usage: compress_bench [--mb N] [--runs N] [--only CODEC CORPUS]
//   --only runs one codec of ours on one corpus (with --runs 1: for callgrind);
//   CODEC is a name of kCodecs below.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "agent/protocol/compress/compress.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Real text: the Python standard library's sources.
std::string textCorpus(size_t n) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator("/usr/lib/python3.11")) {
    if (e.path().extension() == ".py") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string s;
  for (const auto& f : files) {
    if (s.size() >= n) break;
    s += readFile(f);
  }
  s.resize(std::min(n, s.size()));
  return s;
}

std::string logCorpus(size_t n) {
  std::mt19937 rng(1);
  static const char* const kJobs[] = {"BACKUP_DB", "NIGHTLY_ETL", "CLEAN_TMP", "REPORT_SALES",
                                      "SYNC_FILES"};
  std::string s;
  char line[256];
  unsigned t = 0;
  while (s.size() < n) {
    t += rng() % 3000;
    const unsigned r = rng();
    std::snprintf(line, sizeof line,
                  "20261213/%02u%02u%02u.%03u - U%08u job %s (%u) on agent AGT%02u ended, rc=%u, "
                  "cpu %u.%03u s\n",
                  (t / 3600000) % 24, (t / 60000) % 60, (t / 1000) % 60, t % 1000, 2000100 + r % 40,
                  kJobs[r % 5], 100000 + (r >> 8) % 90000, (r >> 4) % 16,
                  (r >> 20) % 4 == 0 ? 8 : 0, (r >> 12) % 60, r % 1000);
    s += line;
  }
  s.resize(n);
  return s;
}

std::string csvCorpus(size_t n) {
  std::mt19937 rng(2);
  static const char* const kCity[] = {"Berlin", "Hamburg", "Munich", "Cologne", "Frankfurt"};
  std::string s = "id;customer;city;amount;currency;date;state\n";
  char line[256];
  unsigned id = 100000;
  while (s.size() < n) {
    const unsigned r = rng();
    std::snprintf(line, sizeof line, "%u;C%06u;%s;%u.%02u;EUR;2026-%02u-%02u;%s\n", id++, r % 50000,
                  kCity[r % 5], (r >> 8) % 100000, r % 100, 1 + (r >> 3) % 12, 1 + (r >> 7) % 28,
                  (r >> 11) % 5 ? "booked" : "open");
    s += line;
  }
  s.resize(n);
  return s;
}

std::string binaryCorpus(size_t n) {
  std::string s = readFile("/usr/bin/cmake");
  s.resize(std::min(n, s.size()));
  return s;
}

// Our codecs: open codes with a name for --only.
struct Codec {
  const char* name;
  int code;
  const char* label;
};
const Codec kCodecs[] = {
    {"stored", 300, "jx stored (0, 300)"},
    {"huffman", 301, "jx Huffman-only (1, 301)"},
    {"runs", 302, "jx run-length P=1 (302)"},
    {"runlength", 303, "jx run-length P=4 (303)"},
    {"lzss", 5, "jx LZSS (5)"},
    {"lzss306", 306, "jx LZSS chain 10 lazy (306)"},
    {"lzp", 256, "jx LZP (256, 304, 305)"},
    {"lzx", 11, "jx LZX (11)"},
    {"zlib", 307, "jx zlib method (127, 307)"},
    {"strong", 257, "jx strong (257)"},
};

struct Result {
  double ratio = 0, compMBs = 0, decompMBs = 0;
  bool ok = true;
};

// Our library through the stream interface.
struct MemSource {
  const std::string* data;
  size_t off = 0;
};
int32_t memRead(void* u, uint8_t* buf, int32_t size, int32_t, CompressError*) {
  auto* s = static_cast<MemSource*>(u);
  if (s->off == s->data->size()) return -1;
  const size_t n = std::min<size_t>({static_cast<size_t>(size), s->data->size() - s->off, 65536});
  std::memcpy(buf, s->data->data() + s->off, n);
  s->off += n;
  return static_cast<int32_t>(n);
}
void memSize(void* u, int64_t* size, CompressError*, CompressTrace*) {
  *size = static_cast<int64_t>(static_cast<MemSource*>(u)->data->size());
}
struct Check {
  const std::string* data;
  size_t off = 0;
  bool ok = true;
};
void checkWrite(void* u, const uint8_t* d, int32_t n, int32_t, CompressError*) {
  auto* c = static_cast<Check*>(u);
  if (c->off + n > c->data->size() || std::memcmp(c->data->data() + c->off, d, n) != 0) {
    c->ok = false;
  }
  c->off += n;
}

std::string jxCompress(const std::string& data, int code) {
  MemSource src{&data};
  CompressError e{};
  CompressStream* s = csOpen(&src, code, 0, memRead, memSize, nullptr, nullptr, nullptr, &e);
  std::string out;
  std::vector<uint8_t> buf(65536);
  int32_t n;
  while ((n = csRead(s, buf.data(), static_cast<int32_t>(buf.size()), &e)) > 0) {
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  csClose(s);
  return out;
}

bool jxDecompress(const std::string& stream, const std::string& data, bool verify) {
  Check c{&data};
  CompressError e{};
  DecompressStream* d = dcsOpen(
      &c, 0, verify ? checkWrite : [](void*, const uint8_t*, int32_t, int32_t, CompressError*) {},
      &e);
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  for (size_t off = 0; off < stream.size(); off += 32768) {
    dcsWrite(d, p + off, static_cast<int32_t>(std::min<size_t>(32768, stream.size() - off)), &e);
  }
  const int32_t rc = dcsClose(d, &e);
  return rc == 0 && (!verify || (c.ok && c.off == data.size()));
}

// Strong compression's open, timed per trial through its trace lines: each
// trial ends with "strong compress <preset> size: ...".
struct StrongTiming {
  double trialMs[8] = {};
  double openMs = 0;
  int chosen = 0;
};
struct StrongTrace {
  Clock::time_point last;
  StrongTiming* t;
};
void strongText(uint64_t user, const char* text) {
  auto* st = reinterpret_cast<StrongTrace*>(user);
  int preset = 0;
  if (std::sscanf(text, "strong compress %d", &preset) == 1 && preset >= 300 && preset <= 307) {
    const auto now = Clock::now();
    st->t->trialMs[preset - 300] =
        std::chrono::duration<double, std::milli>(now - st->last).count();
    st->last = now;
  }
  if (std::sscanf(text, "best compress id: %d", &preset) == 1) st->t->chosen = preset;
}
void strongDump(uint64_t, const char*, const void*, int32_t) {}
int32_t memRead3(void* u, uint8_t* buf, int32_t size, int32_t record, int32_t* consumed,
                 int32_t* control, CompressError* e) {
  *consumed = *control = 0;
  return memRead(u, buf, size, record, e);
}

StrongTiming timeStrong(const std::string& data) {
  StrongTiming t;
  MemSource src{&data};
  StrongTrace st{Clock::now(), &t};
  const char level = '1';
  CompressError e{};
  const auto t0 = Clock::now();
  CompressStream* s = cs4Open(&src, 257, 0, memRead3, memSize, nullptr, nullptr, nullptr, &e,
                              reinterpret_cast<uint64_t>(&st), &level, strongDump, strongText);
  t.openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  csClose(s);
  return t;
}

template <class F>
double bestSeconds(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

Result benchJx(const std::string& data, int code, int runs) {
  Result r;
  std::string stream;
  const double ct = bestSeconds(runs, [&] { stream = jxCompress(data, code); });
  r.ok = jxDecompress(stream, data, true);
  const double dt = bestSeconds(runs, [&] { jxDecompress(stream, data, false); });
  r.ratio = static_cast<double>(data.size()) / stream.size();
  r.compMBs = data.size() / ct / 1e6;
  r.decompMBs = data.size() / dt / 1e6;
  return r;
}

Result benchZlib(const std::string& data, int level, int runs) {
  Result r;
  std::vector<Bytef> out(compressBound(data.size()));
  uLongf outLen = 0;
  const double ct = bestSeconds(runs, [&] {
    outLen = out.size();
    compress2(out.data(), &outLen, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  });
  std::string back(data.size(), '\0');
  const double dt = bestSeconds(runs, [&] {
    uLongf n = back.size();
    uncompress(reinterpret_cast<Bytef*>(back.data()), &n, out.data(), outLen);
  });
  r.ok = back == data;
  r.ratio = static_cast<double>(data.size()) / outLen;
  r.compMBs = data.size() / ct / 1e6;
  r.decompMBs = data.size() / dt / 1e6;
  return r;
}

// The command-line tools' own benchmark modes; their result line reads
// "... : in -> out (ratio), C MB/s, D MB/s" (lz4 may print "C MB/s ,D MB/s").
Result benchCli(const std::string& cmd, const std::string& file) {
  Result r;
  const std::string full = cmd + " " + file + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return Result{0, 0, 0, false};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // The last complete result line, with both speeds (the tools redraw their
  // lines with carriage returns).
  for (char& c : out) {
    if (c == '\r') c = '\n';
  }
  std::string line;
  size_t end = out.size();
  while (end > 0) {
    const size_t begin = out.rfind('\n', end - 1);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    std::string l = out.substr(from, end - from);
    const size_t first = l.find("/s");
    if (l.find("->") != std::string::npos && first != std::string::npos &&
        l.find("/s", first + 2) != std::string::npos) {
      line = l;
      break;
    }
    if (begin == std::string::npos) break;
    end = begin;
  }
  out = line;
  const size_t at = out.find("->");
  if (at == std::string::npos) return Result{0, 0, 0, false};
  unsigned long long in = 0, comp = 0;
  const size_t colon = out.rfind(':', at);
  if (std::sscanf(out.c_str() + colon + 1, "%llu -> %llu", &in, &comp) != 2) {
    return Result{0, 0, 0, false};
  }
  // Two speeds follow the ratio, each a number and a unit (KB/s, MB/s, GB/s).
  const char* q = std::strchr(out.c_str() + at, ')');
  double speed[2];
  for (double& v : speed) {
    if (q == nullptr) return Result{0, 0, 0, false};
    q += std::strcspn(q, "0123456789");
    char unit[8] = {};
    if (std::sscanf(q, "%lf %7s", &v, unit) != 2) return Result{0, 0, 0, false};
    v *= unit[0] == 'G' ? 1024 : unit[0] == 'K' ? 1.0 / 1024 : 1;
    q = std::strstr(q, "/s");
  }
  const double c = speed[0], d = speed[1];
  r.ratio = static_cast<double>(in) / comp;
  r.compMBs = c * 1.048576;  // the tools print MiB/s
  r.decompMBs = d * 1.048576;
  return r;
}

void row(const char* corpus, const char* codec, const Result& r, const Result& anchor) {
  std::printf("| %-7s | %-30s | %6.3f | %9.1f | %9.1f | %5.2fx | %5.2fx |%s\n", corpus, codec,
              r.ratio, r.compMBs, r.decompMBs, r.compMBs / anchor.compMBs,
              r.decompMBs / anchor.decompMBs, r.ok ? "" : " (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 8;
  int runs = 3;
  std::string onlyCodec, onlyCorpus;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mb") && i + 1 < argc)
      mb = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--only") && i + 2 < argc) {
      onlyCodec = argv[++i];
      onlyCorpus = argv[++i];
    }
  }
  const size_t n = mb << 20;
  struct Corpus {
    const char* name;
    std::string data;
  };
  std::vector<Corpus> corpora = {{"text", textCorpus(n)},
                                 {"log", logCorpus(n)},
                                 {"csv", csvCorpus(n)},
                                 {"binary", binaryCorpus(n)}};
  if (!onlyCodec.empty()) {
    // One codec of ours on one corpus; with --runs 1 a single pass for
    // callgrind.
    int code = -1;
    for (const Codec& k : kCodecs) {
      if (onlyCodec == k.name) code = k.code;
    }
    if (code < 0) {
      std::fprintf(stderr, "unknown codec %s\n", onlyCodec.c_str());
      return 2;
    }
    for (const auto& c : corpora) {
      if (onlyCorpus != c.name) continue;
      const Result r = benchJx(c.data, code, runs);
      std::printf("%s %s: ratio %.3f, comp %.1f MB/s, dec %.1f MB/s%s\n", onlyCodec.c_str(), c.name,
                  r.ratio, r.compMBs, r.decompMBs, r.ok ? "" : " (FAILED)");
    }
    return 0;
  }
  const auto tmp =
      std::filesystem::temp_directory_path() / ("jx_compress_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  std::printf("corpus: %zu MiB each; best of %d runs; MB = 10^6 bytes; one core\n\n", mb, runs);
  std::printf(
      "| corpus  | codec                          | ratio  | comp MB/s | dec MB/s  | comp vs "
      "zlib-1 | dec "
      "vs zlib-1 |\n");
  std::printf(
      "|---------|--------------------------------|--------|-----------|-----------|-------|-------"
      "|\n");
  for (const auto& c : corpora) {
    const Result z1 = benchZlib(c.data, 1, runs);
    for (const Codec& k : kCodecs) row(c.name, k.label, benchJx(c.data, k.code, runs), z1);
    row(c.name, "zlib -1", z1, z1);
    row(c.name, "zlib -6", benchZlib(c.data, 6, runs), z1);
    row(c.name, "zlib -9", benchZlib(c.data, 9, runs), z1);
    const auto file = (tmp / c.name).string();
    { std::ofstream(file, std::ios::binary) << c.data; }
    row(c.name, "lz4 -1 (lz4 -b1)", benchCli("lz4 -b1 -i3", file), z1);
    row(c.name, "zstd -1 (zstd -b1)", benchCli("zstd -b1 -i3", file), z1);
    row(c.name, "zstd -3 (zstd -b3)", benchCli("zstd -b3 -i3", file), z1);
    row(c.name, "zstd -19 (zstd -b19)", benchCli("zstd -b19 -i1", file), z1);
    std::fflush(stdout);
  }
  std::printf(
      "\nStrong compression (257): open time in ms, each preset's trial on the sample "
      "(min(10 MiB, corpus)) and the whole open; the preset chosen\n\n");
  std::printf(
      "| corpus  |   300 |   301 |   302 |   303 |   304 |   305 |   306 |   307 |  open | "
      "chosen |\n");
  std::printf(
      "|---------|-------|-------|-------|-------|-------|-------|-------|-------|-------|"
      "--------|\n");
  for (const auto& c : corpora) {
    const StrongTiming t = timeStrong(c.data);
    std::printf("| %-7s |", c.name);
    for (double ms : t.trialMs) std::printf(" %5.0f |", ms);
    std::printf(" %5.0f | %6d |\n", t.openMs, t.chosen);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(tmp);
  return 0;
}
