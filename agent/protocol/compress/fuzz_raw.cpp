// Fuzz target: streams exactly as they arrive, header and method parameters
// included (the other targets build a valid header). The first byte picks
// the form and its settings: bit 0 the push decompressor or the one-shot
// form; bits 1-4 the flags the push decompressor is opened with; bits 5-7
// the piece size of its writes (0: one piece, else 1 << n bytes). The
// one-shot form decodes into 64 KiB. The rest is the stream.
#include <algorithm>
#include <vector>

#include "agent/protocol/compress/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;
  CompressError e{};
  if (ctl & 1) {
    DecompressMem* d = dcsInit(stream, static_cast<uint32_t>(length), &e);
    if (d == nullptr) return 0;
    std::vector<uint8_t> out(65536);
    dcsMem(d, out.data(), static_cast<uint32_t>(out.size()), &e);
    dcsLen(d);
    dcsCleanup(d);
    return 0;
  }
  const int flags = (ctl >> 1) & 15;
  DecompressStream* d = (flags & CS_FLAG_CONTROL) ? dcs3Open(nullptr, flags, jxfuzz::sinkWrite3, &e)
                                                  : dcsOpen(nullptr, flags, jxfuzz::sinkWrite1, &e);
  if (d == nullptr) return 0;
  const size_t piece = (ctl >> 5) ? size_t{1} << (ctl >> 5) : std::max<size_t>(length, 1);
  for (size_t off = 0; off < length; off += piece) {
    const size_t n = std::min(piece, length - off);
    if (dcsWrite(d, stream + off, static_cast<int32_t>(n), &e) != 0) break;
  }
  dcsClose(d, &e);
  return 0;
}
