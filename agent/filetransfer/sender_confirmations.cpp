// The sender's record of what the partner confirms: each FTXQUIT's records
// go into the status store (sizes, names, messages, restart points, status),
// a confirmed file's source is erased when the request asks for it, and the
// window of unconfirmed FTXDATA moves on.
#include <algorithm>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/path_walk.h"
#include "agent/filetransfer/act_as_user.h"
#include "agent/filetransfer/control_block.h"
#include "agent/filetransfer/ft_text.h"
#include "agent/filetransfer/sender.h"
#include "agent/filetransfer/sender_context.h"
#include "agent/filetransfer/session_messages.h"
#include "agent/filetransfer/transfer_session.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"

namespace ft {
namespace {

namespace F = msg::FTXSNDRCV;

}  // namespace

void SenderRunnable::confirmPackets(std::span<const std::uint8_t> message) {
  TransferSession& s = session();
  StatusStore& store = s.statusStore();
  SenderContext* ctx = context();
  const std::string id = idText();
  QuitReader reader(message);
  if (!reader.valid()) return;
  bool restartInfo = false;
  StatusRecord previous;
  std::int32_t previousKey = 0;
  QuitRecordView q;
  while (reader.next(q)) {
    if (traceOn('2')) jx7::agentTrace().trace("Searching for key %d", q.fileId);
    StatusRecord record;
    if (previous && q.fileId == previousKey) {
      record = previous;
    } else {
      record = store.findRecord(q.fileId);
    }
    if (!record) {
      jx7::agentLog().trace("Protocol error, record for key %d was not found", q.fileId);
      continue;
    }
    previous = record;
    previousKey = q.fileId;
    if (q.fileSize != 0) record.setDestinationSize(q.fileSize);
    if (!q.fileName.empty()) {
      store.writeDestinationName(record, reinterpret_cast<const char*>(q.fileName.data()),
                                 q.fileName.size());
    }
    if (q.messageId != 0) {
      record.setMessageNumber(q.messageId);
      if (!q.insert.empty()) {
        store.writeMessageInsert(record, reinterpret_cast<const char*>(q.insert.data()),
                                 q.insert.size());
        const std::string text(reinterpret_cast<const char*>(q.insert.data()), q.insert.size());
        jx7::agentLog().log(static_cast<std::uint32_t>(q.messageId), text.c_str());
      }
    }
    if (!q.restartInfo.empty()) {
      const std::span<const std::uint8_t> info = q.restartInfo;
      const std::size_t l1 = info[0];
      if (1 + l1 < info.size()) {
        const std::size_t l2 = info[1 + l1];
        if (l1 == kRestartPointBytes) {
          const RestartPoint point = decodeRestartPoint(info.data() + 1);
          record.setSourceRestart(point);
          if (traceOn('2')) {
            jx7::agentTrace().trace("Restart Info, Source %s", restartPointText(point).c_str());
          }
        }
        if (2 + l1 + l2 <= info.size()) {
          store.storePartnerRestartPoint(record, info.data() + 2 + l1, l2);
          if (traceOn('2')) {
            jx7::agentTrace().dump("Restart Info, Destination", info.data() + 2 + l1,
                                   static_cast<unsigned>(l2));
          }
        }
        restartInfo = true;
      }
    }
    const bool current = ctx != nullptr && ctx->currentRecord() &&
                         ctx->currentRecord().oid() == record.oid() &&
                         ctx->currentRecord().type() == record.type();
    if (q.status == 'R' && current) {
      if (traceOn('1')) {
        jx7::agentTrace().trace("File element %d will be restarted from begin.", q.fileId);
      }
      ctx->setElementCompleted();
      if (store.getRecordCount() == 1) ctx->state = SenderContext::kActiveRestart;
    }
    // A file that failed on this side stays failed whatever the partner says.
    const bool failedHere = SenderContext::failedOnSender(record);
    bool nowComplete = false;
    if (q.status != record.status() && !failedHere) {
      if (q.status == 'E') {
        // Only the file being sent stops; one confirmed late keeps the next
        // file going (cutting it short would complete it truncated).
        if (current) ctx->setElementCompleted();
        if (record.status() != 'E') {
          record.setStatus('E');
          store.report().write(record);
          if (s.requestChar(F::abort_on_error) == 'Y' && ctx != nullptr) {
            ctx->closeContext();
            store.report().write(63045, id.c_str(), 0);
            jx7::agentLog().log(63045, id.c_str());
          }
        }
      }
      if (traceOn('2')) {
        jx7::agentTrace().trace("Changing status of record %d, from %c to %c.", q.fileId,
                                record.status(), q.status);
      }
      nowComplete = q.status == 'C';
      record.setStatus(q.status);
    }
    if (nowComplete) {
      if (s.requestChar(F::erase) == 'Y' && !record.isDirectory()) eraseSource(record, false);
      if (store.statistic().isSet() && record.status() == 'C') {
        store.statistic().add(record.isDirectory() ? Statistic::Counter::kDirSuccessful
                                                   : Statistic::Counter::kFilesSuccessful,
                              1);
      }
      if (record.messageNumber() != -1) store.reportRecord(record);
    }
  }
  if (!reader.last()) {
    if (traceOn('1')) jx7::agentTrace().trace("Missing last Quit flag");
    return;
  }
  dataCounter_ = std::max<std::int32_t>(0, dataCounter_ - asyncNum_);
  if (traceOn('2')) jx7::agentTrace().trace("DataCounter %d", dataCounter_);
  if (restartInfo) {
    try {
      store.flush();
    } catch (const sys::IOException& e) {
      jx7::agentLog().log(63007, inserts({id, e.what()}).c_str());
    }
  }
  if (dataCounter_ == 0 && !endInitiated_ && readingStarted_ &&
      (ctx == nullptr || ctx->remainingCount < 1 || streamDone_)) {
    readData(false);
  }
}

bool SenderRunnable::everythingConfirmed() {
  StatusStore& store = session().statusStore();
  try {
    store.load();
  } catch (const RuntimeException&) {
    return false;  // the start reports the store's damage later
  }
  return store.getRecordCount() > 0 && store.countOpenRecords() == 0;
}

void SenderRunnable::eraseSource(StatusRecord& record, bool onlyPresent) {
  TransferSession& s = session();
  StatusStore& store = s.statusStore();
  const std::string path(store.sourceName(record));
  try {
    ActAsUser as(s);
    // Removed from its directory as reached when sent: a link is removed,
    // never what it names.
    sys::WalkedDirectory base;
    sys::WalkedEntry source;
    try {
      source = reachSource(s, path, base, false);
    } catch (const sys::IOException& e) {
      if (onlyPresent && (e.code() == platform::ERROR_FILE_NOT_FOUND ||
                          e.code() == platform::ERROR_PATH_NOT_FOUND)) {
        return;
      }
      throw;
    }
    if (onlyPresent && !source.exists()) return;
    if (traceOn('1')) jx7::agentTrace().trace("File %s will be removed.", path.c_str());
    sys::removeEntry(source);
  } catch (const sys::IOException& e) {
    record.setMessageNumber(63036);
    record.setStatus('E');
    record.setErrorInsert(true);
    const std::string text = inserts({idText(), path, e.what()});
    store.writeMessageInsert(record, text.c_str(), text.size());
    if (traceOn('1')) jx7::agentTrace().trace("Unable to remove file '%s'.", path.c_str());
  }
}

}  // namespace ft
