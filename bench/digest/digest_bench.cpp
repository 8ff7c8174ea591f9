// Digest benchmark: jxcore's ZUHASH_Md5/Sha256/Sha384/Sha512 and the base
// library's MD5 (one shot, and the running digest file transfer uses)
// against libcrypto's EVP interface called directly, in the same run, on the
// same buffers. Two anchors: EVP's one-shot call (what `openssl speed -evp`
// times) and a context kept from call to call. The candidates of a case take
// turns in short rounds, so that load on the machine falls on all of them.
// Prints the median MB/s and the median of the rounds' ratios ours / anchor.
//
// Usage: digest_bench [--rounds N] [--seconds S]   (defaults 15 rounds of 0.05 s)
// Run it pinned to one core (taskset -c N) in a release build.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "agent/base/md5.h"
#include "jxcore.h"

namespace {

using Clock = std::chrono::steady_clock;

int gRounds = 15;
double gSeconds = 0.05;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The candidates' rounds: bytes per second over `size` bytes, the candidates
// taking turns in each round. rounds[r][c] is candidate c in round r.
using Rounds = std::vector<std::vector<double>>;
Rounds measure(std::size_t size, const std::vector<std::function<void()>>& candidates) {
  const int batch = size >= (1u << 20) ? 1 : 16;
  Rounds rounds;
  for (int round = 0; round < gRounds; ++round) {
    std::vector<double>& r = rounds.emplace_back();
    for (const auto& candidate : candidates) {
      std::uint64_t calls = 0;
      const auto start = Clock::now();
      double elapsed = 0;
      do {
        for (int i = 0; i < batch; ++i) candidate();
        calls += batch;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      } while (elapsed < gSeconds);
      r.push_back(static_cast<double>(calls) * static_cast<double>(size) / elapsed);
    }
  }
  return rounds;
}

// The median over the rounds of candidate c, or of c's ratio to candidate d
// within each round (load that shifts between rounds falls on both).
double medianOf(const Rounds& rounds, std::size_t c) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(r[c]);
  return median(v);
}
double medianRatio(const Rounds& rounds, std::size_t c, std::size_t d) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(r[c] / r[d]);
  return median(v);
}

const EVP_MD* fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    std::fprintf(stderr, "libcrypto has no %s\n", name);
    std::exit(1);
  }
  return md;
}

// The base library's one-shot MD5 in the shape of the exports.
int32_t md5Buffer(const void* data, int32_t length, uint8_t* out) {
  MD5Buffer(data, static_cast<std::size_t>(length), out);
  return 0;
}

struct Algorithm {
  const char* name;
  const char* evpName;
  int32_t (*ours)(const void*, int32_t, uint8_t*);
};

// Chunk size of the running digests: file transfer's block.
constexpr std::size_t kChunk = 64 * 1024;

struct Worst {
  double oneShot = 1e9;
  double kept = 1e9;
};

void row(const char* what, std::size_t size, const Rounds& t, Worst& worst) {
  const double oneShot = medianRatio(t, 0, 1);
  const double kept = medianRatio(t, 0, 2);
  std::printf("%-24s %9zu %9.1f %9.1f %9.1f %7.3f %7.3f\n", what, size, medianOf(t, 0) / 1e6,
              medianOf(t, 1) / 1e6, medianOf(t, 2) / 1e6, oneShot, kept);
  worst.oneShot = std::min(worst.oneShot, oneShot);
  if (size >= 16 * 1024) worst.kept = std::min(worst.kept, kept);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      gRounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      gSeconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  std::vector<unsigned char> data(16u << 20);
  std::mt19937 random(7);
  for (unsigned char& b : data) b = static_cast<unsigned char>(random());
  const std::size_t sizes[] = {64, 1024, 16 * 1024, 1 << 20, 16u << 20};
  const Algorithm algorithms[] = {{"ZUHASH_Md5", "MD5", ZUHASH_Md5},
                                  {"ZUHASH_Sha256", "SHA2-256", ZUHASH_Sha256},
                                  {"ZUHASH_Sha384", "SHA2-384", ZUHASH_Sha384},
                                  {"ZUHASH_Sha512", "SHA2-512", ZUHASH_Sha512},
                                  {"MD5Buffer", "MD5", md5Buffer}};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[64];

  std::printf("%-24s %9s %9s %9s %9s %7s %7s\n", "case", "bytes", "ours", "EVP once", "EVP kept",
              "/once", "/kept");
  std::printf("%-24s %9s %9s %9s %9s\n", "", "", "MB/s", "MB/s", "MB/s");
  Worst worst;
  for (const Algorithm& a : algorithms) {
    const EVP_MD* md = fetch(a.evpName);
    for (std::size_t size : sizes) {
      const Rounds t =
          measure(size, {[&] { a.ours(data.data(), static_cast<int32_t>(size), out); },
                         [&] { EVP_Digest(data.data(), size, out, nullptr, md, nullptr); },
                         [&] {
                           EVP_DigestInit_ex2(ctx, md, nullptr);
                           EVP_DigestUpdate(ctx, data.data(), size);
                           EVP_DigestFinal_ex(ctx, out, nullptr);
                         }});
      row(a.name, size, t, worst);
    }
  }

  // The running digest over a whole file's worth in file transfer's chunks;
  // its anchor keeps a context either way.
  const EVP_MD* md5 = fetch("MD5");
  const std::size_t size = data.size();
  sys::MD5Digest running;
  auto evpRunning = [&] {
    EVP_DigestInit_ex2(ctx, md5, nullptr);
    for (std::size_t at = 0; at < size; at += kChunk) {
      EVP_DigestUpdate(ctx, data.data() + at, kChunk);
    }
    EVP_DigestFinal_ex(ctx, out, nullptr);
  };
  const Rounds t = measure(size, {[&] {
                                    for (std::size_t at = 0; at < size; at += kChunk) {
                                      running.update(data.data() + at, kChunk);
                                    }
                                    running.digest();
                                  },
                                  evpRunning, evpRunning});
  row("sys::MD5Digest (64 KB)", size, t, worst);
  EVP_MD_CTX_free(ctx);
  std::printf(
      "worst ratio to EVP's one-shot call: %.3f; to a kept context from 16 KB up: %.3f "
      "(goal 0.9)\n",
      worst.oneShot, worst.kept);
  return 0;
}
