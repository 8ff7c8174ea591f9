#include "agent/files/file_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/base/crc32.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/path_walk.h"
#include "agent/core/executor_routines.h"
#include "agent/core/other_user.h"
#include "agent/protocol/base64.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace jx7 {

// A text file's encoding: its byte order mark and its line separator.
struct GetFile::Encoding {
  std::uint8_t bom[4];
  std::size_t bomLength;
  std::uint8_t separator[4];
  std::size_t separatorLength;
};

namespace {

// Searched in order: the first mark the file starts with applies, so a
// longer mark comes before the shorter one it begins with (UTF-32LE's
// FF FE 00 00 before UTF-16LE's FF FE).
constexpr GetFile::Encoding kEncodings[] = {
    {{0xEF, 0xBB, 0xBF}, 3, {0x0A}, 1},
    {{0x00, 0x00, 0xFE, 0xFF}, 4, {0x00, 0x00, 0x00, 0x0A}, 4},
    {{0xFF, 0xFE, 0x00, 0x00}, 4, {0x0A, 0x00, 0x00, 0x00}, 4},
    {{0xFE, 0xFF}, 2, {0x00, 0x0A}, 2},
    {{0xFF, 0xFE}, 2, {0x0A, 0x00}, 2},
    {{}, 0, {0x0A}, 1},
};

constexpr std::size_t kPiece = 4096;
constexpr std::size_t kRequestIdField = 64;

// Record offsets.
constexpr std::size_t kTypeAt = 0, kNameAt = 8, kBlockSizeAt = 520, kRecordsAt = 524, kPosAt = 528,
                      kLoginAt = 536, kClientAt = 736, kFileTypeAt = 738, kDirectionAt = 739;
constexpr std::size_t kNameSize = 512, kLoginSize = 200;

template <typename T>
T little(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | p[i];
  return static_cast<T>(v);
}

void putLittle(std::uint8_t* p, std::uint64_t v, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

FileRequestResult formatError(int n) { return {2001055, std::to_string(n) + "|"}; }

FileRequestResult fileError(const std::string& name, std::int32_t number, int code) {
  char insert[256];
  exFormatFileError(name.c_str(), insert, 255, static_cast<std::uint32_t>(code));
  insert[255] = '\0';
  return {number, insert};
}

// The file name as this system names it: '\' becomes '/'.
std::string localName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

std::optional<std::string> fileRequestId(std::string_view message) {
  const std::size_t at = message.find("request=\"");
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + 9;
  const std::size_t end = message.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(message.substr(begin, std::min<std::size_t>(end - begin, 63)));
}

std::uint32_t fileRequestKey(const std::string& requestId) {
  std::uint8_t field[kRequestIdField] = {};
  std::memcpy(field, requestId.data(), std::min(requestId.size(), kRequestIdField - 1));
  return sys::crc32Bzip2(field, sizeof field);
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fileDataReply(const std::string& requestId, const std::vector<std::uint8_t>& block) {
  return "<jx-env request=\"" + xmlEscape(requestId) + "\"><error/><response><![CDATA[" +
         base64Encode(block.data(), block.size()) + "]]></response></jx-env>";
}

std::string fileErrorReply(const std::string& requestId, std::int32_t number,
                           const std::string& insert) {
  return "<jx-env request=\"" + xmlEscape(requestId) + "\"><error msgnr=\"" +
         std::to_string(number) + "\" insert=\"" + xmlEscape(insert) + "\"/><response/></jx-env>";
}

std::optional<LoginRecord> readLoginRecord(const std::uint8_t* message, std::size_t length) {
  constexpr std::size_t kTypeAt = 16, kNameAt = 24, kDistAt = 240, kLengthAt = 244,
                        kHeaderEnd = 248, kPasswordAt = 200, kDigits = 10;
  if (message == nullptr || length < kHeaderEnd) return std::nullopt;
  const std::int32_t dist = little<std::int32_t>(message + kDistAt);
  const std::int32_t size = little<std::int32_t>(message + kLengthAt);
  if (dist < 0 || size < 0 || static_cast<std::size_t>(dist) > length ||
      static_cast<std::size_t>(size) > length - static_cast<std::size_t>(dist) ||
      static_cast<std::size_t>(size) < kPasswordAt + kDigits) {
    return std::nullopt;
  }
  const std::uint8_t* content = message + dist;
  std::int64_t cipherLength = 0;
  for (std::size_t i = 0; i < kDigits; ++i) {
    const std::uint8_t c = content[kPasswordAt + i];
    if (c == ' ') continue;
    if (c < '0' || c > '9') return std::nullopt;
    cipherLength = cipherLength * 10 + (c - '0');
  }
  if (cipherLength > static_cast<std::int64_t>(size) - static_cast<std::int64_t>(kPasswordAt) -
                         static_cast<std::int64_t>(kDigits)) {
    return std::nullopt;
  }
  LoginRecord record;
  record.type.assign(reinterpret_cast<const char*>(message + kTypeAt), 8);
  record.name.assign(reinterpret_cast<const char*>(message + kNameAt), 200);
  const char* login = reinterpret_cast<const char*>(content);
  record.login.assign(login, ::strnlen(login, kPasswordAt));
  if (cipherLength > 0) {
    record.encryptedPassword.assign(reinterpret_cast<const char*>(content + kPasswordAt),
                                    kDigits + static_cast<std::size_t>(cipherLength));
  }
  return record;
}

GetFile::~GetFile() { file_.close(); }

FileRequestResult GetFile::update(std::string_view message, bool isNew) {
  if (isNew) {
    std::optional<std::string> id = fileRequestId(message);
    if (!id) return formatError(1);
    requestId_ = *id;
    const std::size_t at = message.find("useridnr=\"");
    if (at == std::string_view::npos) return formatError(2);
    std::size_t i = at + 10;
    std::int64_t number = 0;
    const std::size_t digitsAt = i;
    while (i < message.size() && i - digitsAt < 10 && message[i] >= '0' && message[i] <= '9') {
      number = number * 10 + (message[i++] - '0');
    }
    if (i == digitsAt) return formatError(2);
    userNumber_ = static_cast<std::int32_t>(number);
  }
  const std::size_t request = message.find("<request");
  if (request == std::string_view::npos) return formatError(3);
  const std::size_t cdata = message.find("[CDATA[", request);
  if (cdata == std::string_view::npos) return formatError(3);
  const std::size_t textAt = cdata + 7;
  const std::size_t close = message.find("]]", textAt);
  if (close == std::string_view::npos || close - textAt > kFileRequestMaxCdata) {
    return formatError(4);
  }
  std::vector<std::uint8_t> record;
  if (!base64Decode(message.substr(textAt, close - textAt), &record)) return formatError(5);
  // Every field lies inside the record: a shorter one is read no further.
  if (record.size() != kFileRequestRecordSize) return formatError(6);
  const std::uint8_t* r = record.data();

  FileRequestResult result;
  requestType_.assign(reinterpret_cast<const char*>(r + kTypeAt), 8);
  if (isNew) {
    const char* name = reinterpret_cast<const char*>(r + kNameAt);
    std::string text(name, ::strnlen(name, kNameSize));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    fileName_ = text;
  }
  blockSize_ = little<std::int32_t>(r + kBlockSizeAt);
  records_ = little<std::int32_t>(r + kRecordsAt);
  const std::int64_t pos = little<std::int64_t>(r + kPosAt);
  if (pos != pos_) {
    result = {2001056, std::to_string(pos) + "|" + std::to_string(pos_) + "|"};
  }
  if (isNew) {
    loginObject_.assign(reinterpret_cast<const char*>(r + kLoginAt), kLoginSize);
    client_ = little<std::int16_t>(r + kClientAt);
    fileType_ = static_cast<char>(r[kFileTypeAt]);
    readDirection_ = static_cast<char>(r[kDirectionAt]);
  }
  // The block and its reply must fit a frame: no allocation is sized by an
  // unchecked server value.
  if (blockSize_ <= 0 || blockSize_ > maxBlockSize_) return formatError(7);
  if (requestType_ != "GETFILE " && requestType_ != "GET_FILE") result.number = 7;
  if (isNew && loginObject_[0] == ' ') result.number = 2001058;
  key_ = fileRequestKey(requestId_);
  return result;
}

FileRequestResult GetFile::readError(int code, std::int32_t number) const {
  return fileError(fileName_, number, code);
}

FileRequestResult GetFile::openFile(OtherUser* user) {
  if (user != nullptr) {
    if (std::optional<UserContextError> error = user->change()) {
      return {error->number, error->inserts};
    }
  }
  const std::string name = localName(fileName_);
  int code = 0;
  if (sys::isForeignPath(fileName_.c_str())) {
    code = platform::ERROR_PATH_NOT_FOUND;
  } else {
    try {
      // Reached by the one walk: a link is followed only by its rule.
      const sys::WalkedEntry entry = sys::openNamedEntry(
          user != nullptr ? user->resolve(name) : name, sys::LinkRule::kProtected);
      file_ = sys::openFile(entry, sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING);
    } catch (const sys::IOException& e) {
      code = e.code() > 0 ? e.code() : platform::ERROR_ACCESS_DENIED;
    }
  }
  if (user != nullptr) user->revert();
  if (code != 0) return readError(code, 11402);
  struct stat st;
  if (::fstat(static_cast<int>(file_.handle), &st) != 0) {
    const int err = platform::codeFromErrno(errno);
    file_.close();
    return readError(err, 11433);
  }
  endLimit_ = st.st_size;
  if (fileType_ == 'T') return initTextFile();
  return {};
}

FileRequestResult GetFile::readAt(std::int64_t offset, std::uint8_t* buffer, std::size_t count,
                                  std::size_t& got) const {
  got = 0;
  while (got < count) {
    const ssize_t n = ::pread(static_cast<int>(file_.handle), buffer + got, count - got,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(platform::codeFromErrno(errno), errno == EINVAL ? 11447 : 11433);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::int64_t GetFile::roundedSize() const {
  struct stat st;
  if (::fstat(static_cast<int>(file_.handle), &st) != 0) return endLimit_;
  return st.st_size - st.st_size % static_cast<std::int64_t>(encoding_->separatorLength);
}

FileRequestResult GetFile::initTextFile() {
  std::uint8_t start[4] = {};
  std::size_t got = 0;
  if (FileRequestResult e = readAt(0, start, sizeof start, got)) return e;
  for (const Encoding& entry : kEncodings) {
    if (got >= entry.bomLength && std::memcmp(start, entry.bom, entry.bomLength) == 0) {
      encoding_ = &entry;
      break;
    }
  }
  endLimit_ = roundedSize();
  recordsDelivered_ = 0;
  if (readDirection_ == 'E') return findTail();
  headEnd_ = 0;
  linesCounted_ = 0;
  tailStart_ = 0;
  return countLines();
}

// Counts lines on from headEnd up to endLimit until records are counted;
// then the readable window ends after them.
FileRequestResult GetFile::countLines() {
  const std::size_t step = encoding_->separatorLength;
  std::vector<std::uint8_t> piece(kPiece);
  while (linesCounted_ < records_ && headEnd_ < endLimit_) {
    const std::int64_t from = headEnd_ - headEnd_ % static_cast<std::int64_t>(step);
    // A hole (zeros never written) holds no line end: counting goes on
    // where the file's data does.
    const std::int64_t data = platform::dataFrom(static_cast<int>(file_.handle), from);
    if (const std::int64_t past =
            std::min(data - data % static_cast<std::int64_t>(step), endLimit_);
        past > from) {
      headEnd_ = past;
      continue;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(kPiece, endLimit_ - from));
    std::size_t got = 0;
    if (FileRequestResult e = readAt(from, piece.data(), want, got)) return e;
    if (got < step) break;
    std::size_t i = static_cast<std::size_t>(headEnd_ - from);
    for (; i + step <= got && linesCounted_ < records_; i += step) {
      if (std::memcmp(piece.data() + i, encoding_->separator, step) == 0) {
        ++linesCounted_;
        headEnd_ = from + static_cast<std::int64_t>(i + step);
      }
    }
    if (linesCounted_ < records_) headEnd_ = from + static_cast<std::int64_t>(i);
  }
  // headEnd marks the end of the last whole line only once records are counted.
  if (linesCounted_ >= records_) endLimit_ = headEnd_;
  return {};
}

bool GetFile::inHole(std::int64_t from, std::int64_t end) const {
  return platform::dataFrom(static_cast<int>(file_.handle), from) >= end;
}

// The start of the last records lines: the position after the records-th
// separator counted from the end (one ending at endLimit does not count).
FileRequestResult GetFile::findTail() {
  const std::size_t step = encoding_->separatorLength;
  tailStart_ = records_ <= 0 ? endLimit_ : 0;
  std::int64_t counted = 0;
  std::vector<std::uint8_t> piece(kPiece);
  std::int64_t end = endLimit_;
  while (counted < records_ && end > 0) {
    std::int64_t from = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(kPiece));
    // A hole (zeros never written) holds no line end: the count goes on
    // before it, where the data ends.
    if (inHole(from, end)) {
      std::int64_t low = 0;  // the hole begins at or after low, at or before from
      while (low < from) {
        const std::int64_t middle = low + (from - low) / 2;
        if (inHole(middle, end)) {
          from = middle;
        } else {
          low = middle + 1;
        }
      }
      end = from - from % static_cast<std::int64_t>(step);
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(end - from);
    std::size_t got = 0;
    if (FileRequestResult e = readAt(from, piece.data(), want, got)) return e;
    if (got < want) return readError(platform::ERROR_HANDLE_EOF, 11433);
    for (std::size_t i = want; i >= step && counted < records_; i -= step) {
      const std::size_t at = i - step;
      if (from + static_cast<std::int64_t>(i) == endLimit_) continue;
      if (std::memcmp(piece.data() + at, encoding_->separator, step) == 0) {
        ++counted;
        tailStart_ = from + static_cast<std::int64_t>(i);
      }
    }
    end = from;
  }
  if (counted < records_) tailStart_ = 0;
  return {};
}

FileRequestResult GetFile::nextBlock(std::vector<std::uint8_t>& block) {
  return fileType_ == 'T' ? textBlock(block) : binaryBlock(block);
}

namespace {

void finishBlock(std::vector<std::uint8_t>& block, std::int64_t remaining, std::int64_t pos) {
  const std::size_t dataLength = block.size() - kFileBlockHeaderSize;
  if (remaining < 0 || (dataLength == 0 && remaining > 0)) remaining = 0;
  putLittle(block.data(), static_cast<std::uint64_t>(remaining), 8);
  putLittle(block.data() + 8, static_cast<std::uint64_t>(pos), 8);
  putLittle(block.data() + 16, dataLength, 4);
}

}  // namespace

FileRequestResult GetFile::binaryBlock(std::vector<std::uint8_t>& block) {
  const std::int64_t left = std::max<std::int64_t>(0, endLimit_ - pos_);
  const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(blockSize_, left));
  block.assign(kFileBlockHeaderSize + want, 0);
  std::size_t got = 0;
  if (pos_ < 0) return readError(platform::ERROR_INVALID_PARAMETER, 11447);
  if (FileRequestResult e = readAt(pos_, block.data() + kFileBlockHeaderSize, want, got)) {
    return e;
  }
  block.resize(kFileBlockHeaderSize + got);
  pos_ += static_cast<std::int64_t>(got);
  finishBlock(block, endLimit_ - pos_, pos_);
  return {};
}

FileRequestResult GetFile::textBlock(std::vector<std::uint8_t>& block) {
  const std::size_t step = encoding_->separatorLength;
  if (readDirection_ == 'B') {
    if (linesCounted_ < records_ && pos_ != 0) {
      const std::int64_t size = roundedSize();
      if (size > endLimit_) {
        endLimit_ = size;
        if (FileRequestResult e = countLines()) return e;
      }
    }
  }
  std::size_t prefix = 0;
  block.assign(kFileBlockHeaderSize, 0);
  if (readDirection_ != 'B' && pos_ == 0 && tailStart_ > 0) {
    prefix = std::min<std::size_t>(encoding_->bomLength, static_cast<std::size_t>(blockSize_));
    block.insert(block.end(), encoding_->bom, encoding_->bom + prefix);
    tailStart_ -= static_cast<std::int64_t>(prefix);
  }
  const std::int64_t offset = pos_ + static_cast<std::int64_t>(prefix) + tailStart_;
  if (offset < 0) return readError(platform::ERROR_INVALID_PARAMETER, 11447);
  const std::int64_t left = std::max<std::int64_t>(0, endLimit_ - offset);
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::int64_t>(blockSize_ - static_cast<std::int64_t>(prefix), left));
  block.resize(kFileBlockHeaderSize + prefix + want);
  std::uint8_t* data = block.data() + kFileBlockHeaderSize + prefix;
  std::size_t got = 0;
  if (FileRequestResult e = readAt(offset, data, want, got)) return e;

  // Cut after the last whole line that may still be delivered.
  const std::int64_t allowed = records_ - recordsDelivered_;
  std::int64_t lines = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i + step <= got && lines < allowed; i += step) {
    if (std::memcmp(data + i, encoding_->separator, step) == 0) {
      ++lines;
      cut = i + step;
    }
  }
  if (lines < allowed && cut < got && offset + static_cast<std::int64_t>(got) == endLimit_) {
    ++lines;
    cut = got;
  }
  if (lines == 0 && allowed > 0) return {2001057, ""};
  block.resize(kFileBlockHeaderSize + prefix + cut);
  pos_ += static_cast<std::int64_t>(prefix + cut);
  recordsDelivered_ += lines;
  finishBlock(block, endLimit_ - pos_ - tailStart_, pos_);
  return {};
}

}  // namespace jx7
