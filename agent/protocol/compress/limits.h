// Process-wide limit on what one decompressor may allocate for the tables and
// output buffer that a peer's stream header asks for. Larger demands fail like
// an allocation failure (1002000). Our own presets need about 17 MiB; method
// 11 with its default parameters and an unknown source size about 290 MiB.
#pragma once

#include <cstddef>

namespace jxcompress {

inline constexpr size_t kDefaultDecoderMemoryLimit = size_t{384} << 20;

// Sets the limit for decompressors opened afterwards (any thread).
void setDecoderMemoryLimit(size_t bytes);

}  // namespace jxcompress
