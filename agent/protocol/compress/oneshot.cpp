// The one-shot forms: csInit/csMem/csCleanup compress a memory buffer into
// another, dcsInit/dcsMem/dcsLen/dcsCleanup decode one. Block-coded methods
// run the stream coders over memory (ending with the whole end code); method
// 127 uses zlib's compress2 and uncompress.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "agent/protocol/compress/internal.h"

using namespace jxcompress;

struct CompressMem {
  const uint8_t* input = nullptr;
  size_t length = 0;
  int method = 0;
  int flags = 0;
  Params params;
  uint8_t header[16];
  size_t headerLen = 0;
};

struct DecompressMem {
  const uint8_t* data = nullptr;
  size_t length = 0;
  int flags = 0;
  int method = 0;
  size_t dataPos = 0;  // first byte after the header
  uint8_t params[3] = {};
  int64_t lengthField = 0;
};

namespace {

constexpr uint64_t kMaxInput = uint64_t{1} << 31;
// The largest output a one-shot decoder can be given.
constexpr int64_t kMaxOutput = UINT32_MAX;

// Compresses `length` bytes of `input` into `out` (first `size` bytes);
// returns the full length, or -1 with the error record set.
int64_t compressMem(int method, const Params& params, int flags, const uint8_t* input,
                    size_t length, uint8_t* out, size_t size, CompressError* err) {
  uint8_t header[16];
  const size_t hl = streamHeader(header, flags, method, static_cast<int64_t>(length), params);
  const int64_t total = static_cast<int64_t>(hl + length);
  if (method == CS_METHOD_STORED) {
    // Nothing beyond the header unless everything fits.
    if (out != nullptr && size >= hl) std::memcpy(out, header, hl);
    if (out != nullptr && size >= hl + length && length > 0) std::memcpy(out + hl, input, length);
    return total;
  }
  if (method == CS_METHOD_ZLIB && size > hl) {
    std::memcpy(out, header, hl);
    uLongf n = static_cast<uLongf>(size - hl);
    const int ret = compress2(out + hl, &n, input, static_cast<uLong>(length),
                              static_cast<int>(params.zlibLevel));
    if (ret == Z_OK) return static_cast<int64_t>(hl + n);
    if (ret == Z_MEM_ERROR) {
      setError(err, CS_ERR_ZLIB_MEMORY);
      return -1;
    }
    if (ret != Z_BUF_ERROR) {
      setError(err, CS_ERR_ZLIB, "%d|", ret);
      return -1;
    }
    // Too small: the stream form measures (and stores the same prefix).
  }
  CompressStream* s = openMemoryStream(method, params, flags, input, length, err);
  if (s == nullptr) return -1;
  const int64_t n = drainStream(s, out, size, err);
  csClose(s);
  return n;
}

// Strong compression over memory: each preset compresses the sample without
// flags; the smallest wins, ties keep the earlier preset.
int strongPreset(const uint8_t* input, size_t length, const CompressParams* params,
                 CompressError* err) {
  const int32_t mb = params != nullptr && params->sampleMB != 0 ? params->sampleMB : 10;
  const size_t sample = std::min<uint64_t>(uint64_t{static_cast<uint32_t>(mb)} << 20, length);
  int best = 300;
  int64_t bestSize = INT64_MAX;
  for (int code = 300; code <= 307; ++code) {
    int method;
    Params p;
    resolveOpenCode(code, nullptr, method, p, false);
    const int64_t n = compressMem(method, p, 0, input, sample, nullptr, 0, err);
    if (n < 0) return -1;
    if (n < bestSize) {
      bestSize = n;
      best = code;
    }
  }
  return best;
}

struct MemSink {
  uint8_t* out;
  size_t size;
  uint64_t total = 0;
};
void sinkWrite(void* user, const uint8_t* data, int32_t n, int32_t, CompressError*) {
  auto* s = static_cast<MemSink*>(user);
  if (s->total < s->size) {
    const size_t c = std::min<uint64_t>(s->size - s->total, static_cast<uint64_t>(n));
    std::memcpy(s->out + s->total, data, c);
  }
  s->total += static_cast<uint64_t>(n);
}

// Decoded length of a zlib stream, counted through a scratch area; counting
// stops past kMaxOutput.
int64_t inflateCount(const uint8_t* data, size_t n, CompressError* err) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    setError(err, CS_ERR_ZLIB_MEMORY);
    return -1;
  }
  uint8_t scratch[32768];
  int64_t total = 0;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  int ret;
  do {
    z.next_out = scratch;
    z.avail_out = sizeof scratch;
    ret = inflate(&z, Z_NO_FLUSH);
    total += static_cast<int64_t>(sizeof scratch - z.avail_out);
  } while (ret == Z_OK && total <= kMaxOutput);
  inflateEnd(&z);
  if (ret != Z_STREAM_END && total <= kMaxOutput) {
    setError(err, ret == Z_MEM_ERROR ? CS_ERR_ZLIB_MEMORY : CS_ERR_ZLIB_DATA);
    return -1;
  }
  return total;
}

}  // namespace

extern "C" {

CompressMem* csInit(const uint8_t* input, uint32_t length, int32_t openCode, int32_t flags,
                    const CompressParams* params, CompressError* error) {
  clearError(error);
  if (length >= kMaxInput) {
    // The header's 32-bit length would turn negative.
    setError(error, CS_ERR_NO_MEMORY, "%u|%s|", length, "CSM");
    return nullptr;
  }
  if (flags & CS_FLAG_RECORDS) {
    setError(error, CS_ERR_RECORD_MODE);
    return nullptr;
  }
  if (openCode != 0) flags &= ~CS_FLAG_KEEP_WHOLE;
  int32_t code = openCode;
  if (code == CS_OPEN_STRONG) {
    code = strongPreset(input, length, params, error);
    if (code < 0) return nullptr;
  }
  int method;
  Params p;
  if (!resolveOpenCode(code, params, method, p, false) || method == CS_METHOD_LZX) {
    setError(error, CS_ERR_METHOD, "%d|%d|", code == openCode ? method : code, flags);
    return nullptr;
  }
  uint8_t header[sizeof(CompressMem::header)];
  const size_t hl = streamHeader(header, flags, method, length, p);
  static const Trace silent;
  if (!decodableParams(method, header + hl - methodParamBytes(method), error, silent)) {
    return nullptr;
  }
  auto* h = new (std::nothrow) CompressMem;
  if (h == nullptr) {
    setError(error, CS_ERR_NO_MEMORY, "%zu|%s|", sizeof(CompressMem), "CSM");
    return nullptr;
  }
  h->input = input;
  h->length = length;
  h->method = method;
  h->flags = flags;
  h->params = p;
  std::memcpy(h->header, header, hl);
  h->headerLen = hl;
  return h;
}

int64_t csMem(CompressMem* h, uint8_t* output, uint32_t size, CompressError* error) {
  clearError(error);
  if (h == nullptr) return 0;
  const int64_t n = compressMem(h->method, h->params, h->flags, h->input, h->length, output,
                                output != nullptr ? size : 0, error);
  return n < 0 ? 0 : n;
}

void csCleanup(CompressMem* h) { delete h; }

DecompressMem* dcsInit(const uint8_t* data, uint32_t length, CompressError* error) {
  clearError(error);
  if (data == nullptr || length < 2) {
    setError(error, CS_ERR_HEADER);
    return nullptr;
  }
  const int flags = data[0];
  const int method = data[1];
  if (flags & CS_FLAG_RECORDS) {
    setError(error, CS_ERR_RECORD_MODE);
    return nullptr;
  }
  if (!isMethod(method) || method == CS_METHOD_LZX) {
    setError(error, CS_ERR_HEADER);
    return nullptr;
  }
  size_t pos = 2;
  int64_t lengthField = 0;
  if (flags & CS_FLAG_LENGTH) {
    if (length - pos < 8) {
      setError(error, CS_ERR_HEADER);
      return nullptr;
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[pos + i];
    lengthField = static_cast<int64_t>(v);
    pos += 8;
  }
  const size_t np = methodParamBytes(method);
  const bool bad = length - pos < np || (method == CS_METHOD_LZSS && data[pos] > 15) ||
                   (method == CS_METHOD_LZP && (data[pos] < 2 || data[pos] > 10));
  if (bad) {
    setError(error, CS_ERR_HEADER);
    return nullptr;
  }
  auto* h = new (std::nothrow) DecompressMem;
  if (h == nullptr) {
    setError(error, CS_ERR_NO_MEMORY, "%zu|%s|", sizeof(DecompressMem), "DCSM");
    return nullptr;
  }
  h->data = data;
  h->length = length;
  h->flags = flags;
  h->method = method;
  std::memcpy(h->params, data + pos, np);
  h->dataPos = pos + np;
  h->lengthField = lengthField;
  return h;
}

int64_t dcsMem(DecompressMem* h, uint8_t* output, uint32_t size, CompressError* error) {
  clearError(error);
  if (h == nullptr) return 0;
  if (output == nullptr) size = 0;
  const uint8_t* in = h->data + h->dataPos;
  const size_t n = h->length - h->dataPos;
  if (h->method == CS_METHOD_STORED) {
    if (n <= size && n > 0) std::memcpy(output, in, n);
    return static_cast<int64_t>(n);
  }
  if (h->method == CS_METHOD_ZLIB) {
    uint8_t none;
    uLongf got = size;
    const int ret = uncompress(size > 0 ? output : &none, &got, in, static_cast<uLong>(n));
    if (ret == Z_OK) return static_cast<int64_t>(got);
    if (ret == Z_BUF_ERROR) {
      // A caller sizes its next output by the result: only a length that a
      // one-shot output can have is handed back (a stream written with an
      // unknown size carries 2^63 - 1, a hostile one anything).
      int64_t needed;
      if (h->flags & CS_FLAG_LENGTH) {
        needed = h->lengthField;
        if (needed >= 0 && size >= static_cast<uint64_t>(needed)) {
          setError(error, CS_ERR_ZLIB_BUFFER);
        }
      } else {
        needed = inflateCount(in, n, error);
        if (needed < 0) return 0;
      }
      if (needed < 0 || needed > kMaxOutput) {
        setError(error, CS_ERR_ZLIB_BUFFER);
        return 0;
      }
      return needed;
    }
    if (ret == Z_MEM_ERROR) {
      setError(error, CS_ERR_ZLIB_MEMORY);
    } else if (ret == Z_DATA_ERROR) {
      setError(error, CS_ERR_ZLIB_DATA);
    } else {
      setError(error, CS_ERR_ZLIB, "%d|", ret);
    }
    return 0;
  }
  // Block coders: the stream decoder, delivering the raw stream into memory.
  static const Trace silent;
  MemSink sink{output, size};
  OutputBuffer out;
  out.user = &sink;
  out.write1 = sinkWrite;
  out.err = error;
  out.trace = &silent;
  CompressError* err = error;
  std::unique_ptr<Decoder> dec =
      makeDecoder(h->method, DecoderContext{&out, &err, &silent}, h->params);
  if (dec == nullptr) return 0;
  dec->write(in, n);
  if (error->number == 0) dec->finish();
  if (error->number == 0) out.deliver();
  return error->number == 0 ? static_cast<int64_t>(sink.total) : 0;
}

uint32_t dcsLen(DecompressMem* h) {
  return h != nullptr ? static_cast<uint32_t>(static_cast<uint64_t>(h->lengthField)) : 0;
}

void dcsCleanup(DecompressMem* h) { delete h; }

}  // extern "C"
