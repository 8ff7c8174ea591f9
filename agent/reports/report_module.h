// rep::ReportModule ("JXREPEX "), the agent's report service: the server
// reads files of the agent's host block by block (REP_GET opens a transfer
// and gets the first block in a REP_DATA, each REP_QUIT the next one, REP_END
// ends it; REP_STOP, the loss of the server link and shutdown abandon every
// transfer), and has texts written into files (PRCWRITE, answered by a QUITT).
//
// Threads: the module runs on the loop thread. A request that names a user
// (logininfo) runs on a worker thread of the agent context: the logon, the
// file work as that user, and the reply built there; the impersonation ends
// before the reply goes to the send queue from the loop thread. While such a
// request runs, its transfer is out of the list (the worker thread owns it).
// Requests without a user run on the loop thread; their files are regular
// files opened without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include "agent/base/principal.h"
#include "agent/core/message_context.h"
#include "agent/core/module.h"
#include "agent/reports/report_entry.h"

namespace rep {

// Reply room the module needs: a REP_DATA of the largest block.
inline constexpr std::size_t kReplyRoom = 72 + kMaxBlockSize;

class ReportModule : public jx7::Module {
 public:
  ReportModule();
  ~ReportModule() override;

  bool open() override;
  int process(jx7::MessageContext& context, jx7::MessageBuffer input,
              jx7::MessageBuffer output) override;
  void onDisconnect() override;
  void close(int reason) override;
  bool isBusy() override;
  TaskIterator* newTaskIterator() override;

  // The transfers in the list, in the order of their REP_GET.
  std::size_t count() const noexcept { return reports_.size(); }
  ReportEntry* findReportById(std::int32_t id);
  bool allowAgentShell() const noexcept { return allowAgentShell_; }

 private:
  class Iterator;
  struct Alive {};

  int execRepGet(jx7::MessageContext& context, jx7::MessageBuffer input, jx7::MessageBuffer output);
  int execRepQuit(jx7::MessageContext& context, jx7::MessageBuffer input,
                  jx7::MessageBuffer output);
  void execRepStop();
  int execProcessWrite(jx7::MessageContext& context, jx7::MessageBuffer input,
                       jx7::MessageBuffer output);
  // Hands `work` to a worker thread; its reply (bytes, routes) is queued and
  // a kept transfer joins the list on the loop thread. False when no worker
  // thread takes it.
  struct Reply;
  bool runOnWorker(std::function<void(Reply&)> work);
  void finish(Reply& reply, std::uint64_t stopsAtStart);

  std::list<std::unique_ptr<ReportEntry>> reports_;
  bool allowAgentShell_ = false;
  std::size_t running_ = 0;  // requests on worker threads
  std::uint64_t stops_ = 0;  // execRepStop calls so far
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

// The factory of the module list.
jx7::Module* newReportModule();

}  // namespace rep
