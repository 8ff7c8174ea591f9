// The build of a status store: the records of a single source file, or the
// scan of a source directory (depth first, in the order the directory lists
// its entries) and one record per file found. The records and names are
// written first and counted in the header last, so that a build that stops
// halfway leaves a store that loads as empty, never one that points at
// bytes that are not there.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/file_attributes.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path_walk.h"
#include "agent/base/trace.h"
#include "agent/core/function_trace.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_io.h"
#include "agent/filetransfer/store_layout.h"
#include "agent/filetransfer/store_session.h"
#include "platform/errors.h"

namespace ft {

using namespace layout;

namespace {

// Records and names go to the file in pieces of this size.
constexpr std::size_t kWritePiece = 256 * 1024;
constexpr std::int64_t kMaxStoreSize = 0x7FFFFFFF;

tstring numberText(std::int64_t value) { return tstring::valueOf(static_cast<long long>(value)); }

[[noreturn]] void throwBuildOutOfMemory(std::size_t bytes) {
  char text[80];
  std::snprintf(text, sizeof text, "Unable to allocate memory %zubbytes.", bytes);
  throw OutOfMemoryException(text);
}

// Writes the report lines of a build in large pieces (and whatever else is
// written meanwhile), also when the build fails.
class ReportBatch {
 public:
  explicit ReportBatch(Report& report) : report_(report) { report_.beginBatch(); }
  ~ReportBatch() {
    try {
      report_.endBatch();
    } catch (const sys::IOException&) {
      // The build has failed already; the lines stay queued.
    }
  }
  void end() { report_.endBatch(); }

 private:
  Report& report_;
};

}  // namespace

struct StatusStore::ScanEntry {
  std::int64_t size;
  std::uint32_t nameAt;      // in the name area
  std::uint32_t nameLength;  // with its NUL
  char type;
};

// One pass over a source directory, collecting the entries to send.
class StatusStore::Scan {
 public:
  Scan(std::int32_t runId, const tstring& mask, bool recursive, bool directories)
      : runId_(runId),
        mask_(mask.equals("*") ? tstring() : mask),
        recursive_(recursive),
        directories_(directories) {}

  // The source directory as the request names it (or as the caller walked
  // it: `walked`); below it, directories are opened relative to their
  // parent, never through a link.
  void fill(const sys::Path& directory, const sys::WalkedDirectory* walked) {
    std::unique_ptr<sys::DirectoryStream> stream;
    try {
      stream = walked != nullptr
                   ? std::make_unique<sys::DirectoryStream>(*walked, directory, tstring())
                   : std::make_unique<sys::DirectoryStream>(directory, nullptr, tstring());
    } catch (const sys::IOException& e) {
      throw jx7::JXException(63014, entryInserts(directory, e));
    }
    list(*stream, directory);
  }

  void list(sys::DirectoryStream& stream, const sys::Path& directory) {
    for (;;) {
      bool more = false;
      try {
        more = stream.next();
      } catch (const sys::IOException& e) {
        throw jx7::JXException(63014, entryInserts(directory, e));
      }
      if (!more) return;
      const sys::Path entry = stream.current();
      bool enter = false;
      try {
        enter = take(stream);
      } catch (const sys::IOException& e) {
        throw jx7::JXException(11481, entryInserts(entry, e));
      }
      if (!enter) continue;
      std::unique_ptr<sys::DirectoryStream> below;
      try {
        below = std::make_unique<sys::DirectoryStream>(stream, tstring());
      } catch (const sys::IOException& e) {
        throw jx7::JXException(63014, entryInserts(entry, e));
      }
      list(*below, entry);
    }
  }

  std::vector<ScanEntry> entries;
  std::string names;
  std::int32_t directoryCount = 0;

 private:
  tstring entryInserts(const sys::Path& path, const sys::IOException& e) const {
    tstring text;
    text.appendInsert(runId_);
    text.append(path.getText());
    text.append('|');
    text.append(e.what());
    text.append('|');
    return text;
  }

  // Records the stream's current entry when it is to be sent; true when it
  // is a directory to enter. Attributes are read relative to the directory.
  bool take(const sys::DirectoryStream& stream) {
    const sys::Path& entry = stream.current();
    const sys::BasicFileAttributes attributes(stream);
    std::int64_t size = attributes.size();
    const bool directory = attributes.isDirectory();
    bool regular = attributes.isRegularFile();
    if (attributes.isSymbolicLink()) {
      // Below the source no link is followed while the agent acts as itself.
      // Acting as a user, a link the rule of protected links follows to a
      // file is that file; a link to a directory is never entered.
      const char* name = entry.c_str() + entry.namePosition();
      struct stat target;
      if (!sys::followsLink(stream.descriptor(), name, sys::treeLinkRule(), target) ||
          S_ISDIR(target.st_mode)) {
        return skip(entry, "link");
      }
      size = target.st_size;
      regular = S_ISREG(target.st_mode);
    }
    if (directory) {
      if (!recursive_) return false;
      if (directories_) {
        add(entry, 'D', 0);
        ++directoryCount;
        log(63056, entry);
      }
      return true;
    }
    // Pipes, sockets and devices have no end to send.
    if (!regular) return skip(entry, "special file");
    const std::int64_t at = entry.namePosition();
    const tstring& text = entry.getText();
    const char* name = text.c_str() + (at > 0 ? at : 0);
    const std::size_t nameLength = text.length() - static_cast<std::size_t>(at > 0 ? at : 0);
    if (!sys::matchesMask(name, nameLength, mask_.c_str(), mask_.length(), false)) return false;
    add(entry, 'F', size);
    log(11493, entry);
    return false;
  }

  bool skip(const sys::Path& entry, const char* what) const {
    if (jx7::traceAt(jx7::kTraceFileTransfer, '2')) {
      jx7::agentTrace().trace("FT(%d): %s '%s' skipped.", runId_, what, entry.c_str());
    }
    return false;
  }

  void add(const sys::Path& entry, char type, std::int64_t size) {
    const tstring& text = entry.getText();
    if (names.size() + text.length() + 1 > static_cast<std::size_t>(kMaxStoreSize)) {
      throwBuildOutOfMemory(names.size() + text.length() + 1);
    }
    entries.push_back(ScanEntry{size, static_cast<std::uint32_t>(names.size()),
                                static_cast<std::uint32_t>(text.length() + 1), type});
    names.append(text.c_str(), text.length());
    names.push_back('\0');
  }

  void log(std::uint32_t number, const sys::Path& entry) {
    // One buffer for every line of the scan: no allocation per file.
    line_.clear();
    line_ += std::to_string(runId_);
    line_ += '|';
    line_.append(entry.c_str(), entry.getText().length());
    line_ += '|';
    line_ += std::to_string(entries.size() - 1);
    line_ += '|';
    jx7::agentLog().log(number, line_.c_str(), static_cast<long long>(line_.size()));
  }

  std::int32_t runId_;
  tstring mask_;
  bool recursive_;
  bool directories_;
  std::string line_;
};

void StatusStore::build(const sys::Path& source, const tstring& mask, bool recursive,
                        bool several) {
  if (!several) {
    // The source as the request names it: a link the rule of protected links
    // follows is the file it names.
    const tstring& text = source.getText();
    build(source, sys::openNamedEntry(std::string_view(text.c_str(), text.length()),
                                      sys::LinkRule::kProtected));
    return;
  }
  jx7::FunctionTrace scope("ft::StatusStore::build", jx7::kTraceFileTransfer);
  checkWritable();
  buildScan(source, nullptr, mask, recursive);
}

void StatusStore::build(const sys::Path& source, const sys::WalkedDirectory& walked,
                        const tstring& mask, bool recursive) {
  jx7::FunctionTrace scope("ft::StatusStore::build", jx7::kTraceFileTransfer);
  checkWritable();
  buildScan(source, &walked, mask, recursive);
}

void StatusStore::build(const sys::Path& source, const sys::WalkedEntry& checked) {
  jx7::FunctionTrace scope("ft::StatusStore::build", jx7::kTraceFileTransfer);
  checkWritable();
  buildOne(source, checked);
}

void StatusStore::checkWritable() const {
  if (header_ == nullptr || readOnly_ || file_.isClosed()) {
    throw sys::IOException(platform::ERROR_INVALID_HANDLE);
  }
}

void StatusStore::buildOne(const sys::Path& source, const sys::WalkedEntry& checked) {
  const std::int64_t size = sys::BasicFileAttributes(checked).size();
  const tstring& name = source.getText();
  const std::size_t nameLength = name.length() + 1;
  constexpr std::size_t kNameAt = kHeaderSize + kRecordSize;
  if (kNameAt + nameLength > static_cast<std::size_t>(kMaxStoreSize))
    throwBuildOutOfMemory(nameLength);
  std::vector<std::uint8_t> bytes(kRecordSize + nameLength, 0);
  put32(bytes.data() + kRecType, 'F');
  put64(bytes.data() + kRecSourceSize, static_cast<std::uint64_t>(size));
  put32(bytes.data() + kRecNameLength, static_cast<std::uint32_t>(nameLength));
  put32(bytes.data() + kRecNameOffset, kNameAt);
  std::memcpy(bytes.data() + kRecordSize, name.c_str(), name.length());
  writeAt(file_, kHeaderSize, bytes.data(), bytes.size());
  file_.state.position = kNameAt + nameLength;
  report_.writeValue(11125, std::string_view(name.c_str(), name.length()), 0);
  finishBuild(static_cast<std::int32_t>(kNameAt + nameLength), 1, 0);
}

void StatusStore::buildScan(const sys::Path& source, const sys::WalkedDirectory* walked,
                            const tstring& mask, bool recursive) {
  StoreSession* s = session();
  Scan scan(getRunId(), mask, recursive, s != nullptr && s->transfersDirectories());
  try {
    scan.fill(source, walked);
    const std::size_t count = scan.entries.size();
    if (count == 0) {
      finishBuild(0, 0, 0);
      return;
    }
    const std::size_t namesAt = kHeaderSize + count * kRecordSize;
    if (namesAt + scan.names.size() > static_cast<std::size_t>(kMaxStoreSize)) {
      throwBuildOutOfMemory(namesAt + scan.names.size());
    }
    // The records in scan order, then the names in the same order.
    std::vector<std::uint8_t> piece;
    piece.reserve(std::min(kWritePiece, count * kRecordSize));
    std::size_t at = kHeaderSize;
    for (std::size_t i = 0; i < count; ++i) {
      const ScanEntry& e = scan.entries[i];
      const std::size_t r = piece.size();
      piece.resize(r + kRecordSize, 0);
      std::uint8_t* record = piece.data() + r;
      put32(record + kRecOid, static_cast<std::uint32_t>(i));
      put32(record + kRecType, static_cast<unsigned char>(e.type));
      put64(record + kRecSourceSize, static_cast<std::uint64_t>(e.size));
      put32(record + kRecNameLength, e.nameLength);
      put32(record + kRecNameOffset, static_cast<std::uint32_t>(namesAt + e.nameAt));
      if (piece.size() + kRecordSize > kWritePiece || i + 1 == count) {
        writeAt(file_, static_cast<std::int64_t>(at), piece.data(), piece.size());
        at += piece.size();
        piece.clear();
      }
    }
    writeAt(file_, static_cast<std::int64_t>(namesAt), scan.names.data(), scan.names.size());
    const std::size_t end = namesAt + scan.names.size();
    file_.state.position = end;
    {
      ReportBatch batch(report_);
      for (const ScanEntry& e : scan.entries) {
        report_.writeValue(e.type == 'D' ? 63060 : 11125,
                           std::string_view(scan.names.data() + e.nameAt, e.nameLength - 1), 0);
      }
      batch.end();
    }
    finishBuild(static_cast<std::int32_t>(end), static_cast<std::int32_t>(count),
                scan.directoryCount);
  } catch (const std::bad_alloc&) {
    throwBuildOutOfMemory(scan.names.size() + scan.entries.size() * sizeof(ScanEntry));
  }
}

void StatusStore::finishBuild(std::int32_t dataLength, std::int32_t records,
                              std::int32_t directories) {
  // The view then covers what was written, so that the records can be read
  // before the store is loaded.
  if (static_cast<std::size_t>(dataLength) > mapped_) {
    header_ = nullptr;
    statistic_.clear();
    view_.reset();
    mapped_ = 0;
    view_ = std::make_unique<sys::MappedBuffer>(file_, static_cast<std::size_t>(dataLength));
    mapped_ = view_->size;
    header_ = view_->bytes();
    if (StoreSession* s = session()) statistic_.initializeIntern(*s);
  }
  // The length before the count: a store cut short between the two loads
  // as one without records.
  storeShared<std::int32_t>(header_ + kHdrDataLength, dataLength);
  storeShared<std::int32_t>(header_ + kHdrRecordCount, records);
  report_.writeValue(11126, numberText(records - directories).c_str(), 0);
  if (StoreSession* s = session(); s != nullptr && s->transfersDirectories()) {
    report_.writeValue(63061, numberText(directories).c_str(), 0);
  }
}

}  // namespace ft
