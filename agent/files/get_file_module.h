// GetFileModule ("GETFILE "), the agent's file-request service: the server
// reads files of this host block by block through XML requests (a message
// whose first byte is '<', see file_request.h). A request that needs a logon
// asks the server for its login object (RES_GET, answered by RES_DATA or a
// QUITT "NK"); anonymous requests ([GLOBAL] logon off and the server's
// anonymous_job "Y") are read as the agent.
//
// Threads: the module runs on the loop thread, which parses and routes the
// messages and keeps the request table. The logon, the password and every
// file access run on the agent context's worker threads, one piece of work
// at a time per request; their replies go out through the send queue. A
// message for a request that is busy on a worker thread or still waits for
// its login object is held until that ends.
//
// Open requests are capped (kMaxOpenRequests: each may hold a descriptor);
// one more is refused with 11402. A request idle for 30 seconds is dropped
// without a reply; idle time runs on the agent's monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "agent/core/message_context.h"
#include "agent/core/module.h"
#include "agent/files/file_request.h"

namespace jx7 {

class GetFileModule : public Module {
 public:
  // Requests open at one time.
  static constexpr std::size_t kMaxOpenRequests = 64;
  // The largest block whose reply (base64, envelope, an escaped id) fits a
  // frame of the default [TCP/IP] maxMsgSize.
  static constexpr std::int64_t kMaxBlockSize = 370000;
  static constexpr std::int64_t kIdleMillis = 30000;
  // Messages held for one request at most; more are dropped.
  static constexpr std::size_t kMaxHeld = 4;

  GetFileModule();
  ~GetFileModule() override;

  bool open() override;
  int process(MessageContext& context, MessageBuffer input, MessageBuffer output) override;
  void onConnect() override;
  // Drops the requests idle for kIdleMillis (monotonicMillis(); `now` unused).
  void onTimer(std::int64_t now) override;
  void close(int reason) override;
  bool isBusy() override;
  // The key of every request, in list order.
  TaskIterator* newTaskIterator() override;

  std::size_t count() const noexcept { return requests_.size(); }

 private:
  struct Request;
  struct Outcome;
  class Iterator;
  struct Alive {};
  using RequestPtr = std::shared_ptr<Request>;

  int execGetFile(MessageContext& context, MessageBuffer input, MessageBuffer output);
  int execResData(MessageContext& context, MessageBuffer input);
  int execQuitt(MessageContext& context, MessageBuffer input);
  void sendResGet(Request& request);
  // The next block (opening the file first) on a worker thread; `login`
  // (RES_DATA's record) makes the request's user there first.
  void sendFile(const RequestPtr& request, const MessageRoute& sender,
                std::shared_ptr<const LoginRecord> login);
  void finish(const RequestPtr& request, Outcome& outcome);
  // Logs the failure, queues the error reply and drops the request.
  void sendNok(const RequestPtr& request, const MessageRoute& sender, std::int32_t number,
               const std::string& insert);
  void remove(const RequestPtr& request);
  void runHeld(const RequestPtr& request);
  RequestPtr findByKey(std::int32_t key);

  std::list<RequestPtr> requests_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

// The factory of the module list.
Module* newGetFileModule();

}  // namespace jx7
