#include "agent/filetransfer/act_as_user.h"

#include "agent/base/exceptions.h"
#include "agent/core/other_user.h"

namespace ft {

ActAsUser::ActAsUser(jx7::OtherUser* user) {
  if (user == nullptr || !user->userGiven()) return;
  if (const auto error = user->change()) {
    throw sys::IOException(error->systemError, "OtherUser::change");
  }
  user_ = user;
}

ActAsUser::ActAsUser(const TransferSession& session)
    : ActAsUser(session.impersonates() ? session.user() : nullptr) {}

ActAsUser::~ActAsUser() {
  if (user_ != nullptr) user_->revert();
}

}  // namespace ft
