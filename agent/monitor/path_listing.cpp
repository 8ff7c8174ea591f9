#include "agent/monitor/path_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/base/trace.h"
#include "agent/core/function_trace.h"
#include "agent/monitor/file_event_seams.h"
#include "platform/errors.h"

namespace fe {
namespace {

constexpr const char* kTreeFunction = "q_PathAsFiles_r";

bool listingTraceOn(char level) { return jx7::traceAt(jx7::kTraceEvent, level); }

void setIoError(ErrorRecord& error, const sys::IOException& e) {
  setSystemError(error, e.code(), e.sysErrno());
}

// stat of what the path names, reached by the walk: a link is followed only
// by its rule (a user's link only into his own files), never to reveal what
// lies behind a refused one.
bool statFollowed(const char* path, struct ::stat& st, ErrorRecord& error) {
  if (sys::isForeignPath(path)) {
    setSystemError(error, platform::ERROR_PATH_NOT_FOUND);
    return false;
  }
  try {
    sys::statNamed(path, st);
    return true;
  } catch (const sys::IOException& e) {
    setIoError(error, e);
    return false;
  }
}

}  // namespace

void clearError(ErrorRecord& error) {
  error.number = 0;
  error.text[0] = '\0';
}

void setError(ErrorRecord& error, std::int32_t number, const char* text) {
  error.number = number;
  std::snprintf(error.text, sizeof error.text, "%s", text != nullptr ? text : "");
}

void setSystemError(ErrorRecord& error, int code, int sysErrno) {
  error.number = code;
  get_sys_error_text_r(code, error.text, sysErrno);
}

char* get_sys_error_text_r(int code, char* buffer, int sysErrno) {
  constexpr std::size_t kSize = 256;
  const std::string text = platform::describe(code, sysErrno);
  if (text.size() < kSize) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
  } else {
    std::memcpy(buffer, text.data(), kSize - 4);
    std::memcpy(buffer + kSize - 4, "...", 4);
  }
  return buffer;
}

std::int64_t listingNow() { return sys::installedClock().monotonicMillis() / 1000; }

void disposeFile(FileEntry& entry) { entry = FileEntry(); }

void disposeFileList(FileList& list) {
  list.clear();
  list.shrink_to_fit();
}

bool isPathDirectory(const char* path, ErrorRecord& error) {
  clearError(error);
  if (path == nullptr) return false;
  struct ::stat st;
  if (!statFollowed(path, st, error)) return false;
  return S_ISDIR(st.st_mode);
}

namespace {

// The attributes of what a request's path names, reached by one walk (a
// link followed by its rule; a '/' at its end ignored).
sys::BasicFileAttributes namedAttributes(const std::string& path) {
  std::string_view named(path);
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  sys::checkLocalPath(path.c_str());
  return named == "/"
             ? sys::BasicFileAttributes(sys::Path::native("/"))
             : sys::BasicFileAttributes(sys::openNamedEntry(named, sys::LinkRule::kProtected));
}

void takeAttributes(FileEntry& entry, const sys::BasicFileAttributes& attributes) {
  entry.size = static_cast<std::uint64_t>(attributes.size());
  entry.modified = std::max(attributes.creationTime(), attributes.lastModifiedTime());
  entry.directory = attributes.isDirectory();
}

}  // namespace

bool retrieveFileAttr(FileEntry& entry, ErrorRecord& error) {
  clearError(error);
  try {
    // The path the server named: what its links stand for, reached by the walk.
    const sys::BasicFileAttributes attributes = namedAttributes(entry.fullPath);
    entry.size = static_cast<std::uint64_t>(attributes.size());
    entry.modified = std::max(attributes.creationTime(), attributes.lastModifiedTime());
    return true;
  } catch (const sys::IOException& e) {
    setIoError(error, e);
    return false;
  }
}

bool materializeFile(FileEntry& entry, const char* path, bool withAttributes, ErrorRecord& error) {
  clearError(error);
  disposeFile(entry);
  try {
    if (path != nullptr) {
      tstring text(path);
      sys::toSlashes(text);
      sys::checkLocalPath(text.c_str());
      // A name ending in '/' has no file-name part; one with a pattern keeps
      // its pattern as it is.
      const bool endsWithSlash = !text.empty() && text.c_str()[text.length() - 1] == '/';
      entry.fullPath = sys::fullPathName(text).c_str();
      if (endsWithSlash && entry.fullPath != "/") entry.fullPath += '/';
      const std::size_t slash = entry.fullPath.rfind('/');
      if (slash != std::string::npos && slash + 1 < entry.fullPath.size()) {
        entry.namePos = slash + 1;
      }
    } else {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr) {
        const int e = errno;
        setSystemError(error, platform::codeFromErrno(e), e);
        return false;
      }
      entry.fullPath = cwd;
    }
  } catch (const sys::IOException& e) {
    setIoError(error, e);
    disposeFile(entry);
    return false;
  }
  if (!withAttributes) return true;
  // Size, time and whether it is a directory: all of the one entry a walk checked.
  try {
    takeAttributes(entry, namedAttributes(entry.fullPath));
  } catch (const sys::IOException& e) {
    setIoError(error, e);
    const std::string inserts = "isPathDirectory()|" + entry.fullPath + "|" +
                                std::to_string(error.number) + "|" + error.text + "|";
    setError(error, 2000123, inserts.c_str());
    disposeFile(entry);
    return false;
  }
  return true;
}

bool reachNamedPath(const char* path, FileEntry& entry, sys::WalkedDirectory& directory,
                    ErrorRecord& error) {
  directory.reset();
  if (path == nullptr) {
    clearError(error);
    disposeFile(entry);
    setSystemError(error, platform::ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!materializeFile(entry, path, false, error)) return false;
  try {
    std::string_view named(path);
    while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
    if (named == "/") {
      directory = sys::openNamedDirectory(named);
      return true;
    }
    const sys::WalkedEntry walked = sys::openNamedEntry(named, sys::LinkRule::kProtected);
    if (S_ISDIR(walked.attributes().st_mode)) {
      directory = walked.openDirectory();
    } else {
      takeAttributes(entry, sys::BasicFileAttributes(walked));
    }
    return true;
  } catch (const sys::IOException& e) {
    setIoError(error, e);
    disposeFile(entry);
    directory.reset();
    return false;
  }
}

namespace {

// The directory a request names, as walked; false with the error.
bool openNamed(const std::string& directory, sys::WalkedDirectory& walked, ErrorRecord& error) {
  try {
    sys::checkLocalPath(directory.c_str());
    walked = sys::openNamedDirectory(directory);
    return true;
  } catch (const sys::IOException& e) {
    setIoError(error, e);
    return false;
  }
}

std::int32_t listWalked(const sys::WalkedDirectory& walked, const std::string& directory,
                        const std::string& pattern, FileList& files, FileList* directories,
                        ErrorRecord& error, ListingLimits& limits) {
  clearError(error);
  std::optional<sys::DirectoryStream> listing;
  try {
    listing.emplace(walked, sys::Path::native(directory.c_str()), tstring());
  } catch (const sys::IOException& e) {
    setIoError(error, e);
    return -1;
  }
  const bool everything = pattern.empty() || pattern == "*";
  for (;;) {
    try {
      if (!listing->next()) break;
    } catch (const sys::IOException& e) {
      setIoError(error, e);
      return -1;
    }
    const sys::Path& current = listing->current();
    seamOnListing(current.c_str());
    if (limits.running != nullptr && !limits.running->load(std::memory_order_relaxed)) {
      setSystemError(error, platform::ERROR_OPERATION_ABORTED);
      return -1;
    }
    if (limits.deadline != kNoDeadline && limits.deadline - listingNow() <= 0) {
      setError(error, 2000227, "");
      return -1;
    }
    std::optional<sys::BasicFileAttributes> attributes;
    try {
      attributes.emplace(*listing);
    } catch (const sys::IOException& e) {
      // Gone since the listing named it (a rotated log): nothing to watch.
      if (e.code() == platform::ERROR_FILE_NOT_FOUND ||
          e.code() == platform::ERROR_PATH_NOT_FOUND) {
        continue;
      }
      setIoError(error, e);
      return -1;
    }
    const auto namePos = static_cast<std::size_t>(current.namePosition());
    if (attributes->isDirectory()) {
      if (directories != nullptr) {
        FileEntry entry;
        entry.fullPath.assign(current.c_str(), current.getText().length());
        entry.namePos = namePos;
        entry.modified = std::max(attributes->creationTime(), attributes->lastModifiedTime());
        entry.directory = true;
        directories->push_back(std::move(entry));
      }
      continue;
    }
    if (!limits.noLimit && --limits.remaining < 0) {
      setError(error, 2000121, "");
      return -1;
    }
    const char* name = current.c_str() + namePos;
    const std::size_t nameLength = current.getText().length() - namePos;
    if (!everything && !sys::matchesMask(name, nameLength, pattern.data(), pattern.size(), true)) {
      continue;
    }
    FileEntry entry;
    entry.fullPath.assign(current.c_str(), current.getText().length());
    entry.namePos = namePos;
    entry.size = static_cast<std::uint64_t>(attributes->size());
    entry.modified = std::max(attributes->creationTime(), attributes->lastModifiedTime());
    files.push_back(std::move(entry));
  }
  return limits.remaining;
}

// One directory of a tree and, depth first, its subdirectories, each opened
// relative to its parent and never through a link.
std::int32_t listTree(const sys::WalkedDirectory& walked, const std::string& directory,
                      const std::string& pattern, FileList& files, bool includeSubdirectories,
                      ErrorRecord& error, ListingLimits& limits, std::int32_t depth,
                      bool* depthReached) {
  const bool traced = listingTraceOn('4');
  if (traced) {
    jx7::agentTrace().trace("--> %s(path='%s', subdir=%s, maxFileCount=%d, maxdepth=%d) ",
                            kTreeFunction, directory.c_str(), includeSubdirectories ? "yes" : "no",
                            limits.noLimit ? 0 : limits.remaining, depth);
  }
  FileList subdirectories;
  if (listWalked(walked, directory, pattern, files, &subdirectories, error, limits) < 0) {
    if (traced) {
      jx7::agentTrace().trace("<-- %s(path='%s') - MAX_FILE_COUNT reached", kTreeFunction,
                              directory.c_str());
    }
    return -1;
  }
  if (!subdirectories.empty()) {
    if (depth == 1) {
      if (depthReached != nullptr) *depthReached = true;
      if (traced) {
        jx7::agentTrace().trace("<-- %s(path='%s') - FileProcessingMaxDepth reached", kTreeFunction,
                                directory.c_str());
      }
      return limits.remaining;
    }
    if (traced) {
      jx7::agentTrace().trace("%s(path='%s') ... processing directories", kTreeFunction,
                              directory.c_str());
    }
    if (includeSubdirectories) {
      for (FileEntry& subdirectory : subdirectories) {
        if (traced) {
          jx7::agentTrace().trace("%s(path='%s') ... traversing directory '%s'", kTreeFunction,
                                  directory.c_str(), subdirectory.fullPath.c_str());
        }
        sys::WalkedDirectory below;
        try {
          below = sys::openBelow(walked, subdirectory.fullPath.substr(subdirectory.namePos),
                                 sys::LinkRule::kNone);
        } catch (const sys::IOException& e) {
          setIoError(error, e);
          return -1;
        }
        if (listTree(below, subdirectory.fullPath, pattern, files, true, error, limits, depth - 1,
                     depthReached) < 0) {
          return -1;
        }
        disposeFile(subdirectory);
      }
    }
  }
  if (traced) jx7::agentTrace().trace("<-- %s(path='%s')", kTreeFunction, directory.c_str());
  return limits.remaining;
}

}  // namespace

std::int32_t getPathAsFiles(const std::string& directory, const std::string& pattern,
                            FileList& files, FileList* directories, ErrorRecord& error,
                            ListingLimits& limits) {
  clearError(error);
  sys::WalkedDirectory walked;
  if (!openNamed(directory, walked, error)) return -1;
  return listWalked(walked, directory, pattern, files, directories, error, limits);
}

std::int32_t q_PathAsFiles_r(const sys::WalkedDirectory& walked, const std::string& directory,
                             const std::string& pattern, FileList& files,
                             bool includeSubdirectories, ErrorRecord& error, ListingLimits& limits,
                             std::int32_t depth, bool* depthReached) {
  clearError(error);
  return listTree(walked, directory, pattern, files, includeSubdirectories, error, limits, depth,
                  depthReached);
}

std::int32_t q_PathAsFiles_r(const std::string& directory, const std::string& pattern,
                             FileList& files, bool includeSubdirectories, ErrorRecord& error,
                             ListingLimits& limits, std::int32_t depth, bool* depthReached) {
  if (directory.empty()) return -1;
  clearError(error);
  sys::WalkedDirectory walked;
  if (!openNamed(directory, walked, error)) {
    if (listingTraceOn('4')) {
      jx7::agentTrace().trace("<-- %s(path='%s') - MAX_FILE_COUNT reached", kTreeFunction,
                              directory.c_str());
    }
    return -1;
  }
  return listTree(walked, directory, pattern, files, includeSubdirectories, error, limits, depth,
                  depthReached);
}

}  // namespace fe
