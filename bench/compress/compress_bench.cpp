// Compression benchmark on one core: LZP (open code 256, what every file
// transfer uses) against the anchors a user would pick instead, zlib -1/-6,
// lz4 and zstd -1/-3 through their C libraries, in the same run on the same
// inputs: a text corpus (Python sources, then C headers), a binary corpus (the
// executables in /usr/bin) and random bytes. Each round runs every codec once
// in turn, compressing and then decoding into an output buffer of the input's
// size; the figures are the medians over the rounds, in decimal MB/s of
// uncompressed data per second of the thread's CPU time (a shared machine
// steals wall time, not CPU time). Every decode is compared with the input.
//
// Usage: compress_bench [--runs N] [--text-mb N] [--binary-mb N] [--random-mb N] [--all]
//                       [--only CODEC CORPUS] [--write DIR] [--short] [--link]
//   --all   also our other methods and presets, and strong compression's open time.
//   --only  one codec on one corpus, N rounds (for perf record); CODEC is a name
//           from the codec list (lzp, zlib1, lz4, ...).
//   --write writes the corpora into DIR as files (for other tools) and stops.
//   --link  the link terms only (also printed after the tables): compress "0" and "1"
//           on text, binaries, random bytes and text and random alternating in
//           pieces of 4 MB, as the agent-to-agent transfer runs them, in MiB/s
//           against a 1 Gbit/s link, and "1" per byte against "0".
//   --short short streams only: 1 KB, 64 KB and 1 MB of text, LZP through the
//           stream interface against zlib -1, each a whole stream (open,
//           data, close) in interleaved pairs, medians of the thread's CPU
//           time and of wall time per stream; then the process's resident
//           memory before and after 1,000 LZP streams of 1 KB each way.
#include <elf.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/compress/compress.h"

#if __has_include(<lz4.h>) && defined(JX_BENCH_LZ4)
#include <lz4.h>
#define HAVE_LZ4 1
#endif
#if __has_include(<zstd.h>) && defined(JX_BENCH_ZSTD)
#include <zstd.h>
#define HAVE_ZSTD 1
#endif

namespace {

// Buffers that resize without zero-filling: a codec's timing must not
// include clearing its output.
template <class T>
struct NoInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInit<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Bytes = std::vector<uint8_t, NoInit<uint8_t>>;

// ---------------------------------------------------------------------------
// Inputs.

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> filesUnder(const char* dir, const char* ext) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ext) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Whole files in the order given until n bytes (the last one cut).
Bytes concat(const std::vector<std::filesystem::path>& files, size_t n,
             bool (*take)(const std::string&) = nullptr) {
  Bytes out;
  for (const auto& f : files) {
    if (out.size() >= n) break;
    const std::string s = readFile(f);
    if (take != nullptr && !take(s)) continue;
    out.insert(out.end(), s.begin(), s.end());
  }
  out.resize(std::min(n, out.size()));
  return out;
}

// Text: the Python standard library's sources, then the C headers.
Bytes textCorpus(size_t n) {
  std::vector<std::filesystem::path> files = filesUnder("/usr/lib/python3.11", ".py");
  const auto headers = filesUnder("/usr/include", ".h");
  files.insert(files.end(), headers.begin(), headers.end());
  return concat(files, n);
}

// Binaries: the ELF executables in /usr/bin, by name.
Bytes binaryCorpus(size_t n) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin", ec)) {
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return concat(files, n, [](const std::string& s) {
    return s.size() > 4 && std::memcmp(s.data(), ELFMAG, SELFMAG) == 0;
  });
}

Bytes randomCorpus(size_t n) {
  std::mt19937_64 rng(63);
  Bytes out(n);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// Corpora of the --all table (synthetic records).
Bytes lines(size_t n, unsigned seed, bool log) {
  std::mt19937 rng(seed);
  static const char* const kJobs[] = {"BACKUP_DB", "NIGHTLY_ETL", "CLEAN_TMP", "REPORT_SALES",
                                      "SYNC_FILES"};
  static const char* const kCity[] = {"Berlin", "Hamburg", "Munich", "Cologne", "Frankfurt"};
  std::string s = log ? "" : "id;customer;city;amount;currency;date;state\n";
  char line[256];
  unsigned t = 0, id = 100000;
  while (s.size() < n) {
    const unsigned r = rng();
    t += r % 3000;
    if (log) {
      std::snprintf(line, sizeof line,
                    "20261213/%02u%02u%02u.%03u - U%08u job %s (%u) on agent AGT%02u ended, "
                    "rc=%u, cpu %u.%03u s\n",
                    (t / 3600000) % 24, (t / 60000) % 60, (t / 1000) % 60, t % 1000,
                    2000100 + r % 40, kJobs[r % 5], 100000 + (r >> 8) % 90000, (r >> 4) % 16,
                    (r >> 20) % 4 == 0 ? 8 : 0, (r >> 12) % 60, r % 1000);
    } else {
      std::snprintf(line, sizeof line, "%u;C%06u;%s;%u.%02u;EUR;2026-%02u-%02u;%s\n", id++,
                    r % 50000, kCity[r % 5], (r >> 8) % 100000, r % 100, 1 + (r >> 3) % 12,
                    1 + (r >> 7) % 28, (r >> 11) % 5 ? "booked" : "open");
    }
    s += line;
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// ---------------------------------------------------------------------------
// Codecs: compress into `out` (resized to the result), decode into `out`
// (sized to the original length beforehand).

struct Codec {
  const char* name;   // for --only
  const char* label;  // in the table
  std::function<void(const Bytes& in, Bytes& out)> compress;
  std::function<bool(const Bytes& in, Bytes& out)> decompress;
};

// Our library through the stream interface, as the file transfer uses it:
// reads of 64 KiB, the compressed stream fed in pieces of 64 KiB.
struct MemSource {
  const Bytes* data;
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
struct MemSink {
  Bytes* out;
  size_t off = 0;
  bool overflow = false;
};
void memWrite(void* u, const uint8_t* d, int32_t n, int32_t, CompressError*) {
  auto* s = static_cast<MemSink*>(u);
  if (s->off + static_cast<size_t>(n) > s->out->size()) {
    s->overflow = true;
    return;
  }
  std::memcpy(s->out->data() + s->off, d, static_cast<size_t>(n));
  s->off += static_cast<size_t>(n);
}

void jxCompress(int code, const Bytes& in, Bytes& out) {
  MemSource src{&in};
  CompressError e{};
  CompressStream* s = csOpen(&src, code, 0, memRead, memSize, nullptr, nullptr, nullptr, &e);
  out.resize(in.size() + in.size() / 8 + 65536);
  size_t n = 0;
  for (;;) {
    if (out.size() - n < 65536) out.resize(out.size() * 2);
    const int32_t got = csRead(s, out.data() + n, 65536, &e);
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  csClose(s);
  out.resize(n);
}

bool jxDecompress(const Bytes& in, Bytes& out) {
  MemSink sink{&out};
  CompressError e{};
  DecompressStream* d = dcsOpen(&sink, 0, memWrite, &e);
  for (size_t off = 0; off < in.size() && e.number == 0; off += 65536) {
    dcsWrite(d, in.data() + off, static_cast<int32_t>(std::min<size_t>(65536, in.size() - off)),
             &e);
  }
  const int32_t rc = dcsClose(d, &e);
  return rc == 0 && !sink.overflow && sink.off == out.size();
}

Codec jx(const char* name, const char* label, int code) {
  return Codec{name, label, [code](const Bytes& in, Bytes& out) { jxCompress(code, in, out); },
               jxDecompress};
}

Codec zlibCodec(const char* name, const char* label, int level) {
  return Codec{name, label,
               [level](const Bytes& in, Bytes& out) {
                 out.resize(compressBound(in.size()));
                 uLongf n = out.size();
                 compress2(out.data(), &n, in.data(), in.size(), level);
                 out.resize(n);
               },
               [](const Bytes& in, Bytes& out) {
                 uLongf n = out.size();
                 return uncompress(out.data(), &n, in.data(), in.size()) == Z_OK && n == out.size();
               }};
}

#ifdef HAVE_LZ4
Codec lz4Codec() {
  return Codec{"lz4", "lz4 (LZ4_compress_default)",
               [](const Bytes& in, Bytes& out) {
                 out.resize(LZ4_compressBound(static_cast<int>(in.size())));
                 const int n = LZ4_compress_default(
                     reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                     static_cast<int>(in.size()), static_cast<int>(out.size()));
                 out.resize(n > 0 ? n : 0);
               },
               [](const Bytes& in, Bytes& out) {
                 const int n = LZ4_decompress_safe(
                     reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                     static_cast<int>(in.size()), static_cast<int>(out.size()));
                 return n == static_cast<int>(out.size());
               }};
}
#endif

#ifdef HAVE_ZSTD
Codec zstdCodec(const char* name, const char* label, int level) {
  return Codec{name, label,
               [level](const Bytes& in, Bytes& out) {
                 static ZSTD_CCtx* cctx = ZSTD_createCCtx();
                 out.resize(ZSTD_compressBound(in.size()));
                 const size_t n =
                     ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), level);
                 out.resize(ZSTD_isError(n) ? 0 : n);
               },
               [](const Bytes& in, Bytes& out) {
                 static ZSTD_DCtx* dctx = ZSTD_createDCtx();
                 const size_t n =
                     ZSTD_decompressDCtx(dctx, out.data(), out.size(), in.data(), in.size());
                 return !ZSTD_isError(n) && n == out.size();
               }};
}
#endif

std::vector<Codec> anchorCodecs() {
  std::vector<Codec> c;
  c.push_back(zlibCodec("zlib1", "zlib -1", 1));
  c.push_back(zlibCodec("zlib6", "zlib -6", 6));
#ifdef HAVE_LZ4
  c.push_back(lz4Codec());
#endif
#ifdef HAVE_ZSTD
  c.push_back(zstdCodec("zstd1", "zstd -1", 1));
  c.push_back(zstdCodec("zstd3", "zstd -3", 3));
#endif
  return c;
}

std::vector<Codec> codecs(bool all) {
  std::vector<Codec> c = {jx("lzp", "LZP (256)", CS_OPEN_DEFAULT)};
  if (all) {
    c.push_back(jx("stored", "jx stored (300)", 300));
    c.push_back(jx("huffman", "jx Huffman-only (301)", 301));
    c.push_back(jx("runs", "jx run-length P=1 (302)", 302));
    c.push_back(jx("runlength", "jx run-length P=4 (303)", 303));
    c.push_back(jx("lzss", "jx LZSS (5)", 5));
    c.push_back(jx("lzss306", "jx LZSS chain 10 lazy (306)", 306));
    c.push_back(jx("lzx", "jx LZX (11)", 11));
    c.push_back(jx("zlib127", "jx zlib method (307)", 307));
    c.push_back(jx("strong", "jx strong (257)", 257));
  }
  for (Codec& a : anchorCodecs()) c.push_back(std::move(a));
  if (all) c.push_back(zlibCodec("zlib9", "zlib -9", 9));
  return c;
}

// ---------------------------------------------------------------------------
// Timing.

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Figures {
  double ratio = 0, comp = 0, dec = 0;  // ratio, MB/s both ways (medians)
  double compLo = 0, compHi = 0, decLo = 0, decHi = 0;
  bool ok = true;
};

// Rounds over all codecs in turn; each round compresses and decodes once.
std::vector<Figures> measure(const Bytes& data, const std::vector<Codec>& list, int runs) {
  std::vector<std::vector<double>> ct(list.size()), dt(list.size());
  std::vector<Figures> f(list.size());
  Bytes packed, back(data.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < list.size(); ++i) {
      double t0 = cpuSeconds();
      list[i].compress(data, packed);
      ct[i].push_back(cpuSeconds() - t0);
      std::fill(back.begin(), back.end(), 0);
      t0 = cpuSeconds();
      const bool ok = list[i].decompress(packed, back);
      dt[i].push_back(cpuSeconds() - t0);
      f[i].ok = f[i].ok && ok && back == data;
      f[i].ratio = static_cast<double>(data.size()) / std::max<size_t>(packed.size(), 1);
    }
  }
  const double mb = static_cast<double>(data.size()) / 1e6;
  for (size_t i = 0; i < list.size(); ++i) {
    f[i].comp = mb / median(ct[i]);
    f[i].dec = mb / median(dt[i]);
    f[i].compLo = mb / *std::max_element(ct[i].begin(), ct[i].end());
    f[i].compHi = mb / *std::min_element(ct[i].begin(), ct[i].end());
    f[i].decLo = mb / *std::max_element(dt[i].begin(), dt[i].end());
    f[i].decHi = mb / *std::min_element(dt[i].begin(), dt[i].end());
  }
  return f;
}

// ---------------------------------------------------------------------------
// Link terms: compress "0" (method 0) and "1" (open code 256) as the
// agent-to-agent transfer runs them: the source read in pieces of 64 KiB,
// csRead into one buffer of 32236 bytes (an FTXDATA payload) that is reused.

constexpr double kLinkMiB = 1e9 / 8 / 1048576;  // 1 Gbit/s in MiB/s of payload: 119.2
constexpr size_t kPayload = 32236;

// CPU seconds of one whole stream; `out` gets the compressed size.
double transferCompress(int code, const Bytes& in, size_t& out) {
  MemSource src{&in};
  CompressError e{};
  static Bytes buf(kPayload);
  const double t0 = cpuSeconds();
  CompressStream* s = csOpen(&src, code, 0, memRead, memSize, nullptr, nullptr, nullptr, &e);
  out = 0;
  for (;;) {
    const int32_t got = csRead(s, buf.data(), static_cast<int32_t>(kPayload), &e);
    if (got <= 0) break;
    out += static_cast<size_t>(got);
  }
  csClose(s);
  return cpuSeconds() - t0;
}

double loadAverage() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

// Text and random alternating in pieces of `piece` bytes.
Bytes mixedCorpus(const Bytes& text, const Bytes& random, size_t piece, size_t n) {
  Bytes out;
  for (size_t k = 0; out.size() < n; ++k) {
    const Bytes& from = k % 2 == 0 ? text : random;
    const size_t at = (k / 2 * piece) % std::max<size_t>(from.size() - piece, 1);
    out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
               from.begin() + static_cast<std::ptrdiff_t>(at + piece));
  }
  out.resize(n);
  return out;
}

struct Corpus;
void linkTerms(const std::vector<Corpus>& corpora, int runs);

// Strong compression's open, timed per trial through its trace lines: each
// trial ends with "strong compress <preset> size: ...".
struct StrongTiming {
  double trialMs[8] = {};
  double openMs = 0;
  int chosen = 0;
};
struct StrongTrace {
  double last;
  StrongTiming* t;
};
void strongText(uint64_t user, const char* text) {
  auto* st = reinterpret_cast<StrongTrace*>(user);
  int preset = 0;
  if (std::sscanf(text, "strong compress %d", &preset) == 1 && preset >= 300 && preset <= 307) {
    const double now = cpuSeconds();
    st->t->trialMs[preset - 300] = (now - st->last) * 1e3;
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

StrongTiming timeStrong(const Bytes& data) {
  StrongTiming t;
  MemSource src{&data};
  StrongTrace st{cpuSeconds(), &t};
  const char level = '1';
  CompressError e{};
  const double t0 = cpuSeconds();
  CompressStream* s = cs4Open(&src, 257, 0, memRead3, memSize, nullptr, nullptr, nullptr, &e,
                              reinterpret_cast<uint64_t>(&st), &level, strongDump, strongText);
  t.openMs = (cpuSeconds() - t0) * 1e3;
  csClose(s);
  return t;
}

struct Corpus {
  const char* name;
  Bytes data;
};

void table(const std::vector<Corpus>& corpora, const std::vector<Codec>& list, int runs) {
  std::printf(
      "| corpus | codec | ratio | comp MB/s | dec MB/s | comp vs zlib -1 | dec vs zlib -1 |\n"
      "|---|---|---:|---:|---:|---:|---:|\n");
  size_t anchor = 0;
  while (anchor < list.size() && std::strcmp(list[anchor].name, "zlib1") != 0) ++anchor;
  struct Goal {
    const char* corpus;
    double compX, dec;
  };
  std::vector<Goal> goals;
  for (const Corpus& c : corpora) {
    const std::vector<Figures> f = measure(c.data, list, runs);
    for (size_t i = 0; i < list.size(); ++i) {
      std::printf("| %s | %s | %.3f | %.1f (%.0f-%.0f) | %.1f (%.0f-%.0f) | %.2fx | %.2fx |%s\n",
                  c.name, list[i].label, f[i].ratio, f[i].comp, f[i].compLo, f[i].compHi, f[i].dec,
                  f[i].decLo, f[i].decHi, f[i].comp / f[anchor].comp, f[i].dec / f[anchor].dec,
                  f[i].ok ? "" : " FAILED");
    }
    goals.push_back(Goal{c.name, f[0].comp / f[anchor].comp, f[0].dec});
    std::fflush(stdout);
  }
  std::printf("\nLZP goals (compress >= 1.20x zlib -1, decompress >= 250 MB/s):\n");
  for (const Goal& g : goals) {
    std::printf("  %-7s compress %.2fx (%s), decompress %.0f MB/s (%s)\n", g.corpus, g.compX,
                g.compX >= 1.2 ? "met" : "missed", g.dec, g.dec >= 250 ? "met" : "missed");
  }
}

void linkTerms(const std::vector<Corpus>& corpora, int runs) {
  std::printf(
      "\nLink terms: compress \"0\" (method 0) and \"1\" (open code 256) as the agent-to-agent "
      "transfer runs them (csRead into one reused buffer of %zu bytes), interleaved rounds; "
      "MiB/s of input per CPU second (min-max), medians of %d rounds; a 1 Gbit/s link carries "
      "%.1f MiB/s of stream; load average %.1f before\n\n"
      "| corpus | compress | output %% of input | comp MiB/s | ns per byte | per byte vs \"0\" | "
      "dec MiB/s | 1 Gbit/s, sender: input MiB/s | vs \"0\" | with the receiver: input MiB/s | "
      "vs \"0\" |\n"
      "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      kPayload, runs, kLinkMiB, loadAverage());
  const int codes[2] = {0, CS_OPEN_DEFAULT};
  for (const Corpus& c : corpora) {
    const double mib = static_cast<double>(c.data.size()) / 1048576;
    std::vector<double> ct[2], dt[2];
    size_t outSize[2] = {};
    bool ok = true;
    Bytes packed, back(c.data.size());
    for (int r = 0; r < runs; ++r) {
      for (int k = 0; k < 2; ++k) {
        ct[k].push_back(transferCompress(codes[k], c.data, outSize[k]));
        jxCompress(codes[k], c.data, packed);
        ok = ok && packed.size() == outSize[k];
        const double t0 = cpuSeconds();
        ok = jxDecompress(packed, back) && ok;
        dt[k].push_back(cpuSeconds() - t0);
        ok = ok && back == c.data;
      }
    }
    double sender[2], both[2], perByte[2];
    for (int k = 0; k < 2; ++k) {
      const double comp = mib / median(ct[k]), dec = mib / median(dt[k]);
      const double stream = static_cast<double>(outSize[k]) / static_cast<double>(c.data.size());
      const double link = kLinkMiB / stream;
      perByte[k] = median(ct[k]) * 1e9 / static_cast<double>(c.data.size());
      sender[k] = std::min(comp, link);
      both[k] = std::min({comp, dec, link});
      std::printf(
          "| %s | \"%d\" | %.3f | %.1f (%.0f-%.0f) | %.3f | %.2fx | %.1f | %.1f | %.2fx | %.1f | "
          "%.2fx |%s\n",
          c.name, k, 100 * stream, comp, mib / *std::max_element(ct[k].begin(), ct[k].end()),
          mib / *std::min_element(ct[k].begin(), ct[k].end()), perByte[k], perByte[k] / perByte[0],
          dec, sender[k], sender[k] / sender[0], both[k], both[k] / both[0], ok ? "" : " FAILED");
    }
    std::fflush(stdout);
  }
  std::printf("\nload average %.1f after\n", loadAverage());
}

}  // namespace

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wallMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Whole short streams, each codec in turn on the same input.
int shortStreams(const Bytes& text) {
  const Codec lzp = jx("lzp", "LZP (256)", 256);
  const Codec zlib1 = zlibCodec("zlib1", "zlib -1", 1);
  std::printf(
      "Short streams of text: medians per whole stream, CPU ms of the thread (wall ms in "
      "parentheses), interleaved\n\n"
      "| size | LZP comp | zlib -1 comp | comp ratio | LZP dec | zlib -1 dec | dec ratio |\n"
      "|---|---:|---:|---:|---:|---:|---:|\n");
  bool ok = true;
  const size_t sizes[] = {1000, 64000, 1000000};
  const int reps[] = {400, 100, 15};
  for (int k = 0; k < 3; ++k) {
    const Bytes in(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(sizes[k]));
    std::vector<double> cpu[4], wall[4];
    Bytes packed[2], out(in.size());
    for (int r = 0; r < reps[k] + 2; ++r) {
      const Codec* codec[2] = {&lzp, &zlib1};
      for (int c = 0; c < 2; ++c) {
        double c0 = threadCpuMs(), w0 = wallMs();
        codec[c]->compress(in, packed[c]);
        double c1 = threadCpuMs(), w1 = wallMs();
        ok = codec[c]->decompress(packed[c], out) && ok;
        double c2 = threadCpuMs(), w2 = wallMs();
        ok = ok && std::memcmp(out.data(), in.data(), in.size()) == 0;
        if (r < 2) continue;  // warm-up: the first streams of the process
        cpu[c].push_back(c1 - c0);
        wall[c].push_back(w1 - w0);
        cpu[2 + c].push_back(c2 - c1);
        wall[2 + c].push_back(w2 - w1);
      }
    }
    double m[4], mw[4];
    for (int i = 0; i < 4; ++i) m[i] = medianOf(cpu[i]), mw[i] = medianOf(wall[i]);
    std::printf(
        "| %zu KB | %.3f (%.3f) | %.3f (%.3f) | %.1fx | %.3f (%.3f) | %.3f (%.3f) | %.1fx |\n",
        sizes[k] / 1000, m[0], mw[0], m[1], mw[1], m[0] / m[1], m[2], mw[2], m[3], mw[3],
        m[2] / m[3]);
    std::fflush(stdout);
  }
  const Bytes in(text.begin(), text.begin() + 1000);
  Bytes packed, out(in.size());
  const long before = residentKb();
  double c0 = threadCpuMs();
  for (int i = 0; i < 1000; ++i) {
    lzp.compress(in, packed);
    ok = lzp.decompress(packed, out) && ok;
  }
  double perStream = (threadCpuMs() - c0) / 2000;
  const long after = residentKb();
  std::printf(
      "\n1,000 LZP streams of 1 KB each way: %.3f CPU ms per stream; resident memory %ld KB "
      "before, %ld KB after (%+ld KB)\n",
      perStream, before, after, after - before);
  if (!ok) std::printf("A DECODE FAILED\n");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  size_t textMb = 20, binaryMb = 20, randomMb = 8;
  bool shortOnly = false, linkOnly = false;
  int runs = 7;
  bool all = false;
  std::string onlyCodec, onlyCorpus, writeDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--text-mb" && i + 1 < argc) {
      textMb = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--binary-mb" && i + 1 < argc) {
      binaryMb = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--random-mb" && i + 1 < argc) {
      randomMb = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--all") {
      all = true;
    } else if (a == "--short") {
      shortOnly = true;
    } else if (a == "--link") {
      linkOnly = true;
    } else if (a == "--write" && i + 1 < argc) {
      writeDir = argv[++i];
    } else if (a == "--only" && i + 2 < argc) {
      onlyCodec = argv[++i];
      onlyCorpus = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: compress_bench [--runs N] [--text-mb N] [--binary-mb N] "
                   "[--random-mb N] [--all] [--only CODEC CORPUS] [--write DIR] [--short] "
                   "[--link]\n");
      return 2;
    }
  }
  if (shortOnly) {
    const long start = residentKb();
    const Bytes text = textCorpus(2000000);
    std::printf("resident memory at start %ld KB (with a 2 MB corpus: %ld KB)\n", start,
                residentKb());
    return shortStreams(text);
  }
  std::vector<Corpus> corpora = {{"text", textCorpus(textMb * 1000000)},
                                 {"binary", binaryCorpus(binaryMb * 1000000)},
                                 {"random", randomCorpus(randomMb * 1000000)}};
  if (all) {
    corpora.push_back({"log", lines(textMb * 1000000, 2, true)});
    corpora.push_back({"csv", lines(textMb * 1000000, 3, false)});
  }
  if (!writeDir.empty()) {
    for (const Corpus& c : corpora) {
      std::ofstream(std::filesystem::path(writeDir) / c.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(c.data.data()),
                 static_cast<std::streamsize>(c.data.size()));
    }
    return 0;
  }
  const std::vector<Codec> list = codecs(true);
  if (!onlyCodec.empty()) {
    for (const Codec& k : list) {
      if (onlyCodec != k.name) continue;
      for (const Corpus& c : corpora) {
        if (onlyCorpus != c.name) continue;
        const Figures f = measure(c.data, {k}, runs)[0];
        std::printf("%s %s: ratio %.3f, comp %.1f MB/s, dec %.1f MB/s%s\n", k.name, c.name, f.ratio,
                    f.comp, f.dec, f.ok ? "" : " FAILED");
        return f.ok ? 0 : 1;
      }
    }
    std::fprintf(stderr, "unknown codec or corpus\n");
    return 2;
  }
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  std::vector<Corpus> link;
  for (const Corpus& c : corpora) {
    if (std::strcmp(c.name, "log") != 0 && std::strcmp(c.name, "csv") != 0) {
      link.push_back({c.name, c.data});
    }
  }
  // Text and random alternating in pieces of 4 MB.
  link.push_back({"mixed", mixedCorpus(corpora[0].data, corpora[2].data, 4000000,
                                       corpora[0].data.size() + corpora[2].data.size())});
  if (linkOnly) {
    std::printf("%s; one core\n", date);
    linkTerms(link, runs);
    return 0;
  }
  std::printf("%s; load average %.1f; corpora:", date, loadAverage());
  for (const Corpus& c : corpora) std::printf(" %s %.1f MB,", c.name, c.data.size() / 1e6);
  std::printf(
      " one core; medians of %d interleaved rounds (min-max in parentheses); MB = 10^6 bytes of "
      "uncompressed data per CPU second\n\n",
      runs);
#ifndef HAVE_LZ4
  std::printf("(lz4 not measured: lz4.h was not found at build time)\n");
#endif
#ifndef HAVE_ZSTD
  std::printf("(zstd not measured: zstd.h was not found at build time)\n");
#endif
  table(corpora, codecs(all), runs);
  if (all) {
    std::printf(
        "\nStrong compression (257): open time in CPU ms, each preset's trial on the sample "
        "(min(10 MiB, corpus)) and the whole open; the preset chosen\n\n"
        "| corpus | 300 | 301 | 302 | 303 | 304 | 305 | 306 | 307 | open | chosen |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Corpus& c : corpora) {
      const StrongTiming t = timeStrong(c.data);
      std::printf("| %s |", c.name);
      for (double ms : t.trialMs) std::printf(" %.0f |", ms);
      std::printf(" %.0f | %d |\n", t.openMs, t.chosen);
      std::fflush(stdout);
    }
  }
  linkTerms(link, runs);
  return 0;
}
