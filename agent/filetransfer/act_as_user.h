// ft::ActAsUser: the session thread acts as the transfer's user only around
// one file operation (open, read, write, close, move, mkdir, delete) and is
// the agent again before it waits on its selector, a lock or the send queue;
// the status store, the report and the log stay the agent's files. Scopes
// nest on a thread: the outermost one changes and reverts.
#pragma once

#include "agent/filetransfer/transfer_session.h"

namespace jx7 {
class OtherUser;
}

namespace ft {

class ActAsUser {
 public:
  // Acts as `user` (null, or the agent's own account: nothing changes).
  // A user context that cannot be entered throws sys::IOException with its
  // system error and the inserts as the text.
  explicit ActAsUser(jx7::OtherUser* user);
  // The session's user when the session impersonates, else nothing.
  explicit ActAsUser(const TransferSession& session);
  // Back to the agent (a failed revert ends the process).
  ~ActAsUser();
  ActAsUser(const ActAsUser&) = delete;
  ActAsUser& operator=(const ActAsUser&) = delete;

 private:
  jx7::OtherUser* user_ = nullptr;
};

}  // namespace ft
