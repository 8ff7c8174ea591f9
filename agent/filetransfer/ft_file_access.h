// The file access of the message-based transfer: one FtFile per transfer
// holds the local file of one side (the source file it reads, or the
// destination file it writes) with the user it was opened as, and turns a
// requested name into a path, opens the file as the user, positions it for
// a resume or an append, reads it in blocks or text records, writes blocks
// or records, ends it and moves a temporary file into place.
//
// Paths are POSIX paths: a peer's '\' becomes '/' before a name gets here;
// absolute means a leading '/'; a relative name lies under the user's home
// directory (OtherUser::resolve), or the agent's directory without a user.
// A path longer than PATH_MAX fails with 206; nothing is cut. A file is
// reached by the walks of agent/base/path_walk.h: its directory as the
// request names it (directories made for `folder` "1" below the first
// missing one, never through a link while the agent acts as itself), the
// file itself (and its temporary file) through that directory; a link at a
// destination's name is followed only for a user, a deletion removes a link.
// A destination is walked once: whether it exists (new file, overwrite,
// temporary file) is what that walk found, and every later step acts on it:
// the file checked is reopened, a new one made with O_CREAT|O_EXCL|O_NOFOLLOW
// and mode 0600 in the held directory (the writer's alone while it is
// written), moved there only while the temporary name still holds it (and
// checked in place after), and only then given its final mode (a
// replacement the replaced file's mode and owner, a new file 0666 less the
// umask) through its own descriptor; a discard deletes only the file
// written. A temporary name that holds a file already is never used: the
// file takes another, random name, which the agent's record keeps for the
// resume (held_file.h). A resume goes on in a temporary file only when the
// agent's record proves it the very file this transfer made (and it is the
// writer's, one link, mode 0600), its bytes read back being the bytes it
// wrote up to the restart position at least; else the file starts over in
// a new one (the one found stays, and the log names it when it looks like
// the writer's; the writer's own that ends before the restart position
// goes). The record of a transfer that keeps restart records is saved at
// every checkpoint (checkpoint()), so that no restart position the source
// or the server hears of lies beyond it; one that keeps none, which no
// later run continues, counts no bytes (proveBytes).
//
// Threads: an FtFile is used by one thread at a time, a worker thread of
// the agent context (opening and file work block, and the user's identity
// is per thread). Failures come back as error records {system code, message
// number, inserts}; nothing here throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/descriptor.h"
#include "agent/base/path_walk.h"
#include "agent/filetransfer/ft_messages.h"
#include "agent/filetransfer/held_file.h"
#include "agent/filetransfer/written_bytes.h"

namespace jx7 {

class OtherUser;

// An error record: the system's code, the message number and its inserts,
// each closed by '|', at most 256 characters.
struct FtError {
  std::int32_t code = 0;
  std::int32_t number = 0;
  std::string inserts;
  explicit operator bool() const noexcept { return number != 0; }
};

// The creation dispositions of the system's file API.
enum class FtDisposition { kCreateNew, kCreateAlways, kOpenExisting, kOpenAlways };

// Line-end modes of a receive.
inline constexpr int kLineEndCrLf = 0;
inline constexpr int kLineEndLf = 1;
inline constexpr int kLineEndNone = 2;

// The longest text record, and the size of the read buffer.
inline constexpr std::int32_t kMaxTextRecord = 31744;
inline constexpr std::size_t kReadBufferSize = 32768;

// "<JXTEMP>" (any case) at the start of a name becomes the temporary directory.
std::string substituteJxTemp(const std::string& name, const std::string& tempDirectory);
// The temporary file's path: the path's last component replaced by the
// agent's own prefix (jx7::agentFilePrefix(): none for the default agent),
// "T" and the id in seven letters (ZUSTRNG_LongToB26).
std::string temporaryPath(const std::string& path, std::int32_t tempId);

// A user's login and how to form it.
struct FtLogin {
  std::string login;  // "domain\user" or "user"; empty: none
  const char* password = "";
  bool anonymousAllowed = false;
};

class FtFile {
 public:
  FtFile();
  // Closes the file (never deletes it) and frees the user.
  ~FtFile();
  FtFile(const FtFile&) = delete;
  FtFile& operator=(const FtFile&) = delete;

  // Forms the user (the [USERID] check, the logon), acts as the user while
  // it opens the file by myOpenFile, and keeps the user. For writing with
  // `tempSetting` ([GLOBAL] ft_temp_file) a new file (or an overwrite when
  // `overwrite`, or a resume with the temporary-file mark) is written under
  // its temporary name.
  FtError openAsUser(bool write, FtDisposition disposition, bool createDirs, const FtLogin& login,
                     bool tempSetting, bool overwrite);
  // Opens the working path as the calling thread acts.
  FtError myOpenFile(bool write, FtDisposition disposition, bool createDirs);
  // Resume: the file must reach the restart position (11446) and is set
  // there (11447); not resuming, the receive side appends for `ov` "2".
  FtError positionForResume(char ov);
  // The new offset, or -1.
  std::int64_t setFilePosition(std::int64_t offset, int origin);

  // Reads a block into `buffer` (or the read buffer when null): the bytes,
  // 0 at the end or on a failure (then in `error`).
  std::int32_t readBlock(FtError& error, std::uint8_t* buffer, std::size_t size);
  // Reads one text record into `out` (room `size`), translated through the
  // code table, with the line-end bytes consumed after it: its length, or
  // -1 at the end or on a failure (then in `error`).
  std::int32_t readRecord(std::uint8_t* out, std::int32_t size, std::int32_t* lineEnds,
                          FtError& error);
  void writeBlock(const std::uint8_t* data, std::size_t length, FtError& error);
  // Writes a record behind the line end of the mode (none before the first).
  void writeRecord(const std::uint8_t* data, std::size_t length, FtError& error);
  // The final line end of a text file.
  void writeLineEnd(FtError& error);
  // Flushes the file to its device (11414 on failure).
  void sync(FtError& error);
  // Saves the agent's record of what was written to a file this transfer
  // made (held_file.h): before the destination tells its restart position,
  // and before the file is moved into place. Nothing for any other file.
  void checkpoint();
  // A new file written in place (no temporary file), done: it gets the mode
  // a new file gets (11414 on failure). Until then it was the writer's alone.
  void settleInPlace(FtError& error);
  // Ends the destination file. Discarding cuts an append or resume back to
  // its restart position, or deletes a file that this transfer created (a
  // temporary file, a new file) while its name still holds it; a file that
  // was there stays.
  void closeDestination(bool discard);
  // Moves the temporary file, still open, to its final name in the
  // directory it was written in (moveToFinalPath; an overwrite takes over
  // the mode and owner of the file the open checked); the file stays open.
  std::int32_t moveToFinal(bool userGiven, bool anonymousAllowed, bool replace,
                           std::string& inserts);
  // Closes the file.
  void close();
  // Deletes the source file as the user after a successful transfer: 0, a
  // user's number (inserts in `error`), or 11460. A link at its name goes as
  // a link; a file is deleted only while the name holds the one that was
  // read (else 11460 with code 5).
  FtError deleteSource();

  bool isOpen() const noexcept { return !file_.isClosed(); }
  // The file was made by this transfer (a temporary file or a new file).
  bool created() const noexcept { return created_; }
  std::int64_t fileSize() const noexcept { return fileSize_; }
  // The file offset reached (reads and writes through the file).
  std::int64_t offset() const noexcept { return static_cast<std::int64_t>(file_.state.position); }
  OtherUser* user() const noexcept { return user_.get(); }
  // The directory the file was opened in, as walked (not open before).
  const sys::WalkedDirectory& directory() const noexcept { return directory_; }

  // Settings and state, set up by the transfer before the file is opened.
  std::string workingPath;
  std::string finalPath;
  bool receiveSide = false;
  bool resuming = false;  // bit 1 of the transfer's flags
  // The name the side's restart record holds (checked when resuming).
  std::string recordPath;
  std::int64_t restartPosition = 0;
  int lineEndMode = kLineEndCrLf;
  std::int32_t recordLength = 0;
  std::int32_t ctrlZ = 0;
  bool nextRecordFirst = true;
  bool lastLineUnterminated = false;
  bool tempFile = false;
  // The bytes written are counted and digested for the agent's record of
  // a file this transfer makes, which a later run then goes on with or
  // moves into place: false for a transfer that keeps no restart records,
  // which no later run continues (its record counts no bytes, and proves
  // none).
  bool proveBytes = true;
  std::int32_t tempId = 0;
  bool absolutePath = false;
  std::array<std::uint8_t, 256> codeTable{};
  // Performance test mode: data from the module's random bytes, nothing
  // written.
  bool testMode = false;
  std::int64_t testSize = 0;
  std::int64_t testCount = 0;
  const std::uint8_t* testData = nullptr;  // 32768 bytes
  bool testReadError = false;
  bool endOfInput = false;
  // Asked between the slices of a proof that reads a file back (may be
  // empty): true once the transfer is being stopped.
  std::function<bool()> stopped;

 private:
  // The working path as the user means it, absolute; 206 beyond PATH_MAX.
  bool absoluteWorkingPath(FtError& error);
  void fileError(FtError& error, std::int32_t number, int code) const;
  // myOpenFile; with `mayUseTemp` a destination is written under its
  // temporary name when it is new, overwritten (`overwrite`) or resumed so.
  FtError openWorkingPath(bool write, FtDisposition disposition, bool createDirs, bool mayUseTemp,
                          bool overwrite);
  // Opens the walked entry by the disposition and keeps its directory.
  void openEntry(sys::WalkedEntry& entry, bool write, FtDisposition disposition);
  // A resume of a temporary file: opens the file the agent's record names
  // for the temporary name when it is provably the one this transfer made
  // (true; also when it is gone, which fails as an open of it does), else
  // logs 11498 with the reason and leaves it (false: the file starts over in
  // a new temporary file).
  bool continueTemporary(const sys::WalkedDirectory& directory);
  // Drops the agent's record of the file written (done, or cut back).
  void forgetRecord();
  // Starts the agent's record of the bytes written into a destination that
  // was there (from the restart position on); nothing for any other file.
  void recordWrittenInto();

  std::unique_ptr<OtherUser> user_;
  sys::WalkedDirectory directory_;
  std::string name_;  // the file's name in directory_
  // The name the agent's record of the file made is kept for
  // (ft::recordMade): the temporary name of the transfer's id, or the name
  // of a new file written in place.
  std::string madeName_;
  // Written under a temporary name: the final name's entry as the open's
  // walk checked it (what an overwrite replaces).
  sys::WalkedEntry final_;
  sys::descriptor file_;
  // Device and inode of the file opened.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::int64_t fileSize_ = 0;
  bool created_ = false;  // the file was made by this transfer
  // The file written in place, resumed, was provably made by an earlier run
  // of this transfer (held_file.h's proof): it gets its final mode when done.
  bool madeEarlier_ = false;
  // A file that was there, written into in place (appended to, overwritten):
  // the name the agent's record of the bytes written into it is kept for
  // (ft::writtenInto; empty otherwise), where they begin, and whether a
  // resume found them proven.
  std::string intoName_;
  std::int64_t base_ = 0;
  bool writtenInto_ = false;
  // What this transfer wrote to a file it made, from the file's start, or
  // into a file that was there, from base_ (counted and tagged as written,
  // on the writing thread), and the agent's record of it (open while the
  // file is recorded).
  ft::WrittenBytes written_;
  ft::MadeRecord record_;
  std::vector<std::uint8_t> buffer_;
  std::size_t available_ = 0;
  std::size_t position_ = 0;
};

// Moves the temporary file, open as `written`, to its final path, as the
// user when one is given: 0, the user's number, 2002058 without a user where
// anonymous transfers are not allowed, or 11471 (logged, with the inserts
// temporary path, final path, system text). Both names are taken in
// `directory` (the one the file was written in, as walked); the move
// happens only while the temporary name still holds `written`, and fails
// when the final name does not hold it after (sys::renameHeld). `replace`
// lets the move replace a file; `replaced` (when given) is the entry of the
// final name as checked, whose mode and owner the file takes over once in
// place; any other file gets the mode of a new file then.
std::int32_t moveToFinalPath(const std::string& tempPath, const std::string& finalPath,
                             OtherUser* user, bool userGiven, bool anonymousAllowed, bool replace,
                             std::string& inserts, const sys::WalkedDirectory& directory,
                             int written, const sys::WalkedEntry* replaced = nullptr);

}  // namespace jx7
