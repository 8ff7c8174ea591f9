// POSIX access ACLs for a test's files, written as the kernel stores them
// (the extended attribute "system.posix_acl_access"), so that no ACL tool
// or library is needed. Header only: fuzz targets, which link no test
// library, set theirs here too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace jxtest {

// One named entry of an ACL: a user's or a group's rights (rwx, 0-7).
struct AclGrant {
  bool group = false;
  unsigned id = 0;
  unsigned rights = 0;
};

// Gives `path` an access ACL of its mode's owner, group and other rights and
// the named `grants`, with the mask setfacl would compute (the group's rights
// and every grant's). 0, or the errno (EOPNOTSUPP: no ACLs on that file
// system).
inline int setAccessAcl(const std::string& path, std::initializer_list<AclGrant> grants) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // The stored format: a version, then entries ordered by tag and id.
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                          kMask = 0x10, kOther = 0x20;
  constexpr std::uint32_t kNoId = static_cast<std::uint32_t>(-1);
  std::string blob;
  const auto add = [&](std::uint16_t tag, unsigned perm, std::uint32_t id) {
    const std::uint16_t p = static_cast<std::uint16_t>(perm & 7);
    blob.append(reinterpret_cast<const char*>(&tag), sizeof tag);
    blob.append(reinterpret_cast<const char*>(&p), sizeof p);
    blob.append(reinterpret_cast<const char*>(&id), sizeof id);
  };
  const std::uint32_t version = 2;
  blob.append(reinterpret_cast<const char*>(&version), sizeof version);
  const unsigned groupRights = (st.st_mode >> 3) & 7;
  unsigned mask = groupRights;
  add(kUserObj, (st.st_mode >> 6) & 7, kNoId);
  for (const AclGrant& g : grants) {
    if (!g.group) add(kUser, g.rights, g.id);
    mask |= g.rights;
  }
  add(kGroupObj, groupRights, kNoId);
  for (const AclGrant& g : grants) {
    if (g.group) add(kGroup, g.rights, g.id);
  }
  add(kMask, mask, kNoId);
  add(kOther, st.st_mode & 7, kNoId);
  return ::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0
             ? 0
             : errno;
}

}  // namespace jxtest
