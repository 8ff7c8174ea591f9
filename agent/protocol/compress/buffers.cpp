// Error and trace helpers, the allocation routine, the compressor's input
// buffer (refill, framing, positions log) and the decompressor's output
// buffer (delivery of plain data, records and control frames).
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "agent/protocol/compress/internal.h"
#include "agent/protocol/compress/limits.h"

namespace jxcompress {

namespace {
std::atomic<size_t> g_decoderLimit{kDefaultDecoderMemoryLimit};
}

void setDecoderMemoryLimit(size_t bytes) { g_decoderLimit.store(bytes); }
size_t decoderMemoryLimit() { return g_decoderLimit.load(); }

bool withinDecoderLimit(size_t total, CompressError* err, const Trace& trace) {
  if (total <= decoderMemoryLimit()) return true;
  if (trace.on('1')) trace.text("memory allocation error: %zu bytes (%s)", total, "DCSM");
  setError(err, CS_ERR_NO_MEMORY, "%zu|%s|", total, "DCSM");
  return false;
}

void setError(CompressError* e, int32_t number, const char* format, ...) {
  if (e == nullptr) return;
  e->text[0] = '\0';
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(e->text, sizeof e->text, format, ap);
    va_end(ap);
  }
  e->number = number;
}

Trace::Trace(uint64_t user, const char* level, CompressDumpFn dump, CompressTextFn text) {
  // A trace needs all three parts; otherwise the stream stays silent.
  if (level != nullptr && dump != nullptr && text != nullptr) {
    level_ = level;
    rec_ = CompressTrace{level, user, dump, text};
  }
}

void Trace::text(const char* format, ...) const {
  if (level_ == nullptr) return;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  rec_.text(rec_.user, line);
}

void Trace::dump(const char* title, const void* data, size_t length) const {
  if (level_ == nullptr) return;
  rec_.dump(rec_.user, title, data, static_cast<int32_t>(length));
}

namespace {
// Blocks from 64 KiB on (context tables, window buffers) get their own
// mapping: its pages are zero until touched, and the large ones get huge
// pages where the system offers them, which saves most of the TLB misses of
// random access. A first touch of a page is dear (on some virtual machines
// tens of microseconds), so given-back mappings are kept for the next stream.
constexpr size_t kMapThreshold = size_t{64} << 10;

// The pool: what it holds stays mapped, at most kPoolCap bytes; an entry not
// taken for kPoolIdleMs is unmapped at the next take or give. Kinds: 1 any
// content (buffers), 2 a context table with its next base. Zero-filled
// blocks (0) are mapped afresh each time and never kept.
constexpr size_t kPoolCap = size_t{40} << 20;
constexpr int64_t kPoolIdleMs = 10000;
constexpr int kZeroKind = 0, kAnyKind = 1, kTableKind = 2;

struct Pooled {
  void* p;
  size_t bytes;
  int kind;
  uint64_t base;  // a table's next base
  int64_t since;  // when it was given back
};

std::mutex g_poolLock;
std::vector<Pooled>* g_pool = nullptr;  // guarded by g_poolLock; never freed
size_t g_pooledBytes = 0;               // guarded by g_poolLock

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// With g_poolLock held.
void trimPool(int64_t now) {
  if (g_pool == nullptr) return;
  std::vector<Pooled>& pool = *g_pool;
  for (size_t i = 0; i < pool.size();) {
    if (now - pool[i].since < kPoolIdleMs) {
      ++i;
      continue;
    }
    munmap(pool[i].p, pool[i].bytes);
    g_pooledBytes -= pool[i].bytes;
    pool[i] = pool.back();
    pool.pop_back();
  }
}

// A pooled mapping of exactly `bytes` that suits `kind` (any content suits
// kAnyKind; a table suits a table), or null.
void* takePooled(size_t bytes, int kind, uint64_t& base) {
  std::lock_guard<std::mutex> lock(g_poolLock);
  trimPool(nowMs());
  if (g_pool == nullptr) return nullptr;
  std::vector<Pooled>& pool = *g_pool;
  for (size_t i = 0; i < pool.size(); ++i) {
    const Pooled& e = pool[i];
    if (e.bytes != bytes) continue;
    if (kind != kAnyKind && e.kind != kind) continue;
    void* p = e.p;
    base = e.kind == kTableKind ? e.base : 0;
    g_pooledBytes -= e.bytes;
    pool[i] = pool.back();
    pool.pop_back();
    return p;
  }
  return nullptr;
}

void givePooled(void* p, size_t bytes, int kind, uint64_t base) {
  {
    std::lock_guard<std::mutex> lock(g_poolLock);
    const int64_t now = nowMs();
    trimPool(now);
    if (g_pooledBytes + bytes <= kPoolCap) {
      if (g_pool == nullptr) g_pool = new std::vector<Pooled>;
      g_pool->push_back(Pooled{p, bytes, kind, base, now});
      g_pooledBytes += bytes;
      return;
    }
  }
  munmap(p, bytes);
}

void* freshBlock(size_t bytes) {
  if (bytes < kMapThreshold) return std::calloc(bytes, 1);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

}  // namespace

bool Block::allocate(size_t n, const char* label, CompressError* err, const Trace& trace,
                     size_t limit, Fill fill) {
  reset();
  trace_ = &trace;
  const size_t bytes = n + kPad;
  const int kind = fill == Fill::kAny ? kAnyKind : kZeroKind;
  void* p = nullptr;
  if (n <= limit) {
    uint64_t unused = 0;
    p = bytes >= kMapThreshold && kind != kZeroKind ? takePooled(bytes, kind, unused) : nullptr;
    if (p == nullptr) p = freshBlock(bytes);
  }
  if (trace.on('8')) trace.text("malloc ( %zu ) %s returns %p:", n, label, p);
  if (p == nullptr) {
    if (trace.on('1')) trace.text("memory allocation error: %zu bytes (%s)", n, label);
    setError(err, CS_ERR_NO_MEMORY, "%zu|%s|", n, label);
    return false;
  }
  data = static_cast<uint8_t*>(p);
  size = n;
  kind_ = kind;
  return true;
}

bool Block::allocateTable(size_t n, uint64_t window, uint64_t span, const char* label,
                          CompressError* err, const Trace& trace) {
  reset();
  trace_ = &trace;
  const size_t bytes = n + kPad;
  uint64_t base = 0;
  void* p = nullptr;
  if (span <= UINT32_MAX) {
    p = bytes >= kMapThreshold ? takePooled(bytes, kTableKind, base) : nullptr;
    // An earlier stream may have had another window.
    base = (base + window - 1) / window * window;
    if (p != nullptr && base + span > UINT32_MAX) {
      // The entries would not fit 32 bits above the base: a clean table.
      std::memset(p, 0, bytes);
      base = 0;
    }
    if (p == nullptr) p = freshBlock(bytes);
  }
  if (trace.on('8')) trace.text("malloc ( %zu ) %s returns %p:", n, label, p);
  if (p == nullptr) {
    if (trace.on('1')) trace.text("memory allocation error: %zu bytes (%s)", n, label);
    setError(err, CS_ERR_NO_MEMORY, "%zu|%s|", n, label);
    return false;
  }
  data = static_cast<uint8_t*>(p);
  size = n;
  tableBase = static_cast<uint32_t>(base);
  kind_ = kTableKind;
  span_ = span;
  return true;
}

void Block::reset() {
  if (data == nullptr) return;
  if (trace_ != nullptr && trace_->on('8')) trace_->text("free ( %p )", static_cast<void*>(data));
  const size_t bytes = size + kPad;
  if (bytes < kMapThreshold) {
    std::free(data);
  } else if (kind_ == kTableKind) {
    givePooled(data, bytes, kTableKind, uint64_t{tableBase} + span_);
  } else if (kind_ == kZeroKind) {
    // Not kept: clearing it would touch every page of it, also those its
    // user never did (a first touch costs more than a fresh mapping saves).
    munmap(data, bytes);
  } else {
    givePooled(data, bytes, kAnyKind, 0);
  }
  data = nullptr;
  size = 0;
  tableBase = 0;
  kind_ = kZeroKind;
  span_ = 0;
}

// ---------------------------------------------------------------------------

bool InputBuffer::init(size_t working, size_t history, size_t shift, CompressError* e,
                       const Trace& t) {
  cap_ = limit_ = working + kSlack;
  history_ = history;
  shift_ = shift;
  // Filled by reads before the method looks at it.
  return block_.allocate(cap_, "inBuf", e, t, SIZE_MAX, Block::Fill::kAny);
}

void InputBuffer::moveDown(size_t need) {
  const size_t unread = end - pos;
  // Framed reads always get room for the largest frame.
  const size_t frameRoom = (flags & CS_FLAG_CONTROL)   ? kMaxControl + 7
                           : (flags & CS_FLAG_RECORDS) ? kMaxRecord + 2
                                                       : 0;
  const size_t want = std::max(need > unread ? need - unread : 0, frameRoom);
  if (pos <= history_ || (end <= limit_ && limit_ - end >= want)) return;
  const size_t amount = (pos - history_) / shift_ * shift_;
  if (amount == 0) {
    if (trace->on('1')) trace->text("*** ERROR *** fillInBuf: d == 0");
    return;
  }
  std::memmove(data(), data() + amount, end - amount);
  pos -= amount;
  end -= amount;
  base += amount;
}

size_t InputBuffer::refill(size_t need) {
  if (trace->on('3')) {
    trace->text("fillInBuf: %d bytes in buffer, need min. %d", static_cast<int>(end - pos),
                static_cast<int>(need));
  }
  moveDown(need);
  const bool record = (flags & CS_FLAG_RECORDS) != 0;
  const bool control = (flags & CS_FLAG_CONTROL) != 0;
  const size_t hdr = control ? 7 : record ? 2 : 0;
  size_t added = 0;
  bool waited = false;
  while (!eof && end - pos < need) {
    // Within the part in use; past it (only after a change of the part) the
    // whole buffer.
    const size_t free = (limit_ > end + hdr ? limit_ : cap_) - end;
    if (free <= hdr) {
      // Cannot happen with the buffer geometry; never loop without progress.
      if (trace->on('1')) trace->text("*** ERROR *** fillInBuf: no room");
      eof = true;
      break;
    }
    size_t room = free - hdr;
    if (control) room = std::min<size_t>(room, kMaxControl);
    if (record && !control) room = std::min<size_t>(room, kMaxRecord);
    const int32_t ask = static_cast<int32_t>(std::min<size_t>(room, INT32_MAX));
    uint8_t* dst = data() + end + hdr;
    if (trace->on('2')) trace->text("calling myRead with buffer size: %d", ask);
    const ReadResult got = readOnce(dst, ask, record ? 1 : 0);
    const int32_t r = got.n, consumed = got.consumed, ctrl = got.control;
    ++reads_;
    if (r > 0 && r <= ask && trace->on('7')) {
      char title[64];
      std::snprintf(title, sizeof title, "myRead %u buffer", reads_);
      trace->dump(title, dst, static_cast<size_t>(r));
    } else if (trace->on('2')) {
      trace->text("myRead %u returned: %d", reads_, r);
    }
    if (err->number != 0) {
      eof = true;
      break;
    }
    if (r == -2) {
      if (waited) {
        eof = true;
        break;
      }
      waited = true;
      continue;
    }
    if (r < 0) {
      eof = true;
      break;
    }
    if (r > ask) {
      // The callback wrote past the room it was given: refuse the data.
      setError(err, CS_ERR_FRAME);
      eof = true;
      break;
    }
    if (r == 0 && !record && !(control && ctrl != 0)) {
      eof = true;
      break;
    }
    uint8_t* h = data() + end;
    if (control) {
      h[0] = static_cast<uint8_t>(r);
      h[1] = static_cast<uint8_t>(r >> 8);
      h[2] = static_cast<uint8_t>(r >> 16);
      h[3] = static_cast<uint8_t>(static_cast<uint32_t>(ctrl) >> 24);
      h[4] = static_cast<uint8_t>(static_cast<uint32_t>(ctrl) >> 16);
      h[5] = static_cast<uint8_t>(static_cast<uint32_t>(ctrl) >> 8);
      h[6] = static_cast<uint8_t>(ctrl);
    } else if (record) {
      h[0] = static_cast<uint8_t>(r);
      h[1] = static_cast<uint8_t>(r >> 8);
    }
    end += hdr + static_cast<size_t>(r);
    added += hdr + static_cast<size_t>(r);
    if (keepLog) {
      log_.push_back(
          LogEntry{base + end, static_cast<uint64_t>(static_cast<int64_t>(r) + consumed)});
    }
  }
  return added;
}

ReadResult ReadSource::call(uint8_t* dst, int32_t ask, int32_t record, CompressError* err) const {
  ReadResult r;
  switch (kind) {
    case 1:
      r.n = read1(user, dst, ask, record, err);
      break;
    case 2:
      r.n = read2(user, dst, ask, record, &r.consumed, err);
      break;
    default:
      r.n = read3(user, dst, ask, record, &r.consumed, &r.control, err);
      break;
  }
  return r;
}

bool Sample::fetch() {
  if (ended_ || counted_ >= limit_) return false;
  const bool record = (flags_ & CS_FLAG_RECORDS) != 0;
  const bool control = (flags_ & CS_FLAG_CONTROL) != 0;
  const int32_t ask = record && !control ? kMaxRecord : kMaxControl;
  Chunk c;
  c.data.resize(ask);
  c.answer = caller_.call(c.data.data(), ask, record ? 1 : 0, err_);
  const int32_t r = c.answer.n;
  if (err_->number == 0 && r > ask) setError(err_, CS_ERR_FRAME);
  if (err_->number != 0) {
    failed_ = ended_ = true;
    return false;
  }
  if (r < 0 || (r == 0 && !record && !(control && c.answer.control != 0))) {
    c.data.clear();
    c.end = true;
    chunks.push_back(std::move(c));
    ended_ = true;
    return false;
  }
  c.data.resize(static_cast<size_t>(r));
  c.data.shrink_to_fit();
  counted_ += static_cast<uint64_t>(r) + (record ? 2 : 0);
  chunks.push_back(std::move(c));
  return true;
}

ReadResult InputBuffer::readOnce(uint8_t* dst, int32_t ask, int32_t record) {
  if (src.sample != nullptr) {
    Sample& s = *src.sample;
    if (src.trial && src.chunk == s.chunks.size() && !s.fetch()) {
      return ReadResult{};  // the sample is complete: the trial's end
    }
    if (src.chunk < s.chunks.size()) {
      Sample::Chunk& c = s.chunks[src.chunk];
      ReadResult r = c.answer;
      if (c.end) {
        ++src.chunk;
        return src.trial ? ReadResult{} : r;
      }
      // A chunk larger than the room is handed out in pieces.
      const size_t n = std::min(c.data.size() - src.offset, static_cast<size_t>(ask));
      if (n > 0) std::memcpy(dst, c.data.data() + src.offset, n);
      if (src.offset != 0) r.consumed = r.control = 0;
      r.n = static_cast<int32_t>(n);
      src.offset += n;
      if (src.offset == c.data.size()) {
        if (!src.trial) std::vector<uint8_t>().swap(c.data);  // the real stream is the last reader
        ++src.chunk;
        src.offset = 0;
      }
      return r;
    }
    if (!src.trial) src.sample.reset();  // all replayed: the callback from here on
  }
  return src.call(dst, ask, record, err);
}

void InputBuffer::updatePositions(uint64_t consumed, uint64_t* positions) {
  if (!(flags & (CS_FLAG_RECORDS | CS_FLAG_CONTROL))) {
    positions[0] = consumed;
    return;
  }
  while (!log_.empty() && log_.front().end <= consumed) {
    positions[0] += log_.front().units;
    positions[1] += 1;
    log_.pop_front();
  }
}

// ---------------------------------------------------------------------------

bool OutputBuffer::init(size_t size, size_t history, size_t shift, CompressError* e,
                        const Trace& t) {
  cap_ = size;
  history_ = history;
  shift_ = shift;
  // Written by the decoder before it is read.
  return block_.allocate(cap_, "outBuf", e, t, decoderMemoryLimit(), Block::Fill::kAny);
}

void OutputBuffer::makeRoom() {
  deliver();
  const size_t keep = std::max(history_, undelivered());
  if (wp <= keep) return;
  const size_t amount = (wp - keep) / shift_ * shift_;
  if (amount == 0) return;
  std::memmove(data(), data() + amount, wp - amount);
  wp -= amount;
  delivered -= amount;
}

void OutputBuffer::hand(const uint8_t* p, size_t n, int32_t record, int32_t control, bool frame3) {
  const int32_t len = static_cast<int32_t>(n);
  const char* name = frame3 ? "my3Write" : "myWrite";
  if (trace->on('7')) {
    trace->dump(name, p, n);
  } else if (trace->on('2')) {
    trace->text("call %s %d bytes", name, len);
  }
  if (frame3 && trace->on('3')) {
    trace->text("     my3Write %d ctrlFlag: 0x%x", len, static_cast<unsigned>(control));
  }
  if (write1 != nullptr) {
    write1(user, p, len, record, err);
    return;
  }
  if (!trace->on('1')) {
    write3(user, p, len, record, control, err);
    return;
  }
  // While tracing, the callback works on a copy, and a change to it is shown.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (copy == nullptr) {
    setError(err, CS_ERR_NO_MEMORY, "%zu|%s|", n, "tmpBuffer");
    return;
  }
  std::memcpy(copy, p, n);
  write3(user, copy, len, record, control, err);
  if (std::memcmp(copy, p, n) != 0) {
    trace->text("tmpBuffer overwritten '%i'", len);
    if (trace->on('2')) {
      trace->dump("oldBuffer", p, n);
      trace->dump("newBuffer", copy, n);
    }
  }
  std::free(copy);
}

void OutputBuffer::deliver() {
  if (err->number != 0) return;
  uint8_t* d = data();
  if (flags & CS_FLAG_CONTROL) {
    while (err->number == 0 && wp - delivered >= 7) {
      const uint8_t* h = d + delivered;
      const size_t len = h[0] | (h[1] << 8) | (static_cast<size_t>(h[2]) << 16);
      if (len > kMaxControl) {
        setError(err, CS_ERR_FRAME);
        return;
      }
      if (wp - delivered - 7 < len) break;
      const int32_t ctrl = static_cast<int32_t>((static_cast<uint32_t>(h[3]) << 24) |
                                                (static_cast<uint32_t>(h[4]) << 16) |
                                                (static_cast<uint32_t>(h[5]) << 8) | h[6]);
      delivered += 7 + len;
      hand(h + 7, len, flags & CS_FLAG_RECORDS, ctrl, true);
    }
  } else if (flags & CS_FLAG_RECORDS) {
    while (err->number == 0 && wp - delivered >= 2) {
      const uint8_t* h = d + delivered;
      const size_t len = h[0] | (h[1] << 8);
      if (wp - delivered - 2 < len) break;
      delivered += 2 + len;
      hand(h + 2, len, 1, 0, false);
    }
  } else if (wp > delivered) {
    const size_t n = wp - delivered;
    delivered = wp;
    hand(d + wp - n, n, 0, 0, false);
  }
}

}  // namespace jxcompress
