// Field access by name and version: the declared layout from the generated
// offsets, the walked layout through the converter's own walk.
#include "shared-c/msg_view.h"

#include <algorithm>
#include <cstring>

#include "shared-c/msg_layout.h"
#include "shared-c/msgconv_internal.h"
#include "shared-c/msgtab.h"

namespace msg {
namespace {

using detail::kOffsets;
using detail::kRowLayouts;
using detail::kStructRow;

constexpr int64_t kViewHeaderSize = 16;

const MsgDefinition& defOf(uint16_t row) { return MSGTAB[row].definition; }
const MsgElement& elementOf(uint16_t row, int element) { return defOf(row).elements[element]; }
int layoutIndex(uint16_t row, int element) { return kRowLayouts[row].firstElement + element; }
int16_t offsetOf(uint16_t row, int element, int version) {
  return kOffsets[layoutIndex(row, element)][detail::versionSlot(version)];
}
int16_t fixedSizeOf(uint16_t row, int version) {
  return kRowLayouts[row].fixedSize[detail::versionSlot(version)];
}
int64_t baseOf(uint16_t row) { return MSGTAB[row].isMessage ? kViewHeaderSize : 0; }
bool isInteger(int type) { return type == kMsgSignedInteger || type == kMsgUnsignedInteger; }
bool isText(int type) {
  return type == kMsgStringPadded || type == kMsgStringSized || type == kMsgAsciiString ||
         type == kMsgZonedDecimal;
}

int indexOfId(uint16_t row, int before, int32_t id) {
  const MsgDefinition& def = defOf(row);
  for (int j = std::min(before, def.count) - 1; j >= 0; --j) {
    if (def.elements[j].id == id) return j;
  }
  return -1;
}

bool validField(uint16_t row, Field f) {
  return row < MSGTAB_COUNT && f.row == row && f.element < defOf(row).count;
}

}  // namespace

std::optional<Row> findRow(std::string_view name) {
  const MsgTabEntry* e = msgtabFind(msgtabDefault(), name);
  if (!e) return std::nullopt;
  return Row{static_cast<uint16_t>(e - MSGTAB)};
}

std::optional<Field> findField(Row row, std::string_view name) {
  if (row.index >= MSGTAB_COUNT) return std::nullopt;
  const MsgDefinition& def = defOf(row.index);
  for (int i = 0; i < def.count; ++i) {
    if (def.elements[i].type != kMsgFiller && name == def.elements[i].name) {
      return Field{row.index, static_cast<uint16_t>(i)};
    }
  }
  return std::nullopt;
}

const char* rowName(Row row) { return row.index < MSGTAB_COUNT ? MSGTAB[row.index].name : ""; }

const char* fieldName(Field f) {
  return validField(f.row, f) ? elementOf(f.row, f.element).name : "";
}

int newestVersion(Row row) {
  return row.index < MSGTAB_COUNT ? kRowLayouts[row.index].newestVersion : 1;
}

// ---------------------------------------------------------------------- View

View View::message(std::span<const uint8_t> bytes, Layout layout) {
  if (bytes.size() < kViewHeaderSize) return {};
  auto row = findRow(std::string_view(reinterpret_cast<const char*>(bytes.data()), 8));
  if (!row) return {};
  return message(bytes, *row, layout);
}

View View::message(std::span<const uint8_t> bytes, Row row, Layout layout) {
  if (bytes.size() < kViewHeaderSize || row.index >= MSGTAB_COUNT || !MSGTAB[row.index].isMessage) {
    return {};
  }
  return View(bytes.data(), bytes.size(), 0, row.index,
              static_cast<uint8_t>(msgconv::headerVersion(bytes.data())), layout, false);
}

std::optional<int64_t> View::countOf(int element) const {
  const MsgElement& e = elementOf(row_, element);
  if (e.dim > 0) return e.dim;
  if (e.dim == 0) return 1;
  auto n = refValue(element, e.dim);
  if (!n) return std::nullopt;
  return std::max<int64_t>(*n, 0);
}

std::optional<int64_t> View::refValue(int element, int32_t ref) const {
  int j = indexOfId(row_, element, -ref);
  if (j < 0) return std::nullopt;
  return integer(Field{row_, static_cast<uint16_t>(j)});
}

std::optional<int64_t> View::declaredLength(int element, int64_t at) const {
  const MsgElement& e = elementOf(row_, element);
  if (e.type == kMsgStruct) {
    uint16_t sub = kStructRow[layoutIndex(row_, element)];
    if (int16_t fixed = fixedSizeOf(sub, version_); fixed >= 0) return fixed;
    View inner(data_, size_, at, sub, version_, Layout::kDeclared, false);
    auto end = inner.declaredSequence(defOf(sub).count);
    if (!end) return std::nullopt;
    return *end - at;
  }
  if (e.size >= 0) return e.size;
  auto v = refValue(element, e.size);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// The position after `reps` repetitions of element `element` from `pos` in
// the declared layout.
std::optional<int64_t> View::advance(int element, int64_t pos, int64_t reps) const {
  const MsgElement& e = elementOf(row_, element);
  const int64_t size = static_cast<int64_t>(size_);
  if (reps <= 0) return pos;
  if (e.type != kMsgStruct || fixedSizeOf(kStructRow[layoutIndex(row_, element)], version_) >= 0) {
    auto len = declaredLength(element, pos);  // the same for every repetition
    if (!len) return std::nullopt;
    pos += *len * reps;
    return pos > size ? std::nullopt : std::optional<int64_t>(pos);
  }
  for (int64_t r = 0; r < reps; ++r) {  // variable entries: each at least a byte
    auto len = declaredLength(element, pos);
    if (!len || *len <= 0) return std::nullopt;
    pos += *len;
    if (pos > size) return std::nullopt;
  }
  return pos;
}

// The position after elements [0, upTo) of the declared sequence, in which
// placed and absent elements take no room.
std::optional<int64_t> View::declaredSequence(int upTo) const {
  int64_t pos = start_ + baseOf(row_);
  for (int j = 0; j < upTo; ++j) {
    const MsgElement& e = elementOf(row_, j);
    if (version_ < e.minVersion || e.rel < 0) continue;
    if (int16_t off = offsetOf(row_, j, version_); off >= 0) pos = start_ + off;
    auto count = countOf(j);
    if (!count) return std::nullopt;
    auto next = advance(j, pos, *count);
    if (!next) return std::nullopt;
    pos = *next;
  }
  return pos;
}

std::optional<View::Loc> View::walked(int element, std::size_t index) const {
  std::optional<Loc> found;
  msgconv::walkRow(msgtabDefault(), MSGTAB[row_], data_, size_, start_ + baseOf(row_), version_,
                   displaced_, [&](int i, int64_t rep, int64_t at, int64_t length) {
                     if (i != element || rep != static_cast<int64_t>(index)) return true;
                     found = Loc{at, length};
                     return false;
                   });
  return found;
}

std::optional<int64_t> View::position(int element, std::size_t index) const {
  const MsgElement& e = elementOf(row_, element);
  if (version_ < e.minVersion) return std::nullopt;
  auto count = countOf(element);
  if (!count || static_cast<int64_t>(index) >= *count) return std::nullopt;
  if (layout_ == Layout::kWalked) {
    auto loc = walked(element, index);
    if (!loc) return std::nullopt;
    return loc->at;
  }
  std::optional<int64_t> first;
  if (e.rel < 0) {
    first = refValue(element, e.rel);  // placed: where the offset field says
  } else if (int16_t off = offsetOf(row_, element, version_); off >= 0) {
    first = start_ + off;
  } else {
    first = declaredSequence(element);
  }
  if (!first) return std::nullopt;
  return advance(element, *first, static_cast<int64_t>(index));
}

std::optional<View::Loc> View::locate(Field f, std::size_t index) const {
  if (!valid() || !validField(row_, f)) return std::nullopt;
  std::optional<Loc> loc;
  if (layout_ == Layout::kWalked) {
    const MsgElement& e = elementOf(row_, f.element);
    auto count = countOf(f.element);
    if (version_ < e.minVersion || !count || static_cast<int64_t>(index) >= *count) {
      return std::nullopt;
    }
    loc = walked(f.element, index);
  } else if (auto at = position(f.element, index)) {
    if (auto len = declaredLength(f.element, *at)) loc = Loc{*at, *len};
  }
  const int64_t size = static_cast<int64_t>(size_);
  if (!loc || loc->at < 0 || loc->at > size || loc->length < 0 || loc->length > size - loc->at) {
    return std::nullopt;
  }
  return loc;
}

std::optional<std::size_t> View::offset(Field f, std::size_t index) const {
  auto loc = locate(f, index);
  if (!loc) return std::nullopt;
  return static_cast<std::size_t>(loc->at);
}

std::size_t View::count(Field f) const {
  if (!valid() || !validField(row_, f)) return 0;
  if (version_ < elementOf(row_, f.element).minVersion) return 0;
  return static_cast<std::size_t>(countOf(f.element).value_or(0));
}

std::optional<int64_t> View::integer(Field f, std::size_t index) const {
  auto loc = locate(f, index);
  if (!loc) return std::nullopt;
  const MsgElement& e = elementOf(row_, f.element);
  if (!isInteger(e.type) || loc->length < 1 || loc->length > 8) return std::nullopt;
  return msgconv::readInteger(data_ + loc->at, static_cast<std::size_t>(loc->length),
                              e.type == kMsgSignedInteger);
}

std::span<const uint8_t> View::bytes(Field f, std::size_t index) const {
  auto loc = locate(f, index);
  if (!loc) return {};
  return {data_ + loc->at, static_cast<std::size_t>(loc->length)};
}

std::string_view View::text(Field f, std::size_t index) const {
  auto b = bytes(f, index);
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (std::size_t nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

View View::entry(int element, int64_t at, Layout layout) const {
  const MsgElement& e = elementOf(row_, element);
  return View(data_, size_, at, kStructRow[layoutIndex(row_, element)], version_, layout,
              (e.flags & kMsgDisplaced) != 0);
}

View View::record(Field f, std::size_t index) const {
  if (!valid() || !validField(row_, f) || elementOf(row_, f.element).type != kMsgStruct) return {};
  auto at = position(f.element, index);
  if (!at || *at < 0 || *at > static_cast<int64_t>(size_)) return {};
  return entry(f.element, *at, layout_);
}

Records View::records(Field f, Layout layout) const {
  Records out;
  if (!valid() || !validField(row_, f) || elementOf(row_, f.element).type != kMsgStruct) return out;
  if (version_ < elementOf(row_, f.element).minVersion) return out;
  auto count = countOf(f.element);
  auto at = position(f.element, 0);
  if (!count || *count <= 0 || !at) return out;
  out.count_ = static_cast<std::size_t>(*count);
  out.first_ = entry(f.element, *at, layout);
  return out;
}

std::optional<int64_t> View::extent() const {
  if (layout_ == Layout::kWalked) {
    int64_t n = msgconv::walkRow(msgtabDefault(), MSGTAB[row_], data_, size_, start_, version_,
                                 displaced_, [](int, int64_t, int64_t, int64_t) { return true; });
    if (n < 0) return std::nullopt;
    return n;
  }
  if (int16_t fixed = fixedSizeOf(row_, version_); fixed >= 0) return fixed;
  auto end = declaredSequence(defOf(row_).count);
  if (!end) return std::nullopt;
  return *end - start_;
}

// ------------------------------------------------------------------- Records

Records::iterator Records::begin() const {
  iterator it;
  if (count_ > 0 && first_.valid()) {
    it.entry_ = first_;
    it.left_ = count_;
    it.settle();
  }
  return it;
}

void Records::iterator::settle() {
  if (left_ == 0) return;
  const int64_t size = static_cast<int64_t>(entry_.size_);
  auto len = entry_.extent();
  if (!len || *len <= 0 || entry_.start_ < 0 || entry_.start_ > size ||
      *len > size - entry_.start_) {
    left_ = 0;
    return;
  }
  length_ = *len;
}

Records::iterator& Records::iterator::operator++() {
  if (left_ > 0 && --left_ > 0) {
    entry_.start_ += length_;
    settle();
  }
  return *this;
}

// -------------------------------------------------------------------- Writer

std::optional<std::size_t> Writer::fixedOffset(Field f, std::size_t index) const {
  if (!validField(row_, f)) return std::nullopt;
  const MsgElement& e = elementOf(row_, f.element);
  if (version_ < e.minVersion || e.rel < 0) return std::nullopt;
  int16_t off = offsetOf(row_, f.element, version_);
  if (off < 0) return std::nullopt;
  if (index == 0) return start_ + off;
  if (e.dim == 0 || (e.dim > 0 && static_cast<int64_t>(index) >= e.dim)) return std::nullopt;
  int64_t unit = e.type == kMsgStruct
                     ? fixedSizeOf(kStructRow[layoutIndex(row_, f.element)], version_)
                     : e.size;
  if (unit <= 0) return std::nullopt;
  return start_ + off + index * static_cast<std::size_t>(unit);
}

bool Writer::setInt(Field f, int64_t value, std::size_t index) {
  auto pos = fixedOffset(f, index);
  if (!pos) return false;
  const MsgElement& e = elementOf(row_, f.element);
  const std::size_t len = static_cast<std::size_t>(e.size);
  if (!isInteger(e.type) || *pos + len > buffer_->size()) return false;
  uint64_t v = static_cast<uint64_t>(value);
  for (std::size_t i = 0; i < len; ++i, v >>= 8) (*buffer_)[*pos + i] = static_cast<uint8_t>(v);
  return true;
}

bool Writer::setBytes(Field f, std::span<const uint8_t> bytes, uint8_t pad, std::size_t index) {
  auto pos = fixedOffset(f, index);
  if (!pos) return false;
  const MsgElement& e = elementOf(row_, f.element);
  if (e.type == kMsgStruct || e.size <= 0) return false;
  const std::size_t len = static_cast<std::size_t>(e.size);
  if (*pos + len > buffer_->size()) return false;
  const std::size_t n = std::min(len, bytes.size());
  std::copy_n(bytes.begin(), n, buffer_->begin() + static_cast<std::ptrdiff_t>(*pos));
  std::fill_n(buffer_->begin() + static_cast<std::ptrdiff_t>(*pos + n), len - n, pad);
  return true;
}

bool Writer::setText(Field f, std::string_view text, char pad, std::size_t index) {
  if (!validField(row_, f) || !isText(elementOf(row_, f.element).type)) return false;
  return setBytes(f, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                  static_cast<uint8_t>(pad), index);
}

Writer Writer::record(Field f, std::size_t index) {
  auto pos = fixedOffset(f, index);
  if (!pos || elementOf(row_, f.element).type != kMsgStruct) {
    return Writer(buffer_, 0, detail::kNoRow, version_);
  }
  return Writer(buffer_, *pos, kStructRow[layoutIndex(row_, f.element)], version_);
}

bool Writer::append(Field f, std::span<const uint8_t> data, int64_t count) {
  if (!validField(row_, f)) return false;
  const MsgElement& e = elementOf(row_, f.element);
  if (version_ < e.minVersion) return false;
  const std::size_t end = buffer_->size();
  auto ref = [&](int32_t r) {
    return Field{row_, static_cast<uint16_t>(indexOfId(row_, f.element, -r))};
  };
  if (e.rel < 0) {
    if (!setInt(ref(e.rel), static_cast<int64_t>(end))) return false;
  } else if (int16_t off = offsetOf(row_, f.element, version_); off < 0 || start_ + off != end) {
    return false;
  }
  if (e.size < 0 && !setInt(ref(e.size), static_cast<int64_t>(data.size()))) return false;
  if (count >= 0 && e.dim < 0 && !setInt(ref(e.dim), count)) return false;
  buffer_->insert(buffer_->end(), data.begin(), data.end());
  return true;
}

// ------------------------------------------------------------------- Builder

Builder::Builder(Row row, int version, uint16_t client, int32_t userId)
    : Writer(&bytes_, 0, row.index, 0) {
  if (row.index >= MSGTAB_COUNT) {
    row_ = detail::kNoRow;
    return;
  }
  version_ = static_cast<uint8_t>(std::clamp(version > 0 ? version : newestVersion(row), 0, 99));
  // The fixed part: as far as elements with a fixed place and size reach.
  std::size_t end = static_cast<std::size_t>(baseOf(row.index));
  const MsgDefinition& def = defOf(row.index);
  for (int i = 0; i < def.count; ++i) {
    const MsgElement& e = def.elements[i];
    int16_t off = offsetOf(row.index, i, version_);
    int64_t unit = e.type == kMsgStruct
                       ? fixedSizeOf(kStructRow[layoutIndex(row.index, i)], version_)
                       : e.size;
    if (off < 0 || unit < 0 || e.dim < 0) continue;
    end = std::max(end, static_cast<std::size_t>(off + unit * std::max(e.dim, 1)));
  }
  bytes_.assign(end, 0);
  if (MSGTAB[row.index].isMessage) {
    const char* name = MSGTAB[row.index].name;
    std::memset(bytes_.data(), ' ', 8);
    std::memcpy(bytes_.data(), name, std::min<std::size_t>(std::strlen(name), 8));
    bytes_[8] = static_cast<uint8_t>('0' + version_ / 10);
    bytes_[9] = static_cast<uint8_t>('0' + version_ % 10);
    bytes_[10] = static_cast<uint8_t>(client);
    bytes_[11] = static_cast<uint8_t>(client >> 8);
    for (int i = 0; i < 4; ++i)
      bytes_[12 + i] = static_cast<uint8_t>(static_cast<uint32_t>(userId) >> (8 * i));
  }
}

View Builder::view() const {
  if (row_ == detail::kNoRow || bytes_.empty()) return {};
  if (MSGTAB[row_].isMessage) return View::message(bytes_, Row{row_});
  return View(bytes_.data(), bytes_.size(), 0, row_, version_, Layout::kDeclared, false);
}

}  // namespace msg
