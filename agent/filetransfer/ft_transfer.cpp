#include "agent/filetransfer/ft_transfer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/core/secret_text.h"
#include "agent/filetransfer/held_file.h"
#include "platform/errors.h"

namespace jx7 {
namespace transfer_detail {

bool transferTracing(char level) { return traceAt(kTraceFileTransfer, level); }

FtError fromCompress(const CompressError& e) {
  return FtError{0, e.number, std::string(e.text, ::strnlen(e.text, sizeof e.text))};
}

void toCompress(const FtError& e, CompressError* out) {
  if (out == nullptr || !e) return;
  const std::size_t n = std::min(e.inserts.size(), sizeof out->text - 1);
  std::memcpy(out->text, e.inserts.data(), n);
  out->text[n] = '\0';
  out->number = e.number;
}

// The stream's read callback: a text record with its line-end count, or a
// binary block.
std::int32_t readCallback(void* user, std::uint8_t* buffer, std::int32_t size, std::int32_t record,
                          std::int32_t* consumed, CompressError* error) {
  auto* area = static_cast<FT_Area*>(user);
  FtError e;
  std::int32_t n;
  if (record != 0) {
    n = area->file.readRecord(buffer, size, consumed, e);
  } else {
    *consumed = 0;
    n = area->file.readBlock(e, buffer, static_cast<std::size_t>(size));
  }
  toCompress(e, error);
  return n;
}

void sizeCallback(void* user, std::int64_t* size, CompressError*, CompressTrace*) {
  *size = static_cast<FT_Area*>(user)->fileSize;
}

// The decompressor's write callback: a text record, or a binary block.
void writeCallback(void* user, const std::uint8_t* data, std::int32_t length, std::int32_t record,
                   CompressError* error) {
  auto* area = static_cast<FT_Area*>(user);
  FtError e;
  if (record != 0) {
    area->file.writeRecord(data, static_cast<std::size_t>(length), e);
    ++area->records;
  } else {
    area->file.writeBlock(data, static_cast<std::size_t>(length), e);
  }
  toCompress(e, error);
}

// Deciphers a request's password with the key id into `out`.
void decipher(SecretText& out, const std::vector<std::uint8_t>& cipher, std::uint32_t keyId) {
  AgentContext* agent = AgentContext::instance();
  if (agent == nullptr || cipher.empty()) return;
  agent->decryptPassword(out, tstring(reinterpret_cast<const char*>(cipher.data()), cipher.size()),
                         keyId);
}

void traceFirstBlock(const std::uint8_t* data, std::size_t length) {
  if (length > 3 && transferTracing('3')) {
    tracePrintf("real compress_id: 0x%08x", static_cast<unsigned>(data[0]) << 24 |
                                                static_cast<unsigned>(data[1]) << 16 |
                                                static_cast<unsigned>(data[2]) << 8 | data[3]);
  }
}

bool hasParentComponent(const std::string& path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0 && end - at == 2) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace transfer_detail

using namespace transfer_detail;

void passTestGate(const std::string& gate) {
  if (gate.empty()) return;
  struct stat st;
  if (::stat(gate.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

FT_Area::FT_Area(WorkList** anchor, const std::uint8_t header[kRequestHeaderSize],
                 std::int32_t transferId, std::int32_t number_)
    : WorkArea(anchor, header, transferId), number(number_) {
  file.tempId = transferId;
  file.stopped = [this] { return stopping.load(); };
}

FT_Area::~FT_Area() {
  if (compressor != nullptr) {
    csClose(compressor);
  } else if (decompressor != nullptr) {
    CompressError ignored{};
    dcsClose(decompressor, &ignored);
  }
  file.close();
}

FtError FT_Area::openCompressor(const FtSettings& settings) {
  compressionId = compress == '1' ? CS_OPEN_DEFAULT : compress == '2' ? settings.compressStrong : 0;
  if (transferTracing('4')) tracePrintf("compress_id = %x", static_cast<unsigned>(compressionId));
  const std::int32_t mode = !isText() ? 0 : compressionId == 0 ? 5 : 1;
  CompressParams params{};
  const CompressParams* options = nullptr;
  if (compressionId == CS_OPEN_STRONG && settings.compressStrongMB != 0) {
    params.sampleMB = settings.compressStrongMB;
    options = &params;
  }
  CompressError e{};
  compressor = cs2Open(this, compressionId, mode, readCallback, sizeCallback, nullptr, options,
                       streamCounters, &e);
  if (compressor == nullptr) return fromCompress(e);
  if (compressionId == 0) {
    // The stream's header does not travel: the destination makes its own.
    std::uint8_t header[2];
    csRead(compressor, header, 2, &e);
    if (e.number != 0) return fromCompress(e);
  } else {
    firstBlock = true;
  }
  return FtError{};
}

FtError FT_Area::openSource(const FtSettings& settings, const std::vector<std::uint8_t>& cipher,
                            bool anonymousAllowed) {
  FunctionTrace scope("FT_Area::openSource", kTraceFileTransfer);
  passTestGate(settings.gate);
  SecretText password;
  decipher(password, cipher, static_cast<std::uint32_t>(requestNumber()));
  const FtLogin logon{login, password.c_str(), anonymousAllowed};
  FtError error = file.openAsUser(false, FtDisposition::kOpenExisting, false, logon, false, false);
  if (error) return error;
  error = file.positionForResume(0);
  if (error) return error;
  fileSize =
      file.testMode ? (file.testSize != 0 ? file.testSize : file.restartPosition) : file.fileSize();
  return openCompressor(settings);
}

FtError FT_Area::restartFromZero(const FtSettings& settings, std::int64_t compressedSent) {
  file.restartPosition = 0;
  file.endOfInput = false;
  file.lastLineUnterminated = false;
  file.ctrlZ = 0;
  records = 0;
  bytesTransferred = 0;
  // What was sent stays counted; what was read ahead is read again.
  compressedTotal = compressedSent;
  prepared.clear();
  endRead = false;
  if (file.setFilePosition(0, 0) < 0) {
    return FtError{0, 11447, ftmsg::ownInsert(file.workingPath)};
  }
  // The stream may have read ahead from the old position: a new one.
  if (compressor != nullptr) csClose(compressor);
  compressor = nullptr;
  return openCompressor(settings);
}

FT_Area::Progress FT_Area::readProgress() const {
  return Progress{bytesTransferred, records, compressedTotal, file.ctrlZ,
                  file.lastLineUnterminated};
}

FT_Area::Prepared FT_Area::readBlock(const FtSettings& settings) {
  if (settings.readError != 0) {
    random = random * 1103515245u + 12345u;
    if ((random >> 8) % static_cast<std::uint32_t>(settings.readError) == 0) {
      file.testReadError = true;
    }
  }
  Prepared block;
  std::vector<std::uint8_t>& message = block.message;
  message = ftmsg::buildDataHeader(requestHeader(), static_cast<std::uint32_t>(requestNumber()));
  message.resize(ftmsg::kDataOffset + ftmsg::kMaxBlock);
  CompressError e{};
  const std::int32_t n =
      compressor != nullptr
          ? csRead(compressor, message.data() + ftmsg::kDataOffset, ftmsg::kMaxBlock, &e)
          : 0;
  if (firstBlock && n > 0) {
    traceFirstBlock(message.data() + ftmsg::kDataOffset, static_cast<std::size_t>(n));
    firstBlock = false;
  }
  if (n > 0) {
    compressedTotal += n;
    if (isText()) {
      bytesTransferred = static_cast<std::int64_t>(streamCounters[0]) + file.ctrlZ;
      records = static_cast<std::int64_t>(streamCounters[1]);
    } else {
      bytesTransferred = static_cast<std::int64_t>(streamCounters[0]);
    }
    if (transferTracing('5')) tracePrintf("sending block of %d bytes", n);
  }
  block.after = readProgress();
  if (n > 0 && e.number == 0) {
    message.resize(ftmsg::kDataOffset + static_cast<std::size_t>(n));
    return block;
  }
  block.end = true;
  block.error = fromCompress(e);
  const char delimiter = file.lastLineUnterminated ? '0' : '1';
  message = ftmsg::buildEnd(requestHeader(), static_cast<std::uint32_t>(requestNumber()), delimiter,
                            block.error.number, block.error.inserts);
  return block;
}

void FT_Area::readAhead(const FtSettings& settings, std::size_t blocks) {
  passTestGate(settings.gate);
  for (std::size_t i = 0; i < blocks && !endRead; ++i) {
    if (i > 0 && answerWaiting.load()) break;
    prepared.push_back(readBlock(settings));
    endRead = prepared.back().end;
  }
}

FtError FT_Area::endSource(bool success) {
  if (compressor != nullptr) csClose(compressor);
  compressor = nullptr;
  file.close();
  if (success && erase == '1') return file.deleteSource();
  return FtError{};
}

FtError FT_Area::openDestination(const FtSettings& settings,
                                 const std::vector<std::uint8_t>& cipher, bool anonymousAllowed) {
  FunctionTrace scope("FT_Area::openDestination", kTraceFileTransfer);
  passTestGate(settings.gate);
  const bool resuming = (flags & kFlagResume) != 0;
  FtDisposition disposition;
  if (resuming) {
    disposition = file.tempFile ? FtDisposition::kOpenExisting : FtDisposition::kOpenAlways;
  } else if (ov == '0') {
    disposition = FtDisposition::kCreateNew;
  } else if (ov == '1') {
    disposition = FtDisposition::kCreateAlways;
  } else {
    disposition = FtDisposition::kOpenAlways;
  }
  SecretText password;
  decipher(password, cipher, static_cast<std::uint32_t>(requestNumber()));
  const FtLogin logon{login, password.c_str(), anonymousAllowed};
  // Only a transfer that keeps restart records can be continued later.
  file.proveBytes = (flags & kFlagRestartRecords) != 0;
  FtError error =
      file.openAsUser(true, disposition, folder == '1', logon, settings.tempFile, overwrite);
  if (error) return error;
  if (resuming) exLogNumber(11444, static_cast<std::int32_t>(file.restartPosition));
  error = file.positionForResume(ov);
  if (error.number == 11446) error = startOver(error);
  if (error) return error;
  CompressError e{};
  decompressor = dcsOpen(this, isText() ? 1 : 0, writeCallback, &e);
  if (decompressor == nullptr) return fromCompress(e);
  compressionId = compress == '1' ? CS_OPEN_DEFAULT : compress == '2' ? CS_OPEN_STRONG : 0;
  if (compressionId == 0) {
    const std::uint8_t header[2] = {static_cast<std::uint8_t>(isText() ? 1 : 0), 0};
    if (settings.dontDecompress) {
      file.writeBlock(header, 2, error);
    } else if (dcsWrite(decompressor, header, 2, &e) != 0) {
      error = fromCompress(e);
    }
  } else {
    firstBlock = true;
  }
  return error;
}

FtError FT_Area::startOver(const FtError& cannotResume) {
  // A file that was there and that the agent's record does not prove is
  // overwritten from its start only when the request overwrites: an append
  // cannot tell where its data began, a new file is not replaced.
  if (!file.tempFile && !file.created() && ov != '1') return cannotResume;
  file.restartPosition = 0;
  file.nextRecordFirst = true;
  file.lastLineUnterminated = false;
  records = 0;
  // Resumed at 0, the file is cut to nothing.
  if (FtError error = file.positionForResume(ov)) return error;
  file.resuming = false;
  flags &= ~kFlagResume;
  // Written anew, the file has no final move left from an earlier run.
  restartFlags &= ~ftmsg::kMoveOutstanding;
  startedOver = cannotResume;
  return FtError{};
}

FtError FT_Area::writeData(const FtSettings& settings, const std::uint8_t* data,
                           std::size_t length) {
  passTestGate(settings.gate);
  if (firstBlock && length > 0) {
    traceFirstBlock(data, length);
    firstBlock = false;
  }
  FtError error;
  if (length == 0) return error;
  dataWritten = true;
  if (settings.dontDecompress) {
    file.writeBlock(data, length, error);
  } else {
    CompressError e{};
    if (dcsWrite(decompressor, data, static_cast<std::int32_t>(length), &e) != 0) {
      error = fromCompress(e);
    }
  }
  // The answer carries the restart position: the record covers it first.
  if (!error && (flags & kFlagRestartRecords) != 0) file.checkpoint();
  return error;
}

FtError FT_Area::finishDestination(std::int32_t returnCode, char delimiter, bool anonymousAllowed) {
  FtError result;
  result.number = returnCode;
  if (decompressor != nullptr) {
    CompressError e{};
    const std::int32_t rc = dcsClose(decompressor, &e);
    decompressor = nullptr;
    if (rc != 0 && result.number == 0) {
      result = fromCompress(e);
      agentLog().log(static_cast<std::uint32_t>(result.number), result.inserts.c_str());
    }
  }
  if (result.number == 0 && isText() && delimiter != '0' && dataWritten) {
    file.writeLineEnd(result);
  }
  if (result.number == 0 && !file.tempFile) file.settleInPlace(result);
  if (result.number == 0 && erase == '1') file.sync(result);
  if (result.number == 0 && file.tempFile) {
    // Moved while it is still open: the rename checks that its temporary
    // name holds the very file written.
    OtherUser* user = file.user();
    const bool userGiven = user != nullptr && user->userGiven();
    std::string inserts;
    const std::int32_t rc = file.moveToFinal(userGiven, anonymousAllowed, overwrite, inserts);
    file.closeDestination(false);
    if (rc != 0) {
      if (rc == 11471) restartFlags |= ftmsg::kMoveOutstanding;
      return FtError{0, rc, inserts};
    }
    if (erase == '1') {
      // The new name must survive a crash before the source goes.
      try {
        const int fd = file.directory().openForReading();
        ::fsync(fd);
        ::close(fd);
      } catch (const sys::IOException&) {
        // Its directory is gone: nothing to make durable.
      }
    }
  }
  // Without restart records a failed transfer keeps nothing it made.
  file.closeDestination(result.number != 0 && (flags & kFlagRestartRecords) == 0);
  return result;
}

void FT_Area::discardDestination() {
  if (decompressor != nullptr) {
    CompressError ignored{};
    dcsClose(decompressor, &ignored);
    decompressor = nullptr;
  }
  file.closeDestination((flags & kFlagRestartRecords) == 0);
}

void FT_Area::appendOwnRecord(std::vector<std::uint8_t>& out) const {
  ftmsg::RestartRecord r;
  // The source tells how far the blocks it sent reach, not its read-ahead.
  const bool unterminated = kind == 1 ? file.lastLineUnterminated : sent.lastLineUnterminated;
  r.path = file.finalPath;
  r.records = kind == 1 ? records : sent.records;
  r.tempId = file.tempId;
  r.flags = (restartFlags & ftmsg::kMoveOutstanding) |
            (unterminated ? ftmsg::kLastLineUnterminated : 0) |
            (file.tempFile ? ftmsg::kTemporaryFile : 0);
  if (kind == 1) {
    const std::int64_t offset = file.testMode ? file.testCount : file.offset();
    r.position = offset * 2 + (isText() && file.nextRecordFirst ? 1 : 0);
    if ((restartFlags & ftmsg::kMoveOutstanding) != 0 && !destinationLogin.empty()) {
      r.hasLogin = true;
      r.login = destinationLogin;
      r.password = destinationPassword;
      r.absoluteMark = file.absolutePath ? 'Y' : 0;
    }
  } else {
    r.position = file.restartPosition + sent.bytes;
  }
  if (!ftmsg::appendRestartRecord(out, r)) {
    r.hasLogin = false;
    r.password.clear();
    ftmsg::appendRestartRecord(out, r);
  }
}

ftmsg::Counters FT_Area::counters() const {
  ftmsg::Counters c;
  c.fileSize = fileSize;
  if (kind == 0) {
    c.bytes = sent.bytes;
    c.records = sent.records;
    c.compressed = sent.compressed + (compressionId == 0 ? sent.ctrlZ : 0);
  } else {
    c.bytes = bytesTransferred;
    c.records = records;
    c.compressed = compressedTotal + (compressionId == 0 ? file.ctrlZ : 0);
  }
  return c;
}

RetriedMove retryFinalMove(const ftmsg::RestartRecord& record, bool anonymousAllowed,
                           const FtSettings& settings, const std::function<bool()>& stopped) {
  FunctionTrace scope("retryFinalMove", kTraceFileTransfer);
  passTestGate(settings.gate);
  RetriedMove result;
  const std::string& finalPath = record.path;
  const std::string tempPath = temporaryPath(finalPath, record.tempId);
  const auto refuse = [&](int code, const std::string& reason = {}) {
    result.number = 11471;
    result.inserts = ftmsg::ownInsert(tempPath.substr(0, 100) + "|" + finalPath.substr(0, 100) +
                                      "|" + platform::describe(code) + reason + "|");
    agentLog().log(11471, result.inserts.c_str());
    return result;
  };
  // Only a temporary file of ours beside a plain final path is moved.
  if (finalPath.empty() || finalPath[0] != '/' || finalPath.size() >= PATH_MAX ||
      hasParentComponent(finalPath) || finalPath.back() == '/') {
    return refuse(platform::ERROR_INVALID_NAME);
  }
  std::unique_ptr<OtherUser> user;
  bool userGiven = false;
  if (record.hasLogin && !record.login.empty()) {
    tstring domain, name;
    exSplitLoginInfo(domain, name, record.login.c_str());
    userGiven = name.length() > 0;
  }
  if (userGiven) {
    // A named user is always logged on, whatever [GLOBAL] logon says.
    try {
      AgentContext* agent = AgentContext::instance();
      if (agent != nullptr) agent->checkUserId(tstring(record.login.c_str()), false);
    } catch (const JXException& e) {
      result.number = e.code();
      result.inserts = std::string(e.text().c_str(), e.text().length());
      return result;
    }
    SecretText password;
    decipher(password, record.password, static_cast<std::uint32_t>(record.tempId));
    user = std::make_unique<OtherUser>(record.login.c_str(), password.c_str(),
                                       record.absoluteMark == 'Y');
  } else {
    user = std::make_unique<OtherUser>("", "", true);
  }
  if (std::optional<UserContextError> e = user->change()) {
    result.number = e->number;
    result.inserts.assign(e->inserts, ::strnlen(e->inserts, 256));
    return result;
  }
  int code = 0;
  std::string why;
  std::string movedPath = tempPath;
  const std::string expected = tempPath.substr(tempPath.rfind('/') + 1);
  sys::WalkedDirectory directory;
  sys::WalkedEntry temp;
  int written = -1;
  try {
    const std::size_t slash = finalPath.rfind('/');
    directory = sys::openNamedDirectory(slash == 0 ? std::string_view("/")
                                                   : std::string_view(finalPath).substr(0, slash));
    // The file this transfer made, under the name the agent's record has
    // for it (another one when the temporary name was taken).
    const std::string recorded = ft::recordedName(directory, expected);
    if (!recorded.empty()) movedPath = finalPath.substr(0, slash + 1) + recorded;
    temp = ft::entryIn(directory, recorded.empty() ? expected : recorded);
    if (!temp.exists()) {
      code = platform::ERROR_FILE_NOT_FOUND;
    } else {
      // Only the very file the writer made goes into place: its own, one
      // link, still private, as its record has it, holding the bytes it
      // wrote and nothing beyond them.
      const ft::MadeProof proof = ft::proveMade(temp, expected, record.tempId, 0, stopped);
      why = proof.why;
      if (why.empty() && proof.size != proof.length) why = "longer than written";
      if (!why.empty()) code = platform::ERROR_ACCESS_DENIED;
    }
    // The very file the walk checked, open: it is moved and given its mode
    // (a write: after a user's link root's own file opens for writing only).
    if (code == 0) written = temp.reopen(O_WRONLY | O_NONBLOCK);
  } catch (const sys::IOException& e) {
    code = e.code() > 0 ? e.code() : platform::ERROR_ACCESS_DENIED;
  }
  const sys::FdGuard guard(written);
  user->revert();
  if (!why.empty()) {
    // Not provably the file the transfer made: it stays where it is, and
    // the source sends the file again (11498 tells it so).
    ft::forgetMade(directory, expected);
    result.number = kNotContinued;
    result.inserts = ftmsg::ownInsert(movedPath.substr(0, 200) + "|" + why + "|");
    agentLog().log(kNotContinued, result.inserts.c_str());
    ft::nameLeftInPlace(movedPath, temp, why);
    return result;
  }
  if (code != 0) return refuse(code);
  result.number = moveToFinalPath(movedPath, finalPath, user.get(), userGiven, anonymousAllowed,
                                  false, result.inserts, directory, written);
  if (result.number == 0) ft::forgetMade(directory, expected);
  return result;
}

}  // namespace jx7
