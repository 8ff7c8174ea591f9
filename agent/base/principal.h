// Accounts as the agent names them: sys::Principal and its user and group
// kinds. This is the name-only form that file attributes need (the owner and
// group of a file); logon, account identifiers, tokens and impersonation
// extend these classes.
#pragma once

#include "agent/base/tstring.h"

namespace sys {

class Principal {
 public:
  virtual ~Principal() = default;
  virtual tstring getName() const = 0;
  // Frees the account's system resources.
  virtual void release() = 0;
};

class UserPrincipal : public Principal {
 public:
  // A principal known by its name alone: no token, no profile.
  explicit UserPrincipal(const tstring& name) : name_(name) {}
  tstring getName() const override { return name_; }
  void release() override {}

 protected:
  tstring name_;
};

// The group of a file; it behaves as a user principal does.
class GroupPrincipal : public UserPrincipal {
 public:
  using UserPrincipal::UserPrincipal;
  void release() override {}
};

}  // namespace sys
