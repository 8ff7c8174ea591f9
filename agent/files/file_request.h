// File requests: the server asks for a file's contents block by block, in XML
// text in the "<jx-env request=" envelope whose CDATA section carries a
// base64-encoded 740-byte request record. A GetFile is one such request
// across its messages: update() reads each message, openFile() opens the
// file (as the request's user when there is one), nextBlock() gives the next
// data block. Whole binary files are served, and text files a number of lines
// at a time from the start or from the end; counting lines passes over the
// holes of a sparse file (zeros never written hold no line end) unread.
//
// The replies are XML built here with the texts they insert escaped. All of
// it blocks on the file system: the module runs it on a worker thread, one
// thread at a time per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/descriptor.h"

namespace jx7 {

class OtherUser;

// The request record's size, and the longest CDATA text that can hold it.
inline constexpr std::size_t kFileRequestRecordSize = 740;
inline constexpr std::size_t kFileRequestMaxCdata = 1364;
// The data block's header: remaining_bytes, pos, datalen.
inline constexpr std::size_t kFileBlockHeaderSize = 20;

// A message number with its insert ("a|b|"); number 0 is success.
struct FileRequestResult {
  std::int32_t number = 0;
  std::string insert;
  explicit operator bool() const noexcept { return number != 0; }
};

// The request id of a message: the text after the first `request="` up to
// the next '"', at most 63 characters; none when there is no such text.
std::optional<std::string> fileRequestId(std::string_view message);
// The request's key: CRC-32/BZIP2 over the 64-byte id field (the id, its NUL
// and zero padding).
std::uint32_t fileRequestKey(const std::string& requestId);

// Escapes & < > " for an XML attribute.
std::string xmlEscape(std::string_view text);
// The data reply: the block (header and data) in base64.
std::string fileDataReply(const std::string& requestId, const std::vector<std::uint8_t>& block);
// The error reply with the message number and its insert.
std::string fileErrorReply(const std::string& requestId, std::int32_t number,
                           const std::string& insert);

// The login object of a RES_DATA message: its type (8 characters), name
// (200), the user's login text and the encrypted password (ten digits of its
// length and the cipher text), for OtherUser and the password decryption.
struct LoginRecord {
  std::string type;
  std::string name;
  std::string login;
  std::string encryptedPassword;
};
// Reads RES_DATA (`length` bytes received). Nothing when the content, or the
// password its length field announces, does not lie within the message: a
// format error 8 of the request.
std::optional<LoginRecord> readLoginRecord(const std::uint8_t* message, std::size_t length);

class GetFile {
 public:
  // A text file's byte order mark and line separator.
  struct Encoding;

  // `maxBlockSize`: the largest blocksize whose reply fits a frame.
  explicit GetFile(std::int64_t maxBlockSize) : maxBlockSize_(maxBlockSize) {}
  ~GetFile();
  GetFile(const GetFile&) = delete;
  GetFile& operator=(const GetFile&) = delete;

  // Reads a request message; `isNew` for the first one of the request. A
  // format error n is 2001055 with the insert "n|"; 2001056 a position that
  // is not the request's; 7 a wrong request type; 2001058 a new request
  // without a login object.
  FileRequestResult update(std::string_view message, bool isNew);

  // Opens the file: as `user` (a file name relative to the user's home) when
  // given, else as the agent. Only a regular file is opened, without waiting:
  // anything else is 11402.
  FileRequestResult openFile(OtherUser* user);
  bool isOpen() const noexcept { return !file_.isClosed(); }
  // The next block (header and data) into `block`; its remaining_bytes 0
  // marks the last one.
  FileRequestResult nextBlock(std::vector<std::uint8_t>& block);

  const std::string& requestId() const noexcept { return requestId_; }
  std::uint32_t key() const noexcept { return key_; }
  std::int32_t userNumber() const noexcept { return userNumber_; }
  const std::string& fileName() const noexcept { return fileName_; }
  const std::string& loginObject() const noexcept { return loginObject_; }  // 200 bytes
  std::int16_t client() const noexcept { return client_; }
  std::int64_t position() const noexcept { return pos_; }

 private:
  FileRequestResult readError(int code, std::int32_t number) const;
  FileRequestResult initTextFile();
  FileRequestResult countLines();
  FileRequestResult findTail();
  // Whether the file holds only a hole (zeros never written) from `from` to `end`.
  bool inHole(std::int64_t from, std::int64_t end) const;
  FileRequestResult textBlock(std::vector<std::uint8_t>& block);
  FileRequestResult binaryBlock(std::vector<std::uint8_t>& block);
  FileRequestResult readAt(std::int64_t offset, std::uint8_t* buffer, std::size_t count,
                           std::size_t& got) const;
  std::int64_t roundedSize() const;

  std::int64_t maxBlockSize_;
  std::string requestId_;
  std::uint32_t key_ = 0;
  std::int32_t userNumber_ = 0;
  std::string requestType_;
  std::string fileName_;
  std::int32_t blockSize_ = 0;
  std::int32_t records_ = 0;
  std::int64_t pos_ = 0;
  std::string loginObject_;
  std::int16_t client_ = 0;
  char fileType_ = 0;
  char readDirection_ = 0;

  sys::descriptor file_;
  std::int64_t endLimit_ = 0;
  const Encoding* encoding_ = nullptr;
  std::int64_t headEnd_ = 0;
  std::int64_t linesCounted_ = 0;
  std::int64_t tailStart_ = 0;
  std::int64_t recordsDelivered_ = 0;
};

}  // namespace jx7
