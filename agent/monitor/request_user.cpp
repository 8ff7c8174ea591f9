#include "agent/monitor/request_user.h"

#include "agent/base/exceptions.h"
#include "agent/base/jx_exception.h"
#include "agent/core/agent_context.h"
#include "agent/core/secret_text.h"

namespace fe {

bool runsAsRequestUser(const std::string& login, bool anonymousAllowed) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) throw jx7::JXException(2000096, "");
  // A named user is always logged on, whatever [GLOBAL] logon says: only a
  // request without a user may run as the agent.
  if (login.empty()) return agent->checkUserId(tstring(), anonymousAllowed);
  return agent->checkUserId(tstring(login.c_str()), false);
}

std::unique_ptr<jx7::OtherUser> logOnRequestUser(const std::string& login,
                                                 const std::string& cipher, std::int32_t keyId,
                                                 bool keepDirectory) {
  jx7::SecretText password;
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent != nullptr && !cipher.empty()) {
    agent->decryptPassword(password, tstring(cipher.data(), cipher.size()),
                           static_cast<std::uint32_t>(keyId));
  }
  return std::make_unique<jx7::OtherUser>(login.c_str(), password.c_str(), keepDirectory);
}

std::string userErrorText(const jx7::UserContextError& error) {
  return sys::IOException(error.systemError).what();
}

bool anonymousFileEventsAllowed() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  return agent != nullptr && agent->environmentText("anonymous_fe") == "Y";
}

}  // namespace fe
