// Shared machinery of the compression library behind its C interface: the
// trace and error helpers, the checked allocation routine, the compressor's
// input buffer with its framing and positions log, the decompressor's output
// buffer with its delivery, and the interfaces each method implements.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "agent/protocol/compress/compress.h"

namespace jxcompress {

// Largest data part of a record frame (2-byte length) and of a control frame.
inline constexpr uint32_t kMaxRecord = 65535;
inline constexpr uint32_t kMaxControl = 65536;
// Slack every buffer has beyond its working size: room for the largest frame.
inline constexpr size_t kSlack = 131080;
// Bytes past the end of every buffer that wide loads and copies may touch.
inline constexpr size_t kPad = 64;

// Clears the record's number (no error); a null record is allowed.
inline void clearError(CompressError* e) {
  if (e != nullptr) e->number = 0;
}

// Clears the record and sets a number with printf-style inserts.
void setError(CompressError* e, int32_t number, const char* format = nullptr, ...)
    __attribute__((format(printf, 3, 4)));

class Trace {
 public:
  Trace() = default;
  Trace(uint64_t user, const char* level, CompressDumpFn dump, CompressTextFn text);
  char level() const { return level_ ? *level_ : '0'; }
  // True when the level is at least `c` ('1' = "above 0").
  bool on(char c) const { return level_ != nullptr && *level_ >= c; }
  void text(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void dump(const char* title, const void* data, size_t length) const;
  CompressTrace* record() { return &rec_; }

 private:
  const char* level_ = nullptr;
  CompressTrace rec_{};
};

// Every large block comes from here: traced at level 8, and a failure (or a
// demand above `limit`) leaves 1002000 with the size and label. The block has
// kPad spare bytes past `size`. Buffers and tables from 64 KiB on are kept in
// a small pool of the process when they are given back (up to a cap; blocks
// idle for long are unmapped at the next use of the pool), so that a short
// stream does not pay for the first touch of fresh pages again; zero-filled
// blocks are always fresh.
class Block {
 public:
  // What a block's content must be when it is handed out.
  enum class Fill {
    kZero,  // zero-filled
    kAny,   // whatever an earlier stream left (buffers written before read)
  };
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { reset(); }
  bool allocate(size_t size, const char* label, CompressError* err, const Trace& trace,
                size_t limit = SIZE_MAX, Fill fill = Fill::kZero);
  // A context table of 32-bit entries in which only entries above
  // `tableBase` are set: a table an earlier stream used is handed out
  // without clearing, its base past every entry that stream could store.
  // The base is a multiple of `window` (a power of two), so that entries
  // keep their value modulo the window; `span` bounds what one stream adds
  // to it: its entries stay below tableBase + span.
  bool allocateTable(size_t size, uint64_t window, uint64_t span, const char* label,
                     CompressError* err, const Trace& trace);
  void reset();
  uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t tableBase = 0;

 private:
  const Trace* trace_ = nullptr;
  int kind_ = 0;
  uint64_t span_ = 0;
};

// Limit on what a decompressor may allocate for a peer's header.
size_t decoderMemoryLimit();
// False (and 1002000) when a decoder's tables and output exceed the limit.
bool withinDecoderLimit(size_t total, CompressError* err, const Trace& trace);

// Parameters after defaults and clamps.
struct Params {
  uint32_t blockK = 32, lzssWindowCode = 12, lzssChainLog = 5, parseMode = 0, contextCode = 9,
           hashLog = 11, windowLog = 10, zlibLevel = 9, sampleMB = 10, lzxLengthLog = 2,
           lzxWays = 46;
};

// ---------------------------------------------------------------------------
// Compressor input buffer (the read source, framing, positions log).

// One read of a source: the callback's answer with what came with it.
struct ReadResult {
  int32_t n = -1;  // bytes stored, or the callback's negative answer
  int32_t consumed = 0;
  int32_t control = 0;
};

struct ReadSource {
  void* user = nullptr;
  int kind = 1;
  CsReadFn read1 = nullptr;
  Cs2ReadFn read2 = nullptr;
  Cs3ReadFn read3 = nullptr;
  // Chunks read ahead by strong compression: handed out before the callback
  // is asked again; a trial stream reads only these (the sample).
  std::shared_ptr<class Sample> sample;
  bool trial = false;
  size_t chunk = 0, offset = 0;

  // Calls the callback once.
  ReadResult call(uint8_t* dst, int32_t ask, int32_t record, CompressError* err) const;
};

// Strong compression's sample: the first chunks of the source, each with the
// answer, consumed count and control value the callback gave.
class Sample {
 public:
  struct Chunk {
    std::vector<uint8_t> data;
    ReadResult answer;
    bool end = false;  // the callback's ending answer (replayed to the real stream)
  };
  Sample(const ReadSource& caller, int flags, uint64_t limit, CompressError* err)
      : caller_(caller), flags_(flags), limit_(limit), err_(err) {}
  // Reads one more chunk while the sample is below its limit; false when
  // nothing more comes (also on failure, see failed()).
  bool fetch();
  bool failed() const { return failed_; }
  std::vector<Chunk> chunks;

 private:
  ReadSource caller_;
  int flags_;
  uint64_t limit_, counted_ = 0;
  bool ended_ = false, failed_ = false;
  CompressError* err_;
};

class InputBuffer {
 public:
  // `working`: method's working size; `history`/`shift`: bytes kept behind
  // the current position and the unit in which contents move.
  bool init(size_t working, size_t history, size_t shift, CompressError* err, const Trace& trace);
  // Fills until at least `need` bytes lie ahead or the source ended; returns
  // the bytes added (frame headers included).
  size_t refill(size_t need);
  // Changes what later moves keep (as init's `history` and `shift`) and the
  // part of the buffer in use (`limit` up to the capacity; the rest of a
  // smaller part stays in the caches).
  void keep(size_t history, size_t shift, size_t limit) {
    history_ = history;
    shift_ = shift;
    limit_ = std::min(limit, cap_);
  }

  uint8_t* data() const { return block_.data; }
  size_t capacity() const { return cap_; }
  size_t pos = 0;  // next byte the method consumes
  size_t end = 0;  // end of the data
  size_t ahead() const { return end - pos; }
  // Stream offset of data()[0]: the bytes moved out so far.
  uint64_t base = 0;
  bool eof = false;

  // Set by the stream before use.
  ReadSource src;
  int flags = 0;
  CompressError* err = nullptr;
  const Trace* trace = nullptr;
  bool keepLog = false;

  // Positions: walks the log up to `consumed` stream bytes.
  void updatePositions(uint64_t consumed, uint64_t* positions);

 private:
  void moveDown(size_t need);
  ReadResult readOnce(uint8_t* dst, int32_t ask, int32_t record);
  bool appendFrame(int32_t n, int32_t consumed, int32_t control, size_t header);

  struct LogEntry {
    uint64_t end;    // stream offset just past the frame
    uint64_t units;  // data bytes plus consumed count
  };
  Block block_;
  size_t cap_ = 0, limit_ = 0;
  size_t history_ = 0, shift_ = 1;
  uint32_t reads_ = 0;
  std::deque<LogEntry> log_;
};

// Compressed-side interface of a method.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Places up to `size` bytes; fewer only at the end of the stream.
  virtual size_t read(uint8_t* dst, size_t size) = 0;
  // Bytes of the (framed) source stream that the bytes returned so far
  // represent completely.
  virtual uint64_t consumed() const = 0;
  // True once the end of the stream has been written (no continuing).
  virtual bool endWritten() const = 0;
  // The one-shot form: the block coders end with the whole end code.
  virtual void setOneShot() {}
};

// ---------------------------------------------------------------------------
// Decompressor output buffer and delivery.

class OutputBuffer {
 public:
  bool init(size_t size, size_t history, size_t shift, CompressError* err, const Trace& trace);
  uint8_t* data() const { return block_.data; }
  size_t capacity() const { return cap_; }
  size_t wp = 0;         // write position
  size_t delivered = 0;  // delivered mark

  // Makes room for `n` more bytes (delivers and moves when needed).
  void reserve(size_t n) {
    if (cap_ - wp < n) makeRoom();
  }
  void deliver();
  size_t undelivered() const { return wp - delivered; }

  // Set by the stream.
  void* user = nullptr;
  DcsWriteFn write1 = nullptr;
  Dcs3WriteFn write3 = nullptr;
  int flags = 0;
  CompressError* err = nullptr;
  const Trace* trace = nullptr;

 private:
  void makeRoom();
  void hand(const uint8_t* data, size_t n, int32_t record, int32_t control, bool frame3);
  Block block_;
  size_t cap_ = 0, history_ = 0, shift_ = 1;
};

// Decoding side of a method (after the header).
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void write(const uint8_t* data, size_t n) = 0;
  // End step at close.
  virtual void finish() {}
};

// Method factories. `err` is set on failure and nullptr returned.
struct EncoderContext {
  InputBuffer* in;
  const Params* params;
  CompressError** err;  // the current call's record
  const Trace* trace;
  int flags;
};
std::unique_ptr<Encoder> makeStoredEncoder(const EncoderContext& c);
std::unique_ptr<Encoder> makeHuffmanEncoder(const EncoderContext& c);
std::unique_ptr<Encoder> makeRunLengthEncoder(const EncoderContext& c);
std::unique_ptr<Encoder> makeLzssEncoder(const EncoderContext& c);
std::unique_ptr<Encoder> makeLzpEncoder(const EncoderContext& c);
std::unique_ptr<Encoder> makeLzxEncoder(const EncoderContext& c);
std::unique_ptr<Encoder> makeZlibEncoder(const EncoderContext& c, bool positions);

struct DecoderContext {
  OutputBuffer* out;
  CompressError** err;
  const Trace* trace;
};
std::unique_ptr<Decoder> makeStoredDecoder(const DecoderContext& c);
std::unique_ptr<Decoder> makeHuffmanDecoder(const DecoderContext& c);
std::unique_ptr<Decoder> makeRunLengthDecoder(const DecoderContext& c);
std::unique_ptr<Decoder> makeLzssDecoder(const DecoderContext& c, const uint8_t* params);
std::unique_ptr<Decoder> makeLzpDecoder(const DecoderContext& c, const uint8_t* params);
std::unique_ptr<Decoder> makeLzxDecoder(const DecoderContext& c, const uint8_t* params);
std::unique_ptr<Decoder> makeZlibDecoder(const DecoderContext& c);

// The decoder of a method (header bytes already checked for the method).
std::unique_ptr<Decoder> makeDecoder(int method, const DecoderContext& c, const uint8_t* params);

// What the one-shot forms share with the streams.
bool isMethod(int method);
size_t methodParamBytes(int method);
// Open codes other than 257: false when the code names no method.
bool resolveOpenCode(int32_t code, const CompressParams* params, int& method, Params& out,
                     bool record);
// The header a stream of this source size gets; returns its length.
size_t streamHeader(uint8_t* out, int flags, int method, int64_t size, const Params& p);
// A pull compressor over memory that ends with the whole end code.
CompressStream* openMemoryStream(int method, const Params& params, int flags, const uint8_t* data,
                                 size_t size, CompressError* err);
// Reads the stream to its end: the first `size` bytes go to `out`; returns
// the total, or -1 with the error record set.
int64_t drainStream(CompressStream* s, uint8_t* out, size_t size, CompressError* err);

// Window size of LZP and LZX; LZX's three parameter bytes.
size_t lzpWindow(uint32_t windowLog);
void lzxHeader(const Params& p, uint8_t* out);
// What the decoder of a stream with these (valid) parameter bytes allocates
// for its tables and output buffer.
size_t lzssDecoderBytes(const uint8_t* params);
size_t lzpDecoderBytes(const uint8_t* params);
size_t lzxDecoderBytes(const uint8_t* params);
// False (and 1002000, as the decoder would report it) when a decoder could
// not take a stream with this header's parameters: the compressors refuse
// to write what their own decompressor refuses.
bool decodableParams(int method, const uint8_t* params, CompressError* err, const Trace& trace);

}  // namespace jxcompress
