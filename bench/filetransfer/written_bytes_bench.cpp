// What the proof of the bytes written costs the writing thread: the CPU per
// GB of ft::WrittenBytes (the Poly1305 tag under the record's key, taken
// from the bytes just written) over writes of an agent-to-agent frame's
// payload (32236 bytes, in the cache as a write leaves them), in the same
// run as the digests a user would pick instead through libcrypto: SHA-256
// (what the record held before), GMAC (AES-128-GCM over the bytes as
// additional data: GHASH with PCLMULQDQ) and, for scale, one copy of the
// bytes (a hand-over to another thread costs at least that). Each round runs
// every candidate once in turn; the figures are medians over the rounds of
// the thread's CPU time.
//
// Usage: written_bytes_bench [--mb N] [--rounds N] [--write BYTES]
// Run it in a release build (-DJX_BENCH=ON), ideally pinned: taskset -c N.
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/filetransfer/written_bytes.h"

namespace {

double threadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void check(int ok, const char* what) {
  if (ok != 1) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 4096;
  std::size_t write = 32236;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--write") == 0) write = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const std::size_t total = mb << 20;
  std::vector<unsigned char> frame(write), copy(write);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 131 + 7);
  // Every candidate takes the same writes; `sink` keeps the compiler honest.
  unsigned char sink = 0;
  struct Candidate {
    const char* name;
    std::function<void()> run;
    std::vector<double> seconds = {};
  };
  std::vector<Candidate> candidates;
  candidates.push_back({"WrittenBytes (Poly1305, keyed)", [&] {
                          ft::WrittenBytes written;
                          written.reset();
                          for (std::size_t done = 0; done < total; done += write) {
                            written.add(frame.data(), write);
                          }
                          sink ^= static_cast<unsigned char>(written.digest().hex()[0]);
                        }});
  candidates.push_back({"SHA-256 (libcrypto)", [&] {
                          EVP_MD_CTX* c = EVP_MD_CTX_new();
                          check(EVP_DigestInit_ex(c, EVP_sha256(), nullptr), "SHA-256");
                          for (std::size_t done = 0; done < total; done += write) {
                            check(EVP_DigestUpdate(c, frame.data(), write), "SHA-256");
                          }
                          unsigned char d[EVP_MAX_MD_SIZE];
                          unsigned int n = 0;
                          check(EVP_DigestFinal_ex(c, d, &n), "SHA-256");
                          EVP_MD_CTX_free(c);
                          sink ^= d[0];
                        }});
  candidates.push_back({"GMAC (AES-128-GCM, additional data)", [&] {
                          static const unsigned char key[16] = {1}, iv[12] = {2};
                          EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
                          check(EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, iv), "GMAC");
                          int n = 0;
                          for (std::size_t done = 0; done < total; done += write) {
                            check(EVP_EncryptUpdate(c, nullptr, &n, frame.data(), write), "GMAC");
                          }
                          unsigned char tag[16];
                          check(EVP_EncryptFinal_ex(c, tag, &n), "GMAC");
                          check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag), "GMAC");
                          EVP_CIPHER_CTX_free(c);
                          sink ^= tag[0];
                        }});
  candidates.push_back({"one copy of the bytes", [&] {
                          for (std::size_t done = 0; done < total; done += write) {
                            std::memcpy(copy.data(), frame.data(), write);
                            asm volatile("" : : "r"(copy.data()) : "memory");
                          }
                          sink ^= copy[0];
                        }});
  for (int round = 0; round < rounds; ++round) {
    for (Candidate& c : candidates) {
      const double start = threadCpu();
      c.run();
      c.seconds.push_back(threadCpu() - start);
    }
  }
  std::printf("%zu MiB in writes of %zu bytes, %d rounds, thread CPU (median)\n", mb, write,
              rounds);
  std::printf("| what | CPU s/GB | GB/s |\n|---|---:|---:|\n");
  for (Candidate& c : candidates) {
    std::sort(c.seconds.begin(), c.seconds.end());
    const double s = c.seconds[c.seconds.size() / 2];
    const double gb = static_cast<double>(total) / 1e9;
    std::printf("| %s | %.3f | %.1f |\n", c.name, s / gb, gb / s);
  }
  return sink == 0xFF ? 1 : 0;
}
