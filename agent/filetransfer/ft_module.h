// FTModule ("JXFTEX", "File Transfer"), the message-based file transfer: a
// file moves between two linked agents in blocks of compressed data inside
// FT_DATA messages, each acknowledged by an FT_QUIT; the source reports
// progress (FT_STA) and the result (FT_QUIT) to the requester, normally the
// server. FT_DIR lists a directory's files for the requester in FT_FILE
// messages. See the directory's README for the exchange.
//
// Threads: the module runs on the loop thread, which parses and routes the
// messages and keeps both lists (transfers and listings) and their counters.
// The logon, opening, reading, writing, (de)compression and the directory
// walk run on the agent context's worker threads, one piece of work per item
// at a time; a message for an item whose piece is running is held (a few at
// most) until it ends. Messages to the server go through the send queue;
// messages to the partner agent through the main window's SendMsg, from the
// pieces' completions on the loop thread.
//
// A transfer belongs to the link it runs on (by the link's identity, never
// by the name its peer claims): the source's, the link its FT_RECV left by;
// the destination's, the link the FT_RECV came by. FT_DATA and FT_END are
// taken only from the destination's link, FT_QUIT only from the source's,
// and everything a side sends its partner goes over that link; a message
// from any other link matches no transfer (2000095, logged once per flood),
// and a transfer whose link has gone has lost its partner. An FT_RECV for a
// transfer this agent holds starts it over only from its own link, or once
// that link has gone. At most kMaxTransfers transfers are open at once.
//
// Every transfer ends: a side whose message to its partner finds no link
// that holds the partner's name, or that hears nothing of its partner for
// `ft_con_timeout` seconds (the logon answer's) while it waits, ends with
// 63025 (id|partner|); the destination then removes what it made (a file
// with restart records stays for the resume).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/core/link_id.h"
#include "agent/core/message_context.h"
#include "agent/core/module.h"
#include "agent/core/work_list.h"
#include "agent/filetransfer/ft_directory.h"
#include "agent/filetransfer/ft_transfer.h"

namespace jx7 {

class LogicalPacket;

class FTModule : public Module {
 public:
  static constexpr std::size_t kMaxTransfers = 64;
  static constexpr std::size_t kMaxHeld = 4;
  // Retried final moves (FT_END with a restart record) running at once.
  static constexpr int kMaxRetries = 8;

  FTModule();
  ~FTModule() override;

  bool open() override;
  int process(MessageContext& context, MessageBuffer input, MessageBuffer output) override;
  void onConnect() override;
  // Every second: the transfers that waited too long for their partner end;
  // every `ft_con_timeout` seconds the status round while the agent is
  // logged on.
  void onTimer(std::int64_t now) override;
  void close(int reason) override;
  bool isBusy() override;
  void signal(std::uint64_t value, std::int64_t* word) override;
  // The transfer ids of the transfers, then of the listings.
  TaskIterator* newTaskIterator() override;

  std::size_t transfers() const noexcept { return transfers_.size(); }
  std::size_t listings() const noexcept { return listings_.size(); }
  const FtSettings& settings() const noexcept { return settings_; }

  // Where messages leave, replaceable by tests: to a link by the context's
  // receiver route (true when a link took it), and onto the send queue. A
  // message to the partner goes over `link` when it is set (and only while
  // that link holds the partner's name); an unset one gets the link chosen
  // for the name. The server's route ignores it.
  std::function<bool(MessageContext&, std::vector<std::uint8_t>&, LinkId* link)> sendToLink;
  std::function<void(LogicalPacket*)> enqueue;
  // The name and the identity of the link the message being handled came over.
  std::function<std::string()> arrivalLink;
  std::function<LinkId()> arrivalLinkId;
  // The link still exists and holds its partner's name.
  std::function<bool(LinkId)> linkStands;

 private:
  using AreaPtr = std::shared_ptr<FT_Area>;
  using ListingPtr = std::shared_ptr<FT_DIR_AREA>;
  class Iterator;
  // The module's life: pieces still running when it closes see `closing`
  // (or that it is gone) through a weak pointer.
  struct Alive {
    std::atomic<bool> closing{false};
  };

  int execSend(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int execRecv(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int execData(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int execEnd(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int execQuit(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int execCancel(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int execStop(MessageContext& context, MessageBuffer input);
  int execDir(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int execQuitt(MessageContext& context, MessageBuffer input, MessageBuffer output);
  void statusRound();

  // The completions of the pieces (loop thread).
  void sourceOpened(const AreaPtr& area, const FtError& error, const MessageRoute& replyTo);
  // A read-ahead's completion that answers an FT_QUIT: the first block
  // prepared, or the end of the data.
  void sendNext(const AreaPtr& area);
  void sourceEnded(const AreaPtr& area, const FtError& failure, const FtError& deleteFailure,
                   std::vector<std::uint8_t> peerStp);
  void destinationOpened(const AreaPtr& area, const FtError& error);
  void dataWritten(const AreaPtr& area, const FtError& error);
  void destinationFinished(const AreaPtr& area, const FtError& error, std::int32_t returnCode,
                           const std::string& returnText);
  void listed(const ListingPtr& listing, const FtError& error);
  // The destination's FT_QUIT to the source agent: `acv` its transfer number
  // (0 at the end), the error, and its restart record when `withRecord` and
  // the transfer keeps records. False when no link took it.
  bool answerSource(FT_Area& area, std::uint32_t acv, const FtError& error, bool withRecord);
  // The source's next message to the destination, which answers it; a
  // message no link takes ends the transfer (partnerLost), false.
  bool sendToDestination(const AreaPtr& area, std::vector<std::uint8_t> message);
  // The partner cannot be reached, or was silent too long: 63025; the
  // source reports it to the requester, the destination removes what it
  // made (restart records keep it).
  void partnerLost(const AreaPtr& area);
  // Ends the transfers that waited for their partner `ft_con_timeout`
  // seconds; one whose piece runs is looked at again later.
  void expireWaiting();
  // Ends a transfer whose piece failed with an exception.
  void pieceFailed(const AreaPtr& area, const FtError& error);

  // Runs `work` on a worker thread with the item busy, then `done` here;
  // false when the agent is ending (the item is removed).
  bool runPiece(const AreaPtr& area, std::function<void()> work, std::function<void()> done);
  // FT_END for a cancel to the destination; what was read ahead is dropped.
  bool endAsCancelled(const AreaPtr& area, bool lastLineUnterminated);
  // The answer to the destination's FT_QUIT: the next block (read ahead
  // while the last was on its way, else by a piece), or FT_END for a cancel.
  // `fromZero`: the destination does not resume, the source starts over.
  void prepareBlock(const AreaPtr& area, bool fromZero);
  // A piece that reads blocks ahead (and starts over from 0 first, with
  // `fromZero`); with `answer` its completion sends the next block.
  void readAhead(const AreaPtr& area, bool fromZero, bool answer);
  // Sends the first block read ahead; the progress sent moves with it.
  // False when it found no link (the transfer is ending).
  bool sendPrepared(const AreaPtr& area);
  // Ends a send-side transfer on the destination's last answer or a failure.
  void endTransfer(const AreaPtr& area, const MessageBuffer& quit);
  void sendStatus(FT_Area& area, std::span<const std::uint8_t> stp);
  // To the partner agent over `link` (see sendToLink): receiver (peer,
  // "JXFTEX", conversation), sender (this agent, "JXFTEX", the transfer
  // number) or blank.
  bool sendToPeer(const std::string& peer, std::int32_t conversation, std::int32_t senderNumber,
                  std::vector<std::uint8_t> message, LinkId* link);
  // To a requester through the send queue, sender blank or given.
  void sendToRequester(const MessageRoute& route, std::int32_t conversation,
                       const std::vector<std::uint8_t>& message, std::int32_t senderNumber = 0);
  void traceOutput(const std::uint8_t* message, std::size_t length);
  void dumpArea(const FT_Area& area);
  // Leaves the message as the reply in `output`, routed back to the sender.
  int reply(MessageContext& context, MessageBuffer output,
            const std::vector<std::uint8_t>& message);
  // FT_QUIT answering a message that matches no transfer of its link.
  int unmatched(MessageContext& context, MessageBuffer input, MessageBuffer output,
                const char* name);
  // 2000095 for a message that matches no transfer of its link, logged for
  // the first of a flood only; the rest are counted until a second passes
  // without one, and the timer says how many (2000097).
  void logUnmatched(const std::string& inserts);
  // The message being handled came over the link `area` runs on.
  bool fromItsLink(const FT_Area& area);
  // The item of an FT_SEND or FT_RECV, new or started over under its number;
  // null when the message is held for the busy item or refused (`*answer`:
  // the length of the reply). An FT_RECV (`fromPartner`) starts over only a
  // receiving transfer of its own link, or one whose link has gone; any
  // other match is refused as unmatched.
  AreaPtr startItem(MessageContext& context, MessageBuffer input, MessageBuffer output,
                    std::int32_t transferId, const std::string& fileName, bool fromPartner,
                    int* answer);
  // Logs the error and answers the request with its FT_QUIT.
  int refuse(MessageContext& context, MessageBuffer input, MessageBuffer output,
             std::int32_t transferId, const FtError& error);
  bool hold(const AreaPtr& area, MessageContext& context, MessageBuffer input);
  void runHeld(const AreaPtr& area);
  void remove(const AreaPtr& area);
  void removeListing(const ListingPtr& listing);
  AreaPtr findByNumber(std::int32_t number);
  AreaPtr findByKey(std::int32_t transferId, std::uint16_t client);
  ListingPtr findListing(std::int32_t number);
  std::int32_t nextNumber();
  std::int32_t nextListingNumber();
  std::string linkName();
  LinkId linkId();
  std::string temporaryDirectory() const;
  void readSettings(bool testKeysOnly);
  bool anonymousAllowed() const noexcept { return anonymous_; }

  std::list<AreaPtr> transfers_;
  std::list<ListingPtr> listings_;
  WorkList* transferAnchor_ = nullptr;
  WorkList* listingAnchor_ = nullptr;
  std::int32_t transferCounter_ = 0;
  std::int32_t listingCounter_ = 0;
  int retriesRunning_ = 0;
  bool anonymous_ = false;
  // The status round's interval and its last run (monotonic milliseconds),
  // and how long a transfer waits for its partner (0: no limit before the
  // first logon answer).
  std::int64_t roundInterval_ = 1000;
  std::int64_t lastRound_ = 0;
  std::int64_t partnerTimeout_ = 0;
  FtSettings settings_;
  // Shared with the transfers in test mode: a piece may outlive the module.
  std::shared_ptr<std::vector<std::uint8_t>> testData_;
  // The arrival link of a held message while it is handled again.
  struct Arrival {
    std::string name;
    LinkId id;
  };
  std::optional<Arrival> replayLink_;
  // Messages that matched no transfer of their link: the last one's time
  // (monotonic milliseconds) and how many were not logged.
  std::optional<std::int64_t> lastUnmatched_;
  std::int64_t unloggedUnmatched_ = 0;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

// The factory of the module list.
Module* newFTModule();

}  // namespace jx7
