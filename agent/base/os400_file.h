// Record files of IBM i (its QSYS library file system). They do not exist on
// this platform: every record operation and every attempt to open a QSYS name
// is refused with code 50 (not supported). A QSYS name of the form
// LIBRARY/FILE(MEMBER) is still parsed first, so that a malformed one is
// reported as an invalid file name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/buffer.h"
#include "agent/base/tstring.h"

namespace os400 {

// Throws sys::IOException with code 50 (ERROR_NOT_SUPPORTED) and no source.
[[noreturn]] void throwNotSupported();

class FileName {
 public:
  // The integrated-file-system path of a QSYS name ("/QSYS.LIB/LIB.LIB/FILE.FILE"
  // or ".../FILE.FILE/MEMBER.MBR"; the name upper-cased). A name whose parts
  // cannot be cut out throws RuntimeException "Invalid file name '<name>'".
  static tstring parse(const tstring& name);
  // Parses the name and then refuses it as not supported; never returns.
  [[noreturn]] static void validate(const tstring& name);
};

class AS400File {
 public:
  virtual ~AS400File() = default;
  // The last record read.
  virtual const Buffer& recordBuffer() = 0;
  virtual void read() = 0;
  virtual void write(const void* record, std::size_t length) = 0;
  virtual void update(const void* record, std::size_t length) = 0;
  virtual void remove() = 0;
  virtual void position(std::int64_t record) = 0;
  virtual bool isOpen() = 0;
  virtual void close() = 0;
  virtual std::int64_t recordLength() = 0;
  virtual bool isEndOfFile() = 0;

  const tstring& getName() const noexcept { return name_; }

 protected:
  tstring name_;
};

class RecordFile : public AS400File {};

class SequentialFile : public RecordFile {
 public:
  // Stores the name as given. A name that starts with "/QSYS.LIB" (in any
  // case) is refused as validate() does; any other name is accepted.
  void open(const tstring& name);

  const Buffer& recordBuffer() override { return record_; }
  void read() override { throwNotSupported(); }
  void write(const void*, std::size_t) override { throwNotSupported(); }
  void update(const void*, std::size_t) override { throwNotSupported(); }
  void remove() override { throwNotSupported(); }
  void position(std::int64_t) override { throwNotSupported(); }
  bool isOpen() override { return false; }
  void close() override {}
  std::int64_t recordLength() override { return 0; }
  bool isEndOfFile() override { return false; }

 private:
  Buffer record_{nullptr, 0};
};

}  // namespace os400
