#include "agent/filetransfer/act_as_user.h"

#include "agent/base/exceptions.h"
#include "agent/core/other_user.h"

namespace ft {
namespace {

// Scopes nest (a close flushes, which writes): only the outermost changes
// the identity and reverts it, so an inner scope never ends the user's
// identity under an outer one.
thread_local int depth = 0;

}  // namespace

ActAsUser::ActAsUser(jx7::OtherUser* user) {
  if (user == nullptr || !user->userGiven()) return;
  if (depth == 0) {
    if (const auto error = user->change()) {
      throw sys::IOException(error->systemError, "OtherUser::change");
    }
  }
  ++depth;
  user_ = user;
}

ActAsUser::ActAsUser(const TransferSession& session)
    : ActAsUser(session.impersonates() ? session.user() : nullptr) {}

ActAsUser::~ActAsUser() {
  if (user_ == nullptr) return;
  if (--depth == 0) user_->revert();
}

}  // namespace ft
