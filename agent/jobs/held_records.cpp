#include "agent/jobs/held_records.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace jp {

bool heldJobRuns(std::int32_t number, platform::JobStatus& status) {
  char name[48];
  std::snprintf(name, sizeof name, "Global\\JX7_JobObject_%d", number);
  platform::Job job;
  return platform::Job::openForReading(name, job).code == 0 && job.status(status).code == 0 &&
         status.started && !status.ended;
}

int HeldRecords::take(std::int32_t number, std::uint16_t client, ReportRecord*& out) {
  out = nullptr;
  const auto [it, made] = records_.try_emplace(number);
  Held& held = it->second;
  if (made) {
    held.record = std::make_unique<ReportRecord>();
    held.record->clientOfRecord = true;
    held.record->compaction = compaction;
  }
  ReportRecord& record = *held.record;
  // Removed or replaced under it (a sweep, another record's move): read anew.
  if (record.isOpen() && !record.current()) record.close();
  if (record.released() && record.resume() == 0) ++resumes_;
  // A record that holds nothing yet is any client's.
  if (record.isOpen() && record.client() != client && record.size() == 0) record.close();
  if (!record.isOpen()) {
    ++reads_;
    if (const int err = record.open(number, client, true); err != 0) {
      drop(number);
      return err;
    }
    bytesRead_ += record.size();
  }
  if (held.listed) recent_.erase(held.at);
  recent_.push_front(number);
  held.at = recent_.begin();
  held.listed = true;
  while (recent_.size() > std::max<std::size_t>(openAtMost, 1)) {
    Held& oldest = records_.at(recent_.back());
    oldest.record->release();
    oldest.listed = false;
    recent_.pop_back();
  }
  if (record.client() != client) return kRecordOfAnotherClient;
  out = &record;
  return 0;
}

void HeldRecords::drop(std::int32_t number) noexcept {
  const auto it = records_.find(number);
  if (it == records_.end()) return;
  if (it->second.listed) recent_.erase(it->second.at);
  records_.erase(it);  // the record closes
}

void HeldRecords::dropEnded() {
  std::vector<std::int32_t> ended;
  for (const auto& [number, held] : records_) {
    platform::JobStatus status;
    if (!heldJobRuns(number, status)) ended.push_back(number);
  }
  for (const std::int32_t number : ended) drop(number);
}

void HeldRecords::clear() noexcept {
  recent_.clear();
  records_.clear();
}

std::size_t HeldRecords::openCount() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(),
                    [](const auto& held) { return held.second.record->isOpen(); }));
}

}  // namespace jp
