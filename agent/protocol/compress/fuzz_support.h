// Shared bodies of the fuzz targets. A decoder input is: one control byte
// (bits 0-1 framing: none, records, control frames, both; bit 2 the length
// field; bits 3-7 the piece size, 0 for one piece), the method's parameter
// bytes (LZSS one, LZP two, LZX three; kept small so that every input gets a
// cheap decoder), then the stream after its header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/protocol/compress/compress.h"

namespace jxfuzz {

inline void sinkWrite1(void*, const uint8_t*, int32_t, int32_t, CompressError*) {}
inline void sinkWrite3(void*, const uint8_t*, int32_t, int32_t, int32_t, CompressError*) {}

// Builds the stream an input describes; false when the input is too short.
inline bool fuzzStream(uint8_t method, const uint8_t* data, size_t size,
                       std::vector<uint8_t>& stream, uint8_t& ctl) {
  if (size < 1) return false;
  ctl = data[0];
  ++data;
  --size;
  static const int kFraming[4] = {0, CS_FLAG_RECORDS, CS_FLAG_CONTROL,
                                  CS_FLAG_CONTROL | CS_FLAG_RECORDS};
  const int flags = kFraming[ctl & 3] | ((ctl & 4) ? CS_FLAG_LENGTH : 0);
  stream = {static_cast<uint8_t>(flags), method};
  if (flags & CS_FLAG_LENGTH) stream.insert(stream.end(), 8, 0);
  if (method == CS_METHOD_LZP) {
    if (size < 2) return false;
    stream.push_back(static_cast<uint8_t>(2 + data[0] % 9));
    stream.push_back(static_cast<uint8_t>(((data[1] & 0x30)) | (data[1] & 0x01)));
    data += 2;
    size -= 2;
  }
  if (method == CS_METHOD_LZSS) {
    if (size < 1) return false;
    stream.push_back(static_cast<uint8_t>(data[0] % 8));  // reach up to 37408
    data += 1;
    size -= 1;
  }
  if (method == CS_METHOD_LZX) {
    if (size < 3) return false;
    static const uint8_t kWays[7] = {0, 0, 46, 39, 28, 18, 10};
    const uint8_t lengthLog = static_cast<uint8_t>(2 + data[0] % 5);
    stream.push_back(static_cast<uint8_t>((lengthLog << 4) | (2 + (data[0] >> 4) % 3)));
    stream.push_back(static_cast<uint8_t>(((data[1] & 0x10)) | (data[1] & 0x01)));
    stream.push_back(static_cast<uint8_t>(1 + data[2] % kWays[lengthLog]));
    data += 3;
    size -= 3;
  }
  stream.insert(stream.end(), data, data + size);
  return true;
}

inline int fuzzDecoder(uint8_t method, const uint8_t* data, size_t size) {
  std::vector<uint8_t> stream;
  uint8_t ctl = 0;
  if (!fuzzStream(method, data, size, stream, ctl)) return 0;
  const int flags = stream[0];
  CompressError e{};
  DecompressStream* d = (flags & CS_FLAG_CONTROL) ? dcs3Open(nullptr, flags, sinkWrite3, &e)
                                                  : dcsOpen(nullptr, flags, sinkWrite1, &e);
  const size_t piece = (ctl >> 3) ? (ctl >> 3) : stream.size();
  for (size_t off = 0; off < stream.size(); off += piece) {
    const size_t n = std::min(piece, stream.size() - off);
    if (dcsWrite(d, stream.data() + off, static_cast<int32_t>(n), &e) != 0) break;
  }
  dcsClose(d, &e);
  return 0;
}

}  // namespace jxfuzz
