#include "agent/monitor/dir_info_thread.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path_walk.h"
#include "agent/base/trace.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/monitor/file_event_module.h"
#include "agent/monitor/file_event_seams.h"
#include "agent/monitor/request_user.h"
#include "platform/errors.h"
#include "platform/logon.h"

namespace fe {
namespace {

constexpr std::size_t kPinfFixedSize = 552;
constexpr std::size_t kPasswOffset = 216;
constexpr std::size_t kPasswSize = 63;
constexpr const char* kThreadSkippedDirectory = "System Volume Information";

bool threadTraceOn(char level) { return jx7::traceAt(jx7::kTraceEvent, level); }

std::string threadNumber(long long value) { return std::to_string(value); }

// What the path names, reached by the walk (a link at its name described,
// not followed); an IOException for anything but a missing name.
sys::WalkedEntry namedEntry(const tstring& path) {
  std::string_view named(path.c_str(), path.length());
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  try {
    return sys::openNamedEntry(named, sys::LinkRule::kNone);
  } catch (const sys::IOException& e) {
    if (e.code() == platform::ERROR_FILE_NOT_FOUND || e.code() == platform::ERROR_PATH_NOT_FOUND) {
      return sys::WalkedEntry();
    }
    throw;
  }
}

}  // namespace

FhPinf2Entry::FhPinf2Entry(const jx7::MessageContext& context, const std::uint8_t* request,
                           std::size_t length, const Settings& settings)
    : message_(request, request + std::min(length, kPinfFixedSize)),
      request_(readPinfRequest(request, length)),
      settings_(settings) {
  message_.resize(kPinfFixedSize, 0);
  std::memset(message_.data() + kPasswOffset, 0, kPasswSize);
  reply_.receiver = context.sender;
  jx7::setMessageSender(reply_, nullptr, nullptr, 0);
}

FhPinf2Entry::~FhPinf2Entry() { platform::wipe(request_.password); }

void FhPinf2Entry::start(sys::Thread::UncaughtExceptionHandler* handler) {
  thread_.setUncaughtExceptionHandler(handler);
  thread_.start(this);
}

void FhPinf2Entry::stop() {
  running_ = false;
  if (threadTraceOn('1')) jx7::agentTrace().trace("Canceling event %d.", request_.id);
}

std::string FhPinf2Entry::threadInsert() const {
  return threadNumber(threadId_.load()) + "|" + threadNumber(request_.id) + "|";
}

void FhPinf2Entry::send(std::vector<std::uint8_t> message) {
  jx7::MessageContext context = reply_;
  context.replyLength = static_cast<std::int32_t>(message.size());
  fsh_sendMessage(context, message.data());
}

void FhPinf2Entry::sendError(std::int32_t number, std::string_view insert) {
  if (answered_.exchange(true)) return;
  jx7::FunctionTrace trace("fe::FhPinf2Entry::sendError", jx7::kTraceEvent);
  send(
      buildFhAquit(message_.data(), number, insert, "", request_.id, ReplyHeader::kRequestVersion));
}

void FhPinf2Entry::sendResult() {
  if (answered_.exchange(true)) return;
  jx7::FunctionTrace trace("fe::FhPinf2Entry::sendResult", jx7::kTraceEvent);
  send(buildFhApinf(message_.data(), result_, ReplyHeader::kRequestVersion));
}

unsigned int FhPinf2Entry::end(unsigned int code) {
  jx7::agentLog().log(2000135, threadNumber(threadId_.load()).c_str());
  running_ = false;
  return code;
}

unsigned int FhPinf2Entry::run() {
  threadId_ = sys::currentThreadId();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Only the agent's own exceptions reach the thread's handler.
    throw OutOfMemoryException("Out of memory.");
  } catch (const std::exception& e) {
    throw RuntimeException(e.what());
  }
}

unsigned int FhPinf2Entry::body() {
  jx7::FunctionTrace trace("fe::FhPinf2Entry::run", jx7::kTraceEvent);
  jx7::agentLog().log(2000234, threadInsert().c_str());
  seamBeforeWork("FH_PINF ");
  if (!running_) {
    // Stopped before it began.
    sendError(65009, threadInsert());
    return end(65009);
  }
  tstring path = request_.path;
  sys::toSlashes(path);
  // Drive letters and UNC names are no paths of this host (refused below).
  const bool foreign = sys::isForeignPath(path.c_str());

  // The user; it acts on this thread until the object goes.
  std::unique_ptr<jx7::OtherUser> user;
  try {
    if (runsAsRequestUser(request_.login, settings_.anonymousAllowed)) {
      // The home directory matters only to a relative path.
      const bool relative = !foreign && (path.empty() || path.c_str()[0] != '/');
      user = logOnRequestUser(request_.login, request_.password, request_.id, !relative);
      platform::wipe(request_.password);
      if (std::optional<jx7::UserContextError> error = user->change()) {
        const std::string text = userErrorText(*error);
        if (threadTraceOn('1')) {
          jx7::agentTrace().trace("Unable to switch user '%s', reason: '%s'.",
                                  request_.login.c_str(), text.c_str());
        }
        sendError(65005, threadNumber(request_.id) + "|" + request_.login + "|" + text + "|");
        return end(65005);
      }
      const std::string given(path.c_str(), path.length());
      if (!foreign && !given.empty() && given[0] != '/' && !user->homeDirectory().empty()) {
        if (threadTraceOn('1')) {
          jx7::agentTrace().trace("Using user's '%s' home directory '%s'", request_.login.c_str(),
                                  user->homeDirectory().c_str());
        }
        path = tstring(given == "." ? user->homeDirectory().c_str() : user->resolve(given).c_str());
      }
    }
  } catch (const jx7::JXException& e) {
    // Refused by the agent context.
    sendError(e.code() != 0 ? e.code() : 65004, e.code() != 0 ? e.text().c_str() : "");
    return end(e.code() != 0 ? static_cast<unsigned int>(e.code()) : 65004);
  }
  platform::wipe(request_.password);
  if (path.empty()) path = ".";

  sys::Path directory;
  // The directory counted, as the one walk of the path reached it: the
  // path's own directory, or the one that holds its name.
  sys::WalkedDirectory walked;
  try {
    if (foreign) throw sys::IOException(platform::ERROR_PATH_NOT_FOUND);
    sys::Path target(path);
    if (target.c_str()[0] != '/') target = target.toAbsolutePath();
    path = target.getText();
    if (threadTraceOn('1'))
      jx7::agentTrace().trace("Get filesystem information for '%s'", path.c_str());
    readVolume(path, result_);
    startTime_ = settings_.timeout != 0 ? sys::installedClock().now() : 0;
    sys::WalkedEntry entry;
    if (path.find('*') >= 0 || path.find('?') >= 0) {
      filter_ = target.getFileName().getText();
      directory = target.getParent();
    } else if (path.equals("/")) {
      if (!request_.includeSubdirectories) result_.folders = 1;
      filter_ = "*";
      directory = target;
    } else if (entry = namedEntry(path); entry.exists()) {
      if (!S_ISDIR(entry.attributes().st_mode)) {
        if (!request_.includeSubdirectories) {
          result_.files = 1;
          result_.usedSizeOfFiles = entry.attributes().st_size;
          sendResult();
          return end(0);
        }
        filter_ = target.getFileName().getText();
        directory = target.getParent();
        walked = std::move(entry.directory);
      } else {
        if (!request_.includeSubdirectories) result_.folders = 1;
        filter_ = "*";
        directory = target;
        walked = entry.openDirectory();
      }
    } else if (!request_.includeSubdirectories) {
      if (threadTraceOn('1')) jx7::agentTrace().trace("File not found '%s'.", path.c_str());
      sendResult();
      return end(0);
    } else {
      directory = target;
    }
  } catch (const sys::IOException& e) {
    if (threadTraceOn('1')) {
      jx7::agentTrace().trace(
          "Error occurred at retrieving FS information for path '%s', reason: '%s'.", path.c_str(),
          e.what());
    }
    jx7::agentLog().log(
        65008, (threadNumber(request_.id) + "|" + path.c_str() + "|" + e.what() + "|").c_str());
    sendError(11700, path.c_str());
    return end(65008);
  }

  try {
    if (threadTraceOn('1')) {
      jx7::agentTrace().trace("Get path information for path '%s', filter '%s'", directory.c_str(),
                              filter_.c_str());
    }
    scanPath(directory, std::move(walked));
  } catch (const jx7::JXException& e) {
    sendError(e.code(), e.text().c_str());
    return end(static_cast<unsigned int>(e.code()));
  }
  sendResult();
  return end(0);
}

jx7::JXException FhPinf2Entry::listingFailed(const sys::Path& directory,
                                             const sys::IOException& e) const {
  jx7::agentLog().log(
      65011, (threadNumber(request_.id) + "|" + directory.c_str() + "|" + e.what() + "|").c_str());
  return jx7::JXException(11700, directory.getText());
}

void FhPinf2Entry::scanPath(const sys::Path& directory, sys::WalkedDirectory walked) {
  if (threadTraceOn('1')) jx7::agentTrace().trace("--> scanPath(%s)", directory.c_str());
  // Each directory below the one the request names is reached from its
  // parent by the walk: never through a link, and after a user's link only
  // into his own directories.
  std::optional<sys::DirectoryStream> listing;
  try {
    if (!walked.isOpen()) {
      sys::checkLocalPath(directory.c_str());
      walked = sys::openNamedDirectory(
          std::string_view(directory.c_str(), directory.getText().length()));
    }
    listing.emplace(walked, directory, tstring());
  } catch (const sys::IOException& e) {
    throw listingFailed(directory, e);
  }
  ++depth_;
  const std::int32_t limit = settings_.maxDepth;
  if (!depthExceeded_ && limit != 0 && limit < depth_) depthExceeded_ = true;
  for (;;) {
    try {
      if (!listing->next()) break;
    } catch (const sys::IOException& e) {
      throw listingFailed(directory, e);
    }
    const sys::Path& entry = listing->current();
    seamOnEntry(entry.c_str());
    if (!running_) {
      if (threadTraceOn('1')) jx7::agentTrace().trace("<-- scanPath, stopped");
      throw jx7::JXException(65009, threadInsert().c_str());
    }
    if (startTime_ != 0 && settings_.timeout < sys::installedClock().now() - startTime_) {
      throw jx7::JXException(2000227, (threadNumber(request_.id) + "|" +
                                       threadNumber(settings_.timeout) + "|FileProcessingTimeout|")
                                          .c_str());
    }
    const std::string_view name(entry.c_str() + entry.namePosition(),
                                entry.getText().length() - entry.namePosition());
    if (name == kThreadSkippedDirectory) {
      if (threadTraceOn('1')) {
        jx7::agentTrace().trace("Event is skipping 'System Volume Information' directory.");
      }
      continue;
    }
    std::optional<sys::BasicFileAttributes> attributes;
    try {
      attributes.emplace(*listing);
    } catch (const sys::IOException& e) {
      // Gone since the listing named it: nothing to count.
      if (e.code() == platform::ERROR_FILE_NOT_FOUND ||
          e.code() == platform::ERROR_PATH_NOT_FOUND) {
        continue;
      }
      jx7::agentLog().log(
          65012, (threadNumber(request_.id) + "|" + entry.c_str() + "|" + e.what() + "|").c_str());
      throw jx7::JXException(11700, directory.getText());
    }
    if (attributes->isDirectory()) {
      ++result_.folders;
      if (!request_.includeSubdirectories) continue;
      if (limit == 0 || (!depthExceeded_ && depth_ < limit)) {
        try {
          sys::WalkedDirectory below;
          try {
            below = sys::openBelow(walked, name, sys::LinkRule::kNone);
          } catch (const sys::IOException& e) {
            throw listingFailed(entry, e);
          }
          scanPath(entry, std::move(below));
        } catch (const jx7::JXException&) {
          if (threadTraceOn('1')) jx7::agentTrace().trace("scanPath( %s ) failed.", entry.c_str());
          throw;
        }
      } else if (!depthLogged_) {
        depthLogged_ = true;
        if (threadTraceOn('1')) {
          jx7::agentTrace().trace("MaxDeep '%d' reached by directory '%s'.", limit, entry.c_str());
        }
        jx7::agentLog().log(2000226, (threadNumber(request_.id) + "|" + threadNumber(limit) +
                                      "|FileProcessingMaxDepth|")
                                         .c_str());
      }
    } else if (nameMatches(name, filter_)) {
      ++result_.files;
      result_.usedSizeOfFiles += attributes->size();
      if (threadTraceOn('2')) jx7::agentTrace().trace("File Ok '%s'.", entry.c_str());
    } else if (threadTraceOn('2')) {
      jx7::agentTrace().trace("File Skip '%s'.", entry.c_str());
    }
  }
  --depth_;
  if (threadTraceOn('1')) jx7::agentTrace().trace("<-- scanPath");
}

}  // namespace fe
