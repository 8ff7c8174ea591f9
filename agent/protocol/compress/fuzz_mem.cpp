// Fuzz target: the one-shot decompressor. The first byte picks the method
// (stored, Huffman-only, run-length, LZSS, LZP, zlib); the rest is laid out
// as for the push decompressor's targets, with the output size taken from
// the control byte's piece bits.
#include <vector>

#include "agent/protocol/compress/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint8_t kMethods[6] = {CS_METHOD_STORED, CS_METHOD_HUFFMAN, CS_METHOD_RUNLENGTH,
                                      CS_METHOD_LZSS,   CS_METHOD_LZP,     CS_METHOD_ZLIB};
  std::vector<uint8_t> stream;
  uint8_t ctl = 0;
  if (!jxfuzz::fuzzStream(kMethods[data[0] % 6], data + 1, size - 1, stream, ctl)) return 0;
  stream[0] &= static_cast<uint8_t>(~CS_FLAG_RECORDS);
  CompressError e{};
  DecompressMem* d = dcsInit(stream.data(), static_cast<uint32_t>(stream.size()), &e);
  if (d == nullptr) return 0;
  std::vector<uint8_t> out(static_cast<size_t>(ctl >> 3) * 4096);
  dcsMem(d, out.data(), static_cast<uint32_t>(out.size()), &e);
  dcsLen(d);
  dcsCleanup(d);
  return 0;
}
