#include "agent/filetransfer/ft_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/core/secret_text.h"
#include "agent/filetransfer/ft_transfer.h"
#include "jxcore.h"
#include "platform/errors.h"
#include "platform/profile.h"

namespace jx7 {
namespace directory_detail {

constexpr std::size_t kMaxListedPath = 255;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a walked directory for listing; null with the code in `code`.
DirPtr openDirectory(const sys::WalkedDirectory& directory, int& code) {
  int fd = -1;
  try {
    fd = directory.openForReading();
  } catch (const sys::IOException& e) {
    code = e.code() > 0 ? e.code() : platform::ERROR_ACCESS_DENIED;
    return DirPtr();
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    code = platform::codeFromErrno(errno, platform::ErrorContext::kOpenDirectory);
    ::close(fd);
  }
  return DirPtr(d);
}

// True for a directory; false for anything else, links included.
bool isDirectory(DIR* d, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool dots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

FtError searchError(int code) { return FtError{code, 0, ""}; }

// A failed search carries only the system's code.
bool failed(const FtError& error) { return error || error.code != 0; }

// Calls `take(dir, entry)` for every entry of the directory but "." and "..",
// up to the first failure it returns.
template <class Take>
FtError eachEntry(const sys::WalkedDirectory& directory, Take take) {
  int code = 0;
  DirPtr dir = openDirectory(directory, code);
  if (!dir) return searchError(code);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) return errno != 0 ? searchError(platform::codeFromErrno(errno)) : FtError{};
    if (dots(e->d_name)) continue;
    FtError error = take(dir.get(), e);
    if (failed(error)) return error;
  }
}

}  // namespace directory_detail

using namespace directory_detail;

std::string upperCaseName(std::string name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    char& c = name[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (static_cast<unsigned char>(c) == 0xC3 && i + 1 < name.size()) {
      auto& next = reinterpret_cast<unsigned char&>(name[i + 1]);
      // ä ö ü (C3 A4, C3 B6, C3 BC) to Ä Ö Ü (C3 84, C3 96, C3 9C).
      if (next == 0xA4 || next == 0xB6 || next == 0xBC)
        next = static_cast<unsigned char>(next - 0x20);
      ++i;
    }
  }
  return name;
}

bool isRecycleBin(const sys::WalkedDirectory& directory, const std::string& given,
                  OversizedProfiles* oversized) {
  // A desktop.ini that is a link, a FIFO or a device counts as none: the
  // listing never waits on it.
  bool tooLarge = false;
  std::string clsid =
      platform::getProfileString(directory.entry("desktop.ini"), ".ShellClassInfo", "CLSID", "",
                                 platform::Links::kNoFollow, kMaxDesktopIni, &tooLarge);
  if (tooLarge && oversized != nullptr && oversized->count++ == 0) {
    oversized->first = given + "desktop.ini";
  }
  if (clsid.size() > 63) clsid.resize(63);
  return ::strcasecmp(clsid.c_str(), "{645FF040-5081-101B-9F08-00AA002F954E}") == 0;
}

FtError enumFiles(const std::string& given, const sys::WalkedDirectory& directory,
                  const std::string& pattern, std::deque<FtListedFile>& out) {
  const bool everything = pattern == "*.*";
  return eachEntry(directory, [&](DIR* dir, const dirent* e) {
    if (isDirectory(dir, e)) return FtError{};
    const std::string upper = upperCaseName(e->d_name);
    if (!everything && ZUSTRNG_Match(upper.c_str(), pattern.c_str(), '*', '?') != 1) {
      if (traceAt(kTraceFileTransfer, '7')) tracePrintf("enumFiles ignored: %s", e->d_name);
      return FtError{};
    }
    const std::string path = given + e->d_name;
    if (path.size() > kMaxListedPath) {
      return FtError{0, 2000094, path.substr(0, 250) + "|255|"};
    }
    out.push_back(FtListedFile{path, given.size()});
    return FtError{};
  });
}

FtError listRecursively(const std::string& given, const sys::WalkedDirectory& directory,
                        const std::string& pattern, std::deque<FtListedFile>& out,
                        OversizedProfiles* oversized) {
  FtError error = enumFiles(given, directory, pattern, out);
  if (failed(error)) return error;
  return eachEntry(directory, [&](DIR* dir, const dirent* e) {
    if (!isDirectory(dir, e)) return FtError{};
    // Entered relative to its parent, never through a link put in its place.
    sys::WalkedDirectory subdirectory;
    try {
      subdirectory = sys::openBelow(directory, e->d_name, sys::LinkRule::kNone);
    } catch (const sys::IOException& x) {
      return searchError(x.code() > 0 ? x.code() : platform::ERROR_ACCESS_DENIED);
    }
    const std::string below = given + e->d_name + "/";
    if (isRecycleBin(subdirectory, below, oversized)) return FtError{};
    return listRecursively(below, subdirectory, pattern, out, oversized);
  });
}

FT_DIR_AREA::FT_DIR_AREA(WorkList** anchor, const std::uint8_t header[kRequestHeaderSize],
                         std::int32_t transferId, std::int32_t number_)
    : WorkArea(anchor, header, transferId), number(number_) {}

FtError FT_DIR_AREA::list(const std::string& filename, char folder, const std::string& login,
                          const std::vector<std::uint8_t>& cipher, bool anonymousAllowed,
                          const std::string& gate) {
  FunctionTrace scope("FT_DIR_AREA::list", kTraceFileTransfer);
  passTestGate(gate);
  tstring domain, name;
  exSplitLoginInfo(domain, name, login.c_str());
  const bool userGiven = !login.empty() && name.length() > 0;
  if (!userGiven && !anonymousAllowed) return FtError{0, 2002058, ""};
  AgentContext* agent = AgentContext::instance();
  if (userGiven && agent != nullptr) {
    // A named user is always logged on, whatever [GLOBAL] logon says.
    try {
      agent->checkUserId(tstring(login.c_str()), false);
    } catch (const JXException& e) {
      return FtError{0, e.code(), std::string(e.text().c_str(), e.text().length())};
    }
  }
  SecretText password;
  if (userGiven && agent != nullptr && !cipher.empty()) {
    agent->decryptPassword(password,
                           tstring(reinterpret_cast<const char*>(cipher.data()), cipher.size()),
                           static_cast<std::uint32_t>(requestNumber()));
  }
  // Without the path's name option; its value is not used here.
  std::string path = filename;
  FtError error;
  {
    ftmsg::Options ignored;
    if (!ftmsg::takeNameOption(path, true, ignored)) ftmsg::takeNameOption(path, false, ignored);
  }
  const bool absolute = !path.empty() && path[0] == '/';
  OtherUser user(userGiven ? login.c_str() : "", userGiven ? password.c_str() : "", absolute);
  if (std::optional<UserContextError> e = user.change()) {
    return FtError{e->systemError, e->number, std::string(e->inserts, ::strnlen(e->inserts, 256))};
  }
  const std::size_t slash = path.rfind('/');
  const std::string given = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string pattern =
      upperCaseName(slash == std::string::npos ? path : path.substr(slash + 1));
  std::string actual = user.resolve(given);
  // The listed directory as the request names it; below it no link is entered.
  sys::WalkedDirectory directory;
  try {
    directory = sys::openNamedDirectory(actual.empty() ? "." : actual);
  } catch (const sys::IOException& e) {
    error = searchError(e.code() > 0 ? e.code() : platform::ERROR_ACCESS_DENIED);
  }
  OversizedProfiles oversized;
  if (!failed(error) && folder == 'R') {
    if (!isRecycleBin(directory, given, &oversized)) {
      error = listRecursively(given, directory, pattern, files, &oversized);
    }
  } else if (!failed(error)) {
    error = enumFiles(given, directory, pattern, files);
  }
  user.revert();
  if (oversized.count > 0) {
    // One line for the listing, whatever a user put in its directories;
    // names as one line each.
    std::string name = oversized.first;
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    const std::string more = oversized.count > 1
                                 ? " (and " + std::to_string(oversized.count - 1) + " more)"
                                 : std::string();
    agentLog().trace(
        "Listing: desktop.ini '%s'%s is larger than %zu bytes and counts as holding "
        "no entries.",
        name.c_str(), more.c_str(), kMaxDesktopIni);
  }
  if (!error && error.code != 0) {
    char inserts[ftmsg::kInsertSize + 1] = {};
    exFormatFileError(path.c_str(), inserts, static_cast<int>(ftmsg::kInsertSize),
                      static_cast<std::uint32_t>(error.code));
    error = FtError{error.code, 11436, inserts};
  }
  if (error) files.clear();
  return error;
}

std::vector<std::uint8_t> FT_DIR_AREA::nextFile() {
  // The whole message stays within 32256 bytes.
  std::size_t room = ftmsg::kMaxBlock - ftmsg::kDataOffset;
  std::vector<std::uint8_t> entries;
  std::int32_t count = 0;
  while (!files.empty() && ftmsg::fileEntrySize(files.front().path) <= room) {
    const FtListedFile& f = files.front();
    ftmsg::appendFileEntry(entries, f.path, f.nameAt);
    room -= ftmsg::fileEntrySize(f.path);
    ++count;
    files.pop_front();
  }
  return ftmsg::buildFile(requestHeader(), requestNumber(), count, entries);
}

}  // namespace jx7
