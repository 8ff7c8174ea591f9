#include "agent/protocol/connection_queue.h"

#include "agent/base/crash_log.h"
#include "agent/base/trace.h"

namespace jx7 {

DataBlock DataQueue::get() {
  if (blocks_.empty()) return DataBlock{};
  const DataBlock block = blocks_.front();
  blocks_.eraseAfter(blocks_.beforeBegin());
  return block;
}

DataBlock DataQueue::put(const DataBlock& block) { return blocks_.append(block); }

void InputQueue::close() { blocks_.clear(); }

void OutputQueue::close() {
  traceFunctionEntry("jx7::OutputQueue::close");
  if (traceLevel(kTraceTcpIp) > '0') {
    agentTrace().trace("%s, selector = %p", "jx7::OutputQueue::close",
                       static_cast<void*>(selector_));
  }
  blocks_.clear();
  selector_ = nullptr;
}

}  // namespace jx7
