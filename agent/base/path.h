// sys::Path, a path in normal form with its name, parent and root parts and
// the file-system operations on it (existence, directory trees, deletion,
// renaming, times), and sys::DirectoryStream, one pass over a directory with
// a '*'/'?' pattern.
//
// Paths are POSIX paths: '/' separates, "/" is the only root, case is kept.
// Path texts from configuration or a peer are assigned with assign() or the
// constructors, which turn '\' into '/'; names read from the disk keep every
// byte (a file may be named "a\b") and come in through Path::native.
// Drive-letter and UNC paths are refused by the operations with code 3.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "agent/base/tstring.h"

namespace sys {

class WalkedDirectory;

class Path {
 public:
  // Option of move: replace an existing target.
  static constexpr unsigned kReplaceExisting = 1;
  static constexpr std::size_t kToNul = static_cast<std::size_t>(-1);

  // An empty path.
  Path() = default;
  explicit Path(const tstring& text) { assign(text); }
  explicit Path(const char* text) { assign(text); }
  // A path whose bytes came from the disk: only trailing '/' go.
  static Path native(const char* text, std::size_t length = kToNul);

  // Normal form: null gives "."; every '\' becomes '/'; trailing '/' go, the
  // first character always stays ("///" gives "/"). An empty text leaves the
  // path as it was. The name position becomes unknown.
  Path& assign(const tstring& text) { return assign(text.c_str(), text.length()); }
  Path& assign(const char* text, std::size_t length = kToNul);

  const tstring& getText() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  bool empty() const noexcept { return text_.empty(); }
  // Offset of the last component in the text, -1 when unknown.
  std::int64_t namePosition() const noexcept { return namePos_; }

  // The last component ("/" for the root itself).
  Path getFileName() const;
  // Everything before the last component: "/" for "/dir", "." for "name"
  // and for "/", empty for other one-character texts.
  Path getParent() const;
  // "/" for an absolute path, else empty.
  Path getRoot() const;
  // The full path (see fullPathName) with a known name position.
  Path toAbsolutePath() const;

  // True when the entry exists (a symbolic link counts, dangling or not).
  bool exists() const;
  // Creates every missing directory of the path. True when the last missing
  // one was created by this call; false when nothing was missing, or (with
  // existingIsOk) when it appeared meanwhile. A file in the way throws.
  bool createDirectories(bool existingIsOk) const;
  // Deletes a file, a symbolic link or an empty directory. A read-only file
  // (no owner write bit) is refused with 5.
  bool remove() const;
  // Deletes a directory tree depth first. Symbolic links are removed as links
  // and never followed; a read-only file stops it with 5, leaving the rest.
  void removeTree() const;
  // Renames. Without kReplaceExisting an existing target is never replaced
  // (183); a replacing rename is atomic; no move across file systems (17).
  bool move(const Path& target, unsigned options) const;
  // Sets the last-write time (seconds since 1970) of an existing file.
  void setLastModifiedTime(int secondsSince1970) const;
  // Applies an attribute list ("isArchive=Y;isReadOnly=N;...", the text of
  // DosFileAttributes::toString will do) to the existing file: a value with a
  // 'Y' is yes, else one with an 'N' is no, else IOException -1 "Invalid
  // attribute value ...". Encryption cannot be set (50); compression is
  // changed where the file system has it. An empty list does nothing.
  void setDosAttributes(const tstring& list) const;

 private:
  friend class DirectoryStream;
  void setText(const char* text, std::size_t length, bool fromConfig);

  tstring text_;
  std::int64_t namePos_ = -1;
};

class DirectoryStream {
 public:
  // Every entry but "." and "..".
  explicit DirectoryStream(const Path& directory) : DirectoryStream(directory, tstring()) {}
  // Entries whose whole name matches the pattern: '*' any run, '?' one
  // character, ASCII letters without regard to case; empty = every entry.
  // A missing directory throws IOException 3, a file 267.
  DirectoryStream(const Path& directory, const tstring& pattern);
  // Lists a directory a walk reached (agent/base/path_walk.h); the entries
  // are named below `shown`, the path the directory stands for.
  DirectoryStream(const WalkedDirectory& directory, const Path& shown, const tstring& pattern);
  // Lists the current entry of `parent`, a directory, opened relative to the
  // parent's descriptor and never through a symbolic link (a link put there
  // since the parent listed it fails with 1921 or 267): a walk down a tree
  // stays inside it.
  DirectoryStream(const DirectoryStream& parent, const tstring& pattern);
  // A walk down from a directory a request names: with a `parent` that
  // listing's current entry (as above), without one the directory `named`
  // reached by sys::openNamedDirectory.
  DirectoryStream(const Path& named, const DirectoryStream* parent, const tstring& pattern);
  ~DirectoryStream() { close(); }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  // Moves to the next accepted entry; false at the end.
  bool next();
  // The current entry: directory, '/', name, with the name position known.
  const Path& current() const noexcept { return current_; }
  // The open directory's descriptor (-1 when closed): the current entry can
  // be read relative to it, without walking its whole path again.
  int descriptor() const noexcept;
  // Ends the pass early; the destructor does it otherwise.
  void close() noexcept;

 private:
  void openDescriptor(int fd);
  // The parent's current entry opened as a directory, never through a link.
  static int entryDescriptor(const DirectoryStream& parent);

  Path current_;
  tstring pattern_;
  tstring directory_;
  DIR* dir_ = nullptr;
};

// Turns every '\' of a path text from configuration or a peer into '/'.
tstring& toSlashes(tstring& text);

// True when the whole name matches the whole mask: '*' matches any run
// (also none), '?' one character, every other byte itself, and with
// `foldCase` ASCII letters in either case. An empty mask matches everything.
// On a mismatch the last '*' takes one more character.
bool matchesMask(const char* name, std::size_t nameLength, const char* mask, std::size_t maskLength,
                 bool foldCase = true) noexcept;

}  // namespace sys
