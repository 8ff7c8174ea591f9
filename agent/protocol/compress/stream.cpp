// The exported C functions: opening a compressor (open codes, presets,
// parameter defaults, the size callback, the stream header), csRead with the
// positions report, and the decompressor's header parsing and delivery.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "agent/protocol/compress/internal.h"

using namespace jxcompress;

struct CompressStream {
  Trace trace;  // first: outlives the blocks below
  CompressError* err = nullptr;
  int flags = 0;
  int method = 0;
  Params params;
  uint8_t header[1024];
  size_t headerLen = 0, headerPos = 0;
  InputBuffer in;
  std::unique_ptr<Encoder> enc;
  uint64_t* positions = nullptr;
  // The source of a stream over memory (one-shot forms).
  struct Memory {
    const uint8_t* data = nullptr;
    size_t size = 0, off = 0;
  } memory;
};

struct DecompressStream {
  Trace trace;
  CompressError* err = nullptr;
  int flags = 0;  // flags in force
  int kind = 1;
  // Header parsing.
  enum class Phase { kFlags, kMethod, kLength, kParams, kData } phase = Phase::kFlags;
  int method = 0;
  size_t lengthLeft = 0, paramsLeft = 0, paramsHave = 0;
  uint8_t params[3] = {};
  OutputBuffer out;
  std::unique_ptr<Decoder> dec;
  bool failed = false;
  CompressError failure{};
};

namespace {

bool validMethod(int m) {
  return m == 0 || m == 1 || m == 3 || m == 5 || m == 9 || m == 11 || m == 127;
}
// Parameter bytes after the method byte.
size_t paramBytes(int m) { return m == 5 ? 1 : m == 9 ? 2 : m == 11 ? 3 : 0; }

// Open codes 300..307: method and the parameters set (others stay 0).
bool preset(int code, int& method, CompressParams& p) {
  p = CompressParams{};
  switch (code) {
    case 300:
      method = 0;
      return true;
    case 301:
      method = 1;
      return true;
    case 302:
      method = 3;
      p.parseMode = 1;
      return true;
    case 303:
      method = 3;
      return true;
    case 304:
      method = 9;
      return true;
    case 305:
      method = 9;
      p.contextCode = 9;
      return true;
    case 306:
      method = 5;
      p.lzssChainLog = 10;
      p.parseMode = 3;
      return true;
    case 307:
      method = 127;
      return true;
    default:
      return false;
  }
}

uint32_t dflt(int32_t v, uint32_t d) { return v == 0 ? d : static_cast<uint32_t>(v); }

Params applyDefaults(const CompressParams& c, int method, bool record) {
  Params p;
  const bool lzx = method == 11;
  p.blockK = std::min(dflt(c.blockK, 32), 256u);
  p.lzssWindowCode = std::min(dflt(c.lzssWindowCode, 12), 16u);
  p.lzssChainLog = std::min(dflt(c.lzssChainLog, 5), 30u);
  p.parseMode = static_cast<uint32_t>(c.parseMode);
  uint32_t cc = dflt(c.contextCode, lzx ? 3 : 9);
  if (cc <= 1) cc = 2;
  if (lzx && cc > 4) cc = 4;
  p.contextCode = std::min(cc, 10u);
  p.hashLog = std::min(dflt(c.hashLog, 11), 16u);
  uint32_t wl = std::min(dflt(c.windowLog, lzx ? 13 : 10), 16u);
  if (record && wl < 3) wl = 3;
  p.windowLog = wl;
  p.zlibLevel = std::min(dflt(c.zlibLevel, 9), 9u);
  p.sampleMB = dflt(c.sampleMB, 10);
  uint32_t ll = dflt(c.lzxLengthLog, 2);
  p.lzxLengthLog = ll <= 1 ? 2 : std::min(ll, 6u);
  static const uint32_t kWays[7] = {0, 0, 46, 39, 28, 18, 10};
  p.lzxWays = std::min(dflt(c.lzxWays, 46), kWays[p.lzxLengthLog]);
  return p;
}

// Resolves an open code other than 257: false when it names no method.
bool resolveCode(int32_t code, const CompressParams* params, int& method, CompressParams& given) {
  given = CompressParams{};
  method = code;
  if (code == CS_OPEN_DEFAULT) {
    method = CS_METHOD_LZP;
    given.contextCode = 9;
  } else if (!preset(code, method, given) && params != nullptr) {
    given = *params;
  }
  return validMethod(method);
}

// Everything a compressor stream is built from, once the method is known.
struct StreamSpec {
  int method = 0;
  Params params;
  int flags = 0;       // open flags (bit 2 honoured by method 0, never written)
  int frameFlags = 0;  // how the source is framed (the one-shot form frames nothing)
  ReadSource src;
  // The source size: known already, or asked of sizeFn when needed.
  bool sizeKnown = false;
  int64_t size = INT64_MAX;
  CsSizeFn sizeFn = nullptr;
  uint64_t* positions = nullptr;
  bool oneShot = false;
  Trace trace;
};

size_t writeHeader(uint8_t* h, int flags, int method, int64_t size, const Params& p) {
  size_t n = 0;
  h[n++] = static_cast<uint8_t>(flags & ~CS_FLAG_KEEP_WHOLE);
  h[n++] = static_cast<uint8_t>(method);
  if (flags & CS_FLAG_LENGTH) {
    for (int i = 0; i < 8; ++i)
      h[n++] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  }
  if (method == CS_METHOD_LZSS) h[n++] = static_cast<uint8_t>(p.lzssWindowCode - 1);
  if (method == CS_METHOD_LZP) {
    h[n++] = static_cast<uint8_t>(p.contextCode);
    h[n++] = static_cast<uint8_t>(((p.hashLog - 1) << 4) | (p.windowLog - 1));
  }
  if (method == CS_METHOD_LZX) {
    lzxHeader(p, h + n);
    n += 3;
  }
  return n;
}

// Asks the size callback once; an unknown size is the largest value.
void askSize(StreamSpec& sp, CompressError* err, Trace& trace) {
  int64_t v = -1;
  if (sp.sizeFn != nullptr) sp.sizeFn(sp.src.user, &v, err, trace.record());
  sp.size = v >= 0 ? v : INT64_MAX;
  sp.sizeKnown = true;
  if (trace.on('1')) trace.text("mySize returned: %llx", static_cast<unsigned long long>(sp.size));
}

bool windowed(int method) { return method == CS_METHOD_LZP || method == CS_METHOD_LZX; }

// Lowers the window while it is at least twice the known source size.
void fitWindow(Params& p, int64_t size) {
  if (size == INT64_MAX) return;
  const uint64_t twice = 2 * static_cast<uint64_t>(size == 0 ? 32768 : size);
  while (p.windowLog > 1 && (uint64_t{4096} << p.windowLog) >= twice) --p.windowLog;
}

CompressStream* buildStream(StreamSpec& sp, CompressError* err) {
  auto* s = new (std::nothrow) CompressStream;
  if (s == nullptr) {
    setError(err, CS_ERR_NO_MEMORY, "%zu|%s|", sizeof(CompressStream), "CSF");
    return nullptr;
  }
  s->trace = sp.trace;
  s->err = err;
  s->flags = sp.flags;
  s->method = sp.method;
  s->params = sp.params;
  s->positions = sp.positions;
  if (sp.positions != nullptr) sp.positions[0] = sp.positions[1] = 0;
  if (!sp.sizeKnown && ((sp.flags & CS_FLAG_LENGTH) || windowed(sp.method))) {
    askSize(sp, err, s->trace);
  }
  if (windowed(sp.method)) fitWindow(s->params, sp.size);
  s->headerLen = writeHeader(s->header, sp.flags, sp.method, sp.size, s->params);
  const size_t np = paramBytes(sp.method);
  if (!decodableParams(sp.method, s->header + s->headerLen - np, err, s->trace)) {
    delete s;
    return nullptr;
  }

  s->in.src = sp.src;
  s->in.flags = sp.frameFlags;
  s->in.err = err;
  s->in.trace = &s->trace;
  s->in.keepLog = sp.positions != nullptr && (sp.frameFlags & (CS_FLAG_RECORDS | CS_FLAG_CONTROL));
  EncoderContext ctx{&s->in, &s->params, &s->err, &s->trace, sp.flags};
  switch (sp.method) {
    case CS_METHOD_STORED:
      s->enc = makeStoredEncoder(ctx);
      break;
    case CS_METHOD_HUFFMAN:
      s->enc = makeHuffmanEncoder(ctx);
      break;
    case CS_METHOD_RUNLENGTH:
      s->enc = makeRunLengthEncoder(ctx);
      break;
    case CS_METHOD_LZSS:
      s->enc = makeLzssEncoder(ctx);
      break;
    case CS_METHOD_LZP:
      s->enc = makeLzpEncoder(ctx);
      break;
    case CS_METHOD_LZX:
      s->enc = makeLzxEncoder(ctx);
      break;
    default:
      s->enc = makeZlibEncoder(ctx, sp.positions != nullptr);
      break;
  }
  if (s->enc == nullptr) {
    delete s;
    return nullptr;
  }
  if (sp.oneShot) s->enc->setOneShot();
  s->err = nullptr;
  return s;
}

// Reads a stream to its end in pieces; returns the bytes it produced (the
// first `size` of them stored in `out`), or -1 when the error record is set.
int64_t drain(CompressStream* s, uint8_t* out, size_t size, CompressError* err) {
  static constexpr int32_t kPiece = 32768;
  std::vector<uint8_t> scratch;
  int64_t total = 0;
  for (;;) {
    uint8_t* dst;
    int32_t want = kPiece;
    if (static_cast<uint64_t>(total) < size) {
      dst = out + total;
      want = static_cast<int32_t>(std::min<uint64_t>(size - total, kPiece));
    } else {
      if (scratch.empty()) scratch.resize(kPiece);
      dst = scratch.data();
    }
    const int32_t n = csRead(s, dst, want, err);
    if (err->number != 0) return -1;
    total += n;
    if (n < want) return total;
  }
}

// Strong compression (open code 257): each preset 300..307 compresses the
// sample; the smallest wins, ties keep the earlier preset.
CompressStream* openStrong(StreamSpec base, const CompressParams* params, CompressError* err) {
  const uint64_t limit = uint64_t{dflt(params != nullptr ? params->sampleMB : 0, 10)} << 20;
  if (!base.sizeKnown) askSize(base, err, base.trace);
  auto sample = std::make_shared<Sample>(base.src, base.frameFlags, limit, err);
  sample->fetch();
  int bestCode = 0, bestIndex = 0;
  int64_t bestSize = INT64_MAX;
  for (int code = 300; code <= 307 && !sample->failed(); ++code) {
    StreamSpec t = base;
    CompressParams given;
    resolveCode(code, nullptr, t.method, given);
    t.params = applyDefaults(given, t.method, (t.flags & CS_FLAG_RECORDS) != 0);
    t.src = ReadSource{};
    t.src.sample = sample;
    t.src.trial = true;
    t.size = std::min<int64_t>(base.size, static_cast<int64_t>(limit));
    t.positions = nullptr;
    t.trace = Trace();  // only the strong lines below are traced
    CompressStream* trial = buildStream(t, err);
    if (trial == nullptr) return nullptr;
    const int64_t size = drain(trial, nullptr, 0, err);
    csClose(trial);
    if (size < 0 || sample->failed()) break;
    if (base.trace.on('1')) {
      base.trace.text("strong compress %d size: %llx", code, static_cast<unsigned long long>(size));
    }
    if (size < bestSize) {
      bestSize = size;
      bestCode = code;
      bestIndex = code - 300;
      if (base.trace.on('1')) base.trace.text("best compress id: %d ( index %d )", code, bestIndex);
    }
  }
  if (err->number != 0) return nullptr;  // the sample's read or a trial failed
  CompressParams given;
  resolveCode(bestCode, nullptr, base.method, given);
  base.params = applyDefaults(given, base.method, (base.flags & CS_FLAG_RECORDS) != 0);
  if (base.trace.on('1')) base.trace.text("findStrongest returns: %d", base.method);
  base.src.sample = sample;
  base.src.trial = false;
  return buildStream(base, err);
}

int32_t memRead(void* user, uint8_t* buf, int32_t size, int32_t, CompressError*) {
  auto* m = static_cast<CompressStream::Memory*>(user);
  const size_t n = std::min(m->size - m->off, static_cast<size_t>(size));
  if (n == 0) return -1;
  std::memcpy(buf, m->data + m->off, n);
  m->off += n;
  return static_cast<int32_t>(n);
}

CompressStream* openCompressor(void* user, int32_t code, int32_t flags, const ReadSource& src,
                               CsSizeFn sizeFn, const CompressParams* params, uint64_t* positions,
                               CompressError* err, const Trace& trace) {
  clearError(err);
  if (code != 0) flags &= ~CS_FLAG_KEEP_WHOLE;
  StreamSpec sp;
  sp.flags = sp.frameFlags = flags;
  sp.src = src;
  sp.src.user = user;
  sp.sizeFn = sizeFn;
  sp.positions = positions;
  sp.trace = trace;
  if (code == CS_OPEN_STRONG) return openStrong(sp, params, err);
  CompressParams given;
  if (!resolveCode(code, params, sp.method, given)) {
    setError(err, CS_ERR_METHOD, "%d|%d|", sp.method, flags);
    return nullptr;
  }
  sp.params = applyDefaults(given, sp.method, (flags & CS_FLAG_RECORDS) != 0);
  return buildStream(sp, err);
}

Trace traceOf(uint64_t user, const char* level, CompressDumpFn dump, CompressTextFn text) {
  return Trace(user, level, dump, text);
}

// Header bytes of the decompressor, one at a time; false on failure.
bool headerByte(DecompressStream* s, uint8_t b) {
  using Phase = DecompressStream::Phase;
  switch (s->phase) {
    case Phase::kFlags:
      if ((b & CS_FLAG_RECORDS) != (s->flags & CS_FLAG_RECORDS)) {
        setError(s->err, CS_ERR_RECORD_MODE);
        return false;
      }
      if ((b & CS_FLAG_CONTROL) && !(s->flags & CS_FLAG_CONTROL)) {
        setError(s->err, CS_ERR_METHOD, "%d|%d|", 0, b);
        return false;
      }
      s->flags |= b & ~CS_FLAG_RECORDS;
      s->phase = Phase::kMethod;
      return true;
    case Phase::kMethod:
      if (s->trace.on('1')) s->trace.text("decompressing id = %d, flags = %d", b, s->flags);
      if (!validMethod(b)) {
        setError(s->err, CS_ERR_HEADER);
        return false;
      }
      s->method = b;
      s->lengthLeft = (s->flags & CS_FLAG_LENGTH) ? 8 : 0;
      s->paramsLeft = paramBytes(b);
      s->phase = Phase::kLength;
      break;
    case Phase::kLength:
      --s->lengthLeft;
      break;
    case Phase::kParams:
      s->params[s->paramsHave++] = b;
      --s->paramsLeft;
      break;
    case Phase::kData:
      return true;
  }
  if (s->phase == Phase::kLength && s->lengthLeft == 0) s->phase = Phase::kParams;
  if (s->phase != Phase::kParams || s->paramsLeft != 0) return true;
  // Header complete: set up the method's decoder and output buffer.
  s->dec = makeDecoder(s->method, DecoderContext{&s->out, &s->err, &s->trace}, s->params);
  s->phase = Phase::kData;
  return s->dec != nullptr;
}

DecompressStream* openDecompressor(void* user, int32_t flags, DcsWriteFn w1, Dcs3WriteFn w3,
                                   CompressError* err, const Trace& trace) {
  clearError(err);
  auto* s = new (std::nothrow) DecompressStream;
  if (s == nullptr) {
    setError(err, CS_ERR_NO_MEMORY, "%zu|%s|", sizeof(DecompressStream), "DCSF");
    return nullptr;
  }
  s->trace = trace;
  s->flags = flags & (CS_FLAG_RECORDS | CS_FLAG_CONTROL);
  s->kind = w1 != nullptr ? 1 : 2;
  s->out.write1 = w1;
  s->out.write3 = w3;
  s->out.trace = &s->trace;
  s->out.flags = s->flags;
  s->out.user = user;
  return s;
}

ReadSource source(CsReadFn f) {
  ReadSource s;
  s.kind = 1;
  s.read1 = f;
  return s;
}
ReadSource source(Cs2ReadFn f) {
  ReadSource s;
  s.kind = 2;
  s.read2 = f;
  return s;
}
ReadSource source(Cs3ReadFn f) {
  ReadSource s;
  s.kind = 3;
  s.read3 = f;
  return s;
}

}  // namespace

namespace jxcompress {

std::unique_ptr<Decoder> makeDecoder(int method, const DecoderContext& ctx, const uint8_t* params) {
  switch (method) {
    case CS_METHOD_STORED:
      return makeStoredDecoder(ctx);
    case CS_METHOD_HUFFMAN:
      return makeHuffmanDecoder(ctx);
    case CS_METHOD_RUNLENGTH:
      return makeRunLengthDecoder(ctx);
    case CS_METHOD_LZSS:
      return makeLzssDecoder(ctx, params);
    case CS_METHOD_LZP:
      return makeLzpDecoder(ctx, params);
    case CS_METHOD_LZX:
      return makeLzxDecoder(ctx, params);
    default:
      return makeZlibDecoder(ctx);
  }
}

bool isMethod(int method) { return validMethod(method); }

bool decodableParams(int method, const uint8_t* params, CompressError* err, const Trace& trace) {
  if (method == CS_METHOD_LZSS) return withinDecoderLimit(lzssDecoderBytes(params), err, trace);
  if (method == CS_METHOD_LZP) return withinDecoderLimit(lzpDecoderBytes(params), err, trace);
  if (method == CS_METHOD_LZX) return withinDecoderLimit(lzxDecoderBytes(params), err, trace);
  return true;
}
size_t methodParamBytes(int method) { return paramBytes(method); }

bool resolveOpenCode(int32_t code, const CompressParams* params, int& method, Params& out,
                     bool record) {
  CompressParams given;
  if (!resolveCode(code, params, method, given)) return false;
  out = applyDefaults(given, method, record);
  return true;
}

size_t streamHeader(uint8_t* out, int flags, int method, int64_t size, const Params& p) {
  Params fitted = p;
  if (windowed(method)) fitWindow(fitted, size);
  return writeHeader(out, flags, method, size, fitted);
}

CompressStream* openMemoryStream(int method, const Params& params, int flags, const uint8_t* data,
                                 size_t size, CompressError* err) {
  StreamSpec sp;
  sp.method = method;
  sp.params = params;
  sp.flags = flags;
  sp.frameFlags = 0;  // the input is the uncompressed stream as it stands
  sp.src.kind = 1;
  sp.src.read1 = memRead;
  sp.sizeKnown = true;
  sp.size = static_cast<int64_t>(size);
  sp.oneShot = true;
  CompressStream* s = buildStream(sp, err);
  if (s != nullptr) {
    s->memory = CompressStream::Memory{data, size, 0};
    s->in.src.user = &s->memory;
  }
  return s;
}

int64_t drainStream(CompressStream* s, uint8_t* out, size_t size, CompressError* err) {
  return drain(s, out, size, err);
}

}  // namespace jxcompress

extern "C" {

CompressStream* csOpen(void* user, int32_t openCode, int32_t flags, CsReadFn read, CsSizeFn size,
                       void*, const CompressParams* params, uint64_t* positions,
                       CompressError* error) {
  return openCompressor(user, openCode, flags, source(read), size, params, positions, error,
                        Trace());
}

CompressStream* cs2Open(void* user, int32_t openCode, int32_t flags, Cs2ReadFn read, CsSizeFn size,
                        void*, const CompressParams* params, uint64_t* positions,
                        CompressError* error) {
  return openCompressor(user, openCode, flags, source(read), size, params, positions, error,
                        Trace());
}

CompressStream* cs3Open(void* user, int32_t openCode, int32_t flags, Cs3ReadFn read, CsSizeFn size,
                        void*, const CompressParams* params, uint64_t* positions,
                        CompressError* error) {
  return openCompressor(user, openCode, flags | CS_FLAG_CONTROL, source(read), size, params,
                        positions, error, Trace());
}

CompressStream* cs4Open(void* user, int32_t openCode, int32_t flags, Cs3ReadFn read, CsSizeFn size,
                        void*, const CompressParams* params, uint64_t* positions,
                        CompressError* error, uint64_t traceUser, const char* traceLevel,
                        CompressDumpFn dump, CompressTextFn text) {
  return openCompressor(user, openCode, flags | CS_FLAG_CONTROL, source(read), size, params,
                        positions, error, traceOf(traceUser, traceLevel, dump, text));
}

int32_t csRead(CompressStream* s, uint8_t* buffer, int32_t size, CompressError* error) {
  clearError(error);
  if (s == nullptr || buffer == nullptr || size <= 0) return 0;
  s->err = error;
  s->in.err = error;
  size_t n = std::min(s->headerLen - s->headerPos, static_cast<size_t>(size));
  std::memcpy(buffer, s->header + s->headerPos, n);
  s->headerPos += n;
  if (n < static_cast<size_t>(size)) {
    n += s->enc->read(buffer + n, static_cast<size_t>(size) - n);
  }
  if (s->positions != nullptr) s->in.updatePositions(s->enc->consumed(), s->positions);
  if (s->trace.on('7') && n > 0) {
    s->trace.dump("csRead return buffer", buffer, n);
  } else if (s->trace.on('2')) {
    s->trace.text("csRead returns: %d", static_cast<int>(n));
  }
  s->err = nullptr;
  return static_cast<int32_t>(n);
}

void csResetEOF(CompressStream* s) {
  if (s != nullptr && !s->enc->endWritten()) s->in.eof = false;
}

void csClose(CompressStream* s) {
  if (s == nullptr) return;
  if (s->trace.on('1')) s->trace.text("end of compress");
  s->enc.reset();
  delete s;
}

DecompressStream* dcsOpen(void* user, int32_t flags, DcsWriteFn write, CompressError* error) {
  return openDecompressor(user, flags, write, nullptr, error, Trace());
}

DecompressStream* dcs3Open(void* user, int32_t flags, Dcs3WriteFn write, CompressError* error) {
  return openDecompressor(user, flags | CS_FLAG_CONTROL, nullptr, write, error, Trace());
}

DecompressStream* dcs4Open(void* user, int32_t flags, Dcs3WriteFn write, CompressError* error,
                           uint64_t traceUser, const char* traceLevel, CompressDumpFn dump,
                           CompressTextFn text) {
  return openDecompressor(user, flags | CS_FLAG_CONTROL, nullptr, write, error,
                          traceOf(traceUser, traceLevel, dump, text));
}

int32_t dcsWrite(DecompressStream* s, const uint8_t* data, int32_t length, CompressError* error) {
  clearError(error);
  if (s == nullptr) return 0;
  if (s->failed) {
    *error = s->failure;
    return error->number;
  }
  s->err = error;
  s->out.err = error;
  if (s->trace.on('6') && length > 0) {
    s->trace.dump("dcsWrite buffer", data, static_cast<size_t>(length));
  } else if (s->trace.on('2')) {
    s->trace.text("dcsWrite called: %d", length);
  }
  size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  while (n > 0 && s->phase != DecompressStream::Phase::kData) {
    if (!headerByte(s, *data)) break;
    ++data;
    --n;
  }
  if (error->number == 0 && n > 0) s->dec->write(data, n);
  if (error->number == 0 && s->dec != nullptr) s->out.deliver();
  if (error->number != 0) {
    s->failed = true;
    s->failure = *error;
  }
  s->err = nullptr;
  return error->number;
}

int32_t dcsClose(DecompressStream* s, CompressError* error) {
  clearError(error);
  if (s == nullptr) return 0;
  if (s->failed) {
    *error = s->failure;
  } else {
    s->err = error;
    s->out.err = error;
    if (s->dec != nullptr) {
      s->dec->finish();
      if (error->number == 0) s->out.deliver();
      if (error->number == 0 && s->out.undelivered() > 0) setError(error, CS_ERR_FRAME);
    } else if (s->phase != DecompressStream::Phase::kFlags) {
      setError(error, CS_ERR_HEADER);  // the stream ended inside its header
    }
  }
  if (s->trace.on('1')) s->trace.text("end of decompress");
  s->dec.reset();
  delete s;
  return error->number;
}

int32_t cs2Trace(void*, void*, void*, void*) { return 0; }
int32_t csTrace(void*, void*, void*, void*) { return 0; }
int32_t csm2Trace(void*, void*, void*, void*) { return 0; }
int32_t csmTrace(void*, void*, void*, void*) { return 0; }
int32_t dcs2Trace(void*, void*, void*, void*) { return 0; }
int32_t dcsTrace(void*, void*, void*, void*) { return 0; }
int32_t dcsm2Trace(void*, void*, void*, void*) { return 0; }
int32_t dcsmTrace(void*, void*, void*, void*) { return 0; }
int32_t dbg_memleak(void*, void*, void*, void*) { return 0; }

}  // extern "C"
