#include "agent/filetransfer/status_store.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "agent/base/crc32.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/state_directory.h"
#include "agent/filetransfer/control_block.h"
#include "agent/filetransfer/store_io.h"
#include "agent/filetransfer/store_layout.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "platform/event_log.h"

namespace ft {

using namespace layout;

// ------------------------------------------------------------------ records

namespace {

// A slot's length byte: 24 when a point is set, 0 when none.
constexpr std::uint8_t kSlotSet = kRestartPointBytes;

RestartPoint readSlot(const std::uint8_t* slot) noexcept {
  RestartPoint point{loadShared<std::int64_t>(slot + kSlotPosition), {}};
  const std::uint64_t a = loadShared<std::uint64_t>(slot + kSlotDigest);
  const std::uint64_t b = loadShared<std::uint64_t>(slot + kSlotDigest + 8);
  std::memcpy(point.digest.data(), &a, 8);
  std::memcpy(point.digest.data() + 8, &b, 8);
  return point;
}

void writeSlot(std::uint8_t* slot, const RestartPoint* point) noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (point != nullptr) {
    std::memcpy(&a, point->digest.data(), 8);
    std::memcpy(&b, point->digest.data() + 8, 8);
  }
  // The length byte last: a reader sees the old length or the whole new point.
  storeShared<std::uint64_t>(slot + kSlotPosition,
                             point != nullptr ? static_cast<std::uint64_t>(point->position) : 0);
  storeShared<std::uint64_t>(slot + kSlotDigest, a);
  storeShared<std::uint64_t>(slot + kSlotDigest + 8, b);
  storeShared<std::uint64_t>(slot + 32, 0);
  storeShared<std::uint64_t>(slot, point != nullptr ? kSlotSet : 0);
}

}  // namespace

std::int32_t StatusRecord::oid() const noexcept { return loadShared<std::int32_t>(at_ + kRecOid); }
char StatusRecord::status() const noexcept {
  return static_cast<char>(loadShared<std::uint8_t>(at_ + kRecStatus));
}
void StatusRecord::setStatus(char status) const noexcept {
  storeShared<std::uint32_t>(at_ + kRecStatus, static_cast<unsigned char>(status));
}
char StatusRecord::type() const noexcept {
  return static_cast<char>(loadShared<std::uint8_t>(at_ + kRecType));
}
RestartPoint StatusRecord::sourceRestart() const noexcept {
  return readSlot(at_ + kRecSourceRestart);
}
bool StatusRecord::hasSourceRestart() const noexcept {
  return loadShared<std::uint8_t>(at_ + kRecSourceRestart + kSlotLength) == kSlotSet;
}
void StatusRecord::setSourceRestart(const RestartPoint& point) const noexcept {
  writeSlot(at_ + kRecSourceRestart, &point);
}
void StatusRecord::clearSourceRestart() const noexcept {
  writeSlot(at_ + kRecSourceRestart, nullptr);
}
RestartPoint StatusRecord::destinationRestart() const noexcept {
  return readSlot(at_ + kRecDestRestart);
}
bool StatusRecord::hasDestinationRestart() const noexcept {
  return loadShared<std::uint8_t>(at_ + kRecDestRestart + kSlotLength) == kSlotSet;
}
void StatusRecord::setDestinationRestart(const RestartPoint& point) const noexcept {
  writeSlot(at_ + kRecDestRestart, &point);
}
void StatusRecord::clearDestinationRestart() const noexcept {
  writeSlot(at_ + kRecDestRestart, nullptr);
}
std::int64_t StatusRecord::sourceSize() const noexcept {
  return loadShared<std::int64_t>(at_ + kRecSourceSize);
}
std::int64_t StatusRecord::destinationSize() const noexcept {
  return loadShared<std::int64_t>(at_ + kRecDestSize);
}
void StatusRecord::setDestinationSize(std::int64_t size) const noexcept {
  storeShared<std::int64_t>(at_ + kRecDestSize, size);
}
std::int64_t StatusRecord::records() const noexcept {
  return loadShared<std::int64_t>(at_ + kRecRecords);
}
void StatusRecord::setRecords(std::int64_t records) const noexcept {
  storeShared<std::int64_t>(at_ + kRecRecords, records);
}
std::int32_t StatusRecord::sourceTime() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecSourceTime);
}
void StatusRecord::setSourceTime(std::int32_t seconds) const noexcept {
  storeShared<std::int32_t>(at_ + kRecSourceTime, seconds);
}
std::int32_t StatusRecord::destinationTime() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecDestTime);
}
void StatusRecord::setDestinationTime(std::int32_t seconds) const noexcept {
  storeShared<std::int32_t>(at_ + kRecDestTime, seconds);
}
std::int32_t StatusRecord::messageNumber() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecMessage);
}
void StatusRecord::setMessageNumber(std::int32_t number) const noexcept {
  storeShared<std::int32_t>(at_ + kRecMessage, number);
}
bool StatusRecord::isClosed() const noexcept {
  return loadShared<std::uint8_t>(at_ + kRecClosed) != 0;
}
void StatusRecord::setClosed(bool closed) const noexcept {
  storeShared<std::uint8_t>(at_ + kRecClosed, closed ? 1 : 0);
}
bool StatusRecord::hasErrorInsert() const noexcept {
  return loadShared<std::uint8_t>(at_ + kRecErrorInsert) != 0;
}
void StatusRecord::setErrorInsert(bool error) const noexcept {
  storeShared<std::uint8_t>(at_ + kRecErrorInsert, error ? 1 : 0);
}
std::int32_t StatusRecord::nameLength() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecNameLength);
}
std::int32_t StatusRecord::nameOffset() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecNameOffset);
}
std::int32_t StatusRecord::destinationNameLength() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecDestNameLength);
}
std::int32_t StatusRecord::destinationNameOffset() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecDestNameOffset);
}
std::int32_t StatusRecord::insertLength() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecInsertLength);
}
std::int32_t StatusRecord::insertOffset() const noexcept {
  return loadShared<std::int32_t>(at_ + kRecInsertOffset);
}
bool StatusRecord::hasDestinationName() const noexcept {
  return destinationNameLength() != 0 && destinationNameOffset() != 0;
}
bool StatusRecord::hasMessageInsert() const noexcept {
  return insertLength() != 0 && insertOffset() != 0;
}

// -------------------------------------------------------------------- store

namespace {

// "<text>|" inserts.
tstring storeInserts(std::initializer_list<tstring> values) {
  tstring text;
  for (const tstring& v : values) {
    text.append(v);
    text.append('|');
  }
  return text;
}

[[noreturn]] void throwDamaged(const tstring& path) {
  throw jx7::JXException(63010, storeInserts({path}));
}

}  // namespace

StatusStore::StatusStore() = default;

StatusStore::~StatusStore() { release(); }

tstring StatusStore::base26(std::int32_t id) {
  tstring text = tstring::valueOf(id, 26);
  text.toUpperCase();
  return text;
}

tstring StatusStore::buildPath(const tstring& directory, std::int32_t id, const tstring& prefix) {
  return directory + "/" + prefix + "FT" + base26(id) + ".sts";
}

tstring StatusStore::buildReportPath(const tstring& directory, std::int32_t id,
                                     const tstring& prefix) {
  return directory + "/" + prefix + "O" + base26(id) + ".ftx";
}

namespace {

// Where the agent keeps its own state: the temporary directory where only
// the agent may change it, else a directory of its own.
tstring agentTempDirectory() {
  const tstring directory = jx7::stateDirectory();
  return jx7::AgentContext::instance() != nullptr ? directory : tstring("../Temp/");
}

}  // namespace

tstring StatusStore::buildPath(std::int32_t id) {
  return buildPath(agentTempDirectory(), id, jx7::agentFilePrefix());
}

tstring StatusStore::buildReportPath(std::int32_t id) {
  return buildReportPath(agentTempDirectory(), id, jx7::agentFilePrefix());
}

tstring StatusStore::alternatePrefix() {
  if (!jx7::agentFilePrefix().empty()) return tstring();
  tstring prefix(platform::programName());
  prefix.append('_');
  return prefix;
}

tstring StatusStore::buildAlternatePath(std::int32_t id) {
  const tstring prefix = alternatePrefix();
  return prefix.empty() ? tstring() : buildPath(agentTempDirectory(), id, prefix);
}

tstring StatusStore::findPath(std::int32_t id) {
  const tstring second = buildAlternatePath(id);
  if (!second.empty() && storeFileExists(second)) return second;
  return buildPath(id);
}

std::vector<tstring> StatusStore::findWhereOthersWrite(std::int32_t id) {
  std::vector<tstring> found;
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr || jx7::stateDirectory() == agent->tempPath) return found;
  struct stat st;
  // Named in the log as a person would write it: no doubled '/'.
  tstring directory = agent->tempPath;
  while (directory.length() > 1 && directory.c_str()[directory.length() - 1] == '/') {
    directory = directory.substring(0, directory.length() - 1);
  }
  const tstring prefixes[2] = {jx7::agentFilePrefix(), alternatePrefix()};
  for (std::size_t i = 0; i < 2 && (i == 0 || !prefixes[i].empty()); ++i) {
    for (const tstring& path :
         {buildPath(directory, id, prefixes[i]), buildReportPath(directory, id, prefixes[i])}) {
      if (::lstat(path.c_str(), &st) == 0) found.push_back(path);
    }
  }
  return found;
}

tstring StatusStore::reportPathBeside(const tstring& storePath, std::int32_t id) {
  const std::string_view path(storePath.c_str(), storePath.length());
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // No base-26 digit is a 'T': the last "FT" is the one after the prefix.
  const std::size_t ft = name.rfind("FT");
  if (slash == std::string_view::npos || ft == std::string_view::npos || !name.ends_with(".sts")) {
    return buildReportPath(id);
  }
  const std::string directory(path.substr(0, slash));
  const std::string prefix(name.substr(0, ft));
  return buildReportPath(tstring(directory.c_str(), directory.size()), id,
                         tstring(prefix.c_str(), prefix.size()));
}

std::uint32_t StatusStore::ownerMark(std::string_view agentName) noexcept {
  const std::uint32_t crc = sys::crc32Bzip2(agentName.data(), agentName.size());
  return crc != 0 ? crc : 1;
}

std::uint32_t StatusStore::ownMark() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return ownerMark({});
  return ownerMark(std::string_view(agent->agentName.c_str(), agent->agentName.length()));
}

namespace {

// Why a store's header does not show it to be this agent's for a request
// naming `source` ("" when it does). The names of the default agent are the
// ones every agent used before it had a prefix: there a store that records
// no owner is shown to be this transfer's only by the request's source.
std::string notOwnStore(const std::uint8_t* header, const tstring& source) {
  const std::uint32_t owner = loadShared<std::uint32_t>(header + kHdrOwner);
  if (owner != 0) return owner == StatusStore::ownMark() ? "" : "another agent's store";
  if (!jx7::agentFilePrefix().empty()) return "";
  // Nothing else an earlier release wrote tells its agent apart (the
  // statistic's header numbers are the requests' client and user, alike on
  // every agent of a server): a request naming no source (FTXINF) leaves it.
  if (source.empty()) return "earlier release, no source";
  const auto* stored = reinterpret_cast<const char*>(header + kHdrSource);
  const std::string_view kept(stored, ::strnlen(stored, kSourceArea));
  const std::string_view asked(source.c_str(), std::min(source.length(), kSourceArea - 1));
  return kept == asked ? "" : "earlier release, other source";
}

}  // namespace

std::uint32_t StatusStore::recordedOwner(const tstring& path) {
  const std::string_view name(path.c_str(), path.length());
  const std::size_t at = name.ends_with(".ftx") ? kRepOwner : kHdrOwner;
  sys::descriptor file = openStoreFile(path, sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING);
  std::uint8_t word[4] = {};
  const std::size_t got = readAt(file, static_cast<std::int64_t>(at), word, sizeof word);
  file.close();
  return got == sizeof word ? get32(word) : 0;
}

std::string StatusStore::foreignReason(const tstring& path, const tstring& source) {
  StatusStore probe;
  probe.open(path);
  const std::string why = probe.isMapped() ? notOwnStore(probe.header_, source) : std::string();
  probe.close(false);
  return why;
}

void StatusStore::takeAsOwn(const StoreSession& session, bool earlierMode) {
  const std::string why = notOwnStore(header_, session.sourceSpec());
  if (!why.empty()) {
    throw sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES, why.c_str());
  }
  // Only now is an earlier release's store this agent's to change.
  if (earlierMode) makeStorePrivate(file_);
  // Shown to be this agent's by the request that continues it: marked so.
  if (!session.sourceSpec().empty() && loadShared<std::uint32_t>(header_ + kHdrOwner) == 0) {
    storeShared<std::uint32_t>(header_ + kHdrOwner, ownMark());
  }
}

void StatusStore::release() noexcept {
  header_ = nullptr;
  statistic_.clear();
  if (view_) {
    try {
      view_->unmap();
    } catch (const sys::IOException&) {
    }
    view_.reset();
  }
  mapped_ = 0;
  try {
    file_.close();
  } catch (const sys::IOException&) {
  }
}

std::int64_t StatusStore::fileSize() const {
  struct stat st;
  if (::fstat(static_cast<int>(file_.handle), &st) != 0) {
    const int e = errno;
    throw sys::IOException(platform::codeFromErrno(e), e, "fstat");
  }
  return st.st_size;
}

void StatusStore::open(const tstring& path) {
  jx7::FunctionTrace scope("ft::StatusStore::open", jx7::kTraceFileTransfer);
  release();
  path_ = path;
  readOnly_ = true;
  storedState_ = 0;
  file_ = openStoreFile(path, sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING);
  view_ = std::make_unique<sys::MappedBuffer>(file_, 0, sys::MappedBuffer::Access::kReadOnly);
  mapped_ = view_->size;
  // A file shorter than a header has none; load says so.
  if (mapped_ >= kHeaderSize) header_ = view_->bytes();
}

void StatusStore::open(const tstring& path, StoreSession& session, bool create, bool reload) {
  jx7::FunctionTrace scope("ft::StatusStore::open", jx7::kTraceFileTransfer);
  release();
  path_ = path;
  readOnly_ = false;
  storedState_ = 0;
  bool created = false;
  bool earlierMode = false;
  try {
    if (create) {
      file_ = openStoreFile(path, sys::OPEN_READ | sys::OPEN_WRITE | sys::OPEN_CREATE_NEW);
      created = true;
      std::uint8_t header[kHeaderSize] = {};
      put32(header + kHdrMagic, kMagic);
      put32(header + kHdrRunId, static_cast<std::uint32_t>(session.ftId()));
      put16(header + kHdrVersion, kVersion);
      put32(header + kHdrDataOffset, kDataOffsetValue);
      put32(header + kHdrOwner, ownMark());
      const tstring& source = session.sourceSpec();
      std::memcpy(header + kHdrSource, source.c_str(), std::min(source.length(), kSourceArea - 1));
      writeAt(file_, 0, header, kHeaderSize);
      file_.state.position = kHeaderSize;
    } else {
      file_ = openStoreFile(path, sys::OPEN_READ | sys::OPEN_WRITE | sys::OPEN_REGULAR_NONBLOCKING,
                            &earlierMode);
      file_.state.position = 0;
    }
    mapHeader(true);
    if (!create) {
      checkContent();
      takeAsOwn(session, earlierMode);
    }
    storedState_ =
        static_cast<char>(loadShared<std::uint8_t>(header_ + kHdrStatistic + kStaStatus));
    const tstring reportPath = reportPathBeside(path, session.ftId());
    if (reload) {
      report_.load(session, reportPath);
    } else {
      report_.open(session, reportPath);
    }
    statistic_.initializeIntern(session);
  } catch (...) {
    release();
    // A store this call made goes again, so that the transfer can be retried.
    if (created) {
      try {
        removeStoreFile(path);
      } catch (const sys::IOException&) {
        // The open's own failure is the one the caller reports.
      }
    }
    throw;
  }
}

void StatusStore::mapHeader(bool writable) {
  header_ = nullptr;
  statistic_.clear();
  view_.reset();
  mapped_ = 0;
  const std::int64_t size = fileSize();
  // A session's store is written through its header: it must have one.
  if (size < static_cast<std::int64_t>(kHeaderSize)) throwDamaged(path_);
  view_ = std::make_unique<sys::MappedBuffer>(
      file_, 0,
      writable ? sys::MappedBuffer::Access::kReadWrite : sys::MappedBuffer::Access::kReadOnly);
  mapped_ = view_->size;
  header_ = view_->bytes();
}

void StatusStore::checkContent() const {
  if (header_ == nullptr) throwDamaged(path_);
  if (get32(header_ + kHdrMagic) != kMagic) throwDamaged(path_);
  const auto version = static_cast<std::int16_t>(get16(header_ + kHdrVersion));
  if (version != kVersion) {
    throw jx7::JXException(63011, storeInserts({path_, tstring::valueOf(version), tstring("3")}));
  }
  const std::int64_t count = loadShared<std::int32_t>(header_ + kHdrRecordCount);
  const std::int64_t dataLength = loadShared<std::int32_t>(header_ + kHdrDataLength);
  const std::int64_t size = fileSize();
  if (count < 0 || dataLength < 0) throwDamaged(path_);
  // A store without records has no data; otherwise the records lie inside
  // the data and the data inside the file.
  if (count != 0 || dataLength != 0) {
    if (static_cast<std::int64_t>(kHeaderSize) + count * static_cast<std::int64_t>(kRecordSize) >
            dataLength ||
        dataLength > size || dataLength > static_cast<std::int64_t>(mapped_)) {
      throwDamaged(path_);
    }
  }
  const auto inside = [](std::int64_t offset, std::int64_t length, std::int64_t end) {
    return offset >= 0 && length >= 0 && offset + length <= end;
  };
  for (std::int64_t i = 0; i < count; ++i) {
    const StatusRecord r(header_ + kHeaderSize + i * kRecordSize);
    // Source names lie in the data (they are read through the mapping);
    // destination names and inserts anywhere in the file.
    if (!inside(r.nameOffset(), r.nameLength(), dataLength) ||
        !inside(r.destinationNameOffset(), r.destinationNameLength(), size) ||
        !inside(r.insertOffset(), r.insertLength(), size)) {
      throwDamaged(path_);
    }
  }
}

void StatusStore::load() {
  jx7::FunctionTrace scope("ft::StatusStore::load", jx7::kTraceFileTransfer);
  if (file_.isClosed()) throw sys::IOException(platform::ERROR_INVALID_HANDLE);
  checkContent();
  if (readOnly_) {
    // The shell's view already holds the whole file; it is never extended.
    file_.state.position = static_cast<std::uint64_t>(fileSize());
    return;
  }
  const std::int64_t dataLength = loadShared<std::int32_t>(header_ + kHdrDataLength);
  header_ = nullptr;
  statistic_.clear();
  view_.reset();
  mapped_ = 0;
  // The data and a header's length more (zeros when the file is shorter).
  view_ = std::make_unique<sys::MappedBuffer>(file_,
                                              static_cast<std::size_t>(dataLength) + kHeaderSize);
  mapped_ = view_->size;
  header_ = view_->bytes();
  file_.state.position = static_cast<std::uint64_t>(fileSize());
  if (StoreSession* s = session()) statistic_.initializeIntern(*s);
}

void StatusStore::flush() {
  if (readOnly_) return;
  if (view_ && view_->isMapped() && ::msync(view_->data, view_->size, MS_SYNC) != 0) {
    const int e = errno;
    throw sys::IOException(platform::codeFromErrno(e), e, "msync");
  }
  if (!file_.isClosed() && ::fdatasync(static_cast<int>(file_.handle)) != 0) {
    const int e = errno;
    throw sys::IOException(platform::codeFromErrno(e), e, "fdatasync");
  }
  // A state directory removed meanwhile (a cleaner of /tmp) is made again,
  // and the store and its report are put there: a restart finds them.
  keepAtItsName(path_, file_);
  report_.keepReachable();
}

void StatusStore::close(bool flush) {
  jx7::FunctionTrace scope("ft::StatusStore::close", jx7::kTraceFileTransfer);
  if (flush && header_ != nullptr) {
    try {
      this->flush();
    } catch (const sys::IOException&) {
      // The store stays as the page cache has it.
    }
  }
  // Everything is released even when a step fails; the first failure is
  // reported afterwards.
  std::unique_ptr<sys::IOException> failure;
  header_ = nullptr;
  if (view_) {
    try {
      view_->unmap();
    } catch (const sys::IOException& e) {
      failure = std::make_unique<sys::IOException>(e);
    }
    view_.reset();
  }
  mapped_ = 0;
  try {
    file_.close();
  } catch (const sys::IOException& e) {
    if (!failure) failure = std::make_unique<sys::IOException>(e);
  }
  if (ReportTask* task = report_.releaseTask()) {
    task->cancel();
    if (StoreSession* s = report_.session()) s->moduleTimer().cancel(task);
    delete task;
  }
  report_.close();
  report_.clearBlocks();
  statistic_.clear();
  if (failure) throw sys::IOException(*failure);
}

void StatusStore::remove() {
  jx7::FunctionTrace scope("ft::StatusStore::remove", jx7::kTraceFileTransfer);
  if (!path_.empty()) removeStoreFile(path_);
  report_.deleteReportFile();
}

std::int32_t StatusStore::getRunId() const noexcept {
  return header_ != nullptr ? loadShared<std::int32_t>(header_ + kHdrRunId) : -1;
}
std::int32_t StatusStore::getVersion() const noexcept {
  return header_ != nullptr
             ? static_cast<std::int16_t>(loadShared<std::uint16_t>(header_ + kHdrVersion))
             : 0;
}
std::int32_t StatusStore::getDataOffset() const noexcept {
  return header_ != nullptr ? loadShared<std::int32_t>(header_ + kHdrDataOffset) : 0;
}
std::int32_t StatusStore::getDataLength() const noexcept {
  return header_ != nullptr ? loadShared<std::int32_t>(header_ + kHdrDataLength) : 0;
}
std::int32_t StatusStore::getRecordCount() const noexcept {
  return header_ != nullptr ? loadShared<std::int32_t>(header_ + kHdrRecordCount) : 0;
}
std::int32_t StatusStore::getFinalMessage() const noexcept {
  return header_ != nullptr ? loadShared<std::int32_t>(header_ + kHdrFinalMessage) : 0;
}
void StatusStore::setFinalMessage(std::int32_t number) noexcept {
  if (header_ != nullptr && !readOnly_)
    storeShared<std::int32_t>(header_ + kHdrFinalMessage, number);
}

std::int32_t StatusStore::countOpenRecords() const noexcept {
  std::int32_t open = 0;
  const std::int32_t count = getRecordCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const StatusRecord r = recordAt(i);
    if (r && r.status() != 'C') ++open;
  }
  return open;
}

StatusRecord StatusStore::recordAt(std::int32_t index) const noexcept {
  if (header_ == nullptr || index < 0 || index >= getRecordCount()) return StatusRecord();
  const std::size_t at = kHeaderSize + static_cast<std::size_t>(index) * kRecordSize;
  if (at + kRecordSize > mapped_) return StatusRecord();
  return StatusRecord(header_ + at);
}

StatusRecord StatusStore::findRecord(std::int32_t oid) const noexcept {
  if (const StatusRecord r = recordAt(oid); r && r.oid() == oid) return r;
  const std::int32_t count = getRecordCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const StatusRecord r = recordAt(i);
    if (r && r.oid() == oid) return r;
  }
  return StatusRecord();
}

std::string_view StatusStore::sourceName(StatusRecord record) const noexcept {
  if (!record || header_ == nullptr) return {};
  const std::int64_t length = record.nameLength();
  const std::int64_t offset = record.nameOffset();
  if (length <= 0 || offset < 0 || offset + length > static_cast<std::int64_t>(mapped_)) return {};
  const char* name = reinterpret_cast<const char*>(header_ + offset);
  return std::string_view(name, ::strnlen(name, static_cast<std::size_t>(length)));
}

void StatusStore::writeAtEnd(StatusRecord record, std::size_t lengthField, const char* text,
                             std::size_t length, bool keepFirst) {
  if (!record || text == nullptr || readOnly_ || file_.isClosed()) return;
  if (length == 0) length = std::strlen(text);
  if (length == 0) return;
  std::uint8_t* lengthAt = record.at_ + lengthField;
  std::uint8_t* offsetAt = lengthAt + 4;
  if (keepFirst && loadShared<std::int32_t>(lengthAt) != 0 &&
      loadShared<std::int32_t>(offsetAt) != 0) {
    return;
  }
  try {
    const auto at = static_cast<std::int64_t>(file_.state.position);
    if (length > 0x7FFFFFFF || at + static_cast<std::int64_t>(length) > 0x7FFFFFFF) {
      throw sys::IOException(platform::ERROR_INVALID_PARAMETER);
    }
    writeAt(file_, at, text, length);
    file_.state.position = static_cast<std::uint64_t>(at) + length;
    // The record points at the bytes only once they are in the file.
    storeShared<std::int32_t>(offsetAt, static_cast<std::int32_t>(at));
    storeShared<std::int32_t>(lengthAt, static_cast<std::int32_t>(length));
  } catch (const sys::IOException& e) {
    jx7::agentLog().log(63007, storeInserts({tstring::valueOf(getRunId()), e.what()}).c_str());
  }
}

void StatusStore::writeDestinationName(StatusRecord record, const char* text, std::size_t length) {
  writeAtEnd(record, kRecDestNameLength, text, length, true);
}

void StatusStore::writeMessageInsert(StatusRecord record, const char* text, std::size_t length) {
  writeAtEnd(record, kRecInsertLength, text, length, false);
}

int StatusStore::readStored(StatusRecord record, std::size_t lengthField, char* buffer,
                            std::size_t capacity) {
  if (!record || buffer == nullptr || file_.isClosed()) return 0;
  const std::int32_t length = loadShared<std::int32_t>(record.at_ + lengthField);
  const std::int32_t offset = loadShared<std::int32_t>(record.at_ + lengthField + 4);
  if (length <= 0 || offset <= 0) return 0;
  try {
    const std::size_t n = std::min(static_cast<std::size_t>(length), capacity);
    return static_cast<int>(readAt(file_, offset, buffer, n));
  } catch (const sys::IOException& e) {
    jx7::agentLog().log(63007, storeInserts({tstring::valueOf(getRunId()), e.what()}).c_str());
    return 0;
  }
}

int StatusStore::readDestinationName(StatusRecord record, char* buffer, std::size_t capacity) {
  return readStored(record, kRecDestNameLength, buffer, capacity);
}

int StatusStore::readMessageInsert(StatusRecord record, char* buffer, std::size_t capacity) {
  return readStored(record, kRecInsertLength, buffer, capacity);
}

bool StatusStore::storePartnerRestartPoint(StatusRecord record, const std::uint8_t* slot,
                                           std::size_t length) {
  if (!record || readOnly_) return false;
  if (length == 0) {
    record.clearDestinationRestart();
    return true;
  }
  if (length != kRestartPointBytes || slot == nullptr) {
    jx7::agentLog().trace(
        "FT(%d) OID %d: a restart point of %d bytes from the partner was ignored.", getRunId(),
        record.oid(), static_cast<int>(length));
    return false;
  }
  record.setDestinationRestart(decodeRestartPoint(slot));
  return true;
}

void StatusStore::reportRecord(StatusRecord record) {
  if (!record) return;
  record.setDestinationTime(static_cast<std::int32_t>(sys::installedClock().now()));
  try {
    report_.write(record);
  } catch (const sys::IOException& e) {
    if (statistic_.isSet() && statistic_.state() == 'E') return;
    const tstring text = storeInserts({tstring("writeReport"), e.what()});
    jx7::agentLog().log(2000142, text.c_str());
    if (StoreSession* s = session()) s->setState('E', 2000142, text.c_str());
    try {
      report_.write(2000142, text.c_str(), 0);
    } catch (const sys::IOException&) {
      // Logged above already.
    }
  }
}

jx7::LogicalPacket* StatusStore::newStatisticMessage(bool final) {
  if (!statistic_.isSet()) return nullptr;
  std::vector<std::uint8_t> message = statistic_.toMessage();
  if (message.size() < kStaFixedSize) return nullptr;
  std::int64_t destinations = 0;
  std::int64_t confirmed = 0;
  const std::int32_t count = getRecordCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const StatusRecord r = recordAt(i);
    if (!r) continue;
    destinations += r.destinationSize();
    if (r.isDirectory()) continue;
    // Counted as file_size counts them, by their sources: a text file's
    // destination size (its own line ends) would outgrow the total.
    std::int64_t done = 0;
    if (r.status() == 'C') {
      done = r.sourceSize();
    } else if (r.status() != 'R' && r.hasSourceRestart() && r.hasDestinationRestart()) {
      // A file under way: the bytes before the point the partner confirmed.
      done = r.sourceRestart().position;
    }
    confirmed += std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(r.sourceSize(), 0));
  }
  // Finished, every file is complete: both say what was written.
  if (final) confirmed = destinations;
  put64(message.data() + kStaSentSize, static_cast<std::uint64_t>(confirmed));
  if (final) put64(message.data() + kStaFileSize, static_cast<std::uint64_t>(destinations));
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(message.data(), message.size(), false);
  addressToServer(*packet);
  return packet;
}

}  // namespace ft
