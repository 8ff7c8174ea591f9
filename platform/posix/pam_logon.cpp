// The logons through PAM: the authenticator of the agent's user logons, and
// PAM's texts of its codes. Apart from the account lookups (logon.cpp), so
// that a program links libpam only when it logs users on.
#include <security/pam_appl.h>
#include <string.h>

#include <atomic>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/logon.h"

namespace platform {
namespace {

struct Conversation {
  const char* user;
  const char* password;
  std::string* messages;  // what the modules said, for a refusal's log line
};

// Answers PAM's prompts: the password for hidden input, the user name for
// visible input; messages are ignored. PAM frees (and wipes) the answers.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* conv = static_cast<Conversation*>(data);
  if (count <= 0) return PAM_CONV_ERR;
  auto* answers =
      static_cast<pam_response*>(calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        text = conv->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        text = conv->user;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        if (conv->messages != nullptr && messages[i]->msg != nullptr) {
          if (!conv->messages->empty()) conv->messages->append(" ");
          conv->messages->append(messages[i]->msg);
        }
        continue;
      default:
        text = nullptr;
        break;
    }
    if (text == nullptr || (answers[i].resp = strdup(text)) == nullptr) {
      for (int j = 0; j < i; ++j) {
        if (answers[j].resp != nullptr) {
          wipe(answers[j].resp, strlen(answers[j].resp));
          free(answers[j].resp);
        }
      }
      free(answers);
      return PAM_CONV_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

int codeOfPam(int rc) {
  switch (rc) {
    case PAM_SUCCESS:
      return ERROR_SUCCESS;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_CRED_INSUFFICIENT:
    case PAM_MAXTRIES:
      return ERROR_LOGON_FAILURE;
    case PAM_ACCT_EXPIRED:
      return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
      return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_PERM_DENIED:
      return ERROR_LOGON_TYPE_NOT_GRANTED;
    case PAM_AUTHINFO_UNAVAIL:
      return ERROR_NO_SUCH_DOMAIN;
    default:
      return ERROR_IO_DEVICE;
  }
}

class PamAuthenticator : public Authenticator {
 public:
  int authenticate(const char* user, const char* password, LogonKind kind) override {
    std::vector<std::string> environment;
    return logOn(user, password, kind, environment);
  }

  int logOn(const char* user, const char* password, LogonKind,
            std::vector<std::string>& environment) override {
    // Both logon types run the same transaction: the account rules of the
    // service decide who may log on at all.
    std::string messages;
    Conversation data{user, password != nullptr ? password : "", &messages};
    pam_conv conv{converse, &data};
    pam_handle_t* pamh = nullptr;
    std::string service = pamService();
    int rc = pam_start(service.c_str(), user, &conv, &pamh);
    if (rc != PAM_SUCCESS) return ERROR_IO_DEVICE;
    rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) {
      // What the host said, for the caller that tells why a logon failed.
      noteLogonFailure("pam_authenticate", rc, pam_strerror(pamh, rc));
    }
    if (rc == PAM_SUCCESS) {
      // The account's rules (expiry, access) decide as they do for cron or
      // su; a refusal is told with PAM's words.
      messages.clear();
      rc = pam_acct_mgmt(pamh, PAM_DISALLOW_NULL_AUTHTOK);
      if (rc != PAM_SUCCESS) {
        std::string text = pam_strerror(pamh, rc);
        if (!messages.empty()) text += " (" + messages + ")";
        noteLogonFailure("pam_acct_mgmt", rc, text);
      }
    }
    if (rc == PAM_SUCCESS) {
      if (char** list = pam_getenvlist(pamh); list != nullptr) {
        for (char** e = list; *e != nullptr; ++e) {
          environment.emplace_back(*e);
          free(*e);
        }
        free(list);
      }
    }
    pam_end(pamh, rc);
    return codeOfPam(rc);
  }
};

PamAuthenticator g_pam;
std::atomic<Authenticator*> g_authenticator{nullptr};

}  // namespace

bool takeLogonFailure(LogonFailure& out) {
  if (!detail::takeNotedFailure(out)) return false;
  // A job's session noted PAM's code alone (its start links no PAM).
  if (out.text.empty()) out.text = pamErrorText(out.pamCode);
  return true;
}

std::string pamErrorText(int pamCode) { return pam_strerror(nullptr, pamCode); }

Authenticator& authenticator() {
  Authenticator* a = g_authenticator.load(std::memory_order_acquire);
  return a != nullptr ? *a : g_pam;
}

void setAuthenticator(Authenticator* replacement) {
  g_authenticator.store(replacement, std::memory_order_release);
}

}  // namespace platform
