#include "agent/filetransfer/sender_context.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include "agent/base/ebcdic.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/jx_exception.h"
#include "agent/base/line_reader.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/trace.h"
#include "agent/core/function_trace.h"
#include "agent/filetransfer/act_as_user.h"
#include "agent/filetransfer/control_block.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/filetransfer/transfer_session.h"
#include "shared-c/msg_fields.h"

namespace ft {
namespace {

namespace F = msg::FTXSNDRCV;
using Counter = Statistic::Counter;

std::string joinSenderInserts(std::initializer_list<std::string> values) {
  std::string text;
  for (const std::string& v : values) text += v + "|";
  return text;
}

// The block written so far, as an insert.
std::string blockText(std::span<const char> block) {
  const int n = controlBlockLength(block);
  return std::string(block.data(), static_cast<std::size_t>(std::max(n, 0)));
}

void logSenderContextNumber(std::int32_t number, const std::string& text) {
  jx7::agentLog().log(static_cast<std::uint32_t>(number), text.c_str());
}

}  // namespace

sys::WalkedEntry reachSource(const TransferSession& session, std::string_view name,
                             sys::WalkedDirectory& base, bool followLeaf) {
  const std::string& directory = session.path();
  std::string_view relative;
  if (session.requestChar(F::wildcard) == 'Y' && sys::pathBelow(name, directory, relative) &&
      !relative.empty()) {
    if (!base.isOpen()) base = sys::openNamedDirectory(directory);
    return sys::openEntryBelow(base, relative,
                               followLeaf ? sys::treeLinkRule() : sys::LinkRule::kNone);
  }
  if (followLeaf) return sys::openNamedEntry(name, sys::LinkRule::kProtected);
  // A deletion: the file's directory, acting as the agent, not itself a link.
  return sys::openNamedEntry(name, sys::LinkRule::kNone, false,
                             sys::treeLinkRule() == sys::LinkRule::kProtected);
}

// The line being handed over in pieces.
struct SenderContext::TextRecord {
  LineSegment segment;
  std::uint32_t consumed = 0;
  bool present = false;
};

SenderContext::SenderContext(TransferSession& session)
    : SessionContext(&session, session.supportContinue.load(), DigestSettings::fromAgent()),
      owner_(session),
      text_(std::make_unique<TextRecord>()) {
  traceFunctionEntry("ft::SenderContext::SenderContext");
  nextFilePending = true;
  std::string options(session.attributes().c_str(), session.attributes().length());
  for (char& c : options) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto value = [&](std::string_view key) -> std::string {
    const std::size_t at = options.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    const std::size_t end = options.find(';', from);
    return options.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  const std::string reclen = value("RECLEN=");
  std::int64_t length = 0;
  for (char c : reclen) {
    if (c < '0' || c > '9') break;
    length = length * 10 + (c - '0');
    if (length > 0x7fffffff) break;
  }
  recordLength = static_cast<std::int32_t>(std::min<std::int64_t>(length, 0x7fffffff));
  trim = value("TRIM=").starts_with('Y');
}

SenderContext::~SenderContext() {
  try {
    closeFile();
  } catch (const RuntimeException& e) {
    logSenderContextNumber(2000142,
                           joinSenderInserts({"ft::SenderContext::~SenderContext", e.what()}));
  }
  closeChannel();
}

bool SenderContext::isText() const { return owner_.requestChar(F::type) == 'T'; }
bool SenderContext::aborting() const { return owner_.requestChar(F::abort_on_error) == 'Y'; }

std::int32_t SenderContext::streamFlags() const { return isText() ? 9 : 8; }
std::int32_t SenderContext::streamOpenCode() const {
  return owner_.requestChar(F::compress) == '1' ? kCompressLzp : kCompressStored;
}

bool SenderContext::failedOnSender(StatusRecord record) noexcept {
  return record && record.status() == 'E' && record.hasErrorInsert();
}

void SenderContext::setElementCompleted() {
  nextFilePending = true;
  if (state != kActiveRestart) state = kClose;
}

void SenderContext::beginRestartPass(std::int32_t count) {
  state = kActiveRestart;
  remainingCount = count;
  flags &= ~kNoMoreRecords;
  nextFilePending = true;
}

void SenderContext::closeContext() {
  // A file still being read is not complete: no close for it (the receiver
  // keeps what it has under the temporary name).
  if (state == kActive || state == kActiveRestart) announced_ = false;
  state = kClose;
  remainingCount = 0;
  nextFilePending = true;
}

void SenderContext::abortInput(std::int32_t number, const char* text) {
  state = kClosed;
  remainingCount = 0;
  abortNumber_ = 63006;
  // The transfer failed: an abort never ends as finished.
  owner_.setState('E', number, text);
  const std::string id = std::to_string(owner_.ftId());
  try {
    owner_.statusStore().report().writeValue(63045, id, 0);
  } catch (const RuntimeException&) {
  }
  jx7::agentLog().log(63045, id.c_str());
}

void SenderContext::closeChannel() noexcept {
  if (reader_ != nullptr) reader_->close();
  text_->present = false;
  if (file.handle >= 0) {
    try {
      file.close();
    } catch (...) {
    }
  }
  file = sys::fileDescriptor(-1);
}

std::int32_t SenderContext::compressRead(void* user, std::uint8_t* buffer, std::int32_t size,
                                         std::int32_t record, std::int32_t*, std::int32_t* control,
                                         CompressError*) {
  auto* self = static_cast<SenderContext*>(user);
  if (traceOn('4')) {
    jx7::agentTrace().trace(" --> %s( %p, %d, %d )", "ft::SenderContext::compressRead", buffer,
                            size, record);
  }
  if (size > 0) buffer[0] = 0;
  *control = CTRLFLG_CMD_DATA;
  try {
    const std::int32_t n = self->read(buffer, size, control);
    if (n > 0) {
      self->owner_.statusStore().statistic().add(Counter::kDatastreamSize, n);
    }
    return n;
  } catch (const std::exception& e) {
    // Nothing may escape into the compressor: the input ends here.
    logSenderContextNumber(2000142,
                           joinSenderInserts({"ft::SenderContext::compressRead", e.what()}));
    self->remainingCount = 0;
    return self->endOfStream(control);
  }
}

std::int32_t SenderContext::endOfStream(std::int32_t* control) {
  // Every stream ends with its sync, also one an error cut short: the
  // receiver confirms what it has at the sync, and the sender waits for
  // those confirmations before it ends.
  state = kClosed;
  *control = CTRLFLG_CMD_SYNC;
  if (traceOn('1')) jx7::agentTrace().trace("EOF detected, send Sync Flag");
  return 0;
}

std::int32_t SenderContext::read(std::uint8_t* buffer, std::int32_t size, std::int32_t* control) {
  const std::span<char> block(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(size));
  const std::string id = std::to_string(owner_.ftId());
  for (;;) {
    *control = CTRLFLG_CMD_DATA;
    if (state == kClosed) return -1;
    if (nextFilePending) {
      std::int32_t n = CONTEXT_SWITCHED;
      bool switched = true;
      try {
        n = switchContext(block);
      } catch (const jx7::JXException& e) {
        logSenderContextNumber(e.code(), e.text().c_str());
        if (aborting()) {
          abortInput(e.code(), e.text().c_str());
          return endOfStream(control);
        }
        switched = false;
      }
      if (switched) {
        if (n == CONTEXT_CLOSED) return endOfStream(control);
        if (current_ && !current_.isDirectory()) {
          if (n == CONTEXT_SWITCHED) {
            // A file that failed here, or whose open never went out, gets
            // no close: the receiver would take it for complete.
            if (!announced_) continue;
            announced_ = false;
            *control = CTRLFLG_CMD_FILE_CLOSE;
            if (traceOn('1')) jx7::agentTrace().trace("Set close file flag 0x%.2X", *control);
            return 0;
          }
          announced_ = true;
          *control = CTRLFLG_CMD_FILE_OPEN;
          return n;
        }
        if (n == CONTEXT_SWITCHED) continue;
        *control = CTRLFLG_CMD_MKDIR;
        setElementCompleted();
        return n;
      }
    }
    if (!current_) {
      jx7::agentLog().trace("FT(%d), Internal Error - no record from StatusStore loaded.",
                            owner_.ftId());
      state = kClosed;
      return -1;
    }
    if (sampleDue) {
      sampleDue = false;
      if (traceOn('1')) {
        jx7::agentTrace().trace("Digest expired, current Offset %lld",
                                static_cast<long long>(position));
      }
      if (position > 0) {
        block[0] = 0;
        if (addControlRestartPoint(block, getRestartPoint()) == 0) {
          const int length = controlBlockLength(block);
          *control = CTRFLAG_CMD_RESTART_INFO;
          if (traceOn('1')) {
            jx7::agentTrace().trace("FT(%d), sampling data digest for OID-%d, %s.", owner_.ftId(),
                                    current_.oid(), restartPointText(getRestartPoint()).c_str());
            jx7::agentTrace().trace("CBS-%.*s", length, block.data());
          }
          return length;
        }
      }
    }
    try {
      const std::int32_t n = readData(buffer, size, control);
      if (n < 0) continue;  // the file ended: switch
      return n;
    } catch (const sys::IOException& e) {
      if (traceOn('1'))
        jx7::agentTrace().trace("Error found at reading file, reason '%s'", e.what());
      const std::string text = joinSenderInserts({id, e.what()});
      StatusStore& store = owner_.statusStore();
      current_.setMessageNumber(2000142);
      store.writeMessageInsert(current_, text.c_str(), text.size());
      current_.setErrorInsert(true);
      current_.setStatus('E');
      setElementCompleted();
      closeChannel();
      // A truncated file must never be closed on the receiver (it would be
      // moved into place): no close unit for it.
      announced_ = false;
      if (aborting()) {
        logSenderContextNumber(63006, text);
        abortInput(63006, text.c_str());
        if (traceOn('1')) jx7::agentTrace().trace("No more entries to read.");
        return endOfStream(control);
      }
    }
  }
}

std::int32_t SenderContext::readData(std::uint8_t* buffer, std::int32_t size,
                                     std::int32_t* control) {
  Statistic& statistic = owner_.statusStore().statistic();
  const bool table = owner_.codeKind() == kCodeTable;
  const char* translation = reinterpret_cast<const char*>(owner_.translationTable());
  if (!isText()) {
    std::int64_t n;
    {
      ActAsUser user(owner_);
      n = io_read(file, buffer, static_cast<std::size_t>(size));
    }
    if (n == 0) {
      setElementCompleted();
      return -1;
    }
    updateDigest(buffer, static_cast<std::size_t>(n));
    statistic.add(Counter::kSentSize, n);
    if (traceOn('4')) {
      jx7::agentTrace().trace("Bytes %i readed from %s.", static_cast<int>(n),
                              std::string(owner_.statusStore().sourceName(current_)).c_str());
    }
    *control = CTRLFLG_CMD_DATA;
    return static_cast<std::int32_t>(n);
  }
  if (recordLength > 0) {
    // Fixed records; one longer than the buffer goes in pieces.
    if (recordLeft_ == 0) recordLeft_ = recordLength;
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(recordLeft_, size));
    std::size_t got = 0;
    {
      ActAsUser user(owner_);
      while (got < want) {
        const std::int64_t n = io_read(file, buffer + got, want - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    if (got == 0) {
      if (recordOpen_) countRecord();
      recordLeft_ = 0;
      setElementCompleted();
      return -1;
    }
    updateDigest(buffer, got);
    if (table) os400::translate(translation, buffer, got);
    statistic.add(Counter::kSentSize, static_cast<std::int64_t>(got));
    recordLeft_ -= static_cast<std::int64_t>(got);
    // A short read is the end of the file, and so the end of its last record.
    if (recordLeft_ == 0 || got < want) {
      recordLeft_ = 0;
      countRecord();
      *control = CTRLFLG_CMD_DATA | CTRLFLG_END_OF_RECORD;
    } else {
      recordOpen_ = true;
      *control = CTRLFLG_CMD_DATA;
    }
    return static_cast<std::int32_t>(got);
  }
  // Lines: the reader drops their ends; the end travels as a flag.
  TextRecord& t = *text_;
  if (t.present && t.consumed < static_cast<std::uint32_t>(t.segment.length)) {
    if (traceOn('4')) {
      jx7::agentTrace().trace("Outstanding bytes %u in record.",
                              static_cast<unsigned>(t.segment.length) - t.consumed);
    }
  } else {
    {
      ActAsUser user(owner_);
      t.segment = reader_->nextLine(nullptr);
    }
    if (t.segment.reader == nullptr) {
      t.present = false;
      if (traceOn('2')) {
        jx7::agentTrace().trace("No more records in file '%s'.",
                                std::string(owner_.statusStore().sourceName(current_)).c_str());
      }
      if (recordOpen_) countRecord();
      setElementCompleted();
      return -1;
    }
    t.present = true;
    t.consumed = 0;
    statistic.add(Counter::kSentSize, t.segment.consumed);
    if (traceOn('4')) {
      jx7::agentTrace().trace("Next record readed for %s, size (%d).",
                              std::string(owner_.statusStore().sourceName(current_)).c_str(),
                              t.segment.length);
    }
  }
  const auto left = static_cast<std::uint32_t>(t.segment.length) - t.consumed;
  const std::uint32_t k = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(size));
  const char* from = t.segment.data + t.consumed;
  if (k > 0) {
    updateDigest(from, k);
    if (table) {
      os400::translate(translation, buffer, from, k);
    } else {
      std::memcpy(buffer, from, k);
    }
  }
  t.consumed += k;
  if (t.segment.complete && t.consumed == static_cast<std::uint32_t>(t.segment.length)) {
    countRecord();
    *control = CTRLFLG_CMD_DATA | CTRLFLG_END_OF_RECORD;
  } else {
    recordOpen_ = true;
    *control = CTRLFLG_CMD_DATA;
  }
  return static_cast<std::int32_t>(k);
}

void SenderContext::countRecord() {
  recordOpen_ = false;
  current_.setRecords(current_.records() + 1);
  owner_.statusStore().statistic().add(Counter::kRecords, 1);
}

StatusRecord SenderContext::nextRecord(std::int32_t from, bool openOnly) {
  StatusStore& store = owner_.statusStore();
  const std::int32_t count = store.getRecordCount();
  for (std::int32_t i = std::max(from, 0); i < count; ++i) {
    const StatusRecord r = store.recordAt(i);
    if (!r) break;
    if (openOnly && r.status() == 'C') continue;
    currentIndex_ = i;
    return r;
  }
  return StatusRecord();
}

std::int32_t SenderContext::switchContext(std::span<char> block) {
  traceFunctionEntry("ft::SenderContext::switchContext");
  if (traceOn('2')) jx7::agentTrace().trace(" --> %s( ... )", "ft::SenderContext::switchContext");
  if (!block.empty()) block[0] = 0;
  const bool resumeRun = owner_.restartMode() == '1';
  switch (state) {
    case kOpen: {
      if (traceOn('2')) {
        jx7::agentTrace().trace("Context Status Open.");
        jx7::agentTrace().trace("Retrieving first entry from status store.");
      }
      current_ = nextRecord(0, resumeRun);
      if (!current_) {
        jx7::agentLog().log(63004);
        state = kClosed;
        return CONTEXT_CLOSED;
      }
      state = kActive;
      return openCurrent(block);
    }
    case kClose:
      if (traceOn('2')) jx7::agentTrace().trace("Context Status Close.");
      if ((flags & kNoMoreRecords) != 0) {
        state = kClosed;
        return CONTEXT_CLOSED;
      }
      if (current_ && !current_.isDirectory()) closeFile();
      if (--remainingCount < 1) {
        flags |= kNoMoreRecords;
        remainingCount = 0;
      } else {
        state = kActive;
      }
      return CONTEXT_SWITCHED;
    case kActive: {
      if (traceOn('2')) jx7::agentTrace().trace("Context Status Active.");
      if (remainingCount == 0) {
        if (traceOn('2')) jx7::agentTrace().trace("No more records in store");
        state = kClosed;
        return CONTEXT_CLOSED;
      }
      // In the restart pass only what is not complete goes again.
      const StatusRecord next = nextRecord(currentIndex_ + 1, resumeRun || restartPassBegun());
      if (!next) {
        state = kClosed;
        return CONTEXT_CLOSED;
      }
      current_ = next;
      if (traceOn('2')) {
        const std::string name(owner_.statusStore().sourceName(current_));
        jx7::agentTrace().trace("Switch context to next record");
        if (current_.isDirectory()) {
          jx7::agentTrace().trace("Record Id-%d, Name-%s", current_.oid(), name.c_str());
        } else {
          jx7::agentTrace().trace("Record Id-%d, Name-%s, Size %ld", current_.oid(), name.c_str(),
                                  static_cast<long>(current_.sourceSize()));
        }
      }
      return openCurrent(block);
    }
    case kActiveRestart: {
      if (traceOn('2')) jx7::agentTrace().trace("Context Status Active-Restart.");
      std::int32_t from;
      if (!restartPassBegun()) {
        flags |= kRestartPassBegun;
        remainingCount = owner_.statusStore().getRecordCount();
        from = 0;
      } else {
        if (remainingCount == 0) {
          state = kClosed;
          return CONTEXT_CLOSED;
        }
        from = currentIndex_ + 1;
      }
      StatusStore& store = owner_.statusStore();
      const std::int32_t count = store.getRecordCount();
      // One is taken per record passed over; the one found is taken at its
      // close, as every record of the pass is.
      StatusRecord found;
      for (std::int32_t i = from; i < count && remainingCount > 0; ++i) {
        const StatusRecord r = store.recordAt(i);
        if (r && r.status() != 'C') {
          found = r;
          currentIndex_ = i;
          break;
        }
        --remainingCount;
      }
      if (!found) {
        state = kClosed;
        return CONTEXT_CLOSED;
      }
      // Opening the file marks it 'A' and says it goes again (63008).
      current_ = found;
      state = kActive;
      return openCurrent(block);
    }
    case kClosed:
      return CONTEXT_CLOSED;
  }
  return CONTEXT_CLOSED;
}

std::int32_t SenderContext::openCurrent(std::span<char> block) {
  nextFilePending = false;
  bool opened = false;
  try {
    opened = openFile(block);
  } catch (const sys::IOException& e) {
    return failOpen(block, e.what());
  }
  if (!opened) {
    if (!current_.isDirectory()) {
      nextFilePending = true;
      return switchContext(block);
    }
    if (!owner_.subdirInEffect.load()) {
      setElementCompleted();
      return CONTEXT_SWITCHED;
    }
    return controlBlockLength(block);
  }
  const std::string id = std::to_string(owner_.ftId());
  // The size of what was opened (a link's target, never the link).
  std::int64_t size = 0;
  {
    struct stat st {};
    if (::fstat(file.handle, &st) == 0) size = st.st_size;
  }
  fileSize = size;
  if (owner_.restartMode() == '1' && !restartPassBegun()) {
    if (!resume(block)) return CONTEXT_CLOSED;
  }
  try {
    if (addControlSize(block, size) < 0) throw sys::IOException(111, "addControlSize");
    if (owner_.requestChar(F::file_attributes) == 'Y') {
      tstring text;
      {
        ActAsUser user(owner_);
        text = sys::DosFileAttributes(*source_).toString();
      }
      if (addControlEntry(block, "ATT", text.c_str(), text.length()) < 0) {
        throw sys::IOException(111, "addControlEntry");
      }
    }
  } catch (const sys::IOException& e) {
    logSenderContextNumber(11481, joinSenderInserts({id, blockText(block), e.what()}));
    if (aborting()) {
      const std::string text = joinSenderInserts({id, e.what()});
      logSenderContextNumber(63006, text);
      state = kClosed;
      remainingCount = 0;
      abortNumber_ = 63006;
      owner_.setState('E', 63006, text.c_str());
      return CONTEXT_CLOSED;
    }
  }
  return controlBlockLength(block);
}

std::int32_t SenderContext::failOpen(std::span<char> block, const char* what) {
  const std::string id = std::to_string(owner_.ftId());
  nextFilePending = true;
  remainingCount = std::max(remainingCount - 1, 0);
  const std::string text = joinSenderInserts({id, blockText(block), what});
  StatusStore& store = owner_.statusStore();
  current_.setMessageNumber(63018);
  store.writeMessageInsert(current_, text.c_str(), text.size());
  current_.setErrorInsert(true);
  current_.setStatus('E');
  logSenderContextNumber(63018, text);
  try {
    store.reportRecord(current_);
  } catch (const RuntimeException&) {
  }
  try {
    closeFile();
  } catch (const RuntimeException& e) {
    jx7::agentLog().trace("Problem with closeFile() detected - '%s'", e.what());
  }
  if (aborting()) {
    const std::string abort = joinSenderInserts({id, what});
    logSenderContextNumber(63006, abort);
    state = kClosed;
    abortNumber_ = 63006;
    owner_.setState('E', 63006, abort.c_str());
    return CONTEXT_CLOSED;
  }
  return CONTEXT_SWITCHED;
}

void SenderContext::rewind() {
  {
    ActAsUser user(owner_);
    file.seek(0, sys::FILE_BEGIN);
  }
  if (reader_ != nullptr && isText() && recordLength == 0) {
    reader_->attach(file, static_cast<std::size_t>(owner_.module().textBuffer));
    if (owner_.codeKind() == kCodeUcs2Be || owner_.codeKind() == kCodeUcs2Le) {
      reader_->setWideUnits(owner_.codeKind() == kCodeUcs2Be);
    }
  }
  text_->present = false;
  recordLeft_ = 0;
  recordOpen_ = false;
  resetDigest();
}

bool SenderContext::skipLines(const RestartPoint& point, bool compare) {
  // The check of SessionContext over lines, keeping the rest of a line the
  // point falls into: it is handed over first.
  resetDigest();
  TextRecord& t = *text_;
  t.present = false;
  std::int32_t lines = 0;
  ActAsUser user(owner_);
  while (position < point.position) {
    const LineSegment s = reader_->nextLine(nullptr);
    if (s.reader == nullptr) break;
    const std::int64_t left = point.position - position;
    const std::int64_t take = std::min<std::int64_t>(s.length, left);
    if (take > 0) digest.update(s.data, static_cast<std::size_t>(take));
    position += take;
    if (take < s.length) {
      t.segment = s;
      t.consumed = static_cast<std::uint32_t>(take);
      t.present = true;
      recordOpen_ = true;
      break;
    }
    if (s.complete) ++lines;
  }
  linesSkipped_ = lines;
  const bool ok = position == point.position && (!compare || compareDigest(position, point));
  if (!ok) resetDigest();
  return ok;
}

bool SenderContext::resume(std::span<char> block) {
  StatusStore& store = owner_.statusStore();
  Statistic& statistic = store.statistic();
  const std::string id = std::to_string(owner_.ftId());
  const std::string name(store.sourceName(current_));
  const bool text = isText();
  const bool lines = text && recordLength == 0;
  const RestartPoint source = current_.sourceRestart();
  jx7::agentLog().trace("FT(%d) Restarting file '%s', restart point %s.", owner_.ftId(),
                        name.c_str(), restartPointText(source).c_str());
  if (traceOn('1')) jx7::agentTrace().trace("Perform consistency check for file %s", name.c_str());
  auto sendAgain = [&] {
    if (text && current_.records() > 0) {
      statistic.add(Counter::kRecords, -current_.records());
      current_.setRecords(0);
    }
    // An append the earlier run began may have put bytes after the
    // target's own ones: the receiver is told so (a point at 0 that matches
    // no bytes) and goes on only over bytes its record proves it appended,
    // instead of appending the file again after them.
    if (begun_ && owner_.requestChar(F::override) == 'A') {
      addControlRestartPoint(block, RestartPoint{0, {}});
    }
  };
  // Both points are needed: the receiver continues only at its own point.
  if (!current_.hasSourceRestart() || source.position == 0 || !current_.hasDestinationRestart()) {
    if (traceOn('1')) jx7::agentTrace().trace("Store digest is empty, file will be send again.");
    sendAgain();
    return true;
  }
  auto inconsistent = [&] {
    rewind();
    current_.clearSourceRestart();
    current_.clearDestinationRestart();
    sendAgain();
    if (traceOn('1')) {
      jx7::agentTrace().trace("File content is inconsistent, file will be send again.");
    }
  };
  const bool check = owner_.supportContinue.load();
  try {
    bool ok;
    if (lines) {
      ok = skipLines(source, check);
    } else if (check) {
      ActAsUser user(owner_);
      ok = checkConsistency(file, &source);
    } else {
      ActAsUser user(owner_);
      file.seek(source.position, sys::FILE_BEGIN);
      position = source.position;
      ok = true;
    }
    if (!ok) {
      inconsistent();
      return true;
    }
  } catch (const sys::IOException& e) {
    const std::string inserts = joinSenderInserts({id, e.what()});
    if (!check) {
      logSenderContextNumber(11488, inserts);
      inconsistent();
      return true;
    }
    current_.clearSourceRestart();
    current_.clearDestinationRestart();
    closeChannel();
    if (traceOn('1')) {
      jx7::agentTrace().trace("Unable to perform consistency check, reason %s.", e.what());
    }
    if (aborting()) {
      logSenderContextNumber(63006, inserts);
      state = kClosed;
      remainingCount = 0;
      abortNumber_ = 63006;
      owner_.setState('E', 63006, inserts.c_str());
      return false;
    }
    logSenderContextNumber(11488, inserts);
    return true;
  }
  addControlRestartPoint(block, current_.destinationRestart());
  if (lines) {
    const std::int64_t before = current_.records();
    if (before != linesSkipped_) {
      statistic.add(Counter::kRecords, linesSkipped_ - before);
      if (traceOn('1')) {
        jx7::agentTrace().trace("number of records: %d, set to %d", static_cast<int>(before),
                                linesSkipped_);
      }
      current_.setRecords(linesSkipped_);
    }
  }
  if (traceOn('1')) {
    jx7::agentTrace().trace(
        "File content is consistent, transfer will be resumed from position %s.",
        restartPointText(source).c_str());
  }
  return true;
}

bool SenderContext::openFile(std::span<char> block) {
  traceFunctionEntry("ft::SenderContext::openFile");
  StatusStore& store = owner_.statusStore();
  const std::string name(store.sourceName(current_));
  const std::string id = std::to_string(owner_.ftId());
  if (name.empty()) {
    current_.setStatus('E');
    if (traceOn('1')) {
      jx7::agentTrace().trace("File name for Id: '%d' was not found.", current_.oid());
    }
    return false;
  }
  if (owner_.restartMode() == '1' && current_.status() == 'C') {
    if (traceOn('1')) jx7::agentTrace().trace("Skipping file '%s'.", name.c_str());
    return false;
  }
  resetDigest();
  recordLeft_ = 0;
  recordOpen_ = false;
  text_->present = false;
  announced_ = false;
  const char before = current_.status();
  begun_ = before == 'A' || before == 'R';
  current_.setStatus('A');
  current_.setSourceTime(static_cast<std::int32_t>(std::time(nullptr)));
  current_.setMessageNumber(0);
  current_.setErrorInsert(false);
  if (addControlOID(block, current_.oid()) < 0) throw sys::IOException(111, "addControlOID");
  const std::string inserts = joinSenderInserts({id, name});
  if (current_.isDirectory()) {
    if (owner_.subdirInEffect.load()) {
      if (addControlEntry(block, "FNAME", name.data(), name.size()) < 0) {
        throw sys::IOException(111, "addControlEntry");
      }
      store.statistic().add(Counter::kDirSent, 1);
      logSenderContextNumber(63063, inserts);
      current_.setClosed(false);
    }
    return false;
  }
  // A file of the restart pass, or one an earlier run failed or was asked
  // to restart, goes again: 63008, in the log and, in the pass, the report.
  if (restartPassBegun()) {
    logSenderContextNumber(63008, inserts);
    try {
      store.report().write(63008, inserts.c_str(), 0);
    } catch (const RuntimeException&) {
    }
  } else {
    logSenderContextNumber(before == 'E' || before == 'R' ? 63008 : 11410, inserts);
  }
  const bool text = isText();
  if (traceOn('2')) {
    jx7::agentTrace().trace("File type %s, mode %s", "IFS", text ? "Text" : "Binary");
  }
  if (addControlEntry(block, "FNAME", name.data(), name.size()) < 0) {
    throw sys::IOException(111, "addControlEntry");
  }
  if (traceOn('2')) {
    jx7::agentTrace().trace("CBS-%.*s", controlBlockLength(block), block.data());
    jx7::agentTrace().trace(text ? "Opening text file " : "Opening binary file ");
  }
  {
    ActAsUser user(owner_);
    if (holdsSource_) {
      source_ = &held_;
    } else {
      reached_ = reachSource(owner_, name, base_, true);
      source_ = &reached_;
    }
    // A FIFO, device or directory is refused at once, never waited on.
    file = sys::openFile(*source_, sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING);
  }
  if (text && recordLength == 0) {
    if (reader_ == nullptr) reader_ = std::make_unique<LineNumberReader>();
    reader_->attach(file, static_cast<std::size_t>(std::max(owner_.module().textBuffer, 2)));
    if (owner_.codeKind() == kCodeUcs2Be || owner_.codeKind() == kCodeUcs2Le) {
      reader_->setWideUnits(owner_.codeKind() == kCodeUcs2Be);
    }
  }
  if (traceOn('2')) {
    jx7::agentTrace().trace(text ? "Text file was opened." : "Binary file was opened.");
  }
  current_.setClosed(false);
  return true;
}

void SenderContext::holdSource(sys::WalkedEntry checked) {
  held_ = std::move(checked);
  holdsSource_ = true;
}

void SenderContext::closeFile() {
  traceFunctionEntry("ft::SenderContext::closeFile");
  if (!current_) return;
  const bool isFile = !current_.isDirectory();
  if (isFile) closeChannel();
  if (!current_.isClosed()) {
    if (isFile) owner_.statusStore().statistic().add(Counter::kFilesSent, 1);
    current_.setClosed(true);
    try {
      owner_.statusStore().flush();
    } catch (const sys::IOException& e) {
      logSenderContextNumber(63007, joinSenderInserts({std::to_string(owner_.ftId()), e.what()}));
    }
  }
  if (isFile) resetDigest();
}

}  // namespace ft
