// Method 127: the source goes through the system zlib (RFC 1950 stream at
// level zlibLevel, default window and memory settings).
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "agent/protocol/compress/internal.h"

namespace jxcompress {

namespace {

void zlibError(CompressError* err, const z_stream& s, int ret) {
  const char* msg = s.msg != nullptr ? s.msg : zError(ret);
  setError(err, CS_ERR_ZLIB, "%.254s|", msg);
}

class ZlibEncoder final : public Encoder {
 public:
  ZlibEncoder(InputBuffer& in, CompressError** err, bool positions)
      : in_(in), err_(err), positions_(positions) {}
  ~ZlibEncoder() override {
    if (deflating_) deflateEnd(&d_);
    if (inflating_) inflateEnd(&i_);
  }

  bool init(int level) {
    std::memset(&d_, 0, sizeof d_);
    int ret = deflateInit(&d_, level);
    if (ret != Z_OK) return openFailed(d_, ret);
    deflating_ = true;
    if (positions_) {
      std::memset(&i_, 0, sizeof i_);
      ret = inflateInit(&i_);
      if (ret != Z_OK) return openFailed(i_, ret);
      inflating_ = true;
    }
    return true;
  }

  size_t read(uint8_t* dst, size_t size) override {
    if (finished_) return 0;
    d_.next_out = dst;
    d_.avail_out = static_cast<uInt>(size);
    while (d_.avail_out > 0 && !finished_) {
      if (!finishing_ && in_.pos == in_.end && !in_.eof) in_.refill(32768);
      const bool fin = finishing_ || in_.eof;
      d_.next_in = in_.data() + in_.pos;
      d_.avail_in = static_cast<uInt>(in_.end - in_.pos);
      const uInt before = d_.avail_out + d_.avail_in;
      const int ret = deflate(&d_, fin ? Z_FINISH : Z_NO_FLUSH);
      in_.pos = static_cast<size_t>(d_.next_in - in_.data());
      finishing_ = fin;
      if (ret == Z_STREAM_END) {
        finished_ = true;
        deflateEnd(&d_);
        deflating_ = false;
      } else if (ret == Z_BUF_ERROR) {
        if (d_.avail_out + d_.avail_in == before) break;  // no progress possible
      } else if (ret != Z_OK) {
        zlibError(*err_, d_, ret);
        finished_ = true;
      }
    }
    const size_t n = size - d_.avail_out;
    if (inflating_) count(dst, n);
    return n;
  }
  uint64_t consumed() const override { return counted_; }
  bool endWritten() const override { return finishing_; }

 private:
  bool openFailed(const z_stream& s, int ret) {
    if (ret == Z_MEM_ERROR) {
      setError(*err_, CS_ERR_ZLIB_MEMORY);
    } else {
      zlibError(*err_, s, ret);
    }
    return false;
  }
  // Positions: the source bytes that the returned bytes decode to.
  void count(const uint8_t* p, size_t n) {
    uint8_t scratch[32768];
    while (n > 0 && !countDone_) {
      const size_t piece = std::min<size_t>(n, 32768);
      i_.next_in = const_cast<Bytef*>(p);
      i_.avail_in = static_cast<uInt>(piece);
      do {
        i_.next_out = scratch;
        i_.avail_out = sizeof scratch;
        const int ret = inflate(&i_, Z_SYNC_FLUSH);
        counted_ += sizeof scratch - i_.avail_out;
        if (ret == Z_STREAM_END) {
          countDone_ = true;
          if (i_.avail_in > 0 || n > piece) setError(*err_, CS_ERR_ZLIB_TRAILING);
          return;
        }
        if (ret != Z_OK) break;
      } while (i_.avail_in > 0 || i_.avail_out == 0);
      p += piece;
      n -= piece;
    }
  }

  InputBuffer& in_;
  CompressError** err_;
  bool positions_;
  z_stream d_, i_;
  bool deflating_ = false, inflating_ = false;
  bool finishing_ = false, finished_ = false, countDone_ = false;
  uint64_t counted_ = 0;
};

class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder(OutputBuffer& out, CompressError** err) : out_(out), err_(err) {}
  ~ZlibDecoder() override {
    if (inflating_) inflateEnd(&s_);
  }
  bool init() {
    std::memset(&s_, 0, sizeof s_);
    const int ret = inflateInit(&s_);
    if (ret == Z_OK) {
      inflating_ = true;
      return true;
    }
    if (ret == Z_MEM_ERROR) {
      setError(*err_, CS_ERR_ZLIB_MEMORY);
    } else {
      zlibError(*err_, s_, ret);
    }
    return false;
  }

  void write(const uint8_t* data, size_t n) override {
    if (finished_) {
      if (n > 0) setError(*err_, CS_ERR_ZLIB_TRAILING);
      return;
    }
    s_.next_in = const_cast<Bytef*>(data);
    s_.avail_in = static_cast<uInt>(n);
    for (;;) {
      out_.reserve(1);
      if ((*err_)->number != 0) return;
      const size_t room = out_.capacity() - out_.wp;
      s_.next_out = out_.data() + out_.wp;
      s_.avail_out = static_cast<uInt>(room);
      const int ret = inflate(&s_, Z_SYNC_FLUSH);
      out_.wp += room - s_.avail_out;
      if (ret == Z_STREAM_END) {
        finished_ = true;
        inflateEnd(&s_);
        inflating_ = false;
        if (s_.avail_in > 0) setError(*err_, CS_ERR_ZLIB_TRAILING);
        return;
      }
      if (ret == Z_BUF_ERROR) {
        if (s_.avail_out == 0) continue;  // drain what zlib still holds
        return;
      }
      if (ret != Z_OK) {
        zlibError(*err_, s_, ret);
        return;
      }
      if (s_.avail_in == 0 && s_.avail_out > 0) return;
    }
  }
  void finish() override {
    if (!finished_ && (*err_)->number == 0) setError(*err_, CS_ERR_ZLIB_TRUNCATED);
  }

 private:
  OutputBuffer& out_;
  CompressError** err_;
  z_stream s_;
  bool inflating_ = false, finished_ = false;
};

}  // namespace

std::unique_ptr<Encoder> makeZlibEncoder(const EncoderContext& c, bool positions) {
  if (!c.in->init(512 * 1024, 0, 1, *c.err, *c.trace)) return nullptr;
  auto e = std::make_unique<ZlibEncoder>(*c.in, c.err, positions);
  if (!e->init(static_cast<int>(c.params->zlibLevel))) return nullptr;
  return e;
}

std::unique_ptr<Decoder> makeZlibDecoder(const DecoderContext& c) {
  if (!c.out->init(kSlack, 0, 1, *c.err, *c.trace)) return nullptr;
  auto d = std::make_unique<ZlibDecoder>(*c.out, c.err);
  if (!d->init()) return nullptr;
  return d;
}

}  // namespace jxcompress
