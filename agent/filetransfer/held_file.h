// The files a transfer writes beside a walked target (agent/base/path_walk.h),
// worked on through descriptors only: the checked target's entry looked up in
// its held directory, the mode and owner a replacement takes over from the
// file it replaces, the mode a new file gets when it is done, the making of
// a temporary file under a name no one else holds, the agent's own record of
// what it made (with the count and keyed tag of the bytes written) and the
// proof from it that a file found at a temporary name is the very one the
// writer made, the naming of one it cannot prove, and the removal of a file
// the transfer made. Both the message-based transfer and the agent-to-agent
// receiver use them; the calling thread's identity is the acting (writing)
// one (the records are read and written as the agent).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/base/tstring.h"

struct evp_mac_ctx_st;

namespace ft {

class WrittenBytes;

// The entry `name` (no '/') of the walked directory as it is now; a link at
// the name is the entry itself unless `rule` follows it.
sys::WalkedEntry entryIn(const sys::WalkedDirectory& directory, const std::string& name,
                         sys::LinkRule rule = sys::LinkRule::kNone);

// The directory a walk checked as `entry` (exists() and a directory), held
// for walks below it under the rule that walk left for them (after a user's
// link: that user's entries only).
sys::WalkedDirectory directoryOf(const sys::WalkedEntry& entry);

// The attributes of the file a replacement takes the place of, read from the
// descriptor of the entry the walk checked: false when that was no regular
// file (nothing to take over). Acting as the agent, a file the walk's rule of
// several links refuses is refused here too (sys::IOException 5): another
// user's file is never replaced through a hard link to it.
bool replacedFile(const sys::WalkedEntry& target, struct stat& st);

// Gives the file open as `written` the mode and owner of the replaced file
// (`st` from replacedFile); a user who may not give it the owner keeps it.
void takeOver(int written, const struct stat& st);

// What every file a transfer makes is while it is written: nobody else's
// (created O_CREAT|O_EXCL|O_NOFOLLOW, owned by the writer).
inline constexpr mode_t kPrivateMode = 0600;

// The mode a new file gets once it is done: 0666 less the process's umask
// (read from /proc/self/status: asking umask() would change it for every
// thread).
mode_t newFileMode();

// Gives the file open as `written`, new and done, newFileMode().
void giveNewFileMode(int written);

// Why the file `st` describes (found where the writer left a file it made) is
// none the calling thread can show it made; empty when it is: a regular file
// of the thread's identity with one link and mode kPrivateMode. A file that
// fails this is never continued, appended to or moved into place.
std::string notOwnFile(const struct stat& st);

// A transfer id for a temporary name not yet taken: random, positive.
std::int32_t otherTemporaryId();

// The bytes a transfer wrote to a file it made, from the file's start: how
// many, and their tag (Poly1305, libcrypto) under a key of their own, kept
// while it writes. The key is random (made with the digest, and again at
// reset()) and is kept only in the agent's record beside the tag, where
// only the agent reads: no one else can compute the tag of any bytes, so a
// file of other bytes does not give it, whoever chose them (a digest anyone
// can compute is a target for collisions of bytes he chooses). One key
// serves one history of bytes: a resume reads the file back under a fresh
// one. A copy holds the tag as it was. Where libcrypto offers no Poly1305
// (a library held to FIPS algorithms) or no random key, the digest is not
// usable: add() and hex() throw RuntimeException, as on every other
// failure of libcrypto, and no record claims a tag.
class WrittenDigest {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  using Key = std::array<unsigned char, kKeyBytes>;
  using Tag = std::array<unsigned char, 16>;

  // No bytes, a fresh key (none of these throws).
  WrittenDigest();
  // No bytes, under `key` (a record read back).
  explicit WrittenDigest(const Key& key);
  ~WrittenDigest();
  WrittenDigest(const WrittenDigest& other);
  WrittenDigest& operator=(const WrittenDigest& other);
  // No bytes, a fresh key.
  void reset();
  void add(const void* data, std::size_t length);
  std::int64_t length() const noexcept { return length_; }
  // The tag of the bytes so far; adding goes on undisturbed.
  Tag tag() const;
  // The same in 32 lower-case hexadecimal digits.
  std::string hex() const;
  // The key, for the agent's record alone.
  const Key& key() const noexcept { return key_; }
  // libcrypto gave the digest what it needs.
  bool usable() const noexcept { return context_ != nullptr; }

 private:
  // libcrypto's vector code takes whole runs of this many bytes at full
  // speed and any other length at half of it: the bytes of a run not yet
  // whole wait here.
  static constexpr std::size_t kRun = 256;

  void start();

  evp_mac_ctx_st* context_ = nullptr;  // libcrypto's running Poly1305
  Key key_{};
  std::int64_t length_ = 0;
  std::array<unsigned char, kRun> carry_{};
  std::size_t carried_ = 0;
};

// The agent's own record of what a transfer made, the proof that a file
// found later at a name is that very file: where others may write, a name
// can come to hold any file of the writer's (root's other private file
// renamed there by the directory's owner), and owner, links and mode fit
// every private file of root's. A record is kept where only the agent
// writes, in its private directory in its state directory
// (jx7::stateDirectory(): "<prefix>made", 0700), one small file per name, written and read as the
// agent whatever the thread acts as. It is found by the directory the file
// lies in (its device and inode, as held) and the name a later run of the
// transfer looks for first (`expected`: the name its restart data give,
// "T<id>" or "<id>_<OID>.tmp"), and holds the name the file got (another,
// random one when `expected` was taken), the file's device, inode and
// owner, its birth time where the file system reports one (statx), and, for
// a file a transfer writes, how many bytes it wrote from the file's start
// and their tag with its key. Identity only narrows the search: ext4 hands a freed
// inode number out again at once, and bindfs, NFS 3, ramfs and most FUSE
// file systems report no birth time, so a reused number looks like the
// file made. What proves a transfer's file is its contents: the bytes the
// record counts, read back, give its tag. Nothing the server sends or a
// user can write makes a record match another file.
//
// Records `fd` (made in `directory` as `name` for `expected`) by identity
// alone: a status store, which is rewritten in place (and kept where only
// the agent writes); false when no record could be kept (no agent context,
// its directory refused): that file then can never be continued, only
// made anew.
bool recordMade(const sys::WalkedDirectory& directory, const std::string& expected,
                const std::string& name, int fd);

// The record of a file a transfer writes, held open while it writes: each
// checkpoint (a restart point the peer or the server is told of, an
// orderly stop, the end before the move) saves the bytes written by then,
// so that a later run can prove the file by its contents. A restart point
// told to anyone never lies beyond the last save. One thread at a time.
class MadeRecord {
 public:
  MadeRecord() = default;
  ~MadeRecord() { close(); }
  MadeRecord(const MadeRecord&) = delete;
  MadeRecord& operator=(const MadeRecord&) = delete;

  // Records `fd`, made (or continued) in `directory` as `name` for
  // `expected`, whose first bytes are those `written` describes, and keeps
  // the record for the saves; false when no record could be kept (as
  // recordMade), and nothing is saved then.
  bool start(const sys::WalkedDirectory& directory, const std::string& expected,
             const std::string& name, int fd, const WrittenDigest& written);
  // The same for bytes written into a file the transfer did not make (an
  // append, or a target overwritten in place): they begin at `base`, and
  // `written` describes them from there (their count and tag, under a key
  // of their own as a made file's). Proven by proveWritten.
  bool startInto(const sys::WalkedDirectory& directory, const std::string& expected,
                 const std::string& name, int fd, std::int64_t base, const WrittenDigest& written);
  // Saves `written` (the file's first bytes are those); false when no
  // record is kept or the save failed (logged; the file then no longer
  // proves itself, which costs only its resume).
  bool save(const WrittenDigest& written) noexcept;
  // Saves what `written` describes (written_bytes.h); a failure of its
  // digest is one of the save.
  bool save(WrittenBytes& written) noexcept;
  // Bytes written into a file (startInto): before a write, with `written`
  // already counting its bytes. The record then holds both what the file
  // holds now and what it will once the write is done, so that a writer
  // stopped at any moment leaves a file the record proves, and anything
  // added to it afterwards makes it one the record does not. The next
  // saveAhead takes the write as done. A record of a file made saves
  // nothing here (its proof cuts what it does not count).
  bool saveAhead(WrittenBytes& written) noexcept;
  bool isOpen() const noexcept { return fd_ >= 0; }
  // No more saves; the record stays as last saved.
  void close() noexcept;

 private:
  bool begin(const sys::WalkedDirectory& directory, const std::string& expected,
             const std::string& name, int fd, const std::int64_t* base,
             const WrittenDigest& written);

  // Writes `tail` behind the head; false when it was not saved. With
  // `keep`, a record whose file was removed meanwhile is kept anew.
  bool putTail(std::string tail, bool keep);

  int fd_ = -1;       // the record's file in the records' directory
  std::string file_;  // its name there
  std::string head_;  // its lines before the count of bytes
  std::size_t size_ = 0;
  bool into_ = false;    // of bytes written into a file (startInto)
  std::string settled_;  // the count, tag and key lines last saved as held
  std::string ahead_;    // the count and tag of a write under way, or empty
};

// The name recorded for `expected` in `directory`; empty without a record.
std::string recordedName(const sys::WalkedDirectory& directory, const std::string& expected);

// What the proof of a file found at a transfer's name showed.
struct MadeProof {
  // Empty when the file the walk checked is the one recorded for the name
  // (notMade's checks) and its first `length` bytes are the bytes written
  // (one at least, or the file is empty); else why not: notMade's reasons,
  // "no record of its contents" (a record by identity alone: a store's, or
  // an earlier release's), "shorter than written", "other bytes than
  // written", "none of its bytes recorded", "no tag to be had from
  // libcrypto", and for bytes written into a file "longer than written".
  std::string why;
  std::int64_t base = 0;    // where they begin (proveWritten; else 0)
  std::int64_t length = 0;  // the bytes written, as recorded
  std::int64_t size = 0;    // the file's size as read
  // The tag of its first `resumeAt` bytes under a fresh key, when
  // resumeAt <= length: a resume goes on from there.
  WrittenDigest resumed;
};

// Proves that the file the walk checked as `entry` is the very one the
// record for `expected` in its directory names (and marked for `id` where
// the file system keeps extended attributes), by its identity and then its
// contents: its first `length` bytes are read back through a descriptor of
// the checked inode (as the calling thread, the writer), in bounded slices,
// holes as the zeros they read as, and `stopped` (may be empty) is asked
// between slices: sys::IOException 995 when it says so. The work is bounded
// by the count the agent wrote, never by the file's size.
MadeProof proveMade(const sys::WalkedEntry& entry, const std::string& expected, std::int32_t id,
                    std::int64_t resumeAt = 0, const std::function<bool()>& stopped = {});
// Proves that the file the walk checked as `entry` is the one whose bytes
// from an offset on the record for `expected` (MadeRecord::startInto)
// counts: the file recorded (device, inode, owner, birth time where there
// is one; it need not be the writer's, private or marked: a user's file
// appended to or overwritten in place) whose bytes from the recorded base
// on, as many as counted, read back as proveMade reads, give the recorded
// tag under the recorded key (`resumed`: the tag of the first `resumeAt`
// of them under a fresh key), and after which the file ends (or after the
// bytes of the write the record holds as under way, proven by their own
// tag): bytes after them came since, its owner's or anyone's ("longer than
// written"), and are never taken for the transfer's. The bytes before the
// base are not the transfer's: never read. Why not in `why`, as proveMade's; a
// record of a file made is none ("no record of it"), as a record of this
// kind is none for proveMade.
MadeProof proveWritten(const sys::WalkedEntry& entry, const std::string& expected,
                       std::int64_t resumeAt = 0, const std::function<bool()>& stopped = {});
// Why a proof fails when there is no record of the file at all.
inline constexpr char kNoRecordOfIt[] = "no record of it";
// Where the bytes the record for `expected` in `directory` counts begin
// (MadeRecord::startInto's base); -1 without such a record.
std::int64_t writtenBase(const sys::WalkedDirectory& directory, const std::string& expected);
// The name a record of bytes written into a file is kept for, beside the
// name `expected` of the transfer's temporary file (no file name holds '/').
inline std::string writtenInto(const std::string& expected) { return expected + "/into"; }
// Why the file the walk checked as `entry` is not provably the one a
// transfer made for `expected` (proveMade's reason); empty when it is: a
// file the agent may remove or move into place as its own.
std::string notMade(const sys::WalkedEntry& entry, const std::string& expected, std::int32_t id,
                    const std::function<bool()>& stopped = {});
// Why the file the walk checked as `entry` is not the one recorded for
// `expected` by identity (a status store, which carries no mark and no
// record of its contents): empty when it is that very file, with one link,
// mode kPrivateMode, owned by the calling thread's identity (notOwnFile).
// "no record of it" when nothing was recorded; "cannot tell it from
// another file" when the record has a birth time and the file shows none.
std::string notMade(const sys::WalkedEntry& entry, const std::string& expected);
// Drops the record for `expected` in `directory` (the file is done, gone or
// refused).
void forgetMade(const sys::WalkedDirectory& directory, const std::string& expected) noexcept;

// A file at a transfer's name (shown as `path`) that looks like one the
// writer made (notOwnFile finds nothing: an earlier release's temporary
// file, one whose record is gone or does not prove it) but is not provably
// its own stays where it is; the agent's log names it once (11499, with the
// path and `why`) so that an administrator may remove it. Anything else
// (another's file) is not named: it is not the agent's to judge.
void nameLeftInPlace(const std::string& path, const sys::WalkedEntry& entry,
                     const std::string& why);

// What becomes of the file the walk checked as `temp`, found at a
// transfer's name and not continued (`proof` from proveMade): the writer's
// own, proven but ending before the restart position, goes; anything else
// stays (the caller names it with nameLeftInPlace once it has logged why).
// Returns the reason for the log; a removal that fails goes to `failed`.
std::string dropNotContinued(const sys::WalkedEntry& temp, const MadeProof& proof,
                             const std::function<void(const sys::IOException&)>& failed);

// Removes the records the agent of `prefix` keeps in the state directory
// open as `stateDirectory` (named `statePath` in the log; its
// "<prefix>made", opened there as the agent opens it; nothing when it is not
// there) last written at or before `cutoff` (seconds since 1970): those of
// files no later run went on with (the housekeeping's age rule of the
// stores). Only the records' own regular files, read and removed relative to
// the directory's descriptor; an entry that fails goes to `failed` with its
// path, and the walk goes on (the directory, when it cannot be opened or
// listed, with its own). The number removed.
std::size_t forgetRecordsBefore(
    int stateDirectory, const tstring& statePath, const tstring& prefix, std::int64_t cutoff,
    const std::function<void(const sys::Path&, const sys::IOException&)>& failed);

// Makes the file a transfer writes for the name `expected` of `directory`:
// there when the name is free, or when it holds a leftover the agent's
// record proves it made (removed first); any other file at the name (a
// user's, another agent's temporary file, one no record proves, named by
// nameLeftInPlace) is never written, continued, moved or removed: the file
// takes the name `another()` gives (random, no one can guess it), as it
// does when a name is taken between the look and the creation. `create`
// makes the file at the entry it is given (O_CREAT|O_EXCL|O_NOFOLLOW,
// kPrivateMode) and returns its descriptor; the file made is recorded in
// `record` (started with no bytes written) and marked with `id`. Returns
// the name used.
std::string makeTemporary(const sys::WalkedDirectory& directory, const std::string& expected,
                          std::int32_t id, const std::function<std::string()>& another,
                          const std::function<int(sys::WalkedEntry&)>& create, MadeRecord& record);

// What a transfer makes also carries the id it was made for in an extended
// attribute ("user.jx7.made") until it is done: a further check beside the
// agent's record (a file marked for another transfer is refused), never the
// proof on its own, since NFS, ramfs and many FUSE file systems keep no
// user attributes.
enum class Made { kMarked, kNotMarked, kUnknown };
// Marks the file open as `fd` (best effort: a file system without extended
// attributes keeps no mark).
void markMade(int fd, std::int32_t id) noexcept;
// Whether the file `fd` holds (any descriptor, O_PATH too) carries `id`:
// kUnknown where the file system has no extended attributes.
Made madeFor(int fd, std::int32_t id);
// Takes the mark off a file that is done.
void clearMade(int fd) noexcept;

// Removes `name` from `directory` while it still names the file open as
// `written` (sys::IOException 5 when it names something else by now, which
// stays): a transfer deletes only what it wrote.
void removeWritten(const sys::WalkedDirectory& directory, const std::string& name, int written);

}  // namespace ft
