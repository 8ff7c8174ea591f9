#include "agent/core/user_logon.h"

#include "agent/base/jx_exception.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/secret_text.h"

namespace jx7 {

sys::UserPrincipal logonRequestUser(const LogonRequest& request) {
  FunctionTrace trace("jx7::logonRequestUser");
  AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) throw JXException(2000096, "");
  if (request.checkUser) agent->checkUserId(request.login, false);
  // Wiped whatever way the logon ends. The cipher's padding follows the
  // password: it ends at the first NUL.
  SecretText password;
  agent->decryptPassword(password, request.encryptedPassword, request.keyId);
  sys::UserPrincipal user(request.login);
  user.logon(password.c_str(), request.flags, nullptr);
  return user;
}

}  // namespace jx7
