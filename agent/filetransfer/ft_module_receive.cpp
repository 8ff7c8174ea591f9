// FTModule's destination side: FT_RECV opens the file and answers the source
// with its transfer number, FT_DATA blocks are written, FT_END finishes the
// file (or retries a final move) and the last FT_QUIT says how it ended.
#include <algorithm>
#include <span>

#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/filetransfer/ft_module.h"
#include "agent/filetransfer/ft_module_detail.h"
#include "agent/filetransfer/ft_text.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7 {

using namespace module_detail;

int FTModule::execRecv(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  FunctionTrace scope("FT_Exec_Recv", kTraceFileTransfer);
  const ftmsg::TransferRequest r = ftmsg::readTransferRequest(bytesOf(input));
  int answer = 0;
  const AreaPtr area = startItem(context, input, output, r.transferId, r.dstFile, true, &answer);
  if (area == nullptr) return answer;
  FT_Area& a = *area;
  a.kind = 1;
  a.type = r.type;
  a.version = r.version;
  a.nextStatusTime = nowSeconds();
  // The partner is the link the request came over: what it sends counts
  // only from there, and the answers go there.
  a.peer = linkName();
  if (a.peer.empty()) a.peer = routeText(context.sender.connection, kConnectionNameSize);
  a.link = linkId();
  a.peerRoute = context.sender;

  const auto fail = [&](const FtError& error) {
    remove(area);
    return refuse(context, input, output, r.transferId, error);
  };

  if (!takeRestartRecords(a, r)) {
    return fail(FtError{0, 2000084, "FT_RECV|" + a.peer.substr(0, 256) + "|STP|"});
  }
  if (r.own) {
    // The destination keeps its offset doubled, the low bit saying whether
    // the next block starts a record.
    a.file.restartPosition = r.own->position / 2;
    a.file.nextRecordFirst = (r.own->position & 1) != 0;
  }
  a.file.receiveSide = true;

  exTraceCurrentDirectory("FT_Exec_Recv");
  ft::logTransferBegun(r.transferId, a.peer.c_str());

  if (const FtError error = takeCodeTable(a, r.dstCode, true)) return fail(error);

  const ftmsg::Options options = takeName(a, localPath(r.dstFile), r, true, temporaryDirectory());
  a.file.lineEndMode = options.lineEnd.value_or(kLineEndCrLf);
  logNumber(11411, idInsert(r.transferId) + a.file.workingPath + "|");

  std::vector<std::uint8_t> cipher;
  if (!r.dstLogin.empty()) {
    a.login = r.dstLogin;
    a.destinationLogin = r.dstLogin.substr(0, 200);
    a.destinationPassword.assign(r.dstPassword.begin(), r.dstPassword.end());
    cipher = a.destinationPassword;
  }
  a.erase = r.erase;
  a.ov = r.ov;
  a.folder = r.folder;
  a.compress = r.compress;
  a.overwrite = r.ov == '1';
  const std::int64_t testMB = settings_.performanceTest ? testDataSize(localPath(r.srcFile)) : -1;
  if (testMB >= 0 && lastComponent(a.file.finalPath) == "jx7_testdata_receive") {
    a.testMode = true;
    a.file.testMode = true;
    a.file.testSize = testMB * 1048576;
  }

  auto error = std::make_shared<FtError>();
  const FtSettings settings = settings_;
  const bool anonymous = anonymous_;
  runPiece(
      area,
      [area, error, settings, cipher, anonymous] {
        *error = area->openDestination(settings, cipher, anonymous);
        if (*error) area->discardDestination();
      },
      [this, area, error] { destinationOpened(area, *error); });
  return 0;
}

void FTModule::destinationOpened(const AreaPtr& area, const FtError& error) {
  FT_Area& a = *area;
  const auto id = static_cast<std::uint32_t>(a.requestNumber());
  if (error) {
    logNumber(error.number, error.inserts);
    sendToPeer(a.peer, a.peerRoute.conversation, 0,
               ftmsg::buildQuit(a.requestHeader(), id, 0, error.number, error.inserts, 0, {}),
               &a.link);
    remove(area);
    return;
  }
  // A file that could not resume starts over: the answer says why.
  if (a.startedOver) logNumber(a.startedOver.number, a.startedOver.inserts);
  if (!answerSource(a, static_cast<std::uint32_t>(a.number), a.startedOver, true)) {
    partnerLost(area);
    return;
  }
  a.waitingSince = monotonicMillis();
  dumpArea(a);
}

bool FTModule::answerSource(FT_Area& a, std::uint32_t acv, const FtError& error, bool withRecord) {
  std::vector<std::uint8_t> stp;
  if (withRecord && (a.flags & kFlagRestartRecords) != 0) a.appendOwnRecord(stp);
  return sendToPeer(
      a.peer, a.peerRoute.conversation, 0,
      ftmsg::buildQuit(a.requestHeader(), static_cast<std::uint32_t>(a.requestNumber()), acv,
                       error.number, error.inserts, resumeMark(a.flags), {}, stp),
      &a.link);
}

int FTModule::execData(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  AreaPtr area = findByNumber(context.receiver.conversation);
  if (area != nullptr && (area->kind != 1 || !fromItsLink(*area))) area = nullptr;
  if (area == nullptr) return unmatched(context, input, output, "FT_DATA");
  area->waitingSince = 0;
  if (area->busy) {
    hold(area, context, input);
    return 0;
  }
  dumpArea(*area);
  const std::size_t length = static_cast<std::size_t>(input.length);
  auto data = std::make_shared<std::vector<std::uint8_t>>(
      input.data + std::min(length, ftmsg::kDataOffset), input.data + length);
  auto error = std::make_shared<FtError>();
  const FtSettings settings = settings_;
  runPiece(
      area,
      [area, error, settings, data] {
        *error = area->writeData(settings, data->data(), data->size());
        if (*error) area->discardDestination();
      },
      [this, area, error] { dataWritten(area, *error); });
  return 0;
}

void FTModule::dataWritten(const AreaPtr& area, const FtError& error) {
  FT_Area& a = *area;
  const bool answered = answerSource(a, static_cast<std::uint32_t>(a.number), error, !error);
  if (error) {
    logNumber(error.number, error.inserts);
    logNumber(11409, idInsert(a.requestNumber()));
    remove(area);
    return;
  }
  if (!answered) {
    partnerLost(area);
    return;
  }
  a.waitingSince = monotonicMillis();
}

int FTModule::execEnd(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  namespace E = msg::FT_END;
  const std::span<const std::uint8_t> message = bytesOf(input);
  const msg::View v = msg::View::message(message, E::kRow);
  const auto transferId = static_cast<std::uint32_t>(v.getInt(E::i4transid));
  const std::int64_t stpDist = v.getInt(E::stp_dist);
  const std::int64_t stpLen = v.getInt(E::stp_len);
  if (ftmsg::versionOf(input.data) == 2 && stpDist != 0 && stpLen != 0) {
    // The final move of an earlier transfer, from its destination's record.
    const std::string link = linkName();
    std::optional<ftmsg::RestartRecord> record;
    if (ftmsg::partInside(stpDist, stpLen, message.size())) {
      record = ftmsg::readRestartRecord(
          message.subspan(static_cast<std::size_t>(stpDist), static_cast<std::size_t>(stpLen)));
    }
    if (!record) {
      const std::string inserts = "FT_END|" + link.substr(0, 256) + "|STP|";
      logNumber(2000084, inserts);
      return reply(context, output,
                   ftmsg::buildQuit(input.data, transferId, 0, 2000084, inserts, '2', {}));
    }
    if (retriesRunning_ >= kMaxRetries) {
      // A flood of retries waits for nobody: the move is refused as busy.
      const std::string inserts = ftmsg::ownInsert(record->path.substr(0, 100) + "|" +
                                                   platform::describe(platform::ERROR_BUSY));
      logNumber(11471, inserts);
      return reply(context, output,
                   ftmsg::buildQuit(input.data, transferId, 0, 11471, inserts, '2', {}));
    }
    MessageRoute route = context.sender;
    const std::string peer = link.empty() ? routeText(route.connection, kConnectionNameSize) : link;
    // The answer goes back over the link the request came by.
    const LinkId arrival = linkId();
    auto header = std::make_shared<std::vector<std::uint8_t>>(message.begin(), message.end());
    auto result = std::make_shared<RetriedMove>();
    AgentContext* agent = AgentContext::instance();
    const FtSettings settings = settings_;
    const bool anonymous = anonymous_;
    const std::weak_ptr<Alive> alive = alive_;
    ++retriesRunning_;
    const bool taken =
        agent != nullptr &&
        agent->workers.submit(
            [record = *record, result, settings, anonymous, alive] {
              const auto stopped = [alive] {
                const std::shared_ptr<Alive> module = alive.lock();
                return module == nullptr || module->closing.load();
              };
              try {
                *result = retryFinalMove(record, anonymous, settings, stopped);
              } catch (const std::exception& e) {
                result->number = 11471;
                result->inserts = ftmsg::ownInsert(e.what());
              } catch (...) {
                result->number = 11471;
                result->inserts = ftmsg::ownInsert(record.path);
              }
            },
            [this, alive, header, result, peer, route, arrival, transferId, stpDist, stpLen] {
              if (alive.expired()) return;
              --retriesRunning_;
              std::span<const std::uint8_t> stp;
              if (result->number == 11471) {
                stp = std::span<const std::uint8_t>(*header).subspan(
                    static_cast<std::size_t>(stpDist), static_cast<std::size_t>(stpLen));
              }
              LinkId via = arrival;
              sendToPeer(peer, route.conversation, 0,
                         ftmsg::buildQuit(header->data(), transferId, 0, result->number,
                                          result->inserts, '2', {}, stp),
                         &via);
            });
    if (!taken) --retriesRunning_;
    return 0;
  }
  AreaPtr area = findByNumber(context.receiver.conversation);
  if (area != nullptr && (area->kind != 1 || !fromItsLink(*area))) area = nullptr;
  if (area == nullptr) return unmatched(context, input, output, "FT_END");
  area->waitingSince = 0;
  if (area->busy) {
    hold(area, context, input);
    return 0;
  }
  FT_Area& a = *area;
  dumpArea(a);
  const auto returnCode = static_cast<std::int32_t>(v.getInt(E::i4retcode));
  const std::span<const std::uint8_t> text = v.bytes(E::crettext);
  const std::string returnText(text.begin(), text.end());
  if (returnCode != 0) logNumber(returnCode, ftmsg::trimmed(returnText));
  const std::span<const std::uint8_t> delimiter = v.bytes(E::cRecDelim);
  const char recordDelimiter = delimiter.empty() ? '1' : static_cast<char>(delimiter[0]);
  auto error = std::make_shared<FtError>();
  const bool anonymous = anonymous_;
  runPiece(
      area,
      [area, error, returnCode, recordDelimiter, anonymous] {
        *error = area->finishDestination(returnCode, recordDelimiter, anonymous);
      },
      [this, area, error, returnCode, returnText] {
        destinationFinished(area, *error, returnCode, returnText);
      });
  return 0;
}

void FTModule::destinationFinished(const AreaPtr& area, const FtError& error,
                                   std::int32_t returnCode, const std::string& returnText) {
  FT_Area& a = *area;
  const std::string& inserts =
      returnCode != 0 && error.number == returnCode ? returnText : error.inserts;
  if (!answerSource(a, 0, FtError{0, error.number, inserts}, error.number == 11471)) {
    // The file is settled; the source will not hear how.
    logNumber(63025, partnerInserts(a));
  }
  logNumber(error.number == 0 ? 11408 : 11409, idInsert(a.requestNumber()));
  remove(area);
}

}  // namespace jx7
