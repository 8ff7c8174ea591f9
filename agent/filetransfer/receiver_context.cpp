#include "agent/filetransfer/receiver_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "agent/base/ebcdic.h"
#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/file_store.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/storages.h"
#include "agent/filetransfer/act_as_user.h"
#include "agent/filetransfer/control_block.h"
#include "agent/filetransfer/dos_attributes.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/path_mask.h"
#include "agent/filetransfer/receiver_text.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_session.h"
#include "shared-c/msg_fields.h"

namespace ft {

namespace {

namespace F = msg::FTXSNDRCV;

// Puts the entries of a walked directory on disk (so that a rename in it
// survives a crash).
void syncDirectory(const sys::WalkedDirectory& directory) {
  const sys::FdGuard fd(directory.openForReading());
  if (::fsync(fd.get()) != 0) throwLastError();
}

// Whether the file open as `written` (readable) holds the same bytes as the
// regular file the walk checked as `target`.
bool sameContent(int written, const sys::WalkedEntry& target) {
  if (!target.exists() || !S_ISREG(target.attributes().st_mode)) return false;
  int fb;
  try {
    fb = target.reopen(O_RDONLY | O_NONBLOCK);
  } catch (const sys::IOException&) {
    return false;
  }
  sys::FdGuard gb(fb);
  struct stat sa {
  }, sb{};
  if (::fstat(written, &sa) != 0 || ::fstat(fb, &sb) != 0 || sa.st_size != sb.st_size) {
    return false;
  }
  std::vector<char> x(65536), y(65536);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(written, x.data(), x.size(), at);
    if (n < 0) throwLastError();
    if (n == 0) return true;
    ssize_t got = 0;
    while (got < n) {
      const ssize_t k = ::pread(fb, y.data() + got, static_cast<std::size_t>(n - got), at + got);
      if (k <= 0) return false;
      got += k;
    }
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
}

}  // namespace

// --- ReceiverContext --------------------------------------------------------

ReceiverContext::ReceiverContext(TransferSession& session)
    : SessionContext(&session, session.supportContinue.load(), DigestSettings::fromAgent()),
      owner_(session) {
  if (traceOn('1')) {
    jx7::agentTrace().trace(" --> %s()", "ft::ReceiverContext::ReceiverContext");
  }
  if (const jx7::AgentContext* agent = jx7::AgentContext::instance()) {
    freeSpaceCheck = agent->checkFreeDiskSpace;
  }
  if (textMode()) {
    textBuffer_.resize(static_cast<std::size_t>(std::max(session.module().textBuffer, 2)));
    const CodeKind kind = session.codeKind();
    if (kind == kCodeUcs2Be) {
      lineEnd = {0x00, 0x0D, 0x00, 0x0A};
    } else if (kind == kCodeUcs2Le) {
      lineEnd = {0x0D, 0x00, 0x0A, 0x00};
    } else {
      lineEnd = {0x0D, 0x0A};
    }
    const std::string attributes = receiverContextStr(session.attributes());
    const std::size_t nl = attributes.find("nl=");
    if (nl != std::string::npos) {
      const std::string_view value = std::string_view(attributes).substr(nl + 3);
      if (value.starts_with("crlf")) {
        // as chosen
      } else if (value.starts_with("lf")) {
        if (kind == kCodeUcs2Be) {
          lineEnd = {0x00, 0x0A};
        } else if (kind == kCodeUcs2Le) {
          lineEnd = {0x0A, 0x00};
        } else {
          lineEnd = {0x0A};
        }
      } else if (value.starts_with("none")) {
        lineEnd.clear();
      }
    }
  }
  if (traceOn('1')) jx7::agentTrace().trace(" <-- %s", "ft::ReceiverContext::ReceiverContext");
}

ReceiverContext::~ReceiverContext() {
  try {
    if (isFileOpen()) closeFile(true);
  } catch (...) {
  }
  closeDescriptor();
  confirmations.clear();
}

bool ReceiverContext::textMode() const { return owner_.requestChar(F::type) == 'T'; }

std::int32_t ReceiverContext::streamFlags() const { return textMode() ? 9 : 8; }

std::int32_t ReceiverContext::transferId() const {
  if (owner_.restartMode() == '1') {
    return static_cast<std::int32_t>(owner_.record().getInt(F::ah_idnr2));
  }
  return owner_.ftId();
}

void ReceiverContext::closeDescriptor() noexcept {
  record_.close();
  if (file.handle >= 0) {
    try {
      file.close();
    } catch (...) {
    }
  }
  file = sys::fileDescriptor(-1);
  textFill_ = 0;
}

void ReceiverContext::compressWrite(void* user, const std::uint8_t* data, std::int32_t length,
                                    std::int32_t record, std::int32_t control, CompressError*) {
  auto* self = static_cast<ReceiverContext*>(user);
  if (traceOn('2')) {
    jx7::agentTrace().trace(" --> %s( %p, %p, %d, %d, %d", "ft::ReceiverContext::compressWrite",
                            user, static_cast<const void*>(data), length, record, control);
  }
  try {
    self->dispatch(data, length < 0 ? 0 : static_cast<std::size_t>(length), control);
  } catch (const std::exception& e) {
    // Nothing may escape into the decompressor.
    logReceiverNumber(2000142,
                      joinReceiverInserts({"ft::ReceiverContext::compressWrite", e.what()}));
  }
  if (traceOn('2')) jx7::agentTrace().trace(" <-- %s", "ft::ReceiverContext::compressWrite");
}

void ReceiverContext::dispatch(const std::uint8_t* data, std::size_t length, std::int32_t control) {
  const std::span<const char> block(reinterpret_cast<const char*>(data), length);
  const bool trace = traceOn('2');
  switch (control & 0xFF) {
    case 0: {
      if (trace) jx7::agentTrace().trace("Processing CTRLFLG_CMD_DATA flag");
      // Nothing open (its open failed), or a hole already: the rest is dropped.
      if (!isFileOpen() || errorNumber != 0) return;
      DataConfirmation c;
      c.fileId = currentOid;
      c.status = 'A';
      const std::uint8_t* bytes = data;
      if (textMode() && owner_.codeKind() == kCodeTable && length > 0) {
        scratch_.resize(length);
        os400::translate(reinterpret_cast<const char*>(owner_.translationTable()), scratch_.data(),
                         data, static_cast<unsigned>(length));
        bytes = scratch_.data();
      }
      try {
        writeFile(bytes, length);
        if ((control & 0x100) != 0 && !lineEnd.empty()) writeFile(lineEnd.data(), lineEnd.size());
      } catch (const sys::IOException& e) {
        const std::string text = joinReceiverInserts(
            {std::to_string(owner_.ftId()), receiverContextStr(targetPath.getText()), e.what()});
        c.setError(kWriteFailed, text);
        logReceiverNumber(kWriteFailed, text);
        errorNumber = kWriteFailed;
      }
      confirmations.add(c);
      return;
    }
    case 1:
      if (trace) jx7::agentTrace().trace("Processing CTRLFLG_CMD_FILE_OPEN flag");
      if (!openFile(block)) closeFile(false);
      return;
    case 2:
      if (trace) jx7::agentTrace().trace("Processing CTRLFLG_CMD_FILE_CLOSE flag");
      closeFile(false);
      return;
    case 3:
      if (trace) jx7::agentTrace().trace("Processing CTRLFLG_CMD_SYNC flag");
      synchronise();
      return;
    case 5:
      if (trace) jx7::agentTrace().trace("Processing CTRFLAG_CMD_RESTART_INFO flag");
      deliverRestartPoint(block);
      return;
    case 6:
      if (trace) jx7::agentTrace().trace("Processing CTRLFLG_CMD_MKDIR flag");
      createDirectory(block);
      return;
    default:
      return;
  }
}

void ReceiverContext::synchronise() {
  // A file still open at the end of a stream did not end: it stays where it is.
  if (isFileOpen()) closeFile(true);
  syncFlag = true;
  state = kSynchronised;
}

sys::Path ReceiverContext::completePath(const std::string& name) const {
  std::string target = receiverContextStr(owner_.destSpec());
  if (owner_.requestChar(F::wildcard) == 'Y') {
    MaskError err;
    std::string out;
    const int sourceType = static_cast<int>(owner_.record().getInt(F::src_fs_type));
    if (evaluateMask(receiverContextStr(owner_.sourceSpec()), name, target, out, sourceType,
                     localFsType, err) != 0) {
      throw jx7::JXException(63009, joinReceiverInserts({std::to_string(owner_.ftId()), name,
                                                         std::to_string(err.number), err.inserts})
                                        .c_str());
    }
    std::replace(out.begin(), out.end(), '\\', '/');
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    target = out;
  }
  return sys::Path(target.c_str()).toAbsolutePath();
}

tstring ReceiverContext::getTempName(std::int32_t oid) const {
  return tempNameFor(transferId(), oid);
}

tstring ReceiverContext::tempNameFor(std::int32_t id, std::int32_t oid) const {
  // Behind the agent's own prefix: another agent of the installation may
  // write a transfer of the same number into this directory.
  std::string name = receiverContextStr(jx7::agentFilePrefix());
  name += receiverContextStr(StatusStore::base26(id));
  name += '_';
  name += std::to_string(oid);
  name += ".tmp";
  return besideTarget(name);
}

tstring ReceiverContext::besideTarget(const std::string& name) const {
  std::string path = receiverContextStr(targetPath.getParent().getText());
  if (path.empty() || path.back() != '/') path += '/';
  return tstring((path + name).c_str());
}

sys::WalkedDirectory ReceiverContext::openBelowBase(const sys::Path& directory, bool* created) {
  // The base: the destination's directory, as far as it has no wildcard.
  std::string base =
      receiverContextStr(sys::Path(owner_.destSpec()).toAbsolutePath().getParent().getText());
  const std::size_t wild = base.find_first_of("*?");
  if (wild != std::string::npos) {
    const std::size_t slash = base.rfind('/', wild);
    base.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
  }
  const std::string text = receiverContextStr(directory.getText());
  std::string_view relative;
  if (!sys::pathBelow(text, base, relative)) {
    // Named by the request itself.
    return sys::openNamedDirectory(text, true, true, created);
  }
  if (!base_.isOpen()) base_ = sys::openNamedDirectory(base, true, true, created);
  return sys::openBelow(base_, relative, sys::treeLinkRule(), true, created);
}

void ReceiverContext::dropEarlierPartial() {
  // Restart '2' starts the earlier run's transfer anew: the partial file
  // that run left of this file is never continued, and would stay for good.
  const auto earlier = static_cast<std::int32_t>(owner_.record().getInt(F::ah_idnr2));
  if (earlier == 0 || earlier == owner_.ftId()) return;
  const sys::Path partial(tempNameFor(earlier, currentOid));
  try {
    // Only the file that run provably made (the agent's record of it); one
    // that looks made but is not proven stays, named.
    const std::string expected = nameOf(partial);
    const std::string recorded = recordedName(targetDirectory_, expected);
    const std::string name = recorded.empty() ? expected : recorded;
    const sys::WalkedEntry entry = entryIn(targetDirectory_, name);
    if (entry.exists()) {
      const std::string why = notMade(entry, expected, earlier, [this] { return stopping(); });
      if (why.empty()) {
        sys::removeEntry(entry);
      } else {
        nameLeftInPlace(receiverContextStr(besideTarget(name)), entry, why);
      }
    }
    if (!recorded.empty()) forgetMade(targetDirectory_, expected);
  } catch (const sys::IOException& e) {
    if (traceOn('1')) {
      jx7::agentTrace().trace("Unable to remove '%s', reason %s.", partial.c_str(), e.what());
    }
  }
}

void ReceiverContext::fail(DataConfirmation& c, std::int32_t number, const std::string& text,
                           bool log) {
  c.setError(number, text);
  if (log) logReceiverNumber(number, text);
  confirmations.add(c);
  if (traceOn('1')) jx7::agentTrace().trace(" <-- %s = false", "ft::ReceiverContext::openFile");
}

bool ReceiverContext::openFile(std::span<const char> block) {
  traceFunctionEntry("ft::ReceiverContext::openFile");
  if (traceOn('1')) {
    jx7::agentTrace().trace(" --> %s( ... )", "ft::ReceiverContext::openFile");
    jx7::agentTrace().trace("CBS-%.*s", controlBlockLength(block),
                            block.empty() ? "" : block.data());
  }
  // An open without the close of the file before: that one did not end.
  if (isFileOpen()) closeFile(true);
  currentOid = 0;
  syncFlag = false;
  dosAttributes = tstring();
  tempPath = sys::Path();
  targetPath = sys::Path();
  errorNumber = 0;
  replacing_ = false;
  compareOnly_ = false;
  madeInPlace_ = false;
  madeName_.clear();
  intoName_.clear();
  firstSaved_ = false;
  record_.close();
  resetDigest();
  fileSize = 0;
  const std::string id = std::to_string(owner_.ftId());

  std::int32_t msl = 0;
  if (getControlInt(block, "MSL", msl) == 0) {
    std::string ins;
    getControlString(block, "INS", ins);
    logReceiverNumber(msl, ins);
    return false;
  }
  DataConfirmation c;
  if (getControlInt(block, "OID", currentOid) != 0) {
    currentOid = 0;
    c.fileId = 0;
    fail(c, 11485, joinReceiverInserts({id, "OID"}), true);
    return false;
  }
  c.fileId = currentOid;
  std::string name;
  if (!getControlString(block, "FNAME", name)) {
    fail(c, 11485, joinReceiverInserts({id, "FNAME"}), true);
    return false;
  }
  try {
    targetPath = completePath(name);
  } catch (const jx7::JXException& e) {
    std::string text = e.text().c_str();
    if (text.empty() || text.back() != '|') text += '|';
    logReceiverNumber(e.code(), text);
    fail(c, e.code(), text, false);
    return false;
  } catch (const sys::IOException& e) {
    fail(c, 2000142, joinReceiverInserts({"ft::ReceiverContext::openFile", e.what()}), true);
    return false;
  }
  const std::string target = receiverContextStr(targetPath.getText());
  logReceiverNumber(11411, joinReceiverInserts({id, target}));

  const sys::Path parent = targetPath.getParent();
  try {
    ActAsUser user(owner_);
    bool created = false;
    targetDirectory_ = openBelowBase(parent, &created);
    if (created && traceOn('1')) {
      jx7::agentTrace().trace("Path created %s for %s.", parent.c_str(), target.c_str());
    }
  } catch (const sys::IOException& e) {
    fail(c, 11483, joinReceiverInserts({id, receiverContextStr(parent.getText()), e.what()}), true);
    return false;
  }
  c.status = 'A';
  c.fileName = target;
  confirmations.add(c);
  c.fileName.clear();

  std::int64_t size = 0;
  const bool sized = getControlSize(block, size) == 0;
  fileSize = sized ? size : kUnknownSize;
  if (sized && freeSpaceCheck) {
    bool known = true;
    if (freeSpaceEstimate < 1 || freeSpaceEstimate < size) {
      try {
        ActAsUser user(owner_);
        const sys::FileStore store = sys::FileStore::of(tstring(targetDirectory_.path().c_str()));
        freeSpaceEstimate =
            static_cast<std::int64_t>(std::min<std::uint64_t>(store.getUsableSpace(), INT64_MAX));
      } catch (const sys::IOException& e) {
        // Nothing can be said about the space: the file goes on.
        freeSpaceCheck = false;
        known = false;
        logReceiverNumber(63074, joinReceiverInserts({id, target, e.what()}));
      }
    }
    if (known) {
      if (freeSpaceEstimate >= size) {
        freeSpaceEstimate -= size;
      } else {
        fail(c, 11482,
             joinReceiverInserts(
                 {id, target, std::to_string(size), std::to_string(freeSpaceEstimate)}),
             true);
        return false;
      }
    }
  }

  RestartPoint point{};
  const bool hasPoint = getControlRestartPoint(block, point);
  std::string att;
  if (getControlString(block, "ATT", att)) {
    dosAttributes = tstring(att.c_str());
    if (traceOn('1')) jx7::agentTrace().trace("Received attributes %s.", att.c_str());
  }
  const tstring& options = owner_.attributes();
  if (options.length() > 0) {
    std::string attributes = receiverContextStr(dosAttributes);
    const std::string_view text(options.c_str(), options.length());
    for (const DosAttributePair& pair : kReceiverDosAttributes) {
      findAndReplaceDOSAttributes(owner_.ftId(), attributes, pair.optionKey, pair.attributeKey,
                                  text);
    }
    if (attributes.empty()) attributes = std::string(text);
    dosAttributes = tstring(attributes.c_str());
    if (traceOn('1')) jx7::agentTrace().trace("Attributes %s", attributes.c_str());
  }
  return openTarget(c, owner_.restartMode() == '1', hasPoint ? &point : nullptr);
}

bool ReceiverContext::createDirectory(std::span<const char> block) {
  traceFunctionEntry("ft::ReceiverContext::createDirectory");
  if (traceOn('1')) {
    jx7::agentTrace().trace(" --> %s( ... )", "ft::ReceiverContext::createDirectory");
    jx7::agentTrace().trace("CBS-%.*s", controlBlockLength(block),
                            block.empty() ? "" : block.data());
  }
  if (isFileOpen()) closeFile(true);
  const std::string id = std::to_string(owner_.ftId());
  DataConfirmation c;
  if (getControlInt(block, "OID", currentOid) != 0) {
    currentOid = -1;
    c.fileId = -1;
    fail(c, 11485, joinReceiverInserts({id, "OID"}), true);
    return false;
  }
  c.fileId = currentOid;
  std::int32_t msl = 0;
  if (getControlInt(block, "MSL", msl) == 0) {
    std::string ins;
    getControlString(block, "INS", ins);
    logReceiverNumber(msl, ins);
    return false;
  }
  std::string name;
  if (!getControlString(block, "FNAME", name)) {
    fail(c, 11485, joinReceiverInserts({id, "FNAME"}), true);
    return false;
  }
  // The part of the name below the source's base directory, confined.
  const std::string source = receiverContextStr(owner_.sourceSpec());
  std::size_t k = source.rfind('/');
  if (k == std::string::npos) k = source.rfind('\\');
  std::string rest;
  if (k != std::string::npos) {
    std::string base = source.substr(0, k + 1);
    std::replace(base.begin(), base.end(), '\\', '/');
    if (name.size() > base.size() && name.compare(0, base.size(), base) == 0) {
      rest = name.substr(base.size());
    }
  } else {
    rest = name;
  }
  rest = rest.empty() ? std::string() : jx7::confinedName(rest);
  if (rest.empty()) {
    const std::string text =
        joinReceiverInserts({id, name, std::to_string(kMaskMismatch), source + "|" + name + "|"});
    fail(c, 63009, text, true);
    return false;
  }
  std::string directory;
  try {
    directory =
        receiverContextStr(sys::Path(owner_.destSpec()).toAbsolutePath().getParent().getText());
  } catch (const sys::IOException& e) {
    fail(c, 2000142, joinReceiverInserts({"ft::ReceiverContext::createDirectory", e.what()}), true);
    return false;
  }
  if (directory.empty() || directory.back() != '/') directory += '/';
  directory += rest;
  logReceiverNumber(63064, joinReceiverInserts({id, directory}));
  const sys::Path path(directory.c_str());
  bool created = false;
  try {
    ActAsUser user(owner_);
    openBelowBase(path, &created);
    if (created && traceOn('1')) {
      jx7::agentTrace().trace("Path created %s for %s.", directory.c_str(), targetPath.c_str());
    }
  } catch (const sys::IOException& e) {
    fail(c, 11483, joinReceiverInserts({id, directory, e.what()}), true);
    return false;
  }
  c.status = 'C';
  c.fileName = directory;
  c.mslId = created ? 0 : -1;
  confirmations.add(c);
  return true;
}

void ReceiverContext::writeOut(const void* bytes, std::size_t length) {
  ActAsUser user(owner_);
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  // Bytes appended to a file that was there are recorded before each write
  // beside what the file holds: stopped at any moment, the file ends where
  // its record says, and a resume takes nothing added after it for its own.
  const bool ahead = !intoName_.empty() && record_.isOpen() && length > 0;
  if (ahead) {
    written_.add(at, length);
    record_.saveAhead(written_);
  }
  while (length > 0) {
    const std::int64_t n = io_write(file, at, length);
    if (n <= 0) throw sys::IOException(112, "io_write");  // no room left
    if (!ahead && record_.isOpen()) written_.add(at, static_cast<std::size_t>(n));
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  if (!firstSaved_ && !ahead && record_.isOpen() && written_.length() > 0) {
    // Once, after the file's first bytes: a run stopped before its first
    // restart point leaves a file its record proves (the earlier run's
    // bytes then go, instead of staying unproven).
    firstSaved_ = true;
    record_.save(written_);
  }
}

void ReceiverContext::writeFile(const void* bytes, std::size_t length) {
  if (textMode() && !textBuffer_.empty()) {
    if (textBuffer_.size() - textFill_ < length) {
      if (textFill_ > 0) {
        const std::size_t fill = textFill_;
        textFill_ = 0;
        writeOut(textBuffer_.data(), fill);
      }
    }
    if (textBuffer_.size() - textFill_ >= length) {
      if (length > 0) std::memcpy(textBuffer_.data() + textFill_, bytes, length);
      textFill_ += length;
    } else {
      writeOut(bytes, length);
    }
  } else {
    writeOut(bytes, length);
  }
  updateDigest(bytes, length);
}

void ReceiverContext::flushFile() {
  if (traceOn('3')) jx7::agentTrace().trace(" --> %s", "ft::ReceiverContext::flushFile");
  if (textFill_ > 0 && isFileOpen()) {
    const std::size_t fill = textFill_;
    textFill_ = 0;
    writeOut(textBuffer_.data(), fill);
  }
  if (traceOn('3')) jx7::agentTrace().trace(" <-- %s", "ft::ReceiverContext::flushFile");
}

void ReceiverContext::deliverRestartPoint(std::span<const char> block) {
  // A point of a file that is not being written (its open failed) says nothing.
  if (!isFileOpen() || errorNumber != 0) return;
  std::string hex;
  if (controlBlockLength(block) < 6 || !getControlString(block, "RST", hex)) {
    jx7::agentLog().trace("No restart info found for ID-%d.", currentOid);
    return;
  }
  RestartPoint sent{};
  if (!getControlRestartPoint(block, sent)) {
    jx7::agentLog().trace("Invalid restart info pair for ID-%d.", currentOid);
    return;
  }
  DataConfirmation c;
  c.fileId = currentOid;
  c.status = 'A';
  try {
    flushFile();
    // The point goes to the sender: the record covers it first.
    record_.save(written_);
    c.slot1Length = static_cast<std::uint8_t>(kRestartPointBytes);
    encodeRestartPoint(sent, c.slot1.data());
    const RestartPoint own = getRestartPoint();
    c.slot2Length = static_cast<std::uint8_t>(kRestartPointBytes);
    encodeRestartPoint(own, c.slot2.data());
    if (traceOn('2')) {
      jx7::agentTrace().trace("Sending Restart point for file %s", targetPath.c_str());
      jx7::agentTrace().trace("Reciever %s", restartPointText(own).c_str());
    }
  } catch (const sys::IOException& e) {
    const std::string text = joinReceiverInserts(
        {std::to_string(owner_.ftId()), receiverContextStr(targetPath.getText()), e.what()});
    c = DataConfirmation();
    c.fileId = currentOid;
    c.setError(kWriteFailed, text);
    errorNumber = kWriteFailed;
    logReceiverNumber(kWriteFailed, text);
  }
  confirmations.add(c);
}

bool ReceiverContext::closeFile(bool interrupted) {
  traceFunctionEntry("ft::ReceiverContext::closeFile");
  if (traceOn('1')) jx7::agentTrace().trace(" --> %s()", "ft::ReceiverContext::closeFile");
  if (!isFileOpen()) return true;
  const std::string id = std::to_string(owner_.ftId());
  DataConfirmation c;
  c.fileId = currentOid;
  // An interrupted file is not complete: never 'C'.
  c.status = interrupted ? 'A' : (errorNumber != 0 ? 'E' : 'C');
  if (!interrupted && errorNumber != 0) {
    c.setError(errorNumber,
               joinReceiverInserts({id, receiverContextStr(targetPath.getText()), "write failed"}));
  }
  const bool complete = !interrupted && errorNumber == 0;
  const bool durable = complete && owner_.requestChar(F::erase) == 'Y';
  // Everything below acts on the descriptor written and the target as its
  // open checked it; the file is closed last, after its move.
  const int written = static_cast<int>(file.handle);
  try {
    ActAsUser user(owner_);
    flushFile();
    // What the file holds now, for a restart (an interrupted file) or a
    // later move (one that fails here).
    record_.save(written_);
    // The replacement keeps the old file's mode (and owner, for root), set
    // once it is in place; a read-only file is not replaced.
    struct stat replaced {};
    const bool takesOver = complete && replacing_ && replacedFile(target_, replaced);
    if (takesOver && (replaced.st_mode & S_IWUSR) == 0) {
      throw sys::IOException(platform::ERROR_ACCESS_DENIED);
    }
    // The source is erased once the confirmation arrives: the data must be
    // on the disk before.
    if (durable && ::fdatasync(written) != 0) throwLastError();
    if (complete && !tempPath.empty() && compareOnly_) {
      const bool same = sameContent(written, target_);
      removeWritten(targetDirectory_, nameOf(tempPath), written);
      forgetMade(targetDirectory_, madeName_);
      tempPath = sys::Path();
      if (!same) {
        closeDescriptor();
        const std::string text =
            joinReceiverInserts({id, receiverContextStr(targetPath.getText())});
        c.setError(63020, text);
        confirmations.add(c);
        logReceiverNumber(63020, text);
        resetDigest();
        return false;
      }
      // The earlier run may not have made its move durable yet.
      if (durable) {
        const sys::FdGuard moved(target_.reopen(O_RDONLY | O_NONBLOCK));
        if (::fdatasync(moved.get()) != 0) throwLastError();
        syncDirectory(targetDirectory_);
      }
    } else if (complete && !tempPath.empty()) {
      if (traceOn('1')) {
        jx7::agentTrace().trace("Move file from '%s' to '%s'.", tempPath.c_str(),
                                targetPath.c_str());
      }
      // Only while the temporary name still holds the file written, and
      // only a move that put it in place counts.
      sys::renameHeld(targetDirectory_, nameOf(tempPath), written, nameOf(targetPath), replacing_);
      // Private until now: its final mode (and owner) once it is the target.
      forgetMade(targetDirectory_, madeName_);
      clearMade(written);
      if (takesOver) {
        takeOver(written, replaced);
      } else {
        giveNewFileMode(written);
      }
      if (durable) syncDirectory(targetDirectory_);
    } else if (complete && madeInPlace_) {
      forgetMade(targetDirectory_, madeName_);
      clearMade(written);
      giveNewFileMode(written);
    } else if (complete && !intoName_.empty()) {
      // Appended whole: nothing is left to go on with.
      forgetMade(targetDirectory_, intoName_);
    }
  } catch (const sys::IOException& e) {
    const std::string text =
        joinReceiverInserts({id, receiverContextStr(tempPath.getText()),
                             receiverContextStr(targetPath.getText()), e.what()});
    c.setError(63039, text);
    confirmations.add(c);
    logReceiverNumber(63039, text);
    closeDescriptor();
    resetDigest();
    return false;
  }
  if (complete && dosAttributes.length() > 0) {
    if (traceOn('2')) {
      jx7::agentTrace().trace("Setting attributes for file %s.", targetPath.c_str());
    }
    try {
      ActAsUser user(owner_);
      const std::string shown = receiverContextStr(targetPath.getText());
      if (compareOnly_) {
        // The target kept: the file the open checked.
        const sys::FdGuard kept(target_.reopen(O_RDONLY | O_NONBLOCK));
        sys::setDosAttributes(kept.get(), shown.c_str(), dosAttributes);
      } else {
        sys::setDosAttributes(written, shown.c_str(), dosAttributes);
      }
    } catch (const sys::IOException& e) {
      const std::string text =
          joinReceiverInserts({id, receiverContextStr(dosAttributes),
                               receiverContextStr(targetPath.getText()), e.what()});
      c.setError(11487, text);
      confirmations.add(c);
      logReceiverNumber(11487, text);
      closeDescriptor();
      resetDigest();
      return false;
    }
  }
  record_.close();
  try {
    file.close();
  } catch (const RuntimeException& e) {
    jx7::agentLog().trace("FT (%d) unable to close file, reason '%s'.", owner_.ftId(), e.what());
  }
  file = sys::fileDescriptor(-1);
  textFill_ = 0;
  c.filesize = position;
  confirmations.add(c);
  resetDigest();
  return true;
}

}  // namespace ft
