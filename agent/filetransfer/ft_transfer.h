// FT_Area, one single-file transfer of the message-based transfer on either
// side, and the pieces of file work that move it on: opening the source
// with its compression stream, reading blocks ahead, ending the source;
// opening the destination with its decompression stream, writing a block,
// finishing the destination; and the retried final move of an earlier
// transfer.
//
// Threads: the module (ft_module.h) keeps the items on the loop thread and
// runs at most one piece per item at a time on a worker thread of the agent
// context; while a piece runs the item belongs to it, and the loop touches
// only the fields marked as the loop's (state, the progress sent, the held
// messages). A piece reports through values its completion reads on the
// loop thread; the source's read-ahead leaves its blocks in the item
// (`prepared`), which the loop takes once the piece is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/link_id.h"
#include "agent/core/message_context.h"
#include "agent/core/work_list.h"
#include "agent/filetransfer/ft_file_access.h"
#include "agent/filetransfer/ft_messages.h"
#include "agent/protocol/compress/compress.h"

namespace jx7 {

// The module-wide settings a piece reads.
struct FtSettings {
  std::int32_t compressStrongMB = 10;  // [GLOBAL] ft_compress_strong
  bool tempFile = true;                // [GLOBAL] ft_temp_file
  bool readAgain = false;              // [TEST] ReadAgain
  std::int32_t readError = 0;          // [TEST] FT_READERROR
  std::int32_t compressStrong = 257;   // [TEST] COMPRESS_STRONG
  bool dontDecompress = false;         // [TEST] dontdecompress
  bool performanceTest = false;        // [TEST] FT_Performance_Test
  std::string gate;                    // [TEST] FT_TestGate: a FIFO every piece waits on
  std::string iniPath;
};

// Waits, when the test gate's FIFO exists, for one byte from it.
void passTestGate(const std::string& gate);

// Send states.
inline constexpr std::uint8_t kStateForwarded = 1;
inline constexpr std::uint8_t kStateFlowing = 2;
inline constexpr std::uint8_t kStateEndSent = 3;
inline constexpr std::uint8_t kStateCancel = 4;

// A temporary file that is not continued (not provably the one made): the
// file is written anew.
inline constexpr std::int32_t kNotContinued = 11498;

// Flags of a transfer.
inline constexpr int kFlagRestartRecords = 1;
inline constexpr int kFlagResume = 2;

class FT_Area : public WorkArea {
 public:
  FT_Area(WorkList** anchor, const std::uint8_t header[kRequestHeaderSize], std::int32_t transferId,
          std::int32_t number);
  // Closes the streams and the file (the file stays as it is) and frees the user.
  ~FT_Area() override;

  // Send side: how far the data reach, as the counters of FT_STA and the
  // final FT_QUIT and the source's restart record tell it.
  struct Progress {
    std::int64_t bytes = 0;
    std::int64_t records = 0;
    std::int64_t compressed = 0;
    std::int64_t ctrlZ = 0;
    bool lastLineUnterminated = false;
  };
  // A block read ahead of the destination's answer: an FT_DATA, or the FT_END
  // that ends the data (with the failure that ended them).
  struct Prepared {
    std::vector<std::uint8_t> message;
    Progress after;  // the progress once this block is sent
    bool end = false;
    FtError error;
  };
  // Blocks the source reads ahead; a new piece reads once half are sent.
  static constexpr std::size_t kReadAhead = 8;

  // ---- the pieces (a worker thread)
  // FT_SEND: the user, the file, the resume position, the compression stream.
  FtError openSource(const FtSettings& settings, const std::vector<std::uint8_t>& cipher,
                     bool anonymousAllowed);
  // Reads up to `blocks` blocks ahead into `prepared` (FT_DATA each, the
  // last maybe the FT_END of the data), stopping early once a block is
  // there and the loop holds an answer for this transfer.
  void readAhead(const FtSettings& settings, std::size_t blocks);
  // Ends the source: streams and file closed; a successful transfer's
  // source deleted when asked.
  FtError endSource(bool success);
  // FT_RECV: the user, the file, the position, the decompression stream.
  FtError openDestination(const FtSettings& settings, const std::vector<std::uint8_t>& cipher,
                          bool anonymousAllowed);
  // Writes a block; the agent's record of the file then covers it (the
  // answer tells the source, and through it the server, the new restart
  // position).
  FtError writeData(const FtSettings& settings, const std::uint8_t* data, std::size_t length);
  // FT_END: the stream closed, the final line end, the file ended and moved.
  FtError finishDestination(std::int32_t returnCode, char recordDelimiter, bool anonymousAllowed);
  // A failed destination that keeps no restart records removes what it made.
  void discardDestination();

  // This side's restart record.
  void appendOwnRecord(std::vector<std::uint8_t>& out) const;
  // The counters of FT_STA and the final FT_QUIT (send side: of the blocks
  // sent, never of those read ahead).
  ftmsg::Counters counters() const;
  // The source's read back to offset 0 (the destination does not resume):
  // what was read ahead is dropped; `compressedSent` stays counted.
  FtError restartFromZero(const FtSettings& settings, std::int64_t compressedSent);
  // The send side's progress as read so far.
  Progress readProgress() const;
  bool isText() const noexcept { return type != 'B'; }

  // ---- the loop's fields
  char eyecatcher[4] = {'%', '%', 'F', 'T'};
  std::int32_t number;
  std::uint8_t kind = 255;  // 0 send, 1 receive
  std::uint8_t state = 0;
  std::uint8_t previousState = 0;
  std::string peer;  // the partner agent's link name
  // The link the transfer runs on (source: its FT_RECV left by it;
  // destination: its FT_RECV came by it): what the partner sends counts
  // only from there, and what goes to the partner leaves only there.
  LinkId link;
  MessageRoute requester{};     // send side: where FT_STA and the final FT_QUIT go
  MessageRoute peerRoute{};     // receive side: the sender route of the FT_RECV
  std::int32_t peerNumber = 0;  // send side: the destination's number (acv)
  std::int32_t statusCount = 0;
  std::int64_t nextStatusTime = 0;  // seconds since 1970
  // Since when (monotonic milliseconds) the item waits for its partner's
  // next message, 0 while it waits for none: the source from each message it
  // sent the destination to the answer, the destination from each answer to
  // the source's next block or end.
  std::int64_t waitingSince = 0;
  std::int32_t lastLoggedError = 0;
  Progress sent;  // send side: of the blocks handed to the destination
  bool busy = false;
  bool gone = false;  // no longer in the module's list
  struct Held {
    std::vector<std::uint8_t> message;
    MessageContext context;
    std::string link;
    LinkId linkId;
  };
  std::deque<Held> held;

  // ---- the request (set on the loop before the first piece)
  std::vector<std::uint8_t> request;  // send side: the FT_RECV the destination gets
  char type = 'B';
  char erase = '0';
  char ov = '0';
  char folder = '0';
  char compress = '0';
  char recordDelimiter = '1';  // of the FT_END received
  int flags = 0;
  int version = 1;
  std::vector<std::uint8_t> restartContent;
  std::size_t ownRecordSize = 0;  // the source's record in the restart content
  std::string login;              // the side's login text (trailing blanks cut)
  std::string destinationLogin;   // receive side: dst_logininfo, for restart records
  std::vector<std::uint8_t> destinationPassword;  // as enciphered in the request
  bool overwrite = false;                         // receive side: `ov` "1"
  std::int32_t restartFlags = 0;
  bool dataWritten = false;
  bool testMode = false;

  // ---- the pieces' fields
  FtFile file;
  CompressStream* compressor = nullptr;
  DecompressStream* decompressor = nullptr;
  std::uint64_t streamCounters[2] = {0, 0};  // source units, records
  std::int64_t fileSize = 0;
  std::int64_t bytesTransferred = 0;
  std::int64_t records = 0;
  std::int64_t compressedTotal = 0;
  std::int32_t compressionId = 0;
  bool firstBlock = false;
  // Receive side: why the file started over instead of resuming (11446).
  FtError startedOver;
  std::uint32_t random = 0x2545F491;                          // [TEST] FT_READERROR's draws
  std::shared_ptr<const std::vector<std::uint8_t>> testData;  // the module's, in test mode
  // Send side: blocks read, not yet sent (the piece's while it runs, else
  // the loop's); the end of the data is among them once `endRead`.
  std::deque<Prepared> prepared;
  bool endRead = false;
  // Set by the loop when it holds a message for this transfer: a read-ahead
  // stops after its current block so that the answer is not kept waiting.
  std::atomic<bool> answerWaiting{false};
  // Set by the loop once the item is gone from the module (ended, cancelled,
  // the module closing): a proof that reads a file back stops.
  std::atomic<bool> stopping{false};

 private:
  FtError openCompressor(const FtSettings& settings);
  // The next block from the compression stream, or the end of the data.
  Prepared readBlock(const FtSettings& settings);
  // A resume the file cannot carry (11446) starts the file over from 0.
  FtError startOver(const FtError& cannotResume);
  CompressError lastError_{};
};

// The retried final move of an earlier transfer (FT_END with the
// destination's restart record): the answer's number and inserts.
// kNotContinued when the file at the temporary name is not provably the
// one the transfer made: nothing moved, and the source then sends the
// file again (its FT_RECV with the records, which the destination starts
// over).
struct RetriedMove {
  std::int32_t number = 0;
  std::string inserts;
};
// `stopped` (may be empty) is asked while the file is read back.
RetriedMove retryFinalMove(const ftmsg::RestartRecord& record, bool anonymousAllowed,
                           const FtSettings& settings, const std::function<bool()>& stopped = {});

}  // namespace jx7
