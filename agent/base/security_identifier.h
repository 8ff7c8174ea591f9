// win::SecurityIdentifier, an account identifier (SID) in its binary form:
// revision, identifier authority and up to 15 sub-authorities. Accounts of
// this system map into the Unix-account namespace: user uid is
// S-1-22-1-<uid>, group gid is S-1-22-2-<gid>; "Everyone" is S-1-1-0.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "agent/base/tstring.h"

namespace win {

class SecurityIdentifier {
 public:
  static constexpr int kMaxSubAuthorities = 15;

  // No identifier: isValid() is false.
  SecurityIdentifier() noexcept = default;
  SecurityIdentifier(const std::uint8_t (&authority)[6], const std::uint32_t* subAuthorities,
                     int count) noexcept;

  static SecurityIdentifier forUser(uid_t uid) noexcept;
  static SecurityIdentifier forGroup(gid_t gid) noexcept;
  static SecurityIdentifier everyone() noexcept;
  // The identifier of an account name ("user", "DOMAIN\user", a group name,
  // "Everyone"). The system name is accepted for the callers' sake; every
  // lookup is local (the system's account databases). An unknown name throws
  // sys::IOException 1332 with the source "LookupAccountName".
  static SecurityIdentifier forAccountName(const tstring& account,
                                           const char* systemName = nullptr);
  // The binary form (GetLengthSid bytes); an invalid form gives no identifier.
  static SecurityIdentifier fromBytes(const std::uint8_t* bytes, std::size_t length) noexcept;

  bool isValid() const noexcept { return revision_ == 1; }
  // Bytes of the binary form: 8 + 4 per sub-authority; 0 without an identifier.
  std::size_t length() const noexcept { return isValid() ? 8u + 4u * count_ : 0u; }
  // Writes the binary form (length() bytes).
  void copyTo(std::uint8_t* out) const noexcept;
  // "S-1-<authority>-<sub>-..."; an authority whose first two bytes are not
  // zero is written as 0x and twelve hexadecimal digits.
  tstring toString() const;

  // The Unix account of a mapped identifier; false for any other.
  bool toUid(uid_t& uid) const noexcept;
  bool toGid(gid_t& gid) const noexcept;

  bool operator==(const SecurityIdentifier& other) const noexcept;

 private:
  // The id of a mapped identifier of a kind (1 user, 2 group).
  bool unixId(std::uint32_t kind, std::uint32_t& id) const noexcept;

  std::uint8_t revision_ = 0;
  std::uint8_t count_ = 0;
  std::uint8_t authority_[6] = {};
  std::uint32_t sub_[kMaxSubAuthorities] = {};
};

}  // namespace win
