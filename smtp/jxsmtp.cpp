// The exports of libjxsmtp.so and the library's state. One mutex serialises
// the callers: the state (configuration, reply time-out, computer name, MAPI
// session) is global to the loaded library.
#include "jxsmtp.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "smtp/composition.h"
#include "smtp/mapi.h"
#include "smtp/smtp_dialogue.h"
#include "smtp/smtp_output.h"

namespace {

using smtp::Inserts;
using smtp::Outcome;
using smtp::Output;

constexpr int kDefaultTimeoutSeconds = 30;

struct Library {
  std::mutex lock;
  const jxsmtp_config* config = nullptr;  // the caller's, until jxsmtp_cleanup
  Output::Route route = Output::Route::kNone;
  bool initialised = false;
  int startups = 0;  // socket-library start-ups (counted; nothing to start here)
  std::string computerName;
  int timeoutSeconds = kDefaultTimeoutSeconds;  // the last send's
  smtp::Mapi mapi;
};

Library& library() {
  static Library instance;
  return instance;
}

// The caller's result text: empty on success, else the inserts padded with
// blanks to its whole size.
std::uint32_t finish(char* result, const Outcome& outcome) {
  if (result != nullptr && !outcome.ok()) {
    std::memset(result, ' ', JXSMTP_RESULT_SIZE);
    std::memcpy(result, outcome.inserts.data(),
                std::min<std::size_t>(outcome.inserts.size(), Inserts::kMax));
  }
  return outcome.number;
}

void clear(char* result) {
  if (result != nullptr) result[0] = '\0';
}

// A call before a successful initialisation: nothing to log through.
Outcome notInitialised() {
  return Outcome{smtp::kNoSocketLibrary,
                 smtp::socketErrorInserts(platform::WSANOTINITIALISED).text()};
}

// Runs an export's body under the lock; what escapes it is out of memory.
template <class Body>
std::uint32_t guarded(char* result, Body body) {
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  clear(result);
  Outcome outcome;
  try {
    outcome = body(lib);
  } catch (...) {
    outcome = Output(lib.config, lib.route).fail(smtp::kOutOfMemory, Inserts());
  }
  return finish(result, outcome);
}

// A send or check needs a server and a sender: refused before connecting.
Outcome missingArgument(const Output& output, const char* server, const char* sender) {
  if (server == nullptr) {
    return output.fail(smtp::kNoAddress, smtp::socketErrorInserts("", platform::WSAEFAULT));
  }
  if (sender == nullptr) {
    return output.fail(smtp::kSenderRefused,
                       Inserts().add("invalid address").add(smtp::serverInsert(server)));
  }
  return Outcome{};
}

std::uint32_t initialise(jxsmtp_config* config, char* result, Output::Route route) {
  return guarded(result, [&](Library& lib) -> Outcome {
    if (config == nullptr) {
      return Outcome{smtp::kNoSocketLibrary, smtp::socketErrorInserts(platform::WSAEFAULT).text()};
    }
    lib.config = config;
    lib.route = route;
    lib.initialised = false;
    ++lib.startups;
    const Output output(config, route);
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
      const int code = platform::codeFromErrno(errno, platform::ErrorContext::kSocket);
      return output.fail(smtp::kNoComputerName, smtp::socketErrorInserts(code));
    }
    lib.computerName = name;
    if (config->profile[0] != '\0') {
      config->profile[JXSMTP_PROFILE_SIZE - 1] = '\0';
      lib.mapi.setUp(config->profile, config->new_session != 0);
    }
    lib.initialised = true;
    return Outcome{};
  });
}

struct Login {
  const char* server;
  const char* user;
  const char* password;
};

std::uint32_t send(const Login& login, const smtp::MailRequest& request, int timeoutSeconds,
                   char* result) {
  return guarded(result, [&](Library& lib) -> Outcome {
    if (!lib.initialised) return notInitialised();
    const Output output(lib.config, lib.route);
    lib.timeoutSeconds = timeoutSeconds;
    Outcome missing = missingArgument(output, login.server, request.sender);
    if (!missing.ok()) return missing;
    const smtp::Environment environment = smtp::Environment::system();
    const smtp::Session session{login.server, lib.computerName, login.user, login.password,
                                timeoutSeconds};
    return smtp::composeAndSend(output, environment, lib.mapi, session, request);
  });
}

smtp::MailRequest makeRequest(const char* sender, const char* const* replyTo, const char* const* to,
                              const char* const* cc, const char* subject, const char* body,
                              const char* const* attachments,
                              const jxsmtp_data_block* const* dataBlocks, const char* priority) {
  smtp::MailRequest request;
  request.sender = sender;
  request.replyTo = replyTo;
  request.to = to;
  request.cc = cc;
  request.subject = subject;
  request.body = body;
  request.attachments = attachments;
  request.dataBlocks = dataBlocks;
  request.priority = priority;
  return request;
}

}  // namespace

uint32_t jxsmtp_init(jxsmtp_config* config, char* result) {
  return initialise(config, result, Output::Route::kJxcore);
}

uint32_t jxsmtp_init2(jxsmtp_config* config, char* result) {
  return initialise(config, result, Output::Route::kCallbacks);
}

uint32_t jxsmtp_sendMail(const char* server, const char* sender, const char* const* to,
                         const char* const* cc, const char* subject, const char* body,
                         const char* const* attachments, const char* user, const char* password,
                         char* result) {
  const smtp::MailRequest request =
      makeRequest(sender, nullptr, to, cc, subject, body, attachments, nullptr, nullptr);
  return send({server, user, password}, request, kDefaultTimeoutSeconds, result);
}

uint32_t jxsmtp_sendMail2(const char* server, const char* sender, const char* const* replyTo,
                          const char* const* to, const char* const* cc, const char* subject,
                          const char* body, const char* const* attachments,
                          const jxsmtp_data_block* const* dataBlocks, const char* user,
                          const char* password, int32_t timeout, char* result,
                          const char* priority) {
  const smtp::MailRequest request =
      makeRequest(sender, replyTo, to, cc, subject, body, attachments, dataBlocks, priority);
  return send({server, user, password}, request, timeout, result);
}

uint32_t jxsmtp_sendMail4(const char* server, const char* sender, const char* const* replyTo,
                          const char* const* to, const char* const* cc, const char* subject,
                          const char* body, const char* const* attachments, int32_t /*unused*/,
                          const jxsmtp_data_block* const* dataBlocks, const char* user,
                          const char* password, int32_t timeout, char* result, const char* priority,
                          const char* contentType) {
  smtp::MailRequest request =
      makeRequest(sender, replyTo, to, cc, subject, body, attachments, dataBlocks, priority);
  request.html = contentType != nullptr && (contentType[0] == 'h' || contentType[0] == 'H');
  request.attachmentsAsUser = true;
  return send({server, user, password}, request, timeout, result);
}

uint32_t jxsmtp_sendMail3(const char* server, const char* sender, const char* const* replyTo,
                          const char* const* to, const char* const* cc, const char* subject,
                          const char* body, const char* const* attachments, int32_t unused,
                          const jxsmtp_data_block* const* dataBlocks, const char* user,
                          const char* password, int32_t timeout, char* result,
                          const char* priority) {
  return jxsmtp_sendMail4(server, sender, replyTo, to, cc, subject, body, attachments, unused,
                          dataBlocks, user, password, timeout, result, priority, nullptr);
}

uint32_t jxsmtp_check(const char* server, const char* sender, const char* user,
                      const char* password, char* result) {
  return guarded(result, [&](Library& lib) -> Outcome {
    if (!lib.initialised) return notInitialised();
    const Output output(lib.config, lib.route);
    Outcome missing = missingArgument(output, server, sender);
    if (!missing.ok()) return missing;
    const smtp::Environment environment = smtp::Environment::system();
    const smtp::Session session{server, lib.computerName, user, password, lib.timeoutSeconds};
    return smtp::checkServer(output, environment, session, sender);
  });
}

uint32_t jxsmtp_cleanup(void) {
  Library& lib = library();
  std::lock_guard<std::mutex> guard(lib.lock);
  lib.mapi.cleanUp();
  lib.startups = 0;
  lib.initialised = false;
  lib.config = nullptr;
  lib.route = Output::Route::kNone;
  return static_cast<uint32_t>(-1);
}
