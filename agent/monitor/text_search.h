// Text search in files, for the file scan (FSCAN, file_scan.h): whether a
// set of files contains, or does not contain, given texts.
//
// out::StringCriteria is one parsed search text with its kind, HAS (the file
// must contain it) or HAS NOT. The text's rules:
// - Without '*' and '?' it is found where it occurs in a line (exact bytes).
// - With '*' it is cut into pieces at every '*' (empty pieces dropped). The
//   pieces must be found in order: on one line a piece must begin at least
//   one character after the end of the one before; a piece not found on a
//   line may be found on a later line (pieces passed stay passed). A piece
//   holding '?' must match a whole line (up to its first CR or LF).
// - With '?' and no '*', "*" is put at both ends and the text must match a
//   whole line (up to its last CR or LF).
// - A text of '*' alone (no pieces) is searched as it is.
// Wildcard matches: '*' any run, '?' one character, bytes compared exactly.
//
// out::FileStringFinder holds the files of one request with the criteria
// each must meet. addElement resolves a file name or pattern ('*'/'?' in the
// last component; the directory and all directories below it are searched;
// symbolic links are never entered) and adds the criterion for every file
// found; criteria with the same text and kind are shared. evaluate reads
// the files smallest first (the sizes of the files the walks checked; a
// name that holds another file by the time it is read fails with 5), each
// once, line by line (empty lines skipped) until a line settles the file,
// and combines:
// - AND: a file meets when every HAS text occurs and no HAS NOT text does;
//   the evaluation ends false at the first file that fails, else true.
// - OR: a file meets when some HAS text occurs or some HAS NOT text does
//   not; the evaluation ends true at the first file that meets, else false.
// Lines longer than kMaxLine are tested in pieces of that size. Files whose
// criteria are all plain texts are searched in blocks of kBlock bytes
// (the result is the same: a plain text never spans a line end). Whoever
// writes a file sets its size: the stop flag is looked at between blocks and
// lines, and a hole (zeros never written) costs no reading: a block search
// passes over it (no text holds a zero), a line search reads one buffer of
// its zeros (LineNumberReader::passHoles).
//
// Failures are exceptions: jx7::JXException 2001054 (a pattern without
// files; insert: the pattern), 2001052 (a file that cannot be opened:
// "name|error text|"), 2001053 (a read failure: "path|error text") and
// 65009 (stopped); sys::IOException from the file system passes through.
//
// Threads: a finder is used by one thread (the request's), which may act
// as the request's user; nothing here is shared between finders.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/descriptor.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/base/tstring.h"

namespace out {

// How the criteria of a file, and the files, combine.
enum class Combination { kAnd = 0, kOr = 1 };

class StringCriteria {
 public:
  // A HAS criterion, or HAS NOT when `hasNot`; no text yet.
  explicit StringCriteria(bool hasNot = false) : hasNot_(hasNot) {}

  // Parses the search text (see the file's head).
  void setString(const tstring& text);
  // Tests one line (without its line end); sets found when the criterion is met.
  StringCriteria& scan(std::string_view line);
  // Back to not found, at the first piece.
  void reset() noexcept;
  // A text searched as it is (no pieces, no '?'), not empty and without a
  // line end: its lines can be searched in whole blocks.
  bool plain() const noexcept;
  // For a plain criterion: sets found when the text occurs in the block, as
  // scanning the block's lines would.
  void scanBlock(std::string_view block);

  // The text as parsed: with '*' at both ends when it holds a '?'.
  const tstring& getText() const noexcept { return text_; }
  bool hasNot() const noexcept { return hasNot_; }
  bool found() const noexcept { return found_; }
  // Same text and same kind: one criterion serves both entries.
  bool sameAs(const StringCriteria& other) const noexcept;

 private:
  struct Piece {
    std::string text;
    bool wildcard = false;  // holds '?'
  };

  bool found_ = false;
  bool hasNot_;
  bool wildcard_ = false;  // the text holds '?'
  tstring text_;
  std::vector<Piece> pieces_;
  std::size_t current_ = 0;  // the next piece to find
};

// One file to read and the criteria it is tested against.
class SearchElement {
 public:
  SearchElement(std::int32_t requestId, const sys::Path& path)
      : requestId_(requestId), path_(path) {}

  // Scans the line with the file's criteria: true when it settles the file
  // as meeting the conditions; `decided` tells whether it settled it either way.
  bool test(std::string_view line, Combination mode);
  // The file's result after its last line.
  bool testFinal(Combination mode) const;
  // What the criteria found so far settle: true when the file meets the
  // conditions; `decided` tells whether it is settled either way.
  bool settle(Combination mode);
  void reset() noexcept;

  bool decided() const noexcept { return decided_; }
  const sys::Path& path() const noexcept { return path_; }
  std::vector<StringCriteria*>& criteria() noexcept { return criteria_; }
  std::int64_t size = 0;  // read before the evaluation sorts the files
  // The file sized: the evaluation reads that very file (its device and inode).
  bool sized = false;
  dev_t device = 0;
  ino_t inode = 0;
  // The length of the directory a pattern named, at the start of the path
  // of a file found below it (reached below it, never through a link while
  // the agent acts as itself); 0 for a file the request names itself.
  std::size_t baseLength = 0;
  // That directory as the walk that listed it reached it.
  std::shared_ptr<const sys::WalkedDirectory> base;

 private:
  std::int32_t requestId_;
  bool decided_ = false;
  sys::Path path_;
  std::vector<StringCriteria*> criteria_;  // shared with other files, owned by the finder
};

class FileStringFinder {
 public:
  // Lines longer than this are tested in pieces of this size.
  static constexpr std::size_t kMaxLine = 1 << 20;
  static constexpr std::size_t kReadBuffer = 32768;
  static constexpr std::size_t kBlock = 1 << 20;

  explicit FileStringFinder(std::int32_t requestId) : requestId_(requestId) {}
  FileStringFinder(const FileStringFinder&) = delete;
  FileStringFinder& operator=(const FileStringFinder&) = delete;

  // Adds the criterion (copied, or shared with an equal one) for every file
  // the name or pattern gives. A plain name is taken without a look at the file.
  void addElement(const StringCriteria& criterion, const tstring& pattern);
  // Reads the files and combines their results; `stop` (may be null) ends
  // it with 65009 between lines.
  bool evaluate(Combination mode, const std::atomic<bool>* stop = nullptr);

  // The files in name order (tests, traces).
  const std::vector<SearchElement*>& files() const noexcept { return byName_; }
  std::size_t criteriaCount() const noexcept { return criteria_.size(); }

 private:
  // The file's result: reads it until a line settles it.
  bool evaluateFile(SearchElement& element, Combination mode, const std::atomic<bool>* stop);
  // The same for a file whose criteria are all plain: whole blocks are
  // searched, not line by line (what a line settles, its block settles).
  bool searchBlocks(SearchElement& element, sys::descriptor& file, Combination mode,
                    const std::atomic<bool>* stop);

  std::int32_t requestId_;
  std::list<StringCriteria> criteria_;  // stable addresses
  std::deque<SearchElement> elements_;  // stable addresses
  std::vector<SearchElement*> byName_;  // sorted by path text
};

// Appends every file at or below `path` whose name matches `mask` ('*',
// '?', ASCII letters in either case). The path itself is followed when it
// is a symbolic link the rule of protected links follows; links below it
// are never entered (a link is taken as a file), and below a user's link
// only his own directories are (1921). The directory listed, as the walk
// reached it (null when the path names a file). sys::IOException when the
// path or a directory cannot be read.
std::shared_ptr<const sys::WalkedDirectory> collectFiles(const sys::Path& path, const tstring& mask,
                                                         std::vector<sys::Path>& list);

}  // namespace out
