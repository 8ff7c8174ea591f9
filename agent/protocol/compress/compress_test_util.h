// Test helpers: a source that hands out bytes, records or control frames
// through the read callbacks, a sink that collects what the decompressor
// delivers, and one-call compress/decompress drivers.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agent/protocol/compress/compress.h"

namespace cstest {

inline const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Trace callbacks that collect lines into the std::vector<std::string> passed
// as the stream's user value; a dump gives its title, length and first bytes.
void traceLine(uint64_t user, const char* text);
void traceDumpLine(uint64_t user, const char* title, const void* data, int32_t length);

struct Unit {
  std::string data;
  int32_t control = 0;
  int32_t consumed = 0;
  bool operator==(const Unit&) const = default;
};

struct Source {
  std::vector<Unit> units;  // records / frames; plain mode: one unit of all bytes
  bool framed = false;      // one unit per read
  size_t unit = 0, off = 0;
  std::mt19937 rng{7};
  size_t maxChunk = 0;  // plain mode: random chunk sizes up to this (0: as asked)
  int64_t size = -1;    // what the size callback reports
  int reads = 0;

  int32_t next(uint8_t* buf, int32_t size, int32_t* consumed, int32_t* control);
};

int32_t read1(void* user, uint8_t* buf, int32_t size, int32_t record, CompressError* e);
int32_t read2(void* user, uint8_t* buf, int32_t size, int32_t record, int32_t* consumed,
              CompressError* e);
int32_t read3(void* user, uint8_t* buf, int32_t size, int32_t record, int32_t* consumed,
              int32_t* control, CompressError* e);
void sizeOf(void* user, int64_t* size, CompressError* e, CompressTrace* t);

struct Sink {
  std::string bytes;        // plain delivery
  std::vector<Unit> units;  // framed delivery
  std::vector<int32_t> recordFlags;
  int failAfter = -1;  // set an error on this call
  int calls = 0;
};
void write1(void* user, const uint8_t* data, int32_t len, int32_t record, CompressError* e);
void write3(void* user, const uint8_t* data, int32_t len, int32_t record, int32_t control,
            CompressError* e);

// Runs the compressor to its end; read sizes follow `readSize` (0: random).
std::string compressAll(CompressStream* s, size_t readSize, CompressError* e,
                        uint64_t* positionsLog = nullptr);
// Feeds the stream: 0 whole, 1 byte by byte, 2 random splits.
int32_t feed(DecompressStream* d, const std::string& stream, int pattern, CompressError* e);

// The first n bytes as upper-case hex pairs separated by blanks.
std::string hex(const std::string& s, size_t n = 16);

std::string makeText(size_t n, unsigned seed);
std::string makeLog(size_t n, unsigned seed);
std::string makeCsv(size_t n, unsigned seed);
std::string makeBinary(size_t n, unsigned seed);
std::string makeRandom(size_t n, unsigned seed);
std::string makeRuns(size_t n, unsigned seed);

}  // namespace cstest
