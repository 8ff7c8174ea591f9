#include "agent/base/file_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_internal.h"
#include "agent/base/key_value.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "platform/trace_hook.h"

namespace sys {
namespace {

constexpr unsigned kXattrBits =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

[[noreturn]] void throwAttributeErrno(int sysErrno) {
  throw IOException(platform::codeFromErrno(sysErrno), sysErrno, nullptr);
}

bool unsupported(int sysErrno) {
  return sysErrno == ENOTSUP || sysErrno == ENOTTY || sysErrno == EINVAL;
}

const char* yn(bool b) { return b ? "Y" : "N"; }

// The value of a key of an attribute list, trimmed of blanks, in upper case.
tstring attributeValue(const tstring& list, const char* key) {
  tstring value = lookupKeyValue(list, tstring(key));
  value.trimLeft();
  value.trimRight();
  value.toUpperCase();
  return value;
}

bool beginsWithY(const tstring& value) { return !value.empty() && value.c_str()[0] == 'Y'; }

// The yes/no rule of setDosAttributes: a 'Y' anywhere is yes, else an 'N'
// anywhere is no; anything else throws IOException -1 naming the value.
bool yesOrNo(const tstring& value, const char* name) {
  if (value.find('Y') >= 0) return true;
  if (value.find('N') >= 0) return false;
  char text[RuntimeException::kTextSize + 64];
  std::snprintf(text, sizeof text, "Invalid attribute value %s=%s", name, value.c_str());
  throw IOException::withText(text);
}

// Hidden, system and archive as kept in the extended attribute of the entry
// (follow: of what a symbolic link points to).
unsigned readDosBits(const char* path, bool follow) {
  char value[32];
  const ssize_t n = follow ? ::getxattr(path, kDosAttributeName, value, sizeof value - 1)
                           : ::lgetxattr(path, kDosAttributeName, value, sizeof value - 1);
  if (n <= 0) return 0;  // none kept, or no extended attributes here
  value[n] = '\0';
  return static_cast<unsigned>(std::strtoul(value, nullptr, 16)) & kXattrBits;
}

// The same of an open file.
unsigned readDosBits(int fd) {
  char value[32];
  const ssize_t n = ::fgetxattr(fd, kDosAttributeName, value, sizeof value - 1);
  if (n <= 0) return 0;
  value[n] = '\0';
  return static_cast<unsigned>(std::strtoul(value, nullptr, 16)) & kXattrBits;
}

// Keeps hidden, system and archive in the extended attribute of the open file
// `fd`, or of `path` when fd is -1. Without extended attributes they are traced
// and dropped.
void writeDosBits(int fd, const char* path, unsigned bits) {
  bits &= kXattrBits;
  int result;
  if (bits != 0) {
    char value[16];
    const int n = std::snprintf(value, sizeof value, "0x%X", bits);
    result = fd >= 0 ? ::fsetxattr(fd, kDosAttributeName, value, n, 0)
                     : ::setxattr(path, kDosAttributeName, value, n, 0);
  } else {
    result =
        fd >= 0 ? ::fremovexattr(fd, kDosAttributeName) : ::removexattr(path, kDosAttributeName);
    if (result != 0 && errno == ENODATA) result = 0;
  }
  if (result == 0) return;
  if (errno == ENOTSUP) {
    platform::trace("DOS attributes 0x%X of %s not kept: no extended attributes here", bits,
                    path != nullptr ? path : "a new file");
    return;
  }
  throwAttributeErrno(errno);
}

// Sets or clears FS_COMPR_FL. Where the file system has no such flag nothing
// is compressed: clearing is done, setting is traced and dropped.
void setCompression(int fd, const char* path, bool on) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    const int wanted = on ? flags | FS_COMPR_FL : flags & ~FS_COMPR_FL;
    if (wanted == flags || ::ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0) return;
  }
  if (!unsupported(errno)) throwAttributeErrno(errno);
  if (on) platform::trace("Compression of %s not set: not supported here", path);
}

// The DOS bits of an open file (`path` names it in errors) and its mode.
unsigned attributesOf(int fd, const char* path, mode_t& mode) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE, &sx) != 0) {
    throwPathError(errno, path);
  }
  mode = sx.stx_mode;
  unsigned attributes = readDosBits(fd);
  if ((mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  const std::uint64_t known = sx.stx_attributes_mask & sx.stx_attributes;
  if ((known & STATX_ATTR_COMPRESSED) != 0) attributes |= FILE_ATTRIBUTE_COMPRESSED;
  if ((known & STATX_ATTR_ENCRYPTED) != 0) attributes |= FILE_ATTRIBUTE_ENCRYPTED;
  return attributes;
}

}  // namespace

BasicFileAttributes::BasicFileAttributes(const Path& path) {
  checkLocalPath(path.c_str());
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
      0) {
    throwPathError(errno, path.c_str());
  }
  fill(sx);
}

BasicFileAttributes::BasicFileAttributes(const DirectoryStream& listing) {
  const Path& entry = listing.current();
  const int directory = listing.descriptor();
  if (directory < 0 || entry.namePosition() < 0) {
    *this = BasicFileAttributes(entry);
    return;
  }
  struct statx sx;
  if (::statx(directory, entry.c_str() + entry.namePosition(), AT_SYMLINK_NOFOLLOW,
              STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    throwPathError(errno, entry.c_str());
  }
  fill(sx);
}

BasicFileAttributes::BasicFileAttributes(const WalkedEntry& entry) {
  if (!entry.exists()) throw IOException(platform::ERROR_FILE_NOT_FOUND, ENOENT, nullptr);
  entry.checkRead();
  struct statx sx;
  if (::statx(entry.descriptor(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    throwPathError(errno, entry.name.c_str());
  }
  fill(sx);
}

void BasicFileAttributes::fill(const struct ::statx& sx) noexcept {
  type_ = sx.stx_mode & S_IFMT;
  size_ = static_cast<std::int64_t>(sx.stx_size);
  modified_ = sx.stx_mtime.tv_sec;
  created_ = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : modified_;
  if (isDirectory()) attributes_ |= FILE_ATTRIBUTE_DIRECTORY;
  if (isSymbolicLink()) {
    attributes_ |= FILE_ATTRIBUTE_REPARSE_POINT;
  } else if ((sx.stx_mode & S_IWUSR) == 0) {
    attributes_ |= FILE_ATTRIBUTE_READONLY;
  }
  const std::uint64_t known = sx.stx_attributes_mask & sx.stx_attributes;
  if ((known & STATX_ATTR_COMPRESSED) != 0) attributes_ |= FILE_ATTRIBUTE_COMPRESSED;
  if ((known & STATX_ATTR_ENCRYPTED) != 0) attributes_ |= FILE_ATTRIBUTE_ENCRYPTED;
}

bool BasicFileAttributes::isDirectory() const noexcept { return type_ == S_IFDIR; }
bool BasicFileAttributes::isRegularFile() const noexcept { return type_ == S_IFREG; }
bool BasicFileAttributes::isSymbolicLink() const noexcept { return type_ == S_IFLNK; }
bool BasicFileAttributes::isOther() const noexcept {
  return type_ != 0 && !isDirectory() && !isRegularFile() && !isSymbolicLink();
}

tstring BasicFileAttributes::toString() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "BasicFileAttributes = [creationTime=%d;lastModifiedTime=%d;size=%" PRId64
                ";isDirectory=%s;isRegularFile=%s;isSymbolicLink=%s;isOther=%s;]",
                static_cast<std::int32_t>(created_), static_cast<std::int32_t>(modified_), size_,
                yn(isDirectory()), yn(isRegularFile()), yn(isSymbolicLink()), yn(isOther()));
  return tstring(text);
}

DosFileAttributes::DosFileAttributes(const Path& path) : BasicFileAttributes(path) {
  attributes_ |= readDosBits(path.c_str(), false);
}

DosFileAttributes::DosFileAttributes(const WalkedEntry& entry) : BasicFileAttributes(entry) {
  // The descriptor's /proc entry reaches the very inode (a link keeps none).
  if (!isSymbolicLink()) attributes_ |= readDosBits(entry.inodePath().c_str(), true);
}

tstring DosFileAttributes::toString() const {
  tstring text = BasicFileAttributes::toString();
  if (!text.empty()) text.append(' ');
  char dos[128];
  const unsigned a = attributes_;
  std::snprintf(dos, sizeof dos,
                "DosFileAttributes = [isArchive=%s;isCompressed=%s;isEncrypted=%s;isHidden=%s;"
                "isReadOnly=%s;isSystem=%s;]",
                yn(a & FILE_ATTRIBUTE_ARCHIVE), yn(a & FILE_ATTRIBUTE_COMPRESSED),
                yn(a & FILE_ATTRIBUTE_ENCRYPTED), yn(a & FILE_ATTRIBUTE_HIDDEN),
                yn(a & FILE_ATTRIBUTE_READONLY), yn(a & FILE_ATTRIBUTE_SYSTEM));
  return text.append(dos);
}

tstring PosixFileAttributes::toString() const {
  tstring text = BasicFileAttributes::toString();
  if (!text.empty()) text.append(' ');
  text.append("PosixFileAttributes = [owner=");
  text.append(owner_.getName());
  text.append(";group=");
  text.append(group_.getName());
  text.append(";permissions=");
  text.append(permissionsToString());
  return text.append(";]");
}

tstring PosixFileAttributes::permissionsToString() const {
  static constexpr int kBits[9] = {kOwnerRead,  kOwnerWrite,  kOwnerExecute,
                                   kGroupRead,  kGroupWrite,  kGroupExecute,
                                   kOthersRead, kOthersWrite, kOthersExecute};
  char text[9];
  for (int i = 0; i < 9; ++i) text[i] = (permissions_ & kBits[i]) != 0 ? "rwx"[i % 3] : '-';
  return tstring(text, 9);
}

void Path::setDosAttributes(const tstring& list) const {
  if (list.empty()) return;
  checkLocalPath(c_str());
  // Every change through one descriptor of the entry itself: a symbolic link
  // at the name is refused, never what it points to changed.
  const int fd = ::open(c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwPathError(errno, c_str());
  FdGuard guard(fd);
  sys::setDosAttributes(fd, c_str(), list);
}

void setDosAttributes(int fd, const char* name, const tstring& list) {
  if (list.empty()) return;
  mode_t mode;
  const unsigned attributes = attributesOf(fd, name, mode);
  struct Flag {
    const char* key;
    const char* name;
    unsigned bit;
  };
  static constexpr Flag kFlags[] = {{"isArchive", "archive", FILE_ATTRIBUTE_ARCHIVE},
                                    {"isHidden", "hidden", FILE_ATTRIBUTE_HIDDEN},
                                    {"isSystem", "system", FILE_ATTRIBUTE_SYSTEM},
                                    {"isReadOnly", "readOnly", FILE_ATTRIBUTE_READONLY}};
  unsigned wanted = attributes;
  for (const Flag& flag : kFlags) {
    const tstring value = attributeValue(list, flag.key);
    if (value.empty()) continue;
    wanted = yesOrNo(value, flag.name) ? wanted | flag.bit : wanted & ~flag.bit;
  }

  const tstring encrypted = attributeValue(list, "isEncrypted");
  if (!encrypted.empty()) {
    const bool on = yesOrNo(encrypted, "encrypted");
    if (on != ((attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0)) {
      throw IOException(platform::ERROR_NOT_SUPPORTED);  // no file encryption here
    }
  }

  const tstring compressed = attributeValue(list, "isCompressed");
  if (!compressed.empty()) {
    const bool on = compressed.find('Y') >= 0;
    if (on != ((attributes & FILE_ATTRIBUTE_COMPRESSED) != 0)) setCompression(fd, name, on);
  }

  // Read-only last. The owner needs write permission to change the extended
  // attribute, so a read-only file is made writable for that moment.
  mode &= 07777;
  const mode_t finalMode =
      (wanted & FILE_ATTRIBUTE_READONLY) != 0 ? mode & ~S_IWUSR : mode | S_IWUSR;
  if (((wanted ^ attributes) & kXattrBits) != 0) {
    if ((mode & S_IWUSR) == 0) {
      if (::fchmod(fd, mode | S_IWUSR) != 0) throwPathError(errno, name);
      mode |= S_IWUSR;
    }
    writeDosBits(fd, name, wanted);
  }
  if (mode != finalMode && ::fchmod(fd, finalMode) != 0) throwPathError(errno, name);
}

namespace {

descriptor openWithAttributes(const OpenTarget& target, int flags, const tstring& list) {
  const char* path = target.name();
  flags &= ~(OPEN_TEMPORARY | OPEN_INHERITABLE);
  unsigned dos = 0;
  bool readOnly = false;
  if (!list.empty()) {
    if (target.entry == nullptr) checkLocalPath(path);
    if (beginsWithY(attributeValue(list, "isEncrypted"))) {
      throw IOException(platform::ERROR_NOT_SUPPORTED);  // before anything is created
    }
    if (beginsWithY(attributeValue(list, "isArchive"))) dos |= FILE_ATTRIBUTE_ARCHIVE;
    if (beginsWithY(attributeValue(list, "isHidden"))) dos |= FILE_ATTRIBUTE_HIDDEN;
    if (beginsWithY(attributeValue(list, "isSystem"))) dos |= FILE_ATTRIBUTE_SYSTEM;
    readOnly = beginsWithY(attributeValue(list, "isReadOnly"));
  }
  const OpenedFile opened = openFileHandle(target, flags, readOnly ? 0444 : 0666);
  FdGuard guard(opened.fd);
  if (!list.empty()) {
    if ((opened.created && dos != 0) || opened.replaced) writeDosBits(opened.fd, nullptr, dos);
    if (readOnly && opened.replaced) {
      struct stat st;
      if (::fstat(opened.fd, &st) != 0 || ::fchmod(opened.fd, st.st_mode & 07777 & ~S_IWUSR) != 0) {
        throwAttributeErrno(errno);
      }
    }
    // Compression follows the list, also for a file that inherits it from its directory.
    setCompression(opened.fd, path, beginsWithY(attributeValue(list, "isCompressed")));
  }
  guard.release();
  return makeFileDescriptor(opened, flags);
}

}  // namespace

descriptor openFile(const tstring& path, int flags, const tstring& list) {
  return openWithAttributes(path.c_str(), flags, list);
}

descriptor openFile(const WalkedEntry& entry, int flags, const tstring& list) {
  return openWithAttributes(OpenTarget(entry), flags, list);
}

}  // namespace sys
