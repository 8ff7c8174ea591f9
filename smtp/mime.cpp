#include "smtp/mime.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "agent/protocol/base64.h"

namespace smtp {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kWordHead = "=?iso-8859-1?Q?";
constexpr std::string_view kWordTail = "?=";
// A word never gets less room than this, so that every word carries a byte.
constexpr std::size_t kMinWord = kWordHead.size() + kWordTail.size() + 3;
// The special characters of parameter values.
constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
// The quoted-printable line limit.
constexpr std::size_t kQpLine = 76;

void appendHex(std::string* out, char prefix, unsigned char byte) {
  out->push_back(prefix);
  out->push_back(kHex[byte >> 4]);
  out->push_back(kHex[byte & 15]);
}

bool isSpecial(char c) { return kSpecials.find(c) != std::string_view::npos; }

bool looksEncoded(std::string_view word) {
  if (word.size() < 4 || word.size() > 74) return false;
  if (word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return c > 0x20 && static_cast<unsigned char>(c) < 0x7F; });
}

// The Q form of one byte.
void appendQ(std::string* out, unsigned char c, bool dotLiteral) {
  const bool literal = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '!' || c == '*' || c == '+' || c == '-' || c == '/' ||
                       (dotLiteral && c == '.');
  if (literal) {
    out->push_back(static_cast<char>(c));
  } else if (c == ' ') {
    out->push_back('_');
  } else {
    appendHex(out, '=', c);
  }
}

}  // namespace

void Classifier::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (!text_) return;
    if (pendingCr_) {
      pendingCr_ = false;
      if (c != '\n') {
        text_ = false;
        return;
      }
    }
    switch (c) {
      case '\0':
        text_ = false;
        return;
      case '\r':
        pendingCr_ = true;
        break;
      case '\n':
        lineLength_ = 0;
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) sevenBit_ = false;
        if (++lineLength_ > kMaxLineLength) text_ = false;
    }
  }
}

void Classifier::finish() {
  if (pendingCr_) text_ = false;
  pendingCr_ = false;
}

std::string dateLine(std::int64_t seconds) {
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tzset();  // TZ as it is now: localtime_r need not look again
  const time_t instant = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&instant, &local);
  long offset = local.tm_gmtoff / 60;  // minutes east of UTC, daylight saving included
  const char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  char line[96];
  std::snprintf(line, sizeof line, "Date: %s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                kDays[(local.tm_wday + 6) % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60,
                offset % 60);
  return line;
}

bool needsEncoding(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte >= 0x7F) return true;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t blank = std::min(text.find(' ', start), text.size());
    if (looksEncoded(text.substr(start, blank - start))) return true;
    start = blank + 1;
  }
  return false;
}

std::string encodedWords(std::string_view text, std::size_t column, std::size_t lineLimit,
                         bool dotLiteral, std::size_t* lastLine) {
  std::string out;
  std::string word(kWordHead);
  std::string piece;
  for (const char c : text) {
    piece.clear();
    appendQ(&piece, static_cast<unsigned char>(c), dotLiteral);
    const std::size_t budget = std::max(lineLimit - std::min(lineLimit, column), kMinWord);
    if (word.size() > kWordHead.size() && word.size() + piece.size() + kWordTail.size() > budget) {
      out.append(word).append(kWordTail).append(kFold);
      column = 1;
      word.assign(kWordHead);
    }
    word.append(piece);
  }
  out.append(word).append(kWordTail);
  *lastLine = column + word.size() + kWordTail.size();
  return out;
}

std::string headerText(std::size_t prefixLength, std::string_view text, std::size_t* lastLine) {
  if (!needsEncoding(text) && prefixLength + text.size() <= kMaxLineLength) {
    *lastLine = prefixLength + text.size();
    return std::string(text);
  }
  return encodedWords(text, prefixLength, kQpLine, false, lastLine);
}

std::string_view attachmentName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/:\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string nameParameter(std::string_view name, std::size_t column) {
  static constexpr std::string_view kHead = " name=";
  std::string out(kHead);
  column += kHead.size();
  if (needsEncoding(name) || column + name.size() + 2 > kMaxLineLength) {
    std::size_t last = 0;
    out.append("\"").append(encodedWords(name, column + 1, 75, true, &last)).append("\"");
    return out;
  }
  const bool quoted =
      std::any_of(name.begin(), name.end(), [](char c) { return c == ' ' || isSpecial(c); });
  if (!quoted) return out.append(name);
  out.push_back('"');
  for (const char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');  // a quoted string's escapes
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string filenameParameter(std::string_view name, std::size_t column) {
  // Bytes outside printable ASCII need the extended form; so does a quotation
  // mark, which a quoted value could not hold as it is.
  const bool extended = std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x7F || c == '"';
  });
  std::string value;
  if (extended) {
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F || isSpecial(c) || c == '%' || c == '\'' || c == '*') {
        appendHex(&value, '%', byte);
      } else {
        value.push_back(c);
      }
    }
  } else {
    value.assign(name);
  }
  const bool quoted = !extended && std::any_of(name.begin(), name.end(),
                                               [](char c) { return c == ' ' || isSpecial(c); });
  std::string single = extended ? "filename*=iso-8859-1''" + value
                                : "filename=" + (quoted ? "\"" + value + "\"" : value);
  if (single.size() < kQpLine) {
    return (column + 1 + single.size() <= kQpLine ? " " : std::string(kFold)) + single;
  }

  // Numbered sections, each line within 76 characters; an escape stays whole.
  std::string out;
  std::size_t position = 0;
  for (int number = 0; position < value.size(); ++number) {
    std::string head = "filename*" + std::to_string(number);
    head.append(extended ? "*=" : "=\"");
    if (extended && number == 0) head.append("iso-8859-1''");
    const std::size_t tail = extended ? 0 : 1;
    if (number == 0 && column + 1 + head.size() + tail + 10 < kQpLine) {
      out.push_back(' ');
      column += 1;
    } else {
      out.append(kFold);
      column = 1;
    }
    out.append(head);
    column += head.size();
    const std::size_t room = kQpLine - std::min(kQpLine, column + tail + 1);  // ";" after
    std::size_t taken = 0;
    while (position + taken < value.size()) {
      const std::size_t unit = value[position + taken] == '%' && extended ? 3 : 1;
      if (taken > 0 && taken + unit > room) break;
      taken += unit;
    }
    out.append(value, position, taken);
    position += taken;
    if (!extended) out.push_back('"');
    if (position < value.size()) out.push_back(';');
    column += taken + tail + 1;
  }
  return out;
}

void quotedPrintableLine(std::string_view line, std::string* out) {
  std::string current;
  std::string piece;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const auto byte = static_cast<unsigned char>(c);
    const bool last = i + 1 == line.size();
    const bool blank = c == ' ' || c == '\t';
    piece.clear();
    if (c == '\t' || (byte >= 0x20 && byte <= 0x7E && c != '=')) {
      piece.push_back(c);
    } else {
      appendHex(&piece, '=', byte);
    }
    if (last && !blank && current.size() + piece.size() <= kQpLine) {
      current.append(piece);
      break;
    }
    if (current.size() + piece.size() >= kQpLine) {
      out->append(current).append("=\r\n");
      current.clear();
    }
    current.append(piece);
    if (last && blank) {
      // A blank before the line end would be taken for padding: a soft
      // break keeps it, and an empty line carries the line end.
      out->append(current).append("=\r\n");
      current.clear();
    }
  }
  out->append(current).append("\r\n");
}

void base64Lines(std::string_view bytes, std::string* out) {
  static constexpr std::size_t kGroup = 57;
  const std::string encoded = jx7::base64Encode(bytes.data(), bytes.size());
  out->reserve(out->size() + encoded.size() + encoded.size() / 38 + 2);
  for (std::size_t at = 0; at < encoded.size(); at += kGroup / 3 * 4) {
    out->append(encoded, at, kGroup / 3 * 4).append("\r\n");
  }
}

BoundarySearch::BoundarySearch(std::string_view boundary) : delimiter_("--") {
  delimiter_.append(boundary);
}

void BoundarySearch::beginPart() {
  matched_ = 0;
  paused_ = false;
}

void BoundarySearch::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (!paused_) {
      if (matched_ == delimiter_.size()) {
        ++counts_[static_cast<unsigned char>(c)];
        ++total_;
        paused_ = true;
      } else if (c == delimiter_[matched_]) {
        ++matched_;
      }
    }
    if (c == '\n') beginPart();
  }
}

void BoundarySearch::endPart() {
  if (!paused_ && matched_ == delimiter_.size()) {
    ++counts_[0];
    ++total_;
  }
  beginPart();
}

char BoundarySearch::rarest(std::size_t* count) const {
  char best = kAlphabet[0];
  *count = counts_[static_cast<unsigned char>(best)];
  for (const char c : kAlphabet) {
    if (counts_[static_cast<unsigned char>(c)] < *count) {
      best = c;
      *count = counts_[static_cast<unsigned char>(c)];
    }
  }
  return best;
}

}  // namespace smtp
