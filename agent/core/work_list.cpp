#include "agent/core/work_list.h"

#include <cstdio>
#include <cstring>

#include "agent/base/fields.h"
#include "agent/base/logger.h"
#include "agent/core/function_trace.h"

namespace jx7 {

WorkList::~WorkList() { unlink(); }

void WorkList::appendTo(WorkList** anchor) noexcept {
  anchor_ = anchor;
  next_ = nullptr;
  WorkList* head = *anchor;
  if (head == nullptr) {
    previous_ = this;
    *anchor = this;
    return;
  }
  WorkList* last = head->previous_;
  last->next_ = this;
  previous_ = last;
  head->previous_ = this;
}

void WorkList::unlink() noexcept {
  if (anchor_ == nullptr) return;
  WorkList* head = *anchor_;
  if (head == this) {
    *anchor_ = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
  } else if (head->previous_ == this) {
    previous_->next_ = nullptr;
    head->previous_ = previous_;
  } else {
    previous_->next_ = next_;
    next_->previous_ = previous_;
  }
  anchor_ = nullptr;
  previous_ = nullptr;
  next_ = nullptr;
}

std::int32_t WorkList::count() const noexcept {
  std::int32_t n = 0;
  for (const WorkList* item = this; item != nullptr; item = item->next_) ++n;
  return n;
}

WorkList* WorkList::find(std::int32_t, std::uint16_t) { return nullptr; }

WorkArea::WorkArea(WorkList** anchor, const std::uint8_t header[kRequestHeaderSize],
                   std::int32_t requestNumber) noexcept
    : requestNumber_(requestNumber) {
  std::memcpy(header_, header, kRequestHeaderSize);
  if (anchor != nullptr) appendTo(anchor);
}

std::uint16_t WorkArea::client() const noexcept {
  return static_cast<std::uint16_t>(header_[10] | header_[11] << 8);
}

std::int32_t WorkArea::userId() const noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(header_[12]) |
                                   static_cast<std::uint32_t>(header_[13]) << 8 |
                                   static_cast<std::uint32_t>(header_[14]) << 16 |
                                   static_cast<std::uint32_t>(header_[15]) << 24);
}

WorkList* WorkArea::find(std::int32_t requestNumber, std::uint16_t client) {
  for (WorkList* item = this; item != nullptr; item = item->next()) {
    auto* area = dynamic_cast<WorkArea*>(item);
    if (area != nullptr && area->requestNumber_ == requestNumber && area->client() == client) {
      return area;
    }
  }
  return nullptr;
}

JobID::JobID(std::uint16_t client, std::int32_t userId, std::int32_t requestNumber,
             const char* type, const char* name)
    : userId(userId), requestNumber(requestNumber), requestNumber2(requestNumber), client(client) {
  const char* t = type != nullptr ? type : "";
  padToField(t, this->type, kTypeSize, ::strnlen(t, kTypeSize));
  copyTrimmed(this->name, name != nullptr ? name : "", static_cast<int>(kMaxName));
}

void JobID::reportValue64(std::int32_t number, std::int64_t value, bool report) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld|", static_cast<long long>(value));
  reportMessage(number, text, report);
}

void JobID::reportValue(std::int32_t number, std::int32_t value, bool report) {
  char text[16];
  std::snprintf(text, sizeof text, "%d|", value);
  reportMessage(number, text, report);
}

void JobID::reportMessage(std::int32_t number, const char* text, bool report) {
  if (!report) return;
  if (number == 0) {
    agentLog().trace("%s", text != nullptr ? text : "");
  } else {
    agentLog().log(static_cast<std::uint32_t>(number), text);
  }
}

void JobID::logText(const char* text) { agentLog().trace("%s", text != nullptr ? text : ""); }

char* JobID::formatInsert(char* buffer) const {
  const int n = std::sprintf(buffer, "%s|%d|", name, requestNumber);
  return buffer + n;
}

void JobID::log(std::int32_t number) {
  char inserts[kMaxName + 16];
  formatInsert(inserts);
  agentLog().log(static_cast<std::uint32_t>(number), inserts);
}

JP_Area::JP_Area(WorkList** anchor, const std::uint8_t header[kRequestHeaderSize],
                 std::int32_t requestNumber, const char* type, const char* name)
    : WorkArea(anchor, header, requestNumber),
      jobId(new JobID(client(), userId(), requestNumber, type, name)) {
  std::memcpy(lastMessageName, header, sizeof lastMessageName);
}

JP_Area::JP_Area(const std::uint8_t header[kRequestHeaderSize], std::int32_t requestNumber,
                 const char* type, const char* name)
    : JP_Area(nullptr, header, requestNumber, type, name) {}

JP_Area::~JP_Area() {
  delete jobId;
  jobId = nullptr;
}

void JP_Area::setStatus(char letter, std::int32_t value) {
  status = letter;
  switch (letter) {
    case kJobEnded:
      returnCode = 0;
      break;
    case kJobAborted:
      if (returnCode == 0) returnCode = value != 0 ? value : 123;
      break;
    case kJobRunning:
      lastRunningStatus = kJobRunning;
      break;
    case kJobCancelled:
      if (value != 0) returnCode = value;
      break;
    default:
      break;
  }
  if (traceAt(kTraceJcl, '3')) {
    agentTrace().trace("job %d status = %c, retCode = %d", jobNumber(), status, returnCode);
  }
}

void JP_Area::finish() {
  if (!isRunning()) setStatus(lastRunningStatus, 0);
}

bool JP_Area::isEnded() const noexcept {
  return status == kJobAborted || status == kJobEnded || status == kJobCancelled;
}

bool JP_Area::isRunning() const noexcept { return status == kJobRunning || status == kJobWaiting; }

}  // namespace jx7
