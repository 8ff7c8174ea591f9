// File attributes: sys::BasicFileAttributes (times, size, kind) and
// sys::DosFileAttributes (the DOS flags), read from a path and written as
// the text of name=value pairs that file transfer carries between agents
// ("ATT"); sys::PosixFileAttributes adds owner, group and permissions.
// Applying such a text to a file: sys::Path::setDosAttributes,
// sys::setDosAttributes on an open file and sys::openFile with an attribute
// list.
//
// On Linux: read-only is the owner write bit; hidden, system and archive live
// in the extended attribute "user.jx7.dosattrib"; compression is FS_COMPR_FL
// where the file system has it; encryption cannot be set (code 50).
#pragma once

#include <cstdint>

#include "agent/base/principal.h"
#include "agent/base/tstring.h"

struct statx;

namespace sys {

class DirectoryStream;
class Path;
class WalkedEntry;

// DOS attribute bits (Windows values).
inline constexpr unsigned FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr unsigned FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr unsigned FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr unsigned FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr unsigned FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr unsigned FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr unsigned FILE_ATTRIBUTE_COMPRESSED = 0x800;
inline constexpr unsigned FILE_ATTRIBUTE_ENCRYPTED = 0x4000;

// The extended attribute that holds hidden, system and archive ("0x%X" of the bits).
inline constexpr const char* kDosAttributeName = "user.jx7.dosattrib";

class BasicFileAttributes {
 public:
  // Everything zero.
  BasicFileAttributes() = default;
  // The entry itself: a symbolic link is described, not followed.
  // IOException 2 or 3 when it does not exist.
  explicit BasicFileAttributes(const Path& path);
  // The current entry of a listing, read relative to its open directory (a
  // walk over many entries saves the lookup of each whole path); a link is
  // described, not followed.
  explicit BasicFileAttributes(const DirectoryStream& listing);
  // The entry a walk checked, read from its descriptor (a link is described);
  // IOException 2 when the walk found none.
  explicit BasicFileAttributes(const WalkedEntry& entry);
  virtual ~BasicFileAttributes() = default;

  // "BasicFileAttributes = [creationTime=..;lastModifiedTime=..;size=..;
  // isDirectory=Y|N;isRegularFile=..;isSymbolicLink=..;isOther=..;]"
  virtual tstring toString() const;

  // Seconds since 1970 UTC. The creation time is the birth time where the file
  // system keeps one, else the modification time.
  std::int64_t lastModifiedTime() const noexcept { return modified_; }
  std::int64_t creationTime() const noexcept { return created_; }
  std::int64_t size() const noexcept { return size_; }
  bool isDirectory() const noexcept;
  bool isRegularFile() const noexcept;
  bool isSymbolicLink() const noexcept;
  // Neither directory, regular file nor link (a pipe, socket or device).
  bool isOther() const noexcept;
  // The DOS attribute bits.
  unsigned attributes() const noexcept { return attributes_; }

 protected:
  void fill(const struct ::statx& sx) noexcept;

  unsigned attributes_ = 0;
  unsigned type_ = 0;  // S_IFMT bits
  std::int64_t created_ = 0;
  std::int64_t modified_ = 0;
  std::int64_t size_ = 0;
};

class DosFileAttributes : public BasicFileAttributes {
 public:
  explicit DosFileAttributes(const Path& path);
  explicit DosFileAttributes(const WalkedEntry& entry);
  // The basic text, a blank, then "DosFileAttributes = [isArchive=Y|N;
  // isCompressed=..;isEncrypted=..;isHidden=..;isReadOnly=..;isSystem=..;]".
  tstring toString() const override;
};

// Permission bits of PosixFileAttributes.
inline constexpr int kOwnerRead = 0x40000, kOwnerWrite = 0x20000, kOwnerExecute = 0x10000;
inline constexpr int kGroupRead = 0x400, kGroupWrite = 0x200, kGroupExecute = 0x100;
inline constexpr int kOthersRead = 0x40, kOthersWrite = 0x20, kOthersExecute = 0x10;

// Path::setDosAttributes on the open file `fd` (`name` tells it in errors
// and traces): for a file reached through a walk, changed through its
// descriptor and never by name.
void setDosAttributes(int fd, const char* name, const tstring& list);

class PosixFileAttributes : public BasicFileAttributes {
 public:
  PosixFileAttributes() : group_(tstring()), owner_(tstring()) {}
  // The basic text, a blank, then "PosixFileAttributes = [owner=..;group=..;permissions=..;]".
  tstring toString() const override;
  // "rwxr-x---": owner, group, others.
  tstring permissionsToString() const;

  int permissions() const noexcept { return permissions_; }
  void setPermissions(int permissions) noexcept { permissions_ = permissions; }
  GroupPrincipal& group() noexcept { return group_; }
  UserPrincipal& owner() noexcept { return owner_; }

 private:
  int permissions_ = 0;
  GroupPrincipal group_;
  UserPrincipal owner_;
};

}  // namespace sys
