// Digest benchmark: jxcore's ZUHASH_Md5/Sha256/Sha384/Sha512 and the base
// library's MD5 (one shot and the running digest file transfer uses) against
// libcrypto's EVP interface called directly, in the same run, on the same
// buffers. The anchor for each case is the faster of EVP's one-shot call and
// a reused EVP context. Prints MB/s and the ratio ours / anchor.
//
// Usage: digest_bench [--seconds S]   (per measurement; default 0.3)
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
#include <string>
#include <vector>

#include "agent/base/md5.h"
#include "jxcore.h"

namespace {

using Clock = std::chrono::steady_clock;

double gSeconds = 0.3;

// Bytes per second of fn over `size` bytes: the best of three timed rounds,
// each running fn until gSeconds have passed.
double throughput(std::size_t size, const std::function<void()>& fn) {
  const int batch = size >= (1u << 20) ? 1 : 16;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::uint64_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      for (int i = 0; i < batch; ++i) fn();
      calls += batch;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < gSeconds);
    best = std::max(best, static_cast<double>(calls) * static_cast<double>(size) / elapsed);
  }
  return best;
}

const EVP_MD* fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    std::fprintf(stderr, "libcrypto has no %s\n", name);
    std::exit(1);
  }
  return md;
}

struct Algorithm {
  const char* name;
  const char* evpName;
  int32_t (*ours)(const void*, int32_t, uint8_t*);
};

// The base library's one-shot MD5 in the shape of the exports.
int32_t md5Buffer(const void* data, int32_t length, uint8_t* out) {
  MD5Buffer(data, static_cast<std::size_t>(length), out);
  return 0;
}

// Chunk size of the running digests: file transfer's block.
constexpr std::size_t kChunk = 64 * 1024;

void row(const char* what, std::size_t size, double ours, double anchor) {
  std::printf("%-28s %9zu %10.1f %10.1f %7.3f\n", what, size, ours / 1e6, anchor / 1e6,
              ours / anchor);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      gSeconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S]\n", argv[0]);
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

  std::printf("%-28s %9s %10s %10s %7s\n", "case", "bytes", "ours MB/s", "EVP MB/s", "ratio");
  double worstLarge = 1e9;
  for (const Algorithm& a : algorithms) {
    const EVP_MD* md = fetch(a.evpName);
    for (std::size_t size : sizes) {
      const double ours =
          throughput(size, [&] { a.ours(data.data(), static_cast<int32_t>(size), out); });
      const double oneShot =
          throughput(size, [&] { EVP_Digest(data.data(), size, out, nullptr, md, nullptr); });
      const double reused = throughput(size, [&] {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), size);
        EVP_DigestFinal_ex(ctx, out, nullptr);
      });
      const double anchor = std::max(oneShot, reused);
      row(a.name, size, ours, anchor);
      if (size >= 16 * 1024) worstLarge = std::min(worstLarge, ours / anchor);
    }
  }

  const EVP_MD* md5 = fetch("MD5");
  {
    // The running digest over a whole file's worth in file transfer's chunks.
    const std::size_t size = data.size();
    sys::MD5Digest running;
    const double ours = throughput(size, [&] {
      for (std::size_t at = 0; at < size; at += kChunk) running.update(data.data() + at, kChunk);
      running.digest();
    });
    const double anchor = throughput(size, [&] {
      EVP_DigestInit_ex2(ctx, md5, nullptr);
      for (std::size_t at = 0; at < size; at += kChunk) {
        EVP_DigestUpdate(ctx, data.data() + at, kChunk);
      }
      EVP_DigestFinal_ex(ctx, out, nullptr);
    });
    row("sys::MD5Digest (64 KB)", size, ours, anchor);
    worstLarge = std::min(worstLarge, ours / anchor);
  }
  EVP_MD_CTX_free(ctx);
  std::printf("worst ratio from 16 KB up: %.3f (goal 0.9)\n", worstLarge);
  return 0;
}
