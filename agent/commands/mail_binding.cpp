#include "agent/commands/mail_binding.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/base/quitt.h"
#include "agent/base/thread.h"
#include "agent/commands/mail_request.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/kernel_module.h"
#include "agent/core/settings.h"
#include "agent/protocol/mail_callbacks.h"
#include "agent/protocol/packet.h"
#include "platform/dynamic_library.h"

namespace cmd {
namespace {

using jx7::agentLog;
using jx7::kTraceMail;
using jx7::traceAt;

constexpr const char* kLibraryName = "jxsmtp.dll";
constexpr std::int32_t kLogHandle = 1;

// jxagent's directory, where the library is installed.
std::string defaultLibrary() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kLibraryName;
  std::string path(self, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + kLibraryName;
}

// A mail on its way to the worker, with the route of its answer.
struct MailJob {
  MailRequest request;
  std::uint8_t header[jx7::kMessageHeaderSize];
  jx7::MessageRoute sender;
};

int adaptLog(std::int32_t handle, std::int32_t number, std::int32_t length, const char* inserts) {
  return smtpLogCallback(handle, number, length, inserts);
}
int adaptTrace(std::int32_t handle, const char* text, std::int32_t length) {
  return smtpTraceCallback(handle, text, length);
}

class MailBinding : public sys::Runnable {
 public:
  std::string library = defaultLibrary();
  platform::DynamicLibrary module;
  SmtpFunctions smtp;
  jxsmtp_config config{};
  bool bound = false;

  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::unique_ptr<MailJob>> queue;
  bool stopping = false;
  bool workerStarted = false;
  bool abandoned = false;  // a worker that would not end still owns the library
  sys::Thread worker;

  unsigned int run() override;
  bool isStopped() override { return false; }
  void stop() override {}
  void send(MailJob& job);
};

// Process-wide and never destroyed: an abandoned worker may still be in the
// library while the process ends.
MailBinding& binding() {
  static auto* instance = new MailBinding;
  return *instance;
}

void answer(const std::uint8_t* header, const jx7::MessageRoute& route, std::int32_t number,
            const char* text) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  std::uint8_t record[kQuittSize];
  jx7::exFillQuitt(record, sizeof record, header, number == 0, number, text);
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(record, sizeof record, false);
  std::string connection(route.connection, jx7::kConnectionNameSize);
  connection.erase(connection.find_last_not_of(' ') + 1);
  char module[jx7::kModuleNameSize + 1] = {};
  std::memcpy(module, route.module, jx7::kModuleNameSize);
  packet->setServerName(connection.c_str());
  packet->setRoutineName(module);
  packet->conversationAddr = static_cast<std::uint32_t>(route.conversation);
  agent->enqueuePacket(packet);
}

unsigned int MailBinding::run() {
  for (;;) {
    std::unique_ptr<MailJob> job;
    {
      std::unique_lock<std::mutex> guard(lock);
      wake.wait(guard, [&] { return stopping || !queue.empty(); });
      if (stopping) return 0;
      job = std::move(queue.front());
      queue.pop_front();
    }
    send(*job);
  }
}

void MailBinding::send(MailJob& job) {
  char result[JXSMTP_RESULT_SIZE + 1] = {};
  const std::uint32_t code = job.request.send(smtp, result);
  std::int32_t number = 0;
  if (code != 0) {
    number = static_cast<std::int32_t>(code);
    if (code != 50014) agentLog().log(50001);
  }
  answer(job.header, job.sender, number, code != 0 ? result : nullptr);
  if (traceAt(kTraceMail, '1')) jx7::agentTrace().trace("<-- %s", "execSmtpSendMail");
}

bool bindFunctions(MailBinding& b, const char* first) {
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"jxsmtp_init2", reinterpret_cast<void**>(&b.smtp.init2)},
      {"jxsmtp_cleanup", reinterpret_cast<void**>(&b.smtp.cleanup)},
      {"jxsmtp_sendMail3", reinterpret_cast<void**>(&b.smtp.sendMail3)},
      {"jxsmtp_sendMail4", reinterpret_cast<void**>(&b.smtp.sendMail4)},
  };
  (void)first;
  for (const Entry& entry : entries) {
    *entry.slot = b.module.symbol(entry.name);
    if (*entry.slot == nullptr) {
      agentLog().log(2004074, (std::string(entry.name) + "|" + kLibraryName + "|").c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

void setSmtpLibrary(const std::string& name) { binding().library = name; }

bool initSmtp() {
  jx7::FunctionTrace scope("initSmtp", kTraceMail);
  MailBinding& b = binding();
  if (b.bound) return true;
  if (b.abandoned) return false;  // the library is still in use
  if (b.module.open(b.library) != 0) {
    char inserts[600];
    std::snprintf(inserts, sizeof inserts, "%s|%d|", kLibraryName, 126);
    agentLog().log(2004075, inserts);
    if (traceAt(kTraceMail, '1')) jx7::agentTrace().trace("%s", b.module.errorText().c_str());
    return false;
  }
  if (traceAt(jx7::kTraceTcpIp, '1')) {
    jx7::agentTrace().trace("2004078 %s", kLibraryName);
  }
  if (!bindFunctions(b, kLibraryName)) return false;

  static const std::int32_t handle = kLogHandle;
  std::memset(&b.config, 0, sizeof b.config);
  b.config.log_handle = &handle;
  b.config.trace_handle = &handle;
  b.config.trace_level = jx7::agentTraceLevels().text() + kTraceMail;
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent != nullptr) {
    const IniSection& mail = agent->ini.getSection("MAIL");
    b.config.new_session = jx7::switchSetting(agent->ini, jx7::Setting::kNewSession) ? 1 : 0;
    const tstring profile = mail.getEntry("profile").getValue();
    if (profile.length() >= JXSMTP_PROFILE_SIZE) {
      // Cut rather than overrun: the library reads a NUL-terminated field.
      agentLog().log(2000142, "initSmtp|[MAIL] profile longer than 259 characters, cut|");
    }
    std::snprintf(b.config.profile, sizeof b.config.profile, "%s", profile.c_str());
  }
  b.config.log_callback = adaptLog;
  b.config.trace_callback = adaptTrace;
  char result[JXSMTP_RESULT_SIZE + 1] = {};
  if (b.smtp.init2(&b.config, result) != 0) return false;
  {
    std::lock_guard<std::mutex> guard(b.lock);
    b.stopping = false;
  }
  try {
    b.worker.start(&b);
    b.workerStarted = true;
  } catch (sys::IOException& e) {
    agentLog().log(2000142, (std::string("initSmtp|") + e.what() + "|").c_str());
    b.smtp.cleanup();
    return false;
  }
  b.bound = true;
  return true;
}

void releaseSmtp(int milliseconds) {
  MailBinding& b = binding();
  if (!b.bound) return;
  b.bound = false;
  {
    std::lock_guard<std::mutex> guard(b.lock);
    b.stopping = true;
    b.queue.clear();
  }
  b.wake.notify_all();
  if (b.workerStarted) {
    try {
      b.worker.join(milliseconds);
      b.workerStarted = false;
    } catch (RuntimeException& e) {
      // A send that does not end: the worker keeps the library for itself.
      agentLog().log(2000142, "releaseSmtp|the mail worker did not end and is abandoned|");
      b.worker.close();
      b.abandoned = true;
      return;
    }
  }
  b.smtp.cleanup();
}

bool smtpBound() { return binding().bound; }

int execSmtpSendMail(jx7::MessageContext& context, jx7::MessageBuffer input,
                     jx7::MessageBuffer output) {
  MailBinding& b = binding();
  auto job = std::make_unique<MailJob>();
  const std::size_t length = static_cast<std::size_t>(input.length);
  if (length < jx7::kMessageHeaderSize) return 0;
  std::memcpy(job->header, input.data, sizeof job->header);
  std::int32_t number = MailRequest::kBadRequest;
  if (b.bound) {
    number = job->request.parse(input.data, length);
    if (traceAt(kTraceMail, '1')) {
      jx7::agentTrace().trace(" --> %s( %d )", "execSmtpSendMail", job->request.id());
    }
    if (number == 0) {
      number = job->request.check();
      if (number != 0) agentLog().log(static_cast<std::uint32_t>(number));
    }
  }
  if (number == 0) {
    job->sender = context.sender;
    {
      std::lock_guard<std::mutex> guard(b.lock);
      b.queue.push_back(std::move(job));
    }
    b.wake.notify_one();
    return 0;
  }
  job->request.wipe();
  const std::size_t reply = jx7::exFillQuitt(output.data, static_cast<std::size_t>(output.length),
                                             input.data, false, number, nullptr);
  jx7::exReplyToSender(context);
  return static_cast<int>(reply);
}

void installMailHooks(jx7::KernelHooks& hooks) {
  hooks.sendMail = execSmtpSendMail;
  hooks.bindMail = initSmtp;
  hooks.unbindMail = [] { releaseSmtp(); };
}

}  // namespace cmd
