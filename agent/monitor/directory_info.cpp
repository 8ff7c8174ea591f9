#include "agent/monitor/directory_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/file_store.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/base/thread.h"
#include "agent/base/trace.h"
#include "agent/core/function_trace.h"
#include "agent/monitor/file_event_seams.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace fe {
namespace {

constexpr const char* kInfoSkippedDirectory = "System Volume Information";

bool infoTraceOn(char level) { return jx7::traceAt(jx7::kTraceEvent, level); }

std::string_view infoTrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\0')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

// The reply's header: the request's numeric fields (and version) under `name`.
void copyHeader(std::vector<std::uint8_t>& reply, const std::uint8_t* request, const char* name,
                ReplyHeader header) {
  std::memcpy(reply.data(), name, 8);
  if (header == ReplyHeader::kRequestVersion) {
    std::memcpy(reply.data() + 8, request + 8, 8);
  } else {
    std::memcpy(reply.data() + 8, "01", 2);
    std::memcpy(reply.data() + 10, request + 10, 6);
  }
}

// The state of one version-1 count.
struct Scan {
  tstring filter;
  bool withSubdirectories = false;
  std::int64_t deadline = 0;  // seconds since 1970; 0: none
  const std::atomic<bool>* stop = nullptr;
  std::int32_t files = 0;
  std::int32_t folders = 0;
  std::int64_t size = 0;
  bool depthReached = false;
  bool timedOut = false;
  bool stopped = false;
  tstring errorText;  // the pattern of a directory that could not be listed
  int code = 0;
  int sysErrno = 0;
};

void scanFailed(Scan& s, const sys::Path& directory, const sys::IOException& e) {
  s.errorText = directory.getText();
  if (!s.errorText.empty() && s.errorText.c_str()[s.errorText.length() - 1] != '/') {
    s.errorText.append('/');
  }
  s.errorText.append('*');
  s.code = e.code();
  s.sysErrno = e.sysErrno();
}

// Counts one directory (`walked`, which `directory` names); `depth` 1
// keeps its subdirectories out, 0 (and below) is no limit. False on
// failure, time-out or stop. Each directory below it is reached from its
// parent by the walk: never through a link, and after a user's link only
// into his own directories.
bool fileScan(const sys::WalkedDirectory& walked, const sys::Path& directory, Scan& s,
              std::int32_t depth) {
  if (infoTraceOn('1')) jx7::agentTrace().trace(" --> fileScan( '%s' )", directory.c_str());
  std::optional<sys::DirectoryStream> listing;
  try {
    listing.emplace(walked, directory, tstring());
  } catch (const sys::IOException& e) {
    scanFailed(s, directory, e);
    if (infoTraceOn('1')) jx7::agentTrace().trace(" <-- fileScan, invalid handle");
    return false;
  }
  for (;;) {
    try {
      if (!listing->next()) break;
    } catch (const sys::IOException& e) {
      scanFailed(s, directory, e);
      return false;
    }
    const sys::Path& entry = listing->current();
    seamOnEntry(entry.c_str());
    const std::string_view name(entry.c_str() + entry.namePosition(),
                                entry.getText().length() - entry.namePosition());
    if (name != kInfoSkippedDirectory) {
      std::optional<sys::BasicFileAttributes> attributes;
      try {
        attributes.emplace(*listing);
      } catch (const sys::IOException& e) {
        // Gone since the listing named it: nothing to count.
        if (e.code() != platform::ERROR_FILE_NOT_FOUND &&
            e.code() != platform::ERROR_PATH_NOT_FOUND) {
          scanFailed(s, directory, e);
          return false;
        }
      }
      if (attributes && attributes->isDirectory()) {
        if (depth != 1) {
          ++s.folders;
          if (s.withSubdirectories) {
            sys::WalkedDirectory below;
            try {
              below = sys::openBelow(walked, name, sys::LinkRule::kNone);
            } catch (const sys::IOException& e) {
              scanFailed(s, entry, e);
              return false;
            }
            if (!fileScan(below, entry, s, depth - 1)) {
              if (infoTraceOn('1')) jx7::agentTrace().trace(" <-- fileScan, false");
              return false;
            }
          }
        } else {
          s.depthReached = true;
        }
      } else if (attributes && nameMatches(name, s.filter)) {
        ++s.files;
        s.size += attributes->size();
        if (infoTraceOn('9')) jx7::agentTrace().trace("file ok: %s", entry.c_str());
      } else if (attributes && infoTraceOn('9')) {
        jx7::agentTrace().trace("file skipped: %s", entry.c_str());
      }
    }
    if (s.deadline != 0 && sys::installedClock().now() >= s.deadline) {
      s.timedOut = true;
      if (infoTraceOn('1')) jx7::agentTrace().trace(" <-- fileScan, false because of timeout");
      return false;
    }
    if (s.stop != nullptr && s.stop->load(std::memory_order_relaxed)) {
      s.stopped = true;
      return false;
    }
  }
  if (infoTraceOn('1')) jx7::agentTrace().trace(" <-- fileScan");
  return true;
}

std::string insertText(const char* format, std::int64_t a, std::int64_t b) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<long long>(a), static_cast<long long>(b));
  return text;
}

}  // namespace

PinfRequest readPinfRequest(const std::uint8_t* message, std::size_t length) {
  const msg::View view =
      msg::View::message(std::span<const std::uint8_t>(message, length), msg::FH_PINF::kRow);
  PinfRequest r;
  r.id = static_cast<std::int32_t>(view.getInt(msg::FH_PINF::ah_idnr));
  r.includeSubdirectories = view.getInt(msg::FH_PINF::inclSubDir) == 1;
  const std::string_view path = infoTrimBlanks(view.text(msg::FH_PINF::path));
  r.path.assign(path.data(), path.size());
  r.login = std::string(infoTrimBlanks(view.text(msg::FH_PINF::logininfo)));
  const std::span<const std::uint8_t> password = view.bytes(msg::FH_PINF::password);
  r.password.assign(reinterpret_cast<const char*>(password.data()), password.size());
  return r;
}

std::vector<std::uint8_t> buildFhApinf(const std::uint8_t* request, const DirectoryInfo& info,
                                       ReplyHeader header) {
  msg::Builder b(msg::FH_APINF::kRow);
  msg::Writer r = b.record(msg::FH_APINF::fh_apinf);
  r.setInt(msg::SUB_FH_APINF::totaldiscspc, info.totalSpace);
  r.setInt(msg::SUB_FH_APINF::useddiscspc, info.usedSpace);
  r.setInt(msg::SUB_FH_APINF::freediscspc, info.freeSpace);
  r.setInt(msg::SUB_FH_APINF::anz_files, info.files);
  r.setInt(msg::SUB_FH_APINF::anz_folders, info.folders);
  r.setInt(msg::SUB_FH_APINF::sizeoffiles, info.sizeOfFiles);
  r.setInt(msg::SUB_FH_APINF::usedszeofiles, info.usedSizeOfFiles);
  r.setInt(msg::SUB_FH_APINF::relablesize, 0);
  r.setInt(msg::SUB_FH_APINF::bytesperunit, 1);
  std::vector<std::uint8_t> reply = b.take();
  reply.resize(kFhApinfSize, 0);
  copyHeader(reply, request, "FH_APINF", header);
  return reply;
}

std::vector<std::uint8_t> buildFhAquit(const std::uint8_t* request, std::int32_t number,
                                       std::string_view insert, std::string_view systemText,
                                       std::int32_t requestId, ReplyHeader header) {
  msg::Builder b(msg::FH_AQUIT::kRow);
  b.setInt(msg::FH_AQUIT::err_Nr, number);
  b.setText(msg::FH_AQUIT::err_Ins, insert.substr(0, kInsertSize));
  b.setText(msg::FH_AQUIT::err_SysTxt, systemText.substr(0, kInsertSize));
  b.setInt(msg::FH_AQUIT::ah_idnr, requestId);
  b.setText(msg::FH_AQUIT::msg_type, std::string_view(reinterpret_cast<const char*>(request), 8));
  std::vector<std::uint8_t> reply = b.take();
  reply.resize(kFhAquitSize, ' ');
  copyHeader(reply, request, "FH_AQUIT", header);
  return reply;
}

bool nameMatches(std::string_view name, const tstring& filter) {
  if (filter.empty() || filter.equals("*")) return true;
  return sys::matchesMask(name.data(), name.size(), filter.c_str(), filter.length(), true);
}

void readVolume(const tstring& path, DirectoryInfo& info) {
  const sys::FileStore store(sys::Path(path.empty() ? tstring(".") : path));
  info.totalSpace = static_cast<std::int64_t>(store.getTotalSpace());
  info.freeSpace = static_cast<std::int64_t>(store.getUnallocatedSpace());
  info.usedSpace = info.totalSpace - info.freeSpace;
}

std::vector<std::uint8_t> countDirectoryInfo(const std::uint8_t* request, std::size_t length,
                                             const CountLimits& limits) {
  jx7::FunctionTrace trace("fe::FileEventModule::execFhPinf", jx7::kTraceEvent);
  const PinfRequest r = readPinfRequest(request, length);
  tstring path = r.path;
  sys::toSlashes(path);
  if (path.length() > 1 && path.c_str()[path.length() - 1] == '/') {
    path = path.substring(0, path.length() - 1);
  }
  const std::string pathInsert = std::string(path.c_str(), path.length()) + "|";
  auto failure = [&](const sys::IOException& e) {
    return buildFhAquit(request, 11700, pathInsert, e.what(), r.id, ReplyHeader::kVersion01);
  };

  DirectoryInfo info;
  try {
    readVolume(path, info);
  } catch (const sys::IOException& e) {
    char inserts[kInsertSize];
    std::snprintf(inserts, sizeof inserts, "statvfs|%d|%s|", e.code(),
                  platform::describe(e.code(), e.sysErrno()).c_str());
    jx7::agentLog().log(2001040, inserts);
    return failure(e);
  }

  // The directory counted, reached by one walk: the path itself when it
  // names a directory, else the directory that holds its name (then the
  // name is the filter), or a pattern's directory.
  sys::WalkedDirectory walked;
  if (path.find('*') < 0 && path.find('?') < 0 && !path.equals("/")) {
    sys::WalkedEntry entry;
    std::string_view named(path.c_str(), path.length());
    while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
    try {
      // A link at its name is counted as a file of its own, not followed.
      entry = sys::openNamedEntry(named, sys::LinkRule::kNone);
    } catch (const sys::IOException& e) {
      return failure(e);
    }
    if (!entry.exists()) {
      if (!r.includeSubdirectories) {
        if (infoTraceOn('2')) jx7::agentTrace().trace("FILE %s NOT FOUND", path.c_str());
        return buildFhApinf(request, info, ReplyHeader::kVersion01);
      }
      // Sought below its parent.
    } else if (S_ISDIR(entry.attributes().st_mode)) {
      path.append(path.c_str()[path.length() - 1] == '/' ? "*" : "/*");
      if (infoTraceOn('2')) jx7::agentTrace().trace("%s is a directory", path.c_str());
      try {
        walked = entry.openDirectory();
      } catch (const sys::IOException& e) {
        return failure(e);
      }
    }
    if (!walked.isOpen()) walked = std::move(entry.directory);
  } else if (path.equals("/")) {
    path = "/*";
  }

  const sys::Path pattern(path);
  sys::Path directory = pattern.getParent();
  if (directory.empty()) directory = sys::Path::native(".");
  Scan s;
  s.filter = pattern.getFileName().getText();
  s.filter.toUpperCase();
  s.withSubdirectories = r.includeSubdirectories;
  s.stop = limits.stop;
  if (limits.timeout > 0) s.deadline = sys::installedClock().now() + limits.timeout;
  if (infoTraceOn('4')) {
    jx7::agentTrace().trace("path: %s", directory.c_str());
    jx7::agentTrace().trace("pattern: %s", s.filter.c_str());
  }
  bool counted = false;
  if (!walked.isOpen()) {
    // A pattern's directory.
    try {
      sys::checkLocalPath(directory.c_str());
      walked = sys::openNamedDirectory(
          std::string_view(directory.c_str(), directory.getText().length()));
    } catch (const sys::IOException& e) {
      scanFailed(s, directory, e);
    }
  }
  if (walked.isOpen()) counted = fileScan(walked, directory, s, limits.maxDepth);

  if (s.depthReached) {
    jx7::agentLog().log(
        2000226,
        (insertText("%lld|%lld|", r.id, limits.maxDepth) + "FileProcessingMaxDepth|").c_str());
  }
  if (s.timedOut) {
    const std::string inserts =
        insertText("%lld|%lld|", r.id, limits.timeout) + "FileProcessingTimeout|";
    jx7::agentLog().log(2000227, inserts.c_str());
    return buildFhAquit(request, 2000227, inserts, "", r.id, ReplyHeader::kVersion01);
  }
  if (s.stopped) {
    const std::string inserts = insertText("%lld|%lld|", sys::currentThreadId(), r.id);
    return buildFhAquit(request, 65009, inserts, "", r.id, ReplyHeader::kVersion01);
  }
  if (!counted && s.code != platform::ERROR_FILE_NOT_FOUND) {
    const sys::IOException e(s.code, s.sysErrno, nullptr);
    std::string text = e.what();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() < kInsertSize - 10) {
      std::string_view shown(s.errorText.c_str(), s.errorText.length());
      const std::size_t room = kInsertSize - text.size() - 3;
      if (shown.size() > room) shown.remove_prefix(shown.size() - room);
      text += " (";
      text += shown;
      text += ")";
    }
    jx7::agentLog().log(
        11707, (std::string(s.errorText.c_str()) + "|" + std::to_string(r.id) + "|").c_str());
    return buildFhAquit(request, 11700, pathInsert, text, r.id, ReplyHeader::kVersion01);
  }
  if (counted) {
    info.files = s.files;
    info.folders = s.folders;
    info.sizeOfFiles = s.size;
    info.usedSizeOfFiles = s.size;
    if (infoTraceOn('2')) {
      jx7::agentTrace().trace("od->anz_files: %d", info.files);
      jx7::agentTrace().trace("od->anz_folders: %d", info.folders);
      jx7::agentTrace().trace("od->sizeoffiles: %lld KBytes",
                              static_cast<long long>(s.size / 1024));
    }
  } else if (infoTraceOn('2')) {
    jx7::agentTrace().trace("FILE %s NOT FOUND", path.c_str());
  }
  return buildFhApinf(request, info, ReplyHeader::kVersion01);
}

}  // namespace fe
