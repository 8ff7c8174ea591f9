#include "agent/filetransfer/ft_file_access.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/filetransfer/held_file.h"
#include "jxcore.h"
#include "platform/errors.h"

namespace jx7 {
namespace file_access_detail {

bool accessTracing(char level) { return traceAt(kTraceFileTransfer, level); }

// The file-error inserts "path|code|text|" of a path.
std::string fileErrorInserts(const std::string& path, int code) {
  char inserts[ftmsg::kInsertSize + 1] = {};
  exFormatFileError(path.c_str(), inserts, static_cast<int>(ftmsg::kInsertSize),
                    static_cast<std::uint32_t>(code));
  return inserts;
}

FtError userError(const UserContextError& e) {
  return FtError{e.systemError, e.number, std::string(e.inserts, ::strnlen(e.inserts, 256))};
}

int lastCode(const char* path) { return platform::codeFromErrnoForPath(errno, path); }

std::string accessDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The system's text of an error without its trailing line end.
std::string systemText(int code) {
  std::string text = platform::describe(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string shortened(const std::string& path, std::size_t width) {
  if (path.size() <= width) return path;
  return "..." + path.substr(path.size() - (width - 3));
}

// Acts as the user for the scope of a piece of file work.
class AsUser {
 public:
  explicit AsUser(OtherUser* user) : user_(user) {}
  std::optional<UserContextError> enter() {
    if (user_ == nullptr) return std::nullopt;
    auto error = user_->change();
    entered_ = !error;
    return error;
  }
  ~AsUser() {
    if (entered_) user_->revert();
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  OtherUser* user_;
  bool entered_ = false;
};

}  // namespace file_access_detail

using namespace file_access_detail;

std::string substituteJxTemp(const std::string& name, const std::string& tempDirectory) {
  if (name.size() < 8 || ::strncasecmp(name.c_str(), "<JXTEMP>", 8) != 0) return name;
  return tempDirectory + name.substr(8);
}

std::string temporaryPath(const std::string& path, std::int32_t tempId) {
  char letters[16] = {};
  ZUSTRNG_LongToB26(tempId, letters);
  // Behind the agent's own prefix, as the engine's temporary files are.
  return accessDirectoryOf(path) + jx7::agentFilePrefix().c_str() + "T" + letters;
}

FtFile::FtFile() { codeTable.fill(0); }

FtFile::~FtFile() { close(); }

void FtFile::fileError(FtError& error, std::int32_t number, int code) const {
  error = FtError{code, number, fileErrorInserts(workingPath, code)};
}

bool FtFile::absoluteWorkingPath(FtError& error) {
  std::string path = user_ != nullptr ? user_->resolve(workingPath) : workingPath;
  try {
    const tstring full = sys::fullPathName(tstring(path.c_str()));
    path.assign(full.c_str(), full.length());
  } catch (const sys::IOException& e) {
    fileError(error, 11402, e.code() > 0 ? e.code() : platform::ERROR_INVALID_NAME);
    return false;
  }
  while (!path.empty() && path.back() == ' ') path.pop_back();
  if (path.size() >= PATH_MAX) {
    fileError(error, 11402, platform::ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  workingPath = path;
  if (accessTracing('5')) tracePrintf("full pathname is %s", workingPath.c_str());
  return true;
}

FtError FtFile::openAsUser(bool write, FtDisposition disposition, bool createDirs,
                           const FtLogin& login, bool tempSetting, bool overwrite) {
  FunctionTrace scope("FtFile::openAsUser", kTraceFileTransfer);
  FtError error;
  tstring domain, name;
  exSplitLoginInfo(domain, name, login.login.c_str());
  const bool userGiven = !login.login.empty() && name.length() > 0;
  if (!userGiven && !login.anonymousAllowed) return FtError{0, 2002058, ""};
  if (userGiven) {
    // A named user is always logged on, whatever [GLOBAL] logon says.
    try {
      AgentContext* agent = AgentContext::instance();
      if (agent != nullptr) agent->checkUserId(tstring(login.login.c_str()), false);
    } catch (const JXException& e) {
      return FtError{0, e.code(), std::string(e.text().c_str(), e.text().length())};
    }
  }
  user_ = std::make_unique<OtherUser>(userGiven ? login.login.c_str() : "",
                                      userGiven ? login.password : "", absolutePath);
  exTraceCurrentDirectory("before OtherUser::change");
  AsUser as(user_.get());
  if (std::optional<UserContextError> e = as.enter()) return userError(*e);
  return openWorkingPath(write, disposition, createDirs, write && tempSetting, overwrite);
}

FtError FtFile::myOpenFile(bool write, FtDisposition disposition, bool createDirs) {
  return openWorkingPath(write, disposition, createDirs, false, false);
}

FtError FtFile::openWorkingPath(bool write, FtDisposition disposition, bool createDirs,
                                bool mayUseTemp, bool overwrite) {
  FtError error;
  if (accessTracing('4')) {
    exTraceCurrentDirectory("myOpenFile");
    tracePrintf("opening file %s", workingPath.c_str());
  }
  if (!absoluteWorkingPath(error)) return error;
  if (mayUseTemp || !tempFile) finalPath = workingPath;
  if (resuming) {
    std::string a = finalPath, b = recordPath;
    std::replace(a.begin(), a.end(), '\\', '/');
    std::replace(b.begin(), b.end(), '\\', '/');
    if (a != b) {
      std::string inserts = ftmsg::ownInsert(recordPath);
      if (inserts.size() + 8 < ftmsg::kInsertSize) {
        inserts = (inserts + finalPath).substr(0, ftmsg::kInsertSize - 1) + "|";
      }
      return FtError{0, 11448, inserts};
    }
  }
  try {
    if (!write) {
      // A source named by the request may be a link the rule of protected
      // links follows.
      sys::WalkedEntry entry = sys::openNamedEntry(workingPath, sys::LinkRule::kProtected);
      openEntry(entry, false, disposition);
      return error;
    }
    // A destination: its directory as named, and its name there, never
    // followed through a link while the agent acts as itself. What this one
    // walk found decides between a new file, an overwrite and a temporary file.
    const std::size_t slash = workingPath.rfind('/');
    const std::string name = workingPath.substr(slash + 1);
    sys::WalkedDirectory directory = sys::openNamedDirectory(
        slash == 0 ? std::string_view("/") : std::string_view(workingPath).substr(0, slash), true,
        createDirs);
    sys::WalkedEntry target = ft::entryIn(directory, name, sys::treeLinkRule());
    if (mayUseTemp && (!target.exists() || (overwrite && !resuming) || (resuming && tempFile))) {
      tempFile = true;
      workingPath = temporaryPath(finalPath, tempId);
      madeName_ = baseName(workingPath);
      if (disposition == FtDisposition::kCreateAlways) disposition = FtDisposition::kCreateNew;
      // What an overwrite replaces is refused now, before anything is written.
      struct stat st;
      if (overwrite) ft::replacedFile(target, st);
      final_ = std::move(target);
      if (resuming && continueTemporary(directory)) return error;
      // A new temporary file, under another name when this one is taken.
      written_.reset();
      const std::string name = ft::makeTemporary(
          directory, madeName_, tempId,
          [this] { return baseName(temporaryPath(finalPath, ft::otherTemporaryId())); },
          [this](sys::WalkedEntry& entry) {
            openEntry(entry, true, FtDisposition::kCreateNew);
            return static_cast<int>(file_.handle);
          },
          record_);
      workingPath = accessDirectoryOf(finalPath) + name;
      return error;
    }
    openEntry(target, true, disposition);
  } catch (const sys::IOException& e) {
    fileError(error, 11402, e.code() > 0 ? e.code() : platform::ERROR_ACCESS_DENIED);
  }
  return error;
}

bool FtFile::continueTemporary(const sys::WalkedDirectory& directory) {
  // The file this transfer made for the name, as the agent's record has it.
  const std::string recorded = ft::recordedName(directory, madeName_);
  sys::WalkedEntry temp = ft::entryIn(directory, recorded.empty() ? madeName_ : recorded);
  // A temporary file that is gone is no resume either (2, as an open of it).
  if (!temp.exists()) {
    if (!recorded.empty()) workingPath = accessDirectoryOf(finalPath) + recorded;
    openEntry(temp, true, FtDisposition::kOpenExisting);
    return true;
  }
  const std::string shown = accessDirectoryOf(finalPath) + temp.name;
  // Its bytes up to the restart position at least must be the ones written.
  const std::int64_t at = testMode ? 0 : restartPosition;
  const ft::MadeProof proof = ft::proveMade(temp, madeName_, tempId, at, stopped);
  if (proof.why.empty() && at <= proof.length) {
    workingPath = shown;
    openEntry(temp, true, FtDisposition::kOpenExisting);
    // Recorded as it is to go on: its bytes before the restart position.
    written_.reset(proof.resumed);
    record_.start(directory_, madeName_, name_, static_cast<int>(file_.handle), written_.digest());
    return true;
  }
  // Not continued. The writer's own, which ends before the restart
  // position, goes; anything else was never provably written here: it is
  // never written, moved or removed (and named when it looks like the
  // writer's, for an administrator). The file starts over in a new
  // temporary file (its restart position then lies beyond the end: 11446).
  const std::string why = ft::dropNotContinued(temp, proof, [&shown](const sys::IOException& e) {
    if (accessTracing('1')) tracePrintf("%s not removed: %s", shown.c_str(), e.what());
  });
  agentLog().log(11498, (shown + "|" + why + "|").c_str());
  if (!proof.why.empty()) ft::nameLeftInPlace(shown, temp, why);
  ft::forgetMade(directory, madeName_);
  return false;
}

void FtFile::openEntry(sys::WalkedEntry& entry, bool write, FtDisposition disposition) {
  const int flags = write ? sys::OPEN_WRITE : sys::OPEN_READ;
  // What this transfer makes is its writer's alone until it is done.
  const mode_t made = ft::kPrivateMode;
  created_ = false;
  switch (write ? disposition : FtDisposition::kOpenExisting) {
    case FtDisposition::kCreateNew:
      file_ = sys::openFile(entry, flags | sys::OPEN_CREATE_NEW, made);
      created_ = true;
      break;
    case FtDisposition::kCreateAlways:
      created_ = !entry.exists();
      file_ = sys::openFile(entry, flags | sys::OPEN_CREATE_ALWAYS, made);
      break;
    case FtDisposition::kOpenExisting:
      file_ = sys::openFile(entry, flags);
      break;
    case FtDisposition::kOpenAlways:
      created_ = !entry.exists();
      file_ = sys::openFile(entry, created_ ? flags | sys::OPEN_CREATE_NEW : flags, made);
      break;
  }
  struct stat st {};
  if (::fstat(static_cast<int>(file_.handle), &st) != 0) {
    const int e = errno;
    close();
    throw sys::IOException(platform::codeFromErrno(e), e, nullptr);
  }
  if (write && !tempFile) {
    // A new file written in place is recorded as a temporary file is (by
    // ft::makeTemporary): a file written in place that an earlier run of
    // this transfer provably made gets its final mode when done, as if this
    // run had made it.
    madeName_ = entry.name;
    madeEarlier_ = false;
    writtenInto_ = false;
    intoName_.clear();
    base_ = 0;
    record_.close();
    const int fd = static_cast<int>(file_.handle);
    if (created_) {
      written_.reset();
      record_.start(entry.directory, madeName_, madeName_, fd, written_.digest());
      ft::markMade(fd, tempId);
    } else if (resuming) {
      // Its bytes up to the restart position at least are the ones written.
      const std::int64_t at = testMode ? 0 : restartPosition;
      ft::MadeProof proof = ft::proveMade(entry, madeName_, tempId, at, stopped);
      madeEarlier_ = proof.why.empty() && at <= proof.length;
      if (madeEarlier_) {
        written_.reset(proof.resumed);
        record_.start(entry.directory, madeName_, madeName_, fd, written_.digest());
      } else if (!testMode && receiveSide) {
        // A file that was there, appended to or overwritten in place: the
        // record of the bytes written into it from its base on.
        const std::string made =
            proof.why.empty() ? "not written up to its restart position" : proof.why;
        intoName_ = ft::writtenInto(baseName(temporaryPath(finalPath, tempId)));
        const std::int64_t base = ft::writtenBase(entry.directory, intoName_);
        ft::MadeProof into;
        into.why = ft::kNoRecordOfIt;
        if (base >= 0 && at >= base) into = ft::proveWritten(entry, intoName_, at - base, stopped);
        writtenInto_ = into.why.empty() && at - base <= into.length;
        if (writtenInto_) {
          base_ = into.base;
          written_.reset(into.resumed);
          record_.startInto(entry.directory, intoName_, madeName_, fd, base_, written_.digest());
        } else {
          intoName_.clear();
          if (into.why != ft::kNoRecordOfIt) {
            agentLog().trace(
                "%s is not continued: %s.", workingPath.c_str(),
                into.why.empty() ? "not written up to its restart position" : into.why.c_str());
          } else if (ft::madeFor(fd, tempId) == ft::Made::kMarked) {
            // This transfer's own file, not proven: it stays, named.
            ft::nameLeftInPlace(workingPath, entry, made);
          }
        }
      }
    }
  }
  fileSize_ = st.st_size;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  directory_ = std::move(entry.directory);
  name_ = std::move(entry.name);
  if (write) buffer_.resize(kReadBufferSize);
}

FtError FtFile::positionForResume(char ov) {
  FtError error;
  // A file that was there when an earlier run wrote in place goes on only
  // as the agent's record proves it (what it held, and what was written),
  // so that its bytes are never other than the target must hold; else it
  // cannot resume (an overwrite still starts over from its start).
  if (resuming && receiveSide && !testMode && !tempFile && !created_ && !madeEarlier_ &&
      !writtenInto_ && !(ov == '1' && restartPosition == 0)) {
    return FtError{0, 11446, ftmsg::ownInsert(std::to_string(restartPosition) + "|" + workingPath)};
  }
  if (resuming && restartPosition != 0) {
    const std::int64_t length = testMode ? (testSize != 0 ? testSize : restartPosition) : fileSize_;
    if (length < restartPosition) {
      return FtError{0, 11446,
                     ftmsg::ownInsert(std::to_string(restartPosition) + "|" + workingPath)};
    }
  }
  if (resuming) {
    if (setFilePosition(restartPosition, sys::FILE_BEGIN) < 0) {
      fileError(error, 11447, static_cast<int>(sys::getLastError().code));
      return error;
    }
    if (receiveSide && !testMode && record_.isOpen()) {
      // The record describes what the file keeps before it is cut there.
      if (restartPosition == base_) written_.reset();
      if (written_.length() == restartPosition - base_) {
        record_.save(written_);
      } else {
        record_.close();
        forgetRecord();
      }
    }
    // What a destination wrote after its last confirmed block goes again.
    if (receiveSide && !testMode && fileSize_ > restartPosition &&
        ::ftruncate(static_cast<int>(file_.handle), restartPosition) != 0) {
      fileError(error, 11447, lastCode(workingPath.c_str()));
      return error;
    }
    // An overwrite in place that starts over: written anew, recorded anew.
    if (receiveSide && !record_.isOpen()) recordWrittenInto();
    return error;
  }
  if (receiveSide) {
    restartPosition = 0;
    if (ov == '2') {
      restartPosition = setFilePosition(0, sys::FILE_END);
      if (restartPosition < 0) {
        restartPosition = 0;
        fileError(error, 11447, static_cast<int>(sys::getLastError().code));
      }
    }
    if (!error) recordWrittenInto();
  }
  return error;
}

void FtFile::recordWrittenInto() {
  if (testMode || !proveBytes || tempFile || created_ || madeEarlier_ || !isOpen()) return;
  // Written into a file that was there (appended to after its bytes, or
  // overwritten): recorded from where the writing begins, so that a resume
  // goes on after exactly those bytes.
  intoName_ = ft::writtenInto(baseName(temporaryPath(finalPath, tempId)));
  base_ = restartPosition;
  written_.reset();
  record_.startInto(directory_, intoName_, name_, static_cast<int>(file_.handle), base_,
                    written_.digest());
}

void FtFile::forgetRecord() {
  ft::forgetMade(directory_, intoName_.empty() ? madeName_ : intoName_);
}

std::int64_t FtFile::setFilePosition(std::int64_t offset, int origin) {
  if (accessTracing('4')) tracePrintf("settig file position: %lld", static_cast<long long>(offset));
  if (testMode) {
    if (origin == sys::FILE_BEGIN) testCount = offset;
    return offset;
  }
  try {
    file_.seek(offset, origin);
    return file_.tell();
  } catch (const sys::IOException& e) {
    sys::setLastError(e.code() > 0 ? e.code() : platform::ERROR_INVALID_PARAMETER);
    if (accessTracing('1')) tracePrintf("cannot set file position");
    return -1;
  }
}

std::int32_t FtFile::readBlock(FtError& error, std::uint8_t* buffer, std::size_t size) {
  std::uint8_t* into = buffer;
  if (into == nullptr) {
    if (buffer_.size() < kReadBufferSize) buffer_.resize(kReadBufferSize);
    into = buffer_.data();
    size = kReadBufferSize;
  }
  std::int32_t got = 0;
  if (testReadError) {
    endOfInput = true;
    testReadError = false;
    error = FtError{0, 11433, workingPath.substr(0, 243) + "|test||"};
  } else if (testMode) {
    const std::int64_t left = std::max<std::int64_t>(testSize - testCount, 0);
    const auto n =
        static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(size)));
    for (std::size_t i = 0; i < n; ++i) into[i] = testData[(testCount + i) % 32768];
    testCount += static_cast<std::int64_t>(n);
    got = static_cast<std::int32_t>(n);
    if (n < size) endOfInput = true;
  } else {
    const std::int64_t n = file_.readOp(file_, into, size, &file_.state);
    if (n < 0) {
      endOfInput = true;
      fileError(error, 11433, static_cast<int>(sys::getLastError().code));
    } else {
      got = static_cast<std::int32_t>(n);
      if (static_cast<std::size_t>(n) < size) endOfInput = true;
    }
  }
  if (buffer == nullptr) {
    available_ = static_cast<std::size_t>(got);
    position_ = 0;
  }
  return got;
}

std::int32_t FtFile::readRecord(std::uint8_t* out, std::int32_t size, std::int32_t* lineEnds,
                                FtError& error) {
  *lineEnds = 0;
  bool failed = false;
  // Refills the read buffer when it is used up; false at the end.
  const auto more = [&]() {
    if (position_ < available_) return true;
    if (endOfInput || failed) return false;
    readBlock(error, nullptr, 0);
    if (error) failed = true;
    return position_ < available_;
  };
  std::int32_t n = 0;
  if (recordLength != 0) {
    if (recordLength > kMaxTextRecord || recordLength > size) {
      error = FtError{0, 11420, "31744|"};
      return -1;
    }
    while (n < recordLength && more()) out[n++] = codeTable[buffer_[position_++]];
    if (failed) return -1;
    if (position_ >= available_ && endOfInput && n > 0 && out[n - 1] == 26) {
      --n;
      ++ctrlZ;
    }
    return n > 0 ? n : -1;
  }
  const std::int32_t limit = std::min<std::int32_t>(size, kMaxTextRecord + 1);
  bool pendingCr = false;
  while (n <= kMaxTextRecord && n < limit && more()) {
    const std::uint8_t c = buffer_[position_++];
    if (c == '\n') {
      *lineEnds = pendingCr ? 2 : 1;
      lastLineUnterminated = false;
      return n;
    }
    if (pendingCr) {
      out[n++] = codeTable['\r'];
      pendingCr = false;
      if (n > kMaxTextRecord || n >= limit) break;
    }
    if (c == '\r') {
      pendingCr = true;
      continue;
    }
    out[n++] = codeTable[c];
  }
  if (n > 0 || fileSize_ == 0) lastLineUnterminated = true;
  if (failed) return -1;
  if (n > 0 && n <= kMaxTextRecord && out[n - 1] == 26) {
    --n;
    ++ctrlZ;
    if (n == 0) return -1;
  }
  if (n > kMaxTextRecord) {
    error = FtError{0, 11420, "31744|"};
    return -1;
  }
  return n > 0 ? n : -1;
}

void FtFile::writeBlock(const std::uint8_t* data, std::size_t length, FtError& error) {
  if (testMode) {
    testCount += static_cast<std::int64_t>(length);
    return;
  }
  if (length == 0) return;
  // Bytes written into a file that was there are recorded before each write
  // beside what the file holds: stopped at any moment, the file ends where
  // its record says, and a resume takes nothing added after it for its own.
  const bool ahead = proveBytes && record_.isOpen() && !intoName_.empty();
  if (ahead) {
    written_.add(data, length);
    record_.saveAhead(written_);
  }
  const std::int64_t n =
      file_.writeOp(file_, const_cast<std::uint8_t*>(data), length, &file_.state);
  if (!ahead && n > 0 && proveBytes && record_.isOpen()) {
    written_.add(data, static_cast<std::size_t>(n));
  }
  if (n < 0) {
    fileError(error, 11414, static_cast<int>(sys::getLastError().code));
  } else if (static_cast<std::size_t>(n) < length) {
    fileError(error, 11414, platform::ERROR_DISK_FULL);
  }
}

void FtFile::writeRecord(const std::uint8_t* data, std::size_t length, FtError& error) {
  if (length > static_cast<std::size_t>(kMaxTextRecord)) {
    error = FtError{0, 11420, "31744|"};
    return;
  }
  if (buffer_.size() < kReadBufferSize) buffer_.resize(kReadBufferSize);
  std::size_t n = 0;
  if (nextRecordFirst) {
    nextRecordFirst = false;
  } else if (lineEndMode == kLineEndCrLf) {
    buffer_[n++] = '\r';
    buffer_[n++] = '\n';
  } else if (lineEndMode == kLineEndLf) {
    buffer_[n++] = '\n';
  }
  for (std::size_t i = 0; i < length; ++i) buffer_[n++] = codeTable[data[i]];
  writeBlock(buffer_.data(), n, error);
}

void FtFile::writeLineEnd(FtError& error) {
  static const std::uint8_t kCrLf[2] = {'\r', '\n'};
  if (lineEndMode == kLineEndCrLf) writeBlock(kCrLf, 2, error);
  if (lineEndMode == kLineEndLf) writeBlock(kCrLf + 1, 1, error);
}

void FtFile::sync(FtError& error) {
  if (testMode || file_.isClosed()) return;
  if (::fsync(static_cast<int>(file_.handle)) != 0) {
    fileError(error, 11414, lastCode(workingPath.c_str()));
  }
}

void FtFile::checkpoint() {
  if (!testMode && proveBytes && record_.isOpen()) record_.save(written_);
}

void FtFile::closeDestination(bool discard) {
  if (file_.isClosed()) return;
  const int fd = static_cast<int>(file_.handle);
  if (!discard) checkpoint();
  if (discard && restartPosition != 0 && !testMode) {
    if (::ftruncate(fd, restartPosition) == 0 && accessTracing('4'))
      tracePrintf("Enf Of File set here");
    // Cut back where the record cannot follow: it proves nothing now.
    if (record_.isOpen()) {
      record_.close();
      forgetRecord();
    }
  }
  if (discard && restartPosition == 0 && !testMode && (tempFile || created_)) {
    // Only the file written goes, while its name still holds it.
    AsUser as(user_.get());
    if (!as.enter()) {
      try {
        ft::removeWritten(directory_, name_, fd);
        ft::forgetMade(directory_, madeName_);
        if (accessTracing('1')) tracePrintf("File deleted");
      } catch (const sys::IOException& e) {
        if (accessTracing('1')) tracePrintf("File not deleted: %s", e.what());
      }
    }
  }
  close();
}

void FtFile::settleInPlace(FtError& error) {
  if (file_.isClosed() || testMode || tempFile) return;
  if (!intoName_.empty()) {
    // Written whole into the file that was there: nothing to go on with.
    record_.close();
    forgetRecord();
    return;
  }
  if (!(created_ || madeEarlier_)) return;
  // A new file written in place was private while it was written.
  try {
    ft::clearMade(static_cast<int>(file_.handle));
    ft::giveNewFileMode(static_cast<int>(file_.handle));
    record_.close();
    ft::forgetMade(directory_, madeName_);
  } catch (const sys::IOException& e) {
    fileError(error, 11414, e.code() > 0 ? e.code() : platform::ERROR_ACCESS_DENIED);
  }
}

void FtFile::close() {
  record_.close();
  written_.stop();
  if (file_.isClosed()) return;
  try {
    file_.close();
  } catch (const sys::IOException&) {
    // The handle is gone in any case.
  }
  if (accessTracing('4')) tracePrintf("File closed");
}

std::int32_t FtFile::moveToFinal(bool userGiven, bool anonymousAllowed, bool replace,
                                 std::string& inserts) {
  // A move that fails is retried later: the record then proves the whole file.
  checkpoint();
  const std::int32_t rc =
      moveToFinalPath(workingPath, finalPath, user_.get(), userGiven, anonymousAllowed, replace,
                      inserts, directory_, static_cast<int>(file_.handle), &final_);
  if (rc == 0) {
    record_.close();
    ft::forgetMade(directory_, madeName_);
  }
  return rc;
}

FtError FtFile::deleteSource() {
  AsUser as(user_.get());
  if (std::optional<UserContextError> e = as.enter()) return userError(*e);
  FtError error;
  try {
    // Removed from its directory, which the agent never reaches through a
    // link for a deletion; a link is removed, never what it names.
    const sys::WalkedEntry source = sys::openNamedEntry(
        workingPath, sys::LinkRule::kNone, false, sys::treeLinkRule() == sys::LinkRule::kProtected);
    const struct stat& st = source.attributes();
    // A file put in the place of the one that was read is none of this
    // transfer's: it stays.
    if (source.exists() && !S_ISLNK(st.st_mode) && (st.st_dev != device_ || st.st_ino != inode_)) {
      throw sys::IOException(platform::ERROR_ACCESS_DENIED, EACCES, "name changed");
    }
    sys::removeEntry(source);
  } catch (const sys::IOException& e) {
    fileError(error, 11460, e.code() > 0 ? e.code() : platform::ERROR_ACCESS_DENIED);
  }
  return error;
}

std::int32_t moveToFinalPath(const std::string& tempPath, const std::string& finalPath,
                             OtherUser* user, bool userGiven, bool anonymousAllowed, bool replace,
                             std::string& inserts, const sys::WalkedDirectory& directory,
                             int written, const sys::WalkedEntry* replaced) {
  AsUser as(userGiven ? user : nullptr);
  if (std::optional<UserContextError> e = as.enter()) {
    inserts.assign(e->inserts, ::strnlen(e->inserts, 256));
    return e->number;
  }
  if (!userGiven && !anonymousAllowed) {
    inserts.clear();
    return 2002058;
  }
  int code = 0;
  std::string reason;
  try {
    struct stat st;
    // The replaced file's mode and owner go over to its successor, as an
    // overwrite in place would have kept them: read from the final name's
    // entry as the open checked it, set on the descriptor written once the
    // move put it in place (until then it is the writer's alone).
    const bool takesOver = replace && replaced != nullptr && ft::replacedFile(*replaced, st);
    sys::renameHeld(directory, baseName(tempPath), written, baseName(finalPath), replace);
    ft::clearMade(written);
    if (takesOver) {
      ft::takeOver(written, st);
    } else {
      ft::giveNewFileMode(written);
    }
    inserts.clear();
    return 0;
  } catch (const sys::IOException& e) {
    code = e.code() > 0 ? e.code() : platform::ERROR_ACCESS_DENIED;
    if (e.source() != nullptr && e.source()[0] != '\0')
      reason = std::string(" (") + e.source() + ")";
  }
  inserts = shortened(tempPath, 100) + "|" + shortened(finalPath, 100) + "|" + systemText(code) +
            reason + "|";
  if (inserts.size() > ftmsg::kInsertSize) inserts.resize(ftmsg::kInsertSize);
  agentLog().log(11471, inserts.c_str());
  return 11471;
}

}  // namespace jx7
