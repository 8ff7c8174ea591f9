#include "agent/core/user_logon.h"

#include <string>

#include "agent/base/jx_exception.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/secret_text.h"
#include "platform/logon.h"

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
  platform::LogonFailure stale;
  platform::takeLogonFailure(stale);
  try {
    user.logon(password.c_str(), request.flags, nullptr);
  } catch (sys::IOException&) {
    logLogonFailure();
    throw;
  }
  return user;
}

void logLogonFailure() {
  platform::LogonFailure failure;
  if (!platform::takeLogonFailure(failure)) return;
  AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return;
  std::string inserts = failure.call + "|" + std::to_string(failure.pamCode) + "|" + failure.text;
  for (char& c : inserts) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  agent->log.log(2001040, (inserts + "|").c_str());
}

}  // namespace jx7
