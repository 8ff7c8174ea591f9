// Fuzz target: round trips of the block-coded methods on sources built from
// recipes, so that inputs of a few bytes make the streams the encoder's
// paths need (random bytes that go raw, repeats of them that bring the model
// back through the anchor index, stretches longer than the window).
//
// Input: two header bytes, then recipes until the input ends.
// Byte 0: bits 0-1 the coder: 0 LZP with small parameters from byte 1
// (windowLog 1-4, hashLog, contextCode, blockK 1 or 2), 1 the default open
// code (LZP, 4 MiB window), 2 another method picked by byte 1 (LZX,
// run-length, LZSS, Huffman-only), 3 strong compression (the method chosen
// from a sample); bits 2-3 the framing (none, records, control frames,
// both); bit 4 the size is told (and the header carries it); bit 5 the raw
// blocks take the narrow (SSE2) writer; bit 6 the compressed bytes are asked
// for in pieces of 1-200 bytes (else 1-65536); bit 7 the decoder gets the
// stream in pieces of 1-64 bytes (else 1-65536).
// Recipes, by their first byte's low 3 bits (the high bits scale some):
// 0 the next n + 1 bytes (n the following byte) as they are; 1 random bytes,
// (2 bytes) of them; 2 text of (2 bytes) bytes; 3 a repeat of what the
// source holds, from (3 bytes) back, (2 bytes) long (overlapping copies make
// runs); 4 a run of 0xFF, 5 a run of zeros, (2 bytes) long; 6 random bytes,
// 16 KiB * (1 byte % 16 + 1) of them; 7 the frame ends here
// (framed streams; the next byte is its control value). The random bytes
// come from a generator seeded by the recipe's position and bytes.
//
// Every buffer the library reads or writes is a heap block of exactly the
// size it is told (a write past it shows). The decoder must give back the
// frames exactly (their bytes and control values), and the positions the
// compressor reports must count every source byte and frame at the end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/protocol/compress/compress.h"
#include "agent/protocol/compress/huffman.h"

namespace fuzz_lzp_roundtrip {

// Sources stay below 256 KiB: longer ones make each run slow, and a small
// window (8 to 64 KiB) takes the encoder through everything a stretch
// longer than the window does. And below 256 bytes per byte of the input: the
// short inputs, most of what the fuzzer tries, run fast, and only long ones
// (several recipes) pay for long sources.
constexpr size_t kMaxSource = 256u << 10;
constexpr size_t kSourcePerInputByte = 256;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Frame {
  std::string bytes;
  int32_t control = 0;
  bool operator==(const Frame&) const = default;
};

// splitmix64
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void fill(std::string& out, size_t n) {
    const size_t at = out.size();
    out.resize(at + n);
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = next();
      std::memcpy(out.data() + at + i, &v, std::min<size_t>(8, n - i));
    }
  }
};

void text(std::string& out, size_t n, Random& random) {
  static const char* const kWords[] = {
      "the",    "agent", "sends",   "a",      "file", "to",       "its",      "partner",
      "over",   "link",  "and",     "every",  "line", "ends",     "with",     "newline",
      "server", "job",   "report",  "status", "of",   "transfer", "compress", "window",
      "block",  "table", "returns", "=",      "{",    "}",        "(x);",     "\n"};
  const size_t stop = std::min(out.size() + n, kMaxSource);
  while (out.size() < stop) {
    const uint64_t v = random.next();
    out += kWords[v % (sizeof kWords / sizeof kWords[0])];
    out += (v >> 8) % 7 == 0 ? '\n' : ' ';
  }
  out.resize(stop);
}

// The source and where its frames end (with their control values).
struct Source {
  std::string bytes;
  std::vector<std::pair<size_t, int32_t>> cuts;
};

Source build(const uint8_t* p, size_t n) {
  Source s;
  const size_t most = std::min(kMaxSource, kSourcePerInputByte * (n + 2));
  size_t at = 0;
  const auto byte = [&]() -> size_t { return at < n ? p[at++] : 0; };
  const auto word = [&]() -> size_t {
    const size_t low = byte();
    return low | byte() << 8;
  };
  while (at < n && s.bytes.size() < most) {
    const size_t start = at;
    const uint8_t op = p[at++];
    std::string& out = s.bytes;
    const size_t room = most - out.size();
    switch (op & 7) {
      case 0: {
        const size_t k = std::min(byte() + 1, n - at);
        out.append(reinterpret_cast<const char*>(p + at), std::min(k, room));
        at += k;
        break;
      }
      case 1:
      case 6: {
        const size_t k = (op & 7) == 1 ? word() : (byte() % 16 + 1) << 14;
        Random random{start * 0x100000001B3ull + op};
        random.fill(out, std::min(k, room));
        break;
      }
      case 2: {
        Random random{start + op};
        text(out, std::min(word(), room), random);
        break;
      }
      case 3: {
        const size_t back = byte() | byte() << 8 | byte() << 16;
        const size_t k = std::min(word(), room);
        if (out.empty()) break;
        const size_t from = out.size() - 1 - back % out.size();
        for (size_t i = 0; i < k; ++i) out.push_back(out[from + i]);
        break;
      }
      case 4:
      case 5:
        out.append(std::min(word(), room), (op & 7) == 4 ? '\xff' : '\0');
        break;
      default:
        s.cuts.emplace_back(out.size(), static_cast<int32_t>(byte()));
        break;
    }
  }
  return s;
}

// The compressor's reads: the source cut at its frame ends and wherever
// the room asked for ends; what each read returned is what the decoder must
// give back.
struct Reader {
  const Source* source;
  size_t at = 0;
  size_t cut = 0;
  bool framed = false;
  bool control = false;
  std::vector<Frame> frames;
  uint64_t units = 0;

  int32_t read(uint8_t* buffer, int32_t size, int32_t* controlOut) {
    const std::vector<std::pair<size_t, int32_t>>& cuts = source->cuts;
    while (cut < cuts.size() && cuts[cut].first < at) ++cut;
    if (at == source->bytes.size() && (!framed || cut == cuts.size())) return -1;
    size_t end = source->bytes.size();
    int32_t value = 0;
    if (framed && cut < cuts.size()) {
      end = cuts[cut].first;
      value = cuts[cut].second;
    }
    size_t n = std::min(end - at, static_cast<size_t>(size));
    if (n == end - at && framed && cut < cuts.size()) ++cut;
    if (!control) value = 0;
    // A control frame without bytes and value would end the stream.
    if (n == 0 && control && value == 0) value = 1;
    if (n == 0 && !framed) return -1;
    std::memcpy(buffer, source->bytes.data() + at, n);
    at += n;
    units += n;
    frames.push_back(Frame{std::string(source->bytes.data() + at - n, n), value});
    if (controlOut != nullptr) *controlOut = value;
    return static_cast<int32_t>(n);
  }
};

int32_t read3(void* user, uint8_t* buffer, int32_t size, int32_t, int32_t*, int32_t* control,
              CompressError*) {
  return static_cast<Reader*>(user)->read(buffer, size, control);
}
int32_t read2(void* user, uint8_t* buffer, int32_t size, int32_t, int32_t*, CompressError*) {
  return static_cast<Reader*>(user)->read(buffer, size, nullptr);
}
int32_t read1(void* user, uint8_t* buffer, int32_t size, int32_t, CompressError*) {
  return static_cast<Reader*>(user)->read(buffer, size, nullptr);
}
void tellSize(void* user, int64_t* size, CompressError*, CompressTrace*) {
  *size = static_cast<int64_t>(static_cast<Reader*>(user)->source->bytes.size());
}
void noSize(void*, int64_t*, CompressError*, CompressTrace*) {}

struct Writer {
  bool framed = false;
  std::vector<Frame> frames;
};
void write3(void* user, const uint8_t* data, int32_t n, int32_t, int32_t control, CompressError*) {
  auto* w = static_cast<Writer*>(user);
  check(n >= 0);
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  if (!w->framed && !w->frames.empty()) {
    w->frames.back().bytes += bytes;
  } else if (w->framed || n > 0) {
    w->frames.push_back(Frame{bytes, control});
  }
}
void write1(void* user, const uint8_t* data, int32_t n, int32_t record, CompressError* e) {
  write3(user, data, n, record, 0, e);
}

// The unframed source as one frame (or none when empty).
std::vector<Frame> joined(const std::vector<Frame>& frames) {
  std::string all;
  for (const Frame& f : frames) all += f.bytes;
  if (all.empty()) return {};
  return {Frame{all, 0}};
}

}  // namespace fuzz_lzp_roundtrip

// libFuzzer lets an input grow past its length limit (4 bytes at first) only
// after len_control * log(limit) runs without anything new. Here nearly every
// input of a few bytes is new (its recipes already make sources up to the
// 256 KiB cap, whose lengths and piece sizes cross other hit-count buckets),
// and a run costs tens of milliseconds (the method tables, and the strong
// open's trials on its sample), so the limit stayed at 4 to 6 bytes for
// hours and inputs never held more than one recipe. Unless the command line
// says otherwise, inputs may take their whole length (-max_len, 4096 by
// default) from the start.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-len_control=", 13) == 0) return 0;
  }
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char lengthControl[] = "-len_control=0";
  args.push_back(lengthControl);
  args.push_back(nullptr);
  *argv = args.data();
  *argc += 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_lzp_roundtrip;
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t param = data[1];
  const Source source = build(data + 2, size - 2);

  static const int kFraming[4] = {0, CS_FLAG_RECORDS, CS_FLAG_CONTROL,
                                  CS_FLAG_CONTROL | CS_FLAG_RECORDS};
  const int framing = kFraming[(mode >> 2) & 3];
  const bool toldSize = (mode & 0x10) != 0;
  int flags = framing | (toldSize ? CS_FLAG_LENGTH : 0);
  CompressParams params{};
  int code = CS_OPEN_DEFAULT;
  switch (mode & 3) {
    case 0:
      code = CS_METHOD_LZP;
      params.contextCode = 2 + (param & 15) % 9;
      params.hashLog = 1 + ((param >> 4) & 1) * 10;
      params.windowLog = 1 + (param >> 6);
      params.blockK = 1 + ((param >> 5) & 1);
      break;
    case 1:
      break;
    case 2: {
      static const int kCodes[4] = {CS_METHOD_LZX, CS_METHOD_RUNLENGTH, CS_METHOD_LZSS,
                                    CS_METHOD_HUFFMAN};
      code = kCodes[param >> 6];
      params.blockK = 1 + ((param >> 4) & 1);
      params.parseMode = (param & 15) % 5;  // run-length periods; LZSS parse modes 0-4
      params.lzssWindowCode = 1 + (param & 3);
      params.lzssChainLog = 1 + (param & 15);
      params.contextCode = 2 + (param & 15) % 3;
      params.lzxLengthLog = 2 + (param & 15) % 5;
      params.lzxWays = 1 + (param & 15) * 3;
      params.hashLog = 1;
      params.windowLog = 1;
      break;
    }
    default:
      code = CS_OPEN_STRONG;
      params.sampleMB = 1;
      break;
  }
  jxcompress::preferNarrowRawRuns((mode & 0x20) != 0);

  Reader reader;
  reader.source = &source;
  reader.framed = framing != 0;
  reader.control = (framing & CS_FLAG_CONTROL) != 0;
  CompressError e{};
  uint64_t positions[2] = {0, 0};
  // Each read callback form: control frames need the third.
  CsSizeFn sizeFn = toldSize ? tellSize : noSize;
  CompressStream* s =
      reader.control ? cs3Open(&reader, code, flags, read3, sizeFn, nullptr, &params, positions, &e)
      : (mode & 3) == 1
          ? csOpen(&reader, code, flags, read1, sizeFn, nullptr, nullptr, positions, &e)
          : cs2Open(&reader, code, flags, read2, sizeFn, nullptr, &params, positions, &e);
  // Parameters the decoder could not hold are refused at open (1002000).
  if (s == nullptr) {
    check(e.number == CS_ERR_NO_MEMORY || e.number == CS_ERR_RECORD_MODE);
    return 0;
  }
  std::string stream;
  const size_t most = (mode & 0x40) ? 200 : 65536;
  size_t want = 1 + param % most;
  for (;;) {
    std::unique_ptr<uint8_t[]> piece(new uint8_t[want]);
    const int32_t n = csRead(s, piece.get(), static_cast<int32_t>(want), &e);
    check(e.number == 0 && n >= 0 && static_cast<size_t>(n) <= want);
    if (n == 0) break;
    stream.append(reinterpret_cast<const char*>(piece.get()), static_cast<size_t>(n));
    want = (want * 7 + stream.size()) % most + 1;
  }
  csClose(s);
  check(positions[0] == reader.units);
  if (reader.framed) check(positions[1] == reader.frames.size());

  Writer writer;
  writer.framed = reader.framed;
  DecompressStream* d =
      reader.control ? dcs3Open(&writer, flags, write3, &e) : dcsOpen(&writer, flags, write1, &e);
  check(d != nullptr);
  const size_t pieceMost = (mode & 0x80) ? 64 : 65536;
  size_t piece = 1 + (stream.size() + param) % pieceMost;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(piece, stream.size() - at);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[n]);
    std::memcpy(bytes.get(), stream.data() + at, n);
    check(dcsWrite(d, bytes.get(), static_cast<int32_t>(n), &e) == 0);
    at += n;
    piece = (piece * 5 + at) % pieceMost + 1;
  }
  check(dcsClose(d, &e) == 0);
  if (reader.framed) {
    check(writer.frames == reader.frames);
  } else {
    check(writer.frames == joined(reader.frames));
  }
  return 0;
}
