// Reading and writing the fields of binary messages by the names the message
// table gives them, at the offsets the message's own version gives them. No
// module reads or writes a message at a fixed C-struct offset: a sender of
// an older version leaves its newer elements out and everything after them
// moves up (ANMELD2 version 1 has token_runid at 1372, version 3 at 1532).
//
// Names: the generated header shared-c/msg_fields.h has one namespace per
// row of the table, with msg::<ROW>::kRow and one msg::Field per element
// (fillers have none):
//
//   #include "shared-c/msg_fields.h"
//   msg::View m = msg::View::message(content);   // row from the header's name
//   if (m.row() == msg::EXAKTJ::kRow) {
//     int64_t id = m.getInt(msg::EXAKTJ::ah_idnr);
//     std::string_view file = m.text(msg::EXAKTJ::jobfile);        // blanks cut
//     std::span<const uint8_t> jcl = m.bytes(msg::EXAKTJ::jcl);   // via jcl_dist, jcl_len
//     for (msg::View v : m.records(msg::EXAKTJ::vartab, msg::Layout::kWalked))
//       use(v.text(msg::VARTAB::varname), v.text(msg::VARTAB::varinhalt));
//   }
//   // an embedded structure, in an EXSTART2:
//   int64_t major = m.record(msg::EXSTART2::version).getInt(msg::VERS::major);
//
//   msg::Builder b(msg::EXSTAJ::kRow);           // newest version, zero-filled
//   b.setInt(msg::EXSTAJ::ah_idnr, id);
//   b.setText(msg::EXSTAJ::processid, pid);      // cut and blank-padded
//   b.append(msg::EXSTAJ::outfiles, packed, n);  // sets outfile_dist, outfile_count
//   std::vector<uint8_t> content = b.take();
//
// Rows and fields can also be found by name at run time (findRow, findField).
//
// Every read is bounds-checked against the message: a field that is absent
// at the message's version, that lies partly or wholly past the message end
// (messages may be shorter than their description), or whose placement or
// length fields are invalid, reads as absent (empty, nullopt or the
// fallback). Run ToHOST on a received message first; the views never read
// outside the bytes they are given even when it was not run.
//
// Two layouts (Layout) place the elements of a row:
// - kDeclared: the sender's fixed layout. Every element takes its declared
//   size (an "Ascii String" of 200 takes 200 bytes whatever its text);
//   placed elements ("at=#k") lie where their offset field says and take no
//   room in the sequence. Messages are read this way. Record arrays whose
//   entries have a fixed size (BINTAB 936, VALUETAB 1226, CONNTAB1 416,
//   STATUS_VALUE 1225) use it too.
// - kWalked: exactly where ToHOST walks. NUL-terminated texts end after their
//   NUL, data placed by a record follows it. For packed record arrays
//   (VARTAB entries: name, NUL, value, NUL; EXSTAJ's STATUS_VALUE and
//   OUTFILE entries).
// Which layout a record array has is the business of the module that uses it.
//
// Views do not own bytes: the message must outlive them. They are cheap to
// copy and thread-compatible (const use from several threads is safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace msg {

// A row of the message table (index into MSGTAB).
struct Row {
  uint16_t index;
  friend bool operator==(Row, Row) = default;
};

// An element of a row: the row and the element's index in its definition.
struct Field {
  uint16_t row;
  uint16_t element;
  friend bool operator==(Field, Field) = default;
};

enum class Layout : uint8_t { kDeclared, kWalked };

std::optional<Row> findRow(std::string_view name);               // trimmed, any case
std::optional<Field> findField(Row row, std::string_view name);  // exact element name
const char* rowName(Row row);
const char* fieldName(Field field);
// The highest version any element of the row needs (at least 1).
int newestVersion(Row row);

class Records;

class View {
 public:
  View() = default;  // invalid: every field absent

  // The message in `bytes`, read as the row its header names, at the
  // header's version. Invalid when shorter than the header or when the name
  // is not a message of the table.
  static View message(std::span<const uint8_t> bytes, Layout layout = Layout::kDeclared);
  // The message read as `row` (a message row), whatever its header names.
  static View message(std::span<const uint8_t> bytes, Row row, Layout layout = Layout::kDeclared);

  bool valid() const { return data_ != nullptr; }
  Row row() const { return {row_}; }
  int version() const { return version_; }  // the header's, also for records
  Layout layout() const { return layout_; }

  // Where the field's (index-th repetition) data starts in the message.
  std::optional<std::size_t> offset(Field f, std::size_t index = 0) const;
  // Present at this version and entirely inside the message.
  bool has(Field f, std::size_t index = 0) const { return locate(f, index).has_value(); }
  // The repetition count the message gives the field (1 when it has none;
  // 0 when absent).
  std::size_t count(Field f) const;

  // Integer fields: signed or unsigned as the table declares them.
  std::optional<int64_t> integer(Field f, std::size_t index = 0) const;
  int64_t getInt(Field f, int64_t fallback = 0) const { return integer(f).value_or(fallback); }
  // The field's bytes, placed or not; empty when absent.
  std::span<const uint8_t> bytes(Field f, std::size_t index = 0) const;
  // A text field up to its first NUL, without trailing blanks.
  std::string_view text(Field f, std::size_t index = 0) const;
  // An embedded structure (one repetition of a "Struct" element).
  View record(Field f, std::size_t index = 0) const;
  // The entries of a repeated structure, in order, as far as they lie
  // entirely inside the message.
  Records records(Field f, Layout layout) const;

 private:
  friend class Records;
  friend class Builder;
  struct Loc {
    int64_t at;
    int64_t length;  // of this repetition
  };
  View(const uint8_t* data, std::size_t size, int64_t start, uint16_t row, uint8_t version,
       Layout layout, bool displaced)
      : data_(data),
        size_(size),
        start_(start),
        row_(row),
        version_(version),
        layout_(layout),
        displaced_(displaced) {}
  // The element's repetition, entirely inside the message.
  std::optional<Loc> locate(Field f, std::size_t index) const;
  // Where the repetition starts (not bounds-checked).
  std::optional<int64_t> position(int element, std::size_t index) const;
  std::optional<int64_t> declaredLength(int element, int64_t at) const;
  std::optional<int64_t> advance(int element, int64_t pos, int64_t reps) const;
  std::optional<int64_t> declaredSequence(int upTo) const;
  std::optional<int64_t> refValue(int element, int32_t ref) const;
  std::optional<int64_t> countOf(int element) const;
  std::optional<Loc> walked(int element, std::size_t index) const;
  // The bytes this record takes in its layout, or nullopt.
  std::optional<int64_t> extent() const;
  View entry(int element, int64_t at, Layout layout) const;

  const uint8_t* data_ = nullptr;  // the whole message
  std::size_t size_ = 0;
  int64_t start_ = 0;  // where this row starts (0 for a message: offsets include the header)
  uint16_t row_ = 0;
  uint8_t version_ = 0;
  Layout layout_ = Layout::kDeclared;
  bool displaced_ = false;  // reached through a displaced structure (kWalked)
};

// The entries of a repeated structure; an input range of Views.
class Records {
 public:
  std::size_t declared() const { return count_; }  // the count the message gives

  class iterator {
   public:
    View operator*() const { return entry_; }
    iterator& operator++();
    bool operator==(const iterator& o) const { return left_ == o.left_; }

   private:
    friend class Records;
    View entry_;
    std::size_t left_ = 0;  // entries still to come, this one included; 0 at the end
    int64_t length_ = 0;    // of the current entry
    void settle();          // measures the current entry; ends when it does not fit
  };
  iterator begin() const;
  iterator end() const { return {}; }

 private:
  friend class View;
  View first_;  // the first entry (invalid when none)
  std::size_t count_ = 0;
};

// Writes the fields of one row into a byte vector at the declared layout of
// a version: the fixed part in place, variable data appended at the end.
class Writer {
 public:
  // Integer field at a fixed position; false when the field has none here.
  bool setInt(Field f, int64_t value, std::size_t index = 0);
  // Text cut to the field's size and padded with `pad`.
  bool setText(Field f, std::string_view text, char pad = ' ', std::size_t index = 0);
  bool setBytes(Field f, std::span<const uint8_t> bytes, uint8_t pad = 0, std::size_t index = 0);
  // An embedded structure at a fixed position.
  Writer record(Field f, std::size_t index = 0);
  // Appends `data` at the end for a placed element (sets its offset field)
  // or for the variable element that the data end reaches (BIN_PUT
  // file_name); sets the length field to data.size() when the element has
  // one, and the count field to `count` when given. False when neither fits.
  bool append(Field f, std::span<const uint8_t> data, int64_t count = -1);

 protected:
  Writer(std::vector<uint8_t>* buffer, std::size_t start, uint16_t row, uint8_t version)
      : buffer_(buffer), start_(start), row_(row), version_(version) {}
  std::optional<std::size_t> fixedOffset(Field f, std::size_t index) const;
  std::vector<uint8_t>* buffer_;
  std::size_t start_;
  uint16_t row_;
  uint8_t version_;
};

// A message (header and fixed part, zero-filled) or a structure entry of a
// row at a version (0: the newest), to be filled through Writer.
class Builder : public Writer {
 public:
  explicit Builder(Row row, int version = 0, uint16_t client = 0, int32_t userId = 0);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  std::span<const uint8_t> bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }
  View view() const;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace msg
