#include "agent/monitor/file_event_module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/path_walk.h"
#include "agent/base/trace.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/core/settings.h"
#include "agent/monitor/dir_info_thread.h"
#include "agent/monitor/directory_info.h"
#include "agent/monitor/file_event_engine.h"
#include "agent/monitor/file_event_seams.h"
#include "agent/monitor/file_scan.h"
#include "agent/monitor/request_user.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace fe {
namespace {

bool moduleTraceOn(char level) { return jx7::traceAt(jx7::kTraceEvent, level); }

std::string trimmedField(const char* field, std::size_t size) {
  std::size_t n = ::strnlen(field, size);
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

std::string_view moduleTrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool moduleNamed(const jx7::MessageBuffer& input, const char* name) {
  return std::memcmp(input.data, name, jx7::kModuleNameSize) == 0;
}

bool versionOne() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  return agent != nullptr && agent->environmentText("fe_version") == "1";
}

}  // namespace

// The pieces of work on the worker threads: how many run, and the flag that
// stops them at close. Shared with the work, which may outlive the module.
struct FileEventModule::Work {
  std::atomic<int> running{0};
  std::atomic<bool> stop{false};
};

class FileEventModule::Iterator : public jx7::Module::TaskIterator {
 public:
  explicit Iterator(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
  bool hasNext() override { return next_ < ids_.size(); }
  std::int64_t next() override { return ids_.at(next_++); }

 private:
  std::vector<std::int64_t> ids_;
  std::size_t next_ = 0;
};

// ---------------------------------------------------------------- sending

int fsh_sendMessage(const jx7::MessageContext& context, const std::uint8_t* message) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr || message == nullptr || context.replyLength <= 0) return 0;
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(message, static_cast<std::size_t>(context.replyLength), false);
  packet->setServerName(
      trimmedField(context.receiver.connection, jx7::kConnectionNameSize).c_str());
  packet->setRoutineName(trimmedField(context.receiver.module, jx7::kModuleNameSize).c_str());
  packet->conversationAddr = static_cast<std::uint32_t>(context.receiver.conversation);
  packet->callBackConversationAddr = static_cast<std::uint32_t>(context.sender.conversation);
  agent->enqueuePacket(packet);
  return 0;
}

// ---------------------------------------------------------------- FH_DEL

std::vector<std::uint8_t> deletePath(const std::uint8_t* request, std::size_t length,
                                     bool anonymousAllowed) {
  const msg::View view =
      msg::View::message(std::span<const std::uint8_t>(request, length), msg::FH_DEL::kRow);
  const auto id = static_cast<std::int32_t>(view.getInt(msg::FH_DEL::ah_idnr));
  if (moduleTraceOn('1'))
    jx7::agentTrace().trace(" --> %s( %d )", "fe::FileEventModule::execFhDel", id);
  const std::string login(moduleTrimBlanks(view.text(msg::FH_DEL::logininfo)));
  const std::string_view name = moduleTrimBlanks(view.text(msg::FH_DEL::filename));
  auto answer = [&](std::int32_t number, const std::string& insert, const std::string& text) {
    return buildFhAquit(request, number, insert, text, id, ReplyHeader::kVersion01);
  };

  std::unique_ptr<jx7::OtherUser> user;
  try {
    if (runsAsRequestUser(login, anonymousAllowed)) {
      const std::span<const std::uint8_t> cipher = view.bytes(msg::FH_DEL::password);
      user = logOnRequestUser(
          login, std::string(reinterpret_cast<const char*>(cipher.data()), cipher.size()), id,
          true);
      if (std::optional<jx7::UserContextError> error = user->change()) {
        const std::string text = platform::describe(error->systemError);
        return answer(11439, login + "|" + std::to_string(error->systemError) + "|" + text + "|",
                      text);
      }
    }
  } catch (const jx7::JXException& e) {
    // Refused by the agent context.
    return answer(e.code(), e.text().c_str(), "");
  }
  std::vector<std::uint8_t> reply;
  try {
    // Removed from its directory, which the agent never reaches through a
    // link for a deletion; a link is removed, never what it names.
    const sys::Path path(tstring(name.data(), name.size()));
    sys::checkLocalPath(path.c_str());
    sys::removeNamed(std::string_view(path.c_str(), path.getText().length()));
    reply = answer(0, "", "");
  } catch (const sys::IOException& e) {
    reply = answer(11702, std::string(name) + "|", e.what());
  }
  user.reset();  // back to the agent's own identity
  return reply;
}

// ---------------------------------------------------------------- the module

void EventThreadExceptionHandler::uncaughtException(const sys::Thread& thread,
                                                    RuntimeException& exception) {
  if (moduleTraceOn('2')) {
    jx7::agentTrace().trace(" --> %s( ... )", "fe::EventThreadExceptionHandler::uncaughtException");
  }
  if (moduleTraceOn('1')) {
    jx7::agentTrace().trace("Handling unexpected event exception '%s' of thread '%u'.",
                            exception.what(), thread.getId());
  }
  char inserts[320];
  std::snprintf(inserts, sizeof inserts, "%08X|%s|", thread.getId(), exception.what());
  jx7::agentLog().log(2000139, inserts);
  if (module_ != nullptr) module_->threadFailed(thread.getId(), exception.what());
  if (moduleTraceOn('2')) {
    jx7::agentTrace().trace(" <-- %s", "fe::EventThreadExceptionHandler::uncaughtException");
  }
}

FileEventModule::FileEventModule()
    : jx7::Module("JXFHEX", "File Event"), work_(std::make_shared<Work>()) {}

FileEventModule::~FileEventModule() {
  work_->stop = true;
  if (!entries_.empty()) cleanEvents(true);
}

bool FileEventModule::open() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent != nullptr) {
    // 0: no limit.
    const auto limit = [agent](jx7::Setting id) {
      return static_cast<std::int32_t>(jx7::numberSetting(agent->ini, id));
    };
    maxDepth_ = limit(jx7::Setting::kFileProcessingMaxDepth);
    timeout_ = limit(jx7::Setting::kFileProcessingTimeout);
  }
  fsh_init(jx7::agentTraceLevels().text() + jx7::kTraceEvent, fsh_sendMessage, maxDepth_, timeout_);
  handler_.setModule(this);
  setTimerInterval(30000);
  addMessageName("FH_PINF ");
  addMessageName("FH_CHK  ");
  addMessageName("FH_CONT ");
  addMessageName("FSCAN   ");
  return true;
}

int FileEventModule::process(jx7::MessageContext& context, jx7::MessageBuffer input,
                             jx7::MessageBuffer output) {
  if (input.data == nullptr || input.length < static_cast<std::int32_t>(jx7::kMessageHeaderSize)) {
    return unknownMessage(context, input, output);
  }
  if (moduleNamed(input, "FH_CHK  ") || moduleNamed(input, "FH_CONT ") ||
      moduleNamed(input, "FH_WADEL")) {
    if (moduleTraceOn('1')) jx7::agentTrace().trace(" --> fsh_exec");
    const bool result = fsh_exec(context, input);
    if (moduleTraceOn('1')) jx7::agentTrace().trace(" <-- fsh_exec, %s", result ? "true" : "false");
    return 0;
  }
  const bool anonymous = anonymousFileEventsAllowed();
  if (moduleNamed(input, "FH_PINF ")) {
    if (!versionOne()) {
      execFhPinf2(context, input);
      return 0;
    }
    const CountLimits limits{maxDepth_, timeout_, &work_->stop};
    runOnWorker("FH_PINF ", context, input,
                [limits](const std::uint8_t* request, std::size_t length) {
                  return countDirectoryInfo(request, length, limits);
                });
    return 0;
  }
  if (moduleNamed(input, "FH_DEL  ")) {
    runOnWorker("FH_DEL  ", context, input,
                [anonymous](const std::uint8_t* request, std::size_t length) {
                  return deletePath(request, length, anonymous);
                });
    return 0;
  }
  if (moduleNamed(input, "FSCAN   ")) {
    const FscanSettings settings{anonymous, &work_->stop};
    runOnWorker("FSCAN   ", context, input,
                [settings](const std::uint8_t* request, std::size_t length) {
                  return execFscan(request, length, settings);
                });
    return 0;
  }
  return unknownMessage(context, input, output);
}

void FileEventModule::runOnWorker(const char* name, const jx7::MessageContext& context,
                                  jx7::MessageBuffer input, Job job) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  auto request = std::make_shared<std::vector<std::uint8_t>>(
      input.data, input.data + static_cast<std::size_t>(input.length));
  jx7::MessageContext reply = context;
  jx7::swapMessageRoute(reply);
  std::shared_ptr<Work> work = work_;
  ++work->running;
  const bool taken = agent->workers.submit(
      [name, request, reply, work, job = std::move(job)]() mutable {
        seamBeforeWork(name);
        std::vector<std::uint8_t> answer;
        try {
          answer = job(request->data(), request->size());
        } catch (const RuntimeException& e) {
          jx7::agentLog().trace("%.8s request failed: %s", name, e.what());
        } catch (const std::exception& e) {
          jx7::agentLog().trace("%.8s request failed: %s", name, e.what());
        }
        // The request holds the enciphered password.
        platform::wipe(request->data(), request->size());
        if (!answer.empty()) {
          reply.replyLength = static_cast<std::int32_t>(answer.size());
          fsh_sendMessage(reply, answer.data());
        }
        --work->running;
      },
      {});
  if (!taken) {
    --work->running;
    jx7::agentLog().trace("%.8s not served: the agent is ending.", name);
  }
}

void FileEventModule::execFhPinf2(const jx7::MessageContext& context, jx7::MessageBuffer input) {
  jx7::FunctionTrace trace("fe::FileEventModule::execFhPinf2", jx7::kTraceEvent);
  const FhPinf2Entry::Settings settings{maxDepth_, timeout_, anonymousFileEventsAllowed()};
  auto entry = std::make_unique<FhPinf2Entry>(context, input.data,
                                              static_cast<std::size_t>(input.length), settings);
  FhPinf2Entry* started = entry.get();
  {
    sys::Lock lock(entriesLock_);
    entries_.push_back(std::move(entry));
  }
  try {
    started->start(&handler_);
  } catch (const sys::IOException& e) {
    if (moduleTraceOn('1')) {
      jx7::agentTrace().trace("Unable to start thread for FS(%d) information retrieval, reason: %s",
                              started->requestId(), e.what());
    }
    started->sendError(65006, std::to_string(started->requestId()) + "|" + e.what() + "|");
    sys::Lock lock(entriesLock_);
    entries_.remove_if(
        [started](const std::unique_ptr<FhPinf2Entry>& e) { return e.get() == started; });
  }
}

void FileEventModule::threadFailed(std::uint32_t threadId, const char* text) {
  sys::Lock lock(entriesLock_);
  for (const std::unique_ptr<FhPinf2Entry>& entry : entries_) {
    if (entry->threadId() != threadId) continue;
    if (moduleTraceOn('1')) {
      jx7::agentTrace().trace("Failed event found '%d', event will be inactivated.",
                              entry->requestId());
    }
    const std::string inserts = std::to_string(entry->requestId()) + "|" + text + "|";
    jx7::agentLog().log(65010, inserts.c_str());
    // The server waits for an answer to its request.
    entry->sendError(65010, inserts);
    entry->stop();
    break;
  }
}

void FileEventModule::cleanEvents(bool cancelAll) {
  jx7::FunctionTrace trace("fe::FileEventModule::cleanEvents", jx7::kTraceEvent);
  std::vector<std::unique_ptr<FhPinf2Entry>> ended;
  {
    sys::Lock lock(entriesLock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      FhPinf2Entry& entry = **it;
      if (!entry.isStopped() && cancelAll) {
        if (moduleTraceOn('1'))
          jx7::agentTrace().trace("Event %d will be canceled.", entry.requestId());
        entry.stop();
      }
      if (!entry.isStopped()) {
        ++it;
        continue;
      }
      ended.push_back(std::move(*it));
      it = entries_.erase(it);
    }
  }
  // Outside the lock: a failing thread's handler takes it.
  for (std::unique_ptr<FhPinf2Entry>& entry : ended) {
    if (moduleTraceOn('1'))
      jx7::agentTrace().trace("Wait for event %d thread.", entry->requestId());
    try {
      entry->join();
    } catch (const sys::IOException& e) {
      if (moduleTraceOn('1')) {
        jx7::agentTrace().trace("Unable to wait for event %d thread, reason %s.",
                                entry->requestId(), e.what());
      }
      // Its thread may still run: the entry stays.
      lost_.push_back(entry.release());
    }
  }
}

std::size_t FileEventModule::entryCount() {
  sys::Lock lock(entriesLock_);
  return entries_.size();
}

void FileEventModule::onConnect() {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  FshSettings& engine = fsh_settings();
  engine.fileCountLimit = static_cast<std::int32_t>(agent->environmentInt("max_file_count"));
  engine.checkInterval = static_cast<std::int32_t>(agent->environmentInt("check_interval"));
  maxDepth_ = agent->fileProcessingMaxDepth;
  timeout_ = agent->fileProcessingTimeout;
  engine.maxDepth = maxDepth_;
  engine.timeout = timeout_;
  if (engine.traceLevel != nullptr && *engine.traceLevel != '0') {
    jx7::agentTrace().trace("Exstartq: MAX_FILE_COUNT set to: %d", engine.fileCountLimit);
  }
  fsh_nextDue();
  fsh_runEvents(true);
}

void FileEventModule::onTimer(std::int64_t now) {
  FshSettings& engine = fsh_settings();
  if ((now - engine.lastRunMillis) / 1000 >= engine.nextDueSeconds) {
    fsh_runEvents(false);
    engine.lastRunMillis = now;
  }
  cleanEvents(false);
}

void FileEventModule::close(int reason) {
  (void)reason;
  work_->stop = true;
  cleanEvents(true);
  fsh_removeAllEvents();
}

bool FileEventModule::isBusy() { return work_->running.load() > 0 || entryCount() > 0; }

jx7::Module::TaskIterator* FileEventModule::newTaskIterator() {
  std::vector<std::int64_t> ids;
  sys::Lock lock(entriesLock_);
  for (const std::unique_ptr<FhPinf2Entry>& entry : entries_) ids.push_back(entry->requestId());
  return new Iterator(std::move(ids));
}

jx7::Module* newFileEventModule() { return new FileEventModule; }

}  // namespace fe
