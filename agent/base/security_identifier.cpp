#include "agent/base/security_identifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/principal.h"
#include "agent/base/principal_internal.h"
#include "platform/errors.h"
#include "platform/logon.h"

namespace win {
namespace {

constexpr std::uint8_t kWorldAuthority[6] = {0, 0, 0, 0, 0, 1};
constexpr std::uint8_t kUnixAuthority[6] = {0, 0, 0, 0, 0, 22};

}  // namespace

SecurityIdentifier::SecurityIdentifier(const std::uint8_t (&authority)[6],
                                       const std::uint32_t* subAuthorities, int count) noexcept {
  if (count < 0 || count > kMaxSubAuthorities) return;
  revision_ = 1;
  count_ = static_cast<std::uint8_t>(count);
  std::memcpy(authority_, authority, sizeof authority_);
  for (int i = 0; i < count; ++i) sub_[i] = subAuthorities[i];
}

SecurityIdentifier SecurityIdentifier::forUser(uid_t uid) noexcept {
  std::uint32_t subs[2] = {1, static_cast<std::uint32_t>(uid)};
  return SecurityIdentifier(kUnixAuthority, subs, 2);
}

SecurityIdentifier SecurityIdentifier::forGroup(gid_t gid) noexcept {
  std::uint32_t subs[2] = {2, static_cast<std::uint32_t>(gid)};
  return SecurityIdentifier(kUnixAuthority, subs, 2);
}

SecurityIdentifier SecurityIdentifier::everyone() noexcept {
  std::uint32_t sub = 0;
  return SecurityIdentifier(kWorldAuthority, &sub, 1);
}

SecurityIdentifier SecurityIdentifier::forAccountName(const tstring& account, const char*) {
  if (account.compareIgnoreCase("everyone", 8) == 0) return everyone();
  sys::UserPrincipal principal(account);
  std::size_t position = 0;
  tstring domain;
  bool local = principal.splitName(position, domain);
  tstring name = principal.getName();
  tstring user = name.substring(position + 1);
  platform::Account found;
  if (sys::detail::resolveAccount(user, domain, local, found)) return forUser(found.uid);
  gid_t gid = 0;
  if (local && (platform::findGroup(user.c_str(), gid) ||
                platform::findGroup(tstring(user).toLowerCase().c_str(), gid))) {
    return forGroup(gid);
  }
  throw sys::IOException(platform::ERROR_NONE_MAPPED, "LookupAccountName");
}

SecurityIdentifier SecurityIdentifier::fromBytes(const std::uint8_t* bytes,
                                                 std::size_t length) noexcept {
  if (bytes == nullptr || length < 8 || bytes[0] != 1 || bytes[1] > kMaxSubAuthorities ||
      length < 8u + 4u * bytes[1]) {
    return SecurityIdentifier();
  }
  std::uint8_t authority[6];
  std::memcpy(authority, bytes + 2, 6);
  std::uint32_t subs[kMaxSubAuthorities];
  for (int i = 0; i < bytes[1]; ++i) {
    const std::uint8_t* p = bytes + 8 + 4 * i;  // sub-authorities are little-endian
    subs[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  return SecurityIdentifier(authority, subs, bytes[1]);
}

void SecurityIdentifier::copyTo(std::uint8_t* out) const noexcept {
  if (!isValid()) return;
  out[0] = revision_;
  out[1] = count_;
  std::memcpy(out + 2, authority_, 6);
  for (int i = 0; i < count_; ++i) {
    std::uint8_t* p = out + 8 + 4 * i;
    p[0] = static_cast<std::uint8_t>(sub_[i]);
    p[1] = static_cast<std::uint8_t>(sub_[i] >> 8);
    p[2] = static_cast<std::uint8_t>(sub_[i] >> 16);
    p[3] = static_cast<std::uint8_t>(sub_[i] >> 24);
  }
}

tstring SecurityIdentifier::toString() const {
  if (!isValid()) return tstring();
  char text[12 * kMaxSubAuthorities + 28];
  int n = std::snprintf(text, sizeof text, "S-%u-", static_cast<unsigned>(revision_));
  if (authority_[0] != 0 || authority_[1] != 0) {
    n += std::snprintf(text + n, sizeof text - n, "0x%02x%02x%02x%02x%02x%02x", authority_[0],
                       authority_[1], authority_[2], authority_[3], authority_[4], authority_[5]);
  } else {
    unsigned long value = (static_cast<unsigned long>(authority_[2]) << 24) |
                          (static_cast<unsigned long>(authority_[3]) << 16) |
                          (static_cast<unsigned long>(authority_[4]) << 8) | authority_[5];
    n += std::snprintf(text + n, sizeof text - n, "%lu", value);
  }
  for (int i = 0; i < count_; ++i) {
    n += std::snprintf(text + n, sizeof text - n, "-%lu", static_cast<unsigned long>(sub_[i]));
  }
  return tstring(text);
}

bool SecurityIdentifier::unixId(std::uint32_t kind, std::uint32_t& id) const noexcept {
  if (!isValid() || count_ != 2 || std::memcmp(authority_, kUnixAuthority, 6) != 0 ||
      sub_[0] != kind) {
    return false;
  }
  id = sub_[1];
  return true;
}

bool SecurityIdentifier::toUid(uid_t& uid) const noexcept {
  std::uint32_t id = 0;
  if (!unixId(1, id)) return false;
  uid = static_cast<uid_t>(id);
  return true;
}

bool SecurityIdentifier::toGid(gid_t& gid) const noexcept {
  std::uint32_t id = 0;
  if (!unixId(2, id)) return false;
  gid = static_cast<gid_t>(id);
  return true;
}

bool SecurityIdentifier::operator==(const SecurityIdentifier& other) const noexcept {
  return revision_ == other.revision_ && count_ == other.count_ &&
         std::memcmp(authority_, other.authority_, 6) == 0 &&
         std::equal(sub_, sub_ + count_, other.sub_);
}

}  // namespace win
