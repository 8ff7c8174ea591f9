// Fuzz target: round trips of the block-coded methods. The first byte picks
// the method (bits 5-6: LZP or, with bit 4, LZX; run-length; LZSS;
// Huffman-only), its parameters (bits 0-3, bit 4) and the read pattern
// (bit 7); the rest is the source. The decoder must give back exactly the
// source.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/protocol/compress/compress.h"

namespace {

struct Src {
  const uint8_t* p;
  size_t n, off = 0;
  size_t chunk;
};
int32_t readSrc(void* u, uint8_t* buf, int32_t size, int32_t, CompressError*) {
  auto* s = static_cast<Src*>(u);
  if (s->off == s->n) return -1;
  size_t k = std::min({static_cast<size_t>(size), s->n - s->off, s->chunk});
  std::memcpy(buf, s->p + s->off, k);
  s->off += k;
  return static_cast<int32_t>(k);
}
void noSize(void*, int64_t*, CompressError*, CompressTrace*) {}
void collect(void* u, const uint8_t* d, int32_t n, int32_t, CompressError*) {
  static_cast<std::string*>(u)->append(reinterpret_cast<const char*>(d), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  Src src{data + 1, size - 1, 0, (ctl & 0x80) ? 1 + (ctl & 0x0F) * 37 : size};
  CompressParams p{};
  p.contextCode = 2 + (ctl & 0x0F) % 9;
  p.hashLog = 1 + ((ctl >> 4) & 1);
  p.windowLog = 1;
  p.blockK = 1;
  static const int kCodes[4] = {CS_METHOD_LZP, CS_METHOD_RUNLENGTH, CS_METHOD_LZSS,
                                CS_METHOD_HUFFMAN};
  int code = kCodes[(ctl >> 5) & 3];
  if (code == CS_METHOD_LZP && (ctl & 0x10)) {
    code = CS_METHOD_LZX;
    p.contextCode = 2 + (ctl & 0x0F) % 3;
    p.lzxLengthLog = 2 + (ctl & 0x0F) % 5;
    p.lzxWays = 1 + (ctl & 0x0F) * 3;
    p.hashLog = 1;
  }
  p.parseMode = (ctl & 0x0F) % 5;  // run-length periods; LZSS parse modes 0-4
  p.lzssWindowCode = 1 + (ctl & 0x03);
  p.lzssChainLog = 1 + (ctl & 0x0F);
  CompressError e{};
  CompressStream* s = csOpen(&src, code, 0, readSrc, noSize, nullptr, &p, nullptr, &e);
  if (s == nullptr) abort();
  std::string stream;
  uint8_t buf[4096];
  int32_t n;
  size_t want = 1 + ctl % 200;
  while ((n = csRead(s, buf, static_cast<int32_t>(std::min(want, sizeof buf)), &e)) > 0) {
    stream.append(reinterpret_cast<const char*>(buf), n);
    want = want * 3 % 4096 + 1;
  }
  csClose(s);
  std::string out;
  DecompressStream* d = dcsOpen(&out, 0, collect, &e);
  if (dcsWrite(d, reinterpret_cast<const uint8_t*>(stream.data()),
               static_cast<int32_t>(stream.size()), &e) != 0 ||
      dcsClose(d, &e) != 0) {
    abort();
  }
  if (out.size() != size - 1 || std::memcmp(out.data(), data + 1, size - 1) != 0) abort();
  return 0;
}
