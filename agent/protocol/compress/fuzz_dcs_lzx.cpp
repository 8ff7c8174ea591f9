// Fuzz target: the push decompressor over streams of one method.
#include "agent/protocol/compress/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return jxfuzz::fuzzDecoder(CS_METHOD_LZX, data, size);
}
