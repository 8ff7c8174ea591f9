// The message walk behind ToLAN and ToHOST: every element of the message's
// row is located (current position, placement, count, length), bounds-checked
// in 64-bit arithmetic before a byte is read, checked and traced.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <new>

#include "shared-c/msgconv_internal.h"

static_assert(std::endian::native == std::endian::little,
              "the protocol order is little-endian; a big-endian host must swap integers");

namespace msgconv {
namespace {

constexpr int64_t kHeaderSize = 16;
constexpr const char* kSourceName = "..\\shared-c\\msgconv2";
constexpr unsigned kSourceLine = 2746;
constexpr std::size_t kPathLimit = 228;
constexpr int kMaxNesting = 32;  // structures in structures; the table nests 3 deep

// An integer's value as the walk keeps it: sign-extended from 1, 2 or 4
// bytes; 8-byte values keep their low 32 bits.
int32_t savedValue(const uint8_t* p, int64_t len) {
  return static_cast<int32_t>(readInteger(p, static_cast<std::size_t>(len)));
}

// Index of the element with id `id` before `limit` in `def`, or -1.
int earlier(const MsgDefinition& def, int limit, int32_t id) {
  for (int j = limit - 1; j >= 0; --j) {
    if (def.elements[j].id == id) return j;
  }
  return -1;
}

// The saved values of one definition's elements; small rows stay on the stack.
class Slots {
 public:
  explicit Slots(int count) : heap_(count > kInline ? new int32_t[count]() : nullptr) {}
  int32_t& operator[](int i) { return heap_ ? heap_[i] : inline_[i]; }

 private:
  static constexpr int kInline = 96;
  int32_t inline_[kInline] = {};
  std::unique_ptr<int32_t[]> heap_;
};

class Walker {
 public:
  Walker(const MsgTable& table, const CheckSet* checks, const uint8_t* msg, int64_t size,
         int version, const Reporter& r, MsgConvError* err,
         std::vector<std::pair<int64_t, int64_t>>* secrets)
      : table_(table),
        checks_(checks),
        msg_(msg),
        size_(size),
        version_(version),
        r_(r),
        err_(err),
        secrets_(secrets) {}

  // Walks `row` from `start`; returns kMsgConvDone or kMsgConvFailed and
  // the bytes by which the definition advanced the position.
  int elements(const MsgTabEntry& row, int64_t start, bool parentDisplaced, int depth,
               int64_t* consumed);
  void setPath(const char* name) { path_ = name; }
  void setVisitor(const Visitor* visit) { visit_ = visit; }

 private:
  std::string path(const MsgElement& e) const {
    std::string p = path_ + "." + e.name;
    if (p.size() > kPathLimit) p = p.substr(0, kPathLimit) + "...";
    return p;
  }
  bool fail(int32_t number, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void warn(int32_t number, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  bool fits(const MsgElement& e, int64_t at, int64_t len, bool placed);
  bool positionInside(const MsgElement& e, int64_t at);
  bool stringLength(const MsgDefinition& def, int index, Slots& slots, int64_t at, bool placed,
                    int64_t* out);
  void traceValue(const MsgElement& e, int64_t at, int64_t len);
  void check(const MsgElement& e, int64_t at, int64_t len);
  void badType(int32_t number, const char* traceFormat, const MsgElement& e, int64_t at);

  const MsgTable& table_;
  const CheckSet* checks_;
  const uint8_t* msg_;
  const int64_t size_;
  const int version_;
  const Reporter& r_;
  MsgConvError* err_;
  std::vector<std::pair<int64_t, int64_t>>* secrets_;
  const Visitor* visit_ = nullptr;  // called for the elements of depth 0
  std::string path_;
};

bool Walker::fail(int32_t number, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  err_->number = number;
  err_->insert = vformat(1023, fmt, args);
  va_end(args);
  return false;
}

void Walker::warn(int32_t number, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string insert = vformat(1023, fmt, args);
  va_end(args);
  try {
    err_->warnings.push_back({number, std::move(insert)});
  } catch (const std::bad_alloc&) {
    err_->warnings.clear();  // as documented: the warnings recorded so far are lost
  }
}

bool Walker::positionInside(const MsgElement& e, int64_t at) {
  if (at >= 0 && at <= size_) return true;
  std::string p = path(e);
  if (r_.at('1')) {
    r_.trace("Message overflow (offset) %" PRId64 " > (size) %" PRId64 ", message %s.", at, size_,
             p.c_str());
  }
  return fail(kMsgErrPosition, "%" PRId64 "|%" PRId64 "|%s|", at, size_, p.c_str());
}

// The one bounds rule: data of length 0 may lie anywhere; other data needs
// 0 <= at <= size and at + len <= size. A negative position, and a current
// position past the end, is a position fault; data placed past the end runs
// over it like data that starts inside and is too long.
bool Walker::fits(const MsgElement& e, int64_t at, int64_t len, bool placed) {
  if (len == 0) return true;
  if ((at < 0 || !placed) && !positionInside(e, at)) return false;
  const int64_t left = at <= size_ ? size_ - at : 0;
  if (len <= left) return true;
  std::string p = path(e);
  const char* type = msgTypeName(e.type);
  if (r_.at('1')) {
    r_.trace("ERROR: Type %s at %" PRId64 " will cause message overflow, %" PRId64 " > %" PRId64
             ", message %s",
             type, at, len, left, p.c_str());
  }
  return fail(kMsgErrOverflow, "%s|%" PRId64 "|%" PRId64 "|%" PRId64 "|%s|", type, at, len, left,
              p.c_str());
}

bool Walker::stringLength(const MsgDefinition& def, int index, Slots& slots, int64_t at,
                          bool placed, int64_t* out) {
  const MsgElement& e = def.elements[index];
  const char* type = msgTypeName(e.type);
  int64_t length = e.size;
  if (e.size < 0) {
    int k = earlier(def, index, -e.size);
    if (k < 0) {
      std::string p = path(e);
      if (r_.at('1')) {
        r_.trace("ERROR: Invalid reference %d for type %s at position %" PRId64 ",message %s",
                 index, type, at, p.c_str());
      }
      return fail(kMsgErrInvalidReference, "%d|%s|%" PRId64 "|%s|", index, type, at, p.c_str());
    }
    if (slots[k] < 0) {
      std::string p = path(e);
      if (r_.at('1')) {
        r_.trace("ERROR: Invalid size %d for type %s at position %" PRId64 ", message %s", slots[k],
                 type, at, p.c_str());
      }
      return fail(kMsgErrInvalidSize, "%d|%s|%" PRId64 "|%s|", slots[k], type, at, p.c_str());
    }
    length = slots[k];
    if (r_.at('9')) r_.trace("Found size %" PRId64 " on index %d", length, k);
  }
  const bool terminated = (e.flags & kMsgToNul) || e.type == kMsgAsciiString;
  if (terminated && placed && at > size_) {
    // Placed past the end: at least its NUL would lie there, so it overflows.
    length = std::max<int64_t>(length, 1);
  } else if (terminated) {
    // The terminator search never looks past the message end.
    if (!positionInside(e, at)) return false;
    const int64_t rest = size_ - at;
    const int64_t limit = (e.flags & kMsgToNul) ? rest : std::min(length, rest);
    const void* nul =
        limit > 0 ? std::memchr(msg_ + at, 0, static_cast<std::size_t>(limit)) : nullptr;
    if (nul) {
      int64_t before = static_cast<const uint8_t*>(nul) - (msg_ + at);
      length = before + (((e.flags & kMsgToNul) || before < length) ? 1 : 0);
    } else if (e.flags & kMsgToNul) {
      std::string p = path(e);
      if (r_.at('1')) {
        r_.trace("ERROR: Missing NUL for type %s at position %" PRId64 ", message %s", type, at,
                 p.c_str());
      }
      return fail(kMsgErrNoTerminator, "%s|%" PRId64 "|%s|", type, at, p.c_str());
    } else {
      length = limit + (limit < length ? 1 : 0);
    }
  }
  if (r_.at('4')) r_.trace("<-- get_string_size( %s, %" PRId64 " ) = %" PRId64, e.name, at, length);
  *out = length;
  return true;
}

void Walker::traceValue(const MsgElement& e, int64_t at, int64_t len) {
  if (!r_.at('3')) return;
  std::string line = format(1023, "%s.%d{%" PRId64 ",%d,%d}@%" PRId64, path(e).c_str(), e.type, len,
                            e.minVersion, e.flags, at);
  if (line.size() < 51) line.resize(51, ' ');
  const uint8_t* p = msg_ + at;
  const bool integer = e.type == kMsgSignedInteger || e.type == kMsgUnsignedInteger;
  const bool text = e.type == kMsgStringPadded || e.type == kMsgStringSized ||
                    e.type == kMsgAsciiString || e.type == kMsgZonedDecimal;
  if (isSecretField(e)) {
    r_.trace("%s*** (%" PRId64 " bytes)", line.c_str(), len);
  } else if (integer && (len == 2 || len == 4)) {
    r_.trace("%s%d", line.c_str(), savedValue(p, len));
  } else if (text && len == 1) {
    if (p[0] <= 0x20 || p[0] > 0x7E) {
      r_.trace("%s0x%.2X", line.c_str(), p[0]);
    } else {
      r_.trace("%s'%c'", line.c_str(), p[0]);
    }
  } else if (text && len < 460) {
    r_.trace("%s'%s'", line.c_str(), printable(p, static_cast<std::size_t>(len)).c_str());
  } else {
    r_.trace("%s", line.c_str());
    r_.dump(line.c_str(), p, static_cast<std::size_t>(len));
  }
}

// A type the walk cannot convert: traced with `traceFormat` (type name,
// position, path) and failed with `number`.
void Walker::badType(int32_t number, const char* traceFormat, const MsgElement& e, int64_t at) {
  std::string p = path(e);
  if (r_.at('1')) r_.trace(traceFormat, msgTypeName(e.type), at, p.c_str());
  fail(number, "%s|%" PRId64 "|%s|", msgTypeName(e.type), at, p.c_str());
}

void Walker::check(const MsgElement& e, int64_t at, int64_t len) {
  if (!checks_ || !e.check) return;
  if (const CompiledCheck* c = checks_->find(&e)) {
    runChecks(*c, e, msg_ + at, static_cast<std::size_t>(len), path(e), r_);
  }
}

int Walker::elements(const MsgTabEntry& row, int64_t start, bool parentDisplaced, int depth,
                     int64_t* consumed) {
  const MsgDefinition& def = row.definition;
  Slots slots(def.count);
  int64_t pos = start;
  *consumed = 0;
  for (int i = 0; i < def.count; ++i) {
    const MsgElement& e = def.elements[i];
    if (pos == size_) {  // messages may be shorter than their description
      if (r_.at('3')) {
        r_.trace("Message end was detected %" PRId64 " == %" PRId64 ", %s", pos, size_,
                 path(e).c_str());
      }
      break;
    }
    if (version_ < e.minVersion) {
      if (r_.at('3')) {
        r_.trace("Element '%s' has newer version %d as protocol %d", e.name, e.minVersion,
                 version_);
      }
      continue;
    }
    int64_t dataPos = pos;
    bool referenced = false;  // dataPos comes from the element's offset field
    if (e.rel < 0) {
      int k = earlier(def, i, -e.rel);
      if (k >= 0) {
        dataPos = slots[k];
        referenced = true;
        if (r_.at('4')) {
          r_.trace("Offset for '%s', %d index %d = %" PRId64, e.name, e.rel, k, dataPos);
        }
      } else {
        warn(kMsgWarnPlacement, "%d|%" PRId64 "|%s|", e.rel, pos, path(e).c_str());
      }
    } else if (e.rel > 0) {
      warn(kMsgWarnPlacement, "%d|%" PRId64 "|%s|", e.rel, pos, path(e).c_str());
    }
    int64_t count = 1;
    const char* countName = def.elements[def.count - 1].name;
    if (e.dim > 0) {
      count = e.dim;
    } else if (e.dim < 0) {
      int k = earlier(def, i, -e.dim);
      if (k >= 0) {
        count = slots[k];
        countName = def.elements[k].name;
        if (r_.at('4')) {
          r_.trace("element->dim = %d, pointing to element position %d with value %" PRId64, e.dim,
                   k, count);
        }
      } else {
        warn(kMsgWarnCount, "%d|%" PRId64 "|%s|", e.dim, pos, path(e).c_str());
      }
    }

    const bool isStruct = e.type == kMsgStruct;
    const bool displacedStruct = isStruct && e.rel < 0 && (e.flags & kMsgDisplaced);
    const MsgTabEntry* sub = nullptr;
    if (isStruct) {
      sub = msgtabFind(table_, e.structName ? e.structName : "");
      if (!sub || depth >= kMaxNesting) {
        std::string p = path(e);
        if (r_.at('1')) {
          r_.trace("ERROR: Definition for %s was not found, position %" PRId64 ", message %s.",
                   e.structName ? e.structName : "", pos, p.c_str());
        }
        fail(kMsgErrNoStructure, "%s|%" PRId64 "|%s|", e.structName ? e.structName : "", pos,
             p.c_str());
        return kMsgConvFailed;
      }
    }
    const int64_t saved = pos;
    if (displacedStruct) {
      if (count == 1 && !parentDisplaced && r_.at('4')) {
        r_.trace("Changing offset from %" PRId64 " to %" PRId64 ".", pos, dataPos);
      }
      pos = dataPos;
    }
    // Placed data starts at its offset; later repetitions, and structures
    // that are not displaced, follow the current position.
    const int64_t first = (e.rel < 0 && !isStruct) ? dataPos : pos;
    // Every repetition that does not end the walk takes a byte, so a count
    // never needs to exceed the bytes left.
    const int64_t reps = std::min(count, std::max<int64_t>(size_ - first, 1));
    for (int64_t rep = 0; rep < reps; ++rep) {
      const int64_t at = rep == 0 ? first : pos;
      const bool placed = rep == 0 && referenced && !isStruct;
      if (rep > 0 && pos == size_) {
        warn(kMsgWarnRepetition, "%.8s.%s|%" PRId64 "|%" PRId64 "|", row.name, countName, count,
             size_);
        if (r_.at('1'))
          r_.trace("Value for %.8s.%s[%" PRId64 "] is invalid.", row.name, countName, rep);
        break;
      }
      int64_t len = 0;
      switch (e.type) {
        case kMsgSignedInteger:
        case kMsgUnsignedInteger:
          len = e.size;
          if (len <= 0) {
            fail(kMsgErrInvalidSize, "%" PRId64 "|%s|%" PRId64 "|%s|", len, msgTypeName(e.type), at,
                 path(e).c_str());
            return kMsgConvFailed;
          }
          if (!fits(e, at, len, placed)) return kMsgConvFailed;
          if (r_.at('4')) {
            r_.trace("<-- process_integer( %s, %" PRId64 " ) %d", e.name, at,
                     savedValue(msg_ + at, len));
          }
          check(e, at, len);
          traceValue(e, at, len);
          if (rep == 0) {
            slots[i] = savedValue(msg_ + at, len);
            if (r_.at('4')) r_.trace("Save value '%d for index %d", slots[i], i);
          }
          break;
        case kMsgStringPadded:
        case kMsgStringSized:
        case kMsgAsciiString:
        case kMsgZonedDecimal:
          if (!stringLength(def, i, slots, at, placed, &len) || !fits(e, at, len, placed))
            return kMsgConvFailed;
          if (e.flags & kMsgNoTouch) {
            if (r_.at('3')) r_.trace("No touch rule, leave element.");
          } else {
            traceValue(e, at, len);
            check(e, at, len);
          }
          break;
        case kMsgBinary:
        case kMsgBinarySized:
          if (!stringLength(def, i, slots, at, placed, &len) || !fits(e, at, len, placed))
            return kMsgConvFailed;
          traceValue(e, at, len);
          break;
        case kMsgStruct: {
          std::string outer = path_;
          path_ = path(e);
          int rc = elements(*sub, at, e.flags & kMsgDisplaced, depth + 1, &len);
          path_ = std::move(outer);
          if (rc == kMsgConvFailed) return rc;
          break;
        }
        case kMsgFiller:
        case kMsgArray:
          len = e.size;
          if (len < 0) {
            fail(kMsgErrInvalidSize, "%" PRId64 "|%s|%" PRId64 "|%s|", len, msgTypeName(e.type), at,
                 path(e).c_str());
            return kMsgConvFailed;
          }
          if (!fits(e, at, len, placed)) return kMsgConvFailed;
          if (r_.at('9')) {
            if (e.type == kMsgArray && !isSecretField(e)) {
              r_.trace("element %s at position %" PRId64 " ", e.name, at);
              r_.dump("value", msg_ + at, static_cast<std::size_t>(len));
            } else {
              r_.trace("%s: %" PRId64 " bytes skipped at %" PRId64, path(e).c_str(), len, at);
            }
          }
          break;
        case kMsgConst:
          badType(kMsgErrInvalidType, "ERROR: Invalid type %s, at position %" PRId64 ", module %s.",
                  e, at);
          return kMsgConvFailed;
        default:
          badType(kMsgErrUnknownType, "ERROR: Unknow element %s at position %" PRId64 ", module %s",
                  e, at);
          return kMsgConvFailed;
      }
      if (secrets_ && len > 0 && isSecretField(e)) secrets_->emplace_back(at, len);
      if (visit_ && depth == 0 && !(*visit_)(i, rep, at, len)) return kMsgConvFailed;
      if (parentDisplaced && e.rel < 0 && e.dim == 0) {
        if (r_.at('4')) {
          r_.trace("Data displacement detected, skip element size %" PRId64 ", offset %" PRId64,
                   len, at);
        }
      } else {
        pos += len;
      }
    }
    if (displacedStruct) pos = saved;
  }
  *consumed = pos - start;
  return kMsgConvDone;
}

// The 8 name bytes as %.8s would show them, with unprintable bytes as '.'.
std::string nameText(const uint8_t* p) {
  std::string s;
  for (int i = 0; i < 8 && p[i]; ++i)
    s += (p[i] < 0x20 || p[i] > 0x7E) ? '.' : static_cast<char>(p[i]);
  return s;
}

int parseMessage(const MsgTable& table, const CheckSet* checks, const uint8_t* msg, int64_t size,
                 const Reporter& r, MsgConvError* err,
                 std::vector<std::pair<int64_t, int64_t>>* secrets) {
  if (size < kHeaderSize) {
    err->number = kMsgErrOverflow;
    err->insert = format(1023, "Header|0|%" PRId64 "|%" PRId64 "||", kHeaderSize, size);
    if (r.at('1')) r.trace("ERROR: Message of %" PRId64 " bytes has no header.", size);
    return kMsgConvFailed;
  }
  const MsgTabEntry* row =
      msgtabFind(table, std::string_view(reinterpret_cast<const char*>(msg), 8));
  if (!row) {
    err->number = kMsgErrUnknownMessage;
    err->insert = format(1023, "%s|%s:%u|", nameText(msg).c_str(), kSourceName, kSourceLine);
    if (r.at('1'))
      r.trace("ERROR: Message '%s' not found in message table.", nameText(msg).c_str());
    return kMsgConvFailed;
  }
  const int version = headerVersion(msg);
  if (r.at('1')) {
    const unsigned client = msg[10] | msg[11] << 8;
    const int32_t userId = savedValue(msg + 12, 4);
    std::string v = printable(msg + 8, 2);
    r.trace("parse_message( '%s', '%.2s', %u, %d ... )", nameText(msg).c_str(), v.c_str(), client,
            userId);
  }
  Walker walker(table, checks, msg, size, version, r, err, secrets);
  walker.setPath(row->name);
  int64_t consumed = 0;
  int rc = walker.elements(*row, kHeaderSize, false, 0, &consumed);
  if (rc != kMsgConvFailed && !err->warnings.empty()) rc = kMsgConvWarnings;
  return rc;
}

// True when the row, or a structure it holds, has a field that traces mask.
bool holdsSecret(const MsgTable& table, const MsgTabEntry& row, int depth) {
  const MsgDefinition& def = row.definition;
  for (int i = 0; i < def.count; ++i) {
    const MsgElement& e = def.elements[i];
    if (isSecretField(e)) return true;
    if (e.type != kMsgStruct || depth >= kMaxNesting) continue;
    const MsgTabEntry* sub = msgtabFind(table, e.structName ? e.structName : "");
    if (sub && holdsSecret(table, *sub, depth + 1)) return true;
  }
  return false;
}

}  // namespace

int64_t walkRow(const MsgTable& table, const MsgTabEntry& row, const uint8_t* message,
                std::size_t size, int64_t start, int version, bool displaced,
                const Visitor& visit) {
  MsgConvError ignored;
  const Reporter silent(nullptr);
  Walker walker(table, nullptr, message, static_cast<int64_t>(size), version, silent, &ignored,
                nullptr);
  walker.setPath(row.name);
  walker.setVisitor(&visit);
  int64_t consumed = 0;
  if (walker.elements(row, start, displaced, 0, &consumed) == kMsgConvFailed) return -1;
  return consumed;
}

namespace {

// holdsSecret of every row of the built-in table, worked out once: most
// messages (EXQUERY, EXINFO, job states) hold no secret, and masking them
// then costs no walk.
bool rowHoldsSecret(const MsgTable& table, const MsgTabEntry& row) {
  if (table.rows != MSGTAB || table.count != MSGTAB_COUNT) return holdsSecret(table, row, 0);
  static const std::vector<bool> kHolds = [] {
    std::vector<bool> holds(MSGTAB_COUNT);
    for (std::size_t i = 0; i < MSGTAB_COUNT; ++i) {
      holds[i] = holdsSecret(msgtabDefault(), MSGTAB[i], 0);
    }
    return holds;
  }();
  return kHolds[static_cast<std::size_t>(&row - MSGTAB)];
}

}  // namespace

void maskSecrets(const MsgTable& table, uint8_t* message, std::size_t size) {
  const auto length = static_cast<int64_t>(size);
  // A message whose layout holds no secret field has nothing to mask, read
  // or not; neither has one the table does not know.
  if (length < kHeaderSize) return;
  const MsgTabEntry* named =
      msgtabFind(table, std::string_view(reinterpret_cast<const char*>(message), 8));
  if (named == nullptr || !rowHoldsSecret(table, *named)) return;
  std::vector<std::pair<int64_t, int64_t>> secrets;
  MsgConvError ignored;
  const Reporter silent(nullptr);
  if (parseMessage(table, nullptr, message, length, silent, &ignored, &secrets) == kMsgConvFailed) {
    // Past the fault the fields cannot be located: hide all but the header.
    if (length > kHeaderSize) {
      std::memset(message + kHeaderSize, '*', size - kHeaderSize);
      return;
    }
  }
  for (auto [at, len] : secrets) std::memset(message + at, '*', static_cast<std::size_t>(len));
}

int convert(const MsgTable& table, const CheckSet* checks, Direction direction,
            const uint8_t* message, std::size_t size, const MsgConvContext* ctx, int mode,
            MsgConvError* error) {
  MsgConvError scratch;
  MsgConvError* err = error ? error : &scratch;
  *err = MsgConvError{};
  const Reporter r(ctx);
  const char* name = direction == Direction::kToLan ? "ToLAN" : "ToHOST";
  const int64_t length = static_cast<int64_t>(size);
  if (r.at('1')) r.trace("--> %s( %" PRId64 " bytes, mode %d )", name, length, mode);
  if (r.at('3')) r.trace("Native Endian %d", 1);
  if (r.at('4')) {
    r.trace("buffer { size=%" PRId64 ", %p, offset=%d, order=%d }", length,
            static_cast<const void*>(message), 0, 1);
    if (length > 0) {
      std::vector<uint8_t> shown(message, message + size);
      maskSecrets(table, shown.data(), shown.size());
      r.dump("msgconv buffer", shown.data(), shown.size());
    }
  }
  int rc;
  if (length > 1 && message[0] == '<') {
    if (r.at('3')) r.trace("Not NAT message, leave processing.");
    rc = kMsgConvDone;
  } else {
    rc = parseMessage(table, checks, message, length, r, err, nullptr);
  }
  if (rc != kMsgConvDone && r.at('1')) {
    r.trace("process_elements() = %d", err->number);
    r.trace("error: %d, { %s }", err->number, err->insert.c_str());
    r.trace("warnings : %zu", err->warnings.size());
    for (const auto& w : err->warnings)
      r.trace("  warning: %d, { %s }", w.number, w.insert.c_str());
  }
  if (r.at('1')) r.trace("<-- %s( ... ) = %d", name, rc);
  return rc;
}

}  // namespace msgconv

// ---------------------------------------------------------------- public API

namespace {

std::mutex g_initLock;
std::unique_ptr<msgconv::CheckSet> g_checkOwner;          // written under g_initLock only
std::atomic<const msgconv::CheckSet*> g_checks{nullptr};  // published once complete

void traceTable(const msgconv::Reporter& r, const char* title) {
  r.trace(title, static_cast<int>(MSGTAB_COUNT));
  for (std::size_t i = 0; i < MSGTAB_COUNT; ++i) r.trace("MSGTAB[%zu].%s", i, MSGTAB[i].name);
}

}  // namespace

void msgconvInit(MsgConvContext* context, const char* traceLevel, void (*trace)(void*, const char*),
                 void (*dump)(void*, const char*, const void*, std::size_t),
                 void (*error)(void*, int32_t, const char*),
                 int (*report)(void*, char*, std::size_t), void* user, bool checks) {
  if (!context) return;
  context->trace = trace;
  context->dump = dump;
  context->error = error;
  context->report = report;
  context->traceLevel = traceLevel ? traceLevel : "0";
  context->user = user;
  context->checks = checks;
  const msgconv::Reporter r(context);
  if (r.at('9')) {
    // The table is generated sorted; show it and confirm the order.
    traceTable(r, "MSGTAB for qsort, %d messages:");
    for (std::size_t i = 1; i < MSGTAB_COUNT; ++i) {
      r.trace("qcompare( %s, %s ) = %d", MSGTAB[i - 1].name, MSGTAB[i].name,
              std::strcmp(MSGTAB[i - 1].name, MSGTAB[i].name));
    }
    traceTable(r, "MSGTAB after qsort, %d messages:");
  }
  if (!checks) return;
  std::lock_guard<std::mutex> lock(g_initLock);
  const bool fresh = !g_checkOwner;
  if (fresh) g_checkOwner = std::make_unique<msgconv::CheckSet>();
  // A later call finds every element compiled and only reports again.
  msgconv::compileTable(msgtabDefault(), context, *g_checkOwner);
  if (fresh) g_checks.store(g_checkOwner.get(), std::memory_order_release);
}

int ToLAN(void* message, std::size_t size, const MsgConvContext* context, int mode,
          MsgConvError* error) {
  const msgconv::CheckSet* checks =
      context && context->checks ? g_checks.load(std::memory_order_acquire) : nullptr;
  return msgconv::convert(msgtabDefault(), checks, msgconv::Direction::kToLan,
                          static_cast<const uint8_t*>(message), size, context, mode, error);
}

int ToHOST(void* message, std::size_t size, const MsgConvContext* context, int mode,
           MsgConvError* error) {
  const msgconv::CheckSet* checks =
      context && context->checks ? g_checks.load(std::memory_order_acquire) : nullptr;
  return msgconv::convert(msgtabDefault(), checks, msgconv::Direction::kToHost,
                          static_cast<const uint8_t*>(message), size, context, mode, error);
}

void msgMaskSecrets(void* message, std::size_t size) {
  if (message == nullptr || size == 0) return;
  msgconv::maskSecrets(msgtabDefault(), static_cast<uint8_t*>(message), size);
}

std::vector<uint8_t> msgMaskedCopy(const void* message, std::size_t size) {
  if (message == nullptr || size == 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(message);
  std::vector<uint8_t> copy(bytes, bytes + size);
  msgMaskSecrets(copy.data(), copy.size());
  return copy;
}

int get_definition(const MsgConvContext*, const char* name, std::size_t length, MsgLookup* out) {
  const MsgTabEntry* row =
      name ? msgtabFind(msgtabDefault(), std::string_view(name, length)) : nullptr;
  if (!row) return kMsgConvFailed;
  if (out) {
    out->row = row;
    out->definition = &row->definition;
  }
  return kMsgConvDone;
}
