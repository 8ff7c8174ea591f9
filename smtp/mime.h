// The MIME pieces of the mail library's messages: the classification of
// content as 7-bit text, 8-bit text or binary, the Date line, header texts as
// they stand or as RFC 2047 encoded words, the name and RFC 2231 filename
// parameters, quoted-printable and base64 content lines, and the search for a
// multipart boundary that no content line begins with. Texts are bytes
// declared iso-8859-1; nothing is recoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace smtp {

inline constexpr std::string_view kCharset = "iso-8859-1";
inline constexpr std::string_view kFold = "\r\n ";
// A line of a message never exceeds this many octets before its CR LF.
inline constexpr std::size_t kMaxLineLength = 998;

// Classifies content fed in pieces of any size: text holds no NUL, no CR
// that is not directly followed by LF (a CR at the end of one piece and an
// LF at the start of the next are a line end) and no line longer than 998
// octets; 7-bit text holds no byte of 0x80 or above either.
class Classifier {
 public:
  void feed(std::string_view bytes);
  // The end of the content.
  void finish();
  // Set once the content cannot be text: more input changes nothing.
  bool decided() const noexcept { return !text_; }
  bool text() const noexcept { return text_; }
  bool sevenBit() const noexcept { return text_ && sevenBit_; }

 private:
  bool text_ = true;
  bool sevenBit_ = true;
  bool pendingCr_ = false;
  std::size_t lineLength_ = 0;
};

// "Date: Tue, 5 Mar 2024 14:07:09 +0200": the local time of `seconds` (since
// 1970) in the zone of TZ, with its offset from UTC.
std::string dateLine(std::int64_t seconds);

// True when a header text must be sent as encoded words: it holds a control
// byte other than TAB, a byte of 0x7F or above, or a blank-separated word
// that looks like an encoded word.
bool needsEncoding(std::string_view text);

// RFC 2047 Q-encoded words ("=?iso-8859-1?Q?...?=") for `text` that begin
// at `column` of a line, separated by folds; each word ends before its line
// would pass `lineLimit` characters. Letters, digits and "!*+-/" (and "."
// when `dotLiteral`) stand as they are, a blank becomes "_", every other byte
// "=XX". *lastLine receives the length of the last line.
std::string encodedWords(std::string_view text, std::size_t column, std::size_t lineLimit,
                         bool dotLiteral, std::size_t* lastLine);

// A header text after `prefix` (whose length is the column it starts at):
// the text as it is, or folded encoded words when it needs encoding or its
// line would pass 998 octets. *lastLine as above (the prefix counted).
std::string headerText(std::size_t prefixLength, std::string_view text, std::size_t* lastLine);

// The name an attachment shows: the path or block name after its last "/",
// ":" or "\".
std::string_view attachmentName(std::string_view path);

// " name=value" for a Content-Type line that has `column` characters so far.
std::string nameParameter(std::string_view name, std::size_t column);
// The filename parameter after "Content-Disposition: attachment;" (`column`
// characters so far): " filename=..." or a fold before it, in RFC 2231
// extended form for bytes outside 0x20-0x7E, split into numbered sections
// when it alone would reach 76 characters. Every line stays within 76.
std::string filenameParameter(std::string_view name, std::size_t column);

// Appends the quoted-printable lines (each ending in CR LF) of one source
// line given without its line end (a last line without one is ended all
// the same). Soft breaks keep every line within 76 characters.
void quotedPrintableLine(std::string_view line, std::string* out);

// Appends base64 lines of 76 characters (57 bytes each), each ending in
// CR LF, for all of `bytes`; the last line may be shorter and padded.
void base64Lines(std::string_view bytes, std::string* out);

// The boundary search: counts, over content fed in parts, the character that
// follows the first complete find of the delimiter text ("--" and the
// boundary; its characters looked for in order along each line, others
// skipped). Every part begins with a line.
class BoundarySearch {
 public:
  static constexpr std::string_view kStart = "=jx7=";
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'()+_,-./:=?";

  explicit BoundarySearch(std::string_view boundary);
  void beginPart();
  void feed(std::string_view bytes);
  // The end of a part: a find right at its end counts as NUL.
  void endPart();
  // Nothing counted: the boundary stands. Else the alphabet's character with
  // the lowest count (the first among equals) and its count.
  bool anyCounted() const noexcept { return total_ > 0; }
  char rarest(std::size_t* count) const;

 private:
  std::string delimiter_;
  std::size_t matched_ = 0;
  bool paused_ = false;
  std::size_t total_ = 0;
  std::array<std::size_t, 256> counts_{};
};

}  // namespace smtp
