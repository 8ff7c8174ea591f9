#include "agent/files/get_file_module.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/logger.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/other_user.h"
#include "agent/core/secret_text.h"
#include "agent/protocol/packet.h"
#include "platform/errors.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7 {
namespace {

constexpr std::size_t kResGetSize = 432;
constexpr std::size_t kResDataFixed = 248;
constexpr std::size_t kQuittFixed = 296;  // up to the end of msg_insert
constexpr std::size_t kInsertSize = 256;
constexpr std::size_t kLoginObjectSize = 200;

std::int32_t little32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// A blank-padded field without its trailing blanks (and NULs).
std::string trimmed(const char* field, std::size_t size) {
  std::size_t n = ::strnlen(field, size);
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

// Puts a message on the send queue: to the server's `module` with the
// conversation, the reply's sender route `from`.
void queueMessage(const void* bytes, std::size_t length, const char* module,
                  std::uint32_t conversation, const std::string& fromConnection,
                  const std::string& fromModule, std::uint32_t fromConversation) {
  AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return;
  auto* packet = new LogicalPacket;
  packet->setByteContent(bytes, length, false);
  packet->setServerName("*SERVER");
  packet->setRoutineName(module);
  packet->conversationAddr = conversation;
  if (!fromConnection.empty()) packet->setCallBackServerName(fromConnection.c_str());
  if (!fromModule.empty()) packet->setCallBackRoutineName(fromModule.c_str());
  packet->callBackConversationAddr = fromConversation;
  agent->enqueuePacket(packet);
}

// The text of a message number with its insert, as the message library has it.
std::string messageText(std::int32_t number, const std::string& insert) {
  const AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return insert;
  const MessageFile::Message message = agent->messages.find(static_cast<std::uint32_t>(number));
  if (message.text == nullptr) return insert;
  char text[1024];
  const std::size_t n = MessageFile::substituteInserts(text, sizeof text, message.text,
                                                       static_cast<std::size_t>(message.textLength),
                                                       insert.c_str(), -1);
  return std::string(text, n);
}

void logWithName(std::uint32_t number, const std::string& inserts) {
  agentLog().log(number, inserts.c_str());
}

// The data block's remaining_bytes.
std::uint64_t remainingBytes(const std::vector<std::uint8_t>& block) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | block[i];
  return v;
}

}  // namespace

struct GetFileModule::Request {
  // A message for the request that came while it was busy.
  struct Held {
    std::vector<std::uint8_t> message;
    MessageContext context;
  };

  GetFile file{kMaxBlockSize};
  std::unique_ptr<OtherUser> user;
  std::string senderModule;  // of the first message, trimmed
  MessageRoute firstSender{};
  std::uint32_t key = 0;
  std::int64_t lastActivity = 0;  // monotonic milliseconds
  bool busy = false;              // a worker thread owns file and user
  bool awaitingLogin = false;     // RES_GET sent, RES_DATA not yet in
  std::deque<Held> held;
};

// What a worker thread's piece of work gives the loop thread.
struct GetFileModule::Outcome {
  FileRequestResult result;
  std::string reply;  // the data reply
  bool last = false;
  MessageRoute sender{};
};

class GetFileModule::Iterator : public Module::TaskIterator {
 public:
  explicit Iterator(std::vector<std::int64_t> keys) : keys_(std::move(keys)) {}
  bool hasNext() override { return next_ < keys_.size(); }
  std::int64_t next() override { return keys_.at(next_++); }

 private:
  std::vector<std::int64_t> keys_;
  std::size_t next_ = 0;
};

GetFileModule::GetFileModule() : Module("GETFILE", "GetFile Service") {}

GetFileModule::~GetFileModule() = default;

bool GetFileModule::open() {
  setTimerInterval(30000);
  return true;
}

void GetFileModule::onConnect() {
  const AgentContext* agent = AgentContext::instance();
  const std::int64_t seconds = agent != nullptr ? agent->environmentInt("job_check") : 0;
  if (seconds > 0) setTimerInterval(seconds * 1000);
}

int GetFileModule::process(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  FunctionTrace trace("GetFileModule::process");
  if (input.data != nullptr && input.length >= 1 && input.data[0] == '<') {
    return execGetFile(context, input, output);
  }
  if (input.data != nullptr && input.length >= 8) {
    if (std::memcmp(input.data, "RES_DATA", 8) == 0) return execResData(context, input);
    if (std::memcmp(input.data, "QUITT   ", 8) == 0) return execQuitt(context, input);
  }
  return unknownMessage(context, input, output);
}

int GetFileModule::execGetFile(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  (void)output;
  const std::string_view message(reinterpret_cast<const char*>(input.data),
                                 static_cast<std::size_t>(input.length));
  const std::optional<std::string> id = fileRequestId(message);
  if (!id) return 0;  // no request to answer
  auto at = std::find_if(requests_.begin(), requests_.end(),
                         [&](const RequestPtr& r) { return r->file.requestId() == *id; });
  if (at != requests_.end()) {
    const RequestPtr request = *at;
    if (request->busy || request->awaitingLogin) {
      if (request->held.size() >= kMaxHeld) {
        agentLog().trace("GETFILE %s: a message dropped, the request is busy.", id->c_str());
      } else {
        request->held.push_back(
            {std::vector<std::uint8_t>(input.data, input.data + input.length), context});
      }
      return 0;
    }
    const FileRequestResult result = request->file.update(message, false);
    if (result) {
      sendNok(request, context.sender, result.number, result.insert);
    } else {
      sendFile(request, context.sender, nullptr);
    }
    return 0;
  }

  auto request = std::make_shared<Request>();
  request->senderModule = trimmed(context.sender.module, kModuleNameSize);
  request->firstSender = context.sender;
  request->key = static_cast<std::uint32_t>(context.sender.conversation);
  request->lastActivity = monotonicMillis();
  const FileRequestResult result = request->file.update(message, true);
  // Format errors end the reading before the key is made.
  if (result.number != 2001055) request->key = request->file.key();
  logWithName(2000256, request->file.fileName() + "|");
  if (result) {
    sendNok(request, context.sender, result.number, result.insert);
    return 0;
  }
  if (requests_.size() >= kMaxOpenRequests) {
    char insert[kInsertSize];
    exFormatFileError(request->file.fileName().c_str(), insert, static_cast<int>(kInsertSize) - 1,
                      platform::ERROR_TOO_MANY_OPEN_FILES);
    insert[kInsertSize - 1] = '\0';
    sendNok(request, context.sender, 11402, insert);
    return 0;
  }
  requests_.push_back(request);
  const AgentContext* agent = AgentContext::instance();
  const bool logon =
      agent == nullptr || agent->logon || agent->environmentText("anonymous_job") != "Y";
  if (logon) {
    sendResGet(*request);
  } else {
    sendFile(request, context.sender, nullptr);
  }
  return 0;
}

void GetFileModule::sendResGet(Request& request) {
  const AgentContext* agent = AgentContext::instance();
  const std::int64_t keyId = agent != nullptr ? agent->environmentInt("ah_idnr") : 0;
  msg::Builder b(msg::RES_GET::kRow, 1, static_cast<std::uint16_t>(request.file.client()),
                 request.file.userNumber());
  b.setInt(msg::RES_GET::client, request.file.client());
  b.setText(msg::RES_GET::type, "LOGIN");
  b.setText(msg::RES_GET::name, request.file.loginObject());
  b.setInt(msg::RES_GET::key, keyId);
  std::vector<std::uint8_t> bytes = b.take();
  bytes.resize(kResGetSize, 0);
  request.awaitingLogin = true;
  request.lastActivity = monotonicMillis();
  queueMessage(bytes.data(), bytes.size(), "JXVAREXR", 0,
               agent != nullptr ? agent->agentName.c_str() : "", "GETFILE", request.key);
}

int GetFileModule::execResData(MessageContext& context, MessageBuffer input) {
  const std::size_t length = static_cast<std::size_t>(input.length);
  if (length < kResDataFixed || std::memcmp(input.data + 16, "LOGIN   ", 8) != 0) return 0;
  const RequestPtr request = findByKey(context.receiver.conversation);
  if (request == nullptr || !request->awaitingLogin || request->busy) return 0;
  if (std::memcmp(input.data + 24, request->file.loginObject().data(), kLoginObjectSize) != 0) {
    return 0;
  }
  request->awaitingLogin = false;
  std::optional<LoginRecord> record = readLoginRecord(input.data, length);
  if (!record) {
    // The login record does not lie within the message: a format error.
    sendNok(request, request->firstSender, 2001055, "8|");
    return 0;
  }
  sendFile(request, request->firstSender, std::make_shared<const LoginRecord>(std::move(*record)));
  return 0;
}

int GetFileModule::execQuitt(MessageContext& context, MessageBuffer input) {
  if (static_cast<std::size_t>(input.length) < kQuittFixed) return 0;
  if (std::memcmp(input.data + 16, "NK", 2) != 0 || std::memcmp(input.data + 20, "RES_GET ", 8)) {
    return 0;
  }
  const RequestPtr request = findByKey(context.receiver.conversation);
  if (request == nullptr || !request->awaitingLogin || request->busy) return 0;
  request->awaitingLogin = false;
  const std::int32_t number = little32(input.data + 36);
  const std::string insert = trimmed(reinterpret_cast<const char*>(input.data + 40), kInsertSize);
  sendNok(request, request->firstSender, number, insert);
  return 0;
}

void GetFileModule::sendFile(const RequestPtr& request, const MessageRoute& sender,
                             std::shared_ptr<const LoginRecord> login) {
  AgentContext* agent = AgentContext::instance();
  if (agent == nullptr) return;
  const auto keyId = static_cast<std::uint32_t>(agent->environmentInt("ah_idnr"));
  auto outcome = std::make_shared<Outcome>();
  outcome->sender = sender;
  request->busy = true;
  const std::weak_ptr<Alive> alive = alive_;
  const bool taken = agent->workers.submit(
      [request, outcome, login, keyId] {
        Outcome& out = *outcome;
        try {
          if (login != nullptr) {
            SecretText password;  // wiped when it goes
            if (!login->encryptedPassword.empty()) {
              AgentContext* context = AgentContext::instance();
              if (context != nullptr) {
                const tstring cipher(login->encryptedPassword.data(),
                                     login->encryptedPassword.size());
                context->decryptPassword(password, cipher, keyId);
              }
            }
            request->user =
                std::make_unique<OtherUser>(login->login.c_str(), password.c_str(), false);
          }
          if (!request->file.isOpen()) out.result = request->file.openFile(request->user.get());
          std::vector<std::uint8_t> block;
          if (!out.result) out.result = request->file.nextBlock(block);
          if (out.result) return;
          out.last = remainingBytes(block) == 0;
          out.reply = fileDataReply(request->file.requestId(), block);
        } catch (const std::bad_alloc&) {
          out.result = {11406, ""};
        } catch (const OutOfMemoryException&) {
          out.result = {11406, ""};
        } catch (const std::exception& e) {
          out.result = {11433, request->file.fileName() + "|" + e.what() + "|"};
        }
      },
      [this, alive, request, outcome] {
        if (alive.expired()) return;
        finish(request, *outcome);
      });
  if (!taken) {
    request->busy = false;
    agentLog().trace("GETFILE %s not served: the agent is ending.",
                     request->file.requestId().c_str());
    remove(request);
  }
}

void GetFileModule::finish(const RequestPtr& request, Outcome& outcome) {
  request->busy = false;
  if (std::find(requests_.begin(), requests_.end(), request) == requests_.end()) return;
  if (outcome.result) {
    sendNok(request, outcome.sender, outcome.result.number, outcome.result.insert);
    return;
  }
  queueMessage(outcome.reply.data(), outcome.reply.size(), request->senderModule.c_str(), 0,
               trimmed(outcome.sender.connection, kConnectionNameSize),
               trimmed(outcome.sender.module, kModuleNameSize),
               static_cast<std::uint32_t>(outcome.sender.conversation));
  if (outcome.last) {
    logWithName(2000257, request->file.fileName() + "|");
    remove(request);
  } else {
    request->lastActivity = monotonicMillis();
  }
  runHeld(request);
}

void GetFileModule::sendNok(const RequestPtr& request, const MessageRoute& sender,
                            std::int32_t number, const std::string& insert) {
  logWithName(2000258, request->file.fileName() + "|" + messageText(number, insert) + "|");
  const std::string reply = fileErrorReply(request->file.requestId(), number, insert);
  queueMessage(reply.data(), reply.size(), request->senderModule.c_str(), request->key,
               trimmed(sender.connection, kConnectionNameSize),
               trimmed(sender.module, kModuleNameSize),
               static_cast<std::uint32_t>(sender.conversation));
  remove(request);
  runHeld(request);
}

void GetFileModule::remove(const RequestPtr& request) { requests_.remove(request); }

// Messages held for the request go on once it is free: as continuing
// messages, or as new requests once it is gone.
void GetFileModule::runHeld(const RequestPtr& request) {
  while (!request->held.empty() && !request->busy && !request->awaitingLogin) {
    Request::Held next = std::move(request->held.front());
    request->held.pop_front();
    execGetFile(next.context,
                MessageBuffer{static_cast<std::int32_t>(next.message.size()), next.message.data()},
                MessageBuffer{0, nullptr});
  }
}

GetFileModule::RequestPtr GetFileModule::findByKey(std::int32_t key) {
  for (const RequestPtr& r : requests_) {
    if (r->key == static_cast<std::uint32_t>(key)) return r;
  }
  return nullptr;
}

void GetFileModule::onTimer(std::int64_t now) {
  (void)now;
  const std::int64_t current = monotonicMillis();
  requests_.remove_if([&](const RequestPtr& r) {
    if (r->busy || current - r->lastActivity < kIdleMillis) return false;
    if (traceAt(kTraceJcl, '1')) {
      agentTrace().trace("GETFILE %s expired.", r->file.requestId().c_str());
    }
    return true;
  });
}

void GetFileModule::close(int reason) {
  (void)reason;
  requests_.clear();
}

bool GetFileModule::isBusy() { return !requests_.empty(); }

Module::TaskIterator* GetFileModule::newTaskIterator() {
  std::vector<std::int64_t> keys;
  for (const RequestPtr& r : requests_) keys.push_back(r->key);
  return new Iterator(std::move(keys));
}

Module* newGetFileModule() { return new GetFileModule; }

}  // namespace jx7
