// rep::ReportEntry, one report transfer of the report module: the file the
// server asked for (opened as the request's user when it names one, else as
// the agent without following a symbolic link; only a regular file, opened
// without waiting), cut into blocks of whole CR LF lines, optionally only the
// lines that match a pattern, every byte translated through a code table,
// with a record limit and a last block made of the file's final lines.
//
// An entry belongs to one thread at a time: the loop thread, or the worker
// thread that serves a request naming a user while the entry is out of the
// module's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/descriptor.h"
#include "agent/base/line_reader.h"
#include "agent/base/path.h"
#include "agent/base/principal.h"
#include "agent/base/tstring.h"

namespace msg {
class View;
}

namespace rep {

// The largest block: the reader's buffer, and what a REP_DATA carries at most.
inline constexpr std::int32_t kMaxBlockSize = 8192;

class ReportEntry {
 public:
  ReportEntry();
  ~ReportEntry();
  ReportEntry(const ReportEntry&) = delete;
  ReportEntry& operator=(const ReportEntry&) = delete;

  // The file is the entry of the open directory `directory` (taken: closed
  // with the entry) named by the last component of the name open is given:
  // opened and removed there, as the agent, never through the name's path.
  void holdDirectory(int directory) noexcept;
  // Opens `fileName` with the settings of the REP_GET `request`: as `user`
  // (logged on already; its token is kept for deleteFile) or, without one,
  // as the agent. sys::IOException when the file cannot be opened.
  void open(const tstring& fileName, const msg::View& request, const sys::UserPrincipal* user);
  // Fills up to `length` bytes of `output` with whole lines and CR LF; a
  // `skip` of 0 switches the record limit on. The bytes placed (0: nothing
  // more). sys::IOException when reading fails.
  int readRepFile(std::uint8_t* output, int length, int skip);
  // Fills up to `length` bytes with the last lines of the file; the bytes
  // placed (0 when closed or nothing is left). sys::IOException.
  int readRepFileLast(std::uint8_t* output, int length);
  // Closes the file (a failure is traced) and frees the pending line.
  void close();
  // With erase: closes and removes the file (as its user when it was opened
  // as one). sys::IOException when it cannot be removed.
  void deleteFile();
  bool isOpen() const noexcept { return !file_.isClosed(); }
  // Copies `length` bytes translated through the code table.
  void translateInto(std::uint8_t* to, const char* from, std::size_t length) const;

  std::int32_t id = 0;
  std::int32_t blockSize = 0;
  std::int32_t maxRecords = 0;
  std::int32_t maxBlock = 0;
  std::int64_t records = 0;
  std::int64_t fileSize = 0;
  std::int64_t transferred = 0;
  bool maxRecordsReached = false;
  bool erase = false;
  bool crlfPending = false;
  bool impersonated = false;
  tstring pattern;
  unsigned char codeTable[256];
  sys::Path path;

 private:
  // The next line without its line end: 0 at the end of the file, 1 when it
  // lies in the reader's buffer (`text`, `length`), 2 when it was assembled
  // in the pending line.
  int readLine(const char*& text, std::int32_t& length);
  bool matches(const char* text, std::size_t length) const;
  // The held directory (-1: none) and the file's name in it.
  int heldDirectory_ = -1;
  std::string heldName_;
  std::size_t pendingSize() const noexcept { return pending_.size() - pendingStart_; }
  char* pendingData() noexcept { return pending_.data() + pendingStart_; }
  void dropPending(std::size_t count);
  void clearPending() noexcept;

  sys::descriptor file_;
  LineNumberReader reader_;
  std::int64_t consumed_ = 0;  // bytes the reader handed out, line ends included
  std::vector<char> pending_;
  std::size_t pendingStart_ = 0;                   // bytes of pending_ already sent
  std::unique_ptr<sys::UserPrincipal> principal_;  // the user it was opened as
};

}  // namespace rep
