// FTModule's source side: FT_SEND opens the file and forwards the request as
// FT_RECV, each FT_QUIT of the destination brings the next FT_DATA (read and
// compressed ahead), then FT_END, FT_STA to the requester and the final
// FT_QUIT with the counters.
#include <cstring>
#include <span>
#include <utility>

#include "agent/core/agent_clock.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/filetransfer/ft_module.h"
#include "agent/filetransfer/ft_module_detail.h"
#include "agent/filetransfer/ft_text.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7 {

using namespace module_detail;

namespace {

// The request as the destination gets it: under FT_RECV's name, and when it
// resumes with only the destination's record left of its restart content.
std::vector<std::uint8_t> forwardedRequest(std::span<const std::uint8_t> message,
                                           const ftmsg::TransferRequest& r, bool resuming) {
  std::vector<std::uint8_t> forward(message.begin(), message.end());
  std::memcpy(forward.data(), "FT_RECV ", 8);
  if (resuming && r.contDistAt && r.contLenAt && *r.contLenAt + 4 <= forward.size()) {
    put32(forward.data() + *r.contDistAt, r.contDist + static_cast<std::int64_t>(r.ownSize));
    put32(forward.data() + *r.contLenAt, r.contLen - static_cast<std::int64_t>(r.ownSize));
  }
  return forward;
}

}  // namespace

int FTModule::execSend(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  FunctionTrace scope("FT_Exec_Send", kTraceFileTransfer);
  const std::span<const std::uint8_t> message = bytesOf(input);
  const ftmsg::TransferRequest r = ftmsg::readTransferRequest(message);
  int answer = 0;
  const AreaPtr area = startItem(context, input, output, r.transferId, r.srcFile, false, &answer);
  if (area == nullptr) return answer;
  FT_Area& a = *area;
  a.nextStatusTime = nowSeconds();
  a.kind = 0;
  a.peer = r.dstHost;
  a.requester = context.sender;
  a.version = r.version;
  a.type = r.type;

  if (settings_.readAgain) readSettings(true);
  // Performance test mode.
  const std::int64_t testMB = settings_.performanceTest ? testDataSize(localPath(r.srcFile)) : -1;
  if (testMB >= 0 && testData_ != nullptr &&
      lastComponent(localPath(r.dstFile)) == "jx7_testdata_receive") {
    a.testMode = true;
    a.file.testMode = true;
    a.file.testSize = testMB * 1048576;
    a.testData = testData_;
    a.file.testData = testData_->data();
  }

  const auto fail = [&](const FtError& error) {
    remove(area);
    return refuse(context, input, output, r.transferId, error);
  };

  if (!takeRestartRecords(a, r)) {
    return fail(FtError{0, 2000084, "FT_SEND|" + linkName().substr(0, 256) + "|STP|"});
  }
  if (r.own) {
    a.file.restartPosition = r.own->position;
    a.ownRecordSize = r.ownSize;
  }
  a.request = forwardedRequest(message, r, (a.flags & kFlagResume) != 0);

  if (const FtError error = takeCodeTable(a, r.srcCode, false)) return fail(error);

  exTraceCurrentDirectory("FT_Exec_Send");
  ft::logTransferBegun(r.transferId, r.dstHost.c_str());

  std::string name = localPath(r.srcFile);
  if (a.testMode) {
    const std::size_t slash = name.rfind('/');
    name =
        (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + "jx7_testdata";
  }
  const ftmsg::Options options = takeName(a, name, r, false, temporaryDirectory());
  a.file.recordLength = options.recordLength.value_or(0);
  logNumber(11410, idInsert(r.transferId) + a.file.workingPath + "|");

  std::vector<std::uint8_t> cipher;
  if (!r.srcLogin.empty()) {
    a.login = r.srcLogin;
    cipher.assign(r.srcPassword.begin(), r.srcPassword.end());
  }
  a.erase = r.erase;
  a.compress = r.compress;

  const MessageRoute replyTo = context.sender;
  auto error = std::make_shared<FtError>();
  const FtSettings settings = settings_;
  const bool anonymous = anonymous_;
  runPiece(
      area,
      [area, error, settings, cipher, anonymous] {
        *error = area->openSource(settings, cipher, anonymous);
      },
      [this, area, error, replyTo] { sourceOpened(area, *error, replyTo); });
  return 0;
}

void FTModule::sourceOpened(const AreaPtr& area, const FtError& error,
                            const MessageRoute& replyTo) {
  FT_Area& a = *area;
  const auto id = static_cast<std::uint32_t>(a.requestNumber());
  if (error) {
    logNumber(error.number, error.inserts);
    sendToRequester(replyTo, replyTo.conversation,
                    ftmsg::buildQuit(a.requestHeader(), id, 0, error.number, error.inserts, 0, {}));
    remove(area);
    return;
  }
  if (a.state == kStateCancel) {
    // Cancelled while the source opened: the destination never hears of it.
    a.previousState = kStateCancel;
    std::vector<std::uint8_t> cancelled =
        ftmsg::buildQuit(a.requestHeader(), id, 0, 11427, idInsert(a.requestNumber()), 0, {});
    endTransfer(area, MessageBuffer{static_cast<std::int32_t>(cancelled.size()), cancelled.data()});
    return;
  }
  a.state = kStateForwarded;
  a.bytesTransferred = 0;
  a.sent = a.readProgress();
  std::vector<std::uint8_t> forward;
  if ((a.flags & kFlagResume) != 0 && (a.restartFlags & ftmsg::kMoveOutstanding) != 0) {
    // Only the destination's final move was left: FT_END with its record.
    a.previousState = kStateForwarded;
    a.state = kStateEndSent;
    const std::span<const std::uint8_t> theirs =
        std::span<const std::uint8_t>(a.restartContent).subspan(a.ownRecordSize);
    forward = ftmsg::buildEnd(a.requestHeader(), id, a.file.lastLineUnterminated ? '0' : '1', 0, "",
                              theirs);
  } else {
    forward = a.request;
  }
  // The link that takes the request is the transfer's from now on.
  if (sendToPeer(a.peer, 0, a.number, std::move(forward), &a.link)) {
    a.waitingSince = monotonicMillis();
    dumpArea(a);
    return;
  }
  std::string host = a.peer.substr(0, kConnectionNameSize);
  host.resize(kConnectionNameSize, ' ');
  sendToRequester(a.requester, a.requester.conversation,
                  ftmsg::buildQuit(a.requestHeader(), id, 0, 11413, host, 0, {}));
  logNumber(11413, host);
  logNumber(11409, idInsert(a.requestNumber()));
  remove(area);
}

int FTModule::execQuit(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  namespace Q = msg::FT_QUIT;
  const std::span<const std::uint8_t> message = bytesOf(input);
  const msg::View v = msg::View::message(message, Q::kRow);
  const std::string link = linkName();
  AreaPtr area = findByNumber(context.receiver.conversation);
  if (area != nullptr && (area->kind != 0 || !fromItsLink(*area))) area = nullptr;
  if (area == nullptr) {
    const std::string inserts = "FT_QUIT|" + link + "|";
    const auto id = static_cast<std::int32_t>(v.getInt(Q::ah_idnr));
    for (const AreaPtr& a : transfers_) {
      if (a->kind == 0 && a->requestNumber() == id && fromItsLink(*a) && !a->busy) {
        // The destination of that transfer lost it: it ends here.
        std::vector<std::uint8_t> failed = ftmsg::buildQuit(
            input.data, static_cast<std::uint32_t>(id), 0, 2000095, inserts, 0, {});
        endTransfer(a, MessageBuffer{static_cast<std::int32_t>(failed.size()), failed.data()});
        return 0;
      }
    }
    logUnmatched(inserts);
    const std::vector<std::uint8_t> quit =
        ftmsg::buildQuit(input.data, static_cast<std::uint32_t>(id), 0, 2000095, inserts, 0, {});
    setMessageReceiver(context, "*SERVER", "JPEXEC_R", 0);
    setMessageSender(context, nullptr, nullptr, 0);
    if (output.data == nullptr || quit.size() > static_cast<std::size_t>(output.length)) return 0;
    std::memcpy(output.data, quit.data(), quit.size());
    return static_cast<int>(quit.size());
  }
  // The destination answered: the transfer waits for it no longer.
  area->waitingSince = 0;
  if (area->busy) {
    hold(area, context, input);
    return 0;
  }
  FT_Area& a = *area;
  dumpArea(a);
  std::int32_t number = static_cast<std::int32_t>(v.getInt(Q::msgnr));
  bool fromZero = false;
  // A destination that cannot resume goes on from 0 under its number; one
  // that kept no item (acv 0) has nothing to take the data: that ends it.
  if ((number == 11476 || number == 11446) && v.getInt(Q::acv) != 0) {
    logNumber(number, ftmsg::trimmed(v.text(Q::msg_insert)));
    number = 0;
    fromZero = true;
  }
  if (number == kNotContinued && a.state == kStateEndSent &&
      (a.restartFlags & ftmsg::kMoveOutstanding) != 0) {
    // The file left for the final move was not provably the one the
    // transfer made: the destination moved nothing, and the file goes
    // again (its FT_RECV, which the destination starts over from 0).
    logNumber(number, ftmsg::trimmed(v.text(Q::msg_insert)));
    a.restartFlags &= ~ftmsg::kMoveOutstanding;
    a.state = kStateForwarded;
    if (sendToDestination(area, a.request)) dumpArea(a);
    return 0;
  }
  if (number != 0 || a.state == kStateEndSent) {
    endTransfer(area, input);
    return 0;
  }
  a.peerNumber = static_cast<std::int32_t>(v.getInt(Q::acv));
  if (a.state == kStateForwarded) {
    if (a.flags != 0) {
      const int old = a.flags;
      const std::span<const std::uint8_t> resume = v.bytes(Q::flagResume);
      const char answer = resume.empty() ? 0 : static_cast<char>(resume[0]);
      a.flags = answer == '2' ? kFlagResume : answer == '1' ? kFlagRestartRecords : 0;
      if ((a.flags & kFlagResume) != 0) {
        exLogNumber(11445, static_cast<std::int32_t>(a.file.restartPosition));
        a.flags |= kFlagRestartRecords;
      } else if ((old & kFlagResume) != 0) {
        fromZero = true;
      }
    }
    a.state = kStateFlowing;
  }
  if (nowSeconds() >= a.nextStatusTime) {
    std::span<const std::uint8_t> stp;
    if (ftmsg::versionOf(input.data) == 2) {
      stp = ftmsg::partOf(message, v.getInt(Q::stp_dist), v.getInt(Q::stp_len));
    }
    sendStatus(a, stp);
  }
  prepareBlock(area, fromZero);
  return 0;
}

void FTModule::prepareBlock(const AreaPtr& area, bool fromZero) {
  FT_Area& a = *area;
  if (a.state == kStateCancel) {
    endAsCancelled(area, a.sent.lastLineUnterminated);
    return;
  }
  if (!fromZero && !a.prepared.empty() && !a.prepared.front().end) {
    // Read while the last block was on its way: the answer costs no piece.
    if (!sendPrepared(area)) return;
    if (!a.endRead && a.prepared.size() <= FT_Area::kReadAhead / 2) readAhead(area, false, false);
    return;
  }
  // Nothing read yet, or the end of the data: a piece reads and answers
  // (the end too, so that a cancel meanwhile still ends with 11427).
  readAhead(area, fromZero, true);
}

void FTModule::readAhead(const AreaPtr& area, bool fromZero, bool answer) {
  FT_Area& a = *area;
  const std::size_t blocks = FT_Area::kReadAhead - (fromZero ? 0 : a.prepared.size());
  std::int64_t compressedSent = a.sent.compressed;
  if (fromZero) a.sent = FT_Area::Progress{0, 0, compressedSent, 0, false};
  a.answerWaiting = !a.held.empty();
  const FtSettings settings = settings_;
  runPiece(
      area,
      [area, settings, fromZero, blocks, compressedSent] {
        if (fromZero) {
          const FtError error = area->restartFromZero(settings, compressedSent);
          if (error) {
            FT_Area::Prepared end;
            end.end = true;
            end.error = error;
            end.after = area->readProgress();
            end.message = ftmsg::buildEnd(area->requestHeader(),
                                          static_cast<std::uint32_t>(area->requestNumber()), '1',
                                          error.number, error.inserts);
            area->prepared.push_back(std::move(end));
            area->endRead = true;
            return;
          }
        }
        area->readAhead(settings, blocks);
      },
      [this, area, answer] {
        if (answer) sendNext(area);
      });
}

bool FTModule::sendToDestination(const AreaPtr& area, std::vector<std::uint8_t> message) {
  FT_Area& a = *area;
  if (!sendToPeer(a.peer, a.peerNumber, a.number, std::move(message), &a.link)) {
    partnerLost(area);
    return false;
  }
  a.waitingSince = monotonicMillis();
  return true;
}

bool FTModule::sendPrepared(const AreaPtr& area) {
  FT_Area& a = *area;
  FT_Area::Prepared block = std::move(a.prepared.front());
  a.prepared.pop_front();
  a.sent = block.after;
  return sendToDestination(area, std::move(block.message));
}

bool FTModule::endAsCancelled(const AreaPtr& area, bool lastLineUnterminated) {
  FT_Area& a = *area;
  a.previousState = kStateCancel;
  a.state = kStateEndSent;
  a.prepared.clear();
  return sendToDestination(
      area, ftmsg::buildEnd(a.requestHeader(), static_cast<std::uint32_t>(a.requestNumber()),
                            lastLineUnterminated ? '0' : '1', 11427, idInsert(a.requestNumber())));
}

void FTModule::sendNext(const AreaPtr& area) {
  FT_Area& a = *area;
  if (a.prepared.empty()) return;  // a read-ahead always leaves a block or the end
  if (!a.prepared.front().end) {
    sendPrepared(area);
    return;
  }
  FT_Area::Prepared end = std::move(a.prepared.front());
  a.prepared.pop_front();
  a.sent = end.after;
  if (end.error) {
    logNumber(end.error.number, end.error.inserts);
    a.lastLoggedError = end.error.number;
  }
  if (a.state == kStateCancel) {
    // Cancelled while the end was read: the end carries the cancel.
    endAsCancelled(area, end.after.lastLineUnterminated);
    return;
  }
  a.previousState = a.state;
  a.state = kStateEndSent;
  sendToDestination(area, std::move(end.message));
}

void FTModule::endTransfer(const AreaPtr& area, const MessageBuffer& quit) {
  namespace Q = msg::FT_QUIT;
  FT_Area& a = *area;
  const std::span<const std::uint8_t> message = bytesOf(quit);
  const msg::View v = msg::View::message(message, Q::kRow);
  FtError failure;
  failure.number = static_cast<std::int32_t>(v.getInt(Q::msgnr));
  if ((failure.number == 11476 || failure.number == 11446) && v.getInt(Q::acv) != 0) {
    failure.number = 0;
  }
  const std::span<const std::uint8_t> insert = v.bytes(Q::msg_insert);
  failure.inserts.assign(insert.begin(), insert.end());
  // The destination's restart records of a failed transfer go back with the result.
  std::vector<std::uint8_t> peerStp;
  bool stpOutside = false;
  if (ftmsg::versionOf(quit.data) == 2) {
    const std::int64_t dist = v.getInt(Q::stp_dist);
    const std::int64_t len = v.getInt(Q::stp_len);
    if (dist != 0 && len != 0) {
      if (ftmsg::partInside(dist, len, message.size())) {
        peerStp.assign(message.begin() + dist, message.begin() + dist + len);
      } else {
        stpOutside = true;
      }
    }
  }
  if (stpOutside && failure && (a.flags & kFlagRestartRecords) != 0) {
    failure = FtError{0, 2000084, "FT_QUIT|" + linkName().substr(0, 256) + "|STP|"};
    logNumber(failure.number, failure.inserts);
    a.flags = 0;
    peerStp.clear();
  }
  const bool success = !failure && a.state == kStateEndSent;
  // Ending: a cancel from now on comes too late.
  a.state = kStateEndSent;
  auto deleteFailure = std::make_shared<FtError>();
  runPiece(
      area,
      [area, deleteFailure, success, gate = settings_.gate] {
        passTestGate(gate);
        *deleteFailure = area->endSource(success);
      },
      [this, area, failure, deleteFailure, peerStp = std::move(peerStp)]() mutable {
        sourceEnded(area, failure, *deleteFailure, std::move(peerStp));
      });
}

void FTModule::sourceEnded(const AreaPtr& area, const FtError& failure,
                           const FtError& deleteFailure, std::vector<std::uint8_t> peerStp) {
  FT_Area& a = *area;
  const std::int32_t id = a.requestNumber();
  if (failure) {
    if (failure.number != a.lastLoggedError) {
      logNumber(failure.number, ftmsg::trimmed(failure.inserts));
    }
    logNumber(11409, idInsert(id));
  } else if (deleteFailure) {
    logNumber(deleteFailure.number, deleteFailure.inserts);
    logNumber(11409, idInsert(id));
  } else {
    logNumber(11408, idInsert(id));
  }
  std::int32_t number = 0;
  std::string inserts;
  if (a.previousState == kStateCancel) {
    number = 1850;
  } else if (failure) {
    number = failure.number;
    inserts = failure.inserts;
  } else if (deleteFailure) {
    number = deleteFailure.number;
    inserts = deleteFailure.inserts;
  }
  std::vector<std::uint8_t> stp;
  if ((a.flags & kFlagRestartRecords) != 0 && failure && !peerStp.empty()) {
    if (failure.number == 11471) a.restartFlags |= ftmsg::kMoveOutstanding;
    a.appendOwnRecord(stp);
    stp.insert(stp.end(), peerStp.begin(), peerStp.end());
  }
  const ftmsg::Counters c = a.counters();
  if (tracing('3')) {
    tracePrintf("transfered bytes: %lld", static_cast<long long>(c.bytes));
    tracePrintf("         records: %lld", static_cast<long long>(c.records));
    tracePrintf("      compressed: %lld", static_cast<long long>(c.compressed));
  }
  sendToRequester(a.requester, a.requester.conversation,
                  ftmsg::buildQuit(a.requestHeader(), static_cast<std::uint32_t>(id), 0, number,
                                   inserts, resumeMark(a.flags), c, stp));
  remove(area);
}

void FTModule::sendStatus(FT_Area& a, std::span<const std::uint8_t> stp) {
  a.statusCount += 1;
  const ftmsg::Counters c = a.counters();
  if (tracing('4')) {
    tracePrintf("FT_STA %d: %lld bytes, %lld records, %lld compressed", a.statusCount,
                static_cast<long long>(c.bytes), static_cast<long long>(c.records),
                static_cast<long long>(c.compressed));
  }
  std::vector<std::uint8_t> restart;
  if (!stp.empty() && !a.busy && a.version == 2) {
    a.appendOwnRecord(restart);
    restart.insert(restart.end(), stp.begin(), stp.end());
  }
  sendToRequester(a.requester, 0,
                  ftmsg::buildSta(a.requestHeader(), a.requestNumber(), a.statusCount, c, restart));
  a.nextStatusTime = nowSeconds();
}

}  // namespace jx7
