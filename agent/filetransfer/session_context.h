// ft::SessionContext: the per-file state that the sending and the receiving
// side of a transfer session share for restart points, and the base of both
// file contexts (ft::SenderContext, ft::ReceiverContext): the running MD5 of
// the current file and the count of its bytes, the file's size, the clock of
// restart-point samples and the open file.
//
// A restart point is the position reached with the MD5 of every byte before
// it. The digest is kept only when the server's logon answer asks for it
// (`ft_use_md5` 'Y') and the file is larger than 1 MiB; otherwise every point
// carries the MD5 of no bytes, and a check of a point beyond 0 fails (the
// file goes again from its start). Samples fall due every `ft_rst_timer`
// seconds on the monotonic clock.
//
// A context belongs to its session's thread; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/descriptor.h"
#include "agent/base/md5.h"
#include "agent/filetransfer/path_mask.h"
#include "agent/filetransfer/restart_point.h"

class Reader;

namespace ft {

class TransferSession;

// Files up to this size keep no digest.
inline constexpr std::int64_t kDigestThreshold = 1048576;
// The consistency check reads in pieces of this size.
inline constexpr std::size_t kConsistencyPiece = 32768;

// What the server's logon answer says about digests and samples.
struct DigestSettings {
  bool useMd5 = false;                   // `ft_use_md5` 'Y'
  std::int64_t restartTimerSeconds = 0;  // `ft_rst_timer`

  // From the agent context's copy of the logon answer (environmentText,
  // environmentInt); nothing is asked for without a context. Read it on the
  // loop thread, where the answer is applied, when a session starts.
  static DigestSettings fromAgent();
};

// "Restart point [<position>, <32 upper-case hexadecimal digits>]".
std::string restartPointText(const RestartPoint& point);

class SessionContext {
 public:
  // `canContinue`: the session's `can_continue` was not 0.
  SessionContext(TransferSession* session, bool canContinue, const DigestSettings& settings);
  // The derived contexts close their files.
  virtual ~SessionContext() = default;
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  // The context's file becomes a copy of an open descriptor (the owner closes it).
  void setFile(const sys::descriptor& d) { file = d; }

  // Counts bytes sent or written, and hashes them when the digest is kept.
  void updateDigest(const void* data, std::size_t length);
  // A fresh digest, position 0: the next file.
  void resetDigest();
  // The position with the digest of the bytes so far; hashing goes on.
  RestartPoint getRestartPoint() const;
  // On every turn of a sending session's loop, with the monotonic reading in
  // milliseconds: the first call starts the clock; a sample is due (sampleDue,
  // and true) when `ft_rst_timer` seconds have passed since the last one.
  bool checkDigestTimer(std::int64_t monotonicMillis);
  // The same at jx7::monotonicMillis() (the installed clock).
  bool checkDigestTimer();

  // Reads `f` from its position up to the point's position, hashing; true
  // when the digest equals the point's, and the file is then at that offset
  // (digest and position go on from there). False without a point, for a
  // point beyond the end of the file (never waits) or on a mismatch, with the
  // digest reset. A read failure throws sys::IOException.
  bool checkConsistency(sys::descriptor& f, const RestartPoint* point);
  // The same over a text file as the sender's line reader delivers it (the
  // lines without their ends); the reader is not repositioned.
  bool checkConsistency(Reader& reader, const RestartPoint* point);
  // True when the running digest equals the point's digest.
  bool compareDigest(std::int64_t at, const RestartPoint& point) const;

  std::int8_t localFsType = kLocalFsType;
  bool canContinue;
  bool nextFilePending = true;      // the derived contexts move to the next file
  bool sampleDue = false;           // set by checkDigestTimer, cleared by the sender
  std::int64_t position = 0;        // bytes of the current file counted so far
  std::int64_t fileSize = 0;        // set by the derived contexts
  std::int64_t lastSampleTime = 0;  // monotonic milliseconds of the last sample
  TransferSession* session;
  DigestSettings settings;
  sys::MD5Digest digest;
  sys::descriptor file;  // the current file; closed: handle -1

 private:
  bool clockStarted_ = false;
};

}  // namespace ft
